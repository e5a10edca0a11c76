// The in-window menu bar, offscreen: each of the seven menus opens on a click on its title, laid out at its
// entries' sizes although the entries are made after the window's first frame, an entry clicked in an open
// menu and a key equivalent both reach their callbacks, a key equivalent of an entry that cannot be chosen
// does nothing, the hidden results dock is made after the first frame too, and the open File and Image menus
// are saved as screenshots.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStyleHints>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include "ui/app_window.hpp"
#include "ui/menu/menu_commands.hpp"
#include "ui/menu/toolbar_items.hpp"
#include "ui/style/theme.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

// Hover effects on while it lives: controls follow the pointer as on a desktop (offscreen turns them off).
struct HoverEffectsOn {
  HoverEffectsOn() : was(QGuiApplication::styleHints()->useHoverEffects()) {
    QGuiApplication::styleHints()->setUseHoverEffects(true);
  }
  ~HoverEffectsOn() { QGuiApplication::styleHints()->setUseHoverEffects(was); }
  HoverEffectsOn(const HoverEffectsOn&) = delete;
  HoverEffectsOn& operator=(const HoverEffectsOn&) = delete;
  bool was;
};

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
    EXPECT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000))
        << expected[i].toStdString();
    if (i == 0) save(shown.app->window(), "menu_file_open");
    if (i == 2) save(shown.app->window(), "menu_image_open");
    QMetaObject::invokeMethod(menu, "close");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
  }
  // The File menu lists its nine nodes, Open Recent empty while there are no recent files.
  EXPECT_EQ(titles[0]->property("menu").value<QObject*>()->property("count").toInt(), 9);
}

// Titles clicked one after another as a user does (the pointer moves onto the title, then clicks), each
// menu closed with Escape or by a second click on its title: every click opens its menu. A menu closed
// while the pointer rested on its title used to leave the bar opening the next title on hover alone, so
// that the click then closed it again.
TEST(MenuBar, TitlesClickedInARowEachOpenTheirMenu) {
  const HoverEffectsOn hover;
  Shown shown;
  ASSERT_TRUE(shown.root);
  QObject* bar = menu_bar(shown);
  ASSERT_TRUE(bar);
  QQuickWindow* window = shown.app->window();
  const QList<QQuickItem*> titles = title_items(bar);
  ASSERT_EQ(titles.size(), 7);
  const auto menu = [&](int i) { return titles[i]->property("menu").value<QObject*>(); };
  const auto is_open = [&](int i) { return menu(i)->property("visible").toBool(); };
  const auto any_open = [&] {
    for (int i = 0; i < 7; ++i)
      if (is_open(i)) return true;
    return false;
  };
  const auto centre = [&](int i) {
    return titles[i]->mapToScene(QPointF(titles[i]->width() / 2, titles[i]->height() / 2)).toPoint();
  };
  enum Close { Escape, SecondClick };
  const struct {
    int title;
    Close close;
  } steps[] = {{1, Escape}, {0, Escape},      {3, Escape}, {4, Escape},      {5, Escape}, {6, Escape},
               {3, Escape}, {3, SecondClick}, {3, Escape}, {1, SecondClick}, {1, Escape}, {2, SecondClick}};
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << step++ << ", title " << s.title);
    QTest::mouseMove(window, centre(s.title));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre(s.title));
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu(s.title)->property("opened").toBool(); }, 5000));
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(i == s.title || !is_open(i)) << i;
    if (s.close == Escape)
      QTest::keyClick(window, Qt::Key_Escape);
    else
      QTest::mouseClick(window, Qt::LeftButton, {}, centre(s.title));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !any_open(); }, 5000));
  }
  // With a menu open, moving onto another title switches to its menu.
  QTest::mouseMove(window, centre(2));
  QTest::mouseClick(window, Qt::LeftButton, {}, centre(2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu(2)->property("opened").toBool(); }, 5000));
  QTest::mouseMove(window, centre(3));
  EXPECT_TRUE(QTest::qWaitFor([&] { return menu(3)->property("opened").toBool() && !is_open(2); }, 5000));
  save(window, "menu_process_after_switch");
  QTest::keyClick(window, Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !any_open(); }, 5000));
}

