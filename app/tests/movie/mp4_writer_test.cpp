/*
 * Runs the movie encoder from opening to the finished file and reads the result back through the
 * peers in the testing namespace. Each test that writes a movie does so in its own scratch folder
 * and passes the encoder RGBA frames of exactly width × height × 4 bytes. The calls go open,
 * append_frame, finish, and failures come back as error text. The cancel flag is shared between
 * test and encoder, so it can be raised while a movie is in progress.
 */
#include "app/movie/mp4_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/tests/movie/movie_peers.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test runs that go on at the same time out of each other's
// files.
fs::path scratch_folder(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("qv-mp4-writer-" + name + "-" + std::to_string(::getpid()));
  // A folder left behind under the same name would otherwise bring old movies into the checks.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<std::atomic<bool>> fresh_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Frame k: red along x, green along y, blue stepping with k; alpha varies and must not matter.
std::vector<std::uint8_t> gradient_frame(std::uint32_t w, std::uint32_t h, std::uint32_t k) {
  // Widening w first makes the product std::size_t arithmetic, so large frames do not wrap at 32
  // bits.
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      // w and h must be at least 2, because w - 1 and h - 1 are divisors. With w = 64, x = 1 gives
      // 4 and x = 63 gives 255.
      p[0] = std::uint8_t(x * 255 / (w - 1));
      p[1] = std::uint8_t(y * 255 / (h - 1));
      // Frame 0 has blue 0 and frame 6 has 240, so the first and last frames of the round trip
      // cannot pass for each other. Frame 7 would wrap to 24.
      p[2] = std::uint8_t((k * 40) % 256);
      p[3] = std::uint8_t(x % 3 == 0 ? 0 : 255);
    }
  return rgba;
}

TEST(Mp4Writer, PeersReadTheTrackSizeRateFramesTimesAndColours) {
  const fs::path dir = scratch_folder("roundtrip");
  const fs::path movie = dir / "movie.mp4";
  constexpr std::uint32_t w = 64, h = 48, fps = 15, frames = 7;
  auto encoder = movie_encoder_open(movie.string(), w, h, fps, 8'000'000, fresh_flag());
  ASSERT_TRUE(encoder) << encoder.error();
  // The sent frames are kept because the decoded first and last ones are compared with them.
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint32_t k = 0; k < frames; ++k) {
    sent.push_back(gradient_frame(w, h, k));
    ASSERT_TRUE((*encoder)->append_frame(sent.back()));
  }
  EXPECT_EQ((*encoder)->appended(), frames);
  // finish() has to come before reset(): an encoder dropped unfinished discards its file.
  ASSERT_TRUE((*encoder)->finish());
  encoder->reset();

  const std::string probe = testing::probe_movie(movie);
  EXPECT_EQ(probe,
            "codec_name=h264\ncodec_type=video\nwidth=64\nheight=48\npix_fmt=yuv420p\nr_frame_rate=15/1\n"
            "time_base=1/15360\nnb_read_frames=7\n");
  // Frame k at k / 15 s exactly: k × 1024 in the muxer's 1/15360 time base.
  const std::vector<long long> pts = testing::frame_pts(movie);
  ASSERT_EQ(pts.size(), frames);
  // Multiplying by fps avoids a rounding division: frame 3 has time 3072, and 3072 × 15 = 15360 ×
  // 3.
  for (std::uint32_t k = 0; k < frames; ++k) EXPECT_EQ(pts[k] * fps, 15360LL * k) << k;

  const std::vector<std::uint8_t> rgb = testing::decode_rgb(movie);
  ASSERT_EQ(rgb.size(), std::size_t{w} * h * 3 * frames);
  // H.264 with yuv420p loses some colour detail, so closeness is measured instead of equal bytes.
  EXPECT_GT(testing::psnr_rgb(rgb.data(), sent.front()), 35.0);
  // A decoded frame takes 64 × 48 × 3 = 9216 bytes, so the last of seven starts at byte 55296.
  EXPECT_GT(testing::psnr_rgb(rgb.data() + std::size_t{w} * h * 3 * (frames - 1), sent.back()), 35.0);
  fs::remove_all(dir);
}

TEST(Mp4Writer, TransparentBlackIsWrittenAsOpaqueBlack) {
  const fs::path dir = scratch_folder("black");
  const fs::path movie = dir / "black.mp4";
  auto encoder = movie_encoder_open(movie.string(), 32, 16, 30, 8'000'000, fresh_flag());
  ASSERT_TRUE(encoder) << encoder.error();
  ASSERT_TRUE((*encoder)->append_frame(std::vector<std::uint8_t>(32 * 16 * 4, 0)));
  ASSERT_TRUE((*encoder)->finish());
  const std::vector<std::uint8_t> rgb = testing::decode_rgb(movie);
  ASSERT_EQ(rgb.size(), 32u * 16 * 3);
  // The small margin allows for rounding in the colour conversion and coding.
  for (const std::uint8_t v : rgb) ASSERT_LE(v, 2);
  fs::remove_all(dir);
}

