/*
 * Measures the pixels of an image plane that a region selects and turns them into rows of result
 * columns and values. In roi_statistics, lines go to line_row and points to point_rows; other
 * shapes, or no shape, become a byte mask that measure_area narrows by threshold, folds into
 * BasicStats and writes out as one row. The mask passes share a pattern: clip_mask cuts the region
 * to the plane, mask_row pairs pixels with mask bytes, and large regions are counted in parts that
 * are merged afterwards. Medians need a pass of their own, because the running sums cannot give
 * them. SliceMeans is the one piece that keeps a position between calls.
 */
#include "ij-ops/stats.hpp"

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "ij-core/calibration.hpp"
#include "ij-core/composite.hpp"
#include "ij-core/invariant.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/overloaded.hpp"
#include "ij-core/parallel_chunks.hpp"
#include "ij-core/stack.hpp"
#include "ij-ops/limits.hpp"
#include "ij-ops/mask_rows.hpp"

namespace ij::ops {
namespace {

using core::Rgb8;
using core::RoiMask;
using core::RoiShape;
using detail::MaskClip;
using detail::pixel_number;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
using core::degrees_per_radian;

// Masks of up to this many pixels are handled on the calling thread: a task would cost more than it saves.
constexpr std::uint64_t serial_mask_pixels = std::uint64_t{1} << 16;
// A 16-bit median over fewer pixels than this selects the middle element instead of filling 65536
// counters; both give the element of rank ⌊n/2⌋, so the answer is the same.
constexpr std::uint64_t max_selected_median_pixels = std::uint64_t{1} << 14;
// Integer sums of a row are taken over runs this long, so v² sums of 16-bit values stay exact in 64 bits.
constexpr std::uint64_t exact_run = std::uint64_t{1} << 16;

// What a part of `plane_statistics` has folded so far.
struct StatsAccumulator {
  std::uint64_t count = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
  // Starting at +infinity and -infinity makes an empty part neutral in merge and lets the first
  // real pixel replace both limits. With no pixel counted, these infinities reach the caller as
  // they are.
  double min = infinity;
  double max = -infinity;
  // Coordinate sums use whole pixel indices in the plane, not in the mask; finish adds the half
  // pixel once at the end.
  double sum_x = 0.0;
  double sum_y = 0.0;

