/*
 * Plans one 3-D view request and samples it. The comparison functions tell whether two render keys
 * differ at all, beyond the camera, or in the pixels they sample. choose_volume_preview_level
 * picks the pyramid levels, volume_level_scale turns one into a stack with its calibration, and
 * sample_scene_volume sizes a grid for that stack and reads it. volume_channels_for_render then
 * joins the samples with LUTs and display windows, so a contrast change needs no new sampling.
 */
#include "app/volume/job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "ij-core/lut.hpp"
#include "ij-core/numeric.hpp"

namespace app {
namespace {

using ij::core::Calibration;
using ij::core::ChannelDisplay;

constexpr std::uint64_t max_level_extent = 1024;
constexpr std::uint64_t max_level_sample_bytes = 268'435'456;
constexpr std::uint64_t max_grid_extent = 1024;
constexpr std::uint64_t max_grid_values = 67'108'864;
constexpr std::uint64_t examined_levels = 3;

bool same_bound(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool is_rgb(const ij::core::Hyperstack& stack) { return stack.pixel_type() == ij::core::PixelType::Rgb; }

// The camera-free part of the key, so that both comparisons read every field once.
VolumeRenderParams without_camera(VolumeRenderParams p) {
  // The copy gets the same constants whatever it held, so these fields compare equal. Width,
  // height, mode and device token stay, which makes a resize or a mode switch a scene change.
  p.yaw = p.pitch = p.zoom = 0.0f;
  p.orientation = {0.0f, 0.0f, 0.0f, 0.0f};
  p.pan = {0.0f, 0.0f};
  p.interactive = false;
  return p;
}

bool level_fits(const ij::core::Hyperstack& stack, std::uint64_t bytes_per_element) {
  if (stack.width() > max_level_extent || stack.height() > max_level_extent ||
      stack.slices() > max_level_extent)
    return false;
  // An empty product counts as too large. A 512 × 512 × 256 stack at 4 bytes per element gives
  // exactly 268,435,456 and fits; a second channel doubles that and does not.
  const auto bytes =
      ij::core::checked_product({stack.width(), stack.height(), stack.slices(), bytes_per_element});
  return bytes && *bytes <= max_level_sample_bytes;
}

// A per-axis factor that is not a positive finite number falls back to the count ratio.
double usable_factor(double factor, double count_ratio) {
  return std::isfinite(factor) && factor > 0.0 ? factor : count_ratio;
}

}  // namespace

bool same_displays(const std::vector<ChannelDisplay>& a, const std::vector<ChannelDisplay>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].active != b[i].active || !same_bound(a[i].min, b[i].min) || !same_bound(a[i].max, b[i].max) ||
        a[i].lut != b[i].lut)
      return false;
  }
  return true;
}

bool same_params(const VolumeRenderParams& a, const VolumeRenderParams& b) {
  return same_displays(a.displays, b.displays) && a.calibration == b.calibration &&
         a.identity == b.identity && a.version == b.version && a.stack == b.stack &&
         a.view_revision == b.view_revision && a.t == b.t && a.c == b.c && a.level == b.level &&
         a.width == b.width && a.height == b.height && a.device_token == b.device_token && a.mode == b.mode &&
         a.yaw == b.yaw && a.pitch == b.pitch && a.zoom == b.zoom && a.orientation == b.orientation &&
         a.pan == b.pan && a.auto_level == b.auto_level && a.composite == b.composite &&
         a.interactive == b.interactive;
}

bool same_scene_except_camera(const VolumeRenderParams& a, const VolumeRenderParams& b) {
  return same_params(without_camera(a), without_camera(b));
}

