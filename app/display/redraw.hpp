#pragma once
// Redrawing the view after a change: the one request every command makes once the state has changed.

#include "app/core/app_context.hpp"

namespace app {

/// Drops the plane requests waiting to be rendered, then redraws what the canvas shows: the 3-D or
/// resliced view is asked to refresh (`refresh_volume_view`), the multi-image layout its tile rows
/// (`refresh_tiles`, through the bundle's hook), and otherwise the active entry's plane is rendered at its
/// current position with the next render generation (with a histogram when `want_histogram`). Does nothing
/// more when the window is gone. UI thread.
void request_redraw(const AppContext& context, bool want_histogram);

/// `refresh_volume_view` through the bundle's hook: the plane viewer is shown, kept or removed to match the
/// active document. Nothing while the hook is empty. UI thread.
void refresh_volume_view(const AppContext& context);

/// `volume_refresh` through the bundle's hook: the 3-D scene draws again. Nothing while the hook is empty.
/// UI thread.
void refresh_volume_scene(const AppContext& context);

}  // namespace app
