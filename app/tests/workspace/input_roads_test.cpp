// The roads a user's input takes into the real window: presses, drags and releases on the canvas, clicks
// on the tool palette and the tab strip, and keys, sent as QTest events to the window that
// `build_workspace` made. Each test checks what the user sees come of them (the selection, the plane, the
// view, which dialog is shown), never only that a callback ran.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/tests/workspace/live_window.hpp"
#include "ij-core/buffer.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/roi.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/menu/command_table.hpp"
#include "ui/menu/menu_commands.hpp"
#include "ui/tests/item_lookup.hpp"

namespace app {
namespace {

namespace core = ij::core;
using ui::testing::find_all;

// An 8-bit stack of `depth` slices, 40 × 40, black with a disc of 200 of radius 6 around (20, 20) on every
// slice: 113 pixels.
core::ImageDocument disc_stack(std::size_t depth, std::string name) {
  std::vector<std::uint8_t> samples(40 * 40, 0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if ((x - 20) * (x - 20) + (y - 20) * (y - 20) <= 36) samples[std::size_t(y) * 40 + x] = 200;
  return testing::gray8_stack(40, 40, samples, depth, std::move(name));
}

// An 8-bit 40 × 40 image, black with two 5 × 5 squares of 200 that touch at one corner: (10, 10)–(14, 14)
// and (15, 15)–(19, 19).
core::ImageDocument corner_squares(std::string name) {
  std::vector<std::uint8_t> samples(40 * 40, 0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if ((x >= 10 && x < 15 && y >= 10 && y < 15) || (x >= 15 && x < 20 && y >= 15 && y < 20))
        samples[std::size_t(y) * 40 + x] = 200;
  auto plane = std::move(*core::PlaneBuffer::copy_of<std::uint8_t>(40, 40, samples)).share();
  auto document =
      core::ImageDocument::from_stack(core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  document->name = std::move(name);
  return std::move(*document);
}

class InputRoads : public testing::LiveWindow {
 protected:
  QQuickItem* item(const char* name) {
    QQuickItem* found = ui::testing::find_in(window().window()->contentItem(), QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no item " << name;
    return found;
  }
  QPoint centre_of(QQuickItem* i) {
    return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint();
  }
  void click(QQuickItem* i) {
    if (!i) return;
    QTest::mouseClick(window().window(), Qt::LeftButton, {}, centre_of(i));
    settle();
  }
  void key(int k, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(window().window(), Qt::Key(k), modifiers);
    settle();
  }

  // Types `text` as key presses into the focused item.
  void type(const char* text) {
    for (const char* c = text; *c; ++c) QTest::keyClick(window().window(), *c);
    settle();
  }

  // The scene point of image pixel (x, y) on the canvas as it is shown now.
  QPoint canvas_point(double x, double y) {
    ui::AppWindow& w = window();
    QQuickItem* area = item("canvas_pointer_area");
    if (!area) return {};
    const double zoom = w.canvas_zoom();
    const double alternate = w.alternate_view_zoom() > 0 ? w.alternate_view_zoom() : 1.0;
    const QPointF local(x * zoom + w.pan_x() + w.canvas_x(), y * zoom * alternate + w.pan_y() + w.canvas_y());
    return area->mapToScene(local).toPoint();
  }
  void press_at(double x, double y) {
    QTest::mousePress(window().window(), Qt::LeftButton, {}, canvas_point(x, y));
    settle();
  }
  void drag_to(double x, double y) {
    // A move event with the button held; QTest's mouseMove sends the buttons that are down.
    QTest::mouseMove(window().window(), canvas_point(x, y));
    settle();
  }
  void release_at(double x, double y) {
    QTest::mouseRelease(window().window(), Qt::LeftButton, {}, canvas_point(x, y));
    settle();
  }
  void click_at(double x, double y, Qt::MouseButton button = Qt::LeftButton,
                Qt::KeyboardModifiers modifiers = {}) {
    QTest::mouseClick(window().window(), button, modifiers, canvas_point(x, y));
    settle();
  }
  // A press at the first point of `path`, a move with the button held to each further point, and the
  // release at the last.
  void drag_along(const std::vector<QPointF>& path, Qt::MouseButton button = Qt::LeftButton,
                  Qt::KeyboardModifiers modifiers = {}) {
    QTest::mousePress(window().window(), button, modifiers, canvas_point(path.front().x(), path.front().y()));
    settle();
    for (std::size_t i = 1; i < path.size(); ++i) drag_to(path[i].x(), path[i].y());
    QTest::mouseRelease(window().window(), button, modifiers, canvas_point(path.back().x(), path.back().y()));
    settle();
  }
  // The image point under the scene point `at` on the canvas as it is shown now: where the canvas puts a
  // press there.
  QPointF image_at(QPoint at) {
    ui::AppWindow& w = window();
    QQuickItem* area = item("canvas_pointer_area");
    if (!area) return {};
    const QPointF local = area->mapFromScene(QPointF(at));
    const double zoom = w.canvas_zoom();
    const double alternate = w.alternate_view_zoom() > 0 ? w.alternate_view_zoom() : 1.0;
    return {(local.x() - w.pan_x() - w.canvas_x()) / zoom,
            (local.y() - w.pan_y() - w.canvas_y()) / zoom / alternate};
  }
  // Where a press aimed at image point (x, y) lands: the canvas receives whole scene pixels.
  QPointF landed(double x, double y) { return image_at(canvas_point(x, y)); }
  // Chooses `tool` by a click on its palette button; another tool first when it is already the current one,
  // so that the click is seen to choose it.
  void choose_tool(const char* button, ui::Tool tool) {
    if (window().current_tool() == int(tool)) click(item(tool == ui::Tool::Pan ? "tool_select" : "tool_pan"));
    ASSERT_NE(window().current_tool(), int(tool));
    click(item(button));
    ASSERT_EQ(window().current_tool(), int(tool)) << button;
  }

  // Opens `document` as the active tab and waits for its first picture.
  void open(core::ImageDocument document) {
    add(std::move(document));
    ASSERT_TRUE(wait_for(
        [&] { return !window().frame_image().isNull() || !window().secondary_frame_image().isNull(); }));
    settle();
  }

  std::optional<core::RoiShape> selection() {
    auto state = context().state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return std::nullopt;
    return entry->document.selection;
  }
  // The pixels of the active image whose centres the selection holds.
  int selected_pixels() {
    const auto shape = selection();
    if (!shape) return 0;
    int count = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) count += shape->contains(x + 0.5, y + 0.5, 0) ? 1 : 0;
    return count;
  }
  std::uint64_t active_z() {
    auto state = context().state->lock();
    const ImageEntry* entry = state->active_entry();
    return entry ? entry->document.z : ~std::uint64_t(0);
  }
  // The shown menu-bar title or menu entry `text` of the in-window menu bar, clicked; false when none is
  // shown.
  bool click_menu_text(const QString& text) {
    std::vector<QQuickItem*> all;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (!i->isVisible()) return;
      if ((i->inherits("QQuickMenuBarItem") || i->inherits("QQuickMenuItem")) &&
          i->property("text").toString() == text)
        all.push_back(i);
      for (QQuickItem* child : i->childItems()) walk(child);
    };
    walk(window().window()->contentItem());
    if (all.empty()) return false;
    click(all.back());
    return true;
  }
  // Whether a menu entry `text` is shown and enabled.
  bool shown_menu_entry(const QString& text) {
    bool found = false;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (!i->isVisible()) return;
      if (i->inherits("QQuickMenuItem") && i->isEnabled() && i->property("text").toString() == text)
        found = true;
      for (QQuickItem* child : i->childItems()) walk(child);
    };
    walk(window().window()->contentItem());
    return found;
  }
  // Opens the menu path `titles` with clicks, the last one an entry.
  void click_menu_path(std::initializer_list<const char*> titles) {
    for (const char* title : titles)
      ASSERT_TRUE(wait_for([&] { return click_menu_text(QString::fromUtf8(title)); }, 5000)) << title;
    settle();
  }
  void choose_menu(std::string_view id) {
    ui::MenuCommand* command = window().menu_commands().find(ui::row_text(id));
    ASSERT_NE(command, nullptr) << id;
    ASSERT_TRUE(command->reachable()) << id;
    command->choose();
    settle();
  }
};

// The Wand chosen on the palette, a press inside the disc: the selection becomes the disc, 113 pixels,
// and the status line no longer says it is selecting.
TEST_F(InputRoads, TheWandSelectsTheObjectUnderThePress) {
  open(disc_stack(1, "disc.tif"));
  click(item("tool_wand"));
  ASSERT_EQ(window().current_tool(), int(ui::Tool::Wand));
  press_at(20.5, 20.5);
  release_at(20.5, 20.5);
  ASSERT_TRUE(wait_for([&] { return selection().has_value(); }))
      << "status: " << window().status_message().toStdString();
  EXPECT_EQ(selected_pixels(), 113);
  EXPECT_NE(window().status_message(), QStringLiteral("Selecting connected pixels…"));
}

// The wand's settings in the Tool tab, typed and chosen there, govern the next click: a tolerance of letters
// is refused with its message, 8 neighbours join the squares that touch at a corner, 4 keep them apart;
// the section's status line tells whether a selection is outlined.
TEST_F(InputRoads, TheWandFollowsItsSettingsInTheToolTab) {
  open(corner_squares("squares.tif"));
  click(item("tool_wand"));
  ASSERT_EQ(window().current_tool(), int(ui::Tool::Wand));
  QQuickItem* status = item("wand_status_line");
  QQuickItem* field = item("wand_tolerance_field");
  ASSERT_TRUE(status && field);
  EXPECT_EQ(status->property("text").toString(),
            QStringLiteral("Click the image to start. Current C/Z/T plane; RGB uses mean intensity."));
  const auto type_tolerance = [&](const char* text) {
    click(field);
    key(Qt::Key_A, Qt::ControlModifier);
    type(text);
  };
  type_tolerance("abc");
  ASSERT_EQ(window().wand_tolerance_text(), QStringLiteral("abc"));
  click_at(12.5, 12.5);
  EXPECT_EQ(window().selection_editor_message(), QStringLiteral("Enter a numeric tolerance."));
  EXPECT_FALSE(selection().has_value());

  type_tolerance("0");
  ASSERT_EQ(window().wand_tolerance_text(), QStringLiteral("0"));
  click_at(12.5, 12.5);
  ASSERT_TRUE(wait_for([&] { return selection().has_value(); }))
      << "status: " << window().status_message().toStdString();
  EXPECT_EQ(selected_pixels(), 50) << "8 neighbours join the squares";
  EXPECT_TRUE(window().selection_editor_message().isEmpty());
  EXPECT_EQ(status->property("text").toString(),
            QStringLiteral("Selection outlined · Change settings, then click again."));

  QQuickItem* combo = item("wand_connectivity_combo");
  ASSERT_TRUE(combo);
  click(combo);
  QObject* popup = combo->property("popup").value<QObject*>();
  ASSERT_TRUE(popup);
  ASSERT_TRUE(wait_for([&] { return popup->property("opened").toBool(); }, 5000));
  QQuickItem* four = shown_item(popup->property("contentItem").value<QQuickItem*>(), [](QQuickItem* i) {
    return i->property("text").toString() == QStringLiteral("4 neighbors (edges)");
  });
  ASSERT_TRUE(four);
  click(four);
  ASSERT_EQ(window().wand_connectivity(), 0);
  click_at(12.5, 12.5);
  EXPECT_TRUE(wait_for([&] { return selected_pixels() == 25; })) << "4 neighbours: " << selected_pixels();
}

// Keys typed in the selection's X field stay there: the arrows the field cannot move by (Up, Down, Left at
// its start, Right at its end) neither nudge the selection nor step the slice, and Return applies the field
// and leaves its refusal shown; a field that fits then moves the rectangle.
TEST_F(InputRoads, KeysInASelectionFieldStayInTheField) {
  open(disc_stack(3, "deep.tif"));
  choose_tool("tool_select", ui::Tool::Select);
  press_at(5, 5);
  drag_to(15, 12);
  release_at(25, 20);
  const std::optional<core::RoiShape> drawn = selection();
  ASSERT_TRUE(drawn && std::holds_alternative<core::RoiShape::Rect>(drawn->value));
  const core::SelRect rect = std::get<core::RoiShape::Rect>(drawn->value).rect;
  const std::uint64_t z = active_z();
  QQuickItem* field = item("selection_x_text");
  ASSERT_TRUE(field);
  click(field);
  ASSERT_TRUE(field->hasActiveFocus());
  for (const int k : {Qt::Key_Home, Qt::Key_Left, Qt::Key_Up, Qt::Key_Down, Qt::Key_End, Qt::Key_Right}) {
    key(k);
    EXPECT_EQ(selection(), drawn) << "key " << k;
    EXPECT_EQ(active_z(), z) << "key " << k;
  }

  const auto enter = [&](const char* text) {
    key(Qt::Key_A, Qt::ControlModifier);
    type(text);
    key(Qt::Key_Return);
  };
  enter("39");
  EXPECT_EQ(window().selection_editor_message(),
            QStringLiteral("Use whole pixels and positive dimensions that fit inside the image."));
  EXPECT_EQ(selection(), drawn);
  enter("2");
  const std::optional<core::RoiShape> moved = selection();
  ASSERT_TRUE(moved && std::holds_alternative<core::RoiShape::Rect>(moved->value));
  EXPECT_EQ(std::get<core::RoiShape::Rect>(moved->value).rect, (core::SelRect{2, rect.y, rect.w, rect.h}));
  EXPECT_TRUE(window().selection_editor_message().isEmpty());
  EXPECT_EQ(active_z(), z);
}

// A line drawn on the canvas and then given a start X longer than its field: once the field is left, it
// reads from the number's first digit, as does a field the drawing rewrote.
TEST_F(InputRoads, ALongCoordinateReadsFromItsFirstDigit) {
  open(disc_stack(1, "line.tif"));
  choose_tool("tool_line", ui::Tool::Line);
  drag_along({{5, 6}, {20, 15}, {30, 25}});
  QQuickItem* start_x = item("selection_x_text");
  QQuickItem* start_y = item("selection_y_text");
  ASSERT_TRUE(start_x && start_y);
  const auto first_digit_shown = [](QQuickItem* field) {
    QRectF at;
    QMetaObject::invokeMethod(field, "positionToRectangle", Q_RETURN_ARG(QRectF, at), Q_ARG(int, 0));
    return at.x() >= 0;
  };
  click(start_x);
  key(Qt::Key_A, Qt::ControlModifier);
  type("12.345678901234567");
  key(Qt::Key_Return);
  ASSERT_EQ(window().selection_x_text(), QStringLiteral("12.345678901234567"));
  ASSERT_GT(start_x->property("contentWidth").toDouble(), start_x->width()) << "the number fits its field";
  click(start_y);
  EXPECT_TRUE(first_digit_shown(start_x));
  for (const char* name : {"selection_x_text", "selection_width_text", "selection_height_text"})
    EXPECT_TRUE(first_digit_shown(item(name))) << name;
}

// A tool button is lit while the pointer rests on it, and no longer once it has left, also after a click
// on it: a lit button beside the chosen one reads as a second chosen tool.
TEST_F(InputRoads, AToolButtonIsLitOnlyWhileThePointerIsOverIt) {
  open(disc_stack(1, "tools.tif"));
  choose_tool("tool_select", ui::Tool::Select);
  QQuickItem* line = item("tool_line");
  ASSERT_TRUE(line);
  const auto lit = [&](QQuickItem* button) {
    QQuickItem* frame = ui::testing::find_in(button, QStringLiteral("tool_button_frame"));
    return frame && frame->property("color").value<QColor>().alpha() > 0;
  };
  const auto point_at = [&](QPoint at) {
    QTest::mouseMove(window().window(), at);
    settle();
  };
  point_at(centre_of(line));
  EXPECT_TRUE(lit(line)) << "pointer over it";
  point_at(canvas_point(20, 20));
  EXPECT_FALSE(lit(line)) << "pointer gone";
  choose_tool("tool_line", ui::Tool::Line);
  choose_tool("tool_select", ui::Tool::Select);
  point_at(canvas_point(20, 20));
  EXPECT_FALSE(lit(line)) << "pointer gone after a click on it";
  EXPECT_TRUE(lit(item("tool_select"))) << "the chosen tool";
}

// With the Display tab shown, Invert applied from the menu and its scope dialog, then undone by keys: the
// histogram is drawn again for the changed plane each time; the caption that waits for navigation to settle
// does not stay when nothing navigates. So too for an image larger than the canvas, whose picture is drawn
// from a reduced copy of the plane.
TEST_F(InputRoads, TheHistogramFollowsAnEditAndItsUndo) {
  std::vector<std::uint8_t> halves(2400 * 1600, 0);
  std::fill(halves.begin(), halves.begin() + halves.size() / 2, std::uint8_t(200));
  for (auto [document, name] :
       {std::pair{disc_stack(1, "disc.tif"), "small"},
        std::pair{testing::gray8_stack(2400, 1600, halves, 1, "large.tif"), "large"}}) {
    SCOPED_TRACE(name);
    open(std::move(document));
    click(item("inspector_tab_1"));
    ASSERT_TRUE(window().brightness_contrast_visible());
    ASSERT_TRUE(wait_for([&] { return !window().histogram_image().isNull(); }));
    const QImage before = window().histogram_image();
    const auto histogram_drawn = [&] {
      return !window().histogram_image().isNull() && window().histogram_caption().isEmpty();
    };

    click_menu_path({"Process", "Invert"});
    ASSERT_TRUE(window().process_scope_visible());
    key(Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return window().history_can_undo(); }));
    EXPECT_TRUE(wait_for([&] { return histogram_drawn() && window().histogram_image() != before; }))
        << "caption: " << window().histogram_caption().toStdString();

    key(Qt::Key_Z, Qt::ControlModifier);
    ASSERT_TRUE(wait_for([&] { return !window().history_can_undo(); }));
    EXPECT_TRUE(wait_for([&] { return histogram_drawn() && window().histogram_image() == before; }))
        << "caption: " << window().histogram_caption().toStdString();
  }
}

// In the XZ view, which draws no plane of its own, a LUT chosen from the menu and the Composite box still
// reach the status line: it names the new LUT and the composite display, as it does over the XY plane.
TEST_F(InputRoads, TheStatusLineFollowsTheLutAndCompositeInTheXzView) {
  std::vector<core::PlaneSlot> slots;
  for (int z = 0; z < 4; ++z)
    for (int c = 0; c < 2; ++c) {
      const std::vector<std::uint8_t> samples(16 * 12, std::uint8_t(40 * c + 10 * z));
      slots.push_back(core::PlaneSlot::memory(
          std::move(*core::PlaneBuffer::copy_of<std::uint8_t>(16, 12, samples)).share()));
    }
  auto document = *core::ImageDocument::from_stack(
      *core::Hyperstack::create(std::move(slots), {16, 12, 2, 4, 1}, core::PixelType::U8), std::nullopt);
  document.name = "two channels";
  document.composite = false;
  open(std::move(document));
  choose_menu("image.view.xz");
  ASSERT_TRUE(wait_for([&] { return window().resliced_view_active() && window().plane_view_live(); }));
  const auto status = [&] { return window().status_message().toStdString(); };
  ASSERT_NE(status().find("c 1/2 · z 1/4"), std::string::npos) << status();
  const auto current = [&] {
    auto state = context().state->lock();
    const ImageEntry* entry = state->active_entry();
    return entry ? std::pair{entry->document.displays[0].lut.name, entry->document.composite}
                 : std::pair{std::string(), false};
  };

  click_menu_path({"Image", "Lookup Tables", "Fire"});
  ASSERT_TRUE(wait_for([&] { return current().first == "Fire"; }));
  settle();
  EXPECT_TRUE(status().ends_with(" · Fire")) << status();

  click(item("composite_check"));
  ASSERT_TRUE(wait_for([&] { return current().second; }));
  settle();
  EXPECT_NE(status().find("c 1/2 (composite)"), std::string::npos) << status();
  EXPECT_TRUE(status().ends_with(" · Fire")) << status();
}

// A click into the line width, then a line drawn on the canvas: the canvas press takes the keys back, so
// Up nudges the line and leaves the width as typed.
TEST_F(InputRoads, ACanvasPressTakesTheKeysFromTheLineWidth) {
  open(disc_stack(1, "flat.tif"));
  choose_tool("tool_line", ui::Tool::Line);
  QQuickItem* spin = item("line_width_spin");
  ASSERT_TRUE(spin);
  click(spin);
  ASSERT_TRUE(spin->hasActiveFocus());
  press_at(5, 10);
  drag_to(15, 14);
  release_at(25, 20);
  const std::optional<core::RoiShape> drawn = selection();
  ASSERT_TRUE(drawn && std::holds_alternative<core::RoiShape::Line>(drawn->value));
  EXPECT_FALSE(spin->hasActiveFocus());
  key(Qt::Key_Up);
  EXPECT_EQ(window().line_width(), 1);
  EXPECT_EQ(selection(), drawn->translated(0, -1));
}

// A rectangle, then the zoom keys and the Zoom tool: the handles drawn at its corners keep their size on
// the screen, 6 pixels across at every zoom.
TEST_F(InputRoads, TheSelectionHandlesKeepTheirSizeOnTheScreenAtEveryZoom) {
  open(disc_stack(1, "flat.tif"));
  choose_tool("tool_select", ui::Tool::Select);
  press_at(5, 5);
  drag_to(15, 12);
  release_at(25, 20);
  ASSERT_TRUE(selection().has_value());
  // The first handle's square, "M x y h w v w h -w Z", is w image pixels across.
  const auto handle_on_screen = [&] {
    const QStringList words = window().selection_handles_path().split(u' ', Qt::SkipEmptyParts);
    return words.size() > 4 ? words[4].toDouble() * window().canvas_zoom() : 0.0;
  };
  EXPECT_NEAR(handle_on_screen(), 6.0, 1e-3);
  const float fitted = window().canvas_zoom();
  key(Qt::Key_Plus);
  ASSERT_TRUE(wait_for([&] { return window().canvas_zoom() > fitted; }));
  settle();
  EXPECT_NEAR(handle_on_screen(), 6.0, 1e-3) << "zoom " << window().canvas_zoom();
  choose_tool("tool_zoom", ui::Tool::Zoom);
  const float keyed = window().canvas_zoom();
  click_at(20, 20);
  ASSERT_TRUE(wait_for([&] { return window().canvas_zoom() > keyed; }));
  settle();
  EXPECT_NEAR(handle_on_screen(), 6.0, 1e-3) << "zoom " << window().canvas_zoom();
}

// A plane drawn whole shows every pixel that its zoom reaches: an image of alternating black and white
// columns opened larger than the canvas and zoomed to 100 % and past it shows all 1200 columns, and an
// image of pixels four times as tall as wide shows all its 200 rows when fitted, so that a wand outline
// lies on the rows drawn.
TEST_F(InputRoads, APlaneDrawnWholeShowsEveryPixelItsZoomReaches) {
  const auto shown = [&] { return window().secondary_frame_image(); };
  std::vector<std::uint8_t> columns(1200 * 800, 0);
  for (std::size_t i = 0; i < columns.size(); i += 2) columns[i] = 255;
  open(testing::gray8_stack(1200, 800, columns, 1, "columns.tif"));
  ASSERT_LT(window().canvas_zoom(), 1.0f) << "the image fits below 100 %";
  while (window().canvas_zoom() < 1.0f) {
    const float before = window().canvas_zoom();
    key(Qt::Key_Plus);
    ASSERT_TRUE(wait_for([&] { return window().canvas_zoom() > before; }));
  }
  EXPECT_TRUE(wait_for([&] { return shown().width() == 1200 && shown().height() == 800; }))
      << "zoom " << window().canvas_zoom() << ": " << shown().width() << "×" << shown().height();

  std::vector<std::uint8_t> rows(300 * 200, 0);
  for (int y = 50; y < 120; ++y)
    for (int x = 60; x < 160; ++x) rows[std::size_t(y) * 300 + x] = 200;
  core::ImageDocument tall = testing::gray8_stack(300, 200, rows, 1, "tall pixels.tif");
  tall.calibration = core::Calibration{"µm", 0.5, 2.0, 1.0};
  open(std::move(tall));
  ASSERT_FLOAT_EQ(window().alternate_view_zoom(), 4.0f);
  ASSERT_LT(window().canvas_zoom(), 1.0f);
  ASSERT_GT(window().canvas_zoom() * 4.0f, 1.0f);
  EXPECT_TRUE(wait_for([&] { return shown().height() == 200; }))
      << "zoom " << window().canvas_zoom() << ": " << shown().width() << "×" << shown().height();
}

// A click on a tab, then a press on the canvas: the arrows step the planes again, the tabs stay.
TEST_F(InputRoads, ArrowsStepThePlanesAfterATabClickAndACanvasClick) {
  open(disc_stack(1, "flat.tif"));
  open(disc_stack(5, "deep.tif"));
  click(item("tool_pan"));
  key(Qt::Key_Right);
  ASSERT_EQ(active_z(), 1u) << "before any tab click";
  std::vector<QQuickItem*> tabs;
  find_all(window().window()->contentItem(), QStringLiteral("tab_mouse_area"), tabs);
  ASSERT_EQ(tabs.size(), 2u);
  click(tabs[1]);
  ASSERT_EQ(window().active_tab(), 1);
  press_at(10, 10);
  release_at(10, 10);
  key(Qt::Key_Right);
  EXPECT_EQ(window().active_tab(), 1) << "the arrow went to the tab strip";
  EXPECT_EQ(active_z(), 2u);
  key(Qt::Key_Left);
  EXPECT_EQ(active_z(), 1u);
  EXPECT_EQ(window().active_tab(), 1);
}

// A stack left in its XZ view, another shown in 3-D: a click back on the first tab shows its XZ view
// again, as it does coming from a tab in the XY view, not the XY plane.
TEST_F(InputRoads, ATabLeftInItsXzViewShowsItAgainComingFromThe3dView) {
  open(disc_stack(5, "sliced.tif"));
  open(disc_stack(5, "volume.tif"));
  std::vector<QQuickItem*> tabs;
  find_all(window().window()->contentItem(), QStringLiteral("tab_mouse_area"), tabs);
  ASSERT_EQ(tabs.size(), 2u);
  click(tabs[0]);
  ASSERT_EQ(window().active_tab(), 0);
  choose_menu("image.view.xz");
  ASSERT_TRUE(wait_for([&] { return window().resliced_view_active() && window().plane_view_live(); }));
  click(tabs[1]);
  ASSERT_EQ(window().active_tab(), 1);
  ASSERT_TRUE(wait_for([&] { return !window().resliced_view_active(); }));
  choose_menu("image.view.mip");
  ASSERT_TRUE(wait_for([&] { return window().volume_view_shown(); }));
  click(tabs[0]);
  ASSERT_EQ(window().active_tab(), 0);
  EXPECT_TRUE(wait_for([&] { return !window().volume_view_shown() && window().resliced_view_active(); }))
      << "3-D shown " << window().volume_view_shown() << ", XZ shown " << window().resliced_view_active();
  click(tabs[1]);
  EXPECT_TRUE(wait_for([&] { return window().volume_view_shown() && !window().resliced_view_active(); }))
      << "the 3-D view of the second stack";
}

// Side by side, Image ▸ View ▸ XZ leaves the panes for the XZ view of the active stack: the panes do not
// stay on screen over a view the status line and the slider already describe.
TEST_F(InputRoads, AnXzViewChosenSideBySideLeavesThePanes) {
  open(disc_stack(5, "left.tif"));
  open(disc_stack(5, "right.tif"));
  choose_menu("view.side_by_side");
  ASSERT_TRUE(wait_for([&] { return window().multi_image_active(); }));
  choose_menu("image.view.xz");
  EXPECT_TRUE(wait_for([&] { return !window().multi_image_active(); })) << "the panes stayed";
  EXPECT_TRUE(wait_for([&] { return window().resliced_view_active() && window().plane_view_live(); }));
  EXPECT_EQ(window().active_tab(), 1);
}

// A pasted region dragged over the canvas: once it is let go the image is shown again in the preview's
// place and the planes step as before; a press beside the region commits it, after which a drag from inside
// it draws a new selection and leaves the pasted pixels where they lie.
TEST_F(InputRoads, APasteLetGoShowsThePlanesAgainAndAPressBesideItCommitsIt) {
  // Three slices: slice k is 20 + 60k, with a 10 × 10 block 100 brighter at the top left.
  std::vector<core::SharedPlane> planes;
  for (int k = 0; k < 3; ++k) {
    std::vector<std::uint8_t> samples(40 * 40);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        samples[std::size_t(y) * 40 + x] = std::uint8_t(20 + 60 * k + (x < 10 && y < 10 ? 100 : 0));
    planes.push_back(std::move(*core::PlaneBuffer::copy_of<std::uint8_t>(40, 40, samples)).share());
  }
  auto blocks = *core::ImageDocument::from_stack(std::move(*core::Hyperstack::from_slices(std::move(planes))),
                                                 std::nullopt);
  blocks.name = "blocks.tif";
  open(std::move(blocks));
  const auto shown = [&](double x, double y) { return qGray(grab().pixel(canvas_point(x, y))); };
  const auto pasted_here = [&] { return shown(25.5, 25.5) > shown(35.5, 35.5) + 40; };
  const auto plane_value = [&](std::uint64_t x, std::uint64_t y) {
    auto state = context().state->lock();
    const auto plane = state->active_entry()->document.stack->plane_at(0);
    return plane ? int((*plane)->get_if<std::uint8_t>()->samples()[y * 40 + x]) : -1;
  };

  choose_tool("tool_select", ui::Tool::Select);
  drag_along({{0.2, 0.2}, {5, 5}, {9.8, 9.8}});
  key(Qt::Key_C, Qt::ControlModifier);
  key(Qt::Key_V, Qt::ControlModifier);
  ASSERT_TRUE(window().pasted_pixels_floating()) << window().status_message().toStdString();
  drag_along({{5.5, 5.5}, {15.5, 15.5}, {25.5, 25.5}});
  ASSERT_EQ(plane_value(25, 25), 120) << "the paste moved by (20, 20)";
  ASSERT_TRUE(wait_for([&] { return !window().floating_preview_visible(); }))
      << "the drag's preview still stands in for the image";
  EXPECT_TRUE(wait_for(pasted_here));

  key(Qt::Key_Period);
  EXPECT_TRUE(wait_for([&] { return window().z_index() == 1 && shown(25.5, 25.5) == shown(35.5, 35.5); }))
      << "slice 2 is shown, without the paste";
  key(Qt::Key_Comma);
  EXPECT_TRUE(wait_for([&] { return window().z_index() == 0 && pasted_here(); }));
  EXPECT_TRUE(window().pasted_pixels_floating());

  click_at(35.5, 5.5);
  EXPECT_FALSE(window().pasted_pixels_floating()) << "committed";
  drag_along({{25.5, 25.5}, {28, 28}, {31.5, 31.5}});
  EXPECT_EQ(plane_value(25, 25), 120);
  EXPECT_EQ(plane_value(31, 31), 20);
  const auto after = selection();
  const auto* rect = after ? std::get_if<core::RoiShape::Rect>(&after->value) : nullptr;
  ASSERT_NE(rect, nullptr);
  EXPECT_EQ(rect->rect.x, 25u) << "a new selection from the press";
}

// The orthogonal views, entered from the menu bar by clicks, from the menu's entry and from the command
// finder by keys, are left with Escape.
TEST_F(InputRoads, EscapeLeavesTheOrthogonalViews) {
  open(disc_stack(5, "deep.tif"));
  const std::vector<std::pair<std::string, std::function<void()>>> roads = {
      {"menu bar clicks",
       [&] {
         click_menu_path({"Image", "View", "Orthogonal"});
       }},
      {"menu entry", [&] { choose_menu("image.view.orthogonal"); }},
      {"command finder",
       [&] {
         key(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
         ASSERT_TRUE(window().command_palette_visible());
         type("orthogonal");
         settle();
         key(Qt::Key_Return);
       }},
  };
  for (const auto& [road, enter] : roads) {
    enter();
    ASSERT_TRUE(wait_for([&] { return window().plane_viewer_active(); }, 5000)) << road;
    key(Qt::Key_Escape);
    EXPECT_TRUE(wait_for([&] { return !window().plane_viewer_active(); }, 5000)) << road;
    window().set_view_mode(0);
    settle();
  }
}

// The processing-scope dialog, opened from Process ▸ Invert: Escape cancels it (the pending request is
// dropped); opened again, Return presses its action button and the image is inverted.
TEST_F(InputRoads, EscapeCancelsAndReturnAppliesTheScopeDialog) {
  open(disc_stack(1, "disc.tif"));
  const auto version = [&] {
    auto state = context().state->lock();
    return state->active_entry()->version;
  };
  const std::uint64_t before = version();
  choose_menu("process.invert");
  ASSERT_TRUE(window().process_scope_visible());
  key(Qt::Key_Escape);
  EXPECT_FALSE(window().process_scope_visible());
  EXPECT_FALSE(context().state->lock()->pending_processing.has_value()) << "the request is dropped";
  EXPECT_EQ(version(), before);
  choose_menu("process.invert");
  ASSERT_TRUE(window().process_scope_visible());
  key(Qt::Key_Return);
  EXPECT_TRUE(wait_for([&] { return version() != before; }, 10000)) << "Return applied";
  EXPECT_TRUE(wait_for([&] { return !window().process_scope_visible(); }, 10000));
}

// Subtract Background's OK opens the scope dialog, which takes the keys as it does from every other
// road: Escape cancels it and Return applies it.
TEST_F(InputRoads, TheScopeDialogAfterSubtractBackgroundTakesTheKeys) {
  open(disc_stack(1, "disc.tif"));
  const auto version = [&] { return context().state->lock()->active_entry()->version; };
  const std::uint64_t before = version();
  choose_menu("process.subtract_background");
  ASSERT_TRUE(window().subtract_background_visible());
  click(item("dialog_ok"));
  ASSERT_TRUE(wait_for([&] { return window().process_scope_visible(); }, 5000))
      << "status " << window().status_message().toStdString();
  key(Qt::Key_Escape);
  ASSERT_FALSE(window().process_scope_visible()) << "Escape went past the scope dialog";
  EXPECT_EQ(version(), before);
  choose_menu("process.subtract_background");
  ASSERT_TRUE(window().subtract_background_visible());
  click(item("dialog_ok"));
  ASSERT_TRUE(wait_for([&] { return window().process_scope_visible(); }, 5000));
  key(Qt::Key_Return);
  EXPECT_TRUE(wait_for([&] { return version() != before; }, 10000)) << "Return went past the scope dialog";
  EXPECT_TRUE(wait_for([&] { return !window().process_scope_visible(); }, 10000));
}

// The parameter dialog of Image ▸ Scale…: Escape cancels it, Return applies it and the scope dialog
// that follows (a new, scaled image).
TEST_F(InputRoads, EscapeCancelsAndReturnAppliesTheParameterDialog) {
  open(disc_stack(1, "disc.tif"));
  const auto documents = [&] { return context().state->lock()->documents.size(); };
  const auto identity = [&] { return context().state->lock()->active_entry()->identity; };
  const std::uint64_t first = identity();
  choose_menu("image.scale");
  ASSERT_TRUE(window().param_dialog_visible());
  key(Qt::Key_Escape);
  EXPECT_FALSE(window().param_dialog_visible());
  choose_menu("image.scale");
  ASSERT_TRUE(window().param_dialog_visible());
  const std::size_t count = documents();
  key(Qt::Key_Return);
  // Scale goes on to the scope dialog, whose Return applies it.
  ASSERT_TRUE(
      wait_for([&] { return !window().param_dialog_visible() && window().process_scope_visible(); }, 10000))
      << "hint " << window().param_hint().toStdString() << ", status "
      << window().status_message().toStdString();
  const auto version = [&] { return context().state->lock()->active_entry()->version; };
  const std::uint64_t before = version();
  key(Qt::Key_Return);
  EXPECT_TRUE(
      wait_for([&] { return documents() != count || identity() != first || version() != before; }, 10000))
      << "status: " << window().status_message().toStdString();
}

// Image Info: after "Save text…" and the save panel's Cancel, Escape still closes it.
TEST_F(InputRoads, ImageInfoClosesOnEscapeAfterSaveText) {
  open(disc_stack(1, "disc.tif"));
  choose_menu("image.info");
  ASSERT_TRUE(window().image_info_visible());
  click(item("image_info_save"));
  ASSERT_TRUE(wait_for([&] { return window().save_panel_visible(); }, 5000));
  QQuickItem* cancel = nullptr;
  ASSERT_TRUE(wait_for(
      [&] {
        std::vector<QQuickItem*> all;
        find_all(window().window()->contentItem(), QStringLiteral("file_panel_cancel"), all);
        cancel = all.empty() ? nullptr : all.back();
        return cancel != nullptr;
      },
      5000));
  click(cancel);
  ASSERT_FALSE(window().save_panel_visible());
  ASSERT_TRUE(window().image_info_visible());
  key(Qt::Key_Escape);
  EXPECT_FALSE(window().image_info_visible());
}

// One modal dialog at a time: Set Measurements open, Analyze Particles and the Image Calculator do not open
// over it, nor does Set Measurements over Subtract Background; with the scope dialog open, Ctrl+S saves
// nothing and the menu bar opens no menu.
TEST_F(InputRoads, ModalDialogsDoNotStack) {
  open(disc_stack(1, "disc.tif"));
  open(disc_stack(1, "other.tif"));
  choose_menu("analyze.set_measurements");
  ASSERT_TRUE(window().set_measurements_visible());
  window().show_analyze_particles();
  window().show_image_calculator();
  settle();
  EXPECT_FALSE(window().analyze_particles_visible());
  EXPECT_FALSE(window().calculator_visible());
  window().set_set_measurements_visible(false);
  settle();
  window().set_subtract_background_visible(true);
  settle();
  window().show_set_measurements();
  window().show_image_calculator();
  settle();
  EXPECT_FALSE(window().set_measurements_visible());
  EXPECT_FALSE(window().calculator_visible());
  window().set_subtract_background_visible(false);
  settle();

  choose_menu("process.invert");
  ASSERT_TRUE(window().process_scope_visible());
  key(Qt::Key_S, Qt::ControlModifier);
  EXPECT_FALSE(window().save_panel_visible()) << "Ctrl+S under the scope dialog";
  click_menu_text(QStringLiteral("File"));
  EXPECT_FALSE(shown_menu_entry(QStringLiteral("Save As"))) << "a menu opened under the scope dialog";
  EXPECT_FALSE(window().menu_commands().find(ui::row_text("file.save_as.tiff"))->reachable());
  key(Qt::Key_Escape);
  ASSERT_FALSE(window().modal_open());
  EXPECT_TRUE(window().menu_commands().find(ui::row_text("file.save_as.tiff"))->reachable());
}

// The command finder runs only what the menu offers: with one image, "Side by side" and "Tile open
// images" leave the layout; on a single plane "Plane View…" and "Orthogonal Views…" say why they do not
// open.
TEST_F(InputRoads, TheCommandFinderHonoursTheMenusEnabledStates) {
  open(disc_stack(1, "disc.tif"));
  const int layout = window().workspace_layout();
  for (const char* query : {"side by side", "tile open", "plane view", "orthogonal views"}) {
    key(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(window().command_palette_visible()) << query;
    type(query);
    settle();
    ASSERT_EQ(window().command_matches().size(), 1) << query;
    window().set_status_message(QString());
    key(Qt::Key_Return);
    EXPECT_FALSE(window().command_palette_visible()) << query;
    EXPECT_EQ(window().workspace_layout(), layout) << query;
    EXPECT_FALSE(window().plane_viewer_active()) << query;
    EXPECT_FALSE(window().resliced_view_active()) << query;
    EXPECT_TRUE(window().status_message().endsWith(QStringLiteral(" is not available now.")))
        << query << ": " << window().status_message().toStdString();
  }
}

// The Line tool's explanation, hovered at the right end of its hint in the docked inspector: the tooltip
// opens inside the window, none of it cut off at the right edge. Its picture is kept in the build tree.
TEST_F(InputRoads, TooltipsStayInsideTheWindow) {
  open(disc_stack(1, "disc.tif"));
  click(item("tool_line"));
  ASSERT_EQ(window().current_tool(), int(ui::Tool::Line));
  QQuickItem* hint = item("tool_explanation");
  ASSERT_TRUE(hint);
  ASSERT_TRUE(wait_for([&] { return hint->isVisible() && hint->width() > 20; }, 5000));
  const QPoint over = hint->mapToScene(QPointF(hint->width() - 6, hint->height() / 2)).toPoint();
  QTest::mouseMove(window().window(), over - QPoint(4, 0));
  QTest::mouseMove(window().window(), over);
  QQuickItem* text = nullptr;
  ASSERT_TRUE(wait_for(
      [&] {
        std::vector<QQuickItem*> all;
        find_all(window().window()->contentItem(), QStringLiteral("tooltip_text"), all);
        text = all.empty() ? nullptr : all.back();
        return text != nullptr;
      },
      5000))
      << "no tooltip";
  settle();
  const QRectF shown = text->mapRectToScene(text->boundingRect());
  const qreal width = window().window()->width(), height = window().window()->height();
  EXPECT_GE(shown.left(), 0);
  EXPECT_LE(shown.right(), width) << "cut off at the right edge";
  EXPECT_LE(shown.bottom(), height);
  EXPECT_FALSE(text->property("text").toString().isEmpty());
  const QImage picture = grab();
  EXPECT_TRUE(picture.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/tooltip_line_tool_explanation.png")));
}

// Image ▸ Adjust ▸ Brightness/Contrast by its key, three times, each press seen: the Display panel shows
// (the inspector on its Display tab), goes with the inspector, and shows again.
TEST_F(InputRoads, BrightnessContrastKeyShowsAndHidesTheDisplayPanelEachTime) {
  open(disc_stack(1, "disc.tif"));
  window().write_inspector_tab(0);
  settle();
  const auto display_shown = [&] { return window().inspector_visible() && window().inspector_tab() == 1; };
  ASSERT_FALSE(display_shown());
  for (const bool expected : {true, false, true}) {
    key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(display_shown(), expected);
    EXPECT_EQ(window().brightness_contrast_visible(), expected);
  }
  // After a click into the canvas, the key still reaches the menu's entry.
  click(item("tool_pan"));
  press_at(5, 5);
  release_at(5, 5);
  key(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_FALSE(display_shown());
}

// The drawing tools of the palette, each chosen by its button and dragged over the canvas from press to
// release: the selection is the tool's shape between the points the presses landed on, in image pixels,
// its outline is drawn, and the status line names it. A click without a drag then clears it.
TEST_F(InputRoads, EveryDrawingToolDrawsItsShapeFromPressToRelease) {
  open(disc_stack(1, "disc.tif"));
  struct Case {
    const char* button;
    ui::Tool tool;
    std::vector<QPointF> path;
    // Checks the selection against the points the path landed on; the status fragment it names.
    std::function<void(const core::RoiShape&, const std::vector<QPointF>&)> check;
    std::function<std::string(const core::RoiShape&)> status;
  };
  const auto box_of = [](const core::RoiShape& shape) -> std::optional<core::SelRect> {
    if (const auto* r = std::get_if<core::RoiShape::Rect>(&shape.value)) return r->rect;
    if (const auto* o = std::get_if<core::RoiShape::Oval>(&shape.value)) return o->rect;
    return std::nullopt;
  };
  // Whole pixels from floor(5.3) to ceil(15.7) across and floor(6.3) to ceil(14.6) down.
  const auto expect_box = [&](const core::RoiShape& shape, const std::vector<QPointF>&) {
    const auto box = box_of(shape);
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->x, 5u);
    EXPECT_EQ(box->y, 6u);
    EXPECT_EQ(box->w, 11u);
    EXPECT_EQ(box->h, 9u);
  };
  const std::vector<QPointF> box_path = {{5.3, 6.3}, {9, 9}, {12, 12}, {15.7, 14.6}};
  // A square from (10.25, 10.25) to (30.25, 30.25), drawn around clockwise.
  const std::vector<QPointF> square_path = {{10.25, 10.25}, {20, 10.25}, {30.25, 10.25}, {30.25, 20},
                                            {30.25, 30.25}, {20, 30.25}, {10.25, 30.25}, {10.25, 20}};
  const std::vector<Case> cases = {
      {"tool_select", ui::Tool::Select, box_path,
       [&](const core::RoiShape& shape, const std::vector<QPointF>& at) {
         ASSERT_TRUE(std::holds_alternative<core::RoiShape::Rect>(shape.value));
         expect_box(shape, at);
         EXPECT_EQ(selected_pixels(), 11 * 9);
       },
       [](const core::RoiShape&) { return std::string(" · Rectangle 11×9 at (5, 6)"); }},
      {"tool_oval", ui::Tool::Oval, box_path,
       [&](const core::RoiShape& shape, const std::vector<QPointF>& at) {
         ASSERT_TRUE(std::holds_alternative<core::RoiShape::Oval>(shape.value));
         expect_box(shape, at);
         // The corners of the box lie outside the oval, its centre inside.
         EXPECT_TRUE(shape.contains(10.5, 10.5, 0));
         EXPECT_FALSE(shape.contains(5.5, 6.5, 0));
       },
       [](const core::RoiShape&) { return std::string(" · Oval 11×9 at (5, 6)"); }},
      {"tool_line",
       ui::Tool::Line,
       {{5.5, 6.5}, {12, 9}, {20, 12}, {25.5, 14.5}},
       [](const core::RoiShape& shape, const std::vector<QPointF>& at) {
         const auto* line = std::get_if<core::RoiShape::Line>(&shape.value);
         ASSERT_NE(line, nullptr);
         EXPECT_NEAR(line->x1, at.front().x(), 1e-4);
         EXPECT_NEAR(line->y1, at.front().y(), 1e-4);
         EXPECT_NEAR(line->x2, at.back().x(), 1e-4);
         EXPECT_NEAR(line->y2, at.back().y(), 1e-4);
       },
       [](const core::RoiShape& shape) {
         const auto& line = std::get<core::RoiShape::Line>(shape.value);
         char text[64];
         std::snprintf(text, sizeof text, " · line %.1f px",
                       std::hypot(line.x2 - line.x1, line.y2 - line.y1));
         return std::string(text);
       }},
      {"tool_freehand", ui::Tool::Freehand, square_path,
       [&](const core::RoiShape& shape, const std::vector<QPointF>& at) {
         const auto* polygon = std::get_if<core::RoiShape::Polygon>(&shape.value);
         ASSERT_NE(polygon, nullptr);
         EXPECT_TRUE(polygon->freehand);
         ASSERT_EQ(polygon->points.size(), at.size());
         for (std::size_t i = 0; i < at.size(); ++i) {
           EXPECT_NEAR(polygon->points[i].x, at[i].x(), 1e-4) << i;
           EXPECT_NEAR(polygon->points[i].y, at[i].y(), 1e-4) << i;
         }
         // The pixels whose centres lie inside the square, 20 × 20.
         EXPECT_EQ(selected_pixels(), 400);
       },
       [](const core::RoiShape&) { return std::string(" · Freehand "); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    choose_tool(c.button, c.tool);
    std::vector<QPointF> at;
    for (const QPointF& p : c.path) at.push_back(landed(p.x(), p.y()));
    drag_along(c.path);
    const auto shape = selection();
    ASSERT_TRUE(shape.has_value()) << "status: " << window().status_message().toStdString();
    c.check(*shape, at);
    EXPECT_TRUE(window().has_selection());
    EXPECT_FALSE(window().selection_outline_path().isEmpty()) << "no outline drawn";
    EXPECT_TRUE(window().status_message().contains(QString::fromStdString(c.status(*shape))))
        << window().status_message().toStdString();
    // A click without a drag leaves no selection.
    click_at(35.5, 35.5);
    EXPECT_FALSE(selection().has_value());
    EXPECT_FALSE(window().has_selection());
  }
}

// The Select tool's other drags: inside the selection it moves, on a corner it reshapes; Ctrl+Z and
// Ctrl+Shift+Z step back and forth through them; with the Tool tab's mode on "Add" a new box joins the old
// one. The Line tool's end moves with a drag on it.
TEST_F(InputRoads, DragsMoveReshapeAndCombineSelections) {
  open(disc_stack(1, "disc.tif"));
  const auto rect = [&]() -> std::optional<core::SelRect> {
    const auto shape = selection();
    const auto* r = shape ? std::get_if<core::RoiShape::Rect>(&shape->value) : nullptr;
    if (!r) return std::nullopt;
    return r->rect;
  };
  choose_tool("tool_select", ui::Tool::Select);
  drag_along({{5.3, 6.3}, {10, 10}, {15.7, 14.6}});
  ASSERT_EQ(rect(), (core::SelRect{5, 6, 11, 9}));
  drag_along({{10.5, 10.5}, {12.5, 12}, {14.5, 13.5}});
  ASSERT_EQ(rect(), (core::SelRect{9, 9, 11, 9})) << "moved by (4, 3)";
  drag_along({{9, 9}, {6, 6}, {3, 4}});
  ASSERT_EQ(rect(), (core::SelRect{3, 4, 17, 14})) << "the top-left corner dragged, the bottom-right kept";
  key(Qt::Key_Z, Qt::ControlModifier);
  EXPECT_EQ(rect(), (core::SelRect{9, 9, 11, 9})) << "undone";
  key(Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(rect(), (core::SelRect{3, 4, 17, 14})) << "redone";

  // The mode, chosen in the Tool tab's list.
  QQuickItem* combo = item("selection_mode_combo");
  ASSERT_TRUE(combo);
  click(combo);
  QObject* popup = combo->property("popup").value<QObject*>();
  ASSERT_TRUE(popup);
  ASSERT_TRUE(wait_for([&] { return popup->property("opened").toBool(); }, 5000));
  QQuickItem* add = shown_item(popup->property("contentItem").value<QQuickItem*>(), [](QQuickItem* i) {
    return i->property("text").toString() == QStringLiteral("Add");
  });
  ASSERT_TRUE(add);
  click(add);
  ASSERT_EQ(window().selection_mode(), 1);
  drag_along({{25.3, 25.3}, {30, 30}, {35.7, 35.7}});
  const auto combined = selection();
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(selected_pixels(), 17 * 14 + 11 * 11) << "both boxes";
  EXPECT_TRUE(window().status_message().contains(QStringLiteral("Combined selection")))
      << window().status_message().toStdString();

  choose_tool("tool_line", ui::Tool::Line);
  // A click beside the selection clears it; a press inside it would move it.
  click_at(38.5, 1.5);
  ASSERT_FALSE(selection().has_value());
  drag_along({{5.5, 6.5}, {15, 10}, {25.5, 14.5}});
  const QPointF start = landed(5.5, 6.5), end = landed(30.5, 30.5);
  drag_along({{25.5, 14.5}, {28, 20}, {30.5, 30.5}});
  const auto shape = selection();
  const auto* line = shape ? std::get_if<core::RoiShape::Line>(&shape->value) : nullptr;
  ASSERT_NE(line, nullptr);
  EXPECT_NEAR(line->x1, start.x(), 1e-4);
  EXPECT_NEAR(line->y1, start.y(), 1e-4);
  EXPECT_NEAR(line->x2, end.x(), 1e-4);
  EXPECT_NEAR(line->y2, end.y(), 1e-4);
}

// Shift with the rectangle and oval tools, as their hints say: a drag draws a square or a circle, a
// Shift drag on a corner keeps the proportions; the view does not move.
TEST_F(InputRoads, ShiftMakesSquaresAndCirclesAndKeepsProportions) {
  open(disc_stack(1, "disc.tif"));
  const float pan_x = window().pan_x(), pan_y = window().pan_y();
  const auto box = [&]() -> std::optional<core::SelRect> {
    const auto shape = selection();
    if (!shape) return std::nullopt;
    if (const auto* r = std::get_if<core::RoiShape::Rect>(&shape->value)) return r->rect;
    if (const auto* o = std::get_if<core::RoiShape::Oval>(&shape->value)) return o->rect;
    return std::nullopt;
  };
  for (const auto& [button, tool] :
       {std::pair{"tool_select", ui::Tool::Select}, std::pair{"tool_oval", ui::Tool::Oval}}) {
    SCOPED_TRACE(button);
    choose_tool(button, tool);
    click_at(38.5, 1.5);
    ASSERT_FALSE(selection().has_value());
    // The side is the larger of the two distances, 10 across.
    drag_along({{10.5, 10.5}, {15, 13}, {20.5, 15.5}}, Qt::LeftButton, Qt::ShiftModifier);
    ASSERT_EQ(box(), (core::SelRect{10, 10, 11, 11}))
        << "status: " << window().status_message().toStdString();
    EXPECT_EQ(selection()->value.index(), tool == ui::Tool::Select ? 0u : 1u);
    // The bottom-right corner dragged to (30, 25) with Shift: the width 20 sets the height too.
    drag_along({{21, 21}, {25, 23}, {30, 25}}, Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(box(), (core::SelRect{10, 10, 20, 20}));
    EXPECT_EQ(window().pan_x(), pan_x) << "Shift panned";
    EXPECT_EQ(window().pan_y(), pan_y);
  }
}

// The Polygon tool: clicks set the vertices, the outline being drawn follows the pointer between them, and
// each of the three ways to finish (a double click, Return, a click on the first vertex) makes the polygon
// the selection.
TEST_F(InputRoads, ThePolygonToolDrawsAnOutlineAndEachRoadFinishesIt) {
  open(disc_stack(1, "disc.tif"));
  choose_tool("tool_polygon", ui::Tool::Polygon);
  const std::vector<QPointF> vertices = {{8.25, 8.25}, {30.25, 8.25}, {30.25, 28.25}, {12.25, 30.25}};
  const auto segments = [&] { return window().floating_region_path().count(QLatin1Char('L')); };
  const std::vector<std::pair<std::string, std::function<void()>>> finishes = {
      {"double click",
       [&] {
         QTest::mouseDClick(window().window(), Qt::LeftButton, {},
                            canvas_point(vertices[3].x(), vertices[3].y()));
         settle();
       }},
      {"Return",
       [&] {
         click_at(vertices[3].x(), vertices[3].y());
         key(Qt::Key_Return);
       }},
      {"click on the first vertex",
       [&] {
         click_at(vertices[3].x(), vertices[3].y());
         click_at(vertices[0].x() + 0.05, vertices[0].y() + 0.05);
       }},
  };
  for (const auto& [road, finish] : finishes) {
    SCOPED_TRACE(road);
    std::vector<QPointF> at;
    for (const QPointF& p : vertices) at.push_back(landed(p.x(), p.y()));
    click_at(vertices[0].x(), vertices[0].y());
    click_at(vertices[1].x(), vertices[1].y());
    EXPECT_FALSE(selection().has_value()) << "the outline is not yet a selection";
    ASSERT_EQ(segments(), 1) << window().floating_region_path().toStdString();
    // Hovering draws the outline on to the pointer.
    QTest::mouseMove(window().window(), canvas_point(20, 20));
    ASSERT_TRUE(wait_for([&] { return segments() == 2; }, 5000))
        << "no rubber band: " << window().floating_region_path().toStdString();
    const QString band = window().floating_region_path();
    QTest::mouseMove(window().window(), canvas_point(24, 22));
    EXPECT_TRUE(wait_for([&] { return window().floating_region_path() != band; }, 5000))
        << "the rubber band does not follow the pointer";
    click_at(vertices[2].x(), vertices[2].y());
    finish();
    const auto shape = selection();
    ASSERT_TRUE(shape.has_value()) << "status: " << window().status_message().toStdString();
    const auto* polygon = std::get_if<core::RoiShape::Polygon>(&shape->value);
    ASSERT_NE(polygon, nullptr);
    EXPECT_FALSE(polygon->freehand);
    ASSERT_EQ(polygon->points.size(), at.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_NEAR(polygon->points[i].x, at[i].x(), 1e-4) << i;
      EXPECT_NEAR(polygon->points[i].y, at[i].y(), 1e-4) << i;
    }
    EXPECT_TRUE(window().floating_region_path().isEmpty()) << "the outline being drawn is gone";
    EXPECT_FALSE(window().selection_outline_path().isEmpty());
    EXPECT_TRUE(window().status_message().contains(QStringLiteral(" · Polygon ")))
        << window().status_message().toStdString();
    // The next road starts from no selection.
    choose_tool("tool_select", ui::Tool::Select);
    click_at(35.5, 35.5);
    ASSERT_FALSE(selection().has_value());
    choose_tool("tool_polygon", ui::Tool::Polygon);
  }
}

// The Point tool: a click marks a point, a Shift click adds one (rather than panning), a plain click starts
// over; the status line counts them.
TEST_F(InputRoads, ThePointToolMarksAndAddsPoints) {
  open(disc_stack(1, "disc.tif"));
  choose_tool("tool_point", ui::Tool::Point);
  const auto points = [&]() -> std::vector<core::RoiPoint> {
    const auto shape = selection();
    const auto* marked = shape ? std::get_if<core::RoiShape::Points>(&shape->value) : nullptr;
    return marked ? marked->points : std::vector<core::RoiPoint>{};
  };
  const float pan_x = window().pan_x(), pan_y = window().pan_y();
  const QPointF first = landed(10.5, 12.5), second = landed(22.5, 30.5), third = landed(5.5, 5.5);
  click_at(10.5, 12.5);
  ASSERT_EQ(points().size(), 1u);
  EXPECT_NEAR(points()[0].x, first.x(), 1e-4);
  EXPECT_NEAR(points()[0].y, first.y(), 1e-4);
  EXPECT_TRUE(window().status_message().contains(QStringLiteral(" · 1 point(s)")));
  click_at(22.5, 30.5, Qt::LeftButton, Qt::ShiftModifier);
  ASSERT_EQ(points().size(), 2u);
  EXPECT_NEAR(points()[1].x, second.x(), 1e-4);
  EXPECT_NEAR(points()[1].y, second.y(), 1e-4);
  EXPECT_TRUE(window().status_message().contains(QStringLiteral(" · 2 point(s)")));
  EXPECT_EQ(window().pan_x(), pan_x) << "Shift with the Point tool panned";
  EXPECT_EQ(window().pan_y(), pan_y);
  click_at(5.5, 5.5);
  ASSERT_EQ(points().size(), 1u);
  EXPECT_NEAR(points()[0].x, third.x(), 1e-4);
  EXPECT_NEAR(points()[0].y, third.y(), 1e-4);
}

// The roads that pan the view: a drag with the Pan tool, a Shift drag with the Freehand tool, a drag with
// Space held just after the Line tool was chosen, and a middle-button drag with the Oval tool. Each moves
// the image by the pointer's travel and leaves the selection as it was.
TEST_F(InputRoads, PanDragsMoveTheViewAndLeaveTheSelection) {
  open(disc_stack(1, "disc.tif"));
  choose_tool("tool_select", ui::Tool::Select);
  drag_along({{2.5, 2.5}, {5, 5}, {8.5, 8.5}});
  const auto before = selection();
  ASSERT_TRUE(before.has_value());
  struct Road {
    const char* name;
    const char* button;
    ui::Tool tool;
    Qt::MouseButton mouse;
    Qt::KeyboardModifiers modifiers;
    bool space;
  };
  const std::vector<Road> roads = {
      {"Pan tool", "tool_pan", ui::Tool::Pan, Qt::LeftButton, {}, false},
      {"Shift with Freehand", "tool_freehand", ui::Tool::Freehand, Qt::LeftButton, Qt::ShiftModifier, false},
      // Space right after the Line tool's button was clicked: the click left the keys with the image.
      {"Space with Line", "tool_line", ui::Tool::Line, Qt::LeftButton, {}, true},
      {"middle button with Oval", "tool_oval", ui::Tool::Oval, Qt::MiddleButton, {}, false},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    if (window().current_tool() != int(road.tool)) choose_tool(road.button, road.tool);
    const float pan_x = window().pan_x(), pan_y = window().pan_y();
    const QPoint start = canvas_point(20, 20);
    if (road.space) QTest::keyPress(window().window(), Qt::Key_Space);
    QTest::mousePress(window().window(), road.mouse, road.modifiers, start);
    settle();
    for (const QPoint step : {QPoint(10, 5), QPoint(20, 12), QPoint(30, 20)}) {
      QTest::mouseMove(window().window(), start + step);
      settle();
    }
    QTest::mouseRelease(window().window(), road.mouse, road.modifiers, start + QPoint(30, 20));
    settle();
    if (road.space) QTest::keyRelease(window().window(), Qt::Key_Space);
    settle();
    EXPECT_FLOAT_EQ(window().pan_x(), pan_x + 30);
    EXPECT_FLOAT_EQ(window().pan_y(), pan_y + 20);
    EXPECT_TRUE(selection() == before) << "the drag changed the selection";
    // The image moved with the pointer: the point pressed is under the release.
    const QPointF under = image_at(start + QPoint(30, 20));
    EXPECT_NEAR(under.x(), landed(20, 20).x(), 1e-3);
  }
}

// The Zoom tool: a click zooms in one step about the clicked point (the image point under the pointer stays
// there), a right click and an Alt click zoom out; none of them touches the selection. Fit image then shows
// the whole image centred again.
TEST_F(InputRoads, TheZoomToolZoomsAboutTheClickAndFitImageFitsAgain) {
  open(disc_stack(1, "disc.tif"));
  choose_tool("tool_select", ui::Tool::Select);
  drag_along({{2.5, 2.5}, {5, 5}, {8.5, 8.5}});
  const auto before = selection();
  ASSERT_TRUE(before.has_value());
  const float fitted = window().canvas_zoom();
  choose_tool("tool_zoom", ui::Tool::Zoom);
  struct Step {
    const char* name;
    Qt::MouseButton button;
    Qt::KeyboardModifiers modifiers;
    bool in;
  };
  const std::vector<Step> steps = {{"click", Qt::LeftButton, {}, true},
                                   {"another click", Qt::LeftButton, {}, true},
                                   {"right click", Qt::RightButton, {}, false},
                                   {"a third click", Qt::LeftButton, {}, true},
                                   {"Alt click", Qt::LeftButton, Qt::AltModifier, false}};
  const QPoint at = canvas_point(12.5, 14.5);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const float zoom = window().canvas_zoom();
    const QPointF under = image_at(at);
    QTest::mouseClick(window().window(), step.button, step.modifiers, at);
    settle();
    if (step.in)
      EXPECT_GT(window().canvas_zoom(), zoom * 1.01f);
    else
      EXPECT_LT(window().canvas_zoom(), zoom / 1.01f);
    const QPointF now = image_at(at);
    EXPECT_NEAR(now.x(), under.x(), 1e-3);
    EXPECT_NEAR(now.y(), under.y(), 1e-3);
    EXPECT_TRUE(selection() == before) << "the Zoom tool changed the selection";
  }
  ASSERT_GT(window().canvas_zoom(), fitted * 1.01f);
  click(item("tool_fit_image"));
  EXPECT_FLOAT_EQ(window().canvas_zoom(), fitted);
  EXPECT_EQ(window().current_tool(), int(ui::Tool::Zoom)) << "Fit image is no tool";
  // The image's centre at the centre of the canvas the docked inspector leaves free.
  QQuickItem* area = item("canvas_pointer_area");
  ASSERT_TRUE(area);
  const QPointF middle =
      area->mapToScene(QPointF(window().viewport_width() / 2, window().viewport_height() / 2));
  const QPointF centre = image_at(middle.toPoint());
  EXPECT_NEAR(centre.x(), 20, 1.0 / fitted + 1e-3);
  EXPECT_NEAR(centre.y(), 20, 1.0 / fitted + 1e-3);
}

// An image of rectangular pixels is shown again as it was left, fitted: back on its tab from an image of
// another pixel shape, and back in XY from its 3-D view. Both roads give the canvas that image's pixel
// shape before its view comes back, and the change must not stand in for the view kept for it.
TEST_F(InputRoads, AnImageOfRectangularPixelsComesBackAtItsOwnZoom) {
  core::ImageDocument tall = disc_stack(3, "tall pixels.tif");
  tall.calibration = core::Calibration{"µm", 0.5, 1.0, 2.0};
  open(std::move(tall));
  const float tall_fit = window().canvas_zoom();
  ASSERT_FLOAT_EQ(window().alternate_view_zoom(), 2.0f);
  open(testing::gray8_stack(400, 300, std::vector<std::uint8_t>(400 * 300, 90), 2, "large.tif"));
  const float large_fit = window().canvas_zoom();
  ASSERT_GT(tall_fit, large_fit * 2) << "the two images fit at different zooms";
  std::vector<QQuickItem*> tabs;
  find_all(window().window()->contentItem(), QStringLiteral("tab_mouse_area"), tabs);
  ASSERT_EQ(tabs.size(), 2u);
  click(tabs[0]);
  ASSERT_EQ(window().active_tab(), 0);
  EXPECT_FLOAT_EQ(window().canvas_zoom(), tall_fit) << "back on the tab";
  click(tabs[1]);
  ASSERT_EQ(window().active_tab(), 1);
  EXPECT_FLOAT_EQ(window().canvas_zoom(), large_fit) << "back on the other tab";
  click(tabs[0]);

  click_menu_path({"Image", "View", "MIP"});
  ASSERT_TRUE(wait_for([&] { return window().volume_view_shown(); }));
  click_menu_path({"Image", "View", "XY"});
  ASSERT_TRUE(wait_for([&] { return !window().volume_view_shown() && window().image_width() == 40; }));
  EXPECT_FLOAT_EQ(window().alternate_view_zoom(), 2.0f);
  EXPECT_FLOAT_EQ(window().canvas_zoom(), tall_fit) << "back in XY";
}

// Show Info opens the Image Info dialog on the active image; the tool stays.
TEST_F(InputRoads, ShowInfoOpensTheImageInfoOfTheActiveImage) {
  open(disc_stack(1, "first.tif"));
  open(disc_stack(3, "second.tif"));
  choose_tool("tool_line", ui::Tool::Line);
  click(item("tool_show_info"));
  ASSERT_TRUE(wait_for([&] { return window().image_info_visible(); }, 5000));
  EXPECT_TRUE(window().image_info_text().contains(QStringLiteral("Title: second.tif")))
      << window().image_info_text().toStdString();
  EXPECT_TRUE(window().image_info_text().contains(QStringLiteral("Slices: 3")));
  EXPECT_EQ(window().current_tool(), int(ui::Tool::Line));
}

// The shown menu-bar title or menu row whose text is `text`, or null.
QQuickItem* shown_menu_row(QQuickItem* from, const QString& text) {
  if (!from || !from->isVisible()) return nullptr;
  if ((from->inherits("QQuickMenuBarItem") || from->inherits("QQuickMenuItem")) &&
      from->property("text").toString() == text)
    return from;
  for (QQuickItem* child : from->childItems())
    if (QQuickItem* found = shown_menu_row(child, text)) return found;
  return nullptr;
}

// How strongly the title of `row` stands out on the window's picture `shot`: the largest grey-level
// difference between a pixel of the title's left part and the row's background at its left edge.
int title_ink(const QImage& shot, QQuickItem* row) {
  const QPointF origin = row->mapToScene(QPointF(0, 0));
  const qreal dpr = shot.devicePixelRatio();
  const int x0 = int(origin.x() * dpr), y0 = int(origin.y() * dpr);
  const int w = int(row->width() * 0.6 * dpr), h = int(row->height() * dpr);
  const int background = qGray(shot.pixel(x0 + 1, y0 + h / 2));
  int ink = 0;
  for (int y = y0 + 1; y < y0 + h - 1; ++y)
    for (int x = x0 + 1; x < x0 + w; ++x) ink = std::max(ink, std::abs(qGray(shot.pixel(x, y)) - background));
  return ink;
}

// While the orthogonal views or the panel's single plane are shown, the Image menu's rows Type, Color,
// Stacks, Hyperstacks and Transform are drawn as faint as its disabled entry "Scale…", not as its enabled
// "Properties…", and a click on them opens nothing; the bar's Process and Analyze titles are as faint and
// a click opens neither. Back in XY the rows look and open as enabled ones.
TEST_F(InputRoads, DisabledMenusLookDisabledAndOpenNothing) {
  open(disc_stack(5, "deep.tif"));
  QQuickItem* content = window().window()->contentItem();
  const auto menu_object = [&](const char* id) -> QObject* {
    QQuickItem* body = content->childItems().value(0);
    return body ? body->findChild<QObject*>(QStringLiteral("menu ") + QLatin1String(id)) : nullptr;
  };
  const auto opened = [&](const char* id) {
    QObject* menu = menu_object(id);
    return menu && menu->property("opened").toBool();
  };
  const auto open_image_menu = [&] {
    ASSERT_TRUE(click_menu_text(QStringLiteral("Image")));
    ASSERT_TRUE(wait_for([&] { return opened("image") && shown_menu_row(content, QStringLiteral("Type")); }));
    settle();
  };
  const struct {
    const char* title;
    const char* id;
  } rows[] = {{"Type", "image.type"},
              {"Color", "image.color"},
              {"Stacks", "image.stacks"},
              {"Hyperstacks", "image.hyperstacks"},
              {"Transform", "image.transform"}};
  const std::vector<std::pair<std::string, std::function<void()>>> views = {
      {"orthogonal views", [&] { choose_menu("image.view.orthogonal"); }},
      {"single plane",
       [&] {
         key(Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
         type("plane view");
         key(Qt::Key_Return);
       }},
  };
  for (const auto& [view, enter] : views) {
    enter();
    ASSERT_TRUE(wait_for([&] { return window().plane_viewer_active(); }, 5000)) << view;
    open_image_menu();
    const QImage shot = grab();
    const int enabled_ink = title_ink(shot, shown_menu_row(content, QStringLiteral("Properties…")));
    const int disabled_ink = title_ink(shot, shown_menu_row(content, QStringLiteral("Scale…")));
    ASSERT_GT(enabled_ink, disabled_ink + 40) << view;
    for (const auto& row : rows) {
      QQuickItem* item = shown_menu_row(content, QString::fromLatin1(row.title));
      ASSERT_NE(item, nullptr) << view << " " << row.title;
      EXPECT_FALSE(item->isEnabled()) << view << " " << row.title;
      const int ink = title_ink(shot, item);
      EXPECT_LT(std::abs(ink - disabled_ink), 25)
          << view << " " << row.title << ": ink " << ink << ", disabled " << disabled_ink << ", enabled "
          << enabled_ink;
      click(item);
      EXPECT_FALSE(opened(row.id)) << view << " " << row.title;
    }
    key(Qt::Key_Escape);
    ASSERT_TRUE(wait_for([&] { return !opened("image"); }, 5000)) << view;
    const QImage bar = grab();
    const int image_ink = title_ink(bar, shown_menu_row(content, QStringLiteral("Image")));
    for (const char* title : {"Process", "Analyze"}) {
      QQuickItem* item = shown_menu_row(content, QString::fromLatin1(title));
      ASSERT_NE(item, nullptr) << title;
      EXPECT_LT(title_ink(bar, item), image_ink - 40) << view << " " << title;
      click(item);
      EXPECT_FALSE(opened(title[0] == 'P' ? "process" : "analyze")) << view << " " << title;
      if (opened("process") || opened("analyze")) key(Qt::Key_Escape);
    }
    // The bar's arrow keys still step onto the disabled menu's title: the menu does not stay open (it
    // could not be closed by a key), and the bar opens the next menu clicked.
    open_image_menu();
    key(Qt::Key_Right);
    EXPECT_TRUE(wait_for([&] { return !opened("image") && !opened("process"); }, 5000)) << view;
    open_image_menu();
    key(Qt::Key_Escape);
    ASSERT_TRUE(wait_for([&] { return !opened("image"); }, 5000)) << view;
    window().set_view_mode(0);
    ASSERT_TRUE(wait_for([&] { return !window().plane_viewer_active(); }, 5000)) << view;
    settle();
  }

  // In XY the same rows are drawn and open as enabled ones.
  open_image_menu();
  const QImage shot = grab();
  const int enabled_ink = title_ink(shot, shown_menu_row(content, QStringLiteral("Properties…")));
  for (const auto& row : rows) {
    QQuickItem* item = shown_menu_row(content, QString::fromLatin1(row.title));
    ASSERT_NE(item, nullptr) << row.title;
    EXPECT_TRUE(item->isEnabled()) << row.title;
    EXPECT_LT(std::abs(title_ink(shot, item) - enabled_ink), 25) << row.title;
  }
  click(shown_menu_row(content, QStringLiteral("Type")));
  EXPECT_TRUE(wait_for([&] { return opened("image.type"); }, 5000));
  key(Qt::Key_Escape);
  key(Qt::Key_Escape);
}

// An OME-Zarr store `name` in `folder`: one uncompressed 8-bit array of width × height × depth whose
// sample (x, y, z) is `sample`(x, y, z).
std::filesystem::path ome_zarr_8bit(const std::filesystem::path& folder, const std::string& name, int width,
                                    int height, int depth, const std::function<int(int, int, int)>& sample) {
  namespace fs = std::filesystem;
  const fs::path store = folder / name;
  fs::create_directories(store / "0");
  const auto write = [](const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  };
  write(store / ".zgroup", R"({"zarr_format": 2})");
  write(
      store / ".zattrs",
      R"({"multiscales": [{"version": "0.4", "axes": [{"name": "z", "type": "space"}, )"
      R"({"name": "y", "type": "space"}, {"name": "x", "type": "space"}], )"
      R"("datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1, 1]}]}]}]})");
  write(store / "0" / ".zarray",
        fmt::format(R"({{"zarr_format": 2, "shape": [{}, {}, {}], "chunks": [{}, {}, {}], "dtype": "|u1", )"
                    R"("compressor": null, "fill_value": 0, "order": "C", "filters": null}})",
                    depth, height, width, depth, height, width));
  std::string samples;
  for (int z = 0; z < depth; ++z)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) samples.push_back(char(sample(x, y, z)));
  write(store / "0" / "0.0.0", samples);
  return store;
}

