#include "ij-ops/filters.hpp"

#include <fmt/format.h>
#include <immintrin.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "ij-core/cpu_dispatch.hpp"
#include "ij-core/numeric.hpp"
#include "ij-ops/filters/detail.hpp"
#include "ij-ops/huge_pages.hpp"
#include "ij-ops/limits.hpp"
#include "ij-ops/pixel_loop.hpp"
#include "ij-ops/sample_rows.hpp"

namespace ij::ops {
namespace {

using core::Rgb8;
using detail::scratch;

constexpr std::uint64_t filter_rows_per_task = 8;
constexpr std::uint64_t rank_block_rows = 32;

template <class F>
void for_blocks(std::uint64_t rows, std::uint64_t block, F&& body) {
  core::for_chunks(rows, block, body);
}

// ---- conversions between planes and working planes -------------------------------------------------

// Integer results: rounded halves away from zero (or floored), clamped to 0..top, NaN giving 0.
template <class T>
void store_integer_row(const float* src, T* dst, std::uint64_t n, bool floored) {
  if (floored)
    floor_row(src, dst, n);
  else
    round_row(src, dst, n);
}

template <class T>
std::vector<float> gray_channel(const core::PixelArray<T>& a) {
  const auto s = a.samples();
  std::vector<float> out(s.size());
  const std::uint64_t w = a.width();
  for_rows(a.height(), filter_rows_per_task, [&](std::uint64_t y) {
    for (std::uint64_t x = 0; x < w; ++x) out[y * w + x] = static_cast<float>(s[y * w + x]);
  });
  return out;
}

// ---- 3×3 filters ------------------------------------------------------------------------------------

struct Kernel3 {
  float w[9];
  float factor;
};
constexpr Kernel3 smooth_kernel{{1, 1, 1, 1, 1, 1, 1, 1, 1}, 0.11111111f};
constexpr Kernel3 sharpen_kernel{{-1, -1, -1, -1, 12, -1, -1, -1, -1}, 0.25f};

std::vector<float> weighted_sum_3x3(std::span<const float> data, std::uint64_t w, std::uint64_t h,
                                    const Kernel3& k) {
  const std::vector<float> p = pad_replicate(data, w, h, 1);
  const std::uint64_t pw = w + 2;
  std::vector<float> out(w * h);
  for_rows(h, filter_rows_per_task, [&](std::uint64_t y) {
    const float* a = p.data() + y * pw;
    const float* b = a + pw;
    const float* c = b + pw;
    float* o = out.data() + y * w;
    for (std::uint64_t x = 0; x < w; ++x) {
      // Summed in exactly this order, starting with the first product.
      float s = k.w[0] * a[x];
      s += k.w[1] * a[x + 1];
      s += k.w[2] * a[x + 2];
      s += k.w[3] * b[x];
      s += k.w[4] * b[x + 1];
      s += k.w[5] * b[x + 2];
      s += k.w[6] * c[x];
      s += k.w[7] * c[x + 1];
      s += k.w[8] * c[x + 2];
      o[x] = s * k.factor;
    }
  });
  return out;
}

std::vector<float> sobel(std::span<const float> data, std::uint64_t w, std::uint64_t h) {
  const std::vector<float> p = pad_replicate(data, w, h, 1);
  const std::uint64_t pw = w + 2;
  std::vector<float> out(w * h);
  for_rows(h, filter_rows_per_task, [&](std::uint64_t y) {
    const float* r0 = p.data() + y * pw;
    const float* r1 = r0 + pw;
    const float* r2 = r1 + pw;
    float* o = out.data() + y * w;
    for (std::uint64_t x = 0; x < w; ++x) {
      const float a = r0[x], b = r0[x + 1], c = r0[x + 2];
      const float d = r1[x], f = r1[x + 2];
      const float g = r2[x], hh = r2[x + 1], i = r2[x + 2];
      const float gy = 2 * b + a + c - g - 2 * hh - i;
      const float gx = 2 * d + a + g - c - 2 * f - i;
      o[x] = std::sqrt(gy * gy + gx * gx);
    }
  });
  return out;
}

// ---- circular neighbourhood ------------------------------------------------------------------------

double neighbourhood_radius(double radius) { return radius >= 0.5 ? radius : 0.5; }  // NaN gives 0.5

double neighbourhood_r2(double rp) {
  if (rp >= 1.5 && rp < 1.75) return 4;
  if (rp >= 2.5 && rp < 2.85) return 9;
  return std::floor(rp * rp) + 1;
}

struct Neighbourhood {
  std::uint64_t k = 0;          // kRadius
  std::vector<std::int64_t> w;  // half-width of each row, dy = −k first
  std::uint64_t n = 0;          // pixel count
};

std::expected<Neighbourhood, OpError> neighbourhood_for(double radius, std::uint64_t width,
                                                        std::uint64_t height) {
  if (auto ok = check_rank_radius(radius, width, height); !ok) return std::unexpected(std::move(ok).error());
  auto w = circle_row_half_widths(radius);
  if (!w) return std::unexpected(std::move(w).error());
  Neighbourhood nb;
  nb.k = (w->size() - 1) / 2;
  for (std::int64_t v : *w) nb.n += static_cast<std::uint64_t>(2 * v + 1);
  nb.w = std::move(*w);
  return nb;
}

// Maps a float to a key whose unsigned order is the IEEE total order, and back.
std::uint32_t order_key(float v) noexcept {
  const auto b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}
float from_order_key(std::uint32_t k) noexcept {
  return std::bit_cast<float>((k & 0x80000000u) ? (k & 0x7fffffffu) : ~k);
}

// ---- rank filters: median by selection ----------------------------------------------------------------

void median_block(const std::vector<std::uint32_t>& keys, std::uint64_t pw, const Neighbourhood& nb,
                  std::uint64_t w, std::uint64_t y0, std::uint64_t y1, float* out) {
  const std::uint64_t n = nb.n, h = n / 2, k = nb.k;
  std::vector<std::uint32_t> all(n), part(n);
  for (std::uint64_t y = y0; y < y1; ++y) {
    std::uint32_t pivot = 0;
    for (std::uint64_t x = 0; x < w; ++x) {
      std::uint64_t count = 0, below = 0, equal = 0;
      for (std::uint64_t d = 0; d <= 2 * k; ++d) {
        const std::uint32_t* row = keys.data() + (y + d) * pw + (x + k);
        const std::int64_t hw = nb.w[d];
        for (std::int64_t dx = -hw; dx <= hw; ++dx) {
          const std::uint32_t v = row[dx];
          all[count++] = v;
          below += v < pivot;
          equal += v == pivot;
        }
      }
      if (h < below) {
        std::uint64_t m = 0;
        for (std::uint64_t i = 0; i < n; ++i)
          if (all[i] < pivot) part[m++] = all[i];
        std::nth_element(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(h),
                         part.begin() + static_cast<std::ptrdiff_t>(m));
        pivot = part[h];
      } else if (h >= below + equal) {
        std::uint64_t m = 0;
        for (std::uint64_t i = 0; i < n; ++i)
          if (all[i] > pivot) part[m++] = all[i];
        const std::uint64_t rank = h - below - equal;
        std::nth_element(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(rank),
                         part.begin() + static_cast<std::ptrdiff_t>(m));
        pivot = part[rank];
      }
      out[y * w + x] = from_order_key(pivot);
    }
  }
}

// ---- rank filters: minimum and maximum ---------------------------------------------------------------

// Keeps `cur` when `next` is NaN or beyond it in the filter's direction; a NaN `cur` yields to any value.
template <bool IsMin, class T>
inline T extreme_of(T cur, T next) noexcept {
  if constexpr (IsMin)
    return (next <= cur || cur != cur) ? next : cur;
  else
    return (next >= cur || cur != cur) ? next : cur;
}

// Window extremes of width 2·hw + 1 over a padded row of `len` values (van Herk–Gil-Werman): `out[v]`
// is the extreme of row[v .. v + 2·hw].
template <bool IsMin, class T>
void window_extremes(const T* row, std::uint64_t len, std::uint64_t hw, T* fwd, T* bwd, T* out) {
  const std::uint64_t seg = 2 * hw + 1;
  for (std::uint64_t start = 0; start < len; start += seg) {
    const std::uint64_t end = std::min(start + seg, len);
    fwd[start] = row[start];
    for (std::uint64_t i = start + 1; i < end; ++i) fwd[i] = extreme_of<IsMin>(fwd[i - 1], row[i]);
    bwd[end - 1] = row[end - 1];
    for (std::uint64_t i = end - 1; i-- > start;) bwd[i] = extreme_of<IsMin>(bwd[i + 1], row[i]);
  }
  for (std::uint64_t v = 0; v + 2 * hw < len; ++v) out[v] = extreme_of<IsMin>(bwd[v], fwd[v + 2 * hw]);
}

// Copies the rows a block needs into `dst` with the edge rule: padded row i is source row i − k
// (clamped), padded column c is source column c − k (clamped).
template <class T, class Convert>
void padded_rows(const T* src, std::uint64_t w, std::uint64_t h, std::uint64_t k, std::uint64_t first_row,
                 std::uint64_t rows, Convert&& convert, decltype(convert(T{}))* dst) {
  const std::uint64_t pw = w + 2 * k;
  for (std::uint64_t i = 0; i < rows; ++i) {
    const std::uint64_t pr = first_row + i;
    const std::uint64_t y = pr < k ? 0 : std::min(pr - k, h - 1);
    const T* s = src + y * w;
    auto* d = dst + i * pw;
    const auto left = convert(s[0]), right = convert(s[w - 1]);
    for (std::uint64_t x = 0; x < k; ++x) d[x] = left;
    for (std::uint64_t x = 0; x < w; ++x) d[k + x] = convert(s[x]);
    for (std::uint64_t x = k + w; x < pw; ++x) d[x] = right;
  }
}

constexpr auto as_is = [](auto v) { return v; };

// Half-widths up to which integer minimum and maximum filters use power-of-two windows (a few passes per
// row) instead of the scans (a constant three per value, but serial).
constexpr std::uint64_t max_doubling_half_width = 31;

// out[i] = the smaller (or larger) of a[i] and b[i] for i in [0, n), a whole vector register at a time; out
// may be a. For integers this is `extreme_of` exactly.
using Bytes64 = std::uint8_t __attribute__((vector_size(64)));
using Words32 = std::uint16_t __attribute__((vector_size(64)));

template <class T>
QV_FILTER_KERNEL void extreme_pairs_of(const T* a, const T* b, T* out, std::uint64_t n, bool is_min) {
  using V = std::conditional_t<sizeof(T) == 1, Bytes64, Words32>;
  constexpr std::uint64_t lanes = 64 / sizeof(T);
  std::uint64_t i = 0;
  V x, y;
  if (is_min) {
    for (; i + lanes <= n; i += lanes) {
      std::memcpy(&x, a + i, sizeof x);
      std::memcpy(&y, b + i, sizeof y);
      x = x < y ? x : y;
      std::memcpy(out + i, &x, sizeof x);
    }
    for (; i < n; ++i) out[i] = std::min(a[i], b[i]);
  } else {
    for (; i + lanes <= n; i += lanes) {
      std::memcpy(&x, a + i, sizeof x);
      std::memcpy(&y, b + i, sizeof y);
      x = x > y ? x : y;
      std::memcpy(out + i, &x, sizeof x);
    }
    for (; i < n; ++i) out[i] = std::max(a[i], b[i]);
  }
}

QV_VECTOR_CLONES void extreme_pairs(const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out,
                                    std::uint64_t n, bool is_min) {
  extreme_pairs_of(a, b, out, n, is_min);
}
QV_VECTOR_CLONES void extreme_pairs(const std::uint16_t* a, const std::uint16_t* b, std::uint16_t* out,
                                    std::uint64_t n, bool is_min) {
  extreme_pairs_of(a, b, out, n, is_min);
}
// Floats only without NaNs and with zeros of one sign: then the smaller or larger of two values does not
// depend on the order they are taken in, and this is `extreme_of` exactly.
QV_VECTOR_CLONES void extreme_pairs(const float* a, const float* b, float* out, std::uint64_t n,
                                    bool is_min) {
  if (is_min)
    for (std::uint64_t i = 0; i < n; ++i) out[i] = b[i] < a[i] ? b[i] : a[i];
  else
    for (std::uint64_t i = 0; i < n; ++i) out[i] = b[i] > a[i] ? b[i] : a[i];
}

// out[i] = extreme_of(a[i], b[i]) for i in [0, n); out may be a. `ordered`: the floats hold a NaN or zeros
// of both signs, where the result depends on which value is current.
template <bool IsMin, class T>
void extreme_row(const T* a, const T* b, T* out, std::uint64_t n, bool ordered) {
  if (std::is_integral_v<T> || !ordered)
    extreme_pairs(a, b, out, n, IsMin);
  else
    for (std::uint64_t i = 0; i < n; ++i) out[i] = extreme_of<IsMin>(a[i], b[i]);
}

// Whether source rows [y0, y1) hold both +0 and −0, the one case in which a float window's extreme
// depends on the order of its values once NaNs are set aside.
bool has_zeros_of_both_signs(const float* src, std::uint64_t w, std::uint64_t y0, std::uint64_t y1) {
  bool positive = false, negative = false;
  const auto* bits = reinterpret_cast<const std::uint32_t*>(src);
  for (std::uint64_t i = y0 * w; i < y1 * w; ++i) {
    positive |= bits[i] == 0u;
    negative |= bits[i] == 0x80000000u;
  }
  return positive && negative;
}

// Min or max of the samples of type T (8-bit, 16-bit and float give the same values as through float
// working planes: integers are exact in float and ordered alike), written to `out` as Out.
template <bool IsMin, class T, class Out>
void min_max_filter(const T* src, std::uint64_t w, std::uint64_t h, const Neighbourhood& nb, Out* out) {
  std::vector<std::int64_t> widths = nb.w;
  std::sort(widths.begin(), widths.end());
  widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
  const std::uint64_t k = nb.k, pw = w + 2 * k;
  constexpr T start = std::numeric_limits<T>::has_infinity
                          ? (IsMin ? std::numeric_limits<T>::infinity() : -std::numeric_limits<T>::infinity())
                          : (IsMin ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest());
  // The extreme of any window is that of two overlapping power-of-two windows, and those come from
  // whole-row passes that vectorize, as long as the extreme does not depend on the order the values are
  // taken in: always for integers. For floats, a NaN never wins over a number, and a window of NaNs only
  // ends as `start` once combined, so NaNs are read as `start`; what is left depends on the order only when
  // zeros of both signs meet, and blocks whose rows hold both keep the scans.
  const std::uint64_t widest = static_cast<std::uint64_t>(widths.back());
  const std::uint64_t widest_levels =
      widest <= max_doubling_half_width ? static_cast<std::uint64_t>(std::bit_width(2 * widest + 1)) : 0;
  for_blocks(h, rank_block_rows, [&](std::uint64_t y0, std::uint64_t y1) {
    const std::uint64_t rows = y1 - y0, span_rows = rows + 2 * k;
    bool doubling = widest_levels > 0;
    if constexpr (std::is_floating_point_v<T>)
      doubling = doubling && !has_zeros_of_both_signs(src, w, y0 > k ? y0 - k : 0, std::min(h, y1 + k));
    const bool ordered = !doubling;
    const std::uint64_t levels = doubling ? widest_levels : 0;
    std::vector<T> own_p, own_lines, own_acc;
    T* p = scratch(own_p, span_rows * pw, 0);
    T* lines = scratch(own_lines, std::max<std::uint64_t>(3, levels + 1) * pw, 1);
    // The results gather straight in the output rows when they have the samples' type.
    T* acc;
    if constexpr (std::is_same_v<Out, T>)
      acc = out + y0 * w;
    else
      acc = scratch(own_acc, rows * w, 2);
    if constexpr (std::is_floating_point_v<T>) {
      if (doubling)
        padded_rows(
            src, w, h, k, y0, span_rows, [fill = start](T v) { return v != v ? fill : v; }, p);
      else
        padded_rows(src, w, h, k, y0, span_rows, as_is, p);
    } else {
      padded_rows(src, w, h, k, y0, span_rows, as_is, p);
    }
    std::fill(acc, acc + rows * w, start);
    // Padded rows in increasing order meet each output row's neighbourhood rows in increasing dy.
    for (std::uint64_t pr = y0; pr < y1 + 2 * k; ++pr) {
      const std::uint64_t first = pr >= 2 * k ? std::max(y0, pr - 2 * k) : y0;
      const std::uint64_t last = std::min(y1 - 1, pr);
      const T* row = p + (pr - y0) * pw;
      // lines + j·pw (j ≥ 1): the extremes of the windows of 2^j values starting at each column.
      for (std::uint64_t j = 1; j < levels; ++j) {
        const T* below = j == 1 ? row : lines + (j - 1) * pw;
        T* level = lines + j * pw;
        const std::uint64_t half = std::uint64_t{1} << (j - 1);
        if (2 * half <= pw) extreme_row<IsMin>(below, below + half, level, pw - 2 * half + 1, ordered);
      }
      for (std::int64_t hw : widths) {
        bool needed = false;
        for (std::uint64_t y = first; y <= last && !needed; ++y) needed = nb.w[pr - y] == hw;
        if (!needed) continue;
        const auto uhw = static_cast<std::uint64_t>(hw);
        T* ext = lines + 2 * pw;
        if (doubling) {
          ext = lines;  // level 0 is the row itself, so this line is free
          const std::uint64_t span = 2 * uhw + 1, j = static_cast<std::uint64_t>(std::bit_width(span)) - 1;
          const T* level = j == 0 ? row : lines + j * pw;
          const std::uint64_t shift = span - (std::uint64_t{1} << j);
          if (span <= pw) extreme_row<IsMin>(level, level + shift, ext, pw - span + 1, ordered);
        } else {
          window_extremes<IsMin>(row, pw, uhw, lines, lines + pw, ext);
        }
        for (std::uint64_t y = first; y <= last; ++y) {
          if (nb.w[pr - y] != hw) continue;
          T* a = acc + (y - y0) * w;
          const T* e = ext + (k - uhw);  // window centred on padded column x + k
          extreme_row<IsMin>(a, e, a, w, ordered);
        }
      }
    }
    if constexpr (!std::is_same_v<Out, T>)
      for (std::uint64_t i = 0; i < rows * w; ++i) out[y0 * w + i] = static_cast<Out>(acc[i]);
  });
}

// ---- rank filters: mean and variance ------------------------------------------------------------------

void prefix_sums(const float* row, std::uint64_t len, bool squares, double* sum, double* sq) {
  sum[0] = 0;
  for (std::uint64_t i = 0; i < len; ++i) sum[i + 1] = sum[i] + static_cast<double>(row[i]);
  if (squares) {
    sq[0] = 0;
    for (std::uint64_t i = 0; i < len; ++i) {
      const double v = row[i];
      sq[i + 1] = sq[i] + v * v;
    }
  }
}

// Running sums are kept for every padded row of the block when they fit a modest scratch budget, and
// recomputed per neighbourhood row otherwise (very large radii); both give the same sums.
constexpr std::uint64_t max_prefix_cache_bytes = 32ull << 20;

void mean_variance_block(const std::vector<float>& p, std::uint64_t pw, const Neighbourhood& nb,
                         bool variance, std::uint64_t w, std::uint64_t y0, std::uint64_t y1, float* out) {
  const std::uint64_t k = nb.k, span_rows = y1 - y0 + 2 * k, stride = pw + 1;
  const double n = static_cast<double>(nb.n);
  const bool cached = span_rows * stride * sizeof(double) * (variance ? 2 : 1) <= max_prefix_cache_bytes;
  std::vector<double> sums(cached ? span_rows * stride : stride);
  std::vector<double> squares(variance ? sums.size() : 0);
  if (cached)
    for (std::uint64_t i = 0; i < span_rows; ++i)
      prefix_sums(p.data() + (y0 + i) * pw, pw, variance, sums.data() + i * stride,
                  variance ? squares.data() + i * stride : nullptr);
  std::vector<double> s(w), s2(w);
  for (std::uint64_t y = y0; y < y1; ++y) {
    std::fill(s.begin(), s.end(), 0.0);
    std::fill(s2.begin(), s2.end(), 0.0);
    for (std::uint64_t d = 0; d <= 2 * k; ++d) {
      const double* ps;
      const double* qs = nullptr;
      if (cached) {
        ps = sums.data() + (y - y0 + d) * stride;
        if (variance) qs = squares.data() + (y - y0 + d) * stride;
      } else {
        prefix_sums(p.data() + (y + d) * pw, pw, variance, sums.data(), variance ? squares.data() : nullptr);
        ps = sums.data();
        if (variance) qs = squares.data();
      }
      const auto hw = static_cast<std::uint64_t>(nb.w[d]);
      const double* hi = ps + k + hw + 1;
      const double* lo = ps + k - hw;
      for (std::uint64_t x = 0; x < w; ++x) s[x] += hi[x] - lo[x];
      if (variance) {
        const double* qhi = qs + k + hw + 1;
        const double* qlo = qs + k - hw;
        for (std::uint64_t x = 0; x < w; ++x) s2[x] += qhi[x] - qlo[x];
      }
    }
    float* o = out + y * w;
    if (variance) {
      for (std::uint64_t x = 0; x < w; ++x) {
        const double v = (s2[x] - s[x] * s[x] / n) / n;
        o[x] = v >= 0.0 ? static_cast<float>(v) : 0.0f;  // negative and NaN become 0
      }
    } else {
      for (std::uint64_t x = 0; x < w; ++x) o[x] = static_cast<float>(s[x] / n);
    }
  }
}

// ---- sliding-histogram median ---------------------------------------------------------------------

// Fine bins count each value of the plane's range [lo, hi] (32-bit counts: no neighbourhood within the
// working budget holds 2^32 pixels), coarse bins each 256 consecutive values, and one bit per fine bin
// marks the non-empty ones, so that moving the median skips empty values 64 at a time: on 16-bit data a
// neighbourhood's values lie hundreds apart. The bins live in reused per-thread scratch and are cleared per
// strip, a cost that follows the value range.
class MedianHistogram {
 public:
  /// `storage` holds `words(range)` entries.
  static std::size_t words(std::uint32_t range) {
    return range + (range + 255) / 256 + 2 * ((range + 63) / 64);
  }
  MedianHistogram(std::uint32_t* storage, std::uint32_t range)
      : fine_(storage),
        coarse_(storage + range),
        bits_(reinterpret_cast<std::uint64_t*>(storage + range + (range + 255) / 256)) {
    std::fill(storage, storage + range + (range + 255) / 256, 0u);
    std::fill(bits_, bits_ + (range + 63) / 64, std::uint64_t{0});
  }

