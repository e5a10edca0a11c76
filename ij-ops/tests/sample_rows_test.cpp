/*
 * Checks the row conversions between float and integer samples: round_row and floor_row down to 8
 * or 16 bits, and widen_row back up. Hand-worked values fix the rules for halves, NaN and
 * out-of-range input. A sweep then compares whole rows with a scalar formula under each kernel
 * variant, and repeats short runs to catch errors at the end of a row.
 */
#include "ij-ops/sample_rows.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "ij-core/numeric.hpp"
#include "ij-core/tests/kernel_variants.hpp"
#include "ij-ops/tests/measurement_values.hpp"

namespace {

using namespace ij;
using namespace ij::ops;
using ij::ops::test::nan_f;

constexpr float infinity = std::numeric_limits<float>::infinity();

TEST(SampleRows, WorkedRoundingAndFlooring) {
  // Seventeen values: one run of sixteen and one value past it.
  const std::vector<float> v{2.5f,   2.4999998f, -0.5f,    -0.7f,       254.5f, 254.49998f,
                             255.7f, nan_f,      infinity, -infinity,   0.5f,   1e9f,
                             3.0f,   -nan_f,     127.5f,   0.49999997f, 7.5f};
  std::vector<std::uint8_t> r(v.size()), f(v.size());
  round_row(v.data(), r.data(), v.size());
  floor_row(v.data(), f.data(), v.size());
  // Halves go up, so 2.5 gives 3, while NaN of either sign gives 0 and the infinities clamp to the
  // ends. For 0.49999997 the 0.5 must be added in double precision: in float the sum would round
  // to 1 and the result would be 1 instead of 0.
  EXPECT_EQ(r, (std::vector<std::uint8_t>{3, 2, 0, 0, 255, 254, 255, 0, 255, 0, 1, 255, 3, 0, 128, 0, 8}));
  EXPECT_EQ(f, (std::vector<std::uint8_t>{2, 2, 0, 0, 254, 254, 255, 0, 255, 0, 0, 255, 3, 0, 127, 0, 7}));
  // 65535.5 would round to 65536, so it has to saturate instead of wrapping to 0. 32767.5 gives
  // 32768, the first value beyond the signed 16-bit range.
  const std::vector<float> w{65534.5f, 65535.5f, 32767.5f, -1.0f, 70000.0f};
  std::vector<std::uint16_t> r16(w.size());
  round_row(w.data(), r16.data(), w.size());
  EXPECT_EQ(r16, (std::vector<std::uint16_t>{65535, 65535, 32768, 0, 65535}));
}

// Every value within a few steps of each half and whole number of the type's range, and past both ends,
// in runs of every length up to two vectors: the rounding is the float-channel merge, clamp(v + 0.5)
// truncated in double precision, and the floor its floored form.
template <class T>
void check_against_merge_rule() {
  constexpr double top = std::numeric_limits<T>::max();
  std::vector<float> v;
  for (double k = -3; k <= top + 3; k += 0.5)
    for (int step = -3; step <= 3; ++step) {
      float x = static_cast<float>(k);
      // Stepping with nextafter gives the floats directly beside k, up to three on each side,
      // where a wrong rounding would show first.
      for (int i = 0; i < std::abs(step); ++i) x = std::nextafter(x, step < 0 ? -infinity : infinity);
      v.push_back(x);
    }
  for (const float s : {nan_f, -nan_f, infinity, -infinity, 1e30f, -1e30f, 0.0f, -0.0f}) v.push_back(s);
  std::vector<T> rounded(v.size()), floored(v.size());
  round_row(v.data(), rounded.data(), v.size());
  floor_row(v.data(), floored.data(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    ASSERT_EQ(rounded[i], core::saturate_cast<T>(static_cast<double>(v[i]) + 0.5)) << v[i];
    ASSERT_EQ(floored[i], core::saturate_cast<T>(std::floor(static_cast<double>(v[i])))) << v[i];
  }
  for (std::uint64_t n = 0; n <= 33; ++n) {
    // The extra element holds 77 as a marker. It must survive each run, including the empty one,
    // so a kernel that stores a whole vector at the tail is caught.
    std::vector<T> part(n + 1, T{77});
    round_row(v.data() + 5, part.data(), n);
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(part[i], rounded[5 + i]) << n;
    ASSERT_EQ(part[n], T{77}) << "a run of " << n << " wrote past its end";
  }
}

TEST(SampleRows, RoundingIsTheMergeRuleOn8Bit) {
  core::testing::for_each_kernel([](const char* variant) {
    // The trace adds the name of the kernel variant to a failure, since the same checks run once
    // per variant.
    SCOPED_TRACE(variant);
    check_against_merge_rule<std::uint8_t>();
  });
}
TEST(SampleRows, RoundingIsTheMergeRuleOn16Bit) {
  core::testing::for_each_kernel([](const char* variant) {
    SCOPED_TRACE(variant);
    check_against_merge_rule<std::uint16_t>();
  });
}

TEST(SampleRows, WideningIsExact) {
  // 40503 is odd, so multiplying by it modulo 65536 visits each 16-bit value once in the first
  // 65536 entries. The 17 more leave one value past a run of sixteen.
  std::vector<std::uint16_t> w(65536 + 17);
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<std::uint16_t>(i * 40503u);
  std::vector<float> out(w.size());
  widen_row(w.data(), out.data(), w.size());
  for (std::size_t i = 0; i < w.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(w[i]));
  // 273 is 17 · 16 + 1, and the step of 7 reaches all 256 byte values. The extra -1 in the output
  // is a value widening cannot produce, so it reveals a write past the end.
  std::vector<std::uint8_t> b(273);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<float> bo(b.size() + 1, -1.0f);
  widen_row(b.data(), bo.data(), b.size());
  for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(bo[i], static_cast<float>(b[i]));
  EXPECT_EQ(bo.back(), -1.0f);
}

}  // namespace
