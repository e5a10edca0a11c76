// The QML body, rendered offscreen: forwarding of its internal callbacks, the layout skeleton at two
// window sizes, bindings, the shared-image item and a screenshot of the empty window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QMetaMethod>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"

namespace ui {
namespace {

using testing::Raised;

struct Shown {
  std::shared_ptr<AppWindow> app;
  QQuickItem* root = nullptr;

  explicit Shown(QSize size = {1250, 800}) {
    auto created = AppWindow::create();
    if (!created) {
      ADD_FAILURE() << created.error().toStdString();
      return;
    }
    app = *created;
    root = app->window()->contentItem()->childItems().value(0);
    app->window()->resize(size);
    app->window()->show();
    settle();
  }

  void settle() const {
    // Layouts recompute in the polish pass before the next frame.
    (void)QTest::qWaitForWindowExposed(app->window());
    QTest::qWait(30);
    app->window()->grabWindow();
  }

  QQuickItem* item(const char* name) const {
    auto* found = root->findChild<QQuickItem*>(QString::fromLatin1(name));
    if (!found) ADD_FAILURE() << "no item " << name;
    return found;
  }

  QRectF scene_rect(const char* name) const {
    QQuickItem* i = item(name);
    return i ? QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height())) : QRectF();
  }
};

TEST(QmlBody, EveryInternalCallbackReachesItsPublicCallbackWithItsArguments) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  std::vector<Raised> log;
  testing::record_all(*shown.app, log);
  const QMetaObject* meta = shown.root->metaObject();
  int forwarded = 0;
  for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    const QByteArray name = method.name();
    if (method.methodType() != QMetaMethod::Signal || !name.startsWith("dock_")) continue;
    ++forwarded;
    QVariantList sent;
    QGenericArgument args[2];
    double reals[2] = {1.5, 2.25};
    int ints[2] = {3, 4};
    bool bools[2] = {true, true};
    QString strings[2] = {QStringLiteral("Fire"), QStringLiteral("x")};
    for (int p = 0; p < method.parameterCount(); ++p) {
      switch (method.parameterType(p)) {
        case QMetaType::Double:
          args[p] = Q_ARG(double, reals[p]);
          sent << reals[p];
          break;
        case QMetaType::Int:
          args[p] = Q_ARG(int, ints[p]);
          sent << ints[p];
          break;
        case QMetaType::Bool:
          args[p] = Q_ARG(bool, bools[p]);
          sent << bools[p];
          break;
        case QMetaType::QString:
          args[p] = Q_ARG(QString, strings[p]);
          sent << strings[p];
          break;
        default:
          FAIL() << "parameter type of " << name.constData();
      }
    }
    log.clear();
    ASSERT_TRUE(method.invoke(shown.root, Qt::DirectConnection, args[0], args[1])) << name.constData();
    const std::string expected = name == "dock_tab_clicked" || name == "dock_set_inspector_tab"
                                     ? "set_inspector_tab"
                                     : name.mid(5).toStdString();
    ASSERT_EQ(log.size(), 1u) << name.constData();
    EXPECT_EQ(log[0].name, expected) << name.constData();
    ASSERT_EQ(log[0].args.size(), sent.size()) << name.constData();
    for (qsizetype a = 0; a < sent.size(); ++a)
      if (sent[a].typeId() == QMetaType::QString)
        EXPECT_EQ(log[0].args[a].toString(), sent[a].toString()) << name.constData() << " argument " << a;
      else
        EXPECT_EQ(log[0].args[a].toDouble(), sent[a].toDouble()) << name.constData() << " argument " << a;
  }
  EXPECT_EQ(forwarded, 34);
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
    expect_skeleton(s, size, 42, 36, 0);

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
  s.app->set_frame_extent_x(4);
  s.app->set_frame_extent_y(4);
  s.app->set_canvas_zoom(40);
  s.app->set_opens_in_progress(1);
  s.settle();
  const QImage shot = s.app->window()->grabWindow();
  ASSERT_FALSE(shot.isNull());
  shot.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/main_window_frame_and_loading.png"));
  // The canvas starts at the content area's corner (48, 68); pixel (1, 0) of the image covers x 88..127.
  const QPointF origin = s.scene_rect("image_canvas").topLeft();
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
    const QImage shot = s.app->window()->grabWindow();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file)));
    // The status bar is painted with the window background.
    EXPECT_EQ(shot.pixelColor(600, shot.height() - 5), background) << file;
  }
}

}  // namespace
}  // namespace ui
