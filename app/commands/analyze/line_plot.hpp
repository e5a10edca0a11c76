#pragma once
// The small line chart that Plot Profile and the Z-axis profile show in the plot panel: a list of numbers
// drawn as joined dots into an RGBA picture, with a one-line summary of the numbers.

#include <cstdint>
#include <span>
#include <string>

#include "app/display/render.hpp"

namespace app {

/// The size of the line chart picture.
inline constexpr std::uint32_t line_plot_width = 520;
inline constexpr std::uint32_t line_plot_height = 240;

/// The plot area: the first value sits at x = `line_plot_left`, the last at `line_plot_right`; the lowest
/// value at y = `line_plot_bottom`, the highest at `line_plot_top`.
inline constexpr int line_plot_left = 6;
inline constexpr int line_plot_right = 514;
inline constexpr int line_plot_top = 6;
inline constexpr int line_plot_bottom = 234;

/// A drawn chart and its summary.
struct LinePlot {
  RgbaImage picture;
  /// "n={n}   min={min}   max={max}   mean={mean}" with one decimal each, or "no data".
  std::string text;
};

/// Draws `values` on opaque (27, 27, 27) in opaque (120, 200, 255): value i at x = 6 + 508·i/(n − 1) and
/// y = 234 − 228·(v − min)/range (range = max − min, or 1 when all are equal), neighbours joined by
/// max(⌊|Δx|⌋, ⌊|Δy|⌋, 1) + 1 dots truncated toward zero. NaN values are left out of min and max; a pair
/// with a point that has no finite place (NaN, or an infinite value) is not joined. No values, or a
/// minimum that is not finite, give the plain background and "no data"; a single value draws nothing.
/// The mean is the plain average of all values. Any thread.
[[nodiscard]] LinePlot render_line_plot(std::span<const double> values);

}  // namespace app
