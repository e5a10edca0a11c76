// The separable Gaussian blur: its kernel, the row and column passes for each vector unit, the tiles and
// strips that keep a ring of horizontal results in the core's cache, and the 8-bit blur's checked fused
// column pass.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "ij-core/cpu_dispatch.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/parallel_chunks.hpp"
#include "ij-ops/filters.hpp"
#include "ij-ops/filters/detail.hpp"
#include "ij-ops/sample_rows.hpp"

namespace ij::ops {
namespace {

using detail::scratch;

// The two passes of the separable blur over runs of four vector registers of outputs (four independent
// sums hide the latency of the additions), with the taps inside. The registers have the width of the
// vector unit the passes are compiled for: wider generic vectors are split by the compiler through the
// stack, which costs more than the arithmetic. Each output still takes its own products and sums in the
// same order as one value at a time (k0·v first, then each pair of taps outwards, no fused multiply-add),
// so neither the instruction set chosen at run time nor the run length changes a bit.
// (An alias template would drop the attribute; a specialization per width keeps it.) `loose` is the same
// vector read from any float address.
template <std::size_t Lanes>
struct FloatLanesOf;
template <>
struct FloatLanesOf<4> {
  using type = float __attribute__((vector_size(16)));
  using loose = float __attribute__((vector_size(16), aligned(4), may_alias));
};
template <>
struct FloatLanesOf<8> {
  using type = float __attribute__((vector_size(32)));
  using loose = float __attribute__((vector_size(32), aligned(4), may_alias));
};
template <>
struct FloatLanesOf<16> {
  using type = float __attribute__((vector_size(64)));
  using loose = float __attribute__((vector_size(64), aligned(4), may_alias));
};
template <std::size_t Lanes>
using FloatLanes = typename FloatLanesOf<Lanes>::type;

template <std::size_t Lanes>
QV_FILTER_KERNEL const typename FloatLanesOf<Lanes>::loose& load_lanes(const float* p) {
  return *reinterpret_cast<const typename FloatLanesOf<Lanes>::loose*>(p);
}

// out[x] = k0·c[x] + Σ_j (c[x − j] + c[x + j])·kj for x in [0, w); `centre` has nx − 1 values before and
// after the row. With `Twin`, each value is stored at `twin` + x as well.
template <std::size_t L, bool Twin = false>
QV_FILTER_KERNEL void gaussian_row_lanes(const float* centre, float* out, std::uint64_t w, const float* kx,
                                         std::uint64_t nx, float* twin = nullptr) {
  using V = FloatLanes<L>;
  const auto put = [out, twin](std::uint64_t at, const V& v) {
    std::memcpy(out + at, &v, sizeof v);
    if constexpr (Twin) std::memcpy(twin + at, &v, sizeof v);
  };
  std::uint64_t x = 0;
  const V k0 = kx[0] - V{};  // exact for every weight, −0 included
  // Eight sums at a time where the row is long enough: the additions of each wait on the one before.
  for (; x + 8 * L <= w; x += 8 * L) {
    const float* c = centre + x;
    V a0 = k0 * load_lanes<L>(c), a1 = k0 * load_lanes<L>(c + L), a2 = k0 * load_lanes<L>(c + 2 * L),
      a3 = k0 * load_lanes<L>(c + 3 * L), a4 = k0 * load_lanes<L>(c + 4 * L),
      a5 = k0 * load_lanes<L>(c + 5 * L), a6 = k0 * load_lanes<L>(c + 6 * L),
      a7 = k0 * load_lanes<L>(c + 7 * L);
    for (std::uint64_t j = 1; j < nx; ++j) {
      const V k = kx[j] - V{};
      a0 = a0 + (load_lanes<L>(c - j) + load_lanes<L>(c + j)) * k;
      a1 = a1 + (load_lanes<L>(c + L - j) + load_lanes<L>(c + L + j)) * k;
      a2 = a2 + (load_lanes<L>(c + 2 * L - j) + load_lanes<L>(c + 2 * L + j)) * k;
      a3 = a3 + (load_lanes<L>(c + 3 * L - j) + load_lanes<L>(c + 3 * L + j)) * k;
      a4 = a4 + (load_lanes<L>(c + 4 * L - j) + load_lanes<L>(c + 4 * L + j)) * k;
      a5 = a5 + (load_lanes<L>(c + 5 * L - j) + load_lanes<L>(c + 5 * L + j)) * k;
      a6 = a6 + (load_lanes<L>(c + 6 * L - j) + load_lanes<L>(c + 6 * L + j)) * k;
      a7 = a7 + (load_lanes<L>(c + 7 * L - j) + load_lanes<L>(c + 7 * L + j)) * k;
    }
    put(x, a0);
    put(x + L, a1);
    put(x + 2 * L, a2);
    put(x + 3 * L, a3);
    put(x + 4 * L, a4);
    put(x + 5 * L, a5);
    put(x + 6 * L, a6);
    put(x + 7 * L, a7);
  }
  for (; x + 4 * L <= w; x += 4 * L) {
    const float* c = centre + x;
    V a0 = k0 * load_lanes<L>(c), a1 = k0 * load_lanes<L>(c + L), a2 = k0 * load_lanes<L>(c + 2 * L),
      a3 = k0 * load_lanes<L>(c + 3 * L);
    for (std::uint64_t j = 1; j < nx; ++j) {
      const V k = kx[j] - V{};
      a0 = a0 + (load_lanes<L>(c - j) + load_lanes<L>(c + j)) * k;
      a1 = a1 + (load_lanes<L>(c + L - j) + load_lanes<L>(c + L + j)) * k;
      a2 = a2 + (load_lanes<L>(c + 2 * L - j) + load_lanes<L>(c + 2 * L + j)) * k;
      a3 = a3 + (load_lanes<L>(c + 3 * L - j) + load_lanes<L>(c + 3 * L + j)) * k;
    }
    put(x, a0);
    put(x + L, a1);
    put(x + 2 * L, a2);
    put(x + 3 * L, a3);
  }
  for (; x + L <= w; x += L) {
    V acc = k0 * load_lanes<L>(centre + x);
    for (std::uint64_t j = 1; j < nx; ++j)
      acc = acc + (load_lanes<L>(centre + x - j) + load_lanes<L>(centre + x + j)) * (kx[j] - V{});
    put(x, acc);
  }
  for (; x < w; ++x) {
    float acc = kx[0] * centre[x];
    for (std::uint64_t j = 1; j < nx; ++j) acc = acc + (centre[x - j] + centre[x + j]) * kx[j];
    out[x] = acc;
    if constexpr (Twin) twin[x] = acc;
  }
}

// acc[x] = k0·mid[x] + Σ_j (up[j][x] + dn[j][x])·kj for x in [0, n).
template <std::size_t L>
QV_FILTER_KERNEL void gaussian_column_lanes(const float* mid, const float* const* up, const float* const* dn,
                                            float* acc, std::uint64_t n, const float* ky, std::uint64_t ny) {
  using V = FloatLanes<L>;
  std::uint64_t x = 0;
  const V k0 = ky[0] - V{};
  for (; x + 4 * L <= n; x += 4 * L) {
    const float* m = mid + x;
    V a0 = k0 * load_lanes<L>(m), a1 = k0 * load_lanes<L>(m + L), a2 = k0 * load_lanes<L>(m + 2 * L),
      a3 = k0 * load_lanes<L>(m + 3 * L);
    for (std::uint64_t j = 1; j < ny; ++j) {
      const V k = ky[j] - V{};
      const float* u = up[j] + x;
      const float* d = dn[j] + x;
      a0 = (load_lanes<L>(u) + load_lanes<L>(d)) * k + a0;
      a1 = (load_lanes<L>(u + L) + load_lanes<L>(d + L)) * k + a1;
      a2 = (load_lanes<L>(u + 2 * L) + load_lanes<L>(d + 2 * L)) * k + a2;
      a3 = (load_lanes<L>(u + 3 * L) + load_lanes<L>(d + 3 * L)) * k + a3;
    }
    std::memcpy(acc + x, &a0, sizeof a0);
    std::memcpy(acc + x + L, &a1, sizeof a1);
    std::memcpy(acc + x + 2 * L, &a2, sizeof a2);
    std::memcpy(acc + x + 3 * L, &a3, sizeof a3);
  }
  for (; x + L <= n; x += L) {
    V a = k0 * load_lanes<L>(mid + x);
    for (std::uint64_t j = 1; j < ny; ++j)
      a = (load_lanes<L>(up[j] + x) + load_lanes<L>(dn[j] + x)) * (ky[j] - V{}) + a;
    std::memcpy(acc + x, &a, sizeof a);
  }
  for (; x < n; ++x) {
    float a = ky[0] * mid[x];
    for (std::uint64_t j = 1; j < ny; ++j) a = (up[j][x] + dn[j][x]) * ky[j] + a;
    acc[x] = a;
  }
}

// The column pass for two consecutive output rows at once, which share all but two of their source rows:
// `row[i]` is source row y − reach + i (i in [0, 2·reach + 2)), acc0 gets output row y and acc1 row y + 1.
// Each source vector is loaded once for both sums; each sum is still taken in the single row's order.
template <std::size_t L>
QV_FILTER_KERNEL void gaussian_column_pair_lanes(const float* const* row, float* acc0, float* acc1,
                                                 std::uint64_t n, const float* ky, std::uint64_t ny) {
  using V = FloatLanes<L>;
  const std::uint64_t reach = ny - 1;
  const float* const mid0 = row[reach];
  const float* const mid1 = row[reach + 1];
  const V k0 = ky[0] - V{};
  std::uint64_t x = 0;
  // At tap j: u = row y − j, the lower partner of row y + j loaded one tap before (d), and the upper partner
  // of row y + 1 − j kept from one tap before (p), so that each tap loads two vectors per column run.
  for (; x + 2 * L <= n; x += 2 * L) {
    V p0 = load_lanes<L>(mid0 + x), p1 = load_lanes<L>(mid0 + x + L);
    V d0 = load_lanes<L>(mid1 + x), d1 = load_lanes<L>(mid1 + x + L);
    V a0 = k0 * p0, a1 = k0 * p1, b0 = k0 * d0, b1 = k0 * d1;
    for (std::uint64_t j = 1; j < ny; ++j) {
      const V k = ky[j] - V{};
      const float* u = row[reach - j] + x;
      const float* e = row[reach + 1 + j] + x;
      const V u0 = load_lanes<L>(u), u1 = load_lanes<L>(u + L);
      const V e0 = load_lanes<L>(e), e1 = load_lanes<L>(e + L);
      a0 = (u0 + d0) * k + a0;
      a1 = (u1 + d1) * k + a1;
      b0 = (p0 + e0) * k + b0;
      b1 = (p1 + e1) * k + b1;
      p0 = u0, p1 = u1, d0 = e0, d1 = e1;
    }
    std::memcpy(acc0 + x, &a0, sizeof a0);
    std::memcpy(acc0 + x + L, &a1, sizeof a1);
    std::memcpy(acc1 + x, &b0, sizeof b0);
    std::memcpy(acc1 + x + L, &b1, sizeof b1);
  }
  for (; x < n; ++x) {
    float a = ky[0] * mid0[x], b = ky[0] * mid1[x];
    for (std::uint64_t j = 1; j < ny; ++j) {
      a = (row[reach - j][x] + row[reach + j][x]) * ky[j] + a;
      b = (row[reach + 1 - j][x] + row[reach + 1 + j][x]) * ky[j] + b;
    }
    acc0[x] = a;
    acc1[x] = b;
  }
}

// The column pass for four consecutive output rows at once: `row[i]` is source row y − reach + i (i in
// [0, 2·reach + 4)), acc + q·stride gets output row y + q. At each tap, output q takes the upper row that
// output q − 1 took one tap before and the lower row that output q + 1 took, so that a tap loads two
// vectors for four outputs; each sum is still taken in the single row's order.
template <std::size_t L>
QV_FILTER_KERNEL void gaussian_column_quad_lanes(const float* const* row, float* acc, std::uint64_t stride,
                                                 std::uint64_t n, const float* ky, std::uint64_t ny) {
  using V = FloatLanes<L>;
  const std::uint64_t reach = ny - 1;
  const V k0 = ky[0] - V{};
  std::uint64_t x = 0;
  for (; x + L <= n; x += L) {
    V u0 = load_lanes<L>(row[reach] + x), u1 = load_lanes<L>(row[reach + 1] + x),
      u2 = load_lanes<L>(row[reach + 2] + x), u3 = load_lanes<L>(row[reach + 3] + x);
    V d0 = u0, d1 = u1, d2 = u2, d3 = u3;
    V a0 = k0 * u0, a1 = k0 * u1, a2 = k0 * u2, a3 = k0 * u3;
    for (std::uint64_t j = 1; j < ny; ++j) {
      const V k = ky[j] - V{};
      u3 = u2, u2 = u1, u1 = u0, u0 = load_lanes<L>(row[reach - j] + x);
      d0 = d1, d1 = d2, d2 = d3, d3 = load_lanes<L>(row[reach + 3 + j] + x);
      a0 = (u0 + d0) * k + a0;
      a1 = (u1 + d1) * k + a1;
      a2 = (u2 + d2) * k + a2;
      a3 = (u3 + d3) * k + a3;
    }
    std::memcpy(acc + x, &a0, sizeof a0);
    std::memcpy(acc + stride + x, &a1, sizeof a1);
    std::memcpy(acc + 2 * stride + x, &a2, sizeof a2);
    std::memcpy(acc + 3 * stride + x, &a3, sizeof a3);
  }
  for (; x < n; ++x)
    for (std::uint64_t q = 0; q < 4; ++q) {
      float a = ky[0] * row[reach + q][x];
      for (std::uint64_t j = 1; j < ny; ++j) a = (row[reach + q - j][x] + row[reach + q + j][x]) * ky[j] + a;
      acc[q * stride + x] = a;
    }
}

using GaussianRowPass = void(const float*, float*, std::uint64_t, const float*, std::uint64_t);
using GaussianColumnPass = void(const float*, const float* const*, const float* const*, float*, std::uint64_t,
                                const float*, std::uint64_t);
using GaussianColumnPairPass = void(const float* const*, float*, float*, std::uint64_t, const float*,
                                    std::uint64_t);
using GaussianColumnQuadPass = void(const float* const*, float*, std::uint64_t, std::uint64_t, const float*,
                                    std::uint64_t);

__attribute__((target("avx512f"))) void gaussian_row_pass_avx512(const float* c, float* out, std::uint64_t w,
                                                                 const float* kx, std::uint64_t nx) {
  gaussian_row_lanes<16>(c, out, w, kx, nx);
}
__attribute__((target("avx2"))) void gaussian_row_pass_avx2(const float* c, float* out, std::uint64_t w,
                                                            const float* kx, std::uint64_t nx) {
  gaussian_row_lanes<8>(c, out, w, kx, nx);
}
// The row pass of the 8-bit blur, which keeps each horizontal row in two slots of its ring.
__attribute__((target("avx2"))) void gaussian_row_pass_twice_avx2(const float* c, float* out, float* twin,
                                                                  std::uint64_t w, const float* kx,
                                                                  std::uint64_t nx) {
  gaussian_row_lanes<8, true>(c, out, w, kx, nx, twin);
}
void gaussian_row_pass_baseline(const float* c, float* out, std::uint64_t w, const float* kx,
                                std::uint64_t nx) {
  gaussian_row_lanes<4>(c, out, w, kx, nx);
}
__attribute__((target("avx512f"))) void gaussian_column_pass_avx512(const float* mid, const float* const* up,
                                                                    const float* const* dn, float* acc,
                                                                    std::uint64_t n, const float* ky,
                                                                    std::uint64_t ny) {
  gaussian_column_lanes<16>(mid, up, dn, acc, n, ky, ny);
}
__attribute__((target("avx2"))) void gaussian_column_pass_avx2(const float* mid, const float* const* up,
                                                               const float* const* dn, float* acc,
                                                               std::uint64_t n, const float* ky,
                                                               std::uint64_t ny) {
  gaussian_column_lanes<8>(mid, up, dn, acc, n, ky, ny);
}
void gaussian_column_pass_baseline(const float* mid, const float* const* up, const float* const* dn,
                                   float* acc, std::uint64_t n, const float* ky, std::uint64_t ny) {
  gaussian_column_lanes<4>(mid, up, dn, acc, n, ky, ny);
}

__attribute__((target("avx512f"))) void gaussian_column_pair_pass_avx512(const float* const* row, float* acc0,
                                                                         float* acc1, std::uint64_t n,
                                                                         const float* ky, std::uint64_t ny) {
  gaussian_column_pair_lanes<16>(row, acc0, acc1, n, ky, ny);
}
__attribute__((target("avx2"))) void gaussian_column_pair_pass_avx2(const float* const* row, float* acc0,
                                                                    float* acc1, std::uint64_t n,
                                                                    const float* ky, std::uint64_t ny) {
  gaussian_column_pair_lanes<8>(row, acc0, acc1, n, ky, ny);
}
void gaussian_column_pair_pass_baseline(const float* const* row, float* acc0, float* acc1, std::uint64_t n,
                                        const float* ky, std::uint64_t ny) {
  gaussian_column_pair_lanes<4>(row, acc0, acc1, n, ky, ny);
}

__attribute__((target("avx512f"))) void gaussian_column_quad_pass_avx512(const float* const* row, float* acc,
                                                                         std::uint64_t stride,
                                                                         std::uint64_t n, const float* ky,
                                                                         std::uint64_t ny) {
  gaussian_column_quad_lanes<16>(row, acc, stride, n, ky, ny);
}
__attribute__((target("avx2"))) void gaussian_column_quad_pass_avx2(const float* const* row, float* acc,
                                                                    std::uint64_t stride, std::uint64_t n,
                                                                    const float* ky, std::uint64_t ny) {
  gaussian_column_quad_lanes<8>(row, acc, stride, n, ky, ny);
}
void gaussian_column_quad_pass_baseline(const float* const* row, float* acc, std::uint64_t stride,
                                        std::uint64_t n, const float* ky, std::uint64_t ny) {
  gaussian_column_quad_lanes<4>(row, acc, stride, n, ky, ny);
}

// The passes for the widest vector unit in use, chosen once per blur.
struct GaussianPasses {
  GaussianRowPass* row;
  GaussianColumnPass* column;
  GaussianColumnPairPass* column_pair;
  GaussianColumnQuadPass* column_quad;
};
GaussianPasses gaussian_passes() noexcept {
  if (core::avx512_kernels())
    return {gaussian_row_pass_avx512, gaussian_column_pass_avx512, gaussian_column_pair_pass_avx512,
            gaussian_column_quad_pass_avx512};
  if (core::avx2_kernels())
    return {gaussian_row_pass_avx2, gaussian_column_pass_avx2, gaussian_column_pair_pass_avx2,
            gaussian_column_quad_pass_avx2};
  return {gaussian_row_pass_baseline, gaussian_column_pass_baseline, gaussian_column_pair_pass_baseline,
          gaussian_column_quad_pass_baseline};
}

// The tiles of the blur: columns [x0, x0 + cw) of rows [y0, y0 + sh). A tile keeps the horizontal results
// of the 2·reach + 2 rows around its current pair of output rows in a ring of rows narrow enough for the
// core's cache, computing each source row's horizontal values once; only the reach above and below a strip is
// computed twice, by the strips on both sides, and it is the same either way.
constexpr std::uint64_t gaussian_ring_bytes = 512u << 10;
constexpr std::uint64_t gaussian_max_tile_columns = 1024;
constexpr std::uint64_t gaussian_min_strip_rows = 256;
constexpr std::uint64_t gaussian_prefetch_rows = 8;

// A blur's tiles, `across` column tiles of `cw` columns (the last one narrower) in strips of `sh` rows.
// Strips at least eight reaches tall (else the whole height) keep the rows computed twice few.
struct GaussianTiles {
  std::uint64_t w, h, cw, across, sh, count;

