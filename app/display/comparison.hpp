#pragma once
// The side-by-side comparison's pane widths: dragging the divider between two panes, keeping each pane's
// zoom in step with its fitted scale while its width changes, and writing the panes' views back into
// their images' entries so that later layouts start from them. UI thread; the state is locked only while
// entries are read or written, never while a window property is written.

#include <span>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/display/tile_overview.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// The least zoom of a pane relative to its fitted size, and the most.
inline constexpr float min_tile_zoom = 0.05F;
inline constexpr float max_tile_zoom = 64.0F;
/// The narrowest a pane of a dragged pair becomes, in logical pixels (or half the pair when narrower).
inline constexpr double min_dragged_pane_width = 80.0;

/// A multi-image layout is shown and it is side by side.
[[nodiscard]] bool side_by_side_active(const ui::AppWindow& window);

/// Rescales `row`'s zoom by its old fitted scale over its new one as its pane goes from a share
/// `row.tile_width` of an area of `old_width` × `old_height` to a share `share` of `new_width` ×
/// `new_height` (the fit leaves 6 pixels of the width out and counts the height whole), clamped to the
/// zoom limits; then the share becomes `share`. A fit that is not finite (an image without pixels) keeps
/// the zoom.
void keep_comparison_zoom_on_resize(TileInfo& row, double old_width, double old_height, double new_width,
                                    double new_height, float share);

/// Stores each row's zoom and offset as its open image's tile view, writes the rows into `tiles` and hides
/// the hover read-out (it refers to the old layout). UI thread.
void sync_comparison_sources(ui::AppWindow& window, const SharedAppState& state,
                             const std::vector<TileInfo>& rows);

/// The divider between the panes of `left_id` and `right_id` (adjacent in that order) was dragged by `dx`
/// logical pixels: the pair's width is split anew, neither pane narrower than the minimum, the images'
/// width weights follow, both panes keep their zoom relative to their fit. Nothing outside the side-by-side
/// layout, while a modal dialog is open, for a non-finite `dx` or a pair that is not adjacent. UI thread.
void compare_view_event(ui::AppWindow& window, const SharedAppState& state, std::string_view left_id,
                        std::string_view right_id, float dx);

/// The closure of `compare_view_event`.
[[nodiscard]] std::span<const HandlerRow> comparison_rows();

}  // namespace app
