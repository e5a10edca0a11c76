// The selection worker's passes on a 4096 × 4096 plane: a wand click on a 16-bit plane (one blob covering
// about a third of the plane, noisy values, tolerance 10, both connectivities, and a click that floods the
// whole uniform plane), and Make Inverse of a large oval on an 8-bit plane. Each includes tracing the
// outline of the result.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-ops/selections.hpp"

namespace {

using namespace ij;

constexpr std::uint64_t side = 4096;

core::ImageDocument document_of(core::PlaneBuffer plane) {
  return *core::ImageDocument::from_stack(core::Hyperstack::from_plane(std::move(plane).share()),
                                          std::nullopt);
}

// A disc of radius 1300 about the centre at 3000 ± 5, the rest at 500 ± 5.
const core::ImageDocument& blob_document() {
  static const core::ImageDocument doc = [] {
    core::Samples<std::uint16_t> s(side * side);
    std::mt19937 rng(7);
    for (std::uint64_t y = 0; y < side; ++y)
      for (std::uint64_t x = 0; x < side; ++x) {
        const double dx = double(x) - 2048, dy = double(y) - 2048;
        const bool in = dx * dx + dy * dy < 1300.0 * 1300.0;
        s[y * side + x] = std::uint16_t((in ? 3000 : 500) + int(rng() % 11) - 5);
      }
    return document_of(*core::PlaneBuffer::from_samples<std::uint16_t>(side, side, std::move(s)));
  }();
  return doc;
}

const core::ImageDocument& uniform_document() {
  static const core::ImageDocument doc = document_of(*core::PlaneBuffer::from_samples<std::uint16_t>(
      side, side, core::Samples<std::uint16_t>(side * side, 42)));
  return doc;
}

void run_wand(benchmark::State& state, const core::ImageDocument& doc, bool eight, double tolerance) {
  ops::SelectionJob job;
  job.source = doc;
  job.kind = ops::SelectionJobKind::Wand;
  job.eight_connected = eight;
  job.x = 2048;
  job.y = 2048;
  job.tolerance = tolerance;
  for (auto _ : state) {
    auto shape = ops::run_selection_job(job);
    if (!shape) state.SkipWithError(shape.error().c_str());
    benchmark::DoNotOptimize(shape);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * side * side));
}

void BM_WandBlob4(benchmark::State& state) { run_wand(state, blob_document(), false, 10); }
void BM_WandBlob8(benchmark::State& state) { run_wand(state, blob_document(), true, 10); }
void BM_WandWholePlane(benchmark::State& state) { run_wand(state, uniform_document(), false, 0); }

void BM_InverseOval(benchmark::State& state) {
  ops::SelectionJob job;
  job.source = document_of(*core::PlaneBuffer::from_samples<std::uint8_t>(
      side, side, core::Samples<std::uint8_t>(side * side, 0)));
  job.source.selection = core::RoiShape{core::RoiShape::Oval{{300, 500, 3400, 3000}}};
  job.kind = ops::SelectionJobKind::Inverse;
  for (auto _ : state) {
    auto shape = ops::run_selection_job(job);
    if (!shape) state.SkipWithError(shape.error().c_str());
    benchmark::DoNotOptimize(shape);
  }
}

BENCHMARK(BM_WandBlob4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WandBlob8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WandWholePlane)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InverseOval)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
