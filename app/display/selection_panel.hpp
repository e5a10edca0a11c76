#pragma once
// The selection panel and the canvas overlays after a change of the selection: the History tab first (an
// outline being drawn counts for Undo), then the outlines, handles and bounds of the active image and its
// floating edit. Nearly every command that touches the selection ends here.

#include <span>

#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// The History tab of the active entry: its undo labels, oldest first, and whether Undo and Redo can act
/// (an outline being drawn or a floating shape counts for Undo). Empty without an active entry. UI thread;
/// the state is locked only while the labels are copied.
void sync_history_panel(ui::AppWindow& window, const SharedAppState& state);

/// Refreshes the History tab, then the canvas overlays of the active image and the floating edit with
/// the window's `line_width` and `canvas_zoom`; the overlays are left alone without an active image. UI
/// thread; the state is locked only while the summary is copied, never while the window is written.
void refresh_selection_panel(ui::AppWindow& window, const SharedAppState& state);

/// The closure of `refresh_overlay`: a new selection generation (the overlay redraws), the floating
/// selection committed into the active image, then `refresh_selection_panel`. For the wiring table.
[[nodiscard]] std::span<const HandlerRow> selection_panel_rows();

}  // namespace app
