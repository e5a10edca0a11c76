/*
 * Keeps the window's 3-D view in step with the active document. Timer ticks and camera gestures
 * lead to update, which builds a render key under the state lock, compares it with the last posted
 * one and posts a job to the worker when they differ. Finished frames return through
 * volume_result_delivery to the UI thread, where present_volume_result shows them if they still
 * match the document and the presentation state. The generation counter cancels outdated sampling,
 * while epoch and request numbers refuse outdated frames. Where both locks are needed, the state's
 * is taken before the presentation's.
 */
#include "app/volume/scene.hpp"

#include <QQuickWindow>
#include <QString>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "app/core/debug_environment.hpp"
#include "app/core/handlers.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/ui_post.hpp"
#include "app/display/canvas.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/pipeline.hpp"
#include "app/display/present.hpp"
#include "app/display/readout_callbacks.hpp"
#include "app/display/redraw.hpp"
#include "app/document/tabs.hpp"
#include "ui/app_window.hpp"
#include "ui/window_layout.hpp"

namespace app {
namespace {

using Quaternion = std::array<double, 4>;  // x, y, z, w

// Gestures count as interactive for another 120 ms. Once that runs out the interactive flag in the
// key changes, and this difference alone makes update post a last, non-interactive job.
constexpr auto interaction_settle = std::chrono::nanoseconds(120'000'000);
constexpr auto interactive_post_spacing = std::chrono::nanoseconds(8'000'000);
// 26 degrees per second, wrapped at a full turn.
constexpr double turntable_radians_per_second = 0.4537856055185257;
constexpr double full_turn = 6.283185307179586;
constexpr std::uint64_t max_frame_width = 1920;
constexpr std::uint64_t max_frame_height = 1080;
constexpr float min_frame_side = 32.0f;
constexpr float min_zoom = 0.1f;
constexpr float max_zoom = 20.0f;

// Quaternion product a·b; the order of the factors matters, since rotations do not commute.
Quaternion hamilton(const Quaternion& a, const Quaternion& b) {
  return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
          a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
          a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
          a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

// Unit quaternions take half the angle: a quarter turn about y is (0, 0.7071, 0, 0.7071).
Quaternion about_y(double angle) { return {0.0, std::sin(angle / 2), 0.0, std::cos(angle / 2)}; }
Quaternion about_x(double angle) { return {std::sin(angle / 2), 0.0, 0.0, std::cos(angle / 2)}; }

Quaternion normalised(const Quaternion& q) {
  const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  // The negated test also catches a NaN length. Such input becomes the identity instead of
  // spreading NaN into the camera.
  if (!(n > 0.0) || !std::isfinite(n)) return {0.0, 0.0, 0.0, 1.0};
  return {q[0] / n, q[1] / n, q[2] / n, q[3] / n};
}

// The output side: at least 32, at most the cap, a NaN size counting as 32.
std::uint64_t frame_side(float canvas, std::uint64_t cap) {
  if (!(canvas >= min_frame_side)) return std::min<std::uint64_t>(32, cap);
  // Tested before the cast, because converting a float too large for the integer type is
  // undefined. An infinite size ends here too; 1279.6 goes on and is cut to 1279.
  if (canvas >= static_cast<float>(cap)) return cap;
  return static_cast<std::uint64_t>(canvas);
}

// The part of the canvas the docked inspector and results panel leave free: the 3-D view is rendered for
// it and centred in it, and drags are scaled by it. The panels slide over the canvas, so its own size
// would put the rendering's centre under the inspector.
std::pair<float, float> visible_canvas(const ui::AppWindow& window) {
  const float w = window.canvas_width(), h = window.canvas_height();
  // Handed back unchanged for the callers to judge: frame_side turns NaN into 32, and drag_extent
  // answers none.
  if (!std::isfinite(w) || !std::isfinite(h)) return {w, h};
  return {static_cast<float>(ui::free_extent(w, window.dock_reserve_width())),
          static_cast<float>(ui::free_extent(h, window.fit_offset_y()))};
}

// The canvas size the drags are scaled by; none when it is not finite and positive.
std::optional<std::pair<float, float>> drag_extent(const std::shared_ptr<ui::AppWindow>& window) {
  const auto [w, h] = window ? visible_canvas(*window) : std::pair{1.0f, 1.0f};
  if (!std::isfinite(w) || !std::isfinite(h) || !(w > 0.0f) || !(h > 0.0f)) return std::nullopt;
  return std::pair{w, h};
}

void redraw(ui::AppWindow& window) {
  if (QQuickWindow* quick = window.window()) quick->update();
}

// What a tick writes into the window, gathered under the state's lock and written after it.
struct SceneWindowWrite {
  std::uint32_t mode = view_mode_mip;
  zuzora::Camera camera;
  std::uint64_t slices = 0, width = 0, height = 0, frames = 1, t = 0, channels = 1, c = 0;
};

void write_scene(ui::AppWindow& window, const SceneWindowWrite& w) {
  window.set_volume_view_shown(true);
  window.set_volume_view_mode(static_cast<int>(w.mode));
  write_window_camera(window, w.camera);
  window.set_plane_view_depth(static_cast<int>(std::min<std::uint64_t>(w.slices, INT32_MAX)));
  window.set_alternate_view_zoom(1.0f);
  // The frame fills the canvas beside the docked panels: the viewport is that part.
  window.set_canvas_inset_x(window.dock_reserve_width());
  window.set_canvas_inset_y(window.fit_offset_y());
  window.set_resliced_view_active(false);
  window.set_image_width(static_cast<int>(w.width));
  window.set_image_height(static_cast<int>(w.height));
  // Together with zoom 1 and no pan below, this presents the rendering as one flat image. The
  // camera's own zoom and pan travel in the render key, and applying them here as well would move
  // the picture twice.
  window.set_image_depth(1);
  window.set_z_index(0);
  window.set_canvas_zoom(1.0f);
  window.set_pan_x(0.0f);
  window.set_pan_y(0.0f);
  window.set_time_frame_count(static_cast<int>(std::min<std::uint64_t>(w.frames, INT32_MAX)));
  window.set_t_index(static_cast<int>(std::min<std::uint64_t>(w.t, INT32_MAX)));
  window.set_channel_count(static_cast<int>(std::min<std::uint64_t>(w.channels, INT32_MAX)));
  window.set_channel_index(static_cast<int>(std::min<std::uint64_t>(w.c, INT32_MAX)));
  window.set_pointer_readout(QString());
}

bool result_matches_entry(const VolumeRenderResult& result, const ImageEntry& entry) {
  const ij::core::ImageDocument& document = entry.document;
  // The stack is compared by address only. Display ranges and LUTs count as well, so a frame drawn
  // with the old contrast is refused after an edit. Call it with the state lock held, as the entry
  // belongs to the locked state.
  return entry.identity == result.identity && entry.version == result.version &&
         document.stack.get() == result.stack && document.t == result.t && document.c == result.c &&
         same_displays(document.displays, result.displays) && document.composite == result.composite &&
         document.calibration == result.calibration;
}

}  // namespace

// Numbers the next job; the caller holds the mutex. A changed scene starts a new epoch, which
// makes accept refuse frames of the earlier scene, while a pure camera move normally stays in the
// epoch and raises the request number.
std::pair<std::uint64_t, std::uint64_t> VolumePresentationState::begin_request(bool changed,
                                                                               bool is_interactive) {
  if (changed) {
    ++epoch;
    shown = false;
  }
  // At the largest number the count restarts at 1. The epoch must rise with it, or frames with old
  // high numbers would be judged against the new low ones.
  if (request_counter == std::numeric_limits<std::uint64_t>::max()) {
    request_counter = 1;
    ++epoch;
    shown = false;
  } else {
    ++request_counter;
  }
  pending = true;
  pending_epoch = epoch;
  latest_request = request_counter;
  interactive = is_interactive;
  return {epoch, request_counter};
}

// Clearing pending makes accept refuse everything until the next begin_request, and the new epoch
// keeps frames still under way refused after that.
void VolumePresentationState::reset() {
  ++epoch;
  pending = false;
  shown = false;
  interactive = false;
}

// Takes a result only from the current epoch and, unless the last request was interactive, only
// from that request. Suppose an interactive scene with latest request 12 and request 10 shown: 11
// is taken although it is outdated, which keeps a drag moving, and a late 10 is refused
// afterwards.
bool VolumePresentationState::accept(std::uint64_t result_epoch, std::uint64_t request) {
  if (!pending || result_epoch != epoch || request > latest_request) return false;
  if (request != latest_request && !interactive) return false;
  // An equal number passes, so one request can deliver several frames, such as a coarse level
  // followed by a finer one.
  if (shown && request < shown_request) return false;
  shown = true;
  shown_request = request;
  return true;
}

// Copies what the document and its view state decide. Width, height, device token and interactive
// keep their defaults; update fills them in before comparing keys, and it holds the state lock
// while the entry is read.
VolumeRenderParams volume_view_params(const ImageEntry& entry, const VolumeViewState& view) {
  const ij::core::ImageDocument& document = entry.document;
  VolumeRenderParams params;
  params.displays = document.displays;
  params.calibration = document.calibration;
  params.identity = entry.identity;
  params.version = entry.version;
  params.stack = document.stack.get();
  params.view_revision = entry.resident_revision;
  params.t = document.t;
  params.c = document.c;
  params.level = document.level;
  params.auto_level = entry.auto_resolution;
  params.composite = document.composite;
  params.mode = view.mode;
  params.yaw = view.camera.yaw;
  params.pitch = view.camera.pitch;
  params.zoom = view.camera.zoom;
  params.orientation = view.camera.orientation.value_or(std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f});
  params.pan = view.camera.pan;
  return params;
}

void write_window_camera(ui::AppWindow& window, const zuzora::Camera& camera) {
  const std::array<float, 4> orientation =
      camera.orientation.value_or(std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f});
  // The numbered properties follow no order: 8 is yaw, 3 pitch, 9 zoom, 1 and 2 pan, and 5, 6, 7,
  // 4 are x, y, z, w. read_window_camera depends on the same assignment, so change both together.
  window.set_volume_param_8(camera.yaw);
  window.set_volume_param_3(camera.pitch);
  window.set_volume_param_9(camera.zoom);
  window.set_volume_param_1(camera.pan[0]);
  window.set_volume_param_2(camera.pan[1]);
  window.set_volume_param_5(orientation[0]);
  window.set_volume_param_6(orientation[1]);
  window.set_volume_param_7(orientation[2]);
  window.set_volume_param_4(orientation[3]);
}

