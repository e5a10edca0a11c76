#pragma once
// Regions of interest. Coordinates are image-pixel coordinates of one plane: x to the right, y downward;
// the pixel in column i and row j covers the square (i, j)–(i + 1, j + 1).

#include <variant>
#include <vector>

#include "ij-core/sel_rect.hpp"

namespace ij::core {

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
};

}  // namespace ij::core
