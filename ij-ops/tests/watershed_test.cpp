#include "ij-ops/watershed.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ij-ops/tests/test_masks.hpp"

namespace ij::ops {
namespace {

using test::component_count;
using test::disc_mask;

std::vector<float> brute_force_distance(const std::vector<std::uint8_t>& m, std::uint64_t w) {
  std::vector<float> out(m.size(), 0.0f);
  for (std::uint64_t i = 0; i < m.size(); ++i) {
    if (!m[i]) continue;
    double best = INFINITY;
    for (std::uint64_t j = 0; j < m.size(); ++j) {
      if (m[j]) continue;
      const double dx = double(i % w) - double(j % w), dy = double(i / w) - double(j / w);
      best = std::min(best, dx * dx + dy * dy);
    }
    out[i] = std::isinf(best) ? no_background_distance : static_cast<float>(std::sqrt(best));
  }
  return out;
}

std::vector<float> edt(std::span<const std::uint8_t> m, std::uint64_t w, std::uint64_t h) {
  const auto d = euclidean_distance_map(m, w, h);
  return {d.begin(), d.end()};
}

TEST(DistanceTransform1d, MatchesTheMinimumOverAllParabolas) {
  std::mt19937 rng(7);
  for (const std::size_t n : {1, 2, 5, 17, 64}) {
    std::vector<double> f(n), out(n);
    for (double& v : f) v = rng() % 3 == 0 ? 1e20 : static_cast<double>(rng() % 50);
    distance_transform_1d(f, out);
    for (std::size_t q = 0; q < n; ++q) {
      double best = INFINITY;
      for (std::size_t p = 0; p < n; ++p)
        best = std::min(best, (double(q) - double(p)) * (double(q) - double(p)) + f[p]);
      EXPECT_EQ(out[q], best) << n << " " << q;
    }
  }
}

TEST(EuclideanDistanceMap, MatchesBruteForceOnSmallMasks) {
  std::mt19937 rng(11);
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{1, 1}, {1, 9},   {9, 1},
                                                           {7, 5}, {16, 16}, {23, 11}};
  for (const auto& [w, h] : sizes)
    for (const unsigned density : {2u, 10u, 60u}) {
      std::vector<std::uint8_t> m(w * h);
      for (auto& v : m) v = rng() % density == 0 ? 0 : 255;
      if (w * h > 1) m[rng() % m.size()] = 0;  // at least one background pixel
      EXPECT_EQ(edt(m, w, h), brute_force_distance(m, w)) << w << "×" << h << " " << density;
    }
}

// Brute force over the background pixels only, for planes too large for the all-pairs loop above.
std::vector<float> background_scan_distance(const std::vector<std::uint8_t>& m, std::uint64_t w) {
  std::vector<std::pair<double, double>> background;
  for (std::uint64_t j = 0; j < m.size(); ++j)
    if (!m[j]) background.emplace_back(double(j % w), double(j / w));
  std::vector<float> out(m.size(), 0.0f);
  for (std::uint64_t i = 0; i < m.size(); ++i) {
    if (!m[i]) continue;
    double best = INFINITY;
    for (const auto& [bx, by] : background) {
      const double dx = double(i % w) - bx, dy = double(i / w) - by;
      best = std::min(best, dx * dx + dy * dy);
    }
    out[i] = std::isinf(best) ? no_background_distance : static_cast<float>(std::sqrt(best));
  }
  return out;
}

TEST(EuclideanDistanceMap, MatchesTheBackgroundScanOnSparseAndEdgeSizedMasks) {
  // Few background pixels give long distances and envelopes with many parabolas; columns and whole row
  // spans without background; sides around the column blocks; one long row and one long column whose
  // squared distances pass 2^24 (roots no longer taken from an exact float).
  std::mt19937 rng(5);
  struct Case {
    std::uint64_t w, h;
    unsigned background_per_mille;
  };
  const Case cases[] = {{255, 3, 4}, {256, 7, 2},  {257, 33, 1}, {513, 9, 3},
                        {64, 64, 1}, {1, 6000, 0}, {6000, 1, 0}, {37, 300, 20}};
  for (const auto& [w, h, per_mille] : cases) {
    std::vector<std::uint8_t> m(w * h, 255);
    for (auto& v : m)
      if (rng() % 1000 < per_mille) v = 0;
    m[rng() % m.size()] = 0;
    if (w == 1 || h == 1) m[0] = 0, m[m.size() / 3] = 255;
    EXPECT_EQ(edt(m, w, h), background_scan_distance(m, w)) << w << "×" << h;
  }
  // 6000 × 1 with its only background at one end: the far end lies 5999 px away, 5999² > 2^24.
  std::vector<std::uint8_t> bar(6000, 255);
  bar[0] = 0;
  const auto d = edt(bar, 6000, 1);
  EXPECT_EQ(d[5999], 5999.0f);
  EXPECT_EQ(d[4097], 4097.0f);
  EXPECT_EQ(edt(bar, 1, 6000), std::vector<float>(d.begin(), d.end()));
}

TEST(EuclideanDistanceMap, EmptyAndFullMasks) {
  EXPECT_EQ(edt(std::vector<std::uint8_t>(12, 0), 4, 3), std::vector<float>(12, 0.0f));
  EXPECT_EQ(edt(std::vector<std::uint8_t>(12, 1), 4, 3), std::vector<float>(12, 3.4028235e38f));
  EXPECT_TRUE(edt({}, 0, 5).empty());
  // Nothing outside the plane is background: a bar along the top edge measures downwards only.
  std::vector<std::uint8_t> m(3 * 4, 0);
  for (int i = 0; i < 6; ++i) m[i] = 255;
  EXPECT_EQ(edt(m, 3, 4), (std::vector<float>{2, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
}

TEST(FindDistanceMaxima, KeepsPixelsAtLeastAsHighAsTheirNeighbours) {
  const std::vector<float> d{0, 1, 1, 0,  //
                             1, 2, 2, 1,  //
                             0, 1, 1, 3};
  // Pixel 6 ties with 5 but sees the 3 diagonally below it.
  EXPECT_EQ(find_distance_maxima(d, 4, 3), (std::vector<std::uint64_t>{5, 11}));
}

TEST(WatershedHeightMap, RidgesAndEdges) {
  // A 3 × 3 map with a peak in the centre: every axis is a ridge; the diagonal neighbours (1) give
  // 1 + 1.4142135, below the straight ones' 1.5 + 1 and the peak's 2 + 0.70710677.
  const std::vector<float> d{1, 1.5, 1, 1.5, 2, 1.5, 1, 1.5, 1};
  const auto h = watershed_height_map(d, 3, 3);
  EXPECT_EQ(h[4], 1.0f + 1.4142135f);
  const std::vector<float> slope{1, 2, 5, 2, 3, 4, 1, 4, 5};  // every axis climbs on one side: no ridge
  EXPECT_EQ(watershed_height_map(slope, 3, 3)[4], 3.0f);
  for (int i : {0, 1, 2, 3, 5, 6, 7, 8}) EXPECT_EQ(h[i], d[i]) << i;  // edge pixels keep their distance
}

TEST(WatershedSplit, TwoOverlappingDiscsAreCutHalfwayBetweenTheCentres) {
  const std::uint64_t w = 56, h = 40;
  const auto original = disc_mask(w, h, {{20, 20}, {34, 20}}, 9);
  auto m = original;
  watershed_split(m, w, h);
  EXPECT_EQ(component_count(m, w, h), 2);
  for (std::uint64_t i = 0; i < m.size(); ++i) {
    const bool on_line = i % w == 27 && original[i];
    EXPECT_EQ(m[i], on_line ? 0 : original[i]) << "x " << i % w << " y " << i / w;
  }
}

TEST(WatershedSplit, ShapesWithOnePeakEachAreUnchanged) {
  const std::uint64_t w = 40, h = 30;
  std::vector<std::uint8_t> bar(w * h, 0);
  for (std::uint64_t y = 10; y < 15; ++y)
    for (std::uint64_t x = 5; x < 20; ++x) bar[y * w + x] = 255;
  const std::vector<std::vector<std::uint8_t>> masks{
      disc_mask(w, h, {{20, 15}}, 10),
      disc_mask(w, h, {{8, 8}, {30, 20}}, 6),  // two separate particles
      bar,
      std::vector<std::uint8_t>(w * h, 0),
      std::vector<std::uint8_t>(w * h, 255),
      disc_mask(w, h, {{0, 15}}, 9),  // cut by the plane's edge: its peak lies on the edge
  };
  for (std::size_t k = 0; k < masks.size(); ++k) {
    auto m = masks[k];
    watershed_split(m, w, h);
    EXPECT_EQ(m, masks[k]) << k;
  }
}

TEST(WatershedSplit, GridOfTouchingDiscs) {
  std::vector<std::pair<double, double>> centres;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 5; ++i) centres.push_back({12.0 + 17.0 * i, 12.0 + 17.0 * j});
  const std::uint64_t w = 100, h = 84;
  auto m = disc_mask(w, h, centres, 10);
  ASSERT_EQ(component_count(m, w, h), 1);
  const auto before = m;
  watershed_split(m, w, h);
  EXPECT_EQ(component_count(m, w, h), 20);
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_LE(m[i], before[i]);  // only line pixels change
}

}  // namespace
}  // namespace ij::ops
