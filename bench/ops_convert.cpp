// ConvertU8 and ApplyRange of a 4096 × 4096 16-bit plane through the dispatcher, beside a plain copy of the
// input's bytes (into a buffer allocated each time, as the operations allocate their result). Wall time:
// the operations run on every core of the pool.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>

#include "ij-core/buffer.hpp"
#include "ij-ops/ops.hpp"

namespace {

using namespace ij;

constexpr std::uint64_t side = 4096;

const core::PlaneBuffer& input() {
  static const core::PlaneBuffer plane = [] {
    core::Samples<std::uint16_t> s(side * side);
    std::mt19937 rng(1);
    for (auto& v : s) v = static_cast<std::uint16_t>(rng() % 60000);
    return core::PlaneBuffer::from_samples<std::uint16_t>(side, side, std::move(s)).value();
  }();
  return plane;
}

void account(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input().byte_size()));
}

void BM_MemcpyInput(benchmark::State& state) {
  const auto bytes = input().bytes();
  for (auto _ : state) {
    auto copy = std::make_unique_for_overwrite<std::byte[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  account(state);
}

// The same copy into one buffer kept across iterations: memory bandwidth without page faults.
void BM_MemcpyInputWarm(benchmark::State& state) {
  const auto bytes = input().bytes();
  auto copy = std::make_unique<std::byte[]>(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  account(state);
}

void run(benchmark::State& state, const ops::Operation& op) {
  const auto& plane = input();
  for (auto _ : state) {
    auto out = ops::apply_operation(op, plane, 0);
    benchmark::DoNotOptimize(out);
  }
  account(state);
}

void BM_ConvertU8(benchmark::State& state) {
  run(state, ops::Operation{ops::Operation::ConvertU8{1000, 50000}});
}
void BM_ApplyRange(benchmark::State& state) {
  run(state, ops::Operation{ops::Operation::ApplyRange{1000, 50000}});
}

BENCHMARK(BM_MemcpyInput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyInputWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertU8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyRange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
