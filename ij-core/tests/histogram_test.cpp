/*
 * Checks the 256-bin histogram of a plane, first on small planes worked by hand and then on one
 * large enough to be counted in chunks. 8-bit and RGB planes use one bin per value from 0 to 255,
 * with an RGB pixel counted at the mean of its components. 16-bit and float planes spread their
 * own range over the bins, and NaN pixels are left out. The large test recomputes the bins with a
 * plain loop and expects equal counts.
 */
#include "ij-core/histogram.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>

#include "ij-core/buffer.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace ij::core {
namespace {

using testing::plane_of;
using testing::shared_plane_of;

// The 64-bit start value makes accumulate add in 64 bits, whatever the type of the counts.
std::uint64_t total(const PlaneHistogram& h) {
  return std::accumulate(h.counts.begin(), h.counts.end(), std::uint64_t{0});
}

// Bins that hold pixels, as (bin, count) pairs.
std::vector<std::pair<std::size_t, std::uint32_t>> occupied(const PlaneHistogram& h) {
  std::vector<std::pair<std::size_t, std::uint32_t>> r;
  for (std::size_t i = 0; i < h.counts.size(); ++i)
    if (h.counts[i] != 0) r.emplace_back(i, h.counts[i]);
  return r;
}

using Bins = std::vector<std::pair<std::size_t, std::uint32_t>>;

TEST(Histogram, WorkedExamples) {
  struct Case {
    const char* name;
    PlaneBuffer plane;
    Bins bins;
    double lower, upper;
    bool unit_bins;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The RGB mean is rounded down: 10 + 20 + 31 = 61 gives bin 20, and 764 / 3 gives 254. In the
  // 16-bit spread the scale is 256 / 1000, so 1001 stays in bin 0, while 2000 would reach bin 256
  // and is held at 255. A single value gets an upper bound one above it, which avoids a zero span.
  // Infinite bounds allow no scale, so all three pixels land in bin 0.
  Case cases[] = {
      {"8-bit all 7", plane_of<std::uint8_t>(3, 2, {7, 7, 7, 7, 7, 7}), {{7, 6}}, 0, 255, true},
      {"RGB mean of components",
       plane_of<Rgb8>(2, 1, {{10, 20, 31}, {255, 255, 254}}),
       {{20, 1}, {254, 1}},
       0,
       255,
       true},
      {"16-bit spread",
       plane_of<std::uint16_t>(3, 1, {1000, 1001, 2000}),
       {{0, 2}, {255, 1}},
       1000,
       2000,
       false},
      {"16-bit one value", plane_of<std::uint16_t>(2, 2, {500, 500, 500, 500}), {{0, 4}}, 500, 501, false},
      {"float with NaN",
       plane_of<float>(4, 1, {0.0f, 0.5f, 1.0f, nan}),
       {{0, 1}, {128, 1}, {255, 1}},
       0,
       1,
       false},
      {"float all NaN", plane_of<float>(2, 1, {nan, nan}), {}, 0, 1, false},
      {"float one pixel", plane_of<float>(1, 1, {-2.5f}), {{0, 1}}, -2.5, -1.5, false},
      {"float infinite bounds",
       plane_of<float>(3, 1, {-INFINITY, 4.0f, INFINITY}),
       {{0, 3}},
       -INFINITY,
       INFINITY,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlaneHistogram h = histogram(c.plane);
    EXPECT_EQ(occupied(h), c.bins);
    EXPECT_EQ(h.lower, c.lower);
    EXPECT_EQ(h.upper, c.upper);
    EXPECT_EQ(h.unit_bins, c.unit_bins);
  }
}

TEST(Histogram, EmptyPlanesGiveEmptyBins) {
  for (PixelType type : {PixelType::U8, PixelType::U16, PixelType::F32, PixelType::Rgb}) {
    SCOPED_TRACE(display_name(type));
    // A width of zero gives a plane without pixels. The bounds must still be usable: 0 to 255 for
    // unit bins, otherwise 0 to 1 as for a plane of NaN.
    const PlaneHistogram h = histogram(PlaneBuffer::zeros(type, 0, 5).value());
    EXPECT_EQ(total(h), 0u);
    const bool unit = type == PixelType::U8 || type == PixelType::Rgb;
    EXPECT_EQ(h.unit_bins, unit);
    EXPECT_EQ(h.lower, 0.0);
    EXPECT_EQ(h.upper, unit ? 255.0 : 1.0);
  }
}

TEST(Histogram, BinWidth) {
  PlaneHistogram h;
  h.lower = 1000;
  h.upper = 2024;
  // (2024 - 1000) / 256 = 4. Setting unit_bins below makes the width 1 although the bounds stay
  // the same.
  EXPECT_EQ(h.bin_width(), 4.0);
  h.unit_bins = true;
  EXPECT_EQ(h.bin_width(), 1.0);
}

// 16-bit bins use the scale 256/(hi − lo) on the offset from lo: a value one bin width above lo starts bin 1.
TEST(Histogram, SixteenBitBinEdges) {
  // The range 0 to 1024 makes each bin 4 wide: 3 is still in bin 0, 4 opens bin 1, 1019 / 4 =
  // 254.75 falls in bin 254, and the maximum is held at bin 255.
  const PlaneHistogram h = histogram(plane_of<std::uint16_t>(5, 1, {0, 3, 4, 1019, 1024}));
  EXPECT_EQ(occupied(h), (Bins{{0, 2}, {1, 1}, {254, 1}, {255, 1}}));
  EXPECT_EQ(h.bin_width(), 4.0);
}

// Planes of several chunks are counted on the pool; the counts must equal a plain pass over the formula.
TEST(Histogram, LargePlanesMatchOnePass) {
  constexpr std::uint64_t w = 1537, h = 1031;  // six chunks and a partial one
  std::mt19937 rng(42);
  std::vector<std::uint8_t> u8(w * h);
  std::vector<std::uint16_t> u16(w * h);
  std::vector<float> f32(w * h);
  std::vector<Rgb8> rgb(w * h);
  for (std::size_t i = 0; i < w * h; ++i) {
    const auto r = rng();
    u8[i] = static_cast<std::uint8_t>(r);
    // Values run from 300 to 40299, so the 65000 written to the last pixel is the only maximum.
    u16[i] = static_cast<std::uint16_t>(300 + r % 40000);
    // About one pixel in 97 is NaN; the others are -3 or more, so the -7.25 written last is the
    // only minimum.
    f32[i] = (r % 97 == 0) ? std::numeric_limits<float>::quiet_NaN()
                           : static_cast<float>(r % 100000) * 0.01f - 3.0f;
    rgb[i] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(r >> 8),
              static_cast<std::uint8_t>(r >> 16)};
  }
  // The extremes sit in the last chunk so that combining partial results matters.
  u16.back() = 65000;
  f32.back() = -7.25f;

  std::array<std::uint64_t, 256> expect_u8{}, expect_rgb{}, expect_u16{}, expect_f32{};
  for (auto v : u8) ++expect_u8[v];
  // The bytes are promoted to int before they are added, so a sum of up to 765 does not wrap.
  for (auto p : rgb) ++expect_rgb[(p.r + p.g + p.b) / 3];
  const auto [lo16, hi16] = std::minmax_element(u16.begin(), u16.end());
  const double scale16 = 256.0 / (*hi16 - *lo16);
  // The maximum scales to about 256, one past the last bin, hence the limit of 255.
  for (auto v : u16) ++expect_u16[std::min(255, static_cast<int>(std::floor((v - *lo16) * scale16)))];
  float lo = INFINITY, hi = -INFINITY;
  for (float v : f32)
    if (!std::isnan(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  // The span and the offsets are taken in double; float rounding could move a value near a bin
  // edge into the next bin.
  const double scale = 256.0 / (static_cast<double>(hi) - lo);
  std::uint64_t nan_count = 0;
  for (float v : f32) {
    if (std::isnan(v)) {
      ++nan_count;
      continue;
    }
    ++expect_f32[std::min(255, static_cast<int>(std::floor((static_cast<double>(v) - lo) * scale)))];
  }
  // Makes sure the data really contains NaN, or the total checked below would prove nothing about
  // skipping it.
  ASSERT_GT(nan_count, 0u);

  // A failed ASSERT leaves only this lambda, so the remaining checks of the test still run.
  auto check = [](const PlaneHistogram& got, const std::array<std::uint64_t, 256>& expect) {
    for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(got.counts[i], expect[i]) << "bin " << i;
  };
  const PlaneBuffer p8 = plane_of<std::uint8_t>(w, h, u8), p16 = plane_of<std::uint16_t>(w, h, u16),
                    pf = plane_of<float>(w, h, f32), prgb = plane_of<Rgb8>(w, h, rgb);
  check(histogram(p8), expect_u8);
  check(histogram(prgb), expect_rgb);
  const PlaneHistogram h16 = histogram(p16);
  check(h16, expect_u16);
  EXPECT_EQ(h16.lower, 300.0);
  EXPECT_EQ(h16.upper, 65000.0);
  const PlaneHistogram hf = histogram(pf);
  check(hf, expect_f32);
  EXPECT_EQ(hf.lower, -7.25);
  EXPECT_EQ(hf.upper, static_cast<double>(hi));
  EXPECT_EQ(total(hf), w * h - nan_count);
  // The same plane gives the same histogram on every run.
  for (int run = 0; run < 3; ++run) {
    EXPECT_EQ(histogram(pf), hf);
    EXPECT_EQ(histogram(p16), h16);
  }
}

}  // namespace
}  // namespace ij::core
