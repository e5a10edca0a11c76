/*
 * Applies arithmetic to the pixels of one plane and combines two planes pixel by pixel. For
 * integer samples, math_plane evaluates the operation once per possible input value into a table
 * of 256 or 65536 entries and then only looks pixels up; float samples go through the rule
 * directly. calculate_planes checks that two planes fit together, converts them to float on
 * request, and runs a loop compiled for the chosen operation. CalculatorPlane fetches its two
 * source planes when loaded and hands them to calculate_planes, turning failures into text.
 */
#include "ij-ops/math.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "ij-core/numeric.hpp"
#include "ij-core/overloaded.hpp"
#include "ij-core/value_range.hpp"
#include "ij-ops/pixel_loop.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;

// x truncated toward zero to 64 bits; NaN gives 0, values beyond the range the nearest end.
std::int64_t to_int(double x) noexcept { return core::saturate_cast<std::int64_t>(x); }

// Operands may already sit at an end of the 64-bit range after to_int, so plain addition could
// overflow. An Add of 1e300 becomes the largest 64-bit value, stays there after adding the pixel,
// and is clamped to the type's maximum later.
std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept { return core::saturating_add(a, b); }
std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept { return core::saturating_sub(a, b); }

// 255 / ln 255: the 8-bit logarithm maps 255 to 255.
constexpr double log_scale_8bit = 46.018385143006135;

// What the integer tables need besides the operation: the type's maximum, and for 16-bit `Invert` the
// plane's extremes.
struct IntegerContext {
  // Also selects the rule form: integer_entry takes 255 to mean 8-bit samples and any other
  // maximum to mean 16-bit.
  std::int64_t max_value;
  // Read only by the 16-bit Invert; for other operations the two extremes have no effect on the
  // table.
  std::int64_t plane_min;
  std::int64_t plane_max;
};

