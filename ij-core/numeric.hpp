#pragma once
// Numeric helpers shared by every pixel loop: checked size arithmetic, rounding, saturating
// float-to-integer conversion and the IEEE total order of floats. Plain casts of out-of-range floats are
// undefined behaviour in C++, so every float-to-integer conversion in the project goes through here.

#include <bit>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

namespace ij::core {

/// v is a finite number above zero (a usable scale, size or spacing).
[[nodiscard]] inline bool finite_positive(double v) noexcept { return std::isfinite(v) && v > 0.0; }

/// Degrees in one radian (180/π), the factor of every angle the measurements report.
inline constexpr double degrees_per_radian = 57.29577951308232;

/// a × b, or nothing when the product does not fit in 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// The product of all factors, or nothing when any partial product overflows 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_product(
    std::initializer_list<std::uint64_t> factors) noexcept {
  std::uint64_t r = 1;
  for (std::uint64_t f : factors)
    if (__builtin_mul_overflow(r, f, &r)) return std::nullopt;
  return r;
}

/// a + b, or nothing when the sum does not fit in 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

/// a + b, held at the type's bounds instead of wrapping.
template <std::integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) noexcept {
  T r{};
  if (__builtin_add_overflow(a, b, &r))
    return b > T{} ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return r;
}

/// a − b, held at the type's bounds instead of wrapping.
template <std::integral T>
[[nodiscard]] constexpr T saturating_sub(T a, T b) noexcept {
  T r{};
  if (__builtin_sub_overflow(a, b, &r))
    return b < T{} ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return r;
}

/// True when [offset, offset + length) lies within [0, size), in a form that cannot overflow.
[[nodiscard]] constexpr bool range_within(std::uint64_t offset, std::uint64_t length,
                                          std::uint64_t size) noexcept {
  return offset <= size && length <= size - offset;
}

/// Rounds to the nearest integer, halves away from zero (2.5 → 3, −2.5 → −3). NaN stays NaN.
[[nodiscard]] inline double round_half_away(double v) noexcept { return std::round(v); }

/// Converts to an integer type the way a saturating cast does: NaN gives 0, values below the type's
/// range give its minimum, values above give its maximum, everything else is truncated toward zero.
template <std::integral T>
[[nodiscard]] constexpr T saturate_cast(double v) noexcept {
  if (v != v) return T{0};
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // The maximum of a 64-bit type is not exactly representable; compare against 2^bits instead.
  constexpr double hi_exclusive = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi_exclusive) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

/// `saturate_cast` of the value rounded halves away from zero.
template <std::integral T>
[[nodiscard]] inline T saturate_round(double v) noexcept {
  return saturate_cast<T>(round_half_away(v));
}

/// Converts a double to float with the usual rounding; out-of-range values become ±infinity.
[[nodiscard]] constexpr float to_f32(double v) noexcept { return static_cast<float>(v); }

/// A signed key whose integer order is the IEEE 754 total order of `v`:
/// −NaN < −inf < … < −0 < +0 < … < +inf < +NaN.
[[nodiscard]] constexpr std::int32_t total_order_key(float v) noexcept {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

[[nodiscard]] constexpr std::int64_t total_order_key(double v) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

/// a < b in the IEEE 754 total order (so sorting floats with NaN is well defined).
template <std::floating_point F>
[[nodiscard]] constexpr bool total_order_less(F a, F b) noexcept {
  return total_order_key(a) < total_order_key(b);
}

/// −1, 0 or 1 comparing a with b in the IEEE 754 total order.
template <std::floating_point F>
[[nodiscard]] constexpr int total_order_compare(F a, F b) noexcept {
  const auto ka = total_order_key(a), kb = total_order_key(b);
  return (ka > kb) - (ka < kb);
}

}  // namespace ij::core
