/*
 * Lets pasted pixels float over one plane of an image and decides what a mouse press on the canvas
 * does. float_pixels gives the entry a stack whose plane is composed on load, and
 * move_floating_pixels composes it again from the untouched base at each new position.
 * viewer_pointer_event either starts a drag of those pixels, shown as two preview layers, or
 * passes the press to the current tool. The floating pixels belong to an entry as long as its
 * stack is the very object kept in `shown_stack`.
 */
#include "app/display/floating_preview.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/display/canvas.hpp"
#include "app/display/overlays.hpp"
#include "app/display/pipeline.hpp"
#include "app/display/pyramid.hpp"
#include "app/display/redraw.hpp"
#include "app/display/selection_panel.hpp"
#include "ij-core/composite.hpp"
#include "ij-ops/paint.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ij::core::RoiPoint;
using ij::core::RoiShape;
using ij::core::SelectionMode;

// Points closer than this to the point kept before them are one vertex.
constexpr double floating_duplicate_distance = 1e-9;
// Hit zones stay this many screen pixels wide at every zoom.
constexpr double floating_hit_screen_pixels = 4.0;
// A drag starts once the pointer leaves this share of the hit tolerance.
constexpr double floating_drag_threshold_share = 0.125;

// The plane of a stack with floating pixels drawn over it, made when the plane is asked for.
class FloatingPastePlane final : public ij::core::PlaneProvider {
 public:
  FloatingPastePlane(ij::core::SharedStack base, std::uint64_t index, ij::core::SharedPlane pixels,
                     std::optional<ij::core::RoiMask> mask, std::int64_t x, std::int64_t y)
      : base_(std::move(base)),
        index_(index),
        pixels_(std::move(pixels)),
        mask_(std::move(mask)),
        x_(x),
        y_(y) {}

  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    auto below = base_->plane_at(index_);
    if (!below) return std::unexpected(below.error().message());
    // A null mask pastes the whole rectangle. The result is a separate plane, so the base stack
    // keeps its own pixels.
    return ij::ops::paste_plane(**below, *pixels_, mask_ ? &*mask_ : nullptr, x_, y_).share();
  }
  [[nodiscard]] std::string describe() const override { return "the pasted pixels"; }
  [[nodiscard]] bool is_lazy() const override { return base_->is_lazy(); }
  // A new provider is made for every position, so a cached plane would never be asked for again.
  [[nodiscard]] bool cacheable() const override { return false; }

 private:
  ij::core::SharedStack base_;
  std::uint64_t index_;
  ij::core::SharedPlane pixels_;
  std::optional<ij::core::RoiMask> mask_;
  std::int64_t x_, y_;
};

// Recognises a combination that left nothing, so that the caller can clear the selection instead
// of keeping a shape without contours.
bool is_empty_combination(const RoiShape& shape) {
  const auto* compound = std::get_if<RoiShape::Compound>(&shape.value);
  return compound && compound->contours.empty();
}

// The region the floating pixels cover at their current position, in image pixels.
RoiShape floating_region(const ij::core::Hyperstack& stack, const FloatingPixels& pixels) {
  return floating_paste_rect(stack.width(), stack.height(), pixels.x, pixels.y, pixels.plane->width(),
                             pixels.plane->height(), pixels.shape);
}

// What the floating preview's images depend on besides the pixels: the tint and the current channel's
// lookup table and range.
FloatingPreviewCache preview_display_key(const ImageEntry& entry) {
  const auto& doc = entry.document;
  FloatingPreviewCache key;
  key.threshold_overlay = threshold_tint(entry);
  if (!doc.displays.empty()) {
    // The channel is clamped to the last display: channel 5 with three displays uses index 2.
    // Without displays the key keeps its default table and range.
    const auto& display = doc.displays[std::min<std::size_t>(doc.c, doc.displays.size() - 1)];
    key.lut = display.lut;
    key.min = display.min;
    key.max = display.max;
  }
  return key;
}

