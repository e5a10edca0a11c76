/*
 * Turns zoom steps and pinch callbacks into the window's zoom and pan, solving the pan so that one
 * image point stays where the pointer or fingers are. A pinch runs through a shared cell:
 * `begin_zoom_gesture` fills it, `zoom_about_point` computes each step from it, and `settle_zoom`
 * empties it and asks for the final redraw. Before a step or a settle uses the record, it is
 * compared with the active entry under the state lock, and a record that no longer fits is
 * dropped. The lock is released before zoom or pan is written.
 */
#include "app/display/pinch_zoom.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/core/history.hpp"
#include "app/display/canvas.hpp"
#include "app/display/overlays.hpp"
#include "app/display/present.hpp"
#include "app/display/pyramid.hpp"
#include "app/display/redraw.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

// The smallest zoom change that is written: one unit in the last place of 1.0 in single precision.
constexpr double min_zoom_change = 1.1920929e-7;

bool is_finite_positive(double value) { return std::isfinite(value) && value > 0; }

// The margin that centres an image of `scaled` logical pixels in a viewport of `visible`: 0 once it fills it.
double centring_margin(double visible, double scaled) { return std::max((visible - scaled) / 2, 0.0); }

// Whether the recorded gesture still belongs to what the window and the active entry show. Caller holds
// the state lock.
bool gesture_still_applies(const ZoomGesture& gesture, const ui::AppWindow& window, const AppState& state) {
  const ImageEntry* entry = state.active_entry();
  if (!entry) return false;
  // Exact comparison of the scales works because the recorded value was read from this same
  // property, so an untouched scale compares equal bit for bit.
  if (window.resliced_axis() != gesture.resliced_axis ||
      window.alternate_view_zoom() != gesture.vertical_scale)
    return false;
  const auto& doc = entry->document;
  return snapshot_matches_entry(gesture.snapshot, *entry) &&
         gesture.position == std::array<std::uint64_t, 3>{doc.c, doc.z, doc.t};
}

constexpr HandlerRow pinch_zoom_row_table[] = {
    {"leave_fit_mode", WiringStep::View,
     holding<&ui::AppWindow::on_leave_fit_mode, capture::state>(
         [](const SharedAppState& state) { leave_fit_mode(state); })},
    {"zoom_canvas_at", WiringStep::View,
     with_state<&ui::AppWindow::on_zoom_canvas_at>(
         [](ui::AppWindow& w, const SharedAppState& state, float direction, float px, float py, float ix,
            float iy) { zoom_canvas_at(w, state, direction, px, py, ix, iy); })},
    {"cancel_zoom_gesture", WiringStep::AdaptiveView,
     with_context<&ui::AppWindow::on_cancel_zoom_gesture>([](ui::AppWindow& w, const AppContext& context) {
       // `keep` is true here, so with a selection tool active the previous selection comes back
       // even when the floating edit held nothing; a gesture start passes false.
       reset_interaction_for_view_change(w, context, true);
     })},
    {"begin_zoom_gesture", WiringStep::AdaptiveView,
     // The gesture's closures drop the gesture once the window is gone, so they upgrade it themselves.
     with_cells<&ui::AppWindow::on_begin_zoom_gesture, &WiringHandles::window, &WiringHandles::context,
                &WiringHandles::zoom_gesture>(
         [](const auto& weak, const AppContext& context, const auto& cell, float scale, float x, float y) {
           if (const auto w = weak.lock()) {
             begin_zoom_gesture(*w, context, *cell, scale, x, y);
           } else {
             // Without a window no later step can use the record, so it is dropped along with the
             // document snapshot it holds.
             cell->gesture.reset();
           }
         })},
    {"pinch_changed", WiringStep::AdaptiveView,
     with_state<&ui::AppWindow::on_pinch_changed, &WiringHandles::zoom_gesture>(
         [](ui::AppWindow& w, const SharedAppState& state, const auto& cell, float scale, float x, float y) {
           zoom_about_point(w, state, *cell, scale, x, y);
         })},
    {"conclude_zoom_gesture", WiringStep::AdaptiveView,
     // The window's `conclude_zoom_gesture` is the gesture's zoom step: the last step, then the settle.
     with_cells<&ui::AppWindow::on_conclude_zoom_gesture, &WiringHandles::window, &WiringHandles::context,
                &WiringHandles::zoom_gesture>(
         [](const auto& weak, const AppContext& context, const auto& cell, float scale, float x, float y) {
           const auto w = weak.lock();
           if (!w) {
             cell->gesture.reset();
             return;
           }
           // This step may itself drop the gesture, for instance when the document changed;
           // `settle_zoom` then finds an empty cell and returns.
           zoom_about_point(*w, context.state, *cell, scale, x, y);
           settle_zoom(*w, context, *cell);
         })},
    {"settle_zoom_gesture", WiringStep::AdaptiveView,
     with_cells<&ui::AppWindow::on_settle_zoom_gesture, &WiringHandles::window, &WiringHandles::context,
                &WiringHandles::zoom_gesture>(
         [](const auto& weak, const AppContext& context, const auto& cell) {
           if (const auto w = weak.lock()) {
             settle_zoom(*w, context, *cell);
           } else {
             cell->gesture.reset();
           }
         })},
};

}  // namespace

