#include "ij-core/value_range.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define IJ_CORE_AVX2 1
#endif

#include "ij-core/cpu_dispatch.hpp"
#include "ij-core/parallel_chunks.hpp"

namespace ij::core {

namespace {

// Conversions: 65,536 pixels per task.
constexpr std::size_t convert_chunk_pixels = 65'536;
// Minimum and maximum: each chunk gives its own partial result, combined in chunk order.
constexpr std::size_t min_max_chunk_pixels = 262'144;

// Adds half up and truncates into [0, 255]; NaN gives 0.
inline std::uint8_t round_to_u8(double v) noexcept {
  const double x = v + 0.5;
  if (!(x > 0.0)) return 0;
  if (x >= 255.0) return 255;
  return static_cast<std::uint8_t>(x);
}

// An integer sample scaled to 8 bits: max(v − lo, 0) · scale, rounded half up and clamped to [0, 255].
inline std::uint8_t scaled_integer(double v, double lo, double scale) noexcept {
  return round_to_u8(std::max(v - lo, 0.0) * scale);
}

#if IJ_CORE_AVX2
// `scaled_integer` of four 16-bit samples: the same double operations in the same order, so the same bits.
// The difference is never NaN, so the sum is NaN (an infinite bound) or at least 0.5; the minimum with 255
// keeps NaN, which truncates to the integer indefinite and packs to 0, as the scalar form gives.
__attribute__((target("avx2"))) inline __m128i scaled_u16x4(__m128i v, __m256d lo, __m256d scale) {
  __m256d d = _mm256_max_pd(_mm256_sub_pd(_mm256_cvtepi32_pd(v), lo), _mm256_setzero_pd());
  d = _mm256_add_pd(_mm256_mul_pd(d, scale), _mm256_set1_pd(0.5));
  return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_set1_pd(255.0), d));  // the second operand where NaN
}

// `scaled_integer` of n 16-bit samples, sixteen at a time: a 16-bit table does not fit the first-level cache,
// and its byte loads run at one sample per cycle at best.
__attribute__((target("avx2"))) void scaled_u16_avx2(const std::uint16_t* __restrict in,
                                                     std::uint8_t* __restrict out, std::size_t n, double lo,
                                                     double scale) {
  const __m256d l = _mm256_set1_pd(lo), s = _mm256_set1_pd(scale);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i a = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v));
    const __m256i b = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1));
    const __m128i low = _mm_packs_epi32(scaled_u16x4(_mm256_castsi256_si128(a), l, s),
                                        scaled_u16x4(_mm256_extracti128_si256(a, 1), l, s));
    const __m128i high = _mm_packs_epi32(scaled_u16x4(_mm256_castsi256_si128(b), l, s),
                                         scaled_u16x4(_mm256_extracti128_si256(b, 1), l, s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
  }
  for (; i < n; ++i) out[i] = scaled_integer(in[i], lo, scale);
}
#endif

}  // namespace

std::uint8_t display_index(double v, double min, double max) noexcept {
  if (std::isnan(min) || std::isnan(max)) return 0;
  if (min < max) {
    const double d = (v - min) / (max - min) * 255.0;
    if (!(d > 0.0)) return 0;
    if (d >= 255.0) return 255;
    return static_cast<std::uint8_t>(d);
  }
  return v >= max ? 255 : 0;
}

