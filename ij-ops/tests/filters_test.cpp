/*
 * Compares the plane filters with slow references that compute each pixel directly from its
 * neighbourhood. Test planes are built as floats, converted to the sample type, filtered, and
 * checked against reference; for integer types ref_to_integer applies the rounding and clamping.
 * Float results are mostly compared bit for bit, so the references repeat the order of additions
 * as well as the formula. Other tests work small examples by hand, check kernel tables and
 * neighbourhood shapes, run the Gaussian on each kernel variant, and cover refusals, empty planes
 * and thread counts.
 */
#include "ij-ops/filters.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "ij-core/buffer.hpp"
#include "ij-core/tests/kernel_variants.hpp"
#include "ij-ops/tests/measurement_values.hpp"

namespace {

using namespace ij;
using namespace ij::ops;
using core::PlaneBuffer;
using core::Rgb8;

constexpr float inf = std::numeric_limits<float>::infinity();
using ij::ops::test::nan_f;

// Unlike ==, this tells +0 from −0 and lets a NaN match a NaN of the same bits.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Requires identical bits except that any NaN matches any other NaN, whatever its sign or payload.
// A −0 in place of +0 is therefore a failure.
void expect_same(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same_bits(got[i], want[i]) && !(std::isnan(got[i]) && std::isnan(want[i]))) {
      ADD_FAILURE() << what << ": index " << i << " got " << got[i] << " want " << want[i];
      // Stops at the first difference, so a broken filter gives one message and not one per pixel.
      return;
    }
}

// ---- references written from the rules, pixel by pixel ------------------------------------------------

struct Plane {
  // The samples lie row by row, w * h of them.
  std::uint64_t w, h;
  std::vector<float> v;
  // Coordinates may lie any distance outside: at(-5, 0) reads pixel (0, 0). Width and height must
  // be at least 1, because clamp needs its lower bound not to exceed the upper.
  float at(std::int64_t x, std::int64_t y) const {  // nearest edge pixel outside
    x = std::clamp<std::int64_t>(x, 0, static_cast<std::int64_t>(w) - 1);
    y = std::clamp<std::int64_t>(y, 0, static_cast<std::int64_t>(h) - 1);
    return v[static_cast<std::uint64_t>(y) * w + static_cast<std::uint64_t>(x)];
  }
};

// The kernel is listed row by row from the top left. The factor is applied once, to the finished
// sum, because scaling each product would round differently.
std::vector<float> ref_3x3(const Plane& p, const float (&k)[9], float factor) {
  std::vector<float> out;
  for (std::int64_t y = 0; y < static_cast<std::int64_t>(p.h); ++y)
    for (std::int64_t x = 0; x < static_cast<std::int64_t>(p.w); ++x) {
      // Starting from the first product and not from 0 keeps a sum made only of negative zeros at
      // −0.
      float s = k[0] * p.at(x - 1, y - 1);
      // Index i maps to column i % 3 − 1 and row i / 3 − 1: i = 5 is the right-hand neighbour,
      // offset (1, 0).
      for (int i = 1; i < 9; ++i) s += k[i] * p.at(x + i % 3 - 1, y + i / 3 - 1);
      out.push_back(s * factor);
    }
  return out;
}

std::vector<float> ref_sobel(const Plane& p) {
  std::vector<float> out;
  for (std::int64_t y = 0; y < static_cast<std::int64_t>(p.h); ++y)
    for (std::int64_t x = 0; x < static_cast<std::int64_t>(p.w); ++x) {
      // The names run a, b, c along the row above, d and f beside the pixel, and g, hh, i below.
      // The centre has weight 0 in both directions and is not read.
      const float a = p.at(x - 1, y - 1), b = p.at(x, y - 1), c = p.at(x + 1, y - 1);
      const float d = p.at(x - 1, y), f = p.at(x + 1, y);
      const float g = p.at(x - 1, y + 1), hh = p.at(x, y + 1), i = p.at(x + 1, y + 1);
      // Top row minus bottom row, and below it left column minus right column. A vertical step
      // from 0 to 1 gives gx = −4; squaring drops the sign, so the magnitude is 4.
      const float gy = 2 * b + a + c - g - 2 * hh - i;
      const float gx = 2 * d + a + g - c - 2 * f - i;
      out.push_back(std::sqrt(gy * gy + gx * gx));
    }
  return out;
}

std::vector<float> ref_gaussian(const Plane& p, double sigma, double accuracy) {
  // The comparison is false for NaN as well as for small or negative sigmas, so all of these
  // become 0.01.
  const double s = sigma >= 0.01 ? sigma : 0.01;
  // Each axis has its own kernel, because the length of the line can cut it: on a narrow, tall
  // plane kx may be shorter than ky.
  const auto kx = make_gaussian_kernel(p.w, s, accuracy), ky = make_gaussian_kernel(p.h, s, accuracy);
  // Holds the result of the row pass. Being a Plane, it gives the column pass the same edge rule;
  // keeping it in float rounds between the passes.
  Plane t{p.w, p.h, {}};
  for (std::int64_t y = 0; y < static_cast<std::int64_t>(p.h); ++y)
    for (std::int64_t x = 0; x < static_cast<std::int64_t>(p.w); ++x) {
      float v = kx[0] * p.at(x, y);
      for (std::size_t j = 1; j < kx.size(); ++j) {
        const auto jj = static_cast<std::int64_t>(j);
        // The two mirrored samples are added first and weighted once. Weighting each of them
        // separately could change the last bit.
        v = v + (p.at(x - jj, y) + p.at(x + jj, y)) * kx[j];
      }
      t.v.push_back(v);
    }
  std::vector<float> out;
  for (std::int64_t y = 0; y < static_cast<std::int64_t>(p.h); ++y)
    for (std::int64_t x = 0; x < static_cast<std::int64_t>(p.w); ++x) {
      // The column pass starts only when t is complete, since it reads rows below the current one.
      float v = ky[0] * t.at(x, y);
      for (std::size_t j = 1; j < ky.size(); ++j) {
        const auto jj = static_cast<std::int64_t>(j);
        v = (t.at(x, y - jj) + t.at(x, y + jj)) * ky[j] + v;
      }
      out.push_back(v);
    }
  return out;
}

