#include "ij-core/glyph_raster.hpp"

#include <algorithm>
#include <cmath>

namespace ij::core {

namespace {

// Number of straight segments for a curve whose second difference is `dev` pixels: the flattening error of
// a segment falls with the square of the count, so a quarter root of the squared deviation keeps it well
// under a tenth of a pixel.
int curve_segments(float dev_sq) {
  if (!(dev_sq >= 0.333f)) return 1;
  const float n = 1.0f + std::floor(std::sqrt(std::sqrt(3.0f * dev_sq)));
  return n >= static_cast<float>(max_curve_segments) ? max_curve_segments : static_cast<int>(n);
}

GlyphPoint lerp(GlyphPoint a, GlyphPoint b, float t) {
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

// Adds the signed area of one segment to the accumulation rows. Rows have `stride` = width + 2 cells: the
// segment's x is already clamped to [0, width], and its contributions may reach the two cells past the
// last pixel, which no pixel reads.
void accumulate_line(GlyphPoint p0, GlyphPoint p1, std::vector<float>& acc, std::uint64_t stride,
                     std::uint64_t height) {
  if (p0.y == p1.y) return;
  float dir = 1.0f;
  if (p0.y > p1.y) {
    std::swap(p0, p1);
    dir = -1.0f;
  }
  const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
  const float h = static_cast<float>(height);
  if (p1.y <= 0.0f || p0.y >= h) return;
  const auto first_row = static_cast<std::uint64_t>(std::max(0.0f, std::floor(p0.y)));
  const auto end_row = static_cast<std::uint64_t>(std::min(h, std::ceil(p1.y)));
  for (std::uint64_t row = first_row; row < end_row; ++row) {
    const float row_top = std::max(static_cast<float>(row), p0.y);
    const float row_bottom = std::min(static_cast<float>(row + 1), p1.y);
    const float dy = row_bottom - row_top;
    const float x = p0.x + (row_top - p0.y) * dxdy;
    const float x_next = p0.x + (row_bottom - p0.y) * dxdy;
    const float d = dy * dir;
    float* line = acc.data() + row * stride;
    const float lo = std::min(x, x_next), hi = std::max(x, x_next);
    const float lo_floor = std::floor(lo);
    const auto lo_i = static_cast<std::uint64_t>(lo_floor);
    const float hi_ceil = std::ceil(hi);
    const auto hi_i = static_cast<std::uint64_t>(hi_ceil);
    if (hi_i <= lo_i + 1) {
      // Within one cell: the area right of the segment's mean x goes to the next cell.
      const float mid = 0.5f * (x + x_next) - lo_floor;
      line[lo_i] += d - d * mid;
      line[lo_i + 1] += d * mid;
      continue;
    }
    // Across several cells: a triangle in the first, trapezoids in between, the rest in the last.
    const float inv = 1.0f / (hi - lo);
    const float lo_frac = lo - lo_floor;
    const float a0 = 0.5f * inv * (1.0f - lo_frac) * (1.0f - lo_frac);
    const float hi_frac = hi - hi_ceil + 1.0f;
    const float am = 0.5f * inv * hi_frac * hi_frac;
    line[lo_i] += d * a0;
    if (hi_i == lo_i + 2) {
      line[lo_i + 1] += d * (1.0f - a0 - am);
    } else {
      const float a1 = inv * (1.5f - lo_frac);
      line[lo_i + 1] += d * (a1 - a0);
      for (std::uint64_t xi = lo_i + 2; xi < hi_i - 1; ++xi) line[xi] += d * inv;
      const float a2 = a1 + static_cast<float>(hi_i - lo_i - 3) * inv;
      line[hi_i - 1] += d * (1.0f - a2 - am);
    }
    line[hi_i] += d * am;
  }
}

}  // namespace

void GlyphPath::add(GlyphPoint from, GlyphPoint to) {
  if (!std::isfinite(to.x) || !std::isfinite(to.y)) finite_ = false;
  lines_.push_back({from, to});
}

void GlyphPath::move_to(GlyphPoint p) {
  close();
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) finite_ = false;
  start_ = current_ = p;
}

void GlyphPath::line_to(GlyphPoint p) {
  add(current_, p);
  current_ = p;
}

void GlyphPath::quad_to(GlyphPoint control, GlyphPoint p) {
  const GlyphPoint p0 = current_;
  const float dx = p0.x - 2.0f * control.x + p.x, dy = p0.y - 2.0f * control.y + p.y;
  const int n = curve_segments(dx * dx + dy * dy);
  for (int i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    line_to(i == n ? p : lerp(lerp(p0, control, t), lerp(control, p, t), t));
  }
}

void GlyphPath::cubic_to(GlyphPoint control1, GlyphPoint control2, GlyphPoint p) {
  const GlyphPoint p0 = current_;
  const float dx1 = p0.x - 2.0f * control1.x + control2.x, dy1 = p0.y - 2.0f * control1.y + control2.y;
  const float dx2 = control1.x - 2.0f * control2.x + p.x, dy2 = control1.y - 2.0f * control2.y + p.y;
  const int n = curve_segments(std::max(dx1 * dx1 + dy1 * dy1, dx2 * dx2 + dy2 * dy2) * 2.25f);
  for (int i = 1; i <= n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const GlyphPoint a = lerp(p0, control1, t), b = lerp(control1, control2, t), c = lerp(control2, p, t);
    line_to(i == n ? p : lerp(lerp(a, b, t), lerp(b, c, t), t));
  }
}

void GlyphPath::close() {
  if (current_ != start_) line_to(start_);
}

std::vector<float> rasterize_coverage(std::span<const GlyphLine> lines, std::int64_t x0, std::int64_t y0,
                                      std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return {};
  const std::uint64_t stride = width + 2;
  std::vector<float> acc(stride * height, 0.0f);
  const float ox = static_cast<float>(x0), oy = static_cast<float>(y0);
  const float w = static_cast<float>(width);

  for (const GlyphLine& line : lines) {
    const GlyphPoint a{line.from.x - ox, line.from.y - oy};
    const GlyphPoint b{line.to.x - ox, line.to.y - oy};
    // Split where the segment crosses the window's left and right edges; the parts outside are then
    // clamped onto those edges, where they still add their full height to (left) or nothing to (right)
    // the pixels of the window.
    float cuts[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    int count = 1;
    if (a.x != b.x) {
      for (float edge : {0.0f, w}) {
        const float t = (edge - a.x) / (b.x - a.x);
        if (t > 0.0f && t < 1.0f) cuts[count++] = t;
      }
    }
    cuts[count++] = 1.0f;
    if (count == 4 && cuts[2] < cuts[1]) std::swap(cuts[1], cuts[2]);
    for (int i = 0; i + 1 < count; ++i) {
      GlyphPoint p = i == 0 ? a : lerp(a, b, cuts[i]);
      GlyphPoint q = i + 2 == count ? b : lerp(a, b, cuts[i + 1]);
      p.x = std::clamp(p.x, 0.0f, w);
      q.x = std::clamp(q.x, 0.0f, w);
      accumulate_line(p, q, acc, stride, height);
    }
  }

  // Running sums along each row, packed into width values per row (the write never overtakes the read).
  std::vector<float>& out = acc;
  for (std::uint64_t row = 0; row < height; ++row) {
    float sum = 0.0f;
    for (std::uint64_t x = 0; x < width; ++x) {
      sum += acc[row * stride + x];
      out[row * width + x] = sum;
    }
  }
  out.resize(width * height);
  return out;
}

}  // namespace ij::core
