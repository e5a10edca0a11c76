/*
 * Lays out and renders the multi-image views and keeps the side-by-side panes at the same place
 * and magnification. A layout change or refresh builds one render job per open document under the
 * state lock and posts the batch after unlocking, numbered by a counter that outdates earlier
 * batches. Each image's pane view is kept twice, in its entry and in the window's tile rows, so
 * zoom, reset and resize have to bring both up to date. A pane's zoom is relative to the scale at
 * which its image just fits, and its pan is in screen pixels from the centred position.
 */
#include "app/commands/view/tiles.hpp"

#include <fmt/format.h>

#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/comparison.hpp"
#include "app/display/pinch_zoom.hpp"
#include "app/display/pixel_readout.hpp"
#include "app/display/pyramid.hpp"
#include "app/display/redraw.hpp"
#include "app/display/selection_panel.hpp"
#include "app/display/tile_overview.hpp"
#include "app/document/tabs.hpp"
#include "app/viewer/plane_view.hpp"
#include "ui/app_window.hpp"
#include "ui/window_layout.hpp"

namespace app {

namespace {

// A size that is finite and positive, and stays so as a 32-bit float.
bool usable_pixel_size(double size) {
  // The size is tested again after narrowing because geometry is kept as float: 1e-60 is positive
  // as a double but becomes 0 as a float, and the calibrated comparison divides by it.
  const auto narrowed = float(size);
  return std::isfinite(size) && size > 0 && std::isfinite(narrowed) && narrowed > 0;
}

}  // namespace

TileGeometry entry_geometry(const ImageEntry& entry) {
  TileGeometry geometry;
  const auto& document = entry.document;
  geometry.width = float(document.stack->width());
  geometry.height = float(document.stack->height());
  // Unit, width and height are taken together or not at all, so a partly usable calibration leaves
  // the defaults of TileGeometry in place and never mixes a real unit with a default size.
  if (const auto& calibration = document.calibration; calibration && !calibration->unit.empty() &&
                                                      usable_pixel_size(calibration->pixel_width) &&
                                                      usable_pixel_size(calibration->pixel_height)) {
    geometry.unit = calibration->unit;
    geometry.pixel_width = float(calibration->pixel_width);
    geometry.pixel_height = float(calibration->pixel_height);
  }
  return geometry;
}

// Side by side puts all images in one row; the grid uses 1 column for up to one image, 2 for 2 to
// 4, 3 for 5 to 9 and 4 from 10 on. The result is at least 1, so callers can divide by it.
std::uint64_t tile_grid_columns(std::uint64_t count, bool side_by_side) noexcept {
  if (side_by_side) return std::max<std::uint64_t>(count, 1);
  if (count < 2) return 1;
  if (count < 5) return 2;
  if (count < 10) return 3;
  return 4;
}

TileRenderSize tile_render_size(double area_width, double area_height, std::uint64_t count, bool side_by_side,
                                double scale_factor) noexcept {
  const std::uint64_t columns = tile_grid_columns(count, side_by_side);
  // Rounds up so that a partly filled last row counts: 5 images in 3 columns give (5 + 2) / 3 = 2
  // rows.
  const std::uint64_t rows = std::max<std::uint64_t>((count + columns - 1) / columns, 1);
  const auto side = [](double value) {
    // A NaN (a window without size) gives the smallest tile, never a NaN request.
    return std::isnan(value) ? 1.0 : std::clamp(value, 1.0, 2048.0);
  };
  // The frame (6) and the frame with title (28) are taken off in window units before scaling to
  // device pixels. An area of 1000 by 600 with 5 grid images at scale 2 gives (333.3 - 6) * 2 =
  // 654.7 by (300 - 28) * 2 = 544.
  return {side((area_width / double(columns) - 6.0) * scale_factor),
          side((area_height / double(rows) - 28.0) * scale_factor)};
}

// The caller holds the state lock for the whole call. Jobs come out in document order, each with
// either a viewport request or, failing that, a whole-plane request.
std::vector<TileJob> build_tile_jobs(const AppState& state, TileRenderSize size) {
  std::vector<TileJob> jobs;
  jobs.reserve(state.documents.size());
  for (const ImageEntry& entry : state.documents) {
    const auto& doc = entry.document;
    const TileGeometry geometry = entry_geometry(entry);
    const LevelInfo level = resolve_pyramid_level(entry, doc, doc.level);
    TileJob job;
    job.threshold_overlay = threshold_tint(entry);
    job.identity = entry.identity;
    job.level = level.index;
    job.title = doc.display_title();
    job.unit = geometry.unit;
    job.pixel_width = geometry.pixel_width;
    job.pixel_height = geometry.pixel_height;
    job.image_width = geometry.width;
    job.image_height = geometry.height;
    if (doc.stack->supports_region_reads(doc.c, doc.z, doc.t)) {
      const double w = double(doc.stack->width()), h = double(doc.stack->height());
      // The smaller ratio fits the whole image into the tile: 4000 by 2000 pixels in a 400 by 300
      // tile give min(0.1, 0.15) = 0.1.
      double scale = std::min(size.width / w, size.height / h);
      if (std::isnan(scale)) scale = size.width / w;
      ViewGeometry view;
      view.zoom = scale;
      view.canvas_width = size.width;
      view.canvas_height = size.height;
      // The image's resident preview, while it is current, serves the tile (the plan draws its very level);
      // otherwise the plan reads the pyramid as a fresh view of the document would, whatever level the
      // tab was set to by hand.
      auto plan = plan_viewport_render(entry, doc.c, doc.z, doc.t, view, render_quality::navigation);
      if (!plan || !plan->retained_stack) {
        // The temporary entry takes over only the document, identity, version and scroll quality;
        // its other fields keep their defaults, so the second plan does not depend on the preview
        // or view held by the real entry.
        ImageEntry fresh;
        fresh.document = doc;
        fresh.identity = entry.identity;
        fresh.version = entry.version;
        fresh.scroll_quality = entry.scroll_quality;
        plan = plan_viewport_render(fresh, doc.c, doc.z, doc.t, view, render_quality::navigation);
      }
      if (plan) {
        job.viewport = std::move(plan->request);
        job.view = plan->view;
        // The plan may draw another pyramid level than the one resolved for the document above, so
        // the job has to report the plan's level.
        job.level = plan->level_index;
      }
    }
    // Reached when the stack cannot read regions of this plane or when no plan was found; the
    // plane of the resolved level is then requested whole.
    if (!job.viewport)
      job.whole_plane = plane_render_request(entry, level.stack, {level.c, level.z, level.t});
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Works without a window as well: the jobs are then built for 300 by 300 tiles and only posted.
// The window's measurements are read before the state is locked and its properties are written
// after the lock is released.
void refresh_tile_overview(const AppContext& context) {
  const auto window = context.window.lock();
  double area_width = 300 + 6, area_height = 300 + 28, scale = 1;
  bool side_by_side = false;
  if (window) {
    area_width = double(window->canvas_width()) - double(window->tile_grid_inset_width());
    area_height = double(window->canvas_height()) - double(window->tile_grid_inset_height());
    side_by_side = window->workspace_layout() == int(ui::WorkspaceLayout::SideBySide);
    if (const QQuickWindow* quick = window->window())
      scale = std::max(0.01, double(quick->devicePixelRatio()));
  }
  TileOverviewBatch batch;
  QString active;
  {
    auto state = context.state->lock();
    if (const ImageEntry* entry = state->active_entry()) active = QString::number(entry->identity);
    // The batch is current while the counter still holds the value it was raised to here.
    batch.generation = context.tile_overview_generation->fetch_add(1) + 1;
    if (!state->documents.empty()) {
      const TileRenderSize size =
          window ? tile_render_size(area_width, area_height, state->documents.size(), side_by_side, scale)
                 : TileRenderSize{300, 300};
      batch.jobs = build_tile_jobs(*state, size);
    }
  }
  // Without documents the multi-image view is closed and its hover text cleared. The counter has
  // been raised by then, so a batch still under way no longer counts as current.
  if (batch.jobs.empty()) {
    if (!window) return;
    window->set_tiles({});
    window->set_tiles_pending(false);
    window->set_tiles_have_pictures(false);
    window->set_multi_image_active(false);
    window->set_hover_visible(false);
    window->set_hover_text(QString());
    return;
  }
  if (!window) {
    if (context.post_viewport_tiles) context.post_viewport_tiles(std::move(batch));
    return;
  }
  window->set_active_tile(active);
  // The pending flag goes up before the batch is handed over, so that nothing the hand-over does
  // to the flag is overwritten here.
  window->set_tiles_pending(true);
  if (context.post_viewport_tiles) context.post_viewport_tiles(std::move(batch));
}

void refresh_tiles(ui::AppWindow& window, const AppContext& context) {
  if (window.multi_image_active()) refresh_tile_overview(context);
}

// Lines the other panes up with the active one by applying the active image's own view to itself
// with linking on. The view is copied out and the lock released first, because zoom_linked_tiles
// takes the lock itself.
void refresh_comparison(ui::AppWindow& window, const SharedAppState& state) {
  if (!side_by_side_active(window) || !window.sync_tile_views() || window.modal_open()) return;
  std::optional<std::pair<std::uint64_t, TileView>> active;
  {
    auto locked = state->lock();
    if (const ImageEntry* entry = locked->active_entry()) active.emplace(entry->identity, entry->tile_view);
  }
  if (!active) return;
  zoom_linked_tiles(window, state, active->first,
                    {active->second.zoom, active->second.pan_x, active->second.pan_y}, true);
}

namespace {
// Declared ahead because apply_workspace_layout needs it, while its definition relies on the
// pane-size helpers that follow.
void carry_tile_views_to_canvas(ui::AppWindow& window, const SharedAppState& state);
}  // namespace

void apply_workspace_layout(ui::AppWindow& window, const AppContext& context, int layout) {
  if (window.modal_open() || layout < 0) return;
  if (layout == int(ui::WorkspaceLayout::SingleImage)) {
    // Asked while the panes are still up, since clearing the multi-image flag below ends that
    // state and the pane views must be carried over only when they were really in use.
    const bool from_panes = side_by_side_active(window);
    window.set_hover_visible(false);
    window.set_hover_text(QString());
    window.set_multi_image_active(false);
    if (from_panes) carry_tile_views_to_canvas(window, context.state);
  } else {
    // Relies on Tiles being the highest layout number: anything above it is refused, as is either
    // multi-image layout while the inspector is not available.
    if (layout > int(ui::WorkspaceLayout::Tiles) || !window.inspector_available()) return;
    // This preparation is for coming from the single image only. Changing between the grid and
    // side by side skips it, so an area narrowed with the divider keeps its width.
    if (!window.multi_image_active()) {
      if (window.plane_viewer_active() || window.resliced_view_active() || window.volume_view_shown())
        if (const auto views = plane_view_of(context)) views->set_view_mode(std::uint8_t(ui::ViewMode::Xy));
      {
        auto state = context.state->lock();
        // A floating selection is committed before the canvas gives way to the tiles, in a lock
        // scope of its own because the calls that follow lock the state again.
        commit_floating_selection(*state);
      }
      window.set_tile_grid_inset_width(window.fit_offset_x());
      window.set_tile_grid_inset_height(window.fit_offset_y());
    }
    window.set_hover_visible(false);
    window.set_hover_text(QString());
    window.set_multi_image_active(true);
    // The layout must be written before the overview is refreshed, because refresh_tile_overview
    // reads it back to choose between one row and a grid.
    window.write_workspace_layout(layout);
    refresh_tile_overview(context);
    if (layout == int(ui::WorkspaceLayout::SideBySide)) refresh_comparison(window, context.state);
  }
  refresh_selection_panel(window, context.state);
  if (const auto views = plane_view_of(context)) views->refresh_volume_view();
  // Only the single canvas needs this redraw; the multi-image layouts get their pictures from the
  // batch posted above.
  if (layout == int(ui::WorkspaceLayout::SingleImage))
    request_redraw(context, window.brightness_contrast_visible());
}

namespace {

// A tile's size in the comparison: its pane less the frame, and the image area's height.
struct TileSize {
  double width = 1, height = 1;
};

// Gives screen pixels per image pixel at pane zoom 1: an 800 by 300 image in a 400 by 300 pane
// gives min(0.5, 1) = 0.5.
double tile_fit(const TileSize& size, double image_width, double image_height) {
  const double fit = std::min(size.width / image_width, size.height / image_height);
  return std::isnan(fit) ? size.width / image_width : fit;
}

// The panes' sizes by identity, from the rows of `tiles`; an image without a row gets its share of the
// area by its width weight (`weight_sum`: the weights of all open images).
struct PaneSizes {
  std::map<std::uint64_t, TileSize> by_row;
  double area_width = 1, area_height = 1;

  // With weights 1 and 3 in an area 800 wide, the first image gets 1/4 * 800 - 6 = 194 and the
  // second 594. The lower bound of 1 keeps a very narrow pane from having a zero or negative size.
  TileSize of(const ImageEntry& entry, double weight_sum) const {
    if (const auto found = by_row.find(entry.identity); found != by_row.end()) return found->second;
    return TileSize{std::max(double(entry.tile_view.weight) / weight_sum * area_width - 6.0, 1.0),
                    std::max(area_height, 1.0)};
  }
};

// A row's tile_width is its share of the area, so 0.25 of 800 gives a pane of 194 after the frame.
// A row whose id cannot be parsed is left out, and PaneSizes::of then falls back to the weights.
PaneSizes pane_sizes(const ui::AppWindow& window, const std::vector<TileInfo>& rows) {
  PaneSizes sizes;
  sizes.area_width = window.tile_grid_width();
  sizes.area_height = window.tile_grid_height();
  for (const TileInfo& row : rows)
    if (const auto id = parse_tile_id(row.document_id))
      sizes.by_row[*id] = {std::max(double(row.tile_width) * sizes.area_width - 6.0, 1.0),
                           std::max(sizes.area_height, 1.0)};
  return sizes;
}

// The caller holds the state lock. Entries read against this sum must come from the same locked
// state, or their shares would not add up to the whole area.
double tile_weight_sum(const AppState& state) {
  double sum = 0;
  for (const ImageEntry& entry : state.documents) sum += double(entry.tile_view.weight);
  return sum;
}

// Leaving side by side, every image's canvas view becomes the one its pane showed: the same screen pixels
// per image pixel, the same image point in the middle of the viewport. Then the active image's view is
// shown. The window is read before the lock and written after it.
void carry_tile_views_to_canvas(ui::AppWindow& window, const SharedAppState& state) {
  const PaneSizes sizes = pane_sizes(window, window_tile_rows(window));
  CanvasFrame frame;
  frame.viewport_width = window.viewport_width();
  frame.viewport_height = window.viewport_height();
  frame.inset_x = window.canvas_inset_x();
  frame.inset_y = window.canvas_inset_y();
  frame.pixel_aspect = window.alternate_view_zoom();
  {
    auto guard = state->lock();
    const double weight_sum = tile_weight_sum(*guard);
    for (ImageEntry& entry : guard->documents) {
      const TileGeometry geometry = entry_geometry(entry);
      const double fit = tile_fit(sizes.of(entry, weight_sum), geometry.width, geometry.height);
      // An image whose pane view cannot be converted keeps its earlier canvas view, and the loop
      // goes on with the others.
      if (const auto view =
              canvas_view_of_tile(entry.tile_view, fit, geometry.width, geometry.height, frame)) {
        entry.view_state = *view;
        entry.fit_pending = false;
      }
    }
  }
  restore_view_of_active(window, state);
}

}  // namespace

// Finds the image point at the pane's centre, then the pan that puts it in the middle of the
// viewport. With width 1000, fit 0.4, zoom 2 and pan 80, the scale is 0.8 and the point 500 - 80 /
// 0.8 = 400; in a viewport 600 wide, with no centring offset, the pan is 300 - 400 * 0.8 = -20.
std::optional<ViewState> canvas_view_of_tile(const TileView& tile, double fit, double image_width,
                                             double image_height, const CanvasFrame& frame) {
  const double scale = fit * double(tile.zoom);
  // The tests are written as negated positives so that NaN fails them too; the scale is a divisor
  // just below.
  if (!(std::isfinite(scale) && scale > 0) || !(image_width > 0 && image_height > 0)) return std::nullopt;
  // The image point at the pane's centre.
  const double centre_x = image_width / 2 - double(tile.pan_x) / scale;
  const double centre_y = image_height / 2 - double(tile.pan_y) / scale;
  // The centre above uses the pane's true scale and the pan below the limited zoom, so the same
  // image point stays in the middle even when the canvas cannot show that magnification.
  const double zoom = std::clamp(scale, min_pinch_zoom, max_pinch_zoom);
  // The aspect stretches only the vertical axis; a ratio that is not finite and positive counts as
  // 1.
  const double aspect =
      frame.pixel_aspect > 0 && std::isfinite(frame.pixel_aspect) ? frame.pixel_aspect : 1.0;
  // The canvas centres an image smaller than the viewport and pans from there.
  const double box_x = ui::centred_offset(frame.viewport_width, image_width * zoom);
  const double box_y = ui::centred_offset(frame.viewport_height, image_height * zoom * aspect);
  const double pan_x = frame.viewport_width / 2 - box_x - centre_x * zoom;
  const double pan_y = frame.viewport_height / 2 - box_y - centre_y * zoom * aspect;
  if (!std::isfinite(pan_x) || !std::isfinite(pan_y)) return std::nullopt;
  return ViewState{float(frame.inset_x), float(frame.inset_y), float(zoom), float(pan_x), float(pan_y)};
}

// Sets one pane's view and, when linked, gives the other images the same magnification and centre.
// Entries change under the lock and the window's rows after it. An unknown identity or a value
// that is not finite changes nothing.
void zoom_linked_tiles(ui::AppWindow& window, const SharedAppState& shared, std::uint64_t identity,
                       TileViewChange view, bool linked) {
  if (!std::isfinite(view.zoom) || !std::isfinite(view.pan_x) || !std::isfinite(view.pan_y)) return;
  view.zoom = std::clamp(view.zoom, min_tile_zoom, max_tile_zoom);
  const bool calibrated = window.calibrated_comparison();
  std::vector<TileInfo> rows = window_tile_rows(window);
  const PaneSizes sizes = pane_sizes(window, rows);

  std::map<std::uint64_t, TileView> changed;
  {
    auto state = shared->lock();
    ImageEntry* source = state->find_entry(identity);
    if (!source) return;
    const double weight_sum = tile_weight_sum(*state);
    const auto size_of = [&](const ImageEntry& entry) { return sizes.of(entry, weight_sum); };
    const TileGeometry from = entry_geometry(*source);
    const double fit = tile_fit(size_of(*source), from.width, from.height);
    const double scale = fit * double(view.zoom);
    // Pan is in screen pixels, so dividing by the scale turns it into image pixels. A positive pan
    // moves the picture right, which puts a point further left at the centre.
    const double cx = double(from.width) / 2 - double(view.pan_x) / scale;
    const double cy = double(from.height) / 2 - double(view.pan_y) / scale;
    source->tile_view.zoom = view.zoom;
    source->tile_view.pan_x = view.pan_x;
    source->tile_view.pan_y = view.pan_y;
    changed[identity] = source->tile_view;
    if (linked) {
      for (ImageEntry& other : state->documents) {
        if (other.identity == identity) continue;
        const TileGeometry to = entry_geometry(other);
        // Lengths in different units cannot be matched, so such an image keeps its own view.
        if (calibrated && to.unit != from.unit) continue;
        double target = scale, centre_x = cx, centre_y = cy;
        if (calibrated) {
          // Matches physical size instead of pixels. From 0.5 to 1 unit per pixel, a scale of 2
          // becomes 2 * 1 / 0.5 = 4 screen pixels per image pixel, and centre 100 becomes 100 *
          // 0.5 / 1 = 50, the same distance from the image's origin.
          target *= double(to.pixel_width) / double(from.pixel_width);
          centre_x *= double(from.pixel_width) / double(to.pixel_width);
          centre_y *= double(from.pixel_height) / double(to.pixel_height);
        }
        const double other_fit = tile_fit(size_of(other), to.width, to.height);
        // Each pane's zoom is relative to its own fit, so images of different sizes get different
        // zooms for one magnification: a target of 4 over a fit of 0.5 gives 8, before limiting.
        const double zoom = std::clamp(target / other_fit, double(min_tile_zoom), double(max_tile_zoom));
        // Reverses the centre calculation with the limited zoom, so the centre still matches when
        // the magnification cannot. Width 400, centre 150 and 2 screen pixels per image pixel give
        // (200 - 150) * 2 = 100.
        const double pan_x = (double(to.width) / 2 - centre_x) * other_fit * zoom;
        const double pan_y = (double(to.height) / 2 - centre_y) * other_fit * zoom;
        if (!std::isfinite(zoom) || !std::isfinite(pan_x) || !std::isfinite(pan_y)) continue;
        other.tile_view.zoom = float(zoom);
        other.tile_view.pan_x = float(pan_x);
        other.tile_view.pan_y = float(pan_y);
        changed[other.identity] = other.tile_view;
      }
    }
  }
  bool any = false;
  // The rows were read before the lock, so they are matched by identity and not by position. They
  // are written back only if at least one of them changed.
  for (TileInfo& row : rows) {
    const auto id = parse_tile_id(row.document_id);
    if (!id) continue;
    const auto found = changed.find(*id);
    if (found == changed.end()) continue;
    row.view_level = found->second.zoom;
    row.view_offset_x = found->second.pan_x;
    row.view_offset_y = found->second.pan_y;
    any = true;
  }
  if (any) write_tile_rows(window, rows);
}

// Returns a position in the document list, not the identity. The lock ends with the call, so the
// position holds only until the list next changes.
std::optional<std::uint64_t> find_entry_by_id_text(const SharedAppState& state, std::string_view text) {
  const auto id = parse_tile_id(text);
  if (!id) return std::nullopt;
  auto guard = state->lock();
  for (std::size_t i = 0; i < guard->documents.size(); ++i)
    if (guard->documents[i].identity == *id) return i;
  return std::nullopt;
}

void tile_hover_at(ui::AppWindow& window, const SharedAppState& state, std::string_view tile, float x,
                   float y) {
  if (!side_by_side_active(window) || window.modal_open()) return;
  const auto id = parse_tile_id(tile);
  if (!id) return;
  TileGeometry geometry;
  std::string title, value;
  {
    auto guard = state->lock();
    const ImageEntry* entry = guard->find_entry(*id);
    if (!entry) return;
    geometry = entry_geometry(*entry);
    // x and y are image pixels. The range is checked before the conversion to unsigned below,
    // which is undefined for negative or NaN values; a point outside leaves the hover text as it
    // was.
    if (!std::isfinite(x) || !std::isfinite(y) || x < 0 || y < 0 || x >= geometry.width ||
        y >= geometry.height)
      return;
    const auto& doc = entry->document;
    title = doc.display_title();
    const auto px = std::uint64_t(x), py = std::uint64_t(y);
    // Only a plane already in memory is read, so hovering never waits for a file. Otherwise the
    // text falls back to the position, where x 12.7 reads as 12.
    if (const auto plane = doc.stack->resident_plane_at(doc.c, doc.z, doc.t))
      value = format_pixel_readout(*plane, px, py, px, py);
    if (value.empty()) value = fmt::format("x={} y={}", px, py);
  }
  window.set_hover_text(to_qstring(fmt::format("{} · {}", title, value)));
  window.set_hovered_tile(to_qstring(tile));
  window.set_hover_value_x(x);
  window.set_hover_value_y(y);
  // hover_x and hover_y carry the pixel size and hover_label the unit, while the position itself
  // is in hover_value_x and hover_value_y.
  window.set_hover_x(geometry.pixel_width);
  window.set_hover_y(geometry.pixel_height);
  window.set_hover_label(to_qstring(geometry.unit));
  window.set_hover_visible(true);
}

void resize_comparison_area(ui::AppWindow& window, const SharedAppState& state, float dx) {
  if (!side_by_side_active(window) || !std::isfinite(dx) || window.modal_open()) return;
  std::vector<TileInfo> rows = window_tile_rows(window);
  if (rows.empty()) return;
  const double canvas = std::max(double(window.canvas_width()), 1.0);
  // The old size has to be read before the inset changes, because the rows' zoom is converted from
  // the old area to the new one.
  const double old_width = window.tile_grid_width(), height = window.tile_grid_height();
  // The divider reports its displacement; it stands at the area's right edge.
  const double position = canvas - double(window.tile_grid_inset_width()) + double(dx);
  // Each pane is given the minimum width, but the total never exceeds the canvas. With a canvas of
  // 1000, an inset of 200 and dx -50, the edge moves from 800 to 750 and the inset becomes 250, if
  // the minimum allows it.
  const double split =
      std::min(canvas, std::max(std::min(min_dragged_pane_width * double(rows.size()), canvas), position));
  for (TileInfo& row : rows)
    keep_comparison_zoom_on_resize(row, old_width, height, split, height, row.tile_width);
  window.set_tile_grid_inset_width(float(canvas - split));
  sync_comparison_sources(window, state, rows);
}

namespace {

void reset_comparison_area(ui::AppWindow& window, const SharedAppState& state) {
  if (window.modal_open() || !side_by_side_active(window)) return;
  window.set_tile_grid_inset_width(window.fit_offset_x());
  window.set_tile_grid_inset_height(window.fit_offset_y());
  {
    auto guard = state->lock();
    // The entries and the rows below are both reset: the rows are what the window holds, and the
    // next linked zoom starts from the entries. The weights are not touched, so the panes keep
    // their shares.
    for (ImageEntry& entry : guard->documents) {
      entry.tile_view.zoom = 1;
      entry.tile_view.pan_x = 0;
      entry.tile_view.pan_y = 0;
    }
  }
  std::vector<TileInfo> rows = window_tile_rows(window);
  for (TileInfo& row : rows) {
    row.view_level = 1;
    row.view_offset_x = 0;
    row.view_offset_y = 0;
  }
  write_tile_rows(window, rows);
  window.set_hover_visible(false);
}

void step_comparison_zoom(ui::AppWindow& window, const AppContext& context, float delta) {
  if (window.modal_open() || !side_by_side_active(window) || !std::isfinite(delta)) return;
  std::optional<std::pair<std::uint64_t, TileView>> active;
  {
    auto state = context.state->lock();
    if (const ImageEntry* entry = state->active_entry()) active.emplace(entry->identity, entry->tile_view);
  }
  if (!active) return;
  const TileView& old = active->second;
  // Only the sign of delta counts, and 0 steps out. The factors 1.25 and 0.8 are reciprocal, so a
  // step in and a step out cancel unless a limit was met.
  const float zoom = std::clamp(old.zoom * (delta > 0 ? 1.25F : 0.8F), min_tile_zoom, max_tile_zoom);
  // Pan grows with the zoom so that the centre stays put: pan 40 at zoom 1 becomes 50 at 1.25.
  // Taken from the limited zoom, the factor is 1 at a limit and the pan does not drift.
  const float f = zoom / old.zoom;
  zoom_linked_tiles(window, context.state, active->first, {zoom, old.pan_x * f, old.pan_y * f},
                    window.sync_tile_views());
  window.set_hover_visible(false);
}

void activate_tile(ui::AppWindow& window, const AppContext& context, const QString& tile, bool open) {
  if (window.modal_open()) return;
  const auto index = find_entry_by_id_text(context.state, tile.toStdString());
  if (!index) return;
  // The tab is selected before the layout changes, so that leaving the panes restores the view of
  // the image just opened and not of the one active before.
  select_tab(window, context, int(std::min<std::uint64_t>(*index, std::numeric_limits<int>::max())));
  if (open) apply_workspace_layout(window, context, int(ui::WorkspaceLayout::SingleImage));
}

constexpr HandlerRow tile_row_table[] = {
    {"resize_comparison_area", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_resize_comparison_area>(
         [](ui::AppWindow& w, const AppContext& c, float dx) { resize_comparison_area(w, c.state, dx); })},
    {"refresh_comparison", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_refresh_comparison>(
         [](ui::AppWindow& w, const AppContext& c) { refresh_comparison(w, c.state); })},
    {"refresh_tiles", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_refresh_tiles>([](ui::AppWindow& w, const AppContext& c) {
       if (w.multi_image_active()) refresh_tile_overview(c);
     })},
    {"set_workspace_layout", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_set_workspace_layout>(
         [](ui::AppWindow& w, const AppContext& c, int layout) { apply_workspace_layout(w, c, layout); })},
    {"activate_tile", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_activate_tile>(
         [](ui::AppWindow& w, const AppContext& c, QString tile) { activate_tile(w, c, tile, false); })},
    {"open_tile", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_open_tile>(
         [](ui::AppWindow& w, const AppContext& c, QString tile) { activate_tile(w, c, tile, true); })},
    {"tile_zoom_at", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_tile_zoom_at>(
         [](ui::AppWindow& w, const AppContext& c, QString tile, float zoom, float x, float y) {
           if (!side_by_side_active(w) || w.modal_open()) return;
           if (const auto id = parse_tile_id(tile.toStdString()))
             zoom_linked_tiles(w, c.state, *id, {zoom, x, y}, w.sync_tile_views());
         })},
    {"step_comparison_zoom", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_step_comparison_zoom>(
         [](ui::AppWindow& w, const AppContext& c, float delta) { step_comparison_zoom(w, c, delta); })},
    {"reset_comparison_area", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_reset_comparison_area>(
         [](ui::AppWindow& w, const AppContext& c) { reset_comparison_area(w, c.state); })},
    {"tile_hover_ended", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_tile_hover_ended>([](ui::AppWindow& w, const AppContext&, QString tile) {
       // When the pointer crosses to another pane, the old pane's end may arrive after the new
       // pane's first hover; ignoring it keeps the new text visible.
       if (w.hovered_tile() != tile) return;
       w.set_hover_visible(false);
       w.set_hover_text(QString());
     })},
    {"tile_hover_at", WiringStep::Comparison,
     with_context<&ui::AppWindow::on_tile_hover_at>(
         [](ui::AppWindow& w, const AppContext& c, QString tile, float x, float y) {
           tile_hover_at(w, c.state, tile.toStdString(), x, y);
         })},
    {"toggle_tile_overview", WiringStep::View,
     with_context<&ui::AppWindow::on_toggle_tile_overview>([](ui::AppWindow& w, const AppContext& c) {
       // Both are tested because leaving for the single image clears the multi-image flag without
       // writing the layout, which can therefore still say Tiles.
       const bool tiles_shown =
           w.multi_image_active() && w.workspace_layout() == int(ui::WorkspaceLayout::Tiles);
       apply_workspace_layout(
           w, c, int(tiles_shown ? ui::WorkspaceLayout::SingleImage : ui::WorkspaceLayout::Tiles));
     })},
};

}  // namespace

std::span<const HandlerRow> tile_command_rows() { return tile_row_table; }

void install_tile_hooks(WindowCells& cells) {
  // The hooks capture nothing and get the window and state with each call, so the cells keep
  // neither of them alive.
  cells.refresh_tiles = [](ui::AppWindow& window, const AppContext& context) {
    refresh_tiles(window, context);
  };
  cells.refresh_comparison = [](ui::AppWindow& window, const SharedAppState& state) {
    refresh_comparison(window, state);
  };
}

}  // namespace app