// A menu closed with Escape while the pointer rests on its title, then the pointer moved off the bar and a
// click on the window: the title no longer looks open (it used to stay highlighted until the next menu),
// and a click on it opens its menu again with the title highlighted.
TEST(MenuBar, ATitleClosedWithEscapeDoesNotStayHighlighted) {
  const HoverEffectsOn hover;
  Shown shown;
  ASSERT_TRUE(shown.root);
  QObject* bar = menu_bar(shown);
  ASSERT_TRUE(bar);
  QQuickWindow* window = shown.app->window();
  const QList<QQuickItem*> titles = title_items(bar);
  ASSERT_EQ(titles.size(), 7);
  for (const int i : {2, 0, 5}) {
    SCOPED_TRACE(::testing::Message() << "title " << i);
    QObject* menu = titles[i]->property("menu").value<QObject*>();
    ASSERT_TRUE(menu);
    const QPoint on_title =
        titles[i]->mapToScene(QPointF(titles[i]->width() / 2, titles[i]->height() / 2)).toPoint();
    QTest::mouseMove(window, on_title);
    QTest::mouseClick(window, Qt::LeftButton, {}, on_title);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 5000));
    EXPECT_TRUE(titles[i]->property("highlighted").toBool());
    // The title knows the pointer rests on it before the key comes, as it does for a user.
    ASSERT_TRUE(QTest::qWaitFor([&] { return titles[i]->property("hovered").toBool(); }, 5000));
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 5000));
    const QPoint away(window->width() / 2, window->height() / 2);
    QTest::mouseMove(window, away);
    QTest::mouseClick(window, Qt::LeftButton, {}, away);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !titles[i]->property("highlighted").toBool(); }, 2000));
    // And a click on the same title opens its menu again, the title highlighted with it.
    QTest::mouseMove(window, on_title);
    QTest::mouseClick(window, Qt::LeftButton, {}, on_title);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 5000));
    EXPECT_TRUE(titles[i]->property("highlighted").toBool());
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 5000));
  }
}

