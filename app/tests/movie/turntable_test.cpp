/*
 * Checks the frames of a turntable movie, first on their own and then against the interactive 3-D
 * view. A source is created from a captured scene, a movie request and the number of frames in a
 * full turn, and then renders frames by number. Both steps take a cancel flag and return either a
 * value or an error text. The last test drives the view's render worker with the same scene and a
 * camera turned by hand, and compares the pixels.
 */
#include "app/movie/turntable.hpp"

#include <gtest/gtest.h>

#include "app/tests/movie/movie_scenes.hpp"
#include "app/tests/movie/movie_stacks.hpp"
#include "app/volume/worker.hpp"

namespace app {
namespace {

// Passed wherever cancelling is not under test; no test sets it.
std::atomic<bool> turntable_not_cancelled{false};

// With active false the scene has no visible channel, which the black frame test relies on.
CapturedVolumeScene cube_scene(bool active) {
  ij::core::ImageDocument document = testing::document_of(testing::ramp_stack(8, 8, 4));
  document.displays[0].active = active;
  document.composite = true;
  return testing::captured_scene(std::move(document));
}

// Both ends of the range count: turn(0, 3) asks for four frames.
MovieRequest turn(std::uint64_t first, std::uint64_t last, std::uint32_t width = 32,
                  std::uint32_t height = 24) {
  return MovieRequest{first, last, width, height, 15, 8'000'000, MovieAxis::XY, MovieMode::Turntable};
}

TEST(TurntableFrames, RendersTheVolumeOnItsOwnRendererAndTurnsIt) {
  // Four frames make the full turn, so each step is 90 degrees.
  auto source = TurntableFramesSource::create(cube_scene(true), turn(0, 3), 4, turntable_not_cancelled);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->frame_count(), 4u);
  // A slow frame on a busy device must not end the export: frames get the writer's wait, not the view's.
  EXPECT_EQ(source->frame_deadline(), std::chrono::nanoseconds(movie_frame_deadline));
  // The line above only ties the deadline to the constant; this one also fails if the constant
  // itself is cut to a minute or less.
  EXPECT_GT(source->frame_deadline(), std::chrono::nanoseconds(std::chrono::seconds(60)));
  auto first = source->render_frame(0, turntable_not_cancelled);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 32u * 24 * 4);
  std::uint64_t lit = 0;
  // Counts the pixels with some red, so an opaque black picture gives 0 in spite of its alpha.
  for (std::size_t i = 0; i < first->size(); i += 4) lit += (*first)[i] > 0;
  EXPECT_GT(lit, 0u);
  // A quarter turn shows the volume from its side: another picture.
  auto quarter = source->render_frame(1, turntable_not_cancelled);
  ASSERT_TRUE(quarter) << quarter.error();
  EXPECT_NE(*first, *quarter);
  // The frames run from 0 to 3, so 4 is the first number past the end.
  EXPECT_EQ(source->render_frame(4, turntable_not_cancelled).error(), "Invalid turntable frame");
  // Frame 0 rendered before, so the error can only come from this flag.
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(source->render_frame(0, cancelled).error(), "Movie export cancelled");
}

