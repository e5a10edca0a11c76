/*
 * Pins down the results of arithmetic with a constant on one plane and of combining two planes,
 * with their rounding, saturation, division by zero and NaN rules. The first group reads entries
 * from the 8-bit and 16-bit lookup tables, runs whole planes through math_plane, and checks on a
 * large plane that both routes agree. The second group feeds tiny planes to calculate_planes,
 * through calc8 and calcf where the call must succeed. The last test builds stacks whose planes
 * count their loads, to show that a CalculatorPlane reads its sources only when load() runs.
 */
#include "ij-ops/math.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "ij-core/tests/plane_values.hpp"
#include "ij-ops/ops.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::Samples;

using core::testing::plane_of;

using core::testing::samples;

constexpr float inf = std::numeric_limits<float>::infinity();
// Inside this namespace the name hides the C library function nan, so calls to that function need
// the std:: prefix. NaN never equals itself, so results are tested with std::isnan.
const float nan = std::numeric_limits<float>::quiet_NaN();

struct Lut8Case {
  MathOp op;
  int in;
  int out;
};

TEST(MathLut8, WorkedEntries) {
  // Rounding differs by operation: Add drops the fraction (5 + 10.9 = 15.9 gives 15), while
  // Multiply and Divide round (3 · 1.5 = 4.5 gives 5, 5 / 4 = 1.25 gives 1). Log scales by 255 /
  // ln 255, so 2 gives 31.9, cut to 31. Gamma 0.5 takes 64 to 255 · sqrt(64 / 255) = 127.7, cut to
  // 127. Invert ignores its 50 and 60 here. Min is a lower limit and Max an upper one. A NaN
  // operand leaves Add's input alone but makes Set write 0.
  const Lut8Case cases[] = {
      {{MathOp::Add{10.9}}, 5, 15},
      {{MathOp::Add{10}}, 250, 255},
      {{MathOp::Subtract{300}}, 255, 0},
      {{MathOp::Add{1e300}}, 0, 255},
      {{MathOp::Subtract{1e300}}, 255, 0},
      {{MathOp::Multiply{1.5}}, 3, 5},
      {{MathOp::Divide{0}}, 77, 77},
      {{MathOp::Divide{4}}, 6, 2},
      {{MathOp::Divide{4}}, 5, 1},
      {{MathOp::Log{0, 0}}, 0, 0},
      {{MathOp::Log{0, 0}}, 1, 0},
      {{MathOp::Log{0, 0}}, 2, 31},
      {{MathOp::Log{0, 0}}, 255, 255},
      {{MathOp::Exp{0, 0}}, 0, 1},
      {{MathOp::Exp{0, 0}}, 100, 8},
      {{MathOp::Exp{0, 0}}, 254, 249},
      {{MathOp::Exp{0, 0}}, 255, 254},
      {{MathOp::Square{}}, 15, 225},
      {{MathOp::Square{}}, 16, 255},
      {{MathOp::Sqrt{}}, 255, 15},
      {{MathOp::Gamma{0.5, 0, 0}}, 64, 127},
      {{MathOp::Gamma{0.5, 0, 0}}, 128, 180},
      {{MathOp::Gamma{2, 0, 0}}, 64, 16},
      {{MathOp::Gamma{2, 0, 0}}, 128, 64},
      {{MathOp::Gamma{2, 0, 0}}, 0, 0},
      {{MathOp::Gamma{-1, 0, 0}}, 0, 255},
      {{MathOp::Gamma{0, 0, 0}}, 0, 0},
      {{MathOp::Invert{50, 60}}, 0, 255},
      {{MathOp::Invert{50, 60}}, 255, 0},
      {{MathOp::Min{10}}, 3, 10},
      {{MathOp::Min{10}}, 30, 30},
      {{MathOp::Max{10}}, 30, 10},
      {{MathOp::And{6}}, 3, 2},
      {{MathOp::Or{-1}}, 3, 0},
      {{MathOp::Xor{255}}, 15, 240},
      {{MathOp::Set{-4}}, 9, 0},
      {{MathOp::Set{std::nan("")}}, 9, 0},
      {{MathOp::Abs{}}, 9, 9},
      {{MathOp::Reciprocal{}}, 9, 9},
      {{MathOp::Add{std::nan("")}}, 9, 9},
  };
  for (const auto& c : cases) EXPECT_EQ(math_lut_8bit(c.op)[c.in], c.out) << c.in;
}

