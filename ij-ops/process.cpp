/*
 * Converts planes between sample types, applies display ranges and thresholds, stretches and
 * equalizes contrast, convolves channels, and replaces outliers or NaNs or adds noise. Most plane
 * functions choose a per-sample rule from the pixel type and return a new plane; integer rules are
 * usually tabulated first. The channel functions work on float spans owned by the caller.
 * Convolution goes from a row driver to ConvolveRows, which clamps edge columns itself and gives
 * the interior to the instruction-set path chosen at run time. Parallel tasks write disjoint
 * pixels, whereas the noise functions run serially because their draws come from one generator in
 * sample order.
 */
#include "ij-ops/process.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ij-core/composite.hpp"
#include "ij-core/histogram.hpp"
#include "ij-core/numeric.hpp"
#include "ij-ops/filters.hpp"
#include "ij-ops/pixel_loop.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;

// The smallest positive normal double: keeps max = min from dividing by zero.
constexpr double min_normal = std::numeric_limits<double>::min();

// Rgb8 is excluded: the integer branches below use a sample directly as a table index, which a
// three-channel pixel cannot be.
template <class T>
constexpr bool is_integer_sample = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t>;

// Unweighted mean. Casting the first channel makes the whole sum double, so the fraction survives:
// (255, 255, 254) gives 254.67, and the caller decides how to round it.
double rgb_mean(Rgb8 p) noexcept { return (static_cast<double>(p.r) + p.g + p.b) / 3.0; }

// A new plane of type Out and the input's size, every sample written by f(input sample).
template <class Out, class In, class F>
PlaneBuffer map_samples(const core::PixelArray<In>& in, const F& f) {
  // The input exists, so a plane of the same size and no wider samples cannot overflow.
  PlaneBuffer out = *PlaneBuffer::for_overwrite(core::pixel_type_of<Out>, in.width(), in.height());
  // Never null, because the plane was just created with Out's own pixel type.
  Out* dst = out.get_if<Out>()->samples().data();
  const In* src = in.samples().data();
  for_pixel_chunks(in.samples().size(), [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) dst[i] = f(src[i]);
  });
  return out;
}

// Integer inputs go through a table of every input value, computed once per plane, so the pixel loop is a
// plain lookup whatever the formula.
template <class Out, class In, class F>
PlaneBuffer map_through_table(const core::PixelArray<In>& in, const F& f) {
  // One entry per possible input value, 256 for 8-bit and 65536 for 16-bit, so no sample can index
  // past the end.
  std::vector<Out> table(std::size_t{1} << (8 * sizeof(In)));
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = f(static_cast<double>(v));
  const Out* t = table.data();
  return map_samples<Out>(in, [t](In v) { return t[v]; });
}

// ⌊(v − min) · levels / r⌋ clamped to T, levels being 256 or 65536; NaN gives 0 through the saturating cast.
template <class T>
T range_level(double v, double min, double r) noexcept {
  // The extra level makes the full range an identity: with min 0 and r 255, v = 128 gives 128.5
  // and floors to 128, while v = 255 gives 256 and is clamped to 255.
  constexpr double levels = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  return core::saturate_cast<T>(std::floor((v - min) * levels / r));
}

}  // namespace

PlaneBuffer convert_to_u8(const PlaneBuffer& plane, double min, double max) {
  return core::to_u8_range(plane, min, max);
}

PlaneBuffer convert_to_u16(const PlaneBuffer& plane, double min, double max) {
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    // Integer samples are widened as they are and ignore min and max: an 8-bit 200 stays 200. The
    // range matters just for float input.
    if constexpr (is_integer_sample<T>) {
      return map_samples<std::uint16_t>(a, [](T v) { return static_cast<std::uint16_t>(v); });
    } else if constexpr (std::is_same_v<T, float>) {
      // The lower bound on the span avoids a division by zero when max equals min; samples above
      // min then saturate to 65535 and those at or below it give 0. With the range 0 to 1, a
      // sample of 0.25 becomes 16383.75 and rounds to 16384.
      const double s = 65535.0 / std::max(max - min, 0x1p-52);
      return map_samples<std::uint16_t>(a, [=](float v) {
        return core::saturate_round<std::uint16_t>((static_cast<double>(v) - min) * s);
      });
    } else {
      // The cast truncates the mean, so (255, 255, 254) becomes 254.
      return map_samples<std::uint16_t>(a, [](Rgb8 p) { return static_cast<std::uint16_t>(rgb_mean(p)); });
    }
  });
}

PlaneBuffer convert_to_f32(const PlaneBuffer& plane) {
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (std::is_same_v<T, Rgb8>) {
      return map_samples<float>(a, [](Rgb8 p) { return static_cast<float>(rgb_mean(p)); });
    } else {
      // Exact for both integer types, since a float holds every integer up to 65535 without
      // rounding.
      return map_samples<float>(a, [](T v) { return static_cast<float>(v); });
    }
  });
}

