// The image canvas, the window's key handler and the tool palette offscreen, driven by synthetic pointer,
// wheel and key events: the three pan gestures, the tools' presses, the Zoom tool and the wheel; every key
// of the key handler's table, with and without a modal dialog; the palette's buttons, their states, their
// tooltips and screenshots in both schemes.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>
#include <cmath>

#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/recorder.hpp"
#include "ui/tests/shown_window.hpp"
#include "ui/window_layout.hpp"

namespace ui {
namespace {

using testing::Raised;
using testing::Shown;

// A 400 × 300 single plane shown at zoom 1 in the canvas, the key handler focused.
void show_plane(Shown& s, int depth = 1) {
  AppWindow& w = *s.app;
  w.set_inspector_available(true);
  w.set_image_width(400);
  w.set_image_height(300);
  w.set_image_depth(depth);
  QImage frame(400, 300, QImage::Format_RGBA8888);
  frame.fill(QColor(90, 120, 150));
  w.set_frame_image(frame);
  w.set_frame_extent_x(400);
  w.set_frame_extent_y(300);
  w.window()->requestActivate();
  (void)QTest::qWaitForWindowActive(w.window());
  w.focus_key_handler();
  s.settle();
}

std::vector<Raised> named(const std::vector<Raised>& log, const std::string& name) {
  std::vector<Raised> found;
  for (const Raised& r : log)
    if (r.name == name) found.push_back(r);
  return found;
}

// A point of the canvas, in window coordinates.
QPoint canvas_point(const Shown& s, int x, int y) {
  const QRectF r = s.scene_rect("image_canvas");
  return QPoint(int(r.x()) + x, int(r.y()) + y);
}

void send_wheel(QQuickWindow* window, QPoint at, QPoint angle, Qt::KeyboardModifiers modifiers = {}) {
  QWheelEvent event(QPointF(at), window->mapToGlobal(QPointF(at)), QPoint(), angle, Qt::NoButton, modifiers,
                    Qt::NoScrollPhase, false);
  QGuiApplication::sendEvent(window, &event);
}

void drag(QQuickWindow* window, Qt::MouseButton button, QPoint from, QPoint by,
          Qt::KeyboardModifiers modifiers = {}) {
  QTest::mousePress(window, button, modifiers, from);
  QTest::mouseMove(window, from + by / 2);
  QTest::mouseMove(window, from + by);
  QTest::mouseRelease(window, button, modifiers, from + by);
}

// The window with the plane shown and every callback recorded.
class ShownPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.root);
    show_plane(s);
    testing::record_all(*s.app, log);
  }
  Shown s;
  std::vector<Raised> log;
};
using QmlCanvas = ShownPlane;
using QmlKeys = ShownPlane;
using QmlToolPaletteShown = ShownPlane;