  void add(std::uint32_t v) {
    if (fine_[v]++ == 0) bits_[v >> 6] |= std::uint64_t{1} << (v & 63);
    ++coarse_[v >> 8];
  }
  void remove(std::uint32_t v) {
    if (--fine_[v] == 0) bits_[v >> 6] &= ~(std::uint64_t{1} << (v & 63));
    --coarse_[v >> 8];
  }
  [[nodiscard]] std::uint32_t count(std::uint32_t v) const { return fine_[v]; }

  // The first value whose running total from 0 exceeds h, and the count of values below it.
  [[nodiscard]] std::uint32_t rank_value(std::uint64_t h, std::uint64_t& below) const {
    std::uint64_t total = 0;
    std::uint32_t cb = 0;
    while (total + coarse_[cb] <= h) total += coarse_[cb++];
    std::uint32_t v = cb * 256;
    while (total + fine_[v] <= h) total += fine_[v++];
    below = total;
    return v;
  }
  // The next lower non-empty value (one exists below v).
  [[nodiscard]] std::uint32_t lower(std::uint32_t v) const {
    std::uint32_t word = v >> 6;
    std::uint64_t bits = bits_[word] & ((std::uint64_t{1} << (v & 63)) - 1);
    while (bits == 0) bits = bits_[--word];
    return word * 64 + 63 - static_cast<std::uint32_t>(std::countl_zero(bits));
  }
  // The next higher non-empty value (one exists above v).
  [[nodiscard]] std::uint32_t higher(std::uint32_t v) const {
    std::uint32_t word = v >> 6;
    std::uint64_t bits = bits_[word] & ~((std::uint64_t{2} << (v & 63)) - 1);
    while (bits == 0) bits = bits_[++word];
    return word * 64 + static_cast<std::uint32_t>(std::countr_zero(bits));
  }