// Maps a float to an unsigned number that sorts in total order. Negative values are inverted, so
// larger magnitudes come lower; the others get the top bit set. −0 becomes 0x7FFFFFFF and +0
// becomes 0x80000000, directly above it. NaNs with the sign bit set land below −∞, the others
// above +∞.
std::uint32_t key(float v) {
  const auto b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

std::vector<float> ref_rank(const Plane& p, RankKind kind, double radius) {
  const auto widths = circle_row_half_widths(radius).value();
  // There is one half-width per row and the number of rows is odd, 2k + 1: radius 2 has five rows,
  // so k = 2.
  const auto k = static_cast<std::int64_t>(widths.size() / 2);
  // The running sums cost the width of the plane per row of every neighbourhood: only Mean and Variance
  // read them.
  const bool sums = kind == RankKind::Mean || kind == RankKind::Variance;
  std::vector<float> out;
  std::vector<float> values;
  for (std::int64_t y = 0; y < static_cast<std::int64_t>(p.h); ++y)
    for (std::int64_t x = 0; x < static_cast<std::int64_t>(p.w); ++x) {
      values.clear();
      // Starts at the value that any number can replace. A neighbourhood holding only NaNs keeps
      // it, so Min gives +∞ and Max −∞.
      float extreme = kind == RankKind::Min ? inf : -inf;
      double s = 0, s2 = 0;
      for (std::int64_t dy = -k; dy <= k; ++dy) {
        const std::int64_t hw = widths[static_cast<std::size_t>(dy + k)];
        // Window extreme of this row, then combined; NaN never wins over a number.
        float row_extreme = nan_f;
        for (std::int64_t dx = -hw; dx <= hw; ++dx) {
          const float v = p.at(x + dx, y + dy);
          // Edge pixels are stored once for each time the neighbourhood repeats them, so the
          // number of values is the same at a corner as in the middle.
          values.push_back(v);
          if (!std::isnan(v) &&
              (std::isnan(row_extreme) || (kind == RankKind::Min ? v < row_extreme : v > row_extreme)))
            row_extreme = v;
        }
        if (!std::isnan(row_extreme) &&
            (kind == RankKind::Min ? row_extreme < extreme : row_extreme > extreme))
          extreme = row_extreme;
        if (!sums) continue;
        // Running sums over the padded row, exactly as the filter forms them.
        double prefix = 0, prefix2 = 0, lo = 0, lo2 = 0, hi = 0, hi2 = 0;
        const std::int64_t first = x - hw, last = x + hw;
        // Summing starts at the left end of the padded row, k columns before the plane, and not at
        // the window. The window's sum is the difference of two prefixes, which rounds differently
        // from a direct sum and carries a NaN into every later window of the row.
        for (std::int64_t c = -k; c <= last; ++c) {
          // Taken before column first is added, so lo holds everything to the left of the window.
          if (c == first) lo = prefix, lo2 = prefix2;
          const double v = p.at(c, y + dy);
          prefix += v;
          prefix2 += v * v;
        }
        hi = prefix, hi2 = prefix2;
        s += hi - lo;
        s2 += hi2 - lo2;
      }
      const double n = static_cast<double>(values.size());
      switch (kind) {
        case RankKind::Median:
          // Sorting with plain < would break on NaN, which compares false with everything and so
          // gives no valid ordering.
          std::sort(values.begin(), values.end(), [](float a, float b) { return key(a) < key(b); });
          // Each row adds an odd number of values, 2 · hw + 1, and the number of rows is odd, so
          // the total is odd and this is the true middle: index 4 of 9.
          out.push_back(values[values.size() / 2]);
          break;
        case RankKind::Min:
        case RankKind::Max:
          out.push_back(extreme);
          break;
        case RankKind::Mean:
          out.push_back(static_cast<float>(s / n));
          break;
        case RankKind::Variance: {
          const double var = (s2 - s * s / n) / n;
          // Rounding can leave a tiny negative variance, and a NaN in the sums makes it NaN. Both
          // fail the comparison and become 0.
          out.push_back(var >= 0 ? static_cast<float>(var) : 0.0f);
          break;
        }
      }
    }
  return out;
}

// The meaning of value depends on the filter: sigma for the Gaussian, radius for the rank filters.
// The 3 × 3 filters ignore it, and only the Gaussian reads accuracy.
std::vector<float> reference(FilterKind f, const Plane& p, double value, double accuracy) {
  switch (f) {
    case FilterKind::Smooth: {
      const float k[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
      return ref_3x3(p, k, 0.11111111f);
    }
    case FilterKind::Sharpen: {
      // The weights add up to 12 − 8 = 4, and the factor 0.25 brings that back to 1, so flat areas
      // keep their level.
      const float k[9] = {-1, -1, -1, -1, 12, -1, -1, -1, -1};
      return ref_3x3(p, k, 0.25f);
    }
    case FilterKind::FindEdges:
      return ref_sobel(p);
    case FilterKind::Gaussian:
      return ref_gaussian(p, value, accuracy);
    default:
      // Turns the distance from Median into a RankKind. This holds only while both enums list the
      // rank filters in the same order and FilterKind has them last.
      return ref_rank(p, static_cast<RankKind>(static_cast<int>(f) - static_cast<int>(FilterKind::Median)),
                      value);
  }
}

// Converts a float result as the integer planes should store it: NaN becomes 0, fractions are
// floored or rounded half away from zero, and the range is clamped. For 8 bits, 2.5 gives 3 when
// rounded and 2 when floored, and 256 gives 255. The clamp comes before the cast because casting a
// value that does not fit is undefined.
template <class T>
T ref_to_integer(float v, bool floored) {
  if (std::isnan(v)) return 0;
  const double r = floored ? std::floor(static_cast<double>(v)) : std::round(static_cast<double>(v));
  return static_cast<T>(std::clamp(r, 0.0, static_cast<double>(std::numeric_limits<T>::max())));
}

// With integers set, draws are floored, so hi must be one above the highest value wanted: 0 to 256
// gives the bytes 0 to 255.
Plane random_plane(std::uint64_t w, std::uint64_t h, std::uint32_t seed, float lo, float hi, bool integers,
                   bool specials = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  Plane p{w, h, {}};
  for (std::uint64_t i = 0; i < w * h; ++i) {
    float v = dist(rng);
    if (integers) v = std::floor(v);
    p.v.push_back(v);
  }
  // Planes of eight pixels or fewer get no special values, which includes the 1 × 6 and 6 × 1
  // shapes used below.
  if (specials && w * h > 8) {
    const float s[] = {nan_f, -nan_f, inf, -inf, 0.0f, -0.0f};
    // The large step scatters the six values over the plane, and the seed shifts the starting
    // place. Where two of them land on the same pixel, the later one stays.
    for (std::size_t i = 0; i < 6; ++i) p.v[(i * 7919 + seed) % p.v.size()] = s[i];
  }
  return p;
}

// The cast does not clamp, so for an integer type p must hold values that T can represent.
template <class T>
PlaneBuffer typed_plane(const Plane& p) {
  core::Samples<T> s(p.v.size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<T>(p.v[i]);
  return PlaneBuffer::from_samples<T>(p.w, p.h, std::move(s)).value();
}

const FilterKind all_filters[] = {FilterKind::Smooth,   FilterKind::Sharpen, FilterKind::FindEdges,
                                  FilterKind::Gaussian, FilterKind::Median,  FilterKind::Mean,
                                  FilterKind::Min,      FilterKind::Max,     FilterKind::Variance};

// ---- tables of the kernels ----------------------------------------------------------------------------

TEST(GaussianKernel, LengthsAndWeightsFollowSigmaAndAccuracy) {
  struct Case {
    double sigma, accuracy;
    std::size_t count;
  } cases[] = {{1, 0.002, 5}, {2, 0.002, 9}, {2, 0.0002, 10}, {5, 0.01, 17}, {8, 0.002, 30}, {0, 0.002, 2}};
  for (const auto& c : cases) {
    const auto k = make_gaussian_kernel(1000, c.sigma, c.accuracy);
    EXPECT_EQ(k.size(), c.count) << c.sigma << " " << c.accuracy;
    // The kernel stores only one half: the centre weight counts once and each other weight twice,
    // for both sides.
    double sum = k[0];
    for (std::size_t i = 1; i < k.size(); ++i) sum += 2.0 * k[i];
    EXPECT_NEAR(sum, 1.0, 1e-6) << c.sigma;
    for (std::size_t i = 1; i < k.size(); ++i) EXPECT_LE(k[i], k[i - 1]);
  }
  const auto k2 = make_gaussian_kernel(1000, 2, 0.002);
  // The centre is close to 1 / (2√(2π)) ≈ 0.1995, and its neighbour is smaller by exp(−1/8) ≈
  // 0.8825.
  EXPECT_NEAR(k2[0], 0.1994746, 1e-7);
  EXPECT_NEAR(k2[1], 0.1760358, 1e-7);
  const auto k0 = make_gaussian_kernel(100, 0, 0.002);
  // Sigma 0 leaves a centre weight of 1 and a neighbour of 0, so the blur becomes the identity.
  EXPECT_EQ(k0[0], 1.0f);
  EXPECT_EQ(k0[1], 0.0f);
}

TEST(GaussianKernel, CutAtTheLineLengthKeepsTheFullNormalization) {
  const auto k = make_gaussian_kernel(10, 30, 0.002);
  ASSERT_EQ(k.size(), 50u);  // n = 107 ≥ L = 50
  double sum = k[0];
  for (std::size_t i = 1; i < k.size(); ++i) sum += 2.0 * k[i];
  // The weights are normalised for the uncut kernel, so the 50 that remain add up to about 0.90
  // and not 1. Lines much shorter than the kernel therefore lose brightness.
  EXPECT_NEAR(sum, 0.90, 0.01);
  EXPECT_NEAR(k[0], 1.0 / (30 * 2.5066282746310002), 1e-8);
  // Saturated lengths are cut, not wrapped.
  EXPECT_EQ(make_gaussian_kernel(60, 1e300, 0.002).size(), 60u);
}

TEST(CircleNeighbourhood, HalfWidthsByRadius) {
  // Widths are listed from the top row to the bottom row and reach hw pixels to each side. Radii
  // of 0.5 and less, negative ones and NaN all give the five-pixel cross, while radius 1 is
  // already the full 3 × 3 square.
  struct Case {
    double radius;
    std::vector<std::int64_t> widths;
  } cases[] = {
      {0, {0, 1, 0}},
      {0.5, {0, 1, 0}},
      {-3, {0, 1, 0}},
      {std::nan(""), {0, 1, 0}},
      {1, {1, 1, 1}},
      {1.5, {0, 1, 2, 1, 0}},
      {1.75, {0, 1, 2, 1, 0}},
      {2, {1, 2, 2, 2, 1}},
      {2.5, {0, 2, 2, 3, 2, 2, 0}},
      {2.85, {0, 2, 2, 3, 2, 2, 0}},
      {3, {1, 2, 3, 3, 3, 2, 1}},
      {4, {1, 2, 3, 4, 4, 4, 3, 2, 1}},
      {5, {1, 3, 4, 4, 5, 5, 5, 4, 4, 3, 1}},
  };
  for (const auto& c : cases) {
    const auto w = circle_row_half_widths(c.radius);
    ASSERT_TRUE(w) << c.radius;
    EXPECT_EQ(*w, c.widths) << c.radius;
  }
  const std::pair<double, std::int64_t> counts[] = {{0, 5},    {1, 9},  {1.5, 13}, {2, 21},
                                                    {2.5, 29}, {3, 37}, {4, 57},   {5, 89}};
  for (auto [r, n] : counts) {
    std::int64_t total = 0;
    const auto widths = circle_row_half_widths(r).value();
    // A row of half-width v holds 2v + 1 pixels. Radius 2 gives 3 + 5 + 5 + 5 + 3 = 21.
    for (auto v : widths) total += 2 * v + 1;
    EXPECT_EQ(total, n) << r;
  }
}

// ---- worked examples -------------------------------------------------------------------------------------

PlaneBuffer u8_plane(std::uint64_t w, std::uint64_t h, std::vector<std::uint8_t> v) {
  return PlaneBuffer::from_samples<std::uint8_t>(w, h, core::Samples<std::uint8_t>(v.begin(), v.end()))
      .value();
}
// Reads pixel (1, 1), which is the centre only on a 3 × 3 plane; the plane must be 8-bit.
std::uint8_t centre_u8(const PlaneBuffer& p) { return p.get_if<std::uint8_t>()->at(1, 1); }

TEST(FilterPlane, SharpenWorkedExamples) {
  const auto a = filter_plane(u8_plane(3, 3, {0, 0, 0, 0, 10, 0, 0, 0, 0}), FilterKind::Sharpen, 0).value();
  // 12 · 10 / 4 = 30, with all eight neighbours at 0.
  EXPECT_EQ(centre_u8(a), 30);
  const auto b =
      filter_plane(u8_plane(3, 3, {10, 10, 10, 10, 0, 10, 10, 10, 10}), FilterKind::Sharpen, 0).value();
  // −8 · 10 / 4 = −20, which clamps to 0.
  EXPECT_EQ(centre_u8(b), 0);
  // 12·1 − 1·2 = 10 → 2.5 → 3 (half away from zero).
  const auto c = filter_plane(u8_plane(3, 3, {0, 0, 0, 0, 1, 2, 0, 0, 0}), FilterKind::Sharpen, 0).value();
  EXPECT_EQ(centre_u8(c), 3);
}

TEST(FilterPlane, FindEdgesFloorsAndClamps) {
  // A vertical step 0 → 1 on float gives 4 on the two columns beside it.
  core::Samples<float> step{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1};
  const auto f =
      filter_plane(PlaneBuffer::from_samples<float>(4, 3, step).value(), FilterKind::FindEdges, 0).value();
  const auto* fa = f.get_if<float>();
  for (std::uint64_t y = 0; y < 3; ++y) {
    // The outer columns see no step: their missing neighbours repeat the edge pixel, so both sides
    // are equal.
    EXPECT_EQ(fa->at(0, y), 0.0f);
    EXPECT_EQ(fa->at(1, y), 4.0f);
    EXPECT_EQ(fa->at(2, y), 4.0f);
    EXPECT_EQ(fa->at(3, y), 0.0f);
  }
  // 8-bit: step 0 → 63 gives 252, 0 → 64 gives 256 clamped to 255; a magnitude of √(74² + 37²) =
  // 82.73… floors to 82.
  const auto a = filter_plane(u8_plane(4, 1, {0, 0, 63, 63}), FilterKind::FindEdges, 0).value();
  EXPECT_EQ(a.get_if<std::uint8_t>()->at(1, 0), 252);
  const auto b = filter_plane(u8_plane(4, 1, {0, 0, 64, 64}), FilterKind::FindEdges, 0).value();
  EXPECT_EQ(b.get_if<std::uint8_t>()->at(1, 0), 255);
  const auto c = filter_plane(u8_plane(3, 3, {37, 0, 0, 0, 0, 0, 0, 0, 0}), FilterKind::FindEdges, 0).value();
  EXPECT_EQ(centre_u8(c), 52);  // gy = 37, gx = 37: √2738 = 52.3…
}

TEST(FilterPlane, ConstantPlanesStayOrVanish) {
  // These filters take a weighted mean or pick one of the samples, so a constant must come back
  // exactly. The 3 is a sigma for the Gaussian and a radius for the rank filters; Smooth ignores
  // it.
  for (FilterKind f : {FilterKind::Smooth, FilterKind::Gaussian, FilterKind::Median, FilterKind::Mean,
                       FilterKind::Min, FilterKind::Max}) {
    const auto p = filter_plane(u8_plane(5, 4, std::vector<std::uint8_t>(20, 77)), f, 3).value();
    for (auto v : p.get_if<std::uint8_t>()->samples()) ASSERT_EQ(v, 77) << static_cast<int>(f);
  }
  // These two measure differences, so a constant plane gives 0.
  for (FilterKind f : {FilterKind::FindEdges, FilterKind::Variance}) {
    const auto p = filter_plane(u8_plane(5, 4, std::vector<std::uint8_t>(20, 77)), f, 2).value();
    for (auto v : p.get_if<std::uint8_t>()->samples()) ASSERT_EQ(v, 0) << static_cast<int>(f);
  }
}

TEST(FilterPlane, GaussianBelowMinimumSigmaReturnsTheInput) {
  const Plane p = random_plane(17, 9, 3, 0, 1000, false);
  const PlaneBuffer f = typed_plane<float>(p);
  // All four values are raised to the minimum sigma, whose neighbour weights vanish, so the output
  // must repeat the input bit for bit.
  for (double s : {0.0, 0.005, -2.0, std::nan("")}) {
    const auto g = filter_plane(f, FilterKind::Gaussian, s).value();
    const auto got = g.get_if<float>()->samples();
    expect_same(std::vector<float>(got.begin(), got.end()), p.v, "sigma " + std::to_string(s));
  }
}

TEST(FilterPlane, NarrowPlaneWithWideSigmaDarkens) {
  const auto g =
      filter_plane(u8_plane(10, 1, std::vector<std::uint8_t>(10, 200)), FilterKind::Gaussian, 30).value();
  // Each pass multiplies the level by about 0.90, the sum of the cut kernel. The column pass does
  // so even though the plane is one pixel high, which gives 200 · 0.81 = 162.
  for (auto v : g.get_if<std::uint8_t>()->samples()) EXPECT_NEAR(v, 200 * 0.90 * 0.90, 3);
}

TEST(FilterPlane, FloatUsesTheLongerKernel) {
  const Plane p = random_plane(64, 64, 5, 0, 256, true);
  const auto a = filter_plane(typed_plane<std::uint8_t>(p), FilterKind::Gaussian, 2).value();
  const auto b = filter_plane(typed_plane<float>(p), FilterKind::Gaussian, 2).value();
  // Integer planes are blurred with accuracy 0.002 and float planes with 0.0002; at sigma 2 that
  // means 9 weights against 10.
  const auto ref8 = ref_gaussian(p, 2, 0.002), ref32 = ref_gaussian(p, 2, 0.0002);
  expect_same(std::vector<float>(b.get_if<float>()->samples().begin(), b.get_if<float>()->samples().end()),
              ref32, "float gaussian");
  // Makes sure the two accuracies really differ on this plane; otherwise the comparisons around it
  // could not tell which one was used.
  EXPECT_NE(ref8, ref32);
  for (std::size_t i = 0; i < ref8.size(); ++i)
    ASSERT_EQ(a.get_if<std::uint8_t>()->samples()[i], ref_to_integer<std::uint8_t>(ref8[i], false));
}

TEST(RankFilter, BrightPixelAndBorderNeighbourhood) {
  std::vector<std::uint8_t> dot(49, 0);
  dot[3 * 7 + 3] = 255;
  const auto plane = u8_plane(7, 7, dot);
  const auto median = filter_plane(plane, FilterKind::Median, 1).value();
  const auto minimum = filter_plane(plane, FilterKind::Min, 1).value();
  const auto maximum = filter_plane(plane, FilterKind::Max, 1).value();
  for (std::uint64_t y = 0; y < 7; ++y)
    for (std::uint64_t x = 0; x < 7; ++x) {
      EXPECT_EQ(median.get_if<std::uint8_t>()->at(x, y), 0);
      EXPECT_EQ(minimum.get_if<std::uint8_t>()->at(x, y), 0);
      // Radius 1 is a 3 × 3 square, so Max spreads the dot at (3, 3) over columns and rows 2 to 4.
      // One bright value in nine never reaches the median or the minimum.
      const bool near = x >= 2 && x <= 4 && y >= 2 && y <= 4;
      EXPECT_EQ(maximum.get_if<std::uint8_t>()->at(x, y), near ? 255 : 0);
    }
  // Top-left 3×3 neighbourhood: itself 4 times, right and lower neighbours twice, diagonal once.
  const std::vector<float> corner{1, 10, 100, 1000};
  const auto mean = rank_filter(corner, 2, 2, RankKind::Mean, 1).value();
  // (4 + 20 + 200 + 1000) / 9 = 136. The divisor is 9 although only four distinct pixels exist.
  EXPECT_FLOAT_EQ(mean[0], (4 * 1 + 2 * 10 + 2 * 100 + 1000) / 9.0f);
}

// Min and Max of floats exactly as the segment scans give them, value by value: the order in which values
// meet decides which NaN rule applies and which zero, +0 or −0, a window of zeros ends with.
std::vector<float> scanned_extremes(const Plane& p, bool is_min, double radius) {
  const auto widths = circle_row_half_widths(radius).value();
  const auto k = static_cast<std::int64_t>(widths.size() / 2);
  // Width of a row with k repeated edge pixels on each side; column c of it is column c − k of the
  // plane.
  const std::int64_t pw = static_cast<std::int64_t>(p.w) + 2 * k;
  // On a tie the later value wins, which decides between +0 and −0. A NaN in cur gives way to
  // anything, while a NaN in next loses to any number. The order of the arguments therefore
  // matters.
  const auto combine = [is_min](float cur, float next) {
    const bool take = is_min ? next <= cur : next >= cur;
    return take || cur != cur ? next : cur;
  };
  std::vector<float> out;
  for (std::int64_t y = 0; y < static_cast<std::int64_t>(p.h); ++y)
    for (std::int64_t x = 0; x < static_cast<std::int64_t>(p.w); ++x) {
      float acc = is_min ? inf : -inf;
      for (std::int64_t dy = -k; dy <= k; ++dy) {
        const std::int64_t hw = widths[static_cast<std::size_t>(dy + k)], seg = 2 * hw + 1;
        const auto padded = [&](std::int64_t c) { return p.at(c - k, y + dy); };
        // The padded row is cut into segments as long as the window, so a window touches at most
        // two. One scan runs forward from the start of the last column's segment, the other
        // backward from the end of the first column's segment. With hw = 1, k = 1 and x = 1 the
        // window is columns 1 to 3: forward covers 3, backward covers 2 and then 1.
        const std::int64_t v = x + k - hw, last = v + 2 * hw;
        float fwd = padded(last / seg * seg);
        for (std::int64_t c = last / seg * seg + 1; c <= last; ++c) fwd = combine(fwd, padded(c));
        const std::int64_t end = std::min(v / seg * seg + seg, pw);
        float bwd = padded(end - 1);
        for (std::int64_t c = end - 2; c >= v; --c) bwd = combine(bwd, padded(c));
        // The forward scan is passed as next, so it wins ties against the backward scan, and lower
        // rows win ties against higher ones.
        acc = combine(acc, combine(bwd, fwd));
      }
      out.push_back(acc);
    }
  return out;
}

TEST(RankFilter, FloatMinMaxKeepEveryBitOfTheScans) {
  // Planes of zeros of one sign or both (in some row blocks only), NaNs of both signs and infinities, at
  // radii whose widths the power-of-two windows cover and one they do not.
  // Zeros: 3 all −0, 4 all +0, 5 both, 6 both only in the rows from 60 on.
  std::vector<Plane> planes;
  // The seed also selects how zeros are signed, as listed above, so changing these numbers changes
  // what is covered.
  for (std::uint32_t seed : {3u, 4u, 5u, 6u}) {
    Plane p = random_plane(70, 100, seed, -2, 2, true, true);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < p.v.size(); ++i) {
      float& v = p.v[i];
      // Out of 16 draws, 0 to 2 give a zero, 3 a NaN and 4 an infinity; the rest keep the random
      // value.
      const auto r = rng() % 16;
      if (r < 3) v = 0.0f;
      if (r == 3) v = (rng() & 1) ? nan_f : -nan_f;
      if (r == 4) v = (rng() & 1) ? inf : -inf;
      const bool both = seed == 5 || (seed == 6 && i >= 60 * p.w);
      // The comparison matches zeros of either sign, including those that flooring produced, so
      // every zero in the plane gets its sign here.
      if (v == 0.0f) v = seed == 4 || (both && (rng() & 1)) ? 0.0f : -0.0f;
    }
    planes.push_back(std::move(p));
  }
  const std::vector<float> only_nans(70 * 40, nan_f);
  planes.push_back(Plane{70, 40, only_nans});
  for (const Plane& p : planes)
    for (double radius : {0.5, 1.0, 2.5, 5.0, 33.0})
      for (RankKind kind : {RankKind::Min, RankKind::Max}) {
        const auto got = rank_filter(p.v, p.w, p.h, kind, radius).value();
        const auto want = scanned_extremes(p, kind == RankKind::Min, radius);
        ASSERT_EQ(got.size(), want.size());
        // The scans start from an infinity, which a NaN cannot replace, so no wanted value is NaN
        // and comparing bits is exact.
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_TRUE(same_bits(got[i], want[i]))
              << "radius " << radius << " pixel " << i << ": " << got[i] << " vs " << want[i];
      }
}

TEST(RankFilter, FloatNaNsAndTotalOrder) {
  // Min and Max ignore NaNs; a neighbourhood of NaNs gives +∞ / −∞.
  const std::vector<float> nans(9, nan_f);
  EXPECT_EQ(rank_filter(nans, 3, 3, RankKind::Min, 1).value()[4], inf);
  EXPECT_EQ(rank_filter(nans, 3, 3, RankKind::Max, 1).value()[4], -inf);
  const std::vector<float> mixed{nan_f, 5, nan_f, 2, nan_f, 7, nan_f, 3, nan_f};
  EXPECT_EQ(rank_filter(mixed, 3, 3, RankKind::Min, 1).value()[4], 2);
  EXPECT_EQ(rank_filter(mixed, 3, 3, RankKind::Max, 1).value()[4], 7);
  // Median of 5 values (radius 0.5 cross): −0 ranks below +0, NaNs sit at the ends.
  const std::vector<float> zeros{9, -0.0f, 9, 0.0f, -0.0f, 0.0f, 9, 0.0f, 9};
  // Sorted, the cross holds −0, −0, +0, +0, +0, and the middle one is +0. The 9s in the corners
  // lie outside the cross and would change the result if they were read.
  const float m = rank_filter(zeros, 3, 3, RankKind::Median, 0.5).value()[4];  // −0, +0, −0, +0, +0
  EXPECT_TRUE(same_bits(m, 0.0f));
  const std::vector<float> ends{9, -nan_f, 9, nan_f, 1, nan_f, 9, -nan_f, 9};
  EXPECT_EQ(rank_filter(ends, 3, 3, RankKind::Median, 0.5).value()[4], 1);  // −N −N 1 +N +N
  const std::vector<float> low{9, -nan_f, 9, -nan_f, 1, -nan_f, 9, nan_f, 9};
  const float n = rank_filter(low, 3, 3, RankKind::Median, 0.5).value()[4];  // −N −N −N 1 +N
  // isnan alone would also accept a NaN from the upper end of the order, so the sign is checked
  // too.
  EXPECT_TRUE(std::isnan(n) && std::signbit(n));
  const std::vector<float> three{9, -nan_f, 9, 1, 2, nan_f, 9, 3, 9};
  EXPECT_EQ(rank_filter(three, 3, 3, RankKind::Median, 0.5).value()[4], 2);
  // A NaN poisons the running sums of its row from there on: Mean NaN, Variance 0.
  const std::vector<float> row{1, 2, nan_f, 4, 5, 6, 7};
  const auto mean = rank_filter(row, 7, 1, RankKind::Mean, 1).value();
  const auto var = rank_filter(row, 7, 1, RankKind::Variance, 1).value();
  // The windows from x = 4 on no longer contain the NaN at index 2, but their prefix sums do.
  // Pixel 0 only sees 1, 1 and 2, so its mean is a number.
  for (std::size_t x = 1; x < 7; ++x) {
    EXPECT_TRUE(std::isnan(mean[x])) << x;
    EXPECT_EQ(var[x], 0.0f) << x;
  }
  EXPECT_FALSE(std::isnan(mean[0]));
}

// ---- every filter against the references, on every pixel type ----------------------------------------

struct Shape {
  std::uint64_t w, h;
};
// A general plane, a single column, a single row and a plane taller than it is wide.
const Shape shapes[] = {{37, 23}, {1, 6}, {6, 1}, {29, 70}};

TEST(FilterFloatPlane, MatchesTheReferenceOnRandomFloatPlanes) {
  std::uint32_t seed = 1;
  for (const Shape& s : shapes)
    for (FilterKind f : all_filters)
      for (double value : {0.5, 1.0, 2.0, 3.7}) {
        // Special values go only to filters that pick a sample. In filters that add samples, one
        // NaN would spread to its neighbours, and expect_same accepts any NaN for another, so real
        // differences would go unseen.
        const bool specials = f == FilterKind::Median || f == FilterKind::Min || f == FilterKind::Max;
        // The seed moves on with each combination, so no two cases share a random plane.
        const Plane p = random_plane(s.w, s.h, seed++, -100, 100, false, specials);
        const auto got = filter_float_plane(f, p.v, s.w, s.h, value, 0.0002, false);
        ASSERT_TRUE(got);
        expect_same(*got, reference(f, p, value, 0.0002),
                    fmt::format("filter {} on {}×{}, value {}", static_cast<int>(f), s.w, s.h, value));
      }
}

// Runs all filters on each shape for one integer type, whose largest value is top, and compares
// every sample after the conversion that filter uses: flooring for FindEdges, rounding for the
// others.
template <class T>
void check_integer_type(float top) {
  std::uint32_t seed = 100;
  for (const Shape& s : shapes)
    for (FilterKind f : all_filters)
      for (double value : {1.0, 2.5, 4.0}) {
        const Plane p = random_plane(s.w, s.h, seed++, 0, top + 1, true);
        const auto got = filter_plane(typed_plane<T>(p), f, value).value();
        ASSERT_EQ(got.pixel_type(), core::pixel_type_of<T>);
        const auto want = reference(f, p, value, 0.002);
        const auto samples = got.template get_if<T>()->samples();
        for (std::size_t i = 0; i < want.size(); ++i)
          ASSERT_EQ(samples[i], ref_to_integer<T>(want[i], f == FilterKind::FindEdges))
              << "filter " << static_cast<int>(f) << " value " << value << " index " << i;
      }
}

// Planes wider than the Gaussian's column blocks, and minimum and maximum radii on both sides of the
// half-width where integer windows stop being built from power-of-two windows.
template <class T>
void check_wide_integer_plane(float top) {
  // The limit top + 1 lets the flooring in random_plane reach top itself.
  const Plane p = random_plane(1100, 9, 77, 0, top + 1, true);
  const PlaneBuffer plane = typed_plane<T>(p);
  const std::pair<FilterKind, double> cases[] = {
      {FilterKind::Gaussian, 2}, {FilterKind::Gaussian, 8}, {FilterKind::Median, 2}, {FilterKind::Min, 5},
      {FilterKind::Max, 5},      {FilterKind::Min, 31},     {FilterKind::Max, 32},   {FilterKind::Max, 40}};
  for (const auto& [f, value] : cases) {
    const auto got = filter_plane(plane, f, value).value();
    const auto want = reference(f, p, value, 0.002);
    const auto samples = got.template get_if<T>()->samples();
    for (std::size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(samples[i], ref_to_integer<T>(want[i], false))
          << "filter " << static_cast<int>(f) << " value " << value << " index " << i;
  }
}

TEST(FilterPlane, WideIntegerPlanesMatchTheReference) {
  check_wide_integer_plane<std::uint8_t>(255);
  check_wide_integer_plane<std::uint16_t>(65535);
}

// The blocked paths on shapes that reach every way a plane is cut into pieces: a lone pixel, single rows
// and columns, neighbourhoods wider and taller than the plane, several row strips and column tiles, rings of
// Gaussian rows that wrap, and the ends of 8-bit, 16-bit and float vector runs.
struct BlockedCase {
  // One filter run: the plane's size, and the sigma or radius in value.
  FilterKind filter;
  std::uint64_t w, h;
  double value;
};
const BlockedCase blocked_cases[] = {
    {FilterKind::Gaussian, 1, 1, 2},
    {FilterKind::Gaussian, 1, 300, 3},
    {FilterKind::Gaussian, 300, 1, 3},
    {FilterKind::Gaussian, 5, 7, 30},
    {FilterKind::Gaussian, 1100, 600, 2},
    {FilterKind::Gaussian, 700, 530, 8},
    {FilterKind::Gaussian, 130, 1200, 40},
    {FilterKind::Gaussian, 400, 300, 60},
    {FilterKind::Median, 1, 1, 2},
    {FilterKind::Median, 1, 90, 2},
    {FilterKind::Median, 90, 1, 1},
    {FilterKind::Median, 3, 4, 6},
    {FilterKind::Median, 131, 77, 0.5},
    {FilterKind::Median, 131, 77, 1},
    {FilterKind::Median, 200, 70, 1.5},
    {FilterKind::Median, 259, 45, 2},
    {FilterKind::Median, 97, 66, 2.5},
    {FilterKind::Median, 150, 40, 3},
    {FilterKind::Median, 70, 50, 4},
    {FilterKind::Median, 64, 65, 5},
    {FilterKind::Min, 1, 1, 5},
    {FilterKind::Max, 2, 3, 9},
    {FilterKind::Min, 259, 70, 5},
    {FilterKind::Max, 130, 100, 1},
    {FilterKind::Min, 77, 45, 12},
    {FilterKind::Max, 1, 200, 3},
};

template <class T>
void check_blocked_case(const BlockedCase& c, std::uint32_t seed) {
  // Float planes range over both signs up to 1000; integer planes use the full range of their
  // type.
  constexpr bool is_float = std::is_same_v<T, float>;
  const float top = is_float ? 1000.0f : static_cast<float>(std::numeric_limits<T>::max());
  // Long runs of the extremes as well as noise, so saturated sums and ties are met.
  Plane p = random_plane(c.w, c.h, seed, is_float ? -top : 0, top + (is_float ? 0 : 1), !is_float);
  std::mt19937 rng(seed);
  // Overwrites about a fifth of the samples with the lowest or the highest value, chosen evenly.
  for (std::size_t i = 0; i < p.v.size(); ++i)
    if (rng() % 5 == 0) p.v[i] = rng() % 2 ? (is_float ? -top : 0.0f) : top;
  const auto got = filter_plane(typed_plane<T>(p), c.filter, c.value).value();
  // The reference must use the accuracy the filter chooses for the type, or Gaussian kernels of
  // different length would be compared.
  const auto want = reference(c.filter, p, c.value, is_float ? 0.0002 : 0.002);
  const auto samples = got.template get_if<T>()->samples();
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Floats must match bit for bit, so a blocked path may not add samples in an order that rounds
    // differently. Integers are compared after rounding.
    if constexpr (is_float)
      ASSERT_TRUE(same_bits(samples[i], want[i]))
          << static_cast<int>(c.filter) << " " << c.w << "×" << c.h << " value " << c.value << " index " << i;
    else
      ASSERT_EQ(samples[i], ref_to_integer<T>(want[i], false))
          << static_cast<int>(c.filter) << " " << c.w << "×" << c.h << " value " << c.value << " index " << i;
  }
}

void check_blocked_cases(bool (*wanted)(FilterKind)) {
  std::uint32_t seed = 500;
  for (const BlockedCase& c : blocked_cases) {
    // The seed moves on before the filter is tested, so a case gets the same planes whichever
    // kinds are selected. Steps of 3 leave each sample type a seed of its own: 503, 504 and 505
    // for the first case.
    seed += 3;
    if (!wanted(c.filter)) continue;
    check_blocked_case<std::uint8_t>(c, seed);
    check_blocked_case<std::uint16_t>(c, seed + 1);
    check_blocked_case<float>(c, seed + 2);
  }
}

TEST(FilterPlane, BlockedGaussianMatchesTheReference) {
  check_blocked_cases([](FilterKind f) { return f == FilterKind::Gaussian; });
}
// The row and column passes of every vector width the machine runs: widths that end in runs of four
// registers, single registers and scalar values for each width, a lone pixel and lines, kernels longer
// than the plane, and two column tiles.
TEST(FilterPlane, GaussianOfEveryKernelVariantMatchesTheReference) {
  const BlockedCase cases[] = {{FilterKind::Gaussian, 1, 1, 2},   {FilterKind::Gaussian, 1, 60, 3},
                               {FilterKind::Gaussian, 60, 1, 3},  {FilterKind::Gaussian, 5, 7, 30},
                               {FilterKind::Gaussian, 67, 45, 2}, {FilterKind::Gaussian, 131, 70, 1.5},
                               {FilterKind::Gaussian, 93, 21, 8}, {FilterKind::Gaussian, 1100, 20, 2},
                               {FilterKind::Gaussian, 100, 9, 2}};
  core::testing::for_each_kernel([&](const char* variant) {
    SCOPED_TRACE(variant);
    // Restarts for each variant, so all of them blur the same planes and a failure can be put down
    // to the variant.
    std::uint32_t seed = 900;
    for (const BlockedCase& c : cases) {
      check_blocked_case<std::uint8_t>(c, ++seed);
      check_blocked_case<std::uint16_t>(c, ++seed);
      check_blocked_case<float>(c, ++seed);
    }
  });
}
// 8-bit blurs over the sigmas users pick, on planes that are one pixel wide or tall, odd, and large enough
// to be cut into several column tiles and row strips, and widths that end in every kind of vector run,
// byte for byte.
TEST(FilterPlane, EightBitGaussianMatchesTheReferenceAcrossSigmas) {
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{1, 37},  {37, 1},   {3, 5},
                                                           {100, 9}, {129, 67}, {1031, 263}};
  std::uint32_t seed = 1300;
  for (const double sigma : {0.5, 0.8, 1.0, 1.5, 2.0, 3.0, 4.5, 8.0})
    for (const auto& [w, h] : sizes)
      check_blocked_case<std::uint8_t>({FilterKind::Gaussian, w, h, sigma}, ++seed);
}
// Planes whose exact blur lies a hair from a half almost everywhere (checkerboards and stripes of two
// neighbouring values), so that the byte each pixel gets hangs on the float sums' last bits: the 8-bit blur
// must still give the reference's byte at every pixel.
TEST(FilterPlane, EightBitGaussianNearHalvesMatchesTheReference) {
  // Builds a plane of two neighbouring levels: low where odd is false and low + 1 where it is
  // true.
  const auto pattern = [](std::uint64_t w, std::uint64_t h, float low, auto odd) {
    Plane p{w, h, {}};
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) p.v.push_back(low + (odd(x, y) ? 1.0f : 0.0f));
    return p;
  };
  const auto checkerboard = [](std::uint64_t x, std::uint64_t y) { return (x + y) % 2 == 1; };
  const auto stripes = [](std::uint64_t x, std::uint64_t) { return x % 2 == 1; };
  // The last plane alternates between 254 and 255, which puts the rounding right at the top of the
  // byte range.
  const Plane planes[] = {pattern(300, 70, 0, checkerboard), pattern(131, 45, 100, checkerboard),
                          pattern(90, 33, 254, stripes)};
  core::testing::for_each_kernel([&](const char* variant) {
    SCOPED_TRACE(variant);
    for (const Plane& p : planes)
      for (const double sigma : {1.0, 2.0, 3.0}) {
        const auto got = filter_plane(typed_plane<std::uint8_t>(p), FilterKind::Gaussian, sigma).value();
        const auto want = reference(FilterKind::Gaussian, p, sigma, 0.002);
        const auto samples = got.get_if<std::uint8_t>()->samples();
        // Counts differing pixels and does not stop at the first, so a failure shows whether a few
        // halves went the wrong way or the whole plane did.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
          wrong += samples[i] != ref_to_integer<std::uint8_t>(want[i], false);
        EXPECT_EQ(wrong, 0u) << p.w << "×" << p.h << " from " << p.v[0] << ", sigma " << sigma;
      }
  });
}
TEST(FilterPlane, BlockedMedianMatchesTheReference) {
  check_blocked_cases([](FilterKind f) { return f == FilterKind::Median; });
}
TEST(FilterPlane, BlockedMinimumAndMaximumMatchTheReference) {
  check_blocked_cases([](FilterKind f) { return f == FilterKind::Min || f == FilterKind::Max; });
}

