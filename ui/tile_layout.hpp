#pragma once
// Geometry of the multi-image views that the bindings share: the grid of the tile overview, the fitted
// scale and zoom of a comparison pane, zooming at the pointer and pinching (relative zoom kept within
// 0.05..64), the hovered position mapped into another image through the pixel sizes, and when the
// linked-cursor marker shows. Plain functions (tested without a QML engine) and a QML singleton
// `TileLayout` over them.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointF>
#include <QString>
#include <QVector3D>

namespace ui {

/// The least and most relative zoom of a comparison pane.
inline constexpr double min_pane_zoom = 0.05;
inline constexpr double max_pane_zoom = 64.0;
/// The least zoom a pane divides by, and the least pinch scale a pinch divides by.
inline constexpr double min_pane_scale = 0.000001;

/// Columns of the multi-image view: side by side (layout 1) one per image (at least 1); the overview 1, 2,
/// 3 or 4 for fewer than 2, 5, 10 or more images.
[[nodiscard]] int tile_columns(int count, int layout);
/// (count + columns − 1) / columns in real numbers, truncated and saturated to int; 0 for a NaN.
[[nodiscard]] int tile_rows(int count, int columns);

/// The fitted scale of a pane of `pane_width` × `pane_height` showing an image of `image_width` ×
/// `image_height` pixels (sizes of 0 count as 1): the image area is (W − 6) × (H − 28); the width ratio
/// alone when the height ratio is not a number.
[[nodiscard]] double pane_fit_scale(double pane_width, double pane_height, double image_width,
                                    double image_height);
/// fit × level, floored at `min_pane_scale` (NaN gives the floor).
[[nodiscard]] double pane_zoom(double fit_scale, double view_level);

/// A pane's new view: relative zoom and offset of the picture's centre from the image area's centre.
struct PaneView {
  double zoom = 1, offset_x = 0, offset_y = 0;
};
/// Zooming by `factor` at (`mx`, `my`) in the image area of a W × H pane: the image point under the pointer
/// stays there; the zoom is clamped to 0.05..64.
[[nodiscard]] PaneView pane_zoom_at(double factor, double view_level, double offset_x, double offset_y,
                                    double mx, double my, double pane_width, double pane_height);
/// One pinch step: scale `scale` against the start (`start_scale`, at least the floor; `start_zoom`), the
/// centre (cx, cy) and the anchor (the centre's offset from the picture centre at the start).
[[nodiscard]] PaneView pane_pinch_step(double scale, double start_scale, double start_zoom, double cx,
                                       double cy, double anchor_x, double anchor_y, double pane_width,
                                       double pane_height);

/// The hovered position (in the hovered image's pixels, whose size is `hover_pixel`) in the pixels of an
/// image whose pixel size is `pixel`: through the physical position when `calibrated`, else unchanged.
[[nodiscard]] double linked_cursor_coordinate(bool calibrated, double hovered, double hover_pixel,
                                              double pixel);

/// Whether a pane shows the linked-cursor marker: a read-out exists; linked cursors are on or this is the
/// hovered pane; an uncalibrated comparison or the same unit; the point inside the image.
[[nodiscard]] bool linked_cursor_shown(bool hover_visible, bool linked, const QString& hovered_tile,
                                       const QString& document_id, bool calibrated, const QString& hover_unit,
                                       const QString& caption, double cursor_x, double cursor_y,
                                       double image_width, double image_height);

/// The functions above for the QML views.
class TileLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  Q_INVOKABLE static int columns(int count, int layout) { return tile_columns(count, layout); }
  Q_INVOKABLE static int rows(int count, int columns) { return tile_rows(count, columns); }
  Q_INVOKABLE static double fit_scale(double w, double h, double image_width, double image_height) {
    return pane_fit_scale(w, h, image_width, image_height);
  }
  Q_INVOKABLE static double zoom(double fit_scale, double view_level) {
    return pane_zoom(fit_scale, view_level);
  }
  /// `pane_zoom_at` as (zoom, offset x, offset y).
  Q_INVOKABLE static QVector3D zoom_at(double factor, double view_level, double offset_x, double offset_y,
                                       double mx, double my, double w, double h);
  /// `pane_pinch_step` as (zoom, offset x, offset y).
  Q_INVOKABLE static QVector3D pinch_step(double scale, double start_scale, double start_zoom, double cx,
                                          double cy, double anchor_x, double anchor_y, double w, double h);
  Q_INVOKABLE static double start_scale(double scale) {
    return scale >= min_pane_scale ? scale : min_pane_scale;
  }
  Q_INVOKABLE static double cursor(bool calibrated, double hovered, double hover_pixel, double pixel) {
    return linked_cursor_coordinate(calibrated, hovered, hover_pixel, pixel);
  }
  Q_INVOKABLE static bool marker_shown(bool hover_visible, bool linked, const QString& hovered_tile,
                                       const QString& document_id, bool calibrated, const QString& hover_unit,
                                       const QString& caption, double cursor_x, double cursor_y,
                                       double image_width, double image_height) {
    return linked_cursor_shown(hover_visible, linked, hovered_tile, document_id, calibrated, hover_unit,
                               caption, cursor_x, cursor_y, image_width, image_height);
  }
};

}  // namespace ui
