/*
 * Checks Feret diameters, hull and solidity of small masks against values worked out by hand.
 * Pixels count as unit squares, so lengths run between pixel corners and not centres. The last
 * tests look at the two steps underneath, the corner points taken from each mask row and the
 * convex hull of a point set.
 */
#include "ij-ops/feret.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "ij-core/calibration.hpp"

namespace ij::ops {
namespace {

using core::RoiMask;
using core::RoiPoint;

TEST(Feret, WorkedRegions) {
  struct Case {
    const char* name;
    RoiMask mask;
    double feret, min_feret, angle, x, y, solidity;
  };
  // Masks list samples, x, y, width and height. The bar's Feret is its diagonal √(3² + 1²), at
  // 180° − atan(1/3) ≈ 161.57°. The diagonal pair covers 2 pixels of a hull with area 4 − 2 · ½ =
  // 3, hence solidity 2/3.
  const Case cases[] = {
      {"one pixel", {{1}, 5, 7, 1, 1}, std::sqrt(2.0), 1, 135, 5, 7, 1},
      {"bar of 3 × 1", {{1, 1, 1}, 0, 0, 3, 1}, std::sqrt(10.0), 1, 161.56505117707798, 0, 0, 1},
      {"diagonal pair", {{1, 0, 0, 1}, 0, 0, 2, 2}, 2 * std::sqrt(2.0), std::sqrt(2.0), 135, 0, 0, 2.0 / 3.0},
      // A gap inside a row does not change the span; the hull is the 3 × 1 bar's.
      {"row with a gap", {{1, 0, 1}, 2, 1, 3, 1}, std::sqrt(10.0), 1, 161.56505117707798, 2, 1, 2.0 / 3.0},
  };
  for (const Case& c : cases) {
    const FeretDiameters f = feret_diameters(c.mask, nullptr);
    EXPECT_DOUBLE_EQ(f.feret, c.feret) << c.name;
    EXPECT_DOUBLE_EQ(f.min_feret, c.min_feret) << c.name;
    EXPECT_DOUBLE_EQ(f.angle, c.angle) << c.name;
    EXPECT_EQ(f.x, c.x) << c.name;
    EXPECT_EQ(f.y, c.y) << c.name;
    EXPECT_DOUBLE_EQ(f.solidity, c.solidity) << c.name;
  }
}

TEST(Feret, CalibratedAndEmpty) {
  const core::Calibration cal{"mm", 2.0, 0.5, 1.0};
  // 1 × 4 pixels calibrated to 2 × 2: Feret along the diagonal.
  const FeretDiameters f = feret_diameters(RoiMask{{1, 1, 1, 1}, 3, 4, 1, 4}, &cal);
  EXPECT_DOUBLE_EQ(f.feret, std::sqrt(8.0));
  EXPECT_DOUBLE_EQ(f.min_feret, 2.0);
  // The mask starts at pixel (3, 4), and pixels are 2 wide and 0.5 high: 3 · 2 = 6 and 4 · 0.5 =
  // 2.
  EXPECT_EQ(f.x, 6.0);
  EXPECT_EQ(f.y, 2.0);
  EXPECT_DOUBLE_EQ(f.solidity, 1.0);
  // A mask without foreground gives NaN in every field. NaN never equals itself, so isnan is
  // needed.
  const FeretDiameters none = feret_diameters(RoiMask{{0, 0}, 0, 0, 2, 1}, nullptr);
  EXPECT_TRUE(std::isnan(none.feret) && std::isnan(none.min_feret) && std::isnan(none.angle) &&
              std::isnan(none.x) && std::isnan(none.y) && std::isnan(none.solidity));
  const Measurement block = feret_block(RoiMask{{1}, 0, 0, 1, 1}, nullptr);
  ASSERT_EQ(block.size(), 6u);
  const ResultColumn order[] = {ResultColumn::Feret,  ResultColumn::MinFeret, ResultColumn::FeretAngle,
                                ResultColumn::FeretX, ResultColumn::FeretY,   ResultColumn::Solidity};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_EQ(block[k].first, order[k]);
}

TEST(ConvexHull, DropsInnerAndCollinearPoints) {
  const std::vector<RoiPoint> hull =
      convex_hull({{0, 0}, {2, 0}, {1, 0}, {2, 2}, {1, 1}, {0, 2}, {0, 1}, {2, 2}, {1, 2}});
  // Compares the whole sequence, so the starting point and the direction of travel are checked as
  // well as the corners.
  EXPECT_EQ(hull, (std::vector<RoiPoint>{{0, 0}, {2, 0}, {2, 2}, {0, 2}}));
  EXPECT_EQ(convex_hull({{1, 1}, {0, 0}, {1, 1}}), (std::vector<RoiPoint>{{0, 0}, {1, 1}}));
  // Points on one line leave only the two ends.
  EXPECT_EQ(convex_hull({{0, 0}, {1, 1}, {2, 2}}).size(), 2u);
}

TEST(Feret, PointsAreTheOuterCornersOfEachRow) {
  // Row 0 spans x = 1 to 3 and row 2 spans 0 to 3 despite its gap; each gives its ends at its top
  // and bottom edge. The empty row 1 gives none.
  const RoiMask mask{{0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0}, 0, 0, 4, 3};
  EXPECT_EQ(feret_points(mask, 1, 1),
            (std::vector<RoiPoint>{{1, 0}, {3, 0}, {1, 1}, {3, 1}, {0, 2}, {3, 2}, {0, 3}, {3, 3}}));
}

}  // namespace
}  // namespace ij::ops