// Each of the three pan gestures moves the view with the pointer and raises nothing for the tools.
TEST_F(QmlCanvas, PanByDragWithEachGesture) {
  QQuickWindow* win = s.app->window();
  const QPoint start = canvas_point(s, 200, 150);

  s.app->set_current_tool(int(Tool::Pan));
  drag(win, Qt::LeftButton, start, QPoint(30, 20));
  EXPECT_FLOAT_EQ(s.app->pan_x(), 30);
  EXPECT_FLOAT_EQ(s.app->pan_y(), 20);

  s.app->set_current_tool(int(Tool::Oval));
  drag(win, Qt::MiddleButton, start, QPoint(-10, 6));
  EXPECT_FLOAT_EQ(s.app->pan_x(), 20);
  EXPECT_FLOAT_EQ(s.app->pan_y(), 26);

  // Space held: a left drag pans even with a region tool; releasing Space stops it at once.
  QTest::keyPress(win, Qt::Key_Space);
  EXPECT_TRUE(s.app->space_pan());
  QTest::mousePress(win, Qt::LeftButton, {}, start);
  log.clear();
  QTest::mouseMove(win, start + QPoint(8, 8));
  EXPECT_FLOAT_EQ(s.app->pan_x(), 28);
  QTest::keyRelease(win, Qt::Key_Space);
  EXPECT_FALSE(s.app->space_pan());
  QTest::mouseMove(win, start + QPoint(40, 40));
  QTest::mouseRelease(win, Qt::LeftButton, {}, start + QPoint(40, 40));
  EXPECT_TRUE(named(log, "viewer_pointer_moved").empty()) << "the rest of a pan press is swallowed";
  EXPECT_FLOAT_EQ(s.app->pan_x(), 28);
  EXPECT_FLOAT_EQ(s.app->pan_y(), 34);

  // Shift with a tool that gives it no meaning of its own pans too.
  s.app->set_current_tool(int(Tool::Freehand));
  drag(win, Qt::LeftButton, start, QPoint(5, -5), Qt::ShiftModifier);
  EXPECT_FLOAT_EQ(s.app->pan_x(), 33);
  EXPECT_FLOAT_EQ(s.app->pan_y(), 29);

  for (const char* tool_callback : {"viewer_pointer_event", "viewer_pointer_released"})
    EXPECT_TRUE(named(log, tool_callback).empty()) << tool_callback;

  // With the rectangle and oval tools Shift draws a square or circle: the press goes to the tool with its
  // Shift flag and the view stays.
  for (const Tool tool : {Tool::Select, Tool::Oval}) {
    log.clear();
    s.app->set_current_tool(int(tool));
    drag(win, Qt::LeftButton, start, QPoint(5, -5), Qt::ShiftModifier);
    EXPECT_FLOAT_EQ(s.app->pan_x(), 33) << int(tool);
    EXPECT_FLOAT_EQ(s.app->pan_y(), 29) << int(tool);
    const auto presses = named(log, "viewer_pointer_event");
    ASSERT_EQ(presses.size(), 1u) << int(tool);
    EXPECT_TRUE(presses[0].args.value(2).toBool()) << "the press carries Shift";
    EXPECT_EQ(named(log, "viewer_pointer_released").size(), 1u) << int(tool);
  }
}

TEST_F(QmlCanvas, ToolPressesZoomToolAndDoubleClick) {
  QQuickWindow* win = s.app->window();
  // The 400 × 300 image is centred in the canvas: the box's offset is the canvas's image origin.
  const float box_x = s.app->canvas_x(), box_y = s.app->canvas_y();
  const QPoint at = canvas_point(s, int(box_x) + 40, int(box_y) + 30);

  s.app->set_current_tool(int(Tool::Point));
  QTest::mouseClick(win, Qt::LeftButton, Qt::ShiftModifier, at);
  auto events = named(log, "viewer_pointer_event");
  ASSERT_EQ(events.size(), 1u) << "Shift with the Point tool adds a point";
  EXPECT_EQ(events[0].args, (QVariantList{40.0f, 30.0f, true}));
  EXPECT_EQ(named(log, "viewer_pointer_released").size(), 1u);

  log.clear();
  s.app->set_current_tool(int(Tool::Zoom));
  QTest::mouseClick(win, Qt::RightButton, {}, at);
  QTest::mouseClick(win, Qt::LeftButton, Qt::AltModifier, at);
  QTest::mouseClick(win, Qt::LeftButton, {}, at);
  const auto zooms = named(log, "zoom_canvas_at");
  ASSERT_EQ(zooms.size(), 3u);
  const float px = float(at.x() - s.scene_rect("image_canvas").x()), py = float(box_y + 30);
  EXPECT_EQ(zooms[0].args, (QVariantList{-1.0f, px, py, 40.0f, 30.0f}));
  EXPECT_EQ(zooms[1].args.value(0), QVariant(-1.0f));
  EXPECT_EQ(zooms[2].args.value(0), QVariant(1.0f));
  EXPECT_TRUE(named(log, "viewer_pointer_released").empty()) << "the Zoom tool's release raises nothing";

  log.clear();
  s.app->set_current_tool(int(Tool::Polygon));
  QTest::mouseDClick(win, Qt::LeftButton, {}, at);
  EXPECT_EQ(named(log, "finish_outline_drawing").size(), 1u);
  QTest::mouseDClick(win, Qt::LeftButton, Qt::ShiftModifier, at);
  EXPECT_EQ(named(log, "finish_outline_drawing").size(), 1u) << "a Shift double click pans";
}

