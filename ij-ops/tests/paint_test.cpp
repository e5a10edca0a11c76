#include "ij-ops/paint.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ij::ops {
namespace {

using core::PaintValue;
using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::RoiMask;
using core::Samples;

template <class T>
PlaneBuffer plane_of(std::uint64_t w, std::uint64_t h, std::vector<T> v) {
  return *PlaneBuffer::from_samples<T>(w, h, Samples<T>(v.begin(), v.end()));
}

template <class T>
std::vector<T> samples(const PlaneBuffer& p) {
  const auto s = p.get_if<T>()->samples();
  return {s.begin(), s.end()};
}

// A 4 × 4 source holding 1..16 row by row.
PlaneBuffer counting_source() {
  std::vector<std::uint8_t> v(16);
  for (int k = 0; k < 16; ++k) v[k] = static_cast<std::uint8_t>(k + 1);
  return plane_of<std::uint8_t>(4, 4, v);
}

TEST(PastePlane, Offsets) {
  const PlaneBuffer target = *PlaneBuffer::zeros(PixelType::U8, 5, 5);
  const PlaneBuffer target16 = *PlaneBuffer::zeros(PixelType::U16, 5, 5);
  const PlaneBuffer source = counting_source();
  const struct {
    std::int64_t x, y;
    std::vector<std::uint8_t> want;
  } cases[] = {
      // The source's lower-right 2 × 2 block lands in the target's top-left corner.
      {-2, -2, {11, 12, 0, 0, 0, 15, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {5, 0, std::vector<std::uint8_t>(25, 0)},
      {0, 5, std::vector<std::uint8_t>(25, 0)},
      {-4, 0, std::vector<std::uint8_t>(25, 0)},
      {INT64_MIN, INT64_MAX, std::vector<std::uint8_t>(25, 0)},
      {3, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(samples<std::uint8_t>(paste_plane(target, source, nullptr, c.x, c.y)), c.want)
        << c.x << "," << c.y;
    // The converting path (into 16-bit) clips the same way as the block copy.
    EXPECT_EQ(samples<std::uint16_t>(paste_plane(target16, source, nullptr, c.x, c.y)),
              std::vector<std::uint16_t>(c.want.begin(), c.want.end()));
  }
}

TEST(PastePlane, MaskWritesOnlyItsPartAtItsPosition) {
  const PlaneBuffer target = *PlaneBuffer::zeros(PixelType::U8, 4, 4);
  // Mask rectangle at (1, 2) of 2 × 1 in source coordinates, one byte set.
  const RoiMask mask{{1, 1}, 1, 2, 2, 1};
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(target, counting_source(), &mask, 0, 0)),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 11, 0, 0, 0, 0, 0}));
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(target, counting_source(), &mask, 1, -1)),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 10, 11, 0, 0, 0, 0, 0, 0, 0, 0}));
  const RoiMask holes{{1, 0, 0, 1}, 0, 0, 2, 2};
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(target, counting_source(), &holes, 0, 0)),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(PastePlane, Conversions) {
  const auto one = [](auto v) { return plane_of<decltype(v)>(1, 1, {v}); };
  const auto u8 = *PlaneBuffer::zeros(PixelType::U8, 1, 1);
  const auto u16 = *PlaneBuffer::zeros(PixelType::U16, 1, 1);
  const auto f32 = *PlaneBuffer::zeros(PixelType::F32, 1, 1);
  const auto rgb = *PlaneBuffer::zeros(PixelType::Rgb, 1, 1);
  EXPECT_EQ(samples<std::uint16_t>(paste_plane(u16, one(Rgb8{30, 60, 90}), nullptr, 0, 0))[0], 60);
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(-5.5f), nullptr, 0, 0))[0], 0);
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(300.7f), nullptr, 0, 0))[0], 255);
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(200.9f), nullptr, 0, 0))[0], 200);
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(NAN), nullptr, 0, 0))[0], 0);
  EXPECT_EQ(samples<std::uint8_t>(paste_plane(u8, one(std::uint16_t{1000}), nullptr, 0, 0))[0], 255);
  EXPECT_EQ(samples<std::uint16_t>(paste_plane(u16, one(70000.0f), nullptr, 0, 0))[0], 65535);
  EXPECT_EQ(samples<float>(paste_plane(f32, one(Rgb8{1, 1, 2}), nullptr, 0, 0))[0], float(4.0 / 3.0));
  EXPECT_EQ(samples<float>(paste_plane(f32, one(std::uint16_t{65535}), nullptr, 0, 0))[0], 65535.0f);
  EXPECT_EQ(samples<Rgb8>(paste_plane(rgb, one(std::uint16_t{1000}), nullptr, 0, 0))[0],
            (Rgb8{255, 255, 255}));
  EXPECT_EQ(samples<Rgb8>(paste_plane(rgb, one(77.9f), nullptr, 0, 0))[0], (Rgb8{77, 77, 77}));
  EXPECT_EQ(samples<Rgb8>(paste_plane(rgb, one(Rgb8{1, 2, 3}), nullptr, 0, 0))[0], (Rgb8{1, 2, 3}));
  // Same type with a mask is exact, also for float values no integer type holds.
  const RoiMask all = RoiMask::full(1, 1);
  EXPECT_EQ(samples<float>(paste_plane(f32, one(-0.25f), &all, 0, 0))[0], -0.25f);
}

TEST(PutPixel, Conversions) {
  auto u8 = *PlaneBuffer::zeros(PixelType::U8, 2, 1);
  put_pixel(u8, 1, 0, PaintValue{PaintValue::Gray{254.99}});
  put_pixel(u8, 0, 0, PaintValue{PaintValue::Rgb{10, 20, 31}});
  EXPECT_EQ(samples<std::uint8_t>(u8), (std::vector<std::uint8_t>{20, 254}));
  auto rgb = *PlaneBuffer::zeros(PixelType::Rgb, 1, 1);
  put_pixel(rgb, 0, 0, PaintValue{PaintValue::Gray{-3}});
  EXPECT_EQ(samples<Rgb8>(rgb)[0], (Rgb8{0, 0, 0}));
  auto f = *PlaneBuffer::zeros(PixelType::F32, 1, 1);
  put_pixel(f, 0, 0, PaintValue{PaintValue::Gray{0.1}});
  EXPECT_EQ(samples<float>(f)[0], 0.1f);
}

}  // namespace
}  // namespace ij::ops