TEST(MathPlane, SixteenBitRules) {
  // Invert uses the plane's own extremes whatever lo and hi say.
  const auto inverted =
      math_plane(plane_of<std::uint16_t>(3, 1, {1000, 3000, 1000}), {MathOp::Invert{0, 65535}});
  // Each value becomes max − (v − min) with the extremes 1000 and 3000, so the two values swap.
  // Using the 0 and 65535 passed in would give 64535 for 1000.
  EXPECT_EQ(samples<std::uint16_t>(inverted), (std::vector<std::uint16_t>{3000, 1000, 3000}));
  // Gamma with lo = hi leaves the plane; the pixel at int(lo) stays for any exponent; below lo gives 0.
  const auto p = plane_of<std::uint16_t>(4, 1, {5, 100, 200, 1100});
  EXPECT_EQ(samples<std::uint16_t>(math_plane(p, {MathOp::Gamma{2, 7, 7}})), samples<std::uint16_t>(p));
  // The fractional lo matters twice: it is cut to 100 for the offset, yet the range stays 1100 −
  // 100.7 = 999.3. Pixel 200 therefore gives sqrt(100 / 999.3) · 999.3 + 100 = 416.1, stored as
  // 416.
  const auto g = samples<std::uint16_t>(math_plane(p, {MathOp::Gamma{0.5, 100.7, 1100}}));
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(g[1], 100);
  // int(exp(ln(100 / 999.3) · 0.5) · 999.3 + 100)
  EXPECT_EQ(g[2], static_cast<std::uint16_t>(std::exp(std::log(100.0 / 999.3) * 0.5) * 999.3 + 100.0));
  const auto table = math_lut_16bit({MathOp::Log{0, 4095}}, 0, 0);
  EXPECT_EQ(table[4095], 4095);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(math_lut_16bit({MathOp::Exp{0, 4095}}, 0, 0)[4095], 4094);  // e^ln(4095) just below 4095
  // 300² = 90000 is past the 16-bit range and saturates.
  EXPECT_EQ(math_lut_16bit({MathOp::Square{}}, 0, 0)[300], 65535);
  // The operand alone exceeds 16 bits. The sum 70001 must clamp to 65535, not wrap to 4465.
  EXPECT_EQ(math_lut_16bit({MathOp::Add{70000}}, 0, 0)[1], 65535);
}

TEST(MathPlane, RgbComponentsShareTheTable) {
  // Components are inverted as 255 − c, so the 0 and 0 given as limits have no effect, as with
  // 8-bit planes.
  const auto rgb = math_plane(plane_of<Rgb8>(2, 1, {{0, 10, 255}, {1, 2, 3}}), {MathOp::Invert{0, 0}});
  EXPECT_EQ(samples<Rgb8>(rgb), (std::vector<Rgb8>{{255, 245, 0}, {254, 253, 252}}));
}

