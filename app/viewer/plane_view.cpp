/*
 * Switches the main window between the flat canvas, one resliced plane, the orthogonal panes and
 * the 3-D modes, and answers the pointer read-outs over them. Asking for a plane view writes a
 * memo for the document and then runs `refresh_volume_view`, which builds the viewer from that
 * memo; the XY and 3-D modes erase the memo instead. Window callbacks arrive through the handler
 * table and the display code's calls through the hooks of `install_plane_view`, and both end in
 * one controller. Crosshair and axis live in the window, so a viewer has to be remembered before
 * it is dropped or replaced.
 */
#include "app/viewer/plane_view.hpp"

#include <cmath>

#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/pipeline.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ui::ViewMode;

// Pixel height over width of the active entry's calibration, 1 without an active entry.
float active_aspect(AppState& state) {
  // The entry belongs to the locked state, so both callers hold the state guard while this runs.
  const ImageEntry* entry = state.active_entry();
  return entry ? pixel_aspect(entry->document.calibration) : 1.0F;
}

// The active entry's identity; none without an active entry.
std::optional<std::uint64_t> active_identity(const AppContext& context) {
  // The number is copied out instead of the entry's pointer, because the guard ends on return and
  // the entry may be gone after that.
  auto guard = context.state->lock();
  const ImageEntry* entry = guard->active_entry();
  if (!entry) return std::nullopt;
  return entry->identity;
}

}  // namespace

// Starts without a viewer; one appears once `refresh_volume_view` finds a memo for an active
// document with at least two slices. The window is held weakly, so methods that touch it lock it
// first and return when it has gone.
ViewModeController::ViewModeController(std::weak_ptr<ui::AppWindow> window, AppContext context,
                                       std::optional<PixelReadout> readout)
    : window_(std::move(window)), context_(std::move(context)), readout_(std::move(readout)) {}

// Dropping explicitly tells the viewer's threads to end and clears the window's flags even if
// another owner still holds the session.
ViewModeController::~ViewModeController() { drop_viewer(); }

std::optional<PlaneViewMemo> ViewModeController::memo(std::uint64_t identity) const {
  const auto found = memos_.find(identity);
  if (found == memos_.end()) return std::nullopt;
  return found->second;
}

// Reads crosshair and axis from the window, so it must run before a new viewer is created, which
// centres the crosshair. Once the window has gone, the memo written earlier stays as it is.
void ViewModeController::remember_plane_viewer() {
  if (!viewer_) return;
  const auto window = plane_viewer_window(*viewer_);
  if (!window) return;
  const std::uint8_t axis = selected_plane_axis(*viewer_);
  // The key is the viewer's own source, not the active document: after a tab switch the viewer
  // still belongs to the document just left. `panel` stays false for the orthogonal views, whose
  // axis already implies the panel.
  memos_[plane_viewer_source(*viewer_)] = {
      window->cross_x(), window->cross_y(), axis,
      axis != all_planes_axis && plane_viewer_kind(*viewer_) == PlaneViewerKind::Panel};
}

// A second call finds no viewer and returns. The session is dropped before the pointer is reset,
// because `drop_plane_viewer` needs it to reach the threads and the window.
void ViewModeController::drop_viewer() {
  if (!viewer_) return;
  drop_plane_viewer(*viewer_);
  viewer_.reset();
}

// Puts the window back to its canvas state. `aspect` is passed in because the callers read it
// under the state lock and then write the window without it.
void ViewModeController::show_xy_flags(float aspect) {
  const auto window = window_.lock();
  if (!window) return;
  window->set_plane_viewer_active(false);
  window->set_resliced_view_active(false);
  window->set_alternate_view_zoom(aspect);
  window->set_view_mode_label(QStringLiteral("Z"));
}

// Without a read-out worker there is nothing to cancel, but the text is emptied all the same.
void ViewModeController::clear_pixel_readout() {
  if (readout_) cancel_pixel_readout(*readout_);
  if (const auto window = window_.lock()) window->set_pointer_readout(QString());
}