// Compares the display settings, not the two images. On bit patterns a NaN bound equals itself, so
// it does not force a new rendering at each drag, while 0.0 and -0.0 count as different.
bool same_preview_display(const FloatingPreviewCache& a, const FloatingPreviewCache& b) {
  // Exact comparison: a range moved by the smallest step renders new images.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  return a.threshold_overlay.has_value() == b.threshold_overlay.has_value() &&
         (!a.threshold_overlay || (bits(a.threshold_overlay->first) == bits(b.threshold_overlay->first) &&
                                   bits(a.threshold_overlay->second) == bits(b.threshold_overlay->second))) &&
         a.lut == b.lut && bits(a.min) == bits(b.min) && bits(a.max) == bits(b.max);
}

// The floating pixels through the display of `key`, tinted like the plane, transparent outside the mask.
RgbaImage render_floating_image(const FloatingPixels& pixels, const FloatingPreviewCache& key) {
  const ij::core::PlaneBuffer& plane = *pixels.plane;
  // The buffer starts uninitialised, so the lookup-table pass has to come first and fill it; the
  // tint and the mask then alter its result.
  RgbaImage image =
      new_rgba_buffer_for_overwrite(std::uint32_t(plane.width()), std::uint32_t(plane.height()));
  ij::core::render_lut_rgba(plane, key.lut.entries, key.min, key.max, image.bytes());
  if (key.threshold_overlay)
    ij::core::paint_threshold_overlay(plane, image.bytes(), key.threshold_overlay->first,
                                      key.threshold_overlay->second);
  if (pixels.mask) {
    const std::uint64_t w = plane.width();
    std::uint8_t* bytes = image.pixels.get();
    // Rows run in parallel without a lock because each writes its own bytes. The alpha of column
    // 3, row 2 in a plane 10 wide is byte (2 * 10 + 3) * 4 + 3 = 95.
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, plane.height()), [&](const auto& rows) {
      for (std::uint64_t j = rows.begin(); j != rows.end(); ++j)
        for (std::uint64_t i = 0; i < w; ++i)
          if (!pixels.mask->covers(i, j)) bytes[(j * w + i) * 4 + 3] = 0;
    });
  }
  return image;
}

// What a drag needs from the state, copied under the lock so that rendering can go on without it.
// Either `cached` is set, or `base_request` and the plane and mask of `pixels` are.
struct FloatingDragStart {
  DocumentSnapshot snapshot;
  FloatingPreviewCache key;
  std::optional<FloatingPreviewCache> cached;
  PlaneRenderRequest base_request;
  FloatingPixels pixels;
};

// Renders (or reuses) the preview of a floating drag that has just started and shows it when the image is
// still the one it was made for. The state is unlocked while the images are rendered.
void show_floating_preview(ui::AppWindow& window, const SharedAppState& state, FloatingDragStart start) {
  FloatingPreviewCache cache;
  if (start.cached) {
    cache = std::move(*start.cached);
  } else {
    PlaneRenderOutput base = render_plane_rgba(std::move(start.base_request));
    if (!base.image) return;  // the previous preview stays as it was
    cache = std::move(start.key);
    cache.base = std::move(*base.image);
    cache.floating = render_floating_image(start.pixels, cache);
  }
  std::int64_t x = 0, y = 0;
  {
    auto guard = state->lock();
    const ImageEntry* entry = guard->active_entry();
    FloatingEdit& edit = guard->floating_edit;
    const auto& shot = start.snapshot.document;
    // The lock was released during rendering, so the image, its plane position or the paste may
    // have changed since the press. Any such change drops the result, because the preview would
    // cover the canvas with an outdated picture.
    if (!entry || !snapshot_matches_entry(start.snapshot, *entry) || entry->document.stack != shot.stack ||
        entry->document.c != shot.c || entry->document.z != shot.z || entry->document.t != shot.t ||
        !edit.pixels || edit.pixels->shown_stack != entry->document.stack)
      return;
    edit.pixels->cache = cache;
    x = edit.pixels->x;
    y = edit.pixels->y;
    guard->floating_preview_shown = true;
  }
  window.set_floating_preview_image(to_qimage(cache.base));
  window.set_floating_preview_mask(to_qimage(cache.floating));
  window.set_floating_preview_x(float(x));
  window.set_floating_preview_y(float(y));
  window.set_floating_preview_visible(true);
}

