#include "ui/window_texts.hpp"

#include <cmath>

namespace ui {

QString window_caption(const QString& title) {
  static const QString name = QStringLiteral("Quellvistar");
  return title.isEmpty() ? name : title + QStringLiteral(" \u2014 ") + name;
}

QString position_label(const QString& prefix, int index, int count) {
  // The +1 is added before formatting, in 64 bits so that the largest index does not wrap.
  return prefix + QLatin1Char(' ') + QString::number(qint64(index) + 1) + QLatin1Char('/') +
         QString::number(count);
}

QString zoom_percent(double zoom) {
  // std::round halves away from zero; the text of a non-finite zoom is Qt's ("inf", "nan"), never a
  // converted integer.
  return QString::number(std::round(zoom * 100.0), 'f', 0);
}

QString status_left_text(const StatusLineInputs& in) {
  static const QString separator = QStringLiteral(" \u00B7 ");
  QString text;
  if (!in.zoom_percent_hidden && !in.multi_view && in.image_shown)
    text = zoom_percent(in.zoom) + QLatin1Char('%') + separator;
  text += in.status_text;
  if (!in.zoom_percent_hidden && !in.detail_text.isEmpty()) text += separator + in.detail_text;
  return text;
}

QString status_right_text(const StatusLineInputs& in) {
  return in.image_shown && in.readout_shown ? in.readout_text : QString();
}

}  // namespace ui