TEST(FilterPlane, MatchesTheReferenceOn8Bit) { check_integer_type<std::uint8_t>(255); }
TEST(FilterPlane, MatchesTheReferenceOn16Bit) { check_integer_type<std::uint16_t>(65535); }

TEST(FilterPlane, FiltersRgbPerComponent) {
  const std::uint64_t w = 23, h = 19;
  Plane ch[3];
  // Each component gets its own random plane, so swapped or mixed components would show up as
  // wrong values.
  for (int c = 0; c < 3; ++c) ch[c] = random_plane(w, h, 40 + c, 0, 256, true);
  core::Samples<Rgb8> s(w * h);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = Rgb8{static_cast<std::uint8_t>(ch[0].v[i]), static_cast<std::uint8_t>(ch[1].v[i]),
                static_cast<std::uint8_t>(ch[2].v[i])};
  const auto plane = PlaneBuffer::from_samples<Rgb8>(w, h, std::move(s)).value();
  for (FilterKind f : all_filters) {
    const auto got = filter_plane(plane, f, 2).value();
    for (int c = 0; c < 3; ++c) {
      // The RGB result is checked against the 8-bit rules for each component: accuracy 0.002, and
      // flooring for FindEdges.
      const auto want = reference(f, ch[c], 2, 0.002);
      for (std::size_t i = 0; i < want.size(); ++i) {
        const Rgb8 px = got.get_if<Rgb8>()->samples()[i];
        ASSERT_EQ(c == 0   ? px.r
                  : c == 1 ? px.g
                           : px.b,
                  ref_to_integer<std::uint8_t>(want[i], f == FilterKind::FindEdges))
            << static_cast<int>(f) << " component " << c;
      }
    }
  }
}

