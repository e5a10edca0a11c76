/*
 * Builds rectangle, oval and polygon selections from bare numbers, so that a test can state a
 * shape inside an expression; the polygon's points are taken by value and moved into it.
 */
#pragma once
// Test helpers: selection shapes written as literals.

#include <cstdint>
#include <utility>
#include <vector>

#include "ij-core/roi.hpp"

namespace ij::core::testing {

inline RoiShape rect(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
  return {RoiShape::Rect{{x, y, w, h}}};
}
inline RoiShape oval(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) {
  return {RoiShape::Oval{{x, y, w, h}}};
}
inline RoiShape polygon(std::vector<RoiPoint> pts, bool freehand = false) {
  return {RoiShape::Polygon{std::move(pts), freehand}};
}

}  // namespace ij::core::testing