// The XZ plane of an OME-Zarr store of 23 × 3 × 5, each column and slice of its own grey, shown at
// fractional zooms and pans: every screen pixel whose centre lies on the image shows exactly the sample
// under that centre, up to the outermost pixels (a pixel the image covers only in part was blended with
// the background below it, a light or dark line along the edge).
TEST_F(InputRoads, TheReslicedPlaneShowsEverySampleWholeUpToItsEdges) {
  const int width = 23, depth = 5;
  const auto sample = [](int x, int, int z) { return 20 + 7 * x + 9 * z; };
  auto opened = ij::io::open_path(ome_zarr_8bit(home_, "columns.ome.zarr", width, 3, depth, sample));
  ASSERT_TRUE(opened) << opened.error().text();
  open(std::move(*opened));
  choose_menu("image.view.xz");
  ASSERT_TRUE(
      wait_for([&] { return window().plane_view_live() && !window().secondary_frame_image().isNull(); }));
  QQuickItem* area = item("canvas_pointer_area");
  ASSERT_NE(area, nullptr);
  struct View {
    float zoom, pan_x, pan_y;
  };
  for (const View& view : {View{7.7f, -40.6f, 0.45f}, View{11.3f, 20.3f, -3.35f}, View{7.28f, 0, 0}}) {
    window().set_canvas_zoom(view.zoom);
    window().set_pan_x(view.pan_x);
    window().set_pan_y(view.pan_y);
    settle();
    const QPointF corner = area->mapToScene(QPointF(0, 0));
    if (view.pan_x == 0) {
      // Both edges four tenths into a screen pixel: the far ones then lie past the centre of theirs.
      const double x = corner.x() + window().pan_x() + window().canvas_x();
      const double y = corner.y() + window().pan_y() + window().canvas_y();
      window().set_pan_x(window().pan_x() + float(std::floor(x) + 0.4 - x));
      window().set_pan_y(window().pan_y() + float(std::floor(y) + 0.4 - y));
      settle();
    }
    ASSERT_TRUE(wait_for([&] { return window().plane_view_live(); }));
    settle();
    const QImage shot = grab();
    const double zoom = window().canvas_zoom(), rows = zoom * window().alternate_view_zoom();
    const double left = corner.x() + window().pan_x() + window().canvas_x();
    const double top = corner.y() + window().pan_y() + window().canvas_y();
    int wrong = 0, seen = 0;
    for (int sy = int(corner.y()); sy < int(corner.y() + window().viewport_height()); ++sy)
      for (int sx = int(corner.x()); sx < int(corner.x() + window().viewport_width()); ++sx) {
        const double x = (sx + 0.5 - left) / zoom, z = (sy + 0.5 - top) / rows;
        if (x < 0 || z < 0 || x >= width || z >= depth) continue;
        // A centre on a boundary between two samples may show either.
        const double fx = x - std::floor(x), fz = z - std::floor(z);
        if (std::min(fx, 1 - fx) * zoom < 0.01 || std::min(fz, 1 - fz) * rows < 0.01) continue;
        ++seen;
        const int shown = qGray(shot.pixel(sx, sy)), wanted = sample(int(x), 0, int(z));
        if (shown != wanted && wrong++ < 5)
          ADD_FAILURE() << "zoom " << view.zoom << ": screen (" << sx << ", " << sy << ") shows " << shown
                        << " where sample (" << int(x) << ", " << int(z) << ") is " << wanted;
      }
    EXPECT_GT(seen, 1000) << view.zoom;
    EXPECT_EQ(wrong, 0) << view.zoom;
  }
}

