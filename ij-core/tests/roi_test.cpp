/*
 * Checks what selection shapes report about themselves: path and diagnostic texts, containment,
 * translation, bounds and length. Shapes are written as literals through small builders, and the
 * tests share no mutable state, so they can run in any order. Table-driven tests attach the
 * shape's diagnostic text to a failed comparison, which identifies the row. Expected texts are
 * compared character by character, so a change in number formatting or spacing fails here.
 */
#include "ij-core/roi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "ij-core/calibration.hpp"
#include "ij-core/tests/roi_shapes.hpp"

namespace ij::core {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

using testing::oval;
using testing::polygon;
using testing::rect;
RoiShape line(double x1, double y1, double x2, double y2) { return {RoiShape::Line{x1, y1, x2, y2}}; }
// An empty inner list stays in the shape as a contour without points, which the text and bounds
// tests rely on.
RoiShape compound(std::vector<std::vector<RoiPoint>> contours) {
  return {RoiShape::Compound{std::move(contours)}};
}
RoiShape points(std::vector<RoiPoint> pts) { return {RoiShape::Points{std::move(pts)}}; }

// Numbers are written without an exponent or needless decimals, so 1e20 appears as all its digits.
// Compound and point paths end in a space, the other kinds do not. The oval starts at its left
// middle: 4 × 3 gives radii 2 and 1.5, hence two arcs from (0, 1.5) to (4, 1.5) and back. The mark
// is the arm length of a point's cross: 2 around x = 10 runs from 8 to 12.
TEST(RoiShape, PathTexts) {
  const struct {
    RoiShape shape;
    double mark;
    const char* text;
  } cases[] = {
      {rect(3, 4, 10, 5), 0, "M 3 4 h 10 v 5 h -10 Z"},
      {rect(1, 2, 0, 3), 0, "M 1 2 h 0 v 3 h -0 Z"},  // zero width: the back stroke is a negative zero
      {oval(0, 0, 4, 3), 0, "M 0 1.5 A 2 1.5 0 1 0 4 1.5 A 2 1.5 0 1 0 0 1.5 Z"},
      {polygon({{0, 0}, {4, 0}, {4, 3}}), 0, "M 0 0 L 4 0 L 4 3 Z"},
      {polygon({{0.25, -3}, {1e20, 0.1}}), 0, "M 0.25 -3 L 100000000000000000000 0.1 Z"},
      {polygon({}), 0, ""},
      {{RoiShape::Compound{{{{0, 0}, {2, 0}, {2, 2}}, {}, {{5, 5}, {6, 5}, {6, 6}}}}},
       0,
       "M 0 0 L 2 0 L 2 2 Z M 5 5 L 6 5 L 6 6 Z "},
      {{RoiShape::Compound{{{}, {}}}}, 0, ""},
      {line(1, 2.5, -3, 4), 0, "M 1 2.5 L -3 4"},
      {{RoiShape::Points{{{10, 20}, {1.5, 0}}}},
       2,
       "M 8 20 L 12 20 M 10 18 L 10 22 M -0.5 0 L 3.5 0 M 1.5 -2 L 1.5 2 "},
      {{RoiShape::Points{}}, 2, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shape.to_path_commands(c.mark), c.text) << c.shape.debug_text();
}

// Rectangle and oval fields print as integers, while point and line coordinates keep a decimal
// even when whole, as in 1.0.
TEST(RoiShape, DiagnosticTexts) {
  EXPECT_EQ(rect(1, 2, 3, 4).debug_text(), "Rect(SelRect { x: 1, y: 2, w: 3, h: 4 })");
  EXPECT_EQ(oval(0, 0, 5, 6).debug_text(), "Oval(SelRect { x: 0, y: 0, w: 5, h: 6 })");
  EXPECT_EQ(polygon({{1, 2}, {3.5, -4}}, true).debug_text(),
            "Polygon { points: [(1.0, 2.0), (3.5, -4.0)], freehand: true }");
  EXPECT_EQ(compound({{{0, 0}}, {}}).debug_text(), "Compound { contours: [[(0.0, 0.0)], []] }");
  EXPECT_EQ(line(0, 1, 2, 3).debug_text(), "Line { x1: 0.0, y1: 1.0, x2: 2.0, y2: 3.0 }");
  EXPECT_EQ(points({{0.5, 1}}).debug_text(), "Points([(0.5, 1.0)])");
}

// The rectangle spans x from 2 up to but excluding 6, and y from 3 up to but excluding 8, so
// adjacent rectangles never both claim a point on their shared edge.
TEST(RoiShape, RectContainsLeftAndTopEdgesOnly) {
  const RoiShape r = rect(2, 3, 4, 5);
  EXPECT_TRUE(r.contains(2, 3, 0));
  EXPECT_TRUE(r.contains(5.9, 7.9, 0));
  EXPECT_FALSE(r.contains(6, 3, 0));
  EXPECT_FALSE(r.contains(2, 8, 0));
  EXPECT_FALSE(r.contains(1.99, 4, 0));
}

TEST(RoiShape, ContainmentOfOtherShapes) {
  EXPECT_TRUE(oval(0, 0, 4, 2).contains(2, 1, 0));
  EXPECT_TRUE(oval(0, 0, 4, 2).contains(0, 1, 0));  // on the ellipse itself
  // Relative to centre (2, 1) and radii 2 and 1, this gives 0.9² + 0.8² = 1.45, which is over 1
  // and so outside.
  EXPECT_FALSE(oval(0, 0, 4, 2).contains(0.2, 0.2, 0));
  // An oval with a zero side contains nothing, not even its own centre, where the ellipse equation
  // would divide zero by zero.
  EXPECT_FALSE(oval(0, 0, 0, 4).contains(0, 2, 0));
  EXPECT_FALSE(oval(0, 0, 4, 0).contains(2, 0, 0));

  // Two vertices enclose no area, and the tolerance of 10 does not make the point on their segment
  // count.
  EXPECT_FALSE(polygon({{0, 0}, {4, 4}}).contains(2, 2, 10));
  EXPECT_TRUE(polygon({{0, 0}, {4, 0}, {4, 4}, {0, 4}}).contains(1, 1, 0));
  EXPECT_FALSE(polygon({{0, 0}, {4, 0}, {4, 4}, {0, 4}}).contains(5, 1, 0));

  // Containment is even-odd: (1, 5) lies inside one contour and is in, (5, 5) lies inside both and
  // is out.
  const RoiShape ring{
      RoiShape::Compound{{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{3, 3}, {7, 3}, {7, 7}, {3, 7}}}}};
  EXPECT_TRUE(ring.contains(1, 5, 0));
  EXPECT_FALSE(ring.contains(5, 5, 0));
  EXPECT_FALSE(ring.contains(11, 5, 0));
  EXPECT_FALSE(RoiShape{RoiShape::Compound{}}.contains(0, 0, 100));

  // For lines the third argument is the greatest distance from the segment that still counts as a
  // hit.
  EXPECT_TRUE(line(0, 0, 10, 0).contains(5, 0.9, 1));
  EXPECT_FALSE(line(0, 0, 10, 0).contains(5, 1.1, 1));
  EXPECT_TRUE(line(0, 0, 10, 0).contains(10.5, 0.5, 1));  // past the end, within reach of it
  EXPECT_FALSE(line(0, 0, 10, 0).contains(11, 0, 0.5));
  EXPECT_TRUE(line(3, 3, 3, 3).contains(3.6, 3.8, 1));  // zero length: a point
  EXPECT_FALSE(line(3, 3, 3, 3).contains(4, 4, 1));

  const RoiShape pts{RoiShape::Points{{{1, 1}, {5, 5}}}};
  // A distance of exactly 1 still counts, so the limit is inclusive; (3, 3) below is about 2.83
  // from both points.
  EXPECT_TRUE(pts.contains(5, 6, 1));
  EXPECT_FALSE(pts.contains(3, 3, 1));
}

TEST(RoiShape, Translations) {
  const struct {
    RoiShape shape;
    double dx, dy;
    RoiShape expected;
  } cases[] = {
      {rect(2, 2, 4, 5), -5, 0.5, rect(0, 3, 4, 5)},  // stops at the left edge; the half goes away from zero
      {rect(2, 2, 4, 5), 0.5, 0, rect(3, 2, 4, 5)},
      {rect(2, 2, 4, 5), 1.4, -2.6, rect(3, 0, 4, 5)},
      {oval(10, 10, 1, 2), -0.5, -10.5, oval(10, 0, 1, 2)},  // 9.5 rounds to 10; −0.5 stops at 0
      {polygon({{0, 0}, {1, 2}}, true), 0.5, -1, polygon({{0.5, -1}, {1.5, 1}}, true)},
      {line(0, 0, 1, 1), -2, 3, line(-2, 3, -1, 4)},
      {{RoiShape::Points{{{1, 1}}}}, 1, 1, {RoiShape::Points{{{2, 2}}}}},
      {{RoiShape::Compound{{{{0, 0}}, {{1, 1}, {2, 2}}}}},
       1,
       0,
       {RoiShape::Compound{{{{1, 0}}, {{2, 1}, {3, 2}}}}}},
  };
  // Rectangles and ovals land on whole pixels and stop at 0 with their size unchanged: x = 2 moved
  // by 1.4 gives 3.4, hence 3. The other kinds keep fractions and may go negative.
  for (const auto& c : cases) EXPECT_EQ(c.shape.translated(c.dx, c.dy), c.expected) << c.shape.debug_text();
}

TEST(RoiShape, BoundsOfEmptyShapes) {
  // With no vertex to narrow them, the bounds stay inverted, low sides at +infinity and high sides
  // at −infinity; a compound of empty contours gives zeros instead.
  EXPECT_EQ(polygon({}).bounds(), (RoiBounds{infinity, infinity, -infinity, -infinity}));
  EXPECT_EQ(RoiShape{RoiShape::Points{}}.bounds(), (RoiBounds{infinity, infinity, -infinity, -infinity}));
  EXPECT_EQ(compound({{}, {}}).bounds(), (RoiBounds{0, 0, 0, 0}));
  EXPECT_EQ(polygon({}).pixel_bounds(100, 100), std::nullopt);
  EXPECT_EQ(RoiShape{RoiShape::Compound{}}.pixel_bounds(100, 100), std::nullopt);
  // NaN coordinates are skipped.
  EXPECT_EQ(polygon({{NAN, 1}, {2, NAN}, {3, 4}}).bounds(), (RoiBounds{2, 1, 3, 4}));
  // End points may come in any order: x values 5 and 2 give the range 2 to 5.
  EXPECT_EQ(line(5, 1, 2, 7).bounds(), (RoiBounds{2, 1, 5, 7}));
}

TEST(RoiShape, PixelBounds) {
  const struct {
    RoiShape shape;
    std::optional<SelRect> expected;
  } cases[] = {
      {line(0, 3.0, 10, 3.0), std::nullopt},         // on a pixel border: touches no row
      {line(0, 3.5, 10, 3.5), SelRect{0, 3, 5, 1}},  // touches row 3, clipped to the plane
      {rect(3, 3, 10, 10), SelRect{3, 3, 2, 2}},     // clipped to the 5 × 5 plane
      {polygon({{-10, -10}, {-1, -10}, {-1, -1}}), std::nullopt},
      {polygon({{1, -10}, {3, -10}, {3, -1}}), std::nullopt},  // above
      {polygon({{5, 0}, {9, 0}, {9, 3}}), std::nullopt},       // beyond the right edge
      {polygon({{0, 5}, {3, 5}, {3, 9}}), std::nullopt},       // beyond the bottom edge
      {polygon({{-0.5, 1.2}, {2.2, 1.2}, {2.2, 3.9}}), SelRect{0, 1, 3, 3}},
      {polygon({{NAN, NAN}, {1.5, 2.5}, {2.5, 4.5}}), SelRect{1, 2, 2, 3}},
  };
  // Low sides round down and high sides round up before clipping to 5 × 5: y from 1.2 to 3.9
  // covers rows 1 to 3, a height of 3. A range that is empty after that gives no bounds.
  for (const auto& c : cases) EXPECT_EQ(c.shape.pixel_bounds(5, 5), c.expected) << c.shape.debug_text();
}

TEST(RoiShape, Lengths) {
  const Calibration cal{"µm", 0.5, 2.0, 1.0};
  EXPECT_DOUBLE_EQ(rect(0, 0, 3, 4).length(nullptr), 14.0);
  // Calibration scales each axis separately before summing: 3 × 0.5 = 1.5 and 4 × 2 = 8, so the
  // perimeter is 19.
  EXPECT_DOUBLE_EQ(rect(0, 0, 3, 4).length(&cal), 2 * (1.5 + 8.0));
  EXPECT_EQ(rect(0, 0, 0, 0).length(nullptr), 0.0);
  // With both radii zero the ratio (a − b) / (a + b) is 0/0, so the result is NaN, which must be
  // tested with isnan because NaN equals nothing.
  EXPECT_TRUE(std::isnan(oval(0, 0, 0, 0).length(nullptr)));
  EXPECT_DOUBLE_EQ(oval(0, 0, 4, 4).length(nullptr), 4 * std::numbers::pi);  // a circle is exact
  // Ramanujan's second approximation, for a 10 × 2 ellipse: a = 5, b = 1.
  const double t = 4.0 / 6.0;
  // Here t = (5 − 1) / (5 + 1) and the leading factor is π(a + b) = 6π, giving about 21.01.
  EXPECT_DOUBLE_EQ(oval(0, 0, 10, 2).length(nullptr),
                   std::numbers::pi * 6 * (1 + 3 * t * t / (10 + std::sqrt(4 - 3 * t * t))));
  EXPECT_DOUBLE_EQ(polygon({{0, 0}, {3, 4}}).length(nullptr), 10.0);  // two vertices: there and back
  EXPECT_DOUBLE_EQ(polygon({{0, 0}, {4, 0}, {4, 3}}).length(nullptr), 12.0);
  EXPECT_EQ(polygon({}).length(nullptr), 0.0);
  EXPECT_DOUBLE_EQ(line(0, 0, 3, 4).length(&cal), std::sqrt(1.5 * 1.5 + 8.0 * 8.0));
  // Contours are closed and added up, holes or not: 4 + 0 + 8 = 12.
  EXPECT_DOUBLE_EQ(
      (RoiShape{RoiShape::Compound{{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {}, {{0, 0}, {2, 0}, {2, 2}, {0, 2}}}}}
           .length(nullptr)),
      12.0);
  EXPECT_EQ(points({{0, 0}, {5, 5}}).length(nullptr), 0.0);
}

}  // namespace
}  // namespace ij::core
