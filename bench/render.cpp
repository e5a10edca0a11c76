// Rendering 4096 × 4096 planes into RGBA beside a plain copy of the same output size: the copy is the
// floor that rendering, bound by memory traffic, is measured against.
#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "ij-core/composite.hpp"
#include "ij-core/doc.hpp"

namespace {

using namespace ij::core;

constexpr std::uint64_t side = 4096;
constexpr std::size_t rgba_bytes = side * side * 4;

// Microscopy-like content: smooth structure over a 12-bit range with a little noise (8-bit planes use a
// 0–255 range). With `noise` every sample is uniform over the type's whole range instead, the worst case
// for the 16-bit table, whose lookups then miss the first-level cache.
template <class T>
PlaneBuffer make_plane(unsigned seed, bool noise) {
  std::mt19937 rng(seed);
  Samples<T> s(side * side);
  const double top = std::is_same_v<T, std::uint8_t> ? 255.0 : 4095.0;
  for (std::uint64_t y = 0; y < side; ++y)
    for (std::uint64_t x = 0; x < side; ++x) {
      double v = 0;
      if (noise)
        v = static_cast<double>(rng() % (std::is_same_v<T, std::uint8_t> ? 256u : 65536u));
      else
        v = top * (0.5 + 0.4 * std::sin(x / 300.0 + seed) * std::cos(y / 200.0)) +
            static_cast<double>(rng() % 64) - 32.0;
      v = std::clamp(v, 0.0, std::is_same_v<T, std::uint8_t> ? 255.0 : 65535.0);
      s[y * side + x] = static_cast<T>(v);
    }
  return *PlaneBuffer::from_samples<T>(side, side, std::move(s));
}

std::vector<std::uint8_t>& output() {
  static std::vector<std::uint8_t> out(rgba_bytes, 1);
  return out;
}

// Argument 0 runs on every core; n > 0 limits the pool to n threads.
std::unique_ptr<tbb::global_control> limit_threads(const benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (n == 0) return nullptr;
  return std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism, n);
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(rgba_bytes));
}

void BM_MemcpyRgba(benchmark::State& state) {
  static const std::vector<std::uint8_t> src(rgba_bytes, 3);
  auto& out = output();
  for (auto _ : state) {
    std::memcpy(out.data(), src.data(), rgba_bytes);
    benchmark::ClobberMemory();
  }
  report(state);
}

// The benchmark's input planes, built once per kind.
template <class T>
const PlaneBuffer& input_plane(unsigned seed, bool noise) {
  static std::map<std::pair<unsigned, bool>, PlaneBuffer> planes;
  auto it = planes.find({seed, noise});
  if (it == planes.end()) it = planes.emplace(std::pair{seed, noise}, make_plane<T>(seed, noise)).first;
  return it->second;
}

// Arguments: threads (0 = all cores), noise (0 = microscopy-like content, 1 = uniform noise).
template <class T>
void BM_RenderLut(benchmark::State& state) {
  const PlaneBuffer& plane = input_plane<T>(1, state.range(1) != 0);
  const auto threads = limit_threads(state);
  const Lut fire = *Lut::by_name("Fire");
  const double max = std::is_same_v<T, std::uint8_t> ? 255.0 : state.range(1) ? 65535.0 : 4095.0;
  auto& out = output();
  for (auto _ : state) {
    render_lut_rgba(plane, fire.entries, 10.0, max, out);
    benchmark::ClobberMemory();
  }
  report(state);
}

void BM_RenderComposite16x4(benchmark::State& state) {
  std::vector<SharedPlane> planes;
  for (unsigned c = 0; c < 4; ++c)
    planes.push_back(
        std::make_shared<const PlaneBuffer>(input_plane<std::uint16_t>(c + 7, state.range(1) != 0)));
  const auto threads = limit_threads(state);
  std::vector<ChannelDisplay> displays;
  const double max = state.range(1) ? 60000.0 : 4000.0;
  for (std::uint64_t c = 0; c < 4; ++c) displays.push_back({Lut::for_channel(c), 100.0, max, true});
  auto& out = output();
  for (auto _ : state) {
    render_composite_rgba(planes, displays, out);
    benchmark::ClobberMemory();
  }
  report(state);
}

void arguments(benchmark::internal::Benchmark* b) {
  b->ArgNames({"threads", "noise"})
      ->Args({0, 0})
      ->Args({1, 0})
      ->Args({2, 0})
      ->Args({4, 0})
      ->Args({8, 0})
      ->Args({0, 1})
      ->Args({1, 1});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_MemcpyRgba)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderLut<std::uint8_t>)->Name("BM_RenderLut/u8")->Apply(arguments);
BENCHMARK(BM_RenderLut<std::uint16_t>)->Name("BM_RenderLut/u16")->Apply(arguments);
BENCHMARK(BM_RenderLut<float>)->Name("BM_RenderLut/f32")->Apply(arguments);
BENCHMARK(BM_RenderComposite16x4)->Apply(arguments);

}  // namespace

BENCHMARK_MAIN();
