// The workspace toolbar's items bound to the window: their order and texts, enabled and on states over a
// table of window states, and their clicks.
#include "ui/menu/toolbar_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/app_window.hpp"
#include "ui/tests/window_fixture.hpp"

namespace ui {
namespace {

using testing::make_window;

// The other tests in this suite reach items by index, so the order fixed here is what gives
// items[0], items[1], items[4] and items[5] their meaning there.
TEST(ToolbarItems, TheSixItemsInOrder) {
  auto w = make_window();
  ASSERT_TRUE(w);
  QStringList tooltips, identifiers;
  std::vector<bool> toggles;
  for (ToolbarItem* item : w->toolbar_items()) {
    tooltips.push_back(item->tooltip());
    identifiers.push_back(item->identifier());
    toggles.push_back(item->toggle());
    EXPECT_FALSE(item->icon().isEmpty());
  }
  EXPECT_EQ(tooltips, (QStringList{"Tile overview", "Side by side", "Open file", "Open folder",
                                   "Find command (Ctrl/⌘ Shift P)", "Show or hide inspector"}));
  EXPECT_EQ(identifiers, (QStringList{"quellvista.grid", "quellvista.side-by-side", "quellvista.file",
                                      "quellvista.folder", "quellvista.commands", "quellvista.inspector"}));
  EXPECT_EQ(toggles, (std::vector<bool>{true, true, false, false, false, true}));
  // The comparison is exact and in double. A width held as a float would pass for 2.0 but fail for
  // 1.8, which has no exact binary form.
  EXPECT_EQ(w->toolbar_items()[0]->stroke_width(), 2.0);
  EXPECT_EQ(w->toolbar_items()[2]->stroke_width(), 1.8);
}

// One window passes through all the rows, so each row writes all four inputs and none relies on
// what the row before left behind.
TEST(ToolbarItems, StatesFollowTheWindow) {
  auto w = make_window();
  ASSERT_TRUE(w);
  const QList<ToolbarItem*> items = w->toolbar_items();
  // The item pointers are taken once, before any state changes, and both lambdas ask the same
  // objects again on each call. A toolbar that answered with new items after a change would not
  // satisfy the table.
  auto enabled = [&] {
    std::vector<bool> v;
    for (ToolbarItem* i : items) v.push_back(i->enabled());
    return v;
  };
  auto on = [&] {
    std::vector<bool> v;
    for (ToolbarItem* i : items) v.push_back(i->on());
    return v;
  };
  // Both vectors are in toolbar order: tile overview, side by side, open file, open folder, find,
  // inspector.
  struct Case {
    const char* name;
    int tabs;
    bool multi;
    int layout;
    bool inspector;
    std::vector<bool> enabled, on;
  };
  // The first two items are enabled with two tabs or an active multi-image view. They are on only
  // while that view is active, layout 1 lighting the second and layout 2 the first; "two images"
  // has layout 1 without the view, so neither is on.
  for (const Case& c : {
           Case{"one image",
                1,
                false,
                1,
                true,
                {false, false, true, true, true, true},
                {false, false, false, false, false, true}},
           Case{"two images",
                2,
                false,
                1,
                false,
                {true, true, true, true, true, true},
                {false, false, false, false, false, false}},
           Case{"side by side",
                2,
                true,
                1,
                true,
                {true, true, true, true, true, true},
                {false, true, false, false, false, true}},
           Case{"tiles",
                2,
                true,
                2,
                true,
                {true, true, true, true, true, true},
                {true, false, false, false, false, true}},
           // One image left while a multi-image layout is shown: the layout can still be left.
           Case{"one image, tiles",
                1,
                true,
                2,
                false,
                {true, true, true, true, true, true},
                {true, false, false, false, false, false}},
       }) {
    // Only the number of titles matters to the states; the texts "0" and "1" are fillers.
    QStringList titles;
    for (int i = 0; i < c.tabs; ++i) titles.push_back(QString::number(i));
    w->set_tab_titles(titles);
    w->set_multi_image_active(c.multi);
    w->write_workspace_layout(c.layout);
    w->set_inspector_visible(c.inspector);
    EXPECT_EQ(enabled(), c.enabled) << c.name;
    EXPECT_EQ(on(), c.on) << c.name;
  }
}

// The handlers append to one list, so each comparison checks the order and the number of calls as
// well as which ones ran. The inspector item has no handler here and is checked through the
// window's property instead.
TEST(ToolbarItems, ClicksRunTheirActions) {
  auto w = make_window();
  ASSERT_TRUE(w);
  std::vector<std::string> raised;
  w->on_toggle_tile_overview([&] { raised.push_back("tiles"); });
  w->on_set_workspace_layout([&](int layout) { raised.push_back("layout " + std::to_string(layout)); });
  w->on_open_file([&] { raised.push_back("file"); });
  w->on_open_folder([&] { raised.push_back("folder"); });
  w->on_show_command_palette([&] { raised.push_back("palette"); });
  const QList<ToolbarItem*> items = w->toolbar_items();
  // Disabled layout toggles do nothing with one image.
  w->set_tab_titles({QStringLiteral("a")});
  // Six clicks leave three entries: the two layout toggles are disabled, and the inspector's click
  // shows only in inspector_visible.
  for (ToolbarItem* item : items) item->click();
  EXPECT_EQ(raised, (std::vector<std::string>{"file", "folder", "palette"}));
  EXPECT_FALSE(w->inspector_visible());
  // The find item runs even while the orthogonal views disable the menu entry.
  raised.clear();
  w->set_plane_viewer_active(true);
  items[4]->click();
  EXPECT_EQ(raised, std::vector<std::string>{"palette"});
  // Side by side: 1 when off, 0 when on.
  raised.clear();
  // The second title enables the two layout toggles that were dead in the first part.
  w->set_tab_titles({QStringLiteral("a"), QStringLiteral("b")});
  items[1]->click();
  // The handler only records "layout 1" and changes nothing in the window, so the side-by-side
  // state is set by hand before the second click can ask for 0. Writing the layout directly raises
  // no callback, as the expected list shows.
  w->set_multi_image_active(true);
  w->write_workspace_layout(1);
  items[1]->click();
  items[0]->click();
  EXPECT_EQ(raised, (std::vector<std::string>{"layout 1", "layout 0", "tiles"}));
  // The inspector item follows a change from elsewhere and flips it back.
  w->set_inspector_visible(true);
  EXPECT_TRUE(items[5]->on());
  items[5]->click();
  EXPECT_FALSE(w->inspector_visible());
}

}  // namespace
}  // namespace ui
