/*
 * Pins down how planes become display bytes: table lookup of one plane, saturating sums of several
 * channels, threshold tint, scaling to 8 bits, extremes and bilinear reads. Small tests state
 * pixels worked out by hand. Larger ones build a plane, compute the expected bytes with the plain
 * loops `reference_index`, `reference_render` and `reference_composite` or with `display_index`,
 * and compare them with the function under test, in several cases inside `for_each_kernel`. Random
 * samples come from generators with fixed seeds, so a failure repeats. Output buffers often start
 * with a filler value, which makes an unwritten byte visible.
 */
#include "ij-core/composite.hpp"

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <random>

#include "ij-core/cpu_dispatch.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/tests/kernel_variants.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace ij::core {
namespace {

using testing::for_each_kernel;
using testing::plane_of;
using testing::shared_plane_of;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

template <Sample T>
PlaneBuffer row(std::vector<T> values) {
  // The size is read before the vector is moved from; within one call, the order in which
  // arguments are evaluated is not fixed.
  const auto n = values.size();
  return plane_of<T>(n, 1, std::move(values));
}

std::vector<std::uint8_t> render(const PlaneBuffer& p, const Lut& lut, double min, double max) {
  // Exactly four bytes per pixel, the size that `render_lut_rgba` demands. The filler 0xAB shows
  // up in a comparison if a pixel or its alpha is left unwritten.
  std::vector<std::uint8_t> out(4 * p.width() * p.height(), 0xAB);
  render_lut_rgba(p, lut.entries, min, max, out);
  return out;
}

// The RGBA of pixel i.
std::array<int, 4> px(const std::vector<std::uint8_t>& out, std::size_t i) {
  return {out[4 * i], out[4 * i + 1], out[4 * i + 2], out[4 * i + 3]};
}

struct IndexCase {
  double v, min, max;
  int expected;
};

TEST(DisplayIndex, EdgesOfTheRange) {
  // The index is the truncated quotient: 15 in [10, 20] is 0.5 · 255 = 127.5, so 127, and 19.99
  // gives 254.7, so 254. If min is not below max, the range is a step at max: with [10, 0], 5
  // gives 255 and -1 gives 0. A NaN value or bound gives 0.
  const IndexCase cases[] = {
      {255, 0, 255, 255}, {254, 0, 255, 254},   {15, 10, 20, 127},    {9, 10, 20, 0},       {21, 10, 20, 255},
      {99, 100, 100, 0},  {100, 100, 100, 255}, {101, 100, 100, 255}, {5, 10, 0, 255},      {-1, 10, 0, 0},
      {nan, 0, 1, 0},     {inf, 0, 1, 255},     {-inf, 0, 1, 0},      {nan, 5, 5, 0},       {0.5, nan, 1, 0},
      {0.5, 0, nan, 0},   {2, nan, 1, 0},       {2, 1, nan, 0},       {19.99, 10, 20, 254}, {-1e300, 0, 1, 0},
  };
  for (const IndexCase& c : cases)
    EXPECT_EQ(display_index(c.v, c.min, c.max), c.expected)
        << c.v << " in [" << c.min << ", " << c.max << "]";
}

TEST(RenderLut, EightAndSixteenBitGoThroughTheTable) {
  const auto fire = *Lut::by_name("Fire");
  auto out = render(row<std::uint8_t>({0, 64, 128, 255}), fire, 0, 255);
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(px(out, 1), (std::array<int, 4>{146, 0, 210, 255}));
  EXPECT_EQ(px(out, 2), (std::array<int, 4>{240, 79, 0, 255}));
  EXPECT_EQ(px(out, 3), (std::array<int, 4>{255, 255, 255, 255}));

  // Degenerate range on 16-bit: below gives entry 0, at and above entry 255.
  const auto grays = Lut::grays();
  out = render(row<std::uint16_t>({99, 100, 65535}), grays, 100, 100);
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(px(out, 1), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(out, 2), (std::array<int, 4>{255, 255, 255, 255}));

  // Packed colours are exactly the RGBA bytes, and the table covers every 16-bit value.
  const auto table = build_u16_display_lut(fire.entries, 65'536, 0, 65535);
  ASSERT_EQ(table.size(), 65'536u);
  EXPECT_EQ(table[0], 0xFF000000u);
  EXPECT_EQ(table[65535], 0xFFFFFFFFu);
  // Red sits in the lowest byte and alpha in the highest, so on a little-endian machine the word's
  // bytes in memory are 1, 2, 3, 255.
  EXPECT_EQ(packed_color({1, 2, 3}), 0xFF030201u);
}

TEST(RenderLut, FloatNanAndInfinities) {
  auto out =
      render(row<float>({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 0.5f}),
             Lut::grays(), 0, 1);
  EXPECT_EQ(px(out, 0)[0], 0);
  EXPECT_EQ(px(out, 1)[0], 255);
  EXPECT_EQ(px(out, 2)[0], 0);
  // 0.5 · 255 is 127.5 and is cut to 127, not rounded to 128.
  EXPECT_EQ(px(out, 3), (std::array<int, 4>{127, 127, 127, 255}));
}

TEST(RenderLut, FloatIndicesEqualTheDefiningDivisionAtEveryBoundary) {
  // The float path must give exactly `display_index` even for values whose quotient lands on or next to
  // a whole number, where a shortcut through the reciprocal could truncate differently.
  const std::pair<double, double> ranges[] = {{0, 1}, {10, 20}, {-3.7, 1e4},  {0, 255},    {1e-3, 2e-3},
                                              {0, 3}, {-1, 1},  {100, 100.5}, {0, 1e-300}, {-1e300, 1e300}};
  std::mt19937 rng(7);
  for (auto [min, max] : ranges) {
    std::vector<float> v;
    // Level k starts at min + k · (max - min) / 255. The float nearest to that point and its two
    // neighbours straddle the step, where an error in the last bit changes the index. The levels
    // from -2 to 258 also reach just outside the range on both sides. They give 783 samples, and
    // random ones fill up to 4096.
    for (int k = -2; k <= 258; ++k) {
      const float b = static_cast<float>(min + k * (max - min) / 255.0);
      v.push_back(b);
      v.push_back(std::nextafter(b, std::numeric_limits<float>::infinity()));
      v.push_back(std::nextafter(b, -std::numeric_limits<float>::infinity()));
    }
    // Random samples reach one range width beyond each end, so both clamps are used too.
    std::uniform_real_distribution<double> any(min - (max - min), max + (max - min));
    while (v.size() < 4096) v.push_back(static_cast<float>(any(rng)));
    const auto p = row<float>(v);
    const auto out = render(p, Lut::grays(), min, max);
    for (std::size_t i = 0; i < v.size(); ++i)
      ASSERT_EQ(out[4 * i], display_index(v[i], min, max)) << v[i] << " in [" << min << ", " << max << "]";
  }
}

// The per-pixel loops as they were before the kernels learnt thresholds and gathers: the reference that
// every kernel variant must match byte for byte.
std::uint8_t reference_index(double v, double min, double max) {
  if (std::isnan(min) || std::isnan(max)) return 0;
  // Also catches an empty or inverted range before the division. A NaN value fails `v >= max` and
  // gives 0, as it does in an ordinary range.
  if (!(min < max)) return v >= max ? 255 : 0;
  double d = (v - min) / (max - min) * 255.0;
  // Written so that NaN fails the comparison and becomes 0, which must happen before the cast to
  // an integer. NaN arises here not only from a NaN sample: with min at -inf, a finite value gives
  // inf / inf. After both clamps the cast is in 0 to 255.
  d = d > 0.0 ? d : 0.0;
  d = d < 255.0 ? d : 255.0;
  return static_cast<std::uint8_t>(static_cast<std::int32_t>(d));
}

template <class T>
double gray(T v) {
  return static_cast<double>(v);
}

std::vector<std::uint8_t> reference_render(const PlaneBuffer& plane, const LutEntries& lut, double min,
                                           double max) {
  std::vector<std::uint8_t> out;
  out.reserve(4 * plane.width() * plane.height());
  // RGB samples send each component through the range and skip the table; the other types turn one
  // index into a table colour.
  plane.visit([&](const auto& a) {
    for (const auto v : a.samples()) {
      Rgb8 c;
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Rgb8>)
        c = {reference_index(v.r, min, max), reference_index(v.g, min, max), reference_index(v.b, min, max)};
      else
        c = lut[reference_index(gray(v), min, max)];
      out.insert(out.end(), {c.r, c.g, c.b, 255});
    }
  });
  return out;
}

std::vector<std::uint8_t> reference_composite(std::span<const SharedPlane> planes,
                                              std::span<const ChannelDisplay> displays, std::size_t pixels) {
  std::vector<int> sum(3 * pixels, 0);
  // Channels past the end of the shorter list are left out, and so are inactive ones and those
  // with a null plane. The sums start at 0, so pixels that no channel covers come out black with
  // full alpha.
  for (std::size_t c = 0; c < std::min(planes.size(), displays.size()); ++c) {
    if (!displays[c].active || !planes[c]) continue;
    planes[c]->visit([&](const auto& a) {
      const auto s = a.samples();
      // A plane shorter than the buffer adds nothing to the pixels after its end, and samples
      // beyond the buffer are not read.
      for (std::size_t i = 0; i < std::min<std::size_t>(s.size(), pixels); ++i) {
        Rgb8 k;
        // Unlike in `reference_render`, an RGB plane is added as it is: neither its range nor its
        // table is applied.
        if constexpr (std::is_same_v<typename std::decay_t<decltype(a)>::value_type, Rgb8>)
          k = s[i];
        else
          k = displays[c].lut.entries[reference_index(gray(s[i]), displays[c].min, displays[c].max)];
        // Since nothing negative is added, clamping after each channel gives the same sum as
        // clamping once at the end, whatever the channel order.
        for (int j = 0; j < 3; ++j) sum[3 * i + j] = std::min(255, sum[3 * i + j] + (&k.r)[j]);
      }
    });
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < pixels; ++i)
    out.insert(out.end(), {static_cast<std::uint8_t>(sum[3 * i]), static_cast<std::uint8_t>(sum[3 * i + 1]),
                           static_cast<std::uint8_t>(sum[3 * i + 2]), 255});
  return out;
}

// Random float samples with every special kind: NaN, both infinities and zeros, denormals, the extremes,
// and values on and next to each level boundary of the range.
std::vector<float> awkward_floats(std::size_t n, double min, double max, std::mt19937& rng) {
  constexpr float finf = std::numeric_limits<float>::infinity();
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            finf,
                            -finf,
                            0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            1e-40f,
                            -3e-39f,
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::lowest(),
                            std::numeric_limits<float>::min()};
  std::vector<float> v;
  // The width of [0, inf] is infinite, and level 0 times it would be NaN. A width of 1 is used
  // whenever the true one is not finite, which includes NaN bounds.
  const double span = std::isfinite(max - min) ? max - min : 1.0;
  std::uniform_real_distribution<double> any(-1.0, 2.0);
  // Kind 0 takes a special value, 1 to 4 a level boundary or a neighbour of it, 5 a whole number
  // and 6 to 9 a random value, so about a tenth, four tenths, a tenth and four tenths of the
  // samples.
  std::uniform_int_distribution<int> pick(0, 9), level(-2, 258);
  while (v.size() < n) {
    const int kind = pick(rng);
    if (kind == 0) {
      v.push_back(specials[rng() % std::size(specials)]);
    } else if (kind <= 4) {
      // The limit of 3e38 lies below the largest float, about 3.4e38. It keeps the cast within
      // float's range for bounds such as ±1e300.
      const float b = static_cast<float>(std::clamp(min + level(rng) * span / 255.0, -3e38, 3e38));
      // Kind 1 keeps the boundary, 2 steps to the next float above it, and both 3 and 4 step to
      // the next one below.
      v.push_back(kind == 1 ? b : std::nextafter(b, kind == 2 ? finf : -finf));
    } else if (kind == 5) {
      v.push_back(static_cast<float>(static_cast<int>(any(rng) * 300)));  // whole numbers
    } else {
      // Values run from one range width below min to one above max.
      v.push_back(static_cast<float>(std::clamp(min + any(rng) * span, -3e38, 3e38)));
    }
  }
  return v;
}

// Ranges in the ordinary bounds, next to their edges, and outside them (the kernels' fallbacks).
const std::pair<double, double> awkward_ranges[] = {{0, 255},        {0, 1},          {-3.7, 1e4},
                                                    {100, 100.5},    {1e7, 1e7 + 1},  {0, 1e-40},
                                                    {-1e30, 1e30},   {-0.0, 0.0},     {5, 5},
                                                    {7, 3},          {nan, 1},        {0, nan},
                                                    {-inf, 4},       {0, inf},        {-inf, inf},
                                                    {0, 1e-300},     {-1e300, 1e300}, {0x1p200, 0x1p201},
                                                    {0, 0x1p-199},   {-3e38, 3e38},   {1.0000001, 1.0000002},
                                                    {-1e-45, 1e-45}, {65535, 65536}};

TEST(RenderLut, EveryTypeMatchesThePerPixelReferenceOnRandomPlanes) {
  std::mt19937 rng(34);
  const auto fire = Lut::by_name("Fire")->entries;
  // 301 · 223 is 67,123 pixels, three more than a multiple of 16.
  const std::uint64_t w = 301, h = 223;  // two chunks, a tail of no whole vector
  for (std::size_t r = 0; r < std::size(awkward_ranges); ++r) {
    const auto [min, max] = awkward_ranges[r];
    std::vector<SharedPlane> planes;
    planes.push_back(plane_of<float>(w, h, awkward_floats(w * h, min, max, rng)).share());
    // The float plane meets every range; the 16-bit, 8-bit and RGB planes are added for every
    // third one. Random draws happen in the order of the code, so a change here alters the samples
    // of later ranges.
    if (r % 3 == 0) {
      std::vector<std::uint16_t> u16(w * h);
      std::vector<std::uint8_t> u8(w * h);
      std::vector<Rgb8> rgb(w * h);
      for (std::size_t i = 0; i < u16.size(); ++i) {
        u16[i] = static_cast<std::uint16_t>(rng());
        u8[i] = static_cast<std::uint8_t>(rng());
        rgb[i] = {static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                  static_cast<std::uint8_t>(rng())};
      }
      planes.push_back(plane_of<std::uint16_t>(w, h, u16).share());
      planes.push_back(plane_of<std::uint8_t>(w, h, u8).share());
      planes.push_back(plane_of<Rgb8>(w, h, rgb).share());
    }
    for (const auto& p : planes) {
      // Computed once per plane, outside the kernel loop, because the expected bytes do not depend
      // on the variant.
      const auto expected = reference_render(*p, fire, min, max);
      for_each_kernel([&](const char* kernel) {
        // A new buffer for each variant: bytes left over from the one before could otherwise hide
        // a pixel that this one skips.
        std::vector<std::uint8_t> out(4 * w * h, 0xAB);
        render_lut_rgba(*p, fire, min, max, out);
        ASSERT_TRUE(out == expected) << kernel << " " << display_name(p->pixel_type()) << " [" << min << ", "
                                     << max << "]";
      });
    }
  }
}

TEST(Composite, EveryTypeMatchesThePerPixelReferenceOnRandomPlanes) {
  std::mt19937 rng(43);
  const std::uint64_t w = 301, h = 223;
  const char* luts[] = {"Red", "Fire", "Grays", "Cyan", "Spectrum", "Yellow"};
  // Ranges are taken in pairs, even channels using the first and odd ones the second. The `r + 1`
  // in the condition keeps the partner inside the array.
  for (std::size_t r = 0; r + 1 < std::size(awkward_ranges); r += 2) {
    std::vector<SharedPlane> planes;
    std::vector<ChannelDisplay> displays;
    for (int c = 0; c < 6; ++c) {
      const auto [min, max] = awkward_ranges[r + (c & 1)];
      const std::uint64_t ch = c == 3 ? h - 17 : h;  // one channel covers only part of the buffer
      SharedPlane p;
      // Channels 0 and 3 are float, 1 and 5 are 16-bit, 2 and 4 are 8-bit, so each sum mixes all
      // three types. Channel 3, the short one, has 206 of the 223 rows.
      if (c % 3 == 0) {
        p = plane_of<float>(w, ch, awkward_floats(w * ch, min, max, rng)).share();
      } else if (c == 1 || c == 5) {
        std::vector<std::uint16_t> v(w * ch);
        // Channel 5 holds values below 4096 only, channel 1 the full 16 bits.
        for (auto& x : v) x = static_cast<std::uint16_t>(rng() % (c == 1 ? 65536 : 4096));
        p = plane_of<std::uint16_t>(w, ch, v).share();
      } else {
        std::vector<std::uint8_t> v(w * ch);
        for (auto& x : v) x = static_cast<std::uint8_t>(rng());
        p = plane_of<std::uint8_t>(w, ch, v).share();
      }
      planes.push_back(p);
      // Channel 4 is switched on only when r is a multiple of 4, so sums with and without an
      // inactive channel are both compared.
      displays.push_back({*Lut::by_name(luts[c]), min, max, c != 4 || r % 4 == 0});
    }
    // A seventh channel of constant RGB. Its range of 0 to 1 would push all three components to
    // 255 if it were applied, so the test also shows that it is ignored.
    planes.push_back(plane_of<Rgb8>(w, h, std::vector<Rgb8>(w * h, Rgb8{90, 200, 7})).share());
    displays.push_back({Lut::grays(), 0, 1, true});
    const auto expected = reference_composite(planes, displays, w * h);
    for_each_kernel([&](const char* kernel) {
      std::vector<std::uint8_t> out(4 * w * h, 0xAB);
      render_composite_rgba(planes, displays, out);
      ASSERT_TRUE(out == expected) << kernel << " ranges " << r;
    });
  }
}

// Every 16-bit value through ranges whose levels the composite scales in single precision (those starting
// up to 4096 levels from 0) and ranges just beyond that, on a colour ramp and on another table: each level is
// the defining division's, also for values on and next to level boundaries.
TEST(Composite, EverySixteenBitValueTakesTheDefinedLevel) {
  const std::pair<double, double> ranges[] = {{0, 65535},  {3000, 3187},   {4000, 4249},   {100, 4000},
                                              {-50, 12.5}, {0, 255},       {-4096, -3841}, {7, 7.75},
                                              {1, 65536},  {4096, 4351.5}, {-1e30, 1e30}};
  std::vector<std::uint16_t> all(65536);
  for (std::size_t v = 0; v < all.size(); ++v) all[v] = static_cast<std::uint16_t>(v);
  // 256 · 256 pixels hold each 16-bit value once, with pixel i holding value i.
  const std::vector<SharedPlane> planes{plane_of<std::uint16_t>(256, 256, all).share()};
  for (const auto& [min, max] : ranges)
    for (const char* lut : {"Grays", "Fire"}) {
      const std::vector<ChannelDisplay> displays{{*Lut::by_name(lut), min, max, true}};
      const auto expected = reference_composite(planes, displays, all.size());
      for_each_kernel([&](const char* kernel) {
        std::vector<std::uint8_t> out(4 * all.size(), 0xAB);
        render_composite_rgba(planes, displays, out);
        ASSERT_TRUE(out == expected) << kernel << " " << lut << " [" << min << ", " << max << "]";
      });
    }
}

// Sixteen-bit renders on many threads at once, with ranges that change from one to the next, as tiles of
// several views do: each thread keeps the table of its last range, and a render that waits for its chunks
// may run another meanwhile. Every result is the reference's.
TEST(RenderLut, ConcurrentSixteenBitRendersWithChangingRanges) {
  constexpr std::uint64_t w = 512, h = 300;  // several chunks each
  std::vector<std::uint16_t> v(w * h);
  // 40503 is odd, so any 65,536 pixels in a row take every 16-bit value once, in scattered order.
  // The 153,600 pixels go through all values more than twice.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(i * 40503u);
  const auto plane = plane_of<std::uint16_t>(w, h, v);
  const auto grays = Lut::by_name("Grays")->entries;
  const std::pair<double, double> ranges[] = {{0, 65535}, {1000, 2000}, {30000.5, 30001}, {-5, 70000}};
  std::vector<std::vector<std::uint8_t>> expected;
  // The expected images are finished before the threads start and are only read after that.
  for (const auto& [min, max] : ranges) expected.push_back(reference_render(plane, grays, min, max));
  // The tasks merely count wrong images; the expectation runs once, after `parallel_for` has
  // waited for all of them.
  std::atomic<int> wrong{0};
  // 64 renders over four ranges, 16 for each. Neighbouring k have different ranges, so a table
  // kept from an earlier render is wrong for the next one unless its range is compared.
  tbb::parallel_for(0, 64, [&](int k) {
    const auto& [min, max] = ranges[k % std::size(ranges)];
    std::vector<std::uint8_t> out(4 * w * h);
    render_lut_rgba(plane, grays, min, max, out);
    if (out != expected[k % std::size(ranges)]) ++wrong;
  });
  EXPECT_EQ(wrong.load(), 0);
}

TEST(RenderLut, RgbMapsEachComponentThroughTheRange) {
  const auto p = row<Rgb8>({{127, 64, 255}, {0, 1, 2}});
  auto same = render(p, *Lut::by_name("Fire"), 0, 255);  // the table is not used for RGB
  EXPECT_EQ(px(same, 0), (std::array<int, 4>{127, 64, 255, 255}));
  EXPECT_EQ(px(same, 1), (std::array<int, 4>{0, 1, 2, 255}));
  auto stretched = render(p, Lut::grays(), 0, 127);
  // 64 / 127 · 255 is 128.5 and is cut to 128; 127 is the top of the range, and 255 lies above it
  // and is clamped.
  EXPECT_EQ(px(stretched, 0), (std::array<int, 4>{255, 128, 255, 255}));
}

TEST(RenderLut, LargePlanesGiveTheSameResultAsOnePass) {
  // Several chunks, with a tail that is not a whole chunk.
  const std::uint64_t w = 1000, h = 300;
  std::vector<std::uint16_t> v(w * h);
  // The product is shifted before the cast, so each sample is bits 16 to 31 of it. Neighbouring
  // pixels then differ widely, and a chunk written at the wrong place would not match.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(i * 2654435761u >> 16);
  const auto p = plane_of<std::uint16_t>(w, h, v);
  const auto ice = *Lut::by_name("Ice");
  auto out = render(p, ice, 1000, 50000);
  // A step of 997 checks 301 of the 300,000 pixels, spread over all rows and nearly all columns.
  for (std::size_t i = 0; i < v.size(); i += 997) {
    const Rgb8 e = ice.entries[display_index(v[i], 1000, 50000)];
    ASSERT_EQ(px(out, i), (std::array<int, 4>{e.r, e.g, e.b, 255})) << i;
  }
}

TEST(RenderLutDeath, WrongBufferSizeStopsTheProgram) {
  const auto p = row<std::uint8_t>({1, 2, 3});
  // Three pixels need 12 bytes. Both functions must stop at 11 rather than write a partial image.
  std::vector<std::uint8_t> out(11, 7);
  EXPECT_DEATH(render_lut_rgba(p, Lut::grays().entries, 0, 255, out), "output buffer size mismatch");
  EXPECT_DEATH(paint_threshold_overlay(p, out, 0, 255), "output buffer size mismatch");
}

ChannelDisplay display(const char* lut, double min, double max, bool active = true) {
  // The name must be that of a known table, since the lookup's result is dereferenced without a
  // check.
  return {*Lut::by_name(lut), min, max, active};
}

TEST(Composite, AddsActiveChannelsWithSaturation) {
  const SharedPlane p200 = row<std::uint8_t>({200, 10}).share();
  const SharedPlane p100 = row<std::uint8_t>({100, 20}).share();
  std::vector<std::uint8_t> out(8, 0x55);

  const SharedPlane rg[] = {p200, p100};
  // Red and green tables feed separate components, so each channel's own contribution can be read
  // from the pixel: 200 in red, 100 in green.
  const ChannelDisplay red_green[] = {display("Red", 0, 255), display("Green", 0, 255)};
  render_composite_rgba(rg, red_green, out);
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{200, 100, 0, 255}));
  EXPECT_EQ(px(out, 1), (std::array<int, 4>{10, 20, 0, 255}));

  const ChannelDisplay grays[] = {display("Grays", 0, 255), display("Grays", 0, 255)};
  render_composite_rgba(rg, grays, out);
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{255, 255, 255, 255}));  // 200 + 100 saturates, no wrap
  EXPECT_EQ(px(out, 1), (std::array<int, 4>{30, 30, 30, 255}));

  const ChannelDisplay one_off[] = {display("Grays", 0, 255), display("Grays", 0, 255, false)};
  render_composite_rgba(rg, one_off, out);
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{200, 200, 200, 255}));

  // With no active channel the buffer is still overwritten: the pixels become opaque black and do
  // not keep the previous result.
  const ChannelDisplay none[] = {display("Grays", 0, 255, false), display("Grays", 0, 255, false)};
  render_composite_rgba(rg, none, out);
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{0, 0, 0, 255}));

  // Channels beyond the shorter list are ignored.
  render_composite_rgba(rg, std::span(red_green).first(1), out);
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{200, 0, 0, 255}));
}

