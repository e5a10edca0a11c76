/*
 * Turns an image document into the property values the window draws from: path strings for
 * outlines and handles, texts and numbers for the editors, and a small picture for the LUT. Canvas
 * work has two halves: a selection summary is built while the state is locked and written to the
 * window once the lock is gone. The functions that take the shared state all read it in a short
 * block and touch the window only after that block. The status line is shared between commands and
 * redraws, so every redraw asks a single held record whether the text on show must stay. Anything
 * that touches the window or that record belongs on the UI thread.
 */
#include "app/display/overlays.hpp"

#include <QColor>
#include <QImage>
#include <QStringList>
#include <algorithm>
#include <cmath>

#include "app/core/image_summary.hpp"
#include "app/core/qt_text.hpp"
#include "ij-core/lut.hpp"
#include "ij-io/format/export.hpp"
#include "ij-ops/stats.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::core::RoiShape;
using ij::io::shortest_decimal;

// One column for each LUT entry: the column number is used directly as the index into the entries,
// so the width must not exceed their count.
constexpr int lut_strip_width = 256;
constexpr int lut_strip_height = 14;

// The zoom floor of the outline marks, taken in single precision as the canvas holds the zoom: a zoom that
// is zero, negative or not a number counts as 0.001.
double floored_zoom(float zoom) { return std::isnan(zoom) ? 0.001 : double(std::max(zoom, 0.001F)); }

// The same floor for the handles, taken in double precision so that the squares of the smallest zoom are
// whole numbers of pixels.
double handle_zoom(float zoom) { return std::isnan(zoom) || double(zoom) < 0.001 ? 0.001 : double(zoom); }

// The coordinate editor's layout: position and size for a rectangle or oval, two end points for a line.
int selection_kind_code(const RoiShape& shape) {
  if (std::holds_alternative<RoiShape::Rect>(shape.value) ||
      std::holds_alternative<RoiShape::Oval>(shape.value))
    return 1;
  // Polygons, compounds and points fall through to 0, the layout that is also set when nothing is
  // selected.
  return std::holds_alternative<RoiShape::Line>(shape.value) ? 2 : 0;
}

// Comparing the top row is enough because draw_lut_strip gives every row the same colours. The
// size test comes first, so a null or differently sized image is refused before any pixel is read.
bool strip_shows(const QImage& strip, const ij::core::LutEntries& entries) {
  if (strip.width() != lut_strip_width || strip.height() != lut_strip_height) return false;
  for (int j = 0; j < lut_strip_width; ++j) {
    const QRgb pixel = strip.pixel(j, 0);
    const auto& e = entries[std::size_t(j)];
    if (qAlpha(pixel) != 255 || qRed(pixel) != e.r || qGreen(pixel) != e.g || qBlue(pixel) != e.b)
      return false;
  }
  return true;
}

QImage draw_lut_strip(const ij::core::LutEntries& entries) {
  QImage strip(lut_strip_width, lut_strip_height, QImage::Format_RGBA8888);
  for (int y = 0; y < lut_strip_height; ++y) {
    // Each row is fetched through scanLine, and the format fixes the byte order in memory as red,
    // green, blue, alpha on any platform, so the four writes below need no packing.
    auto* row = strip.scanLine(y);
    for (int j = 0; j < lut_strip_width; ++j) {
      const auto& e = entries[std::size_t(j)];
      row[4 * j] = e.r;
      row[4 * j + 1] = e.g;
      row[4 * j + 2] = e.b;
      row[4 * j + 3] = 255;
    }
  }
  return strip;
}

// The slider bound widened to include `value`; a NaN value keeps the bound.
float widened(float bound, double value, bool lower) {
  // The bound only ever grows outwards: a lower bound of 0 becomes -5 for the value -5 and stays 0
  // for the value 10.
  if (std::isnan(value)) return bound;
  return lower ? std::min(bound, float(value)) : std::max(bound, float(value));
}

}  // namespace

