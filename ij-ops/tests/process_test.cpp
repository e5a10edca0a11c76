/*
 * Checks the per-plane image operations: type conversion, display range, threshold, contrast
 * stretching, equalization, convolution, outlier and NaN removal, and noise. Small planes are
 * built from literal values, mostly sent through apply_operation with a plane index, and read back
 * as typed samples to be compared with results worked by hand. Convolution is also held against a
 * slow pixel-by-pixel reference, for each pixel type and each instruction-set path. Random input
 * comes from seeded generators, so a failure repeats on the next run.
 */
#include "ij-ops/process.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "ij-ops/ops.hpp"
#include "ij-ops/tests/measurement_values.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::Samples;
using O = Operation;

// Lays the values out as a plane one row high, for operations that treat each pixel alone or only
// count values.
template <class T>
PlaneBuffer plane_of(std::vector<T> v) {
  const auto n = v.size();
  return *PlaneBuffer::from_samples<T>(n, 1, Samples<T>(v.begin(), v.end()));
}

// T must be the plane's own pixel type, as the result of get_if is used unchecked.
template <class T>
std::vector<T> samples(const PlaneBuffer& p) {
  const auto s = p.get_if<T>()->samples();
  return {s.begin(), s.end()};
}

// Every case goes through the dispatcher, as the lazy planes use it.
template <class T>
std::vector<T> run(const Operation& op, const PlaneBuffer& p) {
  const auto r = apply_operation(op, p, 0);
  EXPECT_TRUE(r);
  // An operation may change the pixel type, so T names the expected output type and not the
  // input's.
  EXPECT_EQ(r->pixel_type(), core::pixel_type_of<T>);
  EXPECT_EQ(r->width(), p.width());
  return samples<T>(*r);
}

using test::nan_f;

TEST(ConvertU8, WorkedValuesPerType) {
  EXPECT_EQ(run<std::uint8_t>(O{O::ConvertU8{0, 255}}, plane_of<std::uint8_t>({255, 127, 0})),
            (std::vector<std::uint8_t>{255, 127, 0}));
  // A range of no width becomes a step: values up to 1000 give 0 and those above give 255.
  EXPECT_EQ(run<std::uint8_t>(O{O::ConvertU8{1000, 1000}}, plane_of<std::uint16_t>({999, 1000, 1001})),
            (std::vector<std::uint8_t>{0, 0, 255}));
  // 0.5 · 255 = 127.5 rounds up to 128; values outside the range are clamped, and NaN becomes 0.
  EXPECT_EQ(run<std::uint8_t>(O{O::ConvertU8{0, 1}}, plane_of<float>({0.5f, 1.5f, -0.25f, nan_f})),
            (std::vector<std::uint8_t>{128, 255, 0, 0}));
  // RGB takes the mean of its components and ignores the range 50 to 60. Fractions are dropped: 61
  // / 3 = 20.33 gives 20 and 764 / 3 = 254.67 gives 254.
  EXPECT_EQ(run<std::uint8_t>(O{O::ConvertU8{50, 60}}, plane_of<Rgb8>({{10, 20, 31}, {255, 255, 254}})),
            (std::vector<std::uint8_t>{20, 254}));
}

TEST(ConvertU16, WorkedValuesPerType) {
  // 0.5 · 65535 = 32767.5 rounds up to 32768; values past either end are clamped and NaN becomes
  // 0.
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{0, 1}}, plane_of<float>({0.5f, 1, 2, -1, nan_f})),
            (std::vector<std::uint16_t>{32768, 65535, 65535, 0, 0}));
  // Integer input keeps its values and ignores the range; with 9 to 9 applied, 255 would have
  // become 65535.
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{9, 9}}, plane_of<std::uint8_t>({0, 255})),
            (std::vector<std::uint16_t>{0, 255}));
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{9, 9}}, plane_of<std::uint16_t>({0, 65535, 12345})),
            (std::vector<std::uint16_t>{0, 65535, 12345}));
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{0, 1}}, plane_of<Rgb8>({{10, 20, 31}})),
            (std::vector<std::uint16_t>{20}));
  // max = min scales by 65535 / 2^-52: anything above min saturates.
  EXPECT_EQ(run<std::uint16_t>(O{O::ConvertU16{3, 3}}, plane_of<float>({3, 3.0000002f, 2})),
            (std::vector<std::uint16_t>{0, 65535, 0}));
}

