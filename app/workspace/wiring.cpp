/*
 * Holds the tables of handler modules and repeating timers and walks them to wire the main window
 * one step at a time. Callback rows come from the modules and carry their own step; a timer's step
 * and interval stand in the timer table here, while its tick function comes from the module of the
 * same name. Both walks take the module list as a parameter, so they can run over another list
 * than the full one, and both return how many items they connected. Timers are also recorded in
 * the shared handles under their number.
 */
#include "app/workspace/wiring.hpp"

#include <algorithm>

#include "app/commands/analyze/measure.hpp"
#include "app/commands/analyze/measure_across.hpp"
#include "app/commands/analyze/particles.hpp"
#include "app/commands/analyze/profiles.hpp"
#include "app/commands/analyze/roi_files.hpp"
#include "app/commands/analyze/roi_manager.hpp"
#include "app/commands/edit/clipboard.hpp"
#include "app/commands/edit/fill.hpp"
#include "app/commands/edit/history.hpp"
#include "app/commands/edit/palette.hpp"
#include "app/commands/edit/roi_tools.hpp"
#include "app/commands/edit/selection.hpp"
#include "app/commands/file/export.hpp"
#include "app/commands/file/new_image.hpp"
#include "app/commands/file/open.hpp"
#include "app/commands/file/save.hpp"
#include "app/commands/help/help.hpp"
#include "app/commands/image/image.hpp"
#include "app/commands/image/image_info.hpp"
#include "app/commands/image/params.hpp"
#include "app/commands/image/stacks.hpp"
#include "app/commands/image/threshold.hpp"
#include "app/commands/process/process.hpp"
#include "app/commands/process/scope.hpp"
#include "app/commands/view/callbacks.hpp"
#include "app/commands/view/display.hpp"
#include "app/commands/view/inspector.hpp"
#include "app/commands/view/tiles.hpp"
#include "app/display/adaptive_view.hpp"
#include "app/display/comparison.hpp"
#include "app/display/floating_preview.hpp"
#include "app/display/navigation.hpp"
#include "app/display/pinch_zoom.hpp"
#include "app/display/playback.hpp"
#include "app/display/readout_callbacks.hpp"
#include "app/display/resident_preview_upkeep.hpp"
#include "app/display/selection_panel.hpp"
#include "app/document/memory.hpp"
#include "app/document/results.hpp"
#include "app/document/tabs.hpp"
#include "app/movie/export.hpp"
#include "app/shell/panel_windows.hpp"
#include "app/shell/toolbar.hpp"
#include "app/viewer/plane_view.hpp"
#include "app/volume/scene.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using enum WiringStep;

using namespace std::chrono_literals;

// The number and the module name together find the tick function, so both must agree with what the
// module supplies. The number is also the key under which the running timer is stored in the
// handles, so it must stay unique. The last value is the wiring step in which the timer starts.
constexpr TimerRow timer_rows[] = {
    {1, "open requests", 80ms, "commands/file/open", "W, C", ZarrChooser},
    {2, "playback watchdog", 40ms, "display/playback", "weak playback state", Playback},
    {3, "movie-export watchdog", 100ms, "movie/export", "weak movie-export state", MovieExport},
    {4, "plane-view refresh", 50ms, "viewer/plane_view", "weak plane-view state", PlaneView},
    {5, "volume scene", 8ms, "volume/scene", "weak volume scene state", VolumeScene},
    {6, "resident previews", 80ms, "display/resident_preview_upkeep",
     "W, S, resident-preview status cell, queue handle", ResidentPreview},
    {7, "adaptive view", 40ms, "display/adaptive_view", "W, adaptive-view cells, C", AdaptiveView},
};

