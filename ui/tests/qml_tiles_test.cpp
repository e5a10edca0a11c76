// The multi-image views: the geometry rules of the tile layout as plain functions, then the window
// offscreen with four images in the tile overview and side by side at two window sizes (cells, panes,
// dividers, the linked cursor under a moving pointer, the options bar), with screenshots.
#include <gtest/gtest.h>

#include <QPointF>
#include <QQuickItem>
#include <QTest>
#include <cmath>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"
#include "ui/tile_layout.hpp"

namespace ui {
namespace {

using testing::Raised;
using testing::Shown;

TEST(TileLayout, GridColumnsAndRowsByCount) {
  struct Case {
    int count, layout, columns, rows;
  };
  for (const Case c :
       {Case{0, 2, 1, 0}, Case{1, 2, 1, 1}, Case{2, 2, 2, 1}, Case{4, 2, 2, 2}, Case{5, 2, 3, 2},
        Case{9, 2, 3, 3}, Case{10, 2, 4, 3}, Case{11, 2, 4, 3}, Case{4, 1, 4, 1}, Case{0, 1, 1, 0}}) {
    EXPECT_EQ(tile_columns(c.count, c.layout), c.columns) << c.count;
    EXPECT_EQ(tile_rows(c.count, c.columns), c.rows) << c.count;
  }
}

// The worked example: a 406 × 428 pane (image area 400 × 400) showing a 200 × 100 image.
TEST(TileLayout, PaneFitZoomAtThePointerAndPinch) {
  const double fit = pane_fit_scale(406, 428, 200, 100);
  EXPECT_DOUBLE_EQ(fit, 2);
  EXPECT_DOUBLE_EQ(pane_zoom(fit, 1), 2);
  const PaneView click = pane_zoom_at(1.25, 1, 0, 0, 300, 200, 406, 428);
  EXPECT_DOUBLE_EQ(click.zoom, 1.25);
  EXPECT_DOUBLE_EQ(click.offset_x, -25);
  EXPECT_DOUBLE_EQ(click.offset_y, 0);
  // The limits: zooming in stops at 64, out at 0.05.
  EXPECT_DOUBLE_EQ(pane_zoom_at(1.25, 60, 0, 0, 0, 0, 406, 428).zoom, 64);
  EXPECT_DOUBLE_EQ(pane_zoom_at(0.8, 0.05, 0, 0, 0, 0, 406, 428).zoom, 0.05);
  // Images of no size count as 1; a pane too small for its frame floors the zoom, never dividing by 0.
  EXPECT_DOUBLE_EQ(pane_fit_scale(106, 128, 0, 0), 100);
  EXPECT_DOUBLE_EQ(pane_zoom(pane_fit_scale(4, 4, 10, 10), 1), min_pane_scale);
  // A pinch that doubles from a start scale of 0 (floored) stays finite; one that doubles from 1 doubles.
  const PaneView pinch = pane_pinch_step(2, 1, 1, 200, 200, 0, 0, 406, 428);
  EXPECT_DOUBLE_EQ(pinch.zoom, 2);
  EXPECT_TRUE(std::isfinite(pane_pinch_step(2, 0, 1, 200, 200, 10, 10, 406, 428).offset_x));
  // The anchor keeps the image point under the centre: 10 pixels right of the picture centre at zoom 1
  // is 20 at zoom 2.
  EXPECT_DOUBLE_EQ(pane_pinch_step(2, 1, 1, 250, 200, 10, 0, 406, 428).offset_x, 250 - 200 - 20);
}

// Two images of different pixel sizes: pixel 40 of a 0.5 µm image is pixel 20 of a 1 µm one.
TEST(TileLayout, LinkedCursorMapsThroughThePixelSizes) {
  EXPECT_DOUBLE_EQ(linked_cursor_coordinate(true, 40, 0.5, 1.0), 20);
  EXPECT_DOUBLE_EQ(linked_cursor_coordinate(false, 40, 0.5, 1.0), 40);
  const QString a = QStringLiteral("1"), b = QStringLiteral("2"), um = QString::fromUtf8("µm");
  EXPECT_TRUE(linked_cursor_shown(true, true, a, b, false, um, "px", 0, 0, 10, 10));
  EXPECT_FALSE(linked_cursor_shown(false, true, a, b, false, um, "px", 0, 0, 10, 10));
  EXPECT_FALSE(linked_cursor_shown(true, false, a, b, false, um, "px", 0, 0, 10, 10))
      << "not the hovered pane";
  EXPECT_TRUE(linked_cursor_shown(true, false, a, a, false, um, "px", 0, 0, 10, 10));
  EXPECT_FALSE(linked_cursor_shown(true, true, a, b, true, um, "px", 0, 0, 10, 10)) << "another unit";
  EXPECT_TRUE(linked_cursor_shown(true, true, a, b, true, um, um, 9.5, 0, 10, 10));
  EXPECT_FALSE(linked_cursor_shown(true, true, a, b, false, um, um, 10, 0, 10, 10))
      << "one past the last column";
  EXPECT_FALSE(linked_cursor_shown(true, true, a, b, false, um, um, -0.5, 0, 10, 10));
  EXPECT_FALSE(linked_cursor_shown(true, true, a, b, false, um, um, std::nan(""), 0, 10, 10));
}

QImage checker(int width, int height, QColor colour) {
  QImage image(width, height, QImage::Format_RGBA8888);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image.setPixelColor(x, y, ((x / 8 + y / 8) % 2) ? colour : colour.darker(160));
  return image;
}

// One row of `tiles` as the application writes it.
QVariantMap tile_row(int id, const QString& title, int width, int height, double share, double start,
                     const QString& unit = QStringLiteral("px"), double pixel = 1.0) {
  static const QColor colours[] = {QColor(220, 90, 80), QColor(80, 180, 120), QColor(90, 120, 220),
                                   QColor(210, 190, 70)};
  QVariantMap row;
  row["image"] = checker(width, height, colours[id % 4]);
  row["title"] = title;
  row["document_id"] = QString::number(id);
  row["caption"] = unit;
  row["view_offset"] = QPointF(0, 0);
  row["tile_width"] = share;
  row["tile_extra_width"] = start;
  row["source_value_1"] = height;
  row["source_value_2"] = width;
  row["source_value_3"] = pixel;
  row["source_value_4"] = pixel;
  row["view_level"] = 1.0;
  return row;
}

// Four images: two calibrated in µm (0.5 and 1 µm pixels), two in pixels.
void open_four(AppWindow& w, int layout) {
  w.set_tab_titles({"cells.tif", "nuclei.tif", "membrane.tif", "overview.tif"});
  w.set_inspector_available(true);
  w.set_tiles({tile_row(1, "cells.tif", 200, 100, 0.25, 0, QString::fromUtf8("µm"), 0.5),
               tile_row(2, "nuclei.tif", 100, 50, 0.25, 0.25, QString::fromUtf8("µm"), 1.0),
               tile_row(3, "membrane.tif", 120, 160, 0.25, 0.5),
               tile_row(4, "overview.tif", 64, 64, 0.25, 0.75)});
  // nuclei.tif is the active image: its tab and its tile, as the application writes them together.
  w.set_active_tab(1);
  w.set_active_tile(QStringLiteral("2"));
  w.write_workspace_layout(layout);
  // As the application does on entering a multi-image layout: the docked panels' reserve is left out.
  w.set_tile_grid_inset_width(w.fit_offset_x());
  w.set_tile_grid_inset_height(w.fit_offset_y());
  w.set_multi_image_active(true);
}

class TilesWindow : public ::testing::TestWithParam<QSize> {};

TEST_P(TilesWindow, OverviewCellsFillAGridOfTwoByTwo) {
  Shown s(GetParam());
  ASSERT_TRUE(s.app);
  std::vector<Raised> log;
  testing::record_all(*s.app, log);
  open_four(*s.app, int(WorkspaceLayout::Tiles));
  s.settle();
  QQuickItem* view = s.item("compare_view");
  ASSERT_TRUE(view);
  const QRectF area = s.scene_rect("content_area");
  const double area_width = view->property("area_width").toDouble();
  const double area_height = view->property("area_height").toDouble();
  EXPECT_GT(s.app->tile_grid_inset_width(), 0) << "the docked inspector's reserve";
  EXPECT_DOUBLE_EQ(area_width, area.width() - s.app->tile_grid_inset_width());
  EXPECT_DOUBLE_EQ(area_height, area.height() - s.app->tile_grid_inset_height());
  for (int i = 0; i < 4; ++i) {
    const QRectF cell = s.scene_rect(("overview_cell_" + std::to_string(i)).c_str());
    EXPECT_DOUBLE_EQ(cell.x() - area.x(), (i % 2) * area_width / 2) << i;
    EXPECT_DOUBLE_EQ(cell.y() - area.y(), (i / 2) * area_height / 2) << i;
    EXPECT_DOUBLE_EQ(cell.width(), area_width / 2);
    EXPECT_DOUBLE_EQ(cell.height(), area_height / 2);
  }
  // Exactly one cell is framed twice as wide, in the accent colour: the active tab's image.
  const QString active_title = s.app->tab_titles().value(s.app->active_tab());
  int framed = 0;
  for (int i = 0; i < 4; ++i) {
    QQuickItem* cell = s.item(("overview_cell_" + std::to_string(i)).c_str());
    const bool wide = cell->property("border").value<QObject*>()->property("width").toDouble() == 2;
    QQuickItem* caption = testing::find_in(cell, QStringLiteral("overview_title"));
    ASSERT_TRUE(caption);
    const QString title = caption->property("text").toString();
    EXPECT_EQ(wide, title == active_title) << title.toStdString();
    framed += wide;
  }
  EXPECT_EQ(framed, 1);
  EXPECT_EQ(active_title, QStringLiteral("nuclei.tif"));
  EXPECT_FALSE(s.find("tile_options_bar")) << "the options bar is for side by side only";
  s.screenshot(("tiles_overview_" + std::to_string(GetParam().width()) + ".png").c_str());

  // A click opens the image; while a modal dialog is open nothing is raised.
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {}, s.scene_rect("overview_cell_2").center().toPoint());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().name, "open_tile");
  EXPECT_EQ(log.back().args.value(0).toString(), QStringLiteral("3"));
  const std::size_t before = log.size();
  s.app->set_save_panel_visible(true);
  s.settle();
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {}, s.scene_rect("overview_cell_0").center().toPoint());
  for (std::size_t i = before; i < log.size(); ++i) EXPECT_NE(log[i].name, "open_tile");
  s.app->set_save_panel_visible(false);
}

