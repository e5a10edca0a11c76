#pragma once

#include <string>

namespace ij::core {

/// Spatial calibration of an image: the length unit (normalised, e.g. "µm") and the size of one pixel
/// and the distance between slices, in that unit.
struct Calibration {
  std::string unit;
  double pixel_width = 1.0;
  double pixel_height = 1.0;
  double z_spacing = 1.0;
  friend bool operator==(const Calibration&, const Calibration&) = default;
};

}  // namespace ij::core
