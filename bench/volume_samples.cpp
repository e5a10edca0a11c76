// Throughput of 3-D sample preparation from an in-memory 16-bit stack: reduced grids (the usual 3-D view
// request) and the full-size copy; the same from planes in small pages, as the TIFF reader's planes are.
#include "ij-core/volume_samples.hpp"

#include <benchmark/benchmark.h>

#include <span>

namespace {

using namespace ij::core;

// Builds a one-channel, one-frame 16-bit stack of z planes, each in its own allocation, so the
// page advice applies plane by plane.
SharedStack make_stack(std::uint64_t w, std::uint64_t h, std::uint64_t z, bool small_pages) {
  std::vector<PlaneSlot> slots;
  for (std::uint64_t s = 0; s < z; ++s) {
    Samples<std::uint16_t> v(w * h);
    // Must precede the fill: page size is settled when memory is first written.
    if (small_pages) advise_small_pages(std::as_writable_bytes(std::span(v)));
    // The product is 64-bit and the cast keeps the low 16 bits after the shift: i = 1, s = 0 gives
    // 20737779, stored as 28403.
    for (std::uint64_t i = 0; i < w * h; ++i) v[i] = static_cast<std::uint16_t>((i * 2654435761u + s) >> 7);
    slots.push_back(
        PlaneSlot::memory(std::move(*PlaneBuffer::from_samples<std::uint16_t>(w, h, std::move(v))).share()));
  }
  return std::move(*Hyperstack::create(std::move(slots), {w, h, 1, z, 1}, PixelType::U16));
}

void sample(benchmark::State& state, VolumeGrid grid, bool small_pages = false) {
  // Both stacks, 128 MiB each, are built on the first call whichever one is asked for, outside the
  // timed loop, and later benchmarks reuse them.
  static const SharedStack huge = make_stack(1024, 1024, 64, false);
  static const SharedStack small = make_stack(1024, 1024, 64, true);
  const SharedStack& stack = small_pages ? small : huge;
  const std::uint64_t ch[] = {0};
  for (auto _ : state) {
    auto r = sample_volume(*stack, ch, 0, grid, {});
    benchmark::DoNotOptimize(r);
  }
  // Counts the source bytes, not the output grid's, so rates compare across grids.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1024 * 1024 * 64 * 2);
}

void BM_SampleFullSize(benchmark::State& s) { sample(s, {1024, 1024, 64}); }
void BM_SampleQuarterXY(benchmark::State& s) { sample(s, {256, 256, 64}); }
// Steps are fractional here, 1024/300 ≈ 3.41 and 64/25 = 2.56, unlike the exact 4 of the quarter
// grid.
void BM_SampleReducedXYZ(benchmark::State& s) { sample(s, {300, 300, 25}); }
void BM_SampleFullSizeSmallPages(benchmark::State& s) { sample(s, {1024, 1024, 64}, true); }
void BM_SampleQuarterXYSmallPages(benchmark::State& s) { sample(s, {256, 256, 64}, true); }
void BM_SampleReducedXYZSmallPages(benchmark::State& s) { sample(s, {300, 300, 25}, true); }

}  // namespace

// Wall time also covers work done on other threads.
BENCHMARK(BM_SampleFullSize)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleQuarterXY)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleReducedXYZ)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleFullSizeSmallPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleQuarterXYSmallPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SampleReducedXYZSmallPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
