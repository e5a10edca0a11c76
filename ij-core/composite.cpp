#include "ij-core/composite.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define IJ_CORE_AVX2 1
#endif

#include "ij-core/channel_display.hpp"
#include "ij-core/cpu_dispatch.hpp"
#include "ij-core/invariant.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/parallel_chunks.hpp"

namespace ij::core {

namespace {

// Render and composite chunks: 65,536 pixels in, 262,144 bytes out per task.
constexpr std::size_t render_chunk_pixels = 65'536;

std::uint64_t pixel_count(const PlaneBuffer& plane) { return plane.width() * plane.height(); }

void require_rgba_size(const PlaneBuffer& plane, std::span<const std::uint8_t> out) {
  const auto bytes = checked_product({plane.width(), plane.height(), 4});
  if (!bytes || *bytes != out.size()) invariant_failure("output buffer size mismatch");
}

inline void store_word(std::uint8_t* p, std::uint32_t w) noexcept { std::memcpy(p, &w, 4); }
inline std::uint32_t load_word(const std::uint8_t* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The packed colours of the 256 table entries.
std::array<std::uint32_t, 256> packed_entries(const LutEntries& lut) {
  std::array<std::uint32_t, 256> p{};
  for (std::size_t i = 0; i < 256; ++i) p[i] = packed_color(lut[i]);
  return p;
}

// The display index of every byte value, for RGB planes.
std::array<std::uint8_t, 256> byte_index_table(double min, double max) {
  std::array<std::uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = display_index(v, min, max);
  return t;
}

// The display index of every 16-bit value. With the 1 KiB colour table it gives the same colour as the
// 256 KiB packed display table, but four times smaller it stays in each core's cache while pixels are
// looked up at random.

// Float pixels are indexed in blocks: the arithmetic loop has no lookups, so it vectorises, and the
// lookups follow from a small buffer.
constexpr std::size_t float_block = 1024;

// The display indices of n float pixels; exactly `display_index` of each, with the checks of the bounds
// taken out of the loop.
void float_indices(const float* __restrict src, std::size_t n, double min, double max,
                   std::uint8_t* __restrict idx) {
  if (std::isnan(min) || std::isnan(max)) {
    std::memset(idx, 0, n);
  } else if (min < max) {
    const double range = max - min;
    for (std::size_t i = 0; i < n; ++i) {
      double d = (static_cast<double>(src[i]) - min) / range * 255.0;
      d = d > 0.0 ? d : 0.0;  // NaN and values below min give 0
      d = d < 255.0 ? d : 255.0;
      idx[i] = static_cast<std::uint8_t>(static_cast<std::int32_t>(d));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<double>(src[i]) >= max ? 255 : 0;
  }
}

// Float display indices without a division per pixel. With finite bounds the index never falls as the
// value grows (NaN aside), so it is fixed by the smallest float at which it reaches each level 1 … 255 (+∞
// reaches 255). The value times the hoisted scale 255/(max − min) differs from the exact (v − min)/(max −
// min)·255 by a few units in the last place, far below ½ (the bounds below keep every step clear of
// overflow, and underflow only where both are near 0); rounded to the nearest whole r, the exact index is
// therefore r or r − 1, and one comparison with the threshold of level r tells which.
struct FloatSteps {
  double min = 0.0, scale = 0.0;
  std::array<float, 256> threshold{};  // level 0: −∞, reached by every value
};

bool steps_apply(double min, double max) noexcept {
  return std::isfinite(min) && std::isfinite(max) && min < max && std::fabs(min) <= 0x1p200 &&
         std::fabs(max) <= 0x1p200 && max - min >= 0x1p-200;
}

float float_of_order_key(std::int64_t key) noexcept {
  const auto k = static_cast<std::int32_t>(key);
  return std::bit_cast<float>(k ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1));
}

// The smallest float whose display index is at least `level` (1 … 255).
float smallest_reaching(int level, double min, double max) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  const auto reaches = [&](float v) { return display_index(v, min, max) >= level; };
  // Step float by float from next to where the level lies; an unusually long walk bisects instead.
  const double guess = std::clamp(min + (max - min) * (level / 255.0), -double{FLT_MAX}, double{FLT_MAX});
  float v = static_cast<float>(guess);
  for (int step = 0; step < 64; ++step) {
    if (reaches(v)) {
      const float below = std::nextafter(v, -inf);
      if (below == v || !reaches(below)) return v;
      v = below;
    } else {
      if (v == inf) break;
      v = std::nextafter(v, inf);
      if (reaches(v)) return v;
    }
  }
  std::int64_t lo = total_order_key(-inf), hi = total_order_key(inf);  // lo never reaches, hi always does
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    (reaches(float_of_order_key(mid)) ? hi : lo) = mid;
  }
  return float_of_order_key(hi);
}

// Precondition: `steps_apply(min, max)`.
FloatSteps float_steps(double min, double max) {
  FloatSteps s;
  s.min = min;
  s.scale = 255.0 / (max - min);
  s.threshold[0] = -std::numeric_limits<float>::infinity();
  for (int level = 1; level < 256; ++level) s.threshold[level] = smallest_reaching(level, min, max);
  return s;
}

// The nearest level r of each pixel's scaled value (NaN and values below 0 give 0). Precondition: n ≤
// `float_block`.
inline void nearest_levels(const FloatSteps& s, const float* __restrict src, std::size_t n,
                           std::int32_t* __restrict near) {
  const double min = s.min, scale = s.scale;
  for (std::size_t i = 0; i < n; ++i) {
    double g = (static_cast<double>(src[i]) - min) * scale;
    g = g > 0.0 ? g : 0.0;
    g = g < 255.0 ? g : 255.0;
    near[i] = static_cast<std::int32_t>(g + 0.5);
  }
}

// Exactly `display_index` of n float pixels, through the steps.
void step_indices(const FloatSteps& s, const float* __restrict src, std::size_t n,
                  std::uint8_t* __restrict idx) {
  std::int32_t near[float_block];
  const float* __restrict threshold = s.threshold.data();
  for (std::size_t b = 0; b < n; b += float_block) {
    const std::size_t m = std::min(float_block, n - b);
    nearest_levels(s, src + b, m, near);
    for (std::size_t i = 0; i < m; ++i)
      idx[b + i] = static_cast<std::uint8_t>(near[i] - (src[b + i] < threshold[near[i]] ? 1 : 0));
  }
}

#if IJ_CORE_AVX2
// The levels of eight pixels: the nearest level, less one where the value is below its threshold (an
// ordered comparison, so NaN, at level 0, stays there).
__attribute__((target("avx2"))) inline __m128i nearest_levels4(__m128 four, __m256d min, __m256d scale) {
  __m256d g = _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtps_pd(four), min), scale);
  g = _mm256_max_pd(g, _mm256_setzero_pd());  // the second operand where g is NaN
  g = _mm256_min_pd(g, _mm256_set1_pd(255.0));
  return _mm256_cvttpd_epi32(_mm256_add_pd(g, _mm256_set1_pd(0.5)));
}