// The unclamped entry of input value i; the rules shared by both integer types, and the 8-bit or 16-bit
// forms of `Gamma`, `Log`, `Exp` and `Invert`.
std::int64_t integer_entry(const MathOp& op, std::int64_t i, const IntegerContext& ctx) {
  const double x = static_cast<double>(i);
  const bool eight_bit = ctx.max_value == 255;
  // Results stay 64-bit and may leave the sample range; fill_table clamps them. Add, Subtract and
  // Set truncate the operand (adding 2.9 adds 2), while Multiply rounds its product half up (5 ×
  // 0.5 gives 3). Min is a lower bound and Max an upper one: Min 50 turns 20 into 50, Max 50 turns
  // 80 into 50.
  return std::visit(
      core::Overloaded{
          [&](MathOp::Add o) { return sat_add(i, to_int(o.operand)); },
          [&](MathOp::Subtract o) { return sat_sub(i, to_int(o.operand)); },
          [&](MathOp::Multiply o) { return to_int(std::floor(x * o.operand + 0.5)); },
          [&](MathOp::Divide o) {
            // Dividing by zero leaves the value as it is. Otherwise the reciprocal is multiplied
            // in and the result rounded half up: 7 / 2 gives floor(3.5 + 0.5) = 4.
            return o.operand == 0.0 ? i : to_int(std::floor(x * (1.0 / o.operand) + 0.5));
          },
          [&](MathOp::Set o) { return to_int(o.operand); },
          [&](MathOp::Min o) { return o.operand > x ? to_int(o.operand) : i; },
          [&](MathOp::Max o) { return x > o.operand ? to_int(o.operand) : i; },
          [&](MathOp::And o) { return i & to_int(o.operand); },
          [&](MathOp::Or o) { return i | to_int(o.operand); },
          [&](MathOp::Xor o) { return i ^ to_int(o.operand); },
          [&](MathOp::Gamma o) -> std::int64_t {
            // The result is truncated, not rounded: 128 with exponent 0.5 gives 180.67 and so 180.
            // For input 0 the logarithm is minus infinity, which a positive exponent turns back
            // into 0.
            if (eight_bit) return to_int(std::exp(std::log(x / 255.0) * o.value) * 255.0);
            // The 16-bit form normalises to lo..hi instead of the full type range, so the curve
            // keeps both ends of that interval nearly fixed.
            const std::int64_t low = to_int(o.lo);
            const double range = o.hi - o.lo;
            // Keeps the lower end exact without taking log(0), and leaves values alone when the
            // range is zero, negative or NaN, which the negated comparison also catches.
            if (i == low || !(range > 0.0)) return i;
            // With lo 100, hi 1100 and exponent 2, input 600 is normalised to 0.5, becomes 0.25,
            // and lands at about 350. An input below lo has a negative ratio, whose logarithm is
            // NaN, so its entry is 0.
            return to_int(std::exp(std::log(static_cast<double>(sat_sub(i, low)) / range) * o.value) * range +
                          static_cast<double>(low));
          },
          [&](MathOp::Log o) {
            // Input 0 gives minus infinity, which saturates and is later clamped to 0; input 1
            // gives 0 and input 10 gives 105.96, truncated to 105.
            if (eight_bit) return to_int(std::log(x) * log_scale_8bit);
            // The truncated upper display value takes the place of 255: with h above 1, input 1
            // maps to 0 and input h to about h.
            const double h = static_cast<double>(to_int(o.hi));
            return to_int(std::log(x) * (h / std::log(h)));
          },
          [&](MathOp::Exp o) {
            // Undoes the scaling of the 8-bit Log, apart from truncation: 0 gives 1, and 100 gives
            // 8.79 and so 8.
            if (eight_bit) return to_int(std::exp(x / log_scale_8bit));
            const double h = static_cast<double>(to_int(o.hi));
            // Input h maps to about h; larger inputs grow exponentially until fill_table clamps
            // them.
            return to_int(std::exp(x * (std::log(h) / h)));
          },
          [&](MathOp::Square) { return i * i; },
          [&](MathOp::Sqrt) { return to_int(std::sqrt(x)); },
          [&](MathOp::Abs) { return i; },
          [&](MathOp::Reciprocal) { return i; },
          [&](MathOp::Invert) {
            // The 16-bit form mirrors within the plane's own extremes, so they swap: with a
            // minimum of 100 and a maximum of 900, 300 becomes 700. Table entries for values
            // outside those extremes may go negative here and are clamped, but no pixel of that
            // plane reads them.
            return eight_bit ? 255 - i : sat_sub(sat_add(ctx.plane_min, ctx.plane_max), i);
          },
      },
      op.value);
}

// The table must have room for max_value + 1 entries, and T must be able to hold max_value; the
// clamp then makes the narrowing cast lossless.
template <class T>
void fill_table(const MathOp& op, const IntegerContext& ctx, T* table) {
  // The bound is inclusive, so the counter has to be wider than T: a 16-bit counter would wrap at
  // 65535 and never end the loop.
  for (std::int64_t i = 0; i <= ctx.max_value; ++i)
    table[i] = static_cast<T>(std::clamp<std::int64_t>(integer_entry(op, i, ctx), 0, ctx.max_value));
}