PlaneBuffer apply_display_range(const PlaneBuffer& plane, double min, double max) {
  // A range with max at or below min turns into a step: samples above min overflow to the top
  // level, the rest give 0.
  const double r = std::max(max - min, min_normal);
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      // With the range 100 to 200, v = 150 maps to 50 · 256 / 100 = 128 and v = 200 maps to 256,
      // clamped to 255.
      return map_through_table<std::uint8_t>(a,
                                             [&](double v) { return range_level<std::uint8_t>(v, min, r); });
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      return map_through_table<std::uint16_t>(
          a, [&](double v) { return range_level<std::uint16_t>(v, min, r); });
    } else if constexpr (std::is_same_v<T, float>) {
      // Float samples keep their values; the range is not written into them.
      return plane;
    } else {
      // The three channels go through one 256-entry table independently, so a single range serves
      // red, green and blue.
      std::array<std::uint8_t, 256> table{};
      for (std::size_t v = 0; v < table.size(); ++v)
        table[v] = range_level<std::uint8_t>(static_cast<double>(v), min, r);
      return map_samples<Rgb8>(a, [&table](Rgb8 p) { return Rgb8{table[p.r], table[p.g], table[p.b]}; });
    }
  });
}

PlaneBuffer threshold_plane(const PlaneBuffer& plane, double lo, double hi) {
  // Both bounds are inclusive. A NaN sample fails the comparisons and gives 0, and so does every
  // sample when lo is greater than hi.
  const auto inside = [=](double x) -> std::uint8_t { return lo <= x && x <= hi ? 255 : 0; };
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (is_integer_sample<T>) {
      return map_through_table<std::uint8_t>(a, inside);
    } else if constexpr (std::is_same_v<T, float>) {
      return map_samples<std::uint8_t>(a, [&](float v) { return inside(static_cast<double>(v)); });
    } else {
      // The mean is compared unrounded, so a pixel averaging 254.67 is outside a range that starts
      // at 255.
      return map_samples<std::uint8_t>(a, [&](Rgb8 p) { return inside(rgb_mean(p)); });
    }
  });
}

// ---- Contrast stretching and equalization ---------------------------------------------------------------

namespace {

// Counts of every value of an integer plane, exact whatever the split: large planes are counted per task
// and the integer counts summed.
template <class T>
std::vector<std::uint64_t> value_counts(const core::PixelArray<T>& a) {
  constexpr std::size_t bins = std::size_t{1} << (8 * sizeof(T));
  const auto s = a.samples();
  // The counts are passed in by value and returned, so a task can carry one vector through several
  // ranges and add to it.
  const auto count = [&](std::size_t first, std::size_t last, std::vector<std::uint64_t> c) {
    for (std::size_t i = first; i < last; ++i) ++c[s[i]];
    return c;
  };
  // Planes of up to 1048576 samples, such as 1024 × 1024, are counted in one pass, which avoids
  // allocating and summing a table per task.
  constexpr std::size_t task = std::size_t{1} << 20;
  if (s.size() <= task) return count(0, s.size(), std::vector<std::uint64_t>(bins));
  // The identity is an empty vector standing for all zeros, so the copies made for splitting cost
  // no bins until a range is really counted. Both lambdas must therefore accept an empty vector.
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, s.size(), task), std::vector<std::uint64_t>(),
      [&](const tbb::blocked_range<std::size_t>& r, std::vector<std::uint64_t> c) {
        if (c.empty()) c.assign(bins, 0);
        return count(r.begin(), r.end(), std::move(c));
      },
      [](std::vector<std::uint64_t> x, const std::vector<std::uint64_t>& y) {
        // An empty side has counted nothing, so the other side is already the sum.
        if (x.empty()) return y;
        if (!y.empty())
          for (std::size_t i = 0; i < bins; ++i) x[i] += y[i];
        return x;
      });
}

// The first bin from below, and from above (bin 0 never added), whose running count exceeds e.
std::optional<std::pair<std::size_t, std::size_t>> saturation_bins(std::span<const std::uint64_t> counts,
                                                                   double saturated) {
  std::uint64_t total = 0;
  for (const auto c : counts) total += c;
  // The percentage is shared between the two tails, hence 200: with 10000 pixels and saturated =
  // 1, up to 50 pixels may be clipped at each end. Zero, negative or NaN percentages clip none.
  const std::uint64_t e =
      saturated > 0.0 ? core::saturate_cast<std::uint64_t>(static_cast<double>(total) * saturated / 200.0)
                      : 0;
  // Defaults for a scan that never exceeds e: u stays at the last bin and v at 0, so empty counts
  // end in the nullopt below.
  std::size_t u = counts.size() - 1;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    sum += counts[i];
    if (sum > e) {
      u = i;
      break;
    }
  }
  std::size_t v = 0;
  sum = 0;
  for (std::size_t i = counts.size() - 1; i > 0; --i) {
    sum += counts[i];
    if (sum > e) {
      v = i;
      break;
    }
  }
  // A plane of one value, say all 7, gives u = v = 7 and has nothing to stretch. Returning a pair
  // only when v > u is what lets callers divide by high − low.
  if (v <= u) return std::nullopt;
  return std::pair{u, v};
}

