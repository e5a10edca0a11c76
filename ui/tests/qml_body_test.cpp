// The QML body, rendered offscreen: forwarding of its internal callbacks, the layout skeleton at two
// window sizes, bindings, the shared-image item and a screenshot of the empty window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QMetaMethod>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;
using testing::Shown;

TEST(QmlBody, TheBodyCallsTheGroupsCallbacksDirectly) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  // No signal of the body only forwards its arguments: the body declares no signals of its own.
  const QMetaObject* meta = shown.root->metaObject();
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    if (meta->method(i).methodType() != QMetaMethod::Signal) continue;
    bool notifies = false;
    for (int p = meta->propertyOffset(); p < meta->propertyCount(); ++p)
      notifies |= meta->property(p).notifySignalIndex() == i;
    EXPECT_TRUE(notifies) << meta->method(i).name().constData();
  }

  std::vector<Raised> log;
  testing::record_all(*shown.app, log);
  struct Case {
    const char* expression;
    const char* raised;
    QVariantList args;
  };
  for (const Case& c : {
           Case{"app.display.set_display_min(1.5)", "set_display_min", {1.5f}},
           Case{"app.display.set_lut(\"Fire\")", "set_lut", {QStringLiteral("Fire")}},
           Case{"app.threshold.set_threshold_range(1.5, 2.25)", "set_threshold_range", {1.5f, 2.25f}},
           Case{"app.rois.select_roi(3)", "select_roi", {3}},
           Case{"app.rois.set_show_all_rois(true)", "set_show_all_rois", {true}},
           Case{"app.commands.run_selection_command(Codes.SelectionOperation.MakeInverse)",
                "run_selection_command",
                {QVariant::fromValue(quint8(SelectionOperation::MakeInverse))}},
           Case{"app.inspector.set_inspector_tab(3)", "set_inspector_tab", {3}},
           Case{"app.history.undo()", "undo", {}},
       }) {
    log.clear();
    QQmlExpression expression(qmlContext(shown.root), shown.root, QString::fromLatin1(c.expression));
    expression.evaluate();
    EXPECT_FALSE(expression.hasError())
        << c.expression << ": " << expression.error().toString().toStdString();
    ASSERT_EQ(log.size(), 1u) << c.expression;
    EXPECT_EQ(log[0].name, c.raised);
    EXPECT_EQ(log[0].args, c.args) << c.expression;
  }
}

TEST(QmlBody, CodesAreNamedInQml) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  for (const auto& [expression, value] :
       {std::pair{"Codes.WorkspaceLayout.SideBySide", 1}, std::pair{"Codes.ProcessOperation.Despeckle", 29},
        std::pair{"Codes.ZProjectMethod.Max", 0}, std::pair{"Codes.ProcessOperation.Max", 23}}) {
    QQmlExpression e(qmlContext(shown.root), shown.root, QString::fromLatin1(expression));
    EXPECT_EQ(e.evaluate().toInt(), value) << expression;
    EXPECT_FALSE(e.hasError()) << expression;
  }
}

// Heights of the column's fixed cells: menu bar 28, status bar 26; the tab row is 42 with tabs, else
// 40 for the window's own button cluster (0 with native chrome).
void expect_skeleton(const Shown& s, QSize size, double tab_row, double tile_bar, double rows) {
  const double w = size.width(), h = size.height();
  EXPECT_EQ(s.scene_rect("menu_bar_loader"), QRectF(0, 0, w, 28));
  EXPECT_EQ(s.scene_rect("tool_palette"), QRectF(0, 28, 48, h - 28));
  EXPECT_EQ(s.scene_rect("main_column"), QRectF(48, 28, w - 48, h - 28));
  EXPECT_EQ(s.scene_rect("tab_row"), QRectF(48, 28, w - 48, tab_row));
  const double content_h = h - 28 - tab_row - tile_bar - rows - 26;
  EXPECT_EQ(s.scene_rect("content_area"), QRectF(48, 28 + tab_row + tile_bar, w - 48, content_h));
  EXPECT_EQ(s.scene_rect("status_bar"), QRectF(48, h - 26, w - 48, 26));
  EXPECT_EQ(s.app->canvas_width(), float(w - 48));
  EXPECT_EQ(s.app->canvas_height(), float(content_h));
}

