#include "app/display/pipeline.hpp"

#include <gtest/gtest.h>

#include "app/tests/display/synthetic_pyramid.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

// The quick renders while a display slider moves: at most a million pixels, never above the zoomed size.
TEST(PlaneJobs, ReducedOutputSizes) {
  struct Case {
    std::uint64_t w, h;
    double zoom_times_scale;
    std::uint64_t max_w, max_h;
    std::pair<std::uint64_t, std::uint64_t> expected;
  };
  for (const Case& k : {Case{4000, 4000, 1.0 * 2, 4000, 4000, {1000, 1000}},  // zoom 1, scale factor 2
                        Case{500, 400, 0.5 * 1, 500, 400, {250, 200}},
                        Case{300, 200, 4.0, 300, 200, {300, 200}},    // never above the plane
                        Case{4000, 4000, 2.0, 500, 500, {500, 500}},  // nor the render stack
                        Case{1, 1, 1e-9, 1, 1, {1, 1}}})
    EXPECT_EQ(reduced_output_size(k.w, k.h, k.zoom_times_scale, k.max_w, k.max_h), k.expected)
        << k.w << "×" << k.h;
}

// A retained in-memory level serves only a base-frame navigation job inside its own extent.
TEST(PlaneJobs, RetainedPreviewServesOnlyInsideItsExtent) {
  const auto level = ij::core::Hyperstack::from_plane(
      ij::core::testing::shared_plane_of<std::uint16_t>(500, 350, std::vector<std::uint16_t>(500 * 350, 7)));
  PlaneJob job;
  job.quality = render_quality::navigation;
  ViewportPlan plan;
  plan.request.level = {level, 0, 0, 0, 2.0, 2.0};  // covers x 0-1000, y 0-700
  plan.request.view_rect = {0, 0, 1000, 700};
  plan.retained_stack = level;
  plan.level_index = plan.final_level_index = 2;
  plan.base_frame = true;
  job.viewport = plan;
  EXPECT_TRUE(retained_preview_can_serve(job));

  job.viewport->request.view_rect = {0.5, 0, 1000, 700};  // ends at 1000.5
  EXPECT_FALSE(retained_preview_can_serve(job));
  job.viewport = plan;
  job.quality = render_quality::display_change;
  EXPECT_FALSE(retained_preview_can_serve(job));
  job.quality = render_quality::navigation;
  job.viewport->request.resident_only = true;
  EXPECT_FALSE(retained_preview_can_serve(job));
  job.viewport = plan;
  job.viewport->final_level_index = 1;
  EXPECT_FALSE(retained_preview_can_serve(job));
  job.viewport = plan;
  job.viewport->retained_stack = app::testing::synthetic_level(500, 350, 1, 1, nullptr);  // another stack
  EXPECT_FALSE(retained_preview_can_serve(job));
  job.viewport.reset();
  EXPECT_FALSE(retained_preview_can_serve(job));
}

// Playback of a plane drawn whole renders the document's own stack even with a coarser level chosen.
TEST(PlaneJobs, PlaybackOfAWholePlaneUsesTheDocumentStack) {
  auto document = app::testing::synthetic_pyramid_document(300, 200, 3);
  document.level = 2;
  const ImageEntry entry = ImageEntry::create(std::move(document), 1);
  // A plane that does not read regions gets no plan: replace level 0 by an in-memory plane.
  ImageEntry whole = entry;
  whole.document.stack = ij::core::Hyperstack::from_plane(
      ij::core::testing::shared_plane_of<std::uint16_t>(300, 200, std::vector<std::uint16_t>(300 * 200, 1)));
  const auto token = std::make_shared<std::atomic<std::uint64_t>>(5);
  ViewGeometry view;
  const PlaneJob plain =
      build_view_render_job(whole, {0, 0, 0}, view, render_quality::navigation, true, 1, token);
  EXPECT_FALSE(plain.viewport);
  EXPECT_NE(plain.render.stack, whole.document.stack);  // the chosen coarser level
  EXPECT_TRUE(plain.full_resolution_stack);
  const PlaneJob played =
      build_view_render_job(whole, {0, 0, 0}, view, render_quality::playback, true, 1, token);
  EXPECT_FALSE(played.viewport);
  EXPECT_EQ(played.render.stack, whole.document.stack);
  EXPECT_FALSE(played.full_resolution_stack);
  EXPECT_EQ(played.display_width, 300.0f);
  EXPECT_EQ(played.view_token_value, 5u);
  EXPECT_EQ(played.quality, render_quality::playback);
}

// One 300 × 200 image twice: with pyramid levels, drawn from tiles, and as a single plane drawn whole.
std::pair<ImageEntry, ImageEntry> tiled_and_whole_entries() {
  auto tiled = ImageEntry::create(app::testing::synthetic_pyramid_document(300, 200, 1), 1);
  ImageEntry whole = tiled;
  whole.document.stack = ij::core::Hyperstack::from_plane(
      ij::core::testing::shared_plane_of<std::uint16_t>(300, 200, std::vector<std::uint16_t>(300 * 200, 1)));
  return {std::move(tiled), std::move(whole)};
}

// The threshold tint follows the document's threshold, drawn whole or from tiles; the polarity flag does not
// take it away.
TEST(PlaneJobs, ThresholdTintFollowsTheThresholdNotItsPolarity) {
  auto [tiled, whole] = tiled_and_whole_entries();
  const auto token = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (ImageEntry* entry : {&tiled, &whole}) {
    for (const bool dark : {true, false}) {
      entry->dark_background = dark;
      entry->document.threshold.reset();
      PlaneJob job =
          build_view_render_job(*entry, {0, 0, 0}, {}, render_quality::navigation, false, 1, token);
      const auto& overlay =
          job.viewport ? job.viewport->request.threshold_overlay : job.render.threshold_overlay;
      EXPECT_FALSE(overlay) << "no threshold, no tint";
      entry->document.threshold = ij::core::ThresholdRange{10, 20};
      job = build_view_render_job(*entry, {0, 0, 0}, {}, render_quality::navigation, false, 1, token);
      const auto& tint =
          job.viewport ? job.viewport->request.threshold_overlay : job.render.threshold_overlay;
      ASSERT_TRUE(tint) << "dark " << dark << (job.viewport ? " tiled" : " whole");
      EXPECT_EQ(*tint, (std::pair{10.0, 20.0}));
    }
  }
}

// The inspector's overlay check box takes the tint away, drawn whole or from tiles, and gives it back.
TEST(PlaneJobs, ThresholdTintFollowsTheOverlayCheckBox) {
  auto [tiled, whole] = tiled_and_whole_entries();
  const auto token = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (ImageEntry* entry : {&tiled, &whole}) {
    entry->document.threshold = ij::core::ThresholdRange{10, 20};
    for (const bool shown : {false, true}) {
      entry->threshold_overlay_shown = shown;
      const PlaneJob job =
          build_view_render_job(*entry, {0, 0, 0}, {}, render_quality::navigation, false, 1, token);
      const auto& tint =
          job.viewport ? job.viewport->request.threshold_overlay : job.render.threshold_overlay;
      EXPECT_EQ(tint.has_value(), shown) << (job.viewport ? "tiled" : "whole");
      if (tint) {
        EXPECT_EQ(*tint, (std::pair{10.0, 20.0}));
      }
    }
  }
}

}  // namespace
}  // namespace app
