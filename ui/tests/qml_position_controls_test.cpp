// The position row under the orthogonal views rendered offscreen: its geometry, which controls the volume
// enables, the numbers and the slider bound both ways to the crosshair, the play button, and the row
// leaving with a single plane axis; with a screenshot.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQuickItem>
#include <QTest>
#include <array>

#include "ui/app_window.hpp"
#include "ui/tests/plane_viewer_window.hpp"
#include "ui/tests/recorder.hpp"

namespace ui {
namespace {

using testing::Raised;

// The host opens the viewer with the crosshair at width / 2 + 1 and height / 2 + 1 on the first plane.
struct PositionWindow : testing::PlaneViewerWindow {
  PositionWindow() {
    app->set_cross_x(129);
    app->set_cross_y(101);
    app->set_cross_z(1);
    settle();
  }
  int count(const std::vector<Raised>& log, const char* name) const {
    int n = 0;
    for (const Raised& r : log) n += r.name == name;
    return n;
  }
};

TEST(PositionControls, RowUnderTheViewsAndItsBoundsFromTheVolume) {
  PositionWindow w;
  ASSERT_TRUE(w.root);
  const QRectF panel = w.scene_rect("plane_viewer_panel");
  const QRectF row = w.scene_rect("position_controls_loader");
  EXPECT_DOUBLE_EQ(row.height(), 34);
  EXPECT_DOUBLE_EQ(row.left(), panel.left() + 8);
  EXPECT_DOUBLE_EQ(row.width(), panel.width() - 16);
  EXPECT_GE(row.top(), w.scene_rect("yz_pane").bottom() + 8) << "below the grid of views";
  // Left to right: the button (32 wide), then X, Y, Z, each a label and a 90-wide number, then the slider
  // taking what is left.
  const QRectF button = w.scene_rect("position_play_button");
  EXPECT_DOUBLE_EQ(button.left(), row.left());
  EXPECT_DOUBLE_EQ(button.width(), 32);
  double left = button.right();
  for (const char* axis : {"X", "Y", "Z"}) {
    const QRectF label = w.scene_rect((std::string("position_label_") + axis).c_str());
    const QRectF field = w.scene_rect((std::string("position_field_") + axis).c_str());
    EXPECT_DOUBLE_EQ(label.left(), left + 8) << axis;
    EXPECT_DOUBLE_EQ(field.left(), label.right() + 8) << axis;
    EXPECT_DOUBLE_EQ(field.width(), 90) << axis;
    EXPECT_EQ(w.item((std::string("position_label_") + axis).c_str())->property("text").toString(),
              QString::fromLatin1(axis));
    left = field.right();
  }
  const QRectF slider = w.scene_rect("position_z_slider");
  EXPECT_DOUBLE_EQ(slider.left(), left + 8);
  EXPECT_NEAR(slider.right(), row.right(), 0.5);
  // The fields run from 1 to the volume's sizes and show the crosshair.
  struct Field {
    const char* name;
    int to, value;
  } fields[] = {{"position_field_X", 256, 129}, {"position_field_Y", 200, 101}, {"position_field_Z", 64, 1}};
  for (const Field& f : fields) {
    EXPECT_EQ(w.item(f.name)->property("from").toInt(), 1) << f.name;
    EXPECT_EQ(w.item(f.name)->property("to").toInt(), f.to) << f.name;
    EXPECT_EQ(w.item(f.name)->property("value").toInt(), f.value) << f.name;
  }
  EXPECT_DOUBLE_EQ(w.item("position_z_slider")->property("to").toDouble(), 64);
  w.screenshot("plane_viewer_position_controls.png", "plane_viewer_panel");
  w.screenshot("plane_viewer_position_row.png", "position_controls_loader");
}

// Which controls a volume enables: the button needs planes or frames, the slider planes, everything a
// ready viewer.
TEST(PositionControls, EnabledByDepthFramesAndReadiness) {
  PositionWindow w;
  ASSERT_TRUE(w.root);
  struct Case {
    int depth, frames;
    bool ready, button, slider;
  } cases[] = {{64, 1, true, true, true},
               {1, 10, true, true, false},
               {1, 1, true, false, false},
               {64, 10, false, false, false}};
  for (const Case& c : cases) {
    w.app->set_plane_view_depth(c.depth);
    w.app->set_plane_view_frames(c.frames);
    w.app->set_plane_view_ready(c.ready);
    w.settle();
    const std::string at = std::to_string(c.depth) + " planes, " + std::to_string(c.frames) + " frames";
    EXPECT_EQ(w.item("position_play_button")->isEnabled(), c.button) << at;
    EXPECT_EQ(w.item("position_z_slider")->isEnabled(), c.slider) << at;
    for (const char* field : {"position_field_X", "position_field_Y", "position_field_Z"})
      EXPECT_EQ(w.item(field)->isEnabled(), c.ready) << at << " " << field;
    EXPECT_EQ(w.item("position_field_Z")->property("to").toInt(), c.depth) << at;
  }
  w.app->set_plane_view_ready(false);
  w.settle();
  w.screenshot("plane_viewer_position_row_disabled.png", "position_controls_loader");
}

TEST(PositionControls, EditsWriteTheCrosshairBeforeAskingForViews) {
  PositionWindow w;
  ASSERT_TRUE(w.root);
  w.app->set_plane_view_width(512);
  w.settle();
  // The handler reads the crosshair: it must already hold the edited value.
  std::vector<std::array<int, 3>> seen;
  w.app->on_plane_view_changed([&] {
    seen.push_back({w.app->cross_x(), w.app->cross_y(), w.app->cross_z()});
  });

  // Typing 40 into X.
  QQuickItem* x_field = w.item("position_field_X");
  QMetaObject::invokeMethod(x_field, "forceActiveFocus");
  QTest::keyClick(w.app->window(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w.app->window(), '4');
  QTest::keyClick(w.app->window(), '0');
  QTest::keyClick(w.app->window(), Qt::Key_Return);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::array<int, 3>{40, 101, 1}));
  EXPECT_EQ(w.app->cross_x(), 40);
  // The arrow key steps Y by one.
  QMetaObject::invokeMethod(w.item("position_field_Y"), "forceActiveFocus");
  QTest::keyClick(w.app->window(), Qt::Key_Up);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (std::array<int, 3>{40, 102, 1}));

