/*
 * Follows the pointer over the viewer from press to release and turns its travel into a moved
 * paste or a changed selection. Moves act on a floating paste being dragged first, and otherwise
 * on the gesture held in the state; without either, a move leaves the selection alone. The release
 * ends both, drops selections too small to keep and commits the result to the selection history,
 * which finishing a drawn outline does as well. The shared state is changed under its lock, and
 * the window is refreshed only after the lock is released.
 */
#include "app/commands/edit/roi_tools.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/display/canvas.hpp"
#include "app/display/floating_preview.hpp"
#include "app/display/overlays.hpp"
#include "app/display/redraw.hpp"
#include "app/display/selection_panel.hpp"
#include "ij-core/numeric.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ij::core::RoiShape;
using ij::core::SelRect;
using Gesture = SelectionGesture;

// Freehand points closer than this to the last one are not added.
constexpr double gesture_freehand_spacing = 0.5;

// A pointer distance as whole pixels: halves away from zero, NaN as 0, huge values saturated.
std::int64_t gesture_whole_pixels(double v) {
  if (std::isnan(v)) return 0;
  return ij::core::saturate_round<std::int64_t>(v);
}

// Keeps a very long drag from wrapping round to the other end of the number range.
std::int64_t gesture_saturating_add(std::int64_t a, std::int64_t b) { return ij::core::saturating_add(a, b); }

// The box between two corners on whole pixels inside a W × H image, as a rectangle or oval; none when empty.
std::optional<RoiShape> gesture_box(double ax, double ay, double bx, double by, double width, double height,
                                    bool oval) {
  // Edges grow outwards to whole pixels and are then cut to the image: corners (2.3, 4.8) and
  // (7.1, 6.2) give x 2, y 4, width 6, height 3.
  const double left = std::max(std::floor(std::min(ax, bx)), 0.0);
  const double top = std::max(std::floor(std::min(ay, by)), 0.0);
  const double right = std::min(std::ceil(std::max(ax, bx)), width);
  const double bottom = std::min(std::ceil(std::max(ay, by)), height);
  // Written as a negation so that an edge that is NaN also counts as empty. Past this test the
  // edges are in order and not negative, which the unsigned casts below need.
  if (!(left < right && top < bottom)) return std::nullopt;
  const SelRect rect{std::uint64_t(left), std::uint64_t(top), std::uint64_t(right - left),
                     std::uint64_t(bottom - top)};
  if (oval) return RoiShape{RoiShape::Oval{rect}};
  return RoiShape{RoiShape::Rect{rect}};
}

// The room from `from` to the image edge in the direction of `toward`.
double gesture_room(double from, double toward, double extent) {
  // With an extent of 100 and a start at 30, there is room for 70 towards 50 and for 30 towards
  // 10.
  return toward >= from ? extent - from : from;
}
// Zero counts as positive, so a pointer level with the anchor still gives a direction.
double gesture_sign(double v) { return v < 0 ? -1.0 : 1.0; }

// Rectangles and ovals share the box handling; none tells the callers that the shape has no such
// box.
std::optional<SelRect> gesture_box_of(const RoiShape& shape) {
  if (const auto* r = std::get_if<RoiShape::Rect>(&shape.value)) return r->rect;
  if (const auto* o = std::get_if<RoiShape::Oval>(&shape.value)) return o->rect;
  return std::nullopt;
}

