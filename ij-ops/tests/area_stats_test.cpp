#include "ij-ops/area_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "ij-core/calibration.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-ops/feret.hpp"
#include "ij-ops/tests/measurement_values.hpp"

namespace ij::ops {
namespace {

using core::PlaneBuffer;
using core::RoiMask;
using core::RoiPoint;
using core::RoiShape;
using core::Samples;
using RC = ResultColumn;

using core::testing::plane_of;

using test::column;

MeasureOptions everything() {
  MeasureOptions o;
  o.mode = o.moments = o.ellipse = o.feret = o.shape = o.area_fraction = true;
  return o;
}

TEST(ExtendedMeasurements, OnePixelRegionOfEveryType) {
  const RoiMask one{{1}, 1, 0, 1, 1};
  const PlaneBuffer planes[] = {plane_of<std::uint8_t>(2, 1, {0, 77}),
                                plane_of<std::uint16_t>(2, 1, {0, 4077}), plane_of<float>(2, 1, {0, 7.25f}),
                                plane_of<core::Rgb8>(2, 1, {{0, 0, 0}, {10, 20, 31}})};
  const double modes[] = {77, 4077, 7.25, 20};  // RGB: the whole part of 61 / 3
  for (std::size_t k = 0; k < std::size(planes); ++k) {
    const Measurement m = extended_measurements(planes[k], one, nullptr, everything());
    ASSERT_EQ(m.size(), 17u);
    EXPECT_EQ(column(m, RC::Mode), modes[k]) << k;
    EXPECT_EQ(column(m, RC::XM), 1.5);
    EXPECT_EQ(column(m, RC::YM), 0.5);
    EXPECT_TRUE(std::isnan(column(m, RC::Skew)) && std::isnan(column(m, RC::Kurt)));
    EXPECT_DOUBLE_EQ(column(m, RC::Major), 1.1283791670955126);
    EXPECT_DOUBLE_EQ(column(m, RC::Minor), 1.1283791670955126);
    EXPECT_EQ(column(m, RC::Angle), 0.0);
    EXPECT_EQ(column(m, RC::AR), 1.0);
    EXPECT_EQ(column(m, RC::Round), 1.0);
    EXPECT_EQ(column(m, RC::Feret), std::sqrt(2.0));
    EXPECT_EQ(column(m, RC::MinFeret), 1.0);
    EXPECT_EQ(column(m, RC::FeretAngle), 135.0);
    EXPECT_EQ(column(m, RC::FeretX), 1.0);
    EXPECT_EQ(column(m, RC::FeretY), 0.0);
    EXPECT_EQ(column(m, RC::Solidity), 1.0);
    EXPECT_EQ(column(m, RC::AreaFraction), 100.0);
  }
}

TEST(ExtendedMeasurements, EmptyAndDegenerateRegions) {
  const PlaneBuffer zeros = plane_of<std::uint8_t>(3, 1, {0, 0, 0});
  const Measurement empty = extended_measurements(zeros, RoiMask{{0, 0}, 0, 0, 2, 1}, nullptr, everything());
  ASSERT_EQ(empty.size(), 17u);
  for (std::size_t k = 0; k < 16; ++k)
    EXPECT_TRUE(std::isnan(empty[k].second)) << column_header(empty[k].first);
  // A zero sum leaves the centre of mass undefined; equal values have no skewness or kurtosis.
  const Measurement flat = extended_measurements(zeros, RoiMask::full(3, 1), nullptr, everything());
  EXPECT_TRUE(std::isnan(column(flat, RC::XM)) && std::isnan(column(flat, RC::YM)));
  const Measurement same = extended_measurements(plane_of<std::uint16_t>(3, 1, {9, 9, 9}),
                                                 RoiMask::full(3, 1), nullptr, everything());
  EXPECT_TRUE(std::isnan(column(same, RC::Skew)) && std::isnan(column(same, RC::Kurt)));
  EXPECT_EQ(column(same, RC::Mode), 9.0);
  // Nothing asked: nothing computed. Shape alone still brings the Feret block.
  EXPECT_TRUE(extended_measurements(zeros, RoiMask::full(3, 1), nullptr, {}).empty());
  MeasureOptions shape;
  shape.shape = true;
  const Measurement s = extended_measurements(zeros, RoiMask::full(3, 1), nullptr, shape);
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].first, RC::Feret);
}

TEST(ExtendedMeasurements, FloatModeBins) {
  // 0 … 256 gives bins exactly 1 wide: the start of the fullest bin.
  const PlaneBuffer exact = plane_of<float>(5, 1, {0, 3.5f, 3.25f, 100, 256});
  MeasureOptions mode;
  mode.mode = true;
  EXPECT_EQ(column(extended_measurements(exact, RoiMask::full(5, 1), nullptr, mode), RC::Mode), 3.0);
  // 0 … 255: bins 255/256 wide, the centre of the fullest one (bin 3 holds 3.5 and 3.25).
  const PlaneBuffer narrow = plane_of<float>(5, 1, {0, 3.5f, 3.25f, 100, 255});
  const double w = 255.0 / 256.0;
  EXPECT_DOUBLE_EQ(column(extended_measurements(narrow, RoiMask::full(5, 1), nullptr, mode), RC::Mode),
                   3 * w + w / 2);
  // All equal: the bin width is 0 and the mode is the value.
  EXPECT_EQ(
      column(extended_measurements(plane_of<float>(2, 1, {-4.5f, -4.5f}), RoiMask::full(2, 1), nullptr, mode),
             RC::Mode),
      -4.5);
  // Ties go to the lowest bin; on 16-bit planes small and large regions agree.
  EXPECT_EQ(column(extended_measurements(plane_of<std::uint16_t>(4, 1, {900, 7, 900, 7}), RoiMask::full(4, 1),
                                         nullptr, mode),
                   RC::Mode),
            7.0);
  EXPECT_EQ(column(extended_measurements(plane_of<std::uint16_t>(5, 1, {60000, 3, 9, 60000, 3}),
                                         RoiMask::full(5, 1), nullptr, mode),
                   RC::Mode),
            3.0);
  std::vector<std::uint16_t> v(256 * 256);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::uint16_t(k % 1000 == 0 ? 5000 : (k * 13) % 60000);
  const PlaneBuffer big = plane_of<std::uint16_t>(256, 256, v);
  EXPECT_EQ(column(extended_measurements(big, RoiMask::full(256, 256), nullptr, mode), RC::Mode), 5000.0);
}