  void merge(const StatsAccumulator& o) {
    count += o.count;
    sum += o.sum;
    sum_sq += o.sum_sq;
    sum_x += o.sum_x;
    sum_y += o.sum_y;
    if (o.min < min) min = o.min;
    if (o.max > max) max = o.max;
  }
};

// Adds one row of the clipped mask to the accumulator. `r` and `cols` count from the mask's own
// corner and must lie within the clip, since neither is checked here. Integer pixels take a
// branch-free path; float and RGB pixels go one by one through pixel_number.
template <class T>
void fold_stats_row(StatsAccumulator& acc, const core::PixelArray<T>& array, const RoiMask& mask,
                    std::uint64_t r, std::uint64_t cols) {
  const auto row = detail::mask_row(array, mask, r);
  const double y = double(mask.y + r);
  if constexpr (std::is_integral_v<T>) {
    // Whole-number sums are exact in 64-bit integers, whatever the order: one conversion per run.
    for (std::uint64_t c0 = 0; c0 < cols; c0 += exact_run) {
      const std::uint64_t c1 = std::min(cols, c0 + exact_run);
      // Each run stays exact even after conversion to double: 65536 pixels of 65535 give a square
      // sum below 2^48, and a double holds whole numbers up to 2^53.
      std::uint64_t n = 0, s = 0, ss = 0, sx = 0;
      std::uint64_t lo = std::numeric_limits<T>::max(), hi = 0;
      for (std::uint64_t c = c0; c < c1; ++c) {
        // `k` is 0 or 1 whatever non-zero byte the mask holds, so multiplying by it drops
        // unselected pixels without a branch.
        const std::uint64_t k = row.mask[c] != 0;
        const std::uint64_t v = row.pixels[c];
        n += k;
        s += k * v;
        ss += k * v * v;
        sx += k * c;
        lo = std::min(lo, k ? v : lo);
        hi = std::max(hi, k ? v : hi);
      }
      // A run without selected pixels still has `lo` at the type's maximum and `hi` at 0. Folding
      // those in would give a false minimum such as 255 and a false maximum of 0.
      if (n == 0) continue;
      acc.count += n;
      acc.sum += double(s);
      acc.sum_sq += double(ss);
      // `sx` counts columns from the mask's left edge, so the offset is added once per selected
      // pixel. With mask.x = 10 and columns 0 and 2 selected, sx = 2 and n = 2 give 22, which is
      // 10 + 12.
      acc.sum_x += double(sx + n * mask.x);
      acc.sum_y += double(n) * y;
      acc.min = std::min(acc.min, double(lo));
      acc.max = std::max(acc.max, double(hi));
    }
  } else {
    for (std::uint64_t c = 0; c < cols; ++c) {
      if (row.mask[c] == 0) continue;
      const double v = pixel_number(row.pixels[c]);
      // A NaN pixel is left out of the count as well as the sums, so it also reduces the measured
      // area. Infinite pixels are kept.
      if constexpr (std::is_same_v<T, float>)
        if (std::isnan(v)) continue;
      ++acc.count;
      acc.sum += v;
      acc.sum_sq += v * v;
      if (v < acc.min) acc.min = v;
      if (v > acc.max) acc.max = v;
      acc.sum_x += double(mask.x + c);
      acc.sum_y += y;
    }
  }
}

// Turns the sums into the final figures. With no pixels the sum is 0, the limits stay infinite,
// and the mean, deviation and centroid are NaN.
BasicStats finish(const StatsAccumulator& acc) {
  BasicStats s;
  s.count = acc.count;
  s.sum = acc.sum;
  s.min = acc.min;
  s.max = acc.max;
  if (acc.count == 0) {
    s.mean = s.std_dev = s.x_centroid = s.y_centroid = nan;
    return s;
  }
  const double n = double(acc.count);
  // One pixel has no spread, and the general formula would divide by n - 1 = 0.
  if (acc.count == 1) {
    s.mean = acc.sum;
    s.std_dev = 0.0;
  } else {
    s.mean = acc.sum / n;
    // std::max puts a NaN variance (from infinite pixels) to 0 with the negative ones.
    s.std_dev = std::sqrt(std::max(0.0, (acc.sum_sq - acc.sum * acc.sum / n) / (n - 1.0)));
  }
  // Moves from pixel indices to pixel centres: a single pixel in column 3 has its centroid at 3.5.
  s.x_centroid = acc.sum_x / n + 0.5;
  s.y_centroid = acc.sum_y / n + 0.5;
  return s;
}

// Integer pixels are their own bin number. Other types go through pixel_number, and a negative or
// NaN value lands in bin 0.
template <class T>
std::uint64_t bin_of(T v) noexcept {
  if constexpr (std::is_integral_v<T>)
    return v;
  else
    return core::saturate_cast<std::uint64_t>(pixel_number(v));
}

// Finds the element of rank ⌊n/2⌋ among the selected pixels, or NaN if there are none. For an even
// count this is the upper of the two middle values, not their mean: 1, 2, 3, 4 gives 3. Every
// selected value must be below `bins`.
template <class T>
double median_of_histogram(const core::PixelArray<T>& array, const RoiMask& mask, std::uint32_t bins) {
  const MaskClip clip = detail::clip_mask(mask, array.width(), array.height());
  const std::uint64_t pixels = clip.rows * clip.cols;
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    // The shortcut needs bins for every 16-bit value. With fewer, the counting path has to run,
    // because only that one checks values against the last bin.
    if (pixels < max_selected_median_pixels && bins >= 65536) {
      std::vector<std::uint16_t> values;
      values.reserve(pixels);
      for (std::uint64_t r = 0; r < clip.rows; ++r) {
        const auto row = detail::mask_row(array, mask, r);
        for (std::uint64_t c = 0; c < clip.cols; ++c)
          if (row.mask[c] != 0) values.push_back(row.pixels[c]);
      }
      if (values.empty()) return nan;
      const auto mid = values.begin() + std::ptrdiff_t(values.size() / 2);
      std::nth_element(values.begin(), mid, values.end());
      return double(*mid);
    }
  }
  const auto count_rows = [&](std::vector<std::uint64_t>& hist, std::uint64_t first, std::uint64_t end) {
    for (std::uint64_t r = first; r != end; ++r) {
      const auto row = detail::mask_row(array, mask, r);
      for (std::uint64_t c = 0; c < clip.cols; ++c) {
        if (row.mask[c] == 0) continue;
        const std::uint64_t bin = bin_of(row.pixels[c]);
        if (bin >= bins) core::invariant_failure("histogram_median: a pixel value lies past the last bin");
        // The counters are allocated at the first selected pixel, so an empty vector means that
        // this part saw none. The merge below relies on that.
        if (hist.empty()) hist.assign(bins, 0);
        ++hist[bin];
      }
    }
  };
  std::vector<std::uint64_t> hist;
  if (pixels <= serial_mask_pixels) {
    count_rows(hist, 0, clip.rows);
  } else {
    // Integer counts add up to the same total in any order, so per-thread histograms stay deterministic.
    tbb::enumerable_thread_specific<std::vector<std::uint64_t>> local;
    // Each thread fills only its own histogram, so the increments need no locking.
    core::for_ranges(0, clip.rows, detail::fold_grain(clip),
                     [&](core::IndexRange range) { count_rows(local.local(), range.begin(), range.end()); });
    for (const auto& h : local) {
      if (h.empty()) continue;
      // The first non-empty histogram is taken over whole, which gives `hist` its `bins` entries
      // before the others are added to it.
      if (hist.empty()) {
        hist = h;
        continue;
      }
      for (std::size_t v = 0; v < bins; ++v) hist[v] += h[v];
    }
  }
  std::uint64_t total = 0;
  for (std::uint64_t n : hist) total += n;
  if (total == 0) return nan;
  std::uint64_t cumulative = 0;
  for (std::size_t v = 0; v < hist.size(); ++v) {
    cumulative += hist[v];
    // The comparison must be strict to agree with the selection path. For 1, 2, 3, 4 the running
    // count at 2 is exactly half of the total and does not qualify; at 3 it is 3 > 2, so 3 is
    // returned.
    if (double(cumulative) > double(total) * 0.5) return double(v);
  }
  return nan;
}

// Median by selection in the total order of doubles; the mean of the two middle values for an even count.
double selected_median(std::vector<double>& values) {
  if (values.empty()) return nan;
  // A plain `<` is not a valid ordering once a NaN is among the values, and nth_element requires a
  // valid one.
  const auto less = [](double a, double b) { return core::total_order_less(a, b); };
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(mid), values.end(), less);
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  // After nth_element nothing before `mid` is larger than the element there, so the largest of
  // that part is the other middle value. For 4, 1, 3, 2 the upper is 3, the lower is 2 and the
  // median 2.5.
  const double lower = *std::max_element(values.begin(), values.begin() + std::ptrdiff_t(mid), less);
  return (lower + upper) / 2.0;
}

