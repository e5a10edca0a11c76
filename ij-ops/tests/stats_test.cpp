/*
 * Checks region measurement on image planes: pixel statistics, medians, area fraction, threshold
 * masks, line profiles, line bands and slice means. Small planes with hand-worked values fix exact
 * results and the order of the columns, while larger generated planes are compared with sorted
 * copies, with a single-thread run or with a plain evaluation of the column definitions. Typically
 * a test builds a plane, turns a shape into a mask or passes the shape to the measuring call, then
 * reads the resulting row by column. Tests build their own data and random generators have fixed
 * seeds, so no order of running matters.
 */
#include "ij-ops/stats.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <random>

#include "ij-core/calibration.hpp"
#include "ij-core/stack.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-ops/area_stats.hpp"
#include "ij-ops/tests/measurement_values.hpp"

namespace ij::ops {
namespace {

using core::PlaneBuffer;
using core::RoiMask;
using core::RoiPoint;
using core::RoiShape;
using core::Samples;
using core::SelRect;
using RC = ResultColumn;

constexpr double inf = std::numeric_limits<double>::infinity();

using core::testing::plane_of;

using test::column;

// The statistics passed in are default ones, so only the Median of the returned row, which is
// worked out from the pixels under the mask, means anything here. The false flag leaves out the
// perimeter columns.
double median_of(const PlaneBuffer& plane, const RoiMask& mask) {
  return column(mask_pixel_statistics(plane, mask, nullptr, BasicStats{}, false, 0), ResultColumn::Median);
}

TEST(MaskPixelStatistics, MedianByPixelType) {
  const RoiMask all = RoiMask::full(4, 1);
  // Sorted, the values are 10, 20, 30, 40. Integer planes take the element at index 4 / 2 = 2,
  // which is 30, while the float plane below averages 20 and 30 to 25.
  EXPECT_EQ(median_of(plane_of<std::uint8_t>(4, 1, {40, 10, 30, 20}), all), 30.0);
  EXPECT_EQ(median_of(plane_of<std::uint16_t>(4, 1, {40000, 10, 30, 20}), all), 30.0);
  EXPECT_EQ(median_of(plane_of<float>(4, 1, {40, 10, 30, 20}), all), 25.0);
  EXPECT_EQ(median_of(plane_of<float>(3, 1, {-1.5f, 7, 2}), RoiMask::full(3, 1)), 2.0);
  // The three pixels count as their channel means 1, 60 and 255, so the middle one is 60.
  EXPECT_EQ(
      median_of(plane_of<core::Rgb8>(3, 1, {{0, 0, 3}, {30, 60, 90}, {255, 255, 255}}), RoiMask::full(3, 1)),
      60.0);
  // NaN pixels are not counted; all-NaN gives NaN.
  EXPECT_EQ(median_of(plane_of<float>(3, 1, {NAN, 4, NAN}), RoiMask::full(3, 1)), 4.0);
  EXPECT_TRUE(std::isnan(median_of(plane_of<float>(2, 1, {NAN, NAN}), RoiMask::full(2, 1))));
  // Only masked pixels count; the mask sits at its own position in the plane.
  RoiMask part{{1, 0, 1, 1}, 1, 0, 2, 2};
  // The 2 × 2 mask starts at column 1, row 0 and leaves out its top right pixel, so 5, 7 and 8
  // remain. Reading the mask from the plane's origin would pick up a 99 instead.
  EXPECT_EQ(median_of(plane_of<std::uint8_t>(3, 2, {99, 5, 99, 99, 7, 8}), part), 7.0);
  RoiMask none{{0, 0}, 0, 0, 2, 1};
  // A mask without a set pixel has no median on integer planes either; the result is NaN, not 0.
  EXPECT_TRUE(std::isnan(median_of(plane_of<std::uint8_t>(2, 1, {1, 2}), none)));
  EXPECT_TRUE(std::isnan(median_of(plane_of<float>(2, 1, {1, 2}), none)));
}

TEST(MaskPixelStatistics, HistogramMedianOfALargeMaskIsDeterministic) {
  std::vector<std::uint16_t> v(512 * 512);
  // 7919 is odd, so the products modulo 65536 run through every 16-bit value once per 65536 steps.
  // The 262144 pixels hold each value four times, and the element at index 131072 is 32768.
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<std::uint16_t>((k * 7919) % 65536);
  const PlaneBuffer plane = plane_of<std::uint16_t>(512, 512, v);
  std::vector<std::uint16_t> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(histogram_median(plane, RoiMask::full(512, 512), 65536), double(sorted[sorted.size() / 2]));
}

TEST(MaskPixelStatistics, CalibratedAreaAndBounds) {
  const core::Calibration cal{"mm", 0.5, 2.0, 1.0};
  RoiMask mask{std::vector<std::uint8_t>(15, 1), 4, 6, 3, 5};
  // These statistics are made up and do not match the zero plane or the 15 mask pixels. The row
  // therefore shows its sources: Area follows the count of 10, the bounds follow the mask, and
  // only Median, which is 0, is read from the plane.
  BasicStats stats;
  stats.count = 10;
  stats.mean = 3.0;
  stats.std_dev = 0.5;
  stats.min = 1.0;
  stats.max = 9.0;
  stats.sum = 30.0;
  stats.x_centroid = 5.5;
  stats.y_centroid = 8.5;
  const auto plane = *PlaneBuffer::zeros(core::PixelType::U8, 10, 12);
  const Measurement row = mask_pixel_statistics(plane, mask, &cal, stats, true, 20.0);
  const ResultColumn order[] = {
      ResultColumn::Area,   ResultColumn::Mean,      ResultColumn::StdDev, ResultColumn::Min,
      ResultColumn::Max,    ResultColumn::Median,    ResultColumn::X,      ResultColumn::Y,
      ResultColumn::IntDen, ResultColumn::RawIntDen, ResultColumn::BX,     ResultColumn::BY,
      ResultColumn::Width,  ResultColumn::Height,    ResultColumn::Perim,  ResultColumn::Circ};
  ASSERT_EQ(row.size(), std::size(order));
  // A measurement row is an ordered list of column and value pairs, so the position of a column is
  // part of the result and is checked along with its presence.
  for (std::size_t k = 0; k < row.size(); ++k) EXPECT_EQ(row[k].first, order[k]) << k;
  // 10 pixels of 0.5 × 2.0 give an area of 10, and IntDen is that area times the mean of 3.
  // RawIntDen is the plain sum, which happens to be 30 as well.
  EXPECT_EQ(column(row, ResultColumn::Area), 10.0);
  EXPECT_EQ(column(row, ResultColumn::IntDen), 30.0);
  EXPECT_EQ(column(row, ResultColumn::RawIntDen), 30.0);
  // Centroids and bounds arrive in pixels and are scaled per axis: 5.5 × 0.5 = 2.75 and 8.5 × 2 =
  // 17, while the mask corner (4, 6) becomes (2, 12).
  EXPECT_EQ(column(row, ResultColumn::X), 2.75);
  EXPECT_EQ(column(row, ResultColumn::Y), 17.0);
  EXPECT_EQ(column(row, ResultColumn::BX), 2.0);
  EXPECT_EQ(column(row, ResultColumn::BY), 12.0);
  EXPECT_EQ(column(row, ResultColumn::Width), 1.5);
  EXPECT_EQ(column(row, ResultColumn::Height), 10.0);
  EXPECT_EQ(column(row, ResultColumn::Median), 0.0);
  EXPECT_EQ(column(row, ResultColumn::Perim), 20.0);
  EXPECT_DOUBLE_EQ(column(row, ResultColumn::Circ), 4 * std::numbers::pi * 10.0 / 400.0);

  // Without the perimeter flag both Perim and Circ are left out, which takes the row from 16
  // columns to 14.
  EXPECT_EQ(mask_pixel_statistics(plane, mask, &cal, stats, false, 20.0).size(), 14u);
  // A perimeter of 0 gives a circularity of 0 instead of a division by zero. In the next check 4π
  // · 10 / 1 is about 126 and is capped at 1.
  EXPECT_EQ(column(mask_pixel_statistics(plane, mask, &cal, stats, true, 0.0), ResultColumn::Circ), 0.0);
  EXPECT_EQ(column(mask_pixel_statistics(plane, mask, &cal, stats, true, 1.0), ResultColumn::Circ), 1.0);
}

}  // namespace
}  // namespace ij::ops

