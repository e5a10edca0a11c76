#pragma once
// The window's commands as data: one row per node of the main menu tree (the seven menus, their submenus,
// entries and separators), in menu order. The menu bar, the key equivalents, the menu dump and the
// workspace toolbar all read these rows; a row says where the node sits, what it shows, when it is enabled
// or checked and what choosing it does. The rows hold no state: enabled and checked are predicates over the
// window's properties, which ui/menu/menu_commands.hpp turns into live states.

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <cstdint>
#include <span>
#include <string_view>

#include "ui/menu/state_inputs.hpp"

namespace ui {

class AppWindow;

namespace command_kind {
Q_NAMESPACE
QML_NAMED_ELEMENT(CommandKind)
/// What a row is; QML names them `CommandKind.Entry`.
enum class CommandKind : std::uint8_t {
  Menu = 0,         ///< a menu of the bar or a submenu: a title, an enabled state, children
  Entry = 1,        ///< a command entry: chosen, it runs its action
  Separator = 2,    ///< a line between entries
  RecentFiles = 3,  ///< a submenu whose entries are the rows of `recent_files`, one per path
  Popup = 4,        ///< a menu of its own, not on the bar: the image viewport's context menu
};
Q_ENUM_NS(CommandKind)
}  // namespace command_kind
using command_kind::CommandKind;

/// One node of the menu tree.
struct CommandRow {
  std::string_view id{};      ///< unique; a child's id is its parent's id, a dot and its own name
  std::string_view parent{};  ///< the id of the menu that holds it; empty for the seven menus of the bar
  CommandKind kind = CommandKind::Entry;
  std::string_view title{};  ///< shown exactly as written
  /// The key equivalent in portable key-sequence text ("Ctrl+O", "Ctrl+Shift+Z", "F1"); Ctrl stands for
  /// the platform's command key. Empty for none.
  std::string_view keys{};
  bool (*enabled)(const AppWindow&) = nullptr;  ///< null: always enabled
  bool (*checked)(const AppWindow&) = nullptr;  ///< null: never checked
  bool checkable = false;                       ///< shows a check mark while `checked` holds
  void (*run)(AppWindow&) = nullptr;            ///< the action of an entry; null for the other kinds
  /// Keys that another handler answers and the title only shows, in portable key-sequence text; empty for
  /// none. The title then ends in two blanks and the keys as the platform writes them, in parentheses.
  std::string_view title_keys{};
};

/// Every row, parents before their children, each menu's children in menu order.
[[nodiscard]] std::span<const CommandRow> command_rows() noexcept;

/// A text of a row (a title, an identifier, a key) as Qt holds it.
[[nodiscard]] inline QString row_text(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

/// The title a row shows: its `title`, then its `title_keys` as the platform writes them, in parentheses
/// after two blanks: "Cut  (Ctrl+X)" here, "Cut  (⌘X)" on macOS.
[[nodiscard]] QString row_title(const CommandRow& row);

/// The row with `id`, or null.
[[nodiscard]] const CommandRow* find_command_row(std::string_view id) noexcept;

/// Every window property that the rows' `enabled` and `checked` predicates read: a state follows the
/// change signals of these.
[[nodiscard]] std::span<const StateInput> command_state_inputs() noexcept;

/// The built-in lookup tables that Image ▸ Lookup Tables lists, in its order.
[[nodiscard]] std::span<const std::string_view> menu_lut_names() noexcept;

}  // namespace ui