 private:
  std::uint32_t* fine_;
  std::uint32_t* coarse_;
  std::uint64_t* bits_;
};

// Output rows 0 .. rows − 1 of a strip; `p` holds the strip's padded rows (row 0 is the top row of the
// first output row's neighbourhood), values already offset by lo.
template <class Out>
void histogram_median_rows(const std::uint16_t* p, std::uint64_t pw, const Neighbourhood& nb,
                           MedianHistogram& hist, std::uint32_t lo, std::uint64_t w, std::uint64_t rows,
                           Out* out) {
  const std::uint64_t k = nb.k, h = nb.n / 2, nrows = 2 * k + 1;
  for (std::uint64_t y = 0; y < rows; ++y) {
    const std::uint16_t* top = p + y * pw + k;  // padded column of output column 0, row dy = −k
    for (std::uint64_t d = 0; d < nrows; ++d) {
      const std::uint16_t* r = top + d * pw;
      for (std::int64_t dx = -nb.w[d]; dx <= nb.w[d]; ++dx) hist.add(r[dx]);
    }
    std::uint64_t c = 0;
    std::uint32_t m = hist.rank_value(h, c);
    Out* o = out + y * w;
    o[0] = static_cast<Out>(m + lo);
    for (std::uint64_t x = 1; x < w; ++x) {
      for (std::uint64_t d = 0; d < nrows; ++d) {
        const std::uint16_t* r = top + d * pw + x;
        const std::int64_t hw = nb.w[d];
        const std::uint32_t gone = r[-hw - 1], come = r[hw];
        hist.remove(gone);
        hist.add(come);
        c = c - (gone < m) + (come < m);
      }
      while (c > h) {
        m = hist.lower(m);
        c -= hist.count(m);
      }
      while (c + hist.count(m) <= h) {
        c += hist.count(m);
        m = hist.higher(m);
      }
      o[x] = static_cast<Out>(m + lo);
    }
    // Empty the histogram for the next row by removing the last window.
    for (std::uint64_t d = 0; d < nrows; ++d) {
      const std::uint16_t* r = top + d * pw + (w - 1);
      for (std::int64_t dx = -nb.w[d]; dx <= nb.w[d]; ++dx) hist.remove(r[dx]);
    }
  }
}

template <class T>
std::uint16_t histogram_bin(T v) noexcept {
  if constexpr (std::is_same_v<T, float>)
    return core::saturate_cast<std::uint16_t>(static_cast<double>(v));
  else
    return v;
}

// The sliding-histogram median of samples of type T, written to `out` as Out.
template <class T, class Out>
void sliding_median(const T* src, std::uint64_t w, std::uint64_t h, const Neighbourhood& nb, Out* out) {
  struct Range {
    std::uint16_t lo = 65535, hi = 0;
  };
  const Range range = tbb::parallel_reduce(
      tbb::blocked_range<std::uint64_t>(0, h, 64), Range{},
      [&](const tbb::blocked_range<std::uint64_t>& r, Range acc) {
        for (std::uint64_t i = r.begin() * w; i < r.end() * w; ++i) {
          const std::uint16_t v = histogram_bin(src[i]);
          acc.lo = std::min(acc.lo, v);
          acc.hi = std::max(acc.hi, v);
        }
        return acc;
      },
      [](Range a, Range b) {
        return Range{std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
      });
  const std::uint32_t lo = range.lo, bins = static_cast<std::uint32_t>(range.hi) - lo + 1;
  const std::uint64_t k = nb.k, pw = w + 2 * k;
  for_blocks(h, rank_block_rows, [&](std::uint64_t y0, std::uint64_t y1) {
    const std::uint64_t rows = y1 - y0;
    std::vector<std::uint16_t> own_p;
    std::vector<std::uint32_t> own_bins;
    std::uint16_t* p = scratch(own_p, (rows + 2 * k) * pw, 0);
    std::uint32_t* storage = scratch(own_bins, MedianHistogram::words(bins) + 2, 0);
    padded_rows(
        src, w, h, k, y0, rows + 2 * k,
        [lo](T v) { return static_cast<std::uint16_t>(histogram_bin(v) - lo); }, p);
    // The bit words need 8-byte alignment inside the 4-byte scratch.
    const std::size_t skew = (reinterpret_cast<std::uintptr_t>(storage + bins + (bins + 255) / 256) % 8) / 4;
    MedianHistogram hist(storage + skew, bins);
    histogram_median_rows(p, pw, nb, hist, lo, w, rows, out + y0 * w);
  });
}

// ---- median of small neighbourhoods by a selection network ------------------------------------------

// The compare-exchange steps of a sorting network cut down to those that decide the middle one of n
// values: slot a takes the smaller value and slot b the larger, and `middle` is the slot that ends up
// holding the value of rank n / 2. Built at compile time for the neighbourhoods of radius below 3.5, so
// that the steps unroll and the slots stay in vector registers.
struct MedianNetwork {
  std::array<std::pair<std::uint16_t, std::uint16_t>, 600> steps{};
  std::size_t count = 0;
  std::uint16_t middle = 0;
};

// Batcher's odd–even merge sort for the next power of two, the wires past the n inputs holding stand-ins
// for values below and above every input (as many of each as fit, the middle rank shifted by those below);
// steps that meet a stand-in only relabel the wires, and steps no later step or the middle reads are
// dropped.
constexpr MedianNetwork median_network(std::uint64_t n) {
  const std::uint64_t wires = std::bit_ceil(n), below = (wires - n) / 2;
  constexpr std::int32_t low = -1, high = -2;  // the stand-ins; other values are input slots
  std::array<std::int32_t, 64> wire{};
  for (std::uint64_t i = 0; i < wires; ++i)
    wire[i] = i < n ? static_cast<std::int32_t>(i) : (i - n < below ? low : high);
  MedianNetwork all;
  for (std::uint64_t p = 1; p < wires; p *= 2)
    for (std::uint64_t k = p; k >= 1; k /= 2)
      for (std::uint64_t j = k % p; j + k < wires; j += 2 * k)
        for (std::uint64_t i = 0; i < k && i + j + k < wires; ++i) {
          if ((i + j) / (2 * p) != (i + j + k) / (2 * p)) continue;
          std::int32_t& a = wire[i + j];
          std::int32_t& b = wire[i + j + k];
          if (a == low || b == high) continue;  // already in order
          if (a == high || b == low) {
            const std::int32_t t = a;
            a = b;
            b = t;
            continue;
          }
          all.steps[all.count++] = {static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b)};
        }
  MedianNetwork net;
  net.middle = static_cast<std::uint16_t>(wire[below + n / 2]);
  std::array<bool, 64> live{};
  live[net.middle] = true;
  for (std::size_t s = all.count; s-- > 0;) {
    const auto [a, b] = all.steps[s];
    if (live[a] || live[b]) {
      live[a] = live[b] = true;
      net.steps[net.count++] = all.steps[s];
    }
  }
  for (std::size_t s = 0; s < net.count / 2; ++s) {
    const auto t = net.steps[s];
    net.steps[s] = net.steps[net.count - 1 - s];
    net.steps[net.count - 1 - s] = t;
  }
  return net;
}

template <std::uint64_t N>
inline constexpr MedianNetwork median_network_of = median_network(N);

// The neighbourhood sizes of radii below 3.5 (0.5, 1, 1.5, 2, 2.5 and 3).
constexpr bool has_median_network(std::uint64_t n) {
  return n == 5 || n == 9 || n == 13 || n == 21 || n == 29 || n == 37;
}

template <class V>
QV_FILTER_KERNEL void exchange(V& a, V& b) {
  const V lo = a < b ? a : b, hi = a < b ? b : a;
  a = lo;
  b = hi;
}

template <std::uint64_t N, class V, std::size_t... S>
QV_FILTER_KERNEL void median_network_steps(V* slot, std::index_sequence<S...>) {
  constexpr const MedianNetwork& net = median_network_of<N>;
  (exchange(slot[net.steps[S].first], slot[net.steps[S].second]), ...);
}

// Output rows [0, rows) of a strip: `p` holds the strip's padded rows with stride `stride`, row 0 the top
// row of output row 0's neighbourhood; `offsets` gives each input slot's place relative to the padded pixel
// of the neighbourhood's top row above the output pixel. Runs of `lanes` outputs at a time; the last run of a
// row ends at the row's end (recomputing a few outputs alike), and a row shorter than one run is computed
// through `spill`.
template <std::uint64_t N, class T>
QV_FILTER_KERNEL void network_median_rows_n(const T* p, std::uint64_t stride, const std::int64_t* offsets,
                                            std::uint64_t k, std::uint64_t w, std::uint64_t rows, T* out) {
  using V = std::conditional_t<sizeof(T) == 1, Bytes64, Words32>;
  constexpr std::uint64_t lanes = 64 / sizeof(T);
  constexpr const MedianNetwork& net = median_network_of<N>;
  V slot[N];
  T spill[lanes];
  for (std::uint64_t y = 0; y < rows; ++y) {
    const T* top = p + y * stride + k;
    T* o = out + y * w;
    for (std::uint64_t x0 = 0; x0 < w; x0 += lanes) {
      const std::uint64_t x = w >= lanes ? std::min(x0, w - lanes) : 0;
      for (std::uint64_t i = 0; i < N; ++i) std::memcpy(&slot[i], top + x + offsets[i], sizeof(V));
      median_network_steps<N>(slot, std::make_index_sequence<median_network_of<N>.count>{});
      if (w >= lanes) {
        std::memcpy(o + x, &slot[net.middle], sizeof(V));
      } else {
        std::memcpy(spill, &slot[net.middle], sizeof(V));
        std::copy_n(spill, w, o);
      }
    }
  }
}

template <class T>
QV_FILTER_KERNEL void network_median_rows_of(const T* p, std::uint64_t stride, const std::int64_t* offsets,
                                             std::uint64_t n, std::uint64_t k, std::uint64_t w,
                                             std::uint64_t rows, T* out) {
  switch (n) {
    case 5:
      return network_median_rows_n<5>(p, stride, offsets, k, w, rows, out);
    case 9:
      return network_median_rows_n<9>(p, stride, offsets, k, w, rows, out);
    case 13:
      return network_median_rows_n<13>(p, stride, offsets, k, w, rows, out);
    case 21:
      return network_median_rows_n<21>(p, stride, offsets, k, w, rows, out);
    case 29:
      return network_median_rows_n<29>(p, stride, offsets, k, w, rows, out);
    default:
      return network_median_rows_n<37>(p, stride, offsets, k, w, rows, out);
  }
}

QV_VECTOR_CLONES void network_median_rows(const std::uint8_t* p, std::uint64_t stride,
                                          const std::int64_t* offsets, std::uint64_t n, std::uint64_t k,
                                          std::uint64_t w, std::uint64_t rows, std::uint8_t* out) {
  network_median_rows_of(p, stride, offsets, n, k, w, rows, out);
}
QV_VECTOR_CLONES void network_median_rows(const std::uint16_t* p, std::uint64_t stride,
                                          const std::int64_t* offsets, std::uint64_t n, std::uint64_t k,
                                          std::uint64_t w, std::uint64_t rows, std::uint16_t* out) {
  network_median_rows_of(p, stride, offsets, n, k, w, rows, out);
}

// The median of 8-bit or 16-bit samples over a neighbourhood that `has_median_network`.
template <class T>
void network_median(const T* src, std::uint64_t w, std::uint64_t h, const Neighbourhood& nb, T* out) {
  constexpr std::uint64_t lanes = 64 / sizeof(T);
  const std::uint64_t k = nb.k, pw = w + 2 * k, stride = pw + lanes;  // room for a run past a short row
  std::vector<std::int64_t> offsets;
  for (std::uint64_t d = 0; d <= 2 * k; ++d)
    for (std::int64_t dx = -nb.w[d]; dx <= nb.w[d]; ++dx)
      offsets.push_back(static_cast<std::int64_t>(d * stride) + dx);
  for_blocks(h, rank_block_rows, [&](std::uint64_t y0, std::uint64_t y1) {
    const std::uint64_t rows = y1 - y0, span_rows = rows + 2 * k;
    std::vector<T> own_p;
    T* p = scratch(own_p, span_rows * stride, 0);
    for (std::uint64_t i = 0; i < span_rows; ++i) {
      padded_rows(src, w, h, k, y0 + i, 1, as_is, p + i * stride);
      std::fill(p + i * stride + pw, p + (i + 1) * stride, T{0});
    }
    network_median_rows(p, stride, offsets.data(), nb.n, k, w, rows, out + y0 * w);
  });
}

std::string rank_radius_too_large(double radius, std::uint64_t width, std::uint64_t height) {
  return fmt::format(
      "The filter radius {} is too large for a {}×{} image: its neighbourhood would need more than {} MiB of "
      "working memory",
      radius, width, height, max_work_buffer_bytes >> 20);
}

}  // namespace

// ---- public entries -----------------------------------------------------------------------------------

std::vector<float> pad_replicate(std::span<const float> data, std::uint64_t width, std::uint64_t height,
                                 std::uint64_t r) {
  const std::uint64_t pw = width + 2 * r, ph = height + 2 * r;
  std::vector<float> out(pw * ph);
  for_rows(ph, filter_rows_per_task, [&](std::uint64_t py) {
    const std::uint64_t y = py < r ? 0 : std::min(py - r, height - 1);
    const float* src = data.data() + y * width;
    float* dst = out.data() + py * pw;
    std::fill(dst, dst + r, src[0]);
    std::copy(src, src + width, dst + r);
    std::fill(dst + r + width, dst + pw, src[width - 1]);
  });
  return out;
}

std::expected<std::vector<float>, OpError> unsharp_combine(std::span<const float> source,
                                                           std::span<const float> blurred, float weight) {
  if (!(weight < 1.0f) || !std::isfinite(weight))
    return std::unexpected(OpError::unsupported(
        fmt::format("The unsharp mask weight must be a number below 1 (got {})", weight)));
  if (source.size() != blurred.size())
    return std::unexpected(OpError::unsupported(
        fmt::format("The unsharp mask needs equal lists ({} and {} values)", source.size(), blurred.size())));
  std::vector<float> out(source.size());
  const float denominator = 1.0f - weight;
  core::for_ranges(0, source.size(), 1 << 16, [&](core::IndexRange r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i)
      out[i] = (source[i] - blurred[i] * weight) / denominator;
  });
  return out;
}