TEST_P(TilesWindow, SideBySidePanesDividersAndTheLinkedCursor) {
  Shown s(GetParam());
  ASSERT_TRUE(s.app);
  std::vector<Raised> log;
  testing::record_all(*s.app, log);
  open_four(*s.app, int(WorkspaceLayout::SideBySide));
  s.settle();
  ASSERT_TRUE(s.find("tile_options_bar"));
  QQuickItem* view = s.item("compare_view");
  ASSERT_TRUE(view);
  const QRectF area = s.scene_rect("compare_background");
  const double w = area.width(), h = area.height();
  for (int i = 0; i < 4; ++i) {
    const QRectF pane = s.scene_rect(("compare_pane_" + std::to_string(i)).c_str());
    EXPECT_NEAR(pane.x() - area.x(), i * w / 4, 1e-3) << i;
    EXPECT_NEAR(pane.width(), w / 4, 1e-3);
    EXPECT_DOUBLE_EQ(pane.height(), h);
  }
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(s.scene_rect(("pane_divider_" + std::to_string(i)).c_str()).x() - area.x(),
                (i + 1) * w / 4 - 4, 1e-3);
  EXPECT_FALSE(s.item("pane_divider_3")->isVisible()) << "the last pane has no divider";
  EXPECT_NEAR(s.scene_rect("area_divider").x() - area.x(), w - 4, 1e-3);

  // The pointer over cells.tif (0.5 µm pixels) at its pixel (40, 30), calibrated: nuclei.tif (1 µm) shows the
  // cross at its pixel (20, 15); the two images in pixels show none.
  AppWindow& app = *s.app;
  app.set_calibrated_comparison(true);
  app.set_hovered_tile(QStringLiteral("1"));
  app.set_hover_label(QString::fromUtf8("µm"));
  app.set_hover_x(0.5F);
  app.set_hover_y(0.5F);
  app.set_hover_value_x(40);
  app.set_hover_value_y(30);
  app.set_hover_visible(true);
  s.settle();
  QQuickItem* pane1 = s.item("compare_pane_1");
  const auto marker_in = [&](QQuickItem* pane) {
    return testing::find_in(pane, QStringLiteral("linked_cursor"));
  };
  QQuickItem* cross = marker_in(pane1);
  ASSERT_TRUE(cross);
  const double zoom = pane1->property("zoom").toDouble();
  const double picture_x = pane1->property("picture_x").toDouble();
  const double picture_y = pane1->property("picture_y").toDouble();
  EXPECT_DOUBLE_EQ(cross->x(), picture_x + 20 * zoom - 7);
  EXPECT_DOUBLE_EQ(cross->y(), picture_y + 15 * zoom - 7);
  EXPECT_TRUE(marker_in(s.item("compare_pane_0")));
  EXPECT_FALSE(marker_in(s.item("compare_pane_2")));
  EXPECT_FALSE(marker_in(s.item("compare_pane_3")));
  s.screenshot(("tiles_side_by_side_" + std::to_string(GetParam().width()) + ".png").c_str());
  s.screenshot(("tiles_linked_cursor_" + std::to_string(GetParam().width()) + ".png").c_str(),
               "compare_pane_1");

  // The pointer moves: the cross follows; at nuclei.tif's width (100 pixels = 200 of cells.tif) it goes.
  app.set_hover_value_x(60);
  s.settle();
  cross = marker_in(pane1);
  ASSERT_TRUE(cross);
  EXPECT_DOUBLE_EQ(cross->x(), picture_x + 30 * zoom - 7);
  app.set_hover_value_x(199);
  s.settle();
  EXPECT_TRUE(marker_in(pane1)) << "pixel 99.5 is inside";
  app.set_hover_value_x(200);
  s.settle();
  EXPECT_FALSE(marker_in(pane1));
  EXPECT_FALSE(marker_in(s.item("compare_pane_0")));
  // Uncalibrated and unlinked: only the hovered pane shows its cross.
  app.set_hover_value_x(10);
  app.set_calibrated_comparison(false);
  app.set_linked_cursors(false);
  s.settle();
  EXPECT_TRUE(marker_in(s.item("compare_pane_0")));
  EXPECT_FALSE(marker_in(pane1));
  app.set_hover_visible(false);
  s.settle();
  EXPECT_FALSE(marker_in(s.item("compare_pane_0")));

  // Dragging the first divider 30 pixels right in three steps reports 30 in all; arrows step 10 and 50.
  log.clear();
  const QPoint start = s.scene_rect("pane_divider_0").center().toPoint();
  QTest::mousePress(app.window(), Qt::LeftButton, {}, start);
  for (int step = 1; step <= 3; ++step) QTest::mouseMove(app.window(), start + QPoint(10 * step, 0));
  QTest::mouseRelease(app.window(), Qt::LeftButton, {}, start + QPoint(30, 0));
  double travel = 0;
  for (const Raised& r : log)
    if (r.name == "compare_view_event") {
      EXPECT_EQ(r.args.value(0).toString(), QStringLiteral("1"));
      EXPECT_EQ(r.args.value(1).toString(), QStringLiteral("2"));
      travel += r.args.value(2).toDouble();
    }
  EXPECT_DOUBLE_EQ(travel, 30);
  log.clear();
  QTest::keyClick(app.window(), Qt::Key_Left);
  QTest::keyClick(app.window(), Qt::Key_Right, Qt::ControlModifier);
  std::vector<double> steps;
  for (const Raised& r : log)
    if (r.name == "compare_view_event") steps.push_back(r.args.value(2).toDouble());
  EXPECT_EQ(steps, (std::vector<double>{-10, 50}));

  // Hovering a pane reports the image pixel under the pointer.
  log.clear();
  QQuickItem* picture = testing::find_in(s.item("compare_pane_3"), QStringLiteral("pane_picture"));
  ASSERT_TRUE(picture);
  const QPointF over = picture->mapToScene(QPointF(picture->width() / 2, picture->height() / 2));
  QTest::mouseMove(app.window(), over.toPoint());
  bool hovered = false;
  for (const Raised& r : log)
    if (r.name == "tile_hover_at" && r.args.value(0).toString() == QStringLiteral("4")) {
      hovered = true;
      EXPECT_NEAR(r.args.value(1).toDouble(), 32, 1.0);
      EXPECT_NEAR(r.args.value(2).toDouble(), 32, 1.0);
    }
  EXPECT_TRUE(hovered);
}