TEST(ConvertF32, ExactValuesAndRgbMean) {
  EXPECT_EQ(run<float>(O{O::ConvertF32{}}, plane_of<std::uint16_t>({65535, 1})),
            (std::vector<float>{65535, 1}));
  const auto rgb = run<float>(O{O::ConvertF32{}}, plane_of<Rgb8>({{10, 20, 31}, {1, 2, 2}}));
  // The mean is divided in double and narrowed once, so the comparison can be exact.
  EXPECT_EQ(rgb[0], static_cast<float>(61.0 / 3.0));
  EXPECT_EQ(rgb[1], 1.6666666f);
  const auto f = run<float>(O{O::ConvertF32{}}, plane_of<float>({nan_f, -0.0f}));
  // Plain equality would not do here: NaN differs from itself, and -0 equals +0.
  EXPECT_TRUE(std::isnan(f[0]) && std::signbit(f[1]));
}

TEST(ApplyRange, WorkedValuesPerType) {
  // 150 lies halfway between 100 and 200: 0.5 · 65535 = 32767.5, rounded up to 32768.
  EXPECT_EQ(run<std::uint16_t>(O{O::ApplyRange{100, 200}}, plane_of<std::uint16_t>({150, 99, 200, 100})),
            (std::vector<std::uint16_t>{32768, 0, 65535, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::ApplyRange{0, 255}}, plane_of<std::uint8_t>({254, 255, 0})),
            (std::vector<std::uint8_t>{254, 255, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::ApplyRange{7, 7}}, plane_of<std::uint8_t>({6, 7, 8})),
            (std::vector<std::uint8_t>{0, 0, 255}));
  EXPECT_EQ(run<std::uint16_t>(O{O::ApplyRange{7, 7}}, plane_of<std::uint16_t>({6, 7, 8})),
            (std::vector<std::uint16_t>{0, 0, 65535}));
  // Each component is scaled on its own by 255 / 127: 1 gives 2.01, 64 gives 128.5, which rounds
  // to 129, and 200 is clamped.
  EXPECT_EQ(run<Rgb8>(O{O::ApplyRange{0, 127}}, plane_of<Rgb8>({{1, 64, 200}})),
            (std::vector<Rgb8>{{2, 129, 255}}));
  // Float planes keep their values: 5.5 lies outside 0 to 1 and still comes back as it was.
  const auto f = run<float>(O{O::ApplyRange{0, 1}}, plane_of<float>({5.5f, nan_f}));
  EXPECT_EQ(f[0], 5.5f);
  EXPECT_TRUE(std::isnan(f[1]));
}

TEST(Threshold, InclusiveBoundsPerType) {
  // Both bounds belong to the range. NaN lies in no range, so it counts as outside.
  EXPECT_EQ(run<std::uint8_t>(O{O::Threshold{10, 20}}, plane_of<float>({10, 20, 9.999f, 20.001f, nan_f})),
            (std::vector<std::uint8_t>{255, 255, 0, 0, 0}));
  EXPECT_EQ(run<std::uint8_t>(O{O::Threshold{10, 20}}, plane_of<std::uint8_t>({9, 10, 20, 21})),
            (std::vector<std::uint8_t>{0, 255, 255, 0}));
  // The upper bound keeps its fraction: rounded up to 1001 it would wrongly let the last pixel in.
  EXPECT_EQ(run<std::uint8_t>(O{O::Threshold{1000, 1000.5}}, plane_of<std::uint16_t>({999, 1000, 1001})),
            (std::vector<std::uint8_t>{0, 255, 0}));
  // (10 + 20 + 31) / 3 = 20.33 lies above 20; (10 + 20 + 30) / 3 = 20 is inside.
  EXPECT_EQ(run<std::uint8_t>(O{O::Threshold{10, 20}}, plane_of<Rgb8>({{10, 20, 31}, {10, 20, 30}})),
            (std::vector<std::uint8_t>{0, 255}));
}

