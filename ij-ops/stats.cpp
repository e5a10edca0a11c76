#include "ij-ops/stats.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "ij-core/calibration.hpp"
#include "ij-core/numeric.hpp"

namespace ij::ops {
namespace {

using core::Rgb8;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t rows_per_task = 64;

// The rows and columns of the mask that lie within the plane, in mask coordinates.
struct Clip {
  std::uint64_t cols = 0, rows = 0;
};
Clip clip_to(const core::RoiMask& m, std::uint64_t width, std::uint64_t height) {
  if (m.x >= width || m.y >= height) return {};
  return {std::min(m.width, width - m.x), std::min(m.height, height - m.y)};
}

template <class T>
double histogram_median(const core::PixelArray<T>& array, const core::RoiMask& mask) {
  constexpr std::size_t bins = std::size_t{1} << (8 * sizeof(T));
  const Clip clip = clip_to(mask, array.width(), array.height());
  if (clip.rows * clip.cols < bins / 4) {
    // Few pixels: select among them instead of clearing and summing tables of the whole range, so the
    // cost follows the mask. The element of rank total/2 is the smallest value whose cumulative count
    // exceeds half the total, as below.
    std::vector<T> values;
    values.reserve(clip.rows * clip.cols);
    for (std::uint64_t r = 0; r < clip.rows; ++r) {
      const std::uint8_t* m = mask.data.data() + r * mask.width;
      const auto row = array.row(mask.y + r).subspan(mask.x, clip.cols);
      for (std::uint64_t c = 0; c < clip.cols; ++c)
        if (m[c] != 0) values.push_back(row[c]);
    }
    if (values.empty()) return nan;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return double(*mid);
  }
  // Integer counts add up to the same total in any order, so per-thread histograms stay deterministic.
  tbb::enumerable_thread_specific<std::vector<std::uint64_t>> local(
      [] { return std::vector<std::uint64_t>(bins); });
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, clip.rows, rows_per_task), [&](const auto& range) {
    auto& hist = local.local();
    for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
      const std::uint8_t* m = mask.data.data() + r * mask.width;
      const auto row = array.row(mask.y + r).subspan(mask.x, clip.cols);
      for (std::uint64_t c = 0; c < clip.cols; ++c)
        if (m[c] != 0) ++hist[row[c]];
    }
  });
  std::vector<std::uint64_t> hist(bins);
  std::uint64_t total = 0;
  for (const auto& h : local)
    for (std::size_t v = 0; v < bins; ++v) hist[v] += h[v];
  for (std::uint64_t n : hist) total += n;
  if (total == 0) return nan;
  std::uint64_t cumulative = 0;
  for (std::size_t v = 0; v < bins; ++v) {
    cumulative += hist[v];
    if (cumulative > total / 2) return double(v);
  }
  return nan;
}

// Median by selection in the total order of doubles; the mean of the two middle values for an even count.
double selected_median(std::vector<double>& values) {
  if (values.empty()) return nan;
  const auto less = [](double a, double b) { return core::total_order_less(a, b); };
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end(), less);
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + mid, less);
  return (lower + upper) / 2.0;
}

template <class T>
double collected_median(const core::PixelArray<T>& array, const core::RoiMask& mask) {
  const Clip clip = clip_to(mask, array.width(), array.height());
  std::vector<double> values;
  for (std::uint64_t r = 0; r < clip.rows; ++r) {
    const std::uint8_t* m = mask.data.data() + r * mask.width;
    const auto row = array.row(mask.y + r).subspan(mask.x, clip.cols);
    for (std::uint64_t c = 0; c < clip.cols; ++c) {
      if (m[c] != 1) continue;
      if constexpr (std::is_same_v<T, Rgb8>) {
        values.push_back((double(row[c].r) + double(row[c].g) + double(row[c].b)) / 3.0);
      } else {
        if (std::isnan(row[c])) continue;
        values.push_back(double(row[c]));
      }
    }
  }
  return selected_median(values);
}

double plane_median(const core::PlaneBuffer& plane, const core::RoiMask& mask) {
  return plane.visit([&](const auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    if constexpr (std::is_same_v<T, std::uint8_t>)
      return masked_statistics_by_type(plane, mask, 256);
    else if constexpr (std::is_same_v<T, std::uint16_t>)
      return masked_statistics_by_type(plane, mask, 65536);
    else
      return collected_median(array, mask);
  });
}

}  // namespace

double masked_statistics_by_type(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                 std::uint32_t bins) {
  (void)bins;  // the histogram spans the plane type's whole range, which is what both callers ask for
  if (const auto* a = plane.get_if<std::uint8_t>()) return histogram_median(*a, mask);
  if (const auto* a = plane.get_if<std::uint16_t>()) return histogram_median(*a, mask);
  return nan;
}

Measurement mask_pixel_statistics(const core::PlaneBuffer& plane, const core::RoiMask& mask,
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
    const double circ =
        perimeter > 0.0 ? std::min(4.0 * std::numbers::pi * area / (perimeter * perimeter), 1.0) : 0.0;
    row.emplace_back(ResultColumn::Perim, perimeter);
    row.emplace_back(ResultColumn::Circ, circ);
  }
  return row;
}

}  // namespace ij::ops
