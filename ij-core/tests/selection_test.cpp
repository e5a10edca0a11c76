#include "ij-core/selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "ij-core/tests/cpu_time.hpp"
#include "ij-core/tests/roi_shapes.hpp"

namespace ij::core {
namespace {

using testing::oval;
using testing::polygon;
using testing::rect;

// The mask as rows of '#' and '.', for readable comparisons.
std::string picture(const RoiMask& m) {
  std::string s;
  for (std::uint64_t r = 0; r < m.height; ++r) {
    for (std::uint64_t c = 0; c < m.width; ++c) s += m.data[r * m.width + c] ? '#' : '.';
    s += '\n';
  }
  return s;
}

// The mask spread over a whole plane, so masks of different rectangles can be compared.
std::vector<std::uint8_t> on_plane(const std::optional<RoiMask>& m, std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint8_t> out(w * h);
  if (!m) return out;
  for (std::uint64_t j = 0; j < h; ++j)
    for (std::uint64_t i = 0; i < w; ++i) out[j * w + i] = m->covers(i, j) ? 1 : 0;
  return out;
}

RoiMask mask_from(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::vector<std::string> rows) {
  RoiMask m;
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = rows.size();
  for (const auto& r : rows)
    for (char ch : r) m.data.push_back(ch == '#' ? 1 : 0);
  return m;
}

double shoelace(const std::vector<RoiPoint>& c) {
  double s = 0;
  for (std::size_t k = 0; k < c.size(); ++k) {
    const auto& a = c[k];
    const auto& b = c[(k + 1) % c.size()];
    s += a.x * b.y - b.x * a.y;
  }
  return s;
}

const std::vector<std::vector<RoiPoint>>& contours(const RoiShape& s) {
  return std::get<RoiShape::Compound>(s.value).contours;
}

// The same cyclic sequence, starting anywhere.
bool same_cycle(const std::vector<RoiPoint>& got, const std::vector<RoiPoint>& want) {
  if (got.size() != want.size()) return false;
  for (std::size_t start = 0; start < got.size(); ++start) {
    bool all = true;
    for (std::size_t k = 0; k < got.size() && all; ++k) all = got[(start + k) % got.size()] == want[k];
    if (all) return true;
  }
  return false;
}

TEST(RoiMask, ClippedRectanglesAndWholePlane) {
  const struct {
    RoiShape shape;
    SelRect rect;
  } cases[] = {
      {rect(3, 3, 10, 10), {3, 3, 2, 2}},
      {rect(0, 0, 5, 5), {0, 0, 5, 5}},
      {rect(4, 0, 1, 9), {4, 0, 1, 5}},
  };
  for (const auto& c : cases) {
    const auto m = to_mask(c.shape, 5, 5);
    ASSERT_TRUE(m);
    EXPECT_EQ((SelRect{m->x, m->y, m->width, m->height}), c.rect);
    EXPECT_EQ(m->count(), c.rect.w * c.rect.h);
  }
  EXPECT_EQ(to_mask(rect(5, 0, 2, 2), 5, 5), std::nullopt);
  const RoiMask full = RoiMask::full(3, 2);
  EXPECT_EQ(full, mask_from(0, 0, 3, {"###", "###"}));
}

TEST(RoiMask, OvalPixelCounts) {
  const struct {
    std::uint64_t w, h, count;
  } cases[] = {{4, 4, 12}, {3, 3, 9}, {1, 1, 1}, {2, 2, 4}};
  for (const auto& c : cases) {
    const auto m = to_mask(oval(0, 0, c.w, c.h), 20, 20);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->count(), c.count) << c.w << "x" << c.h;
  }
  EXPECT_EQ(picture(*to_mask(oval(0, 0, 4, 4), 20, 20)), ".##.\n####\n####\n.##.\n");
  EXPECT_EQ(picture(*to_mask(oval(2, 1, 7, 3), 20, 20)), ".#####.\n#######\n.#####.\n");
  EXPECT_EQ(to_mask(oval(2, 2, 0, 3), 20, 20), std::nullopt);
}

TEST(RoiMask, PolygonColumnRules) {
  // On pixel corners: exactly the enclosed pixels.
  auto m = to_mask(polygon({{0, 0}, {2, 0}, {2, 2}, {0, 2}}), 10, 10);
  ASSERT_TRUE(m);
  EXPECT_EQ(picture(*m), "##\n##\n");
  // Sides through pixel centres: the centre on the left side is out, on the right side in.
  m = to_mask(polygon({{0.5, 0}, {2.5, 0}, {2.5, 2}, {0.5, 2}}), 10, 10);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 0u);
  EXPECT_EQ(picture(*m), ".##\n.##\n");
  // A vertex on a row centre counts as below it: the apex row at y 0.5 is empty, the base row at 2.5 full.
  m = to_mask(polygon({{2, 0.5}, {4, 2.5}, {0, 2.5}}), 10, 10);
  ASSERT_TRUE(m);
  EXPECT_EQ(picture(*m), "....\n.##.\n####\n");
  // Two vertices: bounds but no pixel; at one whole height: no bounds at all.
  m = to_mask(polygon({{1, 1}, {3, 4}}), 10, 10);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count(), 0u);
  EXPECT_EQ((SelRect{m->x, m->y, m->width, m->height}), (SelRect{1, 1, 2, 3}));
  EXPECT_EQ(to_mask(polygon({{1, 2}, {5, 2}}), 10, 10), std::nullopt);
  // Clipped to the plane.
  m = to_mask(polygon({{-5, -5}, {3, -5}, {3, 2}, {-5, 2}}), 10, 10);
  ASSERT_TRUE(m);
  EXPECT_EQ(picture(*m), "###\n###\n");
}

