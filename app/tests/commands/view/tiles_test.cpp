#include "app/commands/view/tiles.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cmath>

#include "app/core/handlers.hpp"
#include "app/display/comparison.hpp"
#include "app/display/tile_overview.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/command_window.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "ui/app_window.hpp"
#include "ui/window_layout.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;

// A width × height 8-bit image whose pixel (x, y) holds x + y, calibrated when `unit` is given.
ImageDocument calibrated_image(std::uint64_t width, std::uint64_t height,
                               std::optional<std::string> unit = {}, double pixel = 1.0,
                               std::string name = "image") {
  std::vector<std::uint8_t> samples(width * height);
  for (std::uint64_t y = 0; y < height; ++y)
    for (std::uint64_t x = 0; x < width; ++x) samples[y * width + x] = std::uint8_t(x + y);
  auto plane = std::move(*ij::core::PlaneBuffer::copy_of<std::uint8_t>(width, height, samples)).share();
  auto doc = *ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  doc.name = std::move(name);
  if (unit) doc.calibration = ij::core::Calibration{*unit, pixel, pixel, 1.0};
  return doc;
}

TEST(TileGrid, ColumnsAndRenderSizeByCount) {
  struct Case {
    std::uint64_t count;
    bool side_by_side;
    std::uint64_t columns;
  };
  for (const Case c :
       {Case{0, false, 1}, Case{1, false, 1}, Case{2, false, 2}, Case{4, false, 2}, Case{5, false, 3},
        Case{9, false, 3}, Case{10, false, 4}, Case{30, false, 4}, Case{3, true, 3}, Case{0, true, 1}})
    EXPECT_EQ(tile_grid_columns(c.count, c.side_by_side), c.columns) << c.count << " " << c.side_by_side;
  // A 1000-pixel canvas, two columns, scale factor 2: (500 − 6) × 2.
  const TileRenderSize two = tile_render_size(1000, 628, 2, false, 2);
  EXPECT_DOUBLE_EQ(two.width, 988);
  EXPECT_DOUBLE_EQ(two.height, 1200);
  // Ten images: 4 columns, 3 rows.
  const TileRenderSize ten = tile_render_size(1006, 934, 10, false, 1);
  EXPECT_DOUBLE_EQ(ten.width, 1006.0 / 4 - 6);
  EXPECT_DOUBLE_EQ(ten.height, 934.0 / 3 - 28);
  // A tiny window gives one-pixel tiles; a huge one stops at 2048.
  const TileRenderSize tiny = tile_render_size(3, 3, 1, false, 1);
  EXPECT_EQ(tiny.width, 1);
  EXPECT_EQ(tiny.height, 1);
  EXPECT_EQ(tile_render_size(100000, 100000, 1, false, 2).width, 2048);
  EXPECT_EQ(tile_render_size(std::nan(""), 10, 1, false, 1).width, 1);
}

TEST(TileIdentifiers, ParseDecimalWithOptionalPlus) {
  EXPECT_EQ(parse_tile_id("0"), 0u);
  EXPECT_EQ(parse_tile_id("+17"), 17u);
  EXPECT_EQ(parse_tile_id("18446744073709551615"), 18446744073709551615ull);
  for (const char* bad : {"", "+", "-1", "1a", " 1", "18446744073709551616", "++1"})
    EXPECT_FALSE(parse_tile_id(bad)) << bad;
}

class TileCommands : public testing::CommandWindow {
 protected:
  void SetUp() override {
    start(false);
    context_->post_viewport_tiles = [this](TileOverviewBatch batch) { posted_.push_back(std::move(batch)); };
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    for (const auto& connectors : {tile_command_rows(), comparison_rows(), tab_command_rows()})
      for (const HandlerRow& connector : connectors) connector.connect(*window_, handles);
    install_tile_hooks(*context_->cells);
    // An area of 800 × 600 for the panes' image areas (the title's 28 pixels off the content height).
    window_->report_content_size(800, 628);
  }
  // The loading pill spins while tiles are pending; its animation must end before the application goes.
  void TearDown() override {
    if (window_) {
      window_->set_tiles_pending(false);
      window_->set_multi_image_active(false);
      window_->set_inspector_available(false);
    }
    CommandWindow::TearDown();
  }
  // Rows of the given identities and shares, as the completion writes them.
  void write_rows(const std::vector<std::pair<std::uint64_t, float>>& rows) {
    std::vector<TileInfo> infos;
    float start = 0;
    {
      auto state = context_->state->lock();
      for (const auto& [id, share] : rows) {
        const ImageEntry* entry = state->find_entry(id);
        TileInfo row;
        row.document_id = std::to_string(id);
        row.title = entry->document.display_title();
        row.source_value_1 = float(entry->document.stack->height());
        row.source_value_2 = float(entry->document.stack->width());
        row.view_level = entry->tile_view.zoom;
        row.tile_width = share;
        row.tile_extra_width = start;
        start += share;
        infos.push_back(row);
      }
    }
    write_tile_rows(*window_, infos);
  }
  void show_side_by_side() {
    window_->set_inspector_available(true);
    window_->set_workspace_layout(int(ui::WorkspaceLayout::SideBySide));
    // No docked panel narrows the area in these tests.
    window_->set_tile_grid_inset_width(0);
    window_->set_tile_grid_inset_height(0);
  }
  TileView view_of(std::uint64_t id) { return context_->state->lock()->find_entry(id)->tile_view; }

