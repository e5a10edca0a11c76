// The 3-D view's render worker on a 512³ 16-bit volume held in memory with two coarser levels (256³,
// 128³), at an 800 × 600 output: the time from the first request of a fresh worker (renderer built beside
// the sampling) to its coarse frame and to its fine frame, the frame rate of camera-only interactive
// requests while rotating (MIP and surface), and a 36-frame turntable movie at 1280 × 720 (sampling,
// renderer, full-quality frames and H.264 encoding). Every frame of the 512³ pyramid comes from its 256³
// level (the level choice takes no level of more than 256 MiB of samples); its surface is the shell, at the
// threshold 1999 where the peer's opacity steps to 1. The rotation is also measured on a CT-like volume:
// 512 × 512 × 120 slices of 0.7 × 0.7 × 1 mm, 32-bit after the rescale of 16-bit words (slope 1, intercept
// −1024), a dense noisy water body in air with a few small bright bones and vessels, in the window
// −160 … 239 (its surface is the skin, at −160), and again zoomed in 4 and 20 times, as after wheel steps,
// where every ray crosses the dense body (the peer's --zoom), and through wheel notches from zoom 1 to 4.2
// and back, each an interactive frame and its settled full-quality one. The device is whatever
// `create_native_renderer` picks (lavapipe on machines without a GPU), on as many threads as the process may
// use: pin the run with taskset to compare core counts. The VTK peer is bench/peers/volume_view.py.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "app/movie/mp4_writer.hpp"
#include "app/movie/turntable.hpp"
#include "app/volume/worker.hpp"
#include "bench/lavapipe_main.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/stack.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// QUELLVISTA_TRACE_VOLUME prints the worker's steps, as in the program.
bool trace() { return std::getenv("QUELLVISTA_TRACE_VOLUME") != nullptr; }

// A cheap smooth pattern: a bright shell and a gradient, so that rays see structure at every level.
ij::core::SharedStack pattern_stack(std::uint64_t n) {
  std::vector<ij::core::PlaneSlot> slots;
  const double c = static_cast<double>(n) / 2;
  for (std::uint64_t z = 0; z < n; ++z) {
    auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, n, n);
    auto& array = *plane->get_if<std::uint16_t>();
    for (std::uint64_t y = 0; y < n; ++y) {
      auto row = array.row(y);
      for (std::uint64_t x = 0; x < n; ++x) {
        const double dx = (x - c) / c, dy = (y - c) / c, dz = (z - c) / c;
        const double r = dx * dx + dy * dy + dz * dz;
        const double shell = std::abs(r - 0.5) < 0.05 ? 3000.0 : 0.0;
        row[x] = static_cast<std::uint16_t>(shell + 1000.0 * (x + y) / (2.0 * n));
      }
    }
    slots.push_back(ij::core::PlaneSlot::memory(std::move(*plane).share()));
  }
  return *ij::core::Hyperstack::create(std::move(slots), ij::core::StackDims{n, n, 1, n, 1},
                                       ij::core::PixelType::U16);
}

// The CT-like volume's Hounsfield value at a voxel: a deterministic hash gives the noise, so that the peer
// builds the same volume (bench/peers/volume_view.py, function ct_volume).
float ct_value(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  std::uint32_t h = (x * 73856093u) ^ (y * 19349663u) ^ (z * 83492791u);
  h = (h ^ (h >> 13)) * 0x5bd1e995u;
  h ^= h >> 15;
  const int noise = static_cast<int>(h % 61u) - 30;
  const double dx = (x - 255.5) / 230.0, dy = (y - 255.5) / 170.0;
  const double body = dx * dx + dy * dy;
  int hu = -1000;
  if (body < 1.0) {
    hu = body > 0.85 ? -100 : 40;  // fat under the skin, soft tissue inside
    // The spine, two vessels along z, and a few small calcifications.
    const double sx = x - 256.0, sy = y - 330.0;
    if (sx * sx + sy * sy < 18.0 * 18.0) hu = 900;
    const double ax = x - 230.0, ay = y - 260.0, bx = x - 290.0, by = y - 250.0;
    if (ax * ax + ay * ay < 8.0 * 8.0 || bx * bx + by * by < 6.0 * 6.0) hu = 320;
    const std::uint32_t cz = z % 40, cx = x % 97, cy = y % 83;
    if (cz < 3 && cx < 3 && cy < 3) hu = 1400;
  }
  // The stored word, then the rescale that makes it a 32-bit value.
  const int stored = std::clamp(hu + noise, -1024, 3071) + 1024;
  return static_cast<float>(stored * 1.0 - 1024.0);
}

