// The plot panel over the main window, rendered offscreen, with screenshots in the build tree.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ui/app_window.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;

// A 512 × 240 picture: red on the left half, blue on the right, a green top row.
QImage two_halves() {
  QImage image(512, 240, QImage::Format_RGBA8888);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image.setPixelColor(x, y, y == 0 ? QColor(0, 255, 0) : x < 256 ? QColor(255, 0, 0) : QColor(0, 0, 255));
  return image;
}

struct PlotWindow : testing::Shown {
  std::vector<Raised> log;
  PlotWindow() : Shown(QSize(1000, 700)) {
    if (!app) return;
    testing::record_all(*app, log);
  }
  void show_plot(const QString& heading, const QString& figures) {
    app->set_plot_image(two_halves());
    app->set_plot_caption(heading);
    app->set_plot_title(figures);
    app->set_plot_visible(true);
    settle();
  }
  QRectF rect(const char* name) const { return scene_rect(name); }
};

// The histogram's panel in a 1000-wide window: a 560-wide card at x 220, centred in the area; the heading,
// then the picture at 16 from the card's left edge stretched to 520 × 240, then the figures and "Close".
TEST(PlotPanel, CardLayoutAndTexts) {
  PlotWindow w;
  ASSERT_TRUE(w.root);
  w.app->write_appearance(2);
  w.show_plot(
      QStringLiteral("Histogram — cells"),
      QStringLiteral("N=4   mean=7.500   sd=2.380   min=5   max=10   mode=10.000   bins=256 × 1.0000"));
  ASSERT_TRUE(w.find("plot_picture"));
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_TRUE(w.find("dialog_key_scope")->hasActiveFocus());

  const QRectF card = w.rect("dialog_card");
  const QRectF host = w.rect("plot_panel_host");
  EXPECT_EQ(card.width(), 560);
  EXPECT_EQ(card.x(), 220);
  EXPECT_NEAR(card.center().y(), host.center().y(), 0.5);
  EXPECT_EQ(w.prop("dialog_card", "color").value<QColor>(), QColor(0x35, 0x35, 0x35));

  const QRectF heading = w.rect("plot_heading");
  const QRectF picture = w.rect("plot_picture");
  const QRectF summary = w.rect("plot_summary");
  const QRectF close = w.rect("plot_close");
  EXPECT_EQ(w.prop("plot_heading", "text").toString(), QStringLiteral("Histogram — cells"));
  EXPECT_EQ(w.prop("plot_summary", "text").toString(), w.app->plot_title());
  EXPECT_EQ(heading.topLeft(), card.topLeft() + QPointF(16, 16));
  EXPECT_EQ(heading.width(), 528);
  EXPECT_EQ(picture.topLeft(), QPointF(card.x() + 16, heading.bottom() + 10));
  EXPECT_EQ(picture.size(), QSizeF(520, 240));
  EXPECT_EQ(summary.x(), card.x() + 16);
  EXPECT_EQ(summary.y(), picture.bottom() + 10);
  EXPECT_EQ(summary.width(), 528);
  EXPECT_EQ(close.x(), card.x() + 16);
  EXPECT_GE(close.height(), 32);
  EXPECT_EQ(close.y(), summary.bottom() + 10);
  EXPECT_EQ(card.bottom(), close.bottom() + 16);
  EXPECT_EQ(w.prop("plot_close", "text").toString(), QStringLiteral("Close"));

  // The 512-wide picture fills the 520 × 240 box: its halves meet in the middle of the box.
  const QImage shot = w.screenshot("plot_panel_dark.png");
  const QImage panel = w.screenshot("plot_panel_dark_card.png", "dialog_card");
  const qreal dpr = shot.devicePixelRatio();
  const auto at = [&](double x, double y) { return shot.pixelColor(int(x * dpr), int(y * dpr)); };
  EXPECT_EQ(at(picture.x() + 2, picture.y() + 120), QColor(255, 0, 0));
  EXPECT_EQ(at(picture.x() + 257, picture.y() + 120), QColor(255, 0, 0));
  EXPECT_EQ(at(picture.x() + 263, picture.y() + 120), QColor(0, 0, 255));
  EXPECT_EQ(at(picture.right() - 2, picture.y() + 120), QColor(0, 0, 255));
  EXPECT_FALSE(panel.isNull());
}

// Without a heading the picture starts 16 below the card's top, and the card is shorter by the heading
// and its gap, still centred. A new plot while shown replaces the texts in place.
TEST(PlotPanel, HeadingComesAndGoesInPlace) {
  PlotWindow w;
  ASSERT_TRUE(w.root);
  w.show_plot(QStringLiteral("Profile — ramp"), QStringLiteral("length 10.0 px    n=11"));
  const double with_heading = w.rect("dialog_card").height();
  const double heading_height = w.rect("plot_heading").height();
  QQuickItem* picture_item = w.item("plot_picture");

  w.app->set_plot_caption(QString());
  w.app->set_plot_title(QStringLiteral("mean per slice    n=3"));
  w.settle();
  EXPECT_EQ(w.item("plot_picture"), picture_item) << "the panel is not made again";
  EXPECT_FALSE(w.present("plot_heading"));
  const QRectF card = w.rect("dialog_card");
  EXPECT_EQ(w.rect("plot_picture").y(), card.y() + 16);
  EXPECT_DOUBLE_EQ(card.height(), with_heading - heading_height - 10);
  EXPECT_NEAR(card.center().y(), w.rect("plot_panel_host").center().y(), 0.5);
  EXPECT_EQ(w.prop("plot_summary", "text").toString(), QStringLiteral("mean per slice    n=3"));
  w.screenshot("plot_panel_no_heading.png");
}

// Escape and clicks beside the card leave the panel open; "Close" hides it without any callback of the
// window and gives the keys back to the window's key handler. The light scheme's card is white.
TEST(PlotPanel, OnlyCloseClosesIt) {
  PlotWindow w;
  ASSERT_TRUE(w.root);
  w.app->write_appearance(1);
  w.show_plot(QStringLiteral("Z-axis profile — stack"), QStringLiteral("mean per slice    n=3"));
  EXPECT_EQ(w.prop("dialog_card", "color").value<QColor>(), QColor(0xFF, 0xFF, 0xFF));
  w.screenshot("plot_panel_light.png");
  w.log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  const QRectF card = w.rect("dialog_card");
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, (card.topLeft() - QPointF(10, 10)).toPoint());
  w.settle();
  EXPECT_TRUE(w.app->plot_visible());
  ASSERT_TRUE(w.find("plot_picture"));

  w.log.clear();
  w.click_centre("plot_close");
  EXPECT_FALSE(w.app->plot_visible());
  // The window itself raises `sync_panel_windows` on every change of its state; nothing else is raised.
  for (const std::string& name : testing::names(w.log))
    if (name != "sync_panel_windows") ADD_FAILURE() << name << " was raised";
  EXPECT_EQ(w.find("plot_picture"), nullptr);
  EXPECT_TRUE(w.item("key_handler")->hasActiveFocus());
}

}  // namespace
}  // namespace ui