// The pointer over the same XZ plane at a fractional zoom and pan: over every screen column near a
// boundary between two samples, the outermost ones included, the read-out names the sample drawn under
// the pointer (the pixel's centre, not its corner), and beside the image it is empty.
TEST_F(InputRoads, TheReadOutOfAReslicedPlaneNamesTheSampleDrawnUnderThePointer) {
  const int width = 23, depth = 5;
  const auto sample = [](int x, int, int z) { return 20 + 7 * x + 9 * z; };
  auto opened = ij::io::open_path(ome_zarr_8bit(home_, "columns.ome.zarr", width, 3, depth, sample));
  ASSERT_TRUE(opened) << opened.error().text();
  open(std::move(*opened));
  choose_menu("image.view.xz");
  window().set_canvas_zoom(7.7f);
  window().set_pan_x(-40.6f);
  window().set_pan_y(0.45f);
  settle();
  ASSERT_TRUE(
      wait_for([&] { return window().plane_view_live() && !window().secondary_frame_image().isNull(); }));
  settle();
  QQuickItem* area = item("canvas_pointer_area");
  ASSERT_NE(area, nullptr);
  const QPointF corner = area->mapToScene(QPointF(0, 0));
  // The image's left edge three tenths into a screen pixel, which shows its first column.
  const double placed = corner.x() + window().pan_x() + window().canvas_x();
  window().set_pan_x(window().pan_x() + float(std::floor(placed) + 0.3 - placed));
  settle();
  const QImage shot = grab();
  const double zoom = window().canvas_zoom(), rows = zoom * window().alternate_view_zoom();
  const double left = corner.x() + window().pan_x() + window().canvas_x();
  const int sy = int(corner.y() + window().pan_y() + window().canvas_y() + 2.5 * rows);
  const auto read_value = [&](int sx) {
    QTest::mouseMove(window().window(), QPoint(sx, sy));
    QCoreApplication::processEvents();
    const QString text = window().pointer_readout();
    const int at = text.indexOf(QStringLiteral("value="));
    return at < 0 ? -1 : text.mid(at + 6).toInt();
  };
  for (int k = 0; k <= width; ++k) {
    const int edge = int(std::floor(left + k * zoom));
    for (int sx = edge - 1; sx <= edge + 1; ++sx) {
      const double x = (sx + 0.5 - left) / zoom;
      if (std::abs(x - std::round(x)) * zoom < 0.01) continue;  // on a boundary: either sample
      const int wanted = x < 0 || x >= width ? -1 : qGray(shot.pixel(sx, sy));
      EXPECT_EQ(read_value(sx), wanted) << "screen column " << sx << ", image x " << x;
    }
  }
}

