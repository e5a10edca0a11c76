// Encoding a 300-frame 1280 × 720 movie from a stack: the original-frames source (region reads, LUT) and
// the MP4 writer (BGRA copy, colour conversion, H.264 at 8 Mbit/s), as the export job runs them. The peer
// (bench/peers/movie_encode.py) feeds the same frames to the `ffmpeg` tool with the same settings.
// Slice k of the stack: pixel (x, y) is (x + y + 3k) mod 256, computed when the plane is read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/movie/frame_sources.hpp"
#include "app/movie/mp4_writer.hpp"

namespace {

constexpr std::uint64_t movie_bench_w = 1280, movie_bench_h = 720, movie_bench_frames = 300;

class GradientSlice final : public ij::core::PlaneProvider {
 public:
  explicit GradientSlice(std::uint64_t k) : k_(k) {}
  std::expected<ij::core::SharedPlane, std::string> load() const override {
    ij::core::Samples<std::uint8_t> v(movie_bench_w * movie_bench_h);
    for (std::uint64_t y = 0; y < movie_bench_h; ++y)
      for (std::uint64_t x = 0; x < movie_bench_w; ++x)
        v[y * movie_bench_w + x] = std::uint8_t((x + y + 3 * k_) % 256);
    return std::move(
               *ij::core::PlaneBuffer::from_samples<std::uint8_t>(movie_bench_w, movie_bench_h, std::move(v)))
        .share();
  }
  std::string describe() const override { return "gradient"; }
  bool cacheable() const override { return false; }

 private:
  std::uint64_t k_;
};

void BM_MovieEncode(benchmark::State& state) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t k = 0; k < movie_bench_frames; ++k)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<GradientSlice>(k)));
  app::MovieSourceCapture capture;
  capture.stack = *ij::core::Hyperstack::create(
      std::move(slots), {movie_bench_w, movie_bench_h, 1, movie_bench_frames, 1}, ij::core::PixelType::U8);
  capture.displays = {ij::core::ChannelDisplay{ij::core::Lut::grays(), 0.0, 255.0, true}};
  const app::MovieRequest request{
      0, movie_bench_frames - 1, 1280, 720, 15, 8'000'000, app::MovieAxis::XY, app::MovieMode::ThroughPlanes};
  const std::string path =
      (std::filesystem::path(std::getenv("QV_BENCH_DIR") ? std::getenv("QV_BENCH_DIR") : "/tmp") /
       "qv-bench-movie.mp4")
          .string();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  for (auto _ : state) {
    app::OriginalFramesSource source(capture, request, movie_bench_frames);
    auto encoder = app::movie_encoder_open(path, 1280, 720, 15, 8'000'000, cancel);
    if (!encoder) {
      state.SkipWithError(encoder.error().c_str());
      return;
    }
    for (std::uint64_t i = 0; i < movie_bench_frames; ++i) {
      auto frame = source.render_frame(i, *cancel);
      if (!frame || !(*encoder)->append_frame(*frame)) {
        state.SkipWithError("frame failed");
        return;
      }
    }
    if (!(*encoder)->finish()) state.SkipWithError("finish failed");
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_MovieEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