// Scans the ascending table from the end that meets the wanted level first. The 0.1 % tolerance
// keeps a zoom that nearly equals a level from stepping onto it: from 1.4995 zooming in, 1.5 is
// not above 1.501, so the result is 2. A direction of 0 counts as zooming out.
double next_canvas_zoom(double zoom, float direction) noexcept {
  if (direction > 0) {
    for (const double level : canvas_zoom_levels)
      if (level > 1.001 * zoom) return level;
    return canvas_zoom_levels.back();
  }
  for (auto it = canvas_zoom_levels.rbegin(); it != canvas_zoom_levels.rend(); ++it)
    if (*it < 0.999 * zoom) return *it;
  return canvas_zoom_levels.front();
}

void leave_fit_mode(const SharedAppState& state) {
  auto locked = state->lock();
  if (ImageEntry* entry = locked->active_entry()) entry->fit_pending = false;
}

void zoom_canvas_at(ui::AppWindow& window, const SharedAppState& state, float direction, float px, float py,
                    float ix, float iy) {
  const double w = window.image_width(), h = window.image_height(), s = window.alternate_view_zoom();
  // The negated comparisons also refuse a NaN size, which a plain `w <= 0` would let through.
  if (!(w > 0) || !(h * s > 0)) return;
  // Comes before the test for an unchanged zoom, so a step at either end of the table still ends
  // fit mode.
  leave_fit_mode(state);
  const double old_zoom = window.canvas_zoom();
  const double z = next_canvas_zoom(old_zoom, direction);
  // Stops a step at the end of the table: at the lowest level the window holds 1/72 in single
  // precision, which differs from the table's double by about 1e-10, so nothing is written. A NaN
  // zoom fails the comparison too.
  if (!(std::abs(z - old_zoom) >= min_zoom_change)) return;
  const double visible_w = window.viewport_width(), visible_h = window.viewport_height();
  const double scaled_w = w * z, scaled_h = h * z * s;
  // Solves pointer = pan + margin + image point × zoom for the pan, with the margin of the new
  // zoom. For a viewport of 800, an image 100 wide and z = 2, the margin is 300; with px = 400 and
  // ix = 50 the pan is 400 − 300 − 100 = 0. Rows also carry the vertical scale.
  const double pan_x = px - std::max(0.0, (std::max(visible_w, scaled_w) - scaled_w) / 2) - ix * z;
  const double pan_y = py - std::max(0.0, (std::max(visible_h, scaled_h) - scaled_h) / 2) - iy * z * s;
  window.set_canvas_zoom(float(z));
  window.set_pan_x(float(pan_x));
  window.set_pan_y(float(pan_y));
}

bool zoom_allowed(const ui::AppWindow& window) {
  const bool has_layer = !window.secondary_frame_image().isNull() || !window.frame_image().isNull() ||
                         !window.preview_image().isNull();
  return window.inspector_available() && !window.volume_view_shown() && has_layer &&
         !window.multi_image_active() && !window.modal_open() && window.image_width() > 0 &&
         window.image_height() > 0;
}

void begin_zoom_gesture(ui::AppWindow& window, const AppContext& context, ZoomGestureCell& cell, float scale,
                        float point_x, float point_y) {
  // Cleared before the checks, so a refused start leaves no earlier record for the following
  // `pinch_changed` calls to act on.
  cell.gesture.reset();
  if (!zoom_allowed(window) || !is_finite_positive(scale)) return;
  // Runs before the lock is taken below, because this call and `leave_fit_mode` each take the
  // state lock themselves.
  reset_interaction_for_view_change(window, context, false);
  const double z = window.canvas_zoom();
  if (!is_finite_positive(z) || !std::isfinite(point_x) || !std::isfinite(point_y)) return;
  leave_fit_mode(context.state);
  const double margin_x = centring_margin(window.viewport_width(), window.image_width() * z);
  const double margin_y = centring_margin(window.viewport_height(),
                                          double(window.alternate_view_zoom()) * window.image_height() * z);
  auto state = context.state->lock();
  const ImageEntry* entry = state->active_entry();
  if (!entry) return;
  const auto& doc = entry->document;
  // The anchor inverts the pan formula at the starting zoom: with pan −100, margin 0, z = 1 and
  // the point at 300 it is 400. `anchor_y` still contains the vertical scale, as it is divided by
  // the zoom alone; `zoom_about_point` therefore multiplies by the zoom alone, which holds because
  // a changed vertical scale drops the gesture.
  cell.gesture = ZoomGesture{snapshot_document(*entry),
                             {doc.c, doc.z, doc.t},
                             float((point_x - window.pan_x() - margin_x) / z),
                             float((point_y - window.pan_y() - margin_y) / z),
                             float(z),
                             scale,
                             window.resliced_axis(),
                             window.alternate_view_zoom()};
}