// The same plane in the XZ pane of the orthogonal views, at window widths that give the pane a
// fractional size: each screen pixel whose centre lies on the plane shows the sample under it, the last
// row and column included (the pane's light colour showed through a line along the far edge), and the
// pointer's read-out names the sample drawn under it.
TEST_F(InputRoads, TheOrthogonalXzPaneShowsAndReadsEverySampleUpToItsEdges) {
  const int width = 23, depth = 5;
  const auto sample = [](int x, int, int z) { return 20 + 7 * x + 9 * z; };
  auto opened = ij::io::open_path(ome_zarr_8bit(home_, "columns.ome.zarr", width, 3, depth, sample));
  ASSERT_TRUE(opened) << opened.error().text();
  open(std::move(*opened));
  choose_menu("image.view.orthogonal");
  for (const int window_width : {1100, 1013}) {
    window().window()->resize(window_width, 760);
    settle();
    ASSERT_TRUE(
        wait_for([&] { return window().plane_view_live() && !window().plane_overlay_xz().isNull(); }));
    settle();
    QQuickItem* content = ui::testing::find_in(item("xz_pane"), QStringLiteral("pane_content"));
    ASSERT_NE(content, nullptr);
    const QImage shot = grab();
    const QRectF plane(content->mapToScene(QPointF(0, 0)),
                       content->mapToScene(QPointF(content->width(), content->height())));
    const double column = plane.width() / width, row = plane.height() / depth;
    // The sample under the centre of screen pixel (sx, sy), or nothing beside the plane or on a boundary.
    const auto under = [&](int sx, int sy) -> std::optional<std::pair<int, int>> {
      const double x = (sx + 0.5 - plane.left()) / column, z = (sy + 0.5 - plane.top()) / row;
      if (x < 0 || z < 0 || x >= width || z >= depth) return std::nullopt;
      if (std::abs(x - std::round(x)) * column < 0.01 || std::abs(z - std::round(z)) * row < 0.01)
        return std::nullopt;
      return std::pair{int(x), int(z)};
    };
    const auto crosshair = [&](int sx, int sy) {
      const QColor c = shot.pixelColor(sx, sy);
      return c.red() != c.green() || c.green() != c.blue();
    };
    int wrong = 0;
    for (int sy = int(plane.top()) - 1; sy <= int(plane.bottom()) + 1; ++sy)
      for (int sx = int(plane.left()) - 1; sx <= int(plane.right()) + 1; ++sx) {
        const auto at = under(sx, sy);
        if (!at || crosshair(sx, sy)) continue;
        const int shown = qGray(shot.pixel(sx, sy)), wanted = sample(at->first, 0, at->second);
        if (shown != wanted && wrong++ < 5)
          ADD_FAILURE() << window_width << ": screen (" << sx << ", " << sy << ") shows " << shown
                        << " where sample (" << at->first << ", " << at->second << ") is " << wanted;
      }
    EXPECT_EQ(wrong, 0) << window_width;

    // The read-out along a row: at every boundary between two columns and at both edges.
    const int sy = int(plane.top() + 2.5 * row);
    for (int k = 0; k <= width; ++k) {
      const int edge = int(std::floor(plane.left() + k * column));
      for (int sx = edge - 1; sx <= edge + 1; ++sx) {
        const auto at = under(sx, sy);
        if (crosshair(sx, sy) || (!at && sx >= plane.left() && sx < plane.right())) continue;
        QTest::mouseMove(window().window(), QPoint(sx, sy));
        QCoreApplication::processEvents();
        const QString text = window().pointer_readout();
        const int value = text.indexOf(QStringLiteral("value="));
        EXPECT_EQ(value < 0 ? -1 : text.mid(value + 6).toInt(), at ? qGray(shot.pixel(sx, sy)) : -1)
            << window_width << ": screen column " << sx << ", '" << text.toStdString() << "'";
      }
    }
  }
}