// A region of many pixels reaches the analytic values of its shape.
TEST(ShapeDescriptors, PolygonsWithKnownValues) {
  struct Case {
    const char* name;
    RoiShape shape;
    double major, minor, angle, feret, min_feret, solidity, tolerance;
  };
  const double c30 = std::cos(std::numbers::pi / 6), s30 = std::sin(std::numbers::pi / 6);
  // A 400 × 100 rectangle turned 30° counter-clockwise on screen (y downward) about (300, 300).
  std::vector<RoiPoint> turned;
  for (const auto& [u, v] : {std::pair{-200.0, -50.0}, {200.0, -50.0}, {200.0, 50.0}, {-200.0, 50.0}})
    turned.push_back({300 + u * c30 + v * s30, 300 - u * s30 + v * c30});
  // A 141.42 square standing on a corner: a diamond.
  const std::vector<RoiPoint> diamond = {{300, 200}, {400, 300}, {300, 400}, {200, 300}};
  // A circle of radius 200 as a 720-gon.
  std::vector<RoiPoint> circle;
  for (int k = 0; k < 720; ++k)
    circle.push_back(
        {300 + 200 * std::cos(k * std::numbers::pi / 360), 300 + 200 * std::sin(k * std::numbers::pi / 360)});
  // The ellipse of an a × b rectangle has the axis ratio a / b and the area a·b. The hull of the pixel
  // squares is the shape grown by one pixel square: a turned rectangle's widths gain |cos| + |sin|, and
  // its hull area is a·b + (a + b)(|cos| + |sin|) + 1.
  const double rect_major = std::sqrt(4 * 400 * 100 * 4 / std::numbers::pi);
  const double grow = c30 + s30;
  const Case cases[] = {
      {"turned rectangle", RoiShape{RoiShape::Polygon{turned, false}}, rect_major, rect_major / 4, 30,
       std::hypot(400, 100), 100 + grow, 40000 / (40000 + 500 * grow + 1), 0.005},
      {"diamond", RoiShape{RoiShape::Polygon{diamond, false}}, std::sqrt(4 * 20000 / std::numbers::pi),
       std::sqrt(4 * 20000 / std::numbers::pi), 0, 201, std::sqrt(20000.0) + std::sqrt(2.0), 1, 0.01},
      {"circle", RoiShape{RoiShape::Polygon{circle, true}}, 400, 400, 0, 400, 400, 1, 0.01},
  };
  const PlaneBuffer plane = *PlaneBuffer::zeros(core::PixelType::U8, 600, 600);
  MeasureOptions o;
  o.ellipse = o.feret = o.shape = true;
  for (const Case& c : cases) {
    const RoiMask mask = *core::to_mask(c.shape, 600, 600);
    const Measurement m = extended_measurements(plane, mask, nullptr, o);
    const auto near = [&](RC col, double expected) {
      EXPECT_NEAR(column(m, col), expected, std::max(1.0, std::fabs(expected)) * c.tolerance)
          << c.name << " " << column_header(col);
    };
    near(RC::Major, c.major);
    near(RC::Minor, c.minor);
    near(RC::Feret, c.feret);
    near(RC::MinFeret, c.min_feret);
    near(RC::Solidity, c.solidity);
    if (std::string_view(c.name) == "turned rectangle") {
      near(RC::Angle, c.angle);
      near(RC::AR, 4);
    } else {
      near(RC::AR, 1);
      near(RC::Round, 1);
    }
  }
}

// Sums of the moment block, worked by hand for a 2 × 2 mask whose diagonal is set at (1, 2) and (2, 3).
TEST(MomentSums, AreRelativeToTheMaskOrigin) {
  const PlaneBuffer plane = *PlaneBuffer::zeros(core::PixelType::U8, 4, 4);
  const RoiMask mask{{1, 0, 0, 1}, 1, 2, 2, 2};
  const MomentSums s = moment_sums(plane, mask, 1.0, nullptr);
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.sum_x, 2.0);
  EXPECT_EQ(s.sum_y, 2.0);
  EXPECT_EQ(s.sum_xx, 2.5);
  EXPECT_EQ(s.sum_xy, 2.5);
  EXPECT_EQ(s.sum_d2, 2.0);
  EXPECT_EQ(s.sum_d3, -2.0);
  EXPECT_EQ(s.sum_d4, 2.0);
  EXPECT_TRUE(s.histogram.empty());
}

}  // namespace
}  // namespace ij::ops