void zoom_about_point(ui::AppWindow& window, const SharedAppState& state, ZoomGestureCell& cell, float scale,
                      float point_x, float point_y) {
  if (!zoom_allowed(window)) {
    cell.gesture.reset();
    return;
  }
  if (!cell.gesture) return;
  const ZoomGesture& g = *cell.gesture;
  {
    // The lock covers only the comparison; the block ends before the window setters, whose change
    // handlers may lock the state again.
    auto locked = state->lock();
    if (!gesture_still_applies(g, window, *locked)) {
      cell.gesture.reset();
      return;
    }
  }
  // Relative to the start of the gesture, not to the previous step, so rounding does not build up
  // and returning to the starting scale returns to the starting zoom. `start_scale` is positive
  // and finite, as `begin_zoom_gesture` checked.
  const double ratio = double(scale) / g.start_scale;
  // An invalid step is skipped but the record stays, so the next valid step carries on.
  if (!is_finite_positive(ratio) || !std::isfinite(point_x) || !std::isfinite(point_y)) return;
  // Only the result is clamped: from 24, a ratio of 2 gives 32 instead of 48, and a ratio back at
  // 1 gives 24 again.
  const float z = float(std::clamp(double(g.start_zoom) * ratio, min_pinch_zoom, max_pinch_zoom));
  const double margin_x = centring_margin(window.viewport_width(), window.image_width() * double(z));
  const double margin_y = centring_margin(window.viewport_height(),
                                          double(window.alternate_view_zoom()) * window.image_height() * z);
  // Copied before the first setter: if a change handler resets the cell, `g` refers to a destroyed
  // record, while these copies remain usable.
  const float anchor_x = g.anchor_x, anchor_y = g.anchor_y;
  window.set_canvas_zoom(z);
  // Continuing the example of anchor 400 and point 300, a zoom of 2 without margin gives a pan of
  // −500, and 400 × 2 − 500 is 300 again.
  window.set_pan_x(float(point_x - margin_x - double(anchor_x) * z));
  window.set_pan_y(float(point_y - margin_y - double(anchor_y) * z));
}

void settle_zoom(ui::AppWindow& window, const AppContext& context, ZoomGestureCell& cell) {
  // Emptying the cell first means that a second settle of the same gesture does nothing.
  std::optional<ZoomGesture> gesture = std::exchange(cell.gesture, std::nullopt);
  if (!gesture || !zoom_allowed(window)) return;
  bool sharp = false;
  {
    auto state = context.state->lock();
    if (gesture_still_applies(*gesture, window, *state)) {
      // No null check is needed, since `gesture_still_applies` is false without an active entry.
      const auto& doc = state->active_entry()->document;
      sharp = doc.stack->supports_region_reads(doc.c, doc.z, doc.t);
    }
  }
  // The resliced view is refreshed even when the record no longer applied; a plane is re-rendered
  // only when its stack supports region reads.
  if (window.resliced_view_active()) {
    refresh_volume_view(context);
  } else if (sharp) {
    rerender_current_plane(context, render_quality::settled);
  }
}

void reset_interaction_for_view_change(ui::AppWindow& window, const AppContext& context, bool keep) {
  if (alternate_view_active(window)) return;
  window.set_selection_generation(window.selection_generation() + 1);
  const int tool = window.current_tool();
  // The range test relies on the order of `ui::Tool`: the enumerators from `Line` to `Point` must
  // stay contiguous and be selection tools.
  const bool selection_tool =
      tool == int(ui::Tool::Select) || (tool >= int(ui::Tool::Line) && tool <= int(ui::Tool::Point));
  bool preview_was_shown = false;
  {
    auto state = context.state->lock();
    const FloatingEdit& edit = state->floating_edit;
    const bool held = edit.outline || edit.floating_shape || edit.set_aside;
    // Must be worked out before `clear()`, because `edit` refers to the very object that is
    // emptied next.
    const bool restore = held || (keep && selection_tool);
    state->floating_edit.clear();
    // When there is no previous selection to restore, the entry falls back to the selection it
    // last published.
    if (ImageEntry* entry = state->active_entry(); entry && restore)
      if (!restore_previous_selection(*entry)) entry->document.selection = entry->published_selection;
    preview_was_shown = std::exchange(state->floating_preview_shown, false);
  }
  // Runs after the block has released the lock, which this call takes itself, and also when no
  // preview was shown, so the overlay reflects the cleared edit.
  refresh_canvas_overlays(window, context.state);
  if (!preview_was_shown) return;
  window.set_floating_preview_visible(false);
  request_redraw(context, window.brightness_contrast_visible());
}

std::span<const HandlerRow> pinch_zoom_rows() { return pinch_zoom_row_table; }

}  // namespace app
