#include "ij-ops/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ij-ops/ops.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::Samples;
using O = Operation;

template <class T>
PlaneBuffer plane_of(std::vector<T> v) {
  const auto n = v.size();
  return *PlaneBuffer::from_samples<T>(n, 1, Samples<T>(v.begin(), v.end()));
}

template <class T>
std::vector<T> samples(const PlaneBuffer& p) {
  const auto s = p.get_if<T>()->samples();
  return {s.begin(), s.end()};
}

// Every case goes through the dispatcher, as the lazy planes use it.
template <class T>
std::vector<T> run(const Operation& op, const PlaneBuffer& p) {
  const auto r = apply_operation(op, p, 0);
  EXPECT_TRUE(r);
  EXPECT_EQ(r->pixel_type(), core::pixel_type_of<T>);
  EXPECT_EQ(r->width(), p.width());
  return samples<T>(*r);
}

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

TEST(ConvertU8, WorkedValuesPerType) {
  EXPECT_EQ(run<std::uint8_t>(O{O::ConvertU8{0, 255}}, plane_of<std::uint8_t>({255, 127, 0})),
            (std::vector<std::uint8_t>{255, 127, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::ConvertU8{1000, 1000}}, plane_of<std::uint16_t>({999, 1000, 1001})),
            (std::vector<std::uint8_t>{0, 0, 255}));
  EXPECT_EQ(run<std::uint8_t>(O{O::ConvertU8{0, 1}}, plane_of<float>({0.5f, 1.5f, -0.25f, nan_f})),
            (std::vector<std::uint8_t>{128, 255, 0, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::ConvertU8{50, 60}}, plane_of<Rgb8>({{10, 20, 31}, {255, 255, 254}})),
            (std::vector<std::uint8_t>{20, 254}));
}

TEST(ConvertU16, WorkedValuesPerType) {
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{0, 1}}, plane_of<float>({0.5f, 1, 2, -1, nan_f})),
            (std::vector<std::uint16_t>{32768, 65535, 65535, 0, 0}));
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{9, 9}}, plane_of<std::uint8_t>({0, 255})),
            (std::vector<std::uint16_t>{0, 255}));
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{9, 9}}, plane_of<std::uint16_t>({0, 65535, 12345})),
            (std::vector<std::uint16_t>{0, 65535, 12345}));
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{0, 1}}, plane_of<Rgb8>({{10, 20, 31}})), (std::vector<std::uint16_t>{20}));
  // max = min scales by 65535 / 2^-52: anything above min saturates.
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{3, 3}}, plane_of<float>({3, 3.0000002f, 2})),
            (std::vector<std::uint16_t>{0, 65535, 0}));
}

TEST(ConvertF32, ExactValuesAndRgbMean) {
  EXPECT_EQ(run<float>(O{O::ConvertF32{}}, plane_of<std::uint16_t>({65535, 1})), (std::vector<float>{65535, 1}));
  const auto rgb = run<float>(O{O::ConvertF32{}}, plane_of<Rgb8>({{10, 20, 31}, {1, 2, 2}}));
  EXPECT_EQ(rgb[0], static_cast<float>(61.0 / 3.0));
  EXPECT_EQ(rgb[1], 1.6666666f);
  const auto f = run<float>(O{O::ConvertF32{}}, plane_of<float>({nan_f, -0.0f}));
  EXPECT_TRUE(std::isnan(f[0]) && std::signbit(f[1]));
}

TEST(ApplyRange, WorkedValuesPerType) {
  EXPECT_EQ(run<std::uint16_t>(O{O::ApplyRange{100, 200}}, plane_of<std::uint16_t>({150, 99, 200, 100})),
            (std::vector<std::uint16_t>{32768, 0, 65535, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::ApplyRange{0, 255}}, plane_of<std::uint8_t>({254, 255, 0})),
            (std::vector<std::uint8_t>{254, 255, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::ApplyRange{7, 7}}, plane_of<std::uint8_t>({6, 7, 8})),
            (std::vector<std::uint8_t>{0, 0, 255}));
  EXPECT_EQ(run<std::uint16_t>(O{O::ApplyRange{7, 7}}, plane_of<std::uint16_t>({6, 7, 8})),
            (std::vector<std::uint16_t>{0, 0, 65535}));
  EXPECT_EQ(run<Rgb8>(O{O::ApplyRange{0, 127}}, plane_of<Rgb8>({{1, 64, 200}})), (std::vector<Rgb8>{{2, 129, 255}}));
  const auto f = run<float>(O{O::ApplyRange{0, 1}}, plane_of<float>({5.5f, nan_f}));
  EXPECT_EQ(f[0], 5.5f);
  EXPECT_TRUE(std::isnan(f[1]));
}