template <class T>
double collected_median(const core::PixelArray<T>& array, const RoiMask& mask) {
  const MaskClip clip = detail::clip_mask(mask, array.width(), array.height());
  std::vector<double> values;
  for (std::uint64_t r = 0; r < clip.rows; ++r) {
    const auto row = detail::mask_row(array, mask, r);
    for (std::uint64_t c = 0; c < clip.cols; ++c) {
      if (row.mask[c] != 1) continue;
      const double v = pixel_number(row.pixels[c]);
      if constexpr (std::is_same_v<T, float>)
        if (std::isnan(v)) continue;
      values.push_back(v);
    }
  }
  return selected_median(values);
}

double plane_median(const core::PlaneBuffer& plane, const RoiMask& mask) {
  return plane.visit([&](const auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    if constexpr (std::is_same_v<T, std::uint8_t>)
      return median_of_histogram(array, mask, 256);
    else if constexpr (std::is_same_v<T, std::uint16_t>)
      return median_of_histogram(array, mask, 65536);
    else
      return collected_median(array, mask);
  });
}

// Both ends are included. A NaN value, a NaN bound or a lower bound above the upper one matches
// nothing.
bool within(double v, const core::ThresholdRange& range) noexcept {
  return range.lower <= v && v <= range.upper;
}