// The stretch table of an integer type: 0 up to low, the maximum from high, truncated in between.
template <class T>
std::vector<T> stretch_table(double low, double high) {
  constexpr double top = std::numeric_limits<T>::max();
  std::vector<T> table(std::size_t{1} << (8 * sizeof(T)));
  for (std::size_t j = 0; j < table.size(); ++j) {
    const double x = static_cast<double>(j);
    // The end tests come before the division, so the cast only sees values from 0 to top. For 8
    // bits with low 50 and high 100, j = 75 gives 127.5 and is stored as 127.
    table[j] = x <= low    ? T{0}
               : x >= high ? static_cast<T>(top)
                           : static_cast<T>((x - low) / (high - low) * top);
  }
  return table;
}

}  // namespace

std::optional<std::pair<double, double>> saturation_limits(const PlaneBuffer& plane, double saturated) {
  // 16-bit planes are counted value by value, so their limits are exact pixel values; the other
  // types go through the histogram and get limits on its bin edges.
  if (const auto* a = plane.get_if<std::uint16_t>()) {
    const auto bins = saturation_bins(value_counts(*a), saturated);
    if (!bins) return std::nullopt;
    return std::pair{static_cast<double>(bins->first), static_cast<double>(bins->second)};
  }
  const core::PlaneHistogram h = core::histogram(plane);
  const std::vector<std::uint64_t> counts(h.counts.begin(), h.counts.end());
  const auto bins = saturation_bins(counts, saturated);
  if (!bins) return std::nullopt;
  // Unit bins start at value 0, so the bin index is the value itself; otherwise bins start at
  // h.lower. Both limits are the lower edge of their bin.
  const double origin = h.unit_bins ? 0.0 : h.lower;
  const double width = h.bin_width();
  return std::pair{origin + static_cast<double>(bins->first) * width,
                   origin + static_cast<double>(bins->second) * width};
}

std::vector<std::uint32_t> equalization_lut(std::span<const std::uint64_t> counts, std::size_t n,
                                            std::uint32_t m) {
  std::vector<std::uint32_t> table(std::size_t{m} + 1, 0);
  // Counts or an n too short for m + 1 levels give an all-zero table rather than a read past the
  // end.
  if (m == 0 || counts.size() < std::size_t{m} + 1 || n < std::size_t{m} + 1) return table;
  // The square root of each count is accumulated instead of the count, which weakens the pull of
  // very full bins on the curve.
  const auto w = [&](std::size_t i) { return std::sqrt(static_cast<double>(counts[i])); };
  // The end bins weigh once and the inner bins twice, matching the running sum below, which adds
  // each inner weight before and after its entry is taken.
  double sum = w(0) + w(m);
  for (std::size_t i = 1; i < m; ++i) sum += 2.0 * w(i);
  // With no counts at all the sum is 0 and the products below become NaN, which the saturating
  // cast turns into 0; only the last entry is then non-zero.
  const double scale = static_cast<double>(m) / sum;
  table[m] = m;
  // Entry 0 stays 0 whatever its count. For m = 3 and counts 0, 9, 0, 1 the weights are 0, 3, 0, 1
  // and the sum is 7: entry 1 is 3 · 3/7 = 1.29, giving 1, and entry 2 is 6 · 3/7 = 2.57, giving
  // 3.
  double r = w(0);
  for (std::size_t i = 1; i < m; ++i) {
    const double wi = w(i);
    r += wi;
    table[i] = core::saturate_cast<std::uint32_t>(std::floor(scale * r + 0.5));
    r += wi;
  }
  return table;
}

PlaneBuffer normalize_plane(const PlaneBuffer& plane, double saturated) {
  const auto limits = saturation_limits(plane, saturated);
  // Without limits, as for a constant plane, the input is returned unchanged; past this point low
  // is strictly less than high.
  if (!limits) return plane;
  const auto [low, high] = *limits;
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (is_integer_sample<T>) {
      const auto table = stretch_table<T>(low, high);
      const T* t = table.data();
      return map_samples<T>(a, [t](T v) { return t[v]; });
    } else if constexpr (std::is_same_v<T, Rgb8>) {
      // One pair of limits and one table serve all three channels, so they are stretched together
      // rather than balanced against each other.
      const auto table = stretch_table<std::uint8_t>(low, high);
      const std::uint8_t* t = table.data();
      return map_samples<Rgb8>(a, [t](Rgb8 p) { return Rgb8{t[p.r], t[p.g], t[p.b]}; });
    } else {
      // Float planes are rescaled to 0 to 1 instead of an integer maximum.
      const double s = 1.0 / (high - low);
      return map_samples<float>(a, [=](float v) {
        // Needs its own test: std::max and std::min keep their first argument when a comparison
        // with NaN fails, so a NaN would pass through to the output.
        if (std::isnan(v)) return 0.0f;
        return static_cast<float>(std::min(std::max(static_cast<double>(v) - low, 0.0) * s, 1.0));
      });
    }
  });
}