// The contrast ratio of two colours from their relative luminances (1 for equal colours, 21 for black on
// white).
double contrast(QColor a, QColor b) {
  const auto luminance = [](QColor c) {
    const auto linear = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// How far the title of `row` stands out in `shot`: the largest contrast between a pixel of the title and
// the row's background beside it, at the row's left edge.
double title_contrast(const QImage& shot, QQuickItem* row, QQuickItem* title) {
  const qreal dpr = shot.devicePixelRatio();
  const QPointF edge = row->mapToScene(QPointF(2, row->height() / 2));
  const QColor background = shot.pixelColor(int(edge.x() * dpr), int(edge.y() * dpr));
  const QRectF r(title->mapToScene(QPointF(0, 0)), QSizeF(title->width(), title->height()));
  double most = 1;
  for (int y = int(r.top() * dpr); y < int(r.bottom() * dpr); ++y)
    for (int x = int(r.left() * dpr); x < int(r.right() * dpr); ++x)
      most = std::max(most, contrast(shot.pixelColor(x, y), background));
  return most;
}

// Image ▸ Stacks opened by the pointer resting on its row, and the pointer then on the submenu's first
// entry: in both schemes both highlighted rows show their titles readably on their backgrounds. The style's
// highlighted row is near-white, and the titles drawn for the highlight colour were white on it.
TEST(MenuBar, HighlightedRowsKeepTheirTitlesReadableInBothSchemes) {
  const HoverEffectsOn hover;
  Shown shown;
  ASSERT_TRUE(shown.root);
  shown.app->set_tab_titles({QStringLiteral("a.tif")});
  shown.app->set_inspector_available(true);
  shown.app->set_image_width(64);
  shown.app->set_image_height(48);
  shown.app->set_image_depth(5);
  QQuickWindow* window = shown.app->window();
  const QList<QQuickItem*> titles = title_items(menu_bar(shown));
  ASSERT_EQ(titles.size(), 7);
  auto* image = titles[2]->property("menu").value<QObject*>();
  auto* stacks = shown.root->findChild<QObject*>(QStringLiteral("menu image.stacks"));
  auto* first = shown.root->findChild<QQuickItem*>(QStringLiteral("entry image.stacks.z_max"));
  ASSERT_TRUE(image && stacks && first);
  ASSERT_TRUE(first->isEnabled());
  QQuickItem* stacks_row = nullptr;
  for (int i = 0; i < image->property("count").toInt() && !stacks_row; ++i) {
    QQuickItem* row = nullptr;
    QMetaObject::invokeMethod(image, "itemAt", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
    if (row && row->property("subMenu").value<QObject*>() == stacks) stacks_row = row;
  }
  ASSERT_TRUE(stacks_row);
  const auto centre = [](QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  };
  for (const auto& [appearance, file] : {std::pair{quint8(1), "menu_stacks_hover_light.png"},
                                         std::pair{quint8(2), "menu_stacks_hover_dark.png"}}) {
    SCOPED_TRACE(file);
    shown.app->write_appearance(appearance);
    shown.settle();
    QTest::mouseMove(window, centre(titles[2]));
    QTest::mouseClick(window, Qt::LeftButton, {}, centre(titles[2]));
    ASSERT_TRUE(QTest::qWaitFor([&] { return image->property("opened").toBool(); }, 5000));
    QTest::mouseMove(window, centre(stacks_row) - QPoint(10, 0));
    QTest::mouseMove(window, centre(stacks_row));
    ASSERT_TRUE(QTest::qWaitFor([&] { return stacks->property("opened").toBool(); }, 5000));
    QTest::mouseMove(window, centre(first) - QPoint(10, 0));
    QTest::mouseMove(window, centre(first));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->property("highlighted").toBool(); }, 5000));
    ASSERT_TRUE(stacks_row->property("highlighted").toBool());
    shown.settle();
    const QImage shot = shown.screenshot(file);
    EXPECT_GE(title_contrast(shot, first, testing::find_in(first, QStringLiteral("entry_title"))), 3.0);
    EXPECT_GE(title_contrast(shot, stacks_row, stacks_row->property("contentItem").value<QQuickItem*>()),
              3.0);
    QTest::keyClick(window, Qt::Key_Escape);
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !image->property("visible").toBool(); }, 5000));
  }
}

