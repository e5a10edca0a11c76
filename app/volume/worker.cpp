/*
 * Turns one render request for the 3-D view at a time into finished frames: it samples a level of
 * the stack, puts the samples on the GPU, casts the frame and hands over the result. A job runs
 * through serve, render_level, prepare_and_render and post, while an empty entry clears the cached
 * volume instead. Work is reused in layers with separate keys: the renderer by device token, the
 * samples by stack, t and channels, the texture by upload_key, the shared target by shared_key.
 * Whoever drops the renderer or the samples must clear upload_key too. The generation counter lets
 * a job end early between steps.
 */
#include "app/volume/worker.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

std::string renderer_init_failed() { return "3D renderer initialization failed"; }
std::string cancelled_text() { return "Cancelled"; }

bool same_level_calibration(const std::optional<ij::core::Calibration>& a,
                            const std::optional<ij::core::Calibration>& b) {
  return a == b;
}

QImage opaque_black(std::uint64_t width, std::uint64_t height) {
  QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGBA8888);
  // A QImage built from a size alone has uninitialised pixels, so the fill is required.
  image.fill(QColor(0, 0, 0, 255));
  return image;
}

// The bytes of a frame read back as a toolkit image of exactly that size; an empty image when they
// disagree.
QImage image_from_pixels(const zuzora::Pixels& pixels) {
  const std::uint64_t bytes = pixels.width * pixels.height * 4;
  if (pixels.width == 0 || pixels.height == 0 || pixels.rgba.size() != bytes) return QImage();
  QImage image(static_cast<int>(pixels.width), static_cast<int>(pixels.height), QImage::Format_RGBA8888);
  // The constructor yields a null image when allocation fails. Equal byte counts also mean that
  // the scan lines carry no padding.
  if (image.isNull() || static_cast<std::uint64_t>(image.sizeInBytes()) != bytes) return QImage();
  // For a 3×2 frame a row is 12 bytes and the whole frame 24, so the second row is read from
  // offset 12.
  const std::size_t row = pixels.width * 4;
  for (std::uint64_t y = 0; y < pixels.height; ++y)
    std::memcpy(image.scanLine(static_cast<int>(y)), pixels.rgba.data() + y * row, row);
  return image;
}

zuzora::Camera camera_of(const VolumeRenderParams& params) {
  zuzora::Camera camera;
  camera.orientation = params.orientation;
  camera.yaw = params.yaw;
  camera.pitch = params.pitch;
  camera.zoom = params.zoom;
  camera.pan = params.pan;
  return camera;
}

}  // namespace

// Token 0 makes the renderer create its own device; any other token must match the device
// currently lent through the slot. Failures come back as text, which ends up in the frame's error.
std::expected<zuzora::VolumeRenderer, std::string> init_volume_renderer(std::uint64_t token,
                                                                        SharedGpuSlot& slot) {
  if (token == 0) {
    auto renderer = zuzora::create_native_renderer();
    if (!renderer) return std::unexpected(renderer.error().message());
    return std::move(*renderer);
  }
  std::optional<zuzora::SharedDevice> device;
  {
    // Only the copy of the device is made under the lock, so the slow renderer creation below does
    // not block the side that lends it. Comparing tokens refuses a device that has replaced the
    // requested one.
    std::scoped_lock lock(slot.mutex);
    if (slot.device && slot.token == token) device = slot.device;
  }
  if (!device) return std::unexpected(cancelled_text());
  auto renderer = zuzora::VolumeRenderer::create(*device);
  if (!renderer) return std::unexpected(renderer.error().message());
  return std::move(*renderer);
}

// What the uploaded volume and its channel styles were made from.
struct VolumeUploadKey {
  // Serves only as an identity to compare; it does not keep the stack alive and is not
  // dereferenced.
  const ij::core::Hyperstack* stack = nullptr;
  std::uint64_t t = 0;
  std::vector<ij::core::ChannelDisplay> displays;
  bool composite = false;
  std::uint64_t c = 0;
};

static bool same_upload(const VolumeUploadKey& key, const ij::core::Hyperstack* stack, std::uint64_t t,
                        const VolumeRenderParams& params) {
  return key.stack == stack && key.t == t && same_displays(key.displays, params.displays) &&
         key.composite == params.composite && key.c == params.c;
}

struct VolumeRenderWorker::State {
  SharedCounter generation;
  std::shared_ptr<SharedGpuSlot> gpu;
  VolumeResultDelivery deliver;
  bool trace = false;
  VolumeRendererFactory factory;
  VolumeEpochCurrent epoch_current;

