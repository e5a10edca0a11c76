#include "ij-core/selection.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <utility>

#include "ij-core/numeric.hpp"
#include "ij-core/overloaded.hpp"

namespace ij::core {
namespace {

// Rows per task of the rasterising loops: enough work to pay for a task, small enough to balance.
constexpr std::size_t rows_per_task = 16;

RoiMask empty_mask_over(const SelRect& r) {
  RoiMask m;
  m.x = r.x;
  m.y = r.y;
  m.width = r.w;
  m.height = r.h;
  m.data.assign(r.w * r.h, 0);
  return m;
}

// The column range [first, end) of a row as doubles, clipped to [left, right) and converted; empty when
// the range is empty or not a number.
std::pair<std::uint64_t, std::uint64_t> clipped_columns(double first, double end, std::uint64_t left,
                                                        std::uint64_t right) {
  if (std::isnan(first) || std::isnan(end)) return {0, 0};
  const double lo = std::max(first, double(left));
  const double hi = std::min(end, double(right));
  if (!(hi > lo)) return {0, 0};
  return {saturate_cast<std::uint64_t>(lo), std::min(saturate_cast<std::uint64_t>(hi), right)};
}

void fill_oval(const SelRect& oval, RoiMask& m) {
  const double rx = double(oval.w) / 2.0, ry = double(oval.h) / 2.0;
  const double cx = double(oval.x) + rx, cy = double(oval.y) + ry;
  const std::uint64_t left = m.x, right = m.x + m.width;
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, m.height, rows_per_task), [&](const auto& rows) {
    for (std::uint64_t r = rows.begin(); r != rows.end(); ++r) {
      const double v = (double(m.y + r) + 0.5 - cy) / ry;
      if (!(std::fabs(v) <= 1.0)) continue;
      const double half = rx * std::sqrt(1.0 - v * v);
      const double first = std::ceil(cx - half - 0.5);
      const double end = std::max(std::ceil(cx + half + 1e-9 - 0.5), 0.0);
      const auto [lo, hi] = clipped_columns(first, end, left, right);
      if (hi > lo)
        std::fill(m.data.begin() + (r * m.width + lo - left), m.data.begin() + (r * m.width + hi - left), 1);
    }
  });
}

