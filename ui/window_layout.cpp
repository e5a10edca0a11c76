/*
 * Turns extents, zoom and drag travel into positions and sizes in plain double or float
 * arithmetic. Each function works from its arguments and the constants alone, so calls need no
 * order and repeated calls agree. Both the fit and the mapping back to image pixels divide through
 * floored_zoom, which keeps their divisors positive. The WindowLayout method at the end only
 * repacks the pill struct for QML.
 */
#include "ui/window_layout.hpp"

#include <algorithm>
#include <cmath>

namespace ui {
namespace {

// The pill's fixed measures: the indicator's size, the largest height, the area width from which the
// text shows, the spacing then, and the caps of the two paddings.
constexpr double indicator_size = 24;
constexpr double max_pill_height = 42;
constexpr double text_shown_from = 59;
constexpr double text_spacing = 9;
constexpr double max_left_padding = 12;
constexpr double max_right_padding = 14;
constexpr double max_top_padding = 9;
constexpr double fit_margin = 24;
constexpr double min_inspector_width = 260;
constexpr double max_inspector_width = 380;

}  // namespace

// The comparison is false for NaN and so picks min_zoom; std::max(zoom, min_zoom) would hand the
// NaN back.
double floored_zoom(double zoom) { return zoom > min_zoom ? zoom : min_zoom; }

double visible_extent(double content, double inset) { return std::max(content - inset, 1.0); }

double centred_offset(double visible, double scaled) {
  // Written so that a NaN size (from a NaN zoom) places the box at 0 rather than at NaN.
  const double offset = (visible - scaled) * 0.5;
  return offset > 0 ? offset : 0.0;
}

std::optional<float> fit_zoom(double visible_width, double visible_height, double image_width,
                              double image_height, double alternate_view_zoom) {
  // The negated tests also reject NaN sizes, which `<= 0` would let through.
  if (!(image_width > 0) || !(image_height > 0)) return std::nullopt;
  const double zx = std::max(visible_width - fit_margin, 1.0) / image_width;
  // The stretch divides the vertical ratio only: 824 × 624 visible and a 1600 × 600 image give zx
  // 0.5 and zy 1, but a factor of 4 lowers zy to 0.25, which then wins.
  const double zy =
      std::max(visible_height - fit_margin, 1.0) / image_height / floored_zoom(alternate_view_zoom);
  return float(std::isnan(zy) ? zx : std::min(zx, zy));
}

ImagePoint image_point_at(double canvas_x, double canvas_y, double pan_x, double pan_y, double box_x,
                          double box_y, double zoom, double alternate_view_zoom) {
  const double z = floored_zoom(zoom);
  // Only y is divided by the factor as well: at zoom 2 and factor 4, 80 px below the box's top is
  // row 10.
  return {(canvas_x - pan_x - box_x) / z, (canvas_y - pan_y - box_y) / z / floored_zoom(alternate_view_zoom)};
}

LoadingPill loading_pill(double area_width, double area_height, double text_width) {
  LoadingPill pill;
  pill.text_shown = area_width >= text_shown_from;
  pill.spacing = pill.text_shown ? text_spacing : 0;
  // Below 24 px this is negative, and the clamps turn it into zero padding.
  const double half_free = (area_width - indicator_size) / 2;
  pill.left_padding = std::clamp(half_free, 0.0, max_left_padding);
  pill.right_padding = std::clamp(half_free, 0.0, max_right_padding);
  const double preferred =
      pill.left_padding + indicator_size + pill.spacing + std::max(text_width, 0.0) + pill.right_padding;
  // An area 200 wide with 60 px of text gives 12 + 24 + 9 + 60 + 14 = 119, so x is 40.5.
  pill.width = std::min(preferred, area_width);
  pill.height = std::min(area_height, max_pill_height);
  pill.x = (area_width - pill.width) / 2;
  pill.y = (area_height - pill.height) / 2;
  pill.top_padding = std::clamp((area_height - indicator_size) / 2, 0.0, max_top_padding);
  return pill;
}

double free_extent(double extent, double taken) { return std::max(extent - std::min(taken, extent), 0.0); }

float results_fit_offset(bool visible, bool detached, float panel_height, float content_height) {
  // A 200 px panel over 150 px of content counts as 125.
  return visible && !detached ? std::min(panel_height, std::max(content_height - 25.0f, 0.0f)) : 0.0f;
}

double dragged_inspector_width(double start_width, double travel) {
  // Written so that a NaN width lands on a bound rather than staying NaN.
  const double width = start_width - travel;
  // NaN fails the comparison and returns the maximum here.
  if (!(width < max_inspector_width)) return max_inspector_width;
  return width > min_inspector_width ? width : min_inspector_width;
}

QVariantMap WindowLayout::loading_pill(double area_width, double area_height, double text_width) {
  // The ui:: prefix is needed: the bare name would find this method itself.
  const LoadingPill p = ui::loading_pill(area_width, area_height, text_width);
  return {{QStringLiteral("x"), p.x},
          {QStringLiteral("y"), p.y},
          {QStringLiteral("width"), p.width},
          {QStringLiteral("height"), p.height},
          {QStringLiteral("left_padding"), p.left_padding},
          {QStringLiteral("right_padding"), p.right_padding},
          {QStringLiteral("spacing"), p.spacing},
          {QStringLiteral("top_padding"), p.top_padding},
          {QStringLiteral("text_shown"), p.text_shown}};
}

}  // namespace ui
