#include "ij-ops/project.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ij-core/cpu_dispatch.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/parallel_chunks.hpp"
#include "ij-ops/limits.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::Samples;
using core::SharedPlane;

// Accumulator values combined per task: a plane of at most this many values is one job.
constexpr std::size_t chunk_values = 65536;
// Pixels whose slice values one median task gathers at a time.
constexpr std::size_t median_pixels_per_task = 1024;

template <class F>
void for_chunks(std::size_t n, F&& body) {
  core::for_short_ranges(0, n, chunk_values, [&](core::IndexRange r) { body(r.begin(), r.end()); });
}

// The samples of a plane as a flat run of numbers: RGB planes as their component bytes, red first.
template <class T>
std::span<const T> flat_values(const PlaneBuffer& plane) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (const auto* rgb = plane.get_if<Rgb8>()) {
      const auto s = rgb->samples();
      return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size() * 3};
    }
  }
  return plane.get_if<T>()->samples();
}

bool is_nan(double v) { return v != v; }

double initial_value(ZProjectMethod method, PixelType type) {
  const bool f = type == PixelType::F32;
  switch (method) {
    case ZProjectMethod::Max:
      return f ? std::numeric_limits<double>::quiet_NaN() : -std::numeric_limits<double>::infinity();
    case ZProjectMethod::Min:
      return f ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    default:
      return 0.0;
  }
}

PixelType result_type(ZProjectMethod method, PixelType in) {
  switch (method) {
    case ZProjectMethod::Sum:
    case ZProjectMethod::StdDev:
      return PixelType::F32;
    case ZProjectMethod::Median:
      return in == PixelType::U8 ? PixelType::U8 : PixelType::F32;
    default:
      return in;
  }
}

template <class Out, class F>
PlaneBuffer finish_plane(std::uint64_t w, std::uint64_t h, std::size_t values, F&& value_of) {
  Samples<Out> out(values / (std::is_same_v<Out, Rgb8> ? 3 : 1));
  auto* dst = reinterpret_cast<std::conditional_t<std::is_same_v<Out, Rgb8>, std::uint8_t, Out>*>(out.data());
  for_chunks(values, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const double v = value_of(i);
      if constexpr (std::is_same_v<Out, float>)
        dst[i] = core::to_f32(v);
      else
        dst[i] = core::saturate_round<std::remove_pointer_t<decltype(dst)>>(v);
    }
  });
  return *PlaneBuffer::from_samples<Out>(w, h, std::move(out));
}

template <class T, class Less>
std::pair<T, T> middle_pair(std::span<T> v, Less less) {
  const std::size_t k = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end(), less);
  const T hi = v[k];
  const T lo = (v.size() % 2 == 0) ? *std::max_element(v.begin(), v.begin() + std::ptrdiff_t(k), less) : hi;
  return {lo, hi};
}

// The per-pixel medians of the Z planes of one channel and frame. Integer samples are selected as they
// are and float samples through their total-order keys: both give the order `median_one` uses.
template <class T>
PlaneBuffer median_plane(const std::vector<SharedPlane>& planes, std::uint64_t w, std::uint64_t h) {
  using Key = std::conditional_t<std::is_same_v<T, float>, std::int32_t, T>;
  const std::size_t z_count = planes.size();
  const std::size_t n = std::size_t(w * h);
  std::vector<const T*> src(z_count);
  for (std::size_t z = 0; z < z_count; ++z) src[z] = planes[z]->get_if<T>()->samples().data();
  std::vector<double> medians(n);
  core::for_ranges(0, n, median_pixels_per_task, [&](core::IndexRange r) {
    const std::size_t count = r.size();
    std::vector<Key> scratch(count * z_count);
    for (std::size_t z = 0; z < z_count; ++z) {
      const T* row = src[z] + r.begin();
      for (std::size_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<T, float>)
          scratch[i * z_count + z] = core::total_order_key(row[i]);
        else
          scratch[i * z_count + z] = row[i];
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto [lo, hi] = middle_pair(std::span<Key>(scratch).subspan(i * z_count, z_count), std::less<>());
      auto value = [](Key k) -> double {
        if constexpr (std::is_same_v<T, float>)
          return std::bit_cast<float>(core::total_order_key(std::bit_cast<float>(k)));
        else
          return k;
      };
      medians[r.begin() + i] = z_count % 2 ? value(hi) : (value(lo) + value(hi)) * 0.5;
    }
  });
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return finish_plane<std::uint8_t>(w, h, n, [&](std::size_t i) { return std::floor(medians[i] + 0.5); });
  else
    return finish_plane<float>(w, h, n, [&](std::size_t i) { return medians[i]; });
}

