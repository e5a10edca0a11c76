/*
 * Computes where images sit in the multi-image views, as stateless functions of their arguments.
 * The grid functions give columns and then rows; a pane multiplies its fitted scale by a relative
 * zoom, which wheel and pinch steps replace together with the offset. Positions are measured from
 * the centre of the image area, the pane less 6 pixels in width and 28 in height, and the same two
 * numbers must be used in fitting, zooming and pinching. The TileLayout methods pack a view into a
 * vector for QML.
 */
#include "ui/tile_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ui {

int tile_columns(int count, int layout) {
  if (layout == 1) return std::max(count, 1);
  if (count < 2) return 1;
  if (count < 5) return 2;
  if (count < 10) return 3;
  return 4;
}

int tile_rows(int count, int columns) {
  // Rounds up: 5 images in 3 columns give trunc(7 / 3) = 2 rows. Working in double lets zero
  // columns yield an infinity or a NaN instead of an integer division fault, and the clamp comes
  // before the cast because converting an out-of-range double to int is undefined.
  const double rows = std::trunc((double(count) + double(columns) - 1.0) / double(columns));
  if (std::isnan(rows)) return 0;
  return int(
      std::clamp(rows, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

double pane_fit_scale(double pane_width, double pane_height, double image_width, double image_height) {
  // A 406 × 328 pane with an 800 × 400 image gives 400 / 800 = 0.5 and 300 / 400 = 0.75, so 0.5 is
  // used. A pane narrower than 6 or lower than 28 gives a negative scale, which pane_zoom later
  // floors.
  const double by_width = (pane_width - 6.0) / std::max(image_width, 1.0);
  const double by_height = (pane_height - 28.0) / std::max(image_height, 1.0);
  return std::isnan(by_height) ? by_width : std::min(by_width, by_height);
}

double pane_zoom(double fit_scale, double view_level) {
  const double zoom = fit_scale * view_level;
  // Written with >= so that a NaN fails the test and takes the floor.
  return zoom >= min_pane_scale ? zoom : min_pane_scale;
}

namespace {

double clamp_pane_zoom(double zoom) {
  // std::clamp would hand a NaN back unchanged, as its comparisons all fail.
  if (std::isnan(zoom)) return min_pane_zoom;
  return std::clamp(zoom, min_pane_zoom, max_pane_zoom);
}

}  // namespace

PaneView pane_zoom_at(double factor, double view_level, double offset_x, double offset_y, double mx,
                      double my, double pane_width, double pane_height) {
  const double z = clamp_pane_zoom(factor * view_level);
  // The ratio uses the clamped zoom, so at the limit f is 1 and the offset stays put. Doubling
  // from level 1 with the pointer 100 right of the centre and offset 0 gives 100 × (1 − 2) = −100,
  // which keeps the point under the pointer. The level must not be 0.
  const double f = z / view_level;
  return {z, offset_x * f + (mx - (pane_width - 6.0) / 2) * (1 - f),
          offset_y * f + (my - (pane_height - 28.0) / 2) * (1 - f)};
}

PaneView pane_pinch_step(double scale, double start_scale, double start_zoom, double cx, double cy,
                         double anchor_x, double anchor_y, double pane_width, double pane_height) {
  // The start scale was floored when the pinch began; floor it again so that no caller divides by zero.
  const double z = clamp_pane_zoom(start_zoom * scale / std::max(start_scale, min_pane_scale));
  // Each step is reckoned from the start of the pinch, not from the previous step, so rounding
  // does not build up. With f = 2, an anchor of 50 and the fingers 100 right of the centre, the
  // offset is 100 − 50 × 2 = 0.
  const double f = z / start_zoom;
  return {z, cx - (pane_width - 6.0) / 2 - anchor_x * f, cy - (pane_height - 28.0) / 2 - anchor_y * f};
}

double linked_cursor_coordinate(bool calibrated, double hovered, double hover_pixel, double pixel) {
  // Pixel 10 at size 0.5 is at 5 units, which is pixel 20 of an image with size 0.25.
  return calibrated ? hovered * hover_pixel / pixel : hovered;
}

bool linked_cursor_shown(bool hover_visible, bool linked, const QString& hovered_tile,
                         const QString& document_id, bool calibrated, const QString& hover_unit,
                         const QString& caption, double cursor_x, double cursor_y, double image_width,
                         double image_height) {
  if (!hover_visible) return false;
  if (!linked && hovered_tile != document_id) return false;
  if (calibrated && hover_unit != caption) return false;
  // NaN fails every comparison, so a coordinate that is not a number shows no marker.
  if (!(cursor_x >= 0 && cursor_y >= 0)) return false;
  // The far edges are excluded: in an image 100 wide, 99.9 shows the marker and 100 does not.
  return cursor_x < image_width && cursor_y < image_height;
}

QVector3D TileLayout::zoom_at(double factor, double view_level, double offset_x, double offset_y, double mx,
                              double my, double w, double h) {
  const PaneView v = pane_zoom_at(factor, view_level, offset_x, offset_y, mx, my, w, h);
  return QVector3D(float(v.zoom), float(v.offset_x), float(v.offset_y));
}

QVector3D TileLayout::pinch_step(double scale, double start_scale, double start_zoom, double cx, double cy,
                                 double anchor_x, double anchor_y, double w, double h) {
  const PaneView v = pane_pinch_step(scale, start_scale, start_zoom, cx, cy, anchor_x, anchor_y, w, h);
  return QVector3D(float(v.zoom), float(v.offset_x), float(v.offset_y));
}

}  // namespace ui
