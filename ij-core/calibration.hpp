#pragma once

#include <string>
#include <string_view>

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

/// A unit name as stored in calibrations: surrounding Unicode space characters removed, then "um", "μm"
/// (Greek mu), "micron", "microns" and the escape text "\u00B5m" become "µm" (MICRO SIGN, bytes C2 B5 6D);
/// any other text is returned trimmed (case-sensitive: "UM" and "Micron" stay). Invalid UTF-8 is kept
/// as it is.
[[nodiscard]] std::string normalize_unit(std::string_view text);

}  // namespace ij::core