std::expected<PlaneBuffer, OpError> median_projection(const core::Hyperstack& stack, std::uint64_t c,
                                                      std::uint64_t t) {
  std::vector<SharedPlane> planes;
  planes.reserve(stack.slices());
  for (std::uint64_t z = 0; z < stack.slices(); ++z) {
    auto p = stack.plane_at_czt(c, z, t);
    if (!p) return std::unexpected(OpError::stack(p.error()));
    planes.push_back(std::move(*p));
  }
  const auto w = stack.width(), h = stack.height();
  switch (stack.pixel_type()) {
    case PixelType::U8:
      return median_plane<std::uint8_t>(planes, w, h);
    case PixelType::U16:
      return median_plane<std::uint16_t>(planes, w, h);
    default:
      return median_plane<float>(planes, w, h);
  }
}

// Values one task projects through every slice at a time: their sums stay in the task's cache while the
// slices stream past, instead of a whole-plane accumulator being rewritten once per slice.
constexpr std::size_t z_chunk = 4096;

// Folds the values [b, b + n) of the planes `src` into the extremes `a`, four slices per pass over them.
template <class T>
inline __attribute__((always_inline)) void fold_extremes_of(bool max, std::span<const T* const> src,
                                                            std::size_t b, std::size_t n, T* a) {
  const auto pick = [max](T x, T y) { return max ? std::max(x, y) : std::min(x, y); };
  std::size_t z = 0;
  for (; z + 4 <= src.size(); z += 4) {
    const T *v0 = src[z] + b, *v1 = src[z + 1] + b, *v2 = src[z + 2] + b, *v3 = src[z + 3] + b;
    if (max)
      for (std::size_t i = 0; i < n; ++i)
        a[i] = std::max(std::max(std::max(a[i], v0[i]), std::max(v1[i], v2[i])), v3[i]);
    else
      for (std::size_t i = 0; i < n; ++i)
        a[i] = std::min(std::min(std::min(a[i], v0[i]), std::min(v1[i], v2[i])), v3[i]);
  }
  for (; z < src.size(); ++z) {
    const T* v = src[z] + b;
    for (std::size_t i = 0; i < n; ++i) a[i] = pick(a[i], v[i]);
  }
}

// The folds in the variants for the vector units: 16-bit extremes have no baseline vector instruction.
QV_VECTOR_CLONES void fold_extremes(bool max, std::span<const std::uint8_t* const> src, std::size_t b,
                                    std::size_t n, std::uint8_t* a) {
  fold_extremes_of<std::uint8_t>(max, src, b, n, a);
}
QV_VECTOR_CLONES void fold_extremes(bool max, std::span<const std::uint16_t* const> src, std::size_t b,
                                    std::size_t n, std::uint16_t* a) {
  fold_extremes_of<std::uint16_t>(max, src, b, n, a);
}

// How many slices of `slice_bytes` one batch of at most `batch_bytes` holds: at least one, at most all.
std::uint64_t slices_per_batch(std::uint64_t batch_bytes, std::uint64_t slice_bytes, std::uint64_t slices) {
  return std::clamp<std::uint64_t>(batch_bytes / std::max<std::uint64_t>(1, slice_bytes), 1, slices);
}

// The planes of slices [z0, z1) at (c, t), held in `held` and their flat values in `src`; the first failing
// plane's error.
template <class T>
std::expected<void, OpError> hold_slices(const core::Hyperstack& stack, std::uint64_t c, std::uint64_t t,
                                         std::uint64_t z0, std::uint64_t z1, std::vector<SharedPlane>& held,
                                         std::vector<const T*>& src) {
  held.clear();
  src.clear();
  for (std::uint64_t z = z0; z < z1; ++z) {
    auto p = stack.plane_at_czt(c, z, t);
    if (!p) return std::unexpected(OpError::stack(p.error()));
    src.push_back(flat_values<T>(**p).data());
    held.push_back(std::move(*p));
  }
  return {};
}