TEST(Conversions, LargePlanesDoNotDependOnTheSplit) {
  // Enough pixels for several parallel chunks; every pixel checked against the one-pixel rule.
  const std::uint64_t w = 700, h = 300;
  Samples<std::uint16_t> values(w * h);
  // The product is cut to 16 bits, so the values wrap around and fall below, inside and above the
  // range used here.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(i * 7919);
  const auto p = *PlaneBuffer::from_samples<std::uint16_t>(w, h, std::move(values));
  const auto big = apply_display_range(p, 1000, 50000);
  const auto& in = *p.get_if<std::uint16_t>();
  const auto& out = *big.get_if<std::uint16_t>();
  // A stride of 997 compares 211 of the 210,000 pixels, spread over the whole plane.
  for (std::size_t i = 0; i < in.samples().size(); i += 997) {
    const auto one = apply_display_range(plane_of<std::uint16_t>({in.samples()[i]}), 1000, 50000);
    ASSERT_EQ(out.samples()[i], one.get_if<std::uint16_t>()->samples()[0]) << i;
  }
}

// ---- Contrast stretching and equalization ----------------------------------------------------------------

TEST(Normalize, StretchesEightBitBetweenItsExtremes) {
  std::vector<std::uint8_t> v;
  for (int i = 10; i <= 200; ++i) v.push_back(static_cast<std::uint8_t>(i));
  const auto r = apply_operation(O{O::Normalize{0}}, plane_of(v), 0);
  ASSERT_TRUE(r);
  const auto out = samples<std::uint8_t>(*r);
  EXPECT_EQ(out.front(), 0);
  EXPECT_EQ(out.back(), 255);
  // Value 105 sits at index 95, as the list starts at 10. It maps to 95 / 190 · 255 = 127.5, and
  // the fraction is dropped, unlike in the range conversions above.
  EXPECT_EQ(out[105 - 10], 127);  // trunc(127.5)
  // A constant plane has no limits and is copied.
  EXPECT_FALSE(saturation_limits(plane_of<std::uint8_t>({7, 7, 7}), 0.35));
  EXPECT_EQ(samples<std::uint8_t>(normalize_plane(plane_of<std::uint8_t>({7, 7, 7}), 0.35)),
            (std::vector<std::uint8_t>{7, 7, 7}));
}

TEST(Normalize, SaturationLimitsCountPastTheShare) {
  // 10,000 16-bit pixels, 1 % saturated: e = 50. 50 pixels at 100 do not exceed it, the 51st pixel (at
  // 200) does, so the lower limit is 200; likewise from the top, 50 at 5000 and then 4000.
  std::vector<std::uint16_t> v(10000, 1000);
  std::fill(v.begin(), v.begin() + 50, 100);
  v[50] = 200;
  std::fill(v.end() - 50, v.end(), 5000);
  v[v.size() - 51] = 4000;
  const auto limits = saturation_limits(plane_of(v), 1.0);
  ASSERT_TRUE(limits);
  EXPECT_EQ(*limits, (std::pair{200.0, 4000.0}));
  const auto out = samples<std::uint16_t>(normalize_plane(plane_of(v), 1.0));
  EXPECT_EQ(out[0], 0);
  // This pixel is 200, exactly the lower limit, so it maps to 0 just like the darker ones.
  EXPECT_EQ(out[50], 0);
  // The value is 1000: (1000 − 200) / (4000 − 200) of the full scale is 13796.84, cut to 13796.
  EXPECT_EQ(out[100], static_cast<std::uint16_t>(800.0 / 3800.0 * 65535.0));
  EXPECT_EQ(out.back(), 65535);
  // Float limits are bin edges over [min, max]: 256 bins of width 1 over [0, 256].
  std::vector<float> f;
  for (int i = 0; i <= 256; ++i) f.push_back(static_cast<float>(i));
  // The maximum, 256, falls into the last bin, whose lower edge is 255. That is why the upper
  // limit stays below the largest value.
  EXPECT_EQ(*saturation_limits(plane_of(f), 0), (std::pair{0.0, 255.0}));
}