  GaussianTiles(std::uint64_t width, std::uint64_t height, std::uint64_t columns, std::uint64_t reach)
      : w(width), h(height), cw(columns), across((width + columns - 1) / columns) {
    sh = std::min(height, std::max(gaussian_min_strip_rows, 8 * reach));
    count = (height + sh - 1) / sh * across;
  }
};

// Tile t's rows [y0, y1) and columns [x0, x0 + n), and the extended line its horizontal pass reads:
// columns x0 − (nx − 1) … x0 + n + nx − 2, those outside the plane repeating its edge columns. The plane's
// columns [lo, hi) are loaded at `loaded`.
struct GaussianTile {
  std::uint64_t y0, y1, x0, n, lo, hi;
  float* line;
  float* loaded;
  float* end;

  GaussianTile(const GaussianTiles& t, std::uint64_t tile, std::uint64_t nx, float* line_storage)
      : y0(tile / t.across * t.sh),
        y1(std::min(t.h, y0 + t.sh)),
        x0(tile % t.across * t.cw),
        n(std::min(t.cw, t.w - x0)),
        lo(x0 >= nx - 1 ? x0 - (nx - 1) : 0),
        hi(std::min(t.w, x0 + n + nx - 1)),
        line(line_storage),
        loaded(line_storage + (lo + (nx - 1) - x0)),
        end(line_storage + n + 2 * (nx - 1)) {}