// Max and Min of integer samples are exact in the sample type itself, which moves a quarter (8-bit: an
// eighth) of the memory of a 64-bit accumulator; the result is the same. The slices are taken in batches of
// at most `batch_bytes`, and each task folds a chunk of values through the whole batch, so that a stack
// held in one batch has each of its words read once and the result written once.
template <class T>
std::expected<PlaneBuffer, OpError> integer_extreme(const core::Hyperstack& stack, ZProjectMethod method,
                                                    std::uint64_t c, std::uint64_t t,
                                                    std::uint64_t batch_bytes) {
  const bool max = method == ZProjectMethod::Max;
  const bool rgb = stack.pixel_type() == PixelType::Rgb;
  const std::size_t values = std::size_t(stack.width() * stack.height()) * (rgb ? 3 : 1);
  const std::uint64_t slices = stack.slices();
  const std::uint64_t batch = slices_per_batch(batch_bytes, values * sizeof(T), slices);
  Samples<T> acc(values);  // every value written by the first batch
  const T start = max ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  const std::size_t chunks = (values + z_chunk - 1) / z_chunk;
  std::vector<SharedPlane> held;
  std::vector<const T*> src;
  for (std::uint64_t z0 = 0; z0 < slices; z0 += batch) {
    const std::uint64_t z1 = std::min(slices, z0 + batch);
    if (auto held_ok = hold_slices(stack, c, t, z0, z1, held, src); !held_ok)
      return std::unexpected(std::move(held_ok).error());
    core::for_short_ranges(0, chunks, 1, [&](core::IndexRange r) {
      T a[z_chunk];
      for (std::size_t k = r.begin(); k < r.end(); ++k) {
        const std::size_t b = k * z_chunk, n = std::min(values - b, z_chunk);
        if (z0 == 0)
          std::fill_n(a, n, start);
        else
          std::copy_n(acc.data() + b, n, a);
        fold_extremes(max, std::span<const T* const>(src), b, n, a);
        std::copy_n(a, n, acc.data() + b);
      }
    });
  }
  if (rgb) {
    Samples<Rgb8> out(values / 3);
    std::memcpy(out.data(), acc.data(), values);
    return *PlaneBuffer::from_samples<Rgb8>(stack.width(), stack.height(), std::move(out));
  }
  return *PlaneBuffer::from_samples<T>(stack.width(), stack.height(), std::move(acc));
}

