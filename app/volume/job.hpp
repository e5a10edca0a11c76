#pragma once
// One 3-D view request and its sampling plan: which pyramid levels to show and in which order, how a
// coarser level is calibrated, which channels are sampled, how large the sample grid is and how far apart
// its samples lie, the sampling itself and the per-channel records the GPU upload takes. Pure functions of
// their inputs apart from the sampling, which reads pixels; used by the render worker, by the scene that
// builds the jobs and by the movie exporter's turntable frames.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "de-zuzora/volume_renderer.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/volume_samples.hpp"

namespace app {

/// The view modes of the 3-D view.
inline constexpr std::uint32_t view_mode_mip = 4;
inline constexpr std::uint32_t view_mode_surface = 5;

/// The scene's description of what to render; equality of two decides whether a new job is needed.
struct VolumeRenderParams {
  std::vector<ij::core::ChannelDisplay> displays;
  std::optional<ij::core::Calibration> calibration;
  std::uint64_t identity = 0;
  std::uint64_t version = 0;
  /// Identity of the document's shared stack: compared, never dereferenced.
  const void* stack = nullptr;
  std::uint64_t view_revision = 0;
  std::uint64_t t = 0;
  std::uint64_t c = 0;
  /// The document's chosen pyramid level.
  std::uint64_t level = 0;
  std::uint64_t width = 0;   ///< output width, 32 to 1920
  std::uint64_t height = 0;  ///< output height, 32 to 1080
  /// Token of the UI toolkit's GPU device the job expects; 0 when the worker uses a device of its own.
  std::uint64_t device_token = 0;
  std::uint32_t mode = view_mode_mip;
  float yaw = 0.0f, pitch = 0.0f, zoom = 1.0f;
  std::array<float, 4> orientation{0.0f, 0.0f, 0.0f, 1.0f};  ///< x, y, z, w
  std::array<float, 2> pan{0.0f, 0.0f};                      ///< fractions of the viewport
  bool auto_level = true;
  bool composite = false;
  bool interactive = false;
};

/// Display lists equal record by record: active flag, minimum and maximum (two NaNs equal), LUT name and
/// entries.
[[nodiscard]] bool same_displays(const std::vector<ij::core::ChannelDisplay>& a,
                                 const std::vector<ij::core::ChannelDisplay>& b);
/// Equal in every field (display ranges compared as `same_displays` does).
[[nodiscard]] bool same_params(const VolumeRenderParams& a, const VolumeRenderParams& b);
/// Equal after yaw, pitch, zoom, orientation, pan and interactive are set to zero in both.
[[nodiscard]] bool same_scene_except_camera(const VolumeRenderParams& a, const VolumeRenderParams& b);
/// False without a previous record; otherwise identity, version, stack, t, c, composite, auto level, level
/// and view revision equal and the display lists of one length with the same active flag at every index.
[[nodiscard]] bool same_volume_source(const std::optional<VolumeRenderParams>& previous,
                                      const VolumeRenderParams& next);

/// One request: a copy of the document and the scene's render key. Owned by the worker's slot until the
/// worker takes it.
struct VolumeJob {
  ij::core::ImageDocument document;
  VolumeRenderParams params;
  /// The 3-D generation this job belongs to.
  std::uint64_t generation = 0;
  /// The pyramid level `level_stack` belongs to.
  std::uint64_t level_stack_index = 0;
  /// A level stack the entry already holds, used instead of the pyramid's stack for that level; may be null.
  ij::core::SharedStack level_stack;
  std::uint64_t epoch = 0;
  std::uint64_t request = 0;
};

/// The stack of one level and its calibration expressed for that level.
struct LevelScale {
  ij::core::SharedStack stack;
  std::optional<ij::core::Calibration> calibration;
};

/// The samples of one level, as the render worker keeps them between jobs.
struct SampledVolume {
  std::vector<std::uint64_t> channels;
  ij::core::VolumeSamples samples;
  std::optional<ij::core::Calibration> calibration;  ///< the level calibration the spacing came from
  std::weak_ptr<const ij::core::Hyperstack> level_stack;
  std::uint64_t t = 0;
  std::array<std::uint64_t, 3> grid{};
  std::array<float, 3> spacing{};
  bool rgb = false;
};

/// The grid of `preview_sample_grid` and the step it was reached with.
struct SampleGridPlan {
  std::array<std::uint64_t, 3> grid{};
  double step = 1.0;
};

/// The levels to show, coarse first; never empty. Levels 0 to 2 are examined, no further: a level fits
/// when each extent is at most 1024 and its samples take at most 256 MiB.
[[nodiscard]] std::vector<std::uint64_t> choose_volume_preview_level(const VolumeJob& job);
/// The stack and calibration of `level`: level 0, a missing pyramid or an index past it give the document's
/// own; a coarser level's calibration is always present, scaled per axis from level 0.
[[nodiscard]] LevelScale volume_level_scale(const VolumeJob& job, std::uint64_t level);
/// [c] for a document that is not composite, else the active displays' indices in order (maybe none).
[[nodiscard]] std::vector<std::uint64_t> visible_channel_indices(const ij::core::ImageDocument& document);
/// The grid for a source of `dims` with `values_per_point` samples per grid point: at most 1024 per axis
/// and 67,108,864 sample values in all.
[[nodiscard]] SampleGridPlan preview_sample_grid(std::array<std::uint64_t, 3> dims,
                                                 std::uint64_t values_per_point);
/// Spacing of the grid per axis from the calibration (1 per pixel without one); a non-finite or
/// non-positive value falls back to dimension ÷ grid.
[[nodiscard]] std::array<float, 3> sampled_grid_spacing(
    std::array<std::uint64_t, 3> dims, std::array<std::uint64_t, 3> grid,
    const std::optional<ij::core::Calibration>& calibration);
/// Samples the job's visible channels of `level` at the document's frame; cancelled (text "Cancelled")
/// as soon as `generation` differs from the job's. Errors are the texts of `sample_volume`. Traces
/// "source reads + sampling" when `trace` is set. Any thread.
[[nodiscard]] std::expected<SampledVolume, std::string> sample_scene_volume(
    const LevelScale& level, const VolumeJob& job,
    const std::shared_ptr<std::atomic<std::uint64_t>>& generation, bool trace);
/// The same, cancelled (text "Cancelled") as soon as `cancel` answers true.
[[nodiscard]] std::expected<SampledVolume, std::string> sample_scene_volume(
    const LevelScale& level, const VolumeJob& job, const ij::core::CancelTest& cancel, bool trace);
/// The upload record: one channel per sampled index (three, red, green and blue, for an RGB stack), each
/// with its samples, LUT and display window. An index past `displays` is skipped.
[[nodiscard]] zuzora::VolumeInput volume_channels_for_render(
    const SampledVolume& sampled, const std::vector<ij::core::ChannelDisplay>& displays);
/// "3D preparation · {step}: {ms:.1} ms" on standard error when `trace` is set.
void trace_volume_step(bool trace, std::string_view step, std::chrono::steady_clock::time_point start);
/// The text of one trace line (without the line break).
[[nodiscard]] std::string volume_trace_line(std::string_view step, double milliseconds);

}  // namespace app
