// Measuring saved regions across planes: 100 regions (rectangles and ovals of 60-140 pixels) on each of
// 50 planes (2 channels × 25 slices) of 2048 × 2048 16-bit pixels held in memory, with the default
// measurements (area, mean, minimum and maximum, position), as the measure run of the Measure saved
// regions dialog does it. The run should take under 2 s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <random>

#include "app/document/measure_threads.hpp"
#include "ij-core/stack.hpp"

namespace {

using namespace ij;
using core::RoiShape;

constexpr std::uint64_t side = 2048;

// Five distinct planes stand for the fifty: each slot is measured all the same, and the run stays light.
core::SharedStack stack() {
  std::vector<core::SharedPlane> distinct;
  for (int k = 0; k < 5; ++k) {
    core::Samples<std::uint16_t> s(side * side);
    std::mt19937 rng{unsigned(k)};
    for (std::uint64_t y = 0; y < side; ++y)
      for (std::uint64_t x = 0; x < side; ++x)
        s[y * side + x] = std::uint16_t(1000 + 800 * std::sin(double(x + 37 * k) / 150.0) + rng() % 300);
    distinct.push_back(
        std::move(*core::PlaneBuffer::from_samples<std::uint16_t>(side, side, std::move(s))).share());
  }
  std::vector<core::PlaneSlot> slots;
  for (int i = 0; i < 50; ++i) slots.push_back(core::PlaneSlot::memory(distinct[std::size_t(i % 5)]));
  return *core::Hyperstack::create(std::move(slots), {side, side, 2, 25, 1}, core::PixelType::U16);
}

std::vector<app::MeasureRegion> regions() {
  std::vector<app::MeasureRegion> out;
  std::mt19937 rng(11);
  for (int k = 0; k < 100; ++k) {
    const std::uint64_t x = 100 + std::uint64_t(k % 10) * 190, y = 100 + std::uint64_t(k / 10) * 190;
    const std::uint64_t w = 60 + rng() % 81, h = 60 + rng() % 81;
    RoiShape shape = k % 2 ? RoiShape{RoiShape::Oval{{x, y, w, h}}} : RoiShape{RoiShape::Rect{{x, y, w, h}}};
    out.push_back({"r" + std::to_string(k + 1), std::move(shape)});
  }
  return out;
}

void BM_MeasureAcross100RegionsOn50Planes(benchmark::State& state) {
  const core::SharedStack source = stack();
  const std::vector<app::MeasureRegion> saved = regions();
  app::MeasurementSettings settings;
  app::RegionMeasurement measurement;
  measurement.options = app::measure_options(settings, std::nullopt);
  measurement.label = "bench";
  ops::ProcessScope scope = ops::ProcessScope::full(source->dims());
  const std::atomic<bool> cancel = false;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto measured = app::measure_across_planes(*source, saved, scope, measurement, cancel, {});
    if (!measured) {
      state.SkipWithError("the run failed");
      break;
    }
    rows = measured->size();
    benchmark::DoNotOptimize(measured);
  }
  state.counters["rows"] = double(rows);
}
BENCHMARK(BM_MeasureAcross100RegionsOn50Planes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