namespace ij::ops {
namespace {

// Keeps the order of the row, so comparing the result with a list checks the sequence of columns
// as well as which ones are there.
std::vector<ResultColumn> columns_of(const Measurement& m) {
  std::vector<ResultColumn> out;
  for (const auto& [c, v] : m) out.push_back(c);
  return out;
}

// 4 × 3, values 1 … 12 row by row.
PlaneBuffer twelve() { return plane_of<std::uint8_t>(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}); }

RoiShape rect(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
  return RoiShape{RoiShape::Rect{SelRect{x, y, w, h}}};
}

TEST(ResultColumns, HeadersAndIntensityFlagsInTagOrder) {
  const char* headers[] = {"Area",     "Mean",   "StdDev", "Mode",       "Min",       "Max",   "X",
                           "Y",        "XM",     "YM",     "Perim.",     "BX",        "BY",    "Width",
                           "Height",   "Major",  "Minor",  "Angle",      "Circ.",     "Feret", "IntDen",
                           "Median",   "Skew",   "Kurt",   "%Area",      "RawIntDen", "Ch",    "Slice",
                           "Frame",    "FeretX", "FeretY", "FeretAngle", "MinFeret",  "AR",    "Round",
                           "Solidity", "Length", "Value",  "ROI",        "Point"};
  // Stops the test when a column is added without extending the table, before the loop below could
  // read past the end of `headers`.
  ASSERT_EQ(std::size(headers), std::size_t{result_column_count});
  // Tags are positions in the table above: 1 is Mean, 8 and 9 are XM and YM, 37 is Value. %Area,
  // tag 24, does not count as an intensity column although it depends on pixel values.
  const std::vector<int> intensity = {1, 2, 3, 4, 5, 8, 9, 20, 21, 22, 23, 25, 37};
  for (std::uint8_t tag = 0; tag < result_column_count; ++tag) {
    EXPECT_EQ(column_header(ResultColumn{tag}), headers[tag]) << int(tag);
    EXPECT_EQ(is_intensity_column(ResultColumn{tag}),
              std::find(intensity.begin(), intensity.end(), tag) != intensity.end())
        << int(tag);
  }
}

TEST(PlaneStatistics, WorkedValuesAndEmptyRegions) {
  // The rectangle covers 2, 3, 6 and 7. The squared distances from the mean 4.5 add up to 17, and
  // dividing by n − 1 = 3 before the root gives 2.3804…. Centroids use pixel centres: columns 1.5
  // and 2.5 average to 2.
  const BasicStats s = plane_statistics(twelve(), *core::to_mask(rect(1, 0, 2, 2), 4, 3));
  EXPECT_EQ(s.count, 4u);
  EXPECT_EQ(s.mean, 4.5);
  EXPECT_DOUBLE_EQ(s.std_dev, 2.3804761428476167);
  EXPECT_EQ(s.min, 2.0);
  EXPECT_EQ(s.max, 7.0);
  EXPECT_EQ(s.sum, 18.0);
  EXPECT_EQ(s.x_centroid, 2.0);
  EXPECT_EQ(s.y_centroid, 1.0);

  const BasicStats one = plane_statistics(twelve(), *core::to_mask(rect(3, 2, 1, 1), 4, 3));
  EXPECT_EQ(one.mean, 12.0);
  // With one pixel the divisor n − 1 would be 0, so the deviation is defined as 0 rather than NaN.
  EXPECT_EQ(one.std_dev, 0.0);

  const BasicStats none = plane_statistics(twelve(), RoiMask{{0, 0}, 1, 1, 2, 1});
  EXPECT_EQ(none.count, 0u);
  EXPECT_TRUE(std::isnan(none.mean) && std::isnan(none.std_dev) && std::isnan(none.x_centroid) &&
              std::isnan(none.y_centroid));
  // An empty region keeps the starting values of a minimum and maximum search, so min is greater
  // than max. Callers must look at the count before using them as a range.
  EXPECT_EQ(none.min, inf);
  EXPECT_EQ(none.max, -inf);

  // Float NaN pixels are skipped, infinities counted; RGB reads (r + g + b) / 3.
  const BasicStats f = plane_statistics(plane_of<float>(3, 1, {NAN, 2.0f, 4.0f}), RoiMask::full(3, 1));
  EXPECT_EQ(f.count, 2u);
  EXPECT_EQ(f.mean, 3.0);
  // The skipped NaN pixel is left out of the centroid too: the centres 1.5 and 2.5 average to 2,
  // where all three pixels would give 1.5.
  EXPECT_EQ(f.x_centroid, 2.0);
  const BasicStats i = plane_statistics(plane_of<float>(2, 1, {INFINITY, 1.0f}), RoiMask::full(2, 1));
  EXPECT_EQ(i.count, 2u);
  EXPECT_EQ(i.max, inf);
  EXPECT_EQ(i.std_dev, 0.0);  // the variance is NaN, which counts as 0
  EXPECT_EQ(plane_statistics(plane_of<core::Rgb8>(1, 1, {{10, 20, 60}}), RoiMask::full(1, 1)).mean, 30.0);
}

TEST(PlaneStatistics, SameResultOnOneThreadAndOnThePool) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  std::vector<float> v(1500 * 700);
  for (float& x : v) x = dist(rng);
  const PlaneBuffer plane = plane_of<float>(1500, 700, v);
  const RoiMask mask = *core::to_mask(RoiShape{RoiShape::Oval{SelRect{3, 5, 1400, 690}}}, 1500, 700);
  const BasicStats pooled = plane_statistics(plane, mask);
  // Both runs get the same mean, so a difference in the fourth-power sum can only come from how
  // that sum is formed.
  const MomentSums pooled_moments = moment_sums(plane, mask, pooled.mean, nullptr);
  // An arena of one slot keeps parallel work started inside `execute` on a single thread.
  tbb::task_arena single(1);
  single.execute([&] {
    const BasicStats s = plane_statistics(plane, mask);
    // Compared exactly, not within a tolerance. Floating-point addition depends on grouping, so
    // this holds only while partial sums are split and joined the same way whatever the number of
    // threads.
    EXPECT_EQ(s.sum, pooled.sum);
    EXPECT_EQ(s.std_dev, pooled.std_dev);
    EXPECT_EQ(s.x_centroid, pooled.x_centroid);
    EXPECT_EQ(moment_sums(plane, mask, pooled.mean, nullptr).sum_d4, pooled_moments.sum_d4);
  });
}

