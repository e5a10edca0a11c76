// The docked results panel and the Set Measurements dialog, rendered offscreen, with screenshots in the
// build tree.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVariantMap>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

// The recorder is attached after Shown has shown and settled the window, so callbacks raised
// during start-up are not in the log. Without a window nothing is attached, and the tests stop at
// their check of `root`.
struct ResultsWindow : testing::Shown {
  std::vector<Raised> log;
  ResultsWindow() : Shown({1000, 700}) {
    if (app) testing::record_all(*app, log);
  }
  // Sends the click without settling afterwards. A missing item is reported by scene_rect, whose
  // empty rectangle then puts the click at the window's origin.
  void click(const char* name) const {
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, scene_rect(name).center().toPoint());
  }
  std::vector<std::string> raised() const { return testing::names(log); }
};

// The cells hold characters outside ASCII, such as the middle dot and the multiplication sign, so
// they are decoded as UTF-8.
QVariantList row(std::initializer_list<const char*> cells) {
  QVariantList list;
  for (const char* c : cells) list << QString::fromUtf8(c);
  return list;
}

TEST(ResultsPanel, ShowsTheTableAndRaisesItsThreeRequests) {
  ResultsWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_results_columns({" ", "Label", "Area", "Mean", "StdDev"});
  w.app->set_results_rows(
      {row({"1", "cells.tif · Whole image", "6", "4", "2.828"}),
       row({"2", "cells.tif · Rectangle at (1.0, 1.0), 2.0×2.0 px", "4", "1650", "580.230"})});
  w.app->set_results_visible(true);
  // The longer wait leaves time for the panel to reach its final size before it is measured.
  w.settle(400);
  EXPECT_EQ(w.item("results_title")->property("text").toString(), "Results (2)");
  const QRectF panel = w.scene_rect("results_panel_docked");
  // This is the starting height that the resize test below builds on.
  EXPECT_EQ(panel.height(), 220);
  // The table is the panel's width less the two 6 px paddings.
  EXPECT_EQ(w.scene_rect("results_table_area").width(), panel.width() - 12);
  QQuickItem* table = w.item("results_table");
  // The header is not counted: two data rows give 2, while the blank-titled number column does
  // count among the 5.
  EXPECT_EQ(table->property("rows").toInt(), 2);
  EXPECT_EQ(table->property("columns").toInt(), 5);
  w.screenshot("results_panel.png", "results_panel_docked");

  // Every button is enabled, also with an empty table, and each raises its callback.
  w.app->set_results_rows({});
  w.settle();
  EXPECT_EQ(w.item("results_title")->property("text").toString(), "Results (0)");
  const std::pair<const char*, const char*> buttons[] = {{"results_measure", "measure"},
                                                         {"results_save_csv", "save_results_csv"},
                                                         {"results_clear", "clear_results"},
                                                         {"results_pop_out", "toggle_results_window"}};
  // The log is emptied for each button, so the comparison proves that one click raises exactly one
  // callback and no other.
  for (const auto& [name, callback] : buttons) {
    w.log.clear();
    EXPECT_TRUE(w.item(name)->isEnabled()) << name;
    w.click(name);
    EXPECT_EQ(w.raised(), std::vector<std::string>{callback}) << name;
  }
  EXPECT_EQ(w.item("results_save_csv")->property("text").toString(), "Save CSV\u2026");
  // The recorder changes nothing in the window, so the flag checked next is cleared by the
  // button's own handling.
  w.click("results_hide");
  EXPECT_FALSE(w.app->results_visible());
}

