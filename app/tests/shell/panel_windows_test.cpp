// The detached inspector with the main window offscreen: popping out and docking through the panel
// callbacks of the wiring, the window's life across dock, hide and close, the mirror of its values in
// both directions with the edit trackers, the forwarding of its commands, the guards of a modal dialog,
// and the pop-out, edit and dock of the display range in the window's own controls, with screenshots; the
// results window's rows, title, docking and modal guard, with a screenshot.
#include "app/shell/panel_windows.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "app/core/handlers.hpp"
#include "app/shell/toolbar.hpp"
#include "app/tests/test_application.hpp"
#include "ui/app_window.hpp"
#include "ui/inspector_window.hpp"
#include "ui/models/table_model.hpp"
#include "ui/results_window.hpp"
#include "ui/tests/shown_window.hpp"
#include "ui/window_groups.hpp"

namespace app {
namespace {

class PanelWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created);
    window_ = std::move(*created);
    handles_.window = window_;
    handles_.panel_windows = panels_;
    for (const HandlerRow& connector : panel_window_rows()) connector.connect(*window_, handles_);
    window_->set_inspector_available(true);
  }
  void TearDown() override {
    QCoreApplication::processEvents();
    panels_.reset();
    handles_ = {};
    window_.reset();
    ::app::testing::finish_test_events();
  }

  ui::InspectorWindow* panel() const { return panels_->inspector_window.get(); }
  bool panel_on_screen() const { return panel() && panel()->window()->isVisible(); }
  ui::ResultsWindow* results() const { return panels_->results_window.get(); }
  bool results_on_screen() const { return results() && results()->window()->isVisible(); }
  void pop_out() { window_->toggle_inspector_window(); }
  /// The turn of the event loop on which the edit trackers run.
  static void next_turn() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  std::shared_ptr<ui::AppWindow> window_;
  std::shared_ptr<PanelWindows> panels_ = std::make_shared<PanelWindows>();
  WiringHandles handles_;
};

TEST_F(PanelWindowsTest, PopOutDoesNothingWhileUnavailableOrModal) {
  window_->set_inspector_available(false);
  pop_out();
  EXPECT_EQ(panel(), nullptr);
  EXPECT_FALSE(window_->inspector_detached());

  window_->set_inspector_available(true);
  window_->set_question_visible(true);
  ASSERT_TRUE(window_->modal_open());
  pop_out();
  EXPECT_EQ(panel(), nullptr);
  EXPECT_FALSE(window_->inspector_detached());
}

TEST_F(PanelWindowsTest, OneWindowIsMadeShownDockedAndShownAgain) {
  window_->set_display_min_text(QStringLiteral("3"));
  pop_out();
  ASSERT_NE(panel(), nullptr);
  ui::InspectorWindow* first = panel();
  const auto controller = panels_->inspector_toolbar;
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(window_->inspector_visible());
  EXPECT_TRUE(window_->inspector_detached());
  EXPECT_TRUE(panels_->inspector_shown);
  EXPECT_TRUE(panel_on_screen());
  EXPECT_EQ(first->window()->title(), QStringLiteral("Quellvistar — Inspector"));
  EXPECT_EQ(first->window()->minimumSize(), QSize(280, 300));
  // The window starts with the main window's values.
  EXPECT_EQ(first->display_min_text(), QStringLiteral("3"));
  // The toolbar task runs on the loop; no platform toolbar exists here, so the header row stays.
  next_turn();
  EXPECT_FALSE(controller->installed);
  EXPECT_FALSE(first->native_toolbar_shown());

  first->dock_inspector();
  EXPECT_FALSE(window_->inspector_detached());
  EXPECT_TRUE(window_->inspector_visible());
  EXPECT_FALSE(panels_->inspector_shown);
  EXPECT_FALSE(panel_on_screen());

  pop_out();
  EXPECT_EQ(panel(), first);
  EXPECT_EQ(panels_->inspector_toolbar, controller);
  EXPECT_TRUE(panel_on_screen());
}