TEST(MathPlane, FloatRules) {
  const auto f = plane_of<float>(4, 1, {2.0f, -3.0f, 0.0f, nan});
  // Float division by zero follows IEEE rules, giving signed infinities and NaN for 0 / 0, whereas
  // the 8-bit table leaves its input unchanged.
  const auto divided = samples<float>(math_plane(f, {MathOp::Divide{0}}));
  EXPECT_EQ(divided[0], inf);
  EXPECT_EQ(divided[1], -inf);
  EXPECT_TRUE(std::isnan(divided[2]));
  EXPECT_TRUE(std::isnan(divided[3]));
  EXPECT_EQ(math_float_pixel(0.0f, {MathOp::Reciprocal{}}), inf);
  EXPECT_EQ(math_float_pixel(0.0f, {MathOp::Log{0, 1}}), -inf);
  // Unlike the integer types, float Invert uses the limits it is given: 1 − (0.25 − 0) = 0.75.
  EXPECT_EQ(math_float_pixel(0.25f, {MathOp::Invert{0, 1}}), 0.75f);
  // Bitwise operations with a constant leave float pixels as they are; the two-plane And further
  // down does convert floats to integers.
  EXPECT_EQ(math_float_pixel(5.5f, {MathOp::And{3}}), 5.5f);
  EXPECT_EQ(math_float_pixel(-2.0f, {MathOp::Sqrt{}}), 0.0f);
  // A negative base gives 0 even for an exponent of 2, where plain squaring would give 4.
  EXPECT_EQ(math_float_pixel(-2.0f, {MathOp::Gamma{2, 0, 0}}), 0.0f);
  EXPECT_FLOAT_EQ(math_float_pixel(4.0f, {MathOp::Gamma{0.5, 0, 0}}), 2.0f);
  EXPECT_EQ(math_float_pixel(-2.5f, {MathOp::Abs{}}), 2.5f);
  EXPECT_EQ(math_float_pixel(-2.5f, {MathOp::Add{300}}), 297.5f);
  EXPECT_EQ(math_float_pixel(1.0f, {MathOp::Min{2.5}}), 2.5f);
  EXPECT_EQ(math_float_pixel(3.0f, {MathOp::Max{2.5}}), 2.5f);
  // NaN stays NaN except under Set.
  for (const MathOp& op :
       {MathOp{MathOp::Min{1}}, MathOp{MathOp::Max{1}}, MathOp{MathOp::Add{1}}, MathOp{MathOp::Sqrt{}},
        MathOp{MathOp::Gamma{2, 0, 0}}, MathOp{MathOp::Invert{0, 1}}})
    EXPECT_TRUE(std::isnan(math_float_pixel(nan, op)));
  EXPECT_EQ(math_float_pixel(nan, {MathOp::Set{7}}), 7.0f);
}