// Takes one of three paths: the 3-D modes go to the hook, XY tears the viewer down and syncs the
// canvas again, and the remaining plane modes go to `show_plane_views`. The first two erase the
// document's memo, so that coming back to its tab does not bring a plane view up again.
void ViewModeController::set_view_mode(std::uint8_t mode) {
  const auto window = window_.lock();
  if (!window || window->modal_open()) return;
  const auto active = active_identity(context_);
  if (!active) return;
  const std::uint64_t identity = *active;
  const auto view = static_cast<ViewMode>(mode);
  if (view == ViewMode::Mip || view == ViewMode::Surface) {
    // This test comes before anything is torn down, so a refused 3-D mode leaves the current view
    // untouched.
    if (!context_.volume_view_mode) {
      window->set_status_message(volume_view_unavailable_text());
      return;
    }
    // The viewer may belong to another document, so it is remembered first. The erase comes last,
    // since remembering may just have written a memo for the active document.
    remember_plane_viewer();
    drop_viewer();
    memos_.erase(identity);
    clear_pixel_readout();
    context_.volume_view_mode(*window, mode);
    return;
  }
  // The 3-D modes have returned above, so a larger number here, such as 6, is no known mode and is
  // ignored.
  if (mode > static_cast<std::uint8_t>(ViewMode::Orthogonal)) return;
  if (view == ViewMode::Xy) {
    leave_volume_view(*window, mode);
    drop_viewer();
    memos_.erase(identity);
    float aspect = 1.0F;
    {
      // The guard ends with this block, so the window calls and the document sync below run
      // without the state lock.
      auto guard = context_.state->lock();
      aspect = active_aspect(*guard);
    }
    show_xy_flags(aspect);
    reset_view_images(*window);
    sync_active_document_to_window(*window, context_);
    return;
  }
  const bool orthogonal = view == ViewMode::Orthogonal;
  // XZ becomes axis 1 and YZ axis 2, both resliced in the canvas; Orthogonal becomes
  // `all_planes_axis` in the panel.
  const std::uint8_t axis = view == ViewMode::Xz ? 1 : view == ViewMode::Yz ? 2 : all_planes_axis;
  show_plane_views(*window, identity, mode, axis,
                   orthogonal ? PlaneViewerKind::Panel : PlaneViewerKind::Resliced);
}

// Differs from `set_view_mode` with XZ in the host alone. Since `show_plane_views` compares hosts,
// going from the resliced XZ view to this one builds a new viewer although the axis is the same.
void ViewModeController::show_plane_view() {
  const auto window = window_.lock();
  if (!window || window->modal_open()) return;
  const auto active = active_identity(context_);
  if (!active) return;
  const std::uint64_t identity = *active;
  show_plane_views(*window, identity, std::uint8_t(ViewMode::Xz), 1, PlaneViewerKind::Panel);
}

void ViewModeController::leave_volume_view(ui::AppWindow& window, std::uint8_t mode) {
  // Leaving the 3-D view for a plane view.
  if (context_.volume_view_mode && window.volume_view_shown()) context_.volume_view_mode(window, mode);
  clear_pixel_readout();
  cancel_plane_requests(context_);
  // The guard lasts to the end of the function, so the commit stands last: the hook and
  // `cancel_plane_requests` are called without the lock.
  auto guard = context_.state->lock();
  commit_floating_selection(*guard);
}