TEST(Mp4Writer, AFrameOfTheWrongSizeIsRefusedAndTheEncoderStaysUsable) {
  const fs::path dir = scratch_folder("short");
  const fs::path movie = dir / "short.mp4";
  auto encoder = movie_encoder_open(movie.string(), 1280, 720, 15, 8'000'000, fresh_flag());
  ASSERT_TRUE(encoder) << encoder.error();
  // One byte short of 1280 × 720 × 4 = 3686400.
  std::vector<std::uint8_t> frame(1280 * 720 * 4 - 1);
  auto refused = (*encoder)->append_frame(frame);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "RGBA frame has 3686399 bytes; expected 3686400");
  EXPECT_EQ((*encoder)->appended(), 0u);
  // The missing byte makes the same buffer valid, so the size alone decided the refusal.
  frame.push_back(0);
  EXPECT_TRUE((*encoder)->append_frame(frame));
  EXPECT_TRUE((*encoder)->finish());
  // One frame in the file shows that the refused one left nothing behind.
  EXPECT_EQ(testing::probe_movie(movie).find("nb_read_frames=1\n") != std::string::npos, true);
  fs::remove_all(dir);
}

// Cancelling in each of its three ways discards the partial file.
TEST(Mp4Writer, CancelFinishUnderTheFlagAndDroppingDiscardTheFile) {
  const fs::path dir = scratch_folder("cancel");
  // Way 0 calls cancel(), way 1 raises the shared flag, and way 2 matches no branch, so reset()
  // alone drops the unfinished encoder.
  for (const int way : {0, 1, 2}) {
    const fs::path movie = dir / ("m" + std::to_string(way) + ".mp4");
    auto flag = fresh_flag();
    auto encoder = movie_encoder_open(movie.string(), 16, 16, 15, 8'000'000, flag);
    ASSERT_TRUE(encoder) << encoder.error();
    ASSERT_TRUE((*encoder)->append_frame(gradient_frame(16, 16, 0)));
    ASSERT_TRUE((*encoder)->append_frame(gradient_frame(16, 16, 1)));
    // Without this check the last one would also pass if no file had ever been written.
    EXPECT_TRUE(fs::exists(movie));
    if (way == 0) {
      (*encoder)->cancel();
    } else if (way == 1) {
      // Raised after two good frames, the flag must stop both the next append and finish().
      flag->store(true);
      auto appended = (*encoder)->append_frame(gradient_frame(16, 16, 2));
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error(), "Movie export cancelled");
      auto finished = (*encoder)->finish();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error(), "Movie export cancelled");
    }
    encoder->reset();
    EXPECT_FALSE(fs::exists(movie)) << way;
  }
  fs::remove_all(dir);
}

TEST(Mp4Writer, OpeningInAMissingFolderFailsWithTheFfmpegText) {
  auto encoder = movie_encoder_open("/nonexistent-qv-folder/x.mp4", 16, 16, 15, 8'000'000, fresh_flag());
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), "could not create the movie file: No such file or directory");
}

TEST(Mp4Writer, ErrorTextsAndTheBgraCopy) {
  // A nonzero FFmpeg code supplies its own text; with code 0 the status number is shown instead.
  EXPECT_EQ(movie_encoder_error("could not start", -541478725 /* FFmpeg end of file */, 0),
            "could not start: End of file");
  EXPECT_EQ(movie_encoder_error("the writer stopped", 0, 3), "the writer stopped (status 3)");
  // Two pixels in rows of 12 bytes: the padding keeps its bytes.
  const std::vector<std::uint8_t> rgba = {1, 2, 3, 0, 10, 20, 30, 40, 5, 6, 7, 8, 50, 60, 70, 80};
  // The 0xEE filling reveals any write into the last 4 bytes of each 12-byte row.
  std::vector<std::uint8_t> bgra(24, 0xEE);
  // Source rows are packed at 8 bytes, target rows start 12 apart. Red and blue swap and alpha
  // becomes 255: 1, 2, 3, 0 turns into 3, 2, 1, 255.
  copy_rgba_to_bgra(rgba, 2, 2, bgra.data(), 12);
  EXPECT_EQ(bgra, (std::vector<std::uint8_t>{3, 2, 1, 255, 30, 20, 10, 255, 0xEE, 0xEE, 0xEE, 0xEE,
                                             7, 6, 5, 255, 70, 60, 50, 255, 0xEE, 0xEE, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace app