TEST(MathPlane, ReachedThroughTheDispatcher) {
  const auto p = plane_of<std::uint8_t>(2, 1, {250, 3});
  const auto r = apply_operation(Operation{Operation::Math{{MathOp::Add{10}}}}, p, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(samples<std::uint8_t>(*r), (std::vector<std::uint8_t>{255, 13}));
  // A large plane runs in several chunks and matches the table pixel by pixel.
  std::vector<std::uint16_t> v(300000);
  // 7919 is odd, so modulo 65536 the first 65536 pixels take every 16-bit value once. The
  // comparison thus covers the whole table, including inputs above 50411, whose product with 1.3
  // saturates.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(i * 7919u);
  const auto big = math_plane(plane_of<std::uint16_t>(600, 500, v), {MathOp::Multiply{1.3}});
  const auto table = math_lut_16bit({MathOp::Multiply{1.3}}, 0, 0);
  const auto out = samples<std::uint16_t>(big);
  // ASSERT stops at the first mismatch, which keeps a broken chunk from printing thousands of
  // failures.
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(out[i], table[v[i]]);
}

// ---- Image calculator -------------------------------------------------------------------------------------

std::uint8_t calc8(CalculatorOp op, std::uint8_t a, std::uint8_t b) {
  // The result is dereferenced unchecked, so use this only for pairs that calculate_planes
  // accepts; the refusal tests call it directly.
  return samples<std::uint8_t>(
      *calculate_planes(plane_of<std::uint8_t>(1, 1, {a}), plane_of<std::uint8_t>(1, 1, {b}), op, false))[0];
}
float calcf(CalculatorOp op, float a, float b) {
  return samples<float>(
      *calculate_planes(plane_of<float>(1, 1, {a}), plane_of<float>(1, 1, {b}), op, false))[0];
}

TEST(Calculator, IntegerRules) {
  using C = CalculatorOp;
  // The quotient 3.5 is truncated, unlike Divide by a constant, which rounds.
  EXPECT_EQ(calc8(C::Divide, 7, 2), 3);
  // Division by zero gives the type's largest value, even for 0 / 0; the 16-bit case below expects
  // 65535.
  EXPECT_EQ(calc8(C::Divide, 9, 0), 255);
  EXPECT_EQ(calc8(C::Divide, 0, 0), 255);
  EXPECT_EQ(calc8(C::Average, 3, 4), 3);
  EXPECT_EQ(calc8(C::Difference, 3, 250), 247);
  EXPECT_EQ(calc8(C::Subtract, 3, 250), 0);
  EXPECT_EQ(calc8(C::Add, 200, 100), 255);
  EXPECT_EQ(calc8(C::Multiply, 16, 16), 255);
  EXPECT_EQ(calc8(C::And, 6, 3), 2);
  EXPECT_EQ(calc8(C::Or, 6, 3), 7);
  EXPECT_EQ(calc8(C::Xor, 6, 3), 5);
  EXPECT_EQ(calc8(C::Min, 6, 3), 3);
  EXPECT_EQ(calc8(C::Max, 6, 3), 6);
  // Copy takes the second operand.
  EXPECT_EQ(calc8(C::Copy, 6, 3), 3);
  EXPECT_EQ(calc8(C::TransparentZero, 6, 0), 6);
  const auto z16 = calculate_planes(plane_of<std::uint16_t>(1, 1, {0}), plane_of<std::uint16_t>(1, 1, {0}),
                                    C::Divide, false);
  EXPECT_EQ(samples<std::uint16_t>(*z16)[0], 65535);
  // 65535² = 4294836225 does not fit a signed 32-bit int, to which 16-bit operands promote, so the
  // product needs a wider or unsigned type before it is clamped.
  const auto m16 = calculate_planes(plane_of<std::uint16_t>(1, 1, {65535}),
                                    plane_of<std::uint16_t>(1, 1, {65535}), C::Multiply, false);
  EXPECT_EQ(samples<std::uint16_t>(*m16)[0], 65535);
  // Zero is transparent per component, not per pixel: only green is replaced, by 5.
  const auto rgb = calculate_planes(plane_of<Rgb8>(1, 1, {{10, 20, 30}}), plane_of<Rgb8>(1, 1, {{0, 5, 0}}),
                                    C::TransparentZero, false);
  EXPECT_EQ(samples<Rgb8>(*rgb)[0], (Rgb8{10, 5, 30}));
}

TEST(Calculator, FloatRules) {
  using C = CalculatorOp;
  // Operands are cut to integers first: 5 & 3 = 1. In the next case NaN counts as 0.
  EXPECT_EQ(calcf(C::And, 5.7f, 3.2f), 1.0f);
  EXPECT_EQ(calcf(C::And, nan, 7.0f), 0.0f);
  EXPECT_EQ(calcf(C::TransparentZero, 4.0f, -0.0f), 4.0f);
  EXPECT_EQ(calcf(C::Divide, 1.0f, 0.0f), inf);
  EXPECT_TRUE(std::isnan(calcf(C::Divide, 0.0f, 0.0f)));
  // NaN on either side yields the other operand. Both orders are tested because a bare a < b ? a :
  // b is false for NaN and would return b, right in one order only.
  EXPECT_EQ(calcf(C::Min, 4.0f, nan), 4.0f);
  EXPECT_EQ(calcf(C::Min, nan, 4.0f), 4.0f);
  EXPECT_EQ(calcf(C::Max, 4.0f, nan), 4.0f);
  EXPECT_EQ(calcf(C::Max, nan, 4.0f), 4.0f);
  EXPECT_EQ(calcf(C::Average, 1.0f, 2.0f), 1.5f);
  EXPECT_EQ(calcf(C::Difference, 1.0f, 3.5f), 2.5f);
  EXPECT_EQ(calcf(C::Subtract, 1.0f, 3.5f), -2.5f);
  // Mixed types combine as float; RGB enters as ((R + G) + B) / 3.
  const auto mixed = calculate_planes(plane_of<std::uint8_t>(1, 1, {5}),
                                      plane_of<std::uint16_t>(1, 1, {1000}), C::Add, true);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(samples<float>(*mixed)[0], 1005.0f);
  const auto rgb =
      calculate_planes(plane_of<Rgb8>(1, 1, {{10, 20, 31}}), plane_of<float>(1, 1, {0.0f}), C::Add, true);
  EXPECT_EQ(samples<float>(*rgb)[0], 61.0f / 3.0f);
}

TEST(Calculator, Refusals) {
  const auto t = calculate_planes(plane_of<std::uint8_t>(1, 1, {1}), plane_of<std::uint16_t>(1, 1, {1}),
                                  CalculatorOp::Add, false);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), OpError::Kind::Incompatible);
  EXPECT_EQ(t.error().message(), "images differ in type (8-bit vs 16-bit): use the 32-bit result option");
  // Both planes hold two pixels, so comparing pixel counts would not be enough; width and height
  // must each match.
  const auto s = calculate_planes(plane_of<std::uint8_t>(2, 1, {1, 2}), plane_of<std::uint8_t>(1, 2, {1, 2}),
                                  CalculatorOp::Add, true);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "images differ in size (2×1 vs 1×2)");
}

