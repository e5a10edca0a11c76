/*
 * Checks how a pyramid level is picked for a view and turned into a viewport render request. The
 * level tests first establish a level's spacing, meaning how many image pixels one of its pixels
 * covers on each axis. Automatic choice then multiplies that spacing by zoom and scale factor and
 * takes the coarsest level within a tolerance, and the plan tests add the render quality, the
 * output bound and the tile limit. Entries are built directly from documents, so no window, worker
 * or event loop takes part.
 */
#include "app/display/pyramid.hpp"

#include <gtest/gtest.h>

#include "app/tests/display/synthetic_pyramid.hpp"

namespace app {
namespace {

using app::testing::synthetic_level;
using app::testing::synthetic_pyramid_document;

// `levels` must not be empty: the document's own stack is level 0's, so the base image and the
// pyramid describe the same pixels.
ij::core::ImageDocument document_with_levels(std::vector<ij::core::ZarrPyramidLevel> levels) {
  auto pyramid = std::make_shared<ij::core::ZarrPyramid>();
  pyramid->levels = std::move(levels);
  auto document = *ij::core::ImageDocument::from_stack(pyramid->levels.front().stack, std::nullopt);
  document.pyramid = std::move(pyramid);
  return document;
}

// Gives every z its own zeroed in-memory plane, so the stack's depth is `z`, which the slice
// mapping tests depend on.
ij::core::SharedStack slices(std::uint64_t w, std::uint64_t h, std::uint64_t z) {
  std::vector<ij::core::SharedPlane> planes;
  for (std::uint64_t i = 0; i < z; ++i)
    planes.push_back(std::move(*ij::core::PlaneBuffer::zeros(ij::core::PixelType::U8, w, h)).share());
  return *ij::core::Hyperstack::from_slices(std::move(planes));
}

// Pan and aspect keep their defaults; tests that need others set them on the returned value.
ViewGeometry view_of(double zoom, double scale, double canvas_w, double canvas_h) {
  ViewGeometry v;
  v.zoom = zoom;
  v.scale_factor = scale;
  v.canvas_width = canvas_w;
  v.canvas_height = canvas_h;
  return v;
}

TEST(Pyramid, LevelSpacingFromMatchingUnitsOrPixelCounts) {
  const ij::core::Calibration fine{"µm", 1.0, 1.0, 1.0}, coarse{"µm", 2.0, 2.0, 1.0};
  auto document =
      document_with_levels({{"0", fine, slices(1000, 800, 4)}, {"1", coarse, slices(500, 400, 4)}});
  document.z = 3;
  // The units match, so the spacing is 2.0 / 1.0 = 2 and the level's 500 columns span 1000 image
  // pixels. The z ratio is 1, so slice 3 stays slice 3.
  const LevelInfo scaled = pyramid_level_info(document, 1);
  EXPECT_TRUE(scaled.is_level);
  EXPECT_EQ(scaled.index, 1u);
  EXPECT_EQ(scaled.spacing_x, 2.0);
  EXPECT_EQ(scaled.spacing_y, 2.0);
  EXPECT_EQ(scaled.z, 3u);
  EXPECT_EQ(scaled.extent_x, 1000.0f);

  // Without calibrations the pixel counts decide, each axis by itself: 1000 / 333 ≈ 3.003 in x and
  // 700 / 700 = 1 in y.
  const auto counted = pyramid_level_info(document_with_levels({{"0", std::nullopt, slices(1000, 700, 1)},
                                                                {"1", std::nullopt, slices(333, 700, 1)}}),
                                          1);
  EXPECT_NEAR(counted.spacing_x, 3.003003, 1e-6);
  EXPECT_EQ(counted.spacing_y, 1.0);

  // z ratio 1 / 0.25 = 4 maps slice 3 to floor(3.5 × 4) = 14, beyond the level's 4 slices: level 0.
  const ij::core::Calibration thick{"µm", 2.0, 2.0, 0.25};
  auto beyond = document_with_levels({{"0", fine, slices(1000, 800, 4)}, {"1", thick, slices(500, 400, 4)}});
  beyond.z = 3;
  const LevelInfo fallback = pyramid_level_info(beyond, 1);
  EXPECT_FALSE(fallback.is_level);
  EXPECT_EQ(fallback.index, 0u);
  EXPECT_EQ(fallback.spacing_x, 1.0);
  EXPECT_EQ(fallback.stack, beyond.stack);
  // An index past the last level also falls back to level 0.
  EXPECT_EQ(pyramid_level_info(beyond, 9).index, 0u);
}

TEST(Pyramid, AutoLevelByToleranceAndScrolling) {
  auto entry = ImageEntry::create(synthetic_pyramid_document(8000, 8000, 4), 1);
  const ViewGeometry view = view_of(0.25, 2.0, 800, 600);  // products 0.5, 1, 2, 4
  // Settled, the product 1 fits the tolerance of 1.25 and 2 does not; while scrolling, 2 fits as
  // well.
  EXPECT_EQ(auto_pyramid_level(entry, entry.document, view, false), 1u);
  EXPECT_EQ(auto_pyramid_level(entry, entry.document, view, true), 2u);
  entry.scroll_quality = 7;  // acts as 2: tolerance 4
  EXPECT_EQ(auto_pyramid_level(entry, entry.document, view, true), 3u);
  // With automatic resolution off, the document's own level is returned, although this view would
  // pick level 1.
  entry.auto_resolution = false;
  entry.document.level = 2;
  EXPECT_EQ(auto_pyramid_level(entry, entry.document, view, false), 2u);
}

// Non-square display pixels: a level is taken only when its pixels fit the tolerance on both axes.
TEST(Pyramid, AutoLevelNeedsBothAxesToFit) {
  auto entry = ImageEntry::create(synthetic_pyramid_document(8000, 8000, 4), 1);
  ViewGeometry view = view_of(0.25, 2.0, 800, 600);  // x products 0.5, 1, 2, 4
  view.aspect = 2.0;                                 // y products 1, 2, 4, 8: level 1 fits x only
  EXPECT_EQ(auto_pyramid_level(entry, entry.document, view, false), 0u);
  view.aspect = 0.5;  // y products 0.25, 0.5, 1, 2: level 2 fits y only
  EXPECT_EQ(auto_pyramid_level(entry, entry.document, view, false), 1u);
  // Level 3 would fit in y with product 1, but its x product of 4 exceeds the scrolling tolerance,
  // leaving level 2.
  view.aspect = 0.25;  // y products 0.125 to 1: x alone decides
  EXPECT_EQ(auto_pyramid_level(entry, entry.document, view, true), 2u);
}

TEST(Pyramid, QualityChoosesFloorOrSettledLevel) {
  // Navigation gives level 2 for both settings, although scrolling at quality 1 would by tolerance
  // alone stop at level 1, whose product is 2.
  for (const std::uint64_t scroll_quality : {1u, 2u}) {
    auto entry = ImageEntry::create(synthetic_pyramid_document(8000, 8000, 4), scroll_quality);
    const ViewGeometry view = view_of(1.0, 1.0, 1200, 900);  // level 0 at tolerance 1.25
    const auto quick = plan_viewport_render(entry, 0, 0, 0, view, render_quality::navigation);
    ASSERT_TRUE(quick);
    EXPECT_EQ(quick->level_index, 2u);
    EXPECT_TRUE(quick->base_frame);
    const auto settled = plan_viewport_render(entry, 0, 0, 0, view, render_quality::settled);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->level_index, 0u);
    EXPECT_FALSE(settled->base_frame);
    // At zoom 1 on level 0 each visible image pixel gets one output pixel, a partly visible last
    // column included.
    EXPECT_EQ(settled->request.output_width, std::uint64_t(std::ceil(settled->request.view_rect.width)));
    EXPECT_EQ(plan_viewport_render(entry, 0, 0, 0, view, render_quality::detail_preview)->level_index, 1u);
    EXPECT_TRUE(
        plan_viewport_render(entry, 0, 0, 0, view, render_quality::cached_tiles)->request.resident_only);
  }
}

TEST(Pyramid, WholeImageRectangleAndOutputBound) {
  auto entry = ImageEntry::create(synthetic_pyramid_document(3000, 2000, 1), 1);
  const auto plan =
      plan_viewport_render(entry, 0, 0, 0, view_of(1.0, 1.0, 3200, 2200), render_quality::settled);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->request.view_rect.x, 0.0);
  EXPECT_EQ(plan->request.view_rect.y, 0.0);
  EXPECT_EQ(plan->request.view_rect.width, 3000.0);
  EXPECT_EQ(plan->request.view_rect.height, 2000.0);
  // The whole image would need 6,000,000 output pixels. Scaling both sides by √(4/6) gives 2449.49
  // × 1632.99, and dropping the fractions keeps the result under 4,000,000 with the aspect nearly
  // unchanged.
  EXPECT_EQ(plan->request.output_width, 2449u);
  EXPECT_EQ(plan->request.output_height, 1632u);
}

