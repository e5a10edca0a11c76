#include "app/workspace/workspace.hpp"

#include <QQuickWindow>
#include <QString>
#include <QStringList>

#include "app/commands/edit/clipboard.hpp"
#include "app/commands/edit/fill.hpp"
#include "app/commands/edit/selection.hpp"
#include "app/commands/file/open.hpp"
#include "app/commands/file/save.hpp"
#include "app/commands/image/params.hpp"
#include "app/commands/image/threshold.hpp"
#include "app/commands/process/scope.hpp"
#include "app/commands/view/callbacks.hpp"
#include "app/commands/view/tiles.hpp"
#include "app/core/context_hooks.hpp"
#include "app/core/debug_environment.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/settings.hpp"
#include "app/core/ui_post.hpp"
#include "app/display/pinch_zoom.hpp"
#include "app/display/playback.hpp"
#include "app/display/present.hpp"
#include "app/display/readout_callbacks.hpp"
#include "app/display/resident_preview_upkeep.hpp"
#include "app/document/tabs.hpp"
#include "app/movie/export.hpp"
#include "app/shell/panel_windows.hpp"
#include "app/shell/toolbar.hpp"
#include "app/viewer/plane_view.hpp"
#include "app/volume/scene.hpp"
#include "app/workspace/wiring.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// The timers of a step start before its callbacks are installed, so a row can hold a timer's identifier.
void wire_step(WiringStep step, ui::AppWindow& window, WiringHandles& handles) {
  start_wiring_timers(step, window, handles);
  install_wiring_step(step, window, handles);
}

}  // namespace

