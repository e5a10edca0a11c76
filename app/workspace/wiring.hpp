#pragma once
// The wiring of the main window: the ordered steps of `build_workspace` and the list of handler modules.
// Each module registers its callbacks beside its handlers, one `HandlerRow` per callback
// (app/core/handlers.hpp); a module joins the wiring with one line in the module list (wiring.cpp).

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "app/core/handlers.hpp"

namespace ui {
class AppWindow;
}

namespace app {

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

/// The modules whose handlers exist, each with its rows, in installation order within a step. The
/// registration point of handler modules.
[[nodiscard]] std::span<const HandlerModule> handler_modules();

/// The seven repeating timers, in start order.
[[nodiscard]] std::span<const TimerRow> timer_table();

/// Starts the timers of `step` whose module in `modules` offers their tick: each a repeating timer owned
/// by `window` (it stops and goes with the window) at the row's interval, recorded in `handles.timers`.
/// Returns how many were started. UI thread.
std::size_t start_wiring_timers(WiringStep step, ui::AppWindow& window, WiringHandles& handles,
                                std::span<const HandlerModule> modules = handler_modules());

/// Installs the closures of every row of `step` of the modules in `modules`, in module order and then row
/// order, replacing earlier closures. Returns how many were installed. UI thread.
std::size_t install_wiring_step(WiringStep step, ui::AppWindow& window, const WiringHandles& handles,
                                std::span<const HandlerModule> modules = handler_modules());

}  // namespace app