// Tests the kind and not the content: a freehand outline is a polygon and counts, and so does a
// compound without contours. Lines and points do not.
bool is_area_shape(const ij::core::RoiShape& shape) {
  return std::holds_alternative<ij::core::RoiShape::Rect>(shape.value) ||
         std::holds_alternative<ij::core::RoiShape::Oval>(shape.value) ||
         std::holds_alternative<ij::core::RoiShape::Polygon>(shape.value) ||
         std::holds_alternative<ij::core::RoiShape::Compound>(shape.value);
}

// Joins the points as one open path, the first as a move and the rest as lines, so (1.5, 2.5) and
// (3.5, 4.5) give "M 1.5 2.5 L 3.5 4.5 ". A live point is added as the last end, or as the start
// when the outline has no points yet.
std::string floating_outline_path(const FloatingEdit& edit, const std::optional<ij::core::RoiPoint>& live) {
  if (!edit.outline) return {};
  std::string path;
  const auto append = [&](const char* command, double x, double y) {
    path += command;
    path += ' ';
    path += shortest_decimal(x);
    path += ' ';
    path += shortest_decimal(y);
    path += ' ';
  };
  const auto& points = *edit.outline;
  for (std::size_t i = 0; i < points.size(); ++i) append(i == 0 ? "M" : "L", points[i].x, points[i].y);
  if (live) {
    append(points.empty() ? "M" : "L", live->x, live->y);
  } else if (points.size() == 1) {
    path += "L " + shortest_decimal(points[0].x + 0.01) + " " + shortest_decimal(points[0].y);
  }
  return path;
}

SelectionSummary build_selection_summary(const ij::core::ImageDocument& document, int line_width,
                                         float zoom) {
  // Five screen pixels expressed in image units, so the marks keep their size on screen: 2.5 at
  // zoom 2, 10 at zoom 0.5, and about 5000 at the zoom floor.
  const double mark = 5.0 / floored_zoom(zoom);
  SelectionSummary summary{document, {}, {}};
  if (document.selection) {
    summary.outline_path = document.selection->to_path_commands(mark);
    // From a width of 2 the outline of the band follows the centre line in the same path; a
    // thinner line shows only its centre.
    if (const auto* line = std::get_if<RoiShape::Line>(&document.selection->value); line && line_width >= 2)
      summary.outline_path += " " + ij::ops::line_band_polygon(*line, line_width).to_path_commands(mark);
  }
  // The floating edit's selection would follow this space.
  summary.outline_path += " ";
  // The path therefore holds at least this space, even without a selection, and the overload below
  // appends to it directly.
  return summary;
}

SelectionSummary build_selection_summary(const ij::core::ImageDocument& document, const FloatingEdit& edit,
                                         int line_width, float zoom) {
  SelectionSummary summary = build_selection_summary(document, line_width, zoom);
  // Relies on the trailing space left by the first overload to keep the two sets of commands
  // apart. A floating line gets no width band here.
  if (edit.floating_shape)
    summary.outline_path += edit.floating_shape->to_path_commands(5.0 / floored_zoom(zoom));
  summary.floating_path = floating_outline_path(edit, std::nullopt);
  return summary;
}

// The returned views point at string literals, so they outlive the shape. The visitor needs an
// overload for each kind of shape; a new kind without one does not compile.
std::string_view roi_kind_name(const std::optional<RoiShape>& shape) {
  if (!shape) return "No selection";
  struct Name {
    std::string_view operator()(const RoiShape::Rect&) const { return "Rectangle"; }
    std::string_view operator()(const RoiShape::Oval&) const { return "Oval"; }
    std::string_view operator()(const RoiShape::Polygon& p) const {
      return p.freehand ? "Freehand" : "Polygon";
    }
    std::string_view operator()(const RoiShape::Compound& c) const {
      // A compound without contours is still a present selection, so it gets a name of its own
      // instead of "No selection".
      return c.contours.empty() ? "Empty selection" : "Combined selection";
    }
    std::string_view operator()(const RoiShape::Line&) const { return "Straight Line"; }
    std::string_view operator()(const RoiShape::Points&) const { return "Point"; }
  };
  return std::visit(Name{}, shape->value);
}