  // Repeats the edge columns into the line's ends once [lo, hi) are loaded.
  void extend() const {
    std::fill(line, loaded, loaded[0]);
    std::fill(loaded + (hi - lo), end, loaded[hi - lo - 1]);
  }
};

// The separable blur with the input columns [x, x + n) of row y produced by `load(y, x, n, dst)` and the
// outputs handed to `store(y, x0, n, values)` (columns x0 … x0 + n − 1 of row y), so that typed planes are
// converted piece by piece instead of through whole float copies.
template <class Load, class Store>
void gaussian_rows(std::uint64_t w, std::uint64_t h, std::span<const float> kx, std::span<const float> ky,
                   Load&& load, Store&& store) {
  const std::uint64_t nx = kx.size(), ny = ky.size();
  // The ring holds the source rows of four output rows, which the column pass takes together.
  const std::uint64_t reach = ny - 1, ring = std::min(h, 2 * reach + 4);
  // Ring rows within the cache budget, in whole runs of 64 columns where the plane is wider than that.
  std::uint64_t cw = std::max<std::uint64_t>(64, gaussian_ring_bytes / (ring * sizeof(float)) / 64 * 64);
  cw = std::min({cw, gaussian_max_tile_columns, w});
  const GaussianTiles tiles(w, h, cw, reach);
  const GaussianPasses passes = gaussian_passes();
  // Ring rows a power of two of bytes apart fall into the same few sets of the first-level cache, which
  // the column pass, reading all of them at once, then misses on every tap: a cache line more apart, they
  // spread over the sets.
  const std::uint64_t ring_stride = cw + 16;
  core::for_ranges(0, tiles.count, 1, [&](core::IndexRange r) {
    std::vector<float> own_line, own_ring, own_acc;
    float* line = scratch(own_line, cw + 2 * (nx - 1), 0);
    float* rows = scratch(own_ring, ring * ring_stride, 1);
    float* acc = scratch(own_acc, 4 * cw, 2);
    std::vector<const float*> up(ny), dn(ny), pair_rows(2 * ny + 2);
    for (std::uint64_t tile = r.begin(); tile < r.end(); ++tile) {
      const GaussianTile t(tiles, tile, nx, line);
      const std::uint64_t y0 = t.y0, y1 = t.y1, x0 = t.x0, n = t.n;
      const auto slot = [&](std::uint64_t y) { return rows + (y % ring) * ring_stride; };
      const auto horizontal = [&](std::uint64_t y) {
        load(y, t.lo, t.hi - t.lo, t.loaded);
        t.extend();
        passes.row(line + (nx - 1), slot(y), n, kx.data(), nx);
      };
      std::uint64_t next = y0 >= reach ? y0 - reach : 0;  // the next source row to compute
      std::uint64_t y = y0;
      for (; y + 4 <= y1; y += 4) {
        for (const std::uint64_t last = std::min(h - 1, y + 3 + reach); next <= last; ++next)
          horizontal(next);
        for (std::uint64_t i = 0; i < 2 * ny + 2; ++i) {
          const std::uint64_t source = y + i >= reach ? y + i - reach : 0;
          pair_rows[i] = slot(std::min(h - 1, source));
        }
        passes.column_quad(pair_rows.data(), acc, cw, n, ky.data(), ny);
        for (std::uint64_t q = 0; q < 4; ++q) store(y + q, x0, n, static_cast<const float*>(acc + q * cw));
      }
      for (; y + 2 <= y1; y += 2) {
        for (const std::uint64_t last = std::min(h - 1, y + 1 + reach); next <= last; ++next)
          horizontal(next);
        for (std::uint64_t i = 0; i < 2 * ny; ++i) {
          const std::uint64_t source = y + i >= reach ? y + i - reach : 0;
          pair_rows[i] = slot(std::min(h - 1, source));
        }
        passes.column_pair(pair_rows.data(), acc, acc + cw, n, ky.data(), ny);
        store(y, x0, n, static_cast<const float*>(acc));
        store(y + 1, x0, n, static_cast<const float*>(acc + cw));
      }
      for (; y < y1; ++y) {
        for (const std::uint64_t last = std::min(h - 1, y + reach); next <= last; ++next) horizontal(next);
        for (std::uint64_t j = 1; j < ny; ++j) {
          up[j] = slot(y >= j ? y - j : 0);
          dn[j] = slot(std::min(h - 1, y + j));
        }
        passes.column(slot(y), up.data(), dn.data(), acc, n, ky.data(), ny);
        store(y, x0, n, static_cast<const float*>(acc));
      }
    }
  });
}

// ---- the 8-bit blur ----------------------------------------------------------------------------------

// The 8-bit blur keeps the exact horizontal pass, so that any column can be summed again from its ring, but
// sums each column with fused multiply-adds, which is faster and rounds differently. Both column sums add
// non-negative terms, so the exact one F and the fused one G each lie within γ·O of the exact real sum O of
// the same horizontal values (γ_n = n·u/(1 − n·u), u = 2⁻²⁴, n the roundings on a term's way: ny + 1 and ny),
// and so |F − G| ≤ slope·G. A pixel is stored from G only where every value within that bound rounds to the
// same byte: trunc(G·(1 − slope) + 0.5 − ε) equals trunc(G·(1 + slope) + 0.5 + ε), the constants rounded away
// from G and ε covering the rounding of those two fused operations (half a unit in the last place of a value
// below 512). Elsewhere, a few pixels in ten thousand, the column is summed again the exact way, so every
// byte is the one the exact blur gives.
struct ByteRounding {
  float low_scale, low_offset, high_scale, high_offset;
};

ByteRounding byte_rounding(std::uint64_t ny) {
  const double u = std::ldexp(1.0, -24);
  const auto gamma = [u](double n) { return n * u / (1 - n * u); };
  const double fused = gamma(static_cast<double>(ny));
  const double slope = 1.05 * (gamma(static_cast<double>(ny + 1)) + fused) / (1 - fused);
  const double offset = std::ldexp(1.0, -15);
  const auto below = [](double v) {
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, 0.0f) : f;
  };
  const auto above = [](double v) {
    const auto f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, 2.0f) : f;
  };
  return {below(1 - slope), static_cast<float>(0.5 - offset), above(1 + slope),
          static_cast<float>(0.5 + offset)};
}

