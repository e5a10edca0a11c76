/*
 * Splits the width of two neighbouring panes when their divider is dragged. compare_view_event
 * finds the pair among the window's rows, works out both new widths and stores them as weights in
 * the entries, then rescales both zooms and hands the rows to sync_comparison_sources. Widths come
 * in three units: pixels while the drag is clamped, shares of the area width in the rows, and
 * weights relative to the sum over all documents in the entries.
 */
#include "app/display/comparison.hpp"

#include <algorithm>
#include <cmath>

#include "app/core/handlers.hpp"
#include "ui/app_window.hpp"

namespace app {

bool side_by_side_active(const ui::AppWindow& window) {
  return window.multi_image_active() && window.workspace_layout() == int(ui::WorkspaceLayout::SideBySide);
}

namespace {

// The fitted scale of a pane `pane_width` wide and `area_height` high: the 6 pixels of the frame come off
// the width; the height counts whole (the area height is already the image area's).
double comparison_fit(const TileInfo& row, double pane_width, double area_height) {
  const double by_height = std::max(area_height, 1.0) / double(row.source_value_1);
  const double by_width = std::max(pane_width - 6.0, 1.0) / double(row.source_value_2);
  // std::min would return a NaN height ratio but not a NaN width ratio, so the check makes either
  // one yield to the other. An image 800 wide and 400 high in a pane of 406 by 300 gives min(0.75,
  // 0.5) = 0.5.
  return std::isnan(by_height) ? by_width : std::min(by_height, by_width);
}

}  // namespace

void keep_comparison_zoom_on_resize(TileInfo& row, double old_width, double old_height, double new_width,
                                    double new_height, float share) {
  // The old fit needs the old share, so `tile_width` is overwritten last. A zoom of 2 whose fit
  // grows from 0.5 to 1.0 becomes 1, which leaves the scale on screen at 1.0.
  const double old_fit = comparison_fit(row, old_width * double(row.tile_width), old_height);
  const double new_fit = comparison_fit(row, new_width * double(share), new_height);
  const double zoom = double(row.view_level) * old_fit / new_fit;
  // An image of zero size gives infinite fits and a NaN ratio: its zoom stays as it was.
  if (std::isfinite(zoom))
    row.view_level = float(std::clamp(zoom, double(min_tile_zoom), double(max_tile_zoom)));
  row.tile_width = share;
}

void sync_comparison_sources(ui::AppWindow& window, const SharedAppState& state,
                             const std::vector<TileInfo>& rows) {
  {
    auto guard = state->lock();
    for (const TileInfo& row : rows) {
      const auto id = parse_tile_id(row.document_id);
      if (!id) continue;
      // A row whose image is no longer found is skipped here but still written to the window.
      if (ImageEntry* entry = guard->find_entry(*id)) {
        entry->tile_view.zoom = row.view_level;
        entry->tile_view.pan_x = row.view_offset_x;
        entry->tile_view.pan_y = row.view_offset_y;
      }
    }
  }
  write_tile_rows(window, rows);
  window.set_hover_visible(false);
  window.set_hover_text(QString());
}

void compare_view_event(ui::AppWindow& window, const SharedAppState& state, std::string_view left_id,
                        std::string_view right_id, float dx) {
  if (!side_by_side_active(window) || !std::isfinite(dx) || window.modal_open()) return;
  std::vector<TileInfo> rows = window_tile_rows(window);
  if (rows.size() < 2) return;
  std::size_t i = 0;
  while (i + 1 < rows.size() && !(rows[i].document_id == left_id && rows[i + 1].document_id == right_id)) ++i;
  if (i + 1 >= rows.size()) return;

  const double area_width = window.tile_grid_width(), area_height = window.tile_grid_height();
  const double pair = (double(rows[i].tile_width) + double(rows[i + 1].tile_width)) * area_width;
  if (std::isnan(pair)) return;
  // Taking half of a narrow pair keeps the clamp range valid: a pair of 120 pixels gives 60 to 60,
  // one of 500 gives 80 to 420.
  const double minimum = std::min(pair / 2, min_dragged_pane_width);
  const auto left_identity = parse_tile_id(left_id), right_identity = parse_tile_id(right_id);
  if (!left_identity || !right_identity) return;
  double left = 0, right = 0;
  {
    auto guard = state->lock();
    ImageEntry* left_entry = guard->find_entry(*left_identity);
    ImageEntry* right_entry = guard->find_entry(*right_identity);
    if (!left_entry || !right_entry) return;
    left = std::clamp(double(rows[i].tile_width) * area_width + double(dx), minimum, pair - minimum);
    right = pair - left;
    double weight_sum = 0;
    // Summed before either weight changes, so both widths scale by the same total: with a sum of 4
    // and an area of 1000, a left width of 300 becomes a weight of 1.2.
    for (const ImageEntry& entry : guard->documents) weight_sum += double(entry.tile_view.weight);
    left_entry->tile_view.weight = float(left / area_width * weight_sum);
    right_entry->tile_view.weight = float(right / area_width * weight_sum);
  }
  keep_comparison_zoom_on_resize(rows[i], area_width, area_height, area_width, area_height,
                                 float(left / area_width));
  keep_comparison_zoom_on_resize(rows[i + 1], area_width, area_height, area_width, area_height,
                                 float(right / area_width));
  // The right pane begins where the left one now ends; its far edge stays put because the pair's
  // total width is unchanged.
  rows[i + 1].tile_extra_width = rows[i].tile_extra_width + float(left / area_width);
  sync_comparison_sources(window, state, rows);
}

namespace {

constexpr HandlerRow comparison_row_table[] = {
    {"compare_view_event", WiringStep::Comparison,
     with_state<&ui::AppWindow::on_compare_view_event>(
         [](ui::AppWindow& w, const SharedAppState& state, QString left, QString right, float dx) {
           compare_view_event(w, state, left.toStdString(), right.toStdString(), dx);
         })},
};

}  // namespace

std::span<const HandlerRow> comparison_rows() { return comparison_row_table; }

}  // namespace app
