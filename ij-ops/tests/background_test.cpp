/*
 * Checks rolling-ball background subtraction against hand-worked values and against a slow
 * reference. `ref_background` recomputes the background one sample at a time: negate for a light
 * background, smooth, shrink by block minimum, roll the ball under the surface, enlarge, negate
 * back. `ref_combine` then turns sample and background into the integer result, while float planes
 * are compared directly. Because float results must match bit for bit, the order of the
 * reference's float operations is part of the test. Random planes take fixed seeds, so a failing
 * case can be repeated.
 */
#include "ij-ops/background.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "ij-ops/tests/measurement_values.hpp"

namespace {

using namespace ij;
using namespace ij::ops;
using core::PlaneBuffer;
using core::Rgb8;

// Stands for "no value yet" in minima, and its negative does so in maxima. It is also the expected
// shrunken value of a block that holds nothing but NaN.
constexpr float largest = std::numeric_limits<float>::max();
using ij::ops::test::nan_f;

// ---- a reference written from the rules, one sample at a time -----------------------------------------

std::vector<float> ref_background(std::vector<float> v, std::int64_t w, std::int64_t h, double radius,
                                  bool light, bool smooth) {
  const RollingBall ball = RollingBall::create(radius).value();
  const auto s = static_cast<std::int64_t>(ball.shrink_factor);
  // The heights form a square table of `side` × `side` values, row by row, so `B` takes indices 0
  // to 2·bh and the ball's centre is at (bh, bh).
  const std::int64_t bh = ball.half_width, side = 2 * bh + 1;
  const auto B = [&](std::int64_t i, std::int64_t j) {
    return ball.heights[static_cast<std::size_t>(j * side + i)];
  };
  // The row width is an argument because the plane, the shrunken grid, the ball positions and the
  // half-enlarged lines all have different widths.
  const auto at = [](std::vector<float>& a, std::int64_t width, std::int64_t x, std::int64_t y) -> float& {
    return a[static_cast<std::size_t>(y * width + x)];
  };
  // The ball rolls below the surface, so a light background is negated first: bright ground
  // becomes the low ground and dark objects become peaks.
  if (light)
    for (float& x : v) x = -x;
  if (smooth) {
    // The copy keeps the row means independent of each other; writing in place would feed finished
    // means into the next pixel.
    std::vector<float> old = v;
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        // The edge sample counts twice at the border: a row 3, 6, 9 starts with (3 + 3 + 6) / 3 =
        // 4. Addition order and the rounded factor matter, since the results are compared by bits.
        const float m = (at(old, w, std::max<std::int64_t>(x - 1, 0), y) + at(old, w, x, y) +
                         at(old, w, std::min(x + 1, w - 1), y)) *
                        0.33333334f;
        // A mean touching a NaN is NaN and is dropped, so a NaN keeps its place without spreading
        // to its neighbours.
        if (!std::isnan(m)) at(v, w, x, y) = m;
      }
    // A fresh copy is needed because the column pass averages the row means, not the original
    // samples.
    old = v;
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        const float m = (at(old, w, x, std::max<std::int64_t>(y - 1, 0)) + at(old, w, x, y) +
                         at(old, w, x, std::min(y + 1, h - 1))) *
                        0.33333334f;
        if (!std::isnan(m)) at(v, w, x, y) = m;
      }
  }
  std::int64_t gw = w, gh = h;
  std::vector<float> grid = v;
  if (s >= 2) {
    // Rounding up keeps the partial blocks at the right and bottom edges: width 53 with factor 2
    // gives 27 cells, the last one a single column wide.
    gw = (w + s - 1) / s, gh = (h + s - 1) / s;
    grid.assign(static_cast<std::size_t>(gw * gh), 0);
    for (std::int64_t Y = 0; Y < gh; ++Y)
      for (std::int64_t X = 0; X < gw; ++X) {
        float m = 0;
        bool found = false;
        for (std::int64_t y = s * Y; y < std::min(h, s * Y + s); ++y)
          for (std::int64_t x = s * X; x < std::min(w, s * X + s); ++x) {
            const float q = at(v, w, x, y);
            // `found` makes the first number of a block the starting minimum, so the initial 0
            // never competes with the samples, even when all of them are above or below it.
            if (!std::isnan(q) && (!found || q < m)) m = q, found = true;
          }
        at(grid, gw, X, Y) = found ? m : largest;
      }
  }
  // Opening: lowest ball position, then highest surface.
  const std::int64_t zw = gw + 2 * bh;
  // Ball centres may lie up to bh cells outside the grid and still touch it, so the position table
  // has a margin of bh on each side and centre (cx, cy) is stored at (cx + bh, cy + bh).
  std::vector<float> z(static_cast<std::size_t>(zw * (gh + 2 * bh)), largest);
  for (std::int64_t cy = -bh; cy < gh + bh; ++cy)
    for (std::int64_t cx = -bh; cx < gw + bh; ++cx) {
      float& m = at(z, zw, cx + bh, cy + bh);
      for (std::int64_t y = std::max<std::int64_t>(cy - bh, 0); y <= std::min(cy + bh, gh - 1); ++y)
        for (std::int64_t x = std::max<std::int64_t>(cx - bh, 0); x <= std::min(cx + bh, gw - 1); ++x) {
          // The gap between surface and ball height is how high the ball may stand at this sample;
          // the smallest gap is where it first touches. A NaN sample fails the comparison and does
          // not hold the ball down.
          const float d = at(grid, gw, x, y) - B(x - cx + bh, y - cy + bh);
          if (d < m) m = d;
        }
    }
  std::vector<float> rolled(grid.size());
  for (std::int64_t y = 0; y < gh; ++y)
    for (std::int64_t x = 0; x < gw; ++x) {
      float m = -largest;
      for (std::int64_t dy = -bh; dy <= bh; ++dy)
        for (std::int64_t dx = -bh; dx <= bh; ++dx) {
          // The sample lies at offset (−dx, −dy) from a centre at (x + dx, y + dy), hence the
          // mirrored indices into the ball. The margin of `z` makes a range check needless here.
          const float q = at(z, zw, x + dx + bh, y + dy + bh) + B(bh - dx, bh - dy);
          if (q > m) m = q;
        }
      at(rolled, gw, x, y) = m;
    }
  std::vector<float> bg = rolled;
  if (s >= 2) {
    const auto table = [&](std::int64_t n, std::int64_t ns, std::int64_t i, std::int64_t& k) -> float {
      // A single cell has no second neighbour, so it gets the full weight. The clamp below would
      // also have an upper bound of −1, under its lower one.
      if (ns == 1) return k = 0, 1.0f;
      // Pixel i lies between the centres of cells k and k + 1, and the weight returned belongs to
      // k. With s = 4 and three cells, pixel 5 gives k = 0 and weight 0.5 − 5.5 / 4 + 1 = 0.125.
      // Pixel 0 gives 1.375: above 1, so the edge is extrapolated from the first two cells.
      k = std::clamp<std::int64_t>((i - s / 2) / s, 0, ns - 2);
      return (static_cast<float>(k) + 0.5f) - (static_cast<float>(i) + 0.5f) / static_cast<float>(s) + 1.0f;
      (void)n;
    };
    std::vector<float> lines(static_cast<std::size_t>(gh * w));
    for (std::int64_t Y = 0; Y < gh; ++Y)
      for (std::int64_t x = 0; x < w; ++x) {
        std::int64_t k;
        const float wt = table(w, gw, x, k);
        // Rows are widened first, giving gh lines of full width; the next loop interpolates
        // between those lines. With one cell the `min` keeps the neighbour in range and its weight
        // is 0.
        at(lines, w, x, Y) =
            (1 - wt) * at(rolled, gw, std::min(k + 1, gw - 1), Y) + at(rolled, gw, k, Y) * wt;
      }
    bg.assign(static_cast<std::size_t>(w * h), 0);
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        std::int64_t k;
        const float wt = table(h, gh, y, k);
        at(bg, w, x, y) = at(lines, w, x, std::min(k + 1, gh - 1)) * (1 - wt) + at(lines, w, x, k) * wt;
      }
  }
  // Undoes the negation at the start, so the caller gets a background in the units of its input.
  if (light)
    for (float& x : bg) x = -x;
  return bg;
}

