#include "app/workspace/wiring.hpp"

#include <algorithm>

#include "app/commands/display.hpp"
#include "app/commands/export.hpp"
#include "app/commands/fill.hpp"
#include "app/commands/help.hpp"
#include "app/commands/history.hpp"
#include "app/commands/inspector.hpp"
#include "app/commands/measure.hpp"
#include "app/commands/memory.hpp"
#include "app/commands/open.hpp"
#include "app/commands/palette.hpp"
#include "app/commands/particles.hpp"
#include "app/commands/roi_tools.hpp"
#include "app/commands/roi_files.hpp"
#include "app/commands/roi_manager.hpp"
#include "app/commands/results.hpp"
#include "app/commands/process.hpp"
#include "app/commands/profiles.hpp"
#include "app/commands/scope.hpp"
#include "app/commands/save.hpp"
#include "app/commands/stacks.hpp"
#include "app/commands/tabs.hpp"
#include "app/commands/threshold.hpp"
#include "app/commands/tiles.hpp"
#include "app/display/adaptive_view.hpp"
#include "app/display/comparison.hpp"
#include "app/display/floating_preview.hpp"
#include "app/display/pinch_zoom.hpp"
#include "app/display/playback.hpp"
#include "app/movie/export.hpp"
#include "app/shell/panel_windows.hpp"
#include "app/display/resident_preview_upkeep.hpp"
#include "app/viewer/plane_view.hpp"
#include "ui/app_window.hpp"
#include "app/workspace/callbacks.hpp"
#include "app/workspace/navigation.hpp"
#include "app/workspace/readout_callbacks.hpp"
#include "app/workspace/selection_panel.hpp"
#include "app/volume/scene.hpp"