PlaneBuffer equalize_plane(const PlaneBuffer& plane) {
  return plane.visit([&](const auto& a) -> PlaneBuffer {
    using T = typename std::decay_t<decltype(a)>::value_type;
    if constexpr (is_integer_sample<T>) {
      // The largest sample value, 255 or 65535; value_counts returns m + 1 bins, which is the size
      // equalization_lut requires.
      constexpr std::uint32_t m = std::numeric_limits<T>::max();
      const auto lut = equalization_lut(value_counts(a), std::size_t{m} + 1, m);
      std::vector<T> table(lut.size());
      for (std::size_t i = 0; i < lut.size(); ++i) table[i] = static_cast<T>(lut[i]);  // the low bits
      const T* t = table.data();
      return map_samples<T>(a, [t](T v) { return t[v]; });
    } else {
      // Float and RGB planes are returned unchanged.
      return plane;
    }
  });
}

// ---- Convolution, outliers, NaN removal and noise --------------------------------------------------------

namespace {

// One output pixel of the convolution with its reads clamped to the plane: the sum in kernel order.
float convolve_clamped(const float* const* rows, std::int64_t x, std::int64_t last_col, const float* kernel,
                       std::uint64_t kw, std::uint64_t kh, std::int64_t cw, double scale) {
  double s = 0.0;
  for (std::uint64_t i = 0; i < kh; ++i)
    for (std::uint64_t j = 0; j < kw; ++j) {
      // Reads beyond the sides repeat the edge column: with x = 0 and cw = 1, kernel column 0 asks
      // for column −1 and gets column 0. The rows were already clamped by the caller.
      const auto c = std::clamp(x + static_cast<std::int64_t>(j) - cw, std::int64_t{0}, last_col);
      // The product is formed in single precision and only then widened, as in the interior paths,
      // so edge and interior pixels share the same arithmetic.
      s += static_cast<double>(rows[i][c] * kernel[i * kw + j]);
    }
  return static_cast<float>(s * scale);
}

// The interior of a row: output pixels [x, last) whose neighbourhoods lie inside the plane's columns (x ≥
// cw). `rows[i]` is the source row of kernel row i; rows[i][x − cw + j] meets kernel entry (i, j) for output
// x. The block loops below keep a run of outputs' double sums in registers; each lane adds the same
// single-precision products in the same kernel order as `interior_pixel`, so a result does not depend on the
// path or the blocking. The instruction-set paths give the same bits: no fused multiply-add (each product is
// rounded to single precision before it is widened), and the same rounding of the scaled sum.
struct Interior {
  const float* const* rows;
  const float* kernel;
  std::uint64_t kw, kh, cw;
  double scale;
  // Start of the output row; results are written at the absolute column x, not relative to the
  // block.
  float* out;
};

// Reference form of the sum, also used for the columns left over by the blocks. x − cw is
// unsigned, so x below cw would wrap around.
float interior_pixel(const Interior& a, std::uint64_t x) {
  double s = 0.0;
  for (std::uint64_t i = 0; i < a.kh; ++i)
    for (std::uint64_t j = 0; j < a.kw; ++j)
      s += static_cast<double>(a.rows[i][x - a.cw + j] * a.kernel[i * a.kw + j]);
  return static_cast<float>(s * a.scale);
}

using Floats8 = float __attribute__((vector_size(32)));
using Doubles4 = double __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));

