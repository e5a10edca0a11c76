#pragma once
// Turntable frames: the tab's 3-D view rendered on a GPU renderer of the movie's own, its captured camera
// turned about the screen's vertical axis by one full turn over N frames. The volume is chosen, sampled
// and styled by the 3-D view's own functions, so the movie shows the level, channels and colours the view
// shows; it is sampled and uploaded once, when the source is built, and each frame is one render and one
// read-back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/movie/frame_sources.hpp"
#include "app/volume/job.hpp"
#include "de-zuzora/volume_renderer.hpp"

namespace app {

/// The time one full-quality movie frame may take, as long as the movie writer waits for one frame: the
/// view's few-second limit keeps the window responsive, but on a slow or busy device it would end an export
/// part way through for a frame that was only slow.
inline constexpr std::chrono::seconds movie_frame_deadline{120};

/// The 3-D view as it was when the Export Movie dialog opened.
struct CapturedVolumeScene {
  /// The view's job: a copy of the document (stack, displays, channel, slice, frame, pyramid and retained
  /// level) and its render key (level choice and composite flag). Its frame size and camera play no part.
  VolumeJob view;
  std::uint32_t render_mode = view_mode_mip;  ///< 4 maximum-intensity projection, 5 surface
  zuzora::Camera camera;
};

class TurntableFramesSource final : public MovieFrameSource {
 public:
  /// Samples the view's finest preview level (a cancel gives the sampler's "Cancelled"), makes a renderer
  /// of its own and uploads the volume with the view's channel styles; without visible channels no
  /// renderer is made and every frame is black.
  [[nodiscard]] static std::expected<TurntableFramesSource, std::string> create(
      const CapturedVolumeScene& scene, const MovieRequest& request, std::uint64_t turn_frames,
      const std::atomic<bool>& cancel);

  [[nodiscard]] std::uint64_t frame_count() const override { return frame_count_; }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> render_frame(
      std::uint64_t index, const std::atomic<bool>& cancel) override;

  /// The pyramid level the volume was sampled from (0 without a renderer).
  [[nodiscard]] std::uint64_t level() const noexcept { return level_; }
  /// How long one frame may take to render; zero without a renderer.
  [[nodiscard]] std::chrono::nanoseconds frame_deadline() const noexcept {
    return renderer_ ? renderer_->frame_deadline() : std::chrono::nanoseconds(0);
  }

 private:
  TurntableFramesSource(std::optional<zuzora::VolumeRenderer> renderer, zuzora::Camera camera, bool surface,
                        std::uint64_t turn_frames, std::uint64_t frame_count, MovieRequest request,
                        std::uint64_t level)
      : renderer_(std::move(renderer)),
        camera_(camera),
        surface_(surface),
        turn_frames_(turn_frames),
        frame_count_(frame_count),
        request_(request),
        level_(level) {}

  std::optional<zuzora::VolumeRenderer> renderer_;
  zuzora::Camera camera_;
  bool surface_ = false;
  std::uint64_t turn_frames_ = 0;
  std::uint64_t frame_count_ = 0;
  MovieRequest request_;
  std::uint64_t level_ = 0;
};

}  // namespace app
