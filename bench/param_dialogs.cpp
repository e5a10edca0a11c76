// The parameter dialog's heavy paths on a 4096 × 4096 16-bit plane: one step of the Rotate dialog's live
// preview (the plane reduced once, then each new angle rotates and renders the 480 × 320-bounded preview),
// the first step with its reduction, and Scale 2× with bilinear sampling, which bench/peers/param_dialogs.py
// times with OpenCV's resize on the same ramp.
#include <benchmark/benchmark.h>

#include <vector>

#include "app/commands/image/rotation_preview.hpp"
#include "ij-core/doc.hpp"
#include "ij-ops/ops.hpp"

namespace {

using namespace ij::core;

constexpr std::uint64_t side = 4096;

// Sample (x, y) = (x * 3 + y * 5) mod 65536, as the peer builds it.
SharedPlane ramp_plane() {
  static const SharedPlane plane = [] {
    Samples<std::uint16_t> s(side * side);
    for (std::uint64_t y = 0; y < side; ++y)
      for (std::uint64_t x = 0; x < side; ++x) s[y * side + x] = std::uint16_t((x * 3 + y * 5) & 0xFFFF);
    return PlaneBuffer::from_samples<std::uint16_t>(side, side, std::move(s)).value().share();
  }();
  return plane;
}

app::RotationPreviewJob preview_job(double angle) {
  static const ImageDocument document =
      ImageDocument::from_stack(Hyperstack::from_plane(ramp_plane()), std::nullopt).value();
  app::RotationPreviewJob job;
  job.snapshot.document = document;
  job.angle = angle;
  return job;
}

void BM_RotatePreviewAngleStep(benchmark::State& state) {
  app::RotationPreviewer previewer;
  (void)previewer.render(preview_job(0.0));
  double angle = 0.0;
  for (auto _ : state) {
    angle += 1.0;
    benchmark::DoNotOptimize(previewer.render(preview_job(angle)));
  }
}

void BM_RotatePreviewFirstStep(benchmark::State& state) {
  for (auto _ : state) {
    app::RotationPreviewer previewer;
    benchmark::DoNotOptimize(previewer.render(preview_job(15.0)));
  }
}

void BM_Scale2xBilinearU16(benchmark::State& state) {
  const ij::ops::Operation scale{
      ij::ops::Operation::Resize{2 * side, 2 * side, ij::ops::Interpolation::Bilinear, true}};
  const SharedPlane plane = ramp_plane();
  for (auto _ : state) benchmark::DoNotOptimize(ij::ops::apply_operation(scale, *plane, 0));
}

}  // namespace

BENCHMARK(BM_RotatePreviewAngleStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RotatePreviewFirstStep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scale2xBilinearU16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
