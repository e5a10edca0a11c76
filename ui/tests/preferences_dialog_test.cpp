// The Preferences dialog and the save panel host, rendered offscreen, with screenshots in the build tree.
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

struct PreferencesWindow : testing::Shown {
  std::vector<Raised> log;
  explicit PreferencesWindow(QSize size = {1000, 700}) : Shown(size) {
    if (!app) return;
    testing::record_all(*app, log);
    app->set_zarr_cache_choices({"128 MiB", "512 MiB", "1 GiB", "2 GiB", "4 GiB", "8 GiB"});
    app->set_zarr_cache_index(2);
    app->set_scroll_quality_choice(1);
    app->write_keep_overview(true);
  }
  QRectF rect_of(const char* name) const { return scene_rect(name); }
  void click(const char* name) const {
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, rect_of(name).center().toPoint());
  }
  std::vector<std::string> raised() const { return testing::names(log); }
};

TEST(PreferencesDialog, ShowsTheWindowsValuesAndReportsEveryPickAtOnce) {
  PreferencesWindow w;
  ASSERT_TRUE(w.root);
  w.app->write_appearance(2);
  w.app->set_preferences_visible(true);
  w.settle();
  ASSERT_TRUE(w.find("preferences_title"));
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());
  // The card: 460 wide in a wide area, centred in the area below the menu bar.
  const QRectF card = w.rect_of("dialog_card");
  const QRectF host = w.rect_of("preferences_host");
  EXPECT_EQ(card.width(), 460);
  EXPECT_NEAR(card.center().x(), host.center().x(), 0.5);
  EXPECT_NEAR(card.center().y(), host.center().y(), 0.5);
  EXPECT_EQ(w.item("preferences_scroll_quality")->property("currentIndex").toInt(), 1);
  EXPECT_EQ(w.item("preferences_scroll_quality")->property("displayText").toString(), "Balanced");
  EXPECT_EQ(w.item("preferences_zarr_cache")->property("displayText").toString(), "1 GiB");
  EXPECT_TRUE(w.item("preferences_keep_overview")->property("checked").toBool());
  EXPECT_EQ(w.item("preferences_keep_overview")->property("text").toString(),
            "Keep a small overview in memory");
  // The Close button sits flush right in the content, 16 px inside the card.
  EXPECT_NEAR(w.rect_of("preferences_close").right(), card.right() - 16, 0.5);
  w.screenshot("preferences_dialog_dark.png");

  // "Faster previews": the window's value changes first, then the callback carries it.
  QQuickItem* scroll = w.item("preferences_scroll_quality");
  w.log.clear();
  QMetaObject::invokeMethod(scroll, "activated", Q_ARG(int, 2));
  EXPECT_EQ(w.app->scroll_quality_choice(), 2);
  ASSERT_EQ(w.raised(), std::vector<std::string>{"set_scroll_quality"});
  EXPECT_EQ(w.log[0].args, QVariantList{2});
  // A value the application writes back shows in the open dialog.
  w.app->set_scroll_quality_choice(0);
  EXPECT_EQ(scroll->property("currentIndex").toInt(), 0);

  QQuickItem* cache = w.item("preferences_zarr_cache");
  w.log.clear();
  QMetaObject::invokeMethod(cache, "activated", Q_ARG(int, 4));
  EXPECT_EQ(w.app->zarr_cache_index(), 4);
  ASSERT_EQ(w.raised(), std::vector<std::string>{"set_zarr_cache_size"});
  EXPECT_EQ(w.log[0].args, QVariantList{4});

  // Toggled twice: false, then true, the window following each time.
  for (const bool expected : {false, true}) {
    w.log.clear();
    w.click("preferences_keep_overview");
    EXPECT_EQ(w.app->keep_overview(), expected);
    ASSERT_EQ(w.raised(), std::vector<std::string>{"set_keep_overview"});
    EXPECT_EQ(w.log[0].args, QVariantList{expected});
  }

  // A value the application writes back after a toggle shows in the open dialog.
  w.app->write_keep_overview(false);
  EXPECT_FALSE(w.item("preferences_keep_overview")->property("checked").toBool());
  w.app->write_keep_overview(true);
  EXPECT_TRUE(w.item("preferences_keep_overview")->property("checked").toBool());

  // A click beside the card does nothing; Escape closes and every value stays as chosen.
  w.log.clear();
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, (card.topLeft() - QPointF(10, 10)).toPoint());
  EXPECT_TRUE(w.app->preferences_visible());
  EXPECT_TRUE(w.log.empty());
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  EXPECT_FALSE(w.app->preferences_visible());
  w.settle();
  EXPECT_EQ(w.find("preferences_title"), nullptr) << "nothing of the dialog survives";
  EXPECT_EQ(w.app->zarr_cache_index(), 4);
  EXPECT_EQ(w.app->scroll_quality_choice(), 0);
  EXPECT_TRUE(w.app->keep_overview());

  // Shown again, in the light scheme: the values are the window's; "Close" closes.
  w.app->write_appearance(1);
  w.app->set_preferences_visible(true);
  w.settle();
  EXPECT_EQ(w.item("preferences_zarr_cache")->property("displayText").toString(), "4 GiB");
  EXPECT_EQ(w.item("preferences_scroll_quality")->property("displayText").toString(), "Sharper previews");
  w.screenshot("preferences_dialog_light.png");
  w.click("preferences_close");
  EXPECT_FALSE(w.app->preferences_visible());
}

