// Subtract Background, the Image Calculator and Measure saved regions in the main window, rendered
// offscreen: what each shows from the window, what its controls write back and raise, how it closes and
// where the keys go then, with screenshots of both schemes in the build tree.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

struct DialogWindow : testing::Shown {
  std::vector<Raised> log;
  explicit DialogWindow(QSize size = {1000, 760}) : Shown(size) {
    if (app) testing::record_all(*app, log);
  }
  // The callbacks raised, without the window's own panel pass that follows every modal flag.
  std::vector<std::string> raised() const {
    std::vector<std::string> names = testing::names(log);
    std::erase(names, "sync_panel_windows");
    return names;
  }
  std::vector<Raised> raised(const std::string& name) const {
    std::vector<Raised> out;
    for (const Raised& r : log)
      if (r.name == name) out.push_back(r);
    return out;
  }
  void type(const char* field, const char* text) const {
    click_centre(field);
    QTest::keyClick(app->window(), Qt::Key_A, Qt::ControlModifier);
    for (const char* c = text; *c; ++c) QTest::keyClick(app->window(), *c);
    settle();
  }
  bool keys_with_window() const { return item("key_handler")->hasActiveFocus(); }
};

// The values last used, the card 320 wide and centred, edits written straight back; Return, Escape and the
// backdrop change nothing; Cancel closes without running, OK closes and then runs; the keys return.
TEST(SubtractBackgroundDialog, ShowsLinksClosesAndRuns) {
  DialogWindow w;
  ASSERT_TRUE(w.root);
  w.app->write_appearance(2);
  w.app->set_subtract_background_visible(true);
  w.settle();
  ASSERT_TRUE(w.find("subtract_background_dialog"));
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());
  EXPECT_EQ(w.prop("dialog_title", "text").toString(), QStringLiteral("Subtract Background"));
  EXPECT_EQ(w.prop("subtract_background_radius", "text").toString(), QStringLiteral("50"));
  for (const char* box :
       {"subtract_background_light", "subtract_background_create", "subtract_background_no_smoothing"})
    EXPECT_FALSE(w.prop(box, "checked").toBool()) << box;
  const QRectF card = w.scene_rect("dialog_card");
  const QRectF host = w.scene_rect("subtract_background_host");
  EXPECT_EQ(card.width(), 320);
  EXPECT_NEAR(card.center().x(), host.center().x(), 0.5);
  EXPECT_NEAR(card.center().y(), host.center().y(), 0.5);
  w.screenshot("subtract_background_dialog_dark.png");

  w.type("subtract_background_radius", "12.5");
  EXPECT_EQ(w.app->subtract_background_radius_text(), QStringLiteral("12.5"));
  w.click_centre("subtract_background_no_smoothing");
  EXPECT_TRUE(w.app->subtract_background_no_smoothing());

  w.log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, host.topLeft().toPoint() + QPoint(5, 5));
  w.settle();
  EXPECT_TRUE(w.raised().empty());
  EXPECT_TRUE(w.app->subtract_background_visible());

  w.click_centre("dialog_cancel");
  EXPECT_FALSE(w.app->subtract_background_visible());
  EXPECT_FALSE(w.app->modal_open());
  EXPECT_TRUE(w.raised().empty()) << "Cancel runs nothing";
  EXPECT_TRUE(w.keys_with_window());

  // Reopened in the light scheme with what was typed; OK hides the dialog before the handler runs.
  w.app->write_appearance(1);
  w.app->set_subtract_background_visible(true);
  w.settle();
  EXPECT_EQ(w.prop("subtract_background_radius", "text").toString(), QStringLiteral("12.5"));
  EXPECT_TRUE(w.prop("subtract_background_no_smoothing", "checked").toBool());
  w.screenshot("subtract_background_dialog_light.png");
  // This handler stands in for the recorder's: it notes whether the dialog had gone when it ran.
  std::vector<bool> hidden_when_run;
  w.app->on_apply_subtract_background(
      [&] { hidden_when_run.push_back(!w.app->subtract_background_visible()); });
  w.click_centre("dialog_ok");
  EXPECT_EQ(hidden_when_run, std::vector<bool>{true});
  EXPECT_EQ(w.find("subtract_background_dialog"), nullptr);
  EXPECT_TRUE(w.keys_with_window());
}