// One line per handler module of this build, in installation order within a step. A module joins the wiring
// here with the function that returns its rows.
constexpr HandlerModule modules[] = {
    {"commands/view/callbacks", workspace_callback_rows},
    {"display/readout_callbacks", pointer_readout_rows},
    {"commands/file/open", open_command_rows, open_command_timers},
    {"document/tabs", tab_command_rows},
    {"commands/edit/history", history_command_rows},
    {"commands/view/inspector", inspector_command_rows},
    {"document/memory", memory_command_rows},
    {"commands/file/save", save_command_rows},
    {"commands/file/export", export_command_rows},
    {"commands/image/stacks", stack_command_rows},
    {"display/navigation", navigation_rows},
    {"display/playback", playback_rows},
    {"movie/export", movie_export_rows, movie_export_timers},
    {"commands/view/display", display_command_rows},
    {"display/pinch_zoom", pinch_zoom_rows},
    {"display/adaptive_view", adaptive_view_rows, adaptive_view_timers},
    {"commands/help/help", help_command_rows},
    {"commands/edit/palette", palette_command_rows},
    {"shell/panel_windows", panel_window_rows},
    {"shell/toolbar", toolbar_rows},
    {"display/resident_preview_upkeep", resident_preview_rows, resident_preview_timers},
    {"display/floating_preview", floating_preview_rows},
    {"commands/edit/roi_tools", roi_tool_rows},
    {"volume/scene", volume_scene_rows, volume_scene_timers},
    {"display/comparison", comparison_rows},
    {"commands/view/tiles", tile_command_rows},
    {"viewer/plane_view", plane_view_rows, plane_view_timers},
    {"display/selection_panel", selection_panel_rows},
    {"commands/edit/fill", fill_command_rows},
    {"commands/edit/clipboard", clipboard_command_rows},
    // Create Mask is one of the selection commands' rows; its handler is the fill commands'.
    {"commands/edit/selection", selection_command_rows},
    {"commands/image/threshold", threshold_command_rows},
    {"commands/analyze/measure", measure_command_rows},
    {"document/results", results_command_rows},
    {"commands/process/process", process_command_rows},
    {"commands/process/scope", scope_command_rows},
    {"commands/analyze/profiles", profile_command_rows},
    {"commands/analyze/roi_manager", roi_manager_rows},
    {"commands/analyze/roi_files", roi_file_rows},
    {"commands/analyze/particles", particle_command_rows},
    {"commands/image/image", image_command_rows},
    {"commands/image/image_info", image_info_rows},
    {"commands/file/new_image", new_image_rows},
    {"commands/image/params", param_command_rows},
    {"commands/analyze/measure_across", measure_across_rows},
};

}  // namespace

// The span views a constant table with static lifetime, so callers may keep it.
std::span<const HandlerModule> handler_modules() { return modules; }

std::span<const TimerRow> timer_table() { return timer_rows; }

// Starts the timers of one step by joining two sources: a table row gives interval and module
// name, and the module's connector with the same number gives the tick. For the step VolumeScene
// only row 5 passes, so the module volume/scene is asked for its connectors and the one numbered 5
// would tick every 8 ms. A row that finds no module in the given list, or no connector with its
// number, starts nothing and is left out of the count.
std::size_t start_wiring_timers(WiringStep step, ui::AppWindow& window, WiringHandles& handles,
                                std::span<const HandlerModule> modules) {
  std::size_t started = 0;
  for (const TimerRow& row : timer_rows) {
    if (row.step != step) continue;
    for (const HandlerModule& module : modules) {
      // Many modules have no timer function; the test for it must come before the call in the
      // inner loop.
      if (module.module != row.module || !module.timers) continue;
      for (const TimerConnector& connector : module.timers()) {
        // One module may supply several connectors, so the name alone does not settle which tick
        // belongs to this row.
        if (connector.number != row.number) continue;
        auto* timer = new QTimer(&window);  // owned by the window
        // The connector runs once, here, and returns the function called at each timeout, so the
        // handles it needs must be filled before this step. With the timer as context object, the
        // connection ends when the timer is destroyed.
        QObject::connect(timer, &QTimer::timeout, timer, connector.tick(handles));
        timer->start(row.interval);
        // Running this step twice would replace the stored pointer while the earlier timer kept
        // ticking, as the window still owns it.
        handles.timers[row.number] = timer;
        ++started;
      }
    }
  }
  return started;
}

// Connects the callbacks of one step, in the order of the module list and then of each module's
// rows. Rows of other steps are skipped, so the caller has to run each step it wants. A module
// with three rows that are all View adds 3 to the count for View and 0 for another step.
std::size_t install_wiring_step(WiringStep step, ui::AppWindow& window, const WiringHandles& handles,
                                std::span<const HandlerModule> modules) {
  std::size_t installed = 0;
  for (const HandlerModule& module : modules) {
    for (const HandlerRow& row : module.rows()) {
      if (row.step != step) continue;
      // Connectors get the handles read-only and the installed handlers outlive this call, so they
      // must copy what they keep instead of holding a reference to it.
      row.connect(window, handles);
      ++installed;
    }
  }
  return installed;
}

}  // namespace app
