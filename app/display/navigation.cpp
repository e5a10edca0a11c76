#include "app/display/navigation.hpp"

#include <QString>
#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <optional>

#include "app/core/history.hpp"
#include "app/core/image_summary.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/canvas.hpp"
#include "app/display/navigation_throttle.hpp"
#include "app/display/overlays.hpp"
#include "app/display/redraw.hpp"
#include "app/display/selection_panel.hpp"
#include "ij-core/numeric.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

// Request ids of the process, from 1; a job's id tells the throttle and the presenter which request it
// answers.
std::atomic<std::uint64_t> plane_request_counter{1};

// A 1-based plane-view position of a 0-based index, as the views' int properties hold it.
int plane_view_position(std::uint64_t index) { return int(std::min<std::uint64_t>(index, INT_MAX - 1) + 1); }

// Steps the resliced view's own plane, through the plane viewer's hook.
void step_plane_view(const AppContext& context, int step) {
  if (context.cells && context.cells->plane_view_step) context.cells->plane_view_step(step);
}

std::uint64_t nearest_index(float position) {
  return ij::core::saturate_round<std::uint64_t>(double(position));
}

// Moves the active entry along one axis and shows it; the other two stay.
enum class StepAxis : std::uint8_t { Slice, Frame };

void go_to_plane(ui::AppWindow& window, const AppContext& context, StepAxis axis, std::uint64_t index) {
  std::string summary;
  std::uint64_t shown = 0;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    auto& doc = entry->document;
    if (axis == StepAxis::Slice) {
      doc.z = std::min(index, doc.stack->slices() - 1);
      shown = doc.z;
    } else {
      doc.t = std::min(index, doc.stack->frames() - 1);
      shown = doc.t;
    }
    summary = image_summary_text(*entry);
  }
  if (axis == StepAxis::Slice)
    window.set_z_index(int(shown));
  else
    window.set_t_index(int(shown));
  window.set_status_message(to_qstring(summary));
  request_redraw(context, window.brightness_contrast_visible());
  // The redraw dropped any pending request: the controls show the entry's own position again.
  resync_navigation_controls(window, context.state);
  queue_neighbour_prefetch(context.state, context.post_prefetch);
}

// One step back (−1) or forward (+1) through the slices, or through the frames of a single-slice stack,
// from the position asked for last. A slice step is a navigation request sent straight to the render
// workers: the entry moves when a picture arrives, and while steps come faster than pictures the picture
// of an earlier step in flight is shown (with its slice number) rather than dropped for being behind.
void step_plane(ui::AppWindow& window, const AppContext& context, int step) {
  std::uint64_t slices = 0, frames = 0;
  std::array<std::uint64_t, 3> at{};
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    slices = entry->document.stack->slices();
    frames = entry->document.stack->frames();
    at = target_position(*state, entry->identity).value();
  }
  const auto moved = [step](std::uint64_t value, std::uint64_t count) {
    if (step < 0) return value == 0 ? 0 : std::min(value - 1, count - 1);
    return std::min(value + 1, count - 1);
  };
  if (slices >= 2)
    navigate_to_position(window, context, {at[0], moved(at[1], slices), at[2]}, NavigationRoute::Direct);
  else if (frames >= 2)
    go_to_frame(window, context, moved(at[2], frames));
}

// Moves the active selection by (dx, dy) pixels, limited so that it stays inside the image; a selection
// larger than the image stays. False when there is no selection (the caller steps the plane instead).
bool nudge_selection(ui::AppWindow& window, const AppContext& context, double dx, double dy) {
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry || !entry->document.selection) return false;
    auto& doc = entry->document;
    const auto box = doc.selection->bounds();
    const double width = double(doc.stack->width()), height = double(doc.stack->height());
    const double lo_x = -box.min_x, hi_x = width - box.max_x, lo_y = -box.min_y, hi_y = height - box.max_y;
    if (!(lo_x <= hi_x && lo_y <= hi_y)) return true;
    doc.selection = doc.selection->translated(std::clamp(dx, lo_x, hi_x), std::clamp(dy, lo_y, hi_y));
  }
  refresh_selection_panel(window, context.state);
  return true;
}

