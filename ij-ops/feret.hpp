#pragma once
// Feret diameters and solidity of a region: the convex hull of the region's pixel squares, built from at
// most four corners per mask row, and the rotating calipers over it.

#include <limits>
#include <vector>

#include "ij-core/roi.hpp"
#include "ij-core/selection.hpp"
#include "ij-ops/stats.hpp"

namespace ij::core {
struct Calibration;
}

namespace ij::ops {

/// For every mask row with a set pixel, the four outer corners of the span from its first to its last set
/// pixel, in calibrated units (`pw`, `ph` per pixel) relative to the mask's origin: (first, top),
/// (end, top), (first, bottom), (end, bottom), with `end` one past the last set pixel.
[[nodiscard]] std::vector<core::RoiPoint> feret_points(const core::RoiMask& mask, double pw, double ph);

/// The convex hull by the monotone chain: the points sorted by x then y, repeats removed, the lower chain
/// forwards and the upper chain backwards, collinear points dropped; no closing repeat. Fewer than three
/// distinct points give them back sorted and unique, without hull.
[[nodiscard]] std::vector<core::RoiPoint> convex_hull(std::vector<core::RoiPoint> points);

/// The Feret block of a region; every value NaN when the region has no hull of three vertices.
struct FeretDiameters {
  double feret = std::numeric_limits<double>::quiet_NaN();      ///< largest caliper diameter
  double min_feret = std::numeric_limits<double>::quiet_NaN();  ///< smallest caliper width
  double angle = std::numeric_limits<double>::quiet_NaN();      ///< direction of the diameter, [0, 180)
  double x = std::numeric_limits<double>::quiet_NaN();          ///< diameter's start point (a pixel corner)
  double y = std::numeric_limits<double>::quiet_NaN();
  double solidity = std::numeric_limits<double>::quiet_NaN();  ///< region area / hull area
};

/// The Feret diameters and solidity of the set pixels of `mask`, calibrated (1 × 1 pixels without a
/// calibration). Runs on the calling thread; its cost follows the mask's rows, not its pixels.
[[nodiscard]] FeretDiameters feret_diameters(const core::RoiMask& mask, const core::Calibration* calibration);

/// The six pairs Feret, MinFeret, FeretAngle, FeretX, FeretY, Solidity of `feret_diameters`.
[[nodiscard]] Measurement feret_block(const core::RoiMask& mask, const core::Calibration* calibration);

}  // namespace ij::ops