__attribute__((target("avx2"))) inline __m256i step_indices8(const FloatSteps& s, const float* src) {
  const __m256 v = _mm256_loadu_ps(src);
  const __m256d min = _mm256_set1_pd(s.min), scale = _mm256_set1_pd(s.scale);
  const __m256i near = _mm256_set_m128i(nearest_levels4(_mm256_extractf128_ps(v, 1), min, scale),
                                        nearest_levels4(_mm256_castps256_ps128(v), min, scale));
  const __m256 threshold = _mm256_i32gather_ps(s.threshold.data(), near, 4);
  return _mm256_add_epi32(near, _mm256_castps_si256(_mm256_cmp_ps(v, threshold, _CMP_LT_OQ)));
}

__attribute__((target("avx2"))) void step_indices_avx2(const FloatSteps& s, const float* __restrict src,
                                                       std::size_t n, std::uint8_t* __restrict idx) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    alignas(32) std::int32_t level[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(level), step_indices8(s, src + i));
    for (int k = 0; k < 8; ++k) idx[i + k] = static_cast<std::uint8_t>(level[k]);
  }
  if (i < n) step_indices(s, src + i, n - i, idx + i);
}

// The levels of sixteen pixels, as `step_indices8` (the conversions are the all-lanes forms of the masked
// intrinsics: the plain ones trip a false uninitialised-value warning).
__attribute__((target("avx512f"))) inline __m256i nearest_levels8(__m256 eight, __m512d min, __m512d scale) {
  __m512d g = _mm512_mul_pd(_mm512_sub_pd(_mm512_maskz_cvtps_pd(0xFF, eight), min), scale);
  g = _mm512_maskz_max_pd(0xFF, g, _mm512_setzero_pd());  // the second operand where g is NaN
  g = _mm512_maskz_min_pd(0xFF, g, _mm512_set1_pd(255.0));
  return _mm512_maskz_cvttpd_epi32(0xFF, _mm512_add_pd(g, _mm512_set1_pd(0.5)));
}

// The low (0) or high (1) eight of sixteen floats (the zero-masking form: see `nearest_levels8`).
template <int K>
__attribute__((target("avx512f"))) inline __m256 half8(__m512 v) {
  return _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(v), K));
}

__attribute__((target("avx512f"))) inline __m512i step_indices16(const FloatSteps& s, __m512 v) {
  const __m512d min = _mm512_set1_pd(s.min), scale = _mm512_set1_pd(s.scale);
  const __m256 low = half8<0>(v);
  const __m256 high = half8<1>(v);
  const __m512i near = _mm512_maskz_inserti64x4(
      0xFF, _mm512_castsi256_si512(nearest_levels8(low, min, scale)), nearest_levels8(high, min, scale), 1);
  const __m512 threshold = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), 0xFFFF, near, s.threshold.data(), 4);
  const __mmask16 below = _mm512_cmp_ps_mask(v, threshold, _CMP_LT_OQ);
  return _mm512_mask_sub_epi32(near, below, near, _mm512_set1_epi32(1));
}

// The scaled value of a pixel lies within a few units in the last place of the defining quotient (see
// `FloatSteps`), far inside this margin: a scaled value farther than it from every level boundary has the
// quotient's level as its whole part, with no threshold to read.
constexpr double level_margin = 0x1p-24;