  std::optional<zuzora::VolumeRenderer> renderer;
  std::uint64_t renderer_token = 0;
  std::optional<SampledVolume> samples;
  std::optional<VolumeUploadKey> upload_key;
  // Parameters the shared target was last set up for. They are replaced only when something
  // besides the camera changes, so camera moves keep the target.
  std::optional<VolumeRenderParams> shared_key;
  VolumeWorkerCounts counts;

  // Any difference counts, not just a larger number: a job is current only while the counter still
  // equals the value it was posted with.
  bool stale(const VolumeJob& job) const {
    return generation->load(std::memory_order_acquire) != job.generation;
  }
  // A frame nobody can see any more: the scene has moved to a newer epoch (a new size, say) while the
  // samples were prepared; those stay for the newer request, the cast is saved.
  bool unseen(const VolumeJob& job) const { return epoch_current && !epoch_current(job.epoch); }

  // Counts attempts, so a failed build raises the number as well. It may run on the helper thread
  // of resample, which is why nothing else may touch renderer_builds until that thread is joined.
  std::expected<zuzora::VolumeRenderer, std::string> build_renderer(std::uint64_t token) {
    ++counts.renderer_builds;
    if (factory) return factory(token);
    return init_volume_renderer(token, *gpu);
  }

  // Keeps the renderer and its token, so the next job on the same device only has to sample and
  // upload again.
  void reset() {
    samples.reset();
    upload_key.reset();
    shared_key.reset();
    if (renderer) renderer->release_volume();
  }

  // Calibration and display settings are left out on purpose of this match, since neither needs
  // new samples: prepare_and_render corrects the spacing and upload_or_restyle handles the
  // displays.
  bool cache_holds(const LevelScale& level, const VolumeJob& job,
                   const std::vector<std::uint64_t>& channels) const {
    return samples && samples->level_stack.lock() == level.stack && samples->t == job.document.t &&
           samples->channels == channels;
  }

  // Sampling, with the renderer built beside it on a scoped thread when there is none yet.
  std::optional<VolumeFrameError> resample(const LevelScale& level, const VolumeJob& job) {
    // Cleared before sampling, so the old samples are released before new ones are made and a
    // failure leaves no stale cache. Without the upload key the next step does a full upload.
    samples.reset();
    upload_key.reset();
    ++counts.samplings;
    if (renderer) {
      // Frees GPU memory before the new upload.
      renderer->release_volume();
      auto sampled = sample_scene_volume(level, job, generation, trace);
      if (!sampled) return VolumeFrameError{std::move(sampled).error()};
      samples = std::move(*sampled);
      return std::nullopt;
    }
    // Two levels of result: the outer optional stays empty when the build threw, the inner
    // expected carries the message of a build that failed in the ordinary way.
    std::optional<std::expected<zuzora::VolumeRenderer, std::string>> built;
    const std::uint64_t token = job.params.device_token;
    const auto initialise = [&] {
      const auto start = Clock::now();
      // An exception leaving a thread function would end the process, so it is turned into an
      // empty result here.
      try {
        built.emplace(build_renderer(token));
      } catch (...) {
        built.reset();
      }
      trace_volume_step(trace, "renderer initialization", start);
    };
    // The renderer is built beside the sampling; without a thread to spare, one after the other.
    std::optional<std::thread> init;
    try {
      init.emplace(initialise);
    } catch (const std::system_error&) {
      initialise();
    }
    auto sampled = sample_scene_volume(level, job, generation, trace);
    // The join must come before built is read, because the other thread writes it through a
    // reference.
    if (init) init->join();
    if (!built) return VolumeFrameError{renderer_init_failed()};
    if (!*built) return VolumeFrameError{std::move(*built).error()};
    // The renderer is stored before the sampling error is looked at, so a cancelled or failed
    // sampling does not waste the finished build.
    renderer = std::move(**built);
    if (!sampled) return VolumeFrameError{std::move(sampled).error()};
    samples = std::move(*sampled);
    return std::nullopt;
  }