template <class T>
std::vector<float> as_floats(const PlaneBuffer& p) {
  std::vector<float> out;
  for (T v : p.get_if<T>()->samples()) out.push_back(static_cast<float>(v));
  return out;
}

// The expected integer sample: the background itself with `create`, else the difference, shifted
// up by `top` for a light background so that ground maps to white.
template <class T>
T ref_combine(float o, float b, float top, bool light, bool create) {
  // Adding 0.5 before the floor rounds to nearest. On 8 bits, a light-background sample 30 over
  // background 230 gives 30 − 230 + 255.5 = 55.5, stored as 55.
  const float v = create ? b + 0.5f : o - b + (light ? top + 0.5f : 0.5f);
  // NaN passes through the clamp, and converting it to an integer type is undefined, so it is
  // mapped to 0 first.
  if (std::isnan(v)) return 0;
  return static_cast<T>(std::floor(std::clamp(v, 0.0f, top)));
}

template <class T>
PlaneBuffer random_plane(std::uint64_t w, std::uint64_t h, std::uint32_t seed, float top) {
  // The engine's sequence is fixed by the standard but the distribution's is not, so tests compare
  // these planes with the reference and not with stored numbers.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0, top);
  core::Samples<T> s(w * h);
  // Smooth hills plus noise, so the ball has a surface to follow.
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      // The hill spans 0 to 0.8 · top; halved and added to half the noise, the samples stay below
      // about 0.9 · top.
      const float hill =
          0.4f * top * (1 + std::sin(static_cast<float>(x) * 0.1f) * std::cos(static_cast<float>(y) * 0.07f));
      s[y * w + x] = static_cast<T>(std::min(top, hill * 0.5f + d(rng) * 0.5f));
    }
  return PlaneBuffer::from_samples<T>(w, h, std::move(s)).value();
}