TEST_F(PanelWindowsTest, ClosingDocksAndHidingKeepsTheWindowForTheViewMenu) {
  pop_out();
  ASSERT_NE(panel(), nullptr);
  // The title bar's close button docks; the window is hidden, not destroyed.
  panel()->window()->close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window_->inspector_detached());
  EXPECT_TRUE(window_->inspector_visible());
  EXPECT_FALSE(panel_on_screen());
  ASSERT_NE(panel(), nullptr);

  pop_out();
  panel()->hide_inspector();
  EXPECT_FALSE(window_->inspector_visible());
  EXPECT_TRUE(window_->inspector_detached());
  EXPECT_FALSE(panel_on_screen());
  // Shown again (View menu, toolbar): the window comes back, not the docked panel.
  window_->set_inspector_visible(true);
  EXPECT_TRUE(panel_on_screen());

  // A view that cannot show the inspector hides the window without touching a flag.
  window_->set_inspector_available(false);
  EXPECT_FALSE(panel_on_screen());
  EXPECT_TRUE(window_->inspector_detached());
  EXPECT_TRUE(window_->inspector_visible());
  window_->set_inspector_available(true);
  EXPECT_TRUE(panel_on_screen());
}

// The results pop out into one window that shows the main window's rows, counts them in its title and
// docks back when closed.
TEST_F(PanelWindowsTest, ResultsWindowShowsTheRowsAndDocksWhenClosed) {
  window_->set_question_visible(true);
  window_->toggle_results_window();
  EXPECT_EQ(results(), nullptr);
  EXPECT_FALSE(window_->results_detached());
  window_->set_question_visible(false);

  window_->set_results_columns({QStringLiteral(" "), QStringLiteral("Label"), QStringLiteral("Area")});
  const auto row = [](const char* number, const char* area) {
    return QVariant(
        QVariantList{QString::fromLatin1(number), QStringLiteral("cells"), QString::fromLatin1(area)});
  };
  window_->set_results_rows(QVariantList{row("1", "12")});
  window_->toggle_results_window();
  ASSERT_NE(results(), nullptr);
  ui::ResultsWindow* first = results();
  EXPECT_TRUE(window_->results_visible());
  EXPECT_TRUE(window_->results_detached());
  EXPECT_TRUE(results_on_screen());
  QQuickWindow& shown = *first->window();
  EXPECT_EQ(shown.title(), QStringLiteral("Quellvistar — Results (1)"));
  EXPECT_EQ(shown.minimumSize(), QSize(420, 200));
  EXPECT_EQ(shown.size(), QSize(720, 420));
  EXPECT_EQ(first->results_window_rows()->cell(0, 2), QVariant(QStringLiteral("12")));

  // A new row reaches the window and its title at once.
  window_->set_results_rows(QVariantList{row("1", "12"), row("2", "7")});
  EXPECT_EQ(shown.title(), QStringLiteral("Quellvistar — Results (2)"));
  EXPECT_EQ(first->results_window_rows()->cell(1, 2), QVariant(QStringLiteral("7")));

  // The close button docks the results and leaves them visible; the window is kept.
  shown.close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window_->results_detached());
  EXPECT_TRUE(window_->results_visible());
  EXPECT_FALSE(results_on_screen());

  // Hide leaves the results detached; the next pop-out shows the same window.
  window_->toggle_results_window();
  first->hide_results();
  EXPECT_FALSE(window_->results_visible());
  EXPECT_TRUE(window_->results_detached());
  EXPECT_FALSE(results_on_screen());
  window_->toggle_results_window();
  EXPECT_EQ(results(), first);
  EXPECT_TRUE(results_on_screen());
  first->dock_results();
  EXPECT_FALSE(window_->results_detached());
  EXPECT_FALSE(results_on_screen());
}

// The window's toolbar reaches the main window's commands, except while a modal dialog is open there,
// which also makes its panel inert.
TEST_F(PanelWindowsTest, ResultsWindowCommandsWaitForTheModalDialog) {
  int measured = 0, cleared = 0, saved = 0;
  window_->on_measure([&] { ++measured; });
  window_->on_clear_results([&] { ++cleared; });
  window_->on_save_results_csv([&] { ++saved; });
  window_->toggle_results_window();
  ASSERT_NE(results(), nullptr);
  results()->measure();
  results()->clear_results();
  results()->save_results_csv();
  EXPECT_EQ(std::vector<int>({measured, cleared, saved}), std::vector<int>({1, 1, 1}));
  window_->set_question_visible(true);
  EXPECT_TRUE(results()->modal_open());
  results()->measure();
  results()->clear_results();
  results()->save_results_csv();
  EXPECT_EQ(std::vector<int>({measured, cleared, saved}), std::vector<int>({1, 1, 1}));
  QQuickItem* hide = ui::testing::find_in(results()->window()->contentItem(), QStringLiteral("results_hide"));
  ASSERT_NE(hide, nullptr);
  EXPECT_FALSE(hide->isEnabled());
  window_->set_question_visible(false);
  EXPECT_TRUE(hide->isEnabled());
}