zuzora::Camera read_window_camera(const ui::AppWindow& window) {
  zuzora::Camera camera;
  camera.orientation = std::array<float, 4>{window.volume_param_5(), window.volume_param_6(),
                                            window.volume_param_7(), window.volume_param_4()};
  camera.yaw = window.volume_param_8();
  camera.pitch = window.volume_param_3();
  camera.zoom = window.volume_param_9();
  camera.pan = {window.volume_param_1(), window.volume_param_2()};
  return camera;
}

// Generation, epoch and request stay at 0 here; update fills them in before posting.
VolumeJob volume_view_job(const ImageEntry& entry, VolumeRenderParams params) {
  VolumeJob job;
  job.document = entry.document;
  job.params = std::move(params);
  if (entry.retained_overview && source_ref_matches_entry(*entry.retained_overview, entry)) {
    // The overview holds its stack weakly, so the lock may give null; volume_level_scale then
    // takes the pyramid's stack.
    job.level_stack = entry.retained_overview->level_stack.lock();
    job.level_stack_index = entry.retained_overview->level;
  }
  return job;
}

// A stored orientation wins over yaw and pitch. Otherwise yaw times pitch is conjugated by
// negating x, y and z, which inverts the rotation: a yaw of a quarter turn gives (0, -0.7071, 0,
// 0.7071). rotate starts from this value, so a first drag continues from the yaw and pitch in
// place.
std::array<float, 4> shown_orientation(const zuzora::Camera& camera) {
  if (camera.orientation) return *camera.orientation;
  const Quaternion q = hamilton(about_y(camera.yaw), about_x(camera.pitch));
  return {static_cast<float>(-q[0]), static_cast<float>(-q[1]), static_cast<float>(-q[2]),
          static_cast<float>(q[3])};
}

