#pragma once
// `build_workspace`: the one pass on the UI thread that constructs the main window, applies the
// appearance, creates the context bundle with the display workers, reads the settings files at fixed
// points, starts the pointer read-out worker and installs every connected callback of the wiring table,
// step by step in the table's order.

#include <expected>
#include <memory>
#include <string>

#include "app/commands/help/help.hpp"
#include "app/core/app_context.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct NativeToolbarController;

/// What `build_workspace` hands to main: the window and the context bundle, both kept for the life of the
/// event loop (dropping the bundle and then the window closes every job slot the closures held), and the
/// platform toolbar's controller that the toolbar refresh shares, for main to install and release.
struct Workspace {
  std::shared_ptr<ui::AppWindow> window;
  AppContext context;
  std::shared_ptr<NativeToolbarController> native_toolbar;
};

/// Builds the workspace; the workers (the display workers of `starts` and the pointer read-out worker)
/// run on `engine`, which main joins at teardown; help pages, the guide and help's messages go through
/// `help`. Errors: the window's construction failure, unchanged; nothing else has been created then. UI
/// thread, once.
[[nodiscard]] std::expected<Workspace, std::string> build_workspace(
    Engine& engine, const DisplayWorkerStarts& starts, HelpPlatform help = system_help_platform());

}  // namespace app
