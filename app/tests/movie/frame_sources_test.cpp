/*
 * Checks how movie frames are sampled from a stack, validated and turned into RGBA bytes. Most
 * stacks here have pixel values computed from their coordinates, so an expected byte shows which
 * column, row, slice, frame and channel was read. A capture holds the stack with its displays and
 * crosshair, a request holds the range, size, axis and mode, and a frame source combines the two
 * and renders by index. Validation is tested apart from rendering, and the render tests build
 * their sources directly without calling it.
 */
#include "app/movie/frame_sources.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "app/tests/movie/movie_stacks.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using ij::core::PixelType;

// Shared by the renders that should run to the end; no test sets it, and the cancellation case
// uses a flag of its own.
std::atomic<bool> not_cancelled{false};

// A W × H stack of C channels, Z slices and T frames of 8-bit planes; pixel (x, y) of plane (c, z, t) is
// (x + 2y + 10z + 50t + 100c) mod 256.
ij::core::SharedStack numbered_stack(std::uint64_t w, std::uint64_t h, std::uint64_t c, std::uint64_t z,
                                     std::uint64_t t) {
  std::vector<ij::core::PlaneSlot> slots;
  // Planes are pushed with the channel running fastest, then the slice, then the frame. With 2
  // channels and 3 slices, plane (c 1, z 2, t 0) is slot 2 × 2 + 1 = 5.
  for (std::uint64_t ti = 0; ti < t; ++ti)
    for (std::uint64_t zi = 0; zi < z; ++zi)
      for (std::uint64_t ci = 0; ci < c; ++ci) {
        std::vector<std::uint8_t> v;
        // Rows are the outer loop, so the samples land in row-major order.
        for (std::uint64_t y = 0; y < h; ++y)
          for (std::uint64_t x = 0; x < w; ++x)
            v.push_back(std::uint8_t((x + 2 * y + 10 * zi + 50 * ti + 100 * ci) % 256));
        slots.push_back(
            ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(w, h, v)));
      }
  return *ij::core::Hyperstack::create(std::move(slots), {w, h, c, z, t}, PixelType::U8);
}

// Captures the whole stack with one active grey display per channel. The range 0 to 255 maps an
// 8-bit value to itself, so tests can compare output bytes with pixel values directly.
MovieSourceCapture gray_capture(ij::core::SharedStack stack) {
  MovieSourceCapture capture;
  capture.displays.assign(stack->channels(),
                          ij::core::ChannelDisplay{ij::core::Lut::grays(), 0.0, 255.0, true});
  // The crosshair starts at the centre; it picks the fixed row or column when the movie's axis is
  // not XY.
  capture.x = stack->width() / 2;
  capture.y = stack->height() / 2;
  // Moved last, because the lines above still read the channel count and size from `stack`.
  capture.stack = std::move(stack);
  return capture;
}

// `first` and `last` count from 0 and both belong to the movie, unlike the dialog and the error
// texts, which count from 1.
MovieRequest request_of(std::uint64_t first, std::uint64_t last, std::uint32_t w, std::uint32_t h,
                        MovieMode mode = MovieMode::ThroughPlanes, MovieAxis axis = MovieAxis::XY) {
  return MovieRequest{first, last, w, h, 15, 8'000'000, axis, mode};
}