TEST(HistogramMedian, EvenCountsTakeTheUpperMiddleValue) {
  const RoiMask all = RoiMask::full(4, 1);
  EXPECT_EQ(histogram_median(plane_of<std::uint16_t>(4, 1, {4, 1, 3, 2}), all, 65536), 3.0);
  EXPECT_EQ(histogram_median(plane_of<std::uint8_t>(4, 1, {4, 1, 3, 2}), all, 256), 3.0);
  // A default mask covers nothing, so there is no middle value to return.
  EXPECT_TRUE(std::isnan(histogram_median(plane_of<std::uint8_t>(4, 1, {4, 1, 3, 2}), RoiMask{}, 256)));
  // The Median column of a float region averages the two middle values.
  const auto row = roi_statistics(plane_of<float>(4, 1, {4, 1, 3, 2}), nullptr, nullptr, {}, 0);
  // Sorted, the pixels are 1, 2, 3, 4, and (2 + 3) / 2 = 2.5, where the histogram median of the
  // same numbers is 3.
  EXPECT_EQ(column(row.at(0), RC::Median), 2.5);
  // A large 16-bit region goes through the counters, a small one through selection: same answer.
  std::vector<std::uint16_t> v(300 * 300);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = std::uint16_t((k * 40503u) % 65536);
  const PlaneBuffer big = plane_of<std::uint16_t>(300, 300, v);
  // The first mask covers 90000 pixels and the second 2000. The expected value comes from sorting
  // the covered pixels, found through `covers`, which takes plane coordinates and not offsets into
  // the mask.
  for (const RoiMask& m : {RoiMask::full(300, 300), *core::to_mask(rect(10, 10, 50, 40), 300, 300)}) {
    std::vector<std::uint16_t> under;
    for (std::uint64_t y = 0; y < 300; ++y)
      for (std::uint64_t x = 0; x < 300; ++x)
        if (m.covers(x, y)) under.push_back(v[y * 300 + x]);
    std::sort(under.begin(), under.end());
    EXPECT_EQ(histogram_median(big, m, 65536), double(under[under.size() / 2]));
  }
}

TEST(AreaFraction, LimitsNonZeroPixelsAndEmptyRegions) {
  const RoiMask all = RoiMask::full(4, 1);
  // Without a range the pixels that differ from zero count: 5 and 9, so 2 of 4. With the range 5
  // to 8 in the next check the 9 drops out and 1 of 4 is left.
  EXPECT_EQ(area_fraction_percent(plane_of<std::uint8_t>(4, 1, {0, 5, 0, 9}), all, {}), 50.0);
  EXPECT_EQ(
      area_fraction_percent(plane_of<std::uint8_t>(4, 1, {0, 5, 0, 9}), all, core::ThresholdRange{5, 8}),
      25.0);
  // The channel mean of the first pixel is only 1/3, yet it counts as non-zero. Truncating the
  // mean to an integer first would give 0 percent.
  EXPECT_EQ(
      area_fraction_percent(plane_of<core::Rgb8>(2, 1, {{0, 0, 1}, {0, 0, 0}}), RoiMask::full(2, 1), {}),
      50.0);
  // Float pixels that are not finite take no part at all.
  EXPECT_EQ(area_fraction_percent(plane_of<float>(4, 1, {NAN, INFINITY, 0, 2}), all, {}), 50.0);
  EXPECT_TRUE(std::isnan(area_fraction_percent(plane_of<float>(1, 1, {NAN}), RoiMask::full(1, 1), {})));
}

