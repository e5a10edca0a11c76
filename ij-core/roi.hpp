#pragma once
// Regions of interest. Coordinates are image-pixel coordinates of one plane: x to the right, y downward;
// the pixel in column i and row j covers the square (i, j)–(i + 1, j + 1).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ij-core/sel_rect.hpp"

namespace ij::core {

struct Calibration;

/// The floating bounding box of a region: (min x, min y, max x, max y) in pixel coordinates.
struct RoiBounds {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
  friend constexpr bool operator==(const RoiBounds&, const RoiBounds&) = default;
};

/// A point of a region, in pixel coordinates.
struct RoiPoint {
  double x = 0.0;
  double y = 0.0;
  friend constexpr bool operator==(const RoiPoint&, const RoiPoint&) = default;
};

/// One region: a tagged union, tags in this order.
struct RoiShape {
  /// Axis-aligned rectangle of whole pixels.
  struct Rect {
    SelRect rect;
    friend bool operator==(const Rect&, const Rect&) = default;
  };
  /// Ellipse inscribed in the rectangle.
  struct Oval {
    SelRect rect;
    friend bool operator==(const Oval&, const Oval&) = default;
  };
  /// One closed polygon; the last vertex joins the first.
  struct Polygon {
    std::vector<RoiPoint> points;
    bool freehand = false;
    friend bool operator==(const Polygon&, const Polygon&) = default;
  };
  /// Closed contours combined by the even-odd rule (a contour inside another is a hole).
  struct Compound {
    std::vector<std::vector<RoiPoint>> contours;
    friend bool operator==(const Compound&, const Compound&) = default;
  };
  /// Straight segment from (x1, y1) to (x2, y2).
  struct Line {
    double x1 = 0.0, y1 = 0.0, x2 = 0.0, y2 = 0.0;
    friend bool operator==(const Line&, const Line&) = default;
  };
  /// Marked points.
  struct Points {
    std::vector<RoiPoint> points;
    friend bool operator==(const Points&, const Points&) = default;
  };

  std::variant<Rect, Oval, Polygon, Compound, Line, Points> value;
  friend bool operator==(const RoiShape&, const RoiShape&) = default;

  // Every function below is a pure function of the shape and its arguments; any thread may call it.

  /// The floating bounding box. Polygon and Points skip NaN coordinates and give (+inf, +inf, -inf, -inf)
  /// without vertices; a Compound without vertices gives (0, 0, 0, 0).
  [[nodiscard]] RoiBounds bounds() const;
  /// The pixels touched by `bounds()`, clipped to a plane of `width` × `height`; none when nothing of the
  /// plane is touched (a line lying exactly on a pixel border touches nothing).
  [[nodiscard]] std::optional<SelRect> pixel_bounds(std::uint64_t width, std::uint64_t height) const;
  /// Hit test of the point (x, y). `tolerance` (pixels) is the catch distance of Line and Points; area
  /// shapes ignore it. Rect includes its left and top edges only; polygons use the even-odd rule.
  [[nodiscard]] bool contains(double x, double y, double tolerance) const;
  /// The shape moved by (dx, dy) pixels. Rect and Oval round the new corner halves away from zero and
  /// stop at 0 (they cannot move past the plane's left or top edge); `freehand` is kept.
  [[nodiscard]] RoiShape translated(double dx, double dy) const;
  /// Perimeter of an area shape or length of a line, in calibrated units (pixels without calibration);
  /// Points measure 0; an Oval of zero size gives NaN.
  [[nodiscard]] double length(const Calibration* calibration) const;
  /// The outline as path commands in the manner of SVG path data, tokens separated by single blanks.
  /// `mark` (pixels) is the arm length of the cross drawn at each point of a Points shape.
  [[nodiscard]] std::string to_path_commands(double mark) const;
  /// The variant name and its fields, e.g. "Rect(SelRect { x: 1, y: 2, w: 3, h: 4 })", for the
  /// descriptions of operations that carry a region.
  [[nodiscard]] std::string debug_text() const;
};

}  // namespace ij::core