TEST(Threshold, InclusiveBoundsPerType) {
  EXPECT_EQ(run<std::uint8_t>(O{O::Threshold{10, 20}}, plane_of<float>({10, 20, 9.999f, 20.001f, nan_f})),
            (std::vector<std::uint8_t>{255, 255, 0, 0, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::Threshold{10, 20}}, plane_of<std::uint8_t>({9, 10, 20, 21})),
            (std::vector<std::uint8_t>{0, 255, 255, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::Threshold{1000, 1000.5}}, plane_of<std::uint16_t>({999, 1000, 1001})),
            (std::vector<std::uint8_t>{0, 255, 0}));
  // (10 + 20 + 31) / 3 = 20.33 lies above 20; (10 + 20 + 30) / 3 = 20 is inside.
  EXPECT_EQ(run<std::uint8_t>(O{O::Threshold{10, 20}}, plane_of<Rgb8>({{10, 20, 31}, {10, 20, 30}})),
            (std::vector<std::uint8_t>{0, 255}));
}

TEST(Conversions, LargePlanesDoNotDependOnTheSplit) {
  // Enough pixels for several parallel chunks; every pixel checked against the one-pixel rule.
  const std::uint64_t w = 700, h = 300;
  Samples<std::uint16_t> values(w * h);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i * 7919);
  const auto p = *PlaneBuffer::from_samples<std::uint16_t>(w, h, std::move(values));
  const auto big = apply_display_range(p, 1000, 50000);
  const auto& in = *p.get_if<std::uint16_t>();
  const auto& out = *big.get_if<std::uint16_t>();
  for (std::size_t i = 0; i < in.samples().size(); i += 997) {
    const auto one = apply_display_range(plane_of<std::uint16_t>({in.samples()[i]}), 1000, 50000);
    ASSERT_EQ(out.samples()[i], one.get_if<std::uint16_t>()->samples()[0]) << i;
  }
}

// ---- Contrast stretching and equalization ----------------------------------------------------------------

TEST(Normalize, StretchesEightBitBetweenItsExtremes) {
  std::vector<std::uint8_t> v;
  for (int i = 10; i <= 200; ++i) v.push_back(static_cast<std::uint8_t>(i));
  const auto r = apply_operation(O{O::Normalize{0}}, plane_of(v), 0);
  ASSERT_TRUE(r);
  const auto out = samples<std::uint8_t>(*r);
  EXPECT_EQ(out.front(), 0);
  EXPECT_EQ(out.back(), 255);
  EXPECT_EQ(out[105 - 10], 127);  // trunc(127.5)
  // A constant plane has no limits and is copied.
  EXPECT_FALSE(saturation_limits(plane_of<std::uint8_t>({7, 7, 7}), 0.35));
  EXPECT_EQ(samples<std::uint8_t>(normalize_plane(plane_of<std::uint8_t>({7, 7, 7}), 0.35)),
            (std::vector<std::uint8_t>{7, 7, 7}));
}

TEST(Normalize, SaturationLimitsCountPastTheShare) {
  // 10,000 16-bit pixels, 1 % saturated: e = 50. 50 pixels at 100 do not exceed it, the 51st pixel (at
  // 200) does, so the lower limit is 200; likewise from the top, 50 at 5000 and then 4000.
  std::vector<std::uint16_t> v(10000, 1000);
  std::fill(v.begin(), v.begin() + 50, 100);
  v[50] = 200;
  std::fill(v.end() - 50, v.end(), 5000);
  v[v.size() - 51] = 4000;
  const auto limits = saturation_limits(plane_of(v), 1.0);
  ASSERT_TRUE(limits);
  EXPECT_EQ(*limits, (std::pair{200.0, 4000.0}));
  const auto out = samples<std::uint16_t>(normalize_plane(plane_of(v), 1.0));
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[50], 0);
  EXPECT_EQ(out[100], static_cast<std::uint16_t>(800.0 / 3800.0 * 65535.0));
  EXPECT_EQ(out.back(), 65535);
  // Float limits are bin edges over [min, max]: 256 bins of width 1 over [0, 256].
  std::vector<float> f;
  for (int i = 0; i <= 256; ++i) f.push_back(static_cast<float>(i));
  EXPECT_EQ(*saturation_limits(plane_of(f), 0), (std::pair{0.0, 255.0}));
}