std::uint64_t circle_kernel_radius(double radius) noexcept {
  const double r2 = neighbourhood_r2(neighbourhood_radius(radius));
  return core::saturate_cast<std::uint64_t>(std::floor(std::sqrt(r2 + 1e-10)));
}

std::expected<std::vector<std::int64_t>, OpError> circle_row_half_widths(double radius) {
  const std::uint64_t k = circle_kernel_radius(radius);
  if (k > max_circle_kernel_radius)
    return std::unexpected(OpError::unsupported(fmt::format("The filter radius {} is too large", radius)));
  const auto r2 = static_cast<std::int64_t>(neighbourhood_r2(neighbourhood_radius(radius)));
  const auto kr = static_cast<std::int64_t>(k);
  std::vector<std::int64_t> w;
  w.reserve(2 * k + 1);
  for (std::int64_t dy = -kr; dy <= kr; ++dy)
    w.push_back(static_cast<std::int64_t>(std::floor(std::sqrt(static_cast<double>(r2 - dy * dy) + 1e-10))));
  return w;
}

std::expected<void, OpError> check_rank_radius(double radius, std::uint64_t width, std::uint64_t height) {
  const std::uint64_t k = circle_kernel_radius(radius);
  const auto fail = [&] {
    return std::unexpected(OpError::unsupported(rank_radius_too_large(radius, width, height)));
  };
  if (k > max_circle_kernel_radius) return fail();
  const auto padded = core::checked_product({width + 2 * k, height + 2 * k, sizeof(float)});
  if (!padded || *padded - width * height * sizeof(float) > max_work_buffer_bytes) return fail();
  return {};
}