TEST_F(QmlCanvas, WheelPansZoomsOrScrollsPlanes) {
  QQuickWindow* win = s.app->window();
  const QPoint at = canvas_point(s, 100, 100);
  send_wheel(win, at, QPoint(0, 120));
  EXPECT_FLOAT_EQ(s.app->pan_y(), 15) << "a single plane pans 15 px a notch";
  send_wheel(win, at, QPoint(0, -120), Qt::ControlModifier);
  auto zooms = named(log, "zoom_canvas_at");
  ASSERT_EQ(zooms.size(), 1u);
  EXPECT_EQ(zooms[0].args.value(0), QVariant(-1.0f));
  EXPECT_EQ(zooms[0].args.value(1), QVariant(100.0f));

  s.app->set_image_depth(5);
  send_wheel(win, at, QPoint(0, -120));
  const auto scrolls = named(log, "scroll_planes");
  ASSERT_EQ(scrolls.size(), 1u);
  EXPECT_EQ(scrolls[0].args, QVariantList{-120.0f});
  EXPECT_FLOAT_EQ(s.app->pan_y(), 15);
}

TEST_F(QmlCanvas, PointerAreaIsOffInTheVolumeView) {
  EXPECT_TRUE(s.item("canvas_pointer_area")->property("enabled").toBool());
  s.app->set_volume_view_shown(true);
  EXPECT_FALSE(s.item("canvas_pointer_area")->property("enabled").toBool());
  // A Shift drag on the 3-D view pans it; releasing Shift suspends the drag until the button goes up.
  QQuickWindow* win = s.app->window();
  const QPoint start = canvas_point(s, 300, 200);
  QTest::mousePress(win, Qt::LeftButton, Qt::ShiftModifier, start);
  QTest::mouseMove(win, start + QPoint(4, 3));
  QTest::keyRelease(win, Qt::Key_Shift);
  QTest::mouseMove(win, start + QPoint(9, 9));
  QTest::mouseRelease(win, Qt::LeftButton, {}, start + QPoint(9, 9));
  const auto pans = named(log, "volume_pan");
  ASSERT_EQ(pans.size(), 1u);
  EXPECT_EQ(pans[0].args, (QVariantList{4.0f, 3.0f}));
  EXPECT_TRUE(named(log, "volume_rotate").empty());
  const auto interacting = named(log, "set_volume_interacting");
  ASSERT_EQ(interacting.size(), 2u);
  EXPECT_EQ(interacting[1].args, QVariantList{false});
  drag(win, Qt::LeftButton, start, QPoint(2, 2));
  const auto rotations = named(log, "volume_rotate");
  ASSERT_EQ(rotations.size(), 2u) << "without Shift the drag rotates";
  EXPECT_EQ(rotations[1].args, (QVariantList{1.0f, 1.0f}));
}

// Two fingers moving apart over the canvas: the pinch begins at scale 1, reports growing scales about
// their centre and concludes; over the 3-D view the same pinch zooms the volume.
// Two fingers spreading on a touchpad, as the platform reports the gesture: a begin, six zoom steps of
// +5 % and an end, all at `centre`. (Synthetic touch points reach the pinch handler only once on the
// offscreen platform; the platform's own zoom gesture reaches it at every step.)
void spread_fingers(QQuickWindow* win, const QPointingDevice* device, QPoint centre) {
  const QPointF local(centre);
  const QPointF global = win->mapToGlobal(local);
  const auto send = [&](Qt::NativeGestureType type, qreal value) {
    QNativeGestureEvent event(type, device, 2, local, local, global, value, QPointF());
    QGuiApplication::sendEvent(win, &event);
  };
  send(Qt::BeginNativeGesture, 0);
  for (int step = 1; step <= 6; ++step) send(Qt::ZoomNativeGesture, 0.05);
  send(Qt::EndNativeGesture, 0);
}

