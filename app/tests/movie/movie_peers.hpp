#pragma once
// Test helper: reading exported movies back with the real FFmpeg tools (`ffprobe`, `ffmpeg`).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace app::testing {

/// The standard output of `command`, run by the shell; fails the test on a non-zero exit.
inline std::string run_peer(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

/// `ffprobe` of the first video stream: "key=value" lines of codec_name, pix_fmt, width, height,
/// r_frame_rate, time_base and nb_read_frames, plus the number of streams.
inline std::string probe_movie(const std::filesystem::path& movie) {
  return run_peer(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,pix_fmt,width,height,r_frame_rate,time_base,nb_read_frames "
      "-of default=noprint_wrappers=1 '" +
      movie.string() + "'");
}

/// The presentation times of every frame as integers of the stream's time base.
inline std::vector<long long> frame_pts(const std::filesystem::path& movie) {
  const std::string text = run_peer(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pts -of csv=p=0 '" + movie.string() + "'");
  std::vector<long long> pts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (!line.empty()) pts.push_back(std::stoll(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pts;
}

/// Every frame decoded by `ffmpeg` as packed RGB, 3 bytes per pixel.
inline std::vector<std::uint8_t> decode_rgb(const std::filesystem::path& movie) {
  const std::string raw =
      run_peer("ffmpeg -v error -i '" + movie.string() + "' -f rawvideo -pix_fmt rgb24 -");
  return {raw.begin(), raw.end()};
}

/// PSNR in dB of `decoded` (RGB) against the red, green and blue of `rgba`, over one frame.
inline double psnr_rgb(const std::uint8_t* decoded, const std::vector<std::uint8_t>& rgba) {
  double sum = 0;
  const std::size_t pixels = rgba.size() / 4;
  for (std::size_t i = 0; i < pixels; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      const double d = double(decoded[3 * i + k]) - double(rgba[4 * i + k]);
      sum += d * d;
    }
  const double mse = sum / double(pixels * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace app::testing