// Any x86-64 processor (or another architecture): sixteen outputs at a time in generic vectors.
std::uint64_t interior_blocks_baseline(const Interior& a, std::uint64_t x, std::uint64_t last) {
  // Returns the first column not computed: from x = 1 to last = 40 it writes blocks at 1 and 17
  // and returns 33.
  for (; x + 16 <= last; x += 16) {
    Doubles4 a0{}, a1{}, a2{}, a3{};
    for (std::uint64_t i = 0; i < a.kh; ++i) {
      const float* src = a.rows[i] + (x - a.cw);
      const float* k = a.kernel + i * a.kw;
      for (std::uint64_t j = 0; j < a.kw; ++j) {
        Floats8 p, q;
        // memcpy loads the vectors without requiring alignment, since src + j can start at any
        // float.
        std::memcpy(&p, src + j, sizeof p);
        std::memcpy(&q, src + j + 8, sizeof q);
        p *= k[j];
        q *= k[j];
        // Eight floats do not fit one vector of four doubles, so each half is widened into its own
        // accumulator.
        a0 += __builtin_convertvector(__builtin_shufflevector(p, p, 0, 1, 2, 3), Doubles4);
        a1 += __builtin_convertvector(__builtin_shufflevector(p, p, 4, 5, 6, 7), Doubles4);
        a2 += __builtin_convertvector(__builtin_shufflevector(q, q, 0, 1, 2, 3), Doubles4);
        a3 += __builtin_convertvector(__builtin_shufflevector(q, q, 4, 5, 6, 7), Doubles4);
      }
    }
    const Floats4 r[4] = {
        __builtin_convertvector(a0 * a.scale, Floats4), __builtin_convertvector(a1 * a.scale, Floats4),
        __builtin_convertvector(a2 * a.scale, Floats4), __builtin_convertvector(a3 * a.scale, Floats4)};
    std::memcpy(a.out + x, r, sizeof r);
  }
  return x;
}

#if defined(__x86_64__)
// AVX2: 32 outputs in eight registers of four doubles (enough independent sums to hide the add latency),
// then 4 at a time.
template <int Sums>
__attribute__((target("avx2"))) inline void block_avx2(const Interior& a, std::uint64_t x) {
  __m256d acc[Sums];
#pragma GCC unroll 8
  for (int u = 0; u < Sums; ++u) acc[u] = _mm256_setzero_pd();
  for (std::uint64_t i = 0; i < a.kh; ++i) {
    const float* src = a.rows[i] + (x - a.cw);
    const float* k = a.kernel + i * a.kw;
    for (std::uint64_t j = 0; j < a.kw; ++j) {
      const __m128 kj = _mm_set1_ps(k[j]);
#pragma GCC unroll 8
      for (int u = 0; u < Sums; ++u)
        acc[u] = _mm256_add_pd(acc[u], _mm256_cvtps_pd(_mm_mul_ps(_mm_loadu_ps(src + j + 4 * u), kj)));
    }
  }
  const __m256d scale = _mm256_set1_pd(a.scale);
#pragma GCC unroll 8
  for (int u = 0; u < Sums; ++u)
    _mm_storeu_ps(a.out + x + 4 * u, _mm256_cvtpd_ps(_mm256_mul_pd(acc[u], scale)));
}

__attribute__((target("avx2"))) std::uint64_t interior_blocks_avx2(const Interior& a, std::uint64_t x,
                                                                   std::uint64_t last) {
  // A block reads up to column x + 31 + cw, which stays inside the row because last is at most
  // width − cw. From 1 to 40, one wide block and one narrow block reach 37, leaving 37 to 39 to
  // the scalar loop.
  for (; x + 32 <= last; x += 32) block_avx2<8>(a, x);
  for (; x + 4 <= last; x += 4) block_avx2<1>(a, x);
  return x;
}

// AVX-512: 64 outputs in eight registers of eight doubles, then 8 at a time. (The conversions are the
// all-lanes forms of the masked intrinsics: the plain ones trip a false uninitialised-value warning.)
template <int Sums>
__attribute__((target("avx512f"))) inline void block_avx512(const Interior& a, std::uint64_t x) {
  __m512d acc[Sums];
#pragma GCC unroll 8
  for (int u = 0; u < Sums; ++u) acc[u] = _mm512_setzero_pd();
  for (std::uint64_t i = 0; i < a.kh; ++i) {
    const float* src = a.rows[i] + (x - a.cw);
    const float* k = a.kernel + i * a.kw;
    for (std::uint64_t j = 0; j < a.kw; ++j) {
      const __m256 kj = _mm256_set1_ps(k[j]);
#pragma GCC unroll 8
      for (int u = 0; u < Sums; ++u)
        acc[u] = _mm512_add_pd(
            acc[u], _mm512_maskz_cvtps_pd(0xFF, _mm256_mul_ps(_mm256_loadu_ps(src + j + 8 * u), kj)));
    }
  }
  const __m512d scale = _mm512_set1_pd(a.scale);
#pragma GCC unroll 8
  for (int u = 0; u < Sums; ++u)
    _mm256_storeu_ps(a.out + x + 8 * u, _mm512_maskz_cvtpd_ps(0xFF, _mm512_mul_pd(acc[u], scale)));
}

__attribute__((target("avx512f"))) std::uint64_t interior_blocks_avx512(const Interior& a, std::uint64_t x,
                                                                        std::uint64_t last) {
  // From 1 to 101, one wide block reaches 65 and four narrow ones reach 97, so four columns remain
  // for the scalar loop.
  for (; x + 64 <= last; x += 64) block_avx512<8>(a, x);
  for (; x + 8 <= last; x += 8) block_avx512<1>(a, x);
  return x;
}
#endif