TEST(Composite, MixedTypesAndPixelCounts) {
  const SharedPlane f = row<float>({0.5f, std::numeric_limits<float>::quiet_NaN(), 1.0f}).share();
  const SharedPlane rgb = row<Rgb8>({{1, 2, 3}, {250, 250, 250}}).share();       // one pixel short
  const SharedPlane u16 = row<std::uint16_t>({0, 65535, 65535, 65535}).share();  // one pixel long
  const SharedPlane planes[] = {f, rgb, u16};
  const ChannelDisplay displays[] = {display("Grays", 0, 1), display("Fire", 0, 1),
                                     display("Blue", 0, 65535)};
  std::vector<std::uint8_t> out(4 * 3 + 2, 0x77);  // three pixels and two stray bytes
  render_composite_rgba(planes, displays, out);
  // 0.5 becomes gray 127, the RGB pixel adds (1, 2, 3) and the 16-bit zero adds nothing.
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{128, 129, 130, 255}));
  // NaN counts as 0, so the RGB pixel's 250 stands alone in red and green, while the blue
  // channel's 255 saturates the third component.
  EXPECT_EQ(px(out, 1), (std::array<int, 4>{250, 250, 255, 255}));
  // The RGB plane has ended here; the float 1.0 gives 255 in every component, and blue cannot rise
  // further.
  EXPECT_EQ(px(out, 2), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(out[12], 0);  // cleared but not a whole pixel: no alpha
  EXPECT_EQ(out[13], 0);

  // Saturating sums do not depend on the channel order, also when the first channel is the short one.
  const SharedPlane reordered[] = {rgb, u16, f};
  const ChannelDisplay reordered_displays[] = {displays[1], displays[2], displays[0]};
  std::vector<std::uint8_t> again(out.size(), 0x11);
  render_composite_rgba(reordered, reordered_displays, again);
  EXPECT_EQ(again, out);
}

