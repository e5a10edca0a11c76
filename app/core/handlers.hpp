#pragma once
// How a handler module registers the callbacks of the main window it serves. Each module keeps, beside its
// handlers, one `HandlerRow` per callback: the callback's name in ui/app_window.def, the step of
// `build_workspace` that installs it, and the adaptor that builds its closure. The workspace keeps only the
// ordered steps and the list of modules (app/workspace/wiring.cpp).
//
// A closure holds handles only, never the window itself: a weak window handle (upgraded first; the handler
// does nothing, or yields the callback's empty result, once the window is gone), the shared state, a
// clone of the context bundle, or shared cells of `WiringHandles`. The adaptor says which, so a row's
// capture bits are what its closure really holds:
//
//   constexpr HandlerRow rows[] = {
//       {"select_tab", WiringStep::View,
//        with_context<&ui::AppWindow::on_select_tab>(
//            [](ui::AppWindow& w, const AppContext& c, int index) { select_tab(w, c, index); })},
//   };
//
// The handler body is a lambda without captures: the adaptor makes it again inside the closure.

#include <QPointer>
#include <QTimer>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/app_context.hpp"
// The read-out is display code the wiring hands to its closures (see floating_edit.hpp on the pair).
#include "app/display/pixel_readout.hpp"

namespace ui {
class AppWindow;
}