// Every menu, submenus included, is as wide as its widest entry: each title ends inside its entry, at least
// a margin before the keys shown beside it ("Find Command…" and "Paste as New Image  (…)" ran into their
// keys or out of the menu at the default width).
TEST(MenuBar, EveryEntryFitsItsMenu) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  shown.app->set_recent_files(
      {QStringLiteral("/a/long/folder/name/of/a/recent/file/with/several/parts.tif")});
  shown.settle();
  int menus = 0, entries = 0, keyed = 0;
  // Checks the open `menu`, then opens each of its submenus as a click on its row does, and checks that.
  std::function<void(QObject*)> check = [&](QObject* menu) {
    SCOPED_TRACE(menu->objectName().toStdString());
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 5000));
    ++menus;
    auto* content = menu->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(content);
    const int count = menu->property("count").toInt();
    for (int i = 0; i < count; ++i) {
      QQuickItem* entry = nullptr;
      QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, entry), Q_ARG(int, i));
      if (!entry) continue;
      if (auto* submenu = entry->property("subMenu").value<QObject*>()) {
        QMetaObject::invokeMethod(entry, "triggered");
        check(submenu);
        QMetaObject::invokeMethod(submenu, "close");
        ASSERT_TRUE(QTest::qWaitFor([&] { return !submenu->property("visible").toBool(); }, 5000));
        continue;
      }
      if (!entry->objectName().startsWith(QStringLiteral("entry "))) continue;
      ++entries;
      const std::string name = entry->objectName().toStdString();
      auto* title = testing::find_in(entry, QStringLiteral("entry_title"));
      auto* keys = testing::find_in(entry, QStringLiteral("entry_keys"));
      ASSERT_TRUE(title && keys) << name;
      const double title_end = title->mapToItem(entry, QPointF(title->width(), 0)).x();
      EXPECT_LE(title_end, entry->width() - entry->property("rightPadding").toDouble() + 0.5) << name;
      EXPECT_LE(entry->width(), content->width() + 0.5) << name;
      if (!keys->property("text").toString().isEmpty()) {
        ++keyed;
        EXPECT_GE(keys->mapToItem(entry, QPointF(0, 0)).x() - title_end, 3 * Theme::text_margin() - 0.5)
            << name;
      }
    }
  };
  for (const char* name :
       {"menu file", "menu edit", "menu image", "menu process", "menu view", "menu analyze", "menu help"}) {
    QObject* menu = shown.root->findChild<QObject*>(QString::fromLatin1(name));
    ASSERT_TRUE(menu) << name;
    QMetaObject::invokeMethod(menu, "open");
    check(menu);
    if (std::strcmp(name, "menu edit") == 0) save(shown.app->window(), "menu_edit_open");
    QMetaObject::invokeMethod(menu, "close");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 5000));
  }
  // The seven menus and their 20 submenus (Open Recent and Lookup Tables among them); 161 command entries,
  // the recent file and the 12 lookup tables.
  EXPECT_EQ(menus, 27);
  EXPECT_EQ(entries, 161 + 1 + 12);
  EXPECT_EQ(keyed, 23);
}

// The window's first frame shows neither the hidden docks, the rows of a document's dimensions, the
// viewport's context menu nor the entries of the closed menus: they are made right after that frame. The
// keys of the entries work from the start.
TEST(MenuBar, WhatTheFirstFrameDoesNotShowIsMadeAfterIt) {
  std::shared_ptr<AppWindow> app = testing::make_window();
  ASSERT_TRUE(app);
  QQuickItem* root = app->window()->contentItem()->childItems().value(0);
  ASSERT_TRUE(root);
  const QStringList later{
      "results_panel_docked", "inspector_body",        "channel_label",     "z_label",
      "time_label",           "viewport_context_menu", "entry file.open",   "entry image.crop",
      "entry help.about",     "entry viewport.play",   "preferences_host",  "question_host",
      "file_panel_host",      "zarr_channel_host",     "process_scope_host"};
  EXPECT_TRUE(root->findChild<QObject*>(QStringLiteral("shortcut file.open")));
  EXPECT_FALSE(root->property("first_frame_shown").toBool());
  for (const QString& name : later) EXPECT_FALSE(root->findChild<QObject*>(name)) << name.toStdString();
  app->window()->resize(1250, 800);
  app->window()->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("first_frame_shown").toBool(); }, 10000));
  for (const QString& name : later) EXPECT_TRUE(root->findChild<QObject*>(name)) << name.toStdString();
}

// A window that starts while a file opens shows that file's picture first: what its first frame did not
// show is made once the loading indicator is gone, not while frames with the indicator come.
TEST(MenuBar, WhatTheFirstFrameDoesNotShowWaitsForTheFirstPicture) {
  std::shared_ptr<AppWindow> app = testing::make_window();
  ASSERT_TRUE(app);
  QQuickItem* root = app->window()->contentItem()->childItems().value(0);
  ASSERT_TRUE(root);
  app->set_opens_in_progress(1);
  std::atomic<int> swapped = 0;  // counted where the frames are drawn
  QObject::connect(app->window(), &QQuickWindow::frameSwapped, [&swapped] { ++swapped; });
  app->window()->resize(1250, 800);
  app->window()->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return swapped >= 3; }, 10000));
  EXPECT_FALSE(root->property("first_frame_shown").toBool());
  EXPECT_FALSE(root->findChild<QObject*>(QStringLiteral("preferences_host")));
  app->set_opens_in_progress(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("first_frame_shown").toBool(); }, 10000));
  EXPECT_TRUE(root->findChild<QObject*>(QStringLiteral("preferences_host")));
  EXPECT_TRUE(root->findChild<QObject*>(QStringLiteral("entry file.open")));
}

