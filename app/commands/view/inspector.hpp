#pragma once
// The docked inspector's commands: selecting a tab (and preparing what it shows) and the threshold-overlay
// check box. UI thread; the state is locked only while the entry is read or written, never while a window
// property is written.

#include <span>

#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// Selects inspector tab `tab` (0 Tool, 1 Display, 2 Mask, 3 ROIs, 4 History; another number selects no
/// tab). The Display tab also shows the brightness and contrast panel and redraws the view with its
/// histogram; the ROIs tab shows the ROI list.
void set_inspector_tab(ui::AppWindow& window, const AppContext& context, int tab);

/// Shows or hides the threshold tint of the active image: the flag goes into the entry and the window, and
/// the view is redrawn. Without an active image nothing changes.
void set_threshold_overlay_shown(ui::AppWindow& window, const AppContext& context, bool shown);

/// The handler rows of the two commands.
[[nodiscard]] std::span<const HandlerRow> inspector_command_rows();

}  // namespace app
