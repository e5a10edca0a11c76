#include "app/shell/toolbar.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <string>
#include <vector>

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
  std::shared_ptr<ui::AppWindow> window_;
};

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

}  // namespace
}  // namespace app