INSTANTIATE_TEST_SUITE_P(TwoSizes, TilesWindow, ::testing::Values(QSize(1250, 800), QSize(900, 620)));

TEST(TileOptionsBar, LinkedBothWaysAndCalibrationNeedsALink) {
  Shown s;
  ASSERT_TRUE(s.app);
  std::vector<Raised> log;
  testing::record_all(*s.app, log);
  open_four(*s.app, int(WorkspaceLayout::SideBySide));
  s.settle();
  QQuickItem* linked = s.item("linked_cursors_check");
  QQuickItem* calibration = s.item("use_calibration_check");
  ASSERT_TRUE(linked && calibration);
  EXPECT_TRUE(linked->property("checked").toBool()) << "linked cursors are on after start-up";
  EXPECT_TRUE(calibration->isEnabled());
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {},
                    s.scene_rect("linked_cursors_check").center().toPoint());
  EXPECT_FALSE(s.app->linked_cursors());
  EXPECT_FALSE(calibration->isEnabled()) << "neither linked cursors nor sync position";
  s.app->set_sync_tile_views(true);
  s.settle();
  EXPECT_TRUE(calibration->isEnabled());
  s.screenshot("tile_options_bar.png", "tile_options_bar");
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {},
                    s.scene_rect("single_image_button").center().toPoint());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().name, "set_workspace_layout");
  EXPECT_EQ(log.back().args.value(0).toInt(), 0);
  QTest::mouseClick(s.app->window(), Qt::LeftButton, {}, s.scene_rect("fit_all_button").center().toPoint());
  EXPECT_EQ(log.back().name, "reset_comparison_area");
  // Leaving side by side drops the bar; coming back shows the window's states.
  s.app->write_workspace_layout(int(WorkspaceLayout::Tiles));
  s.settle();
  EXPECT_FALSE(s.find("tile_options_bar"));
  s.app->write_workspace_layout(int(WorkspaceLayout::SideBySide));
  s.settle();
  EXPECT_FALSE(s.item("linked_cursors_check")->property("checked").toBool());
  EXPECT_TRUE(s.item("sync_position_check")->property("checked").toBool());
}

}  // namespace
}  // namespace ui