// Asks the running processor, not the build settings: the vector functions are compiled into any
// x86-64 build and would fault on a processor lacking the instructions.
bool path_runs(ConvolvePath path) {
#if defined(__x86_64__)
  switch (path) {
    case ConvolvePath::Baseline:
      return true;
    case ConvolvePath::Avx2:
      return __builtin_cpu_supports("avx2");
    case ConvolvePath::Avx512:
      return __builtin_cpu_supports("avx512f");
  }
  return false;
#else
  return path == ConvolvePath::Baseline;
#endif
}

// Tried from the widest path down. The static is initialised once, even with concurrent first
// calls, so the processor is queried a single time.
ConvolvePath best_path() {
  static const ConvolvePath best = path_runs(ConvolvePath::Avx512) ? ConvolvePath::Avx512
                                   : path_runs(ConvolvePath::Avx2) ? ConvolvePath::Avx2
                                                                   : ConvolvePath::Baseline;
  return best;
}

void convolve_interior(const Interior& a, std::uint64_t first, std::uint64_t last, ConvolvePath path) {
  std::uint64_t x = first;
#if defined(__x86_64__)
  if (path == ConvolvePath::Avx512)
    x = interior_blocks_avx512(a, x, last);
  else if (path == ConvolvePath::Avx2)
    x = interior_blocks_avx2(a, x, last);
  else
    x = interior_blocks_baseline(a, x, last);
#else
  x = interior_blocks_baseline(a, x, last);
#endif
  // Finishes the columns that did not fill a block, starting where the block function stopped.
  for (; x < last; ++x) a.out[x] = interior_pixel(a, x);
}

}  // namespace

// The baseline path runs everywhere, so the list is never empty.
std::vector<ConvolvePath> convolve_paths() {
  std::vector<ConvolvePath> out;
  for (const auto p : {ConvolvePath::Baseline, ConvolvePath::Avx2, ConvolvePath::Avx512})
    if (path_runs(p)) out.push_back(p);
  return out;
}

void convolve_channel_into(std::span<const float> channel, std::uint64_t width, std::uint64_t height,
                           std::span<const float> kernel, std::uint64_t kw, std::uint64_t kh, bool normalize,
                           std::span<float> out) {
  convolve_channel_into(channel, width, height, kernel, kw, kh, normalize, out, best_path());
}

namespace {

// What every output row of one convolution shares: the kernel, its scale and the columns whose
// neighbourhoods lie inside the plane.
struct ConvolveRows {
  std::uint64_t width, height;
  // Borrowed, not copied: the kernel must outlive the convolution.
  std::span<const float> kernel;
  std::uint64_t kw, kh;
  std::int64_t cw, ch, last_col;
  double scale;
  // Half-open range of interior columns; columns outside it need clamped reads.
  std::uint64_t inner_first, inner_last;
  ConvolvePath path;

  ConvolveRows(std::uint64_t w, std::uint64_t h, std::span<const float> k, std::uint64_t kernel_w,
               std::uint64_t kernel_h, bool normalize, ConvolvePath p)
      : width(w),
        height(h),
        kernel(k),
        kw(kernel_w),
        kh(kernel_h),
        path(path_runs(p) ? p : ConvolvePath::Baseline) {
    double sum = 0.0;
    for (const float v : kernel) sum += v;
    // A kernel summing to 0, such as −1, 0, 1, cannot be normalized and keeps scale 1.
    scale = normalize && sum != 0.0 ? 1.0 / sum : 1.0;
    cw = static_cast<std::int64_t>(kw / 2);
    ch = static_cast<std::int64_t>(kh / 2);
    last_col = static_cast<std::int64_t>(width) - 1;
    // Outputs cw .. width − 1 − cw read no column past the edges; the others clamp theirs.
    inner_first = std::min<std::uint64_t>(static_cast<std::uint64_t>(cw), width);
    // For width 10 and kw 5 the interior is columns 2 to 7, so inner_last is 8. A plane narrower
    // than the kernel gets an empty interior and clamps every column.
    inner_last =
        width >= kw ? width - static_cast<std::uint64_t>(cw) : inner_first;  // kw odd: cw = kw − 1 − cw
  }

  // The source row that kernel row i meets for output row y, clamped to the plane.
  [[nodiscard]] std::uint64_t source_row(std::uint64_t y, std::uint64_t i) const {
    // The cast to signed comes before subtracting ch, because row 0 with ch = 1 must reach −1
    // before it is clamped to 0. The height must be at least 1, or the clamp bounds would be
    // reversed.
    return static_cast<std::uint64_t>(std::clamp(static_cast<std::int64_t>(y + i) - ch, std::int64_t{0},
                                                 static_cast<std::int64_t>(height) - 1));
  }

