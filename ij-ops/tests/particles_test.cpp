/*
 * Checks particle analysis on small drawn pictures and on large noise planes. Pictures given as
 * rows of text become 8-bit masks, are wrapped in a request over the whole image and go through
 * analyze_particles; the tests then read result columns or outline vertices from the records. Tiny
 * shapes have areas, perimeters and vertices worked by hand, while large planes are compared with
 * a plain raster scan kept here as a second way to the same answer.
 */
#include "ij-ops/particles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include "ij-core/calibration.hpp"
#include "ij-core/selection.hpp"
#include "ij-ops/tests/measurement_values.hpp"

namespace ij::ops {
namespace {

using core::Hyperstack;
using core::PlaneBuffer;
using core::RoiPoint;
using core::Samples;

// A corner cut by a diagonal turns two unit steps into one of length √2, so each counted corner
// shortens a perimeter by about 0.586.
constexpr double corner = 2.0 - std::numbers::sqrt2;

// Rows of '#' (255) and '.' (0).
core::SharedPlane particle_picture(const std::vector<std::string>& rows) {
  Samples<std::uint8_t> v;
  for (const auto& r : rows)
    for (const char c : r) v.push_back(c == '#' ? 255 : 0);
  // The width is taken from the first row, so a picture needs at least one row, and rows of equal
  // length to fill width × height.
  return std::move(*PlaneBuffer::from_samples<std::uint8_t>(rows[0].size(), rows.size(), std::move(v)))
      .share();
}

ParticleRequest request_for(core::SharedPlane plane, ParticleOptions options = {}) {
  ParticleRequest r{*core::ImageDocument::from_stack(Hyperstack::from_plane(std::move(plane)), std::nullopt),
                    options,
                    {},
                    {}};
  r.scope = ProcessScope::full(r.source.stack->dims());
  return r;
}

using test::column;

// Runs the analysis and hands back the first plane's particles. A failed run is recorded as a test
// failure with its message and gives an empty list, so check the size before indexing.
std::vector<ParticleRecord> particles_of(const ParticleRequest& r) {
  auto run = analyze_particles(r);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  return run ? run->planes.at(0).particles : std::vector<ParticleRecord>{};
}

const std::vector<RoiPoint>& outline(const ParticleRecord& r) {
  return std::get<core::RoiShape::Polygon>(r.outline.value).points;
}

TEST(Particles, SmallShapesOutlinesAndPerimeters) {
  struct Case {
    std::vector<std::string> rows;
    double area, perimeter;
  };
  // A perimeter is the number of pixel sides less the cut corners: the lone pixel has 4 sides and
  // loses 2 · 0.586, giving 2.83; the three-pixel bar has 8 and loses 3 · 0.586, giving 6.24.
  const Case cases[] = {
      {{".....", "..#..", "....."}, 1, 4 - 2 * corner},
      {{"....", ".##.", ".##.", "...."}, 4, 8 - 4 * corner},
      {{"...", ".#.", ".#.", ".#.", "..."}, 3, 8 - 3 * corner},
  };
  for (const auto& c : cases) {
    const auto p = particles_of(request_for(particle_picture(c.rows)));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(column(p[0].measurement, ResultColumn::Area), c.area);
    EXPECT_NEAR(column(p[0].measurement, ResultColumn::Perim), c.perimeter, 1e-12);
    const double circ = column(p[0].measurement, ResultColumn::Circ);
    // The bar gives 4π · 3 / 6.24² ≈ 0.97, but the lone pixel would give 4π / 8 ≈ 1.57, so the
    // value is capped at 1.
    EXPECT_NEAR(circ, std::min(1.0, 4 * std::numbers::pi * c.area / (c.perimeter * c.perimeter)), 1e-12);
  }
  const auto single = particles_of(request_for(particle_picture({".....", "..#..", "....."})));
  // Vertices lie on pixel corners, so pixel (2, 1) spans x from 2 to 3 and y from 1 to 2. The path
  // starts at the top right corner, runs left along the top, then down and right along the bottom.
  EXPECT_EQ(outline(single[0]), (std::vector<RoiPoint>{{3, 1}, {2, 1}, {2, 2}, {3, 2}}));
  EXPECT_EQ(column(single[0].measurement, ResultColumn::Circ), 1.0);
  // The bar keeps its start vertex (x, y + 1) in the middle of its left side.
  const auto bar = particles_of(request_for(particle_picture({"...", ".#.", ".#.", ".#.", "..."})));
  EXPECT_EQ(outline(bar[0]), (std::vector<RoiPoint>{{2, 1}, {1, 1}, {1, 2}, {1, 4}, {2, 4}}));
}

TEST(Particles, DiagonalPixelsAreOneParticleAndOrderIsTopThenLeft) {
  const auto p =
      particles_of(request_for(particle_picture({"......", ".#..#.", "..#...", "......", "....#."})));
  // Row 1 starts two particles, at x = 1 and x = 4, and row 4 the last one. The second and third
  // both begin at x = 4, so BY tells them apart.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(column(p[0].measurement, ResultColumn::Area), 2);  // (1,1) and (2,2) touch at a corner
  EXPECT_EQ(column(p[1].measurement, ResultColumn::BX), 4);
  EXPECT_EQ(column(p[1].measurement, ResultColumn::BY), 1);
  EXPECT_EQ(column(p[2].measurement, ResultColumn::BY), 4);
}

TEST(Particles, RingWithParticleInItsHole) {
  const std::vector<std::string> rows{".........", ".#######.", ".#.....#.", ".#..#..#.",
                                      ".#.....#.", ".#######.", "........."};
  const auto plain = particles_of(request_for(particle_picture(rows)));
  // Only the ring is reported; its mask is its filled outline within the candidates, so the inner
  // particle's pixel counts with it.
  ASSERT_EQ(plain.size(), 1u);
  // The 7 × 5 ring has 20 pixels of its own; the one in its hole makes 21.
  EXPECT_EQ(column(plain[0].measurement, ResultColumn::Area), 21);
  ParticleOptions holes;
  holes.include_holes = true;
  const auto filled = particles_of(request_for(particle_picture(rows), holes));
  ASSERT_EQ(filled.size(), 1u);
  // With holes included the whole 7 × 5 block inside the outline counts.
  EXPECT_EQ(column(filled[0].measurement, ResultColumn::Area), 35);
}

// The particles of a 0/1 mask as a raster scan finds them: the first candidate not yet covered starts a
// particle, whose filled outline (holes and whatever lies in them included) is then covered.
std::vector<std::vector<RoiPoint>> scanned_outlines(const std::vector<std::uint8_t>& m, std::uint64_t w,
                                                    std::uint64_t h) {
  std::vector<std::uint8_t> covered(m.size(), 0);
  std::vector<std::vector<RoiPoint>> out;
  for (std::uint64_t i = 0; i < m.size(); ++i) {
    if (!m[i] || covered[i]) continue;
    auto points = trace_particle_outline(m, w, h, i % w, i / w);
    // The filled mask covers only its own box, so its x and y must be added to reach the plane's
    // index. The shape takes a copy of the points, which are still needed for the result.
    const auto filled = core::to_mask(core::RoiShape{core::RoiShape::Polygon{points, false}}, w, h);
    for (std::uint64_t j = 0; j < filled->height; ++j)
      for (std::uint64_t k = 0; k < filled->width; ++k)
        covered[(filled->y + j) * w + filled->x + k] |= filled->data[j * filled->width + k];
    out.push_back(std::move(points));
  }
  return out;
}

// Noise of several densities (one huge set, many small ones, sets inside holes of sets inside holes),
// nested rings, and sizes of one row or column and across many row bands.
TEST(Particles, FoundInTheOrderAndWithTheOutlinesOfARasterScan) {
  std::mt19937 rng(17);
  struct Case {
    std::uint64_t w, h;
    unsigned percent;  // candidates per hundred pixels; 0 draws nested rings
  };
  const Case cases[] = {{1, 1, 100},   {1, 300, 50},   {300, 1, 50},  {7, 5, 40},    {64, 64, 30},
                        {65, 129, 45}, {200, 200, 55}, {33, 257, 62}, {150, 140, 0}, {9, 600, 0}};
  for (const auto& [w, h, percent] : cases) {
    std::vector<std::uint8_t> m(w * h, 0);
    if (percent) {
      for (auto& v : m) v = rng() % 100 < percent;
    } else {
      // Square rings two pixels apart, every other one broken on its left side, a pixel in the middle.
      for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) {
          // Distance to the nearest border, counted from 0. Even distances are ring pixels; the
          // rings at 2, 6, 10 and so on lose their left pixel in row h / 2, which joins their
          // inside to the gap around them.
          const std::uint64_t d = std::min({x, y, w - 1 - x, h - 1 - y});
          m[y * w + x] = d % 2 == 0 && !(d % 4 == 2 && x == d && y == h / 2);
        }
      m[(h / 2) * w + w / 2] = 1;
    }
    Samples<std::uint8_t> plane(m.size());
    // The tracer is given 0 and 1, while a plane without a threshold is accepted only as a mask of
    // 0 and 255.
    for (std::size_t i = 0; i < m.size(); ++i) plane[i] = m[i] ? 255 : 0;
    const auto records = particles_of(
        request_for(std::move(*PlaneBuffer::from_samples<std::uint8_t>(w, h, std::move(plane))).share()));
    const auto expected = scanned_outlines(m, w, h);
    std::vector<std::vector<RoiPoint>> got;
    for (const auto& r : records) got.push_back(outline(r));
    // Comparing the whole lists checks the number of particles, their order, and each outline's
    // start and vertices at once.
    EXPECT_EQ(got, expected) << w << "×" << h << " " << percent << "%";
    // Two empty lists would also be equal, so each case must have found something.
    EXPECT_FALSE(expected.empty());
  }
}

TEST(Particles, EdgeSizeAndCircularityFilters) {
  const std::vector<std::string> rows{"#.....", "......", "..##..", "..##..", "......", ".....#"};
  ParticleOptions edges;
  edges.exclude_edges = true;
  EXPECT_EQ(particles_of(request_for(particle_picture(rows))).size(), 3u);
  const auto inner = particles_of(request_for(particle_picture(rows), edges));
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(column(inner[0].measurement, ResultColumn::Area), 4);
  ParticleOptions exact;
  // Equal bounds still keep the 4-pixel block, so both size limits are inclusive.
  exact.min_size = exact.max_size = 4;
  EXPECT_EQ(particles_of(request_for(particle_picture(rows), exact)).size(), 1u);
  ParticleOptions round;
  round.circularity_min = 0.95;  // all three are capped at 1
  EXPECT_EQ(particles_of(request_for(particle_picture(rows), round)).size(), 3u);
  ParticleOptions bar_test;
  // A bar of 7 pixels has 16 sides; even with four corners cut its circularity is only 4π · 7 /
  // 13.66² ≈ 0.47, while the lone pixel below is capped at 1 and falls out.
  bar_test.circularity_max = 0.9;
  EXPECT_EQ(
      particles_of(request_for(particle_picture({".........", ".#######.", "........."}), bar_test)).size(),
      1u);
  EXPECT_EQ(particles_of(request_for(particle_picture({".....", ".#...", "....."}), bar_test)).size(), 0u);

  // A rectangular selection: the block touching its border from inside is an edge particle.
  auto sel = request_for(
      particle_picture({".......", ".##....", ".##....", ".......", "....#..", ".......", "......."}), edges);
  // The selection covers x and y from 1 to 5. The block starts at its corner (1, 1) and is
  // dropped; the pixel at (4, 4) still has one column and one row between it and the border.
  sel.scope.selection = core::RoiShape{core::RoiShape::Rect{{1, 1, 5, 5}}};
  const auto in_sel = particles_of(sel);
  ASSERT_EQ(in_sel.size(), 1u);
  EXPECT_EQ(column(in_sel[0].measurement, ResultColumn::BX), 4);
  const auto run = analyze_particles(sel);
  EXPECT_EQ(run->analysed_area, 25);
}

// Each edge on its own: a particle touching only that edge is excluded, one a pixel away is kept. The
// image is wider than tall, so an edge test that swapped width and height fails too.
TEST(Particles, EachEdgeAloneExcludesItsParticle) {
  ParticleOptions edges;
  edges.exclude_edges = true;
  struct Case {
    const char* edge;
    std::vector<std::string> rows;
    std::size_t kept;
  };
  const Case cases[] = {
      {"left", {"........", "##......", "........", "........", "........"}, 0},
      {"right", {"........", "......##", "........", "........", "........"}, 0},
      {"top", {"...#....", "...#....", "........", "........", "........"}, 0},
      {"bottom", {"........", "........", "........", "....#...", "....#..."}, 0},
      {"none (a pixel from the right)", {"........", ".....##.", "........", "........", "........"}, 1},
      {"none (a pixel from the bottom)", {"........", "........", "........", "....#...", "........"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    // Without the filter each picture yields its particle, so a count of 0 below is due to the
    // exclusion alone.
    EXPECT_EQ(particles_of(request_for(particle_picture(c.rows))).size(), 1u);
    EXPECT_EQ(particles_of(request_for(particle_picture(c.rows), edges)).size(), c.kept);
  }
  // The right edge of a selection alone.
  auto sel =
      request_for(particle_picture({"........", "....##..", "........", "........", "........"}), edges);
  // Width 6 ends at x = 5, the block's last column; width 7 below adds an empty column and the
  // block is kept.
  sel.scope.selection = core::RoiShape{core::RoiShape::Rect{{0, 0, 6, 5}}};
  EXPECT_EQ(particles_of(sel).size(), 0u);
  sel.scope.selection = core::RoiShape{core::RoiShape::Rect{{0, 0, 7, 5}}};
  EXPECT_EQ(particles_of(sel).size(), 1u);
}

TEST(Particles, PlanesThatAreNeitherThresholdedNorMasksAreRefused) {
  Samples<std::uint16_t> v(4, 1);
  auto r16 = request_for(std::move(*PlaneBuffer::from_samples<std::uint16_t>(2, 2, std::move(v))).share());
  EXPECT_EQ(analyze_particles(r16).error(),
            "C1 Z1 T1 needs a threshold (Threshold panel) or an 8-bit binary mask.");
  r16.source.threshold = core::ThresholdRange{1, 1};
  EXPECT_EQ(analyze_particles(r16)->planes[0].particles.size(), 1u);
  // An 8-bit plane of ones holds no 255, so it does not count as a mask and is refused like the
  // 16-bit plane without a threshold.
  Samples<std::uint8_t> ones(4, 1);
  const auto plane01 = std::move(*PlaneBuffer::from_samples<std::uint8_t>(2, 2, std::move(ones))).share();
  EXPECT_FALSE(is_binary_mask(*plane01));
  EXPECT_FALSE(analyze_particles(request_for(plane01)));
}

// One byte of each value among 0s and 255s, near the start, in the middle and at the end of a plane of
// several reduction runs: only 0 and 255 leave it a mask.
TEST(Particles, BinaryMaskHoldsOnlyZeroAnd255) {
  const std::uint64_t w = 1000, h = 200;
  for (const std::uint64_t at : {std::uint64_t{0}, w * h / 2 + 3, w * h - 1})
    for (unsigned b = 0; b < 256; ++b) {
      Samples<std::uint8_t> v(w * h);
      for (std::uint64_t i = 0; i < v.size(); ++i) v[i] = i % 3 ? 0 : 255;
      v[at] = static_cast<std::uint8_t>(b);
      const auto plane = std::move(*PlaneBuffer::from_samples<std::uint8_t>(w, h, std::move(v)));
      ASSERT_EQ(is_binary_mask(plane), b == 0 || b == 255) << "byte " << b << " at " << at;
    }
}

TEST(Particles, MaskImageTitleCalibrationAndArea) {
  std::vector<core::SharedPlane> planes{particle_picture({"#..", "...", "..#"}),
                                        particle_picture({"...", ".#.", "..."})};
  auto stack = *Hyperstack::reshape(*Hyperstack::from_slices(planes), 1, 2, 1);
  ParticleOptions show;
  show.show_masks = true;
  ParticleRequest r{*core::ImageDocument::from_stack(stack, std::nullopt), show, {}, {}};
  r.source.name = "cells";
  // 0.5 × 2.0 makes a pixel's area 1, so the areas below equal pixel counts: 1 for the single
  // pixel, 9 for each 3 × 3 plane.
  r.source.calibration = core::Calibration{"µm", 0.5, 2.0, 1.0};
  r.scope = ProcessScope::full(stack->dims());
  auto worked = std::optional<ParticleResult>();
  // The callback writes to a local through a reference and the result is read on the next line, so
  // the worker must have called back by the time it returns.
  particle_worker(r, [&](ParticleResult res) { worked = std::move(res); });  // a fake UI loop
  ASSERT_TRUE(worked && worked->run);
  const auto& run = *worked->run;
  ASSERT_EQ(run.planes.size(), 2u);
  EXPECT_EQ(run.planes[1].slice, 1u);
  EXPECT_EQ(column(run.planes[1].particles[0].measurement, ResultColumn::Area), 1.0);
  EXPECT_EQ(run.analysed_area, 9 * 2);
  EXPECT_EQ(run.analysed_planes, 2);
  ASSERT_TRUE(run.masks);
  EXPECT_EQ(run.masks->display_title(), "Mask of cells [C1–1, Z1–2, T1–1]");
  EXPECT_EQ(run.masks->calibration, r.source.calibration);
  // No particle is filtered out and none has a hole, so the first mask plane must repeat the first
  // input plane.
  const auto m0 = (*run.masks->stack->plane_at(0))->get_if<std::uint8_t>()->samples();
  const auto p0 = planes[0]->get_if<std::uint8_t>()->samples();
  EXPECT_TRUE(std::equal(m0.begin(), m0.end(), p0.begin(), p0.end()));
}

TEST(Particles, RemeasureIntensityKeepsShapeColumns) {
  const auto mask_plane = particle_picture({"##", ".."});
  const auto p = particles_of(request_for(mask_plane));
  ASSERT_EQ(p.size(), 1u);
  auto m = p[0].measurement;
  // The mask covers the upper row only: 10 and 30 give mean 20, and the two 7s below must not
  // count.
  Samples<std::uint16_t> v{10, 30, 7, 7};
  const auto other = *PlaneBuffer::from_samples<std::uint16_t>(2, 2, std::move(v));
  remeasure_intensity(m, other, p[0].mask, nullptr, false, false);
  EXPECT_EQ(column(m, ResultColumn::Mean), 20);
  EXPECT_EQ(column(m, ResultColumn::Max), 30);
  EXPECT_EQ(column(m, ResultColumn::IntDen), 40);  // area 2 × mean 20
  EXPECT_EQ(column(m, ResultColumn::Area), 2);
  EXPECT_EQ(column(m, ResultColumn::Perim), column(p[0].measurement, ResultColumn::Perim));
}

}  // namespace
}  // namespace ij::ops