VolumeScene::VolumeScene(std::weak_ptr<ui::AppWindow> window, AppContext context,
                         std::function<void(VolumeEntry)> post, SharedCounter generation,
                         std::shared_ptr<VolumePresentationState> presentation,
                         std::shared_ptr<SharedGpuSlot> gpu_slot, std::optional<PixelReadout> readout)
    : window_(std::move(window)),
      context_(std::move(context)),
      post_(std::move(post)),
      generation_(std::move(generation)),
      presentation_(std::move(presentation)),
      gpu_slot_(std::move(gpu_slot)),
      readout_(std::move(readout)) {}

VolumeScene::~VolumeScene() {
  // Raising the counter cancels sampling under way, and the reset refuses frames already queued
  // for the UI thread, since the delivery closure shares this presentation state and can outlive
  // the scene.
  generation_->fetch_add(1, std::memory_order_acq_rel);
  {
    std::scoped_lock lock(presentation_->mutex);
    presentation_->reset();
  }
  // Dropping the poster drops the last sender of the worker's slot, which closes it.
  post_ = nullptr;
}

void VolumeScene::post_reset() {
  if (post_) post_(std::nullopt);
}

void VolumeScene::end_frame_epoch() {
  generation_->fetch_add(1, std::memory_order_acq_rel);
  std::scoped_lock lock(presentation_->mutex);
  presentation_->reset();
}

VolumeViewState* VolumeScene::frame_view() {
  // The pointer reaches into views_, so use it before calling update or reset_for_active, which
  // may erase the entry.
  if (!frame_active_) return nullptr;
  auto found = views_.find(frame_identity_);
  return found == views_.end() ? nullptr : &found->second;
}

