// The plane viewer panel rendered offscreen: its two modes and conditional rows, the panes' bindings and
// callbacks, the view-mode hint, the plane label, the control arithmetic, and screenshots of each.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <limits>

#include "ui/app_window.hpp"
#include "ui/plane_layout.hpp"
#include "ui/style/theme.hpp"
#include "ui/tests/plane_viewer_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::on_screen;
using testing::Raised;
using testing::Shown;

TEST(PlaneLayout, FittedSizeAndVisibleRegion) {
  EXPECT_EQ(fitted_plane_size(2.0, 300, 100), QSizeF(200, 100));
  EXPECT_EQ(fitted_plane_size(0.5, 300, 100), QSizeF(50, 100));
  EXPECT_EQ(fitted_plane_size(4.0, 100, 100), QSizeF(100, 25));
  // An aspect that is not a positive finite number counts as 1.
  for (double bad : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(fitted_plane_size(bad, 300, 100), QSizeF(100, 100));
  // Content twice the area, scrolled by a quarter of it.
  EXPECT_EQ(visible_plane_region(400, 200, 200, 100, -100, -50, 0, 0),
            (QList<qreal>{0.5, 100, 200, 0.25, 0.25, 0.5}));
  // Content smaller than the area is centred and fully visible.
  EXPECT_EQ(visible_plane_region(100, 50, 200, 100, 0, 0, 50, 25), (QList<qreal>{1, 50, 100, 0, 0, 1}));
}

TEST(PlaneLayout, ZoomStepsWheelStepsAndSliderRounding) {
  EXPECT_DOUBLE_EQ(stepped_plane_zoom(1, true), 1.5);
  EXPECT_DOUBLE_EQ(stepped_plane_zoom(16, true), 16);
  EXPECT_DOUBLE_EQ(stepped_plane_zoom(1, false), 1);
  struct Step {
    int value, delta, size, want;
  } steps[] = {{1, -1, 64, 1}, {1, 1, 64, 2}, {256, 1, 256, 256}, {5, 1, 0, 1}};
  for (const Step& s : steps) EXPECT_EQ(stepped_plane_coordinate(s.value, s.delta, s.size), s.want);
  EXPECT_EQ(slider_plane_number(12.5), 13);
  EXPECT_EQ(slider_plane_number(12.49), 12);
  EXPECT_EQ(slider_plane_number(std::nan("")), 0);
  EXPECT_EQ(slider_plane_number(1e12), 2147483647);
}

using PanelWindow = testing::PlaneViewerWindow;

TEST(PlaneViewerPanel, OrthogonalModeShowsThreePanesAndRaisesTheCallbacks) {
  PanelWindow w;
  ASSERT_TRUE(w.root);
  EXPECT_TRUE(w.item("plane_viewer_panel")->isVisible());
  for (const char* name : {"xy_pane", "xz_pane", "yz_pane", "empty_orthogonal_panel"})
    EXPECT_TRUE(w.item(name) && w.item(name)->isVisible()) << name;
  EXPECT_FALSE(w.find("single_pane"));
  EXPECT_FALSE(w.item("dimension_selectors_loader")->isVisible());
  EXPECT_EQ(w.item("plane_viewer_caption")->property("text").toString(), QStringLiteral("Loading volume…"));
  EXPECT_EQ(w.item("xz_pane")->property("title").toString(), QStringLiteral("XZ · X →  Z ↓"));
  // The 2 × 2 grid: XZ to the right of XY, YZ below it, 8 px apart.
  const QRectF xy = w.scene_rect("xy_pane"), xz = w.scene_rect("xz_pane"), yz = w.scene_rect("yz_pane");
  EXPECT_DOUBLE_EQ(xz.left(), xy.right() + 8);
  EXPECT_DOUBLE_EQ(yz.top(), xy.bottom() + 8);

  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_cross_x(128);
  w.app->set_cross_y(100);
  w.app->set_cross_z(1);
  // The wheel over XY steps cross_z within 1 … depth and always asks for new panes.
  QMetaObject::invokeMethod(w.item("xy_pane"), "plane_step", Q_ARG(int, -1));
  EXPECT_EQ(w.app->cross_z(), 1);
  QMetaObject::invokeMethod(w.item("xy_pane"), "plane_step", Q_ARG(int, 1));
  EXPECT_EQ(w.app->cross_z(), 2);
  w.app->set_cross_x(256);
  QMetaObject::invokeMethod(w.item("yz_pane"), "plane_step", Q_ARG(int, 1));
  EXPECT_EQ(w.app->cross_x(), 256);
  int changed = 0;
  for (const Raised& r : log) changed += r.name == "plane_view_changed";
  EXPECT_EQ(changed, 3);
  // A press in the middle of the XZ pane's content reports its fractions as a drag of view 1.
  log.clear();
  QQuickItem* content = testing::find_in(w.item("xz_pane"), QStringLiteral("pane_content"));
  ASSERT_TRUE(content);
  const QPointF centre = content->mapToScene(QPointF(content->width() / 2, content->height() / 2));
  QTest::mousePress(w.app->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  QTest::mouseRelease(w.app->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  ASSERT_FALSE(log.empty());
  const auto drag =
      std::find_if(log.begin(), log.end(), [](const Raised& r) { return r.name == "plane_view_drag"; });
  ASSERT_NE(drag, log.end());
  EXPECT_EQ(drag->args.value(0).toInt(), 1);
  EXPECT_NEAR(drag->args.value(1).toFloat(), 0.5F, 0.02F);
  EXPECT_NEAR(drag->args.value(2).toFloat(), 0.5F, 0.02F);
  // Each pane reports its visible part; the XY pane's is the whole plane at zoom 1.
  const QList<qreal> g = w.app->plane_view_geometry_xy();
  ASSERT_EQ(g.size(), 6);
  EXPECT_DOUBLE_EQ(g[0], 1.0);
  EXPECT_DOUBLE_EQ(g[5], 1.0);
  EXPECT_GT(g[2], 50.0);
  w.screenshot("plane_viewer_orthogonal.png", "plane_viewer_panel");
}

// Shift-drag pans a zoomed pane by exactly the pointer's travel, within the content, and the pane reports
// the visible part it then shows; letting Shift go ends the pan, and the rest of that drag neither pans
// nor moves the crosshair; a plain drag moves the crosshair.
TEST(PlaneViewerPanel, ShiftDragPansAZoomedPane) {
  PanelWindow w;
  ASSERT_TRUE(w.root);
  QQuickItem* pane = w.item("xy_pane");
  ASSERT_TRUE(pane);
  pane->setProperty("zoom", 4.0);
  w.settle();
  QQuickItem* content = testing::find_in(pane, QStringLiteral("pane_content"));
  QQuickItem* scroller = testing::find_in(pane, QStringLiteral("pane_scroller"));
  ASSERT_TRUE(content && scroller);
  const double cw = content->width(), ch = content->height();
  ASSERT_GT(cw, scroller->width() + 100);
  ASSERT_GT(ch, scroller->height() + 100);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  const auto drags = [&] {
    return std::count_if(log.begin(), log.end(), [](const Raised& r) { return r.name == "plane_view_drag"; });
  };
  QWindow* window = w.app->window();
  const QPoint start = scroller->mapToScene(QPointF(scroller->width() / 2, scroller->height() / 2)).toPoint();
  QTest::mousePress(window, Qt::LeftButton, Qt::ShiftModifier, start);
  // Three steps of 10 × 6 px to the left and up: the content follows the pointer by 30 × 18 px.
  for (int k = 1; k <= 3; ++k)
    QTest::mouseEvent(QTest::MouseMove, window, Qt::NoButton, Qt::ShiftModifier,
                      start - QPoint(10 * k, 6 * k));
  EXPECT_DOUBLE_EQ(scroller->property("contentX").toDouble(), 30.0);
  EXPECT_DOUBLE_EQ(scroller->property("contentY").toDouble(), 18.0);
  w.settle();
  const QList<qreal> g = w.app->plane_view_geometry_xy();
  ASSERT_EQ(g.size(), 6);
  EXPECT_NEAR(g[3], 30.0 / cw, 1e-6);
  EXPECT_NEAR(g[4], 18.0 / ch, 1e-6);
  EXPECT_NEAR(g[5], (scroller->width() - 16) / cw, 1e-6);
  // Far to the right and down: the scroll stops at the content's origin.
  QTest::mouseEvent(QTest::MouseMove, window, Qt::NoButton, Qt::ShiftModifier, start + QPoint(200, 200));
  EXPECT_DOUBLE_EQ(scroller->property("contentX").toDouble(), 0.0);
  EXPECT_DOUBLE_EQ(scroller->property("contentY").toDouble(), 0.0);
  // Shift let go: the drag goes on without panning or picking.
  QTest::mouseEvent(QTest::MouseMove, window, Qt::NoButton, Qt::NoModifier, start);
  QTest::mouseEvent(QTest::MouseMove, window, Qt::NoButton, Qt::NoModifier, start - QPoint(40, 40));
  EXPECT_DOUBLE_EQ(scroller->property("contentX").toDouble(), 0.0);
  EXPECT_EQ(drags(), 0);
  QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, start - QPoint(40, 40));
  // A plain press and drag picks positions all the way.
  QTest::mousePress(window, Qt::LeftButton, Qt::NoModifier, start);
  QTest::mouseEvent(QTest::MouseMove, window, Qt::NoButton, Qt::NoModifier, start + QPoint(5, 5));
  QTest::mouseRelease(window, Qt::LeftButton, Qt::NoModifier, start + QPoint(5, 5));
  EXPECT_EQ(drags(), 2);
  EXPECT_DOUBLE_EQ(scroller->property("contentX").toDouble(), 0.0);
  w.screenshot("plane_viewer_panned.png", "plane_viewer_panel");
}

TEST(PlaneViewerPanel, SinglePlaneModeAndTheSelectors) {
  PanelWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_plane_view_frames(5);
  w.app->set_plane_view_has_axis(true);
  w.app->set_plane_view_axis(1);
  w.app->set_cross_y(17);
  w.settle();
  EXPECT_FALSE(w.find("xy_pane"));
  EXPECT_TRUE(w.item("single_pane")->isVisible());
  EXPECT_TRUE(w.item("dimension_selectors_loader")->isVisible());
  EXPECT_FALSE(w.item("channel_selector")->isVisible());
  EXPECT_TRUE(w.item("time_selector")->isVisible());
  EXPECT_EQ(w.item("time_selector")->property("to").toInt(), 5);
  EXPECT_EQ(w.item("single_pane")->property("title").toString(), QStringLiteral("XZ · X →  Z ↓"));
  EXPECT_EQ(w.item("plane_axis_label")->property("text").toString(), QStringLiteral("Y plane"));
  EXPECT_EQ(w.item("plane_number_field")->property("value").toInt(), 17);
  EXPECT_EQ(w.item("plane_number_field")->property("to").toInt(), 200);
  EXPECT_EQ(w.item("plane_count_text")->property("text").toString(), QStringLiteral("of 200"));
  EXPECT_TRUE(w.item("plane_label_XZ")->property("selected").toBool());
  EXPECT_FALSE(w.item("plane_label_XY")->property("selected").toBool());
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  QQuickItem* yz = w.item("plane_label_YZ");
  const QPointF at = yz->mapToScene(QPointF(yz->width() / 2, yz->height() / 2));
  QTest::mouseClick(w.app->window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "plane_view_set_plane");
  EXPECT_EQ(log[0].args, QVariantList{2});
  w.app->set_plane_view_axis(2);
  w.settle();
  EXPECT_EQ(w.item("plane_axis_label")->property("text").toString(), QStringLiteral("X plane"));
  EXPECT_EQ(w.item("plane_number_field")->property("to").toInt(), 256);
  w.app->set_plane_view_ready(false);
  w.settle();
  EXPECT_FALSE(w.item("plane_number_field")->isEnabled());
  EXPECT_FALSE(w.item("time_selector")->isEnabled());
  w.screenshot("plane_viewer_single.png", "plane_viewer_panel");
}

QImage filled(int width, int height, int grey) {
  QImage image(width, height, QImage::Format_RGBA8888);
  image.fill(QColor(grey, grey, grey));
  return image;
}

bool near_colour(QColor seen, QColor want) {
  return std::abs(seen.red() - want.red()) <= 3 && std::abs(seen.green() - want.green()) <= 3 &&
         std::abs(seen.blue() - want.blue()) <= 3;
}

// The crosshair lines of every pane stay on screen when new pictures arrive under them (a drag or a click
// brings new sections), at the sample the crosshair values name, whatever fraction of a pixel that falls on.
TEST(PlaneViewerPanel, CrosshairLinesStayDrawnOverNewPictures) {
  PanelWindow w;
  ASSERT_TRUE(w.root);
  QQuickWindow& window = *w.app->window();
  // The crosshair at column 77, row 101, slice 0 of the 256 × 200 × 64 volume, as the presenting step
  // writes it: the centre of each sample as a fraction of the extent.
  const float fx = 77.5F / 256, fy = 101.5F / 200, fz = 0.5F / 64;
  w.app->set_plane_view_value_1(fx);
  w.app->set_plane_view_value_2(fy);
  w.app->set_plane_view_value_3(fz);
  const auto show_pictures = [&](int grey) {
    w.app->set_plane_image_xy(filled(256, 200, grey));
    w.app->set_plane_image_xz(filled(256, 64, grey));
    w.app->set_plane_image_yz(filled(200, 64, grey));
    w.app->set_plane_overlay_xy(filled(256, 200, grey));
    w.app->set_plane_overlay_xz(filled(256, 64, grey));
    w.app->set_plane_overlay_yz(filled(200, 64, grey));
  };
  show_pictures(128);
  w.settle();

  struct Pane {
    const char* name;
    const char* file;
    float across, down;  // the fractions of the vertical and of the horizontal line
  };
  const auto check = [&](std::initializer_list<Pane> panes, int grey) {
    // The next result's pictures, drawn by the window's own repaint (no grab in between).
    QSignalSpy swapped(&window, &QQuickWindow::frameSwapped);
    show_pictures(grey);
    ASSERT_TRUE(swapped.wait(10000));
    const QImage shot = on_screen(window);
    ASSERT_FALSE(shot.isNull());
    for (const Pane& p : panes) {
      QQuickItem* pane = w.item(p.name);
      ASSERT_TRUE(pane) << p.name;
      QQuickItem* content = testing::find_in(pane, QStringLiteral("pane_content"));
      QQuickItem* vertical = testing::find_in(pane, QStringLiteral("pane_cursor_vertical"));
      QQuickItem* horizontal = testing::find_in(pane, QStringLiteral("pane_cursor_horizontal"));
      ASSERT_TRUE(content && vertical && horizontal) << p.name;
      EXPECT_TRUE(vertical->isVisible() && horizontal->isVisible()) << p.name;
      EXPECT_NEAR(vertical->x(), p.across * content->width(), 1e-3) << p.name;
      EXPECT_NEAR(horizontal->y(), p.down * content->height(), 1e-3) << p.name;
      EXPECT_DOUBLE_EQ(vertical->height(), content->height()) << p.name;
      EXPECT_DOUBLE_EQ(horizontal->width(), content->width()) << p.name;
      const QPointF v = vertical->mapToScene(QPointF(0, vertical->height() * 0.8));
      const QPointF h = horizontal->mapToScene(QPointF(horizontal->width() * 0.8, 0));
      // The case that was lost: lines that cover no whole pixel.
      EXPECT_NE(v.x(), std::floor(v.x())) << p.name;
      EXPECT_NE(h.y(), std::floor(h.y())) << p.name;
      // The pixel whose centre the one-pixel line covers shows the line; one beside it the new picture.
      const int column = int(std::ceil(v.x() - 0.5)), row = int(std::ceil(h.y() - 0.5));
      EXPECT_PRED2(near_colour, shot.pixelColor(column, int(v.y())), Theme::crosshair_vertical()) << p.name;
      EXPECT_PRED2(near_colour, shot.pixelColor(int(h.x()), row), Theme::crosshair_horizontal()) << p.name;
      EXPECT_EQ(shot.pixelColor(column + 3, int(v.y())), QColor(grey, grey, grey)) << p.name;
      const QRectF r(pane->mapToScene(QPointF(0, 0)), QSizeF(pane->width(), pane->height()));
      EXPECT_TRUE(shot.copy(r.toAlignedRect())
                      .save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(p.file)));
    }
  };
  check({{"xy_pane", "plane_viewer_crosshair_xy.png", fx, fy},
         {"xz_pane", "plane_viewer_crosshair_xz.png", fx, fz},
         {"yz_pane", "plane_viewer_crosshair_yz.png", fy, fz}},
        96);
  // The single section shows its two coordinates the same way.
  w.app->set_plane_view_has_axis(true);
  w.app->set_plane_view_axis(2);
  w.settle();
  check({{"single_pane", "plane_viewer_crosshair_single_yz.png", fy, fz}}, 160);
}

TEST(ViewModeHint, NamesTheViewAndReturnsToXy) {
  Shown w;
  ASSERT_TRUE(w.root);
  w.app->set_inspector_available(true);
  w.app->set_plane_viewer_active(true);
  w.settle();
  QQuickItem* title = w.find("view_mode_hint_title");
  if (!title) GTEST_SKIP() << "the inspector does not show the hint in this layout";
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("Orthogonal views"));
  w.app->set_plane_view_has_axis(true);
  w.settle();
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("Plane view"));
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  QQuickItem* button = w.item("return_to_xy_button");
  const QPointF at = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QTest::mouseClick(w.app->window(), Qt::LeftButton, Qt::NoModifier, at.toPoint());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().name, "set_view_mode");
  w.screenshot("view_mode_hint.png", "view_mode_hint");
}

}  // namespace
}  // namespace ui