TEST(RoiMask, ShapesOutsideThePlaneAndLines) {
  EXPECT_EQ(to_mask(polygon({{20, 20}, {30, 20}, {30, 30}}), 10, 10), std::nullopt);
  const auto compound = to_mask({RoiShape::Compound{{{{20, 20}, {30, 20}, {30, 30}}}}}, 10, 10);
  ASSERT_TRUE(compound);
  EXPECT_EQ(*compound, RoiMask{});
  EXPECT_EQ(to_mask({RoiShape::Line{0, 0.5, 5, 0.5}}, 10, 10), std::nullopt);
  EXPECT_EQ(to_mask({RoiShape::Points{{{1, 1}}}}, 10, 10), std::nullopt);
}

TEST(RoiMask, CompoundEvenOdd) {
  // Two overlapping squares leave their overlap outside.
  const RoiShape overlap{
      RoiShape::Compound{{{{0, 0}, {3, 0}, {3, 3}, {0, 3}}, {{2, 2}, {5, 2}, {5, 5}, {2, 5}}}}};
  EXPECT_EQ(picture(*to_mask(overlap, 10, 10)), "###..\n###..\n##.##\n..###\n..###\n");
  // A ring: the inner contour is a hole, whatever its direction.
  const RoiShape ring{
      RoiShape::Compound{{{{0, 0}, {4, 0}, {4, 4}, {0, 4}}, {{1, 1}, {3, 1}, {3, 3}, {1, 3}}}}};
  EXPECT_EQ(picture(*to_mask(ring, 10, 10)), "####\n#..#\n#..#\n####\n");
}

// A selection of many small contours over many rows, as tracing a noisy threshold gives: each row must
// look only at the edges that can reach it, or the fill costs rows × edges (half a minute here).
TEST(RoiMask, ManyContoursOverManyRowsFillQuickly) {
  constexpr std::uint64_t rows = 20'000, per_row = 10;
  RoiShape::Compound many;
  for (std::uint64_t j = 0; j < rows; ++j)
    for (std::uint64_t k = 0; k < per_row; ++k) {
      const double x = double(4 * k + j % 3), y = double(j);
      many.contours.push_back({{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y + 1}});
    }
  std::optional<RoiMask> m;
  const double cpu_seconds =
      testing::cpu_seconds_of([&] { m = to_mask(RoiShape{std::move(many)}, 4 * per_row + 2, rows); });
  EXPECT_LT(cpu_seconds, 15.0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->count(), rows * per_row);
  for (std::uint64_t j : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, rows - 1})
    for (std::uint64_t k = 0; k < per_row; ++k) EXPECT_TRUE(m->covers(4 * k + j % 3, j)) << j << "," << k;
}

TEST(TraceMask, SinglePixel) {
  const RoiShape traced = trace_mask_boundaries(mask_from(4, 7, 1, {"#"}));
  ASSERT_EQ(contours(traced).size(), 1u);
  EXPECT_TRUE(same_cycle(contours(traced)[0], {{4, 7}, {5, 7}, {5, 8}, {4, 8}}));
  EXPECT_EQ(traced.to_path_commands(0), "M 4 7 L 5 7 L 5 8 L 4 8 Z ");
}

TEST(TraceMask, RingHasClockwiseOuterAndCounterClockwiseHole) {
  const RoiShape traced = trace_mask_boundaries(mask_from(2, 2, 3, {"###", "#.#", "###"}));
  ASSERT_EQ(contours(traced).size(), 2u);
  const auto& outer = contours(traced)[0];
  const auto& hole = contours(traced)[1];
  EXPECT_TRUE(same_cycle(outer, {{2, 2}, {5, 2}, {5, 5}, {2, 5}}));
  EXPECT_TRUE(same_cycle(hole, {{3, 3}, {3, 4}, {4, 4}, {4, 3}}));
  EXPECT_GT(shoelace(outer), 0);
  EXPECT_LT(shoelace(hole), 0);
  EXPECT_EQ(on_plane(to_mask(traced, 8, 8), 8, 8), on_plane(mask_from(2, 2, 3, {"###", "#.#", "###"}), 8, 8));
}