TEST(Pyramid, TooManyTilesTakesCoarserLevelExceptInPlayback) {
  auto entry = ImageEntry::create(synthetic_pyramid_document(20000, 20000, 3), 1);
  const ViewGeometry view = view_of(1.0, 1.0, 8000, 6000);
  const auto settled = plan_viewport_render(entry, 0, 0, 0, view, render_quality::settled);
  ASSERT_TRUE(settled);
  // Level 0 fits the tolerance here, but the 8000 × 6000 view needs too many of its tiles; level 1
  // covers the same area with a quarter of the pixels.
  EXPECT_EQ(settled->level_index, 1u);
  EXPECT_TRUE(settled->coarser_for_limit);
  EXPECT_EQ(settled->request.level.spacing_x, 2.0);

  auto huge = ImageEntry::create(synthetic_pyramid_document(100000, 100000, 3), 1);
  const auto played =
      plan_viewport_render(huge, 0, 0, 0, view_of(1.0, 1.0, 20000, 20000), render_quality::playback);
  ASSERT_TRUE(played);
  EXPECT_EQ(played->level_index, 0u);
  EXPECT_FALSE(played->coarser_for_limit);
  // Playback keeps its level, so the plan itself succeeds and the limit only surfaces as an error
  // when the source tiles are listed.
  EXPECT_EQ(plan_source_tiles(played->request.level, played->request.base, played->request.view_rect).error(),
            viewport_messages::too_many_tiles);
}