  std::vector<TileOverviewBatch> posted_;
};

// Sync position through the calibration: the second image has pixels half as wide, so the same physical
// scale needs half its zoom, and it is centred on the same physical point; an image in pixels is left alone.
TEST_F(TileCommands, LinkedZoomMapsThroughEachImagesCalibration) {
  const auto a = add_tab(calibrated_image(200, 100, "µm", 1.0, "A"));
  const auto b = add_tab(calibrated_image(200, 100, "µm", 0.5, "B"));
  const auto c = add_tab(calibrated_image(200, 100, std::nullopt, 1.0, "C"));
  show_side_by_side();
  write_rows({{a, 0.5F}, {b, 0.5F}});
  window_->set_calibrated_comparison(true);
  zoom_linked_tiles(*window_, context_->state, a, {2, 0, 0}, true);
  // Both tiles are 800 × 0.5 − 6 = 394 wide and 600 high: fit 1.97 for both.
  EXPECT_FLOAT_EQ(view_of(a).zoom, 2);
  EXPECT_FLOAT_EQ(view_of(b).zoom, 1);
  // A's centre (100, 50) µm is B's pixel (200, 100): B's centre (100, 50) sits 100 and 50 pixels left and up.
  EXPECT_NEAR(view_of(b).pan_x, (100 - 200) * 1.97, 1e-3);
  EXPECT_NEAR(view_of(b).pan_y, (50 - 100) * 1.97, 1e-3);
  EXPECT_EQ(view_of(c), TileView{}) << "an image in pixels is not linked to one in µm";
  // The rows follow the stored views.
  const auto rows = window_tile_rows(*window_);
  EXPECT_FLOAT_EQ(rows[1].view_level, 1);
  EXPECT_NEAR(rows[1].view_offset_x, -197, 1e-3);

  // Without calibration every image takes the same scale relative to its own pixels; zoom 100 is 64.
  window_->set_calibrated_comparison(false);
  zoom_linked_tiles(*window_, context_->state, a, {100, 0, 0}, true);
  EXPECT_FLOAT_EQ(view_of(a).zoom, 64);
  EXPECT_FLOAT_EQ(view_of(b).zoom, 64);
  EXPECT_FLOAT_EQ(view_of(c).zoom, 64) << "its size falls back on the weights: the same fit";
  // Unlinked, only the source moves; non-finite values change nothing.
  zoom_linked_tiles(*window_, context_->state, b, {3, 5, 6}, false);
  EXPECT_EQ(view_of(b), (TileView{3, 5, 6, 1}));
  EXPECT_FLOAT_EQ(view_of(a).zoom, 64);
  zoom_linked_tiles(*window_, context_->state, b, {std::nanf(""), 0, 0}, true);
  EXPECT_EQ(view_of(b), (TileView{3, 5, 6, 1}));
}

