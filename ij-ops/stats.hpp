#pragma once
// Region statistics: the measurement row of the results table, the basic statistics it is built from,
// and the median of the pixels under a mask.

#include <cstdint>
#include <utility>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/selection.hpp"

namespace ij::core {
struct Calibration;
}

namespace ij::ops {

/// A column of the results table.
enum class ResultColumn : std::uint8_t {
  Area,
  Mean,
  StdDev,
  Min,
  Max,
  X,
  Y,
  Perim,
  BX,
  BY,
  Width,
  Height,
  Circ,
  IntDen,
  Median,
  RawIntDen,
};

/// One measurement row: (column, value) pairs in the order produced.
using Measurement = std::vector<std::pair<ResultColumn, double>>;

/// Statistics of the pixels of a plane under a mask, computed by the caller of `mask_pixel_statistics`.
struct BasicStats {
  std::uint64_t count = 0;  ///< number of counted pixels
  double mean = 0.0;
  double std_dev = 0.0;
  double min = 0.0;
  double max = 0.0;
  double sum = 0.0;         ///< sum of the counted pixel values
  double x_centroid = 0.0;  ///< mean pixel column, pixel centres at +0.5
  double y_centroid = 0.0;  ///< mean pixel row, pixel centres at +0.5
};

/// The median of the 8-bit or 16-bit pixels whose mask byte is not 0: the smallest value whose cumulative
/// count exceeds half the counted pixels (the upper middle value for an even count). `bins` is 256 or
/// 65536; the histogram always spans the plane type's range. NaN when nothing is counted or the plane is
/// float or RGB. Mask pixels outside the plane are not counted. Rows are counted in parallel.
[[nodiscard]] double masked_statistics_by_type(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                               std::uint32_t bins);

/// The standard measurement row of an area: Area, Mean, StdDev, Min, Max, Median, X, Y, IntDen,
/// RawIntDen, BX, BY, Width, Height, and with `with_perimeter` also Perim. (`perimeter`, calibrated) and
/// Circ. Lengths use the calibration's pixel size (1 × 1 without). `stats` must have been computed over
/// `mask`, which lies within `plane`. BX, BY, Width and Height describe the mask's rectangle. Any thread.
[[nodiscard]] Measurement mask_pixel_statistics(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                                const core::Calibration* calibration, const BasicStats& stats,
                                                bool with_perimeter, double perimeter);

}  // namespace ij::ops