TEST(Composite, LargePlanesMatchPerPixelSums) {
  // Several chunks and blocks, a first channel that covers only part of the buffer.
  const std::uint64_t w = 700, h = 300;
  // The first channel will have 200 rows, 140,000 pixels, against 210,000 in the second. Pixels
  // past the shorter plane must show the second channel alone.
  std::vector<std::uint16_t> a(w * h), b(w * (h - 100));
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint16_t>(i * 40503u);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint16_t>(i * 9973u);
  const SharedPlane planes[] = {plane_of<std::uint16_t>(w, h - 100, b).share(),
                                plane_of<std::uint16_t>(w, h, a).share()};
  const ChannelDisplay displays[] = {display("Fire", 0, 65535), display("Ice", 1000, 30000)};
  std::vector<std::uint8_t> out(4 * w * h);
  render_composite_rgba(planes, displays, out);
  const Lut fire = *Lut::by_name("Fire"), ice = *Lut::by_name("Ice");
  for (std::size_t i = 0; i < a.size(); i += 101) {
    const Rgb8 ca = ice.entries[display_index(a[i], 1000, 30000)];
    // Black past the end of the short plane, so the saturating sum below needs no special case.
    const Rgb8 cb = i < b.size() ? fire.entries[display_index(b[i], 0, 65535)] : Rgb8{0, 0, 0};
    const auto sat = [](int x, int y) { return std::min(255, x + y); };
    ASSERT_EQ(px(out, i), (std::array<int, 4>{sat(ca.r, cb.r), sat(ca.g, cb.g), sat(ca.b, cb.b), 255})) << i;
  }
}