bool same_volume_source(const std::optional<VolumeRenderParams>& previous, const VolumeRenderParams& next) {
  if (!previous) return false;
  const VolumeRenderParams& p = *previous;
  // Display ranges and LUTs are left out because they are applied after sampling, in
  // volume_channels_for_render. The active flags count, since they decide which channels are
  // sampled.
  if (p.identity != next.identity || p.version != next.version || p.stack != next.stack || p.t != next.t ||
      p.c != next.c || p.composite != next.composite || p.auto_level != next.auto_level ||
      p.level != next.level || p.view_revision != next.view_revision ||
      p.displays.size() != next.displays.size())
    return false;
  for (std::size_t i = 0; i < p.displays.size(); ++i)
    if (p.displays[i].active != next.displays[i].active) return false;
  return true;
}

std::vector<std::uint64_t> choose_volume_preview_level(const VolumeJob& job) {
  if (!job.params.auto_level) return {job.params.level};
  const auto& pyramid = job.document.pyramid;
  if (!pyramid) return {0};
  const std::uint64_t n = pyramid->levels.size();
  if (n == 0) return {0};
  // No visible channel is counted as one, which keeps the size estimate above zero. A sample is
  // taken as 4 bytes, so two visible channels of an RGB stack come to 4 × 2 × 3 = 24 bytes per
  // element.
  const std::uint64_t visible = visible_channel_indices(job.document).size();
  const std::uint64_t bytes_per_element =
      4 * std::max<std::uint64_t>(1, visible) * (job.document.stack && is_rgb(*job.document.stack) ? 3 : 1);
  // Runs from fine to coarse, so the first level that fits is the finest one. With five levels,
  // level 0 too large and level 1 fitting, the answer is {2, 1}: level 2 as a first picture, then
  // level 1. With two levels there is no level 2 and k stands alone.
  for (std::uint64_t k = 0; k < std::min(n, examined_levels); ++k) {
    const auto& stack = pyramid->levels[k].stack;
    if (!stack || !level_fits(*stack, bytes_per_element)) continue;
    if (k <= 1 && n >= 3) return {2, k};
    return {k};
  }
  // Nothing fitted: level 2 is taken, or the coarsest one of a shorter pyramid, so n = 2 gives
  // {1}.
  return {std::min<std::uint64_t>(2, n - 1)};
}

LevelScale volume_level_scale(const VolumeJob& job, std::uint64_t level) {
  const ij::core::ImageDocument& document = job.document;
  const auto& pyramid = document.pyramid;
  if (level == 0 || !pyramid || level >= pyramid->levels.size() || !pyramid->levels[level].stack ||
      !pyramid->levels[0].stack)
    return {document.stack, document.calibration};
  const ij::core::ZarrPyramidLevel& base = pyramid->levels[0];
  const ij::core::ZarrPyramidLevel& chosen = pyramid->levels[level];
  // The held stack counts only for its own level; for another one its extents would give wrong
  // factors.
  ij::core::SharedStack stack =
      job.level_stack && job.level_stack_index == level ? job.level_stack : chosen.stack;
  const ij::core::Hyperstack& full = *base.stack;
  const ij::core::Hyperstack& coarse = *stack;
  const std::array<double, 3> counts{
      static_cast<double>(full.width()) / static_cast<double>(coarse.width()),
      static_cast<double>(full.height()) / static_cast<double>(coarse.height()),
      static_cast<double>(full.slices()) / static_cast<double>(coarse.slices())};
  std::array<double, 3> factors = counts;
  // Pixel sizes are preferred to count ratios because counts are rounded: 1025 columns reduced to
  // 512 give 2.002, while sizes of 0.25 and 0.5 give 2. Sizes in different units cannot be
  // divided, so the count ratios then stay.
  if (base.calibration && chosen.calibration && base.calibration->unit == chosen.calibration->unit) {
    factors = {chosen.calibration->pixel_width / base.calibration->pixel_width,
               chosen.calibration->pixel_height / base.calibration->pixel_height,
               chosen.calibration->z_spacing / base.calibration->z_spacing};
  }
  for (std::size_t axis = 0; axis < 3; ++axis) factors[axis] = usable_factor(factors[axis], counts[axis]);
  // The document's calibration is scaled, not the level's own: a document width of 0.25 with
  // factor 4 becomes 1.0.
  Calibration calibration = document.calibration.value_or(Calibration{"px", 1.0, 1.0, 1.0});
  calibration.pixel_width *= factors[0];
  calibration.pixel_height *= factors[1];
  calibration.z_spacing *= factors[2];
  return {std::move(stack), std::move(calibration)};
}