constexpr HandlerRow navigation_row_table[] = {
    // Each connector builds a closure holding the weak window and a clone of the context bundle.
    {"set_z_position", WiringStep::View,
     with_context<&ui::AppWindow::on_set_z_position>(
         [](ui::AppWindow& w, const AppContext& context, float position) {
           set_z_position(w, context, position);
         })},
    {"set_time_position", WiringStep::View,
     with_context<&ui::AppWindow::on_set_time_position>(
         [](ui::AppWindow& w, const AppContext& context, float position) {
           set_time_position(w, context, position);
         })},
    {"set_channel_position", WiringStep::View,
     with_context<&ui::AppWindow::on_set_channel_position>(
         [](ui::AppWindow& w, const AppContext& context, float position) {
           set_channel_position(w, context, position);
         })},
    {"key_command", WiringStep::View,
     with_context<&ui::AppWindow::on_key_command>([](ui::AppWindow& w, const AppContext& context,
                                                     quint8 command) { key_command(w, context, command); })},
    {"scroll_planes", WiringStep::View,
     with_context<&ui::AppWindow::on_scroll_planes>(
         [](ui::AppWindow& w, const AppContext& context, float delta) { scroll_planes(w, context, delta); })},
};

}  // namespace

std::span<const HandlerRow> navigation_rows() { return navigation_row_table; }

NavState navigation_state(const AppState& state) {
  const ImageEntry* entry = state.active_entry();
  if (!entry) return {};
  const auto& doc = entry->document;
  NavState nav{true, doc.c, doc.z, doc.t, doc.z, false};
  if (const auto& pending = state.pending_plane_request; pending && request_matches_entry(*pending, *entry)) {
    nav.c = pending->target_c;
    nav.t = pending->target_t;
    nav.target_z = pending->target_z;
    nav.pending = true;
  }
  return nav;
}

void apply_navigation_state(const NavState& state, ui::AppWindow& window) {
  if (state.present) {
    window.set_z_index(int(state.z));
    window.set_channel_index(int(state.c));
    window.set_t_index(int(state.t));
    window.set_viewer_z_index(int(state.target_z));
  }
  window.set_viewer_z_differs(state.pending);
}

void resync_navigation_controls(ui::AppWindow& window, const SharedAppState& state) {
  NavState nav;
  {
    auto guard = state->lock();
    nav = navigation_state(*guard);
  }
  apply_navigation_state(nav, window);
}

void navigate_to_position(ui::AppWindow& window, const AppContext& context, PlanePosition3 target,
                          NavigationRoute route) {
  // 1-2.
  if (window.modal_open()) return;
  const std::uint64_t generation = context.render_generation->fetch_add(1) + 1;
  std::optional<PlaneJob> job;
  NavState nav;
  {
    // 3-4. The target within the active stack.
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const auto& doc = entry->document;
    target.c = std::min(target.c, doc.stack->channels() - 1);
    target.z = std::min(target.z, doc.stack->slices() - 1);
    target.t = std::min(target.t, doc.stack->frames() - 1);

    auto& pending = state->pending_plane_request;
    const bool coalesce = pending && request_matches_entry(*pending, *entry) &&
                          pending->target_c == target.c && pending->target_t == target.t;
    // Back at the shown plane is tested first, so that returning to it during a drag leaves nothing to
    // render: the throttle drops the waiting job, whose id is gone.
    if (PlanePosition3{doc.c, doc.z, doc.t} == target) {
      pending.reset();
    } else if (coalesce) {
      // The same channel and frame: the request keeps its id and moves its target.
      pending->target_z = target.z;
    } else {
      // A new request.
      PendingPlaneRequest request;
      request.snapshot = snapshot_document(*entry);
      request.request_id = plane_request_counter.fetch_add(1);
      request.level_index = doc.level;
      request.shown_c = doc.c;
      request.shown_z = doc.z;
      request.shown_t = doc.t;
      request.target_c = target.c;
      request.target_z = target.z;
      request.target_t = target.t;
      request.dark_background = entry->dark_background;
      pending = std::move(request);
    }
    if (pending) {
      // 8. The job of the target, answering the request.
      const std::uint8_t quality = window.playing() ? render_quality::playback : render_quality::navigation;
      job = build_view_render_job(*entry, target, current_view_geometry(window, *entry), quality,
                                  window.brightness_contrast_visible(), generation, context.view_token);
      job->navigation_request = pending->request_id;
    }
    // 9.
    nav = navigation_state(*state);
  }
  apply_navigation_state(nav, window);
  if (!job) return;
  // 10. Through the throttle; without one, and for playback, the job goes to the render workers at once.
  if (context.post_plane_request && route == NavigationRoute::Throttled)
    context.post_plane_request(std::move(*job));
  else
    post_plane_job(context, std::move(*job));
  // While the target is read and rendered, its neighbours are read ahead: the next step of a scroll finds
  // its plane in the cache.
  queue_neighbour_prefetch(context.state, context.post_prefetch, target);
}