void VolumeScene::clear_frame() {
  // The interaction time is dropped only if the turntable ran, so an ordinary gesture keeps its
  // settling time. The camera stays at the last angle, which update has stored in views_.
  const bool was_running = turntable_.has_value();
  turntable_.reset();
  if (was_running) last_interaction_.reset();
  if (auto window = window_.lock()) window->set_volume_flag_b(false);
}

// Advances the turntable, gathers what it needs under the state lock, then touches the window and
// the poster with the lock released. Early exits are noted in leave and carried out afterwards,
// because reset_for_active locks the state again.
void VolumeScene::update() {
  auto window = window_.lock();
  if (!window) return;
  const Clock::time_point now = clock();

  if (turntable_) {
    bool keeps = window->volume_view_shown() &&
                 window->volume_view_mode() == static_cast<int>(view_mode_mip) && !window->modal_open() &&
                 frame_active_ && frame_identity_ == turntable_->identity;
    if (keeps) {
      auto guard = context_.state->lock();
      const ImageEntry* active = guard->active_entry();
      keeps = active && active->identity == turntable_->identity;
    }
    if (keeps) {
      const double seconds = std::chrono::duration<double>(now - turntable_->start).count();
      // The angle comes from the time since the start, not from the number of ticks, so late ticks
      // do not slow the turn. After 20 seconds 520 degrees wrap to 160. Turning the stored base
      // camera each time keeps rounding errors from adding up.
      const double angle = std::fmod(seconds * turntable_radians_per_second, full_turn);
      views_[turntable_->identity].camera = turntable_->base.rotated(static_cast<float>(angle));
    } else {
      clear_frame();
    }
  }

  if (window->multi_image_active()) {
    if (frame_active_) reset_for_active();
    return;
  }

  const auto [canvas_w, canvas_h] = visible_canvas(*window);
  // How a tick ends early: nothing to do, leave the 3-D view, end this scene's frames (another tab is
  // active), or wait for the lent device.
  enum class Leave : std::uint8_t { No, Idle, Reset, Hide, AwaitDevice };
  Leave leave = Leave::No;
  SceneWindowWrite write;
  std::optional<VolumeJob> job;
  bool same_source = false;
  Clock::time_point now2 = now;
  {
    auto guard = context_.state->lock();
    // Drops the cameras of closed documents; views of documents that are open but not active are
    // kept.
    std::erase_if(views_, [&](const auto& item) { return guard->find_entry(item.first) == nullptr; });
    const ImageEntry* entry = guard->active_entry();
    auto view = entry ? views_.find(entry->identity) : views_.end();
    if (!entry) {
      // Only a shown 3-D view is left; an idle scene posts nothing at every tick.
      leave = frame_active_ || window->volume_view_shown() ? Leave::Reset : Leave::Idle;
    } else if (view == views_.end()) {
      // The active document has no 3-D view. If another tab's view was running, it is hidden but
      // stays in views_, so returning to that tab resumes its camera.
      leave = frame_active_ ? Leave::Hide : Leave::Idle;
      frame_active_ = false;
      last_params_.reset();
    } else if (entry->document.stack->slices() < 2) {
      leave = Leave::Reset;
    } else {
      std::uint64_t token = 0;
      if (use_shared_gpu) {
        // Taken inside the state lock and released at the end of this block. Without a device no
        // job is built, and since last_params_ stays as it is, the next tick tries again.
        std::scoped_lock gpu(gpu_slot_->mutex);
        if (!gpu_slot_->device) leave = Leave::AwaitDevice;
        token = gpu_slot_->token;
      }
      if (leave == Leave::No) {
        // Read again because waiting for the state lock may have taken time, which the settling
        // and spacing tests must include.
        now2 = clock();
        const bool interactive = turntable_.has_value() || interacting_ ||
                                 (last_interaction_ && now2 - *last_interaction_ < interaction_settle);
        const ij::core::ImageDocument& document = entry->document;
        const VolumeViewState& state = view->second;
        VolumeRenderParams params = volume_view_params(*entry, state);
        params.width = frame_side(canvas_w, max_frame_width);
        params.height = frame_side(canvas_h, max_frame_height);
        params.device_token = token;
        params.interactive = interactive;

        write.mode = state.mode;
        write.camera = state.camera;
        write.slices = document.stack->slices();
        write.width = params.width;
        write.height = params.height;
        write.frames = document.stack->frames();
        write.t = document.t;
        write.channels = document.stack->channels();
        write.c = document.c;
        frame_active_ = true;
        frame_identity_ = entry->identity;

        const bool unchanged = last_params_ && same_params(*last_params_, params);
        // Jobs during a gesture are kept 8 ms apart. A skipped change is not lost: last_params_
        // still holds the posted key, so a later tick sees the difference and posts it.
        const bool too_soon = interactive && last_post_ && now2 - *last_post_ < interactive_post_spacing;
        if (!unchanged && !too_soon) {
          // The two answers steer different things. A new LUT is a changed scene with the same
          // source: the epoch rises and older frames are refused, but the generation stays and
          // sampling goes on. A new time point raises both; a camera move raises neither.
          const bool changed = !last_params_ || !same_scene_except_camera(*last_params_, params);
          same_source = same_volume_source(last_params_, params);
          // fetch_add returns the value before the addition, hence the + 1; with the old value the
          // job's own sampling would be cancelled at once.
          const std::uint64_t generation = same_source
                                               ? generation_->load(std::memory_order_acquire)
                                               : generation_->fetch_add(1, std::memory_order_acq_rel) + 1;
          VolumeJob next = volume_view_job(*entry, std::move(params));
          next.generation = generation;
          {
            // Nested inside the state lock, the same order as in present_volume_result; reversing
            // it in one of the two places could deadlock.
            std::scoped_lock lock(presentation_->mutex);
            std::tie(next.epoch, next.request) = presentation_->begin_request(changed, interactive);
          }
          job = std::move(next);
        }
      }
    }
  }

  switch (leave) {
    case Leave::Reset:
      reset_for_active();
      return;
    case Leave::AwaitDevice:
      if (request_redraw)
        request_redraw();
      else
        redraw(*window);
      return;
    case Leave::Hide:
      end_frame_epoch();
      window->set_volume_view_shown(false);
      post_reset();
      // The plane viewer looked while the 3-D view was still shown and left the new tab without its own
      // XZ, YZ or orthogonal view; it looks again now.
      refresh_volume_view(context_);
      return;
    case Leave::Idle:
      return;
    case Leave::No:
      break;
  }

  write_scene(*window, write);
  if (!job) return;
  // The hint appears only when new samples are needed and no earlier frame is on show; otherwise
  // that frame stays visible without it.
  if (!same_source && window->secondary_frame_image().isNull())
    window->set_view_detail_hint(write.mode == view_mode_mip ? QStringLiteral("Preparing MIP")
                                                             : QStringLiteral("Preparing surface"));
  // Stored only when a job is due, and copied before the job is moved away below.
  last_params_ = job->params;
  last_post_ = now2;
  if (post_) post_(std::move(*job));
}