TEST_F(QmlCanvas, PinchZoomsAboutTheFingers) {
  static QPointingDevice* device =
      QTest::createTouchDevice(QInputDevice::DeviceType::TouchPad, QInputDevice::Capability::Position);
  QQuickWindow* win = s.app->window();
  // Off the canvas centre, so that a zoom about any other point shows.
  const QPoint centre = canvas_point(s, 300, 200);
  spread_fingers(win, device, centre);
  // The first zoom step starts the gesture; every step reports the scale so far (1.05 per step) about the
  // fingers, in canvas coordinates, and the end concludes at the last scale and place.
  const QPointF at = QPointF(centre) - s.scene_rect("image_canvas").topLeft();
  ASSERT_EQ(at, QPointF(300, 200));
  const auto begun = named(log, "begin_zoom_gesture");
  ASSERT_EQ(begun.size(), 1u);
  EXPECT_FLOAT_EQ(begun[0].args.value(0).toFloat(), 1.05f);
  EXPECT_FLOAT_EQ(begun[0].args.value(1).toFloat(), 300.0f);
  EXPECT_FLOAT_EQ(begun[0].args.value(2).toFloat(), 200.0f);
  const auto steps = named(log, "pinch_changed");
  ASSERT_EQ(steps.size(), 6u);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(steps[k].args.value(0).toFloat(), std::pow(1.05, double(k + 1)), 1e-4);
    EXPECT_FLOAT_EQ(steps[k].args.value(1).toFloat(), 300.0f) << "each step zooms about the fingers";
    EXPECT_FLOAT_EQ(steps[k].args.value(2).toFloat(), 200.0f);
  }
  ASSERT_EQ(log.back().name, "conclude_zoom_gesture");
  EXPECT_NEAR(log.back().args.value(0).toFloat(), std::pow(1.05, 6.0), 1e-4);
  EXPECT_FLOAT_EQ(log.back().args.value(1).toFloat(), 300.0f);
  EXPECT_FLOAT_EQ(log.back().args.value(2).toFloat(), 200.0f);

  // Fingers elsewhere zoom about that place.
  log.clear();
  spread_fingers(win, device, canvas_point(s, 120, 90));
  const auto moved = named(log, "pinch_changed");
  ASSERT_FALSE(moved.empty());
  EXPECT_FLOAT_EQ(moved.back().args.value(1).toFloat(), 120.0f);
  EXPECT_FLOAT_EQ(moved.back().args.value(2).toFloat(), 90.0f);

  log.clear();
  s.app->set_volume_view_shown(true);
  spread_fingers(win, device, centre);
  EXPECT_TRUE(named(log, "begin_zoom_gesture").empty()) << "the canvas pinch is off in the 3-D view";
  // In the 3-D view each step after the first zooms by (1.05 - 1) × 250 = 12.5.
  const auto zooms = named(log, "volume_zoom");
  ASSERT_FALSE(zooms.empty());
  double total = 0;
  for (const Raised& zoom : zooms) {
    EXPECT_GE(zoom.args.value(0).toFloat(), 0.0f);
    total += zoom.args.value(0).toFloat();
  }
  EXPECT_NEAR(total, 5 * 12.5, 0.01);
  const auto interacting = named(log, "set_volume_interacting");
  ASSERT_GE(interacting.size(), 2u);
  EXPECT_EQ(interacting.front().args, QVariantList{true});
  EXPECT_EQ(interacting.back().args, QVariantList{false});
}

TEST_F(QmlCanvas, VolumeContextMenuPlaysAndStopsTheTurntable) {
  s.app->set_volume_view_shown(true);
  s.app->set_volume_view_mode(int(ViewMode::Mip));
  QQuickWindow* win = s.app->window();
  const QPoint at = canvas_point(s, 200, 120);
  QTest::mouseClick(win, Qt::RightButton, {}, at);
  s.settle();
  QObject* menu = s.root->findChild<QObject*>(QStringLiteral("viewport_context_menu"));
  ASSERT_TRUE(menu);
  EXPECT_TRUE(menu->property("visible").toBool());
  s.screenshot("volume_context_menu.png");
  // The window's viewport context menu opens at the pointer; "Play" is its first entry, just below it.
  EXPECT_EQ(menu->property("x").toDouble(), at.x());
  EXPECT_EQ(menu->property("y").toDouble(), at.y());
  QTest::mouseClick(win, Qt::LeftButton, {}, at + QPoint(20, 12));
  EXPECT_EQ(named(log, "menu_entry_activated").size(), 1u) << "the entry runs through the menu table";
  // Surface mode: no menu.
  s.app->set_volume_view_mode(int(ViewMode::Surface));
  QTest::mouseClick(win, Qt::RightButton, {}, at);
  s.settle();
  EXPECT_FALSE(menu->property("visible").toBool());
}