// Without a region the perimeter is that of the whole plane: 10 × 5 pixels of size 0.5 give 2 × (5
// + 2.5) = 15.
double perimeter_of(const RoiShape* roi, const core::Calibration* calibration, std::uint64_t width,
                    std::uint64_t height) {
  if (roi) return roi->length(calibration);
  const double pw = calibration ? calibration->pixel_width : 1.0;
  const double ph = calibration ? calibration->pixel_height : 1.0;
  return 2.0 * (double(width) * pw + double(height) * ph);
}

// Appends the figures of the interpolated profile to the row it is given. An empty profile, as
// from a line over the sample limit, gives a NaN mean, deviation 0 and infinite limits.
Measurement thin_line_row(const core::PlaneBuffer& plane, const RoiShape::Line& line, Measurement row) {
  std::vector<double> values = line_profile(plane, line);
  double sum = 0.0, min = infinity, max = -infinity;
  for (double& v : values) {
    // The rounded value is written back, so the second loop takes its deviations from the same
    // numbers as the mean.
    v = double(core::to_f32(v));
    sum += v;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  const double k = double(values.size());
  const double mean = values.empty() ? nan : sum / k;
  double std_dev = 0.0;
  if (values.size() > 1) {
    double squares = 0.0;
    for (double v : values) squares += (v - mean) * (v - mean);
    std_dev = std::sqrt(squares / (k - 1.0));
  }
  row.insert(row.end(), {{ResultColumn::Mean, mean},
                         {ResultColumn::StdDev, std_dev},
                         {ResultColumn::Min, min},
                         {ResultColumn::Max, max}});
  return row;
}

// Length and angle come first, then the intensity figures, from a band of pixels for wide lines or
// from samples along the line for thin ones. y grows downwards, so y1 - y2 makes a rising line
// positive: (0, 10) to (10, 0) measures 45°.
Measurement line_row(const core::PlaneBuffer& plane, const RoiShape& roi, const RoiShape::Line& line,
                     const core::Calibration* calibration, std::uint32_t line_width) {
  Measurement row = {
      {ResultColumn::Length, roi.length(calibration)},
      {ResultColumn::Angle, std::atan2(line.y1 - line.y2, line.x2 - line.x1) * degrees_per_radian},
  };
  if (line_width >= 2) {
    const RoiShape band = line_band_polygon(line, double(line_width));
    // A band that yields no mask falls through to the thin-line samples, so the row still gets its
    // four intensity columns.
    if (const auto mask = core::to_mask(band, plane.width(), plane.height())) {
      const BasicStats s = plane_statistics(plane, *mask);
      row.insert(row.end(), {{ResultColumn::Mean, s.mean},
                             {ResultColumn::StdDev, s.std_dev},
                             {ResultColumn::Min, s.min},
                             {ResultColumn::Max, s.max}});
      return row;
    }
  }
  return thin_line_row(plane, line, std::move(row));
}

// Gives one row per point, in the order of the points. X and Y keep the point's own position,
// scaled, even when the value had to come from an edge pixel.
std::vector<Measurement> point_rows(const core::PlaneBuffer& plane, const RoiShape::Points& points,
                                    const core::Calibration* calibration) {
  const double pw = calibration ? calibration->pixel_width : 1.0;
  const double ph = calibration ? calibration->pixel_height : 1.0;
  const std::uint64_t w = plane.width(), h = plane.height();
  std::vector<Measurement> rows;
  rows.reserve(points.points.size());
  for (const core::RoiPoint& p : points.points) {
    double value = nan;
    // On an empty plane w - 1 would wrap round to a huge index, so the value stays NaN there.
    if (w > 0 && h > 0) {
      // saturate_cast sends negative and NaN coordinates to 0; the nearest edge pixel answers outside.
      const auto col = std::min(core::saturate_cast<std::uint64_t>(std::floor(p.x)), w - 1);
      const auto row = std::min(core::saturate_cast<std::uint64_t>(std::floor(p.y)), h - 1);
      value = plane.visit([&](const auto& array) { return pixel_number(array.at(col, row)); });
    }
    rows.push_back({{ResultColumn::X, p.x * pw}, {ResultColumn::Y, p.y * ph}, {ResultColumn::Value, value}});
  }
  return rows;
}

}  // namespace

