// The padded label and the popup-list entry built on it, rendered offscreen over the main window in both
// schemes, and the entries of the main window's channel chooser; screenshots go into the build tree.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

// Three entries in rows of 240 × 40, one under the other, at (20, 20) of the window.
struct EntryList : testing::Shown {
  QQuickItem* list = nullptr;
  std::unique_ptr<QQmlComponent> component;

  EntryList() : Shown(QSize(600, 400)) {
    if (!root) return;
    component = std::make_unique<QQmlComponent>(qmlEngine(root));
    component->setData(
        "import QtQuick\nimport Quellvista\n"
        "Rectangle { width: 280; height: 160; color: Theme.popup_background\n"
        "  Column { x: 20; y: 20\n"
        "    PopupListEntry { objectName: \"entry_0\"; width: 240; height: 40; text: \"Channel 1\" }\n"
        "    PopupListEntry { objectName: \"entry_1\"; width: 240; height: 40; text: \"Channel 2\" }\n"
        "    PopupListEntry { objectName: \"entry_2\"; width: 240; height: 40; text: \"Channel 3\" }\n"
        "  } }",
        QUrl());
    list = qobject_cast<QQuickItem*>(component->create(qmlContext(root)));
    if (!list) {
      ADD_FAILURE() << component->errorString().toStdString();
      return;
    }
    list->setParentItem(app->window()->contentItem());
    list->setZ(100);
    settle();
  }
  ~EntryList() { delete list; }

  QQuickItem* entry(int i) const { return testing::find_in(list, QStringLiteral("entry_%1").arg(i)); }
  static QQuickItem* label(QQuickItem* entry) {
    return testing::find_in(entry, QStringLiteral("popup_entry_label"));
  }
  static QQuickItem* text(QQuickItem* entry) {
    return testing::find_in(entry, QStringLiteral("padded_label_text"));
  }
  static QColor color(QQuickItem* item) { return item->property("color").value<QColor>(); }
  QPoint centre(QQuickItem* item) const {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
  }
  void scheme(bool dark) const {
    app->write_appearance(dark ? 2 : 1);
    settle();
  }
  void shoot(const char* file) const {
    const QImage shot = app->window()->grabWindow();
    const qreal dpr = shot.devicePixelRatio();
    EXPECT_TRUE(shot.copy(QRect(0, 0, int(280 * dpr), int(160 * dpr)))
                    .save(QString::fromLatin1(QV_TEST_OUTPUT_DIR "/") + QString::fromLatin1(file)))
        << file;
  }
};

// The label of "Channel 1": its natural text size plus 11 on each side, 4 above and 6 below, centred in
// the 240 × 40 row, with corner radius 3; the text sits inside the paddings.
TEST(PopupListEntry, IsAPaddedLabelCentredInItsRow) {
  EntryList w;
  ASSERT_TRUE(w.list);
  QQuickItem* label = EntryList::label(w.entry(0));
  QQuickItem* text = EntryList::text(w.entry(0));
  ASSERT_TRUE(label && text);
  const qreal tw = text->property("implicitWidth").toReal();
  const qreal th = text->property("implicitHeight").toReal();
  ASSERT_GT(tw, 0);
  EXPECT_EQ(label->width(), tw + 22);
  EXPECT_EQ(label->height(), th + 10);
  EXPECT_EQ(label->x(), (240 - (tw + 22)) / 2);
  EXPECT_EQ(label->y(), (40 - (th + 10)) / 2);
  EXPECT_EQ(label->property("radius").toReal(), 3);
  EXPECT_EQ(text->x(), 11);
  EXPECT_EQ(text->y(), 4);
  EXPECT_EQ(text->width(), tw);
  EXPECT_EQ(text->height(), th);
  EXPECT_EQ(text->property("text").toString(), "Channel 1");
  EXPECT_EQ(text->property("maximumLineCount").toInt(), 1);
  // A row narrower than the text squeezes the label to the row and the text to what the paddings leave.
  w.entry(0)->setWidth(40);
  w.settle();
  EXPECT_EQ(label->width(), 40);
  EXPECT_EQ(label->x(), 0);
  EXPECT_EQ(text->width(), 40 - 22);
}

// Each state's colours in each scheme: normal, pointer over it, pressed.
TEST(PopupListEntry, TakesTheStateColoursOfEachScheme) {
  EntryList w;
  ASSERT_TRUE(w.list);
  struct Expected {
    bool dark;
    const char* text;
    const char* hover_background;
    const char* pressed_background;
    const char* pressed_text;
    const char* file;
  };
  const Expected cases[] = {
      {true, "#ffffffff", "#0fffffff", "#0affffff", "#c9ffffff", "popup_list_entries_dark.png"},
      {false, "#e6000000", "#0a000000", "#0f000000", "#99000000", "popup_list_entries_light.png"},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.dark ? "dark" : "light");
    w.scheme(c.dark);
    QQuickItem* entry = w.entry(1);
    QQuickItem* label = EntryList::label(entry);
    QQuickItem* text = EntryList::text(entry);
    ASSERT_EQ(entry->property("dark").toBool(), c.dark);
    QTest::mouseMove(w.app->window(), QPoint(590, 390));
    w.settle();
    EXPECT_EQ(EntryList::color(label).alpha(), 0) << "no background while normal";
    EXPECT_EQ(EntryList::color(text).name(QColor::HexArgb), c.text);
    QTest::mouseMove(w.app->window(), w.centre(label));
    w.settle();
    EXPECT_TRUE(entry->property("hovering").toBool());
    EXPECT_EQ(EntryList::color(label).name(QColor::HexArgb), c.hover_background);
    EXPECT_EQ(EntryList::color(text).name(QColor::HexArgb), c.text) << "hover keeps the text colour";
    w.shoot(c.file);
    QTest::mousePress(w.app->window(), Qt::LeftButton, {}, w.centre(label));
    w.settle();
    EXPECT_EQ(EntryList::color(label).name(QColor::HexArgb), c.pressed_background);
    EXPECT_EQ(EntryList::color(text).name(QColor::HexArgb), c.pressed_text);
    QTest::mouseRelease(w.app->window(), Qt::LeftButton, {}, w.centre(label));
    w.settle();
  }
}

