#pragma once
// The scale bar drawn over an image and burnt into exported views.

#include <cstdint>

#include "ij-core/buffer.hpp"

namespace ij::core {

/// The corner a scale bar is anchored to.
enum class ScaleBarPosition : std::uint8_t { LowerRight = 0, LowerLeft = 1, UpperRight = 2, UpperLeft = 3 };

struct ScaleBar {
  double length = 0.0;            ///< in calibrated units (pixels without a calibration)
  std::uint32_t thickness = 0;    ///< bar height in image pixels
  std::uint32_t font_size = 0;    ///< label size in image pixels
  Rgb8 color{255, 255, 255};
  ScaleBarPosition position = ScaleBarPosition::LowerRight;
  bool label = true;
  friend bool operator==(const ScaleBar&, const ScaleBar&) = default;
};

}  // namespace ij::core
