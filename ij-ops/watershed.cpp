#include "ij-ops/watershed.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>

#include "ij-core/parallel_chunks.hpp"

namespace ij::ops {
namespace {

constexpr double foreground_seed = 1e20;
constexpr std::uint32_t no_peak = 0xFFFFFFFFu;

// (dx, dy) of the eight neighbours, in the order every step of the separation visits them.
constexpr int neighbour_dx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int neighbour_dy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

// The lower envelope with caller-owned scratch: `v` of n positions, `z` of n + 1 boundaries.
void envelope_transform(const double* f, double* out, std::size_t n, std::uint64_t* v, double* z) {
  if (n == 0) return;
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::size_t k = 0;
  v[0] = 0;
  z[0] = -inf;
  z[1] = inf;
  for (std::size_t q = 1; q < n; ++q) {
    const double qd = static_cast<double>(q);
    double s = 0.0;
    for (;;) {
      const double vk = static_cast<double>(v[k]);
      s = ((f[q] + qd * qd) - (f[v[k]] + vk * vk)) / (2.0 * qd - 2.0 * vk);
      if (z[k] < s) break;
      --k;  // z[0] is −∞, so this stops at the first parabola
    }
    ++k;
    v[k] = q;
    z[k] = s;
    z[k + 1] = inf;
  }
  k = 0;
  for (std::size_t q = 0; q < n; ++q) {
    const double qd = static_cast<double>(q);
    while (z[k + 1] < qd) ++k;
    const double d = qd - static_cast<double>(v[k]);
    out[q] = d * d + f[v[k]];
  }
}

// The column distance of a pixel whose column has no background.
constexpr std::uint32_t none = 1u << 30;
using ColumnWord = std::uint32_t __attribute__((may_alias));  // read and written over the floats
static_assert(sizeof(ColumnWord) == sizeof(float));

// The longest side whose row envelopes run in 64-bit integers: numerators below 2^41, denominators below
// 2^21, so every cross product stays below 2^62.
constexpr std::uint64_t integer_envelope_side = std::uint64_t{1} << 20;

// One row of the lower envelope over the row's column distances `g` (columns without background take no
// part), written as distances into `o`, which may be the same storage as `g`. The boundary between
// parabolas is kept as the fraction zn / zd (zd > 0), so comparisons cross-multiply instead of dividing.
// Scratch: `f` and `v` of n, `zn` and `zd` of n + 1.
void integer_envelope_row(const ColumnWord* g, float* o, std::uint64_t n, std::int64_t* f, std::uint32_t* v,
                          std::int64_t* zn, std::int64_t* zd) {
  std::int64_t k = -1;
  for (std::uint64_t q = 0; q < n; ++q) {
    if (g[q] >= none) continue;
    const auto qi = static_cast<std::int64_t>(q);
    const std::int64_t fq = std::int64_t{g[q]} * g[q] + qi * qi;  // f(q) + q², kept per parabola
    f[q] = fq;
    std::int64_t num = 0, den = 1;
    while (k >= 0) {
      const auto vk = static_cast<std::int64_t>(v[k]);
      num = fq - f[vk];
      den = 2 * (qi - vk);
      // Drop the last parabola while the new one starts at or before it does.
      if (k > 0 && num * zd[k] <= zn[k] * den) {
        --k;
        continue;
      }
      break;
    }
    ++k;
    v[k] = static_cast<std::uint32_t>(q);
    if (k > 0) {
      zn[k] = num;
      zd[k] = den;
    }
  }
  // A row of columns without background: the columns never see it (some column has background), so it
  // keeps the seed distance.
  if (k < 0) {
    for (std::uint64_t q = 0; q < n; ++q) o[q] = no_background_distance;
    return;
  }
  const std::int64_t last = k;
  k = 0;
  for (std::uint64_t q = 0; q < n; ++q) {
    const auto qi = static_cast<std::int64_t>(q);
    while (k < last && zn[k + 1] < qi * zd[k + 1]) ++k;
    const auto vk = static_cast<std::int64_t>(v[k]);
    const std::int64_t d = (qi - vk) * (qi - vk) + (f[vk] - vk * vk);
    o[q] = d < (std::int64_t{1} << 24) ? std::sqrt(static_cast<float>(d))
                                       : static_cast<float>(std::sqrt(static_cast<double>(d)));
  }
}

// Visits the neighbours of pixel i = y·width + x inside the plane, in the fixed order.
template <class F>
void for_each_neighbour(std::uint64_t i, std::uint64_t width, std::uint64_t height, F&& f) {
  const std::uint64_t x = i % width, y = i / width;
  for (int k = 0; k < 8; ++k) {
    if ((neighbour_dx[k] < 0 && x == 0) || (neighbour_dx[k] > 0 && x + 1 == width) ||
        (neighbour_dy[k] < 0 && y == 0) || (neighbour_dy[k] > 0 && y + 1 == height))
      continue;
    const std::uint64_t q =
        (y + static_cast<std::uint64_t>(static_cast<std::int64_t>(neighbour_dy[k]))) * width + x +
        static_cast<std::uint64_t>(static_cast<std::int64_t>(neighbour_dx[k]));
    if (f(q)) return;
  }
}

}  // namespace

void distance_transform_1d(std::span<const double> f, std::span<double> out) {
  std::vector<std::uint64_t> v(f.size());
  std::vector<double> z(f.size() + 1);
  envelope_transform(f.data(), out.data(), f.size(), v.data(), z.data());
}

core::Samples<float> euclidean_distance_map(std::span<const std::uint8_t> mask, std::uint64_t width,
                                            std::uint64_t height) {
  const std::uint64_t n = width * height;
  // Left unset: every sample is written below, on the pool, so its pages are first touched there too.
  core::Samples<float> out(n);
  if (n == 0) return out;
  if (std::find(mask.begin(), mask.end(), std::uint8_t{0}) == mask.end()) {
    std::fill(out.begin(), out.end(), no_background_distance);
    return out;
  }

  // Columns: the distance to the nearest background pixel of the same column, by a scan down and a scan
  // up (whole rows at a time, along memory). This is exactly what the squared transform gives a column
  // of 0 and 1e20 seeds; a column without background keeps the seed, which the rows never choose because
  // some column has background. The column distances are kept in the output's own storage (a 32-bit word
  // per pixel either way), so the map touches no second plane-sized buffer.
  auto* const column = reinterpret_cast<ColumnWord*>(out.data());
  // Narrow enough blocks that a 4096-wide plane gives every core several.
  constexpr std::uint64_t column_block = 256;
  core::for_ranges(0, (width + column_block - 1) / column_block, 1, [&](core::IndexRange blocks) {
    for (std::uint64_t b = blocks.begin(); b != blocks.end(); ++b) {
      const std::uint64_t x0 = b * column_block, x1 = std::min(width, x0 + column_block);
      for (std::uint64_t x = x0; x < x1; ++x) column[x] = mask[x] ? none : 0;
      for (std::uint64_t y = 1; y < height; ++y) {
        const std::uint8_t* m = mask.data() + y * width;
        ColumnWord* g = column + y * width;
        const ColumnWord* above = g - width;
        for (std::uint64_t x = x0; x < x1; ++x) g[x] = m[x] ? std::min(above[x] + 1, none) : 0;
      }
      for (std::uint64_t y = height - 1; y-- > 0;) {
        ColumnWord* g = column + y * width;
        const ColumnWord* below = g + width;
        for (std::uint64_t x = x0; x < x1; ++x) g[x] = std::min(g[x], below[x] + 1);
      }
    }
  });

  // Rows: the exact transform of the squared column distances, then the square root, written over the
  // row's column distances once they have been read. Every value of the transform is an integer, so on
  // planes whose sums and cross products stay inside 64 bits the envelope runs in integers without a
  // division, and the square root of a value below 2^24 (exact in float) is taken in float: the double
  // root rounded to float is that same value.
  if (std::max(width, height) <= integer_envelope_side) {
    core::for_ranges(0, height, 8, [&](core::IndexRange rows) {
      std::vector<std::int64_t> f(width), zn(width + 1), zd(width + 1);
      std::vector<std::uint32_t> v(width);
      for (std::uint64_t y = rows.begin(); y != rows.end(); ++y)
        integer_envelope_row(column + y * width, out.data() + y * width, width, f.data(), v.data(), zn.data(),
                             zd.data());
    });
    return out;
  }
  core::for_ranges(0, height, 16, [&](core::IndexRange rows) {
    std::vector<double> f(width), d(width), z(width + 1);
    std::vector<std::uint64_t> v(width);
    for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
      const ColumnWord* g = column + y * width;
      for (std::uint64_t x = 0; x < width; ++x) {
        const auto gd = static_cast<double>(g[x]);
        f[x] = g[x] >= none ? foreground_seed : gd * gd;
      }
      envelope_transform(f.data(), d.data(), width, v.data(), z.data());
      float* o = out.data() + y * width;
      for (std::uint64_t x = 0; x < width; ++x)
        o[x] = d[x] >= foreground_seed ? no_background_distance : static_cast<float>(std::sqrt(d[x]));
    }
  });
  return out;
}

