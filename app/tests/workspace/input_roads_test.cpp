// The roads a user's input takes into the real window: presses, drags and releases on the canvas, clicks
// on the tool palette and the tab strip, and keys, sent as QTest events to the window that
// `build_workspace` made. Each test checks what the user sees come of them (the selection, the plane, the
// view, which dialog is shown), never only that a callback ran.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_state.hpp"
#include "app/tests/workspace/live_window.hpp"
#include "ij-core/buffer.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/roi.hpp"
#include "ij-core/stack.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/menu/command_table.hpp"
#include "ui/menu/menu_commands.hpp"
#include "ui/tests/item_lookup.hpp"

namespace app {
namespace {

namespace core = ij::core;

// An 8-bit stack of `depth` slices, 40 × 40, black with a disc of 200 of radius 6 around (20, 20) on every
// slice: 113 pixels.
core::ImageDocument disc_stack(std::size_t depth, std::string name) {
  std::vector<std::uint8_t> samples(40 * 40, 0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if ((x - 20) * (x - 20) + (y - 20) * (y - 20) <= 36) samples[std::size_t(y) * 40 + x] = 200;
  std::vector<core::SharedPlane> planes;
  for (std::size_t z = 0; z < depth; ++z)
    planes.push_back(std::move(*core::PlaneBuffer::copy_of<std::uint8_t>(40, 40, samples)).share());
  auto stack = core::Hyperstack::from_slices(std::move(planes));
  auto document = core::ImageDocument::from_stack(std::move(*stack), std::nullopt);
  document->name = std::move(name);
  return std::move(*document);
}

// Every shown item named `name` at or below `from`, in tree order.
void find_all(QQuickItem* from, const QString& name, std::vector<QQuickItem*>& out) {
  if (!from || !from->isVisible()) return;
  if (from->objectName() == name) out.push_back(from);
  for (QQuickItem* child : from->childItems()) find_all(child, name, out);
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

}  // namespace
}  // namespace app
