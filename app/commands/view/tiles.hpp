#pragma once
// The multi-image layouts: switching between the single image, side by side and the tile overview,
// planning the tile grid and the tiles' render jobs, the per-tile zoom and pan (linked across images when
// the views are synchronised, through each image's calibration when asked), the hover read-out of the
// comparison, the comparison area's width and the tile commands of the window. UI thread; the state is
// locked only while entries are read or written, never while a window property is written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/core/app_context.hpp"
#include "app/display/pipeline.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// An image's calibration as the tiles compare it: the unit and pixel sizes when the document has a
/// calibration with a non-empty unit and both sizes are positive and finite, also as 32-bit floats (not
/// lost below the float range); otherwise "px" and 1 × 1. `width` and `height` are the image's pixels.
struct TileGeometry {
  std::string unit = "px";
  float pixel_width = 1, pixel_height = 1;
  float width = 0, height = 0;
};
[[nodiscard]] TileGeometry entry_geometry(const ImageEntry& entry);

/// Columns of the grid: one per image side by side; otherwise 1 for one image, 2 for up to 4, 3 for up to
/// 9, else 4.
[[nodiscard]] std::uint64_t tile_grid_columns(std::uint64_t count, bool side_by_side) noexcept;

/// The pixel size one tile is rendered at: the area split by the grid less the frame (6) and the title
/// (28), times the window's scale factor, each side clamped to 1..2048.
struct TileRenderSize {
  double width = 1, height = 1;
};
[[nodiscard]] TileRenderSize tile_render_size(double area_width, double area_height, std::uint64_t count,
                                              bool side_by_side, double scale_factor) noexcept;

/// The render jobs of every open image, in tab order, for tiles of `size`: drawn from a viewport request at
/// the tile's scale where the plane reads regions (from the image's resident preview when it has a current
/// one), else as the whole plane of the resolved level. Caller holds the lock.
[[nodiscard]] std::vector<TileJob> build_tile_jobs(const AppState& state, TileRenderSize size);

/// Rebuilds the grid: raises the tile-overview counter, then posts one job per open image to the
/// viewport-tile worker with the raised value; with no image open the tiles empty and the multi-image
/// layout ends. UI thread.
void refresh_tile_overview(const AppContext& context);

/// What `refresh_tiles` does: rebuilds the grid while the multi-image layout is shown. UI thread.
void refresh_tiles(ui::AppWindow& window, const AppContext& context);

/// What `refresh_comparison` does: while the side-by-side layout links its views and no modal dialog is
/// open, every pane takes the active image's zoom and pan again. UI thread.
void refresh_comparison(ui::AppWindow& window, const SharedAppState& state);

/// Fills the bundle's hooks `refresh_tiles` and `refresh_comparison`, through which the display code
/// reaches these commands. At start-up.
void install_tile_hooks(WindowCells& cells);

/// Layout 0 single image, 1 side by side, 2 tiles: the body of `set_workspace_layout`, `toggle_tile_overview`
/// and `open_tile`. Nothing while a modal dialog is open, for a negative layout, or for layouts 1 and 2
/// without an image. Leaving side by side, every image's canvas view becomes the one its pane showed
/// (`canvas_view_of_tile`) and the active image's is shown. Ends with the selection panel refreshed. UI
/// thread.
void apply_workspace_layout(ui::AppWindow& window, const AppContext& context, int layout);

/// The single-image canvas a view is made for: its visible viewport in logical pixels, the insets of the
/// docked panels it keeps, and the vertical factor of the image's pixel aspect.
struct CanvasFrame {
  double viewport_width = 1, viewport_height = 1;
  double inset_x = 0, inset_y = 0;
  double pixel_aspect = 1;
};

/// The canvas view that shows an image as its side-by-side pane did: the zoom is the pane's scale (`fit`,
/// the pane's fitted scale, times the tile zoom; kept within the canvas zoom bounds) and the image point at
/// the pane's centre lies at the viewport's centre. None for an image without pixels or a scale that is
/// not a positive finite number. Pure.
[[nodiscard]] std::optional<ViewState> canvas_view_of_tile(const TileView& tile, double fit,
                                                           double image_width, double image_height,
                                                           const CanvasFrame& frame);

/// One tile's zoom (relative to its fit, clamped to the zoom limits) and pan in view pixels.
struct TileViewChange {
  float zoom = 1, pan_x = 0, pan_y = 0;
};

/// Stores `view` as the tile view of the image `identity`; when `linked`, moves every other image to the
/// same scale and centre (through the pixel sizes when `calibrated_comparison` is set, skipping images of
/// another unit). The changed rows of `tiles` follow. Non-finite values change nothing. UI thread.
void zoom_linked_tiles(ui::AppWindow& window, const SharedAppState& state, std::uint64_t identity,
                       TileViewChange view, bool linked);

/// The tab index of the image whose identity `text` names, or none (a malformed text locks nothing).
[[nodiscard]] std::optional<std::uint64_t> find_entry_by_id_text(const SharedAppState& state,
                                                                 std::string_view text);

/// The hover read-out of the comparison for image `tile` at (x, y) in its pixels: its title and the
/// pixel's value (or only the coordinates when the plane is not in memory), its unit and pixel size.
/// Only side by side, without a modal dialog, inside the image. UI thread.
void tile_hover_at(ui::AppWindow& window, const SharedAppState& state, std::string_view tile, float x,
                   float y);

/// Widens or narrows the comparison area by `dx` logical pixels: never less than 80 pixels per pane (or the
/// whole canvas when it is narrower), every pane keeping its zoom relative to its fit. UI thread.
void resize_comparison_area(ui::AppWindow& window, const SharedAppState& state, float dx);

/// The handler rows of the tile and comparison callbacks.
[[nodiscard]] std::span<const HandlerRow> tile_command_rows();

}  // namespace app