TEST(Normalize, FloatToUnitRangeAndRgbPerComponent) {
  const auto r =
      apply_operation(O{O::Normalize{0}}, plane_of<float>({0.0f, 255.0f, 51.0f, std::nanf(""), 300.0f}), 0);
  ASSERT_TRUE(r);
  // 256 bins over [0, 300]: the top limit is the lower edge of bin 255.
  const double high = 255.0 * 300.0 / 256.0;
  const auto out = samples<float>(*r);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2], static_cast<float>(51.0 / high));
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_EQ(out[4], 1.0f);
  for (float x : out) EXPECT_TRUE(x >= 0.0f && x <= 1.0f);
  // 60 lies halfway between 30 and 90, giving 127.5, cut to 127 in each component.
  const auto rgb = normalize_plane(plane_of<Rgb8>({{30, 30, 30}, {90, 90, 90}, {60, 60, 60}}), 0);
  EXPECT_EQ(samples<Rgb8>(rgb), (std::vector<Rgb8>{{0, 0, 0}, {255, 255, 255}, {127, 127, 127}}));
}

TEST(Equalize, WorkedTablesAndCopies) {
  const auto r =
      apply_operation(O{O::Equalize{}}, plane_of<std::uint8_t>(std::vector<std::uint8_t>(9, 100)), 0);
  ASSERT_TRUE(r);
  // The table weighs a value by the square root of its count, here 3, and adds it once before and
  // once after the entry. The sum is 6, so the entry is 3 · 255 / 6 = 127.5, rounded to 128.
  EXPECT_EQ(samples<std::uint8_t>(*r), std::vector<std::uint8_t>(9, 128));
  std::vector<std::uint64_t> counts(256, 0);
  counts[0] = 4;
  counts[1] = 9;
  counts[255] = 1;
  const auto lut = equalization_lut(counts, 256, 255);
  ASSERT_EQ(lut.size(), 256u);
  EXPECT_EQ(lut[0], 0u);
  EXPECT_EQ(lut[255], 255u);
  // sum = 2 + 2·3 + 1 = 9; entry 1 = 2 + 3 scaled by 255/9, entry 2 = 2 + 6.
  EXPECT_EQ(lut[1], static_cast<std::uint32_t>(std::floor(255.0 / 9.0 * 5.0 + 0.5)));
  EXPECT_EQ(lut[2], static_cast<std::uint32_t>(std::floor(255.0 / 9.0 * 8.0 + 0.5)));
  // 16-bit uses every possible value; the brightest of two values maps to 65535.
  const auto e16 = samples<std::uint16_t>(equalize_plane(plane_of<std::uint16_t>({10, 10, 65535})));
  EXPECT_EQ(e16[2], 65535);
  const auto f = plane_of<float>({1.0f, 2.0f});
  // Float and RGB planes are not equalized; they come back with the same values.
  EXPECT_EQ(samples<float>(*apply_operation(O{O::Equalize{}}, f, 0)), samples<float>(f));
  const auto rgb = plane_of<Rgb8>({{1, 2, 3}});
  EXPECT_EQ(samples<Rgb8>(*apply_operation(O{O::Equalize{}}, rgb, 0)), samples<Rgb8>(rgb));
}

TEST(Equalize, LargePlaneCountsAreExact) {
  // Counted in several tasks: the result equals the table built from counts taken one by one.
  std::vector<std::uint8_t> v(3u << 20);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((i * i) >> 7);
  std::vector<std::uint64_t> counts(256, 0);
  for (auto x : v) ++counts[x];
  const auto lut = equalization_lut(counts, 256, 255);
  const auto out = samples<std::uint8_t>(equalize_plane(
      *PlaneBuffer::from_samples<std::uint8_t>(1024, 3072, Samples<std::uint8_t>(v.begin(), v.end()))));
  for (std::size_t i = 0; i < v.size(); i += 997) ASSERT_EQ(out[i], lut[v[i]]);
}

// ---- Convolution, outliers, NaN removal and noise --------------------------------------------------------

template <class T>
PlaneBuffer plane2d(std::uint64_t w, std::uint64_t h, std::vector<T> v) {
  return *PlaneBuffer::from_samples<T>(w, h, Samples<T>(v.begin(), v.end()));
}

