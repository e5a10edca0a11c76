/*
 * Checks the path text built for an outline being drawn: M before its first point, L before each
 * further one, and the optional live point added last.
 */
#include "app/display/floating_preview.hpp"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(FloatingOutlinePath, PointsThenTheLivePoint) {
  FloatingEdit edit;
  EXPECT_EQ(floating_outline_path(edit, std::nullopt), "") << "no outline";
  edit.outline.emplace();
  EXPECT_EQ(floating_outline_path(edit, std::nullopt), "") << "an outline without points";
  // With no stored point the live point takes the M itself, so the path starts there.
  EXPECT_EQ(floating_outline_path(edit, ij::core::RoiPoint{1, 2}), "M 1 2 ");
  edit.outline->push_back({3, 4});
  // A single point draws a short segment.
  EXPECT_EQ(floating_outline_path(edit, std::nullopt), "M 3 4 L 3.01 4");
  EXPECT_EQ(floating_outline_path(edit, ij::core::RoiPoint{5.25, 6}), "M 3 4 L 5.25 6 ");
  edit.outline->push_back({10, 4.5});
  EXPECT_EQ(floating_outline_path(edit, std::nullopt), "M 3 4 L 10 4.5 ");
  EXPECT_EQ(floating_outline_path(edit, ij::core::RoiPoint{0.1, 0.2}), "M 3 4 L 10 4.5 L 0.1 0.2 ");
}

}  // namespace
}  // namespace app