// A new rectangle, oval or line from the anchor toward the pointer.
std::optional<RoiShape> gesture_new_shape(const Gesture& g, double x, double y, double width, double height) {
  double ex = 0, ey = 0;
  const bool line = g.shape_mode == Gesture::ShapeMode::Line;
  if (g.constrain && !line) {
    // The longer of the two pulls sets the side, cut to the room both ways so that the square
    // stays inside the image. From anchor (10, 20) to pointer (40, 25) in an image 100 wide and 40
    // high, the pulls are 30 and 5 but only 20 is left below, so the far corner is (30, 40).
    const double side = std::min({std::max(std::abs(x - g.anchor_x), std::abs(y - g.anchor_y)),
                                  gesture_room(g.anchor_x, x, width), gesture_room(g.anchor_y, y, height)});
    ex = g.anchor_x + gesture_sign(x - g.anchor_x) * side;
    ey = g.anchor_y + gesture_sign(y - g.anchor_y) * side;
  } else {
    ex = std::clamp(x, 0.0, width);
    ey = std::clamp(y, 0.0, height);
  }
  // A line keeps its fractional ends and may have no length at all; the release drops one that is
  // too short.
  if (line) return RoiShape{RoiShape::Line{g.anchor_x, g.anchor_y, ex, ey}};
  return gesture_box(g.anchor_x, g.anchor_y, ex, ey, width, height, g.shape_mode == Gesture::ShapeMode::Oval);
}

// The selection as reshaped by dragging handle n of the shape it had at the press.
std::optional<RoiShape> gesture_reshaped(const Gesture& g, double x, double y, double width, double height) {
  // Each move starts again from the shape at the press, not from the last result, so rounding does
  // not pile up and the handle keeps its meaning when the box is dragged over its fixed corner.
  if (!g.press_shape) return std::nullopt;
  const RoiShape& shape = *g.press_shape;
  double tx = std::clamp(x, 0.0, width), ty = std::clamp(y, 0.0, height);
  if (const auto box = gesture_box_of(shape)) {
    const double bx = double(box->x), by = double(box->y), bw = double(box->w), bh = double(box->h);
    const std::array<std::pair<double, double>, 4> corners{
        {{bx, by}, {bx + bw, by}, {bx + bw, by + bh}, {bx, by + bh}}};
    // Corners are numbered clockwise from the top left, and flipping bit 1 gives the opposite one,
    // which stays fixed: handle 1 (top right) holds corner 3 (bottom left). The mask keeps the
    // index inside the table.
    const auto [fx, fy] = corners[(g.handle & 3) ^ 2];
    // A box without width or height has no usable aspect and would lead to a division by zero.
    if (g.constrain && bw > 0 && bh > 0) {
      const double aspect = bw / bh;
      // Vertical distances are multiplied by the aspect so that all candidates are widths. For a
      // 40 × 20 box at (10, 10) in a 100 × 100 image, dragging handle 2 to (40, 40) compares 30
      // with 30 × 2 = 60; 60 fits, so the box becomes 60 × 30.
      const double w = std::min({std::max(std::abs(x - fx), std::abs(y - fy) * aspect),
                                 gesture_room(fx, x, width), gesture_room(fy, y, height) * aspect});
      tx = fx + gesture_sign(x - fx) * w;
      ty = fy + gesture_sign(y - fy) * (w / aspect);
    }
    return gesture_box(fx, fy, tx, ty, width, height, std::holds_alternative<RoiShape::Oval>(shape.value));
  }
  if (const auto* polygon = std::get_if<RoiShape::Polygon>(&shape.value)) {
    RoiShape moved = shape;
    auto& points = std::get<RoiShape::Polygon>(moved.value).points;
    // The handle is the index of the point. Freehand outlines and an index past the points leave
    // the shape as it was.
    if (g.handle < points.size() && !polygon->freehand) points[g.handle] = {tx, ty};
    return moved;
  }
  if (const auto* line = std::get_if<RoiShape::Line>(&shape.value)) {
    RoiShape::Line moved = *line;
    // Handle 0 is the first end and 1 the second; another number leaves the line unchanged.
    if (g.handle == 0) moved.x1 = tx, moved.y1 = ty;
    if (g.handle == 1) moved.x2 = tx, moved.y2 = ty;
    return RoiShape{moved};
  }
  return shape;
}

