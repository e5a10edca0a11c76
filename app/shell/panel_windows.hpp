#pragma once
// The detached panel windows of the main window: the record that owns them, popping the inspector out,
// the synchronisation pass that feeds, shows and hides them after the main window's flags, docking, and
// the mirroring of the inspector's values between the main window and the inspector window.
//
// The main window stays the one owner of every value the inspector shows. A pass copies its state record
// and its mirrored values into the inspector window; an edit made in the window reaches the main window
// through the property's edit handler, and a command of the window is forwarded to the main window's
// callback of the same name after the window's edits are copied back, and followed by a pass. Neither
// direction writes a stale value: a pass leaves alone a property whose edit in the window is still on its
// way, unless the main window changed it since (the later change wins), and, while a modal dialog blocks
// edits, one edited since the last pass; a copy back writes only the properties edited in the window
// since the last pass.
//
// Everything here runs on the UI thread. Handlers hold weak handles to the windows and do nothing once
// they are gone.

#include <expected>
#include <memory>
#include <span>
#include <string>

namespace ui {
class AppWindow;
class InspectorWindow;
class ResultsWindow;
}  // namespace ui

class QWindow;

namespace app {

struct HandlerRow;
struct NativeToolbarController;

/// The panel windows of one main window, shared by the handlers of `sync_panel_windows` and of the two
/// pop-out callbacks. Each window is made on its first pop-out and kept, hidden between uses, for the life
/// of the record.
struct PanelWindows {
  /// The platform toolbar of the inspector window; empty until the window exists.
  std::shared_ptr<NativeToolbarController> inspector_toolbar;
  std::shared_ptr<ui::InspectorWindow> inspector_window;
  /// Whether the pass last showed (true) or hid (false) the inspector window.
  bool inspector_shown = false;
  std::shared_ptr<ui::ResultsWindow> results_window;
  /// Whether the pass last showed (true) or hid (false) the results window.
  bool results_shown = false;
};

/// Pops the inspector out: nothing while a modal dialog is open or while the current view cannot show the
/// inspector; the window is made on first use (a failure is reported and nothing changes), then the
/// inspector is made visible and detached and the pass runs, and when it fails the inspector is docked
/// again and the failure reported.
void pop_out_inspector(const std::weak_ptr<ui::AppWindow>& window,
                       const std::shared_ptr<PanelWindows>& panels);

/// Pops the results table out: nothing while a modal dialog is open; the window is made on first use (a
/// failure is reported and nothing changes), then the results are made visible and detached and the pass
/// runs, and when it fails they are docked again and the failure reported.
void pop_out_results(const std::weak_ptr<ui::AppWindow>& window, const std::shared_ptr<PanelWindows>& panels);

/// The synchronisation pass: while the inspector window exists, copies the main window's state record,
/// its mirrored values and its appearance into it, then shows it when the inspector is detached, visible
/// and available and hides it otherwise (only on a change of that wish). While the results window exists,
/// copies the results columns and rows, the modal flag and the appearance into it, then shows it when the
/// results are detached and visible and hides it otherwise. Fails with the platform's error
/// when the window cannot be shown or hidden; the shown flag then keeps its value.
[[nodiscard]] std::expected<void, std::string> sync_panel_window(PanelWindows& panels, ui::AppWindow& window);

/// Reports a failed pass or pop-out: "The panel window could not be shown." with the error, in the status
/// line and on standard error (titled "Panel window"); nothing for success.
void report_panel_window_error(ui::AppWindow& window, const std::expected<void, std::string>& result);

/// `sync_panel_windows`: the pass over `panels` while they exist, with its failure reported.
void sync_panels(ui::AppWindow& window, const std::weak_ptr<PanelWindows>& panels);

/// Docks the inspector: detached cleared, visible set, the pass, keyboard focus to the main window's key
/// handler and the main window to the front.
void dock_inspector_panel(ui::AppWindow& window, const std::weak_ptr<PanelWindows>& panels);

/// Docks the results: detached cleared, visible set, the pass (which hides the results window), keyboard
/// focus to the main window's key handler and the main window to the front.
void dock_results_panel(ui::AppWindow& window, const std::weak_ptr<PanelWindows>& panels);

/// Makes the results window for `window` with the main window's current results and registers its
/// handlers: Measure, Save CSV… and Clear reach the main window's callbacks unless a modal dialog is open
/// there, Dock and the close button dock the results, Hide hides them; the menu bar's keys serve it. The
/// window is not shown. Fails with the platform's error.
[[nodiscard]] std::expected<std::shared_ptr<ui::ResultsWindow>, std::string> create_results_window(
    const std::shared_ptr<ui::AppWindow>& window, const std::weak_ptr<PanelWindows>& panels);

/// Runs the pass after a forwarded command; brings the main window to the front when the command opened a
/// modal dialog in it.
void refresh_panel_windows(ui::AppWindow& window, const std::weak_ptr<PanelWindows>& panels);

/// Raises and activates `window` when it is shown and not minimised; nothing for none. Any thread: off the
/// window's thread the caller waits until the window's thread has done it.
void bring_window_to_front(QWindow* window);

/// Makes the inspector window for `window`, gives it the main window's current values and registers its
/// handlers: one per edit callback, one per command, and the dock, hide and close handlers; the menu bar's
/// keys serve it. The window is not shown. Fails with the platform's error.
[[nodiscard]] std::expected<std::shared_ptr<ui::InspectorWindow>, std::string> create_inspector_window(
    const std::shared_ptr<ui::AppWindow>& window, const std::weak_ptr<PanelWindows>& panels);

/// The pass main window → inspector window over the mirrored properties, in their order: each one is
/// written unless its edit in the window is still to be reported and the main window has not changed it
/// since the window last saw it, or it was edited in the window while a modal dialog is open in the main
/// window. A write ends the property's edited state.
void sync_workspace_state_to_panel(const ui::AppWindow& window, ui::InspectorWindow& inspector);

/// The copy back inspector window → main window: the properties edited in the window since the last pass,
/// each written where it differs. The values are taken before the first write, since a write runs the
/// main window's pass at once.
void sync_panel_state_to_workspace(const ui::InspectorWindow& inspector, ui::AppWindow& window);

/// The handler rows of `sync_panel_windows` and of the two pop-out callbacks.
[[nodiscard]] std::span<const HandlerRow> panel_window_rows();

}  // namespace app