// Adds the planes `src` (the flat values of consecutive slices, in slice order) into the sums of values
// [b, b + n): `a` the accumulator, `s` the sum of squares. The additions of each value run in slice order;
// four slices are added per pass over the sums, so the sums are loaded and stored a quarter as often.
template <class A, class Q, class T>
inline __attribute__((always_inline)) void combine_slices_of(ZProjectMethod method,
                                                             std::span<const T* const> src, std::size_t b,
                                                             std::size_t n, A* a, Q* s) {
  std::size_t z = 0;
  if (method == ZProjectMethod::Mean || method == ZProjectMethod::Sum || method == ZProjectMethod::StdDev) {
    const bool sd = method == ZProjectMethod::StdDev;
    for (; z + 4 <= src.size(); z += 4) {
      const T* v0 = src[z] + b;
      const T* v1 = src[z + 1] + b;
      const T* v2 = src[z + 2] + b;
      const T* v3 = src[z + 3] + b;
      for (std::size_t i = 0; i < n; ++i)
        a[i] = (((a[i] + static_cast<A>(v0[i])) + static_cast<A>(v1[i])) + static_cast<A>(v2[i])) +
               static_cast<A>(v3[i]);
      if (!sd) continue;
      auto sq = [](T x) {
        if constexpr (std::is_integral_v<T>)  // at most 16 bits: the square fits 32
          return static_cast<Q>(std::uint32_t{x} * x);
        else
          return static_cast<Q>(x) * static_cast<Q>(x);
      };
      for (std::size_t i = 0; i < n; ++i) s[i] = (((s[i] + sq(v0[i])) + sq(v1[i])) + sq(v2[i])) + sq(v3[i]);
    }
  }
  for (const T* plane : src.subspan(z)) {
    const T* v = plane + b;
    switch (method) {
      case ZProjectMethod::Max:
        for (std::size_t i = 0; i < n; ++i) {
          const A x = static_cast<A>(v[i]);
          if (x > a[i] || a[i] != a[i]) a[i] = x;
        }
        break;
      case ZProjectMethod::Min:
        for (std::size_t i = 0; i < n; ++i) {
          const A x = static_cast<A>(v[i]);
          if (x < a[i] || a[i] != a[i]) a[i] = x;
        }
        break;
      case ZProjectMethod::StdDev:
        for (std::size_t i = 0; i < n; ++i) {
          a[i] += static_cast<A>(v[i]);
          if constexpr (std::is_integral_v<T>)  // at most 16 bits: the square fits 32
            s[i] += static_cast<Q>(std::uint32_t{v[i]} * v[i]);
          else
            s[i] += static_cast<Q>(v[i]) * static_cast<Q>(v[i]);
        }
        break;
      default:
        for (std::size_t i = 0; i < n; ++i) a[i] += static_cast<A>(v[i]);
    }
  }
}

template <class A, class Q, class T>
void combine_slices(ZProjectMethod method, std::span<const T* const> src, std::size_t b, std::size_t n, A* a,
                    Q* s) {
  combine_slices_of<A, Q, T>(method, src, b, n, a, s);
}

// Integer stacks, whose sums are integers too, in the variants for the vector units: the widening additions
// and squares are most of a projection's work, and twice as wide registers halve it.
QV_VECTOR_CLONES void combine_slices(ZProjectMethod method, std::span<const std::uint8_t* const> src,
                                     std::size_t b, std::size_t n, std::uint32_t* a, std::uint64_t* s) {
  combine_slices_of<std::uint32_t, std::uint64_t, std::uint8_t>(method, src, b, n, a, s);
}
QV_VECTOR_CLONES void combine_u16_slices(ZProjectMethod method, std::span<const std::uint16_t* const> src,
                                         std::size_t b, std::size_t n, std::uint32_t* a, std::uint64_t* s) {
  combine_slices_of<std::uint32_t, std::uint64_t, std::uint16_t>(method, src, b, n, a, s);
}

