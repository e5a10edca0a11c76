// The selection dialog offscreen over the main window: its three modes, the card against the right edge,
// the links of its fields with the window, Apply, Cancel and Escape, the angle slider's text, and
// screenshots in both colour schemes.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"

namespace ui {
namespace {

using testing::Raised;
using testing::Shown;

// A main window with a log of what it raises. The base is built first, so the app exists before
// recording starts; if it could not be created nothing is recorded, and each test's check of root
// stops it there.
struct SelectionDialog : Shown {
  std::vector<Raised> log;
  explicit SelectionDialog(QSize size = {1250, 800}) : Shown(size) {
    if (app) testing::record_all(*app, log);
  }
  // The mode is written before the dialog is made visible, so it appears already in the requested
  // mode.
  void open(SelectionOperation mode) {
    app->set_transform_dialog_mode(quint8(mode));
    app->set_transform_dialog_visible(true);
    settle();
  }
  // Counts over the whole life of the window, as the log is never cleared: a test compares running
  // totals or takes the count before a step. A misspelt name simply gives 0.
  std::size_t count(const std::string& name) const {
    return std::size_t(
        std::count_if(log.begin(), log.end(), [&](const Raised& r) { return r.name == name; }));
  }
};

TEST(QmlSelectionDialog, EachModeShowsItsParts) {
  struct Case {
    SelectionOperation mode;
    const char* title;
    bool transform;
    const char* label;
    const char* hint;
  };
  // The transform mode has no distance row, so its label and hint are null; the loop must skip
  // them, because comparing a std::string with a null pointer is undefined.
  const Case cases[] = {
      {SelectionOperation::MakeBand, "Make outer band", false, "Band width (px)",
       "Grow outward and exclude the original region."},
      {SelectionOperation::EnlargeShrink, "Enlarge / shrink selection", false, "Distance (px)",
       "Positive grows; negative shrinks. Image edges count as outside the selection."},
      {SelectionOperation::TransformSelection, "Transform selection", true, nullptr, nullptr},
  };
  SelectionDialog d;
  ASSERT_TRUE(d.root);
  for (const Case& c : cases) {
    d.open(c.mode);
    EXPECT_EQ(d.prop("transform_title", "text").toString().toStdString(), c.title);
    EXPECT_EQ(d.present("transform_preview_check"), c.transform);
    EXPECT_EQ(d.present("transform_note"), c.transform);
    EXPECT_EQ(d.present("transform_fields"), c.transform);
    EXPECT_EQ(d.present("transform_distance_row"), !c.transform);
    if (c.label) {
      EXPECT_EQ(d.prop("transform_distance_label", "text").toString().toStdString(), c.label);
      EXPECT_EQ(d.prop("transform_distance_hint", "text").toString().toStdString(), c.hint);
    }
    EXPECT_FALSE(d.present("transform_message"));
    // Closing between cases makes each mode open from a hidden dialog, and shows that the dialog's
    // item goes away with it.
    d.app->set_transform_dialog_visible(false);
    d.settle();
    EXPECT_FALSE(d.present("transform_selection_dialog"));
  }
}

TEST(QmlSelectionDialog, CardSitsAgainstTheRightEdge) {
  // Both cases leave 16 px at the right: 624 + 360 = 984 of 1000, and 16 + 268 = 284 of 300. In
  // the narrow window the card gives up its 360 px to keep 16 px on the left too.
  for (const auto& [width, card_w, card_x] : {std::tuple{1000, 360.0, 624.0}, std::tuple{300, 268.0, 16.0}}) {
    SelectionDialog d(QSize(width, 700));
    ASSERT_TRUE(d.root);
    d.open(SelectionOperation::EnlargeShrink);
    const QRectF card = d.scene_rect("dialog_card");
    EXPECT_EQ(card.width(), card_w) << width;
    EXPECT_EQ(card.x(), card_x) << width;
    // Measured from the dialog's own top, so whatever the window places above the dialog does not
    // count.
    EXPECT_EQ(card.y() - d.scene_rect("transform_selection_dialog").y(), 64) << width;
  }
  // A short window caps the card 80 px above the bottom and scrolls the fields.
  SelectionDialog d(QSize(1000, 300));
  ASSERT_TRUE(d.root);
  d.open(SelectionOperation::TransformSelection);
  const double area = d.scene_rect("transform_selection_dialog").height();
  // With the 64 px top offset checked above, this height leaves 16 px under the card.
  EXPECT_EQ(d.scene_rect("dialog_card").height(), area - 80);
  EXPECT_TRUE(d.present("transform_apply"));
}

TEST(QmlSelectionDialog, FieldsAreLinkedAndButtonsAndEscapeReport) {
  SelectionDialog d;
  ASSERT_TRUE(d.root);
  // Set before opening, so the field has to pick up a value that was already there.
  d.app->set_transform_radius_text(QStringLiteral("7"));
  d.open(SelectionOperation::MakeBand);
  EXPECT_EQ(d.prop("transform_radius_text", "text").toString(), QStringLiteral("7"))
      << "the window's value wins";
  d.item("transform_radius_text")->forceActiveFocus();
  // End puts the caret after the 7, so the typed 5 gives 75 and not 57.
  QTest::keyClick(d.app->window(), Qt::Key_End);
  QTest::keyClick(d.app->window(), Qt::Key_5);
  EXPECT_EQ(d.app->transform_radius_text(), QStringLiteral("75")) << "typed text reaches the window at once";
  d.app->set_transform_message(
      QStringLiteral("Use a finite radius within ±1,000,000 px; bands need a positive width."));
  d.settle();
  EXPECT_TRUE(d.present("transform_message"));
  d.click_centre("transform_apply");
  d.click_centre("transform_cancel");
  ASSERT_EQ(d.count("transform_selection_result"), 2u);
  // Apply was clicked first, so its true is the last entry but one and Cancel's false the last.
  // The count asserted above guarantees that both entries exist. Neither click closes the dialog
  // here, which the Escape step relies on.
  EXPECT_TRUE(d.log[d.log.size() - 2].args.value(0).toBool());
  EXPECT_FALSE(d.log.back().args.value(0).toBool());
  // Escape cancels (the window's key handler and the dialog's own both end in one cancel).
  const std::size_t before = d.count("transform_selection_result");
  // The text field holds the focus, so Escape must still cancel while the user is typing.
  d.item("transform_radius_text")->forceActiveFocus();
  QTest::keyClick(d.app->window(), Qt::Key_Escape);
  EXPECT_EQ(d.count("transform_selection_result"), before + 1);
  EXPECT_FALSE(d.log.back().args.value(0).toBool());
}

TEST(QmlSelectionDialog, TransformFieldsAndSliderAskForPreviews) {
  SelectionDialog d;
  ASSERT_TRUE(d.root);
  d.app->set_transform_angle_text(QStringLiteral("30"));
  d.open(SelectionOperation::TransformSelection);
  EXPECT_EQ(d.prop("transform_angle_slider", "value").toDouble(), 30);
  d.item("transform_scale_x_text")->forceActiveFocus();
  QTest::keyClick(d.app->window(), Qt::Key_End);
  QTest::keyClick(d.app->window(), Qt::Key_2);
  // The field starts at 1, so a 2 typed at its end makes 12.
  EXPECT_EQ(d.app->transform_scale_x_text(), QStringLiteral("12"));
  // The total of 1 also proves that setting the angle and opening the dialog asked for no preview.
  EXPECT_EQ(d.count("preview_selection_transform"), 1u) << "one preview per keystroke";
  QQuickItem* slider = d.item("transform_angle_slider");
  // Writing the value from code does not emit moved, which Qt Quick keeps for user interaction, so
  // the signal is invoked by hand. The handler writes the angle with one decimal: 33.333 becomes
  // 33.3.
  slider->setProperty("value", 33.333);
  QMetaObject::invokeMethod(slider, "moved");
  EXPECT_EQ(d.app->transform_angle_text(), QStringLiteral("33.3"));
  EXPECT_EQ(d.count("preview_selection_transform"), 2u);
  // The preview starts switched on; turning it off raises the request as well, so the host hears
  // of the change.
  d.click_centre("transform_preview_check");
  EXPECT_FALSE(d.app->transform_preview_on());
  EXPECT_EQ(d.count("preview_selection_transform"), 3u);
  // Text that is not a number puts the slider at 0, but the slider must not write that back, or
  // the user's unfinished input would be lost.
  d.app->set_transform_angle_text(QStringLiteral("abc"));
  d.settle();
  EXPECT_EQ(d.prop("transform_angle_slider", "value").toDouble(), 0);
  EXPECT_EQ(d.prop("transform_angle_text", "text").toString(), QStringLiteral("abc"));
}

TEST(QmlSelectionDialog, ScreenshotsInBothSchemes) {
  // Each scheme gets a fresh window, and three modes in two schemes give six images, such as
  // selection_dialog_dark_band.png. The message is set so that its line appears in the pictures.
  for (const auto& [appearance, scheme] : {std::pair{2, "dark"}, std::pair{1, "light"}}) {
    SelectionDialog d;
    ASSERT_TRUE(d.root);
    d.app->write_appearance(quint8(appearance));
    d.app->set_transform_message(QStringLiteral("Enter a number in every field."));
    for (const auto& [mode, name] : {std::pair{SelectionOperation::TransformSelection, "transform"},
                                     std::pair{SelectionOperation::EnlargeShrink, "enlarge"},
                                     std::pair{SelectionOperation::MakeBand, "band"}}) {
      d.open(mode);
      d.screenshot((std::string("selection_dialog_") + scheme + "_" + name + ".png").c_str(), "dialog_card");
      d.app->set_transform_dialog_visible(false);
      d.settle();
    }
  }
}

}  // namespace
}  // namespace ui
