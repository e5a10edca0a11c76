/*
 * Wraps an SVG fragment and a few stroke settings into a complete document and paints it over the
 * item. A setter that really changes a value goes through one helper, which announces the change
 * and schedules a repaint. Painting builds and parses the document afresh from the stored values,
 * so no rendered state can go stale.
 */
#include "ui/items/svg_icon_item.hpp"

#include <QPainter>
#include <QSvgRenderer>

namespace ui {

QByteArray icon_svg_document(const QString& body, const QColor& color, double stroke_width,
                             bool round_joins) {
  // HexRgb drops the alpha, so it travels as stroke-opacity. The body goes in last: arg() fills
  // the lowest marker anywhere in the text, so later values could land in a body that contains
  // one.
  const QString document =
      QStringLiteral(
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" "
          "fill=\"none\" stroke=\"%1\" stroke-opacity=\"%2\" stroke-width=\"%3\" stroke-linecap=\"round\" "
          "stroke-linejoin=\"%4\">%5</svg>")
          .arg(color.name(QColor::HexRgb))
          .arg(color.alphaF())
          .arg(stroke_width)
          .arg(round_joins ? QStringLiteral("round") : QStringLiteral("miter"))
          .arg(body);
  return document.toUtf8();
}

SvgIconItem::SvgIconItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void SvgIconItem::changed_drawing() {
  Q_EMIT changed();
  update();
}

void SvgIconItem::set_body(const QString& body) {
  if (body == body_) return;
  body_ = body;
  changed_drawing();
}

void SvgIconItem::set_color(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  changed_drawing();
}

void SvgIconItem::set_stroke_width(double width) {
  if (width == stroke_width_) return;
  stroke_width_ = width;
  changed_drawing();
}

void SvgIconItem::set_round_joins(bool round) {
  if (round == round_joins_) return;
  round_joins_ = round;
  changed_drawing();
}

void SvgIconItem::paint(QPainter* painter) {
  if (body_.isEmpty()) return;
  QSvgRenderer renderer(icon_svg_document(body_, color_, stroke_width_, round_joins_));
  if (!renderer.isValid()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  renderer.render(painter, QRectF(0, 0, width(), height()));
}

}  // namespace ui