// The scaled values of eight pixels limited to [−1, 256] (NaN to −1), and in `near` the pixels within
// `level_margin` of a boundary of levels 0 … 255.
__attribute__((target("avx512f"))) inline __m512d clamped_scaled8(__m256 eight, __m512d min, __m512d scale,
                                                                  __mmask8& near) {
  __m512d g = _mm512_mul_pd(_mm512_sub_pd(_mm512_maskz_cvtps_pd(0xFF, eight), min), scale);
  g = _mm512_maskz_max_pd(0xFF, g, _mm512_set1_pd(-1.0));  // the second operand where g is NaN
  g = _mm512_maskz_min_pd(0xFF, g, _mm512_set1_pd(256.0));
  const __m512d whole = _mm512_maskz_roundscale_pd(0xFF, g, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512d off = _mm512_abs_pd(_mm512_sub_pd(g, whole));
  near = _mm512_cmp_pd_mask(off, _mm512_set1_pd(level_margin), _CMP_LE_OQ) &
         _mm512_cmp_pd_mask(whole, _mm512_setzero_pd(), _CMP_GE_OQ) &
         _mm512_cmp_pd_mask(whole, _mm512_set1_pd(255.0), _CMP_LE_OQ);
  return g;
}

__attribute__((target("avx512f"))) inline __m256i whole_levels8(__m512d g) {
  g = _mm512_maskz_max_pd(0xFF, g, _mm512_setzero_pd());
  g = _mm512_maskz_min_pd(0xFF, g, _mm512_set1_pd(255.0));
  return _mm512_maskz_cvttpd_epi32(0xFF, g);
}

// `step_indices16`, reading the thresholds only when some pixel lies next to a level boundary.
__attribute__((target("avx512f"))) inline __m512i clear_step_indices16(const FloatSteps& s, __m512 v) {
  const __m512d min = _mm512_set1_pd(s.min), scale = _mm512_set1_pd(s.scale);
  __mmask8 near_low, near_high;
  const __m512d low = clamped_scaled8(half8<0>(v), min, scale, near_low);
  const __m512d high = clamped_scaled8(half8<1>(v), min, scale, near_high);
  if ((near_low | near_high) != 0) return step_indices16(s, v);
  return _mm512_maskz_inserti64x4(0xFF, _mm512_castsi256_si512(whole_levels8(low)), whole_levels8(high), 1);
}

__attribute__((target("avx512f"))) inline __m512i clear_step_indices16(const FloatSteps& s,
                                                                       const float* src) {
  return clear_step_indices16(s, _mm512_loadu_ps(src));
}
#endif

// The display indices of n float pixels: through the steps when there are any, else by
// the rule itself.
void float_indices(const std::optional<FloatSteps>& steps, bool avx2, const float* __restrict src,
                   std::size_t n, double min, double max, std::uint8_t* __restrict idx) {
  if (!steps) return float_indices(src, n, min, max, idx);
#if IJ_CORE_AVX2
  if (avx2) return step_indices_avx2(*steps, src, n, idx);
#endif
  (void)avx2;
  step_indices(*steps, src, n, idx);
}

// The bytes an index table has beyond its last entry, so a word may be read at any entry.
constexpr std::size_t index_padding = 3;

std::vector<std::uint8_t> u16_index_table(double min, double max) {
  // Built on the pool in slices with the vectorised float loop: every 16-bit value is exact as a float.
  // The padding serves the composite's gathers.
  std::vector<std::uint8_t> t(65'536 + index_padding);
  for_chunks(65'536, 4096, [&](std::size_t first, std::size_t last) {
    float values[4096];
    for (std::size_t v = first; v < last; ++v) values[v - first] = static_cast<float>(v);
    float_indices(values, last - first, min, max, t.data() + first);
  });
  return t;
}

// The index table of the last range this thread rendered with: the tiles of one view share a range, and
// for a 256 × 256 tile building the table costs as much as rendering it. Ranges match by their bits. Shared,
// because a thread waiting for its chunks may render another tile with another range meanwhile.
std::shared_ptr<const std::vector<std::uint8_t>> recent_u16_index_table(double min, double max) {
  thread_local struct {
    std::uint64_t min_bits = 0, max_bits = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> table;
  } recent;
  const auto min_bits = std::bit_cast<std::uint64_t>(min), max_bits = std::bit_cast<std::uint64_t>(max);
  if (!recent.table || recent.min_bits != min_bits || recent.max_bits != max_bits) {
    auto table = std::make_shared<const std::vector<std::uint8_t>>(u16_index_table(min, max));
    recent.table = table;
    recent.min_bits = min_bits;
    recent.max_bits = max_bits;
    return table;
  }
  return recent.table;
}

inline double gray_of(std::uint8_t v) noexcept { return v; }
inline double gray_of(std::uint16_t v) noexcept { return v; }
inline double gray_of(float v) noexcept { return v; }
inline double gray_of(Rgb8 v) noexcept { return (static_cast<double>(v.r) + v.g + v.b) / 3.0; }

// Pixels of a composite are summed in blocks small enough for the first-level cache; the buffer is then
// written once per pixel.
constexpr std::size_t composite_block = 2048;

// A 16-bit value's level scaled in single precision (one rounding of v · scale − offset, with scale and
// offset rounded to float) lies within 2^-10 of the exact quotient when |offset| ≤ 4096 and the value is
// within a level of the range: a value farther than this margin from a whole number has the exact level
// as its whole part. Values farther outside the range stay outside after clamping.
constexpr float u16_level_margin = 0x1p-8f;

// One active channel of a composite, prepared before the pixel loop.
struct CompositeLayer {
  const PlaneBuffer* plane = nullptr;
  std::size_t pixels = 0;                                      // the common prefix with the buffer
  std::vector<std::uint8_t> index;                             // 8-bit planes: display index by value
  std::shared_ptr<const std::vector<std::uint8_t>> u16_index;  // 16-bit planes: the same, shared
  [[nodiscard]] const std::uint8_t* index_table() const noexcept {
    return u16_index ? u16_index->data() : index.data();
  }
  std::array<std::uint32_t, 256> entries{};  // colour by display index, alpha cleared
  std::uint32_t ramp = 0;                    // see `ramp_mask`; 0 for other tables
  double min = 0.0, max = 0.0;
  std::optional<FloatSteps> steps;  // float planes whose range allows them
  // 16-bit planes under AVX-512: the level as ⌊v · u16_scale − u16_offset⌋ in single precision.
  bool u16_scaled = false;
  float u16_scale = 0.0f, u16_offset = 0.0f;
  bool avx2 = false;    // the gathering variants run
  bool avx512 = false;  // and their sixteen-pixel forms
};

// For a colour ramp (entry k holds k in some components and 0 in the others: "Grays", "Red", "Cyan", ...),
// the packed mask of those components, so the colour of index k is (k·0x010101) & mask with no table
// lookup; 0 for any other table.
std::uint32_t ramp_mask(const std::array<std::uint32_t, 256>& entries) {
  const std::uint32_t mask = entries[255];
  for (std::uint32_t shift = 0; shift < 24; shift += 8) {
    const std::uint32_t byte = (mask >> shift) & 0xFFu;
    if (byte != 0 && byte != 0xFFu) return 0;
  }
  if (mask == 0) return 0;
  for (std::uint32_t k = 0; k < 256; ++k)
    if (entries[k] != ((k * 0x010101u) & mask)) return 0;
  return mask;
}

// acc[i] += c[i] per byte, saturating at 255. The compiler widens a plain byte loop to 16-bit lanes and
// packs back, several times the work of the one saturating byte add the instruction set has.
void add_bytes_saturating(std::uint8_t* __restrict acc, const std::uint8_t* __restrict c, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i), _mm_adds_epu8(a, b));
  }
