#pragma once
// The program's entry after the runtime's start-up: prepares the open-file queue, starts the Qt GUI
// application, builds the workspace (state, workers, settings), opens the file named on the command line,
// runs the event loop until the window closes, and tears down in a fixed order: the menu-dump timer, the
// context bundle (closing the job slots), the window, then the workers are joined.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/debug_environment.hpp"
#include "app/core/open_files.hpp"
#include "app/display/display_workers.hpp"

namespace app {

/// What the caller adds to a run.
struct AppMainOptions {
  /// The open-file handler installed once the workspace exists; it receives the command-line file and
  /// the files the desktop asks the running program to open. Called on the UI thread. Without one,
  /// such files are dropped.
  std::function<OpenFileHandler(const AppContext&)> make_open_handler;
  /// The display workers to start.
  DisplayWorkerStarts workers = app_display_worker_starts();
  /// Called with the main window, its settings written, just before it is shown.
  std::function<void(ui::AppWindow&)> on_window;
  /// Called on the UI thread once the event loop runs (after the command-line file was handed over).
  std::function<void()> on_loop_started;
};

/// Runs the program with the process's arguments (`argv[0]` is the program's name). Returns when the
/// event loop ends. Errors: the UI backend cannot be started, or the event loop ended with a failure
/// status; the text says which. Main thread only; once per process.
[[nodiscard]] std::expected<void, std::string> app_main(int argc, char** argv, AppMainOptions options = {});

/// The main menu as the dump lists it: the window's menus, each with the number of its nodes (entries,
/// submenus and separators); none without a window.
[[nodiscard]] std::optional<std::vector<MenuItemSummary>> main_menu_summary(const ui::AppWindow* window);

/// Writes the main-menu dump of `window`'s menu to standard error. On any thread but the UI thread it does
/// nothing.
void dump_main_menu(const ui::AppWindow* window);

/// Whether the window draws with the GPU scene graph: only with a GPU render node and a desktop session
/// (`session_type` "x11" or "wayland", from XDG_SESSION_TYPE) on a platform other than "offscreen". A
/// virtual display such as Xvfb has no session type; there, and without a GPU, the software scene graph
/// draws the first frame in a few hundred milliseconds where an emulated OpenGL one needs over a second.
[[nodiscard]] bool prefer_hardware_scene_graph(bool has_render_node, std::string_view session_type,
                                               std::string_view platform);

/// Whether the machine has a GPU render node (/dev/dri/renderD*).
[[nodiscard]] bool gpu_render_node_present();

}  // namespace app