// Even-odd scan-line fill over all contours together: overlaps cancel and inner contours make holes.
// An edge can cross only the row centres between its end points, so every chunk of rows is handed the
// edges that can reach it; testing every edge on every row would cost rows × edges, which for a traced
// selection of a large plane runs into minutes.
void fill_contours(std::span<const std::vector<RoiPoint>> contours, RoiMask& m) {
  const std::uint64_t left = m.x, right = m.x + m.width;
  const std::uint64_t chunks = (m.height + rows_per_task - 1) / rows_per_task;
  if (chunks == 0) return;
  struct Segment {
    RoiPoint a, b;
    std::uint64_t first_chunk, last_chunk;
  };
  std::vector<Segment> segments;
  for (const auto& c : contours) {
    for (std::size_t k = 0; k < c.size(); ++k) {
      const RoiPoint& a = c[k];
      const RoiPoint& b = c[(k + 1) % c.size()];
      if (a.y == b.y) continue;  // horizontal edges never cross
      if (!std::isfinite(a.y) || !std::isfinite(b.y)) {
        segments.push_back({a, b, 0, chunks - 1});
        continue;
      }
      // Rows j with lo < j + 0.5 <= hi lie within [floor(lo) - 1, floor(hi)].
      const double first = std::floor(std::min(a.y, b.y)) - 1.0 - double(m.y);
      const double last = std::floor(std::max(a.y, b.y)) - double(m.y);
      if (last < 0.0 || first > double(m.height - 1)) continue;
      const auto first_row = first > 0.0 ? saturate_cast<std::uint64_t>(first) : 0;
      const auto last_row = std::min(saturate_cast<std::uint64_t>(last), m.height - 1);
      segments.push_back({a, b, first_row / rows_per_task, last_row / rows_per_task});
    }
  }
  // The segments of each chunk, in the order added.
  std::vector<std::uint64_t> offsets(chunks + 1, 0);
  for (const Segment& s : segments)
    for (std::uint64_t k = s.first_chunk; k <= s.last_chunk; ++k) ++offsets[k + 1];
  for (std::uint64_t k = 0; k < chunks; ++k) offsets[k + 1] += offsets[k];
  std::vector<std::size_t> bucket(offsets[chunks]);
  {
    std::vector<std::uint64_t> next(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < segments.size(); ++i)
      for (std::uint64_t k = segments[i].first_chunk; k <= segments[i].last_chunk; ++k) bucket[next[k]++] = i;
  }
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const auto& range) {
    std::vector<double> crossings;
    for (std::uint64_t chunk = range.begin(); chunk != range.end(); ++chunk) {
      const std::uint64_t row_end = std::min(m.height, (chunk + 1) * rows_per_task);
      for (std::uint64_t r = chunk * rows_per_task; r < row_end; ++r) {
        const double yc = double(m.y + r) + 0.5;
        crossings.clear();
        for (std::uint64_t e = offsets[chunk]; e < offsets[chunk + 1]; ++e) {
          const RoiPoint& a = segments[bucket[e]].a;
          const RoiPoint& b = segments[bucket[e]].b;
          // A vertex exactly on the row centre counts as below it.
          if ((a.y >= yc) != (b.y >= yc)) crossings.push_back(a.x + (b.x - a.x) * (yc - a.y) / (b.y - a.y));
        }
        std::sort(crossings.begin(), crossings.end(),
                  [](double p, double q) { return total_order_less(p, q); });
        for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
          const auto [lo, hi] = clipped_columns(std::floor(crossings[k] + 0.5),
                                                std::floor(crossings[k + 1] + 0.5), left, right);
          if (hi > lo)
            std::fill(m.data.begin() + (r * m.width + lo - left), m.data.begin() + (r * m.width + hi - left),
                      1);
        }
      }
    }
  });
}

bool is_empty(const std::optional<RoiMask>& m) { return !m || m->width == 0 || m->height == 0; }

// One unit edge of the boundary graph, from a pixel corner to a neighbouring one.
struct Edge {
  std::uint64_t sx, sy, ex, ey;
};

// Walks start at the smallest vertex: top row first, then leftmost.
bool vertex_less(std::uint64_t ax, std::uint64_t ay, std::uint64_t bx, std::uint64_t by) {
  return ay != by ? ay < by : ax < bx;
}

}  // namespace

RoiMask RoiMask::full(std::uint64_t width, std::uint64_t height) {
  RoiMask m;
  m.width = width;
  m.height = height;
  m.data.assign(width * height, 1);
  return m;
}

std::uint64_t RoiMask::count() const noexcept {
  return static_cast<std::uint64_t>(
      std::count_if(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; }));
}

std::optional<RoiMask> to_mask(const RoiShape& shape, std::uint64_t width, std::uint64_t height) {
  if (std::holds_alternative<RoiShape::Line>(shape.value) ||
      std::holds_alternative<RoiShape::Points>(shape.value))
    return std::nullopt;
  const std::optional<SelRect> r = shape.pixel_bounds(width, height);
  if (!r) {
    if (std::holds_alternative<RoiShape::Compound>(shape.value)) return RoiMask{};
    return std::nullopt;
  }
  RoiMask m = empty_mask_over(*r);
  std::visit(Overloaded{
                 [&](const RoiShape::Rect&) { std::fill(m.data.begin(), m.data.end(), 1); },
                 [&](const RoiShape::Oval& s) { fill_oval(s.rect, m); },
                 [&](const RoiShape::Polygon& s) { fill_contours(std::span(&s.points, 1), m); },
                 [&](const RoiShape::Compound& s) { fill_contours(s.contours, m); },
                 [](const RoiShape::Line&) {},
                 [](const RoiShape::Points&) {},
             },
             shape.value);
  return m;
}

