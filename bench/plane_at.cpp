// Cost of Hyperstack::plane_at from many threads: cache hits of cacheable planes, and misses that go to
// a provider which hands out a ready plane (so only the access path is measured, not a decoder). The limit
// of the hit path is a plain mutex around a hash lookup that copies the shared handle, as the cache's one
// process-wide lock allows at best.
#include <benchmark/benchmark.h>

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

BENCHMARK(BM_MutexHashLookup)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlaneAtHit)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PlaneAtMiss)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