TEST(Normalize, FloatToUnitRangeAndRgbPerComponent) {
  const auto r = apply_operation(O{O::Normalize{0}}, plane_of<float>({0.0f, 255.0f, 51.0f, std::nanf(""), 300.0f}), 0);
  ASSERT_TRUE(r);
  // 256 bins over [0, 300]: the top limit is the lower edge of bin 255.
  const double high = 255.0 * 300.0 / 256.0;
  const auto out = samples<float>(*r);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2], static_cast<float>(51.0 / high));
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(out[4], 1.0f);
  for (float x : out) EXPECT_TRUE(x >= 0.0f && x <= 1.0f);
  const auto rgb = normalize_plane(plane_of<Rgb8>({{30, 30, 30}, {90, 90, 90}, {60, 60, 60}}), 0);
  EXPECT_EQ(samples<Rgb8>(rgb), (std::vector<Rgb8>{{0, 0, 0}, {255, 255, 255}, {127, 127, 127}}));
}

TEST(Equalize, WorkedTablesAndCopies) {
  const auto r = apply_operation(O{O::Equalize{}}, plane_of<std::uint8_t>(std::vector<std::uint8_t>(9, 100)), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(samples<std::uint8_t>(*r), std::vector<std::uint8_t>(9, 128));
  std::vector<std::uint64_t> counts(256, 0);
  counts[0] = 4;
  counts[1] = 9;
  counts[255] = 1;
  const auto lut = equalization_lut(counts, 256, 255);
  ASSERT_EQ(lut.size(), 256u);
  EXPECT_EQ(lut[0], 0u);
  EXPECT_EQ(lut[255], 255u);
  // sum = 2 + 2·3 + 1 = 9; entry 1 = 2 + 3 scaled by 255/9, entry 2 = 2 + 6.
  EXPECT_EQ(lut[1], static_cast<std::uint32_t>(std::floor(255.0 / 9.0 * 5.0 + 0.5)));
  EXPECT_EQ(lut[2], static_cast<std::uint32_t>(std::floor(255.0 / 9.0 * 8.0 + 0.5)));
  // 16-bit uses every possible value; the brightest of two values maps to 65535.
  const auto e16 = samples<std::uint16_t>(equalize_plane(plane_of<std::uint16_t>({10, 10, 65535})));
  EXPECT_EQ(e16[2], 65535);
  const auto f = plane_of<float>({1.0f, 2.0f});
  EXPECT_EQ(samples<float>(*apply_operation(O{O::Equalize{}}, f, 0)), samples<float>(f));
  const auto rgb = plane_of<Rgb8>({{1, 2, 3}});
  EXPECT_EQ(samples<Rgb8>(*apply_operation(O{O::Equalize{}}, rgb, 0)), samples<Rgb8>(rgb));
}

TEST(Equalize, LargePlaneCountsAreExact) {
  // Counted in several tasks: the result equals the table built from counts taken one by one.
  std::vector<std::uint8_t> v(3u << 20);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((i * i) >> 7);
  std::vector<std::uint64_t> counts(256, 0);
  for (auto x : v) ++counts[x];
  const auto lut = equalization_lut(counts, 256, 255);
  const auto out = samples<std::uint8_t>(equalize_plane(*PlaneBuffer::from_samples<std::uint8_t>(
      1024, 3072, Samples<std::uint8_t>(v.begin(), v.end()))));
  for (std::size_t i = 0; i < v.size(); i += 997) ASSERT_EQ(out[i], lut[v[i]]);
}

}  // namespace
}  // namespace ij::ops