#if defined(__x86_64__)
// The sums and sums of squares of 16-bit values [b, b + n) through the slices `src`, 16 values and up to
// eight slices per pass. A value x is taken as the signed word y = x - 32768, so that one multiply-add of
// two slices' words of a value side by side gives y0² + y1², at most 2^31 and exact in 32 bits, and
// another gives y0 + y1: the squares are widened to 64 bits once per pair of slices instead of once per
// slice. Both are unbiased at the end, over the k slices: Σx = Σy + 32768·k, Σx² = Σy² + 65536·Σy + 2^30·k.
// The values past the last whole 16, and a last odd slice, are added by the plain loops.
__attribute__((target("avx2"))) void sum_squares_u16_avx2(std::span<const std::uint16_t* const> src,
                                                          std::size_t b, std::size_t n, std::uint32_t* a,
                                                          std::uint64_t* s) {
  constexpr std::size_t slices_per_pass = 8;
  const std::size_t paired = src.size() / 2 * 2;
  const std::size_t whole = n / 16 * 16;
  // Per 16 values: the sums of y of values 0-3 and 8-11, then of 4-7 and 12-15, as the word unpacks
  // leave them.
  alignas(32) std::int32_t y_sums[z_chunk];
  std::fill_n(y_sums, whole, 0);
  const __m256i bias = _mm256_set1_epi16(std::int16_t(-32768));
  const __m256i ones = _mm256_set1_epi16(1);
  for (std::size_t z0 = 0; z0 < paired; z0 += slices_per_pass) {
    const std::size_t z1 = std::min(paired, z0 + slices_per_pass);
    for (std::size_t i = 0; i < whole; i += 16) {
      auto* q = reinterpret_cast<__m256i*>(s + i);
      auto* ys = reinterpret_cast<__m256i*>(y_sums + i);
      __m256i q0 = _mm256_loadu_si256(q), q1 = _mm256_loadu_si256(q + 1);
      __m256i q2 = _mm256_loadu_si256(q + 2), q3 = _mm256_loadu_si256(q + 3);
      __m256i sum_low = _mm256_load_si256(ys), sum_high = _mm256_load_si256(ys + 1);
      for (std::size_t z = z0; z < z1; z += 2) {
        const __m256i y0 =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[z] + b + i)), bias);
        const __m256i y1 =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[z + 1] + b + i)), bias);
        const __m256i low = _mm256_unpacklo_epi16(y0, y1), high = _mm256_unpackhi_epi16(y0, y1);
        sum_low = _mm256_add_epi32(sum_low, _mm256_madd_epi16(low, ones));
        sum_high = _mm256_add_epi32(sum_high, _mm256_madd_epi16(high, ones));
        const __m256i sq_low = _mm256_madd_epi16(low, low), sq_high = _mm256_madd_epi16(high, high);
        q0 = _mm256_add_epi64(q0, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sq_low)));        // values 0-3
        q1 = _mm256_add_epi64(q1, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(sq_high)));       // 4-7
        q2 = _mm256_add_epi64(q2, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sq_low, 1)));   // 8-11
        q3 = _mm256_add_epi64(q3, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(sq_high, 1)));  // 12-15
      }
      _mm256_storeu_si256(q, q0);
      _mm256_storeu_si256(q + 1, q1);
      _mm256_storeu_si256(q + 2, q2);
      _mm256_storeu_si256(q + 3, q3);
      _mm256_store_si256(ys, sum_low);
      _mm256_store_si256(ys + 1, sum_high);
    }
  }
  // Modulo 2^32 and 2^64, which the true sums fit.
  const auto k = static_cast<std::uint64_t>(paired);
  for (std::size_t j = 0; j < whole; ++j) {
    static constexpr std::uint8_t value_of_slot[16] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};
    const std::size_t i = j / 16 * 16 + value_of_slot[j % 16];
    const std::int64_t y = y_sums[j];
    a[i] += static_cast<std::uint32_t>(y) + static_cast<std::uint32_t>(32768 * k);
    s[i] += static_cast<std::uint64_t>(y) * 65536 + (k << 30);
  }
  if (paired < src.size()) combine_u16_slices(ZProjectMethod::StdDev, src.subspan(paired), b, whole, a, s);
  if (whole < n) combine_u16_slices(ZProjectMethod::StdDev, src, b + whole, n - whole, a + whole, s + whole);
}
#endif

void combine_slices(ZProjectMethod method, std::span<const std::uint16_t* const> src, std::size_t b,
                    std::size_t n, std::uint32_t* a, std::uint64_t* s) {
#if defined(__x86_64__)
  // Where AVX-512 runs, its build of the plain loops is kept.
  if (method == ZProjectMethod::StdDev && core::avx2_kernels() && !core::avx512_kernels())
    return sum_squares_u16_avx2(src, b, n, a, s);
#endif
  combine_u16_slices(method, src, b, n, a, s);
}

// The finished value of one accumulator value (and sum of squares) after `n` slices.
double finished_value(ZProjectMethod method, double a, double s, double n) {
  switch (method) {
    case ZProjectMethod::Mean:
      return a / n;
    case ZProjectMethod::StdDev: {
      if (n < 2) return 0.0;
      const double var = (s - a * a / n) / (n - 1);
      return is_nan(var) ? 0.0 : std::sqrt(std::max(var, 0.0));
    }
    default:
      return a;
  }
}

