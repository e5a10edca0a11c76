/*
 * Checks binary_plane on 8-bit masks in which 255 is foreground and 0 background. Expected results
 * come from hand-drawn pictures, from a slow neighbour-count pass written out here, or from full
 * thinning passes repeated until nothing changes. A mask travels as a byte vector in row order:
 * run wraps it in a plane, applies one operation and copies the samples back out, so results
 * compare by plain vector equality. Random masks are seeded, and the seed is printed when a
 * comparison fails.
 */
#include "ij-ops/binary.hpp"

#include <gtest/gtest.h>

#include <random>

#include "ij-ops/tests/test_masks.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Samples;

// The vector holds w * h samples row by row, so pixel (x, y) is v[y * w + x].
PlaneBuffer mask_plane(std::uint64_t w, std::uint64_t h, const std::vector<std::uint8_t>& v) {
  return *PlaneBuffer::from_samples<std::uint8_t>(w, h, Samples<std::uint8_t>(v.begin(), v.end()));
}

std::vector<std::uint8_t> run(const std::vector<std::uint8_t>& m, std::uint64_t w, std::uint64_t h,
                              BinaryOp op) {
  const auto r = binary_plane(mask_plane(w, h, m), op);
  EXPECT_TRUE(r);
  // The samples are copied into the returned vector because the result plane ends with this
  // function.
  const auto s = r->get_if<std::uint8_t>()->samples();
  return {s.begin(), s.end()};
}

// Draws a picture of rows of '#' (foreground) and '.' into a 0/255 mask.
std::vector<std::uint8_t> picture(const std::vector<std::string>& rows) {
  std::vector<std::uint8_t> m;
  // Rows are joined without separators, so they must all have the same length; callers take the
  // width from the first row.
  for (const auto& r : rows)
    for (const char c : r) m.push_back(c == '#' ? 255 : 0);
  return m;
}

std::vector<std::uint8_t> random_mask(std::uint64_t w, std::uint64_t h, unsigned seed) {
  // Blobs rather than noise, so that morphology and thinning have shapes to work on.
  std::mt19937 rng(seed);
  std::vector<std::pair<double, double>> centres;
  // Braces evaluate x before y, which fixes the order of the draws, so a seed gives the same
  // centres with every compiler.
  for (int k = 0; k < 6; ++k) centres.push_back({double(rng() % w), double(rng() % h)});
  // The radius lies between 2 and 7 pixels.
  auto m = test::disc_mask(w, h, centres, 2.0 + rng() % 6);
  // Flipping with 255 swaps foreground and background, which adds stray dots and pinholes. The
  // same index may be drawn twice, and the pixel then flips back.
  for (int k = 0; k < 20; ++k) m[rng() % m.size()] ^= 255;
  return m;
}

// One neighbour-count pass straight from the rule, reading a copy.
std::vector<std::uint8_t> reference_pass(const std::vector<std::uint8_t>& m, std::uint64_t w, std::uint64_t h,
                                         std::uint64_t count, std::uint8_t v) {
  // Decisions read m and changes go to out, so no pixel sees a neighbour that was changed earlier
  // in the same pass.
  auto out = m;
  // Signed coordinates let x - 1 reach -1 at the left edge and fail the bounds test instead of
  // wrapping to a huge number.
  for (std::int64_t y = 0; y < std::int64_t(h); ++y)
    for (std::int64_t x = 0; x < std::int64_t(w); ++x) {
      // Only pixels of the opposite value can change: v = 0 makes this pass an erosion, v = 255 a
      // dilation.
      if (m[y * w + x] == v) continue;
      std::uint64_t n = 0;
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          if (!dx && !dy) continue;
          const std::int64_t nx = x + dx, ny = y + dy;
          const bool inside = nx >= 0 && ny >= 0 && nx < std::int64_t(w) && ny < std::int64_t(h);
          // A neighbour outside the plane reads as 0, so it counts towards an erosion but not
          // towards a dilation.
          n += (inside ? m[ny * w + nx] : 0) == v;
        }
      if (n >= count) out[y * w + x] = v;
    }
  return out;
}

