#pragma once
// The arithmetic of the plane viewer's controls: the fitted size and visible region of a zoomable plane
// pane, its zoom steps, the wheel step of a crosshair coordinate and the slider's rounding. Pure functions,
// exposed to QML through the `PlaneLayout` singleton so they are tested with the rest.

#include <QtQml/qqmlregistration.h>

#include <QList>
#include <QObject>
#include <QSizeF>
#include <QVariantList>

namespace ui {

/// The image's fitted size in a pane whose image area is `area_width` × `area_height`: as wide as the
/// aspect ratio (width / height) allows within the area. An aspect that is not a positive finite number
/// counts as 1; sides below 1 count as 1.
[[nodiscard]] QSizeF fitted_plane_size(double aspect_ratio, double area_width, double area_height);

/// The visible part of a pane's content (`content_*`, at the pane's zoom) in an image area of
/// `area_width` × `area_height` scrolled to (`scroll_x`, `scroll_y`) ≤ 0, with the content offset by
/// (`offset_x`, `offset_y`) when it is smaller than the area: six numbers (height, visible height, visible
/// width, left, top, width), the fractions clamped to 0 … 1 and the pixel sizes at least 1.
[[nodiscard]] QList<qreal> visible_plane_region(double content_width, double content_height,
                                                double area_width, double area_height, double scroll_x,
                                                double scroll_y, double offset_x, double offset_y);

/// The zoom after a step: in by 1.5 or out by 2/3, kept within 1 … 16.
[[nodiscard]] double stepped_plane_zoom(double zoom, bool zoom_in);

/// A crosshair coordinate `value` moved by `delta` within 1 … `size` (a size below 1 gives 1).
[[nodiscard]] int stepped_plane_coordinate(int value, int delta, int size);

/// A slider value as a plane number: rounded to the nearest integer, halves away from zero, saturated to
/// the 32-bit range; NaN gives 0.
[[nodiscard]] int slider_plane_number(double value);

/// The functions above for the QML body.
class PlaneLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  Q_INVOKABLE static QSizeF fitted_size(double aspect_ratio, double area_width, double area_height) {
    return fitted_plane_size(aspect_ratio, area_width, area_height);
  }
  /// As a plain list, which QML hands on as a JavaScript array.
  Q_INVOKABLE static QVariantList visible_region(double content_width, double content_height,
                                                 double area_width, double area_height, double scroll_x,
                                                 double scroll_y, double offset_x, double offset_y) {
    QVariantList out;
    for (const qreal v : visible_plane_region(content_width, content_height, area_width, area_height,
                                              scroll_x, scroll_y, offset_x, offset_y))
      out.push_back(v);
    return out;
  }
  Q_INVOKABLE static double stepped_zoom(double zoom, bool zoom_in) {
    return stepped_plane_zoom(zoom, zoom_in);
  }
  Q_INVOKABLE static int stepped_coordinate(int value, int delta, int size) {
    return stepped_plane_coordinate(value, delta, size);
  }
  Q_INVOKABLE static int slider_number(double value) { return slider_plane_number(value); }
};

}  // namespace ui
