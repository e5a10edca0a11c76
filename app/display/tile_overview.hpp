#pragma once
// The tile overview's renderer and its way back: the viewport-tile worker renders one picture per open
// image (from pyramid tiles planned at the tile's scale, or the whole plane), drops a batch a newer refresh
// has replaced, and hands the pictures to the UI thread, where they become the rows of the window's
// `tiles` model. The rows are the one record the multi-image views read (`TileInfo`), converted here to and
// from the values the window holds.

#include <QImage>
#include <QVariant>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/display/pipeline.hpp"
#include "app/display/render.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// One rendered tile: the identity, title and geometry of its job, and the picture (none when rendering
/// failed; the message is not kept).
struct TileResult {
  std::uint64_t identity = 0;
  std::string title;
  std::string unit = "px";
  float image_height = 0, image_width = 0;
  float pixel_width = 1, pixel_height = 1;
  std::optional<RgbaImage> image;
};

/// Renders one job: its viewport request with a fresh tile cache of its own (32 MiB) and no cancellation,
/// or its whole plane. Any thread; holds no lock.
[[nodiscard]] TileResult render_tile_job(TileJob job);

/// True while `generation` is the newest the tile-overview counter has handed out (a refresh takes the
/// counter's value after raising it). Any thread.
[[nodiscard]] bool tile_batch_current(std::uint64_t generation, const SharedCounter& counter) noexcept;

/// The viewport-tile worker's body, run once per batch taken from its slot: renders each job in order,
/// then delivers the results unless a newer batch was asked for meanwhile. Its own thread only.
class ViewportTileWorker {
 public:
  using Deliver = std::function<void(std::vector<TileResult> results, std::uint64_t generation)>;
  ViewportTileWorker(SharedCounter generation, Deliver deliver)
      : generation_(std::move(generation)), deliver_(std::move(deliver)) {}
  void operator()(TileOverviewBatch batch) const;

 private:
  SharedCounter generation_;
  Deliver deliver_;
};

/// Starts the viewport-tile worker on `engine` and sets `context.post_viewport_tiles` (a new batch replaces
/// a waiting one). Its results reach `apply_tile_overview_batch` on the UI thread. UI thread, at start-up.
void start_viewport_tile_worker(Engine& engine, AppContext& context);

/// One row of the window's `tiles` model.
struct TileInfo {
  QImage image;  ///< null: no picture ready
  std::string title;
  std::string document_id;  ///< the identity as unsigned decimal text
  std::string caption;      ///< the calibration's unit text
  float view_offset_x = 0, view_offset_y = 0;
  float tile_width = 0;        ///< side by side: share of the area's width
  float tile_extra_width = 0;  ///< side by side: left edge as a share of the area's width
  float source_value_1 = 0;    ///< image height in pixels
  float source_value_2 = 0;    ///< image width in pixels
  float source_value_3 = 0;    ///< pixel width in calibrated units
  float source_value_4 = 0;    ///< pixel height in calibrated units
  float view_level = 0;        ///< zoom relative to the fitted size
};

/// The row as the window holds it: a map with the field names, `view_offset` a point.
[[nodiscard]] QVariant tile_row_value(const TileInfo& row);
/// The row of a window value; anything else gives the default row (empty strings, numbers 0).
[[nodiscard]] TileInfo tile_row_from(const QVariant& value);
/// Every row of the window's `tiles`, and their writing back. UI thread.
[[nodiscard]] std::vector<TileInfo> window_tile_rows(const ui::AppWindow& window);
void write_tile_rows(ui::AppWindow& window, const std::vector<TileInfo>& rows);

/// Parses a tile identifier: an optional leading "+", then digits only, within 64 bits; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> parse_tile_id(std::string_view text) noexcept;

/// The rows of rendered tiles, in order; a tile whose identity is not in `views` (its image was closed)
/// is skipped. Offsets, width weight and zoom come from the entry's tile view; the start is 0.
[[nodiscard]] std::vector<TileInfo> tile_rows_from_results(const std::vector<TileResult>& results,
                                                           const std::map<std::uint64_t, TileView>& views);

/// Turns width weights into shares of the row and starts (each row's start the sum of the shares before
/// it). Rows whose weights sum to no finite positive value share the row equally.
void spread_tile_widths(std::vector<TileInfo>& rows);

/// The completion of a batch: nothing unless `generation` is still current and the window exists; then
/// the rows from the entries' tile views, their shares, `tiles_have_pictures`, `tiles`, `tiles_pending`
/// false and `refresh_comparison` (the hook of `cells`, when given). UI thread.
void apply_tile_overview_batch(ui::AppWindow& window, const SharedAppState& state,
                               const SharedCounter& counter, const std::vector<TileResult>& results,
                               std::uint64_t generation, const std::shared_ptr<WindowCells>& cells);

}  // namespace app
