// FFmpeg is not part of the program's start: no FFmpeg library is mapped until the first movie is opened,
// and then all four are, and a movie is written through them. Its own test program, so that nothing else in
// the process has opened a movie first.
#include "app/movie/ffmpeg_library.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/movie/mp4_writer.hpp"

namespace app {
namespace {

// The FFmpeg libraries mapped into this process, by file name stem.
std::vector<std::string> mapped_ffmpeg_libraries() {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  for (const char* stem : {"libavutil.so", "libswscale.so", "libavcodec.so", "libavformat.so"}) {
    maps.clear();
    maps.seekg(0);
    while (std::getline(maps, line))
      if (line.find(std::string("/") + stem) != std::string::npos) {
        found.emplace_back(stem);
        break;
      }
  }
  return found;
}

TEST(FfmpegLibrary, IsLoadedWithTheFirstMovieOnly) {
  EXPECT_EQ(mapped_ffmpeg_libraries(), std::vector<std::string>{});
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv-ffmpeg-library-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "one.mp4").string();
  auto encoder = movie_encoder_open(path, 64, 48, 10, 500000, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(encoder) << encoder.error();
  EXPECT_EQ(mapped_ffmpeg_libraries(),
            (std::vector<std::string>{"libavutil.so", "libswscale.so", "libavcodec.so", "libavformat.so"}));
  const std::vector<std::uint8_t> frame(std::size_t{64} * 48 * 4, 128);
  for (int k = 0; k < 3; ++k) ASSERT_TRUE((*encoder)->append_frame(frame));
  ASSERT_TRUE((*encoder)->finish());
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  // The load happens once; later calls report the same outcome.
  EXPECT_TRUE(load_ffmpeg());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace app
