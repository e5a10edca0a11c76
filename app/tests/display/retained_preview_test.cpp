#include "app/display/retained_preview.hpp"

#include <gtest/gtest.h>

#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using ij::core::testing::samples;

ViewportRequest request_for(double x, double y, double w, double h, std::uint64_t out_w, std::uint64_t out_h,
                            double spacing) {
  ViewportRequest request;
  request.level.spacing_x = request.level.spacing_y = spacing;
  request.view_rect = {x, y, w, h};
  request.output_width = out_w;
  request.output_height = out_h;
  return request;
}

// A 4 × 3 level of spacing 2 (an 8 × 6 image) whose pixel (x, y) holds 10·y + x.
ij::core::PlaneBuffer level_plane() {
  std::vector<std::uint16_t> values;
  for (std::uint16_t y = 0; y < 3; ++y)
    for (std::uint16_t x = 0; x < 4; ++x) values.push_back(std::uint16_t(10 * y + x));
  return ij::core::testing::plane_of<std::uint16_t>(4, 3, values);
}

TEST(SampleRetainedRegion, NearestLevelPixelOfEachOutputCentre) {
  const auto plane = level_plane();
  // The whole image at half the level's size: centres at image (4, 3) and... (2 × 1 output of 8 × 6).
  auto sampled = sample_retained_region(plane, request_for(0, 0, 8, 6, 2, 1, 2.0), [] { return true; });
  ASSERT_TRUE(sampled && *sampled);
  EXPECT_EQ(samples<std::uint16_t>(**sampled), (std::vector<std::uint16_t>{11, 13}));
  // Image x 2 … 6, y 0 … 4 at 4 × 2: columns ⌊(2 + (k + 0.5))/2⌋ = 1, 1, 2, 2; rows ⌊(j + 0.5)·2/2⌋ = 0, 1.
  sampled = sample_retained_region(plane, request_for(2, 0, 4, 4, 4, 2, 2.0), [] { return true; });
  ASSERT_TRUE(sampled && *sampled);
  EXPECT_EQ(samples<std::uint16_t>(**sampled), (std::vector<std::uint16_t>{1, 1, 2, 2, 11, 11, 12, 12}));
}

TEST(SampleRetainedRegion, PositionsBeyondTheLevelStayOnItsLastPixel) {
  const auto plane = level_plane();
  // A rectangle running past the right and bottom edges, and one starting left of the image.
  auto sampled = sample_retained_region(plane, request_for(6, 4, 100, 100, 2, 2, 2.0), [] { return true; });
  ASSERT_TRUE(sampled && *sampled);
  EXPECT_EQ(samples<std::uint16_t>(**sampled), (std::vector<std::uint16_t>{23, 23, 23, 23}));
  sampled = sample_retained_region(plane, request_for(-5, 0, 1, 1, 1, 1, 2.0), [] { return true; });
  ASSERT_TRUE(sampled && *sampled);
  EXPECT_EQ(samples<std::uint16_t>(**sampled), (std::vector<std::uint16_t>{0}));
}

TEST(SampleRetainedRegion, StopsWithoutASampleWhenTheJobIsNoLongerCurrent) {
  const auto plane = level_plane();
  int rows_asked = 0;
  auto sampled =
      sample_retained_region(plane, request_for(0, 0, 8, 6, 4, 3, 2.0), [&] { return ++rows_asked < 2; });
  ASSERT_TRUE(sampled);
  EXPECT_FALSE(*sampled) << "cancelled";
  EXPECT_EQ(rows_asked, 2) << "asked before every row, stopping at the first no";
}

}  // namespace
}  // namespace app
