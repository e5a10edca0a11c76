// The in-window menu bar, offscreen: each of the seven menus opens on a click on its title, an entry
// clicked in an open menu and a key equivalent both reach their callbacks, a key equivalent of an entry that
// cannot be chosen does nothing, and the open File and Image menus are saved as screenshots.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ui/app_window.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Shown;

QObject* menu_bar(const Shown& shown) {
  QQuickItem* loader = shown.item("menu_bar_loader");
  return loader ? loader->property("item").value<QObject*>() : nullptr;
}

// The title items of the bar, left to right.
void collect_titles(QQuickItem* item, QList<QQuickItem*>& out) {
  for (QQuickItem* child : item->childItems()) {
    if (QByteArray(child->metaObject()->className()).contains("MenuBarItem")) out.push_back(child);
    collect_titles(child, out);
  }
}
QList<QQuickItem*> title_items(QObject* bar) {
  QList<QQuickItem*> items;
  if (auto* item = qobject_cast<QQuickItem*>(bar)) collect_titles(item, items);
  std::sort(items.begin(), items.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
  return items;
}

void click(QQuickWindow* window, QQuickItem* item) {
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
}

void save(QQuickWindow* window, const char* name) {
  const QImage image = window->grabWindow();
  EXPECT_FALSE(image.isNull());
  EXPECT_TRUE(image.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/%1.png").arg(QLatin1String(name))));
}

TEST(MenuBar, EachMenuOpensOnAClickOnItsTitle) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  QObject* bar = menu_bar(shown);
  ASSERT_TRUE(bar);
  const QList<QQuickItem*> titles = title_items(bar);
  ASSERT_EQ(titles.size(), 7);
  const QStringList expected = {"File", "Edit", "Image", "Process", "View", "Analyze", "Help"};
  for (int i = 0; i < 7; ++i) {
    auto* menu = titles[i]->property("menu").value<QObject*>();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->property("title").toString(), expected[i]);
    EXPECT_EQ(titles[i]->property("text").toString(), expected[i]);
    click(shown.app->window(), titles[i]);
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000)) << expected[i].toStdString();
    if (i == 0) save(shown.app->window(), "menu_file_open");
    if (i == 2) save(shown.app->window(), "menu_image_open");
    QMetaObject::invokeMethod(menu, "close");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
  }
  // The File menu lists its nine nodes, Open Recent empty while there are no recent files.
  EXPECT_EQ(titles[0]->property("menu").value<QObject*>()->property("count").toInt(), 9);
}

TEST(MenuBar, AClickedEntryReachesItsCallback) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  int opened = 0, folders = 0;
  shown.app->on_open_file([&] { ++opened; });
  shown.app->on_open_folder([&] { ++folders; });
  QObject* bar = menu_bar(shown);
  ASSERT_TRUE(bar);
  QQuickWindow* window = shown.app->window();
  const QList<QQuickItem*> titles = title_items(bar);
  ASSERT_EQ(titles.size(), 7);
  auto* file = titles[0]->property("menu").value<QObject*>();
  ASSERT_TRUE(file);
  for (const char* name : {"entry file.open", "entry file.open_folder"}) {
    click(window, titles[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return file->property("opened").toBool(); }, 2000));
    auto* entry = shown.root->findChild<QQuickItem*>(QString::fromLatin1(name));
    ASSERT_TRUE(entry) << name;
    click(window, entry);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !file->property("visible").toBool(); }, 2000));
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(folders, 1);

  // Open Recent lists the recent files; choosing one opens its path.
  QStringList paths;
  shown.app->on_open_path_requested([&](const QString& path) { paths.push_back(path); });
  shown.app->set_recent_files({QStringLiteral("/tmp/one.tif"), QStringLiteral("/tmp/two.tif")});
  QTest::qWait(20);
  auto* second = shown.root->findChild<QObject*>(QStringLiteral("entry file.open_recent.1"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->property("text").toString(), QStringLiteral("/tmp/two.tif"));
  QMetaObject::invokeMethod(second, "triggered");
  EXPECT_EQ(paths, QStringList{QStringLiteral("/tmp/two.tif")});
}