double floating_distance(double ax, double ay, double bx, double by) { return std::hypot(ax - bx, ay - by); }

// What a press with a selection tool does to the entry and the floating edit. Caller holds the lock.
void press_with_tool(AppState& state, ImageEntry& entry, int tool, int selection_mode, double x, double y,
                     double tolerance, bool shift) {
  FloatingEdit& edit = state.floating_edit;
  auto& selection = entry.document.selection;
  const std::uint64_t width = entry.document.stack->width(), height = entry.document.stack->height();
  // Later vertices of an open outline skip this, so the selection remembered stays the one from
  // before the first vertex.
  if (!edit.outline) remember_previous_selection(entry);
  const bool combining_tool = tool == int(ui::Tool::Select) || tool == int(ui::Tool::Oval) ||
                              tool == int(ui::Tool::Polygon) || tool == int(ui::Tool::Freehand);
  // Modes 1 to 3 combine the new shape with the old one later, in take_floating_selection. With
  // the selection moved out, the handle and move tests below find nothing, so a press on the old
  // shape starts a new one. A shape already set aside is not replaced.
  if (combining_tool && selection_mode >= 1 && selection_mode <= 3 && !edit.outline && !edit.set_aside) {
    edit.set_aside = std::exchange(selection, std::nullopt);
    edit.set_aside_mode = SelectionMode(selection_mode);
  }
  if (tool == int(ui::Tool::Polygon)) {
    if (!edit.outline) {
      edit.outline = std::vector<RoiPoint>{{x, y}};
      edit.point_redo.clear();
      selection.reset();
      return;
    }
    auto& points = *edit.outline;
    // Closing takes three stored points, so the second and third press add vertices even close to
    // the first; a fourth within the tolerance of it closes the polygon.
    if (points.size() > 2 && floating_distance(x, y, points.front().x, points.front().y) <= tolerance) {
      finish_drawn_outline(edit, selection, width, height);
      commit_selection_history(entry);
      return;
    }
    if (points.empty() ||
        floating_distance(x, y, points.back().x, points.back().y) >= floating_duplicate_distance) {
      points.push_back({x, y});
      edit.point_redo.clear();
    }
    return;
  }
  if (tool == int(ui::Tool::Point)) {
    auto* marked = selection ? std::get_if<RoiShape::Points>(&selection->value) : nullptr;
    if (marked && shift)
      marked->points.push_back({x, y});
    else
      selection = RoiShape{RoiShape::Points{{{x, y}}}};
    return;
  }
  SelectionGesture gesture;
  gesture.constrain = shift;
  gesture.tool = tool;
  gesture.press_x = gesture.anchor_x = x;
  gesture.press_y = gesture.anchor_y = y;
  // At zoom 2 the tolerance is 2 image pixels and the threshold 0.25, which is half a screen
  // pixel.
  gesture.threshold = floating_drag_threshold_share * tolerance;
  gesture.shape_mode = tool == int(ui::Tool::Line)   ? SelectionGesture::ShapeMode::Line
                       : tool == int(ui::Tool::Oval) ? SelectionGesture::ShapeMode::Oval
                                                     : SelectionGesture::ShapeMode::Rectangle;
  // Handles are tested before the interior, since near a corner both can match and a resize would
  // turn into a move. The first handle within the tolerance wins.
  std::optional<std::size_t> handle;
  if (selection && !edit.outline) {
    const auto points = selection_outline_points(*selection);
    for (std::size_t i = 0; i < points.size() && !handle; ++i)
      if (floating_distance(x, y, points[i].first, points[i].second) <= tolerance) handle = i;
  }
  if (handle) {
    gesture.kind = SelectionGesture::Kind::Handle;
    gesture.handle = *handle;
    gesture.press_shape = selection;
    // Grabbing a handle and letting go leaves the selection as it was.
    gesture.moved = SelectionGesture::Moved::Untracked;
  } else if (selection && !std::holds_alternative<RoiShape::Points>(selection->value) &&
             selection->contains(x, y, tolerance)) {
    // Point selections do not get here, so pressing on one starts a new shape instead of moving
    // it.
    gesture.kind = SelectionGesture::Kind::Move;
    gesture.moved = SelectionGesture::Moved::Untracked;
  } else {
    gesture.kind =
        tool == int(ui::Tool::Freehand) ? SelectionGesture::Kind::Freehand : SelectionGesture::Kind::NewShape;
    if (tool == int(ui::Tool::Freehand)) gesture.points = {{x, y}};
    selection.reset();
  }
  edit.gesture = std::move(gesture);
}