struct KeyCase {
  const char* what;
  int key;  // Qt key, or 0 to type `character`
  char character;
  Qt::KeyboardModifiers modifiers;
  std::string callback;  // empty: nothing is raised
  QVariantList args;
};

void press(QQuickWindow* win, const KeyCase& c) {
  if (c.key)
    QTest::keyClick(win, Qt::Key(c.key), c.modifiers);
  else
    QTest::keyClick(win, c.character, c.modifiers);
}

const std::vector<KeyCase>& key_table() {
  using M = Qt::KeyboardModifier;
  static const std::vector<KeyCase> cases = {
      // The menu bar's key equivalents take Ctrl+Z and Ctrl+Shift+Z first and run Edit ▸ Undo and Redo.
      {"Ctrl+Z", Qt::Key_Z, 0, M::ControlModifier, "menu_entry_activated", {}},
      {"Meta+Z", Qt::Key_Z, 0, M::MetaModifier, "undo", {}},
      {"Ctrl+Shift+Z", Qt::Key_Z, 0, M::ControlModifier | M::ShiftModifier, "menu_entry_activated", {}},
      {"Ctrl+C", Qt::Key_C, 0, M::ControlModifier, "run_clipboard_command", {quint8(0)}},
      {"Ctrl+X", Qt::Key_X, 0, M::ControlModifier, "run_clipboard_command", {quint8(1)}},
      {"Ctrl+V", Qt::Key_V, 0, M::ControlModifier, "run_clipboard_command", {quint8(2)}},
      {"Ctrl+Shift+V",
       Qt::Key_V,
       0,
       M::ControlModifier | M::ShiftModifier,
       "run_clipboard_command",
       {quint8(3)}},
      {"Meta+C", Qt::Key_C, 0, M::MetaModifier, "", {}},
      {"Ctrl+Alt+C", Qt::Key_C, 0, M::ControlModifier | M::AltModifier, "", {}},
      {"Shift+V", 0, 'V', M::ShiftModifier, "", {}},
      {"Left", Qt::Key_Left, 0, {}, "key_command", {quint8(3)}},
      {"Right", Qt::Key_Right, 0, {}, "key_command", {quint8(4)}},
      {"Up", Qt::Key_Up, 0, {}, "key_command", {quint8(5)}},
      {"Down", Qt::Key_Down, 0, {}, "key_command", {quint8(6)}},
      {"Shift+Left", Qt::Key_Left, 0, M::ShiftModifier, "key_command", {quint8(7)}},
      {"Shift+Right", Qt::Key_Right, 0, M::ShiftModifier, "key_command", {quint8(8)}},
      {"Shift+Up", Qt::Key_Up, 0, M::ShiftModifier, "key_command", {quint8(9)}},
      {"Shift+Down", Qt::Key_Down, 0, M::ShiftModifier, "key_command", {quint8(10)}},
      {",", 0, ',', {}, "key_command", {quint8(1)}},
      {"<", 0, '<', M::ShiftModifier, "key_command", {quint8(1)}},
      {"Alt+,", 0, ',', M::AltModifier, "key_command", {quint8(1)}},
      {".", 0, '.', {}, "key_command", {quint8(2)}},
      {">", 0, '>', M::ShiftModifier, "key_command", {quint8(2)}},
      {"+", 0, '+', M::ShiftModifier, "zoom_canvas_at", {}},
      {"=", 0, '=', {}, "zoom_canvas_at", {}},
      {"-", 0, '-', {}, "zoom_canvas_at", {}},
      {"t", 0, 't', {}, "add_roi", {}},
      {"T", 0, 'T', M::ShiftModifier, "", {}},
      {"Return", Qt::Key_Return, 0, {}, "finish_outline_drawing", {}},
      {"Escape", Qt::Key_Escape, 0, {}, "key_command", {quint8(0)}},
      {"Backspace", Qt::Key_Backspace, 0, {}, "run_fill_command", {quint8(0)}},
      {"Delete", Qt::Key_Delete, 0, {}, "run_fill_command", {quint8(0)}},
      {"x", 0, 'x', {}, "", {}},
  };
  return cases;
}

