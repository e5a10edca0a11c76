#pragma once
// Writing single pixel values into planes, and pasting one plane into another. Gray values are converted
// to the target type by clamping and truncation (no display range takes part); RGB values become their
// component mean (r + g + b)/3 in gray planes.

#include <cstdint>
#include <optional>

#include "ij-core/buffer.hpp"
#include "ij-core/paint_value.hpp"
#include "ij-core/selection.hpp"

namespace ij::ops {

/// Where `Paint` writes: inside the region, outside it, or along its outline.
enum class PaintMode : std::uint8_t { Fill = 0, FillOutside = 1, Draw = 2 };

/// Writes `value` at column x, row y of `plane` in place (precondition: x < width, y < height).
/// Gray into 8-bit or 16-bit: clamped to the type's range and truncated toward zero, NaN gives 0; into
/// float: stored as f32; into RGB: clamped to [0, 255], truncated, written to all three components.
/// An Rgb value is copied into RGB planes and written as the gray value (r + g + b)/3 into the others.
void put_pixel(core::PlaneBuffer& plane, std::uint64_t x, std::uint64_t y, const core::PaintValue& value);

/// A copy of `target` with `source` pasted so that source pixel (0, 0) lands on target (x, y); offsets
/// may be negative or beyond the target, and only the overlap is written. With `source_mask` (in source
/// coordinates), only source pixels the mask covers are written. Pixels of another type are converted as
/// `put_pixel` does; equal types paste exactly. Never fails. Any thread; runs rows in parallel.
[[nodiscard]] core::PlaneBuffer paste_plane(const core::PlaneBuffer& target, const core::PlaneBuffer& source,
                                            const core::RoiMask* source_mask, std::int64_t x, std::int64_t y);

/// A copy of `plane` with `value` painted: `Fill` sets the pixels inside `roi` (every pixel without one;
/// lines and points have no inside), `FillOutside` every pixel outside it (all of them for a line or
/// points; none without a region), `Draw` its outline one pixel wide (rectangles on columns x and x + w
/// and rows y and y + h; polygons closed through their rounded vertices; ovals around their rasterised
/// rows; points at their floored positions). Values are written as `put_pixel` does; positions outside
/// the plane are skipped. Never fails. Any thread.
[[nodiscard]] core::PlaneBuffer paint_roi(const core::PlaneBuffer& plane,
                                          const std::optional<core::RoiShape>& roi,
                                          const core::PaintValue& value, PaintMode mode);

}  // namespace ij::ops
