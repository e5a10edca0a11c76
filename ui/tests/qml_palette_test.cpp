// The command finder over the main window, the About window and the message window, rendered offscreen,
// each with screenshots in the build tree.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "ui/about_window.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/message_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

const QStringList three_titles = {"ROI Manager", "Add selection to ROI Manager",
                                  "Create mask from selection"};

struct PaletteWindow : testing::Shown {
  std::vector<Raised> log;
  PaletteWindow() : Shown(QSize(1000, 700)) {
    if (app) testing::record_all(*app, log);
  }
  QRectF rect_of(QQuickItem* i) const {
    return i ? QRectF(i->mapToScene(QPointF(0, 0)), QSizeF(i->width(), i->height())) : QRectF();
  }
  void click(QQuickItem* i) const {
    QTest::mouseClick(app->window(), Qt::LeftButton, {}, rect_of(i).center().toPoint());
  }
  void key(Qt::Key k) const { QTest::keyClick(app->window(), k); }
  void type(const char* text) const {
    for (const char* c = text; *c; ++c) QTest::keyClick(app->window(), *c);
  }
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const Raised& r : log) n += r.name == name;
    return n;
  }
  // Opens the finder the way its handler does: empty query, rows, first row current, then shown.
  void open(const QStringList& rows) {
    app->set_command_query(QString());
    app->set_command_matches(rows);
    app->set_command_selected(0);
    app->set_command_palette_visible(true);
    settle();
  }
  QQuickItem* row(int index) const {
    auto* list = find("palette_list");
    if (!list) return nullptr;
    auto* content = qvariant_cast<QQuickItem*>(list->property("contentItem"));
    int seen = 0;
    for (QQuickItem* child : content ? content->childItems() : QList<QQuickItem*>{})
      if (child->property("modelData").isValid() && seen++ == index) return child;
    return nullptr;
  }
};

TEST(CommandPalette, OpensWithFocusInTheSearchFieldCentredOverTheContent) {
  PaletteWindow w;
  ASSERT_TRUE(w.root);
  w.open(three_titles);
  auto* field = w.item("palette_search");
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->hasActiveFocus());
  EXPECT_EQ(field->property("placeholderText").toString(), "Search names or tasks, e.g. count cells");
  EXPECT_EQ(w.item("palette_title")->property("text").toString(), "Find a command");
  EXPECT_EQ(w.item("palette_list")->property("count").toInt(), 3);
  EXPECT_FALSE(w.item("palette_empty")->isVisible());
  EXPECT_TRUE(w.item("palette_run")->isEnabled());

  // The card: 560 wide on a content area at least 592 wide, 420 high on one at least 460 high, centred.
  const QRectF host = w.rect_of(w.item("command_palette_host"));
  const QRectF card = w.rect_of(w.item("palette_card"));
  ASSERT_GE(host.height(), 460);
  EXPECT_EQ(card.width(), 560);
  EXPECT_EQ(card.height(), 420);
  EXPECT_DOUBLE_EQ(card.center().x(), host.center().x());
  EXPECT_DOUBLE_EQ(card.center().y(), host.center().y());
  EXPECT_EQ(w.item("palette_card")->property("color").value<QColor>(), w.app->theme()->card_background());
  w.screenshot("command_palette.png");
  w.screenshot("command_palette_card.png", "palette_card");

  // A narrow window: the card is the area's width less 32.
  w.app->window()->resize(400, 700);
  w.settle();
  EXPECT_EQ(w.rect_of(w.item("palette_card")).width(),
            w.rect_of(w.item("command_palette_host")).width() - 32);
}