TEST(Composite, ColourRampsAndOtherTablesGiveTheDefinedSums) {
  // Ramps ("Red", "Grays", ...) and tables that are not ramps, one of them a ramp but for one entry, over
  // 8- and 16-bit planes of a pixel count that is no multiple of any block, with a short first channel.
  const std::uint64_t w = 333, h = 7;
  const std::size_t n = w * h;
  std::vector<std::uint8_t> a8(n), b8(n - 50);
  std::vector<std::uint16_t> c16(n), d16(n);
  for (std::size_t i = 0; i < n; ++i) {
    // 37 is odd, so the 2331 samples take all 256 values, and every entry of a table shown over 0
    // to 255 is used.
    a8[i] = static_cast<std::uint8_t>(i * 37u);
    c16[i] = static_cast<std::uint16_t>(i * 40503u);
    d16[i] = static_cast<std::uint16_t>(i * 7u);
  }
  for (std::size_t i = 0; i < b8.size(); ++i) b8[i] = static_cast<std::uint8_t>(i * 11u + 3u);
  Lut almost = *Lut::by_name("Green");
  // Entry 200 is one level too high for a ramp. In the third case this table is shown over `a8`
  // with the range 0 to 255, where sample 200 reaches the entry, so treating the table as a ramp
  // would be off by one there.
  almost.entries[200] = Rgb8{0, 201, 0};
  almost.name = "Custom";
  const Lut cyan = *Lut::by_name("Cyan");
  const SharedPlane planes[] = {
      plane_of<std::uint8_t>(w, (n - 50) / w, {b8.begin(), b8.begin() + (n - 50) / w * w}).share(),
      plane_of<std::uint8_t>(w, h, a8).share(), plane_of<std::uint16_t>(w, h, c16).share(),
      plane_of<std::uint16_t>(w, h, d16).share()};
  // A plane has whole rows only, so the 2281 samples of `b8` are cut to 6 · 333 = 1998, the same
  // cut as in the first plane above.
  const std::size_t short_n = (n - 50) / w * w;
  struct Case {
    Lut first, second, third, fourth;
  };
  const Case cases[] = {
      {*Lut::by_name("Red"), *Lut::by_name("Grays"), cyan, *Lut::by_name("Yellow")},
      {almost, *Lut::by_name("Fire"), *Lut::by_name("Magenta"), *Lut::by_name("HiLo")},
      {*Lut::by_name("Blue"), almost, *Lut::by_name("Inverted"), *Lut::by_name("Green")},
  };
  for (const Case& k : cases) {
    const ChannelDisplay displays[] = {{k.first, 10, 200, true},
                                       {k.second, 0, 255, true},
                                       {k.third, 1000, 60000, true},
                                       {k.fourth, 0, 1500, true}};
    std::vector<std::uint8_t> out(4 * n, 0x5A);
    render_composite_rgba(planes, displays, out);
    for (std::size_t i = 0; i < n; ++i) {
      std::array<int, 4> want{0, 0, 0, 255};
      // Adds one channel's colour and clamps it at once. Each value is looked up through
      // `display_index`, which keeps the expectation independent of any shortcut for ramps.
      const auto add = [&](const Lut& lut, double v, double lo, double hi) {
        const Rgb8 c = lut.entries[display_index(v, lo, hi)];
        want[0] = std::min(255, want[0] + c.r);
        want[1] = std::min(255, want[1] + c.g);
        want[2] = std::min(255, want[2] + c.b);
      };
      if (i < short_n) add(k.first, b8[i], 10, 200);
      add(k.second, a8[i], 0, 255);
      add(k.third, c16[i], 1000, 60000);
      add(k.fourth, d16[i], 0, 1500);
      ASSERT_EQ(px(out, i), want) << k.first.name << " " << k.second.name << " pixel " << i;
    }
  }
}

