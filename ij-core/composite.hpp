#pragma once
// Rendering planes into RGBA display pixels through a colour table and a display range, composites of
// several channels, the threshold tint, and bilinear samples. The value-range functions they build on
// (display index, 8-bit conversion, minimum and maximum) are in value_range.hpp.
//
// RGBA buffers hold 4 bytes per pixel (red, green, blue, alpha), rows top to bottom, no padding; every
// pixel written here has alpha 255. All functions are pure: they read planes and write only the buffer
// they are given. They may be called from any thread and split their loops over the oneTBB pool; the
// results never depend on the split.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/value_range.hpp"

namespace ij::core {

struct ChannelDisplay;

/// The colour of a table entry as one word r + 256·g + 65536·b + 0xFF000000; stored little-endian it is
/// exactly the four RGBA bytes.
[[nodiscard]] constexpr std::uint32_t packed_color(Rgb8 c) noexcept {
  return std::uint32_t{c.r} | (std::uint32_t{c.g} << 8) | (std::uint32_t{c.b} << 16) | 0xFF000000u;
}

/// The packed colour of every integer input value 0 … count − 1 (256 for 8-bit, 65,536 for 16-bit planes).
[[nodiscard]] std::vector<std::uint32_t> build_u16_display_lut(const LutEntries& lut, std::uint32_t count,
                                                               double min, double max);

/// Renders `plane` through `lut` and [min, max] into `out`, which must hold exactly 4·W·H bytes (any other
/// size is a broken invariant of the caller: the program stops with "output buffer size mismatch").
/// 8-bit planes go through the 256-entry display table; 16-bit planes through a 65,536-entry table of
/// display indices and the 256 colours (the same colours as the packed table, in a quarter of the cache);
/// float planes through `display_index` per pixel; RGB planes map each component through the range and
/// ignore the table.
void render_lut_rgba(const PlaneBuffer& plane, const LutEntries& lut, double min, double max,
                     std::span<std::uint8_t> out);

/// Adds the active channels (`planes[i]` shown through `displays[i]`, up to the shorter list; null planes
/// are skipped) into `out`, saturating each component at 255, after clearing it; then sets every alpha to
/// 255. RGB planes add their own colour. Pixels pair up in row-major order; a plane of another pixel count
/// than the buffer touches only the common prefix. No active channel gives opaque black.
void render_composite_rgba(std::span<const SharedPlane> planes, std::span<const ChannelDisplay> displays,
                           std::span<std::uint8_t> out);

/// Tints red every pixel of `out` (already rendered from `plane`) whose value lies in [lower, upper]:
/// (⌊(3r + 510)/5⌋, ⌊3g/5⌋, ⌊3b/5⌋), alpha kept. RGB pixels compare (r + g + b)/3 unrounded; NaN is never
/// inside. `out` must hold exactly 4·W·H bytes (a broken invariant otherwise, as for `render_lut_rgba`).
void paint_threshold_overlay(const PlaneBuffer& plane, std::span<std::uint8_t> out, double lower,
                             double upper);

/// The value at (x, y) by bilinear interpolation between pixel samples (pixel (i, j) sampled at its
/// integer coordinates; RGB as the mean of its components), edges repeated outside the plane; 0 when
/// x < −1, y < −1, x ≥ W or y ≥ H, and for a plane without pixels.
[[nodiscard]] double bilinear_value(const PlaneBuffer& plane, double x, double y) noexcept;

}  // namespace ij::core
