#pragma once
// A Qt Quick item that strokes (and optionally fills) vector path commands written in image pixels over the
// displayed image rectangle. The path is mapped onto the rectangle before it is stroked, so the stroke keeps
// its width in screen pixels at every zoom. The item itself only needs to cover what is visible: the
// rectangle may be far larger than the item, and the painted texture stays the size of the item.

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QString>

namespace ui {

/// The path commands `text` (SVG path data: M, L, H, V, Z, A (elliptical arcs) and their relative forms,
/// numbers separated by spaces or commas; a repeated number pair continues the previous command) as a painter
/// path. Parsing stops at the first token it cannot read; what came before is kept.
[[nodiscard]] QPainterPath parse_outline_path(const QString& text);

/// The transform that maps a view box of `view_width` × `view_height` units onto `display`; none (the
/// identity with `valid` false) when either side of the box or of the rectangle is zero, negative or not
/// finite, so a zero zoom or an empty image draws nothing instead of dividing by zero.
struct OutlineMapping {
  bool valid = false;
  double scale_x = 0, scale_y = 0, offset_x = 0, offset_y = 0;
};
[[nodiscard]] OutlineMapping outline_mapping(double view_width, double view_height, const QRectF& display);

/// Draws `path` in the view box (0, 0, `view_width`, `view_height`) stretched over the rectangle
/// (`display_x`, `display_y`, `display_width`, `display_height`) in the item's coordinates, stroked with
/// `stroke_color` at `stroke_width` screen pixels and filled with `fill_color` (transparent: no fill).
class OutlinePathItem : public QQuickPaintedItem {
  Q_OBJECT
  QML_NAMED_ELEMENT(OutlinePath)
  Q_PROPERTY(QString path READ path WRITE set_path NOTIFY changed)
  Q_PROPERTY(double view_width READ view_width WRITE set_view_width NOTIFY changed)
  Q_PROPERTY(double view_height READ view_height WRITE set_view_height NOTIFY changed)
  Q_PROPERTY(double display_x READ display_x WRITE set_display_x NOTIFY changed)
  Q_PROPERTY(double display_y READ display_y WRITE set_display_y NOTIFY changed)
  Q_PROPERTY(double display_width READ display_width WRITE set_display_width NOTIFY changed)
  Q_PROPERTY(double display_height READ display_height WRITE set_display_height NOTIFY changed)
  Q_PROPERTY(QColor stroke_color READ stroke_color WRITE set_stroke_color NOTIFY changed)
  Q_PROPERTY(QColor fill_color READ fill_color WRITE set_fill_color NOTIFY changed)
  Q_PROPERTY(double stroke_width READ stroke_width WRITE set_stroke_width NOTIFY changed)

 public:
  explicit OutlinePathItem(QQuickItem* parent = nullptr);

  [[nodiscard]] QString path() const { return path_text_; }
  [[nodiscard]] double view_width() const { return view_width_; }
  [[nodiscard]] double view_height() const { return view_height_; }
  [[nodiscard]] double display_x() const { return display_.x(); }
  [[nodiscard]] double display_y() const { return display_.y(); }
  [[nodiscard]] double display_width() const { return display_.width(); }
  [[nodiscard]] double display_height() const { return display_.height(); }
  [[nodiscard]] QColor stroke_color() const { return stroke_color_; }
  [[nodiscard]] QColor fill_color() const { return fill_color_; }
  [[nodiscard]] double stroke_width() const { return stroke_width_; }
  void set_path(const QString& path);
  void set_view_width(double width);
  void set_view_height(double height);
  void set_display_x(double x);
  void set_display_y(double y);
  void set_display_width(double width);
  void set_display_height(double height);
  void set_stroke_color(const QColor& color);
  void set_fill_color(const QColor& color);
  void set_stroke_width(double width);

  /// The path as drawn, in the item's coordinates (empty while the mapping is invalid).
  [[nodiscard]] QPainterPath mapped_path() const;

  void paint(QPainter* painter) override;

 Q_SIGNALS:
  void changed();

 private:
  template <typename T>
  void assign(T& field, const T& value);
  QString path_text_;
  QPainterPath path_;  // parsed once per text, mapped at every paint
  double view_width_ = 0, view_height_ = 0;
  QRectF display_;
  QColor stroke_color_{Qt::white};
  QColor fill_color_{Qt::transparent};
  double stroke_width_ = 1;
};

}  // namespace ui
