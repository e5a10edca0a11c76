// Pixel math, equalization and convolution of 4096 × 4096 planes through the dispatcher; the peers
// (NumPy for the arithmetic and the equalization, OpenCV's filter2D for the convolution) run on the same
// inputs in bench/peers/ops_math.py. Wall time: the operations run on every core of the pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-ops/ops.hpp"

namespace {

using namespace ij;
using O = ops::Operation;

constexpr std::uint64_t side = 4096;

// The input formulas of the peer script.
template <class T, class F>
core::PlaneBuffer plane(const F& f) {
  core::Samples<T> s(side * side);
  for (std::uint64_t y = 0; y < side; ++y)
    for (std::uint64_t x = 0; x < side; ++x) s[y * side + x] = f(x, y);
  return core::PlaneBuffer::from_samples<T>(side, side, std::move(s)).value();
}

const core::PlaneBuffer& u16() {
  static const auto p = plane<std::uint16_t>([](std::uint64_t x, std::uint64_t y) {
    return static_cast<std::uint16_t>((x * 7 + y * 13 + (x * y) % 11) % 60000);
  });
  return p;
}
const core::PlaneBuffer& u8() {
  static const auto p = plane<std::uint8_t>([](std::uint64_t x, std::uint64_t y) {
    return static_cast<std::uint8_t>((x * 3 + y * 5 + (x * y) % 7) & 255);
  });
  return p;
}
const core::PlaneBuffer& f32() {
  static const auto p = plane<float>([](std::uint64_t x, std::uint64_t y) {
    return static_cast<float>((x * 3 + y * 5 + (x * y) % 7) & 255) * 0.5f;
  });
  return p;
}

void run(benchmark::State& state, const O& op, const core::PlaneBuffer& input) {
  for (auto _ : state) {
    auto out = ops::apply_operation(op, input, 0);
    benchmark::DoNotOptimize(out);
  }
}

void BM_MathAddU16(benchmark::State& s) { run(s, O{O::Math{{ops::MathOp::Add{100}}}}, u16()); }
void BM_MathMultiplyU16(benchmark::State& s) { run(s, O{O::Math{{ops::MathOp::Multiply{1.5}}}}, u16()); }
void BM_EqualizeU8(benchmark::State& s) { run(s, O{O::Equalize{}}, u8()); }
void BM_Convolve7x7F32(benchmark::State& s) {
  std::vector<float> k(49);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<float>(i % 5) - 1.5f;
  run(s, O{O::Convolve{k, 7, 7, false}}, f32());
}

void BM_Convolve7x7U8(benchmark::State& s) {
  std::vector<float> k(49);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<float>(i % 5) - 1.5f;
  run(s, O{O::Convolve{k, 7, 7, false}}, u8());
}

BENCHMARK(BM_MathAddU16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MathMultiplyU16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EqualizeU8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convolve7x7F32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convolve7x7U8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