void navigate_to_slice(ui::AppWindow& window, const AppContext& context, std::uint64_t z) {
  std::optional<std::array<std::uint64_t, 3>> position;
  {
    auto state = context.state->lock();
    if (const ImageEntry* entry = state->active_entry()) position = target_position(*state, entry->identity);
  }
  if (position) navigate_to_position(window, context, {(*position)[0], z, (*position)[2]});
}

void go_to_slice(ui::AppWindow& window, const AppContext& context, std::uint64_t z) {
  // The resliced view shows one plane of the stack seen from the side: the slider steps that plane.
  if (window.resliced_view_active()) {
    if (context.cells && context.cells->plane_view_set_position)
      context.cells->plane_view_set_position(plane_view_position(z));
    return;
  }
  go_to_plane(window, context, StepAxis::Slice, z);
}

void go_to_frame(ui::AppWindow& window, const AppContext& context, std::uint64_t t) {
  go_to_plane(window, context, StepAxis::Frame, t);
}

void set_z_position(ui::AppWindow& window, const AppContext& context, float position) {
  const std::uint64_t z = nearest_index(position);
  if (alternate_view_active(window))
    go_to_slice(window, context, z);
  else
    navigate_to_slice(window, context, z);
}

void set_time_position(ui::AppWindow& window, const AppContext& context, float position) {
  go_to_frame(window, context, nearest_index(position));
}

void set_channel_position(ui::AppWindow& window, const AppContext& context, float position) {
  std::optional<ij::core::ImageDocument> document;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    entry->document.c = std::min(nearest_index(position), entry->document.stack->channels() - 1);
    document = entry->document;
  }
  window.set_channel_index(int(document->c));
  sync_lut_to_window(window, &*document);
  sync_entry_display_range(window, *document);
  window.set_status_message(to_qstring(image_summary_text(*document)));
  request_redraw(context, window.brightness_contrast_visible());
  resync_navigation_controls(window, context.state);
}

void key_command(ui::AppWindow& window, const AppContext& context, std::uint8_t command) {
  using ui::KeyCommand;
  if (window.modal_open()) return;
  const auto code = KeyCommand(command);
  if (alternate_view_active(window)) {
    switch (code) {
      case KeyCommand::Commit:
        if (context.cells && context.cells->set_view_mode)
          context.cells->set_view_mode(std::uint8_t(ui::ViewMode::Xy));
        break;
      case KeyCommand::NextSlice:
      case KeyCommand::NudgeRight:
        step_plane_view(context, 1);
        break;
      case KeyCommand::PreviousSlice:
      case KeyCommand::NudgeLeft:
        step_plane_view(context, -1);
        break;
      default:
        break;
    }
    return;
  }
  struct Move {
    double dx, dy;
  };
  std::optional<Move> move;
  switch (code) {
    case KeyCommand::PreviousSlice:
      step_plane(window, context, -1);
      return;
    case KeyCommand::NextSlice:
      step_plane(window, context, 1);
      return;
    case KeyCommand::NudgeLeft:
      move = Move{-1, 0};
      break;
    case KeyCommand::NudgeRight:
      move = Move{1, 0};
      break;
    case KeyCommand::NudgeUp:
      move = Move{0, -1};
      break;
    case KeyCommand::NudgeDown:
      move = Move{0, 1};
      break;
    case KeyCommand::NudgeLeft10:
      move = Move{-10, 0};
      break;
    case KeyCommand::NudgeRight10:
      move = Move{10, 0};
      break;
    case KeyCommand::NudgeUp10:
      move = Move{0, -10};
      break;
    case KeyCommand::NudgeDown10:
      move = Move{0, 10};
      break;
    default:
      // Commit, and any code past the table: the gesture in progress is abandoned and the selection from
      // before it returns.
      {
        auto state = context.state->lock();
        commit_floating_selection(*state);
      }
      refresh_selection_panel(window, context.state);
      return;
  }
  if (nudge_selection(window, context, move->dx, move->dy)) return;
  // Without a selection the horizontal moves step through the planes.
  if (move->dx != 0) step_plane(window, context, move->dx < 0 ? -1 : 1);
}

void scroll_planes(ui::AppWindow& window, const AppContext& context, float delta) {
  if (delta == 0 || !std::isfinite(delta)) return;
  const int step = delta < 0 ? 1 : -1;
  if (window.resliced_view_active()) {
    step_plane_view(context, step);
    return;
  }
  std::optional<std::uint64_t> z;
  {
    auto state = context.state->lock();
    if (const ImageEntry* entry = state->active_entry())
      if (const auto position = target_position(*state, entry->identity)) z = (*position)[1];
  }
  if (!z) return;
  navigate_to_slice(window, context, step < 0 ? (*z == 0 ? 0 : *z - 1) : *z + 1);
}

}  // namespace app