constexpr HandlerRow floating_preview_row_table[] = {
    {"viewer_pointer_event", WiringStep::Edit,
     with_context<&ui::AppWindow::on_viewer_pointer_event>(
         [](ui::AppWindow& w, const AppContext& context, float x, float y, bool shift) {
           viewer_pointer_event(w, context, x, y, shift);
         })},
};

}  // namespace

// Ends the set-aside state and merges the stored shape with the one just drawn. Both fields are
// reset first, on all paths, so the next shape starts in Replace. With nothing drawn, Replace, Add
// and Subtract bring the stored shape back, since adding or removing nothing leaves it as it was;
// in another mode the selection stays empty.
void take_floating_selection(FloatingEdit& edit, std::optional<RoiShape>& selection, std::uint64_t width,
                             std::uint64_t height) {
  std::optional<RoiShape> pending = std::exchange(edit.set_aside, std::nullopt);
  const SelectionMode mode = std::exchange(edit.set_aside_mode, SelectionMode::Replace);
  if (!pending) return;
  if (!selection) {
    if (mode == SelectionMode::Replace || mode == SelectionMode::Add || mode == SelectionMode::Subtract)
      selection = std::move(pending);
    return;
  }
  // The stored shape is the first operand and the drawn one the second, an order that matters when
  // subtracting.
  RoiShape combined = ij::core::combine_rois(*pending, *selection, mode, width, height);
  if (is_empty_combination(combined))
    selection.reset();
  else
    selection = std::move(combined);
}

void finish_drawn_outline(FloatingEdit& edit, std::optional<RoiShape>& selection, std::uint64_t width,
                          std::uint64_t height) {
  std::vector<RoiPoint> drawn = std::exchange(edit.outline, std::nullopt).value_or(std::vector<RoiPoint>{});
  edit.point_redo.clear();
  std::vector<RoiPoint> kept;
  kept.reserve(drawn.size());
  // Each point is compared with the last one kept, not the last one drawn, so many tiny steps
  // still add up to a vertex.
  for (const RoiPoint& p : drawn)
    if (kept.empty() ||
        floating_distance(p.x, p.y, kept.back().x, kept.back().y) >= floating_duplicate_distance)
      kept.push_back(p);
  // Fewer than three points make no polygon: `selection` stays as it was, and a shape set aside
  // can then return through the next call.
  if (kept.size() > 2) selection = RoiShape{RoiShape::Polygon{std::move(kept), false}};
  take_floating_selection(edit, selection, width, height);
}

