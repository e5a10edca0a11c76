#pragma once
// Test helper shared by the test files of every component: planes built from literal sample values.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ij-core/buffer.hpp"

namespace ij::core::testing {

/// A W×H plane holding `values` in row-major order; a count other than W·H fails the test.
template <Sample T>
[[nodiscard]] PlaneBuffer plane_of(std::uint64_t width, std::uint64_t height, std::vector<T> values) {
  auto plane = PlaneBuffer::from_samples<T>(width, height, Samples<T>(values.begin(), values.end()));
  EXPECT_TRUE(plane.has_value()) << "plane_of: " << values.size() << " values for " << width << "x" << height;
  if (!plane) return *PlaneBuffer::zeros(pixel_type_of<T>, 1, 1);
  return std::move(*plane);
}

/// `plane_of` as a shared plane.
template <Sample T>
[[nodiscard]] SharedPlane shared_plane_of(std::uint64_t width, std::uint64_t height, std::vector<T> values) {
  return plane_of<T>(width, height, std::move(values)).share();
}

/// The gray value of the pixel (x, y) of a gray plane.
[[nodiscard]] inline double pixel(const PlaneBuffer& plane, std::uint64_t x, std::uint64_t y) {
  return std::get<PixelValue::Gray>(plane.pixel_value(x, y).value).value;
}

/// The gray value of the first pixel of a gray plane.
[[nodiscard]] inline double gray_at(const SharedPlane& plane) { return pixel(*plane, 0, 0); }

/// The samples of a plane of type T, in row-major order.
template <Sample T>
[[nodiscard]] std::vector<T> samples(const PlaneBuffer& plane) {
  const auto s = plane.get_if<T>()->samples();
  return {s.begin(), s.end()};
}

}  // namespace ij::core::testing