// Headers are looked up by the enumerator's number, so their order must follow ResultColumn
// exactly. A number past the table gives an empty view.
std::string_view column_header(ResultColumn column) noexcept {
  static constexpr std::array<std::string_view, result_column_count> headers = {
      "Area",     "Mean",      "StdDev", "Mode",     "Min",    "Max",    "X",      "Y",
      "XM",       "YM",        "Perim.", "BX",       "BY",     "Width",  "Height", "Major",
      "Minor",    "Angle",     "Circ.",  "Feret",    "IntDen", "Median", "Skew",   "Kurt",
      "%Area",    "RawIntDen", "Ch",     "Slice",    "Frame",  "FeretX", "FeretY", "FeretAngle",
      "MinFeret", "AR",        "Round",  "Solidity", "Length", "Value",  "ROI",    "Point",
  };
  const auto tag = static_cast<std::size_t>(column);
  return tag < headers.size() ? headers[tag] : std::string_view{};
}

// A column added to the enum counts as non-intensity until it is listed here.
bool is_intensity_column(ResultColumn column) noexcept {
  switch (column) {
    case ResultColumn::Mean:
    case ResultColumn::StdDev:
    case ResultColumn::Mode:
    case ResultColumn::Min:
    case ResultColumn::Max:
    case ResultColumn::XM:
    case ResultColumn::YM:
    case ResultColumn::IntDen:
    case ResultColumn::Median:
    case ResultColumn::Skew:
    case ResultColumn::Kurt:
    case ResultColumn::RawIntDen:
    case ResultColumn::Value:
      return true;
    default:
      return false;
  }
}

// Folds the clipped rows into accumulators and finishes only once they are merged; means or
// deviations of separate parts could not simply be added together.
BasicStats plane_statistics(const core::PlaneBuffer& plane, const RoiMask& mask) {
  return plane.visit([&](const auto& array) {
    const MaskClip clip = detail::clip_mask(mask, array.width(), array.height());
    return finish(detail::fold_mask_rows(
        clip, StatsAccumulator{},
        [&](StatsAccumulator& acc, std::uint64_t r) { fold_stats_row(acc, array, mask, r, clip.cols); },
        [](StatsAccumulator& left, StatsAccumulator& right) { left.merge(right); }));
  });
}

// The caller must choose `bins` above the largest selected pixel value; a value past the last bin
// ends in invariant_failure.
double histogram_median(const core::PlaneBuffer& plane, const RoiMask& mask, std::uint32_t bins) {
  return plane.visit([&](const auto& array) { return median_of_histogram(array, mask, bins); });
}

// With a limit, a pixel counts if it lies inside it; without one, if it is not zero, which for RGB
// means any component above 0. 50 such pixels out of 200 give 25. NaN comes back when no pixel
// qualifies for the total.
double area_fraction_percent(const core::PlaneBuffer& plane, const RoiMask& mask,
                             const ThresholdLimit& limit) {
  struct Counts {
    std::uint64_t total = 0, counted = 0;
  };
  const Counts counts = plane.visit([&](const auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    const MaskClip clip = detail::clip_mask(mask, array.width(), array.height());
    return detail::fold_mask_rows(
        clip, Counts{},
        [&](Counts& acc, std::uint64_t r) {
          const auto row = detail::mask_row(array, mask, r);
          for (std::uint64_t c = 0; c < clip.cols; ++c) {
            if (row.mask[c] == 0) continue;
            const T px = row.pixels[c];
            const double v = pixel_number(px);
            // Infinite pixels are dropped here along with NaN, so the total can be smaller than
            // the count from plane_statistics.
            if constexpr (std::is_same_v<T, float>)
              if (!std::isfinite(v)) continue;
            ++acc.total;
            bool set = false;
            if (limit)
              set = within(v, *limit);
            else if constexpr (std::is_same_v<T, Rgb8>)
              set = px.r != 0 || px.g != 0 || px.b != 0;
            else
              set = v != 0.0;
            acc.counted += set;
          }
        },
        [](Counts& left, Counts& right) {
          left.total += right.total;
          left.counted += right.counted;
        });
  });
  if (counts.total == 0) return nan;
  return double(counts.counted) * 100.0 / double(counts.total);
}