  // One output row from the source rows of the kernel rows.
  void row(const float* const* rows, float* dst) const {
    for (std::uint64_t x = 0; x < inner_first; ++x)
      dst[x] =
          convolve_clamped(rows, static_cast<std::int64_t>(x), last_col, kernel.data(), kw, kh, cw, scale);
    if (inner_first < inner_last)
      convolve_interior({rows, kernel.data(), kw, kh, static_cast<std::uint64_t>(cw), scale, dst},
                        inner_first, inner_last, path);
    for (std::uint64_t x = std::max(inner_first, inner_last); x < width; ++x)
      dst[x] =
          convolve_clamped(rows, static_cast<std::int64_t>(x), last_col, kernel.data(), kw, kh, cw, scale);
  }
};

}  // namespace

// The output must have room for width × height floats and must not overlap the channel, because
// other rows, possibly in other tasks, still read the source rows.
void convolve_channel_into(std::span<const float> channel, std::uint64_t width, std::uint64_t height,
                           std::span<const float> kernel, std::uint64_t kw, std::uint64_t kh, bool normalize,
                           std::span<float> out, ConvolvePath path) {
  // An empty plane has no edge row or column to clamp to.
  if (width == 0 || height == 0) return;
  const ConvolveRows c(width, height, kernel, kw, kh, normalize, path);
  for_row_blocks(width, height, [&](std::uint64_t first, std::uint64_t last) {
    std::vector<const float*> rows(kh);
    for (std::uint64_t y = first; y < last; ++y) {
      for (std::uint64_t i = 0; i < kh; ++i) rows[i] = channel.data() + c.source_row(y, i) * width;
      c.row(rows.data(), out.data() + y * width);
    }
  });
}

// Streams rows through callbacks instead of needing a whole float channel. Blocks run in parallel,
// so load and store must tolerate concurrent calls; neighbouring blocks load the rows they share
// separately, while each output row is stored once.
void convolve_rows(std::uint64_t width, std::uint64_t height, std::span<const float> kernel, std::uint64_t kw,
                   std::uint64_t kh, bool normalize, const ConvolveRowLoad& load,
                   const ConvolveRowStore& store) {
  if (width == 0 || height == 0) return;
  const ConvolveRows c(width, height, kernel, kw, kh, normalize, best_path());
  for_row_blocks(width, height, [&](std::uint64_t first, std::uint64_t last) {
    // The block's source rows, converted once each, and one output row; kept by the thread between
    // blocks (up to a modest size) so that they are not a fresh allocation each time.
    constexpr std::size_t max_retained_floats = (8u << 20) / sizeof(float);
    // Shared by successive blocks on this thread, so load and store must not start another
    // convolve_rows on it while this block is using the buffer.
    thread_local std::vector<float> retained;
    std::vector<float> own;
    // source_row never decreases with y or i, so the first and last combinations bound every row
    // needed. For output rows 10 to 19 and kh = 3 that is rows 9 to 20, twelve rows.
    const std::uint64_t top = c.source_row(first, 0), bottom = c.source_row(last - 1, kh - 1);
    const std::uint64_t loaded = bottom - top + 1;
    // The extra row is the output line. Blocks above 2097152 floats use a local vector, freed with
    // the block, so a pool thread does not hold on to a very large buffer.
    std::vector<float>& scratch = (loaded + 1) * width <= max_retained_floats ? retained : own;
    if (scratch.size() < (loaded + 1) * width) scratch.resize((loaded + 1) * width);
    // Taken after the resize, which may move the storage.
    float* const source = scratch.data();
    float* const line = source + loaded * width;
    for (std::uint64_t r = top; r <= bottom; ++r) load(r, source + (r - top) * width);
    std::vector<const float*> rows(kh);
    for (std::uint64_t y = first; y < last; ++y) {
      for (std::uint64_t i = 0; i < kh; ++i) rows[i] = source + (c.source_row(y, i) - top) * width;
      c.row(rows.data(), line);
      // The line is overwritten by the next row, so store must have finished with it when it
      // returns.
      store(y, line);
    }
  });
}

std::vector<float> convolve_channel(std::span<const float> channel, std::uint64_t width, std::uint64_t height,
                                    std::span<const float> kernel, std::uint64_t kw, std::uint64_t kh,
                                    bool normalize) {
  std::vector<float> out(channel.size());
  convolve_channel_into(channel, width, height, kernel, kw, kh, normalize, out);
  return out;
}

// Works in place, so the median must be computed beforehand into separate storage. With threshold
// 50 and median 120, a bright 200 is replaced because 150 > 120, and a dark 20 because 120 > 70.
// Comparisons are strict, and a NaN on either side leaves the pixel alone.
void replace_outliers(std::span<float> channel, std::span<const float> median, float threshold, bool bright) {
  float* p = channel.data();
  const float* m = median.data();
  for_pixel_chunks(channel.size(), [&](std::size_t first, std::size_t last) {
    if (bright) {
      for (std::size_t i = first; i < last; ++i)
        if (p[i] - threshold > m[i]) p[i] = m[i];
    } else {
      for (std::size_t i = first; i < last; ++i)
        if (m[i] > threshold + p[i]) p[i] = m[i];
    }
  });
}