RoiShape combine_rois(const RoiShape& first, const RoiShape& second, SelectionMode mode, std::uint64_t width,
                      std::uint64_t height) {
  if (mode == SelectionMode::Replace) return second;
  std::optional<RoiMask> a = to_mask(first, width, height);
  std::optional<RoiMask> b = to_mask(second, width, height);
  if (is_empty(a)) a.reset();
  if (is_empty(b)) b.reset();
  if (!a && !b) return RoiShape{RoiShape::Compound{}};

  // The working rectangle holds both masks' rectangles.
  std::uint64_t x0 = UINT64_MAX, y0 = UINT64_MAX, x1 = 0, y1 = 0;
  for (const auto* m : {a ? &*a : nullptr, b ? &*b : nullptr}) {
    if (!m) continue;
    x0 = std::min(x0, m->x);
    y0 = std::min(y0, m->y);
    x1 = std::max(x1, m->x + m->width);
    y1 = std::max(y1, m->y + m->height);
  }
  RoiMask out = empty_mask_over(SelRect{x0, y0, x1 - x0, y1 - y0});
  const auto byte = [](const std::optional<RoiMask>& m, std::uint64_t i, std::uint64_t j) -> bool {
    return m && m->covers(i, j);
  };
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, out.height, rows_per_task), [&](const auto& rows) {
    for (std::uint64_t r = rows.begin(); r != rows.end(); ++r) {
      for (std::uint64_t c = 0; c < out.width; ++c) {
        const bool p = byte(a, x0 + c, y0 + r), q = byte(b, x0 + c, y0 + r);
        bool v = false;
        switch (mode) {
          case SelectionMode::Subtract:
            v = p && !q;
            break;
          case SelectionMode::Intersect:
            v = p && q;
            break;
          default:
            v = p || q;
            break;  // Add, and every other nonzero code
        }
        out.data[r * out.width + c] = v ? 1 : 0;
      }
    }
  });
  return trace_mask_boundaries(out);
}