#endif
  for (; i < n; ++i) {
    const unsigned sum = unsigned{acc[i]} + c[i];
    acc[i] = static_cast<std::uint8_t>(sum < 255u ? sum : 255u);
  }
}

// The layer's colours of pixels first … last − 1 (alpha 0) into c[0 …].
template <class T>
void layer_colors(const CompositeLayer& layer, const T* __restrict src, std::size_t n,
                  std::uint32_t* __restrict c) {
  const std::uint32_t* __restrict colors = layer.entries.data();
  if constexpr (std::is_same_v<T, Rgb8>) {
    for (std::size_t i = 0; i < n; ++i)
      c[i] = std::uint32_t{src[i].r} | (std::uint32_t{src[i].g} << 8) | (std::uint32_t{src[i].b} << 16);
  } else if constexpr (std::is_same_v<T, float>) {
    std::uint8_t idx[composite_block];
    float_indices(layer.steps, layer.avx2, src, n, layer.min, layer.max, idx);
    for (std::size_t i = 0; i < n; ++i) c[i] = colors[idx[i]];
  } else {
    const std::uint8_t* __restrict index = layer.index_table();
    for (std::size_t i = 0; i < n; ++i) c[i] = colors[index[src[i]]];
  }
}

// The colours of a colour ramp (`ramp_mask`) for the display indices idx[0 … n − 1], written into acc or,
// with `add`, added into it saturating per component. The index byte is spread over the pixel's word and
// masked, so no table is read.
void ramp_colors(const std::uint8_t* __restrict idx, std::size_t n, std::uint32_t mask,
                 std::uint32_t* __restrict acc, bool add) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i m = _mm_set1_epi32(static_cast<int>(mask));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(idx + i));
    const __m128i lo = _mm_unpacklo_epi8(v, v), hi = _mm_unpackhi_epi8(v, v);
    const __m128i words[4] = {_mm_unpacklo_epi16(lo, lo), _mm_unpackhi_epi16(lo, lo),
                              _mm_unpacklo_epi16(hi, hi), _mm_unpackhi_epi16(hi, hi)};
    for (int k = 0; k < 4; ++k) {
      __m128i* p = reinterpret_cast<__m128i*>(acc + i + 4 * k);
      const __m128i c = _mm_and_si128(words[k], m);
      _mm_storeu_si128(p, add ? _mm_adds_epu8(_mm_loadu_si128(p), c) : c);
    }
  }
#endif
  for (; i < n; ++i) {
    const std::uint32_t c = (std::uint32_t{idx[i]} * 0x010101u) & mask;
    if (!add) {
      acc[i] = c;
      continue;
    }
    add_bytes_saturating(reinterpret_cast<std::uint8_t*>(acc + i), reinterpret_cast<const std::uint8_t*>(&c),
                         4);
  }
}

template <class T>
void layer_into_baseline(const CompositeLayer& layer, const T* __restrict src, std::uint32_t* acc,
                         std::size_t n, bool add) {
  if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
    if (layer.ramp != 0) {
      const std::uint8_t* __restrict index = layer.index_table();
      std::uint8_t idx[composite_block];
      for (std::size_t i = 0; i < n; ++i) idx[i] = index[src[i]];
      ramp_colors(idx, n, layer.ramp, acc, add);
      return;
    }
  }
  if (!add) return layer_colors(layer, src, n, acc);
  std::uint32_t c[composite_block];
  layer_colors(layer, src, n, c);
  add_bytes_saturating(reinterpret_cast<std::uint8_t*>(acc), reinterpret_cast<const std::uint8_t*>(c), 4 * n);
}

#if IJ_CORE_AVX2
// The display indices of eight 8- or 16-bit samples, each the low byte of a word gathered from the index
// table (which carries `index_padding` bytes beyond its last entry for the three bytes above it).
template <class T>
__attribute__((target("avx2"))) inline __m256i gathered_indices8(const std::uint8_t* index, const T* src) {
  __m256i v;
  if constexpr (sizeof(T) == 2)
    v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  else
    v = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)));
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(index), v, 1);
}

