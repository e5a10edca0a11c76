/*
 * Redraws whatever the canvas currently shows, trying the alternate view first, then the
 * multi-image tiles, then the active entry's plane. The two volume refreshes only forward to hooks
 * that may be unset.
 */
#include "app/display/redraw.hpp"

#include "app/display/canvas.hpp"
#include "app/display/pipeline.hpp"
#include "ui/app_window.hpp"

namespace app {

void request_redraw(const AppContext& context, bool want_histogram) {
  cancel_plane_requests(context);
  const auto window = context.window.lock();
  if (!window) return;
  if (alternate_view_active(*window)) {
    refresh_volume_view(context);
    return;
  }
  if (window->multi_image_active()) {
    if (context.cells && context.cells->refresh_tiles) context.cells->refresh_tiles(*window, context);
    return;
  }
  // `fetch_add` returns the old value, so a counter at 4 gives this job 5, which outranks results
  // of generation 4.
  const std::uint64_t generation = context.render_generation->fetch_add(1) + 1;
  if (auto job = active_entry_plane_job(context, want_histogram, generation))
    post_plane_job(context, std::move(*job));
}

void refresh_volume_view(const AppContext& context) {
  if (context.cells && context.cells->refresh_volume_view) context.cells->refresh_volume_view();
}

void refresh_volume_scene(const AppContext& context) {
  if (context.cells && context.cells->volume_refresh) context.cells->volume_refresh();
}

}  // namespace app
