#include "ui/loading_ring.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ui {
namespace {

TEST(LoadingRing, KnownFractionsDrawTheirArcFromTheTop) {
  // A quarter: from the top centre clockwise to the right centre, small arc, clockwise sweep.
  // The lead-in starts a thousandth of a turn before the top: (50 - 50 sin(0.36°), 50 - 50 cos(0.36°)).
  const QString quarter = ring_path(ring_turn(false, 0), ring_shown_fraction(false, 0.25, 0));
  EXPECT_TRUE(quarter.startsWith(QStringLiteral("M 49.68584"))) << quarter.toStdString();
  EXPECT_TRUE(quarter.endsWith(QStringLiteral(" L 50 0 A 50 50 0 0 1 100 50"))) << quarter.toStdString();
  // A value of 1 or more, or not a number, draws 0.9999 of a turn with the large-arc flag: never closed.
  EXPECT_DOUBLE_EQ(ring_shown_fraction(false, 1.0, 0), 0.9999);
  EXPECT_DOUBLE_EQ(ring_shown_fraction(false, 7.0, 0), 0.9999);
  EXPECT_DOUBLE_EQ(ring_shown_fraction(false, std::numeric_limits<double>::quiet_NaN(), 0), 0.9999);
  const QString full = ring_path(0, 0.9999);
  EXPECT_TRUE(full.contains(QStringLiteral(" A 50 50 0 1 1 "))) << full.toStdString();
  EXPECT_FALSE(full.endsWith(QStringLiteral(" 50 0")));
  // Zero: only the lead-in is stroked; the arc ends where it starts.
  EXPECT_TRUE(ring_path(0, 0).endsWith(QStringLiteral("A 50 50 0 0 0 50 0")));
}

TEST(LoadingRing, IndeterminatePulsesAndTurns) {
  EXPECT_NEAR(ring_shown_fraction(true, 0.4, 0), 0.2, 1e-12);
  EXPECT_NEAR(ring_shown_fraction(true, 0.4, 375), 0.9999, 1e-12);
  EXPECT_NEAR(ring_shown_fraction(true, 0.4, 750), 0.2, 1e-12);
  EXPECT_NEAR(ring_shown_fraction(true, 0.4, 1125), 0.9999, 1e-12);
  EXPECT_DOUBLE_EQ(ring_turn(true, 0), 0);
  EXPECT_DOUBLE_EQ(ring_turn(true, 750), 0.25);
  EXPECT_DOUBLE_EQ(ring_turn(true, 3000), 0);
  EXPECT_DOUBLE_EQ(ring_turn(true, 7500), 0.5);
  EXPECT_DOUBLE_EQ(ring_turn(false, 750), 0);
}

TEST(LoadingRing, AccessibleValueIsTheNumberText) {
  EXPECT_EQ(LoadingRing::value_text(false, 0.5), QStringLiteral("0.5"));
  EXPECT_EQ(LoadingRing::value_text(false, 0.25), QStringLiteral("0.25"));
  EXPECT_EQ(LoadingRing::value_text(true, 0.5), QString());
}

}  // namespace
}  // namespace ui
