#pragma once
// The one wiring table of the main window: which handler serves each callback, what its closure holds and
// in which step of `build_workspace` it is installed, one row per callback, in installation order. The rows
// are data; the code that builds each closure lives with its handler, in the handler's module, which
// offers one `HandlerConnector` per callback it serves. A module joins the wiring by adding one line to the
// module list in wiring.cpp (`handler_modules`); a row whose module has no line there stays unconnected.
//
// Every closure holds handles only, never the window itself: a weak window handle (upgraded first; the
// handler does nothing when the window is gone), the shared state, a clone of the context bundle, or one
// of the shared cells `build_workspace` creates.

#include <QPointer>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/workspace/pixel_readout.hpp"


namespace ui {
class AppWindow;
}

namespace app {

class HelpGuideState;
class PlaybackState;
struct AboutWindowSlot;
struct MovieExportState;
struct PanelWindows;
class RerenderTimer;
struct ResidentPreviewHandles;
class VolumeScene;
class ViewModeController;
struct ZoomGestureCell;

/// What a closure holds besides its handler (bits of `WiringRow::captures`).
namespace capture {
inline constexpr std::uint8_t window = 1;   ///< W: a weak handle to the window
inline constexpr std::uint8_t state = 2;    ///< S: a shared handle to the application state
inline constexpr std::uint8_t context = 4;  ///< C: a clone of the context bundle
inline constexpr std::uint8_t cell = 8;     ///< one or more shared cells, named in `WiringRow::cells`
}  // namespace capture

/// The steps of `build_workspace` that install callbacks, in order.
enum class WiringStep : std::uint8_t {
  Appearance,       ///< before the context bundle exists
  Comparison,       ///< comparison and tile callbacks
  Files,            ///< after `recent.txt` is read
  Edit,             ///< after the copy worker starts: edit, image and process callbacks
  Analysis,         ///< the analysis registrar
  View,             ///< the view registrar, after the pointer read-out worker starts
  Dialogs,          ///< question and parameter dialogs
  ZarrChooser,      ///< after timer 1 starts
  Playback,         ///< with the playback state
  MovieExport,      ///< with the movie-export state
  AnalysisDialogs,  ///< particles, measure across, then the rotation preview and the inspector
  PlaneView,        ///< with the plane-view state
  VolumeScene,      ///< with the volume scene state
  History,          ///< projection, history, new image
  Preferences,      ///< after the preference files are read
  ZarrCache,        ///< after the Zarr cache budget and choice list are set up
  ResidentPreview,  ///< with the resident-preview worker and timer 6
  AdaptiveView,     ///< with timer 7; then the zoom gesture
  Selection,        ///< after the wand worker starts
  Scope,            ///< processing scope and panels
};

/// One callback of the window and how it is wired.
struct WiringRow {
  std::string_view callback;   ///< its name in ui/app_window.def
  std::string_view module;     ///< the module of its handler ("commands/open", "workspace/callbacks", ...)
  std::uint8_t captures = 0;   ///< `capture` bits
  std::string_view cells;      ///< the shared cells the closure holds, by name; empty for none
  std::string_view head_test;  ///< for information: M (modal), X (plane view required), V (no alternate view)
  WiringStep step = WiringStep::Appearance;
};

/// The settings folder and the preference location, as `build_workspace` found them.
struct SettingsLocations {
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> preferences;
};

/// Everything a connector may hand to a closure. Lives only while `build_workspace` installs callbacks;
/// each closure copies the handles its row names.
struct WiringHandles {
  std::weak_ptr<ui::AppWindow> window;
  AppContext context;
  SettingsLocations locations;
  /// The byte sizes offered by the Zarr cache choice, in the order of `zarr_cache_choices`.
  std::shared_ptr<const std::vector<std::uint64_t>> cache_sizes;
  /// The pointer read-out of the view registrar.
  std::optional<PixelReadout> readout;
  /// The single-shot timer of the display-range sliders, shared by their handlers.
  std::shared_ptr<RerenderTimer> display_range_timer;
  /// The repeating timers started so far, by number (1-7), for the rows that hold a timer's identifier.
  /// Each timer belongs to the window and goes with it.
  std::array<QPointer<QTimer>, 8> timers;
  /// The playback state with its frame timer and watchdog, shared by the playback callbacks.
  std::shared_ptr<PlaybackState> playback;
  /// The movie-export state, shared by the Export Movie callbacks and held weakly by timer 3.
  std::shared_ptr<MovieExportState> movie_export;
  /// The view-mode switch with its plane viewer and memos, shared by the plane-view callbacks.
  std::shared_ptr<ViewModeController> plane_view;
  /// The pinch gesture's record, shared by the zoom-gesture callbacks.
  std::shared_ptr<ZoomGestureCell> zoom_gesture;
  /// The guide's temporary folder and the help platform, shared by `open_help`, `show_about` and the
  /// About window's help buttons.
  std::shared_ptr<HelpGuideState> help_guide;
  /// The About window once built, held by `show_about`.
  std::shared_ptr<AboutWindowSlot> about_window;
  /// The detached panel windows, shared by the panel callbacks.
  std::shared_ptr<PanelWindows> panel_windows;
  /// The resident previews' queue, preference cell and worker wake-up, shared by the chooser and timer 6.
  std::shared_ptr<ResidentPreviewHandles> resident_preview;
  /// The 3-D scene with its render worker, held by the 3-D callbacks (timer 5 holds it weakly).
  std::shared_ptr<VolumeScene> volume_scene;
};

/// One repeating UI timer of the workspace: started at the beginning of `step`, before its callbacks, and
/// ticking the closure its module builds.
struct TimerRow {
  std::uint8_t number = 0;
  std::string_view purpose;
  std::chrono::milliseconds interval{0};
  std::string_view module;  ///< the module of its tick
  std::string_view holds;   ///< what the tick's closure holds; weak handles only
  WiringStep step = WiringStep::Appearance;
};

/// A module's tick of one timer: the closure the timer runs on the UI thread. It holds weak handles (or
/// the cells its row names) and does nothing once they no longer upgrade.
struct TimerConnector {
  std::uint8_t number = 0;
  std::function<void()> (*tick)(const WiringHandles& handles) = nullptr;
};

/// Installs the closure of one callback on `window`.
using Connect = void (*)(ui::AppWindow& window, const WiringHandles& handles);

/// A module's closure builder for one callback.
struct HandlerConnector {
  std::string_view callback;
  Connect connect = nullptr;
};

/// A handler module and the connectors it offers.
struct HandlerModule {
  std::string_view module;
  std::span<const HandlerConnector> (*connectors)() = nullptr;
  /// The ticks of the timers the module owns; null for none.
  std::span<const TimerConnector> (*timers)() = nullptr;
};

/// Every row, in installation order.
[[nodiscard]] std::span<const WiringRow> wiring_table();

/// The modules whose handlers exist, each with its connectors. The registration point of command modules.
[[nodiscard]] std::span<const HandlerModule> handler_modules();

/// The connector of `row`'s callback offered by `row.module`, or null while that module offers none.
[[nodiscard]] const HandlerConnector* find_connector(const WiringRow& row);

/// The rows whose handler module is not part of this build (not installed).
[[nodiscard]] std::vector<const WiringRow*> unconnected_rows();

/// The seven repeating timers, in start order.
[[nodiscard]] std::span<const TimerRow> timer_table();

/// Starts the timers of `step` whose module in `modules` offers their tick: each a repeating timer owned
/// by `window` (it stops and goes with the window) at the row's interval, recorded in `handles.timers`.
/// Returns how many were started. UI thread.
std::size_t start_wiring_timers(WiringStep step, ui::AppWindow& window, WiringHandles& handles,
                                std::span<const HandlerModule> modules = handler_modules());

/// Installs the closures of every connected row of `step`, in table order, replacing earlier closures.
/// Returns how many were installed. UI thread.
std::size_t install_wiring_step(WiringStep step, ui::AppWindow& window, const WiringHandles& handles);

}  // namespace app