// Floats between two horizontal rows of the 8-bit blur's ring: its column pass reads every source row at a
// fixed offset from the window's first row, with no table of row addresses.
constexpr std::uint64_t byte_ring_stride = gaussian_max_tile_columns + 16;
// Reaches up to which the 8-bit blur sums its columns fused; the ring holds 2·(2·reach + 8) rows.
constexpr std::uint64_t max_fused_reach = 16;

// The exact column sum of output row q of a window, rounded to a byte.
std::uint8_t exact_column_byte(const float* window, std::uint64_t q, std::uint64_t x, const float* ky,
                               std::uint64_t ny) {
  constexpr std::uint64_t s = byte_ring_stride;
  const float* c = window + (ny - 1 + q) * s + x;
  float o = ky[0] * c[0];
  for (std::uint64_t j = 1; j < ny; ++j) o = (c[-static_cast<std::ptrdiff_t>(j * s)] + c[j * s]) * ky[j] + o;
  std::uint8_t b;
  round_row(&o, &b, 1);
  return b;
}

// trunc(g·scale + offset) in each lane.
__attribute__((target("avx2,fma"), always_inline)) inline __m256i truncated_bound(__m256 g, __m256 scale,
                                                                                  __m256 offset) {
  return _mm256_cvttps_epi32(_mm256_fmadd_ps(g, scale, offset));
}