// Writes one byte per pixel, 1 inside the thresholds and 0 outside, row after row. `out` must hold
// width × height bytes and must not overlap the plane's pixels; its size is not checked.
void threshold_mask_into(const core::PlaneBuffer& plane, double lower, double upper,
                         std::span<std::uint8_t> out) {
  const core::ThresholdRange range{lower, upper};
  plane.visit([&](const auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    // 8- and 16-bit samples: the answer for every possible value in a table, looked up per pixel.
    constexpr bool tabled = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>;
    std::vector<std::uint8_t> table;
    if constexpr (tabled) {
      table.resize(std::size_t{std::numeric_limits<T>::max()} + 1);
      // Filling the table through within settles fractional, reversed and NaN thresholds before
      // the pixel loop: 9.5 to 12 sets entries 10, 11 and 12.
      for (std::size_t v = 0; v < table.size(); ++v) table[v] = within(static_cast<double>(v), range);
    }
    // Where the table holds one run of ones [first, first + span) and zeros elsewhere (any interval of
    // thresholds does), a comparison gives the same answers as the lookup and vectorizes.
    std::uint32_t first = 0, span = 0;
    bool interval = false;
    if constexpr (tabled) {
      const auto one = std::find(table.begin(), table.end(), std::uint8_t{1});
      const auto end = std::find(one, table.end(), std::uint8_t{0});
      // A table without any ones is not an interval; the plain lookup then writes the zeros.
      interval = one != table.end() && std::find(end, table.end(), std::uint8_t{1}) == table.end();
      if (interval) {
        first = static_cast<std::uint32_t>(one - table.begin());
        // `span` is the run's length less one, so that a run over the whole table still fits the
        // pixel type: 255 for 8 bits, where 256 would become 0. Entries 10 to 12 give first = 10
        // and span = 2.
        span = static_cast<std::uint32_t>(end - one - 1);
      }
    }
    const std::uint64_t w = array.width();
    // A task gets about 16384 pixels in whole rows, 32 rows at width 512, and at least one row.
    // The inner max avoids dividing by a zero width.
    core::for_ranges(0, array.height(), std::max<std::uint64_t>(1, 16384 / std::max<std::uint64_t>(w, 1)),
                     [&](core::IndexRange rows) {
                       // Locals, not captures: stores of bytes may alias anything reached through a
                       // reference, which would reload the width and pointers for every pixel and keep the
                       // loops scalar.
                       const std::uint64_t n = w;
                       for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
                         const auto src = array.row(y);
                         std::uint8_t* dst = out.data() + y * w;
                         if constexpr (tabled) {
                           const T* __restrict s = src.data();
                           std::uint8_t* __restrict d = dst;
                           const std::uint8_t* t = table.data();
                           const auto f = static_cast<T>(first), last = static_cast<T>(span);
                           // The cast back to T is what makes the wrap happen, since the
                           // subtraction itself is done in int. With first = 10 and span = 2, an
                           // 8-bit 9 becomes 255 and fails, while as an int it would be -1 and
                           // pass.
                           if (interval)  // below `first` the difference wraps past `span`
                             for (std::uint64_t x = 0; x < n; ++x) d[x] = static_cast<T>(s[x] - f) <= last;
                           else
                             for (std::uint64_t x = 0; x < n; ++x) d[x] = t[s[x]];
                         } else {
                           for (std::uint64_t x = 0; x < w; ++x) dst[x] = within(pixel_number(src[x]), range);
                         }
                       }
                     });
  });
}

std::vector<std::uint8_t> threshold_mask(const core::PlaneBuffer& plane, double lower, double upper) {
  std::vector<std::uint8_t> out(plane.width() * plane.height());
  threshold_mask_into(plane, lower, upper, out);
  return out;
}