// The entry acts on the press, so a press dragged away still counts, and the release adds nothing; moving
// from one entry to the next reports the entry entered as hovered.
TEST(PopupListEntry, ActsOnThePressAndReportsTheEntryEntered) {
  EntryList w;
  ASSERT_TRUE(w.list);
  QSignalSpy clicked0(w.entry(0), SIGNAL(clicked()));
  QSignalSpy hovered0(w.entry(0), SIGNAL(hovered()));
  QSignalSpy hovered1(w.entry(1), SIGNAL(hovered()));
  QSignalSpy clicked1(w.entry(1), SIGNAL(clicked()));
  const QPoint first = w.centre(EntryList::label(w.entry(0)));
  const QPoint second = w.centre(EntryList::label(w.entry(1)));
  QTest::mouseMove(w.app->window(), first);
  w.settle();
  EXPECT_EQ(hovered0.count(), 1);
  QTest::mousePress(w.app->window(), Qt::LeftButton, {}, first);
  EXPECT_EQ(clicked0.count(), 1) << "on the press";
  QTest::mouseMove(w.app->window(), QPoint(590, 390));
  QTest::mouseRelease(w.app->window(), Qt::LeftButton, {}, QPoint(590, 390));
  w.settle();
  EXPECT_EQ(clicked0.count(), 1) << "dragged away, still one";
  QTest::mouseMove(w.app->window(), first);
  w.settle();
  QTest::mouseMove(w.app->window(), second);
  w.settle();
  EXPECT_EQ(hovered0.count(), 2);
  EXPECT_EQ(hovered1.count(), 1);
  EXPECT_EQ(clicked1.count(), 0) << "hovering is no click";
  // The row around the label is not the label: a press beside it does nothing.
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, QPoint(22, 20 + 40 + 20));
  EXPECT_EQ(clicked1.count(), 0);
}

// The main window's channel chooser lists its channels as popup-list entries: pressing one chooses it.
TEST(PopupListEntry, ChoosesAChannelInTheMainWindowsChooser) {
  testing::Shown s;
  ASSERT_TRUE(s.root);
  std::vector<Raised> log;
  testing::record_all(*s.app, log);
  s.app->set_inspector_available(true);
  s.app->set_channel_count(3);
  s.app->set_channel_choices(
      {QStringLiteral("Channel 1"), QStringLiteral("Channel 2"), QStringLiteral("Channel 3")});
  s.app->set_channel_shown({true, true, true});
  s.app->set_channel_index(0);
  s.settle();
  QQuickItem* chooser = s.item("channel_chooser");
  ASSERT_TRUE(chooser);
  QObject* popup = qvariant_cast<QObject*>(chooser->property("popup"));
  ASSERT_TRUE(popup);
  ASSERT_TRUE(QMetaObject::invokeMethod(popup, "open"));
  s.settle(300);
  QQuickItem* third = testing::find_in(s.app->window()->contentItem(), QStringLiteral("channel_choice_2"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->property("text").toString(), "Channel 3");
  QQuickItem* label = testing::find_in(third, QStringLiteral("popup_entry_label"));
  ASSERT_TRUE(label);
  log.clear();
  const QPoint at = label->mapToScene(QPointF(label->width() / 2, label->height() / 2)).toPoint();
  QTest::mouseMove(s.app->window(), at);
  s.settle();
  EXPECT_TRUE(third->property("hovering").toBool());
  EXPECT_TRUE(s.app->window()->grabWindow().save(
      QString::fromLatin1(QV_TEST_OUTPUT_DIR "/channel_chooser_popup.png")));
  QTest::mousePress(s.app->window(), Qt::LeftButton, {}, at);
  std::vector<std::string> names;
  for (const Raised& r : log)
    if (!r.name.starts_with("sync_")) names.push_back(r.name);
  ASSERT_EQ(names, std::vector<std::string>{"set_channel_position"});
  for (const Raised& r : log)
    if (r.name == "set_channel_position") {
      EXPECT_EQ(r.args, QVariantList{2.0f});
    }
  QTest::mouseRelease(s.app->window(), Qt::LeftButton, {}, at);
  s.settle(300);
  EXPECT_FALSE(popup->property("visible").toBool());
}

}  // namespace
}  // namespace ui