// Output rows y … y + Q − 1 of a tile (Q a multiple of four) from its window (source rows y − R …
// y + Q − 1 + R, byte_ring_stride floats apart): `weights` holds each ky[j] eight times, `out` is row y at
// the tile's first column. The taps are unrolled for each reach R, so that every load is a fixed offset from
// one address; with eight rows at a time each source vector loaded serves more sums.
template <std::uint64_t R, std::uint64_t Q>
__attribute__((target("avx2,fma"))) void gaussian_byte_column_rows_avx2(
    const float* window, std::uint8_t* out, std::uint64_t out_stride, std::uint64_t n, const float* weights,
    const float* ky, const ByteRounding& rounding) {
  static_assert(Q % 4 == 0);
  constexpr std::uint64_t s = byte_ring_stride, ny = R + 1;
  const __m256 low_scale = _mm256_set1_ps(rounding.low_scale),
               low_offset = _mm256_set1_ps(rounding.low_offset);
  const __m256 high_scale = _mm256_set1_ps(rounding.high_scale),
               high_offset = _mm256_set1_ps(rounding.high_offset);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::uint64_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const float* c = window + R * s + x;
    const __m256 k0 = _mm256_load_ps(weights);
    __m256 a[Q];
#pragma GCC unroll 8
    for (std::uint64_t q = 0; q < Q; ++q) a[q] = _mm256_mul_ps(_mm256_load_ps(c + q * s), k0);
#pragma GCC unroll 16
    for (std::uint64_t j = 1; j <= R; ++j) {
      const float* up = c - j * s;
      const float* down = c + j * s;
      const __m256 k = _mm256_load_ps(weights + 8 * j);
#pragma GCC unroll 8
      for (std::uint64_t q = 0; q < Q; ++q)
        a[q] =
            _mm256_fmadd_ps(_mm256_add_ps(_mm256_load_ps(up + q * s), _mm256_load_ps(down + q * s)), k, a[q]);
    }
#pragma GCC unroll 2
    for (std::uint64_t g = 0; g < Q; g += 4) {
      const __m256i t0 = truncated_bound(a[g], high_scale, high_offset),
                    t1 = truncated_bound(a[g + 1], high_scale, high_offset),
                    t2 = truncated_bound(a[g + 2], high_scale, high_offset),
                    t3 = truncated_bound(a[g + 3], high_scale, high_offset);
      const __m256i same = _mm256_and_si256(
          _mm256_and_si256(_mm256_cmpeq_epi32(t0, truncated_bound(a[g], low_scale, low_offset)),
                           _mm256_cmpeq_epi32(t1, truncated_bound(a[g + 1], low_scale, low_offset))),
          _mm256_and_si256(_mm256_cmpeq_epi32(t2, truncated_bound(a[g + 2], low_scale, low_offset)),
                           _mm256_cmpeq_epi32(t3, truncated_bound(a[g + 3], low_scale, low_offset))));
      // The lanes lie in 0..256, so the saturating packs clamp to 255; they work within 128-bit halves, and
      // the permutation leaves the eight bytes of each row in one 64-bit piece.
      const __m256i rows = _mm256_permutevar8x32_epi32(
          _mm256_packus_epi16(_mm256_packus_epi32(t0, t1), _mm256_packus_epi32(t2, t3)), order);
      const __m128i first = _mm256_castsi256_si128(rows), second = _mm256_extracti128_si256(rows, 1);
      std::uint8_t* o = out + g * out_stride + x;
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o), first);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + out_stride), _mm_unpackhi_epi64(first, first));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 2 * out_stride), second);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 3 * out_stride), _mm_unpackhi_epi64(second, second));
      if (const auto near = static_cast<std::uint32_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(same)) & 0xff);
          __builtin_expect(near != 0, 0)) {
        // Some lane of some row lies near a half: those rows are summed again the exact way.
        const __m256i t[4] = {t0, t1, t2, t3};
        for (std::uint64_t q = 0; q < 4; ++q) {
          const auto row_near =
              static_cast<std::uint32_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(
                                             t[q], truncated_bound(a[g + q], low_scale, low_offset)))) &
                                         0xff);
          for (std::uint32_t m = row_near; m != 0; m &= m - 1) {
            const auto lane = static_cast<std::uint64_t>(__builtin_ctz(m));
            o[q * out_stride + lane] = exact_column_byte(window, g + q, x + lane, ky, ny);
          }
        }
      }
    }
  }
  for (; x < n; ++x)
    for (std::uint64_t q = 0; q < Q; ++q) out[q * out_stride + x] = exact_column_byte(window, q, x, ky, ny);
}