// Leaves the 3-D view and restores the plane view of the active document. It locks the state
// itself, so call it without that lock.
void VolumeScene::reset_for_active() {
  clear_frame();
  std::optional<std::pair<std::uint64_t, std::uint64_t>> size;
  double aspect = 1.0;
  std::optional<ViewState> saved_view;
  {
    auto guard = context_.state->lock();
    if (const ImageEntry* entry = guard->active_entry()) {
      // Forgets this document's camera and mode; the next set_mode starts from a default camera.
      // Views of other documents stay.
      views_.erase(entry->identity);
      size = std::pair{entry->document.stack->width(), entry->document.stack->height()};
      aspect = pixel_aspect(entry->document.calibration);
    }
    saved_view = view_to_restore(*guard);
  }
  frame_active_ = false;
  end_frame_epoch();
  interacting_ = false;
  last_interaction_.reset();
  last_params_.reset();
  post_reset();
  auto window = window_.lock();
  if (!window) return;
  // Read before the flag is cleared. If no 3-D view was on show, the images and position in the
  // window belong to another view and must stay.
  const bool was_shown = window->volume_view_shown();
  window->set_volume_view_shown(false);
  window->set_view_detail_label(QString());
  if (!was_shown) return;
  reset_view_images(*window);
  if (size) {
    window->set_image_width(static_cast<int>(std::min<std::uint64_t>(size->first, INT32_MAX)));
    window->set_image_height(static_cast<int>(std::min<std::uint64_t>(size->second, INT32_MAX)));
    window->set_alternate_view_zoom(static_cast<float>(aspect));
  }
  restore_view(*window, context_.state, saved_view);
}

