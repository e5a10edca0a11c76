// The open road's parts of the window, rendered offscreen: the Zarr channel chooser, the open question,
// the canvas failure message and the detail layer of the canvas, each with a screenshot in the build tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QVariantMap>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using ::testing::ElementsAre;
using testing::Raised;

// The shown window with the few actions these tests need.
struct Window : testing::Shown {
  Window() : Shown(QSize(1000, 700)) {}
  void settle() const {
    Shown::settle();
    QTest::qWait(10);
  }
  QString text_of(const char* name) const {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QString();
  }
  void click(QPointF at) const { QTest::mouseClick(app->window(), Qt::LeftButton, {}, at.toPoint()); }
  void shoot(const char* file) const { screenshot(file); }
};

QVariantMap row(const char* name, const char* detail, bool selected) {
  return {{QStringLiteral("name"), QString::fromLatin1(name)},
          {QStringLiteral("detail"), QString::fromLatin1(detail)},
          {QStringLiteral("selected"), selected}};
}

TEST(OpenDialogs, ZarrChooserShowsTheApplicationsRowsAndReportsTheUsersActions) {
  Window w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->write_appearance(2);
  w.app->set_zarr_channels(
      {row("DAPI", "", false), row("GFP", "field 2", true), row("C3", "", false), row("C4", "", false)});
  w.app->set_zarr_selected_count(1);
  w.app->set_zarr_dialog_title(QStringLiteral("/data/plate.ome.zarr"));
  w.app->set_zarr_dialog_visible(true);
  w.settle();
  EXPECT_FALSE(w.app->modal_open()) << "the chooser does not make the window modal";
  EXPECT_EQ(w.text_of("zarr_count"), QStringLiteral("1 of 4 selected"));
  EXPECT_EQ(w.text_of("zarr_open"), QStringLiteral("Open selected (1)"));
  EXPECT_EQ(w.text_of("zarr_hint"), QString());
  EXPECT_EQ(w.text_of("zarr_source"), QStringLiteral("/data/plate.ome.zarr"));
  // The card: 520 wide in a 1000-px window, centred over the content area; four rows give a list of 184.
  const QRectF card = w.scene_rect("zarr_card");
  EXPECT_EQ(card.width(), 520);
  EXPECT_EQ(w.scene_rect("zarr_channel_list").height(), 4 * 44 + 8);
  w.shoot("zarr_channel_chooser_dark.png");

  // A click beside the card reaches nothing.
  log.clear();
  w.click({card.left() - 10, card.top() + 10});
  EXPECT_TRUE(log.empty());
  // A click on a row's text toggles it through the application: row 0 is not ticked, so on = true.
  const QRectF list = w.scene_rect("zarr_channel_list");
  w.click({list.left() + 100, list.top() + 22});
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "set_zarr_channel_selected");
  EXPECT_EQ(log[0].args, (QVariantList{0, true}));

  // With nothing ticked the open button is disabled and the hint is shown; Escape still cancels.
  w.app->set_zarr_selected_count(0);
  w.app->write_appearance(1);
  w.settle();
  EXPECT_EQ(w.text_of("zarr_hint"), QStringLiteral("Select at least one channel to open."));
  EXPECT_FALSE(w.item("zarr_open")->isEnabled());
  w.shoot("zarr_channel_chooser_light_none.png");
  log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "zarr_channels_result");
  EXPECT_EQ(log[0].args, QVariantList{false});

  w.app->set_zarr_dialog_visible(false);
  w.settle();
  EXPECT_FALSE(w.app->modal_open());
  EXPECT_EQ(w.root->findChild<QQuickItem*>(QStringLiteral("zarr_card")), nullptr);
}

TEST(OpenDialogs, TheOpenQuestionShowsItsTextsAndAnswers) {
  Window w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_question_text(QStringLiteral("3 images — how should they open?"));
  w.app->set_question_visible(true);
  w.settle();
  EXPECT_TRUE(w.app->modal_open());
  EXPECT_EQ(w.text_of("question_text"), QStringLiteral("3 images — how should they open?"));
  w.shoot("open_question.png");
  // Escape does not dismiss the question; Cancel answers 2.
  log.clear();
  QTest::keyClick(w.app->window(), Qt::Key_Escape);
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(w.app->question_visible());
  w.click(w.scene_rect("question_cancel_button").center());
  EXPECT_THAT(log, ElementsAre(::testing::Field(&Raised::name, "question_answered")));
  EXPECT_EQ(log[0].args, QVariantList{quint8(2)});
}

TEST(OpenDialogs, TheOpenPanelRaisesTheModalFlag) {
  Window w;
  ASSERT_TRUE(w.root);
  w.app->set_open_panel_mode(int(OpenPanelMode::Folder));
  w.app->set_open_panel_visible(true);
  EXPECT_TRUE(w.app->modal_open());
  // The mode names the panel: the folder chooser is shown, the file chooser is not.
  EXPECT_TRUE(w.item("open_folder_panel")->isVisible());
  EXPECT_FALSE(w.item("open_file_panel")->isVisible());
  w.app->set_open_panel_visible(false);
  EXPECT_FALSE(w.app->modal_open());
  EXPECT_FALSE(w.item("open_folder_panel")->isVisible());
}

TEST(OpenDialogs, AFailedPictureShowsTheFailureMessageOverTheCanvas) {
  Window w;
  ASSERT_TRUE(w.root);
  w.app->set_inspector_available(true);
  w.app->set_view_detail_label(QStringLiteral("plane 3: truncated strip"));
  w.settle();
  QQuickItem* loader = w.item("failure_overlay_loader");
  ASSERT_TRUE(loader);
  auto* overlay = loader->property("item").value<QQuickItem*>();
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->property("text").toString(),
            QStringLiteral("Could not load this image.\nplane 3: truncated strip"));
  w.shoot("canvas_failure_message.png");
  // While an open is pending the loading badge shows instead.
  w.app->set_opens_in_progress(1);
  w.settle();
  EXPECT_EQ(loader->property("item").value<QQuickItem*>(), nullptr);
}

TEST(OpenDialogs, TheDetailLayerIsDrawnAtItsPlace) {
  Window w;
  ASSERT_TRUE(w.root);
  QImage image(2, 2, QImage::Format_RGBA8888);
  image.fill(QColor(0, 200, 0));
  w.app->set_secondary_frame_image(image);
  w.app->set_secondary_frame_origin_x(1);
  w.app->set_secondary_frame_origin_y(2);
  w.app->set_secondary_frame_extent_x(2);
  w.app->set_secondary_frame_extent_y(2);
  w.app->set_image_width(4);
  w.app->set_image_height(4);
  w.app->set_canvas_zoom(10);
  w.app->set_pan_x(5);
  w.settle();
  // The layer sits in the image box, which the pan moves with it.
  const QPointF canvas = w.scene_rect("image_box").topLeft();
  EXPECT_EQ(canvas, w.scene_rect("image_canvas").topLeft() +
                        QPointF(5 + (w.app->viewport_width() - 40) / 2, (w.app->viewport_height() - 40) / 2));
  EXPECT_EQ(w.scene_rect("secondary_frame_image"), QRectF(canvas + QPointF(10, 20), QSizeF(20, 20)));
  const QImage shot = w.app->window()->grabWindow();
  EXPECT_EQ(shot.pixelColor((canvas + QPointF(25, 30)).toPoint()), QColor(0, 200, 0));
}

}  // namespace
}  // namespace ui
