#pragma once
// The toolbar layer: the items of the three toolbars the program knows (the main window's workspace
// toolbar and the two detached panel windows' toolbars), their identifiers and button kinds, the one
// dispatch of their actions, and the controller that installs the platform toolbar of the main window and
// takes it down at exit. Linux has no platform toolbar in the window's title bar: the installation finds
// none, `native_chrome` stays false and the window shows its in-window toolbar, which draws the same
// workspace rows (ui/menu/toolbar_items.hpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/codes.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// Which toolbar: of the detached inspector, of the detached results window, or of the main window.
enum class ToolbarKind : std::uint8_t { InspectorPanel = 0, ResultsPanel = 1, Workspace = 2 };

/// One item of a toolbar, in toolbar order.
struct ToolbarItemSpec {
  std::string_view identifier;
  std::string_view label;
  std::string_view symbol;          ///< the platform's symbol image name
  std::string_view fallback_image;  ///< the named image where symbols are missing
  ui::ToolbarAction action = ui::ToolbarAction::OpenFile;
};

/// The items of `kind`: the six workspace items, the inspector's dock item, the results window's hide and
/// dock items.
[[nodiscard]] std::vector<ToolbarItemSpec> toolbar_items(ToolbarKind kind);
/// The toolbar's own identifier ("org.quellvista.workspace", ...).
[[nodiscard]] std::string_view toolbar_identifier(ToolbarKind kind) noexcept;
/// Whether the action's button is momentary (opening, finding, docking, hiding) rather than on/off.
[[nodiscard]] bool is_momentary(ui::ToolbarAction action) noexcept;

/// Runs the action of an item of a `kind` toolbar on the main window: the workspace actions as the
/// in-window toolbar runs them (nothing while a modal dialog is open); the panel actions belong to the
/// panel windows and do nothing here. UI thread.
void dispatch_toolbar_action(ToolbarKind kind, ui::ToolbarAction action, ui::AppWindow& window);

/// The main window's platform toolbar: created active with nothing installed, shared by its creator and
/// the installation task; released at exit. UI thread only.
struct NativeToolbarController {
  bool active = true;
  bool installed = false;
  /// Why the main window could not be shown, for the program's own error.
  std::optional<std::string> pending_error;
};

/// The installation task: nothing when the window is gone or the controller was released; otherwise it
/// tries the platform toolbar (none on this platform) and writes whether one was installed into the
/// window's `native_chrome`. UI thread.
void install_workspace_toolbar(const std::weak_ptr<ui::AppWindow>& window,
                               const std::shared_ptr<NativeToolbarController>& controller);

/// Takes the toolbar down and keeps any later installation from happening.
void release_native_toolbar(NativeToolbarController& controller);

}  // namespace app