// ---- the ball ------------------------------------------------------------------------------------------

TEST(RollingBall, SizesByRadius) {
  // Each row is radius, shrink factor, half width. The pairs 10 / 10.5, 30 / 30.5 and 100 / 101
  // pin the factor's steps, with the limit itself still on the smaller factor. Radii below 1,
  // negative ones included, give the ball of radius 1.
  struct Case {
    double radius;
    std::uint64_t s;
    std::int64_t h;
  } cases[] = {{5, 1, 4},    {10, 1, 8},  {10.5, 2, 4}, {30, 2, 12}, {30.5, 4, 6}, {50, 4, 9},
               {100, 4, 17}, {101, 8, 8}, {200, 8, 15}, {1, 1, 1},   {0.2, 1, 1},  {-4, 1, 1}};
  for (const auto& c : cases) {
    const auto ball = RollingBall::create(c.radius).value();
    EXPECT_EQ(ball.shrink_factor, c.s) << c.radius;
    EXPECT_EQ(ball.half_width, c.h) << c.radius;
    EXPECT_EQ(ball.heights.size(), ball.width() * ball.width());
  }
  // Radius 1: r = 1, heights √(1 − di² − dj²): 1 at the centre, 0 elsewhere.
  const auto one = RollingBall::create(1).value();
  EXPECT_EQ(one.heights, (std::vector<float>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
  const auto five = RollingBall::create(5).value();
  // Half width 4 makes rows of 9, so 4 · 9 + 4 is the centre and 4 · 9 + 7 lies three columns to
  // its right.
  EXPECT_EQ(five.heights[4 * 9 + 4], 5.0f);
  EXPECT_EQ(five.heights[4 * 9 + 7], 4.0f);  // √(25 − 9)
  EXPECT_EQ(five.heights[0], 0.0f);          // 25 − 16 − 16 < 0
}

TEST(RollingBall, InterpolationTableExtrapolatesAtTheFirstEdge) {
  const auto t = interpolation_table(12, 3, 4);
  // Twelve pixels over three cells of four: the weights fall by 1/4 per pixel until pixel 6 moves
  // on to cell 1. All are multiples of 1/8 and exact in float, so plain equality is right.
  const float want[] = {1.375f, 1.125f, 0.875f, 0.625f, 0.375f, 0.125f, 0.875f};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(t.weight[i], want[i]) << i;
  EXPECT_EQ(t.index[5], 0u);
  EXPECT_EQ(t.index[6], 1u);
  EXPECT_EQ(t.index[11], 1u);  // limited to n' − 2
  const auto flat = interpolation_table(5, 1, 8);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(flat.weight[i], 1.0f);
    EXPECT_EQ(flat.index[i], 0u);
  }
}

TEST(RollingBall, RefusesRadiiItCannotHold) {
  // The plane is tiny, so the memory refusal further down is caused by the ball and not by the
  // image.
  const auto plane = PlaneBuffer::zeros(core::PixelType::U8, 8, 8).value();
  for (double r :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), std::nan("")}) {
    const auto got = subtract_background_rolling_ball(plane, {r, false, false, true});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              fmt::format("The rolling ball radius must be a finite number (got {})", r));
  }
  const auto huge = subtract_background_rolling_ball(plane, {1e9, false, false, true});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), OpError::Kind::Unsupported);
  EXPECT_EQ(huge.error().message(),
            "The rolling ball radius 1000000000 is too large for a 8×8 image: the ball would need more than "
            "256 MiB "
            "of working memory");
  // The same radius is refused on one plane size and accepted on another, and the check can be
  // asked without allocating either plane.
  EXPECT_FALSE(check_background_radius(50, 100000, 100000));
  EXPECT_TRUE(check_background_radius(50, 4096, 4096));
}