// The RGB blur takes each component through the 8-bit blur: on planes of several column tiles and row
// strips, with one component a checkerboard whose sums lie a hair from halves, every component's byte is
// the reference's on every kernel variant.
TEST(FilterPlane, RgbGaussianMatchesTheReferencePerComponent) {
  const std::uint64_t w = 1031, h = 263;
  // The third component starts empty and is filled below with a checkerboard of 100 and 101.
  Plane ch[3] = {random_plane(w, h, 61, 0, 256, true), random_plane(w, h, 62, 0, 256, true), {w, h, {}}};
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) ch[2].v.push_back(100.0f + static_cast<float>((x + y) % 2));
  core::Samples<Rgb8> s(w * h);
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = Rgb8{static_cast<std::uint8_t>(ch[0].v[i]), static_cast<std::uint8_t>(ch[1].v[i]),
                static_cast<std::uint8_t>(ch[2].v[i])};
  const auto plane = PlaneBuffer::from_samples<Rgb8>(w, h, std::move(s)).value();
  core::testing::for_each_kernel([&](const char* variant) {
    SCOPED_TRACE(variant);
    for (const double sigma : {1.0, 2.0, 4.5}) {
      const auto got = filter_plane(plane, FilterKind::Gaussian, sigma).value();
      const auto px = got.get_if<Rgb8>()->samples();
      for (int c = 0; c < 3; ++c) {
        const auto want = reference(FilterKind::Gaussian, ch[c], sigma, 0.002);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < want.size(); ++i)
          wrong += (c == 0   ? px[i].r
                    : c == 1 ? px[i].g
                             : px[i].b) != ref_to_integer<std::uint8_t>(want[i], false);
        EXPECT_EQ(wrong, 0u) << "component " << c << ", sigma " << sigma;
      }
    }
  });
}