// The image lists follow the tab titles, the operation list the application's names; choices and the
// float box are written back; OK hides the dialog and asks once; Cancel only hides it.
TEST(ImageCalculatorDialog, ListsChoicesAndClosing) {
  DialogWindow w;
  ASSERT_TRUE(w.root);
  w.app->write_appearance(2);
  w.app->set_tab_titles({QStringLiteral("a.tif"), QStringLiteral("• b.tif"), QStringLiteral("c.tif")});
  w.app->set_calculator_operations(
      {QStringLiteral("Add"), QStringLiteral("Subtract"), QStringLiteral("Multiply"),
       QStringLiteral("Divide"), QStringLiteral("AND"), QStringLiteral("OR"), QStringLiteral("XOR"),
       QStringLiteral("Min"), QStringLiteral("Max"), QStringLiteral("Average"), QStringLiteral("Difference"),
       QStringLiteral("Copy"), QStringLiteral("Transparent-zero")});
  w.app->set_calculator_image1(1);
  w.app->set_calculator_image2(2);
  w.app->set_calculator_operation(6);
  w.app->set_calculator_visible(true);
  w.settle();
  ASSERT_TRUE(w.find("image_calculator_dialog"));
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());
  EXPECT_EQ(w.prop("dialog_title", "text").toString(), QStringLiteral("Image Calculator"));
  EXPECT_EQ(w.prop("calculator_image1", "currentText").toString(), QStringLiteral("• b.tif"));
  EXPECT_EQ(w.prop("calculator_image2", "currentText").toString(), QStringLiteral("c.tif"));
  EXPECT_EQ(w.prop("calculator_operation", "currentText").toString(), QStringLiteral("XOR"));
  EXPECT_EQ(w.prop("calculator_operation", "count").toInt(), 13);
  EXPECT_EQ(w.scene_rect("dialog_card").width(), 360);
  w.screenshot("image_calculator_dialog_dark.png");

  QMetaObject::invokeMethod(w.item("calculator_operation"), "activated", Q_ARG(int, 9));
  QMetaObject::invokeMethod(w.item("calculator_image2"), "activated", Q_ARG(int, 0));
  w.click_centre("calculator_float_result");
  EXPECT_EQ(w.app->calculator_operation(), 9);
  EXPECT_EQ(w.app->calculator_image2(), 0);
  EXPECT_TRUE(w.app->calculator_float_result());
  // A tab opened meanwhile shows in both lists at once; the choices stay.
  w.app->set_tab_titles(
      {QStringLiteral("a.tif"), QStringLiteral("• b.tif"), QStringLiteral("c.tif"), QStringLiteral("d.tif")});
  w.settle();
  EXPECT_EQ(w.prop("calculator_image1", "count").toInt(), 4);
  EXPECT_EQ(w.app->calculator_image1(), 1);

  w.log.clear();
  w.click_centre("dialog_cancel");
  EXPECT_FALSE(w.app->calculator_visible());
  EXPECT_TRUE(w.raised().empty());
  EXPECT_TRUE(w.keys_with_window());

  w.app->write_appearance(1);
  w.app->set_calculator_visible(true);
  w.settle();
  EXPECT_EQ(w.prop("calculator_operation", "currentText").toString(), QStringLiteral("Average"));
  EXPECT_TRUE(w.prop("calculator_float_result", "checked").toBool());
  w.screenshot("image_calculator_dialog_light.png");
  w.log.clear();
  w.click_centre("dialog_ok");
  EXPECT_EQ(w.raised(), std::vector<std::string>{"apply_image_calculator"});
  EXPECT_FALSE(w.app->calculator_visible());
  EXPECT_TRUE(w.keys_with_window());
}