void VolumeScene::set_mode(int mode) {
  if (mode != static_cast<int>(view_mode_mip) && mode != static_cast<int>(view_mode_surface)) return;
  auto window = window_.lock();
  if (!window || window->modal_open()) return;
  clear_frame();
  interacting_ = false;
  last_interaction_.reset();
  const std::optional<ViewState> view_state = read_view_state(*window);
  const bool plain_view = !alternate_view_active(*window);
  const auto shown_width = static_cast<std::uint64_t>(std::max(0, window->image_width()));
  const auto shown_height = static_cast<std::uint64_t>(std::max(0, window->image_height()));
  std::optional<std::uint64_t> identity;
  bool flat = false;
  {
    auto guard = context_.state->lock();
    ImageEntry* entry = guard->active_entry();
    if (!entry) return;
    const ij::core::Hyperstack& stack = *entry->document.stack;
    flat = stack.slices() < 2;
    if (!flat) {
      // Saved only if the window shows this stack at its own size in the plain view. Otherwise the
      // values belong to a different picture and would spoil the saved position.
      if (plain_view && shown_width == stack.width() && shown_height == stack.height() && view_state)
        entry->view_state = *view_state;
      identity = entry->identity;
    }
  }
  if (flat) {
    window->set_status_message(QStringLiteral("Open a volume first."));
    return;
  }
  cancel_plane_requests(context_);
  if (readout_) clear_pointer_readout(*window, *readout_);
  window->set_multi_image_active(false);
  window->set_resliced_view_active(false);
  window->set_selection_generation(window->selection_generation() + 1);
  // Creates the entry with a default camera on first use; switching between MIP and surface keeps
  // the camera.
  views_[*identity].mode = static_cast<std::uint32_t>(mode);
  frame_active_ = true;
  frame_identity_ = *identity;
  // With no previous key, update treats both the scene and its source as new.
  last_params_.reset();
  reset_view_images(*window);
  window->set_volume_view_shown(true);
  update();
}

void VolumeScene::switch_view_mode(std::uint8_t mode) {
  if (mode == view_mode_mip || mode == view_mode_surface) {
    set_mode(mode);
    return;
  }
  auto window = window_.lock();
  if (frame_active_ || (window && window->volume_view_shown())) reset_for_active();
}

// The shared path of rotate, zoom and pan. The order matters: clear_frame stops the turntable,
// which would overwrite the change, and may drop the interaction time, so the new time is set
// after it; update comes last to work with the changed camera.
template <class Change>
void VolumeScene::change_camera(Change change) {
  clear_frame();
  if (VolumeViewState* view = frame_view()) change(view->camera);
  last_interaction_ = clock();
  update();
}

void VolumeScene::rotate(float dx, float dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  const auto extent = drag_extent(window_.lock());
  change_camera([&](zuzora::Camera& camera) {
    if (!extent) return;
    // A drag along the whole longer side makes half a turn. On a 1000 × 600 canvas 500 pixels
    // sideways give a quarter turn about y, and 500 pixels vertically the same angle about x.
    const double s = std::numbers::pi / std::max(extent->first, extent->second);
    const Quaternion delta = hamilton(about_y(-dx * s), about_x(-dy * s));
    const std::array<float, 4> shown = shown_orientation(camera);
    const Quaternion current = normalised({shown[0], shown[1], shown[2], shown[3]});
    // Normalised again after each drag, as rounding errors would otherwise grow from drag to drag.
    // The result is stored as an orientation, and from then on shown_orientation ignores yaw and
    // pitch.
    const Quaternion next = normalised(hamilton(delta, current));
    camera.orientation = std::array<float, 4>{static_cast<float>(next[0]), static_cast<float>(next[1]),
                                              static_cast<float>(next[2]), static_cast<float>(next[3])};
  });
}

void VolumeScene::zoom(float delta) {
  if (!std::isfinite(delta)) return;
  change_camera([&](zuzora::Camera& camera) {
    // The exponential makes steps multiply, so +100 (factor 1.49) followed by -100 returns to the
    // start if no limit is hit. The exponent limit keeps one event between a factor of 0.135 and
    // 7.39.
    const float factor = std::exp(std::clamp(delta * 0.004f, -2.0f, 2.0f));
    camera.zoom = std::clamp(camera.zoom * factor, min_zoom, max_zoom);
  });
}

void VolumeScene::pan(float dx, float dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  const auto extent = drag_extent(window_.lock());
  change_camera([&](zuzora::Camera& camera) {
    if (!extent) return;
    // Pan is stored as a fraction of the visible canvas: 100 pixels on a width of 1000 add 0.1. A
    // sum that is no longer finite leaves the old pan.
    const float x = camera.pan[0] + dx / extent->first;
    const float y = camera.pan[1] + dy / extent->second;
    if (std::isfinite(x) && std::isfinite(y)) camera.pan = {x, y};
  });
}

void VolumeScene::set_interacting(bool on) {
  if (on) {
    clear_frame();
    interacting_ = true;
    last_interaction_ = clock();
  } else {
    interacting_ = false;
    // Dropping the time skips the 120 ms wait, so the update below can post the non-interactive
    // job right away.
    last_interaction_.reset();
  }
  update();
}