ij::core::SharedStack ct_stack() {
  constexpr std::uint64_t nx = 512, ny = 512, nz = 120;
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < nz; ++z) {
    auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::F32, nx, ny);
    auto& array = *plane->get_if<float>();
    for (std::uint64_t y = 0; y < ny; ++y) {
      auto row = array.row(y);
      for (std::uint64_t x = 0; x < nx; ++x)
        row[x] = ct_value(std::uint32_t(x), std::uint32_t(y), std::uint32_t(z));
    }
    slots.push_back(ij::core::PlaneSlot::memory(std::move(*plane).share()));
  }
  return *ij::core::Hyperstack::create(std::move(slots), ij::core::StackDims{nx, ny, 1, nz, 1},
                                       ij::core::PixelType::F32);
}

const app::VolumeJob& ct_job() {
  static const app::VolumeJob job = [] {
    ij::core::ChannelDisplay display;
    display.lut = ij::core::Lut::grays();
    display.min = -160;
    display.max = 239;
    auto document = *ij::core::ImageDocument::create(ct_stack(), std::nullopt, {display});
    document.calibration = ij::core::Calibration{"mm", 0.7, 0.7, 1.0};
    app::VolumeJob j;
    j.params.displays = document.displays;
    j.params.calibration = document.calibration;
    j.params.stack = document.stack.get();
    j.params.width = 800;
    j.params.height = 600;
    j.params.auto_level = true;
    j.document = std::move(document);
    j.epoch = 1;
    j.request = 1;
    return j;
  }();
  return job;
}

const app::VolumeJob& volume_job() {
  static const app::VolumeJob job = [] {
    auto pyramid = std::make_shared<ij::core::ZarrPyramid>();
    for (std::uint64_t n : {512, 256, 128})
      pyramid->levels.push_back({std::to_string(n), std::nullopt, pattern_stack(n)});
    ij::core::ChannelDisplay display;
    display.lut = ij::core::Lut::grays();
    display.min = 0;
    display.max = 4000;
    auto document = *ij::core::ImageDocument::create(pyramid->levels[0].stack, std::nullopt, {display});
    document.pyramid = pyramid;
    app::VolumeJob j;
    j.params.displays = document.displays;
    j.params.stack = document.stack.get();
    j.params.width = 800;
    j.params.height = 600;
    j.params.auto_level = true;
    j.document = std::move(document);
    j.epoch = 1;
    j.request = 1;
    return j;
  }();
  return job;
}