TEST(CommandPalette, TypingWritesTheQueryAndArrowsMoveOnlyTheFocusedList) {
  PaletteWindow w;
  ASSERT_TRUE(w.root);
  w.open(three_titles);
  w.log.clear();
  w.type("ro");
  EXPECT_EQ(w.app->command_query(), "ro");
  EXPECT_EQ(w.count("command_query_changed"), 2u);

  // The application answers an edit with new rows and the first row current; the list shows both.
  w.app->set_command_matches(three_titles.mid(0, 2));
  w.app->set_command_selected(0);
  w.settle();
  EXPECT_EQ(w.item("palette_list")->property("count").toInt(), 2);
  EXPECT_EQ(w.item("palette_list")->property("currentIndex").toInt(), 0);

  // In the search field the arrows do not move the current row.
  w.key(Qt::Key_Down);
  EXPECT_EQ(w.app->command_selected(), 0);

  // A click makes a row current and runs nothing; then the list's own keys move it.
  w.app->set_command_matches(three_titles);
  w.settle();
  QQuickItem* third = w.row(2);
  ASSERT_TRUE(third);
  w.log.clear();
  w.click(third);
  EXPECT_EQ(w.app->command_selected(), 2);
  EXPECT_EQ(w.count("run_palette_command"), 0u);
  w.item("palette_list")->forceActiveFocus();
  w.key(Qt::Key_Up);
  EXPECT_EQ(w.app->command_selected(), 1);
  w.screenshot("command_palette_row_selected.png", "palette_card");

  // Return in the search field runs the current row; the handler, not the finder, hides it.
  w.item("palette_search")->forceActiveFocus();
  w.log.clear();
  w.key(Qt::Key_Return);
  ASSERT_EQ(w.count("run_palette_command"), 1u);
  EXPECT_EQ(w.log.back().args, QVariantList{1});
  EXPECT_TRUE(w.app->command_palette_visible());
  w.log.clear();
  w.click(w.item("palette_run"));
  ASSERT_EQ(w.count("run_palette_command"), 1u);
  EXPECT_EQ(w.log.back().args, QVariantList{1});
}

TEST(CommandPalette, AnEmptyListDisablesRunAndEscapeGivesTheKeysBack) {
  PaletteWindow w;
  ASSERT_TRUE(w.root);
  w.open(three_titles);
  w.type("zzzz");
  w.app->set_command_matches({});
  w.app->set_command_selected(0);
  w.settle();
  EXPECT_TRUE(w.item("palette_empty")->isVisible());
  EXPECT_EQ(w.item("palette_empty")->property("text").toString(), "No matching commands");
  EXPECT_FALSE(w.item("palette_run")->isEnabled());
  w.screenshot("command_palette_no_match.png", "palette_card");
  // Return still asks; the application refuses the row.
  w.log.clear();
  w.key(Qt::Key_Return);
  EXPECT_EQ(w.count("run_palette_command"), 1u);

  // Escape from the field closes it without running anything, and the window's key handler has the keys.
  w.log.clear();
  w.key(Qt::Key_Escape);
  w.settle();
  EXPECT_FALSE(w.app->command_palette_visible());
  EXPECT_EQ(w.count("run_palette_command"), 0u);
  EXPECT_FALSE(w.find("palette_card"));
  EXPECT_TRUE(w.item("key_handler")->hasActiveFocus());

  // Cancel does the same; a click on the dimmed area outside the card does nothing.
  w.open(three_titles);
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, QPoint(10, 300));
  EXPECT_TRUE(w.app->command_palette_visible());
  w.click(w.item("palette_cancel"));
  w.settle();
  EXPECT_FALSE(w.app->command_palette_visible());
  EXPECT_TRUE(w.item("key_handler")->hasActiveFocus());
}

TEST(CommandPalette, CardFollowsTheColourScheme) {
  PaletteWindow w;
  ASSERT_TRUE(w.root);
  for (const auto& [appearance, colour, file] :
       {std::tuple{Appearance::Dark, QColor(0x35, 0x35, 0x35), "command_palette_dark.png"},
        std::tuple{Appearance::Light, QColor(0xFF, 0xFF, 0xFF), "command_palette_light.png"}}) {
    w.app->write_appearance(quint8(appearance));
    w.open(three_titles);
    EXPECT_EQ(w.item("palette_card")->property("color").value<QColor>(), colour);
    w.screenshot(file, "command_palette_host");
    w.app->set_command_palette_visible(false);
  }
}