// The steps follow the order in which the wiring is specified. The repeating timers of the timer table
// start with their step once their module offers the tick. Workers and cells whose modules are not part
// of this build (the copy, 3-D render and wand workers; the
// close-request handler) are started at the point named in the comments by those modules when they join;
// their callbacks' rows are in the table meanwhile.
std::expected<Workspace, std::string> build_workspace(Engine& engine, const DisplayWorkerStarts& starts,
                                                      HelpPlatform help) {
  // 1. The window; a failure is returned unchanged.
  auto created = ui::AppWindow::create();
  if (!created) return std::unexpected(created.error().toStdString());
  std::shared_ptr<ui::AppWindow> window = std::move(*created);

  // 2. The appearance: appearance.txt, replaced by the environment's theme override.
  const DebugEnvironment& environment = debug_environment();
  WiringHandles handles;
  HookAudit hook_audit;
  handles.hook_audit = &hook_audit;
  handles.window = window;
  handles.locations.settings = settings_directory();
  window->write_appearance(static_cast<quint8>(startup_appearance(handles.locations.settings, environment)));

  // 3. Appearance, help and About; the guide's folder goes with the last handler that holds it.
  handles.help_guide = std::make_shared<HelpGuideState>(std::move(help));
  handles.about_window = std::make_shared<AboutWindowSlot>();
  handles.native_toolbar = std::make_shared<NativeToolbarController>();
  wire_step(WiringStep::Appearance, *window, handles);
  // The appearance read above changed the theme before its handler existed.
  sync_native_appearance(*window);

  // 4. The state, the counters and the display workers.
  handles.context = create_model_and_engine(window, engine, starts);
  handles.context.open_process_scope = process_scope_hook(handles.context.state);
  // The copy and selection workers start later, in their places, but their senders go into the bundle
  // now: every copy of it handed to a closure below must reach them.
  auto copy_slot = reserve_copy_worker(handles.context);
  auto selection_slot = reserve_selection_worker(handles.context);
  install_save_answers(handles.context);
  // The display code reaches the tile and wand commands above it through hooks. The view-mode hook reaches
  // the 3-D scene through the cells, where the scene goes when it starts (step 18).
  install_tile_hooks(*handles.context.cells);
  install_wand_hook(*handles.context.cells);
  handles.context.volume_view_mode = volume_view_mode_hook(handles.context.cells);

  // 5.-7. Comparison and tiles; the recent paths; the file callbacks.
  wire_step(WiringStep::Comparison, *window, handles);
  window->set_recent_files(to_string_list(recent_paths_model(read_recent_paths(handles.locations.settings))));
  wire_step(WiringStep::Files, *window, handles);

  // 8.-11. The close-request handler and the copy worker (with their modules); edit, image and process.
  if (QQuickWindow* quick = window->window()) {
    hook_audit.note("close request", handles.context);
    install_close_request_handler(*quick, window, handles.context);
  }
  start_copy_worker(engine, handles.context, std::move(copy_slot));
  wire_step(WiringStep::Edit, *window, handles);

  // 12. The analysis registrar, then the view registrar with the display-range timer and the pointer
  // read-out worker, whose handles the plane-view state and the 3-D scene take too.
  wire_step(WiringStep::Analysis, *window, handles);
  handles.display_range_timer = std::make_shared<RerenderTimer>();
  handles.readout = start_cursor_readout_worker(engine, handles.context.state, ui_readout_deliver(window));
  wire_step(WiringStep::View, *window, handles);

  // 13.-19. Dialogs; timer 1 and the Zarr chooser; playback (timer 2) and movie export (timer 3); the
  // analysis dialogs, rotation preview and inspector; the plane view (timer 4) and the volume scene (the 3-D
  // render worker, timer 5); projection, history and new image.
  for (const WiringStep step : {WiringStep::Dialogs, WiringStep::ZarrChooser})
    wire_step(step, *window, handles);
  for (const char* holder : {"playback", "movie export", "plane view"})
    hook_audit.note(holder, handles.context);
  handles.playback = PlaybackState::create(window, handles.context);
  handles.context.cells->playback = handles.playback;
  handles.movie_export = MovieExportState::create(window, handles.context);
  handles.plane_view = std::make_shared<ViewModeController>(window, handles.context, handles.readout);
  install_plane_view(*handles.context.cells, handles.plane_view);
  handles.rotation_preview = start_rotation_preview_worker(
      engine, [window = std::weak_ptr<ui::AppWindow>(window),
               state = std::weak_ptr<AppStateCell>(handles.context.state)](RotationPreviewResult result) {
        (void)post_to_ui([window, state, result = std::move(result)]() mutable {
          const auto w = window.lock();
          const auto s = state.lock();
          if (w && s) present_rotation_preview(*w, s, std::move(result));
        });
      });
  handles.context.cells->rotation_preview = handles.rotation_preview;
  for (const WiringStep step :
       {WiringStep::Playback, WiringStep::MovieExport, WiringStep::AnalysisDialogs, WiringStep::PlaneView})
    wire_step(step, *window, handles);
  // The 3-D render worker and the scene over it; the 3-D callbacks hold the scene, timer 5 weakly.
  hook_audit.note("volume scene", handles.context);
  handles.volume_scene = start_volume_scene(engine, window, handles.context, handles.readout);
  for (const WiringStep step : {WiringStep::VolumeScene, WiringStep::History})
    wire_step(step, *window, handles);

  // 20.-21. The preferences, into the state (under its lock) and the window.
  handles.locations.preferences = preferences_directory(handles.locations.settings, environment);
  const Preferences preferences = load_preferences(handles.locations.preferences, *handles.context.state);
  window->set_scroll_quality_choice(preferences.scroll_quality);
  window->write_keep_overview(preferences.overview_enabled);
  wire_step(WiringStep::Preferences, *window, handles);

  // 22. The Zarr chunk-cache budget from the preferences, unless the environment set it or there is no
  // preference location; the choice shows the budget in force, whatever set it.
  if (handles.locations.preferences && !environment.zarr_cache_override)
    ij::io::set_zarr_cache_budget(preferences.zarr_cache_mib << 20);
  ZarrCacheChoice choice = zarr_cache_choice(ij::io::zarr_cache_budget_bytes());
  apply_zarr_cache_choice(*window, choice);
  handles.cache_sizes = std::make_shared<const std::vector<std::uint64_t>>(std::move(choice.sizes));
  wire_step(WiringStep::ZarrCache, *window, handles);

  // 23.-27. Resident previews (worker, timer 6); the adaptive view (timer 7) and the zoom gesture; the wand
  // worker and the selection callbacks; the processing scope and the panels.
  handles.zoom_gesture = std::make_shared<ZoomGestureCell>();
  hook_audit.note("resident preview", handles.context);
  handles.resident_preview = start_resident_preview_worker(engine, handles.context);
  handles.panel_windows = std::make_shared<PanelWindows>();
  start_selection_worker(engine, handles.context, std::move(selection_slot));
  for (const WiringStep step :
       {WiringStep::ResidentPreview, WiringStep::AdaptiveView, WiringStep::Selection, WiringStep::Scope})
    wire_step(step, *window, handles);

  // Every copy handed out above must be as complete as the bundle is now: a copy made before a hook was
  // filled would send that hook's requests nowhere.
  if (auto faults = hook_audit.faults(handles.context))
    return std::unexpected("copies of the context bundle made before their hooks were filled:\n" + *faults);

  // 28. The handles end here: each closure keeps only what its row names.
  return Workspace{std::move(window), std::move(handles.context), std::move(handles.native_toolbar)};
}

}  // namespace app