// An 8- or 16-bit layer eight pixels at a time: indices gathered, then a colour ramp spread and masked or
// the colours gathered, written or added saturating per component.
template <class T>
__attribute__((target("avx2"))) void gathered_layer_avx2(const CompositeLayer& layer, const T* __restrict src,
                                                         std::uint32_t* acc, std::size_t n, bool add) {
  const std::uint8_t* index = layer.index_table();
  std::size_t i = 0;
  const auto put = [&](std::size_t at, __m256i c) __attribute__((target("avx2"))) {
    __m256i* p = reinterpret_cast<__m256i*>(acc + at);
    _mm256_storeu_si256(p, add ? _mm256_adds_epu8(_mm256_loadu_si256(p), c) : c);
  };
  if (layer.ramp != 0) {
    // The index byte into the three colour bytes of its word, the fourth cleared.
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1, 0, 0, 0,
                                            -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1);
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(layer.ramp));
    for (; i + 8 <= n; i += 8)
      put(i, _mm256_and_si256(_mm256_shuffle_epi8(gathered_indices8(index, src + i), spread), mask));
  } else {
    const __m256i low = _mm256_set1_epi32(0xFF);
    const int* colors = reinterpret_cast<const int*>(layer.entries.data());
    for (; i + 8 <= n; i += 8) {
      const __m256i k = _mm256_and_si256(gathered_indices8(index, src + i), low);
      put(i, _mm256_i32gather_epi32(colors, k, 4));
    }
  }
  if (i < n) layer_into_baseline(layer, src + i, acc + i, n - i, add);
}

// The display indices of sixteen 8- or 16-bit samples, as `gathered_indices8`.
template <class T>
__attribute__((target("avx512f"))) inline __m512i gathered_indices16(const std::uint8_t* index,
                                                                     const T* src) {
  __m512i v;
  if constexpr (sizeof(T) == 2)
    v = _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  else
    v = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
  return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, v, index, 1);
}

__attribute__((target("avx512f,avx512bw"))) inline void put16(std::uint32_t* at, __m512i c, bool add) {
  _mm512_storeu_si512(at, add ? _mm512_maskz_adds_epu8(~__mmask64{0}, _mm512_loadu_si512(at), c) : c);
}

// Sixteen pixels at a time, as `gathered_layer_avx2`.
template <class T>
__attribute__((target("avx512f,avx512bw"))) void gathered_layer_avx512(const CompositeLayer& layer,
                                                                       const T* __restrict src,
                                                                       std::uint32_t* acc, std::size_t n,
                                                                       bool add) {
  std::size_t i = 0;
  if constexpr (sizeof(T) == 2) {
    if (layer.u16_scaled) {
      const __m512 scale = _mm512_set1_ps(layer.u16_scale), offset = _mm512_set1_ps(layer.u16_offset);
      const __m512 below = _mm512_set1_ps(-0.25f), above = _mm512_set1_ps(255.25f);
      const __m512 margin = _mm512_set1_ps(u16_level_margin);
      const __m512i spread = _mm512_set1_epi32(0x010101),
                    mask = _mm512_set1_epi32(static_cast<int>(layer.ramp));
      const __m512i low = _mm512_set1_epi32(0xFF);
      const int* colors = reinterpret_cast<const int*>(layer.entries.data());
      for (; i + 16 <= n; i += 16) {
        const __m512i x = _mm512_maskz_cvtepu16_epi32(
            0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
        __m512 g = _mm512_maskz_fmsub_ps(0xFFFF, _mm512_maskz_cvtepi32_ps(0xFFFF, x), scale, offset);
        g = _mm512_maskz_min_ps(0xFFFF, _mm512_maskz_max_ps(0xFFFF, g, below), above);
        const __m512 whole =
            _mm512_maskz_roundscale_ps(0xFFFF, g, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        const __mmask16 near =
            _mm512_cmp_ps_mask(_mm512_abs_ps(_mm512_maskz_sub_ps(0xFFFF, g, whole)), margin, _CMP_LE_OQ);
        // Next to a boundary the table decides.
        const __m512i level =
            near == 0 ? _mm512_maskz_cvttps_epi32(0xFFFF, _mm512_maskz_max_ps(0xFFFF, g, _mm512_setzero_ps()))
                      : _mm512_and_si512(gathered_indices16(layer.index_table(), src + i), low);
        put16(acc + i,
              layer.ramp != 0 ? _mm512_and_si512(_mm512_mullo_epi32(level, spread), mask)
                              : _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, level, colors, 4),
              add);
      }
      if (i < n) gathered_layer_avx2(layer, src + i, acc + i, n - i, add);
      return;
    }
  }
  const std::uint8_t* index = layer.index_table();
  if (layer.ramp != 0) {
    const __m512i spread = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_setr_epi8(0, 0, 0, -1, 4, 4, 4, -1, 8, 8, 8, -1, 12, 12, 12, -1));
    const __m512i mask = _mm512_set1_epi32(static_cast<int>(layer.ramp));
    for (; i + 16 <= n; i += 16)
      put16(acc + i,
            _mm512_and_si512(
                _mm512_maskz_shuffle_epi8(~__mmask64{0}, gathered_indices16(index, src + i), spread), mask),
            add);
  } else {
    const __m512i low = _mm512_set1_epi32(0xFF);
    const int* colors = reinterpret_cast<const int*>(layer.entries.data());
    for (; i + 16 <= n; i += 16) {
      const __m512i k = _mm512_and_si512(gathered_indices16(index, src + i), low);
      put16(acc + i, _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, k, colors, 4), add);
    }
  }
  if (i < n) gathered_layer_avx2(layer, src + i, acc + i, n - i, add);
}
#endif

// The layer's colours of pixels first … last − 1 into acc[0 …], written or, with `add`, added saturating per
// component.
void layer_into(const CompositeLayer& layer, std::uint32_t* acc, std::size_t first, std::size_t n, bool add) {
  layer.plane->visit([&](const auto& a) {
    using T = typename std::decay_t<decltype(a)>::value_type;
    const T* __restrict src = a.samples().data() + first;
#if IJ_CORE_AVX2
    if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>) {
      if (layer.avx512) return gathered_layer_avx512(layer, src, acc, n, add);
      if (layer.avx2) return gathered_layer_avx2(layer, src, acc, n, add);
    }
#endif
    layer_into_baseline(layer, src, acc, n, add);
  });
}

