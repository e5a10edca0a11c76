#pragma once
// Geometry of the loading indicator's ring: the drawn fraction, where it starts, and its path.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

namespace ui {

/// Length of the drawn segment in turns: a pulse max(0.2, |sin(360° × t / 1500)|) while indeterminate,
/// else `value`; capped at 0.9999 (a value that is not a number also gives 0.9999).
[[nodiscard]] double ring_shown_fraction(bool indeterminate, double value, double t_ms);

/// Start of the segment in turns clockwise from the top: (t mod 3000) / 3000 while indeterminate, else 0.
[[nodiscard]] double ring_turn(bool indeterminate, double t_ms);

/// SVG path of the ring in a 100 × 100 view box: a one-thousandth-turn lead-in to the start `turn`, then a
/// clockwise arc of `fraction` turns on the circle of radius 50 around the centre.
[[nodiscard]] QString ring_path(double turn, double fraction);

/// The same three functions for the QML indicator.
class LoadingRing : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  Q_INVOKABLE static double shown_fraction(bool indeterminate, double value, double t_ms) {
    return ring_shown_fraction(indeterminate, value, t_ms);
  }
  Q_INVOKABLE static double turn(bool indeterminate, double t_ms) { return ring_turn(indeterminate, t_ms); }
  Q_INVOKABLE static QString path(double turn, double fraction) { return ring_path(turn, fraction); }
  /// The accessible value: the toolkit's number text of `value`, or "" while indeterminate.
  Q_INVOKABLE static QString value_text(bool indeterminate, double value) {
    return indeterminate ? QString() : QString::number(value);
  }
};

}  // namespace ui
