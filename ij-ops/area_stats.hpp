#pragma once
// The optional columns of an area measurement: the moment block (modal value, centre of mass, skewness,
// kurtosis and the ellipse with the region's second moments) and `extended_measurements`, which joins it
// with the Feret block (module feret) and %Area; and `measure_roi`, which appends them to the basic row of
// a selection (module stats). Measuring commands and particle analysis both call here.

#include <cstdint>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/selection.hpp"
#include "ij-ops/stats.hpp"

namespace ij::core {
struct Calibration;
}

namespace ij::ops {

/// The layout of the modal-value histogram: 256 bins of width 1 from 0 for 8-bit and RGB planes, 65536
/// for 16-bit planes, and for float planes 256 bins from the region's minimum, (max − min) / 256 wide.
struct ModeHistogram {
  std::uint32_t bins = 256;
  double start = 0.0;
  double width = 1.0;
};

/// The histogram layout of a plane type, from the region's `plane_statistics` (float planes only use it).
[[nodiscard]] ModeHistogram mode_histogram_layout(core::PixelType type, const BasicStats& stats) noexcept;

/// The sums of the moment block over the finite pixels under a mask. ex and ey are a pixel centre's
/// coordinates relative to the mask's origin (column − mask.x + 0.5, row − mask.y + 0.5), v its value and
/// d = v − mean.
struct MomentSums {
  std::uint64_t count = 0;                          ///< pixels taken into account
  double sum_x = 0.0, sum_y = 0.0;                  ///< Σ ex, Σ ey
  double sum_xx = 0.0, sum_yy = 0.0, sum_xy = 0.0;  ///< Σ ex², Σ ey², Σ ex·ey
  double sum_vx = 0.0, sum_vy = 0.0;                ///< Σ v·ex, Σ v·ey
  double sum_d2 = 0.0, sum_d3 = 0.0, sum_d4 = 0.0;  ///< Σ d², Σ d³, Σ d·d³
  std::vector<std::uint64_t> histogram;             ///< mode counters; empty until a pixel is counted

  /// Adds another part's sums (histograms bin by bin; an empty one takes the other's).
  void merge(MomentSums& other);
};

/// The moment sums of the pixels under `mask`, with `mean` the region's `BasicStats::mean`. With a
/// `histogram` layout the modal-value counters are filled too. Rows in parallel with a fixed split.
[[nodiscard]] MomentSums moment_sums(const core::PlaneBuffer& plane, const core::RoiMask& mask, double mean,
                                     const ModeHistogram* histogram);

/// The ten pairs Mode, XM, YM, Skew, Kurt, Major, Minor, Angle, AR, Round of a region whose
/// `plane_statistics` are `stats`. Mode is NaN unless `with_mode`; everything is NaN for an empty region.
/// Angles are in degrees in [0, 180), counter-clockwise as seen on screen.
[[nodiscard]] Measurement moment_block(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                       const core::Calibration* calibration, const BasicStats& stats,
                                       bool with_mode);

/// The optional pairs `options` ask for, in this order: the moment block (mode, moments or ellipse), the
/// Feret block (feret or shape) and "%Area" (area_fraction, within `options.limit`). Empty when none is
/// asked for. Any thread.
[[nodiscard]] Measurement extended_measurements(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                                const core::Calibration* calibration,
                                                const MeasureOptions& options);

/// The same, for a caller that already holds the region's `plane_statistics` (saves a pass over it).
[[nodiscard]] Measurement extended_measurements(const core::PlaneBuffer& plane, const core::RoiMask& mask,
                                                const core::Calibration* calibration,
                                                const MeasureOptions& options, const BasicStats& stats);

/// The full measurement of one selection on one plane: `roi_statistics`, then for area selections the
/// extras `options` ask for, appended to the row: the moment block, the Feret block and "%Area" (taken
/// before the threshold limit, within `options.limit`, else `limit`). Lines and points never get extras.
/// Inputs are only read; any thread.
[[nodiscard]] std::vector<Measurement> measure_roi(const core::PlaneBuffer& plane, const core::RoiShape* roi,
                                                   const core::Calibration* calibration,
                                                   const ThresholdLimit& limit, std::uint32_t line_width,
                                                   const MeasureOptions& options);

}  // namespace ij::ops