using ByteColumnRows = void(const float*, std::uint8_t*, std::uint64_t, std::uint64_t, const float*,
                            const float*, const ByteRounding&);
template <std::uint64_t Q, std::uint64_t... R>
constexpr std::array<ByteColumnRows*, sizeof...(R)> byte_column_kernels(
    std::integer_sequence<std::uint64_t, R...>) {
  return {gaussian_byte_column_rows_avx2<R + 1, Q>...};
}
// The kernels of each reach 1 … max_fused_reach, at index reach − 1, for four and eight rows at a time.
constexpr auto byte_column_quad =
    byte_column_kernels<4>(std::make_integer_sequence<std::uint64_t, max_fused_reach>{});
constexpr auto byte_column_octo =
    byte_column_kernels<8>(std::make_integer_sequence<std::uint64_t, max_fused_reach>{});

// The first 32-byte boundary in storage with seven floats to spare.
float* aligned_floats(float* storage) {
  return storage + (-(reinterpret_cast<std::uintptr_t>(storage) / sizeof(float)) & 7);
}

bool fused_byte_columns() noexcept {
  static const bool has_fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") != 0;
  }();
  // Where AVX-512 runs, its exact sixteen-lane passes stay.
  return has_fma && core::avx2_kernels() && !core::avx512_kernels();
}