// The window's counts and ranges, the summary in the foreground colour and an error in red with Measure
// off; a spin box edit is written back and reported; busy disables every choice; Measure asks and stays,
// Cancel asks and gives the keys back.
TEST(MeasureAcrossDialog, ShowsStatesAndRaises) {
  DialogWindow w;
  ASSERT_TRUE(w.root);
  w.app->write_appearance(2);
  w.app->set_measure_source_name(QStringLiteral("Source: cells"));
  w.app->set_measure_channel_count(3);
  w.app->set_measure_z_count(10);
  w.app->set_measure_t_count(1);
  w.app->set_measure_last_channel(3);
  w.app->set_measure_last_z(10);
  w.app->set_measure_across_valid(true);
  w.app->set_measure_across_message(
      QStringLiteral("3 ROI(s) × 30 plane(s).\nAppends labeled results; source pixels stay unchanged."));
  w.app->set_measure_across_visible(true);
  w.settle();
  ASSERT_TRUE(w.find("measure_across_dialog"));
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());
  EXPECT_EQ(w.scene_rect("dialog_card").width(), 490);
  EXPECT_EQ(w.prop("measure_source_name", "text").toString(), QStringLiteral("Source: cells"));
  EXPECT_EQ(w.prop("measure_last_channel", "value").toInt(), 3);
  EXPECT_EQ(w.prop("measure_last_z_slice", "to").toInt(), 10);
  EXPECT_EQ(w.prop("measure_first_time_frame", "to").toInt(), 1);
  EXPECT_TRUE(w.item("measure_across_run")->isEnabled());
  const QColor summary = w.prop("measure_across_message", "color").value<QColor>();
  w.screenshot("measure_across_dialog_dark.png");

  w.log.clear();
  QQuickItem* first = w.item("measure_first_channel");
  first->forceActiveFocus();
  QTest::keyClick(w.app->window(), Qt::Key_Up);
  QTest::keyClick(w.app->window(), Qt::Key_Up);
  w.settle();
  EXPECT_EQ(w.app->measure_first_channel(), 3);
  EXPECT_EQ(w.raised("measure_across_changed").size(), 2u);

  w.app->set_measure_across_valid(false);
  w.app->set_measure_across_message(QStringLiteral("Channels: enter an ordered range from 1 to 3."));
  w.settle();
  EXPECT_FALSE(w.item("measure_across_run")->isEnabled());
  EXPECT_EQ(w.prop("measure_across_message", "color").value<QColor>(), QColor(0xFF, 0xAA, 0xA3));
  EXPECT_NE(summary, QColor(0xFF, 0xAA, 0xA3));
  w.screenshot("measure_across_dialog_invalid.png", "dialog_card");

  w.app->set_measure_across_valid(true);
  w.app->set_measure_across_busy(true);
  w.app->set_measure_across_message(QStringLiteral("Measured 4/30 planes. Cancel discards the entire run."));
  w.settle();
  for (const char* part : {"measure_roi_choice", "measure_first_channel", "measure_last_z_slice",
                           "measure_limit_threshold", "measure_across_run"})
    EXPECT_FALSE(w.item(part)->isEnabled()) << part;
  EXPECT_TRUE(w.item("measure_across_cancel")->isEnabled());

  w.app->set_measure_across_busy(false);
  w.app->write_appearance(1);
  w.settle();
  EXPECT_EQ(w.prop("measure_across_message", "color").value<QColor>(),
            QColor(w.prop("measure_source_name", "color").value<QColor>()));
  w.screenshot("measure_across_dialog_light.png");
  w.log.clear();
  w.click_centre("measure_limit_threshold");
  EXPECT_TRUE(w.app->measure_limit_to_threshold());
  w.click_centre("measure_across_run");
  ASSERT_EQ(w.raised("measure_across_result").size(), 1u);
  EXPECT_EQ(w.raised("measure_across_result")[0].args, QVariantList{true});
  EXPECT_TRUE(w.app->measure_across_visible()) << "the application closes it";
  w.log.clear();
  w.click_centre("measure_across_cancel");
  ASSERT_EQ(w.raised("measure_across_result").size(), 1u);
  EXPECT_EQ(w.raised("measure_across_result")[0].args, QVariantList{false});
  EXPECT_TRUE(w.keys_with_window());
}

// A layer narrower than 522 px gets a card 32 px narrower than the layer.
TEST(MeasureAcrossDialog, TheCardKeeps16PixelsFromANarrowEdge) {
  DialogWindow w({420, 760});
  ASSERT_TRUE(w.root);
  w.app->set_measure_across_visible(true);
  w.settle();
  EXPECT_EQ(w.scene_rect("dialog_card").width(), 420 - 32);
}

}  // namespace
}  // namespace ui
