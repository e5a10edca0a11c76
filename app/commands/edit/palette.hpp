#pragma once
// The command finder: its fixed table of commands, the word-substring match of a query, and the handlers
// that open it, follow the query and run the chosen row. The finder's rows that are menu commands run the
// menu's own action (ui/menu/command_table.hpp); the others name the window state they change. UI thread.

#include <QString>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// One command of the finder.
struct PaletteCommand {
  std::string_view title;     ///< the row's text, shown exactly
  std::string_view keywords;  ///< space-separated search words besides the title
  /// The id of the menu row whose action this command runs; empty when `run` is the action.
  std::string_view menu_row;
  void (*run)(ui::AppWindow&) = nullptr;  ///< the action of a command that is no menu entry
};

/// The finder's 43 commands, in list order.
[[nodiscard]] std::span<const PaletteCommand> palette_commands() noexcept;

/// `text` lower-cased by the full Unicode rules, with a capital sigma that ends a word becoming the final
/// sigma.
[[nodiscard]] QString full_lower_case(const QString& text);

/// The words of `query`: the pieces between Unicode space characters, empty pieces dropped, each
/// lower-cased with `full_lower_case`.
[[nodiscard]] std::vector<QString> query_words(const QString& query);

/// The indices of the commands whose lower-cased title, one space and keywords contain every word of
/// `query` as a substring, ascending; every index for a query without words.
[[nodiscard]] std::vector<std::size_t> match_palette_commands(const QString& query);

/// Publishes the titles of the commands matching `command_query` in `command_matches` and selects the
/// first row.
void filter_command_palette(ui::AppWindow& window);

/// Opens the finder with an empty query and every command listed; nothing while a modal dialog is open.
void show_command_palette(ui::AppWindow& window);

/// Runs the command at `index` of the list as the current query shows it: the finder closes first, then
/// the command's action runs. An index below 0 or past the matches does nothing and the finder stays.
void run_palette_command(ui::AppWindow& window, int index);

/// The handler rows of the finder's three callbacks.
[[nodiscard]] std::span<const HandlerRow> palette_command_rows();

}  // namespace app
