// The Export Movie panel over the content area, rendered offscreen: what it shows from the window's movie
// properties, the two-way links, what it raises, its geometry, and a screenshot of each state in the build
// tree.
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

struct MovieWindow : testing::Shown {
  MovieWindow() : Shown(QSize(1000, 700)) {}
  QRectF rect_of(const char* name) const {
    QQuickItem* i = item(name);
    return i ? i->mapRectToScene(QRectF(0, 0, i->width(), i->height())) : QRectF();
  }
  void click(const char* name) const {
    const QRectF r = rect_of(name);
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, r.center().toPoint());
    settle();
  }
};

std::size_t count_of(const std::vector<Raised>& log, const std::string& name) {
  return static_cast<std::size_t>(
      std::count_if(log.begin(), log.end(), [&](const Raised& r) { return r.name == name; }));
}

TEST(ExportMovieDialog, ShowsTheWindowValuesAndLinksThemBothWays) {
  MovieWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_movie_turntable_frames(30);
  w.app->set_movie_plane_count(12);
  w.app->set_movie_frame_count(3);
  w.app->set_movie_last(12);
  w.app->set_movie_width(1920);
  w.app->set_movie_height(960);
  w.app->set_movie_message(QStringLiteral("Original pixels · current channel colors and contrast"));
  w.app->set_export_movie_visible(true);
  w.settle();
  ASSERT_TRUE(w.find("export_movie_dialog"));
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_EQ(w.prop("export_movie_title", "text").toString(), QStringLiteral("Export Movie"));
  EXPECT_EQ(w.prop("export_movie_source", "text").toString(), QStringLiteral("MP4 · Original image data"));
  EXPECT_EQ(w.prop("export_movie_last", "value").toInt(), 12);
  EXPECT_EQ(w.prop("export_movie_last", "to").toInt(), 12);
  EXPECT_EQ(w.prop("export_movie_width", "value").toInt(), 1920);
  EXPECT_EQ(w.prop("export_movie_sweep", "count").toInt(), 2);
  EXPECT_FALSE(w.present("export_movie_turntable_row"));
  EXPECT_FALSE(w.present("export_movie_progress"));
  EXPECT_FALSE(w.present("export_movie_status"));
  EXPECT_EQ(w.prop("export_movie_stop", "text").toString(), QStringLiteral("Cancel"));
  // Focus is in the panel's key scope, not in the workspace.
  EXPECT_TRUE(w.prop("export_movie_key_scope", "activeFocus").toBool());
  // 1000 wide: the panel is 440 × 350, centred in the content area.
  const QRectF panel = w.rect_of("export_movie_panel");
  EXPECT_EQ(panel.width(), 440);
  EXPECT_EQ(panel.height(), 350);
  EXPECT_EQ(panel.x(), 280);
  w.screenshot("export_movie_idle.png");

  // The window's value shows at once; an edit in the panel is the window's at once and raises nothing.
  w.app->set_movie_last(5);
  w.settle();
  EXPECT_EQ(w.prop("export_movie_last", "value").toInt(), 5);
  log.clear();
  QQuickItem* first = w.item("export_movie_first");
  ASSERT_TRUE(first);
  QMetaObject::invokeMethod(first, "increase");
  QMetaObject::invokeMethod(first, "valueModified");
  w.settle();
  EXPECT_EQ(w.app->movie_first(), 2);
  EXPECT_EQ(count_of(log, "export_movie_settings_changed"), 0u);

  // Save and Cancel each raise their callback once; the host closes nothing itself.
  w.click("export_movie_save");
  w.click("export_movie_stop");
  EXPECT_EQ(count_of(log, "save_movie"), 1u);
  EXPECT_EQ(count_of(log, "stop_movie_export"), 1u);
  EXPECT_TRUE(w.app->export_movie_visible());
}