// Moves the selection by the pointer's travel since the anchor; the anchor follows what really moved, so
// fractional moves of whole-pixel shapes add up.
void gesture_move(Gesture& g, std::optional<RoiShape>& selection, double x, double y) {
  if (!selection) return;
  const double dx = x - g.anchor_x, dy = y - g.anchor_y;
  RoiShape moved = selection->translated(dx, dy);
  const auto before = gesture_box_of(*selection), after = gesture_box_of(moved);
  // Only when both shapes are boxes of the same kind can the real step be read from their corners.
  // Other shapes put the anchor at the pointer, so the next travel counts from there.
  if (before && after && selection->value.index() == moved.value.index()) {
    // Converted before subtracting, because the unsigned coordinates would wrap on a move to the
    // left or up. If a travel of 0.4 leaves the box in place, the anchor stays too, and the next
    // 0.4 counts as 0.8.
    g.anchor_x += double(after->x) - double(before->x);
    g.anchor_y += double(after->y) - double(before->y);
  } else {
    g.anchor_x = x;
    g.anchor_y = y;
  }
  selection = std::move(moved);
}

// False for no selection and for shapes other than a line.
bool gesture_short_line(const std::optional<RoiShape>& selection) {
  const auto* line = selection ? std::get_if<RoiShape::Line>(&selection->value) : nullptr;
  return line && std::hypot(line->x2 - line->x1, line->y2 - line->y1) < 1.0;
}

constexpr HandlerRow roi_tool_row_table[] = {
    {"viewer_pointer_moved", WiringStep::Edit,
     with_context<&ui::AppWindow::on_viewer_pointer_moved>(
         [](ui::AppWindow& w, const AppContext& c, float x, float y) { viewer_pointer_moved(w, c, x, y); })},
    {"viewer_pointer_released", WiringStep::Edit,
     with_context<&ui::AppWindow::on_viewer_pointer_released>(
         [](ui::AppWindow& w, const AppContext& c) { viewer_pointer_released(w, c); })},
    {"finish_outline_drawing", WiringStep::Edit,
     with_state<&ui::AppWindow::on_finish_outline_drawing>(
         [](ui::AppWindow& w, const SharedAppState& state) { finish_outline_drawing(w, state); })},
};

}  // namespace

void viewer_pointer_moved(ui::AppWindow& window, const AppContext& context, float x, float y) {
  if (alternate_view_active(window)) return;
  const bool preview_visible = window.floating_preview_visible();
  const double px = x, py = y;
  // The new position of a floating paste being dragged, and whether it moved there.
  std::optional<std::pair<std::int64_t, std::int64_t>> paste_position;
  bool paste_moved = false;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    FloatingEdit& edit = state->floating_edit;
    if (edit.pixels && edit.pixels->dragging) {
      const FloatingPixels& floating = *edit.pixels;
      // A paste of an image that is no longer shown does not move.
      if (entry->document.stack != floating.shown_stack) return;
      // Counted from the start of the drag rather than from the last move, so rounding does not
      // add up: a paste at 12, pressed at 100.0 and now at 103.6, goes to 12 + 4 = 16.
      paste_position = {
          gesture_saturating_add(floating.drag_start_x, gesture_whole_pixels(px - floating.drag_pointer_x)),
          gesture_saturating_add(floating.drag_start_y, gesture_whole_pixels(py - floating.drag_pointer_y))};
      paste_moved = move_floating_pixels(*state, paste_position->first, paste_position->second);
    }
  }
  // A paste drag uses up the move: the gesture below is not touched.
  if (paste_position) {
    // A visible preview only needs its new position, which saves rendering the image again.
    // Without one the image is redrawn, and only if the paste really moved.
    if (preview_visible) {
      window.set_floating_preview_x(float(paste_position->first));
      window.set_floating_preview_y(float(paste_position->second));
      refresh_selection_panel(window, context.state);
    } else if (paste_moved) {
      request_redraw(context, window.brightness_contrast_visible());
    }
    return;
  }
  {
    // The lock was given up in between, so the active image is looked up afresh.
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    FloatingEdit& edit = state->floating_edit;
    if (!edit.gesture) return;
    Gesture& g = *edit.gesture;
    auto& selection = entry->document.selection;
    const double width = double(entry->document.stack->width()),
                 height = double(entry->document.stack->height());
    bool follow = true;
    if (g.moved != Gesture::Moved::Untracked) {
      // Small jitters after the press change nothing: with a threshold of 3, a pointer 2 away is
      // ignored and one 4 away starts the gesture. Once started it goes on even if the pointer
      // comes back. An untracked gesture follows from the first move.
      if (g.moved == Gesture::Moved::Not && std::hypot(px - g.press_x, py - g.press_y) > g.threshold)
        g.moved = Gesture::Moved::Yes;
      follow = g.moved == Gesture::Moved::Yes;
    }
    if (follow) {
      switch (g.kind) {
        case Gesture::Kind::NewShape:
          selection = gesture_new_shape(g, px, py, width, height);
          break;
        case Gesture::Kind::Freehand: {
          const ij::core::RoiPoint p{std::clamp(px, 0.0, width), std::clamp(py, 0.0, height)};
          if (g.points.empty() ||
              std::hypot(p.x - g.points.back().x, p.y - g.points.back().y) >= gesture_freehand_spacing)
            g.points.push_back(p);
          // Two points enclose no area, so the earlier selection stays until the third arrives.
          if (g.points.size() >= 3) selection = RoiShape{RoiShape::Polygon{g.points, true}};
          break;
        }
        case Gesture::Kind::Move:
          gesture_move(g, selection, px, py);
          break;
        case Gesture::Kind::Handle:
          selection = gesture_reshaped(g, px, py, width, height);
          break;
      }
    }
  }
  refresh_selection_panel(window, context.state);
}