// The divider between two 400-pixel panes dragged by +350 leaves the right one its 80-pixel minimum.
TEST_F(TileCommands, DividerDragKeepsTheMinimumAndUpdatesWeights) {
  const auto a = add_tab(calibrated_image(200, 100));
  const auto b = add_tab(calibrated_image(200, 100));
  const auto c = add_tab(calibrated_image(200, 100));
  show_side_by_side();
  write_rows({{a, 0.5F}, {b, 0.5F}});
  window_->compare_view_event(QString::number(a), QString::number(b), 350);
  auto rows = window_tile_rows(*window_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FLOAT_EQ(rows[0].tile_width, 0.9F);
  EXPECT_FLOAT_EQ(rows[1].tile_width, 0.1F);
  EXPECT_FLOAT_EQ(rows[1].tile_extra_width, 0.9F);
  // Weights in the shares of all three images' weight sum (3).
  EXPECT_FLOAT_EQ(view_of(a).weight, 0.9F * 3);
  EXPECT_FLOAT_EQ(view_of(b).weight, 0.1F * 3);
  EXPECT_FLOAT_EQ(view_of(c).weight, 1);
  // The left pane's picture was limited by its width (394 / 200 against 600 / 100): its fit grew from 1.97
  // to 714 / 200, so its relative zoom shrinks by that much.
  EXPECT_NEAR(rows[0].view_level, 1.97 / 3.57, 1e-5);

  // A pair that is not adjacent in that order, a non-finite step, or a modal dialog: nothing.
  const QVariantList before = window_->tiles();
  window_->compare_view_event(QString::number(b), QString::number(a), 10);
  window_->compare_view_event(QString::number(a), QString::number(b), std::nanf(""));
  window_->set_save_panel_visible(true);
  window_->compare_view_event(QString::number(a), QString::number(b), -10);
  window_->set_save_panel_visible(false);
  EXPECT_EQ(window_->tiles(), before);

  // A pair narrower than 160 pixels splits into halves whatever the drag.
  write_rows({{a, 0.1F}, {b, 0.05F}});
  window_->compare_view_event(QString::number(a), QString::number(b), -500);
  rows = window_tile_rows(*window_);
  EXPECT_FLOAT_EQ(rows[0].tile_width, 0.075F);
  EXPECT_FLOAT_EQ(rows[1].tile_width, 0.075F);
}

TEST_F(TileCommands, ComparisonAreaNeverNarrowerThanEightyPixelsPerPane) {
  const auto a = add_tab(calibrated_image(200, 100));
  const auto b = add_tab(calibrated_image(200, 100));
  show_side_by_side();
  write_rows({{a, 0.5F}, {b, 0.5F}});
  window_->resize_comparison_area(-700);
  EXPECT_FLOAT_EQ(window_->tile_grid_inset_width(), 800 - 160);
  window_->resize_comparison_area(+100);
  EXPECT_FLOAT_EQ(window_->tile_grid_inset_width(), 800 - 260);
  window_->resize_comparison_area(+5000);
  EXPECT_FLOAT_EQ(window_->tile_grid_inset_width(), 0);
  // Fit all: the area back to the docked panels' reserve, every view fitted again.
  window_->tile_zoom_at(QString::number(a), 4, 10, 20);
  EXPECT_FLOAT_EQ(view_of(a).zoom, 4);
  window_->reset_comparison_area();
  EXPECT_EQ(view_of(a), TileView{});
  EXPECT_FLOAT_EQ(window_tile_rows(*window_)[0].view_level, 1);
}

TEST_F(TileCommands, HoverReadoutInsideTheImageOnly) {
  const auto a = add_tab(calibrated_image(20, 10, "µm", 0.25, "cells"));
  show_side_by_side();
  window_->tile_hover_at(QString::number(a), 20, 3);
  EXPECT_FALSE(window_->hover_visible()) << "x equal to the width is outside";
  window_->tile_hover_at(QString::number(a), 5.5F, 3);
  EXPECT_TRUE(window_->hover_visible());
  EXPECT_EQ(window_->hover_text().toStdString(), "cells · x=5 y=3  value=8");
  EXPECT_EQ(window_->hovered_tile(), QString::number(a));
  EXPECT_EQ(window_->hover_label(), QString::fromUtf8("µm"));
  EXPECT_FLOAT_EQ(window_->hover_x(), 0.25F);
  EXPECT_FLOAT_EQ(window_->hover_value_x(), 5.5F);
  window_->tile_hover_ended(QStringLiteral("999"));
  EXPECT_TRUE(window_->hover_visible()) << "another tile's leave hides nothing";
  window_->tile_hover_ended(QString::number(a));
  EXPECT_FALSE(window_->hover_visible());
  EXPECT_TRUE(window_->hover_text().isEmpty());
}

// Each rebuild raises the counter and stamps its batch with the raised value: the newest batch is current,
// an older one is dropped by the worker and by the completion.
TEST_F(TileCommands, OnlyTheNewestBatchIsCurrent) {
  const auto a = add_tab(calibrated_image(64, 32, "µm", 0.5, "first"));
  add_tab(calibrated_image(32, 32, std::nullopt, 1.0, "second"));
  window_->set_inspector_available(true);
  window_->set_workspace_layout(int(ui::WorkspaceLayout::Tiles));
  EXPECT_TRUE(window_->multi_image_active());
  EXPECT_TRUE(window_->tiles_pending());
  window_->refresh_tiles();
  ASSERT_EQ(posted_.size(), 2u);
  EXPECT_EQ(posted_[0].generation, 1u);
  EXPECT_EQ(posted_[1].generation, 2u);
  EXPECT_FALSE(tile_batch_current(posted_[0].generation, context_->tile_overview_generation));
  EXPECT_TRUE(tile_batch_current(posted_[1].generation, context_->tile_overview_generation));

  std::vector<std::uint64_t> delivered;
  std::vector<TileResult> results;
  const ViewportTileWorker worker(context_->tile_overview_generation,
                                  [&](std::vector<TileResult> r, std::uint64_t generation) {
                                    delivered.push_back(generation);
                                    results = std::move(r);
                                  });
  worker(posted_[0]);
  worker(posted_[1]);
  ASSERT_EQ(delivered, (std::vector<std::uint64_t>{2}));
  ASSERT_EQ(results.size(), 2u);
  ASSERT_TRUE(results[0].image);
  EXPECT_EQ(results[0].image->width, 64u) << "a plane without region reads is drawn whole";
  EXPECT_EQ(results[0].unit, "µm");

  apply_tile_overview_batch(*window_, context_->state, context_->tile_overview_generation, results, 1,
                            context_->cells);
  EXPECT_TRUE(window_->tiles().isEmpty()) << "an old generation is dropped";
  apply_tile_overview_batch(*window_, context_->state, context_->tile_overview_generation, results, 2,
                            context_->cells);
  const auto rows = window_tile_rows(*window_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].document_id, std::to_string(a));
  EXPECT_EQ(rows[0].title, "first");
  EXPECT_EQ(rows[0].caption, "µm");
  EXPECT_EQ(rows[1].caption, "px");
  EXPECT_FLOAT_EQ(rows[0].source_value_1, 32);
  EXPECT_FLOAT_EQ(rows[0].source_value_2, 64);
  EXPECT_FLOAT_EQ(rows[0].source_value_3, 0.5F);
  EXPECT_FLOAT_EQ(rows[1].tile_width, 0.5F);
  EXPECT_FLOAT_EQ(rows[1].tile_extra_width, 0.5F);
  EXPECT_FALSE(rows[0].image.isNull());
  EXPECT_TRUE(window_->tiles_have_pictures());
  EXPECT_FALSE(window_->tiles_pending());
}

