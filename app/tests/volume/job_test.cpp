/*
 * Checks the decisions around a 3-D volume job: which pyramid levels to show, what stack and
 * calibration a level gets, how coarse the sample grid is, which channels are visible and when two
 * sets of render parameters count as equal. Most tests call one function on a hand-built document
 * or job and compare with numbers worked out by hand. The last test samples a real small volume
 * and then moves the shared generation counter to cancel a second run.
 */
#include "app/volume/job.hpp"

#include <gtest/gtest.h>

#include "app/tests/volume/volume_fixture.hpp"

namespace app {
namespace {

using ij::core::Calibration;
using ij::core::PixelType;
using testing::pyramid_document;
using testing::unread_stack;

// Turns on the automatic level choice and leaves the other parameters at their defaults; a test of
// the manual choice has to switch it off again.
VolumeJob job_of(ij::core::ImageDocument document) {
  VolumeJob job;
  job.document = std::move(document);
  job.params.auto_level = true;
  return job;
}

// Level extents of three-level pyramids and what the automatic choice shows, coarse first.
struct LevelCase {
  const char* name;
  std::vector<std::array<std::uint64_t, 3>> levels;
  std::uint64_t channels;
  // Levels in the order they are shown: a coarse one for a quick first picture, then the finer one
  // to end on. A single entry means that one level serves as both.
  std::vector<std::uint64_t> expected;
};

TEST(VolumeLevelChoice, CoarseFirstForSizesAndBudgets) {
  // The size counted is width · height · depth · channels · 4 bytes. In the second case level 0
  // takes 1 GiB and level 1 takes 128 MiB, so the choice is level 2 first and then level 1. With
  // two channels the 1024 × 1024 × 64 level takes 512 MiB and is passed over.
  const std::vector<LevelCase> cases = {
      {"level 0 fits", {{512, 512, 64}, {256, 256, 32}, {128, 128, 16}}, 1, {2, 0}},
      {"level 1 is the first to fit", {{2048, 2048, 64}, {1024, 1024, 32}, {512, 512, 16}}, 1, {2, 1}},
      {"level 2 is the first to fit", {{4096, 4096, 64}, {2048, 2048, 32}, {1024, 1024, 16}}, 1, {2}},
      // 1024 × 1024 × 64 × 4 bytes is exactly 256 MiB: it fits; one more channel does not.
      {"exactly the budget", {{1024, 1024, 64}, {512, 512, 32}, {256, 256, 16}}, 1, {2, 0}},
      {"over the budget with two channels", {{1024, 1024, 64}, {512, 512, 32}, {256, 256, 16}}, 2, {2, 1}},
      {"two levels, only level 1 fits", {{2048, 2048, 64}, {1024, 1024, 32}}, 1, {1}},
      {"two levels, none fits", {{4096, 4096, 64}, {2048, 2048, 64}}, 1, {1}},
      {"four levels, none of the first three fits",
       {{8192, 8192, 8}, {4096, 4096, 8}, {2048, 2048, 8}, {1024, 1024, 8}},
       1,
       {2}},
  };
  for (const LevelCase& c : cases) {
    std::vector<ij::core::SharedStack> stacks;
    for (const auto& d : c.levels) stacks.push_back(unread_stack(d[0], d[1], d[2], c.channels));
    EXPECT_EQ(choose_volume_preview_level(job_of(pyramid_document(stacks))), c.expected) << c.name;
  }
}

TEST(VolumeLevelChoice, ManualLevelAndMissingPyramid) {
  VolumeJob manual = job_of(pyramid_document({unread_stack(64, 64, 8), unread_stack(32, 32, 4)}));
  manual.params.auto_level = false;
  // The pyramid has only levels 0 and 1. A manual level is returned unchanged, with neither a size
  // nor a range check, so whoever uses the index must cope with one past the end.
  manual.params.level = 3;
  EXPECT_EQ(choose_volume_preview_level(manual), std::vector<std::uint64_t>{3}) << "whatever its size";
  // Without a pyramid there is nothing coarser to fall back on, so level 0 is chosen even for
  // 5000³ voxels.
  VolumeJob plain = job_of(*ij::core::ImageDocument::create(unread_stack(5000, 5000, 5000), std::nullopt,
                                                            testing::gray_displays(1)));
  EXPECT_EQ(choose_volume_preview_level(plain), std::vector<std::uint64_t>{0});
}

// An RGB stack takes three values per element: 1024 × 1024 × 128 × 12 bytes is over the budget.
TEST(VolumeLevelChoice, RgbElementsCountThreeTimes) {
  // Level 1 is 512 × 512 × 64 × 12 bytes = 192 MiB and fits, so it follows the coarse level 2.
  auto rgb = [](std::uint64_t w, std::uint64_t z) { return unread_stack(w, w, z, 1, PixelType::Rgb); };
  EXPECT_EQ(
      choose_volume_preview_level(job_of(pyramid_document({rgb(1024, 128), rgb(512, 64), rgb(256, 32)}))),
      (std::vector<std::uint64_t>{2, 1}));
}

TEST(VolumeLevelScale, UncalibratedLevelTakesCountRatiosInPixels) {
  const VolumeJob job = job_of(pyramid_document({unread_stack(200, 100, 10), unread_stack(100, 50, 10)}));
  const LevelScale level1 = volume_level_scale(job, 1);
  EXPECT_EQ(level1.stack, job.document.pyramid->levels[1].stack);
  ASSERT_TRUE(level1.calibration);
  // The ratios are 200/100, 100/50 and 10/10. With no physical unit to scale, they become the
  // spacing in pixels of level 0.
  EXPECT_EQ(*level1.calibration, (Calibration{"px", 2.0, 2.0, 1.0}));
  const LevelScale level0 = volume_level_scale(job, 0);
  EXPECT_EQ(level0.stack, job.document.stack);
  EXPECT_FALSE(level0.calibration) << "level 0 keeps the document's calibration as it is";
  EXPECT_EQ(volume_level_scale(job, 7).stack, job.document.stack) << "an index past the pyramid";
}

TEST(VolumeLevelScale, PhysicalSpacingRatiosWinOverCountsWhenUnitsAgree) {
  ij::core::ImageDocument document =
      pyramid_document({unread_stack(200, 100, 10), unread_stack(100, 50, 10)},
                       {Calibration{"µm", 0.5, 0.5, 2.0}, Calibration{"µm", 1.5, 0.0, 2.0}});
  // The level's calibration is the document's own spacing times the ratio between the levels, so
  // the document needs one too. Here x becomes 0.5 · (1.5 / 0.5) = 1.5.
  document.calibration = Calibration{"µm", 0.5, 0.5, 2.0};
  const LevelScale scaled = volume_level_scale(job_of(document), 1);
  ASSERT_TRUE(scaled.calibration);
  // x from the spacing ratio 3; y's ratio 0 falls back to the count ratio 2; z's ratio 1.
  EXPECT_EQ(*scaled.calibration, (Calibration{"µm", 1.5, 1.0, 2.0}));

  // 1500 nm is the same length as 1.5 µm, but units are compared and not converted. The count
  // ratio 2 therefore applies, and 0.5 · 2 = 1.0.
  document.pyramid = pyramid_document({unread_stack(200, 100, 10), unread_stack(100, 50, 10)},
                                      {Calibration{"µm", 0.5, 0.5, 2.0}, Calibration{"nm", 1500, 1500, 2000}})
                         .pyramid;
  // The new pyramid brought new stacks, so the document is pointed at its level 0 again to keep
  // the two the same object.
  document.stack = document.pyramid->levels[0].stack;
  EXPECT_EQ(*volume_level_scale(job_of(document), 1).calibration, (Calibration{"µm", 1.0, 1.0, 2.0}))
      << "other units: count ratios";
}

TEST(VolumeLevelScale, HeldLevelStackReplacesThePyramidsForItsLevel) {
  VolumeJob job = job_of(pyramid_document({unread_stack(64, 64, 8), unread_stack(32, 32, 4)}));
  // It has the same size as the pyramid's level 1 but is a separate object, so comparing pointers
  // tells which of the two was returned.
  job.level_stack = unread_stack(32, 32, 4);
  job.level_stack_index = 1;
  EXPECT_EQ(volume_level_scale(job, 1).stack, job.level_stack);
  // A held stack counts only for the level it was loaded for; with index 2, a question about level
  // 1 goes back to the pyramid.
  job.level_stack_index = 2;
  EXPECT_EQ(volume_level_scale(job, 1).stack, job.document.pyramid->levels[1].stack);
}

TEST(VolumeSampleGrid, WorkedExamples) {
  // At step 1 this would be 268,435,456 values, over the limit of 67,108,864. Step 2 gives 1024 ·
  // 1024 · 32 = 33,554,432.
  const SampleGridPlan big = preview_sample_grid({2048, 2048, 64}, 1);
  EXPECT_EQ(big.step, 2.0);
  EXPECT_EQ(big.grid, (std::array<std::uint64_t, 3>{1024, 1024, 32}));

  // Step 1 would need 314,572,800 values; it grows by factors of 1.1 until X·Y·Z·3 fits.
  const SampleGridPlan three = preview_sample_grid({1024, 1024, 100}, 3);
  EXPECT_GT(three.step, 1.0);
  const std::uint64_t values = three.grid[0] * three.grid[1] * three.grid[2] * 3;
  EXPECT_LE(values, 67'108'864u);
  // Undoes the last growth. Five growths give a step of 1.61 and 635 · 635 · 62 · 3 = 74,999,850
  // values, still too many; the sixth gives 1.77 and 578 · 578 · 56 · 3 = 56,126,112.
  const double smaller = three.step / 1.1;
  const auto axis = [&](double step, std::uint64_t d) { return std::uint64_t(std::floor(double(d) / step)); };
  EXPECT_GT(axis(smaller, 1024) * axis(smaller, 1024) * axis(smaller, 100) * 3, 67'108'864u)
      << "the step before was not enough";
  EXPECT_EQ(three.grid[0], axis(three.step, 1024));
  EXPECT_EQ(three.grid[2], axis(three.step, 100));

  EXPECT_EQ(preview_sample_grid({64, 48, 2}, 1).grid, (std::array<std::uint64_t, 3>{64, 48, 2}));
  // The long axis is cut to 1024 samples, a step of about 97.6. Dividing 1 by that floors to 0,
  // which would leave an empty grid without the lower bound.
  EXPECT_EQ(preview_sample_grid({100000, 1, 1}, 1).grid, (std::array<std::uint64_t, 3>{1024, 1, 1}))
      << "an axis never drops below one sample";
}

TEST(VolumeSampleGrid, SpacingFromCalibration) {
  EXPECT_EQ(sampled_grid_spacing({2048, 100, 64}, {1024, 100, 32}, std::nullopt),
            (std::array<float, 3>{2.0f, 1.0f, 2.0f}));
  // Spacing is the pixel size times dimension ÷ grid: 0.25 · 2, 0.5 · 1 and 3.0 · 2. The result is
  // the distance between samples, not between source voxels.
  EXPECT_EQ(sampled_grid_spacing({2048, 100, 64}, {1024, 100, 32}, Calibration{"µm", 0.25, 0.5, 3.0}),
            (std::array<float, 3>{0.5f, 0.5f, 6.0f}));
  // A pixel width of 0 (and a NaN z spacing) fall back to dimension ÷ grid.
  EXPECT_EQ(sampled_grid_spacing({300, 100, 64}, {100, 100, 32}, Calibration{"µm", 0.0, 0.5, std::nan("")}),
            (std::array<float, 3>{3.0f, 0.5f, 2.0f}));
}

TEST(VolumeChannels, VisibleChannelsFollowCompositeAndActiveFlags) {
  ij::core::ImageDocument document = testing::blob_document(4, 4, 2, 3);
  // The current channel has no effect while the document is composite; it matters only once
  // composite is turned off below.
  document.c = 2;
  EXPECT_EQ(visible_channel_indices(document), (std::vector<std::uint64_t>{0, 1, 2}));
  document.displays[1].active = false;
  EXPECT_EQ(visible_channel_indices(document), (std::vector<std::uint64_t>{0, 2}));
  document.composite = false;
  EXPECT_EQ(visible_channel_indices(document), std::vector<std::uint64_t>{2});
  document.composite = true;
  // With each channel off the list is empty. There is no fallback to the current channel, so
  // callers must handle having nothing to draw.
  for (auto& d : document.displays) d.active = false;
  EXPECT_TRUE(visible_channel_indices(document).empty());
}

TEST(VolumeChannels, RgbChannelBecomesRedGreenBlueWithOneWindow) {
  SampledVolume sampled;
  sampled.channels = {0};
  sampled.rgb = true;
  sampled.grid = {2, 1, 1};
  sampled.spacing = {1.0f, 2.0f, 3.0f};
  // One array for each colour part, filled with 1, 2 and 3, so the order of the parts can be
  // recognised in the output.
  for (float v : {1.0f, 2.0f, 3.0f})
    sampled.samples.arrays.push_back(
        std::make_shared<const ij::core::Samples<float>>(ij::core::Samples<float>{v, v}));
  std::vector<ij::core::ChannelDisplay> displays(1);
  displays[0].min = 10;
  displays[0].max = 200;
  const zuzora::VolumeInput input = volume_channels_for_render(sampled, displays);
  ASSERT_EQ(input.channels.size(), 3u);
  EXPECT_EQ(input.x, 2u);
  EXPECT_EQ(input.spacing, (std::array<float, 3>{1.0f, 2.0f, 3.0f}));
  const std::array<std::array<int, 3>, 3> top{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(input.channels[k].window_min, 10.0f);
    EXPECT_EQ(input.channels[k].window_max, 200.0f);
    EXPECT_EQ(input.channels[k].samples[0], float(k + 1));
    // The table holds 256 entries of three bytes, so 765 = 255 · 3 is where the brightest entry
    // starts. It must be the pure colour of that channel.
    for (int part = 0; part < 3; ++part) EXPECT_EQ(input.channels[k].lut[765 + part], top[k][part]) << k;
  }
}

TEST(VolumeRenderKey, ComparisonsSeparateCameraFromSource) {
  VolumeRenderParams a;
  a.displays = testing::gray_displays(2);
  a.identity = 4;
  VolumeRenderParams b = a;
  // Everything changed up to the first comparison belongs to the camera, the interactive flag
  // included. Such a change asks for a new picture but not for new samples.
  b.yaw = 1.0f;
  b.orientation = {0.1f, 0.2f, 0.3f, 0.9f};
  b.pan = {0.5f, 0.0f};
  b.zoom = 3.0f;
  b.interactive = true;
  EXPECT_FALSE(same_params(a, b));
  EXPECT_TRUE(same_scene_except_camera(a, b));
  EXPECT_TRUE(same_volume_source(a, b));
  b.displays[1].max = 100;  // a display range: same source, other scene
  EXPECT_FALSE(same_scene_except_camera(a, b));
  EXPECT_TRUE(same_volume_source(a, b));
  // Active flags decide which channels are sampled, so unlike a display range this change calls
  // for sampling again.
  b.displays[1].active = false;
  EXPECT_FALSE(same_volume_source(a, b));
  // Having no earlier parameters counts as a different source, so a first request is treated as
  // new.
  EXPECT_FALSE(same_volume_source(std::nullopt, a));
  VolumeRenderParams nan = a;
  nan.displays[0].min = std::nan("");
  EXPECT_TRUE(same_params(nan, nan)) << "two NaN bounds are equal, so a NaN range does not post every tick";
}

TEST(VolumeTrace, LineFormat) {
  EXPECT_EQ(volume_trace_line("GPU upload", 12.345), "3D preparation · GPU upload: 12.3 ms");
}

TEST(VolumeSampling, SamplesTheVisibleChannelsAtTheSourceGrid) {
  VolumeJob job = job_of(testing::blob_document(12, 10, 6, 2));
  // With channel 0 off, the only array returned must be channel 1, which is why the expected
  // values below are taken from channel 1.
  job.document.displays[0].active = false;
  const auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto sampled = sample_scene_volume({job.document.stack, std::nullopt}, job, generation, false);
  ASSERT_TRUE(sampled) << sampled.error();
  EXPECT_EQ(sampled->channels, std::vector<std::uint64_t>{1});
  EXPECT_EQ(sampled->grid, (std::array<std::uint64_t, 3>{12, 10, 6}));
  ASSERT_EQ(sampled->samples.arrays.size(), 1u);
  const std::vector<float> expected = testing::blob_samples(12, 10, 6, 1);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), sampled->samples.arrays[0]->begin()));
  // The result holds a weak reference to the stack it was sampled from, so keeping the samples
  // does not keep the source alive.
  EXPECT_EQ(sampled->level_stack.lock(), job.document.stack);

  generation->store(1);  // a newer request: the sampling is cancelled
  auto cancelled = sample_scene_volume({job.document.stack, std::nullopt}, job, generation, false);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Cancelled");
}

}  // namespace
}  // namespace app