TEST(TurntableFrames, AViewWithoutChannelsGivesOpaqueBlackAndACancelStopsSampling) {
  auto source = TurntableFramesSource::create(cube_scene(false), turn(1, 2), 4, turntable_not_cancelled);
  ASSERT_TRUE(source) << source.error();
  auto frame = source->render_frame(1, turntable_not_cancelled);
  ASSERT_TRUE(frame);
  std::vector<std::uint8_t> black(32 * 24 * 4, 0);
  // Only the alpha byte of each pixel is raised; a frame without channels must still be opaque.
  for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  EXPECT_EQ(*frame, black);
  std::atomic<bool> cancelled{true};
  // The channel is visible here, so there is a volume to sample. The expected text differs from
  // the one render_frame gives on a cancel.
  auto stopped = TurntableFramesSource::create(cube_scene(true), turn(0, 3), 4, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Cancelled");
}

// Each turntable frame is, byte for byte, the frame the 3-D view's own worker renders for the same tab at
// the camera turned to that frame's angle: the same pyramid level, visible channels, styles and mode.
TEST(TurntableFrames, EachFrameIsTheThreeDViewsRenderAtItsAngle) {
  zuzora::testing::limit_cpu_device_threads();
  struct Case {
    const char* name;
    CapturedVolumeScene scene;
    std::uint64_t level;  // the level the view settles on
  };
  zuzora::Camera tilted;
  // Tilt, zoom and pan all differ from the other cases' camera, so a field that one path ignored
  // would show in the pixels.
  tilted.orientation = std::array<float, 4>{0.2f, 0.1f, 0.0f, 0.97f};
  tilted.zoom = 1.4f;
  tilted.pan = {0.1f, -0.05f};
  ij::core::ImageDocument two = testing::blob_document(20, 16, 12, 2);
  two.displays[0].active = false;  // only the second channel shows
  two.displays[1].lut = *ij::core::Lut::by_name("Green");
  two.displays[1].max = 2500;
  ij::core::ImageDocument chosen = testing::pyramid_document(
      {testing::blob_stack(32, 32, 16), testing::blob_stack(16, 16, 8), testing::blob_stack(8, 8, 4)});
  // Level 0 is only 32 × 32 × 16, a size the automatic case below accepts, so level 1 comes from
  // this choice and not from a size limit.
  chosen.level = 1;
  // Level 0 is wider than the view samples, so it settles on level 1; level 0 cannot even be read.
  ij::core::ImageDocument wide =
      testing::pyramid_document({testing::unread_stack(1040, 1040, 520), testing::blob_stack(32, 32, 16),
                                 testing::blob_stack(16, 16, 8)});
  std::vector<Case> cases;
  cases.push_back({"one channel, MIP, tilted and zoomed",
                   testing::captured_scene(testing::blob_document(24, 20, 16), view_mode_mip, tilted), 0});
  cases.push_back(
      {"second channel of two, surface", testing::captured_scene(std::move(two), view_mode_surface), 0});
  cases.push_back(
      {"the tab's chosen level", testing::captured_scene(std::move(chosen), view_mode_mip, {}, false), 1});
  cases.push_back({"the view's automatic level", testing::captured_scene(std::move(wide)), 1});

  constexpr std::uint64_t turn_frames = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = TurntableFramesSource::create(c.scene, turn(0, turn_frames - 1, 32, 24), turn_frames,
                                                turntable_not_cancelled);
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(source->level(), c.level);
    // Declared before the worker, so it is destroyed after it; the worker's callback holds a
    // reference to it.
    std::vector<VolumeRenderResult> results;
    VolumeRenderWorker worker(
        std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<SharedGpuSlot>(),
        [&results](VolumeRenderResult r) {
          results.push_back(std::move(r));
          return true;
        },
        false);
    std::vector<std::uint8_t> previous;
    // With 8 frames to the turn, frame 3 stands at 3 / 8 of it, 135 degrees. Frame 0 covers the
    // unturned camera.
    for (const std::uint64_t k : {0u, 3u}) {
      auto frame = source->render_frame(k, turntable_not_cancelled);
      ASSERT_TRUE(frame) << frame.error();
      // The angle is worked out here and not taken from the source, so a wrong step there shows as
      // a difference.
      const zuzora::Camera camera = c.scene.camera.rotated(static_cast<float>(k) * 6.2831855f / turn_frames);
      // The job starts from the captured view; size, mode and camera are then set to what the
      // movie frame uses.
      VolumeJob job = c.scene.view;
      job.params.width = 32;
      job.params.height = 24;
      job.params.mode = c.scene.render_mode;
      // rotated() must leave an orientation set, also for the cases with a default camera, because
      // it is dereferenced here.
      job.params.orientation = *camera.orientation;
      job.params.yaw = camera.yaw;
      job.params.pitch = camera.pitch;
      job.params.zoom = camera.zoom;
      job.params.pan = camera.pan;
      // Otherwise back() could return the picture of the previous angle.
      results.clear();
      worker.run(job);
      ASSERT_FALSE(results.empty());
      // The worker may deliver more than one result for a job; the last one is compared.
      const VolumeRenderResult& settled = results.back();
      EXPECT_EQ(settled.level, c.level);
      const QImage* image = std::get_if<QImage>(&settled.frame);
      ASSERT_NE(image, nullptr);
      ASSERT_EQ(image->width(), 32);
      ASSERT_EQ(image->height(), 24);
      // Rows without padding let the image's 3072 bytes be compared with the packed frame in one
      // run.
      ASSERT_EQ(image->bytesPerLine(), 32 * 4);
      EXPECT_EQ(testing::worst_difference(image->constBits(), *frame), 0) << "frame " << k;
      // For frame 0 previous is still empty and the check passes at once; for frame 3 it compares
      // two angles, so a camera that never turned fails.
      EXPECT_NE(*frame, previous) << "frame " << k << " turned";
      previous = std::move(*frame);
    }
  }
}

}  // namespace
}  // namespace app