TEST_F(TileCommands, LayoutsSwitchAndTheLastCloseEndsThem) {
  const auto a = add_tab(calibrated_image(8, 8));
  const auto b = add_tab(calibrated_image(8, 8));
  window_->set_workspace_layout(int(ui::WorkspaceLayout::Tiles));
  EXPECT_FALSE(window_->multi_image_active()) << "no image in the window yet";
  window_->set_inspector_available(true);
  window_->toggle_tile_overview();
  EXPECT_TRUE(window_->multi_image_active());
  EXPECT_EQ(window_->workspace_layout(), int(ui::WorkspaceLayout::Tiles));
  EXPECT_EQ(window_->active_tile(), QString::number(b));
  window_->set_workspace_layout(7);
  EXPECT_EQ(window_->workspace_layout(), int(ui::WorkspaceLayout::Tiles));
  // Activating a tile selects its tab; opening it also returns to the single image.
  window_->activate_tile(QStringLiteral("+") + QString::number(a));
  EXPECT_EQ(context_->state->lock()->active_index, 0u);
  EXPECT_EQ(window_->active_tile(), QString::number(a));
  EXPECT_TRUE(window_->multi_image_active());
  window_->open_tile(QString::number(b));
  EXPECT_EQ(context_->state->lock()->active_index, 1u);
  EXPECT_FALSE(window_->multi_image_active());
  window_->toggle_tile_overview();
  EXPECT_TRUE(window_->multi_image_active());
  window_->toggle_tile_overview();
  EXPECT_FALSE(window_->multi_image_active());

  window_->toggle_tile_overview();
  context_->state->lock()->documents.clear();
  window_->refresh_tiles();
  EXPECT_FALSE(window_->multi_image_active());
  EXPECT_FALSE(window_->tiles_pending());
  EXPECT_TRUE(window_->tiles().isEmpty());
}