// ---- whole-plane results
// -----------------------------------------------------------------------------------

TEST(SubtractBackground, UniformPlanes) {
  const auto u8 = PlaneBuffer::from_samples<std::uint8_t>(9, 7, core::Samples<std::uint8_t>(63, 90)).value();
  const auto u16 =
      PlaneBuffer::from_samples<std::uint16_t>(40, 33, core::Samples<std::uint16_t>(1320, 4000)).value();
  const auto rgb =
      PlaneBuffer::from_samples<Rgb8>(12, 12, core::Samples<Rgb8>(144, Rgb8{10, 20, 30})).value();
  // The radii reach the shrink factors 1, 2, 4 and 8. At factor 8 the 9 × 7 plane shrinks to 2 × 1
  // cells, which also exercises enlarging from a single row.
  for (double radius : {3.0, 20.0, 60.0, 150.0}) {
    for (bool light : {false, true}) {
      const auto a = subtract_background_rolling_ball(u8, {radius, light, false, true}).value();
      for (auto v : a.get_if<std::uint8_t>()->samples()) ASSERT_EQ(v, light ? 255 : 0) << radius;
      const auto b = subtract_background_rolling_ball(u16, {radius, light, false, true}).value();
      for (auto v : b.get_if<std::uint16_t>()->samples()) ASSERT_EQ(v, light ? 65535 : 0) << radius;
      const auto c = subtract_background_rolling_ball(rgb, {radius, light, false, false}).value();
      const Rgb8 want = light ? Rgb8{255, 255, 255} : Rgb8{0, 0, 0};
      for (auto v : c.get_if<Rgb8>()->samples()) ASSERT_TRUE(v == want);
      // With `create` set the result is the background, which on a flat plane equals the input for
      // dark and light alike.
      const auto d = subtract_background_rolling_ball(u8, {radius, light, true, true}).value();
      for (auto v : d.get_if<std::uint8_t>()->samples()) ASSERT_EQ(v, 90) << radius;
    }
    const auto f = PlaneBuffer::from_samples<float>(20, 20, core::Samples<float>(400, 123.25f)).value();
    const auto g = subtract_background_rolling_ball(f, {radius, false, false, true}).value();
    // Float results are not rounded to whole numbers, so small errors from adding and removing
    // ball heights remain visible and need a tolerance.
    for (float v : g.get_if<float>()->samples()) ASSERT_NEAR(v, 0.0f, 1e-3f);
  }
}

