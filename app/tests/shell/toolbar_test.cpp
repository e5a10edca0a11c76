#include "app/shell/toolbar.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <string>
#include <vector>

#include "app/core/handlers.hpp"
#include "app/tests/test_application.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ui::ToolbarAction;

TEST(ToolbarLayer, ItemsIdentifiersAndButtonKindsOfEachToolbar) {
  struct Case {
    ToolbarKind kind;
    std::string_view identifier;
    std::vector<std::string_view> items;
  };
  for (const Case& c : {
           Case{ToolbarKind::Workspace,
                "org.quellvista.workspace",
                {"quellvista.grid", "quellvista.side-by-side", "quellvista.file", "quellvista.folder",
                 "quellvista.commands", "quellvista.inspector"}},
           Case{ToolbarKind::InspectorPanel, "org.quellvista.inspector", {"quellvista.dock"}},
           Case{ToolbarKind::ResultsPanel, "org.quellvista.results", {"quellvista.hide", "quellvista.dock"}},
       }) {
    EXPECT_EQ(toolbar_identifier(c.kind), c.identifier);
    std::vector<std::string_view> ids;
    for (const ToolbarItemSpec& item : toolbar_items(c.kind)) ids.push_back(item.identifier);
    EXPECT_EQ(ids, c.items) << c.identifier;
  }
  const std::vector<ToolbarItemSpec> workspace = toolbar_items(ToolbarKind::Workspace);
  EXPECT_EQ(workspace[4].label, "Find command");
  EXPECT_EQ(workspace[0].symbol, "square.grid.2x2");
  EXPECT_EQ(workspace[5].fallback_image, "NSRightFacingTriangleTemplate");
  for (int code = 0; code < 8; ++code)
    EXPECT_EQ(is_momentary(ToolbarAction(code)), code != 0 && code != 1 && code != 5) << code;
}

class ToolbarWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created) << created.error().toStdString();
    window_ = *created;
  }
  void TearDown() override {
    window_.reset();
    ::app::testing::finish_test_events();
  }
  // The toolbar layer's rows on the window, sharing `controller`.
  void connect_rows(const std::shared_ptr<NativeToolbarController>& controller) {
    WiringHandles handles;
    handles.window = window_;
    handles.native_toolbar = controller;
    for (const HandlerRow& row : toolbar_rows()) row.connect(*window_, handles);
  }
  std::shared_ptr<ui::AppWindow> window_;
};

QColor rgb(int r, int g, int b) { return QColor(r, g, b); }

// No platform toolbar exists here: the window keeps its in-window toolbar, before and after a release.
TEST_F(ToolbarWindow, InstallationLeavesTheInWindowToolbar) {
  auto controller = std::make_shared<NativeToolbarController>();
  window_->set_native_chrome(true);
  install_workspace_toolbar(window_, controller);
  EXPECT_FALSE(controller->installed);
  EXPECT_FALSE(window_->native_chrome());
  release_native_toolbar(*controller);
  EXPECT_FALSE(controller->active);
  install_workspace_toolbar(std::weak_ptr<ui::AppWindow>(), controller);  // a window that is gone
}

// The workspace items run as the in-window toolbar runs them (tested with its items); the panel toolbars'
// actions belong to the panel windows, and a modal dialog stops every action.
TEST_F(ToolbarWindow, DispatchRunsTheWorkspaceActionsOnly) {
  std::vector<int> raised;
  window_->on_open_file([&] { raised.push_back(2); });
  window_->on_open_folder([&] { raised.push_back(3); });
  for (ToolbarKind kind : {ToolbarKind::ResultsPanel, ToolbarKind::InspectorPanel, ToolbarKind::Workspace})
    for (ToolbarAction action : {ToolbarAction::OpenFile, ToolbarAction::OpenFolder})
      dispatch_toolbar_action(kind, action, *window_);
  window_->set_preferences_visible(true);
  dispatch_toolbar_action(ToolbarKind::Workspace, ToolbarAction::OpenFile, *window_);
  EXPECT_EQ(raised, (std::vector<int>{2, 3}));
}

