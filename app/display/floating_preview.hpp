#pragma once
// The outline being drawn, as the canvas strokes it: the floating edit's outline points (and the pointer's
// live point) as path commands in image pixels.

#include <optional>
#include <string>

#include "app/core/app_state.hpp"

namespace app {

/// Empty without an outline; otherwise "M x y " for the first point and "L x y " for the others (shortest
/// decimals), the live point last; a single point without a live point gets "L {x + 0.01} {y}" so that it
/// still draws a visible segment. Pure.
[[nodiscard]] std::string floating_outline_path(const FloatingEdit& edit,
                                                const std::optional<ij::core::RoiPoint>& live);

}  // namespace app