std::vector<float> watershed_height_map(std::span<const float> distance, std::uint64_t width,
                                        std::uint64_t height) {
  std::vector<float> out(distance.begin(), distance.end());
  if (width < 3 || height < 3) return out;
  const auto w = static_cast<std::int64_t>(width);
  // Vertical, upper-right/lower-left, horizontal, upper-left/lower-right.
  const std::int64_t offset[4] = {w, w - 1, 1, w + 1};
  constexpr float step[4] = {1.0f, 1.4142135f, 1.0f, 1.4142135f};
  core::for_ranges(1, height - 1, 1, [&](core::IndexRange rows) {
    for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
      for (std::uint64_t x = 1; x + 1 < width; ++x) {
        const auto i = static_cast<std::int64_t>(y * width + x);
        const float v = distance[static_cast<std::size_t>(i)];
        if (v == 0.0f) continue;
        float t = v + 0.70710677f;
        bool ridge = false;
        for (int k = 0; k < 4; ++k) {
          const float a = distance[static_cast<std::size_t>(i - offset[k])];
          const float b = distance[static_cast<std::size_t>(i + offset[k])];
          float h = 0.0f;
          if (v >= a && v >= b) {
            ridge = true;
            h = (a + b) * 0.5f;
          } else {
            h = std::min(a, b);
          }
          t = std::min(t, h + step[k]);
        }
        if (ridge) out[static_cast<std::size_t>(i)] = t;
      }
    }
  });
  return out;
}