TEST(ResultsPanel, TheGripResizesThePanelWithinItsLimits) {
  ResultsWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_results_visible(true);
  w.settle(400);
  // Press, move and release are all given relative to this point, taken before the drag starts
  // moving the grip.
  const QPoint grip = w.scene_rect("results_resize_grip").center().toPoint();
  QTest::mousePress(w.app->window(), Qt::LeftButton, {}, grip);
  QTest::mouseMove(w.app->window(), grip - QPoint(0, 60));
  QTest::mouseRelease(w.app->window(), Qt::LeftButton, {}, grip - QPoint(0, 60));
  // Dragging up enlarges the panel: 220 + 60 = 280.
  EXPECT_EQ(w.app->results_height(), 280.0f) << "60 px upwards";
  // The grip has moved with the panel's top edge, so its position is looked up again; the old
  // point would miss it.
  const QPoint moved = w.scene_rect("results_resize_grip").center().toPoint();
  QTest::mousePress(w.app->window(), Qt::LeftButton, {}, moved);
  QTest::mouseMove(w.app->window(), moved - QPoint(0, 400));
  QTest::mouseRelease(w.app->window(), Qt::LeftButton, {}, moved - QPoint(0, 400));
  // Unlimited, the second drag would give 280 + 400 = 680, so the result shows the upper limit at
  // work.
  EXPECT_EQ(w.app->results_height(), 500.0f) << "at most 500";
}

TEST(SetMeasurementsDialog, ShowsTheRowsAndReportsEveryChange) {
  ResultsWindow w;
  ASSERT_TRUE(w.root);
  // The position in this array is the number in the item's object name and the index that the
  // callback reports.
  const char* labels[] = {"Area",
                          "Mean gray value",
                          "Standard deviation",
                          "Min & max gray value",
                          "Median",
                          "Centroid",
                          "Integrated density",
                          "Bounding rectangle",
                          "Perimeter",
                          "Shape: circularity, AR, roundness, solidity",
                          "Stack position",
                          "Limit to threshold",
                          "Modal gray value",
                          "Center of mass",
                          "Skewness",
                          "Kurtosis",
                          "Fit ellipse",
                          "Feret diameters",
                          "Area fraction"};
  QVariantList items;
  // The bound 19 must match the number of labels. Rows 0, 1, 3 and 10 start checked, which leaves
  // row 2 unchecked for the click below.
  for (int i = 0; i < 19; ++i) items << QVariantMap{{"label", labels[i]}, {"on", i < 2 || i == 3 || i == 10}};
  w.app->set_measurement_items(items);
  w.app->set_measurement_images({"Source image", "cells.tif · image 1", "nuclei.tif · image 2"});
  w.app->set_measurement_image_index(0);
  w.app->set_set_measurements_visible(true);
  w.settle();
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_EQ(w.scene_rect("dialog_card").width(), 420);
  EXPECT_TRUE(w.item("set_measurements_item_0")->property("checked").toBool());
  EXPECT_FALSE(w.item("set_measurements_item_2")->property("checked").toBool());
  EXPECT_EQ(w.item("set_measurements_item_9")->property("text").toString(), labels[9]);
  // No message has been set yet, so the warning takes no part in the first screenshot.
  EXPECT_FALSE(w.item("set_measurements_warning")->isVisible());
  w.screenshot("set_measurements_dialog.png");

  w.log.clear();
  w.click("set_measurements_item_2");
  ASSERT_EQ(w.raised(), std::vector<std::string>{"set_measurement_enabled"});
  // Row 2 was off, so the click reports its index together with the new state, true.
  EXPECT_EQ(w.log[0].args, (QVariantList{2, true}));

  w.log.clear();
  // Raises the selector's signal directly, which avoids opening its popup and aiming at an entry.
  // Index 2 is the third image in the list given above.
  QMetaObject::invokeMethod(w.item("set_measurements_image"), "activated", Q_ARG(int, 2));
  // The window's index follows the choice before any outside answer, since the recorder only logs.
  EXPECT_EQ(w.app->measurement_image_index(), 2);
  ASSERT_EQ(w.raised(), std::vector<std::string>{"set_measurements_image"});
  EXPECT_EQ(w.log[0].args, QVariantList{2});
  w.app->set_measurement_image_message(
      "Intensity image must have the same width and height. No registration or resizing is applied.");
  w.settle();
  // Setting a message is what brings the warning up; the dialog stays open and usable with it.
  EXPECT_TRUE(w.item("set_measurements_warning")->isVisible());
  w.screenshot("set_measurements_dialog_warning.png");

  // OK has to close the dialog by itself, as no handler here clears the flag.
  w.click("set_measurements_ok");
  EXPECT_FALSE(w.app->set_measurements_visible());
}

}  // namespace
}  // namespace ui