TEST(ExportMovieDialog, TurntableRunningAndNarrowStates) {
  MovieWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_movie_use_volume(true);
  w.app->set_movie_turntable_frames(30);
  w.app->set_export_movie_visible(true);
  w.settle();
  EXPECT_EQ(w.prop("export_movie_sweep", "count").toInt(), 3);
  // Picking "Turntable" puts 2 into the window before the settings callback is raised.
  QQuickItem* sweep = w.item("export_movie_sweep");
  ASSERT_TRUE(sweep);
  int mode_seen = -1;
  w.app->on_export_movie_settings_changed([&] { mode_seen = w.app->movie_mode(); });
  QMetaObject::invokeMethod(sweep, "activated", Q_ARG(int, 2));
  w.settle();
  EXPECT_EQ(w.app->movie_mode(), 2);
  EXPECT_EQ(mode_seen, 2);
  EXPECT_EQ(w.prop("export_movie_source", "text").toString(),
            QStringLiteral("MP4 · Current 3D display volume"));
  EXPECT_TRUE(w.present("export_movie_turntable_row"));
  EXPECT_EQ(w.prop("export_movie_turntable_frames", "value").toInt(), 30);
  EXPECT_FALSE(w.prop("export_movie_plane", "enabled").toBool());
  EXPECT_EQ(w.rect_of("export_movie_panel").height(), 390);

  // Running: Stop, disabled controls, the progress fill at the clamped fraction, the two lines.
  w.app->set_movie_busy(true);
  w.app->set_movie_progress(0.25f);
  w.app->set_movie_message(QStringLiteral("Encoded 30 of 120 3D preview frames"));
  w.app->set_movie_status(QStringLiteral("The source image changed; reopen Export Movie"));
  w.settle();
  EXPECT_EQ(w.prop("export_movie_stop", "text").toString(), QStringLiteral("Stop"));
  EXPECT_FALSE(w.prop("export_movie_save", "enabled").toBool());
  EXPECT_FALSE(w.prop("export_movie_sweep", "enabled").toBool());
  EXPECT_FALSE(w.prop("export_movie_fps", "enabled").toBool());
  EXPECT_TRUE(w.present("export_movie_progress"));
  EXPECT_TRUE(w.present("export_movie_status"));
  const double track = w.rect_of("export_movie_progress").width();
  EXPECT_NEAR(w.rect_of("export_movie_progress_fill").width(), track * 0.25, 0.5);
  w.screenshot("export_movie_running.png");
  w.app->set_movie_progress(3.0f);
  w.settle();
  EXPECT_NEAR(w.rect_of("export_movie_progress_fill").width(), track, 0.5);
  w.click("export_movie_stop");
  EXPECT_EQ(count_of(log, "stop_movie_export"), 1u);

  // A 400-px window gives a 368-px panel 16 px from the edges.
  w.app->window()->resize(400, 700);
  w.settle();
  const QRectF narrow = w.rect_of("export_movie_panel");
  EXPECT_EQ(narrow.width(), 368);
  EXPECT_EQ(narrow.x(), 16);
  w.screenshot("export_movie_narrow.png");

  // Hiding and showing again keeps the values, which live in the window.
  w.app->set_export_movie_visible(false);
  w.settle();
  EXPECT_FALSE(w.app->export_movie_visible());
  EXPECT_FALSE(w.app->modal_open());
  EXPECT_FALSE(w.prop("export_movie_host", "active").toBool());
  EXPECT_EQ(w.prop("export_movie_host", "status").toInt(), 0);  // Loader.Null: the panel is gone
  w.app->set_export_movie_visible(true);
  w.settle();
  EXPECT_EQ(w.prop("export_movie_turntable_frames", "value").toInt(), 30);
}

// The turntable sweep's content is taller than its panel, so the scroll bar shows: beside the spin boxes,
// not over their buttons, which a click still steps.
TEST(ExportMovieDialog, TheScrollBarLeavesTheSpinButtonsFree) {
  MovieWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_movie_use_volume(true);
  w.app->set_movie_mode(2);
  w.app->set_movie_turntable_frames(120);
  w.app->set_movie_first(1);
  w.app->set_movie_last(1);
  w.app->set_movie_message(QStringLiteral("Rendered 3D preview · one full turn"));
  w.app->set_export_movie_visible(true);
  w.settle();
  ASSERT_GT(w.prop("export_movie_content", "implicitHeight").toDouble(),
            w.prop("export_movie_scroll", "availableHeight").toDouble())
      << "the content scrolls";
  w.screenshot("export_movie_turntable_scrolled.png");
  const auto step_up = [&](const char* name) {
    QQuickItem* spin = w.item(name);
    if (!spin) return -1;
    auto* up = spin->property("up").value<QObject*>();
    auto* indicator = up ? up->property("indicator").value<QQuickItem*>() : nullptr;
    if (!indicator) return -1;
    const int before = spin->property("value").toInt();
    const QPointF at = indicator->mapToScene(QPointF(indicator->width() / 2, indicator->height() / 2));
    QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, at.toPoint());
    w.settle();
    return spin->property("value").toInt() - before;
  };
  EXPECT_EQ(step_up("export_movie_last"), 1);
  EXPECT_EQ(w.app->movie_last(), 2);
  EXPECT_EQ(step_up("export_movie_height"), 1);
  EXPECT_EQ(w.app->movie_height(), 721);
  EXPECT_EQ(step_up("export_movie_turntable_frames"), 1);
  EXPECT_EQ(w.app->movie_turntable_frames(), 121);
  EXPECT_EQ(step_up("export_movie_fps"), 1);
  EXPECT_EQ(w.app->movie_fps(), 16);
}

// An export of planes adds the progress bar and its lines to the panel, which then scrolls: the controls
// keep their width throughout and after it, since the scroll bar's strip is kept free in every state.
TEST(ExportMovieDialog, TheControlsKeepTheirWidthThroughAnExport) {
  MovieWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_movie_mode(0);
  w.app->set_movie_message(QStringLiteral("Original pixels · current channel colors and contrast"));
  w.app->set_export_movie_visible(true);
  w.settle();
  const auto widths = [&] {
    return std::vector<double>{w.rect_of("export_movie_content").width(),
                               w.rect_of("export_movie_width").width(),
                               w.rect_of("export_movie_plane").width()};
  };
  const std::vector<double> before = widths();
  ASSERT_GT(before[1], 0);

  w.app->set_movie_busy(true);
  w.app->set_movie_progress(0.5f);
  w.app->set_movie_message(QStringLiteral("Encoded 10 of 20 original frames"));
  w.settle();
  EXPECT_EQ(widths(), before) << "while exporting";
  w.app->set_movie_busy(false);
  w.app->set_movie_progress(1.0f);
  w.app->set_movie_message(QStringLiteral("Movie saved"));
  w.app->set_movie_status(
      QStringLiteral("The movie could not be written; choose another folder and try again"));
  w.settle();
  EXPECT_EQ(widths(), before) << "after it";
  w.app->set_export_movie_visible(false);
  w.settle();
  w.app->set_export_movie_visible(true);
  w.settle();
  EXPECT_EQ(widths(), before) << "opened again";
}

}  // namespace
}  // namespace ui