// The framed tile is the active image's, whichever way the active image changes: a tab chosen in the tab
// strip or the active tab closed; at once, before any tile is rendered again.
TEST_F(TileCommands, FramedTileFollowsTheActiveImage) {
  const auto a = add_tab(calibrated_image(8, 8));
  const auto b = add_tab(calibrated_image(8, 8));
  const auto c = add_tab(calibrated_image(8, 8));
  window_->set_inspector_available(true);
  window_->toggle_tile_overview();
  ASSERT_TRUE(window_->multi_image_active());
  EXPECT_EQ(window_->active_tile(), QString::number(c));
  window_->select_tab(0);
  EXPECT_EQ(window_->active_tab(), 0);
  EXPECT_EQ(window_->active_tile(), QString::number(a));
  window_->select_tab(1);
  EXPECT_EQ(window_->active_tile(), QString::number(b));
  close_document(*window_, *context_, 1);
  EXPECT_EQ(context_->state->lock()->active_entry()->identity, c);
  EXPECT_EQ(window_->active_tile(), QString::number(c));
}

// A region-reading pyramid is planned at the tile's scale; with a current resident preview the plan draws
// that very level instead.
TEST_F(TileCommands, TilesRenderFromTheResidentPreviewWhenPresent) {
  auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto id = add_tab(testing::synthetic_pyramid_document(4096, 4096, 4, 1, reads));
  std::uint32_t resident_width = 0;
  {
    auto state = context_->state->lock();
    const auto jobs = build_tile_jobs(*state, {256, 256});
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(jobs[0].viewport);
    EXPECT_EQ(jobs[0].level, 3u) << "the coarsest level that is fine enough for 256 pixels";
    EXPECT_LE(jobs[0].viewport->output_width, 512u);

    ImageEntry& entry = *state->find_entry(id);
    const auto level_stack = entry.document.pyramid->levels[2].stack;
    entry.retained_overview =
        PyramidLevelRef{entry.identity, entry.version, entry.document.stack, level_stack, 2};
    entry.resident_preview.retained_stack = level_stack;
    entry.resident_preview.retained_level = 2;
    const auto resident = build_tile_jobs(*state, {256, 256});
    ASSERT_TRUE(resident[0].viewport);
    EXPECT_EQ(resident[0].level, 2u);
    EXPECT_EQ(resident[0].viewport->level.stack, level_stack);
    resident_width = std::uint32_t(resident[0].viewport->output_width);
  }
  const TileResult tile = render_tile_job(build_tile_jobs(*context_->state->lock(), {256, 256})[0]);
  ASSERT_TRUE(tile.image);
  EXPECT_EQ(tile.image->width, resident_width);
  EXPECT_GT(reads->load(), 0u);
}