namespace app {
namespace {

constexpr std::uint8_t W = capture::window;
constexpr std::uint8_t S = capture::state;
constexpr std::uint8_t C = capture::context;
constexpr std::uint8_t cell = capture::cell;
using enum WiringStep;

// Handler modules that are not part of this build are named all the same, so the table shows the whole
// wiring. The closure of a cell row holds exactly the cells named.
constexpr WiringRow rows[] = {
    // Appearance, help and About, before the context bundle exists.
    {"set_appearance", "workspace/callbacks", W, "", "", Appearance},
    {"open_help", "commands/help", cell, "guide cell", "", Appearance},
    {"show_about", "commands/help", W | cell, "About cell, guide cell", "", Appearance},
    // Comparison and tiles.
    {"compare_view_event", "display/comparison", W | S, "", "", Comparison},
    {"resize_comparison_area", "commands/tiles", W | S, "", "M", Comparison},
    {"refresh_comparison", "commands/tiles", W | C, "", "M", Comparison},
    // Its closure calls the handler only while the multi-image layout is shown.
    {"refresh_tiles", "commands/tiles", W | C, "", "", Comparison},
    {"set_workspace_layout", "commands/tiles", W | C, "", "", Comparison},
    {"activate_tile", "commands/tiles", W | C, "", "M", Comparison},
    {"open_tile", "commands/tiles", W | C, "", "", Comparison},
    {"tile_zoom_at", "commands/tiles", W | C, "", "M", Comparison},
    {"step_comparison_zoom", "commands/tiles", W | C, "", "M", Comparison},
    {"reset_comparison_area", "commands/tiles", W | S, "", "M", Comparison},
    {"tile_hover_ended", "commands/tiles", W, "", "", Comparison},
    {"tile_hover_at", "commands/tiles", W | S, "", "M", Comparison},
    // Files, after recent.txt is read.
    {"open_file", "commands/open", W | C, "", "", Files},
    {"open_folder", "commands/open", W | C, "", "", Files},
    {"open_path_requested", "commands/open", W | C, "", "", Files},
    {"open_panel_result", "commands/open", W | C, "", "", Files},
    {"open_dropped_files", "commands/open", W | C, "", "", Files},
    {"save_as_tiff", "commands/save", W | C, "", "", Files},
    {"save_as", "commands/save", W | C, "", "", Files},
    {"save_panel_result", "commands/save", W | C, "", "", Files},
    {"export_displayed_view", "commands/export", W | C, "", "X", Files},
    {"close_tab", "commands/tabs", W | C, "", "", Files},
    {"quit_app", "commands/tabs", W | C, "", "", Files},
    // Edit, after the copy worker starts.
    {"undo", "commands/history", W | C, "", "X M", Edit},
    {"redo", "commands/history", W | C, "", "X M", Edit},
    {"run_clipboard_command", "commands/clipboard", W | C | cell, "copy-slot handle, copy counter", "M X",
     Edit},
    {"run_fill_command", "commands/fill", W | C, "", "M X", Edit},
    {"create_mask", "commands/selection", W | C, "", "X", Edit},
    {"select_all", "commands/selection", W | S, "", "V M", Edit},
    {"select_none", "commands/selection", W | S, "", "V M", Edit},
    {"refresh_overlay", "workspace/selection_panel", W | S, "", "", Edit},
    {"viewer_pointer_event", "display/floating_preview", W | C, "", "V M", Edit},
    {"viewer_pointer_moved", "commands/roi_tools", W | C, "", "", Edit},
    {"viewer_pointer_released", "commands/roi_tools", W | C, "", "V", Edit},
    {"finish_outline_drawing", "commands/roi_tools", W | S, "", "V", Edit},
    // Image.
    {"convert_image_type", "commands/image", W | C, "", "X", Edit},
    {"transform_image", "commands/image", W | C, "", "X M", Edit},
    {"crop_image", "commands/image", W | C, "", "X", Edit},
    {"duplicate_image", "commands/image", W | C, "", "X", Edit},
    {"run_z_project", "commands/stacks", W | C, "", "X", Edit},
    {"merge_channels", "commands/image", W | C, "", "", Edit},
    {"split_channels", "commands/image", W | C, "", "", Edit},
    {"run_stack_command", "commands/stacks", W | C, "", "", Edit},
    {"convert_hyperstack", "commands/stacks", W | C, "", "X", Edit},
    {"load_into_memory", "commands/memory", W | C, "", "", Edit},
    {"rename_image", "workspace/callbacks", W | S, "", "", Edit},
    {"show_image_info", "commands/image_info", W | S, "", "M", Edit},
    {"copy_image_info", "commands/image_info", W | S, "", "", Edit},
    {"save_image_info", "commands/save", W | C, "", "", Edit},
    {"show_image_properties", "workspace/callbacks", W, "", "", Edit},
    // Process.
    {"run_process_operation", "commands/process", W | C, "", "", Edit},
    {"open_process_dialog", "commands/process", W | S, "", "", Edit},
    {"run_binary_operation", "commands/process", W | C, "", "", Edit},
    {"apply_subtract_background", "commands/process", W | C, "", "", Edit},
    {"show_image_calculator", "commands/process", W | S, "", "", Edit},
    {"apply_image_calculator", "commands/process", W | C, "", "", Edit},
    // The analysis registrar.
    {"measure", "commands/measure", S | W, "", "X", Analysis},
    {"show_set_measurements", "commands/measure", S | W, "", "", Analysis},
    {"set_measurement_enabled", "workspace/callbacks", S, "", "", Analysis},
    {"clear_results", "commands/results", W | C, "", "", Analysis},
    {"save_results_csv", "commands/save", W | C, "", "", Analysis},
    {"add_roi", "commands/roi_manager", S | W, "", "X", Analysis},
    {"delete_roi", "commands/roi_manager", W | C, "", "", Analysis},
    {"rename_roi", "commands/roi_manager", S | W, "", "", Analysis},
    {"select_roi", "commands/roi_manager", W | C, "", "X", Analysis},
    {"set_show_all_rois", "commands/roi_manager", S | W, "", "", Analysis},
    {"measure_rois", "commands/roi_manager", S | W, "", "X", Analysis},
    {"open_roi_set", "commands/roi_files", S | W, "", "", Analysis},
    {"save_roi_set", "commands/roi_files", S | W, "", "", Analysis},
    {"show_histogram", "commands/profiles", S | W, "", "", Analysis},
    {"plot_profile", "commands/profiles", S | W, "", "", Analysis},
    {"plot_z_profile", "commands/profiles", S | W, "", "X", Analysis},
    {"show_set_scale", "commands/params", S | W, "", "", Analysis},
    // The view registrar, after the pointer read-out worker starts.
    {"set_z_position", "workspace/navigation", W | C, "", "V", View},
    {"set_time_position", "workspace/navigation", W | C, "", "", View},
    {"set_channel_position", "workspace/navigation", W | C, "", "", View},
    {"key_command", "workspace/navigation", W | C, "", "M V", View},
    {"scroll_planes", "workspace/navigation", W | C, "", "", View},
    // The window's name for View ▸ Actual Pixels taking the image out of fit mode.
    {"leave_fit_mode", "workspace/callbacks", S, "", "", View},
    {"zoom_canvas_at", "display/pinch_zoom", W | S, "", "", View},
    {"store_view_state", "workspace/callbacks", W | S, "", "", View},
    {"select_tab", "commands/tabs", W | C, "", "", View},
    {"toggle_tile_overview", "commands/tiles", W | C, "", "", View},
    {"clear_pointer_readout", "workspace/readout_callbacks", W | cell, "PixelReadout", "", View},
    {"plane_value_at", "workspace/readout_callbacks", W | cell, "PixelReadout", "", View},
    {"viewer_pointer_hover", "workspace/readout_callbacks", W | S | cell, "PixelReadout", "", View},
    {"toggle_brightness_contrast", "workspace/callbacks", W | C, "", "", View},
    {"apply_typed_display_range", "commands/display", W | C, "", "", View},
    {"set_display_min", "commands/display", W | C | cell, "display-range timer", "", View},
    {"set_display_max", "commands/display", W | C | cell, "display-range timer", "", View},
    {"auto_display_range", "commands/display", W | C, "", "", View},
    {"reset_display_range", "commands/display", W | C, "", "", View},
    {"apply_display_range_to_pixels", "commands/display", W | C, "", "", View},
    {"set_lut", "commands/display", W | C, "", "M", View},
    {"set_composite_mode", "commands/display", W | C, "", "", View},
    {"toggle_channel_visible", "commands/display", W | C, "", "", View},
    {"select_view_resolution", "commands/display", W | C, "", "M", View},
    {"toggle_threshold", "commands/threshold", W | C, "", "", View},
    {"set_threshold_range", "commands/threshold", W | C | cell, "display-range timer", "", View},
    {"auto_threshold", "commands/threshold", W | C, "", "", View},
    {"make_mask", "commands/threshold", W | C, "", "M X", View},
    {"threshold_create_mask", "commands/threshold", W | C, "", "", View},
    // Dialogs.
    {"question_answered", "commands/tabs", W | C, "", "", Dialogs},
    {"open_parameter_dialog", "commands/params", W | C, "", "", Dialogs},
    {"parameter_dialog_done", "commands/params", W | C, "", "", Dialogs},
    {"text_input_result", "commands/process", W | C, "", "", Dialogs},
    // The Zarr channel chooser, after timer 1 starts.
    {"set_zarr_channel_selected", "commands/open", W | C, "", "", ZarrChooser},
    {"select_all_zarr_channels", "commands/open", W | C, "", "", ZarrChooser},
    {"zarr_channels_result", "commands/open", W | C | cell, "open-request timer", "", ZarrChooser},
    // Playback and movie export, each with its state.
    {"toggle_animation", "display/playback", cell, "playback state", "V", Playback},
    {"playback_frame_presented", "display/playback", cell, "playback state", "", Playback},
    // The window's name for the views' `volume_text_changed` message during playback.
    {"playback_stop_notice", "display/playback", cell, "playback state", "", Playback},
    {"show_export_movie", "movie/export", cell, "movie-export state", "M", MovieExport},
    {"export_movie_settings_changed", "movie/export", cell, "movie-export state", "", MovieExport},
    {"save_movie", "movie/export", cell, "movie-export state", "", MovieExport},
    {"stop_movie_export", "movie/export", cell, "movie-export state", "", MovieExport},
    // Analysis dialogs, the rotation preview, the inspector and the command palette.
    {"cancel_analyze_particles", "commands/particles", S, "", "", AnalysisDialogs},
    {"show_analyze_particles", "commands/particles", W | S, "", "", AnalysisDialogs},
    {"run_analyze_particles", "commands/particles", W | C, "", "", AnalysisDialogs},
    {"show_measure_across", "commands/measure_across", W | C, "", "M", AnalysisDialogs},
    {"measure_across_result", "commands/measure_across", W | C, "", "", AnalysisDialogs},
    {"set_measurements_image", "commands/measure", W | S, "", "", AnalysisDialogs},
    {"set_parameter_angle", "commands/params", W, "", "", AnalysisDialogs},
    {"update_parameter_preview", "commands/params", W | S | cell, "rotation-slot handle", "",
     AnalysisDialogs},
    {"set_dark_background", "commands/threshold", W | C, "", "", AnalysisDialogs},
    {"update_selection_coordinates", "commands/selection", W | S, "", "", AnalysisDialogs},
    {"set_inspector_tab", "commands/inspector", W | C, "", "", AnalysisDialogs},
    {"set_threshold_overlay_shown", "commands/inspector", W | C, "", "", AnalysisDialogs},
    {"show_command_palette", "commands/palette", W, "", "M", AnalysisDialogs},
    {"command_query_changed", "commands/palette", W, "", "", AnalysisDialogs},
    {"run_palette_command", "commands/palette", W, "", "", AnalysisDialogs},
    // The plane-view state's callbacks.
    {"volume_value_at", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"set_view_mode", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"refresh_volume_view", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"show_orthogonal_view", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"show_xz_view", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"open_plane_viewer", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"plane_view_pointer", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"plane_view_pointer_exited", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"refresh_plane_views", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"settle_plane_views", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    // Each acts on the current viewer and does nothing while there is none.
    {"plane_view_changed", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"plane_view_set_plane", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"plane_view_set_position", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"plane_view_step", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    {"plane_view_drag", "viewer/plane_view", cell, "plane-view state", "", PlaneView},
    // The volume scene state's callbacks.
    {"volume_set_mode", "volume/scene", cell, "volume scene state", "M", VolumeScene},
    {"volume_reset", "volume/scene", cell, "volume scene state", "", VolumeScene},
    {"volume_refresh", "volume/scene", cell, "volume scene state", "", VolumeScene},
    {"volume_rotate", "volume/scene", cell, "volume scene state", "", VolumeScene},
    {"volume_pan", "volume/scene", cell, "volume scene state", "", VolumeScene},
    {"volume_zoom", "volume/scene", cell, "volume scene state", "", VolumeScene},
    {"set_volume_interacting", "volume/scene", cell, "volume scene state", "", VolumeScene},
    // The window's name for the turntable's play and stop.
    {"set_turntable_playing", "volume/scene", cell, "volume scene state", "", VolumeScene},
    {"volume_view_action", "volume/scene", cell, "volume scene state", "", VolumeScene},
    // Projection, history and new image.
    {"generate_mip", "commands/stacks", W | C, "", "", History},
    {"select_history_entry", "commands/history", W | C, "", "M", History},
    {"new_image_content_changed", "commands/new_image", W | S, "", "", History},
    // Preferences, after the preference files are read.
    {"show_preferences", "workspace/callbacks", W, "", "M", Preferences},
    {"set_scroll_quality", "workspace/callbacks", W | C | cell, "preference location", "", Preferences},
    {"set_keep_overview", "workspace/callbacks", W | C | cell, "preference location", "", Preferences},
    {"set_zarr_cache_size", "workspace/callbacks", S | W | cell, "cache size list, preference location", "",
     ZarrCache},
    {"set_memory_preview_level", "display/resident_preview_upkeep", W | C | cell,
     "resident-preview status cell, queue handle, timer 6 identifier", "", ResidentPreview},
    // The zoom gesture.
    {"cancel_zoom_gesture", "display/pinch_zoom", W | C, "", "", AdaptiveView},
    {"begin_zoom_gesture", "display/pinch_zoom", W | C | cell, "zoom-gesture state", "", AdaptiveView},
    {"pinch_changed", "display/pinch_zoom", W | C | cell, "zoom-gesture state", "", AdaptiveView},
    {"conclude_zoom_gesture", "display/pinch_zoom", W | C | cell, "zoom-gesture state", "", AdaptiveView},
    {"settle_zoom_gesture", "display/pinch_zoom", W | C | cell, "zoom-gesture state", "", AdaptiveView},
    // Selection, after the wand worker starts.
    {"wand_select_at", "commands/selection", W | S | cell, "wand-slot handle", "X", Selection},
    {"run_selection_command", "commands/selection", W | S | cell,
     "wand-slot handle, selection-transform state", "M X", Selection},
    {"preview_selection_transform", "commands/selection", W | S | cell, "selection-transform state", "",
     Selection},
    {"transform_selection_result", "commands/selection", W | S | cell,
     "selection-transform state, wand-slot handle", "", Selection},
    // Processing scope and panels.
    {"preview_process_scope", "commands/scope", W | C, "", "", Scope},
    {"save_processing_preset", "commands/scope", W | S, "", "", Scope},
    {"apply_session_preset", "commands/scope", W | C, "", "M", Scope},
    {"process_scope_result", "commands/scope", W | C, "", "", Scope},
    {"process_scope_changed", "commands/scope", W | S, "", "", Scope},
    {"sync_panel_windows", "shell/panel_windows", W | cell, "panel windows", "", Scope},
    // The window's detach buttons of the inspector and the results panel.
    {"toggle_inspector_window", "shell/panel_windows", W | cell, "panel windows", "M", Scope},
    {"toggle_results_window", "shell/panel_windows", W | cell, "panel windows", "M", Scope},
};

// Callbacks of the wiring that the window does not offer, so they have no row: `cancel_measure_across`,
// `analyze_particles_option`, `cancel_process_scope` (dialogs), `volume_frame_ready` (plane view) and
// `adaptive_view_timer_running` (the adaptive view asks its timer directly). The window's own names stand
// for six more: `set_turntable_playing` for the volume scene's `set_volume_dragging`, `leave_fit_mode` for
// Actual Pixels, `step_comparison_zoom` for the comparison zoom, `conclude_zoom_gesture` for the gesture's
// zoom step, and `toggle_inspector_window` and `toggle_results_window` for popping the panels out.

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

// One line per handler module of this build. A command module joins the wiring here with the function that
// returns its connectors.
constexpr HandlerModule modules[] = {
    {"workspace/callbacks", workspace_callback_connectors},
    {"workspace/readout_callbacks", pointer_readout_connectors},
    {"commands/open", open_command_connectors, open_command_timers},
    {"commands/tabs", tab_command_connectors},
    {"commands/history", history_command_connectors},
    {"commands/inspector", inspector_command_connectors},
    {"commands/memory", memory_command_connectors},
    {"commands/save", save_command_connectors},
    {"commands/export", export_command_connectors},
    {"commands/stacks", stack_command_connectors},
    {"workspace/navigation", navigation_connectors},
    {"display/playback", playback_connectors},
    {"movie/export", movie_export_connectors, movie_export_timers},
    {"commands/display", display_command_connectors},
    {"display/pinch_zoom", pinch_zoom_connectors},
    {"display/adaptive_view", adaptive_view_connectors, adaptive_view_timers},
    {"commands/help", help_command_connectors},
    {"commands/palette", palette_command_connectors},
    {"shell/panel_windows", panel_window_connectors},
    {"display/resident_preview_upkeep", resident_preview_connectors, resident_preview_timers},
    {"display/floating_preview", floating_preview_connectors},
    {"commands/roi_tools", roi_tool_connectors},
    {"volume/scene", volume_scene_connectors, volume_scene_timers},
    {"display/comparison", comparison_connectors},
    {"commands/tiles", tile_command_connectors},
    {"viewer/plane_view", plane_view_connectors, plane_view_timers},
    {"workspace/selection_panel", selection_panel_connectors},
    {"commands/fill", fill_command_connectors},
    // Create Mask joins the selection commands' module from commands/fill.
    {"commands/selection", selection_mask_connectors},
    {"commands/threshold", threshold_command_connectors},
    {"commands/measure", measure_command_connectors},
    {"commands/results", results_command_connectors},
    {"commands/process", process_command_connectors},
    {"commands/scope", scope_command_connectors},
    {"commands/profiles", profile_command_connectors},
    {"commands/roi_manager", roi_manager_connectors},
    {"commands/roi_files", roi_file_connectors},
    {"commands/particles", particle_command_connectors},
};

}  // namespace

std::span<const WiringRow> wiring_table() { return rows; }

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

const HandlerConnector* find_connector(const WiringRow& row) {
  for (const HandlerModule& module : modules) {
    if (module.module != row.module) continue;
    for (const HandlerConnector& connector : module.connectors())
      if (connector.callback == row.callback) return &connector;
  }
  return nullptr;
}

std::vector<const WiringRow*> unconnected_rows() {
  std::vector<const WiringRow*> result;
  for (const WiringRow& row : rows)
    if (!find_connector(row)) result.push_back(&row);
  return result;
}

std::size_t install_wiring_step(WiringStep step, ui::AppWindow& window, const WiringHandles& handles) {
  std::size_t installed = 0;
  for (const WiringRow& row : rows) {
    if (row.step != step) continue;
    if (const HandlerConnector* connector = find_connector(row)) {
      connector->connect(window, handles);
      ++installed;
    }
  }
  return installed;
}

}  // namespace app