TEST(SlidingHistogramMedian, EqualsTheSelectionMedianOnIntegers) {
  std::uint32_t seed = 7;
  // Compares two ways of finding the median. The value ranges cover bytes, all 16-bit values, a
  // narrow band away from 0, and a range of width 1 that leaves almost nothing but ties.
  for (double r : {0.0, 1.0, 2.0, 5.0, 12.0})
    for (auto [lo, hi] :
         {std::pair{0.0f, 256.0f}, {0.0f, 65536.0f}, {1000.0f, 1300.0f}, {40000.0f, 40001.0f}}) {
      const Plane p = random_plane(41, 37, seed++, lo, hi, true);
      expect_same(sliding_histogram_median(p.v, p.w, p.h, r).value(),
                  rank_filter(p.v, p.w, p.h, RankKind::Median, r).value(),
                  fmt::format("radius {} range {}", r, hi));
    }
  // Values outside 0..65535 enter clamped and truncated.
  const std::vector<float> odd{-5, 70000, 3.7f, 2.2f, 1e9f};
  // The cross on a one-row plane: up and down repeat the pixel itself.
  const auto m = sliding_histogram_median(odd, 5, 1, 0.5).value();
  // The cross on one row holds the pixel three times and its two neighbours once each, so the
  // median is always the pixel itself. That shows the conversion alone: −5 gives 0, 70000 and 1e9
  // give 65535, and 3.7 gives 3.
  const std::vector<float> want{0, 65535, 3, 2, 65535};
  EXPECT_EQ(m, want);
}

