#include "ui/window_layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ui {
namespace {

TEST(WindowLayout, FitsTheImageWithA24PixelMargin) {
  // 1000 × 700 visible, 500 × 500 image: zx = 976 / 500, zy = 676 / 500 wins.
  EXPECT_EQ(fit_zoom(1000, 700, 500, 500, 1.0), 1.352f);
  // Rows drawn twice as high: the vertical ratio halves and still wins.
  EXPECT_EQ(fit_zoom(1000, 700, 500, 500, 2.0), 0.676f);
  // A wide image: the horizontal ratio wins.
  EXPECT_EQ(fit_zoom(1000, 700, 2000, 100, 1.0), 0.488f);
  // A canvas smaller than the margin still gives a positive zoom (1 px over the image).
  EXPECT_EQ(fit_zoom(10, 10, 4, 4, 1.0), 0.25f);
}

TEST(WindowLayout, FitDoesNothingWithoutAnImageAndNeverDividesByAZeroFactor) {
  EXPECT_FALSE(fit_zoom(1000, 700, 0, 500, 1.0));
  EXPECT_FALSE(fit_zoom(1000, 700, 500, -1, 1.0));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double factor : {0.0, -2.0, nan}) {
    const std::optional<float> zoom = fit_zoom(1000, 700, 500, 500, factor);
    ASSERT_TRUE(zoom) << factor;
    EXPECT_EQ(*zoom, 1.952f) << factor;  // the vertical ratio is huge, the horizontal one holds
  }
}

TEST(WindowLayout, CentresTheImageBoxWhileItIsSmallerThanTheCanvas) {
  EXPECT_EQ(centred_offset(1000, 600), 200);
  EXPECT_EQ(centred_offset(1000, 1000), 0);
  EXPECT_EQ(centred_offset(1000, 4000), 0);  // larger: the pan alone places it
  EXPECT_EQ(centred_offset(1000, std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(visible_extent(600, 220), 380);  // the docked results panel in a 600 px workspace
  EXPECT_EQ(visible_extent(100, 300), 1);
  EXPECT_EQ(free_extent(1000, 300), 700);
  EXPECT_EQ(free_extent(200, 300), 0);
  EXPECT_EQ(free_extent(-5, 0), 0);
}

TEST(WindowLayout, ImagePointUnderTheCanvasCentreIsFiniteForEveryZoom) {
  // Box at (100, 50), pan (10, 20), zoom 2, rows doubled: (500 − 110) / 2, (350 − 70) / 2 / 2.
  const ImagePoint p = image_point_at(500, 350, 10, 20, 100, 50, 2.0, 2.0);
  EXPECT_EQ(p.x, 195);
  EXPECT_EQ(p.y, 70);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const double zoom : {0.0, -1.0, nan, 1e-9}) {
    const ImagePoint q = image_point_at(500, 350, 0, 0, 0, 0, zoom, zoom);
    EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y)) << zoom;
    EXPECT_EQ(q.x, 500 / min_zoom) << zoom;
  }
  EXPECT_EQ(floored_zoom(0.5), 0.5);
  EXPECT_EQ(floored_zoom(nan), min_zoom);
}

TEST(WindowLayout, LoadingPillFollowsItsAreasSize) {
  struct Case {
    double width, height;
    LoadingPill expected;
  };
  const double text = 52;  // the width of "Loading…"
  for (const Case& c : {
           // A large area: the full pill, 12 + 24 + 9 + text + 14 wide, 42 high, centred; 9 px above.
           Case{400,
                100,
                {.x = (400 - 111) / 2.0,
                .y = 29,
                .width = 111,
                .height = 42,
                .left_padding = 12,
                .right_padding = 14,
                .spacing = 9,
                .top_padding = 9,
                .text_shown = true}},
           // From 59 px the text shows 9 px right of the indicator.
           Case{59,
                42,
                {.x = 0,
                .y = 0,
                .width = 59,
                .height = 42,
                .left_padding = 12,
                .right_padding = 14,
                .spacing = 9,
                .top_padding = 9,
                .text_shown = true}},
           // Below it the text and the spacing go.
           Case{58,
                42,
                {.x = 0,
                .y = 0,
                .width = 58,
                .height = 42,
                .left_padding = 12,
                .right_padding = 14,
                .spacing = 0,
                .top_padding = 9,
                .text_shown = false}},
           // 50 px: paddings 12 and 13.
           Case{50,
                42,
                {.x = 0,
                .y = 0,
                .width = 50,
                .height = 42,
                .left_padding = 12,
                .right_padding = 13,
                .spacing = 0,
                .top_padding = 9,
                .text_shown = false}},
           // 30 px high: the pill is 30 high with 3 px above; at 24 or less no inset.
           Case{400,
                30,
                {.x = (400 - 111) / 2.0,
                .y = 0,
                .width = 111,
                .height = 30,
                .left_padding = 12,
                .right_padding = 14,
                .spacing = 9,
                .top_padding = 3,
                .text_shown = true}},
           Case{20,
                20,
                {.x = 0,
                .y = 0,
                .width = 20,
                .height = 20,
                .left_padding = 0,
                .right_padding = 0,
                .spacing = 0,
                .top_padding = 0,
                .text_shown = false}},
       }) {
    const LoadingPill p = loading_pill(c.width, c.height, text);
    const LoadingPill& e = c.expected;
    EXPECT_EQ(p.x, e.x) << c.width << "x" << c.height;
    EXPECT_EQ(p.y, e.y) << c.width << "x" << c.height;
    EXPECT_EQ(p.width, e.width) << c.width << "x" << c.height;
    EXPECT_EQ(p.height, e.height) << c.width << "x" << c.height;
    EXPECT_EQ(p.left_padding, e.left_padding) << c.width << "x" << c.height;
    EXPECT_EQ(p.right_padding, e.right_padding) << c.width << "x" << c.height;
    EXPECT_EQ(p.spacing, e.spacing) << c.width << "x" << c.height;
    EXPECT_EQ(p.top_padding, e.top_padding) << c.width << "x" << c.height;
    EXPECT_EQ(p.text_shown, e.text_shown) << c.width << "x" << c.height;
  }
}

TEST(WindowLayout, DraggedInspectorWidthClampsAndNeverTurnsNaN) {
  struct Case {
    double start, travel, width;
  };
  for (const Case& c : {Case{300, 0, 300}, Case{300, -37, 337}, Case{300, 25.5, 274.5}, Case{300, -500, 380},
                        Case{300, 500, 260}, Case{380, -1, 380}, Case{260, 1, 260}, Case{200, 0, 260},
                        Case{500, 0, 380}, Case{std::nan(""), 0, 380}})
    EXPECT_EQ(dragged_inspector_width(c.start, c.travel), c.width) << c.start << " " << c.travel;
}

}  // namespace
}  // namespace ui