  // Does the least work that brings the GPU up to date: nothing when the key matches, a full
  // upload when there is no key, otherwise new channel styles only. With two channels and a
  // changed display window, the loop sets styles 0 and 1, restyles grows by one and no volume data
  // is sent.
  std::optional<VolumeFrameError> upload_or_restyle(const VolumeJob& job) {
    const ij::core::Hyperstack* stack = samples->level_stack.lock().get();
    if (upload_key && same_upload(*upload_key, stack, samples->t, job.params)) return std::nullopt;
    zuzora::VolumeInput input = volume_channels_for_render(*samples, job.params.displays);
    if (!upload_key) {
      const auto start = Clock::now();
      auto uploaded = zuzora::upload_volume_texture(*renderer, std::move(input));
      if (!uploaded) return VolumeFrameError{uploaded.error().message()};
      ++counts.uploads;
      trace_volume_step(trace, "GPU upload", start);
    } else {
      ++counts.restyles;
      for (std::size_t i = 0; i < input.channels.size(); ++i) {
        const zuzora::VolumeChannel& channel = input.channels[i];
        auto style = zuzora::build_channel_style(channel.window_min, channel.window_max, channel.lut);
        if (!style) return VolumeFrameError{style.error().message()};
        auto set = zuzora::set_channel_style(*renderer, i, *style);
        if (!set) return VolumeFrameError{set.error().message()};
      }
    }
    // Written only after success, so a failed upload leaves the key empty and the next job uploads
    // again.
    upload_key = VolumeUploadKey{stack, samples->t, job.params.displays, job.params.composite, job.params.c};
    return std::nullopt;
  }

  VolumeResultFrame render(const VolumeJob& job) {
    const VolumeRenderParams& params = job.params;
    const bool surface = params.mode != view_mode_mip;
    const zuzora::Camera camera = camera_of(params);
    const zuzora::RenderQuality quality = params.interactive ? 1 : zuzora::full_quality;
    if (params.device_token != 0) {
      // A target made for another scene must not be reused, so it is discarded before the first
      // frame of the new one.
      if (!shared_key || !same_scene_except_camera(*shared_key, params)) {
        zuzora::discard_shared_target(*renderer);
        shared_key = params;
      }
      auto frame =
          zuzora::render_shared_frame(*renderer, surface, camera, params.width, params.height, quality);
      if (!frame) return VolumeFrameError{frame.error().message()};
      return std::move(*frame);
    }
    auto pixels =
        zuzora::render_volume_frame(*renderer, surface, camera, params.width, params.height, quality);
    if (!pixels) return VolumeFrameError{pixels.error().message()};
    QImage image = image_from_pixels(*pixels);
    if (image.isNull()) return VolumeFrameError{"3D frame size mismatch"};
    return image;
  }

  // One level of a request; false when the request went stale and the rest of it is dropped.
  bool render_level(const VolumeJob& job, std::uint64_t level) {
    // Checked before the work starts and again before posting, so a superseded job neither begins
    // another level nor delivers a late frame.
    if (stale(job)) return false;
    const auto start = Clock::now();
    VolumeResultFrame frame = VolumeFrameError{};
    const std::vector<std::uint64_t> channels = visible_channel_indices(job.document);
    bool dropped = false;
    // With no visible channel there is nothing to sample, so a black image of the requested size
    // is posted without needing a renderer, even when a lent device was asked for.
    if (channels.empty()) {
      frame = opaque_black(job.params.width, job.params.height);
    } else {
      frame = prepare_and_render(job, level, channels, dropped);
    }
    trace_volume_step(trace, "prepare + render", start);
    if (dropped || stale(job)) return false;
    post(job, level, std::move(frame));
    return true;
  }

  VolumeResultFrame prepare_and_render(const VolumeJob& job, std::uint64_t level,
                                       const std::vector<std::uint64_t>& channels, bool& dropped) {
    const LevelScale scale = volume_level_scale(job, level);
    // This test has to precede cache_holds: an expired weak pointer locks to null and would
    // compare equal to a null stack.
    if (!scale.stack) return VolumeFrameError{ij::core::volume_sample_dimensions_error()};
    if (!cache_holds(scale, job, channels)) {
      if (auto failed = resample(scale, job)) return std::move(*failed);
    }
    // Sampling is the long step, so staleness is tested again before GPU work. The samples stay
    // cached for the newer job.
    if (stale(job)) return VolumeFrameError{cancelled_text()};
    // A changed calibration alters only the spacing, so the sampled values are kept. Clearing the
    // key forces a full upload, because a restyle sets nothing but channel styles.
    if (!same_level_calibration(samples->calibration, scale.calibration)) {
      const ij::core::Hyperstack& stack = *scale.stack;
      samples->spacing = sampled_grid_spacing({stack.width(), stack.height(), stack.slices()}, samples->grid,
                                              scale.calibration);
      samples->calibration = scale.calibration;
      upload_key.reset();
    }
    // Reached when the samples were cached but the renderer was not. If the token goes from 0 to
    // 7, serve drops the renderer and keeps the samples, so resample is skipped and the build
    // happens here.
    if (!renderer) {
      auto built = build_renderer(job.params.device_token);
      if (!built) return VolumeFrameError{std::move(built).error()};
      renderer = std::move(*built);
    }
    if (auto failed = upload_or_restyle(job)) return std::move(*failed);
    if (unseen(job)) {
      // Tells render_level to discard the placeholder error returned below; otherwise it would be
      // posted as a failed frame.
      dropped = true;
      return VolumeFrameError{cancelled_text()};
    }
    return render(job);
  }