// The menu bar's keys pressed while a detached panel's window or the About window has the keyboard act on
// the active image, as from the main window; a dialog they open comes to the front with the main window. A
// field in the panel keeps the keys it edits with: Ctrl+A there selects its text, not the image.
TEST_F(InputRoads, TheMenuKeysWorkFromTheDetachedPanels) {
  open(disc_stack(1, "disc.tif"));
  key(Qt::Key_M, Qt::ControlModifier);
  ASSERT_TRUE(window().results_visible());
  click(item("results_pop_out"));
  click(item("inspector_tab_1"));
  click(item("inspector_pop_out_button"));
  ASSERT_TRUE(window().inspector_detached() && window().results_detached());
  ASSERT_TRUE(choose_from_menu(QStringLiteral("help.about")));
  const auto panel_window = [&](const char* title) -> QQuickWindow* {
    for (QWindow* shown : QGuiApplication::topLevelWindows())
      if (auto* quick = qobject_cast<QQuickWindow*>(shown);
          quick && quick != window().window() && quick->isVisible() && quick->title().contains(title))
        return quick;
    return nullptr;
  };
  QQuickWindow* inspector = panel_window("Inspector");
  QQuickWindow* results = panel_window("Results");
  QQuickWindow* about = panel_window("About");
  ASSERT_TRUE(inspector && results && about);
  const auto result_rows = [&] { return context().state->lock()->result_table_rows.size(); };

  struct PanelKey {
    const char* name;
    QQuickWindow* from;
    int key;
    Qt::KeyboardModifiers modifiers;
    std::function<bool()> done;
    bool dialog;  // the key opens a dialog in the main window, closed here with Escape
  };
  const PanelKey cases[] = {
      {"Select All", inspector, Qt::Key_A, Qt::ControlModifier, [&] { return selection().has_value(); },
       false},
      {"Select None", results, Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier,
       [&] { return !selection().has_value(); }, false},
      {"Measure", results, Qt::Key_M, Qt::ControlModifier, [&] { return result_rows() == 2; }, false},
      {"Measure from About", about, Qt::Key_M, Qt::ControlModifier, [&] { return result_rows() == 3; },
       false},
      {"New Image", inspector, Qt::Key_N, Qt::ControlModifier,
       [&] { return window().param_dialog_visible(); }, true},
      {"Open", results, Qt::Key_O, Qt::ControlModifier, [&] { return window().open_panel_visible(); }, true},
      {"Find Command", inspector, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier,
       [&] { return window().command_palette_visible(); }, true},
  };
  for (const PanelKey& c : cases) {
    SCOPED_TRACE(c.name);
    c.from->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(c.from));
    QTest::keyClick(c.from, Qt::Key(c.key), c.modifiers);
    settle();
    EXPECT_TRUE(wait_for(c.done, 5000));
    if (!c.dialog) {
      EXPECT_EQ(QGuiApplication::focusWindow(), c.from) << "the panel lost the keyboard";
      continue;
    }
    EXPECT_TRUE(wait_for([&] { return QGuiApplication::focusWindow() == window().window(); }, 5000))
        << "the dialog stayed behind the panel";
    window().window()->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window().window()));
    key(Qt::Key_Escape);
    EXPECT_TRUE(wait_for([&] { return !window().modal_open(); }, 5000));
  }

  QQuickItem* field = ui::testing::find_in(inspector->contentItem(), QStringLiteral("range_field"));
  ASSERT_NE(field, nullptr);
  inspector->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(inspector));
  QTest::mouseClick(inspector, Qt::LeftButton, {}, centre_of(field));
  settle();
  ASSERT_TRUE(field->hasActiveFocus());
  QTest::keyClick(inspector, Qt::Key_A, Qt::ControlModifier);
  settle();
  EXPECT_FALSE(field->property("selectedText").toString().isEmpty());
  EXPECT_FALSE(selection().has_value()) << "Ctrl+A in the field selected the image";
}