TEST(BinaryPlane, RefusesPlanesThatAreNot8Bit) {
  const struct {
    PixelType type;
    const char* text;
  } cases[] = {{PixelType::U16, "binary ops need an 8-bit mask, not 16-bit"},
               {PixelType::F32, "binary ops need an 8-bit mask, not 32-bit float"},
               {PixelType::Rgb, "binary ops need an 8-bit mask, not RGB"}};
  for (const auto& c : cases) {
    // Outline takes no parameters and the plane is not empty, which leaves the pixel type as the
    // reason for the refusal.
    const auto r = binary_plane(*PlaneBuffer::zeros(c.type, 2, 2), BinaryOp{BinaryOp::Outline{}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpError::Kind::NotBinary);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(BinaryPlane, NormalisesEveryVariantAndHandlesEmptyPlanes) {
  const std::vector<BinaryOp> ops{
      {BinaryOp::Erode{0, 1}}, {BinaryOp::Dilate{0, 1}}, {BinaryOp::Open{0, 3}},    {BinaryOp::Close{0, 3}},
      {BinaryOp::Outline{}},   {BinaryOp::FillHoles{}},  {BinaryOp::Skeletonize{}}, {BinaryOp::Watershed{}}};
  // With zero iterations no pass runs, yet 1 and 7 still come out as 255: any nonzero input sample
  // is foreground.
  EXPECT_EQ(run({0, 1, 7, 0}, 4, 1, {BinaryOp::Erode{0, 1}}), (std::vector<std::uint8_t>{0, 255, 255, 0}));
  for (const BinaryOp& op : ops) {
    const auto r = binary_plane(*PlaneBuffer::zeros(PixelType::U8, 0, 3), op);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pixel_type(), PixelType::U8);
    EXPECT_EQ(r->width(), 0u);
    EXPECT_EQ(r->height(), 3u);
  }
}

TEST(BinaryPlane, ErosionCounts) {
  const std::vector<std::uint8_t> full(25, 255);
  // One background neighbour is enough here, and every border pixel has at least three outside the
  // plane, so the outer ring goes.
  EXPECT_EQ(run(full, 5, 5, {BinaryOp::Erode{1, 1}}), picture({".....", ".###.", ".###.", ".###.", "....."}));
  // Each corner has five outside neighbours, each other edge pixel three.
  EXPECT_EQ(run(full, 5, 5, {BinaryOp::Erode{1, 4}}), picture({".###.", "#####", "#####", "#####", ".###."}));
  // A pixel has only eight neighbours, so a count of 9 is never reached and nothing erodes.
  EXPECT_EQ(run(full, 5, 5, {BinaryOp::Erode{1, 9}}), full);
  // A count of 0 is met by any number of neighbours, so every background pixel turns on.
  EXPECT_EQ(run(picture({"#.", ".."}), 2, 2, {BinaryOp::Dilate{1, 0}}), picture({"##", "##"}));
  // Outside the plane never counts as foreground.
  EXPECT_EQ(run(picture({"...", ".#.", "..."}), 3, 3, {BinaryOp::Dilate{1, 1}}),
            picture({"###", "###", "###"}));
  // The three pixels around the corner each see a single foreground neighbour, one short of the
  // count of 2.
  EXPECT_EQ(run(picture({"#..", "...", "..."}), 3, 3, {BinaryOp::Dilate{1, 2}}),
            picture({"#..", "...", "..."}));
}

TEST(BinaryPlane, PassesMatchTheRuleOnRandomMasks) {
  for (unsigned seed = 0; seed < 6; ++seed) {
    const std::uint64_t w = 31 + seed, h = 17 + 2 * seed;
    const auto m = random_mask(w, h, seed);
    // Tries the counts 1, 4 and 7.
    for (std::uint64_t count = 1; count <= 8; count += 3) {
      for (const std::uint64_t it : {1u, 2u}) {
        auto e = m, d = m;
        for (std::uint64_t i = 0; i < it; ++i) e = reference_pass(e, w, h, count, 0);
        for (std::uint64_t i = 0; i < it; ++i) d = reference_pass(d, w, h, count, 255);
        EXPECT_EQ(run(m, w, h, {BinaryOp::Erode{it, count}}), e) << seed << " " << count;
        EXPECT_EQ(run(m, w, h, {BinaryOp::Dilate{it, count}}), d) << seed << " " << count;
        // Opening: all erosions, then all dilations (never alternating); closing the reverse.
        auto o = e, c = d;
        for (std::uint64_t i = 0; i < it; ++i) o = reference_pass(o, w, h, count, 255);
        for (std::uint64_t i = 0; i < it; ++i) c = reference_pass(c, w, h, count, 0);
        EXPECT_EQ(run(m, w, h, {BinaryOp::Open{it, count}}), o) << seed << " " << count;
        EXPECT_EQ(run(m, w, h, {BinaryOp::Close{it, count}}), c) << seed << " " << count;
      }
    }
  }
}

TEST(BinaryPlane, OutlineKeepsTheInnerBoundary) {
  // Foreground at the plane's edge stays, because outside counts as background; only the 3 × 2
  // interior is cleared.
  EXPECT_EQ(run(std::vector<std::uint8_t>(20, 255), 5, 4, {BinaryOp::Outline{}}),
            picture({"#####", "#...#", "#...#", "#####"}));
  EXPECT_EQ(run(picture({"......", ".####.", ".####.", ".####.", "......"}), 6, 5, {BinaryOp::Outline{}}),
            picture({"......", ".####.", ".#..#.", ".####.", "......"}));
}

TEST(BinaryPlane, FillHoles) {
  const struct {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"....", "...."}, {"....", "...."}},
      {{"####", "####"}, {"####", "####"}},
      {{".....", ".###.", ".#.#.", ".###.", "....."}, {".....", ".###.", ".###.", ".###.", "....."}},
      // The hole reaches the border background only diagonally: 4-connectivity makes it a hole.
      {{"..#...", ".#.#..", "..#...", "......"}, {"..#...", ".###..", "..#...", "......"}},
      // Background touching the border is not a hole.
      {{"#.#", "#.#", "###"}, {"#.#", "#.#", "###"}},
  };
  // The second row labels a failure, so each case needs at least two rows.
  for (const auto& c : cases)
    EXPECT_EQ(run(picture(c.in), c.in[0].size(), c.in.size(), {BinaryOp::FillHoles{}}), picture(c.out))
        << c.in[1];
}