// Replaces the plane at `index` by one computed from `stack` when it is loaded. Callers pass the
// base stack and not an already pasted one, or the pixels would also remain at their earlier
// position.
std::expected<ij::core::SharedStack, ij::core::StackError> stack_with_floating_pixels(
    const ij::core::SharedStack& stack, std::uint64_t index, ij::core::SharedPlane pixels,
    std::optional<ij::core::RoiMask> mask, std::int64_t x, std::int64_t y) {
  return ij::core::Hyperstack::with_plane_provider(
      stack, index,
      std::make_shared<const FloatingPastePlane>(stack, index, std::move(pixels), std::move(mask), x, y));
}

std::expected<void, std::string> float_pixels(AppState& state, ij::core::SharedPlane pixels,
                                              std::optional<ij::core::RoiMask> mask, std::int64_t x,
                                              std::int64_t y, std::string_view label) {
  if (!state.active_entry()) return std::unexpected(std::string("No image is open."));
  // An earlier floating edit is settled before the entry is read. The error returns below come
  // after it, so even a call that fails there has committed that edit.
  commit_floating_selection(state);
  ImageEntry& entry = *state.active_entry();
  const ij::core::SharedStack& stack = entry.document.stack;
  if (!pixels) return std::unexpected(std::string("The clipboard holds no pixels."));
  if (pixels->pixel_type() != stack->pixel_type()) {
    // Converted once, pixel by pixel as a paste converts them, so that the drag preview shows the values
    // the image will hold and every later paste of these pixels is one of equal types.
    auto blank = ij::core::PlaneBuffer::zeros(stack->pixel_type(), pixels->width(), pixels->height());
    if (!blank) return std::unexpected(blank.error().message());
    pixels = ij::ops::paste_plane(*blank, *pixels, nullptr, 0, 0).share();
  }
  // Testing the offset first keeps the unsigned subtraction from wrapping. For pixels 10 wide, a
  // mask at x 8 with width 3 is refused, since 3 > 10 - 8.
  if (mask &&
      (mask->x > pixels->width() || mask->width > pixels->width() - mask->x || mask->y > pixels->height() ||
       mask->height > pixels->height() - mask->y || mask->data.size() != mask->width * mask->height))
    return std::unexpected(std::string("The pasted mask does not fit the pasted pixels."));
  const auto& doc = entry.document;
  FloatingPixels floating;
  floating.base_stack = stack;
  floating.position = {doc.c, doc.z, doc.t};
  floating.plane_index = stack->dims().plane_index(doc.c, doc.z, doc.t);
  floating.plane = std::move(pixels);
  // Traced before the next statement moves the mask away.
  if (mask) floating.shape = ij::core::trace_mask_boundaries(*mask);
  floating.mask = std::move(mask);
  floating.x = x;
  floating.y = y;
  auto shown = stack_with_floating_pixels(stack, floating.plane_index, floating.plane, floating.mask, x, y);
  if (!shown) return std::unexpected(shown.error().message());
  // The same stack object goes to the entry below; other methods compare the two pointers to learn
  // whether the floating pixels still belong to the active image.
  floating.shown_stack = *shown;
  ij::core::ImageDocument pasted = doc;
  pasted.stack = std::move(*shown);
  const RoiShape region = floating_region(*stack, floating);
  pasted.selection = region;
  replace_entry_image(entry, std::move(pasted), label);
  state.floating_edit.floating_shape = region;
  state.floating_edit.pixels = std::move(floating);
  return {};
}

bool move_floating_pixels(AppState& state, std::int64_t x, std::int64_t y) {
  ImageEntry* entry = state.active_entry();
  auto& floating = state.floating_edit.pixels;
  // A different stack means that another image is active or this one has changed since, and the
  // floating pixels no longer apply to it.
  if (!entry || !floating || entry->document.stack != floating->shown_stack) return false;
  if (floating->x == x && floating->y == y) return false;
  auto shown = stack_with_floating_pixels(floating->base_stack, floating->plane_index, floating->plane,
                                          floating->mask, x, y);
  // Nothing has been assigned yet, so a failure leaves the old position in force.
  if (!shown) return false;
  floating->x = x;
  floating->y = y;
  floating->shown_stack = *shown;
  // Reads the new `x` and `y`, so it has to follow their assignment.
  const RoiShape region = floating_region(**shown, *floating);
  entry->document.stack = std::move(*shown);
  entry->document.selection = region;
  state.floating_edit.floating_shape = region;
  mark_entry_edited(*entry);
  return true;
}