// Starts or stops the turntable. Starting needs a shown MIP view of the active document and
// nothing modal open; a refused start changes nothing. Stopping leaves the camera where the turn
// ended.
void VolumeScene::set_dragging(bool on) {
  auto window = window_.lock();
  if (!on) {
    clear_frame();
    interacting_ = false;
    last_interaction_.reset();
    update();
    return;
  }
  if (!window || window->modal_open() || !window->volume_view_shown() ||
      window->volume_view_mode() != static_cast<int>(view_mode_mip) || !frame_active_)
    return;
  {
    auto guard = context_.state->lock();
    const ImageEntry* entry = guard->active_entry();
    if (!entry || entry->identity != frame_identity_) return;
  }
  VolumeViewState* view = frame_view();
  if (!view || view->mode != view_mode_mip) return;
  interacting_ = false;
  last_interaction_.reset();
  // Base camera and start time fix the whole movement, as update derives each angle from them.
  turntable_ = Turntable{view->camera, clock(), frame_identity_};
  window->set_volume_flag_b(true);
  update();
}

void VolumeScene::view_action() {
  clear_frame();
  if (VolumeViewState* view = frame_view()) {
    // Zoom and pan return to their defaults; the rotation stays.
    view->camera.zoom = 1.0f;
    view->camera.pan = {0.0f, 0.0f};
  }
  last_interaction_.reset();
  update();
}

// Runs on the UI thread. A frame must pass two tests under the locks: it matches the active
// document, and its epoch and request are still accepted. A refused one is dropped without
// touching the window.
void present_volume_result(ui::AppWindow& window, AppStateCell& state, VolumePresentationState& presentation,
                           VolumeRenderResult result, const std::weak_ptr<VolumeScene>& scene) {
  if (!window.volume_view_shown()) return;
  {
    auto guard = state.lock();
    const ImageEntry* entry = guard->active_entry();
    if (!entry || !result_matches_entry(result, *entry)) return;
    std::scoped_lock lock(presentation.mutex);
    if (!presentation.accept(result.epoch, result.request)) return;
  }
  // The locks are released by now, which set_dragging needs, as it ends in update and locks the
  // state again. The image on show is not replaced by an error.
  if (const auto* error = std::get_if<VolumeFrameError>(&result.frame)) {
    // A turntable that cannot draw its frames stops.
    if (window.volume_flag_b())
      if (const auto shown = scene.lock()) shown->set_dragging(false);
    const QString text = to_qstring(error->text);
    window.set_view_detail_label(QStringLiteral("3D rendering: ") + text);
    window.set_view_detail_hint(text);
    return;
  }
  if (std::holds_alternative<zuzora::Shared>(result.frame)) {
    // The window's scene graph draws from memory here; it cannot sample another device's texture.
    window.set_view_detail_label(
        QStringLiteral("3D texture: the window's scene graph does not share the renderer's GPU device"));
    return;
  }
  window.set_frame_image(QImage());
  window.set_preview_image(QImage());
  window.set_secondary_frame_origin_x(0.0f);
  window.set_secondary_frame_origin_y(0.0f);
  window.set_secondary_frame_extent_x(static_cast<float>(result.width));
  window.set_secondary_frame_extent_y(static_cast<float>(result.height));
  window.set_secondary_frame_image(std::get<QImage>(std::move(result.frame)));
  window.set_view_detail_label(QString());
  window.set_view_detail_hint(to_qstring(result.text));
  const int presented = window.volume_frames_presented();
  // Stops at the largest int, as one more would overflow.
  window.set_volume_frames_presented(presented == INT32_MAX ? presented : presented + 1);
  window.set_volume_flag_a(result.interactive);
  redraw(window);
}

VolumeResultDelivery volume_result_delivery(std::weak_ptr<ui::AppWindow> window, SharedAppState state,
                                            std::shared_ptr<VolumePresentationState> presentation,
                                            std::weak_ptr<WindowCells> cells) {
  return [window = std::move(window), state = std::move(state), presentation = std::move(presentation),
          cells = std::move(cells)](VolumeRenderResult result) {
    // Moves the result to the UI thread, where window and scene are looked up afresh. Both are
    // held weakly, so a queued frame does not keep a closed window alive. The closure is mutable
    // because it moves the result on.
    return post_to_ui([window, state, presentation, cells, result = std::move(result)]() mutable {
      const auto shown = window.lock();
      if (!shown) return;
      const auto held = cells.lock();
      present_volume_result(*shown, *state, *presentation, std::move(result),
                            held ? held->volume_scene : std::weak_ptr<VolumeScene>());
    });
  };
}