std::expected<std::vector<float>, OpError> rank_filter(std::span<const float> data, std::uint64_t width,
                                                       std::uint64_t height, RankKind kind, double radius) {
  auto nb_or = neighbourhood_for(radius, width, height);
  if (!nb_or) return std::unexpected(std::move(nb_or).error());
  const Neighbourhood& nb = *nb_or;
  std::vector<float> out(width * height);
  if (width == 0 || height == 0) return out;
  const std::vector<float> p = kind == RankKind::Min || kind == RankKind::Max
                                   ? std::vector<float>()
                                   : pad_replicate(data, width, height, nb.k);
  const std::uint64_t pw = width + 2 * nb.k;
  switch (kind) {
    case RankKind::Median: {
      std::vector<std::uint32_t> keys(p.size());
      for_rows(height + 2 * nb.k, filter_rows_per_task, [&](std::uint64_t y) {
        for (std::uint64_t x = 0; x < pw; ++x) keys[y * pw + x] = order_key(p[y * pw + x]);
      });
      for_blocks(height, rank_block_rows, [&](std::uint64_t y0, std::uint64_t y1) {
        median_block(keys, pw, nb, width, y0, y1, out.data());
      });
      break;
    }
    case RankKind::Min:
      min_max_filter<true>(data.data(), width, height, nb, out.data());
      break;
    case RankKind::Max:
      min_max_filter<false>(data.data(), width, height, nb, out.data());
      break;
    case RankKind::Mean:
    case RankKind::Variance:
      for_blocks(height, rank_block_rows, [&](std::uint64_t y0, std::uint64_t y1) {
        mean_variance_block(p, pw, nb, kind == RankKind::Variance, width, y0, y1, out.data());
      });
      break;
  }
  return out;
}