void viewer_pointer_released(ui::AppWindow& window, const AppContext& context) {
  if (window.current_tool() == int(ui::Tool::Wand) || alternate_view_active(window)) return;
  const bool preview_visible = window.floating_preview_visible();
  bool paste_dragged = false;
  {
    auto state = context.state->lock();
    FloatingEdit& edit = state->floating_edit;
    // Reads and clears the flag in one step, before the test for an active image, so the drag ends
    // even when no image is active.
    if (edit.pixels) paste_dragged = std::exchange(edit.pixels->dragging, false);
    // The drag is over: renders are presented again, and the first one takes the preview's place.
    if (paste_dragged) state->floating_preview_shown = false;
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    auto& selection = entry->document.selection;
    // Taken out of the state, so moves after the release find no gesture to follow.
    const std::optional<Gesture> gesture = std::exchange(edit.gesture, std::nullopt);
    // The pointer never passed the threshold, so this was a click: it removes the selection and
    // what was set aside.
    if (gesture && gesture->moved == Gesture::Moved::Not) {
      selection.reset();
      edit.set_aside.reset();
    } else {
      // Such a gesture never formed an outline, so the selection still there is the one from
      // before it.
      if (gesture && gesture->kind == Gesture::Kind::Freehand && gesture->points.size() <= 2)
        selection.reset();
      if (gesture_short_line(selection)) selection.reset();
      // While an outline is still being drawn, its selection is neither taken up here nor
      // committed below; finishing the outline does the commit.
      if (!edit.outline)
        take_floating_selection(edit, selection, entry->document.stack->width(),
                                entry->document.stack->height());
    }
    // A paste drag adds no selection step to the history.
    if (!edit.outline && !paste_dragged) commit_selection_history(*entry);
  }
  if (paste_dragged) {
    if (preview_visible) refresh_selection_panel(window, context.state);
    request_redraw(context, window.brightness_contrast_visible());
    return;
  }
  refresh_selection_panel(window, context.state);
}

void finish_outline_drawing(ui::AppWindow& window, const SharedAppState& state) {
  if (alternate_view_active(window)) return;
  {
    auto guard = state->lock();
    ImageEntry* entry = guard->active_entry();
    if (!entry) return;
    FloatingEdit& edit = guard->floating_edit;
    if (edit.outline) {
      // The outline is finished before the commit, so the history records the selection it leaves.
      // Without an outline only the panel is refreshed.
      finish_drawn_outline(edit, entry->document.selection, entry->document.stack->width(),
                           entry->document.stack->height());
      commit_selection_history(*entry);
    }
  }
  refresh_selection_panel(window, state);
}

std::span<const HandlerRow> roi_tool_rows() { return roi_tool_row_table; }

}  // namespace app