// The geometry of an open menu at the moment it reports itself opened, before any frame shows it: every row
// at its own height (28 px for an entry, from the body's font and the item's padding), the rows one under the
// other in table order across the list's width, and the popup as tall as its rows and its padding. Entries
// made while the menu was closed used to leave the list unlaid until a frame came: every row at 0 and a popup
// of its padding alone, so that a click went to the wrong row.
QStringList open_menu_geometry_faults(QObject* menu) {
  QStringList faults;
  auto* list = menu->property("contentItem").value<QQuickItem*>();
  if (!list) return {QStringLiteral("no list")};
  const int rows = menu->property("count").toInt();
  const QString title = menu->property("title").toString();
  qreal next_y = 0;
  for (int i = 0; i < rows; ++i) {
    QQuickItem* row = nullptr;
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
    if (!row) {
      faults << QStringLiteral("%1: row %2 missing").arg(title).arg(i);
      continue;
    }
    if (row->objectName().startsWith(QLatin1String("entry ")) && row->height() != 28)
      faults << QStringLiteral("%1: %2 is %3 px high").arg(title, row->objectName()).arg(row->height());
    if (row->height() != row->implicitHeight() || row->height() <= 0)
      faults << QStringLiteral("%1: row %2 is %3 px, wants %4")
                    .arg(title)
                    .arg(i)
                    .arg(row->height())
                    .arg(row->implicitHeight());
    if (row->y() != next_y)
      faults << QStringLiteral("%1: row %2 at y %3, wants %4").arg(title).arg(i).arg(row->y()).arg(next_y);
    if (row->width() != list->width())
      faults << QStringLiteral("%1: row %2 is %3 px wide in a list of %4")
                    .arg(title)
                    .arg(i)
                    .arg(row->width())
                    .arg(list->width());
    next_y += row->height();
  }
  const qreal padding = menu->property("topPadding").toReal() + menu->property("bottomPadding").toReal();
  const qreal content = list->property("contentHeight").toReal();
  if (content != next_y || list->height() != next_y)
    faults << QStringLiteral("%1: list %2 px with content %3, rows %4")
                  .arg(title)
                  .arg(list->height())
                  .arg(content)
                  .arg(next_y);
  if (menu->property("height").toReal() != next_y + padding)
    faults << QStringLiteral("%1: popup %2 px, rows and padding %3")
                  .arg(title)
                  .arg(menu->property("height").toReal())
                  .arg(next_y + padding);
  return faults;
}

// A dialog asked for before the window's first frame is made at once, with the dialogs' part of the window,
// and its Cancel closes it and gives the keyboard back to the window.
TEST(MenuBar, ADialogAskedForBeforeTheFirstFrameIsMadeAtOnce) {
  std::shared_ptr<AppWindow> app = testing::make_window();
  ASSERT_TRUE(app);
  QQuickItem* root = app->window()->contentItem()->childItems().value(0);
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->findChild<QObject*>(QStringLiteral("preferences_host")));
  app->set_preferences_visible(true);
  auto* host = root->findChild<QObject*>(QStringLiteral("preferences_host"));
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->property("item").value<QObject*>());
  EXPECT_FALSE(root->property("first_frame_shown").toBool());
  app->window()->resize(1250, 800);
  app->window()->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("first_frame_shown").toBool(); }, 10000));
  QTest::keyClick(app->window(), Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !app->preferences_visible(); }, 2000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !host->property("item").value<QObject*>(); }, 2000));
  QQuickItem* keys = testing::find_in(root, QStringLiteral("key_handler"));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(QTest::qWaitFor([&] { return keys->hasActiveFocus(); }, 2000));
}

