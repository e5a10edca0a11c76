#include "ij-core/threshold.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "ij-core/histogram.hpp"
#include "ij-core/tests/cpu_time.hpp"

namespace ij::core {
namespace {

using Hist = std::vector<std::int64_t>;

constexpr AutoThresholdMethod all_methods[] = {
    AutoThresholdMethod::Default,    AutoThresholdMethod::Huang,        AutoThresholdMethod::Intermodes,
    AutoThresholdMethod::IsoData,    AutoThresholdMethod::IJ_IsoData,   AutoThresholdMethod::Li,
    AutoThresholdMethod::MaxEntropy, AutoThresholdMethod::Mean,         AutoThresholdMethod::MinError,
    AutoThresholdMethod::Minimum,    AutoThresholdMethod::Moments,      AutoThresholdMethod::Otsu,
    AutoThresholdMethod::Percentile, AutoThresholdMethod::RenyiEntropy, AutoThresholdMethod::Shanbhag,
    AutoThresholdMethod::Triangle,   AutoThresholdMethod::Yen};

template <class F>
Hist make(F f, std::size_t n = 256) {
  Hist h(n);
  for (std::size_t i = 0; i < n; ++i) h[i] = f(static_cast<std::int64_t>(i));
  return h;
}

Hist bins(std::initializer_list<std::pair<std::size_t, std::int64_t>> occupied, std::size_t n = 256) {
  Hist h(n, 0);
  for (auto [i, v] : occupied) h[i] = v;
  return h;
}

// Two triangular modes (at 60 and 180) over a small deterministic ripple.
Hist bimodal() {
  return make([](std::int64_t i) {
    return std::max<std::int64_t>(0, 400 - 10 * std::abs(i - 60)) +
           std::max<std::int64_t>(0, 250 - 6 * std::abs(i - 180)) + (i * 37 % 11);
  });
}
// One mode at 40, rising steeply and falling slowly to 240.
Hist unimodal() {
  return make(
      [](std::int64_t i) { return i <= 40 ? 25 * i : std::max<std::int64_t>(0, 1000 - 5 * (i - 40)); });
}
Hist flat() { return Hist(256, 100); }
Hist one_bin() { return bins({{77, 500}}); }
Hist empty() { return Hist(256, 0); }
// 100 pixels in each of the bins 0–9 and 200–209.
Hist two_clusters() {
  return make([](std::int64_t i) { return (i < 10 || (i >= 200 && i < 210)) ? 100 : 0; });
}

TEST(AutoThresholdMethod, NamesInListOrder) {
  const char* names[] = {"Default",    "Huang",        "Intermodes", "IsoData",  "IJ_IsoData", "Li",
                         "MaxEntropy", "Mean",         "MinError",   "Minimum",  "Moments",    "Otsu",
                         "Percentile", "RenyiEntropy", "Shanbhag",   "Triangle", "Yen"};
  ASSERT_EQ(std::size(names), auto_threshold_method_count);
  for (std::size_t i = 0; i < auto_threshold_method_count; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(all_methods[i]), i);
    EXPECT_EQ(display_name(all_methods[i]), names[i]);
    EXPECT_EQ(auto_threshold_method_from_index(static_cast<std::int64_t>(i)), all_methods[i]);
  }
  EXPECT_EQ(auto_threshold_method_from_index(-3), AutoThresholdMethod::Default);
  EXPECT_EQ(auto_threshold_method_from_index(17), AutoThresholdMethod::Yen);
  EXPECT_EQ(auto_threshold_method_from_index(INT64_MAX), AutoThresholdMethod::Yen);
}

// Histograms with fewer than three occupied bins never reach a method.
TEST(AutoThreshold, OccupiedBinCases) {
  struct Case {
    const char* name;
    Hist h;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"bins 10 and 20", bins({{10, 3}, {20, 900}}), 19},
      {"only bin 5", bins({{5, 42}}), 4},
      {"only bin 0", bins({{0, 42}}), 0},
      {"only bin 255", bins({{255, 1}}), 254},
      {"no occupied bin", empty(), 0},
      {"a single bin", Hist{7}, 0},
      {"no bins", Hist{}, 0},
  };
  for (const Case& c : cases)
    for (AutoThresholdMethod m : all_methods) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << display_name(m));
      EXPECT_EQ(auto_threshold_bin(m, c.h), c.expected);
    }
}