// The float rule of one variant, chosen once per plane so that the pixel loop carries no dispatch.
template <class V>
float float_rule(float a, const V& o) {
  // Nothing is rounded to whole numbers or clamped here, and Log and Exp are unscaled, unlike the
  // integer forms. Divide by 0 multiplies by infinity, giving an infinity or NaN where the integer
  // rule keeps the value. A NaN pixel fails the comparisons in Min and Max and so stays NaN.
  if constexpr (std::is_same_v<V, MathOp::Add>)
    return a + static_cast<float>(o.operand);
  else if constexpr (std::is_same_v<V, MathOp::Subtract>)
    return a - static_cast<float>(o.operand);
  else if constexpr (std::is_same_v<V, MathOp::Multiply>)
    return a * static_cast<float>(o.operand);
  else if constexpr (std::is_same_v<V, MathOp::Divide>)
    return a * static_cast<float>(1.0 / o.operand);
  else if constexpr (std::is_same_v<V, MathOp::Set>)
    return static_cast<float>(o.operand);
  else if constexpr (std::is_same_v<V, MathOp::Min>)
    return o.operand > static_cast<double>(a) ? static_cast<float>(o.operand) : a;
  else if constexpr (std::is_same_v<V, MathOp::Max>)
    return static_cast<double>(a) > o.operand ? static_cast<float>(o.operand) : a;
  else if constexpr (std::is_same_v<V, MathOp::Gamma>) {
    // Zero and negative pixels give 0 whatever the exponent, so the logarithm sees only positive
    // values or NaN, and NaN carries through.
    if (a <= 0.0f) return 0.0f;
    // The exponent is deliberately narrowed to single precision before the double arithmetic, so
    // 0.45 acts as its nearest float; dropping the inner cast would change results slightly.
    const double g = static_cast<double>(static_cast<float>(o.value));
    return static_cast<float>(std::exp(std::log(static_cast<double>(a)) * g));
  } else if constexpr (std::is_same_v<V, MathOp::Log>)
    return static_cast<float>(std::log(static_cast<double>(a)));
  else if constexpr (std::is_same_v<V, MathOp::Exp>)
    return static_cast<float>(std::exp(static_cast<double>(a)));
  else if constexpr (std::is_same_v<V, MathOp::Square>)
    return a * a;
  else if constexpr (std::is_same_v<V, MathOp::Sqrt>)
    return a <= 0.0f ? 0.0f : std::sqrt(a);
  else if constexpr (std::is_same_v<V, MathOp::Abs>)
    return std::fabs(a);
  else if constexpr (std::is_same_v<V, MathOp::Reciprocal>)
    return 1.0f / a;
  else if constexpr (std::is_same_v<V, MathOp::Invert>)
    return static_cast<float>(o.hi) - (a - static_cast<float>(o.lo));
  else
    return a;  // And, Or, Xor: no meaning for float values
}

// Builds a new plane of the same type and size by applying f to each sample. Output i depends on
// input i alone, so the way the range is cut into chunks cannot affect the result, provided f
// itself keeps no changing state.
template <class T, class F>
PlaneBuffer map_plane(const core::PixelArray<T>& in, const F& f) {
  PlaneBuffer out = *PlaneBuffer::for_overwrite(core::pixel_type_of<T>, in.width(), in.height());
  T* dst = out.get_if<T>()->samples().data();
  const T* src = in.samples().data();
  for_pixel_chunks(in.samples().size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) dst[i] = f(src[i]);
  });
  return out;
}

}  // namespace

// The extremes 0 and 255 only fill the context, since the 8-bit Invert does not read them.
std::array<std::uint8_t, 256> math_lut_8bit(const MathOp& op) {
  std::array<std::uint8_t, 256> table{};
  fill_table(op, IntegerContext{255, 0, 255}, table.data());
  return table;
}

// With 65536 entries, each 16-bit sample is a valid index and lookups need no bounds check. The
// plane extremes matter only to Invert and are truncated to integers.
std::vector<std::uint16_t> math_lut_16bit(const MathOp& op, double plane_min, double plane_max) {
  std::vector<std::uint16_t> table(65536);
  fill_table(op, IntegerContext{65535, to_int(plane_min), to_int(plane_max)}, table.data());
  return table;
}

// Dispatches on the operation at each call, which suits single values; math_plane puts the
// dispatch outside its loop but uses the same float_rule, so both agree.
float math_float_pixel(float a, const MathOp& op) {
  return std::visit([a](const auto& o) { return float_rule(a, o); }, op.value);
}