// Either steers the viewer that is already there or writes a memo and lets `refresh_volume_view`
// build a viewer from it.
void ViewModeController::show_plane_views(ui::AppWindow& window, std::uint64_t identity, std::uint8_t mode,
                                          std::uint8_t axis, PlaneViewerKind kind) {
  leave_volume_view(window, mode);
  // The plane views take the canvas's place: side by side or in the tile overview the panes would hide them.
  window.set_multi_image_active(false);
  const bool single = axis != all_planes_axis;
  // The viewer already shown for the document in the same host only changes its plane.
  if (viewer_ && plane_viewer_source(*viewer_) == identity && plane_viewer_kind(*viewer_) == kind) {
    window.set_plane_view_has_axis(single);
    // With the three panes the window has no single axis and `selected_axis_of` ignores this
    // value, so the 1 is just a valid filler.
    window.set_plane_view_axis(single ? axis : 1);
    // The memo is not rewritten here; `remember_plane_viewer` reads the new axis from the window
    // when the viewer goes.
    request_plane_views(*viewer_);
    return;
  }
  // When the same document changes host, this stores its current crosshair, which the lookup below
  // then finds, so the position survives the switch.
  remember_plane_viewer();
  drop_viewer();
  PlaneViewMemo memo;
  if (const auto found = memos_.find(identity); found != memos_.end()) {
    memo = found->second;
  } else {
    auto guard = context_.state->lock();
    const ImageEntry* entry = guard->active_entry();
    if (!entry) return;
    // The 1-based centre: a width of 512 gives 257 and a width of 5 gives 3. The cap makes the
    // value fit the memo's 32-bit field.
    memo.cross_x =
        static_cast<std::int32_t>(std::min<std::uint64_t>(entry->document.stack->width() / 2 + 1, INT32_MAX));
    memo.cross_y = static_cast<std::int32_t>(
        std::min<std::uint64_t>(entry->document.stack->height() / 2 + 1, INT32_MAX));
  }
  // The crosshair is kept from the earlier memo, while axis and host are replaced by what was
  // asked for.
  memo.axis = axis;
  memo.panel = single && kind == PlaneViewerKind::Panel;
  memos_[identity] = memo;
  // No viewer exists now but a memo does, so a document with at least two slices gets its viewer
  // here; a flatter one just gets the canvas flags.
  refresh_volume_view();
}

// Collects identity, depth and aspect under one lock and decides without it: keep the viewer of
// the same document, show the canvas, or remove the old viewer and build one from the memo.
void ViewModeController::refresh_volume_view() {
  const auto window = window_.lock();
  if (!window) return;
  std::optional<std::uint64_t> identity;
  std::uint64_t depth = 0;
  float aspect = 1.0F;
  {
    auto guard = context_.state->lock();
    // Runs on each call, so the map does not grow with closed documents. A memo that
    // `remember_plane_viewer` writes further down for a document just closed goes at the next
    // call.
    std::erase_if(memos_, [&](const auto& item) { return guard->find_entry(item.first) == nullptr; });
    if (const ImageEntry* entry = guard->active_entry()) {
      identity = entry->identity;
      depth = entry->document.stack->slices();
    }
    aspect = active_aspect(*guard);
  }
  // While the 3-D view is up no plane viewer runs beside it; the memos stay untouched.
  if (window->volume_view_shown()) {
    drop_viewer();
    return;
  }
  bool rebuild = false;
  if (identity && depth >= 2) {
    if (viewer_ && plane_viewer_source(*viewer_) == *identity) {
      request_plane_views(*viewer_);
      return;
    }
    // A viewer at this point belongs to another document and has to go, even if the active one has
    // no memo and ends on the canvas.
    rebuild = viewer_ != nullptr || memos_.contains(*identity);
  } else {
    rebuild = viewer_ != nullptr;
  }
  if (!rebuild) {
    show_xy_flags(aspect);
    return;
  }
  // Example: leaving tab A, shown orthogonal, for tab B without a memo saves A's crosshair, drops
  // the viewer, sets the canvas flags and stops at the failed lookup below.
  remember_plane_viewer();
  drop_viewer();
  clear_pixel_readout();
  show_xy_flags(aspect);
  if (!identity) return;
  if (depth < 2) {
    memos_.erase(*identity);
    return;
  }
  const auto found = memos_.find(*identity);
  if (found == memos_.end()) return;
  const PlaneViewMemo memo = found->second;
  // The orthogonal axis gives the panel, and so does a single axis with `panel` set; a single axis
  // without it is resliced in the canvas.
  const PlaneViewerKind kind =
      memo.axis == all_planes_axis || memo.panel ? PlaneViewerKind::Panel : PlaneViewerKind::Resliced;
  auto created = create_plane_viewer(window, context_, memo.axis, kind);
  // On failure the canvas flags set above stay in force and the memo is kept.
  if (!created) {
    window->set_status_message(to_qstring(created.error()));
    return;
  }
  viewer_ = std::move(*created);
  // `create_plane_viewer` centred the crosshair and sent a first request. The remembered position
  // is written after that and requested again; if it equals the centre, the second request is
  // recognised as unchanged.
  window->set_cross_x(memo.cross_x);
  window->set_cross_y(memo.cross_y);
  request_plane_views(*viewer_);
}