// The convolution written out pixel by pixel, as the rule states it, merged by the pipeline's rounding.
template <class T>
std::vector<T> reference_convolve(const PlaneBuffer& p, const std::vector<float>& k, std::int64_t kw,
                                  std::int64_t kh) {
  // Signed sizes are needed because the neighbour's coordinates below go negative at the top and
  // left edges before they are clamped.
  const auto w = static_cast<std::int64_t>(p.width()), h = static_cast<std::int64_t>(p.height());
  const FloatChannels fc = split_float_channels(p);
  // Copied only to get channels of the right size; each sample is overwritten below.
  FloatChannels out = fc;
  for (std::size_t c = 0; c < fc.channels.size(); ++c)
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        // The sum is kept in double and narrowed to float once, after the last weight. Narrowing
        // earlier would change the last bits, and the callers compare exactly.
        double s = 0;
        for (std::int64_t i = 0; i < kh; ++i)
          for (std::int64_t j = 0; j < kw; ++j) {
            // Coordinates past an edge are clamped, which repeats the border pixel. The kernel's
            // centre is at kh / 2 and kw / 2, so a width of 7 reaches 3 pixels to each side. The
            // kernel is not mirrored.
            const auto yy = std::clamp(y + i - kh / 2, std::int64_t{0}, h - 1);
            const auto xx = std::clamp(x + j - kw / 2, std::int64_t{0}, w - 1);
            // The product is taken in float and only then widened. Multiplying in double would
            // give sums that differ in their last bits.
            s += static_cast<double>(fc.channels[c][static_cast<std::size_t>(yy * w + xx)] *
                                     k[static_cast<std::size_t>(i * kw + j)]);
          }
        out.channels[c][static_cast<std::size_t>(y * w + x)] = static_cast<float>(s);
      }
  // Merging applies the rounding and clamping of the pixel type, so integer results can be
  // compared directly.
  return samples<T>(merge_float_channels(out, p.pixel_type()));
}

