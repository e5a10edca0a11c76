// Whole-plane histograms of a 4096 × 4096 plane of each pixel type, and the threshold methods on the
// resulting 256 bins.
#include "ij-core/histogram.hpp"

#include <benchmark/benchmark.h>

#include <random>

#include "ij-core/buffer.hpp"
#include "ij-core/threshold.hpp"

namespace {

using namespace ij::core;

constexpr std::uint64_t side = 4096;

// The generator is seeded afresh with 1 on each call and passed to gen by reference, so every draw
// advances it. The standard fixes the output of mt19937, and no library distribution is used, so
// the samples repeat from run to run.
template <Sample T, class Gen>
PlaneBuffer make_plane(Gen gen) {
  Samples<T> s(side * side);
  std::mt19937 rng(1);
  for (auto& v : s) v = gen(rng);
  return PlaneBuffer::from_samples<T>(side, side, std::move(s)).value();
}

void run(benchmark::State& state, const PlaneBuffer& plane) {
  for (auto _ : state) benchmark::DoNotOptimize(histogram(plane));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(side * side));
  // Items are the same for every type, while bytes grow with the sample size, so the two rates
  // rank the types differently.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(plane.byte_size()));
}

void BM_HistogramU8(benchmark::State& state) {
  static const PlaneBuffer p =
      make_plane<std::uint8_t>([](auto& r) { return static_cast<std::uint8_t>(r()); });
  run(state, p);
}
void BM_HistogramU16(benchmark::State& state) {
  // The remainder keeps samples in 0 to 59999, so the top 5536 values of the 16-bit range never
  // occur.
  static const PlaneBuffer p =
      make_plane<std::uint16_t>([](auto& r) { return static_cast<std::uint16_t>(r() % 60000); });
  run(state, p);
}
void BM_HistogramF32(benchmark::State& state) {
  // Values run from 0 to 49999.5 in steps of a half, all exact in float.
  static const PlaneBuffer p =
      make_plane<float>([](auto& r) { return static_cast<float>(r() % 100000) * 0.5f; });
  run(state, p);
}
void BM_HistogramRgb(benchmark::State& state) {
  static const PlaneBuffer p = make_plane<Rgb8>([](auto& r) {
    // One draw supplies all three components; its top byte goes unused.
    const auto v = r();
    return Rgb8{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                static_cast<std::uint8_t>(v >> 16)};
  });
  run(state, p);
}

void BM_ThresholdMethod(benchmark::State& state) {
  // Two triangular peaks over a floor of 1, so no bin is empty: bin 60 holds 401, bin 180 holds
  // 251, and bin 120 between them holds 1.
  std::vector<std::int64_t> h(256);
  for (int i = 0; i < 256; ++i)
    h[i] = std::max(0, 400 - 10 * std::abs(i - 60)) + std::max(0, 250 - 6 * std::abs(i - 180)) + 1;
  // The argument is cast straight to the enum, so the range registered below has to match its
  // values; the label shows which method a numbered row ran.
  const auto method = static_cast<AutoThresholdMethod>(state.range(0));
  state.SetLabel(std::string(display_name(method)));
  for (auto _ : state) benchmark::DoNotOptimize(threshold_by_method(method, h));
}

BENCHMARK(BM_HistogramU8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistogramU16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistogramF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HistogramRgb)->Unit(benchmark::kMillisecond)->UseRealTime();
// Both ends are included, which makes 17 runs.
BENCHMARK(BM_ThresholdMethod)->DenseRange(0, 16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
