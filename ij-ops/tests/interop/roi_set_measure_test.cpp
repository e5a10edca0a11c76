// Regions saved as a ROI set (tests/data/measured_regions.zip, written by the file layer's own ROI-set
// writer) are read back with its reader and measured on a 12 × 10 16-bit plane whose pixel (x, y) holds
// 3x + 5y + (x·y mod 4), calibrated to 0.5 × 0.25 mm. The expected values were worked out from the column
// definitions alone: pixel centres tested against each shape, plain sums, sorted medians, and the Feret
// diameters from the convex hull of the pixel corners.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ij-core/calibration.hpp"
#include "ij-io/roi/roi.hpp"
#include "ij-ops/area_stats.hpp"

namespace ij::ops {
namespace {

using RC = ResultColumn;

core::PlaneBuffer test_plane() {
  core::Samples<std::uint16_t> v(12 * 10);
  for (std::uint64_t y = 0; y < 10; ++y)
    for (std::uint64_t x = 0; x < 12; ++x) v[y * 12 + x] = std::uint16_t(3 * x + 5 * y + (x * y) % 4);
  return *core::PlaneBuffer::from_samples<std::uint16_t>(12, 10, std::move(v));
}

struct AreaCase {
  const char* name;
  std::vector<double> values;  // in the order of `area_columns`
  // Both ends of each diameter of the greatest length: (FeretAngle, FeretX, FeretY) of each.
  std::vector<std::array<double, 3>> diameters;
};

const RC area_columns[] = {
    RC::Area,       RC::Mean,   RC::StdDev,    RC::Min,      RC::Max,         RC::Median, RC::X,
    RC::Y,          RC::IntDen, RC::RawIntDen, RC::BX,       RC::BY,          RC::Width,  RC::Height,
    RC::Perim,      RC::Circ,   RC::Mode,      RC::XM,       RC::YM,          RC::Skew,   RC::Kurt,
    RC::Major,      RC::Minor,  RC::Angle,     RC::AR,       RC::Round,       RC::Feret,  RC::MinFeret,
    RC::FeretAngle, RC::FeretX, RC::FeretY,    RC::Solidity, RC::AreaFraction};

// One region's values per block, in column order.
// clang-format off
const AreaCase area_cases[] = {
    // cell: Rect (1, 2) 4 × 3, 12 pixels
    {"cell",
     {1.5, 23.333333333333332, 4.923659639173309, 15.0, 32.0, 23.0, 1.5, 0.875, 35.0, 280.0, 0.5, 0.5, 2.0, 0.75,
      5.5, 0.6231258155880581, 21.0, 1.5678571428571428, 0.9071428571428571, -0.07566042558696005,
      -0.5212499999999989, 2.256758334191025, 0.8462843753216345, 0.0, 2.6666666666666665, 0.375,
      2.1360009363293826, 0.75, 0, 0, 0, 1.0, 100.0},
     {{159.44395478041653, 0.5, 0.5}, {20.556045219583467, 0.5, 1.25}}},
    // nucleus: Oval in (5, 1) 6 × 5, 26 pixels
    {"nucleus",
     {3.25, 38.61538461538461, 7.9351215394695656, 25.0, 53.0, 39.0, 4.0, 0.875, 125.5, 1004.0, 2.5, 0.25, 3.0,
      1.25, 6.961993642595326, 0.8426087801788287, 33.0, 4.088147410358566, 0.9282868525896414,
      0.06284921061462657, -1.0787751338608094, 3.1296785025773812, 1.3221896488669658, 0.0,
      2.3670420542615207, 0.42246820169487187, 3.092329219213245, 1.25, 0, 0, 0, 0.9285714285714286, 100.0},
     {{14.036243467926479, 2.5, 1.25}, {165.96375653207352, 2.5, 0.5}}},
    // wedge: triangle (0.25, 5.25), (6.75, 5.5), (1.125, 9.375), 15 pixels
    {"wedge",
     {1.875, 38.2, 5.857839679803956, 25.0, 45.0, 41.0, 1.5166666666666666, 1.5916666666666666, 71.625, 573.0,
      0.0, 1.25, 3.5, 1.25, 7.3454815862729586, 0.4366873257696932, 41.0, 1.5868237347294938, 1.6110383944153577,
      -0.8442905738543921, -0.13251758699556904, 2.901775055780314, 0.8227116507955702, 6.013438151479264,
      3.527086377073023, 0.28352013336000487, 3.5089172119045497, 1.0, 0, 0, 0, 0.7692307692307693, 100.0},
     {{175.91438322002512, 0.0, 1.25}, {4.085616779974877, 0.0, 1.5}}},
    // ring: square (6, 5)–(11, 10) with the hole (8, 6)–(10, 8), 21 pixels
    {"ring",
     {2.625, 60.285714285714285, 8.984112962017214, 45.0, 77.0, 60.0, 4.2023809523809526, 1.8988095238095237,
      158.25, 1266.0, 3.0, 1.25, 2.5, 1.25, 10.5, 0.2991993003418851, 49.0, 4.259478672985782, 1.9458925750394944,
      0.02980460968430756, -1.0186927715561123, 2.5860631671502823, 1.2924099640662705, 179.08277363860526,
      2.000961954064351, 0.4997596270977574, 2.7950849718747373, 1.25, 0, 0, 0, 0.84, 100.0},
     {{153.43494882292202, 3.0, 1.25}, {26.56505117707799, 3.0, 2.5}}},
};
// clang-format on

TEST(RoiSetMeasurement, SavedRegionsMeasureAsWorkedByHand) {
  io::RoiSetLimits limits = io::default_roi_set_limits();
  const auto set = io::read_roi_set(std::string(QV_TEST_DATA_DIR) + "/measured_regions.zip", limits);
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->records.size(), 6u);
  const core::PlaneBuffer plane = test_plane();
  const core::Calibration cal{"mm", 0.5, 0.25, 1.0};
  MeasureOptions all;
  all.mode = all.moments = all.ellipse = all.feret = all.shape = all.area_fraction = true;