std::expected<PlaneBuffer, OpError> remove_nans(const PlaneBuffer& plane, double radius) {
  const auto* in = plane.get_if<float>();
  // Only float samples can be NaN, so other types are returned unchanged.
  if (!in) return plane;
  auto widths = circle_row_half_widths(std::max(radius, 0.5));
  if (!widths) return std::unexpected(std::move(widths).error());
  const std::uint64_t width = in->width(), height = in->height();
  // Starts as the input and only NaN pixels are overwritten. Neighbours are read from the input,
  // so filled values never feed later ones and the row blocks stay independent.
  PlaneBuffer result = plane;
  if (width == 0 || height == 0) return result;
  auto& out = *result.get_if<float>();
  // There is one half-width per kernel row, centre included: 5 entries mean rows −2 to 2.
  const auto k_radius = static_cast<std::int64_t>(widths->size() / 2);
  const auto last_row = static_cast<std::int64_t>(height) - 1,
             last_col = static_cast<std::int64_t>(width) - 1;
  for_row_blocks(width, height, [&](std::uint64_t first, std::uint64_t last) {
    std::vector<float> values;
    for (std::uint64_t y = first; y < last; ++y) {
      const auto src = in->row(y);
      // The nearest non-NaN sample to the left in this row, or 0 if the row begins with NaN. It
      // steers the choice of median below.
      float ref = std::isnan(src[0]) ? 0.0f : src[0];
      for (std::uint64_t x = 0; x < width; ++x) {
        if (!std::isnan(src[x])) {
          ref = src[x];
          continue;
        }
        values.clear();
        for (std::int64_t dy = -k_radius; dy <= k_radius; ++dy) {
          // Clamped coordinates repeat edge samples, so these can be counted several times near
          // the border.
          const auto r = std::clamp(static_cast<std::int64_t>(y) + dy, std::int64_t{0}, last_row);
          const auto row = in->row(static_cast<std::uint64_t>(r));
          const std::int64_t w = (*widths)[static_cast<std::size_t>(dy + k_radius)];
          for (std::int64_t dx = -w; dx <= w; ++dx) {
            const float v = row[static_cast<std::size_t>(
                std::clamp(static_cast<std::int64_t>(x) + dx, std::int64_t{0}, last_col))];
            if (!std::isnan(v)) values.push_back(v);
          }
        }
        // With no usable neighbour the pixel remains NaN.
        if (values.empty()) continue;
        std::sort(values.begin(), values.end());
        const std::size_t k = values.size(), h = k / 2;
        std::size_t above = 0, below = 0;
        for (const float v : values) {
          above += v > ref;
          below += v < ref;
        }
        // Picks the median closest to ref. For an odd count both indices are the middle one. For
        // 1, 2, 3, 4 there are two middle values: ref 0 gives 2, ref 9 gives 3, and ref 2.5 lies
        // between them and is used itself.
        out.at(x, y) = above > h ? values[k - 1 - h] : below > h ? values[h] : ref;
      }
    }
  });
  return result;
}

// Box–Muller transform using only the cosine half, so each sample takes exactly two draws.
// Changing the order of samples or draws changes the noise for a given generator state.
void add_gaussian_noise(std::span<float> channel, double sd, SplitMix64& random) {
  for (float& v : channel) {
    const double u1 = random.next_uniform();
    const double u2 = random.next_uniform();
    // The floor keeps the logarithm finite when u1 is 0 and limits r to about 37.
    const double r = std::sqrt(std::log(std::max(u1, 1e-300)) * -2.0);
    const double c = std::cos(u2 * 6.283185307179586);
    v += static_cast<float>((c * r) * sd);
  }
}

void add_salt_and_pepper(std::span<float> channel, double fraction, float bright, SplitMix64& random) {
  const double half = fraction / 2.0;
  for (float& v : channel) {
    // One draw per sample, used or not. With fraction 0.1, u below 0.05 gives bright, u from 0.05
    // up to 0.1 gives 0, and the rest keep their value.
    const double u = random.next_uniform();
    if (u < half)
      v = bright;
    else if (u < fraction)
      v = 0.0f;
  }
}

float salt_value(const PlaneBuffer& plane) {
  switch (plane.pixel_type()) {
    case PixelType::U16:
      return 65535.0f;
    case PixelType::F32:
      break;
    default:
      return 255.0f;
  }
  // Float planes have no fixed maximum, so their largest sample is used. NaN never wins the
  // comparison, and a plane with no samples or only NaNs returns this starting value.
  float best = std::numeric_limits<float>::lowest();
  for (const float v : plane.get_if<float>()->samples())
    if (v > best) best = v;
  return best;
}

}  // namespace ij::ops
