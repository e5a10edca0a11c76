#pragma once
// Turntable frames: the tab's 3-D view rendered on a GPU renderer of the movie's own, its captured camera
// turned about the screen's vertical axis by one full turn over N frames. The volume is sampled and
// uploaded once, when the source is built; each frame is one render and one read-back.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/movie/frame_sources.hpp"
#include "de-zuzora/volume_renderer.hpp"
#include "ij-core/volume_samples.hpp"

namespace app {

/// The 3-D view as it was when the Export Movie dialog opened.
struct CapturedVolumeScene {
  ij::core::SharedStack stack;
  std::vector<ij::core::ChannelDisplay> displays;
  std::optional<ij::core::Calibration> calibration;
  std::uint64_t c = 0, z = 0, t = 0;
  bool composite = false;
  std::uint8_t render_mode = 4;  ///< 4 maximum-intensity projection, 5 surface
  zuzora::Camera camera;
};

/// The channels the view shows: the active ones of a composite (possibly none), else the current one.
[[nodiscard]] std::vector<std::uint64_t> turntable_channels(const CapturedVolumeScene& scene);

/// The sample grid of the view's volume: the stack's extents, each at most 4096, shrunk evenly until the
/// samples of `bytes_per_cell` fit the sampler's 256 MiB budget.
[[nodiscard]] ij::core::VolumeGrid turntable_sample_grid(const ij::core::Hyperstack& stack,
                                                         std::uint64_t bytes_per_cell);

class TurntableFramesSource final : public MovieFrameSource {
 public:
  /// Samples the view's volume (a cancel gives the sampler's "Cancelled"), makes a renderer of its own
  /// and uploads the volume; without visible channels no renderer is made and every frame is black.
  [[nodiscard]] static std::expected<TurntableFramesSource, std::string> create(
      const CapturedVolumeScene& scene, const MovieRequest& request, std::uint64_t turn_frames,
      const std::atomic<bool>& cancel);

  [[nodiscard]] std::uint64_t frame_count() const override { return frame_count_; }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> render_frame(
      std::uint64_t index, const std::atomic<bool>& cancel) override;

 private:
  TurntableFramesSource(std::optional<zuzora::VolumeRenderer> renderer, zuzora::Camera camera, bool surface,
                        std::uint64_t turn_frames, std::uint64_t frame_count, MovieRequest request)
      : renderer_(std::move(renderer)), camera_(camera), surface_(surface), turn_frames_(turn_frames),
        frame_count_(frame_count), request_(request) {}

  std::optional<zuzora::VolumeRenderer> renderer_;
  zuzora::Camera camera_;
  bool surface_ = false;
  std::uint64_t turn_frames_ = 0;
  std::uint64_t frame_count_ = 0;
  MovieRequest request_;
};

}  // namespace app