// Every 8- and 16-bit value against thresholds at and between the ends of the range, empty, reversed and
// unbounded ones: the mask is exactly lower <= v <= upper.
template <class T>
void check_mask_of_every_value() {
  // Widening before adding 1 keeps the count right: 256 for 8-bit and 65536 for 16-bit values.
  constexpr std::uint64_t count = std::uint64_t{std::numeric_limits<T>::max()} + 1;
  std::vector<T> values(count + 3);
  // Multiplying by an odd number and cutting to the width of T only reorders the values, so the
  // first `count` entries hold each value once, scattered over the plane. The three extra entries
  // make the length odd.
  for (std::uint64_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(i * 40503u);
  const PlaneBuffer p = plane_of<T>(values.size(), 1, values);
  const double top = static_cast<double>(count - 1), inf = std::numeric_limits<double>::infinity();
  // Fractional ends round inwards: 3.5 to 6.2 accepts 4, 5 and 6, and 0.2 to 0.8 accepts nothing.
  // A reversed range, a NaN end and a range above the top value also accept nothing.
  const std::pair<double, double> ranges[] = {{0, 0},       {top, top},  {0, top},   {3.5, 6.2},
                                              {1, top - 1}, {-inf, inf}, {-5, 2},    {top - 2, 1e9},
                                              {7, 3},       {NAN, 4},    {0.2, 0.8}, {top + 1, inf}};
  for (const auto& [lower, upper] : ranges) {
    const auto mask = threshold_mask(p, lower, upper);
    for (std::uint64_t i = 0; i < values.size(); ++i) {
      const double v = values[i];
      // The comparison in double is the definition itself; comparing the mask byte with a bool
      // also demands exactly 0 or 1. A failure leaves this function, but the caller still goes on
      // to the next pixel type.
      ASSERT_EQ(mask[i], lower <= v && v <= upper) << lower << ".." << upper << " value " << v;
    }
  }
}

TEST(ThresholdLimit, MaskOfEveryIntegerValue) {
  check_mask_of_every_value<std::uint8_t>();
  check_mask_of_every_value<std::uint16_t>();
}

TEST(ThresholdLimit, MaskKeepsItsRectangle) {
  const PlaneBuffer p = twelve();
  EXPECT_EQ(threshold_mask(p, 3, 6), (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(threshold_mask(plane_of<float>(2, 1, {NAN, 1}), 0, 2), (std::vector<std::uint8_t>{0, 1}));
  const RoiMask m = *core::to_mask(rect(1, 0, 2, 2), 4, 3);
  // Of the covered values 2, 3, 6 and 7 the range keeps 3 and 6. The mask clears the others and is
  // not shrunk to what remains, so its position and size still describe the selection.
  const RoiMask limited = apply_threshold_limit(m, p, core::ThresholdRange{3, 6});
  EXPECT_EQ(limited.data, (std::vector<std::uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(std::tie(limited.x, limited.y, limited.width, limited.height),
            std::tie(m.x, m.y, m.width, m.height));
  EXPECT_EQ(apply_threshold_limit(m, p, {}), m);

  // Area and the intensity columns follow the limit; bounds and perimeter describe the selection.
  const RoiShape sel = rect(1, 0, 2, 2);
  const Measurement free = roi_statistics(p, &sel, nullptr, {}, 0).at(0);
  const Measurement lim = roi_statistics(p, &sel, nullptr, core::ThresholdRange{3, 6}, 0).at(0);
  EXPECT_EQ(column(lim, RC::Area), 2.0);
  // The mean of 3 and 6 equals the unlimited mean of 2, 3, 6 and 7, so this check alone would not
  // show that the limit was applied; Area and Min do.
  EXPECT_EQ(column(lim, RC::Mean), 4.5);
  EXPECT_EQ(column(lim, RC::Min), 3.0);
  for (RC c : {RC::BX, RC::BY, RC::Width, RC::Height, RC::Perim}) EXPECT_EQ(column(lim, c), column(free, c));

  // Everything removed: the empty-region row.
  const Measurement none = roi_statistics(p, &sel, nullptr, core::ThresholdRange{100, 200}, 0).at(0);
  // Area and the raw sum of no pixels are 0, but IntDen is NaN because it multiplies the area by a
  // NaN mean. Width still comes from the selection.
  EXPECT_EQ(column(none, RC::Area), 0.0);
  EXPECT_TRUE(std::isnan(column(none, RC::Mean)) && std::isnan(column(none, RC::StdDev)) &&
              std::isnan(column(none, RC::Median)) && std::isnan(column(none, RC::X)) &&
              std::isnan(column(none, RC::IntDen)));
  EXPECT_EQ(column(none, RC::Min), inf);
  EXPECT_EQ(column(none, RC::Max), -inf);
  EXPECT_EQ(column(none, RC::RawIntDen), 0.0);
  EXPECT_EQ(column(none, RC::Width), 2.0);
}

// The worked rectangle: pixels 2, 3, 6, 7 of `twelve`, pixels 0.5 wide and 2 high.
TEST(MeasureRoi, CalibratedRectangleWithEveryOption) {
  const core::Calibration cal{"mm", 0.5, 2.0, 1.0};
  const RoiShape sel = rect(1, 0, 2, 2);
  MeasureOptions all;
  all.mode = all.moments = all.ellipse = all.feret = all.shape = all.area_fraction = true;
  // This range belongs to the options and feeds only %Area; the limit for the other columns is the
  // separate argument of `measure_roi`. Here 3, 6 and 7 lie within it, so 3 of 4 pixels give 75.
  all.limit = core::ThresholdRange{3, 100};
  const auto rows = measure_roi(twelve(), &sel, &cal, {}, 0, all);
  ASSERT_EQ(rows.size(), 1u);
  const Measurement& row = rows[0];
  // The 16 basic columns come first, then Mode and the moments, the ellipse, the Feret columns,
  // Solidity and %Area.
  EXPECT_EQ(
      columns_of(row),
      (std::vector<RC>{RC::Area,   RC::Mean,     RC::StdDev,      RC::Min,       RC::Max,        RC::Median,
                       RC::X,      RC::Y,        RC::IntDen,      RC::RawIntDen, RC::BX,         RC::BY,
                       RC::Width,  RC::Height,   RC::Perim,       RC::Circ,      RC::Mode,       RC::XM,
                       RC::YM,     RC::Skew,     RC::Kurt,        RC::Major,     RC::Minor,      RC::Angle,
                       RC::AR,     RC::Round,    RC::Feret,       RC::MinFeret,  RC::FeretAngle, RC::FeretX,
                       RC::FeretY, RC::Solidity, RC::AreaFraction}));
  // Each covered value occurs once, so Mode takes the lowest, 2. XM is the weighted column mean 37
  // / 18 times 0.5. The axis ratio is 4 and the ellipse has the region's area, so Major is √(64 /
  // π). Feret is the diagonal √(1² + 4²).
  const std::pair<RC, double> expected[] = {
      {RC::Area, 4.0},
      {RC::Mean, 4.5},
      {RC::StdDev, 2.3804761428476167},
      {RC::Min, 2.0},
      {RC::Max, 7.0},
      {RC::Median, 6.0},
      {RC::X, 1.0},
      {RC::Y, 2.0},
      {RC::IntDen, 18.0},
      {RC::RawIntDen, 18.0},
      {RC::BX, 0.5},
      {RC::BY, 0.0},
      {RC::Width, 1.0},
      {RC::Height, 4.0},
      {RC::Perim, 10.0},
      {RC::Circ, 0.5026548245743669},
      {RC::Mode, 2.0},
      {RC::XM, 1.0277777777777777},
      {RC::YM, 2.4444444444444446},
      {RC::Skew, 0.0},
      {RC::Kurt, -1.778546712802768},
      {RC::Major, 4.51351666838205},
      {RC::Minor, 1.1283791670955126},
      {RC::Angle, 90.0},
      {RC::AR, 4.0},
      {RC::Round, 0.25},
      {RC::Feret, 4.123105625617661},
      {RC::MinFeret, 1.0},
      {RC::FeretAngle, 104.03624346792647},
      {RC::FeretX, 0.5},
      {RC::FeretY, 0.0},
      {RC::Solidity, 1.0},
      {RC::AreaFraction, 75.0},
  };
  for (const auto& [c, v] : expected) EXPECT_NEAR(column(row, c), v, 1e-12) << column_header(c);

  // %Area uses the selection before the threshold limit, within the options' range.
  const auto limited = measure_roi(twelve(), &sel, &cal, core::ThresholdRange{6, 7}, 0, all);
  // The limit 6 to 7 leaves two pixels of area 1 each, while %Area stays at 3 of 4.
  EXPECT_EQ(column(limited.at(0), RC::Area), 2.0);
  EXPECT_EQ(column(limited.at(0), RC::AreaFraction), 75.0);
  // Without options only the basic row; with ellipse alone the ten moment pairs, Mode NaN.
  EXPECT_EQ(measure_roi(twelve(), &sel, &cal, {}, 0, {}).at(0).size(), 16u);
  MeasureOptions ellipse;
  ellipse.ellipse = true;
  const Measurement e = measure_roi(twelve(), &sel, &cal, {}, 0, ellipse).at(0);
  EXPECT_EQ(e.size(), 26u);
  EXPECT_TRUE(std::isnan(column(e, RC::Mode)));
  // An area selection off the plane measures nothing.
  const RoiShape off = rect(10, 10, 2, 2);
  // No row at all comes back here, unlike a region emptied by the threshold limit, which still
  // yields a row with area 0. Callers must not assume that a first row exists.
  EXPECT_TRUE(measure_roi(twelve(), &off, &cal, {}, 0, all).empty());
}

TEST(MeasureRoi, WholePlaneWithoutSelection) {
  const core::Calibration cal{"µm", 0.25, 0.5, 1.0};
  const PlaneBuffer square = *PlaneBuffer::zeros(core::PixelType::U16, 8, 8);
  const Measurement sq = roi_statistics(square, nullptr, nullptr, {}, 0).at(0);
  EXPECT_EQ(column(sq, RC::Perim), 32.0);
  // The area is 64 and the perimeter 32, so 4π · 64 / 32² = π / 4, the value of a square.
  EXPECT_DOUBLE_EQ(column(sq, RC::Circ), std::numbers::pi / 4);
  const Measurement row = roi_statistics(twelve(), nullptr, &cal, {}, 0).at(0);
  EXPECT_EQ(column(row, RC::Perim), 2 * (4 * 0.25 + 3 * 0.5));
  EXPECT_EQ(column(row, RC::Area), 12 * 0.125);
  EXPECT_EQ(column(row, RC::Mean), 6.5);
  // Twelve values on an 8-bit plane take the upper middle one, 7, where averaging would give 6.5.
  EXPECT_EQ(column(row, RC::Median), 7.0);
}

TEST(MeasureRoi, LinesIgnoreOptionsAndLimits) {
  MeasureOptions all;
  all.mode = all.moments = all.ellipse = all.feret = all.shape = all.area_fraction = true;
  // A ramp whose samples along the line are 0.1, 1.1, 2.1, … (not exact in single precision).
  std::vector<float> v(10 * 3);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = float(k % 10) + 0.1f;
  const PlaneBuffer ramp = plane_of<float>(10, 3, v);
  const core::Calibration cal{"mm", 2.0, 3.0, 1.0};
  const RoiShape thin{RoiShape::Line{1, 1, 4, 1}};
  // The range 0 to 0 would remove every pixel of the ramp if it applied to lines, and the options
  // would add columns. Neither may show in the result.
  const auto rows = measure_roi(ramp, &thin, &cal, core::ThresholdRange{0, 0}, 1, all);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(columns_of(rows[0]),
            (std::vector<RC>{RC::Length, RC::Angle, RC::Mean, RC::StdDev, RC::Min, RC::Max}));
  // The line spans three columns of 2 mm each. It yields four samples, since both ends count, so
  // the deviation below divides by 3.
  EXPECT_EQ(column(rows[0], RC::Length), 6.0);
  EXPECT_EQ(column(rows[0], RC::Angle), 0.0);
  // The plane stores single precision but the statistics are worked out in double, so the expected
  // samples start from 1.1f and not from 1.1.
  const double s[] = {double(1.1f), double(2.1f), double(3.1f), double(4.1f)};
  const double mean = (s[0] + s[1] + s[2] + s[3]) / 4;
  EXPECT_EQ(column(rows[0], RC::Mean), mean);
  EXPECT_EQ(column(rows[0], RC::Min), s[0]);
  EXPECT_EQ(column(rows[0], RC::Max), s[3]);
  double sq = 0;
  for (double x : s) sq += (x - mean) * (x - mean);
  EXPECT_EQ(column(rows[0], RC::StdDev), std::sqrt(sq / 3));

  // Directions: right to left is 180, bottom to top 90; one sample gives StdDev 0.
  const RoiShape back{RoiShape::Line{4, 1, 1, 1}}, up{RoiShape::Line{2, 2, 2, 0}},
      dot{RoiShape::Line{2, 1, 2, 1}};
  EXPECT_EQ(column(roi_statistics(ramp, &back, nullptr, {}, 0).at(0), RC::Angle), 180.0);
  EXPECT_EQ(column(roi_statistics(ramp, &up, nullptr, {}, 0).at(0), RC::Angle), 90.0);
  const Measurement one = roi_statistics(ramp, &dot, nullptr, {}, 0).at(0);
  EXPECT_EQ(column(one, RC::StdDev), 0.0);
  EXPECT_EQ(column(one, RC::Mean), double(2.1f));

  // A wide line measures its band's pixels unrounded: rows 0 … 2 of columns 1 … 3 for width 3.
  const RoiShape wide{RoiShape::Line{1, 1.5, 4, 1.5}};
  const Measurement w = roi_statistics(ramp, &wide, nullptr, {}, 3).at(0);
  const BasicStats band = plane_statistics(ramp, *core::to_mask(rect(1, 0, 3, 3), 10, 3));
  EXPECT_EQ(column(w, RC::Mean), band.mean);
  EXPECT_EQ(column(w, RC::StdDev), band.std_dev);
  EXPECT_EQ(column(w, RC::Min), double(1.1f));
  // The band stops before column 4, so the largest value is 3.1, while the thin line over the same
  // columns also samples 4.1.
  EXPECT_EQ(column(w, RC::Max), double(3.1f));
}

TEST(MeasureRoi, PointsReportTheirOwnCoordinates) {
  const core::Calibration cal{"mm", 0.5, 2.0, 1.0};
  const RoiShape pts{RoiShape::Points{{{1.7, 2.2}, {-3, 1}, {9, 9}, {NAN, 0}}}};
  MeasureOptions all;
  all.mode = all.feret = true;
  // Points ignore the limit and the options too: values outside the range 0 to 0 are still
  // reported, one row per point in the given order.
  const auto rows = measure_roi(twelve(), &pts, &cal, core::ThresholdRange{0, 0}, 0, all);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(columns_of(rows[0]), (std::vector<RC>{RC::X, RC::Y, RC::Value}));
  // Coordinates are scaled but not rounded, 1.7 × 0.5 = 0.85, while the value is read from pixel
  // (1, 2), which holds 10.
  EXPECT_EQ(column(rows[0], RC::X), 0.85);
  EXPECT_EQ(column(rows[0], RC::Y), 4.4);
  EXPECT_EQ(column(rows[0], RC::Value), 10.0);
  EXPECT_EQ(column(rows[1], RC::X), -1.5);
  EXPECT_EQ(column(rows[1], RC::Value), 5.0);  // the nearest edge pixel
  EXPECT_EQ(column(rows[2], RC::Value), 12.0);
  // The NaN coordinate falls back to column 0, so the value comes from the first pixel.
  EXPECT_EQ(column(rows[3], RC::Value), 1.0);
  const auto empty = roi_statistics(*PlaneBuffer::zeros(core::PixelType::U8, 0, 0), &pts, nullptr, {}, 0);
  // A plane without pixels has no nearest edge pixel to fall back on, so the row remains and its
  // value is NaN.
  EXPECT_TRUE(std::isnan(column(empty.at(0), RC::Value)));
}

TEST(LineProfile, SampleCountsAndEdges) {
  const PlaneBuffer plane = *PlaneBuffer::zeros(core::PixelType::U8, 100, 50);
  // A line of length n normally gives n + 1 samples, as the 11 in the next check. This one ends
  // exactly at the plane's width and gives 100, without a sample at x = 100.
  EXPECT_EQ(line_profile(plane, {0, 10, 100, 10}).size(), 100u);
  EXPECT_EQ(line_profile(plane, {0, 10, 10, 10}).size(), 11u);
  EXPECT_EQ(line_profile(plane, {5, 0, 5, 50}).size(), 50u);
  EXPECT_EQ(line_profile(plane, {3, 3, 3, 3}).size(), 1u);
  // A length far too large to sample gives an empty profile instead of a huge allocation.
  EXPECT_TRUE(line_profile(plane, {0, 0, 1e30, 0}).empty());

  // Edge pixels repeat between −1 and 0; beyond that, and at the width, samples are 0.
  const PlaneBuffer p = plane_of<std::uint8_t>(3, 1, {10, 20, 30});
  const std::vector<double> values = line_profile(p, {-2, 0, 4, 0});
  ASSERT_EQ(values.size(), 7u);
  // The samples lie at x = −2, −1, 0, 1, 2, 3 and 4, which shows both edges at once.
  EXPECT_EQ(values, (std::vector<double>{0, 10, 10, 20, 30, 0, 0}));
  const std::vector<double> half = line_profile(p, {-0.5, 0, 1.5, 0});
  // Samples between pixels are interpolated linearly: x = 0.5 lies halfway between 10 and 20 and
  // gives 15. At −0.5 the edge pixel is repeated, giving 10.
  EXPECT_EQ(half, (std::vector<double>{10, 15, 25}));
}

TEST(LineBandPolygon, CornersOfWorkedLines) {
  const auto corners = [](const RoiShape& s) { return std::get<RoiShape::Polygon>(s.value); };
  const auto a = corners(line_band_polygon({10, 5, 20, 5}, 2));
  EXPECT_FALSE(a.freehand);
  // Corners run around the band: the start point on one side and then the other, then the end
  // point in the opposite order. Each lies half the width from the line, here 5 ± 1.
  EXPECT_EQ(a.points, (std::vector<RoiPoint>{{10, 4}, {10, 6}, {20, 6}, {20, 4}}));
  const auto b = corners(line_band_polygon({10, 5, 10, 15}, 4));
  EXPECT_EQ(b.points, (std::vector<RoiPoint>{{12, 5}, {8, 5}, {8, 15}, {12, 15}}));
  // The line has length 5, so the sideways step is (0.8, −0.6). The expected digits are those
  // numbers rounded to single precision, which the corner points carry.
  const auto c = corners(line_band_polygon({0, 0, 3, 4}, 2));
  EXPECT_EQ(c.points, (std::vector<RoiPoint>{{0.800000011920929, -0.6000000238418579},
                                             {-0.800000011920929, 0.6000000238418579},
                                             {2.200000047683716, 4.599999904632568},
                                             {3.799999952316284, 3.4000000953674316}}));
}

// A stack of three slices of one channel and two frames whose planes hold z + 10·t everywhere; plane 5
// fails to load.
class FailingProvider final : public core::PlaneProvider {
 public:
  // Because the slot is lazy, this error appears only when the plane is read, not when the stack
  // is created.
  std::expected<core::SharedPlane, std::string> load() const override { return std::unexpected("disk gone"); }
  std::string describe() const override { return "broken plane"; }
};

TEST(SliceMeans, MeansInSliceOrderAndTheStoppingError) {
  std::vector<core::PlaneSlot> slots;
  // The slice varies fastest, so slot t · 3 + z holds slice z of frame t, and the failing one is
  // the last.
  for (int t = 0; t < 2; ++t)
    for (int z = 0; z < 3; ++z) {
      if (t == 1 && z == 2) {
        slots.push_back(core::PlaneSlot::lazy(std::make_shared<FailingProvider>()));
        continue;
      }
      slots.push_back(core::PlaneSlot::memory(
          plane_of<std::uint8_t>(2, 2, std::vector<std::uint8_t>(4, std::uint8_t(z + 10 * t))).share()));
    }
  auto stack = core::Hyperstack::create(std::move(slots), {2, 2, 1, 3, 2}, core::PixelType::U8);
  ASSERT_TRUE(stack) << stack.error().message();
  // Reads channel 0 of frame 1 over slices 0 up to but not including 3. The means 10 and 11 come
  // out before the third slice fails to load.
  SliceMeans means{*stack, 0, 1, RoiMask::full(2, 2), 0, 3, std::nullopt};
  EXPECT_EQ(means.next(), 10.0);
  EXPECT_EQ(means.next(), 11.0);
  EXPECT_EQ(means.next(), std::nullopt);
  ASSERT_TRUE(means.error);
  EXPECT_EQ(means.error->kind(), core::StackError::Kind::Load);

  SliceMeans past{*stack, 0, 0, RoiMask::full(2, 2), 2, 4, std::nullopt};
  EXPECT_EQ(past.next(), 2.0);
  // The end of the range is not checked in advance: slice 2 is still delivered, and the position
  // error comes only when slice 3 is asked for.
  EXPECT_EQ(past.next(), std::nullopt);
  ASSERT_TRUE(past.error);
  EXPECT_EQ(past.error->kind(), core::StackError::Kind::OutOfPosition);
  EXPECT_EQ(past.error->message(), "C0 Z3 T0 is outside the stack");

  SliceMeans done{*stack, 0, 0, RoiMask::full(2, 2), 1, 1, std::nullopt};
  // An empty result means either finished or failed, so a caller has to look at `error` after it
  // to tell the two apart.
  EXPECT_EQ(done.next(), std::nullopt);
  EXPECT_FALSE(done.error);
}

}  // namespace
}  // namespace ij::ops

namespace ij::ops {
namespace {

// The measurement of every area shape on every pixel type, against the column definitions evaluated
// directly: pixel by pixel in plane coordinates, two-pass moments, sorted medians, and the Feret diameter
// as the largest distance between any two pixel corners.
struct Reference {
  // Holds the columns with a direct definition here. MinFeret, FeretAngle, FeretX, FeretY and
  // Solidity are absent, so the comparison does not cover them.
  std::map<ResultColumn, double> values;
};

// Needs at least two counted pixels, values that are not all equal and a sum other than 0;
// otherwise the divisions by n − 1, the variance, the bin width or the sum break down.
template <class T>
Reference reference_row(const core::PixelArray<T>& a, const RoiShape& shape, const core::Calibration& cal) {
  const double pw = cal.pixel_width, ph = cal.pixel_height;
  const RoiMask mask = *core::to_mask(shape, a.width(), a.height());
  struct Px {
    double x, y, v;
  };
  std::vector<Px> px;
  for (std::uint64_t y = 0; y < a.height(); ++y)
    for (std::uint64_t x = 0; x < a.width(); ++x) {
      if (!mask.covers(x, y)) continue;
      double v = 0;
      if constexpr (std::is_same_v<T, core::Rgb8>)
        v = (a.at(x, y).r + a.at(x, y).g + a.at(x, y).b) / 3.0;
      else
        v = double(a.at(x, y));
      if (!std::isnan(v)) px.push_back({double(x), double(y), v});
    }
  const double n = double(px.size());
  double sum = 0, sx = 0, sy = 0, svx = 0, svy = 0;
  for (const Px& p : px) {
    sum += p.v;
    sx += p.x + 0.5;
    sy += p.y + 0.5;
    svx += p.v * (p.x + 0.5);
    svy += p.v * (p.y + 0.5);
  }
  const double mean = sum / n, mx = sx / n, my = sy / n;
  double d2 = 0, d3 = 0, d4 = 0, cxx = 0, cyy = 0, cxy = 0;
  for (const Px& p : px) {
    const double d = p.v - mean;
    d2 += d * d;
    d3 += d * d * d;
    d4 += d * d * d * d;
    cxx += (p.x + 0.5 - mx) * (p.x + 0.5 - mx);
    cyy += (p.y + 0.5 - my) * (p.y + 0.5 - my);
    cxy += (p.x + 0.5 - mx) * (p.y + 0.5 - my);
  }
  std::vector<double> sorted;
  for (const Px& p : px) sorted.push_back(p.v);
  std::sort(sorted.begin(), sorted.end());
  const std::size_t k = sorted.size();
  double median = sorted[k / 2];
  // Rgb8 is not an integral type, so colour planes average the two middle values just as float
  // planes do.
  if (!std::is_integral_v<T> && k % 2 == 0) median = (sorted[k / 2 - 1] + sorted[k / 2]) / 2;
  // Mode: bins of width 1 from 0 (the values themselves, RGB truncated), float bins from the minimum.
  std::map<std::int64_t, int> bins;
  // Float values are spread over 256 bins. The largest value gives (max − min) / width = 256, one
  // past the last bin, so the index is capped at 255.
  const double lo = sorted.front(), width = (sorted.back() - lo) / 256;
  for (double v : sorted) {
    if constexpr (std::is_same_v<T, float>)
      ++bins[std::min<std::int64_t>(std::int64_t((v - lo) / width), 255)];
    else
      ++bins[std::int64_t(v)];
  }
  // The map runs in ascending order and only a strictly larger count replaces the choice, so ties
  // go to the lowest bin. A float mode is then the centre of its bin, not a pixel value.
  std::int64_t fullest = bins.begin()->first;
  for (const auto& [b, count] : bins)
    if (count > bins[fullest]) fullest = b;
  const double mode = std::is_same_v<T, float> ? lo + width * (double(fullest) + 0.5) : double(fullest);

  // Adding 1/12, the variance of a unit-wide square along one axis, treats pixels as areas instead
  // of points. A region one pixel wide thus keeps a non-zero extent and the axis ratio stays
  // finite.
  const double uxx = (cxx / n + 1.0 / 12) * pw * pw, uyy = (cyy / n + 1.0 / 12) * ph * ph,
               uxy = cxy / n * pw * ph;
  const double z = std::sqrt(4 * uxy * uxy + (uxx - uyy) * (uxx - uyy));
  const double r = std::sqrt((uxx + uyy + z) / (uxx + uyy - z));
  // Follows from giving the ellipse the region's area: π / 4 · major · minor = n · pw · ph with
  // minor = major / r.
  const double major = std::sqrt(4 * n * pw * ph * r / std::numbers::pi);
  // The minus sign is needed because rows count downwards while angles count anticlockwise.
  // Negative results are moved up by 180, as a direction and its opposite are the same axis.
  double angle = -0.5 * std::atan2(2 * uxy, uxx - uyy) * 180 / std::numbers::pi;
  if (angle < 0) angle += 180;

  double feret2 = 0;
  for (const Px& p : px)
    for (const Px& q : px)
      for (double cx : {0.0, 1.0})
        for (double cy : {0.0, 1.0}) {
          const double dx = (q.x + cx - p.x) * pw, dy = (q.y + cy - p.y) * ph;
          feret2 = std::max(feret2, dx * dx + dy * dy);
        }
  // Taken from the shape's own outline, so Perim and Circ are not checked independently of
  // `length`.
  const double perim = shape.length(&cal);
  const double area = n * pw * ph;
  Reference ref;
  ref.values = {
      {RC::Area, area},
      {RC::Mean, mean},
      {RC::StdDev, std::sqrt(d2 / (n - 1))},
      {RC::Min, sorted.front()},
      {RC::Max, sorted.back()},
      {RC::Median, median},
      {RC::X, mx * pw},
      {RC::Y, my * ph},
      {RC::IntDen, area * mean},
      {RC::RawIntDen, sum},
      {RC::BX, double(mask.x) * pw},
      {RC::BY, double(mask.y) * ph},
      {RC::Width, double(mask.width) * pw},
      {RC::Height, double(mask.height) * ph},
      {RC::Perim, perim},
      {RC::Circ, std::min(1.0, 4 * std::numbers::pi * area / (perim * perim))},
      {RC::Mode, mode},
      {RC::XM, svx / sum * pw},
      {RC::YM, svy / sum * ph},
      {RC::Skew, (d3 / n) / std::pow(d2 / n, 1.5)},
      {RC::Kurt, (d4 / n) / ((d2 / n) * (d2 / n)) - 3},
      {RC::Major, major},
      {RC::Minor, major / r},
      {RC::Angle, angle},
      {RC::AR, r},
      {RC::Round, 1 / r},
      {RC::Feret, std::sqrt(feret2)},
      {RC::AreaFraction,
       100.0 * double(std::count_if(px.begin(), px.end(), [](const Px& p) { return p.v != 0; })) / n}};
  return ref;
}

TEST(MeasureRoi, EveryAreaShapeOnEveryPixelTypeMatchesTheDefinitions) {
  const std::uint64_t w = 40, h = 30;
  std::mt19937 rng(11);
  Samples<std::uint8_t> u8(w * h);
  Samples<std::uint16_t> u16(w * h);
  Samples<float> f32(w * h);
  Samples<core::Rgb8> rgb(w * h);
  for (std::size_t k = 0; k < w * h; ++k) {
    // Mixes in extra zeros so that %Area has something to leave out. The four planes draw from one
    // generator, so adding or removing a draw changes the data that follow.
    u8[k] = std::uint8_t(rng() % 7 == 0 ? 0 : rng() % 256);
    u16[k] = std::uint16_t(rng() % 5 == 0 ? 0 : rng() % 4000);
    // Scattered NaN pixels check that they are skipped throughout. The other values are multiples
    // of 1/64, which single precision holds exactly.
    f32[k] = k % 97 == 5 ? NAN : float(rng() % 100000) / 64.0f - 300.0f;
    rgb[k] = {std::uint8_t(rng() % 256), std::uint8_t(rng() % 256), std::uint8_t(rng() % 3)};
  }
  const PlaneBuffer planes[] = {*PlaneBuffer::from_samples<std::uint8_t>(w, h, u8),
                                *PlaneBuffer::from_samples<std::uint16_t>(w, h, u16),
                                *PlaneBuffer::from_samples<float>(w, h, f32),
                                *PlaneBuffer::from_samples<core::Rgb8>(w, h, rgb)};
  std::vector<RoiPoint> freehand;
  // Sixty points go once around a centre near (20.3, 15), the radius swinging between 6 and 12 in
  // three lobes. The last point stops short of a full turn, so the first is not repeated.
  for (int k = 0; k < 60; ++k) {
    const double t = k * std::numbers::pi / 30, r = 9 + 3 * std::sin(3 * t);
    freehand.push_back({20 + r * std::cos(t) + 0.3, 15 + r * std::sin(t) * 0.8});
  }
  const struct {
    const char* name;
    RoiShape shape;
  } shapes[] = {
      {"rectangle", rect(3, 4, 10, 7)},
      {"oval", RoiShape{RoiShape::Oval{SelRect{5, 2, 17, 13}}}},
      {"polygon", RoiShape{RoiShape::Polygon{{{2.5, 3}, {30.2, 8.7}, {12, 27.4}}, false}}},
      {"freehand", RoiShape{RoiShape::Polygon{freehand, true}}},
      {"compound with a hole", RoiShape{RoiShape::Compound{{{{10, 5}, {34, 5}, {34, 25}, {10, 25}},
                                                            {{16, 10}, {16, 20}, {26, 20}, {26, 10}}}}}},
  };
  // Width and height of a pixel differ strongly, so a column scaled with the wrong factor cannot
  // pass unnoticed.
  const core::Calibration cal{"µm", 0.3, 1.7, 1.0};
  MeasureOptions all;
  all.mode = all.moments = all.ellipse = all.feret = all.shape = all.area_fraction = true;
  for (const PlaneBuffer& plane : planes) {
    for (const auto& s : shapes) {
      const auto rows = measure_roi(plane, &s.shape, &cal, {}, 0, all);
      ASSERT_EQ(rows.size(), 1u);
      ASSERT_EQ(rows[0].size(), 33u);
      // `visit` hands over the array with its concrete pixel type, which selects the matching
      // instance of `reference_row`.
      const Reference ref = plane.visit([&](const auto& a) { return reference_row(a, s.shape, cal); });
      // The tolerance is relative for large values and absolute below 1, since the two sides add
      // up in different orders and exact equality cannot be expected.
      for (const auto& [c, expected] : ref.values)
        EXPECT_NEAR(column(rows[0], c), expected, 1e-9 * std::max(1.0, std::fabs(expected)))
            << s.name << " on " << core::display_name(plane.pixel_type()) << ": " << column_header(c);
    }
  }
}

}  // namespace
}  // namespace ij::ops