// Yields the points that receive handles. A rectangle at (10, 20) of size 30 by 40 gives (10, 20),
// (40, 20), (40, 60), (10, 60); an oval gives the corners of its enclosing rectangle, and a line
// its two ends.
std::vector<std::pair<double, double>> selection_outline_points(const RoiShape& shape) {
  const auto corners = [](const ij::core::SelRect& r) {
    const double x = double(r.x), y = double(r.y), w = double(r.w), h = double(r.h);
    return std::vector<std::pair<double, double>>{{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  };
  if (const auto* rect = std::get_if<RoiShape::Rect>(&shape.value)) return corners(rect->rect);
  if (const auto* oval = std::get_if<RoiShape::Oval>(&shape.value)) return corners(oval->rect);
  if (const auto* line = std::get_if<RoiShape::Line>(&shape.value))
    return {{line->x1, line->y1}, {line->x2, line->y2}};
  // Only polygons that are not freehand fill this list; freehand outlines, compounds and points
  // return it empty and so show no handles.
  std::vector<std::pair<double, double>> points;
  if (const auto* polygon = std::get_if<RoiShape::Polygon>(&shape.value); polygon && !polygon->freehand)
    for (const auto& p : polygon->points) points.emplace_back(p.x, p.y);
  return points;
}

std::string selection_handles_path(const RoiShape& shape, float zoom) {
  // Half the side of a handle, which is 6 screen pixels wide. At zoom 4 this is 0.75, so the
  // handle of (10, 20) starts at (9.25, 19.25) and runs 1.5 right, 1.5 down and 1.5 back before it
  // closes.
  const double h = 3.0 / handle_zoom(zoom);
  std::string path;
  for (const auto& [x, y] : selection_outline_points(shape))
    path += "M " + shortest_decimal(x - h) + " " + shortest_decimal(y - h) + " h " + shortest_decimal(2 * h) +
            " v " + shortest_decimal(2 * h) + " h " + shortest_decimal(-2 * h) + " Z ";
  return path;
}

namespace {

// The message a command asked to keep through the redraws of the image it spoke of: the window, the image
// summary it was said on and its text. UI thread only.
struct HeldMessage {
  // Used only for comparison and never dereferenced.
  const ui::AppWindow* window = nullptr;
  // Empty when the message is tied to no particular image; it is then kept whatever the new
  // summary line says.
  std::string summary;
  std::string text;
};
// There is one record for the whole process, so holding a message replaces the one held before,
// even if that belonged to another window.
HeldMessage& held_message() {
  static HeldMessage held;
  return held;
}

}  // namespace

void hold_status_message(ui::AppWindow& window, std::string summary, std::string text) {
  window.set_status_message(to_qstring(text));
  // The text is moved only here, after the line above has read it.
  held_message() = {&window, std::move(summary), std::move(text)};
}

void hold_status_on_active_image(ui::AppWindow& window, const SharedAppState& state, std::string text) {
  // Stays empty without an active entry, which makes the message hold against any later summary
  // line.
  std::string summary;
  {
    auto locked = state->lock();
    if (const ImageEntry* entry = locked->active_entry()) summary = image_summary_text(*entry);
  }
  hold_status_message(window, std::move(summary), std::move(text));
}

// Writes the summary line unless the text on show is a report on that same line or the held
// message still applies.
void refresh_image_summary(ui::AppWindow& window, const std::string& line) {
  const std::string status = window.status_message().toStdString();
  if (is_report_on(status, line)) return;
  const HeldMessage& held = held_message();
  // The last test ties the record to what is actually shown. Once another text has replaced the
  // message, it no longer matches, so an old record cannot block later summaries.
  if (held.window == &window && (held.summary.empty() || held.summary == line) && held.text == status) return;
  window.set_status_message(to_qstring(line));
}

void sync_canvas_overlays(SelectionSummary summary, ui::AppWindow& window) {
  const auto& doc = summary.document;
  const auto& stack = *doc.stack;

  // 1. The scale bar; without one only its visibility changes.
  if (!doc.scale_bar) {
    window.set_scale_bar_visible(false);
  } else {
    const auto layout =
        ij::core::measure_scale_bar(*doc.scale_bar, stack.width(), stack.height(), doc.calibration);
    window.set_scale_bar_visible(true);
    window.set_scale_bar_x(float(layout.bar_x));
    window.set_scale_bar_y(float(layout.bar_y));
    window.set_scale_bar_width(float(layout.bar_width));
    // The canvas draws the bar `scale_bar_height` high and the label at `scale_bar_thickness`.
    window.set_scale_bar_height(float(layout.bar_height));
    window.set_scale_bar_label(to_qstring(layout.label));
    window.set_scale_bar_thickness(float(layout.label_y));
    window.set_scale_bar_font_size(float(layout.font_size));
    const auto& c = doc.scale_bar->color;
    window.set_scale_bar_color(QColor(c.r, c.g, c.b, 255));
  }

  // 2. The selection's state and bounds.
  const auto& selection = doc.selection;
  window.set_has_selection(selection.has_value());
  window.set_selection_is_area(selection && is_area_shape(*selection));
  window.set_selection_kind_name(to_qstring(roi_kind_name(selection)));
  // Each sync clears the editor's message, whether or not the selection changed.
  window.set_selection_editor_message(QString());
  if (selection) {
    window.set_selection_editor_layout(selection_kind_code(*selection));
    // The meaning follows the editor's layout: a line keeps its end points x1, y1, x2, y2, while
    // every other shape gives position and size. Bounds from (10, 20) to (40, 60) become 10, 20,
    // 30, 40. The width and height texts below therefore carry x2 and y2 for a line.
    double values[4];
    if (const auto* line = std::get_if<RoiShape::Line>(&selection->value)) {
      values[0] = line->x1, values[1] = line->y1, values[2] = line->x2, values[3] = line->y2;
    } else {
      const auto box = selection->bounds();
      values[0] = box.min_x, values[1] = box.min_y, values[2] = box.max_x - box.min_x,
      values[3] = box.max_y - box.min_y;
    }
    window.set_selection_x_text(to_qstring(shortest_decimal(values[0])));
    window.set_selection_y_text(to_qstring(shortest_decimal(values[1])));
    window.set_selection_width_text(to_qstring(shortest_decimal(values[2])));
    window.set_selection_height_text(to_qstring(shortest_decimal(values[3])));
  } else {
    // Only the layout is reset; the four coordinate texts keep their last values, so has_selection
    // decides whether they mean anything.
    window.set_selection_editor_layout(0);
  }

  // 3-4. Handles, outlines and the status line.
  window.set_selection_handles_path(
      selection ? to_qstring(selection_handles_path(*selection, window.canvas_zoom())) : QString());
  // The marks in this path were sized with the zoom given to the builder, while the handles above
  // read the window's zoom now. After a zoom change the summary must be rebuilt for the two to
  // agree.
  window.set_selection_outline_path(to_qstring(summary.outline_path));
  window.set_floating_region_path(to_qstring(summary.floating_path));
  // A command's report on the image as shown (a load's time, the paste hint) outlives the redraws that
  // follow it; a new summary (another plane, range or selection) replaces it.
  refresh_image_summary(window, image_summary_text(doc));
}

void sync_display_range_to_window(const ij::core::ChannelDisplayRange& range, ui::AppWindow& window) {
  window.set_display_min_text(to_qstring(shortest_decimal(range.min)));
  window.set_display_max_text(to_qstring(shortest_decimal(range.max)));
  // The bounds are widened before the values are written, so each value already fits when it
  // arrives. With bounds 0 to 255, a range of 10 to 300 leaves the minimum at 0 and raises the
  // maximum to 300.
  window.set_data_min(widened(window.data_min(), range.min, true));
  window.set_data_max(widened(window.data_max(), range.max, false));
  window.write_display_min(float(range.min));
  window.write_display_max(float(range.max));
  window.set_display_range_message(QString());
  window.set_threshold_overlay(range.threshold.has_value());
  // Without a threshold only the overlay flag goes off; the threshold texts, values and histogram
  // bounds stay as they were.
  if (range.threshold) {
    const auto& t = *range.threshold;
    window.set_threshold_lower_text(to_qstring(shortest_decimal(t.lower)));
    window.set_threshold_upper_text(to_qstring(shortest_decimal(t.upper)));
    window.set_threshold_lower(float(t.lower));
    window.set_threshold_upper(float(t.upper));
    window.set_threshold_histogram_min(widened(window.threshold_histogram_min(), t.lower, true));
    window.set_threshold_histogram_max(widened(window.threshold_histogram_max(), t.upper, false));
  }
  window.set_threshold_range_message(QString());
}

void sync_entry_display_range(ui::AppWindow& window, const ij::core::ImageDocument& document) {
  // A document without channel displays has no range to show, so the window keeps the previous
  // one.
  if (document.displays.empty()) return;
  sync_display_range_to_window(document.current_channel_display_range(), window);
}

void sync_active_display_range(ui::AppWindow& window, const SharedAppState& state) {
  std::optional<ij::core::ChannelDisplayRange> range;
  std::string line;
  {
    // The range and the summary line are taken under one lock, so both describe the same moment;
    // an unset range afterwards means there was nothing to show.
    auto guard = state->lock();
    if (const ImageEntry* entry = guard->active_entry(); entry && !entry->document.displays.empty()) {
      range = entry->document.current_channel_display_range();
      line = image_summary_text(*entry);
    }
  }
  if (!range) return;
  sync_display_range_to_window(*range, window);
  // The summary names the range; views that draw no plane (the 3-D view) would otherwise leave it stale.
  refresh_image_summary(window, line);
}

// A null document, or one without channel displays, shows the grays LUT.
void sync_lut_to_window(ui::AppWindow& window, const ij::core::ImageDocument* document) {
  const bool has_channel = document && !document->displays.empty();
  const ij::core::Lut lut =
      has_channel ? document->displays[std::min<std::size_t>(document->c, document->displays.size() - 1)].lut
                  : ij::core::Lut::grays();
  QStringList names;
  int index = -1;
  for (const auto& builtin : ij::core::builtin_luts()) {
    if (builtin.name == lut.name) index = int(names.size());
    names << to_qstring(builtin.name);
  }
  // A LUT that matches no built-in name is added as the last choice, so the chooser can still show
  // it as current. With n built-in names its index is n.
  if (index < 0) {
    index = int(names.size());
    names << to_qstring(lut.name);
  }
  // The list is replaced only when it differs, and before the index is set, because the index may
  // point at the name just appended.
  if (window.lut_names() != names) window.set_lut_names(names);
  window.set_lut_index(index);
  window.set_lut_name(to_qstring(lut.name));
  // The strip is redrawn only when its colours differ from the LUT.
  if (!strip_shows(window.lut_strip(), lut.entries)) window.set_lut_strip(draw_lut_strip(lut.entries));
  window.set_lut_applicable(document && document->stack->pixel_type() != ij::core::PixelType::Rgb);
}

void refresh_canvas_overlays(ui::AppWindow& window, const SharedAppState& state) {
  const int line_width = window.line_width();
  const float zoom = window.canvas_zoom();
  std::optional<SelectionSummary> summary;
  {
    // The window's line width and zoom are read before this lock is taken, and the lock ends with
    // the block, so no window property is touched while it is held.
    auto guard = state->lock();
    if (const ImageEntry* entry = guard->active_entry()) {
      summary = build_selection_summary(entry->document, guard->floating_edit, line_width, zoom);
    }
  }
  // Without an active entry the overlays already in the window are left as they are.
  if (summary) sync_canvas_overlays(std::move(*summary), window);
}

}  // namespace app