TEST(ThresholdTint, TintsOnlyValuesInsideTheRange) {
  const auto p = row<std::uint8_t>({49, 50, 51, 0});
  std::vector<std::uint8_t> out = {0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 9};
  // Both ends belong to the range: [50, 50] tints exactly the value 50 and leaves 49 and 51 alone.
  paint_threshold_overlay(p, out, 50, 50);
  EXPECT_EQ(px(out, 0), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(px(out, 1), (std::array<int, 4>{102, 0, 0, 255}));  // black becomes (102, 0, 0)
  EXPECT_EQ(px(out, 2), (std::array<int, 4>{255, 255, 255, 255}));
  // The tint is applied to what the buffer already holds. Pixels 2 and 3 were outside the first
  // range, so they are still white here.
  paint_threshold_overlay(p, out, 0, 51);
  EXPECT_EQ(px(out, 2), (std::array<int, 4>{255, 153, 153, 255}));  // white becomes (255, 153, 153)
  EXPECT_EQ(px(out, 3), (std::array<int, 4>{255, 153, 153, 9}));    // alpha kept

  const auto f = row<float>({std::numeric_limits<float>::quiet_NaN(), 2.5f});
  std::vector<std::uint8_t> fo(8, 100);
  paint_threshold_overlay(f, fo, -inf, inf);
  EXPECT_EQ(px(fo, 0), (std::array<int, 4>{100, 100, 100, 100}));  // NaN never inside
  // The new colour is 60 % of the old one plus 40 % of pure red: 100 becomes 60, and red gains 102
  // to reach 162. Alpha stays 100.
  EXPECT_EQ(px(fo, 1), (std::array<int, 4>{162, 60, 60, 100}));

  // RGB compares the unrounded mean: (1, 1, 2) is 1.333…, outside [0, 1.3].
  const auto rgb = row<Rgb8>({{1, 1, 2}, {1, 1, 1}});
  std::vector<std::uint8_t> ro(8, 0);
  paint_threshold_overlay(rgb, ro, 0, 1.3);
  EXPECT_EQ(px(ro, 0)[0], 0);
  EXPECT_EQ(px(ro, 1)[0], 102);
}

struct U8Case {
  const char* name;
  PlaneBuffer plane;
  double min, max;
  std::vector<std::uint8_t> expected;
};

TEST(ToU8Range, ScalesEachTypeItsOwnWay) {
  // Rules that differ by type: 16-bit bounds lose their fraction, so 5.9 acts as 5, but 8-bit
  // bounds keep it: 11 in [10.5, 11.5] is 0.5 · 256 / 2 + 0.5 = 64.5, so 64. In an empty float
  // range only values above it become 255. RGB ignores the range and gives the truncated mean, 4 /
  // 3 becoming 1.
  const U8Case cases[] = {
      {"16-bit full range", row<std::uint16_t>({65535, 128, 0, 127}), 0, 65535, {255, 1, 0, 0}},
      {"8-bit identity", row<std::uint8_t>({0, 1, 128, 255}), 0, 255, {0, 1, 128, 255}},
      {"8-bit fractional min", row<std::uint8_t>({10, 11, 9}), 10.5, 11.5, {0, 64, 0}},
      {"float unit range", row<float>({0.5f, 0.0f, 1.0f, 2.0f, -1.0f}), 0, 1, {128, 0, 255, 255, 0}},
      {"float NaN", row<float>({std::numeric_limits<float>::quiet_NaN()}), 0, 1, {0}},
      {"float empty range", row<float>({3.0f, 3.5f, 2.0f}), 3, 3, {0, 255, 0}},
      {"16-bit inverted range", row<std::uint16_t>({5, 6, 4, 60000}), 5.9, 2, {0, 255, 0, 255}},
      {"16-bit NaN bounds", row<std::uint16_t>({0, 1, 2}), nan, nan, {0, 255, 255}},
      {"rgb mean", row<Rgb8>({{1, 1, 2}, {255, 255, 254}}), 100, 50, {1, 254}},
  };
  for (const U8Case& c : cases) {
    const PlaneBuffer out = to_u8_range(c.plane, c.min, c.max);
    ASSERT_EQ(out.pixel_type(), PixelType::U8) << c.name;
    ASSERT_EQ(out.width(), c.plane.width());
    const auto s = out.get_if<std::uint8_t>()->samples();
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.end()), c.expected) << c.name;
  }
}