  // The slider moved to 12.5: Z is 13 (halves away from zero), raised once, and the Z number follows.
  QQuickItem* slider = w.item("position_z_slider");
  slider->setProperty("value", 12.5);
  QMetaObject::invokeMethod(slider, "moved");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2][2], 13);
  w.settle();
  EXPECT_EQ(w.item("position_field_Z")->property("value").toInt(), 13);
  // A click on the slider's middle picks the plane there (press and release each report the handle's
  // position; both name the same plane).
  const QPointF middle = w.scene_rect("position_z_slider").center();
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {}, middle.toPoint());
  ASSERT_GE(seen.size(), 4u);
  const int picked = seen.back()[2];
  EXPECT_GT(picked, 20);
  EXPECT_LT(picked, 44);
  for (std::size_t i = 3; i < seen.size(); ++i) EXPECT_EQ(seen[i][2], picked);
  EXPECT_EQ(w.app->cross_z(), picked);
  w.settle();
  EXPECT_EQ(w.item("position_field_Z")->property("value").toInt(), picked);

  // The host (or a view) moving the crosshair moves the controls and raises nothing.
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  w.app->set_cross_z(50);
  w.app->set_cross_x(7);
  w.settle();
  EXPECT_EQ(w.item("position_field_Z")->property("value").toInt(), 50);
  EXPECT_DOUBLE_EQ(slider->property("value").toDouble(), 50);
  EXPECT_EQ(w.item("position_field_X")->property("value").toInt(), 7);
  EXPECT_EQ(w.count(log, "plane_view_changed"), 0);
}

TEST(PositionControls, PlayButtonTogglesAndTheRowGoesWithAnAxis) {
  PositionWindow w;
  ASSERT_TRUE(w.root);
  std::vector<Raised> log;
  testing::record_all(*w.app, log);
  QQuickItem* button = w.item("position_play_button");
  struct State {
    bool playing;
    const char* text;
    const char* label;
  } states[] = {{false, "▶", "Play volume"}, {true, "■", "Stop volume playback"}};
  for (const State& s : states) {
    w.app->set_playing(s.playing);
    w.settle();
    EXPECT_EQ(button->property("text").toString(), QString::fromUtf8(s.text));
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::Button);
    EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8(s.label));
  }
  QTest::mouseClick(w.app->window(), Qt::LeftButton, {},
                    w.scene_rect("position_play_button").center().toPoint());
  EXPECT_EQ(w.count(log, "toggle_animation"), 1);
  // A single plane axis removes the row; clearing it brings it back, raising nothing.
  log.clear();
  w.app->set_plane_view_has_axis(true);
  w.settle();
  EXPECT_FALSE(w.find("position_play_button"));
  w.app->set_plane_view_has_axis(false);
  w.settle();
  EXPECT_TRUE(w.find("position_play_button"));
  EXPECT_EQ(w.count(log, "plane_view_changed"), 0);
}

}  // namespace
}  // namespace ui