// Forgetting the last request defeats the comparison that would otherwise drop an identical one.
void ViewModeController::refresh_plane_views() {
  if (!viewer_) return;
  forget_last_plane_request(*viewer_);
  request_plane_views(*viewer_);
}

void ViewModeController::settle_plane_views() {
  // The qualifier is needed because this member hides the free function of the same name.
  if (viewer_) app::settle_plane_views(*viewer_);
}

void ViewModeController::plane_pointer_readout(int view, float fx, float fy) {
  const auto window = window_.lock();
  // NaN is tested by itself, since each range comparison is false for it. The upper bound is open
  // so that a fraction times the pane's size stays inside the pane.
  if (!window || !window->plane_viewer_active() || !window->plane_view_live() || !std::isfinite(fx) ||
      !std::isfinite(fy) || fx < 0 || fx >= 1 || fy < 0 || fy >= 1) {
    clear_pixel_readout();
    return;
  }
  if (!viewer_) return;
  const std::optional<PanePointer> p = pane_pointer(*viewer_, view, fx, fy);
  // The pane's own samples answer at once; only a pane that keeps none asks the read-out worker.
  if (p && p->sampled) {
    // A worker request still running belongs to an earlier pointer position, so it is cancelled
    // before the value for this one is shown.
    if (readout_) cancel_pixel_readout(*readout_);
    window->set_pointer_readout(to_qstring(*p->sampled));
    return;
  }
  if (!p || !readout_) {
    clear_pixel_readout();
    return;
  }
  // The snapshot belongs to the panes as drawn, so the value is read for what the user sees and
  // not for a position still being rendered.
  window->set_pointer_readout(
      to_qstring(pixel_readout_at(*readout_, p->snapshot, p->c, p->z, p->t, p->x, p->y)));
}

// Works like `plane_pointer_readout` for the canvas, but returns the text instead of writing it to
// the window. From the coordinate check on, each path that does not ask the worker cancels its
// running request.
QString ViewModeController::volume_value_at(float x, float y) {
  const auto window = window_.lock();
  if (!window || !viewer_) return {};
  if (!std::isfinite(x) || !std::isfinite(y) || !window->resliced_view_active()) {
    if (readout_) cancel_pixel_readout(*readout_);
    return {};
  }
  const std::optional<PanePointer> p = resliced_pointer(*viewer_, x, y);
  if (p && p->sampled) {
    if (readout_) cancel_pixel_readout(*readout_);
    return to_qstring(*p->sampled);
  }
  if (!p || !readout_) {
    if (readout_) cancel_pixel_readout(*readout_);
    return {};
  }
  return to_qstring(pixel_readout_at(*readout_, p->snapshot, p->c, p->z, p->t, p->x, p->y));
}

// Polling is how a changed pan, zoom or setting reaches the viewer: the request is built anew and
// dropped if nothing differs.
void ViewModeController::tick() {
  if (viewer_) plane_viewer_tick(*viewer_);
}

QString volume_view_unavailable_text() {
  return QStringLiteral("The 3-D view is not available in this build.");
}