// The projection through the slices taken in batches of at most `batch_bytes`; with the Median's budget, a
// stack the Median could hold takes one pass and needs no whole-plane accumulator. `A` and `Q` are the types
// of the chunk sums: double, or integers when every sum of the stack is an integer below 2^53, exact in
// double as well, which gives the same values.
template <class T, class A, class Q>
std::expected<PlaneBuffer, OpError> project_in_chunks(const core::Hyperstack& stack, ZProjectMethod method,
                                                      std::uint64_t c, std::uint64_t t,
                                                      std::uint64_t batch_bytes) {
  const auto w = stack.width(), h = stack.height();
  const PixelType in = stack.pixel_type();
  const std::size_t values = std::size_t(w * h) * (in == PixelType::Rgb ? 3 : 1);
  const std::uint64_t slices = stack.slices();
  const std::uint64_t batch = slices_per_batch(batch_bytes, values * sizeof(T), slices);
  const bool sd = method == ZProjectMethod::StdDev;
  const double initial = initial_value(method, in);
  std::vector<double> acc, squares;  // between batches only
  if (batch < slices) {
    acc.assign(values, initial);
    squares.assign(sd ? values : 0, 0.0);
  }
  PlaneBuffer result = *PlaneBuffer::for_overwrite(result_type(method, in), w, h);
  const std::size_t chunks = (values + z_chunk - 1) / z_chunk;
  std::vector<SharedPlane> held;
  std::vector<const T*> src;
  for (std::uint64_t z0 = 0; z0 < slices; z0 += batch) {
    const std::uint64_t z1 = std::min(slices, z0 + batch);
    if (auto held_ok = hold_slices(stack, c, t, z0, z1, held, src); !held_ok)
      return std::unexpected(std::move(held_ok).error());
    const bool first = z0 == 0, last = z1 == slices;
    result.visit([&](auto& out) {
      using Stored = typename std::decay_t<decltype(out)>::value_type;
      using E = std::conditional_t<std::is_same_v<Stored, Rgb8>, std::uint8_t, Stored>;
      E* dst = reinterpret_cast<E*>(out.samples().data());
      core::for_short_ranges(0, chunks, 1, [&](core::IndexRange r) {
        A a[z_chunk];
        Q s[z_chunk];
        for (std::size_t k = r.begin(); k < r.end(); ++k) {
          const std::size_t b = k * z_chunk, n = std::min(values - b, z_chunk);
          for (std::size_t i = 0; i < n; ++i) {
            a[i] = first ? static_cast<A>(initial) : static_cast<A>(acc[b + i]);
            s[i] = first || !sd ? Q{0} : static_cast<Q>(squares[b + i]);
          }
          if constexpr (std::is_integral_v<T> && std::is_same_v<A, std::uint32_t>)
            combine_slices(method, std::span<const T* const>(src), b, n, a, s);
          else
            combine_slices<A, Q, T>(method, src, b, n, a, s);
          if (!last) {
            for (std::size_t i = 0; i < n; ++i) acc[b + i] = static_cast<double>(a[i]);
            if (sd)
              for (std::size_t i = 0; i < n; ++i) squares[b + i] = static_cast<double>(s[i]);
            continue;
          }
          for (std::size_t i = 0; i < n; ++i) {
            const double v = finished_value(method, static_cast<double>(a[i]), static_cast<double>(s[i]),
                                            static_cast<double>(slices));
            if constexpr (std::is_same_v<E, float>)
              dst[b + i] = core::to_f32(v);
            else
              dst[b + i] = core::saturate_round<E>(v);
          }
        }
      });
    });
  }
  return result;
}

template <class T>
std::expected<PlaneBuffer, OpError> accumulate_projection(const core::Hyperstack& stack,
                                                          ZProjectMethod method, std::uint64_t c,
                                                          std::uint64_t t, std::uint64_t batch_bytes) {
  if constexpr (std::is_integral_v<T>) {
    if (method == ZProjectMethod::Max || method == ZProjectMethod::Min)
      return integer_extreme<T>(stack, method, c, t, batch_bytes);
    // Integer sums that cannot leave 32 bits, and sums of squares below 2^53, are exact both ways.
    constexpr std::uint64_t top = std::numeric_limits<T>::max();
    const std::uint64_t slices = stack.slices();
    if (slices <= (std::uint64_t{1} << 32) / (top + 1) &&
        slices <= (std::uint64_t{1} << 53) / (top * top + 1))
      return project_in_chunks<T, std::uint32_t, std::uint64_t>(stack, method, c, t, batch_bytes);
  }
  return project_in_chunks<T, double, double>(stack, method, c, t, batch_bytes);
}