TEST(MenuBar, EachMenuOpensLaidOutAtItsEntriesSizes) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  shown.app->set_recent_files({QStringLiteral("/tmp/one.tif"), QStringLiteral("/tmp/two.tif")});
  QObject* bar = menu_bar(shown);
  ASSERT_TRUE(bar);
  const QList<QQuickItem*> titles = title_items(bar);
  ASSERT_EQ(titles.size(), 7);
  for (int i = 0; i < 7; ++i) {
    auto* menu = titles[i]->property("menu").value<QObject*>();
    ASSERT_TRUE(menu);
    auto* command = menu->property("command").value<MenuCommand*>();
    ASSERT_TRUE(command);
    SCOPED_TRACE(command->title().toStdString());
    click(shown.app->window(), titles[i]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
    EXPECT_EQ(open_menu_geometry_faults(menu).join(QLatin1Char('\n')).toStdString(), "");
    EXPECT_EQ(menu->property("count").toInt(), command->entries()->count());
    EXPECT_GT(menu->property("count").toInt(), 1);
    if (i == 0) {
      // A submenu opened from it: Open Recent with its two files.
      auto* recent = shown.root->findChild<QObject*>(QStringLiteral("menu file.open_recent"));
      ASSERT_TRUE(recent);
      QMetaObject::invokeMethod(recent, "open");
      ASSERT_TRUE(QTest::qWaitFor([&] { return recent->property("opened").toBool(); }, 2000));
      EXPECT_EQ(open_menu_geometry_faults(recent).join(QLatin1Char('\n')).toStdString(), "");
      EXPECT_EQ(recent->property("count").toInt(), 2);
      save(shown.app->window(), "menu_file_open_recent");
      QMetaObject::invokeMethod(recent, "close");
    }
    QMetaObject::invokeMethod(menu, "close");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
  }
  // The viewport's context menu, opened at a point.
  auto* context = shown.root->findChild<QObject*>(QStringLiteral("viewport_context_menu"));
  ASSERT_TRUE(context);
  shown.app->show_context_menu(200, 150);
  ASSERT_TRUE(QTest::qWaitFor([&] { return context->property("opened").toBool(); }, 2000));
  EXPECT_EQ(open_menu_geometry_faults(context).join(QLatin1Char('\n')).toStdString(), "");
  EXPECT_EQ(context->property("count").toInt(), 2);
  QMetaObject::invokeMethod(context, "close");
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

// The viewport's context menu opens at the asked point; Play and Stop follow the turntable and the movie
// export, and a clicked entry raises its callback.
TEST(MenuBar, TheViewportContextMenuOpensAtThePointer) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  std::vector<bool> playing;
  shown.app->on_set_turntable_playing([&](bool on) { playing.push_back(on); });
  auto* menu = shown.root->findChild<QObject*>(QStringLiteral("viewport_context_menu"));
  auto* play = shown.root->findChild<QQuickItem*>(QStringLiteral("entry viewport.play"));
  auto* stop = shown.root->findChild<QQuickItem*>(QStringLiteral("entry viewport.stop"));
  ASSERT_TRUE(menu && play && stop);
  EXPECT_TRUE(play->isEnabled());
  EXPECT_FALSE(stop->isEnabled());

  shown.app->show_context_menu(200, 150);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
  EXPECT_EQ(menu->property("x").toDouble(), 200);
  EXPECT_EQ(menu->property("y").toDouble(), 150);
  save(shown.app->window(), "context_menu_open");
  click(shown.app->window(), play);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
  EXPECT_EQ(playing, std::vector<bool>{true});

  // While the turntable runs only Stop can be chosen; the movie export keeps Play off too.
  shown.app->set_volume_flag_b(true);
  EXPECT_FALSE(play->isEnabled());
  EXPECT_TRUE(stop->isEnabled());
  shown.app->show_context_menu(40, 300);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }, 2000));
  EXPECT_EQ(menu->property("y").toDouble(), 300);
  click(shown.app->window(), stop);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->property("visible").toBool(); }, 2000));
  EXPECT_EQ(playing, (std::vector<bool>{true, false}));
  shown.app->set_volume_flag_b(false);
  shown.app->set_export_movie_visible(true);
  EXPECT_FALSE(play->isEnabled());
}