TEST(Filters, ResultsDoNotDependOnTheThreadCount) {
  const Plane p = random_plane(301, 97, 11, 0, 65536, true);
  const PlaneBuffer plane = typed_plane<std::uint16_t>(p);
  for (FilterKind f : all_filters) {
    const auto many = filter_plane(plane, f, 3.5).value();
    // Work started inside an arena of one thread cannot spread to others, so this run is serial,
    // while the one above may use the default number of threads.
    tbb::task_arena one(1);
    const auto single = one.execute([&] { return filter_plane(plane, f, 3.5).value(); });
    const auto a = many.get_if<std::uint16_t>()->samples(), b = single.get_if<std::uint16_t>()->samples();
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << static_cast<int>(f);
  }
}

// ---- unsharp and refusals ------------------------------------------------------------------------------

TEST(UnsharpCombine, WeightsAndRefusals) {
  const std::vector<float> src{10, 20, 30}, blur{12, 20, 25};
  // The result is (src − weight · blur) / (1 − weight), so weight 0 must return the source
  // exactly.
  EXPECT_EQ(unsharp_combine(src, blur, 0).value(), src);
  const auto flat = unsharp_combine(std::vector<float>{50, 50}, std::vector<float>{50, 50}, 0.6f).value();
  // (50 − 0.6 · 50) / 0.4 is 50 on paper, but 0.6 and 0.4 are not exact in float, hence the
  // tolerance.
  EXPECT_NEAR(flat[0], 50, 1e-4);
  const auto c = unsharp_combine(src, blur, 0.5f).value();
  // (10 − 6) / 0.5 = 8. All these numbers are exact in float, so equality is the right test.
  EXPECT_EQ(c[0], (10 - 12 * 0.5f) / 0.5f);
  // At weight 1 the divisor would be 0, and above 1 it would be negative. −∞ is below 1 but is not
  // a finite number, so it is refused as well.
  for (float bad : {1.0f, 1.5f, inf, -inf, nan_f}) {
    const auto r = unsharp_combine(src, blur, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("The unsharp mask weight must be a number below 1"),
              std::string::npos);
  }
  // Source and blur must have the same number of samples.
  EXPECT_FALSE(unsharp_combine(src, std::vector<float>{1}, 0.5f));
}

