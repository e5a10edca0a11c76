#pragma once
// The fixed texts of the Tool tab's head (the active tool's name, hint and longer explanation, chosen from
// the tool code and the selection mode) and the round trip between the selection dialog's angle text and
// its slider, as the QML shows them.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

namespace ui {

/// The tool's name: "Pan", "Zoom", "Line", "Points", "Wand", else "Selection". A code matches a tool only
/// within 1e-6 of its integer.
[[nodiscard]] QString tool_name(double tool);
/// The one-line hint of the tool; the rectangle and oval tools (and codes outside the palette) show the
/// combining hint while `selection_mode` is above 0.
[[nodiscard]] QString tool_hint(double tool, int selection_mode);
/// The longer explanation of the tool's hint tooltip.
[[nodiscard]] QString tool_explanation(double tool);
/// The slider position of an angle text: the number it parses as (blanks around it allowed), else 0.
[[nodiscard]] double angle_slider_value(const QString& text);
/// The angle text a slider value writes: rounded to tenths, halves away from zero, then the shortest text
/// of that value in single precision ("12.3", "45", "-0").
[[nodiscard]] QString angle_text_of_slider(double value);

/// The functions above for the QML.
class ToolTexts : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  Q_INVOKABLE static QString name(double tool) { return tool_name(tool); }
  Q_INVOKABLE static QString hint(double tool, int selection_mode) { return tool_hint(tool, selection_mode); }
  Q_INVOKABLE static QString explanation(double tool) { return tool_explanation(tool); }
  Q_INVOKABLE static double slider_value(const QString& text) { return angle_slider_value(text); }
  Q_INVOKABLE static QString slider_text(double value) { return angle_text_of_slider(value); }
};

}  // namespace ui