// A plane source that counts its loads.
class CountingPlane final : public core::PlaneProvider {
 public:
  // Only a reference to the counter is kept, so the counter must outlive the plane and any stack
  // holding it.
  CountingPlane(PlaneBuffer p, std::atomic<int>& loads) : plane_(std::move(p)), loads_(loads) {}
  std::expected<core::SharedPlane, std::string> load() const override {
    ++loads_;
    // Shares a fresh copy, so plane_ stays intact for later loads.
    return PlaneBuffer(plane_).share();
  }
  std::string describe() const override { return "counted"; }
  bool cacheable() const override { return false; }

 private:
  PlaneBuffer plane_;
  std::atomic<int>& loads_;
};

core::SharedStack counted_stack(std::vector<std::uint8_t> values, std::atomic<int>& loads) {
  std::vector<core::PlaneSlot> slots;
  for (auto v : values)
    slots.push_back(core::PlaneSlot::lazy(
        std::make_shared<const CountingPlane>(plane_of<std::uint8_t>(1, 1, {v}), loads)));
  // The fourth extent carries the number of planes and must agree with the slots, since the result
  // of create is dereferenced unchecked.
  core::StackDims dims{1, 1, 1, values.size(), 1};
  return *core::Hyperstack::create(std::move(slots), dims, PixelType::U8);
}

TEST(Calculator, PlanesAreLazyAndDescribeThemselves) {
  std::atomic<int> loads1{0}, loads2{0};
  const auto image1 = counted_stack({10, 20, 30, 40, 50}, loads1);
  const auto image2 = counted_stack({3}, loads2);
  // Plane indices are zero-based, but describe() prints them from one: 3 and 0 appear as 4/1.
  const CalculatorPlane plane(3, 0, image1, image2, CalculatorOp::Divide, false);
  EXPECT_EQ(plane.describe(), "Divide of planes 4/1");
  EXPECT_TRUE(plane.cacheable());
  EXPECT_TRUE(plane.is_lazy());
  // Construction and the queries above must not touch either source.
  EXPECT_EQ(loads1 + loads2, 0);
  const auto r = plane.load();
  ASSERT_TRUE(r);
  // Plane 3 of the first stack holds 40, and 40 / 3 is cut to 13.
  EXPECT_EQ(samples<std::uint8_t>(**r)[0], 13);
  // One load per stack shows that only the plane asked for is read, not all five.
  EXPECT_EQ(loads1, 1);
  EXPECT_EQ(loads2, 1);
  EXPECT_EQ(CalculatorPlane(0, 0, image1, image2, CalculatorOp::TransparentZero, true).describe(),
            "Transparent-zero of planes 1/1");
}

}  // namespace
}  // namespace ij::ops