template <class T>
void check_convolve_against_reference(std::uint64_t seed) {
  SplitMix64 random(seed);
  const std::uint64_t w = 37, h = 23;
  std::vector<T> v(w * h);
  for (auto& x : v) {
    const double u = random.next_uniform();
    if constexpr (std::is_same_v<T, Rgb8>)
      x = Rgb8{static_cast<std::uint8_t>(u * 256), static_cast<std::uint8_t>(random.next() & 255),
               static_cast<std::uint8_t>(random.next() & 255)};
    else if constexpr (std::is_same_v<T, float>)
      x = static_cast<float>(u * 2000.0 - 1000.0);
    else
      x = static_cast<T>(u * static_cast<double>(std::numeric_limits<T>::max()));
  }
  const PlaneBuffer p = plane2d(w, h, v);
  for (const std::uint64_t size : {3u, 7u}) {
    std::vector<float> k(size * size);
    // Weights run from -0.3 to 0.7 and average 0.2, so a 7 × 7 kernel sums to about 9.8 and drives
    // many integer results past the top of their range.
    for (auto& x : k) x = static_cast<float>(random.next_uniform() - 0.3);
    const auto got = apply_operation(O{O::Convolve{k, size, size, false}}, p, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(samples<T>(*got),
              reference_convolve<T>(p, k, static_cast<std::int64_t>(size), static_cast<std::int64_t>(size)))
        << size;
  }
}

// Every instruction-set path the processor runs, on widths that reach each block size, its remainders and a
// plane narrower than the kernel, gives the reference's bits.
TEST(Convolve, EveryPathMatchesTheReference) {
  SplitMix64 random(11);
  for (const auto [w, h, size] :
       std::vector<std::array<std::uint64_t, 3>>{{150, 9, 7}, {77, 5, 3}, {5, 4, 7}, {1, 3, 3}}) {
    std::vector<float> v(w * h);
    for (auto& x : v) x = static_cast<float>(random.next_uniform() * 2000.0 - 1000.0);
    std::vector<float> k(size * size);
    for (auto& x : k) x = static_cast<float>(random.next_uniform() - 0.3);
    const PlaneBuffer p = plane2d(w, h, v);
    const auto want =
        reference_convolve<float>(p, k, static_cast<std::int64_t>(size), static_cast<std::int64_t>(size));
    // The reference is computed once and each path starts from a fresh buffer, so a path that left
    // pixels unwritten could not pass on an earlier path's result.
    for (const ConvolvePath path : convolve_paths()) {
      std::vector<float> got(w * h);
      convolve_channel_into(v, w, h, k, size, size, false, got, path);
      EXPECT_EQ(got, want) << w << "x" << h << " kernel " << size << " path " << static_cast<int>(path);
    }
  }
}

TEST(Convolve, MatchesTheReferenceForEveryType) {
  check_convolve_against_reference<std::uint8_t>(1);
  check_convolve_against_reference<std::uint16_t>(2);
  check_convolve_against_reference<float>(3);
  check_convolve_against_reference<Rgb8>(4);
  // Wider than one row block, so rows are split across tasks.
  std::vector<float> big(300 * 400);
  // Samples are whole numbers from 0 to 999, which keeps the sums below exact in float.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>((i * 2654435761u) % 1000);
  const auto p = plane2d(300, 400, big);
  const std::vector<float> k{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(samples<float>(*apply_operation(O{O::Convolve{k, 5, 3, true}}, p, 0)), [&] {
    auto r = reference_convolve<float>(p, k, 5, 3);
    // The weights sum to 120, so normalizing divides by that. The reference has already been
    // narrowed to float, but its sums reach at most 120 · 999 = 119,880, below 2^24, so nothing
    // was lost and scaling afterwards gives the same bits.
    for (auto& x : r) x = static_cast<float>(static_cast<double>(x) * (1.0 / 120.0));
    return r;
  }());
}

// Integer and RGB planes convolve row by row through per-thread scratch: planes of several row blocks, with
// kernels taller and wider than the plane, samples at both ends of the range and sums past both ends of it
// give the reference's values.
template <class T>
void check_typed_convolve_in_blocks(std::uint64_t w, std::uint64_t h, std::uint64_t kw, std::uint64_t kh,
                                    std::uint64_t seed) {
  SplitMix64 random(seed);
  constexpr double top = std::is_same_v<T, std::uint16_t> ? 65535.0 : 255.0;
  const auto sample = [&] {
    const std::uint64_t r = random.next() % 8;
    // One sample in eight is forced to 0 and one to the top value; the others are drawn from the
    // whole range.
    return r == 0 ? 0.0 : r == 1 ? top : std::floor(random.next_uniform() * (top + 1));
  };
  std::vector<T> v(w * h);
  for (auto& x : v) {
    if constexpr (std::is_same_v<T, Rgb8>)
      x = Rgb8{static_cast<std::uint8_t>(sample()), static_cast<std::uint8_t>(sample()),
               static_cast<std::uint8_t>(sample())};
    else
      x = static_cast<T>(sample());
  }
  const PlaneBuffer p = plane2d(w, h, v);
  std::vector<float> k(kw * kh);
  // Weights from -0.25 to 0.35 have both signs, so sums can fall below 0 as well as pass the top
  // value.
  for (auto& x : k) x = static_cast<float>(random.next_uniform() * 0.6 - 0.25);
  for (const bool normalize : {false, true}) {
    FloatChannels want = split_float_channels(p);
    // Each channel is convolved as a whole plane in float and merged afterwards, which is the path
    // the row-by-row one must agree with.
    for (auto& channel : want.channels) channel = convolve_channel(channel, w, h, k, kw, kh, normalize);
    const auto got = apply_operation(O{O::Convolve{k, kw, kh, normalize}}, p, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(samples<T>(*got), samples<T>(merge_float_channels(want, p.pixel_type())))
        << w << "x" << h << " kernel " << kw << "x" << kh << " normalize " << normalize;
  }
  // The comparison above uses the library on both sides, so an error common to both paths would go
  // unseen. The reference shares no convolution code with them.
  EXPECT_EQ(samples<T>(*apply_operation(O{O::Convolve{k, kw, kh, false}}, p, 0)),
            reference_convolve<T>(p, k, static_cast<std::int64_t>(kw), static_cast<std::int64_t>(kh)));
}

TEST(Convolve, TypedPlanesInRowBlocksMatchTheChannelPath) {
  // Width, height, kernel width, kernel height. The third and fourth planes are smaller than their
  // kernel both ways, and the last is 2 rows high under a kernel of 7.
  for (const auto [w, h, kw, kh] : std::vector<std::array<std::uint64_t, 4>>{
           {300, 700, 7, 9}, {301, 219, 3, 1}, {3, 5, 7, 7}, {1, 1, 5, 3}, {64, 2, 1, 7}}) {
    check_typed_convolve_in_blocks<std::uint8_t>(w, h, kw, kh, w + h);
    check_typed_convolve_in_blocks<std::uint16_t>(w, h, kw, kh, w * h);
    check_typed_convolve_in_blocks<Rgb8>(w, h, kw, kh, w + kw);
  }
}

TEST(Convolve, WorkedKernels) {
  const auto p = plane2d<std::uint8_t>(3, 1, {10, 100, 200});
  // A single weight of 2 is divided by its own sum when normalized, which leaves the plane
  // unchanged; without that, 200 doubles to 400 and is clamped to 255.
  EXPECT_EQ(samples<std::uint8_t>(*apply_operation(O{O::Convolve{{2}, 1, 1, true}}, p, 0)),
            (std::vector<std::uint8_t>{10, 100, 200}));
  EXPECT_EQ(samples<std::uint8_t>(*apply_operation(O{O::Convolve{{2}, 1, 1, false}}, p, 0)),
            (std::vector<std::uint8_t>{20, 200, 255}));
  // Each output takes its right neighbour; the last column repeats.
  const std::vector<float> shift{0, 0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(samples<std::uint8_t>(*apply_operation(O{O::Convolve{shift, 3, 3, false}}, p, 0)),
            (std::vector<std::uint8_t>{100, 200, 200}));
  // A kernel summing to 0 keeps scale 1 when normalized.
  const std::vector<float> edge{0, 0, 0, -1, 0, 1, 0, 0, 0};
  EXPECT_EQ(
      samples<float>(*apply_operation(O{O::Convolve{edge, 3, 3, true}}, plane2d<float>(3, 1, {1, 4, 9}), 0)),
      (std::vector<float>{3, 8, 5}));
}

TEST(Outliers, StrictComparisonAgainstTheMedian) {
  // The median of radius 1 around the centre is 10; 15 is exactly 5 above it, 16 more.
  for (const auto& [centre, expected] : {std::pair{15.0f, 15.0f}, std::pair{16.0f, 10.0f}}) {
    std::vector<float> v(25, 10.0f);
    // Index 12 is the centre of the 5 × 5 plane.
    v[12] = centre;
    const auto r = apply_operation(O{O::Outliers{1, 5, true}}, plane2d(5, 5, v), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(samples<float>(*r)[12], expected);
    // The dark variant leaves a bright pixel alone.
    EXPECT_EQ(samples<float>(*apply_operation(O{O::Outliers{1, 5, false}}, plane2d(5, 5, v), 0))[12], centre);
  }
  std::vector<std::uint8_t> dark(25, 100);
  // 20 lies 80 below the median of 100, more than the 50 allowed, so the dark variant replaces it.
  dark[12] = 20;
  EXPECT_EQ(samples<std::uint8_t>(*apply_operation(O{O::Outliers{1, 50, false}}, plane2d(5, 5, dark), 0))[12],
            100);
}

TEST(RemoveNans, NeighbourhoodMedianNearestTheReference) {
  const float n = nan_f;
  // With no number in reach there is nothing to take a median of, so the pixels stay NaN.
  const auto all_nan = apply_operation(O{O::RemoveNans{2}}, plane2d<float>(2, 2, {n, n, n, n}), 0);
  ASSERT_TRUE(all_nan);
  for (const float v : samples<float>(*all_nan)) EXPECT_TRUE(std::isnan(v));
  std::vector<float> ones(9, 1.0f);
  ones[4] = n;
  EXPECT_EQ(samples<float>(*apply_operation(O{O::RemoveNans{1}}, plane2d(3, 3, ones), 0))[4], 1.0f);
  // Radius 0.5 is the 3×3 cross. The target (2, 1) sees 1 above, 3 below and NaN beside it; the row's
  // reference comes from its first pixel, which lies outside the cross.
  struct Case {
    float ref;
    float expected;
  };
  // With two values any number from 1 to 3 is a median, and the one closest to the reference is
  // taken: 2 stays 2, 5 gives 3 and 0 gives 1.
  for (const Case c : {Case{2, 2}, Case{5, 3}, Case{0, 1}}) {
    const std::vector<float> w{n, n, 1, n, c.ref, n, n, n, n, n, 3, n};
    const auto r = remove_nans(plane2d<float>(4, 3, w), 0.5);
    ASSERT_TRUE(r);
    EXPECT_EQ(samples<float>(*r)[6], c.expected) << c.ref;
  }
  const auto u8 = plane2d<std::uint8_t>(1, 1, {3});
  // Integer planes cannot hold NaN, so they come back unchanged.
  EXPECT_EQ(samples<std::uint8_t>(*apply_operation(O{O::RemoveNans{2}}, u8, 0)),
            (std::vector<std::uint8_t>{3}));
}

TEST(Noise, DeterministicBySeedAndPlaneIndex) {
  std::vector<float> v(64 * 64, 100.0f);
  const auto p = plane2d(64, 64, v);
  const O noise{O::Noise{10, 42}};
  const auto a = samples<float>(*apply_operation(noise, p, 0));
  EXPECT_EQ(a, samples<float>(*apply_operation(noise, p, 0)));
  // The plane index takes part in the seeding, so planes of one stack do not get the same noise.
  EXPECT_NE(a, samples<float>(*apply_operation(noise, p, 1)));
  EXPECT_NE(a, samples<float>(*apply_operation(O{O::Noise{10, 43}}, p, 0)));
  // The first value: two draws from the plane's state, Box–Muller's cosine branch.
  SplitMix64 random = SplitMix64::for_plane(42, 0);
  // The order of the draws matters: the first goes into the logarithm and the second into the
  // angle.
  const double u1 = random.next_uniform(), u2 = random.next_uniform();
  const double n = std::cos(u2 * 6.283185307179586) * std::sqrt(std::log(u1) * -2.0) * 10.0;
  // The noise is narrowed to float before it is added; adding in double could round differently
  // and break the exact comparison.
  EXPECT_EQ(a[0], 100.0f + static_cast<float>(n));
  double sum = 0, sq = 0;
  for (const float x : a) {
    sum += x - 100.0;
    sq += (x - 100.0) * (x - 100.0);
  }
  // The mean of 4096 values with spread 10 has a standard error of 10 / 64 ≈ 0.16, so 0.6 leaves
  // almost four of them.
  EXPECT_NEAR(sum / a.size(), 0.0, 0.6);
  EXPECT_NEAR(std::sqrt(sq / a.size()), 10.0, 0.6);
  EXPECT_EQ(samples<float>(*apply_operation(O{O::Noise{0, 7}}, p, 3)), v);
  // RGB components draw in turn: R of every pixel, then G, then B.
  const auto rgb = samples<Rgb8>(
      *apply_operation(O{O::Noise{30, 5}}, plane2d<Rgb8>(2, 1, {{100, 100, 100}, {100, 100, 100}}), 0));
  // Components that shared a draw would stay equal on this grey pixel.
  EXPECT_NE(rgb[0].r, rgb[0].g);
}

TEST(SaltPepper, SharesAndBrightValues) {
  const auto p = plane2d(100, 100, std::vector<std::uint16_t>(10000, 500));
  EXPECT_EQ(samples<std::uint16_t>(*apply_operation(O{O::SaltPepper{0, 1}}, p, 0)),
            samples<std::uint16_t>(p));
  const auto all = samples<std::uint16_t>(*apply_operation(O{O::SaltPepper{1, 1}}, p, 0));
  // The 16-bit bright value is the type's maximum, 65535, although the plane holds nothing above
  // 500.
  const auto bright = std::count(all.begin(), all.end(), 65535), zero = std::count(all.begin(), all.end(), 0);
  EXPECT_EQ(bright + zero, 10000);
  // With even odds the count over 10,000 pixels has a standard deviation of 50, so 300 is six of
  // them.
  EXPECT_NEAR(static_cast<double>(bright), 5000.0, 300.0);
  const auto f =
      samples<float>(*apply_operation(O{O::SaltPepper{1, 9}}, plane2d<float>(3, 1, {-1, 7.5f, nan_f}), 0));
  // For float the bright value is the plane's own maximum, 7.5 here, with NaN passed over.
  for (const float x : f) EXPECT_TRUE(x == 7.5f || x == 0.0f);
  // A plane of NaN alone has no maximum, and the result is the lowest finite float.
  EXPECT_EQ(salt_value(plane2d<float>(1, 1, {nan_f})), std::numeric_limits<float>::lowest());
  EXPECT_EQ(salt_value(plane2d<Rgb8>(1, 1, {{1, 2, 3}})), 255.0f);
}

}  // namespace
}  // namespace ij::ops