PlaneBuffer math_plane(const PlaneBuffer& plane, const MathOp& op) {
  return plane.visit([&](const auto& in) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(in)>::value_type;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      const auto table = math_lut_8bit(op);
      return map_plane(in, [&table](std::uint8_t v) { return table[v]; });
    } else if constexpr (std::is_same_v<T, Rgb8>) {
      const auto table = math_lut_8bit(op);
      // The one table is applied to red, green and blue separately, so an operation acts on
      // components and not on brightness.
      return map_plane(in, [&table](Rgb8 p) { return Rgb8{table[p.r], table[p.g], table[p.b]}; });
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      double lo = 0.0, hi = 0.0;
      // Only Invert depends on the plane's contents, so the scan for its extremes is skipped for
      // the other operations.
      if (std::holds_alternative<MathOp::Invert>(op.value)) std::tie(lo, hi) = core::min_max(plane);
      const auto table = math_lut_16bit(op, lo, hi);
      const std::uint16_t* t = table.data();
      return map_plane(in, [t](std::uint16_t v) { return t[v]; });
    } else {
      return std::visit(
          [&](const auto& o) { return map_plane(in, [&o](float a) { return float_rule(a, o); }); }, op.value);
    }
  });
}

// ---- Image calculator ------------------------------------------------------------------------------------

namespace {

// int32(x): truncated toward zero, NaN 0, beyond the range the nearest end.
std::int32_t to_int32(float x) noexcept { return core::saturate_cast<std::int32_t>(static_cast<double>(x)); }

// The integer rule for 8-bit (and RGB components) and 16-bit samples; exact before the final saturation.
template <CalculatorOp Op, std::uint32_t Max>
std::uint32_t combine_integer(std::uint32_t a, std::uint32_t b) noexcept {
  // Inputs must not exceed Max. The largest product, 65535 × 65535 = 4294836225, still fits in 32
  // unsigned bits, so the limit is applied to an exact value. Subtract tests the order first
  // because an unsigned difference would wrap. Division by zero gives Max, even for 0 / 0, and
  // Average rounds down: 3 and 4 give 3. The last branch lets a show through where b is 0.
  if constexpr (Op == CalculatorOp::Add)
    return std::min(a + b, Max);
  else if constexpr (Op == CalculatorOp::Subtract)
    return a > b ? a - b : 0;
  else if constexpr (Op == CalculatorOp::Multiply)
    return std::min(a * b, Max);
  else if constexpr (Op == CalculatorOp::Divide)
    return b == 0 ? Max : a / b;
  else if constexpr (Op == CalculatorOp::And)
    return a & b;
  else if constexpr (Op == CalculatorOp::Or)
    return a | b;
  else if constexpr (Op == CalculatorOp::Xor)
    return a ^ b;
  else if constexpr (Op == CalculatorOp::Min)
    return std::min(a, b);
  else if constexpr (Op == CalculatorOp::Max)
    return std::max(a, b);
  else if constexpr (Op == CalculatorOp::Average)
    return (a + b) / 2;
  else if constexpr (Op == CalculatorOp::Difference)
    return a > b ? a - b : b - a;
  else if constexpr (Op == CalculatorOp::Copy)
    return b;
  else
    return b == 0 ? a : b;
}

// Arithmetic follows floating-point rules without clamping, so dividing by zero gives an infinity
// or NaN. The bitwise operations truncate to 32-bit integers first: 6.7 and 3.2 under And become 6
// & 3 = 2. Min and Max return the other operand when one is NaN: b is tested explicitly, and a NaN
// in a fails the comparison and selects b.
template <CalculatorOp Op>
float combine_float(float a, float b) noexcept {
  if constexpr (Op == CalculatorOp::Add)
    return a + b;
  else if constexpr (Op == CalculatorOp::Subtract)
    return a - b;
  else if constexpr (Op == CalculatorOp::Multiply)
    return a * b;
  else if constexpr (Op == CalculatorOp::Divide)
    return a / b;
  else if constexpr (Op == CalculatorOp::And)
    return static_cast<float>(to_int32(a) & to_int32(b));
  else if constexpr (Op == CalculatorOp::Or)
    return static_cast<float>(to_int32(a) | to_int32(b));
  else if constexpr (Op == CalculatorOp::Xor)
    return static_cast<float>(to_int32(a) ^ to_int32(b));
  else if constexpr (Op == CalculatorOp::Min)
    return std::isnan(b) ? a : (a < b ? a : b);
  else if constexpr (Op == CalculatorOp::Max)
    return std::isnan(b) ? a : (a > b ? a : b);
  else if constexpr (Op == CalculatorOp::Average)
    return (a + b) * 0.5f;
  else if constexpr (Op == CalculatorOp::Difference)
    return std::fabs(a - b);
  else if constexpr (Op == CalculatorOp::Copy)
    return b;
  else
    return b == 0.0f ? a : b;
}

template <CalculatorOp Op, class T>
T combine_sample(T a, T b) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    return combine_float<Op>(a, b);
  } else if constexpr (std::is_same_v<T, Rgb8>) {
    const auto c = [](std::uint8_t x, std::uint8_t y) {
      // The result never exceeds 255 for 8-bit inputs, so the cast loses nothing.
      return static_cast<std::uint8_t>(combine_integer<Op, 255>(x, y));
    };
    return Rgb8{c(a.r, b.r), c(a.g, b.g), c(a.b, b.b)};
  } else {
    // The type's own maximum becomes the saturation limit, 255 or 65535.
    return static_cast<T>(combine_integer<Op, std::numeric_limits<T>::max()>(a, b));
  }
}

