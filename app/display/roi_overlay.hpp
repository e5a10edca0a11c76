#pragma once
// The ROI Manager's regions on the canvas: their names, the selected row, the Show All flag and, while
// Show All is on, the outlines of every region but the selected one (which shows as the selection). Every
// change of the list or of the flag ends with `refresh_roi_overlay`, so the canvas shows the regions that
// remain at once.

#include <string>
#include <vector>

#include "app/core/app_state.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// What the window shows of the ROI list.
struct RoiOverlayView {
  std::vector<std::string> names;  ///< list order
  std::string outline;             ///< path commands, image pixels; empty without Show All
  int selected = -1;               ///< -1: no row selected
  bool show_all = false;
  friend bool operator==(const RoiOverlayView&, const RoiOverlayView&) = default;
};

/// The view of the state's ROI list for the canvas `zoom` (screen pixels per image pixel): with Show All,
/// the outline of each region but the selected one in list order, joined by one space, points marked
/// 5 / max(zoom, 0.001) image pixels wide. Caller holds the state lock. Pure.
[[nodiscard]] RoiOverlayView roi_overlay_view(const AppState& state, float zoom);

/// Writes the names, the selected row, the flag and the outlines into the window. UI thread, state unlocked.
void sync_roi_overlay(const RoiOverlayView& view, ui::AppWindow& window);

/// `roi_overlay_view` at the window's zoom, read under the lock and written after it. UI thread.
void refresh_roi_overlay(ui::AppWindow& window, const SharedAppState& state);

}  // namespace app
