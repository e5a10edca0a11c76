/*
 * Pins down the limits on volume dimensions and the conversion of raw sample bytes into image
 * planes. The size tests run on plain numbers, while the plane tests build small byte buffers,
 * convert them and read pixels back through `value_at`. A failure comes back as an error value
 * whose exact text is compared, so rewording a message breaks these tests. Expected pixels are
 * written out by hand, except in the large-plane test, which decodes the same buffer a second,
 * simpler way. The tests share no state and can run in any order.
 */
#include "ij-io/volume_data.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace ij::io {
namespace {

// The third shape field is the channel count, and the last three multiplied give the plane count.
// Two products sit exactly on a limit and pass: 16384 × 16384 = 268,435,456 bytes is 256 MiB, and
// 100 × 100 × 100 is one million planes.
TEST(VolumeData, ShapeLimits) {
  struct Case {
    VolumeShape shape;
    std::uint64_t bytes_per_sample;
    const char* error;  // null: passes
  };
  // The {0, 0, 257, 0, 0} case fixes the order of the checks: too many channels is reported even
  // though the other dimensions are zero. The 2^32 pairs multiply to 2^64, which does not fit in
  // 64 bits, so they must be refused as overflow.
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
  // On success the result is a size in bytes: 100 × 50 samples of 2 bytes give 10000.
  EXPECT_EQ(*validate_volume_shape({100, 50, 1, 1, 1}, 2), 10000u);
}

TEST(VolumeData, CheckedElementCount) {
  // An empty list is the empty product, 1, while a zero factor is an error and not a count of 0.
  EXPECT_EQ(*checked_element_count({}), 1u);
  EXPECT_EQ(*checked_element_count({3, 4, 5}), 60u);
  EXPECT_EQ(checked_element_count({3, 0}).error().text(), "Invalid or overflowing volume dimensions");
  // 2^33 × 2^33 is 2^66, which would wrap to 0 in 64-bit arithmetic.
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
  // 2^62 × 4 wraps to 0 in 64 bits, so an unchecked product would accept the empty buffer as the
  // right length.
  EXPECT_FALSE(rgb_plane_from_bytes(1ull << 62, 4, {}));
}

// Takes ints because `std::byte` has no implicit conversion from a number; values are expected to
// be 0 to 255.
std::vector<std::byte> bytes_of(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// Works for gray planes only: `std::get` throws if the pixel holds another alternative, such as
// Rgb.
double value_at(const ij::core::PlaneBuffer& plane, std::uint64_t x, std::uint64_t y = 0) {
  return std::get<ij::core::PixelValue::Gray>(plane.pixel_value(x, y).value).value;
}

// The bytes 01 02 read as 0x0201 = 513 in little-endian and 0x0102 = 258 in big-endian order.
// Signed samples come out as F32 planes, which keeps negative values such as -32768, while U8 and
// U16 keep their own type.
TEST(VolumeData, InterleavedSampleDecoding) {
  using T = VolumeSampleType;
  struct Case {
    T type;
    std::vector<std::byte> bytes;
    bool big_endian;
    double expected;
    ij::core::PixelType pixel_type;
  };
  const Case cases[] = {
      {T::I16, bytes_of({0xFF, 0xFF}), false, -1.0, ij::core::PixelType::F32},
      {T::I8, bytes_of({0x80}), false, -128.0, ij::core::PixelType::F32},
      {T::U16, bytes_of({0x01, 0x02}), false, 513.0, ij::core::PixelType::U16},
      {T::U16, bytes_of({0x01, 0x02}), true, 258.0, ij::core::PixelType::U16},
      {T::I16, bytes_of({0x80, 0x00}), true, -32768.0, ij::core::PixelType::F32},
      {T::U8, bytes_of({0xC8}), true, 200.0, ij::core::PixelType::U8},
      {T::F32, bytes_of({0x3F, 0xC0, 0x00, 0x00}), true, 1.5, ij::core::PixelType::F32},
      {T::F32, bytes_of({0x00, 0x00, 0xC0, 0x3F}), false, 1.5, ij::core::PixelType::F32},
  };
  for (const Case& c : cases) {
    auto plane = plane_from_interleaved_samples(c.type, 1, 1, c.bytes, c.big_endian, 1, 0);
    ASSERT_TRUE(plane) << plane.error().text();
    EXPECT_EQ(plane->pixel_type(), c.pixel_type);
    EXPECT_EQ(value_at(*plane, 0), c.expected);
  }
}

TEST(VolumeData, InterleavedSpecialFloatsAndChannels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::byte> raw(8);
  std::memcpy(raw.data(), &nan, 4);
  std::memcpy(raw.data() + 4, &inf, 4);
  auto plane = plane_from_interleaved_samples(VolumeSampleType::F32, 2, 1, raw, false, 1, 0);
  ASSERT_TRUE(plane);
  // NaN compares unequal to itself, so this needs `isnan` and not `EXPECT_EQ`.
  EXPECT_TRUE(std::isnan(value_at(*plane, 0)));
  EXPECT_EQ(value_at(*plane, 1), std::numeric_limits<double>::infinity());

  // Interleave 3, channel 1: bytes 1, 4, 7, 10 of a 2 × 2 plane, row-major.
  std::vector<std::byte> rgb;
  for (int i = 0; i < 12; ++i) rgb.push_back(static_cast<std::byte>(i));
  auto ch1 = plane_from_interleaved_samples(VolumeSampleType::U8, 2, 2, rgb, false, 3, 1);
  ASSERT_TRUE(ch1);
  EXPECT_EQ(value_at(*ch1, 0, 0), 1);
  EXPECT_EQ(value_at(*ch1, 1, 0), 4);
  EXPECT_EQ(value_at(*ch1, 0, 1), 7);
  EXPECT_EQ(value_at(*ch1, 1, 1), 10);
}

// Planes large enough to be converted in chunks on the pool, every type in both byte orders, one sample
// per record and the last of three: each pixel is its own record's sample, read the plain way here.
TEST(VolumeData, LargeInterleavedPlanesConvertEveryRecord) {
  using T = VolumeSampleType;
  constexpr std::uint64_t w = 701, h = 600;
  for (const T type : {T::U8, T::I8, T::U16, T::I16, T::F32}) {
    const std::uint64_t size = volume_sample_bytes(type);
    for (const bool big : {false, true}) {
      for (const std::uint64_t interleave : {1u, 3u}) {
        std::vector<std::byte> raw(w * h * interleave * size);
        // The `i / 7` term keeps the pattern from repeating every 256 bytes, so a sample read from
        // the wrong record is likely to differ.
        for (std::size_t i = 0; i < raw.size(); ++i)
          raw[i] = static_cast<std::byte>((i * 151 + i / 7) & 0xFF);
        // The most significant byte is at offset 0 in big-endian and 3 in little-endian order.
        // Setting it to 0x41 limits the exponent field to 130 or 131, so each value lies from 8 up
        // to just under 32 and is never NaN.
        if (type == T::F32)  // finite values only, so equality holds for every sample
          for (std::size_t i = 0; i < raw.size(); i += 4) raw[i + (big ? 0 : 3)] = std::byte{0x41};
        const std::uint64_t channel = interleave - 1;
        auto plane = plane_from_interleaved_samples(type, w, h, raw, big, interleave, channel);
        ASSERT_TRUE(plane) << plane.error().text();
        // The step varies from 1 to 4, visiting pixels 0, 1, 3, 7, 10, 11, 13, 17 and so on, to
        // keep the number of assertions down.
        for (std::uint64_t k = 0; k < w * h; k += 1 + k % 5) {
          const std::byte* q = raw.data() + (k * interleave + channel) * size;
          // Collects the sample into the low `size` bytes, most significant byte first. For
          // little-endian bytes 01 02, b = 0 takes q[1] = 02 shifted by 8, then b = 1 adds q[0] =
          // 01, giving 0x0201.
          std::uint32_t bits = 0;
          for (std::uint64_t b = 0; b < size; ++b)
            bits |= std::to_integer<std::uint32_t>(q[big ? b : size - 1 - b]) << (8 * (size - 1 - b));
          double want = 0;
          switch (type) {
            case T::U8:
            case T::U16:
              want = bits;
              break;
            case T::I8:
              // Narrowing restores the sign: bits 0x80 become -128.
              want = static_cast<std::int8_t>(bits);
              break;
            case T::I16:
              want = static_cast<std::int16_t>(bits);
              break;
            case T::F32:
              want = std::bit_cast<float>(bits);
              break;
          }
          // The fatal form stops at the first wrong pixel, which avoids a flood of failures from
          // one broken conversion.
          ASSERT_EQ(value_at(*plane, k % w, k / w), want)
              << "type " << static_cast<int>(type) << (big ? " big" : " little") << " interleave "
              << interleave << " pixel " << k;
        }
      }
    }
  }
}

TEST(VolumeData, InterleavedLengthMustMatch) {
  // A 2 × 2 U8 plane needs exactly 4 bytes, so one too few and one too many are both refused.
  for (std::size_t n : {3u, 5u}) {
    std::vector<std::byte> raw(n);
    auto plane = plane_from_interleaved_samples(VolumeSampleType::U8, 2, 2, raw, false, 1, 0);
    ASSERT_FALSE(plane);
    EXPECT_EQ(plane.error().text(), "pixel data does not match image dimensions");
  }
  // 2^40 × 2^40 overflows, and that is reported ahead of the length mismatch with the empty
  // buffer.
  auto huge = plane_from_interleaved_samples(VolumeSampleType::F32, 1ull << 40, 1ull << 40, {}, false, 1, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "Invalid or overflowing volume dimensions");
}

}  // namespace
}  // namespace ij::io
