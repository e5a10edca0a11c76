// Particle analysis and the exact distance map of a 4096×4096 mask with 10,000 discs, Z projections (Max,
// Mean, Sum, SD, Median) of a 1 GiB 16-bit stack (2048 × 2048 × 128) and the read limit of the projections.
// The inputs are the ones bench/peers/particles_project.py builds.
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <cstdint>
#include <functional>
#include <random>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-ops/particles.hpp"
#include "ij-ops/project.hpp"
#include "ij-ops/watershed.hpp"

namespace {

using namespace ij;

// Discs of radius 5-12 on a jittered 100 × 100 grid (40.96 px apart), never touching.
core::SharedPlane particle_mask() {
  constexpr std::uint64_t n = 4096;
  core::Samples<std::uint8_t> v(n * n, 0);
  // The fixed seed and plain remainders of the raw generator output give the same discs on every
  // run and with every standard library, since the sequence of mt19937 is standardised and that of
  // the distributions is not.
  std::mt19937 rng(7);
  for (int gy = 0; gy < 100; ++gy)
    for (int gx = 0; gx < 100; ++gx) {
      // The draws must stay in the order radius, cx, cy, because reordering them changes every
      // disc that follows.
      const int r = 5 + int(rng() % 8);
      // Even the outermost discs stay inside the plane: for gx = 99 the centre is at most
      // int(4075.04) + 2 = 4077, so it reaches 4077 + 12 = 4089, and for gx = 0 it reaches down to
      // 18 - 12 = 6. The fill below therefore needs no bounds check. A larger radius, a wider
      // jitter or a smaller n would break that.
      const int cx = int(gx * 40.96 + 20) + int(rng() % 5) - 2,
                cy = int(gy * 40.96 + 20) + int(rng() % 5) - 2;
      for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x)
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
            v[std::size_t(y) * n + std::size_t(x)] = 255;
    }
  return std::move(*core::PlaneBuffer::from_samples<std::uint8_t>(n, n, std::move(v))).share();
}

void BM_ParticleAnalysis(benchmark::State& state) {
  ops::ParticleRequest r{
      *core::ImageDocument::from_stack(core::Hyperstack::from_plane(particle_mask()), std::nullopt),
      {},
      {},
      {}};
  // The scope is taken from the stack already stored in the request, so it has to be set after the
  // source.
  r.scope = ops::ProcessScope::full(r.source.stack->dims());
  std::size_t count = 0;
  for (auto _ : state) {
    auto run = ops::analyze_particles(r);
    // The mask is a single plane, so planes[0] holds the whole result. The counter shows the count
    // of the last iteration.
    count = run->planes[0].particles.size();
    benchmark::DoNotOptimize(run);
  }
  state.counters["particles"] = double(count);
}
BENCHMARK(BM_ParticleAnalysis)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_DistanceMap(benchmark::State& state) {
  const auto mask = particle_mask();
  // The samples belong to the plane, so the mask handle has to outlive the timing loop.
  const auto m = mask->get_if<std::uint8_t>()->samples();
  for (auto _ : state)
    benchmark::DoNotOptimize(ops::euclidean_distance_map(m, mask->width(), mask->height()));
}
BENCHMARK(BM_DistanceMap)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

core::SharedStack big_stack() {
  // Built on the first call and kept until the process ends, so the five projection methods and
  // the read limit share one stack and pay for the random fill once, outside their timing loops.
  // 2048 × 2048 × 128 samples of 2 bytes are exactly 1 GiB.
  static const core::SharedStack stack = [] {
    constexpr std::uint64_t w = 2048, h = 2048, z = 128;
    std::mt19937 rng(3);
    std::vector<core::SharedPlane> planes;
    for (std::uint64_t k = 0; k < z; ++k) {
      core::Samples<std::uint16_t> v(w * h);
      // The cast keeps the low 16 bits of each 32-bit draw, which spreads the samples over the
      // full 16-bit range.
      for (auto& s : v) s = std::uint16_t(rng());
      planes.push_back(
          std::move(*core::PlaneBuffer::from_samples<std::uint16_t>(w, h, std::move(v))).share());
    }
    return *core::Hyperstack::from_slices(std::move(planes));
  }();
  return stack;
}

void BM_ZProject(benchmark::State& state) {
  const auto stack = big_stack();
  // The argument is the enumerator's integer value, as the registration below passes it.
  const auto method = ops::ZProjectMethod(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ops::z_project(stack, method));
}
BENCHMARK(BM_ZProject)
    ->Arg(int(ops::ZProjectMethod::Max))
    ->Arg(int(ops::ZProjectMethod::Mean))
    ->Arg(int(ops::ZProjectMethod::Sum))
    ->Arg(int(ops::ZProjectMethod::StdDev))
    ->Arg(int(ops::ZProjectMethod::Median))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The read limit of the projections: every 16-bit word of the stack read once, on all cores.
void BM_ReadEveryWord(benchmark::State& state) {
  const auto stack = big_stack();
  std::vector<const std::uint16_t*> planes;
  // Only raw pointers are kept and the plane handles are dropped at once, so the pointers rely on
  // the stack holding its planes in memory.
  for (std::uint64_t z = 0; z < stack->slices(); ++z)
    planes.push_back((*stack->plane_at_czt(0, z, 0))->get_if<std::uint16_t>()->samples().data());
  const std::size_t n = std::size_t(stack->width() * stack->height());
  for (auto _ : state) {
    // The work is cut into blocks of 4096 samples: n / 4096 = 1024 per plane, 131,072 in all. n
    // has to be a multiple of 4096, or the tail of each plane would go unread.
    const std::uint64_t total = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, planes.size() * (n / 4096)), std::uint64_t{0},
        [&](const tbb::blocked_range<std::size_t>& r, std::uint64_t acc) {
          for (std::size_t k = r.begin(); k < r.end(); ++k) {
            // Block k lies in plane k / 1024 at block k % 1024. For example, k = 2050 is plane 2,
            // starting at sample 2 * 4096 = 8192.
            const std::uint16_t* p = planes[k / (n / 4096)] + (k % (n / 4096)) * 4096;
            // 32 bits are enough for one block, as 4096 * 65535 = 268,431,360, and the narrow sum
            // lets the compiler use wider vector steps. The 64-bit accumulator takes the total.
            std::uint32_t s = 0;
            for (std::size_t i = 0; i < 4096; ++i) s += p[i];
            acc += s;
          }
          // TBB may pass the result of one range into the next, so the body adds to acc and never
          // restarts from zero.
          return acc;
        },
        std::plus<>());
    // Without a use of the total the compiler could drop the reads being measured.
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadEveryWord)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