// The 8-bit blur into `out` (w × h, rows contiguous) with the tiles and strips of `gaussian_rows` and its
// `load`. The ring holds each horizontal row twice, in slot v mod P and P slots on (P = 2·reach + 8), so
// that the window of any eight output rows is P consecutive slots (and that of four, the first 2·reach + 4
// of them); source rows above and below the plane are the edge rows, computed into their own slots when
// the window reaches them.
template <class Load>
void gaussian_byte_rows(std::uint8_t* out, std::uint64_t w, std::uint64_t h, std::span<const float> kx,
                        std::span<const float> ky, Load&& load) {
  constexpr std::uint64_t s = byte_ring_stride;
  const std::uint64_t nx = kx.size(), ny = ky.size(), reach = ny - 1, period = 2 * reach + 8;
  const std::uint64_t cw = std::min(gaussian_max_tile_columns, w);
  const GaussianTiles tiles(w, h, cw, reach);
  const GaussianPasses passes = gaussian_passes();
  const ByteRounding rounding = byte_rounding(ny);
  ByteColumnRows* const column_quad = byte_column_quad[reach - 1];
  ByteColumnRows* const column_octo = byte_column_octo[reach - 1];
  std::vector<float> weight_storage(8 * ny + 8);
  float* const weights = aligned_floats(weight_storage.data());
  for (std::uint64_t j = 0; j < ny; ++j) std::fill_n(weights + 8 * j, 8, ky[j]);
  core::for_ranges(0, tiles.count, 1, [&](core::IndexRange r) {
    std::vector<float> own_line, own_ring, own_acc;
    float* line = scratch(own_line, cw + 2 * (nx - 1), 0);
    // Vector loads of the ring need 32-byte alignment: one vector of slack.
    float* const ring = aligned_floats(scratch(own_ring, 2 * period * s + 8, 1));
    float* acc = scratch(own_acc, cw, 2);
    std::vector<const float*> up(ny), dn(ny);
    for (std::uint64_t tile = r.begin(); tile < r.end(); ++tile) {
      const GaussianTile t(tiles, tile, nx, line);
      const std::uint64_t y0 = t.y0, y1 = t.y1, x0 = t.x0, n = t.n;
      const auto p = static_cast<std::int64_t>(period);
      const auto slot = [&](std::int64_t v) {
        return ring + static_cast<std::uint64_t>((v % p + p) % p) * s;
      };
      const auto horizontal = [&](std::int64_t v) {
        load(static_cast<std::uint64_t>(std::clamp<std::int64_t>(v, 0, static_cast<std::int64_t>(h) - 1)),
             t.lo, t.hi - t.lo, t.loaded);
        t.extend();
        float* const dst = slot(v);
        gaussian_row_pass_twice_avx2(line + (nx - 1), dst, dst + period * s, n, kx.data(), nx);
      };
      auto next =
          static_cast<std::int64_t>(y0) - static_cast<std::int64_t>(reach);  // the next row to compute
      const auto compute_to = [&](std::uint64_t last) {
        for (; next <= static_cast<std::int64_t>(last); ++next) horizontal(next);
      };
      std::uint64_t y = y0;
      // Eight rows at a time, then four, with the fused kernel of that many rows.
      for (const auto& [rows, kernel] :
           {std::pair{std::uint64_t{8}, column_octo}, std::pair{std::uint64_t{4}, column_quad}}) {
        for (; y + rows <= y1; y += rows) {
          compute_to(y + rows - 1 + reach);
          kernel(slot(static_cast<std::int64_t>(y) - static_cast<std::int64_t>(reach)), out + y * w + x0, w,
                 n, weights, ky.data(), rounding);
        }
      }
      for (; y < y1; ++y) {
        compute_to(y + reach);
        const auto v = static_cast<std::int64_t>(y);
        for (std::uint64_t j = 1; j < ny; ++j) {
          up[j] = slot(v - static_cast<std::int64_t>(j));
          dn[j] = slot(v + static_cast<std::int64_t>(j));
        }
        passes.column(slot(v), up.data(), dn.data(), acc, n, ky.data(), ny);
        round_row(acc, out + y * w + x0, n);
      }
    }
  });
}

