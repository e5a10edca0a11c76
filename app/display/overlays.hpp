#pragma once
// What the canvas draws over the image and what the Display panel shows beside it, written from the
// active image: the scale bar, the selection with its handles, kind and bounds, the outline being drawn,
// the status line, the display range with the threshold, and the lookup-table controls. Callers copy what
// they need under the state lock (`build_selection_summary` runs there), release it, and then write the
// window: the window's change handlers raise callbacks that lock the state again.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/app_state.hpp"
#include "ij-core/doc.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// What the canvas overlays show for one image: a copy of its document and the outline paths.
struct SelectionSummary {
  ij::core::ImageDocument document;
  /// The selection's outline, a wide line's band, then the floating edit's selection, separated by spaces.
  std::string outline_path;
  /// The outline of the floating edit; empty without one.
  std::string floating_path;
};

/// The path of the outline being drawn: empty without one; otherwise "M x y " for the first point and "L x y
/// " for the others (shortest decimals), the live point last; a single point without a live point gets "L {x
/// + 0.01} {y}" so that it still draws a visible segment. Pure.
[[nodiscard]] std::string floating_outline_path(const FloatingEdit& edit,
                                                const std::optional<ij::core::RoiPoint>& live);

/// The summary of `document` for a `line_width` and the canvas `zoom` (screen pixels per image pixel): the
/// outline with marks of 5 / max(zoom, 0.001) image pixels, the band of a line selection at least 2 pixels
/// wide, and always one trailing space (where a floating edit's selection would follow). Pure.
[[nodiscard]] SelectionSummary build_selection_summary(const ij::core::ImageDocument& document,
                                                       int line_width, float zoom);
/// The same with the floating edit's own selection (a pasted region) appended after that space, with the
/// same marks, and the floating path of the outline being drawn. Caller holds the state lock.
[[nodiscard]] SelectionSummary build_selection_summary(const ij::core::ImageDocument& document,
                                                       const FloatingEdit& edit, int line_width, float zoom);

/// Whether `shape` encloses an area: a rectangle, oval, polygon or compound (not a line or points).
[[nodiscard]] bool is_area_shape(const ij::core::RoiShape& shape);

/// "Rectangle", "Oval", "Polygon" or "Freehand", "Combined selection" or "Empty selection", "Straight
/// Line", "Point"; "No selection" without a shape.
[[nodiscard]] std::string_view roi_kind_name(const std::optional<ij::core::RoiShape>& shape);

/// Where the canvas draws handles: the four corners of a rectangle or oval, the vertices of a polygon drawn
/// point by point, the two ends of a line; none for freehand, combined and point selections.
[[nodiscard]] std::vector<std::pair<double, double>> selection_outline_points(
    const ij::core::RoiShape& shape);

/// The handle squares of `shape` as path commands: "M {x−h} {y−h} h {2h} v {2h} h {−2h} Z " per point, with
/// h = 3 / max(zoom, 0.001) image pixels, so that they keep one size on screen.
[[nodiscard]] std::string selection_handles_path(const ij::core::RoiShape& shape, float zoom);

/// Shows `text` on the status line and keeps it through the redraws of the image whose summary is
/// `summary` (a command's word on the change it made, which redraws the image after it); an empty
/// `summary` keeps it through every redraw, until another text is shown.
void hold_status_message(ui::AppWindow& window, std::string summary, std::string text);
/// `hold_status_message` on the active image's summary: the report of a command that has just opened its
/// result in a new tab, which is drawn after the report is shown. Takes the lock.
void hold_status_on_active_image(ui::AppWindow& window, const SharedAppState& state, std::string text);
/// Puts the image summary `line` on the status line on a redraw, unless the line holds a command's report
/// on it (`summary_with_report`) or the message held on it.
void refresh_image_summary(ui::AppWindow& window, const std::string& line);
/// Writes the scale bar, the selection state, its bounds, handles and outlines, and the status line of
/// `summary` into the window; a summary without scale bar hides the bar and keeps its last geometry, one
/// without selection keeps the four coordinate texts. UI thread, state unlocked.
void sync_canvas_overlays(SelectionSummary summary, ui::AppWindow& window);

/// The display range and the threshold of one channel: the texts, the slider bounds widened to contain
/// them, the values, the threshold tint, and the two range messages cleared. UI thread, state unlocked.
void sync_display_range_to_window(const ij::core::ChannelDisplayRange& range, ui::AppWindow& window);

/// `sync_display_range_to_window` with the document's threshold and its current channel's range.
void sync_entry_display_range(ui::AppWindow& window, const ij::core::ImageDocument& document);

/// `sync_entry_display_range` of the active entry, read under the lock and written after it, and the
/// status line's summary with the new range (a command's report on it kept); nothing without an active
/// entry. The display-range and threshold commands call it after every change. UI thread.
void sync_active_display_range(ui::AppWindow& window, const SharedAppState& state);

/// The lookup-table controls for the current channel of `document` (Grays without one): the twelve
/// built-in names (and the channel's own name as a thirteenth), the index and name, the 256 × 14 strip
/// (kept when it already shows these colours) and whether a table applies (not for RGB). UI thread.
void sync_lut_to_window(ui::AppWindow& window, const ij::core::ImageDocument* document);

/// The overlays of the active image with the window's `line_width` and `canvas_zoom`; nothing without an
/// active image. Takes the state lock only to copy the summary. UI thread.
void refresh_canvas_overlays(ui::AppWindow& window, const SharedAppState& state);

}  // namespace app