std::expected<std::vector<float>, OpError> sliding_histogram_median(std::span<const float> data,
                                                                    std::uint64_t width, std::uint64_t height,
                                                                    double radius) {
  auto nb_or = neighbourhood_for(radius, width, height);
  if (!nb_or) return std::unexpected(std::move(nb_or).error());
  const Neighbourhood& nb = *nb_or;
  std::vector<float> out(width * height);
  if (width == 0 || height == 0) return out;
  sliding_median(data.data(), width, height, nb, out.data());
  return out;
}

std::expected<std::vector<float>, OpError> filter_float_plane(FilterKind filter, std::span<const float> data,
                                                              std::uint64_t width, std::uint64_t height,
                                                              double value, double accuracy,
                                                              bool integer_median) {
  if (width == 0 || height == 0) return std::vector<float>(data.begin(), data.end());
  switch (filter) {
    case FilterKind::Smooth:
      return weighted_sum_3x3(data, width, height, smooth_kernel);
    case FilterKind::Sharpen:
      return weighted_sum_3x3(data, width, height, sharpen_kernel);
    case FilterKind::FindEdges:
      return sobel(data, width, height);
    case FilterKind::Gaussian:
      return gaussian_blur(data, width, height, value, accuracy);
    case FilterKind::Median:
      if (integer_median) return sliding_histogram_median(data, width, height, value);
      return rank_filter(data, width, height, RankKind::Median, value);
    case FilterKind::Mean:
      return rank_filter(data, width, height, RankKind::Mean, value);
    case FilterKind::Min:
      return rank_filter(data, width, height, RankKind::Min, value);
    case FilterKind::Max:
      return rank_filter(data, width, height, RankKind::Max, value);
    case FilterKind::Variance:
      return rank_filter(data, width, height, RankKind::Variance, value);
  }
  return std::vector<float>(data.begin(), data.end());
}

