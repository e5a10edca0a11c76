/*
 * Turns path text in image units into a painter path and draws it over a display rectangle.
 * Parsing runs once per new text, in set_path; the mapping onto the rectangle runs again at each
 * paint, so moving or zooming the rectangle never parses again. Every setter stores its value,
 * then emits the shared changed signal and requests a repaint, and paint draws what mapped_path
 * returns. The parser and the mapping are free functions that hold no item state.
 */
#include "ui/items/outline_path_item.hpp"

#include <QPainter>
#include <QPen>
#include <QTransform>
#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// Curve letters such as C or Q are missing here on purpose of the loop below: one met in the text
// ends parsing, as it is neither a command nor a number.
bool outline_command(QChar c) { return QStringLiteral("MmLlHhVvZzAa").contains(c); }

// Reads one number at `at` (after separators); false at the end or at anything else.
bool read_outline_number(const QString& text, qsizetype& at, double& value) {
  while (at < text.size() && (text[at].isSpace() || text[at] == u',')) ++at;
  qsizetype end = at;
  if (end < text.size() && (text[end] == u'-' || text[end] == u'+')) ++end;
  bool digits = false;
  // A sign is accepted inside a number only right after an exponent letter, so "10-5" reads as 10
  // and then -5.
  while (end < text.size() &&
         (text[end].isDigit() || text[end] == u'.' || text[end] == u'e' || text[end] == u'E' ||
          ((text[end] == u'-' || text[end] == u'+') && (text[end - 1] == u'e' || text[end - 1] == u'E')))) {
    digits = digits || text[end].isDigit();
    ++end;
  }
  if (!digits) return false;
  bool ok = false;
  value = QStringView(text).mid(at, end - at).toDouble(&ok);
  if (!ok || !std::isfinite(value)) return false;
  // `at` passes the number only on success; a failed read has moved it over separators at most.
  at = end;
  return true;
}