std::vector<std::uint64_t> visible_channel_indices(const ij::core::ImageDocument& document) {
  if (!document.composite) return {document.c};
  std::vector<std::uint64_t> indices;
  for (std::uint64_t i = 0; i < document.displays.size(); ++i)
    if (document.displays[i].active) indices.push_back(i);
  return indices;
}

SampleGridPlan preview_sample_grid(std::array<std::uint64_t, 3> dims, std::uint64_t values_per_point) {
  const std::uint64_t largest = std::max({dims[0], dims[1], dims[2]});
  // Starts with the step that brings the longest axis down to 1024, but not below 1, so small
  // sources are not oversampled. For 2048 × 1024 × 100 the step is 2 and the grid 1024 × 512 × 50,
  // or 26,214,400 points.
  double step = std::max(1.0, static_cast<double>(largest) / static_cast<double>(max_grid_extent));
  // Ends once the values fit, which needs values_per_point itself to be within the limit, as the
  // grid cannot shrink below one point. With 3 values per point the grid above holds 78,643,200,
  // so the step grows to 2.2 and 930 × 465 × 45 × 3 = 58,380,750 is accepted.
  for (;;) {
    SampleGridPlan plan{{}, step};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // A thin axis can round down to no cells, as one slice at step 2 does; it is raised to 1 so
      // that later divisions by the grid stay valid.
      const double cells = std::floor(static_cast<double>(dims[axis]) / step);
      plan.grid[axis] = cells < 1.0                                    ? 1
                        : cells > static_cast<double>(max_grid_extent) ? max_grid_extent
                                                                       : static_cast<std::uint64_t>(cells);
    }
    const auto values =
        ij::core::checked_product({plan.grid[0], plan.grid[1], plan.grid[2], values_per_point});
    if (values && *values <= max_grid_values) return plan;
    step *= 1.1;
  }
}

std::array<float, 3> sampled_grid_spacing(std::array<std::uint64_t, 3> dims,
                                          std::array<std::uint64_t, 3> grid,
                                          const std::optional<Calibration>& calibration) {
  const std::array<double, 3> base =
      calibration
          ? std::array<double, 3>{calibration->pixel_width, calibration->pixel_height, calibration->z_spacing}
          : std::array<double, 3>{1.0, 1.0, 1.0};
  std::array<float, 3> spacing{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // Divides the full length by the cells really used instead of applying the step, because
    // rounding down makes the distance differ per axis: 2048 × 0.25 over 930 cells gives 0.5505.
    const double value = static_cast<double>(dims[axis]) * base[axis] / static_cast<double>(grid[axis]);
    spacing[axis] = std::isfinite(value) && value > 0.0
                        ? static_cast<float>(value)
                        : static_cast<float>(dims[axis]) / static_cast<float>(grid[axis]);
  }
  return spacing;
}

std::expected<SampledVolume, std::string> sample_scene_volume(
    const LevelScale& level, const VolumeJob& job,
    const std::shared_ptr<std::atomic<std::uint64_t>>& generation, bool trace) {
  // The wanted number and the counter's shared pointer are copied into the test, so it does not
  // refer back to the job. Without a counter the test answers false.
  const std::uint64_t wanted = job.generation;
  return sample_scene_volume(
      level, job,
      [generation, wanted] { return generation && generation->load(std::memory_order_acquire) != wanted; },
      trace);
}