// A click on a results row makes it the table's current row, and the arrows then move that row, also at
// the table's ends, and leave the image's selection where it is; a press on the canvas gives the arrows
// back to the selection.
TEST_F(InputRoads, ArrowsInTheResultsTableMoveItsRowAndNotTheSelection) {
  open(disc_stack(1, "disc.tif"));
  const auto rect = [&]() -> std::optional<core::SelRect> {
    const auto shape = selection();
    const auto* r = shape ? std::get_if<core::RoiShape::Rect>(&shape->value) : nullptr;
    if (!r) return std::nullopt;
    return r->rect;
  };
  choose_tool("tool_select", ui::Tool::Select);
  drag_along({{5.3, 6.3}, {10, 10}, {15.7, 14.6}});
  ASSERT_EQ(rect(), (core::SelRect{5, 6, 11, 9}));
  const auto result_rows = [&] { return context().state->lock()->result_table_rows.size(); };
  for (std::size_t n = 1; n <= 3; ++n) {
    key(Qt::Key_M, Qt::ControlModifier);
    ASSERT_TRUE(wait_for([&] { return result_rows() == n; }));
  }
  QQuickItem* table = item("results_table");
  ASSERT_TRUE(table);
  ASSERT_TRUE(wait_for([&] { return table->property("rows").toInt() == 3; }));
  // The panel has slid in once its place stops changing.
  QPointF last{-1, -1};
  ASSERT_TRUE(wait_for([&] {
    const QPointF now = table->mapToScene(QPointF(0, 0));
    const bool still = now == last;
    last = now;
    QTest::qWait(40);
    return still;
  }));
  QQuickItem* cell = nullptr;
  QMetaObject::invokeMethod(table, "itemAtCell", Q_RETURN_ARG(QQuickItem*, cell),
                            Q_ARG(QPoint, QPoint(1, 0)));
  ASSERT_TRUE(cell);
  // The upper part of the first row's label cell: the panel's resize grip lies across its middle.
  const QPoint on_row = cell->mapToScene(QPointF(cell->width() / 2, cell->height() / 4)).toPoint();
  QQuickItem* grip = item("results_resize_grip");
  ASSERT_TRUE(grip);
  ASSERT_FALSE(grip->contains(grip->mapFromScene(QPointF(on_row))));
  QTest::mouseClick(window().window(), Qt::LeftButton, {}, on_row);
  settle();
  EXPECT_EQ(table->property("currentRow").toInt(), 0) << "the clicked row";
  EXPECT_TRUE(table->hasActiveFocus());

  const struct {
    int key;
    int row;
  } steps[] = {{Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Down, 2}, {Qt::Key_Right, 2},
               {Qt::Key_Left, 2}, {Qt::Key_Up, 1},   {Qt::Key_Up, 0},   {Qt::Key_Up, 0}};
  for (const auto& step : steps) {
    key(step.key);
    EXPECT_EQ(table->property("currentRow").toInt(), step.row) << "key " << step.key;
    EXPECT_EQ(rect(), (core::SelRect{5, 6, 11, 9})) << "key " << step.key << " nudged the selection";
  }
  EXPECT_EQ(result_rows(), 3u);

  // Keys the table does not use still reach the window: Ctrl+M measures again.
  key(Qt::Key_M, Qt::ControlModifier);
  EXPECT_TRUE(wait_for([&] { return result_rows() == 4; }));

  press_at(30.5, 30.5);
  release_at(30.5, 30.5);
  ASSERT_FALSE(selection().has_value()) << "a click beside the selection clears it";
  drag_along({{5.3, 6.3}, {10, 10}, {15.7, 14.6}});
  key(Qt::Key_Right);
  EXPECT_EQ(rect(), (core::SelRect{6, 6, 11, 9})) << "after a press on the canvas the arrow nudges";
}