TEST(BinaryPlane, SkeletonsOfKnownShapes) {
  // A one-pixel-wide line keeps its full length. A 2 × 2 block shrinks to one pixel inside a
  // larger plane, but to two when it fills the plane.
  const struct {
    std::vector<std::string> in, out;
  } cases[] = {
      {{"...", ".#.", "..."}, {"...", ".#.", "..."}},
      {{".......", ".#####.", "......."}, {".......", ".#####.", "......."}},
      {{"....", ".##.", ".##.", "...."}, {"....", ".##.", "....", "...."}},
      {{"##", "##"}, {"##", ".."}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(picture(c.in), c.in[0].size(), c.in.size(), {BinaryOp::Skeletonize{}}), picture(c.out))
        << c.in[1];
}

TEST(BinaryPlane, SkeletonTables) {
  const auto t = skeleton_table();
  const auto f = skeleton_table_final();
  EXPECT_EQ(t[6], 1);
  EXPECT_EQ(t[243], 1);
  EXPECT_EQ(t[26], 2);
  EXPECT_EQ(t[252], 2);
  EXPECT_EQ(t[7], 3);
  EXPECT_EQ(t[241], 3);
  EXPECT_EQ(t[255], 0);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(f[226], 1);
  EXPECT_EQ(f[184], 2);
  int ones = 0, twos = 0, threes = 0;
  // Each comparison adds 0 or 1, so the totals catch a wrong entry that the spot checks above
  // miss.
  for (const auto v : t) ones += v == 1, twos += v == 2, threes += v == 3;
  EXPECT_EQ(ones, 15);
  EXPECT_EQ(twos, 14);
  EXPECT_EQ(threes, 20);
  ones = twos = threes = 0;
  for (const auto v : f) ones += v == 1, twos += v == 2, threes += v == 3;
  // Packs three counts into one number: 3 ones, 8 twos and no threes give 3 + 80 = 83.
  EXPECT_EQ(ones + twos * 10 + threes * 100, 3 + 80);
}

TEST(BinaryPlane, SkeletonEqualsFullPassesOnRandomMasks) {
  // The thinning loop skips rows that cannot change; plain full passes must give the same skeleton.
  for (unsigned seed = 0; seed < 8; ++seed) {
    const std::uint64_t w = 40 + seed, h = 30 + seed;
    const auto m = random_mask(w, h, 100 + seed);
    // The snapshot has a frame one pixel wide, hence w + 2 and h + 2 below.
    std::vector<std::uint8_t> padded = padded_snapshot(m, w, h);
    std::uint64_t pass = 0;
    // The first table runs until it removes nothing, and the final table then continues on the
    // same mask.
    for (const auto table : {skeleton_table(), skeleton_table_final()}) {
      for (;;) {
        std::uint64_t removed = thinning_pass(padded, w + 2, h + 2, pass, table);
        removed += thinning_pass(padded, w + 2, h + 2, pass + 1, table);
        // A round is two passes, and the counter moves by 2 before the exit test, so each round,
        // also the first of the second table, starts at an even pass number.
        pass += 2;
        if (removed == 0) break;
      }
    }
    std::vector<std::uint8_t> want(w * h);
    // Takes the frame off again: with w = 40, pixel (0, 0) sits at index 1 * 42 + 0 + 1 = 43.
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) want[y * w + x] = padded[(y + 1) * (w + 2) + x + 1];
    EXPECT_EQ(run(m, w, h, {BinaryOp::Skeletonize{}}), want) << seed;
  }
}

TEST(BinaryPlane, WatershedSeparatesTouchingDiscs) {
  // The centres are 14 apart and the radii add up to 18, so the discs overlap and start as one
  // component.
  const auto m = test::disc_mask(56, 40, {{20, 20}, {34, 20}}, 9);
  const auto r = run(m, 56, 40, {BinaryOp::Watershed{}});
  EXPECT_EQ(test::component_count(r, 56, 40), 2);
}

}  // namespace
}  // namespace ij::ops
