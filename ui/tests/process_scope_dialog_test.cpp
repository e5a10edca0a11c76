// The processing-scope card and the processing preview over the content area, rendered offscreen: what
// they show from the window's scope properties, the two-way links, what they raise, their geometry and
// enabled states, and a screenshot of each state in the build tree.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

struct ScopeWindow : testing::Shown {
  explicit ScopeWindow(QSize size = QSize(1000, 700)) : Shown(size) {}
  // The scope of a Gaussian blur at slice 5 of 20, as the application fills it.
  void fill_gaussian() const {
    app->set_scope_title(QStringLiteral("Gaussian Blur · cells"));
    app->set_scope_text_3(QStringLiteral("Sigma (px)"));
    app->set_scope_value_text(QStringLiteral("2"));
    app->set_scope_plane_text(QStringLiteral("Current channel (2)"));
    app->set_scope_hint(QStringLiteral("Draw an area selection to process only part of the image."));
    app->set_scope_message(QStringLiteral(
        "Full image · 1 plane(s)\nChannels 2–2 · Z 5–5 · T 1–1\nUpdates this image; Undo is available."));
    app->set_scope_z_count(20);
    app->set_scope_first_z(5);
    app->set_scope_last_z(5);
    app->set_scope_no_source(true);
    app->set_process_scope_visible(true);
    settle();
  }
};

std::vector<std::string> raised_names(const std::vector<Raised>& log) {
  std::vector<std::string> names;
  for (const Raised& r : log)
    if (r.name.rfind("set_", 0) != 0) names.push_back(r.name);
  return names;
}

TEST(ProcessScopeDialogQml, ShowsTheScopeAndLinksItsChoices) {
  ScopeWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.fill_gaussian();
  ASSERT_TRUE(w.find("process_scope_dialog"));
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_EQ(w.prop("process_scope_title", "text").toString(), QStringLiteral("Gaussian Blur · cells"));
  EXPECT_TRUE(w.present("process_scope_value_row"));
  EXPECT_EQ(w.prop("process_scope_value", "text").toString(), QStringLiteral("2"));
  EXPECT_FALSE(w.prop("process_scope_area", "enabled").toBool()) << "no selection";
  EXPECT_TRUE(w.prop("process_scope_channels", "enabled").toBool());
  EXPECT_EQ(w.prop("process_scope_z_first", "value").toInt(), 5);
  EXPECT_EQ(w.prop("process_scope_z_last", "to").toInt(), 20);
  EXPECT_TRUE(w.present("process_scope_preview"));
  EXPECT_EQ(w.prop("process_scope_apply", "text").toString(), QStringLiteral("Apply"));
  EXPECT_TRUE(w.prop("process_scope_key_scope", "activeFocus").toBool());
  // 1000 wide: a card of 480, centred.
  QQuickItem* card = w.item("process_scope_card");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->width(), 480);
  EXPECT_EQ(card->mapToScene(QPointF(0, 0)).x(), 260);
  w.screenshot("process_scope_dialog.png", "process_scope_card");

  // "All Z" writes both ends into the window, then asks for a refresh.
  log.clear();
  w.click_centre("process_scope_z_all");
  EXPECT_EQ(w.app->scope_first_z(), 1);
  EXPECT_EQ(w.app->scope_last_z(), 20);
  EXPECT_EQ(raised_names(log), std::vector<std::string>{"process_scope_changed"});
  // The window's value reaches the card at once.
  w.app->set_scope_last_z(7);
  w.settle();
  EXPECT_EQ(w.prop("process_scope_z_last", "value").toInt(), 7);

  // Invalid: the message in the error colour, Apply and Preview disabled, Cancel not.
  w.app->set_scope_request_valid(false);
  w.app->set_scope_message(QStringLiteral("Z slices: choose a start and end between 1 and 20, in order."));
  w.settle();
  EXPECT_FALSE(w.prop("process_scope_apply", "enabled").toBool());
  EXPECT_FALSE(w.prop("process_scope_preview", "enabled").toBool());
  EXPECT_TRUE(w.prop("process_scope_cancel", "enabled").toBool());
  EXPECT_NE(w.prop("process_scope_message", "color").value<QColor>(),
            w.prop("process_scope_title", "color").value<QColor>());
  w.screenshot("process_scope_dialog_invalid.png", "process_scope_card");

  // Cancel raises the result with false; the window closes the card.
  log.clear();
  w.click_centre("process_scope_cancel");
  ASSERT_FALSE(log.empty());
  const auto result =
      std::find_if(log.begin(), log.end(), [](const Raised& r) { return r.name == "process_scope_result"; });
  ASSERT_NE(result, log.end());
  EXPECT_EQ(result->args.value(0).toBool(), false);
  w.app->set_process_scope_visible(false);
  w.settle();
  EXPECT_FALSE(w.find("process_scope_dialog"));
}

