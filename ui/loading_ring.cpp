/*
 * Computes the drawn length, start and SVG path of a ring segment from a value or a time, with no
 * stored state.
 */
#include "ui/loading_ring.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ui {
namespace {

// An SVG arc that ends where it starts is not drawn, so a full ring stops just short of one turn.
constexpr double max_fraction = 0.9999;

// Shortest round-trip text keeps the path exact and readable.
QString number(double v) {
  if (std::abs(v) < 1e-9) v = 0;  // no "-0" or "1e-15" from the trigonometry
  return QString::number(v, 'g', 10);
}

QString point(double u) {
  const double angle = 2 * std::numbers::pi * u;
  return number(50 + 50 * std::sin(angle)) + QLatin1Char(' ') + number(50 - 50 * std::cos(angle));
}

}  // namespace

double ring_shown_fraction(bool indeterminate, double value, double t_ms) {
  const double f =
      indeterminate ? std::max(0.2, std::abs(std::sin(2 * std::numbers::pi * t_ms / 1500))) : value;
  return std::isnan(f) ? max_fraction : std::min(f, max_fraction);
}

double ring_turn(bool indeterminate, double t_ms) {
  if (!indeterminate) return 0;
  // fmod keeps the sign: -500 stays -500 and then becomes 2500 / 3000 ≈ 0.833.
  const double t = std::fmod(t_ms, 3000.0);
  return (t < 0 ? t + 3000.0 : t) / 3000.0;
}

QString ring_path(double turn, double fraction) {
  // The two flags are large-arc, set above half a turn, and sweep, 1 for clockwise.
  return QStringLiteral("M ") + point(turn - 0.001) + QStringLiteral(" L ") + point(turn) +
         QStringLiteral(" A 50 50 0 ") + (fraction > 0.5 ? QLatin1Char('1') : QLatin1Char('0')) +
         QLatin1Char(' ') + (fraction > 0 ? QLatin1Char('1') : QLatin1Char('0')) + QLatin1Char(' ') +
         point(turn + fraction);
}

}  // namespace ui
