/*
 * Checks the command finder on three levels: the pure matching and lower-casing functions, the
 * table of commands, and the handlers acting on a window. A query is lower-cased and split into
 * words, the words select indices into palette_commands(), and a row number sent by the window
 * counts within that filtered list. The PaletteWindow fixture replaces the application's callbacks
 * with recorders, so a test sees which action a row reaches without its work being done. Opening
 * the finder, setting its query and running a row must come in that order, because the query
 * decides what a row number means.
 */
#include "app/commands/edit/palette.hpp"

#include <gtest/gtest.h>

#include <QStringList>
#include <string>
#include <vector>

#include "app/core/handlers.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ui/codes.hpp"
#include "ui/menu/command_table.hpp"

namespace app {
namespace {

using testing::CommandWindow;

// Keeps the order of the indices, so comparing the resulting lists checks the order of the matches
// as well as which commands matched.
QStringList titles_of(const std::vector<std::size_t>& indices) {
  QStringList titles;
  for (const std::size_t i : indices) titles << ui::row_text(palette_commands()[i].title);
  return titles;
}

QStringList matches(const QString& query) { return titles_of(match_palette_commands(query)); }

TEST(PaletteMatch, WorkedExamples) {
  // The same two rows are expected for both spellings, as case plays no part in matching.
  const QStringList roi = {"ROI Manager", "Add selection to ROI Manager"};
  EXPECT_EQ(matches("roi"), roi);
  EXPECT_EQ(matches("ROI"), roi);
  // Query words may be partial and in any order: "mask sel" and "sel mask" both find "Create mask
  // from selection".
  EXPECT_EQ(matches("mask sel"), QStringList{"Create mask from selection"});
  EXPECT_EQ(matches("sel mask"), QStringList{"Create mask from selection"});
  // Neither "cells" nor "count" occurs in the title "Analyze Particles…", so this row can only be
  // found through its keywords.
  EXPECT_EQ(matches("CELLS COUNT"), QStringList{"Analyze Particles…"});
  EXPECT_EQ(matches("count cells"), QStringList{"Analyze Particles…"});
  // Hits in a title get no precedence over hits in keywords: "Preferences…" does not contain
  // "image" in its title, yet it comes before "Open image…". The results stay in table order.
  const QStringList image = matches("image");
  EXPECT_EQ(image, (QStringList{"Preferences…", "Side by side", "Tile open images", "Single image",
                                "Open image…", "New image…", "Save image as…", "Image properties…",
                                "Select all", "Resize image…"}));
  // A word that matches nothing gives an empty list, unlike a blank query, which lists the whole
  // table.
  EXPECT_TRUE(matches("zzzz").isEmpty());
  // A word matches inside longer words too: every command with "sel" in its title or keywords.
  EXPECT_EQ(matches("sel"),
            (QStringList{"Measure selection", "ROI Manager", "Add selection to ROI Manager",
                         "Create mask from selection", "Crop to selection", "Deselect", "Restore selection",
                         "Inverse selection", "Enlarge / shrink selection…", "Make selection band…",
                         "Transform selection…", "Select all"}));
}

TEST(PaletteMatch, QueriesWithoutWordsListEveryCommandInTableOrder) {
  // The count is fixed here on purpose as a guard. A new command also shifts the row numbers in
  // EachCommandReachesItsAction, where 43, 29 and 40 are written out.
  ASSERT_EQ(palette_commands().size(), 43u);
  std::vector<std::size_t> all(43);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  // An empty string, ASCII white space and wider Unicode spaces all yield no words, so there is no
  // condition that could exclude a command.
  for (const QString& blank :
       {QString(), QString("   "), QString("\t\n\r\v\f"), QString::fromUtf16(u"\u3000\u00a0\u2028")})
    EXPECT_EQ(match_palette_commands(blank), all) << blank.toStdString();
  EXPECT_EQ(palette_commands().front().title, "Preferences…");
  EXPECT_EQ(palette_commands().back().title, "Redo");
}

// Words split at every Unicode space, not only at the ASCII ones; other characters stay inside a word.
TEST(PaletteMatch, WordsSplitAtUnicodeSpaces) {
  // Each pass puts one space character between two words. The failure message prints its code as a
  // number, since the character itself would be invisible.
  for (const char16_t space : {u'\u0085', u'\u00a0', u'\u1680', u'\u2000', u'\u2005', u'\u200a', u'\u2028',
                               u'\u2029', u'\u202f', u'\u205f', u'\u3000'}) {
    // If the space did not split the query, it would be one long word and match nothing, as the
    // zero-width case below does.
    const QString query = QStringLiteral("sel") + QChar(space) + QStringLiteral("mask");
    EXPECT_EQ(matches(query), QStringList{"Create mask from selection"}) << int(space);
  }
  // A zero-width space is no separator: "sel\u200bmask" is one word that no command holds.
  EXPECT_TRUE(matches(QString::fromUtf16(u"sel\u200bmask")).isEmpty());
  // Leading and trailing spaces produce no empty words, and the words come out already
  // lower-cased.
  EXPECT_EQ(query_words(QString::fromUtf16(u"  Gauss\u3000BLUR  ")), (std::vector<QString>{"gauss", "blur"}));
}

// Lower-casing one character at a time is not enough here: the form of a sigma depends on its
// neighbours, and one character may become two.
TEST(PaletteMatch, FullUnicodeLowerCasing) {
  // A capital sigma ends a word as the final form and stays medial inside one.
  EXPECT_EQ(full_lower_case(QString::fromUtf16(u"ΟΔΟΣ")), QString::fromUtf16(u"οδος"));
  // The sigma that begins each word is medial and the one that ends it is final. The full stop
  // after the last word is no letter, so it does not keep that sigma medial.
  EXPECT_EQ(full_lower_case(QString::fromUtf16(u"ΣΑΣ ΣΟΦΟΣ.")), QString::fromUtf16(u"σας σοφος."));
  // A sigma standing alone follows no letter, so it does not count as the end of a word.
  EXPECT_EQ(full_lower_case(QString::fromUtf16(u"Σ")), QString::fromUtf16(u"σ"));
  // Capital I with a dot becomes two characters: i and the combining dot.
  EXPECT_EQ(full_lower_case(QString::fromUtf16(u"İ")), QString::fromUtf16(u"i\u0307"));
  EXPECT_EQ(full_lower_case(QStringLiteral("Gaussian Blur…")), QStringLiteral("gaussian blur…"));
  // query_words applies the same rules to each word: the first word ends in a final sigma, while
  // the second begins with a medial one.
  EXPECT_EQ(query_words(QString::fromUtf16(u"ΟΔΟΣ ΣΑ")),
            (std::vector<QString>{QString::fromUtf16(u"οδος"), QString::fromUtf16(u"σα")}));
}

// Each command that is a menu entry names an entry of the menu's table that has an action.
TEST(PaletteCommands, MenuCommandsNameMenuEntries) {
  for (const PaletteCommand& command : palette_commands()) {
    // A command acts in one of two ways, through its own run function or through a named menu row.
    // One with a run function must leave menu_row empty, so that there is no doubt which applies.
    if (command.run) {
      EXPECT_TRUE(command.menu_row.empty()) << command.title;
      continue;
    }
    // The lookup is by name, so renaming a menu row without changing the command shows up here. A
    // null result ends the test, because the row is dereferenced next.
    const ui::CommandRow* row = ui::find_command_row(command.menu_row);
    ASSERT_NE(row, nullptr) << command.title << " names " << command.menu_row;
    EXPECT_EQ(row->kind, ui::CommandKind::Entry) << command.title;
    EXPECT_NE(row->run, nullptr) << command.title;
  }
}

// Collects in calls_ the name of each recorded callback, followed by its argument if it has one.
// The finder's own handlers are not connected in SetUp; tests call them directly, except the one
// that connects palette_command_rows() itself.
class PaletteWindow : public CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    ui::AppWindow& w = *window_;
    const auto record = [this](std::string text) { calls_.push_back(std::move(text)); };
// Both macros build the setter's name and the recorded text from the same token, so the two cannot
// drift apart. Arguments pass through int and are recorded as decimal numbers, which is how the
// expected list writes them.
#define QV_RECORD(name) w.on_##name([record] { record(#name); })
#define QV_RECORD_ARG(name, type) \
  w.on_##name([record](type v) { record(#name " " + std::to_string(int(v))); })
    QV_RECORD(show_preferences);
    QV_RECORD(show_about);
    QV_RECORD(show_xz_view);
    QV_RECORD(show_orthogonal_view);
    QV_RECORD(show_image_info);
    QV_RECORD(open_file);
    QV_RECORD(save_as_tiff);
    QV_RECORD(show_analyze_particles);
    QV_RECORD(measure);
    QV_RECORD(add_roi);
    QV_RECORD(create_mask);
    QV_RECORD(crop_image);
    QV_RECORD(select_none);
    QV_RECORD(select_all);
    QV_RECORD(undo);
    QV_RECORD(redo);
    QV_RECORD_ARG(open_help, quint8);
    QV_RECORD_ARG(set_workspace_layout, int);
    QV_RECORD_ARG(open_parameter_dialog, quint8);
    QV_RECORD_ARG(set_inspector_tab, int);
    QV_RECORD_ARG(run_selection_command, quint8);
    QV_RECORD_ARG(open_process_dialog, quint8);
    QV_RECORD_ARG(run_process_operation, quint8);
#undef QV_RECORD
#undef QV_RECORD_ARG
  }
  std::vector<std::string> calls_;
};

