/*
 * Supplies turntable movie frames from one volume that is sampled and uploaded once. `create` does
 * the costly work and returns a source with a renderer, or one without when there is nothing to
 * show; `render_frame` then turns the captured camera by an angle that depends on the frame number
 * alone, so frames can be asked for in any order. Both look at the cancel flag between their slow
 * steps.
 */
#include "app/movie/turntable.hpp"

namespace app {

std::expected<TurntableFramesSource, std::string> TurntableFramesSource::create(
    const CapturedVolumeScene& scene, const MovieRequest& request, std::uint64_t turn_frames,
    const std::atomic<bool>& cancel) {
  // Both ends count: first 10 and last 19 give 10 frames. `last` must not be below `first`.
  const std::uint64_t frame_count = request.last - request.first + 1;
  const bool surface = scene.render_mode != view_mode_mip;
  const VolumeJob& view = scene.view;
  // The level the view settles on: the last of its preview levels.
  const std::uint64_t level = choose_volume_preview_level(view).back();
  const LevelScale scale = volume_level_scale(view, level);
  if (!scale.stack || visible_channel_indices(view.document).empty())
    return TurntableFramesSource(std::nullopt, scene.camera, surface, turn_frames, frame_count, request, 0);

  auto sampled = sample_scene_volume(
      scale, view, [&cancel] { return cancel.load(); }, false);
  if (!sampled) return std::unexpected(std::move(sampled.error()));
  // The flag may have been set after the sampler last looked; this stops before a renderer is
  // made.
  if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));

  auto renderer = zuzora::create_native_renderer();
  if (!renderer) return std::unexpected(renderer.error().message());
  renderer->set_frame_deadline(movie_frame_deadline);
  if (auto uploaded = zuzora::upload_volume_texture(
          *renderer, volume_channels_for_render(*sampled, view.params.displays));
      !uploaded)
    return std::unexpected(uploaded.error().message());
  return TurntableFramesSource(std::move(*renderer), scene.camera, surface, turn_frames, frame_count, request,
                               level);
}

std::expected<std::vector<std::uint8_t>, std::string> TurntableFramesSource::render_frame(
    std::uint64_t index, const std::atomic<bool>& cancel) {
  if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
  // `index` counts from the start of the exported range, `k` from the start of the turn, so a
  // partial export shows the same angles as a full one.
  const std::uint64_t k = request_.first + index;
  if (k >= turn_frames_) return std::unexpected(std::string("Invalid turntable frame"));
  // With 360 frames, frame 90 is a quarter turn. The last frame stops one step short of the full
  // turn, so a looped movie does not show the first view twice.
  const float angle = static_cast<float>(k) * 6.2831855f / static_cast<float>(turn_frames_);
  const zuzora::Camera camera = camera_.rotated(angle);
  const std::uint64_t pixels = std::uint64_t{request_.width} * request_.height;
  std::vector<std::uint8_t> rgba;
  if (!renderer_) {
    // 2000 × 2000 is exactly 4,000,000 pixels and still passes.
    if (pixels > 4'000'000) return std::unexpected(std::string("Movie frame is too large"));
    rgba.assign(pixels * 4, 0);
    // Starts at the first alpha byte and steps by pixel: opaque black.
    for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  } else {
    auto frame = zuzora::render_volume_frame(*renderer_, surface_, camera, request_.width, request_.height,
                                             zuzora::full_quality);
    if (!frame) return std::unexpected(frame.error().message());
    if (frame->rgba.size() != pixels * 4) return std::unexpected(std::string("Movie frame is too large"));
    rgba = std::move(frame->rgba);
  }
  // A cancel during the render drops the finished frame.
  if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
  return rgba;
}

}  // namespace app