struct AboutShown {
  testing::Shown main;
  std::unique_ptr<AboutWindow> about;
  std::vector<int> topics;
  int closes = 0;
  AboutShown() {
    if (!main.app) return;
    auto created = AboutWindow::create();
    if (!created) {
      ADD_FAILURE() << created.error().toStdString();
      return;
    }
    about = std::move(*created);
    about->set_about_version_text("0.1.0");
    about->on_open_help_topic([this](quint8 topic) { topics.push_back(topic); });
    about->on_close_about_window([this] { ++closes; });
    about->window()->show();
    (void)QTest::qWaitForWindowExposed(about->window());
    QTest::qWait(30);
  }
  QQuickItem* item(const char* name) const {
    auto* found = testing::find_in(about->window()->contentItem(), QString::fromLatin1(name));
    if (!found) ADD_FAILURE() << "no item " << name;
    return found;
  }
  void click(const char* name) const {
    QQuickItem* i = item(name);
    if (!i) return;
    QTest::mouseClick(about->window(), Qt::LeftButton, {},
                      i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint());
  }
  void shoot(const char* file) const {
    const QImage shot = about->window()->grabWindow();
    EXPECT_TRUE(shot.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file))) << file;
  }
};

// The pixels of `rect` in `shot` within 40 of `colour` in each channel.
int pixels_near(const QImage& shot, QRect rect, QColor colour) {
  int count = 0;
  rect &= shot.rect();
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      const QColor seen = shot.pixelColor(x, y);
      count += std::abs(seen.red() - colour.red()) <= 40 && std::abs(seen.green() - colour.green()) <= 40 &&
               std::abs(seen.blue() - colour.blue()) <= 40;
    }
  return count;
}

QRect scene_rect(const QQuickItem& item) {
  return QRectF(item.mapToScene(QPointF(0, 0)), QSizeF(item.width(), item.height())).toAlignedRect();
}