// A click on a History row goes back to that step and makes the row current; Up and Down then move the
// current row, also at the list's ends, and leave the image's selection where it is.
TEST_F(InputRoads, ArrowsInTheHistoryListMoveItsRowAndNotTheSelection) {
  open(disc_stack(1, "disc.tif"));
  const auto rect = [&]() -> std::optional<core::SelRect> {
    const auto shape = selection();
    const auto* r = shape ? std::get_if<core::RoiShape::Rect>(&shape->value) : nullptr;
    if (!r) return std::nullopt;
    return r->rect;
  };
  choose_tool("tool_select", ui::Tool::Select);
  drag_along({{5.3, 6.3}, {10, 10}, {15.7, 14.6}});
  ASSERT_EQ(rect(), (core::SelRect{5, 6, 11, 9}));
  for (int n = 2; n <= 4; ++n) {
    key(Qt::Key_F, Qt::ControlModifier);
    ASSERT_TRUE(wait_for([&] { return window().history_entries().size() == n; }));
  }
  click(item("inspector_tab_4"));
  QQuickItem* list = item("history_list");
  ASSERT_TRUE(list);
  std::vector<QQuickItem*> rows;
  ASSERT_TRUE(wait_for([&] {
    rows.clear();
    find_all(list, QStringLiteral("history_row"), rows);
    return rows.size() == 4;
  }));
  std::sort(rows.begin(), rows.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
  click(rows[2]);
  ASSERT_TRUE(wait_for([&] { return window().history_entries().size() == 3; })) << "back to the third step";
  EXPECT_EQ(list->property("currentIndex").toInt(), 2);

  const struct {
    int key;
    int row;
  } steps[] = {{Qt::Key_Up, 1},   {Qt::Key_Up, 0},   {Qt::Key_Up, 0},
               {Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Down, 2}};
  for (const auto& step : steps) {
    key(step.key);
    EXPECT_EQ(list->property("currentIndex").toInt(), step.row) << "key " << step.key;
    EXPECT_EQ(rect(), (core::SelRect{5, 6, 11, 9})) << "key " << step.key << " nudged the selection";
  }
  EXPECT_EQ(window().history_entries().size(), 3) << "moving the current row changes no step";
  EXPECT_TRUE(window().history_can_redo());
  const auto lit_rows = [&] {
    rows.clear();
    find_all(list, QStringLiteral("history_row"), rows);
    return std::count_if(rows.begin(), rows.end(),
                         [](QQuickItem* r) { return r->property("highlighted").toBool(); });
  };
  EXPECT_EQ(lit_rows(), 1);

  // A press on the canvas takes the keyboard back: no row is lit any more and the arrows nudge again.
  press_at(10.5, 10.5);
  release_at(10.5, 10.5);
  EXPECT_EQ(lit_rows(), 0);
  key(Qt::Key_Right);
  EXPECT_EQ(rect(), (core::SelRect{6, 6, 11, 9}));
}

// Delete and Backspace in the ROI list after a click on a region are the list's Delete button: they ask
// about deleting the region and leave the image's pixels alone (the window's key handler would clear the
// pixels inside the selection).
TEST_F(InputRoads, DeleteInTheRoiListAsksAboutTheRegionAndLeavesThePixels) {
  open(disc_stack(1, "disc.tif"));
  const auto plane_bytes = [&] {
    auto state = context().state->lock();
    const auto plane = state->active_entry()->document.stack->plane_at(0);
    const auto bytes = (*plane)->bytes();
    return std::vector<std::byte>(bytes.begin(), bytes.end());
  };
  const std::vector<std::byte> before = plane_bytes();
  choose_tool("tool_select", ui::Tool::Select);
  drag_along({{12.3, 12.3}, {20, 20}, {27.7, 27.7}});  // over the disc
  ASSERT_TRUE(selection());
  window().add_roi();
  click(item("inspector_tab_3"));
  std::vector<QQuickItem*> rows;
  ASSERT_TRUE(wait_for([&] {
    rows.clear();
    find_all(item("roi_list"), QStringLiteral("roi_row"), rows);
    return rows.size() == 1;
  }));
  for (const int k : {int(Qt::Key_Delete), int(Qt::Key_Backspace)}) {
    click(rows[0]);
    settle();
    key(k);
    EXPECT_TRUE(window().question_visible()) << "key " << k;
    EXPECT_EQ(plane_bytes(), before) << "key " << k << " cleared the pixels";
    EXPECT_EQ(context().state->lock()->roi_list.size(), 1u);
    // The question's Cancel (keys do not answer a question).
    window().question_answered(2);
    settle();
    ASSERT_FALSE(window().question_visible());
  }
}

}  // namespace
}  // namespace app
