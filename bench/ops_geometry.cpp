// Geometry and binary morphology on 4096 × 4096 planes: the distance map, 3 × 3 erosion and dilation,
// skeletonization, watershed separation of 2,000 touching discs, resizing by 0.5 and 2 and rotation by
// 30°. bench/peers/ops_geometry.py builds the same inputs with the same formulas for the peers.
#include <benchmark/benchmark.h>

#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-ops/binary.hpp"
#include "ij-ops/geometry.hpp"
#include "ij-ops/watershed.hpp"

namespace {

using namespace ij::core;
using namespace ij::ops;

// Signed, so that a disc's left or top bound (centre minus radius) can fall below zero and be
// clamped; an unsigned side would make that difference wrap.
constexpr std::int64_t side = 4096;

// 2,000 discs of radius 50 on a 45 × 45 grid of pitch 91 with a small fixed jitter: neighbours overlap.
const PlaneBuffer& disc_mask() {
  // Built once, on the first call, and then shared read-only by the distance map and the binary
  // benchmarks. Each caller fetches it before its timing loop, so drawing the discs isn't
  // measured.
  static const PlaneBuffer plane = [] {
    Samples<std::uint8_t> m(side * side, 0);
    constexpr std::int64_t pitch = 91, r = 50;
    for (int k = 0; k < 2000; ++k) {
      // Column and row of disc k: k = 1999 gives i = 19, j = 44, so the last row holds 20 discs
      // instead of 45.
      const std::int64_t i = k % 45, j = k / 45;
      // The remainders shift a centre by -5 to 5 in x and -4 to 4 in y. Disc 0 lands at (40, 41).
      // Side neighbours end up 87 or 98 apart in x and at most 5 in y, still under the 100 of two
      // radii, so they overlap.
      const std::int64_t cx = i * pitch + 45 + (i * 7 + j * 13) % 11 - 5;
      const std::int64_t cy = j * pitch + 45 + (i * 5 + j * 3) % 9 - 4;
      // Clamping keeps the writes inside the plane: disc 0 would start at x = -10, and disc 1999,
      // centred at y = 4047, would reach row 4097.
      for (std::int64_t y = std::max<std::int64_t>(0, cy - r); y <= std::min(side - 1, cy + r); ++y)
        for (std::int64_t x = std::max<std::int64_t>(0, cx - r); x <= std::min(side - 1, cx + r); ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) m[y * side + x] = 255;
    }
    return PlaneBuffer::from_samples<std::uint8_t>(side, side, std::move(m)).value();
  }();
  return plane;
}

const PlaneBuffer& gray_plane() {
  // The sum wraps at 256, giving ramps with sharp jumps: x = 1000, y = 2 gives 3000 + 10 + 5 =
  // 3015, stored as 199.
  static const PlaneBuffer plane = [] {
    Samples<std::uint8_t> s(side * side);
    for (std::int64_t y = 0; y < side; ++y)
      for (std::int64_t x = 0; x < side; ++x)
        s[y * side + x] = static_cast<std::uint8_t>((x * 3 + y * 5 + (x * y) % 7) & 255);
    return PlaneBuffer::from_samples<std::uint8_t>(side, side, std::move(s)).value();
  }();
  return plane;
}

void BM_DistanceMap(benchmark::State& state) {
  // The pointer needs no null check because disc_mask always builds 8-bit samples.
  const auto m = disc_mask().get_if<std::uint8_t>()->samples();
  for (auto _ : state) benchmark::DoNotOptimize(euclidean_distance_map(m, side, side));
}

void binary(benchmark::State& state, BinaryOp op) {
  const PlaneBuffer& m = disc_mask();
  for (auto _ : state) benchmark::DoNotOptimize(binary_plane(m, op));
}
void BM_Erode3x3(benchmark::State& state) { binary(state, {BinaryOp::Erode{1, 1}}); }
void BM_Dilate3x3(benchmark::State& state) { binary(state, {BinaryOp::Dilate{1, 1}}); }
void BM_Skeletonize(benchmark::State& state) { binary(state, {BinaryOp::Skeletonize{}}); }
void BM_Watershed(benchmark::State& state) { binary(state, {BinaryOp::Watershed{}}); }

// The output is size × size, so halving writes 2048² pixels and doubling 8192², sixteen times as
// many; compare times only at equal size.
void resize(benchmark::State& state, std::uint64_t size, Interpolation interp) {
  const PlaneBuffer& p = gray_plane();
  for (auto _ : state) benchmark::DoNotOptimize(resize_plane(p, size, size, interp, false));
}
void BM_ResizeBilinearHalf(benchmark::State& state) { resize(state, side / 2, Interpolation::Bilinear); }
void BM_ResizeBilinearDouble(benchmark::State& state) { resize(state, side * 2, Interpolation::Bilinear); }
void BM_ResizeBicubicHalf(benchmark::State& state) { resize(state, side / 2, Interpolation::Bicubic); }
void BM_ResizeBicubicDouble(benchmark::State& state) { resize(state, side * 2, Interpolation::Bicubic); }
// Differs from BM_ResizeBilinearHalf only in the final flag, so the gap between the two is the
// cost of averaging.
void BM_ResizeBilinearHalfAveraged(benchmark::State& state) {
  const PlaneBuffer& p = gray_plane();
  for (auto _ : state)
    benchmark::DoNotOptimize(resize_plane(p, side / 2, side / 2, Interpolation::Bilinear, true));
}

void BM_Rotate30Bilinear(benchmark::State& state) {
  const PlaneBuffer& p = gray_plane();
  for (auto _ : state) benchmark::DoNotOptimize(rotate_plane(p, Interpolation::Bilinear, 30.0));
}
void BM_Rotate30Bicubic(benchmark::State& state) {
  const PlaneBuffer& p = gray_plane();
  for (auto _ : state) benchmark::DoNotOptimize(rotate_plane(p, Interpolation::Bicubic, 30.0));
}

}  // namespace

// Wall time, because the default CPU time covers only the benchmark's own thread and would miss
// work done on others.
BENCHMARK(BM_DistanceMap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Erode3x3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dilate3x3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Skeletonize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Watershed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeBilinearHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeBilinearDouble)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeBicubicHalf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeBicubicDouble)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeBilinearHalfAveraged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rotate30Bilinear)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Rotate30Bicubic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
