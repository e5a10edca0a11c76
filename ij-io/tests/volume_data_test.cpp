#include "ij-io/volume_data.hpp"

#include <gtest/gtest.h>

namespace ij::io {
namespace {

TEST(VolumeData, ShapeLimits) {
  struct Case {
    VolumeShape shape;
    std::uint64_t bytes_per_sample;
    const char* error;  // null: passes
  };
  const Case cases[] = {
      {{16384, 16384, 1, 1, 1}, 1, nullptr},
      {{16384, 16385, 1, 1, 1}, 1, "An XY plane exceeds the 256 MiB import limit"},
      {{0, 0, 257, 0, 0}, 1, "Volume exceeds 256 channels"},
      {{1, 1, 100, 100, 101}, 1, "Volume exceeds one million planes"},
      {{1, 1, 100, 100, 100}, 1, nullptr},
      {{0, 1, 1, 1, 1}, 1, "Invalid or overflowing volume dimensions"},
      {{1, 0, 1, 1, 1}, 1, "Invalid or overflowing volume dimensions"},
      {{1, 1, 1, 1, 0}, 1, "Invalid or overflowing volume dimensions"},
      {{1ull << 32, 1ull << 32, 1, 1, 1}, 1, "Invalid or overflowing volume dimensions"},
      {{1, 1, 1, 1ull << 32, 1ull << 32}, 1, "Invalid or overflowing volume dimensions"},
  };
  for (const Case& c : cases) {
    auto r = validate_volume_shape(c.shape, c.bytes_per_sample);
    if (!c.error) {
      EXPECT_TRUE(r) << c.shape.width << "x" << c.shape.height;
      continue;
    }
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(*validate_volume_shape({100, 50, 1, 1, 1}, 2), 10000u);
}

TEST(VolumeData, CheckedElementCount) {
  EXPECT_EQ(*checked_element_count({}), 1u);
  EXPECT_EQ(*checked_element_count({3, 4, 5}), 60u);
  EXPECT_EQ(checked_element_count({3, 0}).error().text(), "Invalid or overflowing volume dimensions");
  EXPECT_FALSE(checked_element_count({1ull << 33, 1ull << 33}));
}

TEST(VolumeData, RgbPlaneFromBytes) {
  auto plane = rgb_plane_from_bytes(2, 1, {10, 20, 30, 40, 50, 60});
  ASSERT_TRUE(plane);
  EXPECT_EQ(plane->layout_text(), "2×1 RGB");
  EXPECT_EQ(std::get<ij::core::PixelValue::Rgb>(plane->pixel_value(1, 0).value),
            (ij::core::PixelValue::Rgb{40, 50, 60}));
  auto short_buffer = rgb_plane_from_bytes(2, 1, {1, 2, 3, 4, 5});
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().kind(), IoError::Kind::DimensionMismatch);
  EXPECT_EQ(short_buffer.error().text(), "pixel data does not match image dimensions");
  EXPECT_FALSE(rgb_plane_from_bytes(1ull << 62, 4, {}));
}

}  // namespace
}  // namespace ij::io