PlaneBuffer to_u8_range(const PlaneBuffer& plane, double min, double max) {
  // The plane exists, so its 8-bit twin's byte size cannot overflow.
  PlaneBuffer result = *PlaneBuffer::for_overwrite(PixelType::U8, plane.width(), plane.height());
  std::uint8_t* dst = result.get_if<std::uint8_t>()->samples().data();
  plane.visit([&](const auto& a) {
    using T = typename std::decay_t<decltype(a)>::value_type;
    const T* src = a.samples().data();
    const std::size_t n = a.samples().size();
    if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
      // 8-bit planes keep fractional bounds; 16-bit bounds are truncated to integers first.
      double lo = min, hi = max;
      if constexpr (std::is_same_v<T, std::uint16_t>) {
        lo = std::isnan(min) ? 0.0 : std::trunc(min);
        hi = std::isnan(max) ? 0.0 : std::trunc(max);
      }
      const double range = std::is_same_v<T, std::uint8_t> ? (hi - lo) + 1.0 : hi - lo + 1.0;
      const double scale = 256.0 / std::max(range, 1.0);
#if IJ_CORE_AVX2
      if constexpr (std::is_same_v<T, std::uint16_t>) {
        if (avx2_kernels()) {
          for_chunks(n, convert_chunk_pixels, [&](std::size_t first, std::size_t last) {
            scaled_u16_avx2(src + first, dst + first, last - first, lo, scale);
          });
          return;
        }
      }
#endif
      std::vector<std::uint8_t> table(std::size_t{1} << (8 * sizeof(T)));
      for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = scaled_integer(static_cast<double>(v), lo, scale);
      // Byte stores may alias anything: without the restricted pointers every store reloads the table.
      const std::uint8_t* __restrict lut = table.data();
      for_chunks(n, convert_chunk_pixels, [&](std::size_t first, std::size_t last) {
        const T* __restrict in = src + first;
        std::uint8_t* __restrict out = dst + first;
        for (std::size_t i = 0; i < last - first; ++i) out[i] = lut[in[i]];
      });
    } else if constexpr (std::is_same_v<T, float>) {
      const double scale = 255.0 / std::max(max - min, std::numeric_limits<double>::min());
      for_chunks(n, convert_chunk_pixels, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) dst[i] = round_to_u8((src[i] - min) * scale);
      });
    } else {
      for_chunks(n, convert_chunk_pixels, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
          dst[i] = static_cast<std::uint8_t>((unsigned{src[i].r} + src[i].g + src[i].b) / 3);
      });
    }
  });
  return result;
}

std::pair<double, double> min_max(const PlaneBuffer& plane) {
  return plane.visit([&](const auto& a) -> std::pair<double, double> {
    using T = typename std::decay_t<decltype(a)>::value_type;
    const T* src = a.samples().data();
    const std::size_t n = a.samples().size();
    if constexpr (std::is_same_v<T, Rgb8>) {
      return {0.0, 255.0};
    } else {
      if (n == 0) return {0.0, 0.0};
      struct Partial {
        T lo, hi;
        bool any;
      };
      const std::size_t chunks = (n + min_max_chunk_pixels - 1) / min_max_chunk_pixels;
      std::vector<Partial> partials(chunks);
      for_chunks(n, min_max_chunk_pixels, [&](std::size_t first, std::size_t last) {
        T lo = std::numeric_limits<T>::max(), hi = std::numeric_limits<T>::lowest();
        bool any = false;
        if constexpr (std::is_same_v<T, float>) {
          lo = std::numeric_limits<float>::infinity();
          hi = -lo;
          for (std::size_t i = first; i < last; ++i) {
            const float v = src[i];
            if (v != v) continue;
            any = true;
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
          }
        } else {
          for (std::size_t i = first; i < last; ++i) {
            lo = std::min(lo, src[i]);
            hi = std::max(hi, src[i]);
          }
          any = true;
        }
        partials[first / min_max_chunk_pixels] = {lo, hi, any};
      });
      bool any = false;
      double lo = 0.0, hi = 0.0;
      for (const Partial& p : partials) {
        if (!p.any) continue;
        lo = any ? std::min(lo, static_cast<double>(p.lo)) : static_cast<double>(p.lo);
        hi = any ? std::max(hi, static_cast<double>(p.hi)) : static_cast<double>(p.hi);
        any = true;
      }
      return {lo, hi};
    }
  });
}

}  // namespace ij::core