// The loop runs over the sample count of a and reads b at the same indices, so both planes must
// have equal dimensions. That is not checked here; calculate_planes does it beforehand.
template <CalculatorOp Op, class T>
PlaneBuffer combine_arrays(const core::PixelArray<T>& a, const core::PixelArray<T>& b) {
  PlaneBuffer out = *PlaneBuffer::for_overwrite(core::pixel_type_of<T>, a.width(), a.height());
  T* dst = out.get_if<T>()->samples().data();
  const T* pa = a.samples().data();
  const T* pb = b.samples().data();
  for_pixel_chunks(a.samples().size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) dst[i] = combine_sample<Op>(pa[i], pb[i]);
  });
  return out;
}

// Selects the operation once per plane.
template <class T>
PlaneBuffer combine_typed(const core::PixelArray<T>& a, const core::PixelArray<T>& b, CalculatorOp op) {
  // Each case instantiates its own pixel loop, so a new operation needs a case here as well as
  // branches in combine_integer and combine_float.
  switch (op) {
    case CalculatorOp::Add:
      return combine_arrays<CalculatorOp::Add>(a, b);
    case CalculatorOp::Subtract:
      return combine_arrays<CalculatorOp::Subtract>(a, b);
    case CalculatorOp::Multiply:
      return combine_arrays<CalculatorOp::Multiply>(a, b);
    case CalculatorOp::Divide:
      return combine_arrays<CalculatorOp::Divide>(a, b);
    case CalculatorOp::And:
      return combine_arrays<CalculatorOp::And>(a, b);
    case CalculatorOp::Or:
      return combine_arrays<CalculatorOp::Or>(a, b);
    case CalculatorOp::Xor:
      return combine_arrays<CalculatorOp::Xor>(a, b);
    case CalculatorOp::Min:
      return combine_arrays<CalculatorOp::Min>(a, b);
    case CalculatorOp::Max:
      return combine_arrays<CalculatorOp::Max>(a, b);
    case CalculatorOp::Average:
      return combine_arrays<CalculatorOp::Average>(a, b);
    case CalculatorOp::Difference:
      return combine_arrays<CalculatorOp::Difference>(a, b);
    case CalculatorOp::Copy:
      return combine_arrays<CalculatorOp::Copy>(a, b);
    case CalculatorOp::TransparentZero:
      break;
  }
  // Reached for TransparentZero, and also for a value that matches no enumerator.
  return combine_arrays<CalculatorOp::TransparentZero>(a, b);
}

