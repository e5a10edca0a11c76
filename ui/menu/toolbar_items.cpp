/*
 * Keeps the toolbar's rows and turns window properties into the enabled and on states shown for
 * them. An item works out both states when it is built and again at each change signal listed in
 * toolbar_inputs, and its getters return the stored results. A click goes through
 * run_toolbar_action, which handles the two layout toggles itself and looks the other workspace
 * actions up in the command table. A property newly read by a state function must also join
 * toolbar_inputs, or the items would miss its changes.
 */
#include "ui/menu/toolbar_items.hpp"

#include "ui/app_window.hpp"
#include "ui/menu/command_table.hpp"
#include "ui/window_groups.hpp"

namespace ui {
namespace {

// The icons: rounded squares and rectangles with corner radius 1 (2 for the panel), drawn as outlines.
constexpr std::string_view grid_icon =
    "M4 3h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z"
    "M15 3h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z"
    "M15 14h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z"
    "M4 14h5a1 1 0 0 1 1 1v5a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-5a1 1 0 0 1 1-1z";
// Each path starts just after its top-left corner: from (4, 4), 5 units right and an arc of 1
// reach x = 10, and the way back touches x = 3. The halves so cover x from 3 to 10 and from 14 to
// 21, both with y from 4 to 20.
constexpr std::string_view side_by_side_icon =
    "M4 4h5a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-14a1 1 0 0 1 1-1z"
    "M15 4h5a1 1 0 0 1 1 1v14a1 1 0 0 1-1 1h-5a1 1 0 0 1-1-1v-14a1 1 0 0 1 1-1z";
// A page with a folded top-right corner, a small sun and a mountain line: the tabs' document icon.
constexpr std::string_view file_icon =
    "M14 3 H6 a2 2 0 0 0 -2 2 V19 a2 2 0 0 0 2 2 H18 a2 2 0 0 0 2 -2 V9 Z M14 3 V9 H20 "
    "M9 11 a1 1 0 1 1 -2 0 a1 1 0 1 1 2 0 M7 17 L10 14 L12 16 L14 14 L17 17";
constexpr std::string_view folder_icon = "M6 14L7.5 10H21.5L18.5 20H3V5H9L11 8H19V10";
// Two half arcs of radius 6.5 form the lens around (10.5, 10.5), because an SVG arc whose two ends
// coincide draws nothing.
constexpr std::string_view magnifier_icon = "M17 10.5a6.5 6.5 0 1 1-13 0a6.5 6.5 0 1 1 13 0zM16 16L21 21";
constexpr std::string_view panel_icon =
    "M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2h-14a2 2 0 0 1-2-2v-14a2 2 0 0 1 2-2zM15 3V21";

// ToolbarItem keeps a reference into this array, which lives as long as the program. The two
// layout toggles have no command since run_toolbar_action returns before the lookup for them; the
// inspector toggle does need its entry.
constexpr ToolbarItemRow toolbar_rows[] = {
    {"quellvista.grid", "Tile overview", "Tile overview", "square.grid.2x2", "NSIconViewTemplate",
     ToolbarAction::ToggleGrid, "", grid_icon, 2.0, "tile_overview_button"},
    {"quellvista.side-by-side", "Side by side", "Side by side", "rectangle.split.2x1", "NSColumnViewTemplate",
     ToolbarAction::ToggleSideBySide, "", side_by_side_icon, 2.0, "side_by_side_button"},
    {"quellvista.file", "Open file", "Open file", "photo", "NSMultipleDocuments", ToolbarAction::OpenFile,
     "file.open", file_icon, 1.8, "open_file_button"},
    {"quellvista.folder", "Open folder", "Open folder", "folder", "NSFolder", ToolbarAction::OpenFolder,
     "file.open_folder", folder_icon, 1.8, "open_folder_button"},
    {"quellvista.commands", "Find command", "Find command (Ctrl/⌘ Shift P)", "magnifyingglass",
     "NSSmartBadgeTemplate", ToolbarAction::FindCommand, "edit.find_command", magnifier_icon, 1.8,
     "find_command_button"},
    {"quellvista.inspector", "Show or hide inspector", "Show or hide inspector", "sidebar.right",
     "NSRightFacingTriangleTemplate", ToolbarAction::ToggleInspector, "view.inspector", panel_icon, 1.8,
     "inspector_toggle_button"},
};

const StateInput toolbar_inputs[] = {QV_STATE_INPUT(multi_image_active), QV_STATE_INPUT(inspector_visible),
                                     QV_STATE_INPUT(workspace_layout), QV_STATE_INPUT(tab_titles)};

const ToolbarItemRow* row_of(ToolbarAction action) {
  for (const ToolbarItemRow& row : toolbar_rows)
    if (row.action == action) return &row;
  return nullptr;
}

}  // namespace

std::span<const ToolbarItemRow> workspace_toolbar_rows() noexcept { return toolbar_rows; }

std::span<const StateInput> toolbar_state_inputs() noexcept { return toolbar_inputs; }

bool is_toggle_action(ToolbarAction action) noexcept {
  return action == ToolbarAction::ToggleGrid || action == ToolbarAction::ToggleSideBySide ||
         action == ToolbarAction::ToggleInspector;
}

// A layout counts as shown only while multi_image_active is true, so a layout code of Tiles
// without it leaves the tile toggle off.
bool toolbar_toggle_state(ToolbarAction action, const AppWindow& w) {
  const bool multi = w.multi_image_active(), inspector = w.inspector_visible();
  const int layout = w.workspace_layout();
  switch (action) {
    case ToolbarAction::ToggleInspector:
      return inspector;
    case ToolbarAction::ToggleSideBySide:
      return multi && layout == int(WorkspaceLayout::SideBySide);
    case ToolbarAction::ToggleGrid:
      return multi && layout == int(WorkspaceLayout::Tiles);
    default:
      return false;
  }
}

bool toolbar_item_enabled(ToolbarAction action, const AppWindow& w) {
  const bool several = w.tab_titles().size() >= 2, multi = w.multi_image_active();
  if (action == ToolbarAction::ToggleGrid || action == ToolbarAction::ToggleSideBySide)
    return several || multi;
  return true;
}

// Tests the modal state but not toolbar_item_enabled; ToolbarItem::click checks the enabled state
// before it calls this.
void run_toolbar_action(AppWindow& w, ToolbarAction action) {
  if (w.modal_open()) return;
  switch (action) {
    case ToolbarAction::ToggleGrid:
      w.toggle_tile_overview();
      return;
    case ToolbarAction::ToggleSideBySide:
      w.set_workspace_layout(
          int(toolbar_toggle_state(action, w) ? WorkspaceLayout::SingleImage : WorkspaceLayout::SideBySide));
      return;
    case ToolbarAction::DockPanel:
    case ToolbarAction::HidePanel:
      return;
    default:
      break;
  }
  // The same action as the menu entry, whether or not the menu entry is enabled now.
  if (const ToolbarItemRow* row = row_of(action))
    if (const CommandRow* command = find_command_row(row->command); command && command->run) command->run(w);
}

// The first refresh replaces the default states before anything can connect to this item. Passing
// this as the context ends the connections with the item; the window is held by reference and must
// outlive it.
ToolbarItem::ToolbarItem(AppWindow& window, const ToolbarItemRow& row) : window_(window), row_(row) {
  refresh();
  follow_state_inputs(window_, toolbar_state_inputs(), this, [this] { refresh(); });
}

void ToolbarItem::refresh() {
  const bool enabled = toolbar_item_enabled(row_.action, window_),
             on = toolbar_toggle_state(row_.action, window_);
  const bool enabled_changed = enabled != enabled_, on_changed = on != on_;
  // Both fields are stored before either signal goes out, so a slot that reads the two sees a
  // matching pair.
  enabled_ = enabled;
  on_ = on;
  if (enabled_changed) Q_EMIT this->enabled_changed();
  if (on_changed) Q_EMIT this->on_changed();
}

QString ToolbarItem::identifier() const { return row_text(row_.identifier); }
QString ToolbarItem::label() const { return row_text(row_.label); }
QString ToolbarItem::tooltip() const { return row_text(row_.tooltip); }
QString ToolbarItem::icon() const { return row_text(row_.icon); }
QString ToolbarItem::button_name() const { return row_text(row_.button_name); }

void ToolbarItem::click() {
  if (enabled()) run_toolbar_action(window_, row_.action);
}

// The caller owns the items. Each sits behind a pointer since a QObject can be neither copied nor
// moved, and the connections hold its address.
std::vector<std::unique_ptr<ToolbarItem>> make_toolbar_items(AppWindow& window) {
  std::vector<std::unique_ptr<ToolbarItem>> items;
  for (const ToolbarItemRow& row : toolbar_rows) items.push_back(std::make_unique<ToolbarItem>(window, row));
  return items;
}

}  // namespace ui
