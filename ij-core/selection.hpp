#pragma once
// Selections at the pixel level: rasterising a region into a byte mask, combining two regions under a
// selection mode, and tracing a mask back into closed pixel-edge contours. Every pixel-level use of a
// selection (measuring, filling, masks, limited processing, pasting, particles) works on the mask.

#include <cstdint>
#include <optional>
#include <vector>

#include "ij-core/roi.hpp"

namespace ij::core {

/// A rectangle of a plane with one byte per pixel: 1 inside, 0 outside.
/// The byte of plane pixel (i, j) is data[(j − y)·width + (i − x)] when the pixel lies in the rectangle;
/// pixels outside the rectangle are outside the mask.
struct RoiMask {
  std::vector<std::uint8_t> data;  ///< width × height bytes, rows from the top, left to right
  std::uint64_t x = 0;             ///< column of the rectangle's top-left pixel in the plane
  std::uint64_t y = 0;             ///< row of the rectangle's top-left pixel in the plane
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  /// A mask of the whole plane: every byte 1, at (0, 0). Precondition: width × height is the size of a
  /// plane that exists (so the product fits in memory).
  [[nodiscard]] static RoiMask full(std::uint64_t width, std::uint64_t height);

  /// True when plane pixel (i, j) lies in the rectangle and its byte is not 0.
  [[nodiscard]] bool covers(std::uint64_t i, std::uint64_t j) const noexcept {
    return i >= x && j >= y && i - x < width && j - y < height && data[(j - y) * width + (i - x)] != 0;
  }
  /// The number of nonzero bytes.
  [[nodiscard]] std::uint64_t count() const noexcept;

  friend bool operator==(const RoiMask&, const RoiMask&) = default;
};

/// How a new selection combines with the current one. Any other nonzero code acts as `Add`.
enum class SelectionMode : std::uint8_t { Replace = 0, Add = 1, Subtract = 2, Intersect = 3 };

/// Rasterises an area shape for a plane of `width` × `height`: a pixel is inside when its centre is
/// inside the shape. The mask covers the shape's pixel bounds within the plane. Line and Points give none;
/// a Rect, Oval or Polygon outside the plane gives none, a Compound outside it an empty mask at (0, 0), so
/// callers can tell an empty combination from a shape off the plane. Any thread.
[[nodiscard]] std::optional<RoiMask> to_mask(const RoiShape& shape, std::uint64_t width,
                                             std::uint64_t height);

/// Combines the current selection `first` with the new one `second` on a plane of `width` × `height`.
/// Replace gives `second` unchanged; the other modes rasterise both (a shape without mask counts as empty),
/// combine the bytes and trace the result, so the answer is always a Compound. Any thread.
[[nodiscard]] RoiShape combine_rois(const RoiShape& first, const RoiShape& second, SelectionMode mode,
                                    std::uint64_t width, std::uint64_t height);

/// Traces the boundaries of the mask's nonzero pixels (plane coordinates) into a Compound of closed
/// contours on pixel corners: outer boundaries clockwise on screen (y downward), holes counter-clockwise,
/// collinear vertices dropped. Walks start at the smallest remaining vertex (top row first, then left), so
/// the result is deterministic. The mask rectangle's border counts as outside. Expects bytes 0 and 1.
[[nodiscard]] RoiShape trace_mask_boundaries(const RoiMask& mask);

}  // namespace ij::core
