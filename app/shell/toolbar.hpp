#pragma once
// The toolbar layer: the items of the three toolbars the program knows (the main window's workspace
// toolbar and the two detached panel windows' toolbars), their identifiers and button kinds, the one
// dispatch of their actions, the controller that installs the platform toolbar of the main window and
// takes it down at exit, and the two handlers that keep the platform's toolbar and window chrome in step
// with the window (`sync_native_toolbar`, `native_toolbar_action`). Linux has no platform toolbar in the
// window's title bar: the installation finds none, `native_chrome` stays false and the window shows its
// in-window toolbar, which draws the same workspace rows from the window's own properties
// (ui/menu/toolbar_items.hpp); the refresh then has nothing to bring up to date, while the chrome handler
// still colours the platform window.

#include <QColor>
#include <memory>
#include <optional>
#include <span>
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

/// What a platform toolbar item shows: whether it can be clicked, whether its toggle is on, and the tint
/// of its symbol.
struct NativeToolbarItem {
  std::string_view identifier;
  ui::ToolbarAction action = ui::ToolbarAction::OpenFile;
  bool enabled = true;
  bool on = false;
  QColor tint;
};

/// A toolbar installed in a window's title bar, as the platform layer hands its items over to be kept up
/// to date.
struct NativeToolbar {
  ToolbarKind kind = ToolbarKind::Workspace;
  std::vector<NativeToolbarItem> items;
};

/// The items of a `kind` toolbar as they are made: enabled, off, no tint yet.
[[nodiscard]] NativeToolbar make_native_toolbar(ToolbarKind kind);

/// Brings the workspace items of `toolbar` up to date with the window: the two layout toggles are enabled
/// with two documents or while a multi-image layout is shown; each toggle is on as the window shows it;
/// the tint is `toolbar_on_tint_color` while on, else `toolbar_accent_color`. Other items are left as
/// made. UI thread.
void refresh_toolbar_items(NativeToolbar& toolbar, const ui::AppWindow& window);

/// The main window's platform toolbar: created active with nothing installed, shared by its creator, the
/// installation task and the refresh handler; released at exit. UI thread only.
struct NativeToolbarController {
  bool active = true;
  std::optional<NativeToolbar> installed;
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

/// `sync_native_toolbar`: refreshes the installed toolbar's items, if one is installed. UI thread.
void refresh_native_toolbar(NativeToolbarController& controller, const ui::AppWindow& window);

/// `native_toolbar_action`: the platform window takes the theme's `window_background` as its own
/// background, so that no other colour shows while the window is resized or before its body is drawn.
/// Nothing before the platform window exists. The appearance choice reaches the body through the theme;
/// this Qt offers no appearance of its own for the platform window. UI thread.
void sync_native_appearance(ui::AppWindow& window);

struct HandlerRow;
/// The handler rows of `sync_native_toolbar` and `native_toolbar_action`.
[[nodiscard]] std::span<const HandlerRow> toolbar_rows();

}  // namespace app
