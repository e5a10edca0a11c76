/*
 * Checks the coverage rasterizer for outlines against areas that can be worked out by hand. An
 * outline is built as a GlyphPath, flattened into line segments by lines(), and turned by
 * rasterize_coverage into one signed value per pixel, row by row, for a window given as x, y,
 * width and height. The sign follows the direction of the contour, so many checks compare
 * magnitudes only. The last test needs no raster: it looks at the flattening and at the check for
 * finite points.
 */
#include "ij-core/glyph_raster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace ij::core {
namespace {

// Appends a closed contour to the path, so one path can hold several. The reversed form visits the
// same corners from the same start the other way round, which keeps the area and flips the sign.
void add_rectangle(GlyphPath& path, float x0, float y0, float x1, float y1, bool reversed = false) {
  path.move_to({x0, y0});
  if (!reversed) {
    path.line_to({x1, y0});
    path.line_to({x1, y1});
    path.line_to({x0, y1});
  } else {
    path.line_to({x0, y1});
    path.line_to({x1, y1});
    path.line_to({x1, y0});
  }
  path.close();
}

GlyphPath rectangle(float x0, float y0, float x1, float y1, bool reversed = false) {
  GlyphPath path;
  add_rectangle(path, x0, y0, x1, y1, reversed);
  return path;
}

std::vector<float> magnitudes(std::vector<float> v) {
  for (float& a : v) a = std::fabs(a);
  return v;
}

TEST(GlyphRaster, CoverageIsTheAreaInsideEachPixel) {
  // A full pixel, a half pixel on each side of a vertical edge, and a triangle of half a pixel.
  EXPECT_EQ(magnitudes(rasterize_coverage(rectangle(0, 0, 1, 1).lines(), 0, 0, 2, 2)),
            (std::vector<float>{1, 0, 0, 0}));
  EXPECT_EQ(magnitudes(rasterize_coverage(rectangle(0.5f, 0, 1.5f, 1).lines(), 0, 0, 2, 1)),
            (std::vector<float>{0.5f, 0.5f}));
  GlyphPath triangle;
  triangle.move_to({0, 0});
  triangle.line_to({1, 0});
  triangle.line_to({0, 1});
  triangle.close();
  const auto t = magnitudes(rasterize_coverage(triangle.lines(), 0, 0, 1, 1));
  EXPECT_FLOAT_EQ(t[0], 0.5f);
}

TEST(GlyphRaster, DirectionGivesTheSignAndOverlapsAddUp) {
  const auto forward = rasterize_coverage(rectangle(0, 0, 2, 1).lines(), 0, 0, 2, 1);
  const auto backward = rasterize_coverage(rectangle(0, 0, 2, 1, true).lines(), 0, 0, 2, 1);
  EXPECT_EQ(forward[0], -backward[0]);
  EXPECT_EQ(std::fabs(forward[0]), 1.0f);

  // Two contours the same way round over the same pixel count twice; opposite ways cancel (a hole).
  GlyphPath twice = rectangle(0, 0, 1, 1);
  add_rectangle(twice, 0, 0, 1, 1);
  EXPECT_EQ(std::fabs(rasterize_coverage(twice.lines(), 0, 0, 1, 1)[0]), 2.0f);
  GlyphPath hole = rectangle(0, 0, 3, 1);
  add_rectangle(hole, 1, 0, 2, 1, true);
  EXPECT_EQ(magnitudes(rasterize_coverage(hole.lines(), 0, 0, 3, 1)), (std::vector<float>{1, 0, 1}));
}

TEST(GlyphRaster, WindowCutFromABoxEqualsThatPartOfTheBox) {
  // A disc from quadratic curves with a slanted bar across it, so windows cut through curves and slopes.
  GlyphPath path;
  const float cx = 10.3f, cy = 9.7f, r = 8.2f;
  constexpr int n = 12;
  // Twelve arcs of 30 degrees: step 0 only sets the starting point, and step 12 comes back to the
  // starting angle.
  for (int i = 0; i <= n; ++i) {
    const float a0 = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / n;
    const float am = 2.0f * std::numbers::pi_v<float> * (static_cast<float>(i) - 0.5f) / n;
    const GlyphPoint p{cx + r * std::cos(a0), cy + r * std::sin(a0)};
    if (i == 0) {
      path.move_to(p);
    } else {
      // The control point lies at the middle angle where the tangents of both arc ends meet, at r
      // / cos(15°), about 8.49 for r = 8.2. That makes neighbouring arcs join without a corner.
      const float k = r / std::cos(std::numbers::pi_v<float> / n);
      path.quad_to({cx + k * std::cos(am), cy + k * std::sin(am)}, p);
    }
  }
  // The bar starts left of the box and ends right of it, so the full raster has to clip as well.
  path.move_to({-3.0f, 2.0f});
  path.line_to({24.5f, 15.25f});
  path.line_to({23.0f, 18.0f});
  path.line_to({-2.0f, 5.5f});
  path.close();

  const std::uint64_t W = 22, H = 21;
  const auto full = rasterize_coverage(path.lines(), 0, 0, W, H);
  struct Window {
    std::int64_t x, y;
    std::uint64_t w, h;
  };
  // An inner window, a band of full width, a strip along the right edge and a single pixel.
  // Outline parts to the left of a window still decide whether its pixels are inside, so they
  // cannot simply be dropped.
  for (Window win : {Window{5, 3, 7, 9}, Window{0, 10, 22, 4}, Window{15, 0, 7, 21}, Window{11, 11, 1, 1}}) {
    const auto part = rasterize_coverage(path.lines(), win.x, win.y, win.w, win.h);
    ASSERT_EQ(part.size(), win.w * win.h);
    for (std::uint64_t y = 0; y < win.h; ++y)
      for (std::uint64_t x = 0; x < win.w; ++x)
        EXPECT_NEAR(part[y * win.w + x], full[(win.y + y) * W + win.x + x], 1e-4f)
            << "window at " << win.x << "," << win.y << " pixel " << x << "," << y;
  }
  // Inside the disc only the coverage is whole, where disc and bar overlap it is 2, outside both 0.
  EXPECT_NEAR(std::fabs(full[15 * W + 10]), 1.0f, 1e-4f);
  // Here the bar spans about y = 8.5 to 11.75, so it covers pixel row 10 fully. It runs the same
  // way round as the disc, so the two add up to 2.
  EXPECT_NEAR(std::fabs(full[10 * W + 10]), 2.0f, 1e-4f);
  EXPECT_NEAR(full[20 * W + 0], 0.0f, 1e-6f);
}

TEST(GlyphRaster, HugeCurvesAreFlattenedIntoABoundedNumberOfLines) {
  GlyphPath path;
  path.move_to({0, 0});
  path.quad_to({1e12f, 1e12f}, {2e12f, 0});
  path.cubic_to({1e12f, -1e12f}, {-1e12f, 1e12f}, {0, 0});
  // The path has two curves, and each may use at most max_curve_segments lines however large it
  // is.
  EXPECT_LE(path.lines().size(), 2u * max_curve_segments);
  EXPECT_TRUE(path.is_finite());
  GlyphPath bad;
  bad.move_to({0, 0});
  // One NaN coordinate is enough to make the path non-finite, while the 1e12 points above still
  // count as finite.
  bad.line_to({std::nanf(""), 1});
  EXPECT_FALSE(bad.is_finite());
}

}  // namespace
}  // namespace ij::core
