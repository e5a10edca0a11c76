#include "app/shell/toolbar.hpp"

#include "ui/app_window.hpp"
#include "ui/menu/toolbar_items.hpp"

namespace app {
namespace {

using ui::ToolbarAction;

constexpr ToolbarItemSpec inspector_items[] = {
    {"quellvista.dock", "Dock inspector", "sidebar.right", "NSRightFacingTriangleTemplate",
     ToolbarAction::DockPanel},
};
constexpr ToolbarItemSpec results_items[] = {
    {"quellvista.hide", "Hide results", "minus", "NSRemoveTemplate", ToolbarAction::HidePanel},
    {"quellvista.dock", "Dock results", "sidebar.right", "NSRightFacingTriangleTemplate",
     ToolbarAction::DockPanel},
};

}  // namespace

std::vector<ToolbarItemSpec> toolbar_items(ToolbarKind kind) {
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
  if (kind == ToolbarKind::Workspace) ui::run_toolbar_action(window, action);
}

void install_workspace_toolbar(const std::weak_ptr<ui::AppWindow>& window,
                               const std::shared_ptr<NativeToolbarController>& controller) {
  auto w = window.lock();
  if (!w) return;
  // The window system offers no toolbar in the title bar here, so nothing is installed, whether or not
  // the controller is still active.
  controller->installed = false;
  w->set_native_chrome(controller->installed);
}

void release_native_toolbar(NativeToolbarController& controller) {
  controller.active = false;
  controller.installed = false;
}

}  // namespace app