// A pane of 394 × 600 showing a 200 × 100 image at tile zoom 2 (fit 1.97), panned by (−39.4, 19.7): the
// image point (110, 45) is at its centre, 3.94 screen pixels per image pixel. On an 800 × 628 canvas that
// point goes to the viewport's centre (400, 314) at the same zoom.
TEST(CanvasViewOfTile, SameScaleAndCentreAsThePane) {
  const CanvasFrame frame{800, 628, 12, 3, 1};
  const auto view = canvas_view_of_tile({2, -39.4F, 19.7F, 1}, 1.97, 200, 100, frame);
  ASSERT_TRUE(view);
  EXPECT_FLOAT_EQ(view->zoom, 3.94F);
  // The picture (788 × 394) is centred 6 and 117 pixels in; the pan moves (110, 45) to the middle.
  EXPECT_NEAR(view->pan_x, 400 - 6 - 110 * 3.94, 1e-4);
  EXPECT_NEAR(view->pan_y, 314 - 117 - 45 * 3.94, 1e-4);
  EXPECT_FLOAT_EQ(view->content_offset_x, 12);
  EXPECT_FLOAT_EQ(view->content_offset_y, 3);
  // Rows twice as tall (pixel aspect 2): the picture is 788 high, no longer centred.
  const auto tall = canvas_view_of_tile({2, -39.4F, 19.7F, 1}, 1.97, 200, 100, {800, 628, 0, 0, 2});
  ASSERT_TRUE(tall);
  EXPECT_NEAR(tall->pan_y, 314 - 45 * 3.94 * 2, 1e-4);

  struct Case {
    TileView tile;
    double fit, width, height;
    std::optional<float> zoom;
  } cases[] = {
      {{64, 0, 0, 1}, 1, 200, 100, 32.0F},           // past the canvas's largest zoom
      {{0.05F, 0, 0, 1}, 0.1, 200, 100, 1.0F / 72},  // below its smallest
      {{1, 0, 0, 1}, 1, 0, 100, std::nullopt},       // an image without pixels
      {{1, 0, 0, 1}, std::nan(""), 200, 100, std::nullopt},
      {{1, std::nanf(""), 0, 1}, 1, 200, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = canvas_view_of_tile(c.tile, c.fit, c.width, c.height, frame);
    ASSERT_EQ(got.has_value(), c.zoom.has_value()) << c.tile.zoom << " " << c.fit;
    if (got) {
      EXPECT_FLOAT_EQ(got->zoom, *c.zoom);
    }
  }
}

// Back to the single image from side by side, each image shows as its pane did: the active one at once,
// the others when their tab is chosen, an opened pane directly. Leaving the tile overview keeps the canvas.
TEST_F(TileCommands, SingleViewTakesEachPanesZoomAndCentre) {
  const auto a = add_tab(calibrated_image(200, 100));
  const auto b = add_tab(calibrated_image(100, 100));
  show_side_by_side();
  write_rows({{a, 0.5F}, {b, 0.5F}});
  const auto centre_point = [&] {
    return ui::image_point_at(window_->viewport_width() / 2, window_->viewport_height() / 2, window_->pan_x(),
                              window_->pan_y(), window_->canvas_x(), window_->canvas_y(),
                              window_->canvas_zoom(), window_->alternate_view_zoom());
  };
  window_->tile_zoom_at(QString::number(a), 2, -39.4F, 19.7F);
  window_->set_workspace_layout(int(ui::WorkspaceLayout::SingleImage));
  EXPECT_FALSE(window_->multi_image_active());
  // B is active: fitted in its 394 × 600 pane at 3.94, its middle in the middle.
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 3.94F);
  window_->select_tab(0);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 3.94F);
  EXPECT_EQ(window_->image_width(), 200);
  ui::ImagePoint at = centre_point();
  EXPECT_NEAR(at.x, 110, 1e-3);
  EXPECT_NEAR(at.y, 45, 1e-3);

  // Opening B's pane after zooming it 4 times and panning: the canvas shows B at 15.76 with the pane's
  // middle point.
  show_side_by_side();
  write_rows({{a, 0.5F}, {b, 0.5F}});
  window_->tile_zoom_at(QString::number(b), 4, 31.52F, -15.76F);
  window_->open_tile(QString::number(b));
  EXPECT_EQ(context_->state->lock()->active_index, 1u);
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 15.76F);
  at = centre_point();
  EXPECT_NEAR(at.x, 48, 1e-3);
  EXPECT_NEAR(at.y, 51, 1e-3);

  window_->set_workspace_layout(int(ui::WorkspaceLayout::Tiles));
  window_->set_canvas_zoom(0.5F);
  window_->set_workspace_layout(int(ui::WorkspaceLayout::SingleImage));
  EXPECT_FLOAT_EQ(window_->canvas_zoom(), 0.5F) << "the overview's thumbnails set no zoom";
}

TEST(ComparisonZoom, KeepsTheZoomRelativeToTheFit) {
  TileInfo row;
  row.source_value_1 = 100;
  row.source_value_2 = 200;
  row.view_level = 2;
  row.tile_width = 0.5F;
  // Limited by the width: a pane twice as wide doubles the fit (less the frame's 6 pixels).
  keep_comparison_zoom_on_resize(row, 400, 1000, 400, 1000, 1.0F);
  EXPECT_NEAR(row.view_level, 2 * (194.0 / 200) / (394.0 / 200), 1e-6);
  EXPECT_FLOAT_EQ(row.tile_width, 1.0F);
  row.view_level = 64;
  keep_comparison_zoom_on_resize(row, 4000, 1000, 400, 1000, 1.0F);
  EXPECT_FLOAT_EQ(row.view_level, 64) << "a narrower pane, clamped at the top";
  TileInfo empty;
  empty.view_level = 3;
  empty.tile_width = 1;
  keep_comparison_zoom_on_resize(empty, 400, 100, 800, 100, 1.0F);
  EXPECT_FLOAT_EQ(empty.view_level, 3) << "an image without pixels keeps its zoom";
}

}  // namespace
}  // namespace app
