// Cost of Hyperstack::plane_at from many threads: cache hits of cacheable planes, and misses that go to
// a provider which hands out a ready plane (so only the access path is measured, not a decoder). The limit
// of the hit path is a plain mutex around a hash lookup that copies the shared handle, as the cache's one
// process-wide lock allows at best. Also: load_planes_parallel over 65,536 planes of 32 × 32 beside the same
// planes taken one after another on one thread, in arenas of 1 to 8 threads.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "ij-core/stack.hpp"

namespace {

using namespace ij::core;

class ReadyProvider final : public PlaneProvider {
 public:
  ReadyProvider(SharedPlane plane, bool cacheable) : plane_(std::move(plane)), cacheable_(cacheable) {}
  std::expected<SharedPlane, std::string> load() const override { return plane_; }
  std::string describe() const override { return "ready plane"; }
  bool cacheable() const override { return cacheable_; }

 private:
  SharedPlane plane_;
  bool cacheable_;
};

constexpr std::uint64_t plane_count = 256;

SharedStack make_stack(bool cacheable) {
  std::vector<PlaneSlot> slots;
  for (std::uint64_t i = 0; i < plane_count; ++i) {
    SharedPlane plane = std::move(*PlaneBuffer::zeros(PixelType::U16, 64, 64)).share();
    slots.push_back(PlaneSlot::lazy(std::make_shared<ReadyProvider>(std::move(plane), cacheable)));
  }
  return *Hyperstack::create(std::move(slots), {64, 64, 1, plane_count, 1}, PixelType::U16);
}

void run(benchmark::State& state, const SharedStack& stack) {
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    auto plane = stack->plane_at(i++ % plane_count);
    benchmark::DoNotOptimize(plane);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlaneAtHit(benchmark::State& state) {
  static SharedStack stack = [] {
    auto s = make_stack(true);
    for (std::uint64_t i = 0; i < plane_count; ++i) (void)s->plane_at(i);
    return s;
  }();
  run(state, stack);
}

void BM_PlaneAtMiss(benchmark::State& state) {
  static SharedStack stack = make_stack(false);
  run(state, stack);
}

// The limit: the same keys and handles in a hash map under one mutex, with no recency bookkeeping.
void BM_MutexHashLookup(benchmark::State& state) {
  struct Table {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, SharedPlane> planes;
  };
  static Table& table = *[] {
    auto* t = new Table;
    for (std::uint64_t i = 0; i < plane_count; ++i)
      t->planes.emplace((std::uint64_t{1} << 32) | i,
                        std::move(*PlaneBuffer::zeros(PixelType::U16, 64, 64)).share());
    return t;
  }();
  std::uint64_t i = static_cast<std::uint64_t>(state.thread_index()) * 17;
  for (auto _ : state) {
    SharedPlane plane;
    {
      std::scoped_lock lock(table.mutex);
      auto it = table.planes.find((std::uint64_t{1} << 32) | (i++ % plane_count));
      if (it != table.planes.end()) plane = it->second;
    }
    benchmark::DoNotOptimize(plane);
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr std::uint64_t small_count = 65'536;

// Planes held in memory (as after an eager open), or behind providers whose planes the plane cache holds
// after the first round.
SharedStack make_small_stack(bool lazy) {
  std::vector<PlaneSlot> slots;
  slots.reserve(small_count);
  for (std::uint64_t i = 0; i < small_count; ++i) {
    SharedPlane plane = std::move(*PlaneBuffer::zeros(PixelType::U16, 32, 32)).share();
    slots.push_back(lazy ? PlaneSlot::lazy(std::make_shared<ReadyProvider>(std::move(plane), true))
                         : PlaneSlot::memory(std::move(plane)));
  }
  return *Hyperstack::create(std::move(slots), {32, 32, 1, small_count, 1}, PixelType::U16);
}

const SharedStack& small_stack(bool lazy) {
  static SharedStack memory = make_small_stack(false);
  static SharedStack providers = make_small_stack(true);
  return lazy ? providers : memory;
}

// range(0): 0 planes in memory, 1 lazy; range(1): arena threads.
void BM_LoadSmallPlanesParallel(benchmark::State& state) {
  const SharedStack& stack = small_stack(state.range(0) != 0);
  tbb::task_arena arena(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    arena.execute([&] {
      auto planes = load_planes_parallel(*stack, 0, small_count);
      if (!planes) std::abort();
      benchmark::DoNotOptimize(planes->data());
    });
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(small_count));
}

void BM_LoadSmallPlanesSerial(benchmark::State& state) {
  const SharedStack& stack = small_stack(state.range(0) != 0);
  for (auto _ : state) {
    std::vector<SharedPlane> planes(small_count);
    for (std::uint64_t i = 0; i < small_count; ++i) planes[i] = *stack->plane_at(i);
    benchmark::DoNotOptimize(planes.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(small_count));
}

BENCHMARK(BM_LoadSmallPlanesParallel)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LoadSmallPlanesSerial)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutexHashLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlaneAtHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlaneAtMiss)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