// The action of every row, in table order, as the callback (and argument) it reaches, or the window state
// it sets.
TEST_F(PaletteWindow, EachCommandReachesItsAction) {
  using ui::ParamDialogKind, ui::ProcessOperation, ui::SelectionOperation;
  const auto code = [](auto c) { return std::to_string(int(c)); };
  // The position in this list is the row in palette_commands(). An empty string stands for a row
  // that reaches no recorded callback, which is the case for rows 29 and 40.
  const std::vector<std::string> expected = {
      "show_preferences",
      "open_help 0",
      "open_help 1",
      "open_help 2",
      "show_about",
      "show_xz_view",
      "show_orthogonal_view",
      "set_workspace_layout 1",
      "set_workspace_layout 2",
      "show_image_info",
      "set_workspace_layout 0",
      "open_file",
      "open_parameter_dialog " + code(ParamDialogKind::NewImage),
      "save_as_tiff",
      "open_parameter_dialog " + code(ParamDialogKind::Calibration),
      "set_inspector_tab 1",
      "set_inspector_tab 2",
      "show_analyze_particles",
      "measure",
      "set_inspector_tab 3",
      "add_roi",
      "create_mask",
      "crop_image",
      "select_none",
      "run_selection_command " + code(SelectionOperation::RestoreSelection),
      "run_selection_command " + code(SelectionOperation::MakeInverse),
      "run_selection_command " + code(SelectionOperation::EnlargeShrink),
      "run_selection_command " + code(SelectionOperation::MakeBand),
      "run_selection_command " + code(SelectionOperation::TransformSelection),
      "",  // the Wand tool: window state only
      "select_all",
      "open_process_dialog " + code(ProcessOperation::GaussianBlur),
      "open_process_dialog " + code(ProcessOperation::Median),
      "open_process_dialog " + code(ProcessOperation::Add),
      "open_process_dialog " + code(ProcessOperation::Multiply),
      "run_process_operation " + code(ProcessOperation::Invert),
      "run_process_operation " + code(ProcessOperation::Sharpen),
      "open_parameter_dialog " + code(ParamDialogKind::Convolve),
      "open_parameter_dialog " + code(ParamDialogKind::Scale),
      "open_parameter_dialog " + code(ParamDialogKind::ScaleBar),
      "",  // the results panel: window state only
      "undo",
      "redo",
  };
  // Must hold before the loop, which indexes this list with 0 to 42.
  ASSERT_EQ(expected.size(), 43u);
  ui::AppWindow& w = *window_;
  for (int i = 0; i < 43; ++i) {
    SCOPED_TRACE(ui::row_text(palette_commands()[std::size_t(i)].title).toStdString());
    // Every pass starts from the same state, so nothing left by the previous row can satisfy a
    // check. Tab 4 is chosen to differ from tab 0, which the Wand row must set.
    w.set_inspector_visible(false);
    w.write_inspector_tab(4);
    w.set_results_visible(false);
    w.set_current_tool(int(ui::Tool::Select));
    // Opening clears the query, so row i of the shown list is row i of the table.
    show_command_palette(w);
    ASSERT_TRUE(w.command_palette_visible());
    calls_.clear();
    run_palette_command(w, i);
    EXPECT_FALSE(w.command_palette_visible());
    if (expected[std::size_t(i)].empty())
      EXPECT_TRUE(calls_.empty());
    else
      EXPECT_EQ(calls_, std::vector<std::string>{expected[std::size_t(i)]});
    // The inspector rows show the inspector before they pick its tab.
    const bool inspector_row = expected[std::size_t(i)].starts_with("set_inspector_tab") || i == 29;
    EXPECT_EQ(w.inspector_visible(), inspector_row);
    EXPECT_EQ(w.results_visible(), i == 40);
    EXPECT_EQ(w.current_tool(), i == 29 ? int(ui::Tool::Wand) : int(ui::Tool::Select));
    // The Wand row writes the tab itself and does not go through the recorded set_inspector_tab
    // callback, so the result is read from the window: 0 in place of 4.
    if (i == 29) {
      EXPECT_EQ(w.inspector_tab(), 0);
    }
  }
}