RoiShape trace_mask_boundaries(const RoiMask& mask) {
  const auto at = [&](std::uint64_t c, std::uint64_t r) { return mask.data[r * mask.width + c]; };

  // 1. The edge graph: the sides of every set pixel that face outside, in pixel order, each side in a fixed
  //    order (top, right, bottom, left) so the walk below turns consistently. Bands of rows are scanned in
  //    parallel and joined in row order; eight pixels at a time are skipped where none is set or all eight
  //    lie inside with set neighbours all round, so only the pixels along boundaries are looked at one by
  //    one.
  const std::uint64_t w = mask.width, h = mask.height;
  const std::size_t bands = std::size_t(std::min<std::uint64_t>(h, 64));
  std::vector<std::vector<Edge>> band_edges(bands);
  constexpr std::uint64_t all_ones = 0x0101010101010101ull;
  const auto word = [&](std::uint64_t c, std::uint64_t r) {
    std::uint64_t v;
    std::memcpy(&v, mask.data.data() + r * w + c, sizeof v);
    return v;
  };
  tbb::parallel_for(std::size_t(0), bands, [&](std::size_t b) {
    std::vector<Edge>& out_edges = band_edges[b];
    const std::uint64_t r0 = h * b / bands, r1 = h * (b + 1) / bands;
    const auto pixel_edges = [&](std::uint64_t c, std::uint64_t r) {
      if (at(c, r) == 0) return;
      const std::uint64_t i = mask.x + c, j = mask.y + r;
      if (r == 0 || at(c, r - 1) != 1) out_edges.push_back({i, j, i + 1, j});
      if (c + 1 == w || at(c + 1, r) != 1) out_edges.push_back({i + 1, j, i + 1, j + 1});
      if (r + 1 == h || at(c, r + 1) == 0) out_edges.push_back({i + 1, j + 1, i, j + 1});
      if (c == 0 || at(c - 1, r) == 0) out_edges.push_back({i, j + 1, i, j});
    };
    for (std::uint64_t r = r0; r < r1; ++r) {
      std::uint64_t c = 0;
      for (; c + 8 <= w; c += 8) {
        const std::uint64_t here = word(c, r);
        if (here == 0) continue;
        if (here == all_ones && r > 0 && r + 1 < h && c > 0 && c + 8 < w && at(c - 1, r) != 0 &&
            at(c + 8, r) == 1 && word(c, r - 1) == all_ones && word(c, r + 1) == all_ones)
          continue;
        for (std::uint64_t k = c; k < c + 8; ++k) pixel_edges(k, r);
      }
      for (; c < w; ++c) pixel_edges(c, r);
    }
  });
  std::size_t edge_count = 0;
  for (const auto& e : band_edges) edge_count += e.size();
  std::vector<Edge> edges;
  edges.reserve(edge_count);
  for (const auto& e : band_edges) edges.insert(edges.end(), e.begin(), e.end());
  RoiShape::Compound out;
  if (edges.empty()) return RoiShape{std::move(out)};

  // The map from start vertex to its leaving edges in the order added: a stable sort keeps that order
  // within a vertex, and `remaining` counts the edges of each vertex not walked yet (taken from the back,
  // the most recently added first).
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Edge& p, const Edge& q) { return vertex_less(p.sx, p.sy, q.sx, q.sy); });
  struct Vertex {
    std::uint64_t x, y;
    std::size_t first;
    std::size_t remaining;
  };
  std::vector<Vertex> vertices;
  for (std::size_t k = 0; k < edges.size(); ++k) {
    if (vertices.empty() || vertices.back().x != edges[k].sx || vertices.back().y != edges[k].sy)
      vertices.push_back({edges[k].sx, edges[k].sy, k, 0});
    ++vertices.back().remaining;
  }
  const auto find = [&](std::uint64_t x, std::uint64_t y) -> Vertex* {
    auto it = std::lower_bound(
        vertices.begin(), vertices.end(), std::pair{x, y},
        [](const Vertex& v, const auto& p) { return vertex_less(v.x, v.y, p.first, p.second); });
    return it != vertices.end() && it->x == x && it->y == y ? &*it : nullptr;
  };

  // 2. Walks, each from the smallest vertex that still has an edge.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> loop;
  for (std::size_t cursor = 0; cursor < vertices.size(); ++cursor) {
    while (vertices[cursor].remaining > 0) {
      const std::uint64_t sx = vertices[cursor].x, sy = vertices[cursor].y;
      loop.clear();
      std::uint64_t x = sx, y = sy;
      do {
        loop.emplace_back(x, y);
        Vertex* v = find(x, y);
        // Every vertex of a 0/1 mask's boundary has as many leaving edges as arriving ones.
        if (!v || v->remaining == 0) break;
        const Edge& e = edges[v->first + --v->remaining];
        x = e.ex;
        y = e.ey;
      } while (x != sx || y != sy);

      // 3. Drop vertices collinear with both neighbours.
      std::vector<RoiPoint> contour;
      const std::size_t n = loop.size();
      for (std::size_t k = 0; k < n; ++k) {
        const auto& p = loop[(k + n - 1) % n];
        const auto& q = loop[k];
        const auto& s = loop[(k + 1) % n];
        if ((q.first == p.first && q.first == s.first) || (q.second == p.second && q.second == s.second))
          continue;
        contour.push_back({double(q.first), double(q.second)});
      }
      out.contours.push_back(std::move(contour));
    }
  }
  return RoiShape{std::move(out)};
}

}  // namespace ij::core
