// The Analyze Particles dialog in the main window, rendered offscreen: its entries linked both ways with the
// window, the message row, the panel's geometry, the primary button and Cancel, with screenshots in the
// build tree.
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

struct ParticlesWindow : testing::Shown {
  std::vector<Raised> log;
  explicit ParticlesWindow(QSize size = {1000, 760}) : Shown(size) {
    if (app) testing::record_all(*app, log);
  }
  void click(const char* name) const { click_centre(name); }
  std::vector<std::string> raised() const { return testing::names(log); }
  void open() {
    app->set_analyze_particles_visible(true);
    settle();
  }
};

TEST(AnalyzeParticlesDialog, ShowsTheWindowsEntriesAndWritesEditsBack) {
  ParticlesWindow w;
  ASSERT_TRUE(w.root);
  w.app->write_appearance(2);
  w.app->set_particles_source_text(QStringLiteral("µm"));
  w.open();
  ASSERT_TRUE(w.find("particles_title"));
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());
  EXPECT_EQ(w.prop("particles_size_label", "text").toString(), QStringLiteral("Size (µm²):"));
  // The initial entries; the maximum is disabled while "No maximum size" is ticked and keeps its text.
  EXPECT_EQ(w.prop("particles_min_size", "text").toString(), QStringLiteral("0"));
  EXPECT_EQ(w.prop("particles_max_size", "text").toString(), QStringLiteral("1000"));
  EXPECT_FALSE(w.item("particles_max_size")->isEnabled());
  EXPECT_TRUE(w.prop("particles_no_max_size", "checked").toBool());
  EXPECT_TRUE(w.prop("particles_add_to_manager", "checked").toBool());
  EXPECT_FALSE(w.prop("particles_show_masks", "checked").toBool());
  EXPECT_EQ(w.find("particles_message"), nullptr);
  // 460 wide, centred in the content area.
  const QRectF card = w.scene_rect("dialog_card");
  const QRectF host = w.scene_rect("analyze_particles_host");
  EXPECT_EQ(card.width(), 460);
  EXPECT_NEAR(card.center().x(), host.center().x(), 0.5);
  EXPECT_NEAR(card.center().y(), host.center().y(), 0.5);
  w.screenshot("analyze_particles_dialog_dark.png");

  // Typing into the minimum field and unticking "No maximum size" reach the window.
  w.click("particles_min_size");
  QTest::keyClick(w.app->window(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w.app->window(), Qt::Key_5);
  EXPECT_EQ(w.app->particles_min_size_text(), QStringLiteral("5"));
  w.click("particles_no_max_size");
  EXPECT_FALSE(w.app->particles_no_max_size());
  EXPECT_TRUE(w.item("particles_max_size")->isEnabled());
  w.click("particles_show_masks");
  EXPECT_TRUE(w.app->particles_show_masks());

  // The primary button only asks; the dialog stays.
  w.log.clear();
  w.click("particles_run");
  EXPECT_EQ(w.raised(), std::vector<std::string>{"run_analyze_particles"});
  EXPECT_TRUE(w.app->analyze_particles_visible());

  // A message shows in its row and makes the panel taller by its height and the spacing.
  const qreal before = w.scene_rect("dialog_card").height();
  w.app->set_particles_message(QStringLiteral("Maximum size must be at least the minimum size."));
  w.settle();
  ASSERT_TRUE(w.find("particles_message"));
  EXPECT_NEAR(w.scene_rect("dialog_card").height(), before + w.item("particles_message")->height() + 10, 0.5);
  w.screenshot("analyze_particles_dialog_message.png", "dialog_card");

  // Cancel hides the dialog, then lets the application forget its source.
  w.log.clear();
  w.click("particles_cancel");
  EXPECT_FALSE(w.app->analyze_particles_visible());
  // The window's own panel pass follows the modal flag; of the dialog's callbacks only Cancel's is raised.
  std::vector<std::string> raised = w.raised();
  std::erase(raised, "sync_panel_windows");
  EXPECT_EQ(raised, std::vector<std::string>{"cancel_analyze_particles"});
  EXPECT_EQ(w.find("particles_title"), nullptr);

  // Reopened, the dialog shows what was typed.
  w.app->set_particles_message(QString());
  w.open();
  EXPECT_EQ(w.prop("particles_min_size", "text").toString(), QStringLiteral("5"));
  EXPECT_FALSE(w.prop("particles_no_max_size", "checked").toBool());
  EXPECT_TRUE(w.prop("particles_show_masks", "checked").toBool());
  EXPECT_EQ(w.find("particles_message"), nullptr);
}

// Return, Escape and a press on the backdrop change nothing.
TEST(AnalyzeParticlesDialog, KeysAndTheBackdropDoNothing) {
  ParticlesWindow w;
  ASSERT_TRUE(w.root);
  w.app->write_appearance(1);
  w.open();
  w.log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {},
                    w.scene_rect("analyze_particles_host").topLeft().toPoint() + QPoint(5, 5));
  w.settle();
  EXPECT_TRUE(w.raised().empty());
  EXPECT_TRUE(w.app->analyze_particles_visible());
  w.screenshot("analyze_particles_dialog_light.png");
}

// A narrow window: 16 px on each side.
TEST(AnalyzeParticlesDialog, ThePanelKeeps16PixelsFromANarrowEdge) {
  ParticlesWindow w({400, 760});
  ASSERT_TRUE(w.root);
  w.open();
  EXPECT_EQ(w.scene_rect("dialog_card").width(), 368);
}

}  // namespace
}  // namespace ui