// Gray values exactly, RGB as ((R + G) + B) / 3 with every step in 32-bit float.
PlaneBuffer calculator_float_plane(const PlaneBuffer& p) {
  // Float planes need no conversion, so the code below deals only with integer and RGB samples.
  if (p.pixel_type() == PixelType::F32) return p;
  return p.visit([&](const auto& in) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(in)>::value_type;
    PlaneBuffer out = *PlaneBuffer::for_overwrite(PixelType::F32, in.width(), in.height());
    float* dst = out.get_if<float>()->samples().data();
    const T* src = in.samples().data();
    for_pixel_chunks(in.samples().size(), [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        // The component sum is at most 765 and exact in a float, so only the division rounds: (10,
        // 20, 31) gives about 20.33, with the fraction kept.
        if constexpr (std::is_same_v<T, Rgb8>)
          dst[i] =
              ((static_cast<float>(src[i].r) + static_cast<float>(src[i].g)) + static_cast<float>(src[i].b)) /
              3.0f;
        else
          dst[i] = static_cast<float>(src[i]);
      }
    });
    return out;
  });
}

}  // namespace

std::expected<PlaneBuffer, OpError> calculate_planes(const PlaneBuffer& a, const PlaneBuffer& b,
                                                     CalculatorOp op, bool float_result) {
  // Must precede both paths below, since the pixel loops index b by the size of a.
  if (a.width() != b.width() || a.height() != b.height())
    return std::unexpected(OpError::incompatible(
        fmt::format("images differ in size ({}×{} vs {}×{})", a.width(), a.height(), b.width(), b.height())));
  // Comes before the type check because conversion brings both planes to float, so mixed types are
  // accepted here. Sums are not saturated either: 200 + 100 gives 300, where the 8-bit path gives
  // 255.
  if (float_result) {
    const PlaneBuffer fa = calculator_float_plane(a), fb = calculator_float_plane(b);
    return combine_typed(*fa.get_if<float>(), *fb.get_if<float>(), op);
  }
  // Once the types are known to agree, the typed access to b below cannot come back null.
  if (a.pixel_type() != b.pixel_type())
    return std::unexpected(OpError::incompatible(
        fmt::format("images differ in type ({} vs {}): use the 32-bit result option",
                    core::display_name(a.pixel_type()), core::display_name(b.pixel_type()))));
  return a.visit([&](const auto& pa) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(pa)>::value_type;
    return combine_typed(pa, *b.get_if<T>(), op);
  });
}

// Fetches and combines on each call and stores nothing in the object. The first failure ends it,
// so the second image is not asked when the first one fails.
std::expected<core::SharedPlane, std::string> CalculatorPlane::load() const {
  auto p1 = image1_->plane_at(index1_);
  if (!p1) return std::unexpected(p1.error().message());
  auto p2 = image2_->plane_at(index2_);
  if (!p2) return std::unexpected(p2.error().message());
  // The double dereference goes through the expected result and then the shared plane it holds.
  auto result = calculate_planes(**p1, **p2, op_, float_result_);
  if (!result) return std::unexpected(result.error().message());
  return std::move(*result).share();
}

std::string CalculatorPlane::describe() const {
  const auto code = static_cast<std::size_t>(op_);
  // The operation's numeric value indexes the name list, so that list must follow the enumerator
  // order; a code past its end prints a question mark instead of reading out of bounds.
  const std::string_view name =
      code < calculator_operation_names.size() ? calculator_operation_names[code] : "?";
  // Plane indices are stored from 0 and shown from 1: stored 0 and 2 read as planes 1/3.
  return fmt::format("{} of planes {}/{}", name, index1_ + 1, index2_ + 1);
}

}  // namespace ij::ops