TEST(AutoThreshold, TwoClusters) {
  const Hist h = two_clusters();
  EXPECT_EQ(threshold_otsu(h), 9);
  EXPECT_EQ(threshold_default(h), 105);
  EXPECT_EQ(auto_threshold_bin(AutoThresholdMethod::Otsu, h), 9);
  EXPECT_EQ(auto_threshold_bin(AutoThresholdMethod::Default, h), 105);
}

// A mode of 1000 against a runner-up of 10 is damped to 15 before the intermeans run.
TEST(AutoThreshold, DefaultCapsADominantMode) {
  Hist h = make([](std::int64_t i) { return (i >= 100 && i <= 140) ? 10 : 0; });
  h[20] = 1000;
  h[60] = 5;
  Hist capped = h;
  capped[20] = 15;
  EXPECT_EQ(threshold_ij_isodata(h), 70);
  EXPECT_EQ(threshold_ij_isodata(capped), 75);
  EXPECT_EQ(threshold_default(h), 75);
  EXPECT_EQ(h[20], 1000);
  // No cap when the mode is at most twice the runner-up.
  Hist even = h;
  even[20] = 20;
  EXPECT_EQ(threshold_default(even), threshold_ij_isodata(even));
}

TEST(AutoThreshold, IjIsoDataIgnoresTheEndBinsAndRestoresThem) {
  Hist h = bins({{0, 500}, {90, 3}, {255, 700}});
  EXPECT_EQ(threshold_ij_isodata(h), 128);
  EXPECT_EQ(h, bins({{0, 500}, {90, 3}, {255, 700}}));
  Hist b = bimodal();
  const Hist before = b;
  EXPECT_EQ(threshold_ij_isodata(b), 120);
  EXPECT_EQ(b, before);
}

// Methods that give no threshold return a negative value, which the Auto action turns into 0.
TEST(AutoThreshold, NoThresholdFound) {
  EXPECT_EQ(threshold_intermodes(flat()), -1);  // stays unimodal through every smoothing
  EXPECT_EQ(threshold_minimum(flat()), -1);
  EXPECT_EQ(threshold_intermodes(Hist{1, 2}), -1);
  EXPECT_EQ(threshold_minimum(Hist{1, 2}), -1);
  EXPECT_EQ(threshold_isodata(one_bin()), -1);
  EXPECT_EQ(auto_threshold_bin(AutoThresholdMethod::Intermodes, flat()), 0);
  // Every candidate from bin 243 on misses its classes' mean, and the upper class runs empty at 253.
  const Hist late = bins({{0, 19}, {242, 25}, {253, 42}});
  EXPECT_EQ(threshold_isodata(late), -1);
  EXPECT_EQ(auto_threshold_bin(AutoThresholdMethod::IsoData, late), 0);
}

// The longer tail above the peak is handled on the mirrored list, which is mirrored back afterwards.
TEST(AutoThreshold, TriangleLongTailAbovePeak) {
  Hist h(256, 0);
  for (int i = 5; i <= 10; ++i) h[i] = 200 * (i - 4);
  for (int i = 11; i <= 250; ++i) h[i] = (1200 * 30) / (i - 10 + 30);
  const Hist before = h;
  const std::int64_t t = threshold_triangle(h);
  EXPECT_EQ(t, 68);
  EXPECT_GT(t, 10);
  EXPECT_EQ(h, before);
}

// A flat tail running to bin 254 never falls below the triangle's line; the split stays at the tail's end,
// which mirrored back would be bin 256.
TEST(AutoThreshold, TriangleSplitAtTheTailEndStaysInRange) {
  Hist h = make([](std::int64_t i) { return (i >= 10 && i <= 254) ? 100 : 0; });
  const Hist before = h;
  EXPECT_EQ(threshold_triangle(h), 255);
  EXPECT_EQ(h, before);
  EXPECT_EQ(auto_threshold_bin(AutoThresholdMethod::Triangle, h), 255);
}