// Adds the layer's colours of pixels first … last − 1 into acc[0 …], saturating per component.
void add_layer(const CompositeLayer& layer, std::uint32_t* acc, std::size_t first, std::size_t last) {
  last = std::min(last, layer.pixels);
  if (first >= last) return;
  layer_into(layer, acc, first, last - first, true);
}

// The pixel loops of `render_lut_rgba`. They take their pointers by value: written through a byte
// pointer, the output could alias a captured variable, which would force a reload on every pixel.
template <class T>
void map_through_table(const T* __restrict src, const std::uint32_t* __restrict tab,
                       std::uint8_t* __restrict dst, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) store_word(dst + 4 * i, tab[src[i]]);
}

void map_through_index(const std::uint16_t* __restrict src, const std::uint8_t* __restrict idx,
                       const std::uint32_t* __restrict colors, std::uint8_t* __restrict dst,
                       std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) store_word(dst + 4 * i, colors[idx[src[i]]]);
}

void map_floats(const std::optional<FloatSteps>& steps, const float* __restrict src, double min, double max,
                const std::uint32_t* __restrict colors, std::uint8_t* __restrict dst, std::size_t first,
                std::size_t last) {
  std::uint8_t idx[float_block];
  for (std::size_t b = first; b < last; b += float_block) {
    const std::size_t m = std::min(float_block, last - b);
    float_indices(steps, false, src + b, m, min, max, idx);
    for (std::size_t i = 0; i < m; ++i) store_word(dst + 4 * (b + i), colors[idx[i]]);
  }
}

#if IJ_CORE_AVX2
// Eight pixels at a time: their levels, then their colours gathered and stored together.
__attribute__((target("avx2"))) void map_floats_avx2(const FloatSteps& steps, const float* __restrict src,
                                                     const std::uint32_t* __restrict colors,
                                                     std::uint8_t* __restrict dst, std::size_t first,
                                                     std::size_t last) {
  std::size_t i = first;
  for (; i + 8 <= last; i += 8) {
    const __m256i level = step_indices8(steps, src + i);
    const __m256i c = _mm256_i32gather_epi32(reinterpret_cast<const int*>(colors), level, 4);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), c);
  }
  if (i < last) {
    std::uint8_t idx[8];
    step_indices(steps, src + i, last - i, idx);
    for (std::size_t k = 0; i + k < last; ++k) store_word(dst + 4 * (i + k), colors[idx[k]]);
  }
}

// Sixteen pixels at a time, as `map_floats_avx2`.
__attribute__((target("avx512f"))) void map_floats_avx512(const FloatSteps& steps,
                                                          const float* __restrict src,
                                                          const std::uint32_t* __restrict colors,
                                                          std::uint8_t* __restrict dst, std::size_t first,
                                                          std::size_t last) {
  std::size_t i = first;
  for (; i + 16 <= last; i += 16) {
    const __m512i level = clear_step_indices16(steps, src + i);
    _mm512_storeu_si512(dst + 4 * i,
                        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, level, colors, 4));
  }
  if (i < last) map_floats_avx2(steps, src, colors, dst, i, last);
}

// The red, green and blue bytes of the 256 colours, each as four 64-byte registers' worth.
struct ColorPlanes {
  alignas(64) std::uint8_t r[256], g[256], b[256];
};

ColorPlanes color_planes(const std::uint32_t* colors) {
  ColorPlanes p;
  for (std::size_t i = 0; i < 256; ++i) {
    p.r[i] = static_cast<std::uint8_t>(colors[i]);
    p.g[i] = static_cast<std::uint8_t>(colors[i] >> 8);
    p.b[i] = static_cast<std::uint8_t>(colors[i] >> 16);
  }
  return p;
}

// One colour byte of 64 pixels from its 256-byte table: two 128-byte permutes, chosen by the index's top
// bit.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline __m512i byte_lookup64(const __m512i t[4],
                                                                                    __m512i idx) {
  const __m512i low = _mm512_maskz_permutex2var_epi8(~__mmask64{0}, t[0], idx, t[1]);
  const __m512i high = _mm512_maskz_permutex2var_epi8(~__mmask64{0}, t[2], idx, t[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), low, high);
}

// `map_floats_avx512` 64 pixels at a time with the colours looked up by byte permutes instead of gathers.
// The level bytes are laid out so that the byte interleaves, which work within 16-byte lanes, give the
// pixels back in order: byte 16k + 4j + i holds pixel 16j + 4k + i.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void map_floats_vbmi(
    const FloatSteps& steps, const float* __restrict src, const std::uint32_t* __restrict colors,
    std::uint8_t* __restrict dst, std::size_t first, std::size_t last) {
  const ColorPlanes planes = color_planes(colors);
  __m512i r[4], g[4], b[4];
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm512_load_si512(planes.r + 64 * k);
    g[k] = _mm512_load_si512(planes.g + 64 * k);
    b[k] = _mm512_load_si512(planes.b + 64 * k);
  }
  const __m512i opaque = _mm512_set1_epi8(-1);
  // Dword 4k + j of the packed levels takes dword 4j + k (a 4 × 4 transpose of 4-byte groups).
  const __m512i transpose = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  std::size_t i = first;
  for (; i + 64 <= last; i += 64) {
    __m512i packed =
        _mm512_zextsi128_si512(_mm512_maskz_cvtepi32_epi8(0xFFFF, clear_step_indices16(steps, src + i)));
    packed = _mm512_inserti32x4(
        packed, _mm512_maskz_cvtepi32_epi8(0xFFFF, clear_step_indices16(steps, src + i + 16)), 1);
    packed = _mm512_inserti32x4(
        packed, _mm512_maskz_cvtepi32_epi8(0xFFFF, clear_step_indices16(steps, src + i + 32)), 2);
    packed = _mm512_inserti32x4(
        packed, _mm512_maskz_cvtepi32_epi8(0xFFFF, clear_step_indices16(steps, src + i + 48)), 3);
    const __m512i idx = _mm512_maskz_permutexvar_epi32(0xFFFF, transpose, packed);
    const __m512i red = byte_lookup64(r, idx), green = byte_lookup64(g, idx), blue = byte_lookup64(b, idx);
    const __m512i rg_low = _mm512_unpacklo_epi8(red, green), rg_high = _mm512_unpackhi_epi8(red, green);
    const __m512i ba_low = _mm512_unpacklo_epi8(blue, opaque), ba_high = _mm512_unpackhi_epi8(blue, opaque);
    std::uint8_t* out = dst + 4 * i;
    _mm512_storeu_si512(out, _mm512_unpacklo_epi16(rg_low, ba_low));
    _mm512_storeu_si512(out + 64, _mm512_unpackhi_epi16(rg_low, ba_low));
    _mm512_storeu_si512(out + 128, _mm512_unpacklo_epi16(rg_high, ba_high));
    _mm512_storeu_si512(out + 192, _mm512_unpackhi_epi16(rg_high, ba_high));
  }
  if (i < last) map_floats_avx512(steps, src, colors, dst, i, last);
}
#endif

