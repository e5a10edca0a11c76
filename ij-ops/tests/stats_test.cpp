#include "ij-ops/stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ij-core/calibration.hpp"

namespace ij::ops {
namespace {

using core::PlaneBuffer;
using core::RoiMask;
using core::Samples;

template <class T>
PlaneBuffer plane_of(std::uint64_t w, std::uint64_t h, std::vector<T> v) {
  return *PlaneBuffer::from_samples<T>(w, h, Samples<T>(v.begin(), v.end()));
}

double column(const Measurement& m, ResultColumn c) {
  for (const auto& [col, v] : m)
    if (col == c) return v;
  ADD_FAILURE() << "missing column " << int(c);
  return 0;
}

double median_of(const PlaneBuffer& plane, const RoiMask& mask) {
  return column(mask_pixel_statistics(plane, mask, nullptr, BasicStats{}, false, 0), ResultColumn::Median);
}

TEST(MaskPixelStatistics, MedianByPixelType) {
  const RoiMask all = RoiMask::full(4, 1);
  EXPECT_EQ(median_of(plane_of<std::uint8_t>(4, 1, {40, 10, 30, 20}), all), 30.0);
  EXPECT_EQ(median_of(plane_of<std::uint16_t>(4, 1, {40000, 10, 30, 20}), all), 30.0);
  EXPECT_EQ(median_of(plane_of<float>(4, 1, {40, 10, 30, 20}), all), 25.0);
  EXPECT_EQ(median_of(plane_of<float>(3, 1, {-1.5f, 7, 2}), RoiMask::full(3, 1)), 2.0);
  EXPECT_EQ(
      median_of(plane_of<core::Rgb8>(3, 1, {{0, 0, 3}, {30, 60, 90}, {255, 255, 255}}), RoiMask::full(3, 1)),
      60.0);
  // NaN pixels are not counted; all-NaN gives NaN.
  EXPECT_EQ(median_of(plane_of<float>(3, 1, {NAN, 4, NAN}), RoiMask::full(3, 1)), 4.0);
  EXPECT_TRUE(std::isnan(median_of(plane_of<float>(2, 1, {NAN, NAN}), RoiMask::full(2, 1))));
  // Only masked pixels count; the mask sits at its own position in the plane.
  RoiMask part{{1, 0, 1, 1}, 1, 0, 2, 2};
  EXPECT_EQ(median_of(plane_of<std::uint8_t>(3, 2, {99, 5, 99, 99, 7, 8}), part), 7.0);
  RoiMask none{{0, 0}, 0, 0, 2, 1};
  EXPECT_TRUE(std::isnan(median_of(plane_of<std::uint8_t>(2, 1, {1, 2}), none)));
  EXPECT_TRUE(std::isnan(median_of(plane_of<float>(2, 1, {1, 2}), none)));
}

TEST(MaskPixelStatistics, HistogramMedianOfALargeMaskIsDeterministic) {
  std::vector<std::uint16_t> v(512 * 512);
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<std::uint16_t>((k * 7919) % 65536);
  const PlaneBuffer plane = plane_of<std::uint16_t>(512, 512, v);
  std::vector<std::uint16_t> sorted = v;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(masked_statistics_by_type(plane, RoiMask::full(512, 512), 65536),
            double(sorted[sorted.size() / 2]));
}

TEST(MaskPixelStatistics, MedianOfSmallAndLargeMasksAgreesWithSorting) {
  // Small masks select among their pixels, large ones count a histogram; both give the upper middle value.
  for (std::uint64_t side : {3u, 60u, 127u, 128u, 300u}) {
    std::vector<std::uint16_t> v(side * side);
    std::vector<std::uint8_t> m(side * side);
    std::vector<std::uint16_t> counted;
    for (std::size_t k = 0; k < v.size(); ++k) {
      v[k] = static_cast<std::uint16_t>((k * 2654435761u) >> 7);
      m[k] = static_cast<std::uint8_t>((k * 40507u) % 3 == 0 ? 0 : (k % 2 ? 1 : 255));
      if (m[k]) counted.push_back(v[k]);
    }
    std::sort(counted.begin(), counted.end());
    const RoiMask mask{m, 0, 0, side, side};
    EXPECT_EQ(masked_statistics_by_type(plane_of<std::uint16_t>(side, side, v), mask, 65536),
              double(counted[counted.size() / 2]))
        << side;
  }
}

TEST(MaskPixelStatistics, CalibratedAreaAndBounds) {
  const core::Calibration cal{"mm", 0.5, 2.0, 1.0};
  RoiMask mask{std::vector<std::uint8_t>(15, 1), 4, 6, 3, 5};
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
  for (std::size_t k = 0; k < row.size(); ++k) EXPECT_EQ(row[k].first, order[k]) << k;
  EXPECT_EQ(column(row, ResultColumn::Area), 10.0);
  EXPECT_EQ(column(row, ResultColumn::IntDen), 30.0);
  EXPECT_EQ(column(row, ResultColumn::RawIntDen), 30.0);
  EXPECT_EQ(column(row, ResultColumn::X), 2.75);
  EXPECT_EQ(column(row, ResultColumn::Y), 17.0);
  EXPECT_EQ(column(row, ResultColumn::BX), 2.0);
  EXPECT_EQ(column(row, ResultColumn::BY), 12.0);
  EXPECT_EQ(column(row, ResultColumn::Width), 1.5);
  EXPECT_EQ(column(row, ResultColumn::Height), 10.0);
  EXPECT_EQ(column(row, ResultColumn::Median), 0.0);
  EXPECT_EQ(column(row, ResultColumn::Perim), 20.0);
  EXPECT_DOUBLE_EQ(column(row, ResultColumn::Circ), 4 * std::numbers::pi * 10.0 / 400.0);

  EXPECT_EQ(mask_pixel_statistics(plane, mask, &cal, stats, false, 20.0).size(), 14u);
  EXPECT_EQ(column(mask_pixel_statistics(plane, mask, &cal, stats, true, 0.0), ResultColumn::Circ), 0.0);
  EXPECT_EQ(column(mask_pixel_statistics(plane, mask, &cal, stats, true, 1.0), ResultColumn::Circ), 1.0);
}

}  // namespace
}  // namespace ij::ops