// Clears the mask bytes whose pixel lies outside the limit, NaN pixels included, and keeps the
// mask's position and size. Without a limit the mask comes back untouched, even where it reaches
// beyond the plane.
RoiMask apply_threshold_limit(RoiMask mask, const core::PlaneBuffer& plane, const ThresholdLimit& limit) {
  if (!limit) return mask;
  // The same bytes as looking up `threshold_mask` of the whole plane, without building it for every region.
  plane.visit([&](const auto& array) {
    const MaskClip clip = detail::clip_mask(mask, array.width(), array.height());
    // Runs over all mask rows rather than just the clipped ones, because the rows beyond the plane
    // have to be cleared too.
    core::for_ranges(0, mask.height, detail::fold_grain(clip), [&](core::IndexRange rows) {
      for (std::uint64_t r = rows.begin(); r != rows.end(); ++r) {
        std::uint8_t* m = mask.data.data() + r * mask.width;
        // This test comes before the pixel pointer is formed, as such a row has no pixels in the
        // plane to point at.
        if (r >= clip.rows) {
          std::fill(m, m + mask.width, 0);
          continue;
        }
        const auto* px = array.row(mask.y + r).data() + mask.x;
        for (std::uint64_t c = 0; c < clip.cols; ++c)
          if (m[c] != 0 && !within(pixel_number(px[c]), *limit)) m[c] = 0;
        std::fill(m + clip.cols, m + mask.width, 0);
      }
    });
  });
  return mask;
}

// `stats` must come from the same plane and mask, as only the median is computed afresh here. Area
// is the pixel count times the pixel size, so IntDen differs from RawIntDen by that size. The
// bounding box is the mask's rectangle, which thresholding does not shrink.
Measurement mask_pixel_statistics(const core::PlaneBuffer& plane, const RoiMask& mask,
                                  const core::Calibration* calibration, const BasicStats& stats,
                                  bool with_perimeter, double perimeter) {
  const double pw = calibration ? calibration->pixel_width : 1.0;
  const double ph = calibration ? calibration->pixel_height : 1.0;
  const double area = double(stats.count) * pw * ph;
  Measurement row = {
      {ResultColumn::Area, area},
      {ResultColumn::Mean, stats.mean},
      {ResultColumn::StdDev, stats.std_dev},
      {ResultColumn::Min, stats.min},
      {ResultColumn::Max, stats.max},
      {ResultColumn::Median, plane_median(plane, mask)},
      {ResultColumn::X, stats.x_centroid * pw},
      {ResultColumn::Y, stats.y_centroid * ph},
      {ResultColumn::IntDen, area * stats.mean},
      {ResultColumn::RawIntDen, stats.sum},
      {ResultColumn::BX, double(mask.x) * pw},
      {ResultColumn::BY, double(mask.y) * ph},
      {ResultColumn::Width, double(mask.width) * pw},
      {ResultColumn::Height, double(mask.height) * ph},
  };
  if (with_perimeter) {
    // A 10 × 10 square with perimeter 40 gives 4π × 100 / 1600 ≈ 0.785. The cap holds the result
    // at 1 when the pixel area is large for the outline, and a perimeter of 0 gives 0 instead of a
    // division by zero.
    const double circ =
        perimeter > 0.0 ? std::min(4.0 * std::numbers::pi * area / (perimeter * perimeter), 1.0) : 0.0;
    row.emplace_back(ResultColumn::Perim, perimeter);
    row.emplace_back(ResultColumn::Circ, circ);
  }
  return row;
}

std::optional<RoiMask> area_mask(const core::PlaneBuffer& plane, const RoiShape* roi) {
  if (!roi) return RoiMask::full(plane.width(), plane.height());
  return core::to_mask(*roi, plane.width(), plane.height());
}

// The threshold has to be applied first, because the statistics and the row both read the limited
// mask. The perimeter still follows the region's outline, not the pixels left after thresholding.
AreaMeasurement measure_area(const core::PlaneBuffer& plane, const RoiShape* roi, RoiMask mask,
                             const core::Calibration* calibration, const ThresholdLimit& limit) {
  AreaMeasurement out;
  out.limited = apply_threshold_limit(std::move(mask), plane, limit);
  out.stats = plane_statistics(plane, out.limited);
  out.row = mask_pixel_statistics(plane, out.limited, calibration, out.stats, true,
                                  perimeter_of(roi, calibration, plane.width(), plane.height()));
  return out;
}