TEST(Pyramid, SmallLevelDrawnWholeAtQualityZero) {
  auto entry = ImageEntry::create(synthetic_pyramid_document(4000, 4000, 3), 1);  // level 2: 1000 × 1000
  ViewGeometry view = view_of(1.0, 1.0, 800, 600);
  view.pan_x = -1500;
  const auto plan = plan_viewport_render(entry, 0, 0, 0, view, render_quality::navigation);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->whole_level);
  EXPECT_EQ(plan->level_index, 2u);
  // The rectangle spans the full 4000 image pixels despite the pan and the 800-pixel canvas, and
  // the output has one pixel per level column: 4000 / 4 = 1000.
  EXPECT_EQ(plan->request.view_rect.width, 4000.0);
  EXPECT_EQ(plan->request.output_width, 1000u);
}

TEST(Pyramid, PlanesThatDoNotReadRegionsGetNoPlan) {
  // These planes are already in memory, so there is a valid document but no viewport plan.
  auto entry = ImageEntry::create(*ij::core::ImageDocument::from_stack(slices(100, 100, 1), std::nullopt), 1);
  EXPECT_FALSE(plan_viewport_render(entry, 0, 0, 0, view_of(1, 1, 100, 100), render_quality::settled));
}

TEST(Pyramid, SameViewGeometryTolerances) {
  const ViewGeometry a = view_of(2.0, 1.0, 800, 600);
  ViewGeometry b = a;
  b.pan_x += 0.2;
  b.zoom *= 1 + 0.5e-5;
  EXPECT_TRUE(same_view_geometry(a, b));
  // The pan now differs by 0.3 in total, and that alone breaks the match, since the same zoom
  // difference passed above.
  b.pan_x += 0.1;
  EXPECT_FALSE(same_view_geometry(a, b));
}

}  // namespace
}  // namespace app
