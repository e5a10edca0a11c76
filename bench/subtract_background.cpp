// Subtract Background with a rolling ball of radius 50 on a 2048 × 2048 16-bit plane: the library's
// rolling ball alone, and the command's road (the operation through the processing scope onto a
// document, the new plane computed as the view first reads it). The command should cost at most 1.2 times
// the library call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-ops/background.hpp"
#include "ij-ops/ops.hpp"
#include "ij-ops/scope.hpp"

namespace {

using namespace ij;

constexpr std::uint64_t side = 2048;
constexpr ops::BackgroundOptions options{50, false, false, true};

// A tilted, uneven background with bright spots on it.
const core::SharedPlane& plane() {
  static const core::SharedPlane p = [] {
    core::Samples<std::uint16_t> s(side * side);
    std::mt19937 rng(5);
    for (std::uint64_t y = 0; y < side; ++y)
      for (std::uint64_t x = 0; x < side; ++x) {
        const double background = 800 + 0.3 * double(x) + 0.2 * double(y) + 200 * std::sin(double(y) / 300.0);
        const bool spot = (x % 97) * (x % 97) + (y % 89) * (y % 89) < 120;
        s[y * side + x] = std::uint16_t(background + (spot ? 3000 : 0) + rng() % 50);
      }
    return std::move(*core::PlaneBuffer::from_samples<std::uint16_t>(side, side, std::move(s))).share();
  }();
  return p;
}

void BM_RollingBallLibrary(benchmark::State& state) {
  for (auto _ : state) {
    auto result = ops::subtract_background_rolling_ball(*plane(), options);
    if (!result) state.SkipWithError("subtract background failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RollingBallLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SubtractBackgroundCommand(benchmark::State& state) {
  auto document = *core::ImageDocument::from_stack(core::Hyperstack::from_plane(plane()), std::nullopt);
  ops::ProcessScope scope;
  scope.channels = {0, 1};
  scope.slices = {0, 1};
  scope.frames = {0, 1};
  for (auto _ : state) {
    auto processed = ops::apply_operation_to_document(
        document, {ops::Operation{ops::Operation::SubtractBackground{options}}}, scope);
    if (!processed) {
      state.SkipWithError("the command failed");
      break;
    }
    auto shown = processed->stack->plane_at_czt(0, 0, 0);
    benchmark::DoNotOptimize(shown);
  }
}
BENCHMARK(BM_SubtractBackgroundCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
