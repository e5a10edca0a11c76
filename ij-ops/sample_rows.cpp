#include "ij-ops/sample_rows.hpp"

#include <immintrin.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include "ij-core/cpu_dispatch.hpp"

namespace ij::ops {
namespace {

// A plain loop, which the vectorizer widens in two steps (bytes or words to 32-bit integers, then to float).
template <class T>
inline __attribute__((always_inline)) void widen_samples(const T* src, float* dst, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

// On the value clamped to 0..top, truncation plus a test of the exact fraction v − trunc(v) ≥ 0.5 rounds
// halves away from zero in float arithmetic alone (v − trunc(v) is exact: both lie within a factor of two,
// or trunc(v) is 0). `v > 0 ? v : 0` also turns NaN into 0.
template <class T, bool Floored>
inline __attribute__((always_inline)) T narrow_sample(float s) noexcept {
  constexpr float top = static_cast<float>(std::numeric_limits<T>::max());
  float v = s > 0.0f ? s : 0.0f;
  v = v < top ? v : top;
  const auto t = static_cast<std::int32_t>(v);
  return static_cast<T>(Floored ? t : t + (v - static_cast<float>(t) >= 0.5f ? 1 : 0));
}

template <class T, bool Floored>
void narrow_samples_baseline(const float* src, T* dst, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = narrow_sample<T, Floored>(src[i]);
}

// Eight values: the clamped, rounded integers as 32-bit lanes.
template <class T, bool Floored>
__attribute__((target("avx2"), always_inline)) inline __m256i narrowed8(const float* src) noexcept {
  const __m256 top = _mm256_set1_ps(static_cast<float>(std::numeric_limits<T>::max()));
  __m256 v = _mm256_loadu_ps(src);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ));  // NaN and v ≤ 0 give +0
  v = _mm256_blendv_ps(top, v, _mm256_cmp_ps(v, top, _CMP_LT_OQ));
  const __m256i t = _mm256_cvttps_epi32(v);
  if constexpr (Floored) return t;
  const __m256 fraction = _mm256_sub_ps(v, _mm256_cvtepi32_ps(t));
  const __m256 up = _mm256_cmp_ps(fraction, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_sub_epi32(t, _mm256_castps_si256(up));  // true is −1
}

// The lanes lie in 0..top, so saturating packs narrow them exactly; the packs work within 128-bit halves,
// and the final permutation puts the values back in order.
template <class T, bool Floored>
__attribute__((target("avx2"))) void narrow_samples_avx2(const float* src, T* dst, std::uint64_t n) noexcept {
  std::uint64_t i = 0;
  if constexpr (sizeof(T) == 1) {
    for (; i + 32 <= n; i += 32) {
      const __m256i a =
          _mm256_packus_epi32(narrowed8<T, Floored>(src + i), narrowed8<T, Floored>(src + i + 8));
      const __m256i b =
          _mm256_packus_epi32(narrowed8<T, Floored>(src + i + 16), narrowed8<T, Floored>(src + i + 24));
      const __m256i bytes =
          _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), bytes);
    }
  } else {
    for (; i + 16 <= n; i += 16) {
      const __m256i words = _mm256_permute4x64_epi64(
          _mm256_packus_epi32(narrowed8<T, Floored>(src + i), narrowed8<T, Floored>(src + i + 8)), 0xd8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), words);
    }
  }
  for (; i < n; ++i) dst[i] = narrow_sample<T, Floored>(src[i]);
}

using RowFloats = float __attribute__((vector_size(64)));
using RowInts = std::int32_t __attribute__((vector_size(64)));
using RowBytes = std::uint8_t __attribute__((vector_size(16)));
using RowWords = std::uint16_t __attribute__((vector_size(32)));
// Sixteen samples of type T.
template <class T>
using RowSamples = std::conditional_t<sizeof(T) == 1, RowBytes, RowWords>;

// Sixteen values per step in one register each (where AVX-512 narrows 32-bit lanes in one instruction).
template <class T, bool Floored>
__attribute__((target("avx512f,avx512bw"))) void narrow_samples_avx512(const float* src, T* dst,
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
  for (; i < n; ++i) dst[i] = narrow_sample<T, Floored>(src[i]);
}

// The variant for the widest vector unit in use, chosen once per row.
template <class T, bool Floored>
void narrow_samples(const float* src, T* dst, std::uint64_t n) noexcept {
  if (core::avx512_kernels())
    narrow_samples_avx512<T, Floored>(src, dst, n);
  else if (core::avx2_kernels())
    narrow_samples_avx2<T, Floored>(src, dst, n);
  else
    narrow_samples_baseline<T, Floored>(src, dst, n);
}

}  // namespace

namespace {

// Bytes straight to float lanes, eight at a time: the vectorized plain loop widens in two steps.
__attribute__((target("avx2"))) void widen_bytes_avx2(const std::uint8_t* src, float* dst,
                                                      std::uint64_t n) noexcept {
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    _mm256_storeu_ps(dst + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
  }
  for (; i < n; ++i) dst[i] = static_cast<float>(src[i]);
}

QV_VECTOR_CLONES void widen_bytes(const std::uint8_t* src, float* dst, std::uint64_t n) noexcept {
  widen_samples(src, dst, n);
}

}  // namespace

void widen_row(const std::uint8_t* src, float* dst, std::uint64_t n) noexcept {
  if (core::avx2_kernels() && !core::avx512_kernels())
    widen_bytes_avx2(src, dst, n);
  else
    widen_bytes(src, dst, n);
}
QV_VECTOR_CLONES void widen_row(const std::uint16_t* src, float* dst, std::uint64_t n) noexcept {
  widen_samples(src, dst, n);
}
void round_row(const float* src, std::uint8_t* dst, std::uint64_t n) noexcept {
  narrow_samples<std::uint8_t, false>(src, dst, n);
}
void round_row(const float* src, std::uint16_t* dst, std::uint64_t n) noexcept {
  narrow_samples<std::uint16_t, false>(src, dst, n);
}
void floor_row(const float* src, std::uint8_t* dst, std::uint64_t n) noexcept {
  narrow_samples<std::uint8_t, true>(src, dst, n);
}
void floor_row(const float* src, std::uint16_t* dst, std::uint64_t n) noexcept {
  narrow_samples<std::uint16_t, true>(src, dst, n);
}

}  // namespace ij::ops