std::vector<std::uint64_t> find_distance_maxima(std::span<const float> distance, std::uint64_t width,
                                                std::uint64_t height) {
  std::vector<std::uint64_t> maxima;
  for (std::uint64_t i = 0; i < width * height; ++i) {
    const float v = distance[i];
    if (!(v > 0.0f)) continue;
    bool highest = true;
    for_each_neighbour(i, width, height, [&](std::uint64_t q) {
      highest = distance[q] <= v;
      return !highest;
    });
    if (highest) maxima.push_back(i);
  }
  return maxima;
}

void watershed_split(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t height) {
  const std::uint64_t n = width * height;
  // Pixel indices and region numbers travel in 31 bits (planes stop at 256 MiB); larger masks are left
  // as they are.
  if (n == 0 || n >= 0x7FFFFFFFu) return;
  const core::Samples<float> dist = euclidean_distance_map(mask, width, height);
  const std::vector<float> heights = watershed_height_map(dist, width, height);
  std::vector<std::uint64_t> candidates = find_distance_maxima(dist, width, height);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return dist[a] > dist[b]; });

  // Peaks: a candidate floods its plateau (heights within −0.5 … +0.7778175 of the running height) and is
  // rejected when the flood reaches a higher point or an accepted peak's plateau.
  std::vector<std::uint32_t> status(n, 0), stamp(n, 0);
  std::vector<std::vector<std::uint64_t>> regions;
  std::vector<std::uint64_t> list;  // the flood's pixels in order; also its first-in-first-out queue
  std::uint32_t visit = 0;
  for (const std::uint64_t cand : candidates) {
    ++visit;
    if (status[cand] != 0) continue;
    float level = heights[cand];
    list.assign(1, cand);
    stamp[cand] = visit;
    bool rejected = false;
    for (std::size_t head = 0; head < list.size() && !rejected; ++head) {
      for_each_neighbour(list[head], width, height, [&](std::uint64_t q) {
        if (stamp[q] == visit || dist[q] == 0.0f) return false;
        if (status[q] != 0 && status[q] != no_peak) return rejected = true;
        const float hq = heights[q];
        if (hq > level + 0.7778175f) return rejected = true;
        // Too low now stays too low, because the level only rises: stamping it saves looking again.
        stamp[q] = visit;
        if (hq < level - 0.5f) return false;
        list.push_back(q);
        level = std::max(level, hq);
        return false;
      });
    }
    if (rejected) {
      for (const std::uint64_t p : list)
        if (status[p] == 0) status[p] = no_peak;
      continue;
    }
    const auto number = static_cast<std::uint32_t>(regions.size() + 1);
    float top = 0.0f;
    for (const std::uint64_t p : list) {
      status[p] = number;
      top = std::max(top, dist[p]);
    }
    std::vector<std::uint64_t>& region = regions.emplace_back();
    for (const std::uint64_t p : list)
      if (dist[p] == top) region.push_back(p);
  }
  if (regions.size() < 2) return;

  // Flooding from the peaks, highest distance first (ties: lower index first); where two labels meet
  // the pixel becomes a line. The flood jumps across the plane in distance order, so each pixel's
  // distance, label and queued flag share one cell: one cache line serves a whole neighbourhood row.
  // Foreground is distance > 0; a line pixel is queued already, so clearing its mask byte changes no test.
  struct Cell {
    float distance;
    std::uint32_t label;  // bit 31: queued; 0 unlabelled, `cell_line` a line, else the region number
  };
  constexpr std::uint32_t queued_bit = 0x80000000u, cell_line = 0x7FFFFFFFu;
  const auto cells = std::make_unique_for_overwrite<Cell[]>(n);
  core::for_ranges(0, n, 1 << 16, [&](core::IndexRange r) {
    for (std::uint64_t i = r.begin(); i != r.end(); ++i) cells[i] = {dist[i], 0};
  });
  {
    std::vector<std::uint32_t>().swap(stamp);
    std::vector<std::uint32_t>().swap(status);
  }

  // Heap entries pack the distance's bits (positive floats order as their bits) above the complement of
  // the index, so one integer comparison takes the larger distance first and then the smaller index.
  auto key = [](float d, std::uint64_t i) {
    return (std::uint64_t{std::bit_cast<std::uint32_t>(d)} << 32) |
           (0xFFFFFFFFu - static_cast<std::uint32_t>(i));
  };
  std::priority_queue<std::uint64_t> heap;
  auto push_neighbours = [&](std::uint64_t p) {
    for_each_neighbour(p, width, height, [&](std::uint64_t q) {
      Cell& c = cells[q];
      if (c.distance > 0.0f && !(c.label & queued_bit)) {
        c.label |= queued_bit;
        heap.push(key(c.distance, q));
      }
      return false;
    });
  };
  for (std::size_t r = 0; r < regions.size(); ++r)
    for (const std::uint64_t p : regions[r]) cells[p].label = static_cast<std::uint32_t>(r + 1) | queued_bit;
  for (const auto& region : regions)
    for (const std::uint64_t p : region) push_neighbours(p);
  while (!heap.empty()) {
    const std::uint64_t p = 0xFFFFFFFFu - (heap.top() & 0xFFFFFFFFu);
    heap.pop();
    std::uint32_t found = 0;
    bool meet = false;
    for_each_neighbour(p, width, height, [&](std::uint64_t q) {
      const std::uint32_t l = cells[q].label & ~queued_bit;
      if (l == 0 || l == cell_line) return false;
      if (found == 0)
        found = l;
      else if (l != found)
        meet = true;
      return meet;
    });
    if (found != 0 && !meet) {
      cells[p].label = found | queued_bit;
      push_neighbours(p);
    } else {
      cells[p].label = cell_line | queued_bit;
      mask[p] = 0;
    }
  }
}

}  // namespace ij::ops
