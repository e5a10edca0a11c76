/*
 * Checks z_project, which collapses the slices of a stack into one plane per channel and frame,
 * for each method and pixel type. Small cases build a stack of single pixels with column, project
 * it through a wrapper that reports an error message, and read the pixel back with value_of, which
 * also checks the pixel type of the result. Larger cases compare whole planes with a slow
 * reference, with the same projection split into batches, and with the other kernel setting. The
 * random data comes from fixed seeds, so a failure repeats.
 */
#include "ij-ops/project.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "ij-core/cpu_dispatch.hpp"
#include "ij-core/numeric.hpp"
#include "ij-ops/tests/measurement_values.hpp"

namespace ij::ops {
namespace {

using core::Hyperstack;
using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;
using core::Samples;
using core::SharedPlane;
using core::SharedStack;
using test::nan_f;

template <class T>
SharedPlane plane(std::uint64_t w, std::uint64_t h, std::vector<T> v) {
  // The result of from_samples is dereferenced without a check, so callers pass exactly w · h
  // values, in row order.
  return std::move(*PlaneBuffer::from_samples<T>(w, h, Samples<T>(v.begin(), v.end()))).share();
}

// A stack of 1×1 slices holding the given values.
template <class T>
SharedStack column(std::vector<T> values) {
  std::vector<SharedPlane> planes;
  for (const T v : values) planes.push_back(plane<T>(1, 1, {v}));
  return *Hyperstack::from_slices(std::move(planes));
}

template <class T>
T value_of(const SharedStack& s, std::uint64_t i = 0) {
  // The index counts planes of the stack, so the default 0 reads the only plane of a projected
  // single-channel, single-frame stack.
  const auto p = s->plane_at(i);
  EXPECT_TRUE(p);
  // get_if yields null when the plane holds another sample type. Asking for value_of<float> on a
  // 16-bit source therefore asserts that the method widened its result to float.
  const auto* a = (*p)->get_if<T>();
  EXPECT_NE(a, nullptr);
  return a ? a->samples()[0] : T{};
}

// T only records the source type at the call site. The type of the result is checked separately,
// by the argument given to value_of.
template <class T>
SharedStack project(const SharedStack& s, ZProjectMethod m) {
  auto r = z_project(s, m);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return *r;
}

TEST(ZProject, WorkedValuesAndResultTypes) {
  using M = ZProjectMethod;
  // The mean 1.5 is rounded half up to 2, because an integer stack keeps its type under Mean.
  EXPECT_EQ(value_of<std::uint8_t>(project<std::uint8_t>(column<std::uint8_t>({1, 2}), M::Mean)), 2);
  // An 8-bit median stays 8-bit and takes the upper of the two middle values, here 2. The 16-bit
  // median on the next line averages them into a float, 1.5.
  EXPECT_EQ(value_of<std::uint8_t>(project<std::uint8_t>(column<std::uint8_t>({1, 2}), M::Median)), 2);
  EXPECT_EQ(value_of<float>(project<std::uint16_t>(column<std::uint16_t>({1, 2}), M::Median)), 1.5f);
  EXPECT_EQ(value_of<std::uint16_t>(project<std::uint16_t>(column<std::uint16_t>({1, 2}), M::Mean)), 2);
  // Sorted, the values are 1, 2, 3, 4, so the median is (2 + 3) / 2 = 2.5. The unsorted input
  // shows that the slice order has no influence.
  EXPECT_EQ(value_of<float>(project<float>(column<float>({4, 1, 3, 2}), M::Median)), 2.5f);
  EXPECT_EQ(value_of<float>(project<std::uint16_t>(column<std::uint16_t>({4, 1, 3, 2}), M::Median)), 2.5f);
  // The mean is 2.5 and the squared deviations add up to 2.25 + 0.25 + 0.25 + 2.25 = 5. Dividing
  // by n - 1 = 3 makes this the sample deviation, not the population one.
  EXPECT_NEAR(value_of<float>(project<float>(column<float>({1, 2, 3, 4}), M::StdDev)), std::sqrt(5.0 / 3),
              1e-6);
  EXPECT_EQ(value_of<std::uint8_t>(project<std::uint8_t>(column<std::uint8_t>({1, 2, 3, 4}), M::Median)), 3);
  // 200 + 100 does not fit in 8 bits, so the sum comes back as float.
  EXPECT_EQ(value_of<float>(project<std::uint8_t>(column<std::uint8_t>({200, 100}), M::Sum)), 300.0f);
  EXPECT_EQ(value_of<std::uint8_t>(project<std::uint8_t>(column<std::uint8_t>({3, 9, 5}), M::Max)), 9);
  EXPECT_EQ(value_of<std::uint16_t>(project<std::uint16_t>(column<std::uint16_t>({3, 9, 5}), M::Min)), 3);
}

TEST(ZProject, OneSliceGivesTheSlice) {
  const auto s = column<std::uint16_t>({77});
  for (auto m : {ZProjectMethod::Max, ZProjectMethod::Min, ZProjectMethod::Mean}) {
    EXPECT_EQ(value_of<std::uint16_t>(project<std::uint16_t>(s, m)), 77);
  }
  EXPECT_EQ(value_of<float>(project<std::uint16_t>(s, ZProjectMethod::Sum)), 77.0f);
  EXPECT_EQ(value_of<float>(project<std::uint16_t>(s, ZProjectMethod::Median)), 77.0f);
  // With one slice the divisor n - 1 would be zero, so the deviation is defined as 0 rather than
  // NaN.
  EXPECT_EQ(value_of<float>(project<std::uint16_t>(s, ZProjectMethod::StdDev)), 0.0f);
}

TEST(ZProject, FloatNaN) {
  using M = ZProjectMethod;
  // The methods treat a NaN differently: Max and Min skip it, Sum and Mean pass it on, and StdDev
  // yields 0.
  const auto some = column<float>({1, nan_f, 3});
  EXPECT_EQ(value_of<float>(project<float>(some, M::Max)), 3.0f);
  EXPECT_EQ(value_of<float>(project<float>(some, M::Min)), 1.0f);
  EXPECT_TRUE(std::isnan(value_of<float>(project<float>(some, M::Sum))));
  EXPECT_TRUE(std::isnan(value_of<float>(project<float>(some, M::Mean))));
  EXPECT_EQ(value_of<float>(project<float>(some, M::StdDev)), 0.0f);
  // Median ranks a NaN with a clear sign bit above every number, so the order is 1, 3, NaN and the
  // middle value is 3.
  EXPECT_EQ(value_of<float>(project<float>(some, M::Median)), 3.0f);
  // With no number to pick, Max and Min have to return NaN and not a leftover starting value such
  // as an infinity.
  const auto all = column<float>({nan_f, nan_f});
  EXPECT_TRUE(std::isnan(value_of<float>(project<float>(all, M::Max))));
  EXPECT_TRUE(std::isnan(value_of<float>(project<float>(all, M::Min))));
  // A NaN with the sign bit set ranks below every number.
  EXPECT_EQ(value_of<float>(project<float>(column<float>({-nan_f, 5, 7}), M::Median)), 5.0f);
}

TEST(ZProject, RgbComponentsAndRefusals) {
  // Each component is projected on its own, so the maximum of red and green is yellow, a colour
  // found in neither slice.
  const auto s = column<Rgb8>({{255, 0, 0}, {0, 255, 0}});
  EXPECT_EQ(value_of<Rgb8>(project<Rgb8>(s, ZProjectMethod::Max)), (Rgb8{255, 255, 0}));
  EXPECT_EQ(value_of<Rgb8>(project<Rgb8>(column<Rgb8>({{1, 1, 1}, {2, 2, 2}}), ZProjectMethod::Mean)),
            (Rgb8{2, 2, 2}));
  EXPECT_EQ(z_project(s, ZProjectMethod::Sum).error().message(),
            "SUM projection of RGB stacks is not supported");
  EXPECT_EQ(z_project(s, ZProjectMethod::StdDev).error().message(),
            "STD projection of RGB stacks is not supported");
  EXPECT_EQ(z_project(s, ZProjectMethod::Median).error().message(),
            "median projection of RGB stacks is not supported");
}

// A lazy slot whose load fails, or a huge plane that is never loaded.
class FailingPlane final : public core::PlaneProvider {
 public:
  std::expected<SharedPlane, std::string> load() const override { return std::unexpected("gone"); }
  std::string describe() const override { return "missing file"; }
};

TEST(ZProject, FailingPlaneAndSizeBoundsAreRefused) {
  std::vector<core::PlaneSlot> slots{core::PlaneSlot::memory(plane<std::uint8_t>(1, 1, {1})),
                                     core::PlaneSlot::lazy(std::make_shared<FailingPlane>())};
  // Creating the stack succeeds although its second slot cannot load. The failure appears only
  // when the projection reads that plane, and it must arrive as the stack's own error for plane 1.
  const auto s = *Hyperstack::create(std::move(slots), {1, 1, 1, 2, 1}, PixelType::U8);
  for (auto m : {ZProjectMethod::Max, ZProjectMethod::Median}) {
    const auto r = z_project(s, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), OpError::Kind::Stack);
    EXPECT_EQ(r.error(), OpError::stack(s->plane_at(1).error()));
  }
  // 8192 × 4097 values need just over 256 MiB of accumulator; the planes are never read.
  auto huge = [](std::uint64_t w, std::uint64_t h, std::uint64_t c, std::uint64_t z, PixelType type) {
    // Each slot fails if it is loaded. Seeing the size message instead of "gone" proves that the
    // bounds are checked before any plane is read.
    std::vector<core::PlaneSlot> slots;
    for (std::uint64_t i = 0; i < c * z; ++i)
      slots.push_back(core::PlaneSlot::lazy(std::make_shared<FailingPlane>()));
    return *Hyperstack::create(std::move(slots), {w, h, c, z, 1}, type);
  };
  EXPECT_EQ(z_project(huge(8192, 4097, 1, 2, PixelType::U8), ZProjectMethod::Mean).error().message(),
            "Z projection needs more than 256 MiB of working memory per plane");
  // Half the rows are enough here: 8192 × 2049 = 16,785,408 values exceed 256 MiB only at 16 bytes
  // each, twice the 8 bytes that push the mean over the limit.
  EXPECT_EQ(z_project(huge(8192, 2049, 1, 2, PixelType::U8), ZProjectMethod::StdDev).error().message(),
            "Z projection needs more than 256 MiB of working memory per plane");
  // One 16-bit result plane of 4096 × 4096 takes 32 MiB, so 33 channels give 1056 MiB, just over
  // the limit. With a single slice, the size of the result is what fails.
  EXPECT_EQ(z_project(huge(4096, 4096, 33, 1, PixelType::U16), ZProjectMethod::Max).error().message(),
            "Z projection result exceeds 1 GiB");
}

// Every method and type of a random C × Z × T stack against a straightforward per-pixel reference.
template <class T>
void check_against_reference(PixelType type, unsigned seed) {
  constexpr std::uint64_t w = 37, h = 300, C = 2, Z = 5, F = 3;  // planes larger than one chunk
  std::mt19937 rng(seed);
  std::vector<std::vector<T>> data(C * Z * F, std::vector<T>(w * h));
  std::vector<SharedPlane> planes;
  for (auto& p : data) {
    for (auto& v : p) {
      // The floats run from -50 to about 92.7, so both signs occur. There are no NaNs, which would
      // break the std::sort below.
      if constexpr (std::is_same_v<T, float>)
        v = float(rng() % 1000) / 7.0f - 50.0f;
      else
        v = T(rng() % (sizeof(T) == 1 ? 256 : 65536));
    }
    planes.push_back(plane<T>(w, h, p));
  }
  const auto flat = *Hyperstack::from_slices(std::move(planes));
  const auto stack = *Hyperstack::reshape(flat, C, Z, F);
  // The numeric values 0 to 5 cover all six methods. The check on mi further down relies on Max,
  // Min and Mean being the first three.
  for (int mi = 0; mi <= 5; ++mi) {
    const auto m = ZProjectMethod(mi);
    const auto r = z_project(stack, m);
    ASSERT_TRUE(r);
    ASSERT_EQ((*r)->dims(), (core::StackDims{w, h, C, 1, F}));
    for (std::uint64_t t = 0; t < F; ++t)
      for (std::uint64_t c = 0; c < C; ++c) {
        const auto out = *(*r)->plane_at_czt(c, 0, t);
        // Only each seventh pixel is compared, to save time. As 7 and the width 37 share no
        // factor, the samples still reach every column.
        for (std::uint64_t i = 0; i < w * h; i += 7) {
          std::vector<double> v;
          // Planes are stored with the channel varying fastest, then the slice, then the frame.
          // For c = 1, z = 2, t = 1 the index is 1 + 2 · (2 + 5 · 1) = 15.
          for (std::uint64_t z = 0; z < Z; ++z) v.push_back(double(data[c + C * (z + Z * t)][i]));
          std::sort(v.begin(), v.end());
          double sum = 0, sq = 0;
          for (double x : v) sum += x, sq += x * x;
          double want = 0;
          switch (m) {
            case ZProjectMethod::Max:
              want = v.back();
              break;
            case ZProjectMethod::Min:
              want = v.front();
              break;
            case ZProjectMethod::Mean:
              want = sum / Z;
              break;
            case ZProjectMethod::Sum:
              want = sum;
              break;
            case ZProjectMethod::StdDev:
              // Rounding can leave a tiny negative variance when the values are nearly equal, so
              // it is clamped to 0 before the root.
              want = std::sqrt(std::max((sq - sum * sum / Z) / (Z - 1), 0.0));
              break;
            case ZProjectMethod::Median:
              // Z is odd, so there is one middle value and the two rules for even counts do not
              // matter here.
              want = v[Z / 2];
              break;
          }
          const double got = std::get<core::PixelValue::Gray>(out->pixel_value(i % w, i / w).value).value;
          // Results that keep an integer type must equal the rounded reference exactly. Float
          // results get a small relative and absolute tolerance, since they are stored in single
          // precision.
          const bool keeps = mi <= 2 && type != PixelType::F32;
          const bool median8 = m == ZProjectMethod::Median && type == PixelType::U8;
          if (keeps || median8)
            EXPECT_EQ(got, std::round(want)) << mi;
          else
            EXPECT_NEAR(got, want, std::abs(want) * 1e-6 + 1e-4) << mi;
        }
      }
  }
}

// The slices taken a few at a time, with the sums carried between the batches, give the same bits as one
// pass, for every method and type (integer sums and float sums alike).
TEST(ZProject, SliceBatchesGiveTheSameResult) {
  constexpr std::uint64_t w = 70, h = 90, Z = 7;  // several chunks per plane
  std::mt19937 rng(5);
  // The unnamed argument only selects T; its value is ignored.
  const auto build = [&]<class T>(T) {
    std::vector<SharedPlane> planes;
    for (std::uint64_t z = 0; z < Z; ++z) {
      std::vector<T> v(w * h);
      for (auto& x : v) {
        // About one float in thirteen is NaN, so the handling of NaN must also survive being
        // carried from one batch to the next.
        if constexpr (std::is_same_v<T, float>)
          x = rng() % 13 == 0 ? std::numeric_limits<float>::quiet_NaN()
                              : float(rng() % 100000) / 7.0f - 5000.0f;
        else
          x = T(rng() % (sizeof(T) == 1 ? 256 : 65536));
      }
      planes.push_back(plane<T>(w, h, v));
    }
    return *Hyperstack::from_slices(std::move(planes));
  };
  for (const auto& stack : {build(std::uint8_t{}), build(std::uint16_t{}), build(float{})})
    for (int mi = 0; mi < 5; ++mi) {
      const auto whole = z_project(stack, ZProjectMethod(mi));
      ASSERT_TRUE(whole);
      // Bytes are compared instead of values, because a NaN never equals itself and a difference
      // in the last bit should count.
      const auto a = (*whole)->plane_at(0).value()->bytes();
      // A limit of 1 is below the size of any plane here, while 70 · 90 · 4 · 3 = 75,600 is the
      // size in bytes of three of the seven float planes.
      for (const std::uint64_t batch : {std::uint64_t{1}, w * h * 4 * 3}) {
        const auto batched = z_project(stack, ZProjectMethod(mi), batch);
        ASSERT_TRUE(batched);
        const auto b = (*batched)->plane_at(0).value()->bytes();
        EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << mi << " batch " << batch;
      }
    }
}

// The standard deviation of 16-bit stacks sums the squares exactly whichever kernel runs: the extremes
// (0, whose biased square is the largest, and 65535), rows not a whole number of vector widths and odd
// slice counts, against integer sums made here.
TEST(ZProject, SixteenBitSquaresAreExactAtTheExtremes) {
  constexpr std::uint64_t w = 4133, h = 2;  // two chunks, the second not a multiple of 16 values
  std::mt19937 rng(11);
  // The third pattern alternates 0 and 65535 along both the slices and the row, which gives the
  // largest spread. The last one ignores its arguments and draws a new number per call, so its
  // values are stored in data before use.
  const std::vector<std::function<std::uint16_t(std::uint64_t, std::uint64_t)>> patterns = {
      [](std::uint64_t, std::uint64_t) { return std::uint16_t{0}; },
      [](std::uint64_t, std::uint64_t) { return std::uint16_t{65535}; },
      [](std::uint64_t z, std::uint64_t i) { return std::uint16_t((z + i) % 2 ? 65535 : 0); },
      [&](std::uint64_t, std::uint64_t) { return std::uint16_t(rng()); },
  };
  // The current setting is kept so that it can be restored, and so that AVX2 is not switched on
  // where it was off. In that case both runs below use the same kernels.
  const bool avx2 = core::avx2_kernels();
  for (const std::uint64_t slices : {1, 2, 3, 8, 9, 17})
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      std::vector<std::vector<std::uint16_t>> data(slices, std::vector<std::uint16_t>(w * h));
      std::vector<SharedPlane> planes;
      for (std::uint64_t z = 0; z < slices; ++z) {
        for (std::uint64_t i = 0; i < w * h; ++i) data[z][i] = patterns[p](z, i);
        planes.push_back(plane<std::uint16_t>(w, h, data[z]));
      }
      const auto stack = *Hyperstack::from_slices(std::move(planes));
      std::vector<std::vector<std::byte>> results;
      for (const bool vector_kernels : {true, false}) {
        core::set_avx2_kernels(vector_kernels && avx2);
        const auto r = z_project(stack, ZProjectMethod::StdDev);
        // The setting is restored before ASSERT_TRUE, which leaves the test at once on failure and
        // would otherwise pass the changed kernels on to later tests.
        core::set_avx2_kernels(avx2);
        ASSERT_TRUE(r);
        const auto bytes = (*r)->plane_at(0).value()->bytes();
        results.emplace_back(bytes.begin(), bytes.end());
      }
      EXPECT_EQ(results[0], results[1]) << slices << " slices, pattern " << p;
      const auto out = *(*z_project(stack, ZProjectMethod::StdDev))->plane_at(0);
      for (std::uint64_t i = 0; i < w * h; ++i) {
        // Seventeen squares of 65535 add up to 73,012,215,825. That overflows 32 bits but stays
        // far below 2^53, so the conversion to double is exact too.
        std::uint64_t sum = 0, squares = 0;
        for (std::uint64_t z = 0; z < slices; ++z)
          sum += data[z][i], squares += std::uint64_t{data[z][i]} * data[z][i];
        const double n = double(slices);
        const double want =
            slices < 2
                ? 0.0
                : std::sqrt(std::max((double(squares) - double(sum) * double(sum) / n) / (n - 1), 0.0));
        const double got = std::get<core::PixelValue::Gray>(out->pixel_value(i % w, i / w).value).value;
        // The comparison is exact once the reference is narrowed to float, with no tolerance that
        // could hide a lost bit in the sums.
        ASSERT_EQ(float(got), core::to_f32(want)) << slices << " slices, pattern " << p << ", value " << i;
      }
    }
}

TEST(ZProject, EveryMethodAndTypeAgainstReference) {
  // The PixelType has to match T, because the reference uses it to decide whether a result is
  // exact or approximate.
  check_against_reference<std::uint8_t>(PixelType::U8, 1);
  check_against_reference<std::uint16_t>(PixelType::U16, 2);
  check_against_reference<float>(PixelType::F32, 3);
}

TEST(ZProject, MedianOne) {
  // Sorted, this is -1, 2, 3, 8, so the median is (2 + 3) / 2 = 2.5. In the second vector the NaN
  // ranks last, which leaves 2 in the middle.
  std::vector<double> v{3, -1, 8, 2};
  EXPECT_EQ(median_one(v), 2.5);
  std::vector<double> w{std::numeric_limits<double>::quiet_NaN(), 1, 2};
  EXPECT_EQ(median_one(w), 2.0);
}

}  // namespace
}  // namespace ij::ops
