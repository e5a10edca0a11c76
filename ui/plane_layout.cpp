/*
 * Works out sizes, zoom steps and plane numbers from plain values, keeping no state between calls.
 * Each function limits its inputs or its result, so that a zero size or an extreme number still
 * gives a usable answer.
 */
#include "ui/plane_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ui {

QSizeF fitted_plane_size(double aspect_ratio, double area_width, double area_height) {
  // The fitted height divides by the aspect, so a zero, negative or non-finite one would poison it.
  const double aspect = std::isfinite(aspect_ratio) && aspect_ratio > 0 ? aspect_ratio : 1.0;
  // The narrower limit wins and the height follows from it: aspect 2 in 300 × 100 gives 200 × 100,
  // in 100 × 100 it gives 100 × 50.
  const double width = std::min(aspect * std::max(area_height, 1.0), std::max(area_width, 1.0));
  return {width, width / aspect};
}

QList<qreal> visible_plane_region(double content_width, double content_height, double area_width,
                                  double area_height, double scroll_x, double scroll_y, double offset_x,
                                  double offset_y) {
  // Content sides of at least 1 keep the fractions below from dividing by zero. Content 400 wide
  // in an area 200 wide, scrolled to -100 with no offset, gives left 0.25 and width 0.5.
  const double cw = std::max(content_width, 1.0), ch = std::max(content_height, 1.0);
  return {std::clamp(area_height / ch, 0.0, 1.0),
          std::max(std::min(area_height, content_height), 1.0),
          std::max(std::min(area_width, content_width), 1.0),
          std::clamp((-scroll_x - offset_x) / cw, 0.0, 1.0),
          std::clamp((-scroll_y - offset_y) / ch, 0.0, 1.0),
          std::clamp(area_width / cw, 0.0, 1.0)};
}

double stepped_plane_zoom(double zoom, bool zoom_in) {
  // The factors are inverses, so a step in and a step out cancel unless a limit cuts one: 12 goes
  // in to 16, then out to about 10.67.
  return std::clamp(zoom_in ? zoom * 1.5 : zoom * (2.0 / 3.0), 1.0, 16.0);
}

int stepped_plane_coordinate(int value, int delta, int size) {
  // The sum is taken in double because two ints can overflow int. The lower limit is applied after
  // the upper one, so size 0 ends at 1.
  double t = static_cast<double>(value) + static_cast<double>(delta);
  if (std::isnan(t) || t > size) t = size;
  if (t < 1) t = 1;
  return static_cast<int>(std::min(t, static_cast<double>(std::numeric_limits<int>::max())));
}

int slider_plane_number(double value) {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);  // halves away from zero
  // Saturates before the cast, since converting a double outside the range of int is undefined;
  // NaN has to leave earlier because it fails both comparisons.
  if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(r);
}

}  // namespace ui