namespace {

// Rows of RGB pixels to and from their three components.
void split_rgb_row_baseline(const Rgb8* __restrict src, std::uint8_t* __restrict r,
                            std::uint8_t* __restrict g, std::uint8_t* __restrict b, std::uint64_t first,
                            std::uint64_t n) {
  for (std::uint64_t x = first; x < n; ++x) {
    r[x] = src[x].r;
    g[x] = src[x].g;
    b[x] = src[x].b;
  }
}
void merge_rgb_row_baseline(const std::uint8_t* __restrict r, const std::uint8_t* __restrict g,
                            const std::uint8_t* __restrict b, Rgb8* __restrict dst, std::uint64_t first,
                            std::uint64_t n) {
  for (std::uint64_t x = first; x < n; ++x) dst[x] = Rgb8{r[x], g[x], b[x]};
}

// Byte shuffles between sixteen RGB pixels (three vectors of 16 bytes) and sixteen bytes of each
// component: to_component[c][k] takes component c's bytes out of vector k, to_pixels[c][k] puts them into
// vector k; 0x80 leaves a byte zero.
using ShuffleTable = std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3>;
template <class Source>
constexpr ShuffleTable shuffle_table(Source source) {
  ShuffleTable t{};
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t k = 0; k < 3; ++k)
      for (std::size_t p = 0; p < 16; ++p) t[c][k][p] = source(c, k, p);
  return t;
}
constexpr ShuffleTable to_component = shuffle_table([](std::size_t c, std::size_t k, std::size_t p) {
  const std::size_t i = 3 * p + c;  // the pixel bytes' index of component c of pixel p
  return i / 16 == k ? static_cast<std::uint8_t>(i % 16) : std::uint8_t{0x80};
});
constexpr ShuffleTable to_pixels = shuffle_table([](std::size_t c, std::size_t k, std::size_t q) {
  const std::size_t i = 16 * k + q;  // the pixel bytes' index of byte q of vector k
  return i % 3 == c ? static_cast<std::uint8_t>(i / 3) : std::uint8_t{0x80};
});

__attribute__((target("avx2"))) inline __m128i shuffle_entry(__m128i v,
                                                             const std::array<std::uint8_t, 16>& m) {
  return _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.data())));
}

__attribute__((target("avx2"))) void split_rgb_row_avx2(const Rgb8* __restrict src,
                                                        std::uint8_t* __restrict r,
                                                        std::uint8_t* __restrict g,
                                                        std::uint8_t* __restrict b, std::uint64_t n) {
  static_assert(sizeof(Rgb8) == 3);
  std::uint8_t* const out[3] = {r, g, b};
  std::uint64_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const auto* p = reinterpret_cast<const __m128i*>(src + x);
    const __m128i v[3] = {_mm_loadu_si128(p), _mm_loadu_si128(p + 1), _mm_loadu_si128(p + 2)};
    for (std::size_t c = 0; c < 3; ++c)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[c] + x),
                       _mm_or_si128(_mm_or_si128(shuffle_entry(v[0], to_component[c][0]),
                                                 shuffle_entry(v[1], to_component[c][1])),
                                    shuffle_entry(v[2], to_component[c][2])));
  }
  split_rgb_row_baseline(src, r, g, b, x, n);
}

