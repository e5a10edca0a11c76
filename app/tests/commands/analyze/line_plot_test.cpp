#include "app/commands/analyze/line_plot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace app {
namespace {

constexpr double plot_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double plot_inf = std::numeric_limits<double>::infinity();

bool plot_lit(const RgbaImage& p, int x, int y) {
  const std::uint8_t* px = p.pixels.get() + (std::size_t(y) * p.width + std::size_t(x)) * 4;
  return px[0] == 120 && px[1] == 200 && px[2] == 255 && px[3] == 255;
}

bool plot_background(const RgbaImage& p, int x, int y) {
  const std::uint8_t* px = p.pixels.get() + (std::size_t(y) * p.width + std::size_t(x)) * 4;
  return px[0] == 27 && px[1] == 27 && px[2] == 27 && px[3] == 255;
}

// Every pixel is either the background or the line; the lit ones, as (x, y).
std::vector<std::pair<int, int>> plot_lit_pixels(const RgbaImage& p) {
  std::vector<std::pair<int, int>> out;
  for (int y = 0; y < int(p.height); ++y)
    for (int x = 0; x < int(p.width); ++x) {
      if (plot_lit(p, x, y))
        out.emplace_back(x, y);
      else
        EXPECT_TRUE(plot_background(p, x, y)) << x << "," << y;
    }
  return out;
}

// Values 0 and 10: the line runs from the bottom-left corner of the plot area (6, 234) to its top-right
// corner (514, 6), one dot per column.
TEST(LinePlot, RisingPairSpansThePlotArea) {
  const std::vector<double> values = {0, 10};
  const LinePlot plot = render_line_plot(values);
  EXPECT_EQ(plot.text, "n=2   min=0.0   max=10.0   mean=5.0");
  ASSERT_EQ(plot.picture.width, 520u);
  ASSERT_EQ(plot.picture.height, 240u);
  const auto dots = plot_lit_pixels(plot.picture);
  ASSERT_EQ(dots.size(), 509u);
  EXPECT_TRUE(plot_lit(plot.picture, 6, 234));
  EXPECT_TRUE(plot_lit(plot.picture, 514, 6));
  // Halfway: 234 − 228·254/508 = 120 exactly.
  EXPECT_TRUE(plot_lit(plot.picture, 260, 120));
  EXPECT_FALSE(plot_lit(plot.picture, 260, 121));
  // Dot j at column 6 + j, row 234 − 228·j/508 truncated.
  for (const auto& [x, y] : dots) EXPECT_EQ(y, int(std::trunc(234.0 - 228.0 * (x - 6) / 508.0))) << x;
  EXPECT_FALSE(plot_lit(plot.picture, 5, 234));
  EXPECT_FALSE(plot_lit(plot.picture, 515, 6));
}

// Equal values lie on the bottom edge of the plot area.
TEST(LinePlot, EqualValuesDrawTheBottomLine) {
  const std::vector<double> values(5, 3.0);
  const LinePlot plot = render_line_plot(values);
  EXPECT_EQ(plot.text, "n=5   min=3.0   max=3.0   mean=3.0");
  const auto dots = plot_lit_pixels(plot.picture);
  ASSERT_EQ(dots.size(), 509u);
  for (const auto& [x, y] : dots) {
    EXPECT_EQ(y, 234);
    EXPECT_GE(x, 6);
    EXPECT_LE(x, 514);
  }
}

// A falling three-point profile: the middle value sits at x = 260 and the lowest at the right end.
TEST(LinePlot, ThreePointsMeetAtTheirPlaces) {
  const std::vector<double> values = {4, 2, 0};
  const LinePlot plot = render_line_plot(values);
  EXPECT_EQ(plot.text, "n=3   min=0.0   max=4.0   mean=2.0");
  EXPECT_TRUE(plot_lit(plot.picture, 6, 6));
  EXPECT_TRUE(plot_lit(plot.picture, 260, 120));
  EXPECT_TRUE(plot_lit(plot.picture, 514, 234));
}

struct PlotNoLineCase {
  const char* name;
  std::vector<double> values;
  const char* text;
};

// Lists that draw nothing: the picture stays the plain background.
TEST(LinePlot, ListsThatDrawNoLine) {
  const PlotNoLineCase cases[] = {
      {"empty", {}, "no data"},
      {"only NaN", {plot_nan, plot_nan}, "no data"},
      {"minimum -inf", {-plot_inf, 1.0}, "no data"},
      {"single value", {4.0}, "n=1   min=4.0   max=4.0   mean=4.0"},
  };
  for (const PlotNoLineCase& c : cases) {
    const LinePlot plot = render_line_plot(c.values);
    EXPECT_EQ(plot.text, c.text) << c.name;
    EXPECT_TRUE(plot_lit_pixels(plot.picture).empty()) << c.name;
  }
}

// NaN is left out of the range and its neighbours are not joined to it; the mean takes every value.
TEST(LinePlot, NaNValuesBreakTheLine) {
  const std::vector<double> values = {plot_nan, 1, 2};
  const LinePlot plot = render_line_plot(values);
  EXPECT_EQ(plot.text, "n=3   min=1.0   max=2.0   mean=nan");
  const auto dots = plot_lit_pixels(plot.picture);
  ASSERT_FALSE(dots.empty());
  for (const auto& [x, y] : dots) EXPECT_GE(x, 260);
  EXPECT_TRUE(plot_lit(plot.picture, 260, 234));
  EXPECT_TRUE(plot_lit(plot.picture, 514, 6));
}

// An infinite maximum: the finite values lie on the bottom line and the infinite one is not joined.
TEST(LinePlot, InfiniteMaximumIsNotJoined) {
  const std::vector<double> values = {0, 1, plot_inf};
  const LinePlot plot = render_line_plot(values);
  EXPECT_EQ(plot.text, "n=3   min=0.0   max=inf   mean=inf");
  const auto dots = plot_lit_pixels(plot.picture);
  ASSERT_FALSE(dots.empty());
  for (const auto& [x, y] : dots) {
    EXPECT_EQ(y, 234);
    EXPECT_LE(x, 260);
  }
}

}  // namespace
}  // namespace app
