#pragma once
// Functions of a plane's values and a display range: the display index of a value, the 8-bit conversion
// over a range, and a plane's minimum and maximum. Pure; any thread. The whole-plane ones split their loops
// over the oneTBB pool, and their results never depend on the split.

#include <cstdint>
#include <utility>

#include "ij-core/buffer.hpp"

namespace ij::core {

/// The table index of value v under the display range [min, max]: with min < max, (v − min)/(max − min)·255
/// clamped to [0, 255] and truncated (NaN gives 0); with min ≥ max, 255 when v ≥ max else 0. A NaN bound
/// gives 0 for every value.
[[nodiscard]] std::uint8_t display_index(double v, double min, double max) noexcept;

/// A new 8-bit plane of the same size: integer planes scaled by 256/(range + 1) (16-bit bounds truncated to
/// integers first), float planes by 255/(max − min), rounded half up and clamped to [0, 255], NaN giving 0;
/// RGB planes become ⌊(r + g + b)/3⌋ whatever the range.
[[nodiscard]] PlaneBuffer to_u8_range(const PlaneBuffer& plane, double min, double max);

/// The smallest and largest pixel value: NaN ignored in float planes (all NaN gives (0, 0)); RGB planes
/// always (0, 255); a plane without pixels (0, 0). Deterministic: fixed chunks combined in order.
[[nodiscard]] std::pair<double, double> min_max(const PlaneBuffer& plane);

}  // namespace ij::core
