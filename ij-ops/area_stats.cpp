/*
 * Folds the pixels under a region mask into running sums and derives the optional result columns
 * from them. A parallel pass over the mask's rows gathers coordinate, value and deviation sums,
 * the partial results are merged, and `moment_block` turns the total into mode, centre of mass,
 * skewness, kurtosis and a fitted ellipse. The deviations are taken from a mean computed
 * beforehand, so the basic statistics must belong to the same plane and mask. `measure_roi` takes
 * the area fraction first, then lets the threshold narrow the mask, and computes the other extras
 * on what is left.
 */
#include "ij-ops/area_stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <type_traits>
#include <variant>

#include "ij-core/calibration.hpp"
#include "ij-core/numeric.hpp"
#include "ij-ops/feret.hpp"
#include "ij-ops/mask_rows.hpp"

namespace ij::ops {
namespace {

using core::RoiMask;
using core::RoiShape;
using detail::MaskClip;
using detail::pixel_number;

// Stands for a column that has no defined value, so a row keeps its columns even for an empty or
// flat region.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
using core::degrees_per_radian;
// Lower bound for the smaller ellipse eigenvalue, so that dividing by it is not a division by
// zero.
constexpr double smallest_normal = 2.2250738585072014e-308;
// Relative tolerance below which the two eigenvalues count as equal and the ellipse as a circle.
constexpr double epsilon = 2.220446049250313e-16;

// A 16-bit region smaller than this finds its mode by sorting its values instead of filling 65536
// counters; the lowest of the most frequent values is the first fullest bin either way.
constexpr std::uint64_t max_sorted_mode_pixels = std::uint64_t{1} << 14;

// Adds one mask row to `acc`. `mean` must be the region's own mean, since the deviations are
// raised to powers in this same pass and cannot be re-centred later. A null `layout` skips the
// mode counters.
template <class T>
void fold_moment_row(MomentSums& acc, const core::PixelArray<T>& array, const RoiMask& mask, std::uint64_t r,
                     std::uint64_t cols, double mean, const ModeHistogram* layout) {
  const auto row = detail::mask_row(array, mask, r);
  const double ey = double(r) + 0.5;
  for (std::uint64_t c = 0; c < cols; ++c) {
    if (row.mask[c] == 0) continue;
    const double v = pixel_number(row.pixels[c]);
    // Integer samples are finite by nature. A float NaN or infinity would spoil every sum, so it
    // is left out of `count` as well.
    if constexpr (std::is_same_v<T, float>)
      if (!std::isfinite(v)) continue;
    const double ex = double(c) + 0.5;
    const double d = v - mean;
    const double d2 = d * d;
    const double d3 = d2 * d;
    ++acc.count;
    acc.sum_x += ex;
    acc.sum_y += ey;
    acc.sum_xx += ex * ex;
    acc.sum_yy += ey * ey;
    acc.sum_xy += ex * ey;
    acc.sum_vx += v * ex;
    acc.sum_vy += v * ey;
    acc.sum_d2 += d2;
    acc.sum_d3 += d3;
    acc.sum_d4 += d * d3;
    if (layout) {
      // Bin 0 is kept for a float region whose minimum equals its maximum; its bin width is 0 and
      // must not be divided by.
      std::uint64_t bin = 0;
      if constexpr (std::is_integral_v<T>) {
        bin = row.pixels[c];  // 8-bit and 16-bit bins are the values themselves
      } else if (layout->width > 0.0) {
        // The maximum itself lands one past the end: with start 0 and width 2, the value 512 gives
        // 256 and is put into bin 255.
        bin = std::min<std::uint64_t>(core::saturate_cast<std::uint64_t>((v - layout->start) / layout->width),
                                      layout->bins - 1);
      }
      // Allocated at the first counted pixel, so a part without pixels costs no memory and an
      // empty histogram means that nothing was counted.
      if (acc.histogram.empty()) acc.histogram.assign(layout->bins, 0);
      ++acc.histogram[bin];
    }
  }
}

// The lowest of the most frequent 16-bit values under the mask; NaN when the mask is empty.
double sorted_mode(const core::PixelArray<std::uint16_t>& array, const RoiMask& mask, const MaskClip& clip) {
  std::vector<std::uint16_t> values;
  // The clipped rectangle is an upper bound for the number of pixels under the mask, so the vector
  // does not grow while filling.
  values.reserve(clip.rows * clip.cols);
  for (std::uint64_t r = 0; r < clip.rows; ++r) {
    const auto row = detail::mask_row(array, mask, r);
    for (std::uint64_t c = 0; c < clip.cols; ++c)
      if (row.mask[c] != 0) values.push_back(row.pixels[c]);
  }
  if (values.empty()) return nan;
  // Counters over the values' own range when it is narrow, else a sort: the same first fullest value.
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  // Widened before subtracting; the full span 0 to 65535 gives 65536, which would not fit 16 bits.
  const std::size_t range = std::size_t(*hi) - std::size_t(*lo) + 1;
  // Ten values between 100 and 1100 span 1001, within 4 × 10 + 1024 = 1064, so they are counted; a
  // span of 1065 would be sorted.
  if (range <= 4 * values.size() + 1024) {
    std::vector<std::uint32_t> counts(range, 0);
    const std::uint16_t base = *lo;
    for (std::uint16_t v : values) ++counts[v - base];
    // `max_element` returns the first of equal counts, which is the lowest value.
    return double(base) + double(std::max_element(counts.begin(), counts.end()) - counts.begin());
  }
  std::sort(values.begin(), values.end());
  std::uint16_t best = values[0];
  std::size_t best_run = 0;
  for (std::size_t k = 0; k < values.size();) {
    std::size_t e = k;
    while (e < values.size() && values[e] == values[k]) ++e;
    // The comparison is strict, so on a tie the earlier run, which has the lower value, stays the
    // winner.
    if (e - k > best_run) {
      best_run = e - k;
      best = values[k];
    }
    k = e;
  }
  return double(best);
}

// Turns the fullest bin back into a pixel value. An empty histogram means no pixel was counted and
// gives NaN.
double histogram_mode(const MomentSums& sums, const ModeHistogram& layout, bool is_float) {
  if (sums.histogram.empty()) return nan;
  const auto fullest =
      std::max_element(sums.histogram.begin(), sums.histogram.end());  // first of the highest
  const double bin = double(fullest - sums.histogram.begin());
  double mode = bin * layout.width + layout.start;
  // Float bins report their middle: start 0, width 2 and bin 3 give 6 + 1 = 7. A flat region has
  // width 0 and so reports its minimum, while a width of exactly 1 reports the bin's lower edge.
  if (is_float && layout.width != 1.0) mode += layout.width / 2.0;
  return mode;
}

}  // namespace

// Both sides must have been filled with the same layout, as the bins are added by index over this
// side's length. `o` may lose its histogram to this side and should not be used afterwards.
void MomentSums::merge(MomentSums& o) {
  count += o.count;
  sum_x += o.sum_x;
  sum_y += o.sum_y;
  sum_xx += o.sum_xx;
  sum_yy += o.sum_yy;
  sum_xy += o.sum_xy;
  sum_vx += o.sum_vx;
  sum_vy += o.sum_vy;
  sum_d2 += o.sum_d2;
  sum_d3 += o.sum_d3;
  sum_d4 += o.sum_d4;
  if (histogram.empty()) {
    histogram = std::move(o.histogram);
  } else if (!o.histogram.empty()) {
    for (std::size_t k = 0; k < histogram.size(); ++k) histogram[k] += o.histogram[k];
  }
}

ModeHistogram mode_histogram_layout(core::PixelType type, const BasicStats& stats) noexcept {
  switch (type) {
    case core::PixelType::U16:
      return {65536, 0.0, 1.0};
    case core::PixelType::F32:
      // 0.00390625 is exactly 1/256, so the 256 bins span the region from its minimum to its
      // maximum.
      return {256, stats.min, (stats.max - stats.min) * 0.00390625};
    default:
      return {256, 0.0, 1.0};
  }
}

MomentSums moment_sums(const core::PlaneBuffer& plane, const RoiMask& mask, double mean,
                       const ModeHistogram* histogram) {
  return plane.visit([&](const auto& array) {
    // The mask is clipped to the plane once, so the row fold visits only rows and columns that
    // exist in both.
    const MaskClip clip = detail::clip_mask(mask, array.width(), array.height());
    return detail::fold_mask_rows(
        clip, MomentSums{},
        [&](MomentSums& acc, std::uint64_t r) {
          fold_moment_row(acc, array, mask, r, clip.cols, mean, histogram);
        },
        [](MomentSums& left, MomentSums& right) { left.merge(right); });
  });
}

Measurement moment_block(const core::PlaneBuffer& plane, const RoiMask& mask,
                         const core::Calibration* calibration, const BasicStats& stats, bool with_mode) {
  const double pw = calibration ? calibration->pixel_width : 1.0;
  const double ph = calibration ? calibration->pixel_height : 1.0;
  const ModeHistogram layout = mode_histogram_layout(plane.pixel_type(), stats);

  double mode = nan;
  const ModeHistogram* counters = with_mode ? &layout : nullptr;
  // Small 16-bit regions get their mode from `sorted_mode`, and clearing `counters` spares the
  // moment pass the 65536 counters. The limit is on the clipped rectangle, not the pixels under
  // the mask: 100 × 100 = 10000 is sorted, 128 × 128 = 16384 is not.
  if (const auto* u16 = plane.get_if<std::uint16_t>(); u16 && with_mode) {
    const MaskClip clip = detail::clip_mask(mask, u16->width(), u16->height());
    if (clip.rows * clip.cols < max_sorted_mode_pixels) {
      mode = sorted_mode(*u16, mask, clip);
      counters = nullptr;
    }
  }
  MomentSums sums = moment_sums(plane, mask, stats.mean, counters);
  if (counters) mode = histogram_mode(sums, layout, plane.pixel_type() == core::PixelType::F32);

  Measurement row;
  row.reserve(10);
  // Returned before any division by the count. The ten columns and their order match the normal
  // row below.
  if (sums.count == 0) {
    for (ResultColumn c : {ResultColumn::Mode, ResultColumn::XM, ResultColumn::YM, ResultColumn::Skew,
                           ResultColumn::Kurt, ResultColumn::Major, ResultColumn::Minor, ResultColumn::Angle,
                           ResultColumn::AR, ResultColumn::Round})
      row.emplace_back(c, nan);
    return row;
  }
  const double n = double(sums.count);

  double xm = nan, ym = nan;
  // The weights add up to `stats.sum`, so a zero or non-finite sum has no centre of mass. The mask
  // origin is added before scaling: a single pixel of value 5 in column 2 of a mask at x = 10
  // gives 12.5 / 5 + 10 = 12.5 pixels.
  if (std::isfinite(stats.sum) && stats.sum != 0.0) {
    xm = (sums.sum_vx / stats.sum + double(mask.x)) * pw;
    ym = (sums.sum_vy / stats.sum + double(mask.y)) * ph;
  }

  double skew = nan, kurt = nan;
  const double var = sums.sum_d2 / n;
  // A flat region has no spread to normalise by, so both values stay NaN. Subtracting 3 makes the
  // kurtosis of a normal distribution 0.
  if (var > 0.0) {
    skew = (sums.sum_d3 / n) / std::pow(var, 1.5);
    kurt = (sums.sum_d4 / n) / (var * var) - 3.0;
  }

  // The ellipse with the region's second central moments; 1/12 is each pixel's own extent.
  const double mx = sums.sum_x / n, my = sums.sum_y / n;
  // The sums are relative to the mask's origin, which cancels out in central moments. Two pixels
  // side by side give 1.25 − 1 + 1/12 = 1/3 along x and 1/12 along y.
  const double uxx = (sums.sum_xx / n - mx * mx + 1.0 / 12.0) * pw * pw;
  const double uyy = (sums.sum_yy / n - my * my + 1.0 / 12.0) * ph * ph;
  const double uxy = (sums.sum_xy / n - sums.sum_x * sums.sum_y / (n * n)) * pw * ph;
  // `z` is the gap between the two eigenvalues of the moment matrix. For the two-pixel region it
  // is 1/4, so l1 = 1/3, l2 = 1/12 and the axis ratio is 2.
  const double z = std::sqrt(4.0 * uxy * uxy + (uxx - uyy) * (uxx - uyy));
  const double l1 = (uxx + uyy + z) / 2.0;
  const double l2 = std::max((uxx + uyy - z) / 2.0, smallest_normal);
  const double ratio = std::sqrt(std::max(l1, l2) / l2);
  // Scaled so that the ellipse has the area of the counted pixels: π/4 · major · minor = n · pw ·
  // ph. Two unit pixels give a major axis of about 2.257 and a minor of about 1.128.
  const double major = std::sqrt(4.0 * n * pw * ph * ratio / std::numbers::pi);
  const double minor = major / ratio;
  double angle = 0.0;
  // Equal eigenvalues have no direction, so the angle stays 0. The negated test sends a NaN into
  // the branch, where it shows up in the angle instead of passing for 0.
  if (!(z <= std::fabs(uxx + uyy) * epsilon)) {
    // `atan2` yields twice the axis angle, and the minus sign turns downward-growing rows into
    // counter-clockwise degrees. A region running down to the right at 45° gives 90 × −0.5 = −45,
    // then 135.
    angle = std::fmod(std::atan2(2.0 * uxy, uxx - uyy) * degrees_per_radian * -0.5, 180.0);
    if (angle < 0.0) angle += 180.0;
    angle += 0.0;  // a region stretched along x gives −0; the table shows 0
  }

  row = {{ResultColumn::Mode, mode},          {ResultColumn::XM, xm},       {ResultColumn::YM, ym},
         {ResultColumn::Skew, skew},          {ResultColumn::Kurt, kurt},   {ResultColumn::Major, major},
         {ResultColumn::Minor, minor},        {ResultColumn::Angle, angle}, {ResultColumn::AR, major / minor},
         {ResultColumn::Round, minor / major}};
  return row;
}

Measurement extended_measurements(const core::PlaneBuffer& plane, const RoiMask& mask,
                                  const core::Calibration* calibration, const MeasureOptions& options) {
  const bool moments = options.mode || options.moments || options.ellipse;
  // The Feret block and the area fraction do not read the statistics, so a default value will do
  // and a pass over the pixels is saved.
  if (!moments) return extended_measurements(plane, mask, calibration, options, BasicStats{});
  return extended_measurements(plane, mask, calibration, options, plane_statistics(plane, mask));
}

Measurement extended_measurements(const core::PlaneBuffer& plane, const RoiMask& mask,
                                  const core::Calibration* calibration, const MeasureOptions& options,
                                  const BasicStats& stats) {
  Measurement row;
  // Any one of the three options brings in all ten columns; without `mode` the Mode column is
  // present but NaN.
  if (options.mode || options.moments || options.ellipse)
    row = moment_block(plane, mask, calibration, stats, options.mode);
  if (options.feret || options.shape) {
    const Measurement feret = feret_block(mask, calibration);
    row.insert(row.end(), feret.begin(), feret.end());
  }
  if (options.area_fraction)
    row.emplace_back(ResultColumn::AreaFraction, area_fraction_percent(plane, mask, options.limit));
  return row;
}

std::vector<Measurement> measure_roi(const core::PlaneBuffer& plane, const RoiShape* roi,
                                     const core::Calibration* calibration, const ThresholdLimit& limit,
                                     std::uint32_t line_width, const MeasureOptions& options) {
  const bool extras = options.mode || options.moments || options.ellipse || options.feret || options.shape ||
                      options.area_fraction;
  // A null `roi` counts as an area selection; lines and points fall back to the plain statistics
  // below.
  const bool area_selection = !roi || !(std::holds_alternative<RoiShape::Line>(roi->value) ||
                                        std::holds_alternative<RoiShape::Points>(roi->value));
  if (!extras || !area_selection) return roi_statistics(plane, roi, calibration, limit, line_width);

  std::optional<RoiMask> mask = area_mask(plane, roi);
  if (!mask) return {};
  // %Area is taken on the selection's mask before the threshold limit removes pixels from it.
  const double percent = options.area_fraction
                             ? area_fraction_percent(plane, *mask, options.limit ? options.limit : limit)
                             : nan;
  // The mask is moved away here, so the percentage above has to be computed first. The extras
  // below use `area.limited` and its statistics, which must stay paired.
  AreaMeasurement area = measure_area(plane, roi, std::move(*mask), calibration, limit);
  MeasureOptions extra_options = options;
  // Already taken on the unlimited mask; left on, it would be computed again on the limited one
  // and appear twice in the row.
  extra_options.area_fraction = false;
  const Measurement extra =
      extended_measurements(plane, area.limited, calibration, extra_options, area.stats);
  area.row.insert(area.row.end(), extra.begin(), extra.end());
  if (options.area_fraction) area.row.emplace_back(ResultColumn::AreaFraction, percent);
  return {std::move(area.row)};
}

}  // namespace ij::ops
