#pragma once

namespace ij::core {

/// A threshold range over pixel values, both bounds included.
struct ThresholdRange {
  double lower = 0.0;
  double upper = 0.0;
  friend constexpr bool operator==(const ThresholdRange&, const ThresholdRange&) = default;
};

}  // namespace ij::core
