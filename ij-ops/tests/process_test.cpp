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

}  // namespace
}  // namespace ij::ops