TEST_F(QmlKeys, EachKeyOfTheTableRaisesItsCallbackOrNothingUnderAModalDialog) {
  QQuickWindow* win = s.app->window();
  const auto raised_now = [this] {
    std::vector<std::string> raised;
    for (const Raised& r : log)
      if (r.name != "viewer_pointer_hover" && r.name != "clear_pointer_readout") raised.push_back(r.name);
    return raised;
  };
  for (const KeyCase& c : key_table()) {
    log.clear();
    press(win, c);
    const std::vector<std::string> raised = raised_now();
    if (c.callback.empty()) {
      EXPECT_TRUE(raised.empty()) << c.what << ": " << raised.front();
      continue;
    }
    ASSERT_EQ(raised.size(), 1u) << c.what;
    EXPECT_EQ(raised[0], c.callback) << c.what;
    if (!c.args.isEmpty()) {
      EXPECT_EQ(named(log, c.callback)[0].args, c.args) << c.what;
    }
  }
  // Under a modal dialog (which takes the keys itself while shown), the handler refuses every key.
  s.app->set_preferences_visible(true);
  for (const KeyCase& c : key_table()) {
    log.clear();
    const QString text = c.key ? QString() : QString(QChar(c.character));
    EXPECT_FALSE(s.app->key_pressed(c.key, text, int(c.modifiers))) << c.what;
    EXPECT_TRUE(raised_now().empty()) << c.what;
  }
  s.app->set_preferences_visible(false);
  // The zoom keys step about the centre of the canvas, in and out.
  log.clear();
  QTest::keyClick(win, '=');
  QTest::keyClick(win, '-');
  const auto zooms = named(log, "zoom_canvas_at");
  ASSERT_EQ(zooms.size(), 2u);
  EXPECT_EQ(zooms[0].args.value(0), QVariant(1.0f));
  EXPECT_EQ(zooms[1].args.value(0), QVariant(-1.0f));
}

TEST_F(QmlKeys, AcceptanceAndTheDialogsThatTakeKeys) {
  AppWindow& w = *s.app;
  EXPECT_TRUE(w.key_pressed(Qt::Key_Z, QStringLiteral("\x1a"), Qt::ControlModifier));
  EXPECT_FALSE(w.key_pressed(Qt::Key_C, QStringLiteral("c"), Qt::MetaModifier));
  EXPECT_FALSE(w.key_pressed(Qt::Key_T, QStringLiteral("T"), Qt::ShiftModifier));
  EXPECT_FALSE(w.key_pressed(Qt::Key_F5, QString(), 0));

  // The plane viewer: Escape returns to the XY view; "+" is not accepted.
  w.set_plane_viewer_active(true);
  log.clear();
  EXPECT_FALSE(w.key_pressed(Qt::Key_Plus, QStringLiteral("+"), 0));
  EXPECT_TRUE(w.key_pressed(Qt::Key_Escape, QStringLiteral("\x1b"), 0));
  EXPECT_EQ(testing::names(log), std::vector<std::string>{"set_view_mode"});
  EXPECT_EQ(log[0].args, QVariantList{quint8(ViewMode::Xy)});
  w.set_plane_viewer_active(false);

  // The selection transform dialog is modal, yet Escape cancels it; other keys are refused.
  w.set_transform_dialog_visible(true);
  log.clear();
  EXPECT_FALSE(w.key_pressed(Qt::Key_T, QStringLiteral("t"), 0));
  QTest::keyClick(w.window(), Qt::Key_Escape);
  EXPECT_EQ(testing::names(log), std::vector<std::string>{"transform_selection_result"});
  EXPECT_EQ(log[0].args, QVariantList{false});
  w.set_transform_dialog_visible(false);

  // Space: held until its release; Shift's release is not accepted.
  EXPECT_TRUE(w.key_pressed(Qt::Key_Space, QStringLiteral(" "), 0));
  EXPECT_TRUE(w.key_pressed(Qt::Key_Space, QStringLiteral(" "), 0)) << "auto-repeat";
  EXPECT_TRUE(w.space_pan());
  EXPECT_FALSE(w.key_released(Qt::Key_Shift, QString()));
  EXPECT_TRUE(w.space_pan());
  EXPECT_TRUE(w.key_released(Qt::Key_Space, QStringLiteral(" ")));
  EXPECT_FALSE(w.space_pan());
}