  for (std::size_t k = 0; k < std::size(area_cases); ++k) {
    const AreaCase& c = area_cases[k];
    ASSERT_EQ(set->records[k].name, c.name);
    const auto rows = measure_roi(plane, &set->records[k].shape, &cal, {}, 0, all);
    ASSERT_EQ(rows.size(), 1u);
    const Measurement& row = rows[0];
    ASSERT_EQ(row.size(), std::size(area_columns)) << c.name;
    for (std::size_t i = 0; i < row.size(); ++i) {
      EXPECT_EQ(row[i].first, area_columns[i]) << c.name << " pair " << i;
      if (row[i].first == RC::FeretAngle || row[i].first == RC::FeretX || row[i].first == RC::FeretY)
        continue;
      EXPECT_NEAR(row[i].second, c.values[i], 1e-12 * std::max(1.0, std::fabs(c.values[i])))
          << c.name << ": " << column_header(area_columns[i]);
    }
    // Of the diameters of equal length the calipers meet one first; it must be one of them, whole.
    const double angle = row[28].second, x = row[29].second, y = row[30].second;
    bool found = false;
    for (const auto& d : c.diameters)
      found |= std::fabs(d[0] - angle) < 1e-9 && std::fabs(d[1] - x) < 1e-12 && std::fabs(d[2] - y) < 1e-12;
    EXPECT_TRUE(found) << c.name << ": FeretAngle " << angle << " at (" << x << ", " << y << ")";
  }

  // profile: the thin line (0.5, 0.5)–(8.5, 3.5), 10 samples rounded to single precision.
  ASSERT_EQ(set->records[4].name, "profile");
  const auto line = measure_roi(plane, &set->records[4].shape, &cal, {}, 0, all);
  ASSERT_EQ(line.size(), 1u);
  const std::pair<RC, double> expected_line[] = {{RC::Length, 4.0697051490249265},
                                                 {RC::Angle, -20.556045219583467},
                                                 {RC::Mean, 24.625926113128664},
                                                 {RC::StdDev, 13.04392731657364},
                                                 {RC::Min, 4.25},
                                                 {RC::Max, 43.75}};
  ASSERT_EQ(line[0].size(), std::size(expected_line));
  for (std::size_t i = 0; i < line[0].size(); ++i) {
    EXPECT_EQ(line[0][i].first, expected_line[i].first);
    EXPECT_NEAR(line[0][i].second, expected_line[i].second, 1e-12 * std::fabs(expected_line[i].second))
        << column_header(expected_line[i].first);
  }

  // spots: one row per point, the point's own calibrated coordinates and the pixel under it.
  ASSERT_EQ(set->records[5].name, "spots");
  const auto points = measure_roi(plane, &set->records[5].shape, &cal, {}, 0, all);
  const double expected_points[][3] = {{1.0, 0.75, 23.0}, {3.75, 2.0625, 61.0}, {5.875, 0.03125, 33.0}};
  ASSERT_EQ(points.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(points[i], (Measurement{{RC::X, expected_points[i][0]},
                                      {RC::Y, expected_points[i][1]},
                                      {RC::Value, expected_points[i][2]}}));
}

}  // namespace
}  // namespace ij::ops