// The in-window toolbar draws the toolbar's items: their states on the buttons, the on fill behind a
// button that is on and the bar's background behind one that is off, in both schemes.
TEST(MenuBar, TheToolbarStripShowsItsItemsInBothSchemes) {
  Shown shown;
  ASSERT_TRUE(shown.root);
  shown.app->set_tab_titles({QStringLiteral("a.tif"), QStringLiteral("b.tif")});
  shown.app->set_multi_image_active(true);
  shown.app->write_workspace_layout(1);
  shown.app->set_inspector_visible(true);
  const char* names[] = {"tile_overview_button", "side_by_side_button", "open_file_button",
                         "open_folder_button",   "find_command_button", "inspector_toggle_button"};
  const QList<ToolbarItem*> items = shown.app->toolbar_items();
  ASSERT_EQ(items.size(), 6);
  for (int i = 0; i < 6; ++i) {
    QQuickItem* button = shown.item(names[i]);
    ASSERT_TRUE(button) << names[i];
    EXPECT_EQ(button->property("text").toString(), items[i]->tooltip()) << names[i];
    EXPECT_EQ(button->property("checked").toBool(), i == 1 || i == 5) << names[i];
    EXPECT_TRUE(button->isEnabled()) << names[i];
  }
  struct Scheme {
    quint8 appearance;
    const char* file;
    QColor on_fill, background;
  };
  for (const Scheme& scheme :
       {Scheme{1, "toolbar_light.png", QColor(0xE5, 0xE5, 0xE8), QColor(0xFA, 0xFA, 0xFA)},
        Scheme{2, "toolbar_dark.png", QColor(0x3D, 0x3D, 0x40), QColor(0x1C, 0x1C, 0x1C)}}) {
    SCOPED_TRACE(scheme.file);
    shown.app->write_appearance(scheme.appearance);
    shown.settle();
    const QImage shot = shown.screenshot(scheme.file, "button_cluster");
    // A point inside each button's frame, left of its icon.
    const auto pixel = [&](const char* name) {
      const QRectF r = shown.scene_rect(name);
      const qreal dpr = shot.devicePixelRatio();
      return shot.pixelColor(int((r.left() + 3) * dpr), int(r.center().y() * dpr)).rgb();
    };
    EXPECT_EQ(pixel("side_by_side_button"), scheme.on_fill.rgb());
    EXPECT_EQ(pixel("inspector_toggle_button"), scheme.on_fill.rgb());
    EXPECT_EQ(pixel("open_file_button"), scheme.background.rgb());
    EXPECT_EQ(pixel("tile_overview_button"), scheme.background.rgb());
  }
  // Leaving the layout turns the side-by-side button off and leaves both layout buttons enabled.
  shown.app->set_multi_image_active(false);
  EXPECT_FALSE(shown.item("side_by_side_button")->property("checked").toBool());
  shown.app->set_inspector_visible(false);
  EXPECT_FALSE(shown.item("inspector_toggle_button")->property("checked").toBool());
  shown.app->set_tab_titles({QStringLiteral("a.tif")});
  EXPECT_FALSE(shown.item("tile_overview_button")->isEnabled());
  EXPECT_FALSE(shown.item("side_by_side_button")->isEnabled());
}

}  // namespace
}  // namespace ui
