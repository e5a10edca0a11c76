// The Image Info dialog over the main window, rendered offscreen, with screenshots in the build tree.
#include <gtest/gtest.h>

#include <QColor>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

const QString report = QStringLiteral(
    "Title: cells\nPath: (not saved)\nSize: 5 × 3 px, 16-bit\nChannels: 2   Slices: 3   Frames: 2   (12 "
    "planes)\n"
    "Decoded image size: 0.0 MB\nUncalibrated (pixels)\nChannel 1: display 0 – 1000, LUT Grays\n"
    "Channel 2: display 100 – 2000, LUT Green (hidden)\nMode: composite\nPosition: c 2 z 3 t 1\n"
    "Unsaved changes: yes\n");

struct InfoWindow : testing::Shown {
  std::vector<Raised> log;
  explicit InfoWindow(QSize size) : Shown(size) {
    if (!app) return;
    testing::record_all(*app, log);
  }
  void show_info(const QString& text) {
    app->set_image_info_text(text);
    app->set_image_info_visible(true);
    settle();
  }
  // The names raised since the log was cleared, without the window's own state relay.
  std::vector<std::string> raised() const {
    std::vector<std::string> names;
    for (const std::string& name : testing::names(log))
      if (name != "sync_panel_windows") names.push_back(name);
    return names;
  }
};

// The card is min(W − 32, 640) × min(H − 40, 520) of the host area, centred: the full size in a large
// window, 16 px from the sides in a narrow one. Heading, text and the button row are 16 px inside, 10 apart;
// "Close" sits at the right edge. Screenshots of both schemes.
TEST(ImageInfoDialog, CardLayoutInBothSchemes) {
  for (const QSize size : {QSize(1250, 900), QSize(600, 520)}) {
    InfoWindow w(size);
    ASSERT_TRUE(w.root);
    w.app->write_appearance(size.width() > 1000 ? 2 : 1);
    w.show_info(report);
    ASSERT_TRUE(w.find("image_info_text"));
    EXPECT_TRUE(w.app->modal_open());
    EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());

    const QRectF host = w.scene_rect("image_info_host");
    const QRectF card = w.scene_rect("image_info_card");
    EXPECT_EQ(card.width(), std::min(host.width() - 32, 640.0));
    EXPECT_EQ(card.height(), std::min(host.height() - 40, 520.0));
    EXPECT_NEAR(card.center().x(), host.center().x(), 0.5);
    EXPECT_NEAR(card.center().y(), host.center().y(), 0.5);
    if (size.width() < 1000) {
      EXPECT_EQ(card.x(), host.x() + 16);
    }

    const QRectF heading = w.scene_rect("image_info_heading");
    const QRectF text = w.scene_rect("image_info_scroll");
    const QRectF copy = w.scene_rect("image_info_copy"), save = w.scene_rect("image_info_save");
    const QRectF close = w.scene_rect("image_info_close");
    EXPECT_EQ(heading.topLeft(), card.topLeft() + QPointF(16, 16));
    EXPECT_EQ(w.prop("image_info_heading", "text").toString(), QStringLiteral("Image Info"));
    EXPECT_EQ(text.x(), card.x() + 16);
    EXPECT_EQ(text.width(), card.width() - 32);
    EXPECT_EQ(text.y(), heading.bottom() + 10);
    EXPECT_EQ(copy.y(), text.bottom() + 10);
    EXPECT_EQ(copy.x(), card.x() + 16);
    EXPECT_EQ(save.x(), copy.right());
    EXPECT_EQ(close.right(), card.right() - 16);
    EXPECT_EQ(close.bottom(), card.bottom() - 16);
    EXPECT_GE(close.height(), 32);
    EXPECT_EQ(w.prop("image_info_save", "text").toString(), QStringLiteral("Save text…"));
    EXPECT_EQ(w.prop("image_info_text", "text").toString(), report);
    EXPECT_TRUE(w.prop("image_info_text", "readOnly").toBool());
    const bool dark = size.width() > 1000;
    EXPECT_EQ(w.prop("image_info_card", "color").value<QColor>(),
              dark ? QColor(0x35, 0x35, 0x35) : QColor(0xFF, 0xFF, 0xFF));
    w.screenshot(dark ? "image_info_dark.png" : "image_info_light.png");
    w.screenshot(dark ? "image_info_dark_card.png" : "image_info_light_card.png", "image_info_card");
  }
}

// "Copy" and "Save text…" raise their callbacks and leave the dialog and the focus; typing changes
// nothing; a new text shows at once; an empty text still shows the dialog.
TEST(ImageInfoDialog, CopySaveAndANewText) {
  InfoWindow w(QSize(1000, 700));
  ASSERT_TRUE(w.root);
  w.show_info(report);
  w.log.clear();
  w.click_centre("image_info_copy");
  w.click_centre("image_info_save");
  EXPECT_EQ(w.raised(), (std::vector<std::string>{"copy_image_info", "save_image_info"}));
  EXPECT_TRUE(w.app->image_info_visible());

  w.click_centre("image_info_text");
  for (const Qt::Key key : {Qt::Key_X, Qt::Key_Y}) QTest::keyClick(w.app->window(), key);
  QTest::keyClick(w.app->window(), Qt::Key_Backspace);
  w.settle();
  EXPECT_EQ(w.prop("image_info_text", "text").toString(), report);
  EXPECT_TRUE(w.app->image_info_visible());

  w.app->set_image_info_text(QString());
  w.settle();
  EXPECT_EQ(w.prop("image_info_text", "text").toString(), QString());
  EXPECT_TRUE(w.present("image_info_close"));
  w.screenshot("image_info_empty.png", "image_info_card");
}

// Escape closes exactly like "Close": the flag is cleared without an application callback, the dialog goes
// and the window's key handler has the keys again. A click beside the card does nothing.
TEST(ImageInfoDialog, EscapeAndCloseClose) {
  for (const bool escape : {true, false}) {
    InfoWindow w(QSize(1000, 700));
    ASSERT_TRUE(w.root);
    w.show_info(report);
    const QRectF card = w.scene_rect("image_info_card");
    QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, (card.topLeft() - QPointF(8, 8)).toPoint());
    w.settle();
    EXPECT_TRUE(w.app->image_info_visible());
    w.log.clear();
    if (escape) {
      w.item("dialog_key_scope")->forceActiveFocus();
      QTest::keyClick(w.app->window(), Qt::Key_Escape);
      w.settle();
    } else {
      w.click_centre("image_info_close");
    }
    EXPECT_FALSE(w.app->image_info_visible());
    EXPECT_TRUE(w.raised().empty());
    EXPECT_EQ(w.find("image_info_text"), nullptr);
    EXPECT_TRUE(w.item("key_handler")->hasActiveFocus());
  }
}

}  // namespace
}  // namespace ui
