#include "app/display/redraw.hpp"

#include "app/display/pipeline.hpp"
#include "app/display/present.hpp"
#include "ui/app_window.hpp"

namespace app {

void request_redraw(const AppContext& context, bool want_histogram) {
  cancel_plane_requests(context);
  const auto window = context.window.lock();
  if (!window) return;
  if (alternate_view_active(*window)) {
    window->refresh_volume_view();
    return;
  }
  if (window->multi_image_active()) {
    window->refresh_tiles();
    return;
  }
  const std::uint64_t generation = context.render_generation->fetch_add(1) + 1;
  if (auto job = active_entry_plane_job(context, want_histogram, generation))
    post_plane_job(context, std::move(*job));
}

}  // namespace app