TEST(MovieFrameSources, NearestPositionsAndTileRuns) {
  // Each output pixel samples the source under its centre, floor((i + 0.5) × 10 / 4): 1.25, 3.75,
  // 6.25 and 8.75 give 1, 3, 6 and 8.
  EXPECT_EQ(nearest_sample_positions(10, 4), (std::vector<std::uint64_t>{1, 3, 6, 8}));
  // Enlarging repeats pixels by the same rule: (i + 0.5) × 3 / 6 runs 0.25, 0.75, 1.25 and so on.
  EXPECT_EQ(nearest_sample_positions(3, 6), (std::vector<std::uint64_t>{0, 0, 1, 1, 2, 2}));
  std::vector<std::uint64_t> positions(513);
  std::iota(positions.begin(), positions.end(), 0);
  // Runs are half-open index ranges into `positions`. Tiles are 512 pixels wide, so position 512
  // begins a second run.
  EXPECT_EQ(group_tile_runs(positions), (std::vector<TileRun>{{0, 512}, {512, 513}}));
  // Shrinking 2000 pixels to 4 still splits at every tile the positions touch.
  EXPECT_EQ(nearest_sample_positions(2000, 4), (std::vector<std::uint64_t>{250, 750, 1250, 1750}));
  const auto shrunk = nearest_sample_positions(2000, 4);
  // The positions fall into tiles 0, 1, 2 and 3, so each gets its own run; the run bounds are
  // indices 0 to 4, not source pixels.
  EXPECT_EQ(group_tile_runs(shrunk), (std::vector<TileRun>{{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
}

TEST(MovieFrameSources, RequestRulesInOrder) {
  struct Case {
    MovieRequest request;
    std::uint64_t available;
    std::string expected;
  };
  // Each request is built to break one rule. Frames 0 to 100,000 are 100,001 frames but lie within
  // the 200,000 available, so the length limit answers and not the range check. 2048 × 2000 has
  // even sides within 4096 yet makes 4,096,000 pixels.
  const Case cases[] = {
      {request_of(5, 4, 64, 48), 10, "Choose a frame range between 1 and 10"},
      {request_of(0, 10, 64, 48), 10, "Choose a frame range between 1 and 10"},
      {request_of(0, 100'000, 64, 48), 200'000, "A movie can contain at most 100000 frames"},
      {request_of(0, 1, 641, 480), 2,
       "Choose even output dimensions up to 4096, with at most 4 million pixels"},
      {request_of(0, 1, 0, 480), 2,
       "Choose even output dimensions up to 4096, with at most 4 million pixels"},
      {request_of(0, 1, 4098, 2), 2,
       "Choose even output dimensions up to 4096, with at most 4 million pixels"},
      {request_of(0, 1, 2048, 2000), 2,
       "Choose even output dimensions up to 4096, with at most 4 million pixels"},
      {MovieRequest{0, 1, 64, 48, 121, 1, MovieAxis::XY, MovieMode::ThroughPlanes}, 2,
       "Choose 1–120 frames per second"},
      {MovieRequest{0, 1, 64, 48, 0, 1, MovieAxis::XY, MovieMode::ThroughPlanes}, 2,
       "Choose 1–120 frames per second"},
  };
  for (const Case& c : cases) {
    auto result = validate_movie_request(c.request, c.available);
    ASSERT_FALSE(result) << c.expected;
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_EQ(validate_movie_request(request_of(3, 3, 2, 2), 4), 1u);
  // Both limits are inclusive: exactly 100,000 frames of exactly 4,000,000 pixels pass, and the
  // result is the number of frames.
  EXPECT_EQ(validate_movie_request(request_of(0, 99'999, 2000, 2000), 100'000), 100'000u);
}

TEST(MovieFrameSources, OriginalRequestChecksCaptureAndTiles) {
  auto capture = gray_capture(numbered_stack(8, 6, 1, 3, 2));
  // The frames available depend on mode and axis. This stack offers 3 slices through XY planes, 2
  // time frames, and 6 rows when XZ planes are walked.
  EXPECT_EQ(validate_original_movie_request(capture, request_of(0, 2, 8, 6)), 3u);
  EXPECT_EQ(validate_original_movie_request(capture, request_of(5, 4, 8, 6)).error(),
            "Choose a frame range between 1 and 3");
  EXPECT_EQ(validate_original_movie_request(capture, request_of(0, 1, 8, 6, MovieMode::ThroughTime)), 2u);
  EXPECT_EQ(validate_original_movie_request(capture,
                                            request_of(0, 5, 8, 6, MovieMode::ThroughPlanes, MovieAxis::XZ)),
            6u);
  EXPECT_EQ(validate_original_movie_request(capture, request_of(0, 0, 8, 6, MovieMode::Turntable)).error(),
            "Choose a captured 3D scene for a turntable movie");
  auto bad = capture;
  // The stack has one channel, so the capture now has fewer displays than channels.
  bad.displays.pop_back();
  EXPECT_EQ(validate_original_movie_request(bad, request_of(0, 0, 8, 6)).error(),
            "The captured image coordinates or channel display are invalid");
  // Starts again from the good capture, so that only the row is wrong in the next check.
  bad = capture;
  bad.y = 6;  // the fixed plane of an XZ movie lies outside the image
  EXPECT_EQ(
      validate_original_movie_request(bad, request_of(0, 0, 8, 6, MovieMode::ThroughTime, MovieAxis::XZ))
          .error(),
      "The captured image coordinates or channel display are invalid");
}

TEST(MovieFrameSources, ThroughPlanesSamplesNearestPixelsThroughTheLut) {
  auto capture = gray_capture(numbered_stack(8, 6, 1, 3, 1));
  // The request covers slices 1 and 2 of three, and the last argument is that frame count. Indices
  // passed to render_frame are relative to the first requested slice.
  OriginalFramesSource source(capture, request_of(1, 2, 4, 2), 2);
  ASSERT_EQ(source.frame_count(), 2u);
  auto frame = source.render_frame(1, not_cancelled);  // slice 2
  ASSERT_TRUE(frame) << frame.error();
  ASSERT_EQ(frame->size(), 4u * 2 * 4);
  // x positions 1, 3, 5, 7; y positions 1, 4; value x + 2y + 20.
  const std::uint8_t expected[] = {23, 25, 27, 29, 29, 31, 33, 35};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ((*frame)[4 * i], expected[i]) << i;
    EXPECT_EQ((*frame)[4 * i + 1], expected[i]);
    EXPECT_EQ((*frame)[4 * i + 3], 255);
  }
  // Only indices 0 and 1 exist: the bound is the movie's own length, not the three slices of the
  // stack.
  EXPECT_EQ(source.render_frame(2, not_cancelled).error(), "Movie frame index is out of bounds");
  std::atomic<bool> cancelled{true};
  // Index 0 is valid, so the raised flag alone ends this render.
  EXPECT_EQ(source.render_frame(0, cancelled).error(), "Movie export cancelled");
}

TEST(MovieFrameSources, ThroughTimeOfAnXzAxisWalksFramesAtTheCrosshairRow) {
  auto capture = gray_capture(numbered_stack(4, 6, 1, 2, 3));
  // Moves the crosshair off its default row 3 to the last row, which adds 2 × 5 = 10 to each
  // expected value. The largest one, 3 + 10 + 10 + 100 = 123, stays below 256, so no value wraps.
  capture.y = 5;
  OriginalFramesSource source(capture, request_of(0, 2, 4, 2, MovieMode::ThroughTime, MovieAxis::XZ), 3);
  for (std::uint64_t t = 0; t < 3; ++t) {
    auto frame = source.render_frame(t, not_cancelled);
    ASSERT_TRUE(frame) << frame.error();
    // Row r is slice r; pixel x + 2·5 + 10r + 50t.
    for (std::uint64_t r = 0; r < 2; ++r)
      for (std::uint64_t x = 0; x < 4; ++x)
        EXPECT_EQ((*frame)[(r * 4 + x) * 4], x + 10 + 10 * r + 50 * t) << t << " " << r << " " << x;
  }
}

TEST(MovieFrameSources, CompositeAddsActiveChannelsAndTintsTheCurrentOne) {
  auto capture = gray_capture(numbered_stack(2, 2, 2, 1, 1));
  capture.composite = true;
  capture.displays[0].lut = ij::core::Lut::for_channel(0);  // red
  capture.displays[1].lut = ij::core::Lut::for_channel(1);  // green
  OriginalFramesSource both(capture, request_of(0, 0, 2, 2), 1);
  auto frame = both.render_frame(0, not_cancelled);
  ASSERT_TRUE(frame) << frame.error();
  // Pixel (1, 0): channel 0 value 1 in red, channel 1 value 101 in green.
  EXPECT_EQ((*frame)[4 + 0], 1);
  EXPECT_EQ((*frame)[4 + 1], 101);
  EXPECT_EQ((*frame)[4 + 2], 0);
  EXPECT_EQ((*frame)[4 + 3], 255);

  // With both channels inactive nothing is added, and the frame must come out as opaque black
  // rather than fail.
  capture.displays[0].active = false;
  capture.displays[1].active = false;
  OriginalFramesSource none(capture, request_of(0, 0, 2, 2), 1);
  frame = none.render_frame(0, not_cancelled);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (std::vector<std::uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));

  // With the tint on channel 0 (inactive, sampled for the tint alone): values 0..1 of pixels (0,0), (1,0).
  capture.tint = true;
  // The tint range includes both ends, so values 0 and 1 are both coloured.
  capture.lower = 0;
  capture.upper = 1;
  OriginalFramesSource tinted(capture, request_of(0, 0, 2, 2), 1);
  frame = tinted.render_frame(0, not_cancelled);
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::vector<std::uint8_t>(frame->begin(), frame->begin() + 8),
            (std::vector<std::uint8_t>{102, 0, 0, 255, 102, 0, 0, 255}));
  // Byte 8 is the red of pixel (0, 1), whose value 0 + 2 × 1 = 2 lies above the upper bound and
  // stays black.
  EXPECT_EQ((*frame)[8], 0);
}

TEST(MovieFrameSources, TooManySourceTilesAreRefusedBeforeAnyRead) {
  // 130 × 130 output positions over 66,000 × 66,000 pixels fall into 129 tiles per axis: 16,641 reads.
  auto capture = gray_capture(testing::eight_bit_region_stack(66'000, 66'000));
  EXPECT_EQ(validate_original_movie_request(capture, request_of(0, 0, 130, 130)).error(),
            "This movie spans too many source tiles; choose a smaller output or dataset");
  // At 126 positions per axis the samples lie about 524 pixels apart, so each has its own tile:
  // 126 × 126 = 15,876 reads, which is still accepted.
  EXPECT_EQ(validate_original_movie_request(capture, request_of(0, 0, 126, 126)), 1u);
}

TEST(MovieFrameSources, ARegionOfAnotherPixelTypeFailsTheFrame) {
  auto capture = gray_capture(testing::eight_bit_region_stack(4, 4));
  // The stack is declared 16-bit while its region reads return 8-bit planes. Building the source
  // raises nothing; the mismatch appears when a frame is rendered.
  OriginalFramesSource source(capture, request_of(0, 0, 4, 4), 1);
  // The stack refuses the region itself; its text ends the frame.
  EXPECT_EQ(source.render_frame(0, not_cancelled).error(),
            "plane 0 is 4×4 8-bit, expected 4×4 16-bit (all planes in a stack must match)");
}

}  // namespace
}  // namespace app
