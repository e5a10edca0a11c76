#include "app/movie/turntable.hpp"

#include <gtest/gtest.h>

#include "app/tests/movie/movie_stacks.hpp"

namespace app {
namespace {

std::atomic<bool> turntable_not_cancelled{false};

CapturedVolumeScene cube_scene(bool active) {
  CapturedVolumeScene scene;
  scene.stack = testing::ramp_stack(8, 8, 4);
  scene.displays = {ij::core::ChannelDisplay{ij::core::Lut::grays(), 0.0, 255.0, active}};
  scene.composite = true;
  scene.render_mode = 4;
  scene.camera.orientation = std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f};
  return scene;
}

MovieRequest turn(std::uint64_t first, std::uint64_t last) {
  return MovieRequest{first, last, 32, 24, 15, 8'000'000, MovieAxis::XY, MovieMode::Turntable};
}

TEST(TurntableFrames, RendersTheVolumeOnItsOwnRendererAndTurnsIt) {
  auto source = TurntableFramesSource::create(cube_scene(true), turn(0, 3), 4, turntable_not_cancelled);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->frame_count(), 4u);
  auto first = source->render_frame(0, turntable_not_cancelled);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 32u * 24 * 4);
  std::uint64_t lit = 0;
  for (std::size_t i = 0; i < first->size(); i += 4) lit += (*first)[i] > 0;
  EXPECT_GT(lit, 0u);
  // A quarter turn shows the volume from its side: another picture.
  auto quarter = source->render_frame(1, turntable_not_cancelled);
  ASSERT_TRUE(quarter) << quarter.error();
  EXPECT_NE(*first, *quarter);
  EXPECT_EQ(source->render_frame(4, turntable_not_cancelled).error(), "Invalid turntable frame");
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(source->render_frame(0, cancelled).error(), "Movie export cancelled");
}

TEST(TurntableFrames, AViewWithoutChannelsGivesOpaqueBlackAndACancelStopsSampling) {
  auto source = TurntableFramesSource::create(cube_scene(false), turn(1, 2), 4, turntable_not_cancelled);
  ASSERT_TRUE(source) << source.error();
  auto frame = source->render_frame(1, turntable_not_cancelled);
  ASSERT_TRUE(frame);
  std::vector<std::uint8_t> black(32 * 24 * 4, 0);
  for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  EXPECT_EQ(*frame, black);
  std::atomic<bool> cancelled{true};
  auto stopped = TurntableFramesSource::create(cube_scene(true), turn(0, 3), 4, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Cancelled");
}

TEST(TurntableFrames, TheSampleGridKeepsTheSamplerBudget) {
  auto small = testing::unread_8bit_stack(100, 50, 10);
  const ij::core::VolumeGrid g = turntable_sample_grid(*small, 4);
  EXPECT_EQ(g.x, 100u);
  EXPECT_EQ(g.y, 50u);
  EXPECT_EQ(g.z, 10u);
  auto big = testing::unread_8bit_stack(4096, 4096, 64);
  const ij::core::VolumeGrid b = turntable_sample_grid(*big, 4);
  EXPECT_LE(b.x * b.y * b.z * 4, ij::core::max_volume_sample_bytes);
  EXPECT_GT(b.x * b.y * b.z * 4, ij::core::max_volume_sample_bytes / 2);
}

}  // namespace
}  // namespace app