TEST(MenuBar, KeyEquivalentsChooseTheirEntries) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  QQuickWindow* window = shown.app->window();
  int opened = 0, redone = 0, measured = 0, guides = 0;
  shown.app->on_open_file([&] { ++opened; });
  shown.app->on_redo([&] { ++redone; });
  shown.app->on_measure([&] { ++measured; });
  shown.app->on_open_help([&](quint8 topic) { guides += topic == 0; });
  QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
  QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(window, Qt::Key_M, Qt::ControlModifier);
  QTest::keyClick(window, Qt::Key_F1);
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(redone, 1);
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(guides, 1);
  // Inside a disabled menu (Analyze while the orthogonal views are shown) the key does nothing.
  shown.app->set_plane_viewer_active(true);
  QTest::keyClick(window, Qt::Key_M, Qt::ControlModifier);
  QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(redone, 1);
  QTest::keyClick(window, Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(opened, 2);
}

TEST(MenuBar, EntriesFollowTheWindowsStates) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  auto* xy = shown.root->findChild<QObject*>(QStringLiteral("entry image.view.xy"));
  auto* process = shown.root->findChild<QObject*>(QStringLiteral("menu process"));
  auto* dark = shown.root->findChild<QObject*>(QStringLiteral("entry view.appearance.dark"));
  ASSERT_TRUE(xy && process && dark);
  EXPECT_FALSE(xy->property("enabled").toBool());
  shown.app->set_inspector_available(true);
  EXPECT_TRUE(xy->property("enabled").toBool());
  EXPECT_TRUE(process->property("enabled").toBool());
  shown.app->set_plane_viewer_active(true);
  EXPECT_FALSE(process->property("enabled").toBool());
  // The check mark is drawn from the window's state, never toggled by the item.
  auto* mark = dark->property("indicator").value<QObject*>();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->property("text").toString(), QString());
  shown.app->write_appearance(2);
  EXPECT_EQ(mark->property("text").toString(), QStringLiteral("✓"));
  EXPECT_FALSE(dark->property("checkable").toBool());
}

// The menu's states follow the window through repeated opens and closes, and so do the body's own bindings
// over the same properties: the menu must not cost the body a notification (the results panel leaves room
// for the docked inspector only while a document is open).
TEST(MenuBar, StatesAndTheBodyFollowRepeatedOpensAndCloses) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  auto* movie = shown.root->findChild<QObject*>(QStringLiteral("entry file.export_movie"));
  auto* tiles = shown.root->findChild<QObject*>(QStringLiteral("entry view.tiles"));
  auto* orthogonal = shown.root->findChild<QObject*>(QStringLiteral("entry image.view.orthogonal"));
  QQuickItem* tile_button = shown.item("tile_overview_button");
  ASSERT_TRUE(movie && tiles && orthogonal && tile_button);
  MenuCommand* single = shown.app->menu_commands().find(QStringLiteral("view.single"));
  ASSERT_TRUE(single);
  const double area_width = shown.scene_rect("content_area").width();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // One document of five planes.
    shown.app->set_tab_titles({QStringLiteral("a.tif")});
    shown.app->set_inspector_available(true);
    shown.app->set_image_width(64);
    shown.app->set_image_height(48);
    shown.app->set_image_depth(5);
    shown.app->set_results_visible(true);
    shown.settle(400);
    EXPECT_TRUE(movie->property("enabled").toBool());
    EXPECT_TRUE(orthogonal->property("enabled").toBool());
    EXPECT_TRUE(single->reachable());
    EXPECT_FALSE(tiles->property("enabled").toBool());
    EXPECT_FALSE(tile_button->isEnabled());
    EXPECT_EQ(shown.scene_rect("results_panel").width(), area_width - 300);

    // A second document.
    shown.app->set_tab_titles({QStringLiteral("a.tif"), QStringLiteral("b.tif")});
    EXPECT_TRUE(tiles->property("enabled").toBool());
    EXPECT_TRUE(tile_button->isEnabled());

    // Both closed.
    shown.app->set_inspector_available(false);
    shown.app->set_tab_titles({});
    shown.app->set_image_width(0);
    shown.app->set_image_height(0);
    shown.app->set_image_depth(1);
    shown.settle(400);
    EXPECT_FALSE(movie->property("enabled").toBool());
    EXPECT_FALSE(orthogonal->property("enabled").toBool());
    EXPECT_FALSE(single->reachable());
    EXPECT_FALSE(tiles->property("enabled").toBool());
    EXPECT_FALSE(tile_button->isEnabled());
    EXPECT_EQ(shown.scene_rect("results_panel").width(), area_width);
  }
}

}  // namespace
}  // namespace ui
