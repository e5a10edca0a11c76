#pragma once
// A Qt Quick item that draws a small line icon from an SVG drawing in a 24 × 24 view box, stroked in one
// colour, so that the icon follows the colour scheme and the state of its control.

#include <QtQml/qqmlregistration.h>

#include <QByteArray>
#include <QColor>
#include <QQuickPaintedItem>
#include <QString>

namespace ui {

/// The whole SVG document of an icon: `body` (SVG elements in the 0 0 24 24 view box) stroked in `color`
/// with `stroke_width` units, round caps, round joins unless `round_joins` is false, and no fill.
[[nodiscard]] QByteArray icon_svg_document(const QString& body, const QColor& color, double stroke_width,
                                           bool round_joins);

/// Draws `body` (see `icon_svg_document`) over the item's rectangle, antialiased. An empty or invalid body
/// draws nothing.
class SvgIconItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(SvgIcon)
  Q_PROPERTY(QString body READ body WRITE set_body NOTIFY changed)
  Q_PROPERTY(QColor color READ color WRITE set_color NOTIFY changed)
  Q_PROPERTY(double stroke_width READ stroke_width WRITE set_stroke_width NOTIFY changed)
  Q_PROPERTY(bool round_joins READ round_joins WRITE set_round_joins NOTIFY changed)

 public:
  explicit SvgIconItem(QQuickItem* parent = nullptr);

  [[nodiscard]] QString body() const { return body_; }
  [[nodiscard]] QColor color() const { return color_; }
  [[nodiscard]] double stroke_width() const { return stroke_width_; }
  [[nodiscard]] bool round_joins() const { return round_joins_; }
  void set_body(const QString& body);
  void set_color(const QColor& color);
  void set_stroke_width(double width);
  void set_round_joins(bool round);

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  void changed_drawing();
  QString body_;
  QColor color_{Qt::black};
  double stroke_width_ = 2;
  bool round_joins_ = true;
};

}  // namespace ui