// From its Mean start (4) this histogram's minimum-error iteration alternates 4, 3, 4, 3, … for ever; the
// bounded iteration stops at the repeat and answers the cycle's smaller threshold.
TEST(AutoThreshold, MinErrorStopsOnACycle) {
  const Hist short_hist = {3, 1, 5, 0, 3, 20, 0, 3, 1};
  Hist h(256, 0);
  std::copy(short_hist.begin(), short_hist.end(), h.begin());
  ASSERT_EQ(threshold_mean(h), 4);
  for (const Hist& c : {short_hist, h}) {
    std::int64_t found = -1;
    EXPECT_LT(testing::cpu_seconds_of([&] { found = threshold_min_error(c); }), 1.0);
    EXPECT_EQ(found, 3);
  }
  EXPECT_EQ(auto_threshold_bin(AutoThresholdMethod::MinError, h), 3);
}

// Values worked out independently from the methods' definitions (in the same order of operations) for each
// method on each histogram; −1 is "no threshold".
TEST(AutoThreshold, EveryMethodOnKnownHistograms) {
  struct Case {
    const char* name;
    Hist h;
    std::array<std::int64_t, 17> expected;
  };
  const Case cases[] = {
      {"bimodal",
       bimodal(),
       {120, 119, 120, 120, 120, 109, 92, 108, 117, 122, 97, 120, 77, 91, 143, 101, 87}},
      {"unimodal",
       unimodal(),
       {102, 91, -1, 103, 102, 89, 122, 93, 58, -1, 105, 103, 85, 122, 106, 241, 122}},
      {"flat", flat(), {127, 128, -1, 127, 127, 103, 127, 127, 127, -1, 128, 127, 127, 127, 127, 1, 127}},
      {"one bin", one_bin(), {128, -1, -1, -1, 128, 0, -1, 77, 77, -1, -1, -1, 0, 0, -1, 75, -1}},
      {"empty", empty(), {128, -1, -1, -1, 128, 0, -1, -1, -1, -1, -1, -1, -1, 0, -1, 2, -1}},
      {"two clusters", two_clusters(), {105, 9, 105, 104, 105, 52, 9, 104, 104, 21, 200, 9, 9, 9, 9, 11, 9}},
  };
  for (const Case& c : cases)
    for (std::size_t m = 0; m < auto_threshold_method_count; ++m) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << display_name(all_methods[m]));
      EXPECT_EQ(threshold_by_method(all_methods[m], c.h), c.expected[m]);
    }
}

// Five bins worked through by hand: h = {0, 3, 0, 5, 2}, N = 10.
TEST(AutoThreshold, SmallHistogramWorkedByHand) {
  const Hist h = {0, 3, 0, 5, 2};
  const struct {
    AutoThresholdMethod method;
    std::int64_t want;
  } cases[] = {
      // Σk·h = 26, 26 / 10 = 2.
      {AutoThresholdMethod::Mean, 2},
      // Cumulative fractions 0, .3, .3, .8, 1: |.3 − .5| is the first smallest distance.
      {AutoThresholdMethod::Percentile, 1},
      // σ²(1) = (2.6·.3 − .3)²/(.3·.7) ≈ 1.097 beats σ²(3) = (2.6·.8 − 1.8)²/(.8·.2) = .49; k = 2 only ties.
      {AutoThresholdMethod::Otsu, 1},
      // g = 2: lower class {1} gives l = 1, upper class {3, 4} gives u = 23 / 7 = 3, ⌊(1 + 3)·.5 + .5⌋ = 2.
      {AutoThresholdMethod::IsoData, 2},
      // End bins cleared: lo = 1, hi = 3; j = 1 gives r = (1 + 3)/2 = 2 < j + 2, so ⌊2.5⌋ = 2.
      {AutoThresholdMethod::IJ_IsoData, 2},
      // The mode 5 is not above twice the runner-up 3, so Default is IJ_IsoData unchanged.
      {AutoThresholdMethod::Default, 2},
      // Already bimodal (maxima at 1 and 3): Intermodes ⌊(1 + 3)/2⌋, Minimum the valley at 2.
      {AutoThresholdMethod::Intermodes, 2},
      {AutoThresholdMethod::Minimum, 2},
      // m1 = 2.6, m2 = 8, m3 = 26.6 give p0 ≈ .386; the running sum first exceeds it at bin 3.
      {AutoThresholdMethod::Moments, 3},
      // lo = 0, peak 3, hi2 = 4: not reversed; the distance to the line from (0, 0) to (3, 5) is largest at
      // bin 2 (10/√34), so split − 1 = 1.
      {AutoThresholdMethod::Triangle, 1},
      // C(1) = 2·ln .21 − ln(.09·.29) ≈ .524, C(3) = 2·ln .16 − ln(.34·.04) ≈ .633, the largest.
      {AutoThresholdMethod::Yen, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(threshold_by_method(c.method, h), c.want) << display_name(c.method);
}

// Any list of counts: no method may fail, loop for ever or answer outside −1 … n − 1.
TEST(AutoThreshold, EveryMethodStaysInRange) {
  std::mt19937 rng(7);
  std::vector<Hist> lists = {bimodal(),      unimodal(), flat(),  one_bin(),  empty(),
                             two_clusters(), Hist{},     Hist{5}, Hist{0, 9}, Hist{4, 0, 4}};
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = trial % 4 == 0 ? 3 + rng() % 20 : 256;
    Hist h(n, 0);
    const int occupied = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < occupied; ++k)
      h[rng() % n] += static_cast<std::int64_t>(rng() % (trial % 2 ? 5 : 100000));
    lists.push_back(std::move(h));
  }
  lists.push_back(Hist(256, std::int64_t{1} << 40));  // counts far above any plane
  for (const Hist& h : lists)
    for (AutoThresholdMethod m : all_methods) {
      const std::int64_t t = threshold_by_method(m, h);
      EXPECT_GE(t, -1) << display_name(m);
      EXPECT_LT(t, static_cast<std::int64_t>(std::max<std::size_t>(h.size(), 1))) << display_name(m);
      const std::int64_t bin = auto_threshold_bin(m, h);
      EXPECT_GE(bin, 0);
      EXPECT_LE(bin, static_cast<std::int64_t>(std::max<std::size_t>(h.size(), 1)) - 1);
    }
}