constexpr const char* palette_buttons[] = {"tool_pan",  "tool_select",  "tool_zoom",     "tool_fit_image",
                                           "tool_oval", "tool_polygon", "tool_freehand", "tool_wand",
                                           "tool_line", "tool_point",   "tool_show_info"};

TEST(QmlToolPalette, ButtonsStatesAndGeometry) {
  Shown s;
  ASSERT_TRUE(s.root);
  for (const char* name : palette_buttons)
    EXPECT_FALSE(s.item(name)->property("enabled").toBool()) << name << " without image";
  show_plane(s);
  for (const char* name : palette_buttons) EXPECT_TRUE(s.item(name)->property("enabled").toBool()) << name;
  const QRectF palette = s.scene_rect("tool_palette");
  EXPECT_EQ(palette.width(), 48);
  for (int i = 0; i < 11; ++i) {
    const QRectF r = s.scene_rect(palette_buttons[i]);
    EXPECT_EQ(r, QRectF(palette.x() + 7, palette.y() + 8 + i * 36, 34, 32)) << palette_buttons[i];
  }
  EXPECT_TRUE(s.item("tool_select")->property("checked").toBool()) << "Select when built";

  // A 3-D rendering disables Pan, Zoom and Fit image and the region tools; Show Info stays.
  s.app->set_volume_rendering(true);
  for (const char* name : palette_buttons)
    EXPECT_EQ(s.item(name)->property("enabled").toBool(), std::string(name) == "tool_show_info") << name;
  s.app->set_volume_rendering(false);
}

TEST_F(QmlToolPaletteShown, ClicksSetTheToolAndTooltipsShowAfterTheirDelay) {
  QQuickWindow* win = s.app->window();
  const int codes[] = {0, 1, 2, -1, 4, 5, 6, 8, 3, 7, -1};
  for (int i = 0; i < 11; ++i) {
    s.app->set_current_tool(1);
    s.app->set_inspector_visible(false);
    s.app->write_inspector_tab(2);
    const QPoint centre = s.scene_rect(palette_buttons[i]).center().toPoint();
    QTest::mouseMove(win, centre);
    QTest::mouseClick(win, Qt::LeftButton, {}, centre);
    EXPECT_EQ(s.app->current_tool(), codes[i] < 0 ? 1 : codes[i]) << palette_buttons[i];
    if (codes[i] >= 0) {
      EXPECT_TRUE(s.item(palette_buttons[i])->property("checked").toBool());
    }
    if (i == 3) {
      const std::optional<float> fit =
          fit_zoom(s.app->viewport_width(), s.app->viewport_height(), 400, 300, 1);
      ASSERT_TRUE(fit);
      EXPECT_FLOAT_EQ(s.app->canvas_zoom(), *fit) << "Fit image fits the 400 × 300 image";
    }
    if (codes[i] == 8) {
      EXPECT_TRUE(s.app->inspector_visible()) << "the wand opens the inspector on its Tool tab";
      EXPECT_EQ(s.app->inspector_tab(), 0);
    }
    // The keys go back to the image, so that Space pans at once with the tool chosen.
    if (i < 10) {
      EXPECT_EQ(win->activeFocusItem(), s.item("key_handler")) << palette_buttons[i];
    }
  }
  EXPECT_EQ(named(log, "show_image_info").size(), 1u);
  // Pressed from the keyboard, a button keeps the keys: Space presses it again.
  s.item("tool_oval")->forceActiveFocus();
  s.app->set_current_tool(1);
  QTest::keyClick(win, Qt::Key_Space);
  EXPECT_EQ(s.app->current_tool(), 4);
  EXPECT_EQ(win->activeFocusItem(), s.item("tool_oval"));

  // The tooltip: none after 300 ms of rest, shown after 500 ms, one popup per button.
  QQuickItem* zoom_button = s.item("tool_zoom");
  QQuickItem* tip = zoom_button->findChild<QQuickItem*>(QStringLiteral("tool_button_tooltip"));
  ASSERT_TRUE(tip);
  const QPoint over = s.scene_rect("tool_zoom").center().toPoint();
  QTest::mouseMove(win, over + QPoint(20, 0));
  QTest::mouseMove(win, over);
  s.settle();
  QTest::qWait(250);
  EXPECT_FALSE(tip->property("shown").toBool());
  QTest::qWait(400);
  s.settle();
  EXPECT_TRUE(tip->property("shown").toBool());
  EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Zoom"));
  s.screenshot("tool_palette_tooltip.png");
  QTest::mouseMove(win, canvas_point(s, 300, 300));
  QTest::qWait(50);
  EXPECT_FALSE(tip->property("shown").toBool());
}