std::expected<SampledVolume, std::string> sample_scene_volume(const LevelScale& level, const VolumeJob& job,
                                                              const ij::core::CancelTest& cancel,
                                                              bool trace) {
  const auto start = std::chrono::steady_clock::now();
  SampledVolume sampled;
  sampled.channels = visible_channel_indices(job.document);
  const ij::core::Hyperstack& stack = *level.stack;
  const std::array<std::uint64_t, 3> dims{stack.width(), stack.height(), stack.slices()};
  sampled.rgb = is_rgb(stack);
  // The minimum of one channel matters: with zero values per point a grid of 1024 on each axis
  // would pass the limit.
  const SampleGridPlan plan =
      preview_sample_grid(dims, (sampled.rgb ? 3 : 1) * std::max<std::uint64_t>(1, sampled.channels.size()));
  sampled.grid = plan.grid;
  sampled.spacing = sampled_grid_spacing(dims, plan.grid, level.calibration);
  auto samples = ij::core::sample_volume(stack, sampled.channels, job.document.t,
                                         {plan.grid[0], plan.grid[1], plan.grid[2]}, cancel);
  // Stands before the error test, so failed and cancelled runs are timed as well.
  trace_volume_step(trace, "source reads + sampling", start);
  if (!samples) return std::unexpected(std::move(samples).error());
  sampled.samples = std::move(*samples);
  sampled.calibration = level.calibration;
  // Held weakly, so kept samples do not keep the level's pixels in memory.
  sampled.level_stack = level.stack;
  sampled.t = job.document.t;
  return sampled;
}

zuzora::VolumeInput volume_channels_for_render(const SampledVolume& sampled,
                                               const std::vector<ChannelDisplay>& displays) {
  zuzora::VolumeInput input;
  input.x = sampled.grid[0];
  input.y = sampled.grid[1];
  input.z = sampled.grid[2];
  input.spacing = sampled.spacing;
  const std::size_t per_channel = sampled.rgb ? 3 : 1;
  static const std::array<std::optional<ij::core::Lut>, 3> rgb_luts{
      ij::core::Lut::by_name("Red"), ij::core::Lut::by_name("Green"), ij::core::Lut::by_name("Blue")};
  for (std::size_t k = 0; k < sampled.channels.size(); ++k) {
    const std::uint64_t index = sampled.channels[k];
    if (index >= displays.size()) continue;
    const ChannelDisplay& display = displays[index];
    for (std::size_t part = 0; part < per_channel; ++part) {
      // The arrays are grouped by sampled channel: for RGB, k = 1 and part 2 (blue) is array 5.
      // Counting from k keeps skipped channels from shifting the later ones.
      const std::size_t array = k * per_channel + part;
      if (array >= sampled.samples.arrays.size() || !sampled.samples.arrays[array]) continue;
      const ij::core::Lut& lut = sampled.rgb && rgb_luts[part] ? *rgb_luts[part] : display.lut;
      zuzora::VolumeChannel channel;
      // Shared, not copied: the arrays are immutable once sampled.
      channel.samples = sampled.samples.arrays[array];
      // Entries are packed as r, g, b triples: entry 10 fills positions 30 to 32.
      for (std::size_t i = 0; i < 256; ++i) {
        channel.lut[3 * i] = lut.entries[i].r;
        channel.lut[3 * i + 1] = lut.entries[i].g;
        channel.lut[3 * i + 2] = lut.entries[i].b;
      }
      channel.window_min = static_cast<float>(display.min);
      channel.window_max = static_cast<float>(display.max);
      input.channels.push_back(std::move(channel));
    }
  }
  return input;
}

std::string volume_trace_line(std::string_view step, double milliseconds) {
  return fmt::format("3D preparation · {}: {:.1f} ms", step, milliseconds);
}

void trace_volume_step(bool trace, std::string_view step, std::chrono::steady_clock::time_point start) {
  if (!trace) return;
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::string line = volume_trace_line(step, ms) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace app