namespace {

using Cell = std::shared_ptr<ViewModeController>;

// The closures hold the controller; the per-viewer handlers act on whichever viewer is current.
constexpr HandlerRow plane_view_row_table[] = {
    {"set_view_mode", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_set_view_mode, &WiringHandles::plane_view>(
         [](const Cell& c, quint8 mode) { c->set_view_mode(mode); })},
    {"refresh_volume_view", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_refresh_volume_view, &WiringHandles::plane_view>(
         [](const Cell& c) { c->refresh_volume_view(); })},
    {"show_orthogonal_view", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_show_orthogonal_view, &WiringHandles::plane_view>(
         [](const Cell& c) { c->set_view_mode(std::uint8_t(ViewMode::Orthogonal)); })},
    {"show_xz_view", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_show_xz_view, &WiringHandles::plane_view>(
         [](const Cell& c) { c->show_plane_view(); })},
    {"open_plane_viewer", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_open_plane_viewer, &WiringHandles::plane_view>(
         [](const Cell& c) { c->set_view_mode(std::uint8_t(ViewMode::Orthogonal)); })},
    {"plane_view_pointer", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_plane_view_pointer, &WiringHandles::plane_view>(
         [](const Cell& c, int view, float x, float y) { c->plane_pointer_readout(view, x, y); })},
    {"volume_value_at", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_volume_value_at, &WiringHandles::plane_view>(
         [](const Cell& c, float x, float y) { return c->volume_value_at(x, y); })},
    {"plane_view_pointer_exited", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_plane_view_pointer_exited, &WiringHandles::plane_view>(
         [](const Cell& c) { c->clear_pixel_readout(); })},
    {"refresh_plane_views", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_refresh_plane_views, &WiringHandles::plane_view>(
         [](const Cell& c) { c->refresh_plane_views(); })},
    {"settle_plane_views", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_settle_plane_views, &WiringHandles::plane_view>(
         [](const Cell& c) { c->settle_plane_views(); })},
    // The same adoption, as the application asks for it when playback starts or stops.
    {"adopt_plane_render", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_adopt_plane_render, &WiringHandles::plane_view>(
         [](const Cell& c) { c->settle_plane_views(); })},
    {"plane_view_changed", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_plane_view_changed, &WiringHandles::plane_view>([](const Cell& c) {
       // The window already holds the new crosshair, channel and frame; the call reads them from
       // there.
       if (PlaneViewerSession* v = c->viewer()) plane_position_changed(*v);
     })},
    {"plane_view_set_plane", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_plane_view_set_plane, &WiringHandles::plane_view>(
         [](const Cell& c, int axis) {
           if (PlaneViewerSession* v = c->viewer()) select_plane_axis(*v, axis);
         })},
    {"plane_view_set_position", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_plane_view_set_position, &WiringHandles::plane_view>(
         [](const Cell& c, int p) {
           if (PlaneViewerSession* v = c->viewer()) set_plane_position(*v, p);
         })},
    {"plane_view_step", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_plane_view_step, &WiringHandles::plane_view>([](const Cell& c, int d) {
       if (PlaneViewerSession* v = c->viewer()) step_plane_position(*v, d);
     })},
    {"plane_view_drag", WiringStep::PlaneView,
     with_cells<&ui::AppWindow::on_plane_view_drag, &WiringHandles::plane_view>(
         [](const Cell& c, int view, float x, float y) {
           if (PlaneViewerSession* v = c->viewer()) drag_crosshair(*v, view, x, y);
         })},
};

// The callback captures the controller weakly, so the timer does not keep it alive and a tick
// after its end does nothing.
const TimerConnector plane_view_timer_table[] = {
    {4,
     [](const WiringHandles& h) -> std::function<void()> {
       return [weak = std::weak_ptr<ViewModeController>(h.plane_view)] {
         if (const auto c = weak.lock()) c->tick();
       };
     }},
};

}  // namespace

std::span<const HandlerRow> plane_view_rows() { return plane_view_row_table; }

std::shared_ptr<ViewModeController> plane_view_of(const AppContext& context) {
  return context.cells ? context.cells->plane_view.lock() : nullptr;
}

void install_plane_view(WindowCells& cells, const std::shared_ptr<ViewModeController>& controller) {
  cells.plane_view = controller;
  // The cells store the functions below, so a shared capture would keep the controller alive as
  // long as the cells.
  const std::weak_ptr<ViewModeController> weak = controller;
  cells.refresh_volume_view = [weak] {
    if (const auto c = weak.lock()) c->refresh_volume_view();
  };
  cells.set_view_mode = [weak](std::uint8_t mode) {
    if (const auto c = weak.lock()) c->set_view_mode(mode);
  };
  // The viewer is looked up when the hook is called, because a tab switch may have replaced it.
  // With the canvas shown there is none and the step is ignored.
  cells.plane_view_step = [weak](int step) {
    if (const auto c = weak.lock())
      if (PlaneViewerSession* v = c->viewer()) step_plane_position(*v, step);
  };
  cells.plane_view_set_position = [weak](int position) {
    if (const auto c = weak.lock())
      if (PlaneViewerSession* v = c->viewer()) set_plane_position(*v, position);
  };
}
std::span<const TimerConnector> plane_view_timers() { return plane_view_timer_table; }

}  // namespace app