TEST(TraceMask, BorderTouchingCornerTouchingAndEmpty) {
  // Set bytes on the mask rectangle's border still close their contours along it.
  const RoiMask border = mask_from(0, 0, 4, {"####", "#..#", "####"});
  EXPECT_EQ(on_plane(to_mask(trace_mask_boundaries(border), 4, 3), 4, 3), border.data);
  // Pixels touching at a corner enclose the same pixels however the walk goes.
  const RoiMask diagonal = mask_from(1, 1, 3, {"#..", ".#.", "..#"});
  const RoiShape traced = trace_mask_boundaries(diagonal);
  EXPECT_EQ(on_plane(to_mask(traced, 6, 6), 6, 6), on_plane(diagonal, 6, 6));
  for (const auto& c : contours(traced)) EXPECT_GT(shoelace(c), 0);
  EXPECT_TRUE(contours(trace_mask_boundaries(mask_from(0, 0, 3, {"...", "..."}))).empty());
  EXPECT_TRUE(contours(trace_mask_boundaries(RoiMask{})).empty());
}

TEST(CombineRois, Modes) {
  const RoiShape line{RoiShape::Line{0, 0, 5, 5}};
  EXPECT_EQ(combine_rois(rect(0, 0, 2, 2), line, SelectionMode::Replace, 10, 10), line);

  const RoiShape added = combine_rois(rect(1, 1, 3, 2), line, SelectionMode::Add, 10, 10);
  ASSERT_EQ(contours(added).size(), 1u);
  EXPECT_TRUE(same_cycle(contours(added)[0], {{1, 1}, {4, 1}, {4, 3}, {1, 3}}));

  const RoiShape empty{RoiShape::Compound{}};
  EXPECT_EQ(combine_rois(rect(1, 1, 3, 2), rect(1, 1, 3, 2), SelectionMode::Subtract, 10, 10), empty);
  EXPECT_EQ(combine_rois(oval(0, 0, 4, 4), oval(0, 0, 4, 4), SelectionMode::Subtract, 10, 10), empty);
  EXPECT_EQ(combine_rois(rect(0, 0, 2, 2), rect(5, 5, 2, 2), SelectionMode::Intersect, 10, 10), empty);
  EXPECT_EQ(combine_rois(line, line, SelectionMode::Add, 10, 10), empty);

  const auto plane_of = [](const RoiShape& s) { return on_plane(to_mask(s, 8, 8), 8, 8); };
  const RoiShape a = rect(0, 0, 4, 4), b = rect(2, 2, 4, 4);
  const auto pa = plane_of(a), pb = plane_of(b);
  const struct {
    SelectionMode mode;
    int (*op)(int, int);
  } modes[] = {
      {SelectionMode::Add, [](int p, int q) { return p | q; }},
      {SelectionMode::Subtract, [](int p, int q) { return p & (1 - q); }},
      {SelectionMode::Intersect, [](int p, int q) { return p & q; }},
      {static_cast<SelectionMode>(9), [](int p, int q) { return p | q; }},  // other codes act as Add
  };
  for (const auto& m : modes) {
    std::vector<std::uint8_t> want(64);
    for (std::size_t k = 0; k < 64; ++k) want[k] = static_cast<std::uint8_t>(m.op(pa[k], pb[k]));
    EXPECT_EQ(plane_of(combine_rois(a, b, m.mode, 8, 8)), want) << int(m.mode);
  }
  // Subtracting an inner part leaves a traced ring.
  const RoiShape ring = combine_rois(rect(0, 0, 5, 5), rect(1, 1, 3, 3), SelectionMode::Subtract, 8, 8);
  EXPECT_EQ(contours(ring).size(), 2u);
}

// Tracing a rasterised mask and rasterising the traced contours gives the same mask back.
TEST(TraceMask, RoundTripOfRandomPolygonsAndOvals) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> coord(-8.0, 72.0);
  std::uniform_int_distribution<int> vertices(3, 12);
  std::uniform_int_distribution<std::uint64_t> pos(0, 60), size(0, 30);
  constexpr std::uint64_t w = 64, h = 48;
  int non_trivial = 0;
  for (int iter = 0; iter < 400; ++iter) {
    RoiShape shape;
    if (iter % 2 == 0) {
      std::vector<RoiPoint> pts(static_cast<std::size_t>(vertices(rng)));
      for (auto& p : pts) p = {coord(rng), coord(rng) * 0.75};
      shape = polygon(std::move(pts));
    } else {
      shape = oval(pos(rng), pos(rng), size(rng), size(rng));
    }
    const auto mask = to_mask(shape, w, h);
    if (!mask) continue;
    const RoiShape traced = trace_mask_boundaries(*mask);
    const auto back = to_mask(traced, w, h);
    ASSERT_TRUE(back);
    ASSERT_EQ(on_plane(back, w, h), on_plane(mask, w, h)) << shape.debug_text();
    non_trivial += mask->count() > 0;
  }
  EXPECT_GT(non_trivial, 200);
}

}  // namespace
}  // namespace ij::core
