/*
 * Builds the item lists of the three toolbars, turns them into platform toolbar state and keeps
 * that state in step with the main window. `toolbar_items` is the source of what
 * `make_native_toolbar` creates with default state; `refresh_toolbar_items` later fills in
 * enabled, on and tint from the window. The handlers and the installation task share the
 * controller's `installed` value, and a refresh does nothing while it is empty. Colouring the
 * platform window needs no controller.
 */
#include "app/shell/toolbar.hpp"

#include <QQuickWindow>
#include <algorithm>

#include "app/core/handlers.hpp"
#include "ui/app_window.hpp"
#include "ui/menu/toolbar_items.hpp"

namespace app {
namespace {

using ui::ToolbarAction;

constexpr ToolbarItemSpec inspector_items[] = {
    {"quellvista.dock", "Dock inspector", "sidebar.right", "NSRightFacingTriangleTemplate",
     ToolbarAction::DockPanel},
};
// The dock identifier is the same as the inspector's, so an identifier tells items apart only
// within one toolbar; the `ToolbarKind` is needed as well.
constexpr ToolbarItemSpec results_items[] = {
    {"quellvista.hide", "Hide results", "minus", "NSRemoveTemplate", ToolbarAction::HidePanel},
    {"quellvista.dock", "Dock results", "sidebar.right", "NSRightFacingTriangleTemplate",
     ToolbarAction::DockPanel},
};

}  // namespace

std::vector<ToolbarItemSpec> toolbar_items(ToolbarKind kind) {
  // There is no default case; `Workspace`, like a value outside the enum, falls out of the switch
  // to the code below it.
  switch (kind) {
    case ToolbarKind::InspectorPanel:
      return {std::begin(inspector_items), std::end(inspector_items)};
    case ToolbarKind::ResultsPanel:
      return {std::begin(results_items), std::end(results_items)};
    case ToolbarKind::Workspace:
      break;
  }
  // The workspace rows are the in-window toolbar's own.
  std::vector<ToolbarItemSpec> items;
  for (const ui::ToolbarItemRow& row : ui::workspace_toolbar_rows())
    items.push_back({row.identifier, row.label, row.symbol, row.fallback_image, row.action});
  return items;
}

std::string_view toolbar_identifier(ToolbarKind kind) noexcept {
  switch (kind) {
    case ToolbarKind::InspectorPanel:
      return "org.quellvista.inspector";
    case ToolbarKind::ResultsPanel:
      return "org.quellvista.results";
    case ToolbarKind::Workspace:
      break;
  }
  return "org.quellvista.workspace";
}

bool is_momentary(ToolbarAction action) noexcept { return !ui::is_toggle_action(action); }

void dispatch_toolbar_action(ToolbarKind kind, ToolbarAction action, ui::AppWindow& window) {
  // Panel kinds are dropped here even for an action the workspace also has, because the kind is
  // tested and not the action.
  if (kind == ToolbarKind::Workspace) ui::run_toolbar_action(window, action);
}

void install_workspace_toolbar(const std::weak_ptr<ui::AppWindow>& window,
                               const std::shared_ptr<NativeToolbarController>& controller) {
  auto w = window.lock();
  if (!w) return;
  // The window system offers no toolbar in the title bar here, so nothing is installed, whether or not
  // the controller is still active.
  controller->installed.reset();
  if (controller->installed) refresh_toolbar_items(*controller->installed, *w);
  // `installed` was cleared above, so this writes false.
  w->set_native_chrome(controller->installed.has_value());
}

// Emptying `installed` also turns later refreshes into no-ops, and a second release changes
// nothing. The window's `native_chrome` is not touched.
void release_native_toolbar(NativeToolbarController& controller) {
  controller.active = false;
  controller.installed.reset();
}

NativeToolbar make_native_toolbar(ToolbarKind kind) {
  NativeToolbar toolbar{kind, {}};
  for (const ToolbarItemSpec& item : toolbar_items(kind)) {
    NativeToolbarItem made;
    made.identifier = item.identifier;
    made.action = item.action;
    toolbar.items.push_back(made);
  }
  return toolbar;
}

void refresh_toolbar_items(NativeToolbar& toolbar, const ui::AppWindow& window) {
  const auto workspace = ui::workspace_toolbar_rows();
  for (NativeToolbarItem& item : toolbar.items) {
    // Only the workspace items follow the window; the panels' dock and hide items stay as made.
    const bool workspace_item = std::ranges::any_of(
        workspace, [&](const ui::ToolbarItemRow& row) { return row.identifier == item.identifier; });
    if (!workspace_item) continue;
    item.enabled = ui::toolbar_item_enabled(item.action, window);
    item.on = ui::toolbar_toggle_state(item.action, window);
    // Reads the `on` value written just above, so the toggle state must be refreshed before the
    // tint.
    item.tint = item.on ? window.toolbar_on_tint_color() : window.toolbar_accent_color();
  }
}

void refresh_native_toolbar(NativeToolbarController& controller, const ui::AppWindow& window) {
  if (controller.installed) refresh_toolbar_items(*controller.installed, window);
}

void sync_native_appearance(ui::AppWindow& window) {
  if (QQuickWindow* platform = window.window()) platform->setColor(window.window_background());
}

namespace {

// The first row also takes the controller from the wiring handles and accepts a null one; the
// second needs only the window and recolours it, without dispatching a toolbar action.
constexpr HandlerRow toolbar_row_table[] = {
    {"sync_native_toolbar", WiringStep::Appearance,
     with_window<&ui::AppWindow::on_sync_native_toolbar, &WiringHandles::native_toolbar>(
         [](ui::AppWindow& w, const std::shared_ptr<NativeToolbarController>& controller) {
           if (controller) refresh_native_toolbar(*controller, w);
         })},
    {"native_toolbar_action", WiringStep::Appearance,
     with_window<&ui::AppWindow::on_native_toolbar_action>(
         [](ui::AppWindow& w) { sync_native_appearance(w); })},
};

}  // namespace

// The span views a table with static storage, so it stays valid after the call.
std::span<const HandlerRow> toolbar_rows() { return toolbar_row_table; }

}  // namespace app