void map_rgb(const Rgb8* __restrict src, const std::uint8_t* __restrict index, std::uint8_t* __restrict dst,
             std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const Rgb8 s = src[i];
    store_word(dst + 4 * i, packed_color(Rgb8{index[s.r], index[s.g], index[s.b]}));
  }
}

// Stores a block of composite sums, opaque.
void store_opaque(const std::uint32_t* __restrict acc, std::size_t n, std::uint8_t* __restrict dst) {
  for (std::size_t i = 0; i < n; ++i) store_word(dst + 4 * i, acc[i] | 0xFF000000u);
}

}  // namespace

namespace {
bool processor_has_avx2() noexcept {
#if IJ_CORE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

bool processor_has_avx512() noexcept {
#if IJ_CORE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#else
  return false;
#endif
}

bool processor_has_avx512_vbmi() noexcept {
#if IJ_CORE_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512vbmi");
#else
  return false;
#endif
}

// The switch of one instruction set's kernels, on where the processor has it.
template <bool (*Has)() noexcept>
std::atomic<bool>& kernel_switch() noexcept {
  static std::atomic<bool> on{Has()};
  return on;
}
}  // namespace

bool avx2_kernels() noexcept { return kernel_switch<processor_has_avx2>().load(std::memory_order_relaxed); }

void set_avx2_kernels(bool on) noexcept {
  kernel_switch<processor_has_avx2>().store(on && processor_has_avx2(), std::memory_order_relaxed);
}

bool avx512_kernels() noexcept {
  return avx2_kernels() && kernel_switch<processor_has_avx512>().load(std::memory_order_relaxed);
}

void set_avx512_kernels(bool on) noexcept {
  kernel_switch<processor_has_avx512>().store(on && processor_has_avx512(), std::memory_order_relaxed);
}

bool avx512_vbmi_kernels() noexcept {
  return avx512_kernels() && kernel_switch<processor_has_avx512_vbmi>().load(std::memory_order_relaxed);
}

void set_avx512_vbmi_kernels(bool on) noexcept {
  kernel_switch<processor_has_avx512_vbmi>().store(on && processor_has_avx512_vbmi(),
                                                   std::memory_order_relaxed);
}

std::vector<std::uint32_t> build_u16_display_lut(const LutEntries& lut, std::uint32_t count, double min,
                                                 double max) {
  std::vector<std::uint32_t> table(count);
  const auto packed = packed_entries(lut);
  for (std::uint32_t v = 0; v < count; ++v) table[v] = packed[display_index(v, min, max)];
  return table;
}

void render_lut_rgba(const PlaneBuffer& plane, const LutEntries& lut, double min, double max,
                     std::span<std::uint8_t> out) {
  require_rgba_size(plane, out);
  std::uint8_t* const dst = out.data();
  const auto colors = packed_entries(lut);
  plane.visit([&](const auto& a) {
    using T = typename std::decay_t<decltype(a)>::value_type;
    const T* const src = a.samples().data();
    const std::size_t n = a.samples().size();
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      const auto table = build_u16_display_lut(lut, 256, min, max);
      for_chunks(n, render_chunk_pixels, [&, tab = table.data()](std::size_t first, std::size_t last) {
        map_through_table(src, tab, dst, first, last);
      });
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      const auto index = recent_u16_index_table(min, max);
      for_chunks(n, render_chunk_pixels, [&, idx = index->data()](std::size_t first, std::size_t last) {
        map_through_index(src, idx, colors.data(), dst, first, last);
      });
    } else if constexpr (std::is_same_v<T, float>) {
      const auto steps = steps_apply(min, max) ? std::optional(float_steps(min, max)) : std::nullopt;
#if IJ_CORE_AVX2
      if (steps && avx512_vbmi_kernels()) {
        for_chunks(n, render_chunk_pixels, [&](std::size_t first, std::size_t last) {
          map_floats_vbmi(*steps, src, colors.data(), dst, first, last);
        });
        return;
      }
      if (steps && avx512_kernels()) {
        for_chunks(n, render_chunk_pixels, [&](std::size_t first, std::size_t last) {
          map_floats_avx512(*steps, src, colors.data(), dst, first, last);
        });
        return;
      }
      if (steps && avx2_kernels()) {
        for_chunks(n, render_chunk_pixels, [&](std::size_t first, std::size_t last) {
          map_floats_avx2(*steps, src, colors.data(), dst, first, last);
        });
        return;
      }
#endif
      for_chunks(n, render_chunk_pixels, [&](std::size_t first, std::size_t last) {
        map_floats(steps, src, min, max, colors.data(), dst, first, last);
      });
    } else {
      const auto index = byte_index_table(min, max);
      for_chunks(n, render_chunk_pixels,
                 [&](std::size_t first, std::size_t last) { map_rgb(src, index.data(), dst, first, last); });
    }
  });
}