// Every 16-bit value through each kernel variant, against the rule itself, for bounds that are plain,
// fractional, inverted, NaN and infinite; the plane is 65,536 + 7 samples wide, so that a partial block of
// the vector kernels and chunks of the pool are crossed.
TEST(ToU8Range, SixteenBitKernelsScaleEveryValueByTheRule) {
  std::vector<std::uint16_t> values(65'543);
  for (std::size_t v = 0; v < values.size(); ++v) values[v] = static_cast<std::uint16_t>(v);
  const PlaneBuffer plane = plane_of<std::uint16_t>(values.size(), 1, values);
  const std::pair<double, double> bounds[] = {
      {0, 60000},      {0, 65535}, {12345.9, 54321.2}, {100, 101},  {5, 5},     {7, 3},   {-1000, 70000},
      {-1e300, 1e300}, {nan, 300}, {0, inf},           {-inf, 200}, {inf, inf}, {3, 255}, {65535, 65535}};
  for (const auto& [min, max] : bounds) {
    // A NaN bound counts as 0, and fractions are cut toward zero, so 12345.9 acts as 12345.
    const double lo = std::isnan(min) ? 0.0 : std::trunc(min), hi = std::isnan(max) ? 0.0 : std::trunc(max);
    // The 1 counts both end levels: 0 to 60000 has 60,001 of them. An inverted range is held at
    // one level, so [7, 3] scales by 256: values up to 7 give 0, and those from 8 on give 255.
    const double scale = 256.0 / std::max(hi - lo + 1.0, 1.0);
    std::vector<std::uint8_t> expected;
    for (const std::uint16_t v : values) {
      const double x = std::max(v - lo, 0.0) * scale + 0.5;
      // `!(x > 0.0)` sends NaN to 0 as well. It occurs with [-inf, 200], where an infinite
      // distance is multiplied by a scale of 0. Values from 255 up are caught before the cast,
      // which would be undefined for large ones.
      expected.push_back(!(x > 0.0) ? 0 : x >= 255.0 ? 255 : static_cast<std::uint8_t>(x));
    }
    testing::for_each_kernel([&](const char* variant) {
      const PlaneBuffer out = to_u8_range(plane, min, max);
      const auto s = out.get_if<std::uint8_t>()->samples();
      EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.end()), expected)
          << variant << " " << min << " " << max;
    });
  }
  // The worked values of 0 … 60000: v · 256/60001 + 0.5 is just below 1 at 117 and just above at 118, and
  // first reaches 255 at 59650.
  const PlaneBuffer worked = to_u8_range(plane, 0, 60000);
  const auto s = worked.get_if<std::uint8_t>()->samples();
  EXPECT_EQ(s[117], 0);
  EXPECT_EQ(s[118], 1);
  // 30000 · 256 / 60001 is just under 128; the added 0.5 lifts it to 128.498, which is cut to 128.
  EXPECT_EQ(s[30000], 128);
  EXPECT_EQ(s[59649], 254);
  EXPECT_EQ(s[59650], 255);
}