TEST(SubtractBackground, SmallObjectsKeepTheirHeight) {
  // A 3 × 3 block is too narrow for a ball of radius 8 to rise into, so the background under it
  // stays 20 and 220 − 20 = 200 remains.
  core::Samples<std::uint8_t> s(40 * 40, 20);
  for (std::uint64_t y = 18; y < 21; ++y)
    for (std::uint64_t x = 18; x < 21; ++x) s[y * 40 + x] = 220;
  const auto plane = PlaneBuffer::from_samples<std::uint8_t>(40, 40, s).value();
  const auto dark = subtract_background_rolling_ball(plane, {8, false, false, false}).value();
  EXPECT_EQ(dark.get_if<std::uint8_t>()->at(19, 19), 200);
  EXPECT_EQ(dark.get_if<std::uint8_t>()->at(2, 2), 0);
  // A dark hole on a light background comes out dark on 255.
  core::Samples<std::uint8_t> l(40 * 40, 230);
  l[19 * 40 + 19] = 30;
  const auto light = subtract_background_rolling_ball(
                         PlaneBuffer::from_samples<std::uint8_t>(40, 40, l).value(), {8, true, false, false})
                         .value();
  EXPECT_EQ(light.get_if<std::uint8_t>()->at(19, 19), 55);
  EXPECT_EQ(light.get_if<std::uint8_t>()->at(5, 30), 255);
}

TEST(SubtractBackground, MatchesTheReferenceOnEveryTypeAndPath) {
  std::uint32_t seed = 1;
  // The sizes include edges that are no multiple of the factor, and planes smaller than the ball:
  // 3 × 5 at radius 40 shrinks by 4 to 1 × 2 cells.
  struct Case {
    std::uint64_t w, h;
    double radius;
  } cases[] = {{31, 27, 4}, {50, 41, 10}, {53, 37, 25}, {70, 66, 50}, {9, 80, 120}, {3, 5, 40}, {1, 1, 5}};
  for (const auto& c : cases)
    for (int options = 0; options < 8; ++options) {
      // The three low bits of `options` walk through all eight combinations; 5, for example, is
      // light with smoothing.
      const bool light = options & 1, create = options & 2, smooth = options & 4;
      const BackgroundOptions o{c.radius, light, create, smooth};
      const std::string what = fmt::format("{}×{} radius {} options {}", c.w, c.h, c.radius, options);
      {
        const auto p = random_plane<std::uint16_t>(c.w, c.h, seed++, 65535);
        const auto in = as_floats<std::uint16_t>(p);
        const auto bg = ref_background(in, static_cast<std::int64_t>(c.w), static_cast<std::int64_t>(c.h),
                                       c.radius, light, smooth);
        const auto got = subtract_background_rolling_ball(p, o).value();
        for (std::size_t i = 0; i < in.size(); ++i)
          ASSERT_EQ(got.get_if<std::uint16_t>()->samples()[i],
                    ref_combine<std::uint16_t>(in[i], bg[i], 65535, light, create))
              << what << " index " << i;
      }
      {
        auto p = random_plane<float>(c.w, c.h, seed++, 1000);
        auto samples = p.get_if<float>()->samples();
        // The NaN goes in before `in` is copied, so reference and tested code see the same plane.
        // The 3 × 5 and 1 × 1 planes stay free of NaN.
        if (samples.size() > 20) samples[samples.size() / 3] = nan_f;
        const std::vector<float> in(samples.begin(), samples.end());
        const auto bg = ref_background(in, static_cast<std::int64_t>(c.w), static_cast<std::int64_t>(c.h),
                                       c.radius, light, smooth);
        const auto got = subtract_background_rolling_ball(p, o).value();
        for (std::size_t i = 0; i < in.size(); ++i) {
          const float want = create ? bg[i] : in[i] - bg[i];
          const float g = got.get_if<float>()->samples()[i];
          // Comparing bits tells −0 from +0 and allows no rounding difference; NaNs are matched
          // apart because their bit patterns may differ.
          ASSERT_TRUE(std::bit_cast<std::uint32_t>(g) == std::bit_cast<std::uint32_t>(want) ||
                      (std::isnan(g) && std::isnan(want)))
              << what << " index " << i << " got " << g << " want " << want;
        }
      }
    }
}

