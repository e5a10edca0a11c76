#pragma once
// The display workers of this build and how each one's results reach the window.

#include "app/core/app_context.hpp"

namespace app {

/// The starters of the display workers of this build: `display_worker_starts` with the histogram worker
/// and the plane-render worker, which also creates the context's `render_presenter` (sharing the presented
/// generation and the histogram worker's slot).
[[nodiscard]] DisplayWorkerStarts app_display_worker_starts();

}  // namespace app