std::expected<void, OpError> check_projection(const core::Hyperstack& stack, ZProjectMethod method) {
  const PixelType in = stack.pixel_type();
  if (in == PixelType::Rgb) {
    if (method == ZProjectMethod::Sum || method == ZProjectMethod::StdDev)
      return std::unexpected(OpError::unsupported(fmt::format(
          "{} projection of RGB stacks is not supported", method == ZProjectMethod::Sum ? "SUM" : "STD")));
    if (method == ZProjectMethod::Median)
      return std::unexpected(OpError::unsupported("median projection of RGB stacks is not supported"));
  }
  const std::uint64_t per_value = method == ZProjectMethod::StdDev ? 16 : 8;
  bool overflow = false;
  auto mul = [&](std::uint64_t a, std::uint64_t b) {
    const auto p = core::checked_mul(a, b);
    overflow = overflow || !p;
    return p.value_or(0);
  };
  const std::uint64_t pixels = mul(stack.width(), stack.height());
  const std::uint64_t result =
      mul(mul(mul(pixels, core::bytes_per_pixel(result_type(method, in))), stack.channels()), stack.frames());
  const std::uint64_t slices = mul(mul(pixels, core::bytes_per_pixel(in)), stack.slices());
  const std::uint64_t acc = mul(pixels, (in == PixelType::Rgb ? 3 : 1) * per_value);
  if (overflow || result > max_projection_result_bytes)
    return std::unexpected(OpError::unsupported("Z projection result exceeds 1 GiB"));
  if (method == ZProjectMethod::Median) {
    if (slices > max_median_slices_bytes)
      return std::unexpected(
          OpError::unsupported("median projection needs more than 1 GiB of slices in memory at once"));
  } else if (acc > max_projection_accumulator_bytes) {
    return std::unexpected(
        OpError::unsupported("Z projection needs more than 256 MiB of working memory per plane"));
  }
  return {};
}

}  // namespace

double median_one(std::span<double> values) noexcept {
  const auto [lo, hi] = middle_pair(values, [](double a, double b) { return core::total_order_less(a, b); });
  return values.size() % 2 ? hi : (lo + hi) * 0.5;
}

std::expected<core::SharedStack, OpError> z_project(const core::SharedStack& stack, ZProjectMethod method) {
  return z_project(stack, method, max_median_slices_bytes);
}

std::expected<core::SharedStack, OpError> z_project(const core::SharedStack& stack, ZProjectMethod method,
                                                    std::uint64_t batch_bytes) {
  if (auto ok = check_projection(*stack, method); !ok) return std::unexpected(ok.error());
  std::vector<SharedPlane> planes;
  planes.reserve(stack->channels() * stack->frames());
  for (std::uint64_t t = 0; t < stack->frames(); ++t) {
    for (std::uint64_t c = 0; c < stack->channels(); ++c) {
      auto plane = [&]() -> std::expected<PlaneBuffer, OpError> {
        if (method == ZProjectMethod::Median) return median_projection(*stack, c, t);
        switch (stack->pixel_type()) {
          case PixelType::U16:
            return accumulate_projection<std::uint16_t>(*stack, method, c, t, batch_bytes);
          case PixelType::F32:
            return accumulate_projection<float>(*stack, method, c, t, batch_bytes);
          default:
            return accumulate_projection<std::uint8_t>(*stack, method, c, t, batch_bytes);
        }
      }();
      if (!plane) return std::unexpected(plane.error());
      planes.push_back(std::move(*plane).share());
    }
  }
  auto flat = core::Hyperstack::from_slices(std::move(planes));
  if (!flat) return std::unexpected(OpError::stack(flat.error()));
  auto shaped = core::Hyperstack::reshape(*flat, stack->channels(), 1, stack->frames());
  if (!shaped) return std::unexpected(OpError::stack(shaped.error()));
  return *shaped;
}

}  // namespace ij::ops
