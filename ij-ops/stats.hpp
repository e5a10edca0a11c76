#pragma once
// Region measurement: the columns and rows of the results table, the statistics of the pixels under a
// mask, the threshold limit, samples along a line, and the basic rows of one selection on one plane (the
// optional columns are added by `measure_roi`, module area_stats).
//
// Every statistic reads one number per pixel: the gray value of 8-bit, 16-bit and float pixels, and
// (r + g + b) / 3 in double precision for RGB pixels. Values are in calibrated units (pixel size 1 × 1
// without a calibration); a quantity that cannot be computed is NaN, never an error. Masks handed to these
// functions lie inside their plane, as `core::to_mask` and `core::RoiMask::full` make them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/selection.hpp"
#include "ij-core/stack_error.hpp"
#include "ij-core/threshold_range.hpp"

namespace ij::core {
struct Calibration;
class Hyperstack;
}  // namespace ij::core

namespace ij::ops {

/// A column of the results table; the tag is the column's stored code.
enum class ResultColumn : std::uint8_t {
  Area,
  Mean,
  StdDev,
  Mode,
  Min,
  Max,
  X,
  Y,
  XM,
  YM,
  Perim,
  BX,
  BY,
  Width,
  Height,
  Major,
  Minor,
  Angle,
  Circ,
  Feret,
  IntDen,
  Median,
  Skew,
  Kurt,
  AreaFraction,
  RawIntDen,
  Ch,
  Slice,
  Frame,
  FeretX,
  FeretY,
  FeretAngle,
  MinFeret,
  AR,
  Round,
  Solidity,
  Length,
  Value,
  Roi,
  Point,
};

/// The number of result columns (tags 0 … 39).
inline constexpr std::uint8_t result_column_count = 40;

/// The header the results table and its CSV file show ("Area", "Perim.", "%Area", …).
[[nodiscard]] std::string_view column_header(ResultColumn column) noexcept;

/// True for the columns whose values come from pixel values (Mean, StdDev, Mode, Min, Max, XM, YM, IntDen,
/// Median, Skew, Kurt, RawIntDen, Value): the ones taken from a separate intensity image.
[[nodiscard]] bool is_intensity_column(ResultColumn column) noexcept;

/// One measurement row: (column, value) pairs in the order produced. A column not computed is absent.
using Measurement = std::vector<std::pair<ResultColumn, double>>;

/// An optional (lower, upper) threshold range, both bounds included.
using ThresholdLimit = std::optional<core::ThresholdRange>;

/// What `measure_roi` computes beyond the basic row of an area selection.
struct MeasureOptions {
  ThresholdLimit limit;        ///< the image's threshold range; used only for "%Area"
  bool mode = false;           ///< the modal value
  bool moments = false;        ///< centre of mass, skewness and kurtosis
  bool ellipse = false;        ///< the fitted ellipse
  bool feret = false;          ///< the Feret diameters
  bool shape = false;          ///< AR, Round, Solidity (needs the ellipse and the convex hull)
  bool area_fraction = false;  ///< "%Area"
};

/// Statistics of the pixels of a plane under a mask (`plane_statistics`).
struct BasicStats {
  std::uint64_t count = 0;  ///< number of counted pixels
  double mean = 0.0;
  double std_dev = 0.0;  ///< sample standard deviation (divisor count − 1)
  double min = 0.0;
  double max = 0.0;
  double sum = 0.0;         ///< sum of the counted pixel values
  double x_centroid = 0.0;  ///< mean pixel column, pixel centres at +0.5
  double y_centroid = 0.0;  ///< mean pixel row, pixel centres at +0.5
};

/// Count, mean, sample standard deviation (one pass over v and v²; a negative variance gives 0), minimum,
/// maximum, sum and centroid of the pixels whose mask byte is not 0. Float NaN pixels are skipped,
/// infinities counted. Without counted pixels: mean, std_dev and the centroid NaN, min +inf, max −inf.
/// Rows are folded in parallel with a fixed split, so the result does not depend on the thread count.
[[nodiscard]] BasicStats plane_statistics(const core::PlaneBuffer& plane, const core::RoiMask& mask);

/// The median from a histogram of `bins` counters: each pixel under the mask converted to an unsigned bin
/// (negative values give 0); the smallest bin whose cumulative count exceeds half the total (the upper
/// middle value for an even count, no averaging). NaN when nothing is counted. For 8-bit planes with 256
/// bins and 16-bit planes with 65536. A value past the last bin is a broken invariant. Any thread.
[[nodiscard]] double histogram_median(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                      std::uint32_t bins);

/// Percentage of the pixels under the mask that lie within `limit` (both ends included), or without a
/// limit that are not 0 (RGB: any component not 0). Float pixels that are not finite take no part. NaN
/// when no pixel takes part.
[[nodiscard]] double area_fraction_percent(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                           const ThresholdLimit& limit);

/// One byte per plane pixel, row by row: 1 where lower ≤ value ≤ upper, else 0 (NaN is never within).
[[nodiscard]] std::vector<std::uint8_t> threshold_mask(const core::PlaneBuffer& plane, double lower,
                                                       double upper);
/// The same bytes into `out` (width × height of them), which need not be cleared first.
void threshold_mask_into(const core::PlaneBuffer& plane, double lower, double upper,
                         std::span<std::uint8_t> out);

/// The mask with every pixel outside `limit` cleared; the rectangle stays the same, so bounds and
/// perimeter still describe the selection. Without a limit the mask is returned as it is.
[[nodiscard]] core::RoiMask apply_threshold_limit(core::RoiMask mask, const core::PlaneBuffer& plane,
                                                  const ThresholdLimit& limit);

/// The standard measurement row of an area: Area, Mean, StdDev, Min, Max, Median, X, Y, IntDen,
/// RawIntDen, BX, BY, Width, Height, and with `with_perimeter` also Perim. (`perimeter`, calibrated) and
/// Circ. Lengths use the calibration's pixel size (1 × 1 without). `stats` must have been computed over
/// `mask`, which lies within `plane`. BX, BY, Width and Height describe the mask's rectangle. Any thread.
[[nodiscard]] Measurement mask_pixel_statistics(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                                const core::Calibration* calibration, const BasicStats& stats,
                                                bool with_perimeter, double perimeter);

/// The mask of an area selection on the plane: the whole plane when `roi` is null; none when the shape
/// has no mask on the plane.
[[nodiscard]] std::optional<core::RoiMask> area_mask(const core::PlaneBuffer& plane,
                                                     const core::RoiShape* roi);

/// The basic row of an area selection and what it was measured over.
struct AreaMeasurement {
  core::RoiMask limited;  ///< the selection's mask with `limit` applied
  BasicStats stats;       ///< `plane_statistics` over `limited`
  Measurement row;        ///< the 16 pairs of `mask_pixel_statistics`
};

/// `mask` (the `area_mask` of `roi`) limited by `limit`, its statistics and its row, with Perim. the
/// selection's length (the plane's border without `roi`). Any thread.
[[nodiscard]] AreaMeasurement measure_area(const core::PlaneBuffer& plane, const core::RoiShape* roi,
                                           core::RoiMask mask, const core::Calibration* calibration,
                                           const ThresholdLimit& limit);

/// The basic rows of one selection (`roi` null: the whole plane). Area selections give one row of the 16
/// pairs of `mask_pixel_statistics` over the mask limited by `limit` (none when the shape has no mask on
/// the plane); a line gives Length, Angle, Mean, StdDev, Min, Max, sampled along it when `line_width` is
/// below 2, else over its band; points give X, Y, Value per point. Lines and points ignore `limit`.
[[nodiscard]] std::vector<Measurement> roi_statistics(const core::PlaneBuffer& plane,
                                                      const core::RoiShape* roi,
                                                      const core::Calibration* calibration,
                                                      const ThresholdLimit& limit, std::uint32_t line_width);

/// Bilinear samples of the plane along the line from its start towards its end: n + 1 samples for a line
/// of rounded length n (n for a horizontal line as long as the plane is wide or a vertical one as long as
/// it is high), stepping by repeated addition. Positions outside the plane sample as `core::bilinear_value`.
/// A line longer than `max_line_profile_samples` (only a damaged or hostile region file draws one) gives
/// no samples, so its Mean is NaN.
[[nodiscard]] std::vector<double> line_profile(const core::PlaneBuffer& plane,
                                               const core::RoiShape::Line& line);

/// The four-cornered polygon (not freehand) of the rectangle `width` wide centred on the line and ending
/// at its end points; coordinates rounded through single precision.
[[nodiscard]] core::RoiShape line_band_polygon(const core::RoiShape::Line& line, double width);

/// The means of one region over the slices [next_z, end_z) of a stack at a fixed channel and frame, one
/// slice per `next`. The owner steps it on its own thread until it yields nothing, then reads `error`.
struct SliceMeans {
  std::shared_ptr<const core::Hyperstack> stack;
  std::uint64_t c = 0;
  std::uint64_t t = 0;
  core::RoiMask mask;
  std::uint64_t next_z = 0;
  std::uint64_t end_z = 0;
  std::optional<core::StackError> error;  ///< why the sequence stopped early (`OutOfPosition`, a load error)

  /// The mean of `plane_statistics` on the next slice; nothing at the end or after an error.
  [[nodiscard]] std::optional<double> next();
};

}  // namespace ij::ops