TEST(MinMax, IgnoresNanAndCoversEveryChunk) {
  const float n = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(min_max(row<float>({n, 3, -2, n})), (std::pair<double, double>{-2, 3}));
  // With no number in the plane the result is 0 and 0, the same as for the plane without pixels
  // below.
  EXPECT_EQ(min_max(row<float>({n, n})), (std::pair<double, double>{0, 0}));
  // Only NaN is skipped. Infinity counts as a value and is here both the smallest and the largest.
  EXPECT_EQ(min_max(row<float>({n, std::numeric_limits<float>::infinity()})),
            (std::pair<double, double>{inf, inf}));
  // RGB planes report the full range of 0 to 255 whatever they contain, here a single pixel of 7s.
  EXPECT_EQ(min_max(row<Rgb8>({{7, 7, 7}})), (std::pair<double, double>{0, 255}));
  EXPECT_EQ(min_max(row<std::uint8_t>({5, 9, 7})), (std::pair<double, double>{5, 9}));
  EXPECT_EQ(min_max(*PlaneBuffer::zeros(PixelType::U16, 0, 5)), (std::pair<double, double>{0, 0}));

  // Extremes placed in different chunks, with a chunk of only NaN between them.
  std::vector<float> big(700'000, 1.0f);
  // Samples 262,144 to 524,287 are NaN; the smallest value lies before them and the largest is the
  // very last sample, so the results of the parts have to be combined across the gap.
  for (std::size_t i = 262'144; i < 2 * 262'144; ++i) big[i] = n;
  big[5] = -4.0f;
  big[699'999] = 9.0f;
  EXPECT_EQ(min_max(plane_of<float>(700, 1000, big)), (std::pair<double, double>{-4, 9}));
  std::vector<std::uint16_t> big16(600'000, 100);
  big16[599'000] = 4000;
  // The smallest value comes before the largest and both lie far from the start. The other samples
  // are 100, so a stray 0 from any part would become the minimum.
  big16[300'000] = 7;
  EXPECT_EQ(min_max(plane_of<std::uint16_t>(600, 1000, big16)), (std::pair<double, double>{7, 4000}));
}

TEST(Bilinear, InterpolatesAndRepeatsEdges) {
  const auto p = plane_of<std::uint8_t>(2, 2, {0, 10, 20, 30});
  struct Case {
    double x, y, expected;
  };
  // The rows are (0, 10) and (20, 30). Up to one pixel outside, the edge repeats: x = 1.5 in row 0
  // gives 10, and x = -0.5 in row 1 gives 20. From x = 2 or y = 2 on, and at x = -1.01, the value
  // is 0, as it is for NaN and infinite positions.
  const Case cases[] = {{0.5, 0.5, 15}, {1.5, 0, 10}, {-0.5, 1, 20},  {2, 0, 0},      {-1.01, 1, 0},
                        {0, 0, 0},      {1, 1, 30},   {0.25, 0, 2.5}, {1.9, 1.9, 30}, {0, 2, 0},
                        {-1, -1, 0},    {nan, 0, 0},  {0, nan, 0},    {inf, 0, 0},    {-inf, 0, 0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(bilinear_value(p, c.x, c.y), c.expected) << c.x << ", " << c.y;
  const auto rgb = plane_of<Rgb8>(1, 1, {{1, 1, 2}});
  // The mean of an RGB pixel stays unrounded here, as in the threshold test.
  EXPECT_DOUBLE_EQ(bilinear_value(rgb, 0, 0), 4.0 / 3.0);
  // A position of -0.5 would repeat the edge of an ordinary plane; an empty plane has no edge
  // sample to read, so the result is 0.
  EXPECT_EQ(bilinear_value(*PlaneBuffer::zeros(PixelType::F32, 0, 0), -0.5, -0.5), 0.0);
}

}  // namespace
}  // namespace ij::core