void viewer_pointer_event(ui::AppWindow& window, const AppContext& context, float x, float y, bool shift) {
  if (alternate_view_active(window) || window.modal_open()) return;
  window.set_selection_generation(window.selection_generation() + 1);
  // Four screen pixels in image pixels: 2 at zoom 2, 8 at zoom 0.5. The lower bound on the zoom
  // avoids a division by zero.
  const double tolerance =
      floating_hit_screen_pixels / double(std::max(window.canvas_zoom(), std::numeric_limits<float>::min()));
  const int tool = window.current_tool();
  const int selection_mode = window.selection_mode();
  const double px = x, py = y;
  std::optional<FloatingDragStart> drag;
  bool wand = false;
  bool committed = false;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    FloatingEdit& edit = state->floating_edit;
    // False as well when the active entry does not show the floating stack, so a press there
    // commits the paste too.
    const bool on_paste = edit.pixels && entry->document.stack == edit.pixels->shown_stack &&
                          edit.floating_shape && edit.floating_shape->contains(px, py, tolerance);
    if (edit.pixels && !on_paste) {
      // A press outside the pasted region commits it: the pixels stay where they lie, the image is
      // presented again in place of the preview, and the press goes on as any other.
      edit.pixels.reset();
      edit.floating_shape.reset();
      state->floating_preview_shown = false;
      committed = true;
    }
    // Tested before the tool, so a press on the paste drags it even with the wand, pan or zoom
    // tool.
    if (on_paste) {
      FloatingPixels& floating = *edit.pixels;
      floating.dragging = true;
      floating.drag_pointer_x = px;
      floating.drag_pointer_y = py;
      floating.drag_start_x = floating.x;
      floating.drag_start_y = floating.y;
      FloatingDragStart start{snapshot_document(*entry), preview_display_key(*entry), std::nullopt, {}, {}};
      // Both images can be reused after a move, because the floating pixels are a layer of their
      // own whose position is set separately.
      if (floating.cache && same_preview_display(*floating.cache, start.key)) {
        start.cached = *floating.cache;
      } else {
        const auto& p = floating.position;
        // The base stack is rendered, not the shown one, or the pixels would stay visible at their
        // old place under the moving layer.
        start.base_request = plane_render_request(*entry, floating.base_stack, {p.c, p.z, p.t});
        start.pixels.plane = floating.plane;
        start.pixels.mask = floating.mask;
      }
      drag = std::move(start);
    } else if (tool == int(ui::Tool::Wand)) {
      wand = true;
    } else if (tool != int(ui::Tool::Pan) && tool != int(ui::Tool::Zoom)) {
      press_with_tool(*state, *entry, tool, selection_mode, px, py, tolerance, shift);
    }
  }
  // The committed pixels are already in the entry's stack, so a redraw is requested just where the
  // preview still covers the canvas.
  if (committed && window.floating_preview_visible())
    request_redraw(context, window.brightness_contrast_visible());
  if (wand) {
    // Runs after the lock is released, since the function gets the whole context and may lock the
    // state itself.
    if (context.cells && context.cells->wand_select_at) context.cells->wand_select_at(window, context, x, y);
    return;
  }
  if (drag) show_floating_preview(window, context.state, std::move(*drag));
  refresh_selection_panel(window, context.state);
}

std::span<const HandlerRow> floating_preview_rows() { return floating_preview_row_table; }

}  // namespace app
