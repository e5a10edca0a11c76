/*
 * Builds the status line by appending parts in a fixed order, each with its own leading separator,
 * so a part that does not apply leaves no gap. A command's report follows the summary after a
 * separator that the function adding it and the one recognising it share; changing it in one place
 * keeps them in agreement. The document must have a stack, which is read without a test.
 */
#include "app/core/image_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ij-io/format/export.hpp"

namespace app {
namespace {

using ij::core::RoiShape;
using ij::io::shortest_decimal;

// Between the summary and a command's report on the image.
constexpr std::string_view report_separator = "    ";

// Lines and points return early with their own wording; the other kinds share the bounding box
// form, so a rectangle from (10, 20) to (40, 60) reads "Rectangle 30×40 at (10, 20)".
std::string selection_text(const RoiShape& shape, const ij::core::Calibration* calibration) {
  if (const auto* line = std::get_if<RoiShape::Line>(&shape.value)) {
    std::string text = fmt::format(" · line {:.1f} px", std::hypot(line->x2 - line->x1, line->y2 - line->y1));
    // On a calibrated image the length the Measure command reports, in the image's unit.
    if (calibration) text += fmt::format(" ({:.1f} {})", shape.length(calibration), calibration->unit);
    return text;
  }
  if (const auto* points = std::get_if<RoiShape::Points>(&shape.value))
    return fmt::format(" · {} point(s)", points->points.size());
  struct Kind {
    const char* operator()(const RoiShape::Rect&) const { return "Rectangle"; }
    const char* operator()(const RoiShape::Oval&) const { return "Oval"; }
    const char* operator()(const RoiShape::Polygon& p) const { return p.freehand ? "Freehand" : "Polygon"; }
    const char* operator()(const RoiShape::Compound& c) const {
      return c.contours.empty() ? "Empty selection" : "Combined selection";
    }
    // Not reached, because lines and points have returned above, but std::visit needs an overload
    // for every alternative.
    const char* operator()(const RoiShape::Line&) const { return ""; }
    const char* operator()(const RoiShape::Points&) const { return ""; }
  };
  const auto box = shape.bounds();
  return fmt::format(" · {} {}×{} at ({}, {})", std::visit(Kind{}, shape.value),
                     shortest_decimal(box.max_x - box.min_x), shortest_decimal(box.max_y - box.min_y),
                     shortest_decimal(box.min_x), shortest_decimal(box.min_y));
}

}  // namespace

std::string image_summary_text(const ImageEntry& entry) { return image_summary_text(entry.document); }

std::string image_summary_text(const ij::core::ImageDocument& doc) {
  const auto& stack = *doc.stack;
  std::string text =
      fmt::format("{}×{} · {}", stack.width(), stack.height(), ij::core::display_name(stack.pixel_type()));
  if (doc.calibration) {
    const auto& cal = *doc.calibration;
    text += fmt::format(" · {:.1f}×{:.1f} {}", double(stack.width()) * cal.pixel_width,
                        double(stack.height()) * cal.pixel_height, cal.unit);
  }
  if (stack.channels() > 1) {
    text += fmt::format(" · c {}/{}", doc.c + 1, stack.channels());
    if (doc.composite) text += " (composite)";
  }
  if (stack.slices() > 1) text += fmt::format(" · z {}/{}", doc.z + 1, stack.slices());
  if (stack.frames() > 1) text += fmt::format(" · t {}/{}", doc.t + 1, stack.frames());
  if (stack.is_lazy() && stack.plane_count() > 1) text += " (virtual)";
  if (doc.pyramid && doc.level != 0) text += fmt::format(" · overview L{}", doc.level);
  if (!doc.displays.empty()) {
    // A channel beyond the list uses the last display: channel index 3 with two displays takes
    // index 1. The emptiness test above keeps the subtraction from wrapping.
    const auto& display = doc.displays[std::min<std::size_t>(doc.c, doc.displays.size() - 1)];
    text += fmt::format(" · display {}–{}", shortest_decimal(display.min), shortest_decimal(display.max));
    if (display.lut.name != "Grays") text += " · " + display.lut.name;
  }
  if (doc.selection) text += selection_text(*doc.selection, doc.calibration ? &*doc.calibration : nullptr);
  for (const std::string& note : doc.read_notes) text += " · " + note;
  return text;
}

std::string summary_with_report(std::string summary, std::string_view report) {
  summary += report_separator;
  summary += report;
  return summary;
}

bool is_report_on(std::string_view status, std::string_view summary) {
  // The size test comes first, so substr stays in range and an empty report does not count. The
  // separator test rejects a longer summary with the same beginning, such as "t 1/20" against "t
  // 1/2".
  return status.size() > summary.size() + report_separator.size() && status.starts_with(summary) &&
         status.substr(summary.size()).starts_with(report_separator);
}

}  // namespace app