TEST(QmlBody, LayoutSkeletonAtTwoWindowSizes) {
  for (const QSize size : {QSize(1250, 800), QSize(900, 560)}) {
    Shown s(size);
    ASSERT_TRUE(s.root);
    expect_skeleton(s, size, 40, 0, 0);

    s.app->set_tab_titles({QStringLiteral("cells.tif"), QStringLiteral("• stack.ome.zarr")});
    s.app->set_channel_count(3);
    s.app->set_image_depth(5);
    s.app->set_time_frame_count(2);
    s.settle();
    expect_skeleton(s, size, 42, 0, 44 + 36 + 36);
    EXPECT_EQ(s.scene_rect("channel_row").height(), 44);
    EXPECT_EQ(s.scene_rect("z_row").top(), s.scene_rect("channel_row").bottom());
    EXPECT_EQ(s.scene_rect("time_row").bottom(), size.height() - 26);

    // The tile options bar in the side-by-side view; the plane viewer hides the three rows.
    s.app->set_multi_image_active(true);
    s.app->set_plane_viewer_active(true);
    s.settle();
    // The bar is as high as its tallest control plus its 6 px padding above and below: at least 44 px.
    const double tile_bar = s.scene_rect("tile_options_loader").height();
    EXPECT_GE(tile_bar, 44);
    expect_skeleton(s, size, 42, tile_bar, 0);

    // With native chrome and no document the tab row collapses.
    s.app->set_native_chrome(true);
    s.app->set_tab_titles({});
    s.app->set_multi_image_active(false);
    s.settle();
    expect_skeleton(s, size, 0, 0, 0);

    // The docked inspector takes its width from the right of the content area.
    EXPECT_EQ(s.scene_rect("inspector_dock"), QRectF(size.width() - 300, 28, 300, size.height() - 28 - 26));
  }
}

// The dialog hosts lie in their fixed order, a later one above an earlier one, and the file panels above
// them all: Analyze Particles over the processing scope, the question over everything.
TEST(QmlBody, DialogHostsStackInTheirFixedOrder) {
  Shown s;
  ASSERT_TRUE(s.root);
  QQuickItem* hosts = s.item("preferences_host") ? s.item("preferences_host")->parentItem() : nullptr;
  ASSERT_TRUE(hosts);
  QStringList order;
  for (QQuickItem* child : hosts->childItems())
    if (child->objectName().endsWith(QStringLiteral("_host"))) order << child->objectName();
  EXPECT_EQ(order,
            (QStringList{"zarr_channel_host", "preferences_host", "measure_across_host", "process_scope_host",
                         "transform_selection_host", "processing_preview_host", "plot_panel_host",
                         "image_params_host", "export_movie_host", "set_measurements_host", "image_info_host",
                         "image_calculator_host", "subtract_background_host", "command_palette_host",
                         "analyze_particles_host", "text_input_host", "question_host", "file_panel_host"}));
}

TEST(QmlBody, WindowIsAtLeast800Wide) {
  Shown s;
  ASSERT_TRUE(s.root);
  EXPECT_EQ(s.app->window()->minimumWidth(), 800);
  EXPECT_EQ(s.app->window()->width(), 1250);
}

TEST(QmlBody, WritingABoundPropertyFromCppReplacesItsBinding) {
  Shown s;
  ASSERT_TRUE(s.root);
  EXPECT_EQ(s.app->canvas_width(), 1250.0f - 48);
  s.app->window()->resize(1000, 800);
  s.settle();
  EXPECT_EQ(s.app->canvas_width(), 1000.0f - 48);
  s.app->set_canvas_width(5);
  s.app->window()->resize(1100, 800);
  s.settle();
  EXPECT_EQ(s.app->canvas_width(), 5.0f);
  EXPECT_EQ(s.app->viewport_width(), 1100.0f - 48);  // its neighbours still follow the window
}

