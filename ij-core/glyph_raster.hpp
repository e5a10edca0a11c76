#pragma once
// Area-coverage rasterising of glyph outlines. An outline is collected as straight line segments (curves
// are flattened on the way in); every segment adds signed area to the cells it crosses, and the running sum
// of those contributions along each row gives the coverage of each pixel. Overlapping contours add up, so a
// coverage may exceed 1 in magnitude; its sign follows the contour direction.

#include <cstdint>
#include <span>
#include <vector>

namespace ij::core {

/// A point in pixel coordinates: x to the right, y downwards.
struct GlyphPoint {
  float x = 0.0f;
  float y = 0.0f;
  friend constexpr bool operator==(const GlyphPoint&, const GlyphPoint&) = default;
};

/// One straight segment of an outline.
struct GlyphLine {
  GlyphPoint from;
  GlyphPoint to;
};

/// The most line segments one curve is flattened into, whatever its size.
inline constexpr int max_curve_segments = 1024;

/// Collects the contours of one outline as line segments. Not thread-safe; one path per glyph.
class GlyphPath {
 public:
  /// Starts a new contour at `p`, closing the previous one with a straight line when it is still open.
  void move_to(GlyphPoint p);
  /// A straight line from the current point.
  void line_to(GlyphPoint p);
  /// A quadratic curve from the current point, flattened into lines.
  void quad_to(GlyphPoint control, GlyphPoint p);
  /// A cubic curve from the current point, flattened into lines.
  void cubic_to(GlyphPoint control1, GlyphPoint control2, GlyphPoint p);
  /// Closes the current contour with a straight line back to its start.
  void close();

  /// The segments so far (the open contour is not closed here).
  [[nodiscard]] const std::vector<GlyphLine>& lines() const noexcept { return lines_; }
  /// True when every coordinate collected is finite.
  [[nodiscard]] bool is_finite() const noexcept { return finite_; }

 private:
  void add(GlyphPoint from, GlyphPoint to);

  std::vector<GlyphLine> lines_;
  GlyphPoint start_{};
  GlyphPoint current_{};
  bool finite_ = true;
};

/// The coverage of the pixels of the window of `width` × `height` pixels whose top-left pixel is (x0, y0)
/// in the outline's pixel coordinates, row by row (width × height values). Parts of the outline outside
/// the window count as they would for the pixels inside it, so a window cut from a larger box gives the
/// same values as that box. Coordinates must be finite. Pure; any thread.
[[nodiscard]] std::vector<float> rasterize_coverage(std::span<const GlyphLine> lines, std::int64_t x0,
                                                    std::int64_t y0, std::uint64_t width,
                                                    std::uint64_t height);

}  // namespace ij::core