TEST_F(PanelWindowsTest, ResultsWindowScreenshot) {
  window_->set_results_columns(
      {QStringLiteral(" "), QStringLiteral("Label"), QStringLiteral("Area"), QStringLiteral("Mean")});
  QVariantList rows;
  for (int i = 1; i <= 12; ++i)
    rows.append(QVariant(QVariantList{QString::number(i), QStringLiteral("discs · C1 Z1 T1"),
                                      QString::number(i * 4.25, 'f', 3), QStringLiteral("255")}));
  window_->set_results_rows(rows);
  window_->toggle_results_window();
  ASSERT_TRUE(results_on_screen());
  QQuickWindow& shown = *results()->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&shown));
  QTest::qWait(50);
  QQuickItem* dock = ui::testing::find_in(shown.contentItem(), QStringLiteral("results_pop_out"));
  ASSERT_NE(dock, nullptr);
  EXPECT_EQ(dock->property("text").toString(), QStringLiteral("Dock results"));
  QQuickItem* title = ui::testing::find_in(shown.contentItem(), QStringLiteral("results_title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("Results (12)"));
  EXPECT_TRUE(
      shown.grabWindow().save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/panel_windows_results_window.png")));
}

// Values go both ways; a change that came from the main window is never reported back as an edit.
TEST_F(PanelWindowsTest, MirrorPushesMainValuesAndEditsComeBackOnce) {
  pop_out();
  ui::InspectorWindow& p = *panel();
  QSignalSpy main_changes(window_->tools(), &ui::ToolsGroup::line_width_changed);

  window_->set_line_width(4);
  EXPECT_EQ(p.line_width(), 4);
  next_turn();
  EXPECT_EQ(main_changes.count(), 1);
  EXPECT_FALSE(p.is_edited(ui::Mirrored::line_width));

  // An edit in the window: reported on the next turn, written into the main window once.
  p.values().set_line_width(7);
  EXPECT_TRUE(p.is_edit_pending(ui::Mirrored::line_width));
  EXPECT_EQ(window_->line_width(), 4);
  next_turn();
  EXPECT_EQ(window_->line_width(), 7);
  EXPECT_EQ(main_changes.count(), 2);
  EXPECT_FALSE(p.is_edited(ui::Mirrored::line_width));

  // Changed and changed back before the tracker runs: nothing to report.
  p.values().set_line_width(9);
  p.values().set_line_width(7);
  next_turn();
  EXPECT_EQ(main_changes.count(), 2);

  // The state record reaches the window's copy, which the pages read.
  window_->set_histogram_caption(QStringLiteral("8-bit, 64 × 48"));
  EXPECT_EQ(p.values().histogram_caption(), QStringLiteral("8-bit, 64 × 48"));
  EXPECT_EQ(p.window_state().histogram_caption, QStringLiteral("8-bit, 64 × 48"));
  window_->write_appearance(2);
  EXPECT_EQ(p.appearance(), 2);
}

// Typing and at once clicking a command: the command sees the typed text.
TEST_F(PanelWindowsTest, CommandsCopyTheTypedValuesBackFirstAndRefreshAfter) {
  pop_out();
  ui::InspectorWindow& p = *panel();
  std::vector<QString> seen;
  window_->on_update_selection_coordinates([&] {
    seen.push_back(window_->selection_x_text());
    window_->set_selection_editor_message(QStringLiteral("moved"));
  });
  p.values().set_selection_x_text(QStringLiteral("17"));
  p.update_selection_coordinates();
  ASSERT_EQ(seen, std::vector<QString>{QStringLiteral("17")});
  EXPECT_EQ(p.values().selection_editor_message(), QStringLiteral("moved"));
  // The tracker's report that follows finds the main window equal.
  next_turn();
  EXPECT_EQ(window_->selection_x_text(), QStringLiteral("17"));

  // Arguments pass unchanged and in order.
  std::vector<std::pair<float, float>> ranges;
  window_->on_set_threshold_range([&](float lower, float upper) { ranges.emplace_back(lower, upper); });
  p.set_threshold_range(1.5f, 9.0f);
  EXPECT_EQ(ranges, (std::vector<std::pair<float, float>>{{1.5f, 9.0f}}));
  QString lut;
  window_->on_set_lut([&](QString name) { lut = name; });
  p.set_lut(QStringLiteral("Fire"));
  EXPECT_EQ(lut, QStringLiteral("Fire"));
}

// Clicking a tab checks it only through the main window, within the same click.
TEST_F(PanelWindowsTest, TabRoundTrip) {
  pop_out();
  ui::InspectorWindow& p = *panel();
  int calls = 0;
  window_->on_set_inspector_tab([&](int tab) {
    ++calls;
    window_->write_inspector_tab(tab);
  });
  p.set_inspector_tab(3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(p.inspector_tab(), 3);
  p.set_inspector_tab(3);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(p.inspector_tab(), 3);
}

TEST_F(PanelWindowsTest, ModalDialogDropsCommandsAndEditsButDockingKeepsWhatWasTyped) {
  pop_out();
  ui::InspectorWindow& p = *panel();
  int measured = 0;
  window_->on_measure([&] { ++measured; });
  window_->set_question_visible(true);
  p.measure();
  EXPECT_EQ(measured, 0);

  // Typed while the dialog is open: the edit does not reach the main window, and later passes keep it in
  // the window while the dialog stays.
  p.values().set_display_min_text(QStringLiteral("12"));
  next_turn();
  EXPECT_EQ(window_->display_min_text(), QString());
  window_->set_status_message(QStringLiteral("busy"));
  window_->set_histogram_caption(QStringLiteral("another pass"));
  EXPECT_EQ(p.display_min_text(), QStringLiteral("12"));

  // Docking still works and brings the typed text along.
  p.dock_inspector();
  EXPECT_FALSE(window_->inspector_detached());
  EXPECT_EQ(window_->display_min_text(), QStringLiteral("12"));
  EXPECT_FALSE(panel_on_screen());
}

// Pushing before reading back would lose the edit: the main window's pass would overwrite the window's
// pending value.
TEST_F(PanelWindowsTest, MainWindowChangeWhileAnEditIsPendingKeepsBoth) {
  pop_out();
  ui::InspectorWindow& p = *panel();
  p.values().set_display_min_text(QStringLiteral("12"));
  window_->set_display_max_text(QStringLiteral("200"));
  EXPECT_EQ(p.display_min_text(), QStringLiteral("12"));
  EXPECT_EQ(p.display_max_text(), QStringLiteral("200"));
  next_turn();
  EXPECT_EQ(window_->display_min_text(), QStringLiteral("12"));
  EXPECT_EQ(window_->display_max_text(), QStringLiteral("200"));
  EXPECT_EQ(p.display_min_text(), QStringLiteral("12"));
}

// A pass that arrives with the main window's older value of a property just typed in the window.
TEST_F(PanelWindowsTest, EditWhileARefreshArrivesIsNotReverted) {
  pop_out();
  ui::InspectorWindow& p = *panel();
  window_->set_selection_x_text(QStringLiteral("1"));
  p.values().set_selection_x_text(QStringLiteral("5"));
  window_->sync_panel_windows();
  EXPECT_EQ(p.selection_x_text(), QStringLiteral("5"));
  next_turn();
  EXPECT_EQ(window_->selection_x_text(), QStringLiteral("5"));
  EXPECT_EQ(p.selection_x_text(), QStringLiteral("5"));
}

// A command copies back only what was edited in the window, so the main window's own later changes stay;
// of two changes of one property the later wins.
TEST_F(PanelWindowsTest, CommandAfterEditsInBothWindowsKeepsEach) {
  pop_out();
  ui::InspectorWindow& p = *panel();
  std::vector<std::pair<int, QString>> measured;
  window_->on_measure([&] { measured.emplace_back(window_->line_width(), window_->wand_tolerance_text()); });
  p.values().set_line_width(3);
  p.values().set_wand_tolerance_text(QStringLiteral("4"));
  window_->set_wand_tolerance_text(QStringLiteral("7"));  // after the window's edit, before its report
  window_->set_selection_mode(2);
  EXPECT_EQ(p.selection_mode(), 2);
  EXPECT_EQ(p.wand_tolerance_text(), QStringLiteral("7"));
  EXPECT_EQ(p.line_width(), 3);
  p.measure();
  EXPECT_EQ(measured, (std::vector<std::pair<int, QString>>{{3, QStringLiteral("7")}}));
  next_turn();
  EXPECT_EQ(window_->line_width(), 3);
  EXPECT_EQ(window_->selection_mode(), 2);
  EXPECT_EQ(window_->wand_tolerance_text(), QStringLiteral("7"));
  EXPECT_EQ(p.line_width(), 3);
  EXPECT_EQ(p.wand_tolerance_text(), QStringLiteral("7"));
}

TEST_F(PanelWindowsTest, HandlersDoNothingOnceTheMainWindowIsGone) {
  pop_out();
  std::shared_ptr<ui::InspectorWindow> kept = panels_->inspector_window;
  panels_.reset();
  handles_ = {};
  window_.reset();
  kept->values().set_line_width(5);
  next_turn();
  kept->measure();
  kept->dock_inspector();
  kept->window()->close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(kept->window()->isVisible());
}

// The window's own controls: pop out, type the display minimum into the detached Display page, dock.
TEST_F(PanelWindowsTest, DisplayRangeEditedInTheWindowShowsInTheMainWindowAfterDocking) {
  window_->window()->resize(1250, 800);
  window_->window()->show();
  window_->set_window_title(QStringLiteral("cells.tif"));
  window_->set_tab_titles({QStringLiteral("cells.tif")});
  window_->set_image_width(64);
  window_->set_image_height(48);
  window_->write_inspector_tab(1);
  window_->set_display_min_text(QStringLiteral("0"));
  window_->set_display_max_text(QStringLiteral("255"));
  pop_out();
  ASSERT_TRUE(panel_on_screen());
  QQuickWindow& detached = *panel()->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&detached));
  QTest::qWait(50);

  const auto find = [&](const char* name) {
    return ui::testing::find_in(detached.contentItem(), QString::fromLatin1(name));
  };
  const auto save = [](QQuickWindow& window, const char* file) {
    EXPECT_TRUE(
        window.grabWindow().save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file)));
  };
  QQuickItem* field = ui::testing::find_in(find("minimum_row"), QStringLiteral("range_field"));
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->property("text").toString(), QStringLiteral("0"));
  ASSERT_NE(find("inspector_dock_button"), nullptr);
  EXPECT_EQ(find("inspector_pop_out_button"), nullptr);
  save(detached, "panel_windows_detached_inspector.png");

  const QPointF centre = field->mapToScene(QPointF(field->width() / 2, field->height() / 2));
  QTest::mouseClick(&detached, Qt::LeftButton, {}, centre.toPoint());
  QTest::keyClick(&detached, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(&detached, Qt::Key_1);
  QTest::keyClick(&detached, Qt::Key_2);
  EXPECT_EQ(panel()->display_min_text(), QStringLiteral("12"));
  save(detached, "panel_windows_detached_edited.png");

  QQuickItem* dock = find("inspector_dock_button");
  const QPointF dock_centre = dock->mapToScene(QPointF(dock->width() / 2, dock->height() / 2));
  QTest::mouseClick(&detached, Qt::LeftButton, {}, dock_centre.toPoint());
  EXPECT_FALSE(window_->inspector_detached());
  EXPECT_FALSE(detached.isVisible());
  EXPECT_EQ(window_->display_min_text(), QStringLiteral("12"));
  QTest::qWait(300);
  // The docked inspector shows the edit.
  QQuickItem* docked_field = ui::testing::find_in(
      ui::testing::find_in(window_->window()->contentItem(), QStringLiteral("minimum_row")),
      QStringLiteral("range_field"));
  ASSERT_NE(docked_field, nullptr);
  EXPECT_EQ(docked_field->property("text").toString(), QStringLiteral("12"));
  save(*window_->window(), "panel_windows_docked_after_edit.png");
}

}  // namespace
}  // namespace app