// An installed workspace toolbar follows the window through `sync_native_toolbar`, which the window raises
// when the tabs, the layout, the inspector or the theme change: the layout toggles need two images or a
// multi-image layout being shown, a toggle is on as the window shows it, and its tint is the theme's on
// tint while on, else its accent.
TEST_F(ToolbarWindow, AnInstalledToolbarFollowsTheWindow) {
  auto controller = std::make_shared<NativeToolbarController>();
  controller->installed = make_native_toolbar(ToolbarKind::Workspace);
  connect_rows(controller);
  window_->write_appearance(1);
  const QColor light_on = rgb(0x25, 0x25, 0x29), light_off = rgb(0x75, 0x75, 0x7C);
  const QColor dark_on = rgb(0xED, 0xED, 0xED), dark_off = rgb(0xAA, 0xAA, 0xAD);
  struct Case {
    const char* what;
    void (*change)(ui::AppWindow&);
    // grid, side by side, file, folder, commands, inspector
    std::vector<bool> enabled, on;
    std::vector<QColor> tint;
  };
  const std::vector<bool> all{true, true, true, true, true, true}, none(6, false);
  const Case cases[] = {
      {"one image, inspector hidden",
       [](ui::AppWindow& w) {
         w.set_tab_titles({QStringLiteral("a")});
         w.set_inspector_visible(false);
       },
       {false, false, true, true, true, true},
       none,
       std::vector<QColor>(6, light_off)},
      {"two images",
       [](ui::AppWindow& w) {
         w.set_tab_titles({QStringLiteral("a"), QStringLiteral("b")});
       },
       all, none, std::vector<QColor>(6, light_off)},
      {"side by side shown",
       [](ui::AppWindow& w) {
         w.write_workspace_layout(1);
         w.set_multi_image_active(true);
       },
       all,
       {false, true, false, false, false, false},
       {light_off, light_on, light_off, light_off, light_off, light_off}},
      {"one image left while side by side is shown",
       [](ui::AppWindow& w) { w.set_tab_titles({QStringLiteral("a")}); },
       all,
       {false, true, false, false, false, false},
       {light_off, light_on, light_off, light_off, light_off, light_off}},
      {"tiles shown",
       [](ui::AppWindow& w) { w.write_workspace_layout(2); },
       all,
       {true, false, false, false, false, false},
       {light_on, light_off, light_off, light_off, light_off, light_off}},
      {"inspector shown",
       [](ui::AppWindow& w) { w.set_inspector_visible(true); },
       all,
       {true, false, false, false, false, true},
       {light_on, light_off, light_off, light_off, light_off, light_on}},
      {"dark theme",
       [](ui::AppWindow& w) { w.write_appearance(2); },
       all,
       {true, false, false, false, false, true},
       {dark_on, dark_off, dark_off, dark_off, dark_off, dark_on}},
      {"single image again",
       [](ui::AppWindow& w) {
         w.set_multi_image_active(false);
         w.set_inspector_visible(false);
       },
       {false, false, true, true, true, true},
       none,
       std::vector<QColor>(6, dark_off)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(*window_);
    const NativeToolbar& toolbar = *controller->installed;
    ASSERT_EQ(toolbar.items.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      SCOPED_TRACE(std::string(toolbar.items[i].identifier));
      EXPECT_EQ(toolbar.items[i].enabled, c.enabled[i]);
      EXPECT_EQ(toolbar.items[i].on, c.on[i]);
      EXPECT_EQ(toolbar.items[i].tint, c.tint[i]);
    }
  }
  // A released controller has nothing left to refresh.
  release_native_toolbar(*controller);
  window_->set_inspector_visible(true);
  EXPECT_FALSE(controller->installed);
}

// The panel toolbars' dock and hide items keep the state they were made with.
TEST_F(ToolbarWindow, PanelItemsKeepTheirMadeState) {
  window_->set_multi_image_active(true);
  window_->set_inspector_visible(true);
  for (const ToolbarKind kind : {ToolbarKind::ResultsPanel, ToolbarKind::InspectorPanel}) {
    NativeToolbar toolbar = make_native_toolbar(kind);
    refresh_toolbar_items(toolbar, *window_);
    ASSERT_FALSE(toolbar.items.empty());
    for (const NativeToolbarItem& item : toolbar.items) {
      EXPECT_TRUE(item.enabled) << item.identifier;
      EXPECT_FALSE(item.on) << item.identifier;
      EXPECT_FALSE(item.tint.isValid()) << item.identifier;
    }
  }
}

// The platform window takes the theme's background through `native_toolbar_action`, which the window
// raises when the appearance or the theme's background changes.
TEST_F(ToolbarWindow, ThePlatformWindowTakesTheThemeBackground) {
  connect_rows(std::make_shared<NativeToolbarController>());
  ASSERT_NE(window_->window(), nullptr);
  struct Case {
    quint8 appearance;
    QColor background;
  };
  for (const Case& c :
       {Case{2, rgb(0x1C, 0x1C, 0x1C)}, Case{1, rgb(0xFA, 0xFA, 0xFA)}, Case{2, rgb(0x1C, 0x1C, 0x1C)}}) {
    window_->write_appearance(c.appearance);
    EXPECT_EQ(window_->window_background(), c.background) << int(c.appearance);
    EXPECT_EQ(window_->window()->color(), c.background) << int(c.appearance);
  }
}

}  // namespace
}  // namespace app