TEST(SubtractBackground, RgbComponentsAreIndependent) {
  // Different seeds give three different planes, so swapped or mixed components would show up as
  // mismatches.
  const auto r = random_plane<std::uint8_t>(33, 29, 5, 255), g = random_plane<std::uint8_t>(33, 29, 6, 255),
             b = random_plane<std::uint8_t>(33, 29, 7, 255);
  core::Samples<Rgb8> s(33 * 29);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = Rgb8{r.get_if<std::uint8_t>()->samples()[i], g.get_if<std::uint8_t>()->samples()[i],
                b.get_if<std::uint8_t>()->samples()[i]};
  const auto rgb = PlaneBuffer::from_samples<Rgb8>(33, 29, std::move(s)).value();
  const BackgroundOptions o{15, false, false, true};
  const auto got = subtract_background_rolling_ball(rgb, o).value();
  const PlaneBuffer* parts[] = {&r, &g, &b};
  for (int c = 0; c < 3; ++c) {
    const auto one = subtract_background_rolling_ball(*parts[c], o).value();
    for (std::size_t i = 0; i < 33 * 29; ++i) {
      const Rgb8 px = got.get_if<Rgb8>()->samples()[i];
      ASSERT_EQ(c == 0 ? px.r : c == 1 ? px.g : px.b, one.get_if<std::uint8_t>()->samples()[i]) << c;
    }
  }
}

TEST(SubtractBackground, NaNSamplesStayNaNAndPresmoothingSkipsThem) {
  std::vector<float> v(25, 4.0f);
  // Index 12 is the centre of the 5 × 5 plane, so all its neighbours exist and no edge rule is
  // involved.
  v[12] = nan_f;
  presmooth_mean3x3(v, 5, 5);
  EXPECT_TRUE(std::isnan(v[12]));
  EXPECT_EQ(v[11], 4.0f);  // its row neighbours keep their values (their means are NaN)
  EXPECT_EQ(v[13], 4.0f);
  const auto plane = PlaneBuffer::from_samples<float>(5, 5, core::Samples<float>(25, 4.0f)).value();
  auto with_nan = plane;
  with_nan.get_if<float>()->samples()[12] = nan_f;
  const auto got = subtract_background_rolling_ball(with_nan, {3, false, false, false}).value();
  EXPECT_TRUE(std::isnan(got.get_if<float>()->samples()[12]));
  EXPECT_EQ(got.get_if<float>()->samples()[0], 0.0f);
  const std::vector<float> all_nan(16, nan_f);
  EXPECT_EQ(shrink_by_minimum(all_nan, 4, 4, 2), std::vector<float>(4, largest));
}

TEST(SubtractBackground, ResultsDoNotDependOnTheThreadCount) {
  const auto p = random_plane<std::uint16_t>(257, 131, 3, 65535);
  // One radius works at full size and the other on a shrunken grid, so both paths are compared.
  for (double radius : {7.0, 40.0}) {
    const BackgroundOptions o{radius, false, false, true};
    const auto many = subtract_background_rolling_ball(p, o).value();
    // An arena with one slot confines the parallel loops started inside `execute` to the calling
    // thread, giving the serial result to compare with.
    tbb::task_arena one(1);
    const auto single = one.execute([&] { return subtract_background_rolling_ball(p, o).value(); });
    const auto a = many.get_if<std::uint16_t>()->samples(), b = single.get_if<std::uint16_t>()->samples();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << radius;
  }
}

}  // namespace