__attribute__((target("avx2"))) void merge_rgb_row_avx2(const std::uint8_t* __restrict r,
                                                        const std::uint8_t* __restrict g,
                                                        const std::uint8_t* __restrict b,
                                                        Rgb8* __restrict dst, std::uint64_t n) {
  std::uint64_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i v[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x))};
    auto* p = reinterpret_cast<__m128i*>(dst + x);
    for (std::size_t k = 0; k < 3; ++k)
      _mm_storeu_si128(p + k, _mm_or_si128(_mm_or_si128(shuffle_entry(v[0], to_pixels[0][k]),
                                                        shuffle_entry(v[1], to_pixels[1][k])),
                                           shuffle_entry(v[2], to_pixels[2][k])));
  }
  merge_rgb_row_baseline(r, g, b, dst, x, n);
}

void split_rgb_row(const Rgb8* src, std::uint8_t* r, std::uint8_t* g, std::uint8_t* b, std::uint64_t n) {
  if (core::avx2_kernels())
    split_rgb_row_avx2(src, r, g, b, n);
  else
    split_rgb_row_baseline(src, r, g, b, 0, n);
}
void merge_rgb_row(const std::uint8_t* r, const std::uint8_t* g, const std::uint8_t* b, Rgb8* dst,
                   std::uint64_t n) {
  if (core::avx2_kernels())
    merge_rgb_row_avx2(r, g, b, dst, n);
  else
    merge_rgb_row_baseline(r, g, b, dst, 0, n);
}

}  // namespace

std::expected<core::PlaneBuffer, OpError> filter_plane(const core::PlaneBuffer& plane, FilterKind filter,
                                                       double value) {
  const std::uint64_t w = plane.width(), h = plane.height();
  if (w == 0 || h == 0) return plane;
  const bool floored = filter == FilterKind::FindEdges;
  const bool is_rank = filter >= FilterKind::Median;
  if (is_rank)
    if (auto ok = check_rank_radius(value, w, h); !ok) return std::unexpected(std::move(ok).error());

  // Gray planes: the Gaussian converts row by row on the way in and out, and the median, minimum and
  // maximum run on the typed samples (exact in float and ordered alike), which gives the same values as
  // whole float working planes without building them.
  const auto gray_plane =
      [&]<class T>(const core::PixelArray<T>& a) -> std::expected<core::PlaneBuffer, OpError> {
    constexpr bool is_float = std::is_same_v<T, float>;
    const double accuracy = is_float ? gaussian_accuracy_float : gaussian_accuracy_integer;
    const auto src = a.samples();
    core::Samples<T> out(w * h);
    // The Gaussian fills its output a tile's rows at a time, so small pages are cleared just ahead of its
    // writes, in the cache; a fresh 2 MiB page is cleared whole first and out of the cache, which with the
    // first touch of fresh memory on a virtual machine cost a computed stack of 2048 × 2048 planes 5-15 % on
    // two cores (nothing on all cores). Storage kept for reuse has its pages already.
    if (filter == FilterKind::Gaussian)
      core::advise_small_pages(std::as_writable_bytes(std::span(out)));
    else
      advise_huge_pages(out);
    const auto nb = is_rank ? neighbourhood_for(value, w, h) : std::expected<Neighbourhood, OpError>();
    if (!nb) return std::unexpected(nb.error());
    if (filter == FilterKind::Gaussian) {
      detail::gaussian_plane(src.data(), out.data(), w, h, value, accuracy);
    } else if (filter == FilterKind::Median && !is_float) {
      if constexpr (!is_float) {
        if (has_median_network(nb->n))
          network_median(src.data(), w, h, *nb, out.data());
        else
          sliding_median(src.data(), w, h, *nb, out.data());
      }
    } else if (filter == FilterKind::Min) {
      min_max_filter<true>(src.data(), w, h, *nb, out.data());
    } else if (filter == FilterKind::Max) {
      min_max_filter<false>(src.data(), w, h, *nb, out.data());
    } else {
      std::expected<std::vector<float>, OpError> result;
      if constexpr (is_float)
        result = filter_float_plane(filter, src, w, h, value, accuracy, false);
      else
        result = filter_float_plane(filter, gray_channel(a), w, h, value, accuracy, true);
      if (!result) return std::unexpected(std::move(result).error());
      for_rows(h, filter_rows_per_task, [&](std::uint64_t y) {
        if constexpr (is_float)
          std::copy_n(result->data() + y * w, w, out.data() + y * w);
        else
          store_integer_row(result->data() + y * w, out.data() + y * w, w, floored);
      });
    }
    return core::PlaneBuffer::from_samples<T>(w, h, std::move(out)).value();
  };

  if (const auto* a = plane.get_if<std::uint8_t>()) return gray_plane(*a);
  if (const auto* a = plane.get_if<std::uint16_t>()) return gray_plane(*a);
  if (const auto* a = plane.get_if<float>()) return gray_plane(*a);
  // RGB planes: each component is filtered as an 8-bit plane, which gives the bytes its float working plane
  // would and takes the 8-bit plane's faster roads (the 8-bit blur, the typed rank filters).
  const auto& rgb = *plane.get_if<Rgb8>();
  const auto src = rgb.samples();
  std::array<core::Samples<std::uint8_t>, 3> components;
  for (auto& c : components) c.resize(w * h);
  for_rows(h, filter_rows_per_task, [&](std::uint64_t y) {
    split_rgb_row(src.data() + y * w, components[0].data() + y * w, components[1].data() + y * w,
                  components[2].data() + y * w, w);
  });
  std::array<std::optional<std::expected<core::PlaneBuffer, OpError>>, 3> filtered;
  const auto run = [&](int c) {
    filtered[c] = filter_plane(
        core::PlaneBuffer::from_samples<std::uint8_t>(w, h, std::move(components[c])).value(), filter, value);
  };
  tbb::parallel_invoke([&] { run(0); }, [&] { run(1); }, [&] { run(2); });
  for (const auto& c : filtered)
    if (!*c) return std::unexpected(c->error());
  const auto component = [&](int c) { return (*filtered[c])->get_if<std::uint8_t>()->samples().data(); };
  const std::uint8_t *r = component(0), *g = component(1), *b = component(2);
  core::Samples<Rgb8> out(w * h);
  advise_huge_pages(out);
  for_rows(h, filter_rows_per_task,
           [&](std::uint64_t y) { merge_rgb_row(r + y * w, g + y * w, b + y * w, out.data() + y * w, w); });
  return core::PlaneBuffer::from_samples<Rgb8>(w, h, std::move(out)).value();
}

}  // namespace ij::ops
