// The inspector's Tool tab offscreen, docked and detached: the rows each tool and selection shows (on screen:
// visible, inside the tab and painted), the head's texts, what its controls write and raise, and
// screenshots per tool in both colour schemes.
#include <gtest/gtest.h>

#include <QMetaObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/inspector_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"
#include "ui/tool_texts.hpp"

namespace ui {
namespace {

using testing::Raised;
using testing::Shown;

// The entries are in the column's top-to-bottom order: the row test walks this list and needs each
// shown row to start lower than the one before it. A new row has to be added here at its place in
// the column, since a name that only a case lists is not looked up by that test.
const char* const tool_rows[] = {
    "mode_row", "line_width_row",        "selection_separator",   "selection_header", "coordinates_row",
    "wand_row", "selection_message_row", "selection_actions_row", "presets_row"};

// What the window holds for one case of the table.
struct ToolCase {
  // Goes into failure messages and into the screenshot file names, so it has to be unique among
  // the cases and fit for a file name; two equal labels would overwrite each other's pictures.
  const char* label;
  Tool tool;
  int kind;  // selection_kind: 0 none or no coordinates, 1 box, 2 line
  bool has_selection;
  bool area;
  // UTF-8 text, with an empty string for no message; the cases that leave it empty also leave
  // selection_message_row out of their rows.
  const char* message;
  bool presets;
  std::vector<const char*> rows;  // the rows shown, in column order
};

// Writes the false and empty values too, because several tests apply one case after another to the
// same window and a skipped value would leave the previous case's rows standing. It does not touch
// the selection mode, the threshold settings or the floating pixels, so what a test sets there
// outlives the next call.
void apply(AppWindow& w, const ToolCase& c) {
  w.set_current_tool(int(c.tool));
  w.set_has_selection(c.has_selection);
  w.set_selection_editor_layout(c.kind);
  w.set_selection_is_area(c.area);
  // Only kind 2 gets the line's name. The polygon case has kind 0 and so carries "Rectangle" as
  // well.
  w.set_selection_kind_name(c.kind == 2 ? QStringLiteral("Straight Line") : QStringLiteral("Rectangle"));
  // The same small square serves every case with a selection. What counts is whether the path is
  // empty: with has_selection still true, clearing it later turns the header into "Empty region".
  w.set_selection_outline_path(c.has_selection ? QStringLiteral("M 1 1 h 4 v 4 h -4 Z ") : QString());
  w.set_selection_editor_message(QString::fromUtf8(c.message));
  // Two names are needed because the controls test picks index 1, which can be told apart from a
  // default of 0.
  w.set_preset_names(c.presets ? QStringList{QStringLiteral("Blur 2"), QStringLiteral("Invert")}
                               : QStringList{});
  // The typing test builds on this value: the key 1 typed after "10" has to give "101".
  w.set_selection_x_text(QStringLiteral("10"));
  w.set_selection_y_text(QStringLiteral("20"));
  w.set_selection_width_text(QStringLiteral("30"));
  w.set_selection_height_text(QStringLiteral("40"));
}

// Tests pick cases by position, [2] for the line and [4] for the wand, so new cases belong at the
// end. The table is built on the first call and shared by reference afterwards.
const std::vector<ToolCase>& tool_cases() {
  static const std::vector<ToolCase> cases = {
      {"select_empty", Tool::Select, 0, false, false, "", false, {"mode_row"}},
      {"pan", Tool::Pan, 0, false, false, "", false, {}},
      {"line",
       Tool::Line,
       2,
       true,
       false,
       "",
       false,
       {"line_width_row", "selection_separator", "selection_header", "coordinates_row",
        "selection_actions_row"}},
      {"polygon",
       Tool::Polygon,
       0,
       true,
       true,
       "",
       false,
       {"mode_row", "selection_separator", "selection_header", "selection_actions_row"}},
      {"wand",
       Tool::Wand,
       1,
       true,
       true,
       "Enter a numeric tolerance.",
       true,
       {"mode_row", "selection_separator", "selection_header", "coordinates_row", "wand_row",
        "selection_message_row", "selection_actions_row", "presets_row"}},
      {"point", Tool::Point, 0, false, false, "", true, {"presets_row"}},
  };
  return cases;
}

// The docked Tool tab in the main window.
// Tall enough that the wand's column fits without scrolling.
struct ToolTab : Shown {
  // Grows for the whole life of the tab and is not cleared between steps, so counts taken from it
  // through raised() are running totals.
  std::vector<Raised> log;
  ToolTab() : Shown(QSize(1250, 1300)) {
    // Without an app there is nothing to fill in; each test asserts root before it uses the
    // window.
    if (!app) return;
    testing::record_all(*app, log);
    app->set_window_title(QStringLiteral("cells.tif"));
    app->set_tab_titles({QStringLiteral("cells.tif")});
    app->set_inspector_available(true);
    app->set_image_width(64);
    app->set_image_height(48);
    // Waits longer than the dock's 160 ms slide, so that positions are read with the dock at rest.
    settle(260);
  }
  // On screen: visible, of some size, inside the tab's width and above the dock's bottom, and painted
  // (some pixel of it differs from the tab's background).
  ::testing::AssertionResult on_screen(const char* name) const {
    QQuickItem* row = find(name);
    if (!row || !row->isVisible()) return ::testing::AssertionFailure() << name << " is not shown";
    // Both the row and the two regions are taken in scene coordinates, so that they can be
    // compared although they have different parents.
    const QRectF r(row->mapToScene(QPointF(0, 0)), QSizeF(row->width(), row->height()));
    const QRectF tab = scene_rect("tool_settings");
    const QRectF dock = scene_rect("inspector_dock");
    if (r.width() <= 0 || r.height() <= 0) return ::testing::AssertionFailure() << name << " has no size";
    // Half a pixel of slack at the sides absorbs fractional layout positions. Vertically only the
    // row's top is tested: a row that starts at 700 with the dock ending at 740 passes even if it
    // is 60 high.
    if (r.left() < tab.left() - 0.5 || r.right() > tab.right() + 0.5 || r.top() >= dock.bottom())
      return ::testing::AssertionFailure() << name << " lies outside the tab";
    const QImage shot = app->window()->grabWindow();
    // Two pixels left of the tab no row can cover the sample, since rows were just checked to lie
    // inside the tab. Scene units index the picture directly, which takes a device pixel ratio of
    // 1.
    const QColor background = shot.pixelColor(int(tab.left()) - 2, int(r.top()));
    for (int y = int(r.top()); y < int(r.bottom()); ++y)
      for (int x = int(r.left()); x < int(r.right()); ++x)
        if (shot.pixelColor(x, y) != background) return ::testing::AssertionSuccess();
    // Reached only when every pixel of the row equals the background, as with an item that is
    // visible and has a size but draws nothing.
    return ::testing::AssertionFailure() << name << " paints nothing";
  }
  // Returns copies in the order they were raised, so the size is the number of calls so far and
  // [0] is the first one.
  std::vector<Raised> raised(const std::string& name) const {
    std::vector<Raised> out;
    for (const Raised& r : log)
      if (r.name == name) out.push_back(r);
    return out;
  }
};

TEST(QmlToolTab, EachToolAndSelectionShowsItsRowsInOrder) {
  ToolTab t;
  ASSERT_TRUE(t.root);
  // One window goes through all the cases, so the changes between them are tested too: the wand's
  // rows have to disappear again when the point case follows.
  for (const ToolCase& c : tool_cases()) {
    apply(*t.app, c);
    t.settle();
    // Starts above the scene's top edge, so a first row at 0 still counts as in order.
    double last_top = -1;
    for (const char* row : tool_rows) {
      // The std::string makes this a comparison of text; two const char* would be compared by
      // address.
      const bool wanted = std::find_if(c.rows.begin(), c.rows.end(),
                                       [&](const char* r) { return std::string(r) == row; }) != c.rows.end();
      if (!wanted) {
        EXPECT_FALSE(t.present(row)) << c.label << ": " << row;
        // An absent row leaves last_top alone, so the next shown row is measured against the last
        // one that was really there.
        continue;
      }
      EXPECT_TRUE(t.on_screen(row)) << c.label;
      const double top = t.scene_rect(row).top();
      EXPECT_GT(top, last_top) << c.label << ": " << row << " out of order";
      last_top = top;
    }
    EXPECT_EQ(t.prop("tool_name", "text").toString(), ToolTexts::name(int(c.tool))) << c.label;
    // The head is expected in every case, even for the pan tool, whose list of rows is empty.
    EXPECT_TRUE(t.on_screen("tool_name"));
    EXPECT_TRUE(t.on_screen("tool_hint"));
  }
}

TEST(QmlToolTab, TextsFollowToolSelectionAndThreshold) {
  ToolTab t;
  ASSERT_TRUE(t.root);
  apply(*t.app, tool_cases()[4]);  // the wand with a box selection
  t.settle();
  EXPECT_EQ(t.prop("tool_hint", "text").toString(),
            QStringLiteral("Click a pixel to select connected, similar intensities."));
  EXPECT_EQ(t.prop("selection_header_title", "text").toString(), QStringLiteral("Selected region"));
  EXPECT_EQ(t.prop("selection_header_subtitle", "text").toString(), QStringLiteral("Pixels"));
  EXPECT_EQ(t.prop("wand_mode_line", "text").toString(),
            QStringLiteral("Match clicked intensity ± tolerance"));
  EXPECT_TRUE(t.prop("wand_tolerance_field", "enabled").toBool());
  // Cannot be ticked until a threshold overlay exists; the hint checked next is shown in that
  // state and goes once the overlay is set.
  EXPECT_FALSE(t.prop("wand_threshold_check", "enabled").toBool());
  EXPECT_TRUE(t.present("wand_threshold_hint"));
  EXPECT_EQ(t.prop("wand_connectivity_combo", "currentIndex").toInt(), 1);
  EXPECT_EQ(t.prop("wand_status_line", "text").toString(),
            QStringLiteral("Selection outlined · Change settings, then click again."));
  EXPECT_EQ(t.prop("selection_message", "text").toString(), QStringLiteral("Enter a numeric tolerance."));
  EXPECT_EQ(t.prop("selection_note", "text").toString(),
            QStringLiteral("Selection only · Source pixels unchanged"));
  EXPECT_TRUE(t.present("make_mask_button"));
  // A threshold with the box ticked: threshold mode.
  t.app->set_threshold_overlay(true);
  t.app->set_threshold_lower_text(QStringLiteral("10"));
  t.app->set_threshold_upper_text(QStringLiteral("200"));
  t.app->set_wand_use_threshold(true);
  t.app->set_pasted_pixels_floating(true);
  // has_selection stays true here, which is why the header reads "Empty region" instead of
  // disappearing.
  t.app->set_selection_outline_path(QString());
  t.settle();
  EXPECT_EQ(t.prop("wand_mode_line", "text").toString(), QStringLiteral("Threshold: 10–200"));
  EXPECT_FALSE(t.prop("wand_tolerance_field", "enabled").toBool());
  EXPECT_TRUE(t.prop("wand_threshold_check", "checked").toBool());
  EXPECT_FALSE(t.present("wand_threshold_hint"));
  EXPECT_EQ(t.prop("wand_tolerance_hint", "text").toString(),
            QStringLiteral("Threshold replaces tolerance. Click within the range."));
  EXPECT_EQ(t.prop("selection_header_title", "text").toString(), QStringLiteral("Empty region"));
  EXPECT_EQ(t.prop("selection_note", "text").toString(),
            QStringLiteral("Pasted pixels · Drag to reposition"));
  // A line: the editor's labels switch and the mask action goes.
  apply(*t.app, tool_cases()[2]);
  // apply() leaves the mode alone, so it is set here to give the steps below a known start; mode 1
  // then brings up the combining hint.
  t.app->set_selection_mode(0);
  t.settle();
  EXPECT_FALSE(t.present("make_mask_button"));
  EXPECT_TRUE(t.on_screen("transform_button"));
  EXPECT_EQ(t.prop("line_width_spin", "to").toInt(), 1000);
  // The rectangle tool with a combining mode shows the combining hint.
  t.app->set_current_tool(int(Tool::Select));
  t.app->set_selection_mode(1);
  t.settle();
  EXPECT_EQ(t.prop("tool_hint", "text").toString(), QStringLiteral("Draw to combine regions · Esc cancels."));
  EXPECT_EQ(t.prop("selection_mode_combo", "currentIndex").toInt(), 1);
}

// Combos are driven by raising their "activated" signal, which avoids opening a popup, while
// fields get real key presses and buttons real clicks. Some controls write a property of the
// window and others raise a callback, so each is checked where its effect lands.
TEST(QmlToolTab, ControlsWriteTheWindowAndRaiseItsCallbacks) {
  ToolTab t;
  ASSERT_TRUE(t.root);
  apply(*t.app, tool_cases()[4]);
  t.settle();
  // The mode combo writes the selection mode.
  QMetaObject::invokeMethod(t.item("selection_mode_combo"), "activated", Q_ARG(int, 3));
  EXPECT_EQ(t.app->selection_mode(), 3);
  // Index 0 is chosen because the combo starts at 1; choosing 1 would pass without any write.
  QMetaObject::invokeMethod(t.item("wand_connectivity_combo"), "activated", Q_ARG(int, 0));
  EXPECT_EQ(t.app->wand_connectivity(), 0);
  // Typing into the tolerance field and the coordinate editor.
  t.item("wand_tolerance_field")->forceActiveFocus();
  // End puts the cursor behind the existing text, so the digit is appended and not inserted in
  // front.
  QTest::keyClick(t.app->window(), Qt::Key_End);
  QTest::keyClick(t.app->window(), Qt::Key_5);
  // The field started with "0", and the text is kept as typed, without dropping the leading zero.
  EXPECT_EQ(t.app->wand_tolerance_text(), QStringLiteral("05"));
  t.item("selection_x_text")->forceActiveFocus();
  QTest::keyClick(t.app->window(), Qt::Key_End);
  QTest::keyClick(t.app->window(), Qt::Key_1);
  EXPECT_EQ(t.app->selection_x_text(), QStringLiteral("101"));
  QTest::keyClick(t.app->window(), Qt::Key_Return);
  EXPECT_EQ(t.raised("update_selection_coordinates").size(), 1u) << "Return applies";
  t.click_centre("update_selection_button");
  // Two in total: one from Return above and one from this click.
  EXPECT_EQ(t.raised("update_selection_coordinates").size(), 2u);
  t.click_centre("transform_button");
  // An assertion that ends the test, since the next check reads element 0 of this list.
  ASSERT_EQ(t.raised("run_selection_command").size(), 1u);
  EXPECT_EQ(t.raised("run_selection_command")[0].args.value(0).toInt(),
            int(SelectionOperation::TransformSelection));
  t.click_centre("make_mask_button");
  EXPECT_EQ(t.raised("create_mask").size(), 1u);
  t.click_centre("measure_button");
  EXPECT_EQ(t.raised("measure").size(), 1u);
  t.click_centre("add_roi_button");
  EXPECT_EQ(t.raised("add_roi").size(), 1u);
  QMetaObject::invokeMethod(t.item("preset_combo"), "activated", Q_ARG(int, 1));
  EXPECT_EQ(t.app->preset_index(), 1);
  t.click_centre("use_preset_button");
  ASSERT_EQ(t.raised("apply_session_preset").size(), 1u);
  // The callback carries the preset's index, the one chosen in the combo just before, and not its
  // name.
  EXPECT_EQ(t.raised("apply_session_preset")[0].args.value(0).toInt(), 1);
}

TEST(QmlToolTab, ChoosingAToolKeepsTheChosenPage) {
  ToolTab t;
  ASSERT_TRUE(t.root);
  // The page is chosen before the tool, so a tool change that switched back to the Tool tab would
  // show up in both checks below.
  t.app->write_inspector_tab(1);
  t.app->set_current_tool(int(Tool::Oval));
  t.settle();
  EXPECT_EQ(t.app->inspector_tab(), 1);
  EXPECT_FALSE(t.present("tool_settings"));
}

TEST(QmlToolTab, TheDetachedInspectorShowsTheSameRows) {
  auto created = InspectorWindow::create();
  ASSERT_TRUE(created) << created.error().toStdString();
  std::shared_ptr<InspectorWindow> panel = std::move(*created);
  // The panel holds the same kind of property object as the main window, so apply() serves both.
  // The reference is good only as long as panel is held.
  AppWindow& values = panel->values();
  values.set_inspector_available(true);
  ASSERT_TRUE(panel->show());
  apply(values, tool_cases()[4]);
  (void)QTest::qWaitForWindowExposed(panel->window());
  QTest::qWait(30);
  // Grabbing renders a frame, which brings the layout up to date before the rows' heights are
  // read; the picture itself is dropped.
  panel->window()->grabWindow();
  for (const char* row : tool_cases()[4].rows) {
    QQuickItem* item = testing::find_in(panel->window()->contentItem(), QString::fromLatin1(row));
    EXPECT_TRUE(item && item->isVisible() && item->height() > 0) << row;
  }
  // save() returns false when the file cannot be written, so an unusable output directory fails
  // the test.
  EXPECT_TRUE(panel->window()->grabWindow().save(
      QString::fromLatin1(QV_TEST_OUTPUT_DIR "/tool_tab_detached_wand.png")));
}

TEST(QmlToolTab, ScreenshotsPerToolInBothSchemes) {
  // Each scheme gets a fresh window, and scheme and label together name the file, so six cases in
  // two schemes give twelve separate pictures.
  for (const auto& [appearance, scheme] : {std::pair{2, "dark"}, std::pair{1, "light"}}) {
    ToolTab t;
    ASSERT_TRUE(t.root);
    t.app->write_appearance(quint8(appearance));
    for (const ToolCase& c : tool_cases()) {
      apply(*t.app, c);
      t.settle();
      t.screenshot((std::string("tool_tab_") + scheme + "_" + c.label + ".png").c_str(), "inspector_dock");
    }
  }
}

}  // namespace
}  // namespace ui