std::shared_ptr<VolumeScene> start_volume_scene(Engine& engine, std::weak_ptr<ui::AppWindow> window,
                                                const AppContext& context,
                                                std::optional<PixelReadout> readout) {
  // Worker and scene must share these same three objects: the scene raises the counter and the
  // epoch, and the worker's side checks them. They are copied for the worker first and moved into
  // the scene last.
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto presentation = std::make_shared<VolumePresentationState>();
  auto gpu = std::make_shared<SharedGpuSlot>();
  VolumeRenderWorker worker(generation, gpu,
                            volume_result_delivery(window, context.state, presentation, context.cells),
                            debug_environment().trace_volume);
  // Tells the worker whether an epoch is still the current one, and has to be set before the
  // worker is moved away below.
  worker.set_epoch_current(
      [presentation = std::weak_ptr<VolumePresentationState>(presentation)](std::uint64_t epoch) {
        const auto held = presentation.lock();
        if (!held) return false;
        std::scoped_lock lock(held->mutex);
        return held->epoch == epoch;
      });
  auto sender = start_volume_render_worker(engine, std::move(worker));
  auto post = [sender = std::move(sender)](VolumeEntry entry) { sender.post(std::move(entry)); };
  // The window's scene graph draws from memory (no Vulkan device to lend), so the worker renders on a
  // device of its own and frames are read back.
  auto scene =
      std::make_shared<VolumeScene>(std::move(window), context, std::move(post), std::move(generation),
                                    std::move(presentation), std::move(gpu), std::move(readout));
  if (context.cells) {
    context.cells->volume_scene = scene;
    // Held weakly: a strong pointer here would keep the scene alive as long as the window cells
    // and delay its destructor, which closes the worker's slot.
    context.cells->volume_refresh = [weak = std::weak_ptr<VolumeScene>(scene)] {
      if (const auto held = weak.lock()) held->update();
    };
  }
  return scene;
}

std::function<void(ui::AppWindow&, std::uint8_t)> volume_view_mode_hook(std::weak_ptr<WindowCells> cells) {
  return [cells = std::move(cells)](ui::AppWindow&, std::uint8_t mode) {
    // The scene is looked up at each call, so the hook can be installed before the scene exists
    // and does nothing once it is gone.
    const auto held = cells.lock();
    if (const auto scene = held ? held->volume_scene.lock() : nullptr) scene->switch_view_mode(mode);
  };
}

namespace {

// Each closure holds the scene, which goes with the last of them.
constexpr HandlerRow volume_scene_row_table[] = {
    {"volume_set_mode", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_volume_set_mode, &WiringHandles::volume_scene>(
         [](const auto& scene, int mode) {
           if (scene) scene->set_mode(mode);
         })},
    {"volume_reset", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_volume_reset, &WiringHandles::volume_scene>([](const auto& scene) {
       if (scene) scene->reset_for_active();
     })},
    {"volume_refresh", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_volume_refresh, &WiringHandles::volume_scene>([](const auto& scene) {
       if (scene) scene->update();
     })},
    {"volume_rotate", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_volume_rotate, &WiringHandles::volume_scene>(
         [](const auto& scene, float dx, float dy) {
           if (scene) scene->rotate(dx, dy);
         })},
    {"volume_pan", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_volume_pan, &WiringHandles::volume_scene>(
         [](const auto& scene, float dx, float dy) {
           if (scene) scene->pan(dx, dy);
         })},
    {"volume_zoom", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_volume_zoom, &WiringHandles::volume_scene>(
         [](const auto& scene, float delta) {
           if (scene) scene->zoom(delta);
         })},
    {"set_volume_interacting", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_set_volume_interacting, &WiringHandles::volume_scene>(
         [](const auto& scene, bool on) {
           if (scene) scene->set_interacting(on);
         })},
    {"set_turntable_playing", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_set_turntable_playing, &WiringHandles::volume_scene>(
         [](const auto& scene, bool on) {
           // set_dragging is the turntable switch; drags report through set_interacting.
           if (scene) scene->set_dragging(on);
         })},
    {"volume_view_action", WiringStep::VolumeScene,
     with_cells<&ui::AppWindow::on_volume_view_action, &WiringHandles::volume_scene>([](const auto& scene) {
       if (scene) scene->view_action();
     })},
};

std::function<void()> volume_scene_tick(const WiringHandles& h) {
  // The timer holds the scene weakly, unlike the handlers above, and a tick after its end does
  // nothing.
  return [scene = std::weak_ptr<VolumeScene>(h.volume_scene)] {
    if (auto held = scene.lock()) held->update();
  };
}

constexpr TimerConnector volume_scene_timer_list[] = {{5, volume_scene_tick}};

}  // namespace

// The spans point at constexpr tables with static storage, so they stay valid for the whole run.
std::span<const HandlerRow> volume_scene_rows() { return volume_scene_row_table; }
std::span<const TimerConnector> volume_scene_timers() { return volume_scene_timer_list; }

}  // namespace app
