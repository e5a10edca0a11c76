#pragma once
// The floating region on the canvas: pasted pixels that float over the document until they are committed,
// the two preview images the canvas drags without re-rendering the document, the press of the pointer on
// the image (which starts a drag of the floating region, a selection gesture or a drawn outline) and the
// end of a drawn outline. The pure parts take the floating edit with the state lock held by the caller;
// the press handler runs on the UI thread and locks the state itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/app_state.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct AppContext;
struct HandlerRow;

/// Combines the selection a combining gesture set aside with the new shape in `selection` by the edit's
/// combine mode, on a plane of `width` × `height`; the edit keeps none. Without a new shape Add and
/// Subtract give the set-aside selection back, Intersect and Replace give none. A combination without any
/// contour is no selection. Nothing set aside: nothing changes.
void take_floating_selection(FloatingEdit& edit, std::optional<ij::core::RoiShape>& selection,
                             std::uint64_t width, std::uint64_t height);

/// Takes the outline out of the edit; points closer than 1e-9 to the point kept before them are dropped;
/// with more than 2 points left `selection` becomes that polygon. Then `take_floating_selection`.
void finish_drawn_outline(FloatingEdit& edit, std::optional<ij::core::RoiShape>& selection,
                          std::uint64_t width, std::uint64_t height);

/// `stack` with plane `index` drawn on demand: that plane with `pixels` over it at (x, y), only where
/// `mask` (in the floating plane's own pixels) is set, clipped to the plane. No plane is copied now.
/// Pixels of another type are converted as a paste converts them. Fails with the stack's error for an index
/// out of range.
[[nodiscard]] std::expected<ij::core::SharedStack, ij::core::StackError> stack_with_floating_pixels(
    const ij::core::SharedStack& stack, std::uint64_t index, ij::core::SharedPlane pixels,
    std::optional<ij::core::RoiMask> mask, std::int64_t x, std::int64_t y);

/// Floats `pixels` over the active image's current plane at (x, y):
/// the image shows them at once as the undo step `label`, its selection becomes the pasted region (the
/// mask's shape, else the rectangle), and the floating edit holds them for dragging until it is committed.
/// Pixels of another type are converted to the image's first (clamped and truncated toward zero; RGB as
/// the mean of its components; no display range takes part). An unfinished gesture is abandoned first.
/// Fails, changing nothing, without an active image or pixels, for a mask of another size, or a plane
/// that cannot be read.
[[nodiscard]] std::expected<void, std::string> float_pixels(AppState& state, ij::core::SharedPlane pixels,
                                                            std::optional<ij::core::RoiMask> mask,
                                                            std::int64_t x, std::int64_t y,
                                                            std::string_view label);

/// Moves the floating pixels so that their top-left pixel is at (x, y): the active image shows them there
/// (its selection follows, without an undo step). False, with nothing changed, when nothing floats over
/// the active image's stack or the position is the current one.
[[nodiscard]] bool move_floating_pixels(AppState& state, std::int64_t x, std::int64_t y);

/// The press of the pointer on the image at (x, y) image pixels, `shift` held or not: starts a drag of the
/// floating region under it (showing its preview), else what the current tool does: a polygon or point
/// outline, a handle drag, a move, or a new shape. Nothing while another view replaces the plane or a
/// modal dialog is open. UI thread.
void viewer_pointer_event(ui::AppWindow& window, const AppContext& context, float x, float y, bool shift);

/// The closure of `viewer_pointer_event`.
[[nodiscard]] std::span<const HandlerRow> floating_preview_rows();

}  // namespace app