TEST(QmlToolPalette, ScreenshotsInBothSchemes) {
  for (const auto& [appearance, name] :
       {std::pair{Appearance::Light, "light"}, std::pair{Appearance::Dark, "dark"}}) {
    Shown s;
    ASSERT_TRUE(s.root);
    s.app->write_appearance(quint8(appearance));
    show_plane(s);
    s.app->set_current_tool(int(Tool::Oval));
    s.settle();
    const QImage shot = s.screenshot((std::string("tool_palette_") + name + ".png").c_str(), "tool_palette");
    const qreal dpr = shot.devicePixelRatio();
    const bool dark = appearance == Appearance::Dark;
    // The checked button's background, away from its icon; an unchecked one shows the palette's colour.
    const QRectF oval = s.scene_rect("tool_oval");
    EXPECT_EQ(shot.pixelColor(int((oval.x() + 4) * dpr), int((oval.center().y()) * dpr)),
              dark ? QColor(0x3D, 0x3D, 0x40) : QColor(0xE5, 0xE5, 0xE8))
        << name;
    const QRectF pan = s.scene_rect("tool_pan");
    EXPECT_EQ(shot.pixelColor(int((pan.x() + 2) * dpr), int((pan.center().y()) * dpr)),
              dark ? QColor(0x1C, 0x1C, 0x1C) : QColor(0xFA, 0xFA, 0xFA))
        << name;
    // The icon of the checked button is drawn in its own colour: some pixel of its square has it nearly.
    const QColor tint = dark ? QColor(0xED, 0xED, 0xED) : QColor(0x25, 0x25, 0x29);
    bool found = false;
    for (int y = int(oval.y() + 7); y < int(oval.y() + 25) && !found; ++y)
      for (int x = int(oval.x() + 8); x < int(oval.x() + 26) && !found; ++x) {
        const QColor c = shot.pixelColor(int(x * dpr), int(y * dpr));
        found = std::abs(c.red() - tint.red()) < 24 && std::abs(c.blue() - tint.blue()) < 24;
      }
    EXPECT_TRUE(found) << name << ": the checked icon's colour";
  }
}

}  // namespace
}  // namespace ui

namespace ui {
namespace {

// A failed 3-D frame is noticed over the canvas while the status line keeps what was shown; the notice
// goes with the next frame and is never shown outside the 3-D view.
TEST(QmlVolumeFailure, NoticeOverTheLastFrame) {
  testing::Shown s;
  ASSERT_TRUE(s.app);
  QImage frame(64, 48, QImage::Format_RGBA8888);
  frame.fill(Qt::gray);
  s.app->set_secondary_frame_image(frame);
  s.app->set_view_detail_label(QStringLiteral("3D rendering: No GPU available for 3D rendering"));
  s.settle();
  QQuickItem* notice = s.item("volume_failure");
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->isVisible()) << "outside the 3-D view";
  s.app->set_volume_view_shown(true);
  s.settle();
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(s.item("volume_failure_text")->property("text").toString(),
            QStringLiteral("3D rendering: No GPU available for 3D rendering"));
  s.screenshot("volume_failure.png");
  s.app->set_view_detail_label(QString());
  s.settle();
  EXPECT_FALSE(notice->isVisible());
}

}  // namespace
}  // namespace ui