double clamped_sigma(double sigma) { return sigma >= 0.01 ? sigma : 0.01; }  // NaN gives 0.01

}  // namespace

std::vector<float> make_gaussian_kernel(std::uint64_t length, double sigma, double accuracy) {
  const double s = clamped_sigma(sigma);
  const std::uint64_t line = std::max<std::uint64_t>(length, 50);
  const auto ceiling =
      core::saturate_cast<std::uint64_t>(std::ceil(std::sqrt(-2.0 * std::log(accuracy)) * s));
  const std::uint64_t n = ceiling == std::numeric_limits<std::uint64_t>::max() ? ceiling : ceiling + 1;
  const std::uint64_t count = std::min(n, line);
  std::vector<float> k(count);
  for (std::uint64_t i = 0; i < count; ++i)
    k[i] = static_cast<float>(std::exp(static_cast<double>(i * i) * -0.5 / s / s));
  if (n < line && n > 3) {
    // Past the point where the weights bend most steeply, replace them by a parabola reaching 0 at n.
    double slope = std::numeric_limits<double>::max();
    std::uint64_t r = n;
    while (r > n / 2) {
      --r;
      const double a = std::sqrt(static_cast<double>(k[r])) / static_cast<double>(n - r);
      if (a < slope)
        slope = a;
      else
        break;
    }
    for (std::uint64_t j = r + 2; j < n; ++j) {
      const auto d = static_cast<double>(n - j);
      k[j] = static_cast<float>(d * d * (slope * slope));
    }
  }
  double sum;
  if (n < line) {
    double tail = 0;
    for (std::uint64_t i = 1; i < count; ++i) tail += k[i];
    sum = static_cast<double>(k[0]) + 2.0 * tail;
  } else {
    sum = s * 2.5066282746310002;  // the cut kernel keeps the full Gaussian's normalization
  }
  for (float& v : k) v = static_cast<float>(static_cast<double>(v) / sum);
  return k;
}

std::vector<float> gaussian_blur(std::span<const float> data, std::uint64_t width, std::uint64_t height,
                                 double sigma, double accuracy) {
  std::vector<float> out(width * height);
  if (width == 0 || height == 0) return out;
  const double s = clamped_sigma(sigma);
  const std::vector<float> kx = make_gaussian_kernel(width, s, accuracy);
  const std::vector<float> ky = make_gaussian_kernel(height, s, accuracy);
  gaussian_rows(
      width, height, kx, ky,
      [&](std::uint64_t y, std::uint64_t x, std::uint64_t n, float* dst) {
        std::copy_n(data.data() + y * width + x, n, dst);
      },
      [&](std::uint64_t y, std::uint64_t x0, std::uint64_t n, const float* values) {
        std::copy_n(values, n, out.data() + y * width + x0);
      });
  return out;
}

namespace detail {

template <class T>
void gaussian_plane(const T* src, T* out, std::uint64_t w, std::uint64_t h, double sigma, double accuracy) {
  constexpr bool is_float = std::is_same_v<T, float>;
  const double s = clamped_sigma(sigma);
  const auto kx = make_gaussian_kernel(w, s, accuracy);
  const auto ky = make_gaussian_kernel(h, s, accuracy);
  const auto load = [&](std::uint64_t y, std::uint64_t x, std::uint64_t n, float* dst) {
    const T* row = src + y * w + x;
    // A tile reads a short run of each row, one row after another, which the processor's own
    // prefetching follows late: the run eight rows below is asked for ahead (a hint only).
    if (y + gaussian_prefetch_rows < h) {
      const auto* ahead = reinterpret_cast<const char*>(row + gaussian_prefetch_rows * w);
      for (std::uint64_t b = 0; b < n * sizeof(T); b += 64) __builtin_prefetch(ahead + b);
    }
    if constexpr (is_float)
      std::copy_n(row, n, dst);
    else
      widen_row(row, dst, n);
  };
  if constexpr (std::is_same_v<T, std::uint8_t>)
    if (ky.size() >= 2 && ky.size() <= max_fused_reach + 1 && fused_byte_columns())
      return gaussian_byte_rows(out, w, h, kx, ky, load);
  gaussian_rows(w, h, kx, ky, load,
                [&](std::uint64_t y, std::uint64_t x0, std::uint64_t n, const float* values) {
                  if constexpr (is_float)
                    std::copy_n(values, n, out + y * w + x0);
                  else
                    round_row(values, out + y * w + x0, n);
                });
}

template void gaussian_plane(const std::uint8_t*, std::uint8_t*, std::uint64_t, std::uint64_t, double,
                             double);
template void gaussian_plane(const std::uint16_t*, std::uint16_t*, std::uint64_t, std::uint64_t, double,
                             double);
template void gaussian_plane(const float*, float*, std::uint64_t, std::uint64_t, double, double);

}  // namespace detail

}  // namespace ij::ops
