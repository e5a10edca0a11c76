/*
 * Renders a batch of image tiles on a worker thread and shows them side by side in the window. A
 * batch goes from `post_viewport_tiles` to the worker, its results are posted to the UI thread,
 * and there they are joined by identity with each document's current tile view, given their widths
 * and written as variant maps. A shared generation counter ties the steps together: it is compared
 * after rendering and again on the UI thread, so a batch that has been superseded changes nothing
 * in the window.
 */
#include "app/display/tile_overview.hpp"

#include <QPointF>
#include <QVariantMap>
#include <cmath>
#include <string_view>
#include <utility>

#include "app/core/qt_text.hpp"
#include "app/core/ui_post.hpp"
#include "app/display/canvas.hpp"
#include "ij-core/ascii.hpp"
#include "ui/app_window.hpp"

namespace app {

TileResult render_tile_job(TileJob job) {
  // The result starts without an image. If neither branch below can render, the tile is still
  // delivered with its title and sizes.
  TileResult result{job.identity,    std::move(job.title), std::move(job.unit), job.image_height,
                    job.image_width, job.pixel_width,      job.pixel_height,    std::nullopt};
  // A viewport request takes precedence; the whole plane is rendered only without one, and only
  // when it has a stack and displays.
  if (job.viewport) {
    job.viewport->threshold_overlay = job.threshold_overlay;
    // A cache of the job's own: the images of a batch never share tiles, and nothing outlives the job.
    ViewportTileCache cache(viewport_tile_cache_budget_bytes);
    auto rendered = render_viewport_request(*job.viewport, cache);
    if (rendered && *rendered) result.image = std::move(**rendered);
  } else if (job.whole_plane.stack && !job.whole_plane.displays.empty()) {
    PlaneRenderRequest& request = job.whole_plane;
    request.threshold_overlay = job.threshold_overlay;
    // The channel count comes from the stack and must be set before the composite flag, which is
    // dropped for fewer than two channels.
    request.channel_count = request.stack->channels();
    request.generation = 0;
    request.composite = request.composite && request.channel_count >= 2;
    request.want_histogram = false;
    // The request is moved away here, so every field has to be set before this call.
    PlaneRenderOutput output = render_plane_rgba(std::move(request));
    if (!output.error && output.image) result.image = std::move(*output.image);
  }
  return result;
}

bool tile_batch_current(std::uint64_t generation, const SharedCounter& counter) noexcept {
  // Without a counter no batch counts as current.
  return counter && generation == counter->load();
}

void ViewportTileWorker::operator()(TileOverviewBatch batch) const {
  std::vector<TileResult> results;
  results.reserve(batch.jobs.size());
  // The counter is not consulted between jobs: a batch is rendered to its end even when a newer
  // one is waiting.
  for (TileJob& job : batch.jobs) results.push_back(render_tile_job(std::move(job)));
  // A refresh after this batch was posted raised the counter: its batch supersedes these results.
  if (!tile_batch_current(batch.generation, generation_)) return;
  deliver_(std::move(results), batch.generation);
}

void start_viewport_tile_worker(Engine& engine, AppContext& context) {
  // This closure runs on the worker thread and only posts. The window and its cells are held
  // weakly, so results still queued do not keep a closed window alive; the window is locked and
  // touched only inside the posted closure.
  ViewportTileWorker::Deliver deliver = [counter = context.tile_overview_generation, state = context.state,
                                         cells = std::weak_ptr<WindowCells>(context.cells),
                                         weak = context.window](std::vector<TileResult> results,
                                                                std::uint64_t generation) {
    // An event loop that cannot take the closure drops it with the results.
    (void)post_to_ui([counter, state, cells, weak, results = std::move(results), generation] {
      if (const auto window = weak.lock())
        apply_tile_overview_batch(*window, state, counter, results, generation, cells.lock());
    });
  };
  auto sender = engine.start_worker<TileOverviewBatch>(
      "viewport tiles", ViewportTileWorker(context.tile_overview_generation, std::move(deliver)));
  // The context's closure owns the sender, so callers can post batches without knowing the worker.
  context.post_viewport_tiles = [sender = std::move(sender)](TileOverviewBatch batch) {
    sender.post(std::move(batch));
  };
}

namespace {

float tile_number(const QVariantMap& map, const char* key) {
  bool ok = false;
  const float value = map.value(QString::fromLatin1(key)).toFloat(&ok);
  // A missing key or a value that is not a number reads as 0.
  return ok ? value : 0.0F;
}

}  // namespace

// The keys and value types here must match those in `tile_row_from`, which reads the same map
// back; a key renamed on one side only would silently read as a default.
QVariant tile_row_value(const TileInfo& row) {
  QVariantMap map;
  map.insert(QStringLiteral("image"), row.image);
  map.insert(QStringLiteral("title"), to_qstring(row.title));
  map.insert(QStringLiteral("document_id"), to_qstring(row.document_id));
  map.insert(QStringLiteral("caption"), to_qstring(row.caption));
  map.insert(QStringLiteral("view_offset"), QPointF(row.view_offset_x, row.view_offset_y));
  map.insert(QStringLiteral("tile_width"), row.tile_width);
  map.insert(QStringLiteral("tile_extra_width"), row.tile_extra_width);
  map.insert(QStringLiteral("source_value_1"), row.source_value_1);
  map.insert(QStringLiteral("source_value_2"), row.source_value_2);
  map.insert(QStringLiteral("source_value_3"), row.source_value_3);
  map.insert(QStringLiteral("source_value_4"), row.source_value_4);
  map.insert(QStringLiteral("view_level"), row.view_level);
  return map;
}

TileInfo tile_row_from(const QVariant& value) {
  TileInfo row;
  // Anything but a map gives a default row, so the row count still equals the window's tile count.
  if (value.typeId() != QMetaType::QVariantMap) return row;
  const QVariantMap map = value.toMap();
  row.image = map.value(QStringLiteral("image")).value<QImage>();
  row.title = map.value(QStringLiteral("title")).toString().toStdString();
  row.document_id = map.value(QStringLiteral("document_id")).toString().toStdString();
  row.caption = map.value(QStringLiteral("caption")).toString().toStdString();
  const QPointF offset = map.value(QStringLiteral("view_offset")).toPointF();
  row.view_offset_x = float(offset.x());
  row.view_offset_y = float(offset.y());
  row.tile_width = tile_number(map, "tile_width");
  row.tile_extra_width = tile_number(map, "tile_extra_width");
  row.source_value_1 = tile_number(map, "source_value_1");
  row.source_value_2 = tile_number(map, "source_value_2");
  row.source_value_3 = tile_number(map, "source_value_3");
  row.source_value_4 = tile_number(map, "source_value_4");
  row.view_level = tile_number(map, "view_level");
  return row;
}

std::vector<TileInfo> window_tile_rows(const ui::AppWindow& window) {
  std::vector<TileInfo> rows;
  for (const QVariant& value : window.tiles()) rows.push_back(tile_row_from(value));
  return rows;
}

void write_tile_rows(ui::AppWindow& window, const std::vector<TileInfo>& rows) {
  QVariantList list;
  list.reserve(qsizetype(rows.size()));
  for (const TileInfo& row : rows) list.push_back(tile_row_value(row));
  window.set_tiles(list);
}

std::optional<std::uint64_t> parse_tile_id(std::string_view text) noexcept {
  return ij::core::parse_decimal(text);
}

std::vector<TileInfo> tile_rows_from_results(const std::vector<TileResult>& results,
                                             const std::map<std::uint64_t, TileView>& views) {
  std::vector<TileInfo> rows;
  rows.reserve(results.size());
  for (const TileResult& tile : results) {
    const auto view = views.find(tile.identity);
    // A document closed while its tile was being rendered has no view any more and gets no row;
    // the others keep the order of the results.
    if (view == views.end()) continue;
    TileInfo row;
    if (tile.image) row.image = to_qimage(*tile.image);
    row.title = tile.title;
    row.document_id = std::to_string(tile.identity);
    row.caption = tile.unit;
    row.view_offset_x = view->second.pan_x;
    row.view_offset_y = view->second.pan_y;
    // Only the raw weight for now; `spread_tile_widths` turns it into a share of the total width.
    row.tile_width = view->second.weight;
    row.tile_extra_width = 0;
    row.source_value_1 = tile.image_height;
    row.source_value_2 = tile.image_width;
    row.source_value_3 = tile.pixel_width;
    row.source_value_4 = tile.pixel_height;
    row.view_level = view->second.zoom;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Replaces each weight by its share of the sum and stores where the tile starts in
// `tile_extra_width`. Weights 1, 1 and 2 become widths 0.25, 0.25 and 0.5 with starts 0, 0.25 and
// 0.5. Running it on rows already spread keeps their proportions.
void spread_tile_widths(std::vector<TileInfo>& rows) {
  double sum = 0;
  for (const TileInfo& row : rows) sum += double(row.tile_width);
  // Weights that give no usable sum (all zero, NaN) would make every share NaN: share equally instead.
  const bool usable = std::isfinite(sum) && sum > 0;
  // The start is summed in double, so the rounding to float of one tile is not carried into the
  // next.
  double start = 0;
  for (TileInfo& row : rows) {
    const double share = usable ? double(row.tile_width) / sum : 1.0 / double(rows.size());
    row.tile_width = float(share);
    row.tile_extra_width = float(start);
    start += share;
  }
}

void apply_tile_overview_batch(ui::AppWindow& window, const SharedAppState& state,
                               const SharedCounter& counter, const std::vector<TileResult>& results,
                               std::uint64_t generation, const std::shared_ptr<WindowCells>& cells) {
  // The counter may have risen while the closure waited in the event loop. Returning here also
  // leaves the pending flag as it is.
  if (!tile_batch_current(generation, counter)) return;
  std::map<std::uint64_t, TileView> views;
  {
    auto guard = state->lock();
    // Pan, zoom and weight are read now rather than carried with the job, so changes made during
    // rendering are kept. The copy lets the lock go before the window is written.
    for (const ImageEntry& entry : guard->documents) views.emplace(entry.identity, entry.tile_view);
  }
  std::vector<TileInfo> rows = tile_rows_from_results(results, views);
  // Done after closed documents have dropped out, so the remaining tiles share the full width.
  spread_tile_widths(rows);
  bool pictures = false;
  // One tile with an image is enough to set the flag.
  for (const TileInfo& row : rows) pictures = pictures || !row.image.isNull();
  window.set_tiles_have_pictures(pictures);
  write_tile_rows(window, rows);
  window.set_tiles_pending(false);
  // Runs last, when the window already holds the new rows.
  if (cells && cells->refresh_comparison) cells->refresh_comparison(window, state);
}

}  // namespace app