// A secondary window's frames reach its platform buffer: its background at the margin and its title's
// glyphs where the title lies, not a buffer left black or empty.
TEST(AboutWindow, ItsFramesReachTheWindowBuffer) {
  AboutShown w;
  ASSERT_TRUE(w.about);
  QQuickWindow& window = *w.about->window();
  QQuickItem* product = w.item("about_product");
  ASSERT_TRUE(product);
  const QColor ink = product->property("color").value<QColor>();
  const QColor paper = window.color();
  const QRect title = scene_rect(*product);
  QImage shot;
  // Under load the first frame may come after the window is exposed.
  (void)QTest::qWaitFor(
      [&] {
        shot = testing::on_screen(window);
        return pixels_near(shot, title, ink) > 0;
      },
      10000);
  ASSERT_EQ(shot.size(), window.size() * window.devicePixelRatio());
  EXPECT_GT(pixels_near(shot, title, ink), 200);  // "Quellvistar" in 30 px bold
  EXPECT_EQ(pixels_near(shot, QRect(0, 0, 20, 20), paper), 400);
  EXPECT_EQ(pixels_near(shot, QRect(0, 0, shot.width(), 20), QColor(Qt::black)), 0);
  EXPECT_TRUE(shot.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/about_window_buffer.png")));
}

TEST(AboutWindow, ShowsItsTextsAndButtonsRaiseTheirTopics) {
  AboutShown w;
  ASSERT_TRUE(w.about);
  QQuickWindow* window = w.about->window();
  EXPECT_EQ(window->title(), "About Quellvistar");
  EXPECT_EQ(window->minimumWidth(), 480);
  EXPECT_EQ(window->minimumHeight(), 420);
  EXPECT_EQ(window->width(), 520);
  EXPECT_EQ(w.item("about_product")->property("text").toString(), "Quellvistar");
  EXPECT_EQ(w.item("about_version")->property("text").toString(), "Version 0.1.0");
  EXPECT_EQ(w.item("about_description")->property("text").toString(),
            "Scientific image analysis and volume visualization");
  EXPECT_EQ(w.item("about_support_note")->property("text").toString(),
            "This version is free to use. Optional support helps sustain development.");
  EXPECT_EQ(w.item("about_credit")->width(), 280);
  EXPECT_EQ(w.item("about_credit_cell")->height(), 100);

  for (const char* button : {"about_support", "about_training", "about_guide", "about_privacy"})
    w.click(button);
  EXPECT_EQ(w.topics, (std::vector<int>{1, 2, 0, 3}));
  EXPECT_EQ(w.closes, 0);
  w.click("about_close");
  EXPECT_EQ(w.closes, 1);

  // Escape closes it; other keys do nothing.
  window->requestActivate();
  QTest::keyClick(window, Qt::Key_A);
  EXPECT_EQ(w.closes, 1);
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(w.closes, 2);

  // The close box only hides it.
  window->close();
  EXPECT_FALSE(window->isVisible());
  window->show();
  EXPECT_TRUE(window->isVisible());
}

TEST(AboutWindow, FollowsItsOwnAppearance) {
  AboutShown w;
  ASSERT_TRUE(w.about);
  w.main.app->write_appearance(quint8(Appearance::Light));
  w.about->set_appearance(int(Appearance::Dark));
  QTest::qWait(20);
  EXPECT_EQ(w.about->window()->color(), QColor(0x35, 0x35, 0x35));
  EXPECT_EQ(w.item("about_product")->property("color").value<QColor>(), QColor(0xED, 0xED, 0xED));
  EXPECT_EQ(w.item("about_version")->property("color").value<QColor>(), QColor(0xB5, 0xB5, 0xB5));
  EXPECT_FALSE(w.main.app->theme()->dark());  // the main window keeps its own scheme
  w.shoot("about_window_dark.png");
  w.about->set_appearance(int(Appearance::Light));
  QTest::qWait(20);
  EXPECT_EQ(w.about->window()->color(), QColor(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(w.item("about_product")->property("color").value<QColor>(), QColor(0x25, 0x25, 0x29));
  EXPECT_EQ(w.item("about_version")->property("color").value<QColor>(), QColor(0x60, 0x60, 0x69));
  w.shoot("about_window_light.png");
}

TEST(MessageWindow, ShowsTheTextAndReturnsWhenDismissed) {
  testing::Shown main;
  ASSERT_TRUE(main.app);
  QString shown_text;
  QString shown_title;
  bool dismissed_by_key = false;
  QImage buffer;
  int buffer_ink = 0;
  int buffer_margin = 0;
  // The timers belong to `scope`, so that none outlives this test and fires into a later one.
  QObject scope;
  QTimer::singleShot(50, &scope, [&] {
    for (QWindow* top : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(top);
      if (!quick || !quick->isVisible() || quick == main.app->window()) continue;
      // Under load the window may be shown before it is exposed and has the keyboard.
      (void)QTest::qWaitForWindowExposed(quick);
      quick->requestActivate();
      (void)QTest::qWaitForWindowActive(quick);
      shown_title = quick->title();
      if (QQuickItem* text = testing::find_in(quick->contentItem(), "message_text"))
        shown_text = text->property("text").toString();
      const QImage shot = quick->grabWindow();
      EXPECT_TRUE(shot.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/message_window.png")));
      // What the window's own frames left in its buffer, not only a fresh rendering of its scene.
      if (QQuickItem* text = testing::find_in(quick->contentItem(), "message_text")) {
        const QColor ink = text->property("color").value<QColor>();
        const QRect where = scene_rect(*text);
        (void)QTest::qWaitFor(
            [&] {
              buffer = testing::on_screen(*quick);
              return pixels_near(buffer, where, ink) > 0;
            },
            10000);
        buffer_ink = pixels_near(buffer, where, ink);
        buffer_margin = pixels_near(buffer, QRect(0, 0, 20, 20), quick->color());
        (void)buffer.save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/message_window_buffer.png"));
      }
      QTest::keyClick(quick, Qt::Key_Return);
      dismissed_by_key = !quick->isVisible();
    }
  });
  // Should the key not reach it, the window is hidden later so that the test ends and fails.
  QTimer::singleShot(5000, &scope, [&] {
    for (QWindow* top : QGuiApplication::topLevelWindows())
      if (top != main.app->window()) top->hide();
  });
  show_message_window("Quellvistar Help", "The help guide could not be opened. No such file or directory");
  EXPECT_TRUE(dismissed_by_key);
  EXPECT_EQ(shown_title, "Quellvistar Help");
  EXPECT_EQ(shown_text, "The help guide could not be opened. No such file or directory");
  EXPECT_GT(buffer_ink, 100);
  EXPECT_EQ(buffer_margin, 400);
}

}  // namespace
}  // namespace ui