TEST(PreferencesDialog, ANarrowAreaGivesANarrowerCardWhoseNotesWrap) {
  PreferencesWindow wide;
  ASSERT_TRUE(wide.root);
  wide.app->set_preferences_visible(true);
  wide.settle();
  const double wide_note = wide.rect_of("preferences_loading_note").height();
  const double wide_card = wide.rect_of("dialog_card").height();

  PreferencesWindow narrow(QSize(300, 700));
  ASSERT_TRUE(narrow.root);
  narrow.app->write_appearance(2);
  narrow.app->set_preferences_visible(true);
  narrow.settle();
  const QRectF card = narrow.rect_of("dialog_card");
  EXPECT_EQ(card.width(), narrow.rect_of("preferences_host").width() - 32);
  EXPECT_GT(narrow.rect_of("preferences_loading_note").height(), wide_note);
  EXPECT_GT(card.height(), wide_card);
  narrow.screenshot("preferences_dialog_narrow_dark.png");
}

// The save panel is shown while `save_panel_visible` is set, with the application's title, filter and
// default name; it goes when the flag is cleared.
TEST(SavePanel, IsShownWhileItsFlagIsSet) {
  testing::Shown w;
  ASSERT_TRUE(w.root);
  QQuickItem* panel = w.item("save_panel");
  ASSERT_TRUE(panel);
  EXPECT_FALSE(panel->isVisible());
  w.app->set_save_panel_title("Save TIFF — whole dataset");
  w.app->set_save_panel_filter_name("TIFF");
  w.app->set_save_panel_extensions({"tif", "tiff"});
  w.app->set_save_panel_default_name("cells.tif");
  w.app->set_save_panel_visible(true);
  w.settle();
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(testing::find_in(panel, "file_panel_title")->property("text").toString(),
            "Save TIFF — whole dataset");
  EXPECT_EQ(testing::find_in(panel, "file_panel_filter")->property("currentText").toString(), "TIFF");
  EXPECT_EQ(testing::find_in(panel, "file_panel_name")->property("text").toString(), "cells.tif");
  EXPECT_TRUE(w.app->modal_open());
  w.screenshot("save_panel.png");
  w.app->set_save_panel_visible(false);
  w.settle();
  EXPECT_FALSE(panel->isVisible());
}

}  // namespace
}  // namespace ui
