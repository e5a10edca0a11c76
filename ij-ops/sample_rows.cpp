#include "ij-ops/sample_rows.hpp"

#include <cstring>
#include <limits>
#include <type_traits>

namespace ij::ops {
namespace {

using RowFloats = float __attribute__((vector_size(64)));
using RowInts = std::int32_t __attribute__((vector_size(64)));
using RowBytes = std::uint8_t __attribute__((vector_size(16)));
using RowWords = std::uint16_t __attribute__((vector_size(32)));
// Sixteen samples of type T.
template <class T>
using RowSamples = std::conditional_t<sizeof(T) == 1, RowBytes, RowWords>;

// A plain loop: the vectorizer widens it in two steps (bytes or words to 32-bit integers, then to float),
// which a vector conversion straight from bytes does not.
template <class T>
inline __attribute__((always_inline)) void widen_samples(const T* src, float* dst, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

// On the value clamped to 0..top, truncation plus a test of the exact fraction v − trunc(v) ≥ 0.5 rounds
// halves away from zero in float arithmetic alone (v − trunc(v) is exact: both lie within a factor of two,
// or trunc(v) is 0). `v > 0 ? v : 0` also turns NaN into 0.
template <class T, bool Floored>
inline __attribute__((always_inline)) void narrow_samples(const float* src, T* dst,
                                                          std::uint64_t n) noexcept {
  constexpr float top = static_cast<float>(std::numeric_limits<T>::max());
  std::uint64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    RowFloats v;
    std::memcpy(&v, src + i, sizeof v);
    v = v > 0.0f ? v : 0.0f;
    v = v < top ? v : top;
    RowInts t = __builtin_convertvector(v, RowInts);
    if constexpr (!Floored) t -= (v - __builtin_convertvector(t, RowFloats) >= 0.5f);  // true is −1
    const RowSamples<T> s = __builtin_convertvector(t, RowSamples<T>);
    std::memcpy(dst + i, &s, sizeof s);
  }
  for (; i < n; ++i) {
    float v = src[i] > 0.0f ? src[i] : 0.0f;
    v = v < top ? v : top;
    const auto t = static_cast<std::int32_t>(v);
    dst[i] = static_cast<T>(Floored ? t : t + (v - static_cast<float>(t) >= 0.5f ? 1 : 0));
  }
}

}  // namespace

#define QV_SAMPLE_ROWS __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))

QV_SAMPLE_ROWS void widen_row(const std::uint8_t* src, float* dst, std::uint64_t n) noexcept {
  widen_samples(src, dst, n);
}
QV_SAMPLE_ROWS void widen_row(const std::uint16_t* src, float* dst, std::uint64_t n) noexcept {
  widen_samples(src, dst, n);
}
QV_SAMPLE_ROWS void round_row(const float* src, std::uint8_t* dst, std::uint64_t n) noexcept {
  narrow_samples<std::uint8_t, false>(src, dst, n);
}
QV_SAMPLE_ROWS void round_row(const float* src, std::uint16_t* dst, std::uint64_t n) noexcept {
  narrow_samples<std::uint16_t, false>(src, dst, n);
}
QV_SAMPLE_ROWS void floor_row(const float* src, std::uint8_t* dst, std::uint64_t n) noexcept {
  narrow_samples<std::uint8_t, true>(src, dst, n);
}
QV_SAMPLE_ROWS void floor_row(const float* src, std::uint16_t* dst, std::uint64_t n) noexcept {
  narrow_samples<std::uint16_t, true>(src, dst, n);
}

#undef QV_SAMPLE_ROWS

}  // namespace ij::ops