TEST(QmlBody, AccessibleNamesOfTheWindowsOwnItems) {
  Shown s;
  ASSERT_TRUE(s.root);
  struct Case {
    const char* item;
    QAccessible::Role role;
    const char* name;
  };
  for (const Case& c : {Case{"tab_strip", QAccessible::PageTabList, "Open images"},
                        Case{"image_canvas", QAccessible::Graphic, "Image canvas"},
                        Case{"volume_view_area", QAccessible::Graphic, "3D volume canvas"}}) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(s.item(c.item));
    ASSERT_TRUE(a) << c.item;
    EXPECT_EQ(a->role(), c.role) << c.item;
    EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(c.name)) << c.item;
  }
  s.app->set_status_message(QStringLiteral("Opened cells.tif"));
  s.settle();
  QAccessibleInterface* status = QAccessible::queryAccessibleInterface(s.item("status_text"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->role(), QAccessible::StaticText);
  EXPECT_EQ(status->text(QAccessible::Name), QStringLiteral("Opened cells.tif"));
}

QImage checkerboard() {
  QImage image(4, 4, QImage::Format_RGBA8888);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      image.setPixelColor(x, y, (x + y) % 2 ? QColor(255, 0, 0) : QColor(0, 0, 255));
  return image;
}

TEST(QmlBody, FrameImageIsDrawnWithNearestNeighbourPixels) {
  Shown s;
  ASSERT_TRUE(s.root);
  s.app->write_appearance(2);
  s.app->set_frame_image(checkerboard());
  s.app->set_image_width(4);
  s.app->set_image_height(4);
  s.app->set_frame_extent_x(4);
  s.app->set_frame_extent_y(4);
  s.app->set_canvas_zoom(40);
  s.app->set_opens_in_progress(1);
  s.settle();
  const QImage shot = s.app->window()->grabWindow();
  ASSERT_FALSE(shot.isNull());
  shot.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/main_window_frame_and_loading.png"));
  // The 160 px image box is centred in the canvas; pixel (1, 0) of the image covers x 40..79 of it.
  const QPointF origin = s.scene_rect("image_box").topLeft();
  EXPECT_EQ(origin, s.scene_rect("image_canvas").topLeft() +
                        QPointF((s.app->viewport_width() - 160) / 2, (s.app->viewport_height() - 160) / 2));
  const qreal dpr = shot.devicePixelRatio();
  auto at = [&](double x, double y) {
    return shot.pixelColor(int((origin.x() + x) * dpr), int((origin.y() + y) * dpr));
  };
  EXPECT_EQ(at(41, 1), QColor(255, 0, 0));  // one pixel past the edge: no blending
  EXPECT_EQ(at(38, 1), QColor(0, 0, 255));
  EXPECT_EQ(at(81, 41), QColor(255, 0, 0));
  EXPECT_EQ(at(81, 81), QColor(0, 0, 255));
}

TEST(QmlBody, ScreenshotOfTheEmptyWindow) {
  for (const auto& [appearance, file, background] :
       {std::tuple{2, "main_window_empty_dark.png", QColor(0x1C, 0x1C, 0x1C)},
        std::tuple{1, "main_window_empty_light.png", QColor(0xFA, 0xFA, 0xFA)}}) {
    Shown s;
    ASSERT_TRUE(s.root);
    s.app->write_appearance(quint8(appearance));
    s.settle();
    QQmlExpression theme(qmlContext(s.root), s.root, QStringLiteral("Theme.window_background"));
    EXPECT_EQ(theme.evaluate().value<QColor>(), background) << "theme " << s.app->theme()->dark();
    const QImage shot = s.app->window()->grabWindow();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file)));
    // The status bar is painted with the window background.
    EXPECT_EQ(shot.pixelColor(600, shot.height() - 5), background) << file;
  }
}

}  // namespace
}  // namespace ui