void render_composite_rgba(std::span<const SharedPlane> planes, std::span<const ChannelDisplay> displays,
                           std::span<std::uint8_t> out) {
  const std::size_t groups = out.size() / 4;
  std::vector<CompositeLayer> layers;
  const std::size_t channels = std::min(planes.size(), displays.size());
  for (std::size_t i = 0; i < channels; ++i) {
    const ChannelDisplay& d = displays[i];
    if (!d.active || !planes[i]) continue;
    CompositeLayer layer;
    layer.plane = planes[i].get();
    layer.pixels = std::min<std::uint64_t>(pixel_count(*planes[i]), groups);
    layer.min = d.min;
    layer.max = d.max;
    layer.entries = packed_entries(d.lut.entries);
    for (std::uint32_t& c : layer.entries) c &= 0x00FFFFFFu;
    if (planes[i]->pixel_type() == PixelType::U8) {
      const auto t = byte_index_table(d.min, d.max);
      layer.index.assign(t.begin(), t.end());
      layer.index.resize(t.size() + index_padding);
      layer.ramp = ramp_mask(layer.entries);
    } else if (planes[i]->pixel_type() == PixelType::U16) {
      layer.u16_index = recent_u16_index_table(d.min, d.max);
      layer.ramp = ramp_mask(layer.entries);
      // Single-precision scaling is close enough to the exact level when the range starts within
      // 4096 levels of 0 (see `u16_level_margin`).
      const double scale = 255.0 / (d.max - d.min);
      if (avx512_kernels() && steps_apply(d.min, d.max) && std::fabs(d.min * scale) <= 4096.0) {
        layer.u16_scaled = true;
        layer.u16_scale = static_cast<float>(scale);
        layer.u16_offset = static_cast<float>(d.min * scale);
      }
    } else if (planes[i]->pixel_type() == PixelType::F32 && steps_apply(d.min, d.max)) {
      layer.steps = float_steps(d.min, d.max);
    }
    layer.avx2 = avx2_kernels();
    layer.avx512 = avx512_kernels();
    layers.push_back(std::move(layer));
  }

  std::uint8_t* dst = out.data();
  // The bytes past the last whole pixel are cleared too.
  std::memset(dst + 4 * groups, 0, out.size() - 4 * groups);
  // Each block starts cleared, takes the channels in order and is made opaque as it is stored.
  for_chunks(groups, render_chunk_pixels, [&](std::size_t first, std::size_t last) {
    std::uint32_t acc[composite_block];
    for (std::size_t b = first; b < last; b += composite_block) {
      const std::size_t n = std::min(composite_block, last - b);
      // The first channel's colours are its sums with the cleared block, so they are written, not added.
      std::size_t k = 0;
      if (!layers.empty()) {
        const CompositeLayer& head = layers[0];
        const std::size_t m = head.pixels > b ? std::min(n, head.pixels - b) : 0;
        if (m > 0) layer_into(head, acc, b, m, false);
        std::fill(acc + m, acc + n, 0u);
        k = 1;
      } else {
        std::fill_n(acc, n, 0u);
      }
      for (; k < layers.size(); ++k) add_layer(layers[k], acc, b, b + n);
      store_opaque(acc, n, dst + 4 * b);
    }
  });
}

void paint_threshold_overlay(const PlaneBuffer& plane, std::span<std::uint8_t> out, double lower,
                             double upper) {
  require_rgba_size(plane, out);
  std::uint8_t* dst = out.data();
  plane.visit([&](const auto& a) {
    const auto* src = a.samples().data();
    for_chunks(a.samples().size(), render_chunk_pixels, [&](std::size_t first, std::size_t last) {
      for (std::size_t i = first; i < last; ++i) {
        const double v = gray_of(src[i]);
        if (!(v >= lower && v <= upper)) continue;
        std::uint8_t* p = dst + 4 * i;
        p[0] = static_cast<std::uint8_t>((3 * unsigned{p[0]} + 510) / 5);
        p[1] = static_cast<std::uint8_t>(3 * unsigned{p[1]} / 5);
        p[2] = static_cast<std::uint8_t>(3 * unsigned{p[2]} / 5);
      }
    });
  });
}

double bilinear_value(const PlaneBuffer& plane, double x, double y) noexcept {
  const double w = static_cast<double>(plane.width()), h = static_cast<double>(plane.height());
  // NaN coordinates fail every test below, so they are refused first.
  if (std::isnan(x) || std::isnan(y) || plane.width() == 0 || plane.height() == 0) return 0.0;
  if (x < -1.0 || y < -1.0 || x >= w || y >= h) return 0.0;
  const double x0 = std::floor(x), y0 = std::floor(y);
  const double fx = std::max(x - x0, 0.0), fy = std::max(y - y0, 0.0);
  return plane.visit([&](const auto& a) {
    const auto p = [&](double i, double j) {
      const auto ci = static_cast<std::uint64_t>(std::clamp(i, 0.0, w - 1.0));
      const auto cj = static_cast<std::uint64_t>(std::clamp(j, 0.0, h - 1.0));
      return gray_of(a.at(ci, cj));
    };
    const double top = p(x0, y0) + (p(x0 + 1, y0) - p(x0, y0)) * fx;
    const double bottom = p(x0, y0 + 1) + (p(x0 + 1, y0 + 1) - p(x0, y0 + 1)) * fx;
    return top + (bottom - top) * fy;
  });
}

}  // namespace ij::core