TEST_F(PaletteWindow, RunsTheRowOfTheShownListAndRefusesIndicesOutsideIt) {
  ui::AppWindow& w = *window_;
  // "roi" leaves two rows, so only 0 and 1 are valid. Index 2 exists in the full table but not in
  // the shown list, which shows that the bound is taken from the filtered list.
  for (const int index : {-1, -7, 2, 43}) {
    show_command_palette(w);
    w.set_command_query("roi");
    run_palette_command(w, index);
    EXPECT_TRUE(w.command_palette_visible()) << index;
    EXPECT_TRUE(calls_.empty()) << index;
  }
  // The last refused index left the finder open with the query "roi", so this call continues from
  // there.
  run_palette_command(w, 1);  // "Add selection to ROI Manager"
  EXPECT_FALSE(w.command_palette_visible());
  EXPECT_EQ(calls_, std::vector<std::string>{"add_roi"});
  // No match at all: row 0, which Return sends, does not exist.
  calls_.clear();
  show_command_palette(w);
  w.set_command_query("zzzz");
  run_palette_command(w, 0);
  EXPECT_TRUE(w.command_palette_visible());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PaletteWindow, OpeningStartsEmptyAndFollowsTheQuery) {
  ui::AppWindow& w = *window_;
  WiringHandles handles;
  handles.window = window_;
  for (const HandlerRow& connector : palette_command_rows()) connector.connect(w, handles);

  // Values left from an earlier use, which opening must replace with an empty query and row 0.
  w.set_command_query("stale");
  w.set_command_selected(5);
  w.show_command_palette();
  EXPECT_TRUE(w.command_palette_visible());
  EXPECT_EQ(w.command_query(), QString());
  EXPECT_EQ(w.command_matches().size(), 43);
  EXPECT_EQ(w.command_matches().front(), "Preferences…");
  EXPECT_EQ(w.command_selected(), 0);

  // Every edit of the query re-filters through the change callback and selects the first row again.
  w.set_command_selected(1);
  w.set_command_query("roi");
  EXPECT_EQ(w.command_matches(), (QStringList{"ROI Manager", "Add selection to ROI Manager"}));
  EXPECT_EQ(w.command_selected(), 0);
  w.set_command_query("zzzz");
  EXPECT_TRUE(w.command_matches().isEmpty());

  // Opening again while the finder (a modal dialog) is shown changes nothing.
  w.show_command_palette();
  // A real second opening would have emptied the query, so the surviving text shows that the call
  // returned early.
  EXPECT_EQ(w.command_query(), "zzzz");

  // The window's run callback reaches the handler: the first match of "gauss" opens its dialog.
  w.set_command_query("gauss");
  w.run_palette_command(0);
  EXPECT_FALSE(w.command_palette_visible());
  EXPECT_EQ(calls_, std::vector<std::string>{"open_process_dialog " +
                                             std::to_string(int(ui::ProcessOperation::GaussianBlur))});
}

TEST_F(PaletteWindow, DoesNotOpenOverAModalDialog) {
  ui::AppWindow& w = *window_;
  w.set_question_visible(true);
  // The premise of the test: a visible question counts as a modal dialog.
  ASSERT_TRUE(w.modal_open());
  w.set_command_query("kept");
  show_command_palette(w);
  EXPECT_FALSE(w.command_palette_visible());
  // The refusal comes before the query is reset, so text entered earlier stays.
  EXPECT_EQ(w.command_query(), "kept");
}

}  // namespace
}  // namespace app