namespace app {

class HelpGuideState;
class HookAudit;
class PlaybackState;
struct AboutWindowSlot;
struct MovieExportState;
struct NativeToolbarController;
struct PanelWindows;
class RerenderTimer;
struct ResidentPreviewHandles;
struct RotationPreviewSlot;
class VolumeScene;
class ViewModeController;
struct ZoomGestureCell;

/// What a closure holds besides its handler (bits of `HandlerAdaptor::captures`).
namespace capture {
inline constexpr std::uint8_t window = 1;   ///< a weak handle to the window
inline constexpr std::uint8_t state = 2;    ///< a shared handle to the application state
inline constexpr std::uint8_t context = 4;  ///< a clone of the context bundle
inline constexpr std::uint8_t cell = 8;     ///< one or more shared cells of `WiringHandles`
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

/// The settings folder and the preference location, as `build_workspace` found them.
struct SettingsLocations {
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> preferences;
};

/// Everything an adaptor may hand to a closure. Lives only while `build_workspace` installs callbacks;
/// each closure copies the handles its adaptor names.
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
  /// The main window's platform toolbar, shared by main (which installs and releases it) and the refresh
  /// handler.
  std::shared_ptr<NativeToolbarController> native_toolbar;
  /// The resident previews' queue, preference cell and worker wake-up, shared by the chooser and timer 6.
  std::shared_ptr<ResidentPreviewHandles> resident_preview;
  /// The 3-D scene with its render worker, held by the 3-D callbacks (timer 5 holds it weakly).
  std::shared_ptr<VolumeScene> volume_scene;
  /// The rotation-preview worker's slot, held by `update_parameter_preview`.
  std::shared_ptr<RotationPreviewSlot> rotation_preview;
  /// Where the installers note each copy of `context` they hand out; null for none.
  HookAudit* hook_audit = nullptr;
};

/// Installs the closure of one callback on `window`.
using Connect = void (*)(ui::AppWindow& window, const WiringHandles& handles);

/// How one callback's closure is built: the installer and the capture bits of what the closure holds.
/// Made by `with_window`, `with_state`, `with_context`, `with_cells` or `holding`; a closure that does
/// something of its own once the window is gone writes its installer by hand and states its bits.
struct HandlerAdaptor {
  Connect install = nullptr;
  std::uint8_t captures = 0;
  void operator()(ui::AppWindow& window, const WiringHandles& handles) const { install(window, handles); }
};

/// One callback a module serves: its name in ui/app_window.def, the step that installs it and the adaptor
/// of its handler.
struct HandlerRow {
  std::string_view callback;
  WiringStep step = WiringStep::Appearance;
  HandlerAdaptor connect;
};

/// A module's tick of one timer: the closure the timer runs on the UI thread. It holds weak handles (or
/// the cells its row names) and does nothing once they no longer upgrade.
struct TimerConnector {
  std::uint8_t number = 0;
  std::function<void()> (*tick)(const WiringHandles& handles) = nullptr;
};

/// A handler module and the rows it offers.
struct HandlerModule {
  std::string_view module;
  std::span<const HandlerRow> (*rows)() = nullptr;
  /// The ticks of the timers the module owns; null for none.
  std::span<const TimerConnector> (*timers)() = nullptr;
};

/// Names repeating timer `number`'s identifier (`WiringHandles::timers`) as a cell of an adaptor.
struct TimerCell {
  std::uint8_t number = 0;
};

namespace detail {

template <class Member>
struct CallbackOf;
/// The handler signature of a registration `on_<name>(std::function<R(A...)>)`.
template <class R, class... A>
struct CallbackOf<void (ui::AppWindow::*)(std::function<R(A...)>)> {
  /// The closure over `held` (a weak window first when `guarded`): `Body` called with the upgraded window,
  /// the held handles and the callback's arguments; `R()` once the window is gone.
  template <class Body, bool guarded, class... Held>
  static std::function<R(A...)> closure(std::weak_ptr<ui::AppWindow> weak, Held... held) {
    return [weak = std::move(weak), ... held = std::move(held)](A... args) -> R {
      if constexpr (guarded) {
        const auto w = weak.lock();
        if (!w) return R();
        return Body{}(*w, held..., std::forward<A>(args)...);
      } else {
        return Body{}(held..., std::forward<A>(args)...);
      }
    };
  }
};

/// The handle a cell names: a member of `WiringHandles`, or a timer's identifier.
template <class T>
auto held_cell(const WiringHandles& h, T WiringHandles::*member) {
  return h.*member;
}
inline QPointer<QTimer> held_cell(const WiringHandles& h, TimerCell timer) { return h.timers[timer.number]; }

/// The capture bit of a cell: the weak window handle and the context bundle held as cells count as
/// themselves (for a closure that also acts once the window is gone).
template <auto Cell>
constexpr std::uint8_t cell_bit() {
  if constexpr (std::is_same_v<decltype(Cell), std::weak_ptr<ui::AppWindow> WiringHandles::*>)
    return capture::window;
  else if constexpr (std::is_same_v<decltype(Cell), AppContext WiringHandles::*>)
    return capture::context;
  else
    return capture::cell;
}

/// The context bundle a closure holds, handed to a body as `const AppContext&` or, for a body that hands
/// it to work in flight (which holds it weakly), as the shared pointer.
struct HeldContext {
  std::shared_ptr<const AppContext> shared;
  operator const AppContext&() const { return *shared; }
  operator const std::shared_ptr<const AppContext>&() const { return shared; }
};

}  // namespace detail

/// The general adaptor: a closure that holds what `Captures` names (`capture::window`, `state`, `context`)
/// and the cells `Cells...` (members of `WiringHandles` such as `&WiringHandles::playback`, or
/// `TimerCell{n}`), and calls `Body` with the window (when held; the closure does nothing once the window is
/// gone), the state or the context bundle, the cells in order, then the callback's arguments. Each closure
/// holds its own clone of the bundle, shared with the work the handler starts.
template <auto On, std::uint8_t Captures, auto... Cells, class Body>
constexpr HandlerAdaptor holding(Body) {
  static_assert(std::is_empty_v<Body> && std::is_default_constructible_v<Body>,
                "the handler body is a lambda without captures");
  static_assert((Captures & capture::cell) == 0, "cells are named by `Cells`");
  static_assert((Captures & (capture::state | capture::context)) != (capture::state | capture::context),
                "the state is part of the context bundle");
  using Traits = detail::CallbackOf<decltype(On)>;
  constexpr bool guarded = (Captures & capture::window) != 0;
  constexpr std::uint8_t bits = Captures | (detail::cell_bit<Cells>() | ... | 0);
  return {[](ui::AppWindow& window, const WiringHandles& h) {
            if constexpr ((Captures & capture::context) != 0) {
              detail::HeldContext bundle{std::make_shared<const AppContext>(h.context)};
              if constexpr (guarded) {
                (window.*On)(Traits::template closure<Body, true>(h.window, std::move(bundle),
                                                                  detail::held_cell(h, Cells)...));
              } else {
                (window.*On)(Traits::template closure<Body, false>({}, std::move(bundle),
                                                                   detail::held_cell(h, Cells)...));
              }
            } else if constexpr ((Captures & capture::state) != 0) {
              (window.*On)(Traits::template closure<Body, guarded>(h.window, h.context.state,
                                                                   detail::held_cell(h, Cells)...));
            } else {
              (window.*On)(Traits::template closure<Body, guarded>(h.window, detail::held_cell(h, Cells)...));
            }
          },
          bits};
}

/// `Body(window, cells..., arguments...)` while the window lives.
template <auto On, auto... Cells, class Body>
constexpr HandlerAdaptor with_window(Body body) {
  return holding<On, capture::window, Cells...>(body);
}

/// `Body(window, state, cells..., arguments...)` while the window lives; `state` is the `SharedAppState`.
template <auto On, auto... Cells, class Body>
constexpr HandlerAdaptor with_state(Body body) {
  return holding<On, capture::window | capture::state, Cells...>(body);
}

/// `Body(window, context, cells..., arguments...)` while the window lives; `context` is the bundle, as
/// `const AppContext&` or, for a body that hands it to work in flight, `const std::shared_ptr<const
/// AppContext>&`.
template <auto On, auto... Cells, class Body>
constexpr HandlerAdaptor with_context(Body body) {
  return holding<On, capture::window | capture::context, Cells...>(body);
}

/// `Body(cells..., arguments...)`, whatever became of the window: for closures over a state of their own
/// that goes with its last holder.
template <auto On, auto... Cells, class Body>
constexpr HandlerAdaptor with_cells(Body body) {
  static_assert(sizeof...(Cells) > 0, "a closure holds something");
  return holding<On, 0, Cells...>(body);
}

}  // namespace app