  // Copies the job's identity, version, epoch and request into the result so the receiver can
  // check whether it still applies. The text reads, for example, "MIP · 3D preview · Level 2 ·
  // 256×256×64"; without samples the grid shows as 0×0×0.
  void post(const VolumeJob& job, std::uint64_t level, VolumeResultFrame frame) {
    const VolumeRenderParams& params = job.params;
    VolumeRenderResult result;
    result.displays = params.displays;
    const std::array<std::uint64_t, 3> grid = samples ? samples->grid : std::array<std::uint64_t, 3>{};
    result.text =
        fmt::format("{} · 3D preview · Level {} · {}×{}×{}", params.mode == view_mode_mip ? "MIP" : "Surface",
                    level, grid[0], grid[1], grid[2]);
    result.calibration = params.calibration;
    result.frame = std::move(frame);
    result.identity = params.identity;
    result.version = params.version;
    result.stack = params.stack;
    result.t = params.t;
    result.c = params.c;
    result.width = params.width;
    result.height = params.height;
    result.epoch = job.epoch;
    result.request = job.request;
    result.level = level;
    result.composite = params.composite;
    result.interactive = params.interactive;
    ++counts.results;
    if (deliver) (void)deliver(std::move(result));
  }

  void serve(const VolumeJob& job) {
    // The texture and the shared target belong to the old renderer, so their keys go with it. The
    // samples do not depend on the device and stay usable.
    if (job.params.device_token != renderer_token) {
      renderer.reset();
      upload_key.reset();
      shared_key.reset();
      renderer_token = job.params.device_token;
    }
    std::vector<std::uint64_t> levels = choose_volume_preview_level(job);
    const std::uint64_t last = levels.back();
    // Skips the preview when the final level is already sampled. With levels {3, 1} and level 1
    // cached, only 1 is rendered; rendering 3 first would evict those samples, as the cache holds
    // a single level.
    if (levels.size() > 1 &&
        cache_holds(volume_level_scale(job, last), job, visible_channel_indices(job.document)))
      levels = {last};
    // A level that fails is still posted as an error and the next one is tried; only a stale or
    // unseen job ends the loop early.
    for (const std::uint64_t level : levels)
      if (!render_level(job, level)) return;
  }
};

VolumeRenderWorker::VolumeRenderWorker(SharedCounter generation, std::shared_ptr<SharedGpuSlot> gpu,
                                       VolumeResultDelivery deliver, bool trace,
                                       VolumeRendererFactory factory)
    : state_(std::make_unique<State>()) {
  state_->generation = std::move(generation);
  // A missing slot is replaced by an empty one because build_renderer dereferences it. The
  // generation has no such fallback and must not be null.
  state_->gpu = gpu ? std::move(gpu) : std::make_shared<SharedGpuSlot>();
  state_->deliver = std::move(deliver);
  state_->trace = trace;
  state_->factory = std::move(factory);
}

VolumeRenderWorker::VolumeRenderWorker(VolumeRenderWorker&&) noexcept = default;
VolumeRenderWorker& VolumeRenderWorker::operator=(VolumeRenderWorker&&) noexcept = default;
VolumeRenderWorker::~VolumeRenderWorker() = default;

void VolumeRenderWorker::run(VolumeEntry entry) {
  if (!entry) {
    state_->reset();
    return;
  }
  state_->serve(*entry);
}

// Without this callback no frame is dropped for its epoch. The member is read without a lock, so
// set it before the worker is handed to its thread.
void VolumeRenderWorker::set_epoch_current(VolumeEpochCurrent current) {
  state_->epoch_current = std::move(current);
}

const VolumeWorkerCounts& VolumeRenderWorker::counts() const noexcept { return state_->counts; }

// Asks the current renderer and gives 0 when there is none, whereas counts().uploads keeps adding
// up across renderers.
std::uint64_t VolumeRenderWorker::renderer_uploads() const noexcept {
  return state_->renderer ? state_->renderer->upload_count() : 0;
}

// The worker owns its state through a unique_ptr and can only be moved; holding it in a shared_ptr
// keeps the closure copyable, and the closure keeps the worker alive.
JobSlot<VolumeEntry>::Sender start_volume_render_worker(Engine& engine, VolumeRenderWorker worker) {
  auto shared = std::make_shared<VolumeRenderWorker>(std::move(worker));
  return engine.start_worker<VolumeEntry>(
      "3-D render", [shared](VolumeEntry entry) mutable { shared->run(std::move(entry)); });
}

}  // namespace app