TEST(AutoThreshold, BinBackToPixelValue) {
  struct Case {
    PixelType type;
    std::int64_t t;
    double min, max, expected;
  };
  const Case cases[] = {
      {PixelType::U16, 128, 100, 1100, 602},  // 601.96… rounded
      {PixelType::U16, 0, 100, 1100, 100},
      {PixelType::U16, 255, 100, 1100, 1100},
      {PixelType::U16, 1, 0, 255 * 2 + 255, 3},  // 3 exactly
      {PixelType::U16, 1, 0, 127.5, 1},          // exactly 0.5, rounded away from zero
      {PixelType::U16, 200, 500, 500, 500},
      {PixelType::U16, 7, 600, 500, 600},
      {PixelType::F32, 255, 0, 1, 1.0},
      {PixelType::F32, 51, -1, 4, 0.0},
      {PixelType::F32, 128, 0, 1, 128.0 / 255.0},
      {PixelType::F32, 9, 2.5, 2.5, 2.5},
      {PixelType::U8, 77, 3, 200, 77},
      {PixelType::Rgb, 77, 0, 255, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << display_name(c.type) << " t=" << c.t << " [" << c.min << ", " << c.max << "]");
    EXPECT_EQ(threshold_bin_value(c.type, c.t, c.min, c.max), c.expected);
  }
}

TEST(AutoThreshold, DarkBackgroundChoosesTheUpperSide) {
  EXPECT_EQ(threshold_side_range(PixelType::U8, 77, true), (ThresholdRange{77, 255}));
  EXPECT_EQ(threshold_side_range(PixelType::U8, 77, false), (ThresholdRange{0, 77}));
  EXPECT_EQ(threshold_side_range(PixelType::Rgb, 5, true), (ThresholdRange{5, 255}));
  EXPECT_EQ(threshold_side_range(PixelType::U16, 602, true), (ThresholdRange{602, 65535}));
  EXPECT_EQ(threshold_side_range(PixelType::U16, 602, false), (ThresholdRange{0, 602}));
  EXPECT_EQ(threshold_side_range(PixelType::F32, 0.25, true), (ThresholdRange{0.25, 1e30}));
  EXPECT_EQ(threshold_side_range(PixelType::F32, 0.25, false), (ThresholdRange{-1e30, 0.25}));
}