// A fresh worker per iteration, as when the 3-D view is first entered.
void BM_SwitchToCoarseAndFineFrame(benchmark::State& state) {
  const app::VolumeJob& job = volume_job();
  double coarse_ms = 0, fine_ms = 0;
  for (auto _ : state) {
    const auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<double> at;
    const auto start = Clock::now();
    app::VolumeRenderWorker worker(
        generation, nullptr,
        [&](app::VolumeRenderResult result) {
          if (!std::holds_alternative<QImage>(result.frame)) state.SkipWithError("no frame");
          at.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          return true;
        },
        trace());
    worker.run(job);
    if (at.size() != 2) {
      state.SkipWithError("expected a coarse and a fine frame");
      break;
    }
    coarse_ms += at[0];
    fine_ms += at[1];
  }
  state.counters["coarse_ms"] = benchmark::Counter(coarse_ms, benchmark::Counter::kAvgIterations);
  state.counters["fine_ms"] = benchmark::Counter(fine_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SwitchToCoarseAndFineFrame)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A fresh worker on the 512³ volume without its coarser levels, as a 512³ TIFF opens: the first request
// samples it onto a 384³ grid (the largest within 64 Mi samples), builds the renderer beside that, uploads
// and renders one MIP frame. The peer's counterpart is its first frame of the pattern at 512³.
void BM_FirstFrameWithoutLevels(benchmark::State& state) {
  app::VolumeJob job = volume_job();
  job.document.pyramid = nullptr;
  for (auto _ : state) {
    const auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t frames = 0;
    app::VolumeRenderWorker worker(
        generation, nullptr,
        [&](app::VolumeRenderResult result) {
          if (!std::holds_alternative<QImage>(result.frame)) state.SkipWithError("no frame");
          ++frames;
          return true;
        },
        trace());
    worker.run(job);
    if (frames != 1) {
      state.SkipWithError("expected one frame");
      break;
    }
  }
}
BENCHMARK(BM_FirstFrameWithoutLevels)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Camera-only requests on a warm worker: one frame of the fine level each. Arguments: the volume (0 the
// synthetic pyramid, 1 the CT), the view mode (4 MIP, 5 surface) and 1 for interactive quality, 0 for full
// quality (the settled view, the turntable movie).
void BM_Rotate(benchmark::State& state) {
  const bool ct = state.range(0) == 1;
  app::VolumeJob job = ct ? ct_job() : volume_job();
  job.params.mode = static_cast<std::uint32_t>(state.range(1));
  if (!ct && job.params.mode == 5) {
    // The shell, where the peer's opacity steps to 1, instead of the box (everything lies above 0).
    job.document.displays[0].min = 1999;
    job.params.displays = job.document.displays;
  }
  const auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t frames = 0;
  app::VolumeRenderWorker worker(
      generation, nullptr,
      [&](app::VolumeRenderResult) {
        ++frames;
        return true;
      },
      trace());
  worker.run(job);
  job.params.interactive = state.range(2) == 1;
  float angle = 0;
  for (auto _ : state) {
    angle += 0.05f;
    job.params.orientation = {0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)};
    worker.run(job);
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["uploads"] = static_cast<double>(worker.counts().uploads);
}
BENCHMARK(BM_Rotate)
    ->ArgsProduct({{0, 1}, {4, 5}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

// The same rotation on the CT with the camera zoomed in, as after wheel steps: every pixel's ray now
// crosses the dense body. Arguments: the view mode (4 MIP, 5 surface) and the zoom.
void BM_RotateZoomed(benchmark::State& state) {
  app::VolumeJob job = ct_job();
  job.params.mode = static_cast<std::uint32_t>(state.range(0));
  const auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  app::VolumeRenderWorker worker(
      generation, nullptr, [](app::VolumeRenderResult) { return true; }, trace());
  worker.run(job);
  job.params.interactive = true;
  job.params.zoom = static_cast<float>(state.range(1));
  // The same 32 views, however many frames the run takes, so that runs compare.
  std::uint32_t frame = 0;
  for (auto _ : state) {
    const float angle = 0.05f * static_cast<float>(++frame % 32);
    job.params.orientation = {0.0f, std::sin(angle / 2), 0.0f, std::cos(angle / 2)};
    worker.run(job);
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RotateZoomed)
    ->ArgsProduct({{4, 5}, {4, 20}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

// Wheel notches on the CT, as the 3-D view's wheel gives them: each notch (120 wheel units) multiplies the
// zoom by e^0.48, so three take it from 1 to 4.2; each is an interactive frame, followed by the full-quality
// frame of the settled view, then three notches lead back out. A zoom is a camera change: the counters show
// that nothing is sampled or uploaded again. Compare the notch frames with BM_RotateZoomed's. Argument: the
// view mode (4 MIP, 5 surface).
void BM_WheelNotches(benchmark::State& state) {
  app::VolumeJob job = ct_job();
  job.params.mode = static_cast<std::uint32_t>(state.range(0));
  job.params.orientation = {0.0f, std::sin(0.4f), 0.0f, std::cos(0.4f)};
  const auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  app::VolumeRenderWorker worker(
      generation, nullptr, [](app::VolumeRenderResult) { return true; }, trace());
  worker.run(job);
  const auto samplings = worker.counts().samplings;
  const auto uploads = worker.counts().uploads;
  double interactive_ms = 0, full_ms = 0;
  std::uint64_t notches = 0;
  const float factor = std::exp(120.0f * 0.004f);
  for (auto _ : state) {
    for (int notch = 0; notch < 6; ++notch) {
      job.params.zoom = notch < 3 ? job.params.zoom * factor : job.params.zoom / factor;
      for (const bool interactive : {true, false}) {
        job.params.interactive = interactive;
        const auto start = Clock::now();
        worker.run(job);
        (interactive ? interactive_ms : full_ms) +=
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      }
      ++notches;
    }
  }
  state.counters["notch_ms"] = interactive_ms / static_cast<double>(notches);
  state.counters["settled_ms"] = full_ms / static_cast<double>(notches);
  state.counters["samplings"] = static_cast<double>(worker.counts().samplings - samplings);
  state.counters["uploads"] = static_cast<double>(worker.counts().uploads - uploads);
}
BENCHMARK(BM_WheelNotches)->Arg(4)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The turntable movie of the MIP view: 36 frames at 1280 × 720, encoded.
void BM_TurntableMovie36(benchmark::State& state) {
  app::CapturedVolumeScene scene;
  scene.view = volume_job();
  const app::MovieRequest request{
      0, 35, 1280, 720, 15, 8'000'000, app::MovieAxis::XY, app::MovieMode::Turntable};
  const char* folder = std::getenv("QV_BENCH_DIR");
  const std::string path =
      (std::filesystem::path(folder ? folder : "/tmp") / "qv-bench-turntable.mp4").string();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Which step costs what: sampling and upload, the 36 GPU frames, the encoding.
  double setup_ms = 0, frames_ms = 0, encode_ms = 0;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    auto start = Clock::now();
    auto source = app::TurntableFramesSource::create(scene, request, 36, *cancel);
    auto encoder = app::movie_encoder_open(path, 1280, 720, 15, 8'000'000, cancel);
    setup_ms += since(start);
    if (!source || !encoder) {
      state.SkipWithError("turntable or encoder failed");
      return;
    }
    for (std::uint64_t i = 0; i < 36; ++i) {
      start = Clock::now();
      auto frame = source->render_frame(i, *cancel);
      frames_ms += since(start);
      start = Clock::now();
      if (!frame) {
        state.SkipWithError(frame.error().c_str());
        return;
      }
      if (auto appended = (*encoder)->append_frame(*frame); !appended) {
        state.SkipWithError(appended.error().c_str());
        return;
      }
      encode_ms += since(start);
    }
    start = Clock::now();
    if (!(*encoder)->finish()) state.SkipWithError("finish failed");
    encode_ms += since(start);
  }
  state.counters["setup_ms"] = benchmark::Counter(setup_ms, benchmark::Counter::kAvgIterations);
  state.counters["frames_ms"] = benchmark::Counter(frames_ms, benchmark::Counter::kAvgIterations);
  state.counters["encode_ms"] = benchmark::Counter(encode_ms, benchmark::Counter::kAvgIterations);
  std::remove(path.c_str());
}
BENCHMARK(BM_TurntableMovie36)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::lavapipe_benchmark_main(argc, argv); }