// An elliptical arc of SVG path data from `from` to `to`, by the conversion from end points to centre and
// angles of the SVG specification (its implementation notes on arcs); radii too small for the two points
// are scaled up, zero radii draw a line.
void append_outline_arc(QPainterPath& path, QPointF from, QPointF to, double rx, double ry, double rotation,
                        bool large_arc, bool sweep) {
  // Coinciding end points leave no chord to place a centre from, so the arc adds nothing.
  if (from == to) return;
  rx = std::abs(rx);
  ry = std::abs(ry);
  if (rx == 0 || ry == 0) {
    path.lineTo(to);
    return;
  }
  const double phi = rotation * M_PI / 180.0, c = std::cos(phi), s = std::sin(phi);
  // Half the chord, turned by -phi into the ellipse's own axes, where the chord's midpoint is the
  // origin.
  const double dx = (from.x() - to.x()) / 2, dy = (from.y() - to.y()) / 2;
  const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
  // Above 1, the ellipse cannot span both points. From (0,0) to (20,0) with radii 5, x1 is -10 and
  // lambda 4, so both radii double to 10 and the centre falls on the midpoint (10,0).
  const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  if (lambda > 1) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // After scaling, rounding can leave num just below zero; the clamp keeps the square root real.
  double k = den > 0 ? std::sqrt(std::max(num, 0.0) / den) : 0.0;
  // Two centres fit the same chord and radii; the sign of k picks the one that suits the two
  // flags.
  if (large_arc == sweep) k = -k;
  const double cx1 = k * rx * y1 / ry, cy1 = -k * ry * x1 / rx;
  const double cx = c * cx1 - s * cy1 + (from.x() + to.x()) / 2;
  const double cy = s * cx1 + c * cy1 + (from.y() + to.y()) / 2;
  const auto angle = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double theta = angle(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double delta = angle((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  // atan2 gives the turn within half a circle either way; a full turn is added or taken so that
  // its sign follows sweep. With sweep set, -90° becomes 270°.
  if (!sweep && delta > 0) delta -= 2 * M_PI;
  if (sweep && delta < 0) delta += 2 * M_PI;
  // Radii at the ends of the double range overflow on the way to a centre and leave no angle: a line then.
  if (!std::isfinite(delta)) {
    path.lineTo(to);
    return;
  }
  // Short line pieces, fine enough that a large oval on screen stays smooth.
  const int steps = std::clamp(int(std::ceil(std::abs(delta) / (M_PI / 64))), 1, 512);
  // Starts at 1 because the path already stands at `from`, and ends on `to` itself so that
  // rounding does not shift the next segment.
  for (int i = 1; i <= steps; ++i) {
    const double t = theta + delta * i / steps;
    const double ex = rx * std::cos(t), ey = ry * std::sin(t);
    path.lineTo(i == steps ? to : QPointF(c * ex - s * ey + cx, s * ex + c * ey + cy));
  }
}

}  // namespace

// Each turn of the loop handles one command with one set of arguments, and `command` stays for
// repeats. "m10,10 5,0 0,5z" moves to (10,10), draws lines to (15,10) and (15,15), then closes.
QPainterPath parse_outline_path(const QString& text) {
  QPainterPath path;
  QPointF current, start;
  QChar command;
  qsizetype at = 0;
  while (true) {
    while (at < text.size() && (text[at].isSpace() || text[at] == u',')) ++at;
    if (at >= text.size()) break;
    if (outline_command(text[at])) {
      command = text[at++];
    } else if (command.isNull() || command == u'Z' || command == u'z') {
      break;  // numbers without a command to continue
    }
    const bool relative = command.isLower();
    const QChar upper = command.toUpper();
    if (upper == u'Z') {
      path.closeSubpath();
      // Closing returns the pen to the subpath's start, from which later relative commands count.
      current = start;
      continue;
    }
    double a = 0, b = 0;
    if (!read_outline_number(text, at, a)) break;
    if (upper == u'A') {
      // rx ry rotation large-arc sweep x y
      double arc[7] = {a};
      bool complete = true;
      for (int i = 1; i < 7 && complete; ++i) complete = read_outline_number(text, at, arc[i]);
      // An arc with fewer than seven numbers is dropped whole.
      if (!complete) break;
      // Only the end point is relative; radii, rotation and flags read the same in both forms.
      const QPointF point = relative ? current + QPointF(arc[5], arc[6]) : QPointF(arc[5], arc[6]);
      append_outline_arc(path, current, point, arc[0], arc[1], arc[2], arc[3] != 0, arc[4] != 0);
      current = point;
      continue;
    }
    if (upper == u'H' || upper == u'V') {
      if (upper == u'H')
        current.setX(relative ? current.x() + a : a);
      else
        current.setY(relative ? current.y() + a : a);
      path.lineTo(current);
      continue;
    }
    if (!read_outline_number(text, at, b)) break;
    const QPointF point = relative ? current + QPointF(a, b) : QPointF(a, b);
    if (upper == u'M') {
      path.moveTo(point);
      start = point;
      // Pairs after a move continue as lines.
      command = relative ? QChar(u'l') : QChar(u'L');
    } else {
      path.lineTo(point);
    }
    current = point;
  }
  return path;
}

OutlineMapping outline_mapping(double view_width, double view_height, const QRectF& display) {
  const auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  if (!positive(view_width) || !positive(view_height) || !positive(display.width()) ||
      !positive(display.height()) || !std::isfinite(display.x()) || !std::isfinite(display.y()))
    return {};
  // A 200 × 100 view on a 400 × 200 rectangle at (10,20) has scale 2, so (50,50) lands at
  // (110,120).
  return {true, display.width() / view_width, display.height() / view_height, display.x(), display.y()};
}

OutlinePathItem::OutlinePathItem(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

template <typename T>
void OutlinePathItem::assign(T& field, const T& value) {
  // Equal values stop here, so a binding that writes the same value again causes no signal or
  // repaint.
  if (field == value) return;
  field = value;
  Q_EMIT changed();
  update();
}

void OutlinePathItem::set_path(const QString& path) {
  if (path == path_text_) return;
  path_text_ = path;
  // Parsed before the signal, so handlers of changed already see text and path agree.
  path_ = parse_outline_path(path);
  Q_EMIT changed();
  update();
}
void OutlinePathItem::set_view_width(double width) { assign(view_width_, width); }
void OutlinePathItem::set_view_height(double height) { assign(view_height_, height); }
void OutlinePathItem::set_display_x(double x) {
  // The rectangle is rebuilt because QRectF::setX would move the left edge alone and change the
  // width.
  assign(display_, QRectF(x, display_.y(), display_.width(), display_.height()));
}
void OutlinePathItem::set_display_y(double y) {
  assign(display_, QRectF(display_.x(), y, display_.width(), display_.height()));
}
void OutlinePathItem::set_display_width(double width) {
  assign(display_, QRectF(display_.topLeft(), QSizeF(width, display_.height())));
}
void OutlinePathItem::set_display_height(double height) {
  assign(display_, QRectF(display_.topLeft(), QSizeF(display_.width(), height)));
}
void OutlinePathItem::set_stroke_color(const QColor& color) { assign(stroke_color_, color); }
void OutlinePathItem::set_fill_color(const QColor& color) { assign(fill_color_, color); }
void OutlinePathItem::set_stroke_width(double width) { assign(stroke_width_, width); }

QPainterPath OutlinePathItem::mapped_path() const {
  const OutlineMapping m = outline_mapping(view_width_, view_height_, display_);
  if (!m.valid) return {};
  return QTransform(m.scale_x, 0, 0, m.scale_y, m.offset_x, m.offset_y).map(path_);
}

void OutlinePathItem::paint(QPainter* painter) {
  const QPainterPath mapped = mapped_path();
  // Also true for a path that holds only a move.
  if (mapped.isEmpty()) return;
  painter->setRenderHint(QPainter::Antialiasing);
  // The path is mapped already, so the pen is never scaled: its width stays in screen pixels.
  QPen pen(stroke_color_, stroke_width_);
  pen.setCosmetic(true);
  pen.setJoinStyle(Qt::MiterJoin);
  painter->setPen(pen);
  painter->setBrush(fill_color_.alpha() == 0 ? QBrush(Qt::NoBrush) : QBrush(fill_color_));
  painter->drawPath(mapped);
}

}  // namespace ui
