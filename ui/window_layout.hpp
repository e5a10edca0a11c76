#pragma once
// Geometry of the main window's body that the bindings share: the visible canvas, the centred image box,
// fitting the image, the image point under the canvas centre, the loading pill and the dragged inspector
// width. Plain functions (tested without a QML engine) and a QML singleton `WindowLayout` over them.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointF>
#include <QVariantMap>
#include <optional>

namespace ui {

/// The smallest zoom that any division by the canvas zoom or the vertical factor uses: the handles of
/// the canvas clamp to it too, so a zero, negative or NaN zoom never yields an infinite or NaN point.
inline constexpr double min_zoom = 0.001;

/// `zoom` floored at `min_zoom`; NaN gives `min_zoom`.
[[nodiscard]] double floored_zoom(double zoom);

/// The visible extent of the canvas along one axis: max(content − inset, 1) px.
[[nodiscard]] double visible_extent(double content, double inset);

/// Where the image box starts along one axis: centred while the scaled image is smaller than the
/// visible canvas, else 0 (never negative nor NaN): max((visible − scaled) × 0.5, 0).
[[nodiscard]] double centred_offset(double visible, double scaled);

/// The zoom that fits an image of `image_width` × `image_height` pixels, its rows stretched by
/// `alternate_view_zoom`, into a visible canvas of `visible_width` × `visible_height` px with a 24 px
/// margin in all; none while the image has no positive width or height. The horizontal ratio alone
/// counts when the vertical one is not a number.
[[nodiscard]] std::optional<float> fit_zoom(double visible_width, double visible_height, double image_width,
                                            double image_height, double alternate_view_zoom);

/// One point in image pixels.
struct ImagePoint {
  double x = 0;
  double y = 0;
};

/// The image pixel under the canvas point (`canvas_x`, `canvas_y`) with the image box at (`box_x`,
/// `box_y`) in the panned layer: ((cx − pan_x − box_x) / zoom, (cy − pan_y − box_y) / zoom / factor),
/// both divisors floored by `floored_zoom`, in double precision.
[[nodiscard]] ImagePoint image_point_at(double canvas_x, double canvas_y, double pan_x, double pan_y,
                                        double box_x, double box_y, double zoom, double alternate_view_zoom);

/// The loading pill in an overlay area of `area_width` × `area_height` px whose text "Loading…" is
/// `text_width` px wide: the 24 px indicator and the text in one row, centred in the area.
struct LoadingPill {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double left_padding = 0;
  double right_padding = 0;
  double spacing = 0;
  double top_padding = 0;
  bool text_shown = false;
};
[[nodiscard]] LoadingPill loading_pill(double area_width, double area_height, double text_width);

/// The part of a workspace extent that a docked panel leaves free: max(extent − min(taken, extent), 0).
[[nodiscard]] double free_extent(double extent, double taken);

/// How much of the canvas height the docked results panel covers: min(panel height, max(content height −
/// 25, 0)) while it is shown and not detached, else 0. A function of all four values, so that the window's
/// binding reads every input on every evaluation.
[[nodiscard]] float results_fit_offset(bool visible, bool detached, float panel_height, float content_height);

/// The docked inspector's width while its left edge is dragged: the width at the press less the pointer's
/// travel to the right since the press (in scene px, so that the moving edge does not feed back into the
/// measure), clamped to 260..380 px (the maximum applied first, then the minimum); never NaN.
[[nodiscard]] double dragged_inspector_width(double start_width, double travel);

/// The functions above for the QML body.
class WindowLayout : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  Q_INVOKABLE static double centred_offset(double visible, double scaled) {
    return ui::centred_offset(visible, scaled);
  }
  Q_INVOKABLE static double free_extent(double extent, double taken) {
    return ui::free_extent(extent, taken);
  }
  /// The image pixel under a canvas point, as `image_point_at`.
  Q_INVOKABLE static QPointF image_point(double canvas_x, double canvas_y, double pan_x, double pan_y,
                                         double box_x, double box_y, double zoom,
                                         double alternate_view_zoom) {
    const ImagePoint p =
        image_point_at(canvas_x, canvas_y, pan_x, pan_y, box_x, box_y, zoom, alternate_view_zoom);
    return {p.x, p.y};
  }
  Q_INVOKABLE static double dragged_inspector_width(double start_width, double travel) {
    return ui::dragged_inspector_width(start_width, travel);
  }
  /// The loading pill as a map of the struct's field names.
  Q_INVOKABLE static QVariantMap loading_pill(double area_width, double area_height, double text_width);
};

}  // namespace ui