// A geometry change disables the channel and range choices; without a value there is no value row; a
// narrow window gives a card of W − 32.
TEST(ProcessScopeDialogQml, GeometryChangeAndNarrowWindow) {
  ScopeWindow w(QSize(400, 700));
  ASSERT_TRUE(w.root);
  w.app->set_scope_title(QStringLiteral("Scale · cells"));
  w.app->set_scope_multi_channel(true);
  w.app->set_scope_has_selection(false);
  w.app->set_scope_all_channels(1);
  w.app->set_scope_z_count(20);
  w.app->set_scope_last_z(20);
  w.app->set_process_scope_visible(true);
  w.settle();
  EXPECT_FALSE(w.present("process_scope_value_row"));
  EXPECT_FALSE(w.prop("process_scope_channels", "enabled").toBool());
  EXPECT_FALSE(w.prop("process_scope_z_first", "enabled").toBool());
  EXPECT_FALSE(w.prop("process_scope_t_all", "enabled").toBool());
  EXPECT_FALSE(w.present("process_scope_preview")) << "scope_no_source is false";
  EXPECT_EQ(w.prop("process_scope_channels", "currentIndex").toInt(), 1);
  EXPECT_EQ(w.item("process_scope_card")->width(), 368);
  w.screenshot("process_scope_dialog_geometry.png", "process_scope_card");
}

TEST(ProcessingPreviewQml, ShowsBothPlanesAndForwardsItsButtons) {
  ScopeWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.fill_gaussian();
  QImage before(40, 20, QImage::Format_RGBA8888);
  before.fill(QColor(40, 40, 40));
  QImage after(40, 20, QImage::Format_RGBA8888);
  after.fill(QColor(200, 200, 200));
  w.app->set_processing_preview_busy(true);
  w.app->set_processing_preview_message(
      QStringLiteral("Loading C2 Z5 T1 · first selected plane, single channel"));
  w.app->set_preset_name(QStringLiteral("Gaussian Blur"));
  w.app->set_scope_preview_open(true);
  w.settle();
  ASSERT_TRUE(w.find("processing_preview_dialog"));
  EXPECT_TRUE(w.find("process_scope_dialog")) << "the scope card stays beneath";
  EXPECT_FALSE(w.present("processing_before")) << "not ready";
  EXPECT_EQ(w.prop("processing_preset_name", "text").toString(), QStringLiteral("Gaussian Blur"));
  w.app->set_processing_before_image(before);
  w.app->set_processing_after_image(after);
  w.app->set_processing_preview_busy(false);
  w.settle();
  EXPECT_TRUE(w.present("processing_before"));
  // Contain fit: a 2:1 picture in its column keeps 2:1.
  QQuickItem* shown = w.item("processing_after");
  ASSERT_TRUE(shown);
  EXPECT_NEAR(shown->width() / shown->height(), 2.0, 1e-6);
  // 1000 × content height: a panel of 680 wide.
  EXPECT_EQ(w.item("processing_preview_panel")->width(), 680);
  w.screenshot("processing_preview.png", "processing_preview_panel");

  log.clear();
  w.click_centre("processing_save_preset");
  EXPECT_EQ(raised_names(log), std::vector<std::string>{"save_processing_preset"});
  log.clear();
  w.click_centre("processing_back_to_settings");
  EXPECT_FALSE(w.app->scope_preview_open());
  EXPECT_TRUE(raised_names(log).empty()) << "back only closes the preview";
  EXPECT_FALSE(w.find("processing_preview_dialog"));
  EXPECT_TRUE(w.app->process_scope_visible());
  EXPECT_EQ(w.app->scope_last_z(), 5) << "the scope's values are untouched";
}

}  // namespace
}  // namespace ui