// Lines and points are handled before any mask is built, and `limit` plays no part in them. A
// region that yields no mask gives an empty list rather than a row of NaN.
std::vector<Measurement> roi_statistics(const core::PlaneBuffer& plane, const RoiShape* roi,
                                        const core::Calibration* calibration, const ThresholdLimit& limit,
                                        std::uint32_t line_width) {
  if (roi) {
    if (const auto* line = std::get_if<RoiShape::Line>(&roi->value))
      return {line_row(plane, *roi, *line, calibration, line_width)};
    if (const auto* points = std::get_if<RoiShape::Points>(&roi->value))
      return point_rows(plane, *points, calibration);
  }
  std::optional<RoiMask> mask = area_mask(plane, roi);
  if (!mask) return {};
  return {measure_area(plane, roi, std::move(*mask), calibration, limit).row};
}

// Samples the line at about one-pixel steps with both ends included: (0, 0) to (3, 4) has n = 5,
// steps of 0.6 and 0.8, and 6 samples. A line of no length gives one sample.
std::vector<double> line_profile(const core::PlaneBuffer& plane, const RoiShape::Line& line) {
  const double dx = line.x2 - line.x1, dy = line.y2 - line.y1;
  // Negative and NaN lengths give 0.
  const auto n = core::saturate_cast<std::uint64_t>(core::round_half_away(std::sqrt(dx * dx + dy * dy)));
  // Checked before anything is reserved, so an enormous or infinite length returns an empty
  // profile instead of a huge allocation.
  if (n > max_line_profile_samples) return {};
  const double xinc = n == 0 ? 0.0 : dx / double(n);
  const double yinc = n == 0 ? 0.0 : dy / double(n);
  std::uint64_t samples = n + 1;
  // A horizontal or vertical line as long as the plane drops its end sample: from x = 0 to 100 on
  // a width of 100, the samples stop at 99, the last column.
  if ((xinc == 0.0 && n == plane.height()) || (yinc == 0.0 && n == plane.width())) samples = n;
  std::vector<double> values;
  values.reserve(samples);
  double x = line.x1, y = line.y1;
  for (std::uint64_t i = 0; i < samples; ++i) {
    values.push_back(core::bilinear_value(plane, x, y));
    x += xinc;
    y += yinc;
  }
  return values;
}

// Builds the rectangle around the line by stepping half the width to either side at right angles.
// The corners run round the outline, so the sides do not cross. A line from (0, 5) to (10, 5) of
// width 4 has its corners at y = 3, 7, 7 and 3.
RoiShape line_band_polygon(const RoiShape::Line& line, double width) {
  constexpr double quarter_turn = 1.5707963267948966;
  const double a = std::atan2(line.y1 - line.y2, line.x2 - line.x1);
  const double h = width / 2.0;
  const double sp = std::sin(a + quarter_turn), cp = std::cos(a + quarter_turn);
  const double sm = std::sin(a - quarter_turn), cm = std::cos(a - quarter_turn);
  const auto single = [](double v) { return double(core::to_f32(v)); };
  RoiShape::Polygon band;
  band.points = {
      {single(line.x1 + cp * h), single(line.y1 - sp * h)},
      {single(line.x1 + cm * h), single(line.y1 - sm * h)},
      {single(line.x2 + cm * h), single(line.y2 - sm * h)},
      {single(line.x2 + cp * h), single(line.y2 - sp * h)},
  };
  return RoiShape{std::move(band)};
}

// Returns the mean of the next slice, read only when asked for. An empty result means either the
// end or a failure, so the caller must look at `error` to tell them apart.
std::optional<double> SliceMeans::next() {
  if (next_z >= end_z) return std::nullopt;
  // The position moves on before the slice is read, so a call after a failure goes on to the
  // following slice instead of trying the same one again.
  const std::uint64_t z = next_z++;
  if (!stack) {  // a sequence without a stack has no position to measure
    error = core::StackError::out_of_position(c, z, t);
    return std::nullopt;
  }
  // plane_at_czt refuses a position outside the stack with OutOfPosition (c, z, t).
  auto plane = stack->plane_at_czt(c, z, t);
  if (!plane) {
    error = std::move(plane).error();
    return std::nullopt;
  }
  return plane_statistics(**plane, mask).mean;
}

}  // namespace ij::ops