TEST(AutoThreshold, WholeActionFromAHistogram) {
  PlaneHistogram h;
  const Hist clusters = two_clusters();
  for (std::size_t i = 0; i < 256; ++i) h.counts[i] = static_cast<std::uint32_t>(clusters[i]);
  // Otsu (index 11) finds bin 9. With a dark background the objects start at the next bin: over a 16-bit
  // range [100, 1100] that is 100 + 10/255·1000 = 139.2… → 139; with a light one they end at bin 9.
  EXPECT_EQ(auto_threshold_range(PixelType::U16, h, 100, 1100, 11, true), (ThresholdRange{139, 65535}));
  EXPECT_EQ(auto_threshold_range(PixelType::U16, h, 100, 1100, 11, false), (ThresholdRange{0, 135}));
  EXPECT_EQ(auto_threshold_range(PixelType::U8, h, 0, 209, 11, false), (ThresholdRange{0, 9}));
  EXPECT_EQ(auto_threshold_range(PixelType::U8, h, 0, 209, 11, true), (ThresholdRange{10, 255}));
  EXPECT_EQ(auto_threshold_range(PixelType::F32, h, 0, 2.55, 11, true),
            (ThresholdRange{0 + 10.0 / 255.0 * 2.55, 1e30}));
  // Index 99 is clamped to Yen (9 on this histogram too); a float range [0, 2.55] maps bin 9 to 0.09.
  EXPECT_EQ(auto_threshold_range(PixelType::F32, h, 0, 2.55, 99, false),
            (ThresholdRange{-1e30, 0 + 9.0 / 255.0 * 2.55}));
  // One occupied bin: the bin below it, whatever the method.
  PlaneHistogram single;
  single.counts[5] = 10;
  EXPECT_EQ(auto_threshold_range(PixelType::U8, single, 5, 5, 0, true), (ThresholdRange{5, 255}));
  EXPECT_EQ(auto_threshold_range(PixelType::U8, single, 5, 5, 0, false), (ThresholdRange{0, 4}));
  // Two occupied bins 254 < 255: t = 254, so the dark side is the top value alone.
  PlaneHistogram top;
  top.counts[254] = 1;
  top.counts[255] = 1000;
  EXPECT_EQ(auto_threshold_range(PixelType::U8, top, 0, 255, 11, true), (ThresholdRange{255, 255}));
  EXPECT_EQ(auto_threshold_range(PixelType::U16, single, 500, 500, 3, true), (ThresholdRange{500, 65535}));
  EXPECT_EQ(histogram_to_vec(single)[5], 10);
}

}  // namespace
}  // namespace ij::core

namespace ij::core {
namespace {

// The Auto action on whole planes: two clusters of values; 16-bit and float planes are binned over their
// own range, so the threshold lands between the clusters in pixel units.
TEST(AutoThresholdPlane, SplitsTwoClustersInPixelUnits) {
  Samples<std::uint8_t> u8(100);
  Samples<std::uint16_t> u16(100);
  Samples<float> f32(100);
  for (std::size_t i = 0; i < 100; ++i) {
    const bool high = i % 2;
    u8[i] = high ? 200 : 20;
    u16[i] = high ? 3000 : 1000;
    f32[i] = high ? 1.0f : -1.0f;
  }
  const auto p8 = *PlaneBuffer::from_samples<std::uint8_t>(10, 10, std::move(u8));
  const auto p16 = *PlaneBuffer::from_samples<std::uint16_t>(10, 10, std::move(u16));
  const auto pf = *PlaneBuffer::from_samples<float>(10, 10, std::move(f32));
  const std::int64_t otsu = static_cast<std::int64_t>(AutoThresholdMethod::Otsu);
  // Two occupied bins a < b give b − 1 whatever the method.
  EXPECT_EQ(auto_threshold_plane(p8, otsu, true), (ThresholdRange{200, 255}));
  EXPECT_EQ(auto_threshold_plane(p8, otsu, false), (ThresholdRange{0, 199}));
  EXPECT_EQ(auto_threshold_plane(p16, otsu, true).lower, 3000);
  EXPECT_EQ(auto_threshold_plane(p16, otsu, false).upper, std::round(1000 + 254.0 / 255 * 2000));
  EXPECT_EQ(auto_threshold_plane(p16, otsu, true).upper, 65535);
  EXPECT_DOUBLE_EQ(auto_threshold_plane(pf, otsu, false).upper, -1.0 + 254.0 / 255 * 2.0);
  EXPECT_EQ(auto_threshold_plane(pf, otsu, false).lower, -1e30);
}

}  // namespace
}  // namespace ij::core
