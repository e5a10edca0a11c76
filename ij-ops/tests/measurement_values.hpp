#pragma once
// Test helpers of the operation tests: the float NaN and one value of a measurement row.

#include <gtest/gtest.h>

#include <limits>

#include "ij-ops/stats.hpp"

namespace ij::ops::test {

inline constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

/// The value of the column `c` of the row `m`; a missing column fails the test.
inline double column(const Measurement& m, ResultColumn c) {
  for (const auto& [col, v] : m)
    if (col == c) return v;
  ADD_FAILURE() << "missing column " << column_header(c);
  return 0;
}

}  // namespace ij::ops::test
