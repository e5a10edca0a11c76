#include "app/workspace/wiring.hpp"

#include <algorithm>

#include "app/commands/clipboard.hpp"
#include "app/commands/display.hpp"
#include "app/commands/export.hpp"
#include "app/commands/fill.hpp"
#include "app/commands/help.hpp"
#include "app/commands/history.hpp"
#include "app/commands/image.hpp"
#include "app/commands/image_info.hpp"
#include "app/commands/inspector.hpp"
#include "app/commands/measure.hpp"
#include "app/commands/measure_across.hpp"
#include "app/commands/memory.hpp"
#include "app/commands/new_image.hpp"
#include "app/commands/open.hpp"
#include "app/commands/palette.hpp"
#include "app/commands/particles.hpp"
#include "app/commands/process.hpp"
#include "app/commands/profiles.hpp"
#include "app/commands/results.hpp"
#include "app/commands/roi_files.hpp"
#include "app/commands/roi_manager.hpp"
#include "app/commands/roi_tools.hpp"
#include "app/commands/save.hpp"
#include "app/commands/scope.hpp"
#include "app/commands/selection.hpp"
#include "app/commands/stacks.hpp"
#include "app/commands/params.hpp"
#include "app/commands/tabs.hpp"
#include "app/commands/threshold.hpp"
#include "app/commands/tiles.hpp"
#include "app/display/adaptive_view.hpp"
#include "app/display/comparison.hpp"
#include "app/display/floating_preview.hpp"
#include "app/display/pinch_zoom.hpp"
#include "app/display/playback.hpp"
#include "app/display/resident_preview_upkeep.hpp"
#include "app/movie/export.hpp"
#include "app/shell/panel_windows.hpp"
#include "app/shell/toolbar.hpp"
#include "app/viewer/plane_view.hpp"
#include "app/volume/scene.hpp"
#include "app/commands/callbacks.hpp"
#include "app/display/navigation.hpp"
#include "app/display/readout_callbacks.hpp"
#include "app/display/selection_panel.hpp"
#include "app/core/context_hooks.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using enum WiringStep;

using namespace std::chrono_literals;

constexpr TimerRow timer_rows[] = {
    {1, "open requests", 80ms, "commands/open", "W, C", ZarrChooser},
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
    {"commands/callbacks", workspace_callback_rows},
    {"display/readout_callbacks", pointer_readout_rows},
    {"commands/open", open_command_rows, open_command_timers},
    {"commands/tabs", tab_command_rows},
    {"commands/history", history_command_rows},
    {"commands/inspector", inspector_command_rows},
    {"commands/memory", memory_command_rows},
    {"commands/save", save_command_rows},
    {"commands/export", export_command_rows},
    {"commands/stacks", stack_command_rows},
    {"display/navigation", navigation_rows},
    {"display/playback", playback_rows},
    {"movie/export", movie_export_rows, movie_export_timers},
    {"commands/display", display_command_rows},
    {"display/pinch_zoom", pinch_zoom_rows},
    {"display/adaptive_view", adaptive_view_rows, adaptive_view_timers},
    {"commands/help", help_command_rows},
    {"commands/palette", palette_command_rows},
    {"shell/panel_windows", panel_window_rows},
    {"shell/toolbar", toolbar_rows},
    {"display/resident_preview_upkeep", resident_preview_rows, resident_preview_timers},
    {"display/floating_preview", floating_preview_rows},
    {"commands/roi_tools", roi_tool_rows},
    {"volume/scene", volume_scene_rows, volume_scene_timers},
    {"display/comparison", comparison_rows},
    {"commands/tiles", tile_command_rows},
    {"viewer/plane_view", plane_view_rows, plane_view_timers},
    {"display/selection_panel", selection_panel_rows},
    {"commands/fill", fill_command_rows},
    {"commands/clipboard", clipboard_command_rows},
    // Create Mask is one of the selection commands' rows; its handler is the fill commands'.
    {"commands/selection", selection_command_rows},
    {"commands/threshold", threshold_command_rows},
    {"commands/measure", measure_command_rows},
    {"commands/results", results_command_rows},
    {"commands/process", process_command_rows},
    {"commands/scope", scope_command_rows},
    {"commands/profiles", profile_command_rows},
    {"commands/roi_manager", roi_manager_rows},
    {"commands/roi_files", roi_file_rows},
    {"commands/particles", particle_command_rows},
    {"commands/image", image_command_rows},
    {"commands/image_info", image_info_rows},
    {"commands/new_image", new_image_rows},
    {"commands/params", param_command_rows},
    {"commands/measure_across", measure_across_rows},
};

}  // namespace

std::span<const HandlerModule> handler_modules() { return modules; }

std::span<const TimerRow> timer_table() { return timer_rows; }

std::size_t start_wiring_timers(WiringStep step, ui::AppWindow& window, WiringHandles& handles,
                                std::span<const HandlerModule> modules) {
  std::size_t started = 0;
  for (const TimerRow& row : timer_rows) {
    if (row.step != step) continue;
    for (const HandlerModule& module : modules) {
      if (module.module != row.module || !module.timers) continue;
      for (const TimerConnector& connector : module.timers()) {
        if (connector.number != row.number) continue;
        if (handles.hook_audit) handles.hook_audit->note(row.purpose, handles.context);
        auto* timer = new QTimer(&window);  // owned by the window
        QObject::connect(timer, &QTimer::timeout, timer, connector.tick(handles));
        timer->start(row.interval);
        handles.timers[row.number] = timer;
        ++started;
      }
    }
  }
  return started;
}

std::size_t install_wiring_step(WiringStep step, ui::AppWindow& window, const WiringHandles& handles,
                                std::span<const HandlerModule> modules) {
  std::size_t installed = 0;
  for (const HandlerModule& module : modules) {
    for (const HandlerRow& row : module.rows()) {
      if (row.step != step) continue;
      if (handles.hook_audit && (row.connect.captures & capture::context) != 0)
        handles.hook_audit->note(row.callback, handles.context);
      row.connect(window, handles);
      ++installed;
    }
  }
  return installed;
}

}  // namespace app