TEST(RankFilter, RefusesRadiiBeyondTheWorkingBudget) {
  const auto plane = u8_plane(4, 4, std::vector<std::uint8_t>(16, 1));
  // The largest radii would overflow an integer size computed from them, so they must be refused
  // with the same message as merely large ones and not wrap to a small size.
  for (double r : {1e5, 1e12, static_cast<double>(inf)}) {
    for (FilterKind f : {FilterKind::Median, FilterKind::Mean, FilterKind::Min}) {
      const auto got = filter_plane(plane, f, r);
      ASSERT_FALSE(got) << r;
      EXPECT_EQ(got.error().kind(), OpError::Kind::Unsupported);
      EXPECT_EQ(got.error().message(),
                fmt::format("The filter radius {} is too large for a 4×4 image: its neighbourhood "
                            "would need more than 256 MiB of working memory",
                            r));
    }
  }
  EXPECT_TRUE(check_rank_radius(1000, 4, 4));
  // The limit depends on the plane as well as on the radius: 1000 is accepted on a 4 × 4 plane and
  // refused here.
  EXPECT_FALSE(check_rank_radius(1000, 100000, 100000));
  // The half-width table has a limit of its own, which applies without any plane size.
  EXPECT_FALSE(circle_row_half_widths(1e7));
  // Radii far beyond the 16-bit count limit of a histogram bin still give the true median.
  const Plane p = random_plane(20, 3, 9, 0, 4, true);
  // A radius of 150 covers roughly π · 150² ≈ 70,000 samples, all repeats of 60 pixels that hold
  // only the values 0 to 3, so single bins fill up heavily.
  expect_same(sliding_histogram_median(p.v, 20, 3, 150).value(),
              rank_filter(p.v, 20, 3, RankKind::Median, 150).value(), "radius 150");
}

TEST(FilterPlane, EmptyPlanesComeBackUnchanged) {
  // A plane of width 0 has no edge pixel to repeat, so the filters must return before they read a
  // neighbourhood, and must keep the height of 5.
  const auto empty = PlaneBuffer::zeros(core::PixelType::U16, 0, 5).value();
  for (FilterKind f : all_filters) {
    const auto got = filter_plane(empty, f, 2).value();
    EXPECT_EQ(got.width(), 0u);
    EXPECT_EQ(got.height(), 5u);
  }
}

}  // namespace
