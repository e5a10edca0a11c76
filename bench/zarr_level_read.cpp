// Region reads of opened Zarr levels through the chunk cache: a 2048 × 2048 XY viewport of a uint16 array
// with 512 × 512 Blosc-zstd chunks, cold (the level's chunks purged before every read) and warm, with the
// copy of the same bytes as the warm read's limit and the codec's decode of the viewport's chunks on every
// core as the cold read's; and XZ sections through a 1024³ uint8 array with 64³ chunks, with the chunks
// touched and the stored bytes read. The arrays are made by bench/peers/zarr_level_read.py (run it first; it
// also times zarr-python on the same reads) in $QV_BENCH_DIR or the system's temporary folder.
#include <benchmark/benchmark.h>
#include <blosc.h>
#include <tbb/parallel_for.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ij-io/zarr/level.hpp"
#include "ij-io/zarr/region.hpp"
#include "ij-io/zarr/subset.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ij::io;

fs::path array_dir(const std::string& name) {
  const char* dir = std::getenv("QV_BENCH_DIR");
  return (dir ? fs::path(dir) : fs::temp_directory_path()) / name;
}

SharedZarrLevel open_level(benchmark::State& state, const std::string& name) {
  auto a = read_zarr_metadata(array_dir(name), nullptr, nullptr, zarr_array_budget_bytes);
  if (!a) {
    state.SkipWithError(("run bench/peers/zarr_level_read.py first: " + a.error().text()).c_str());
    return nullptr;
  }
  auto level = open_zarr_level(*a, std::vector<std::uint64_t>{0});
  if (!level) {
    state.SkipWithError(level.error().text().c_str());
    return nullptr;
  }
  return *level;
}

void viewport(benchmark::State& state, bool warm) {
  const auto level = open_level(state, "zarr-level-viewport");
  if (!level) return;
  const ij::core::SelRect rect{1024, 1024, 2048, 2048};
  if (warm) (void)read_zarr_region(*level, ij::core::SliceAxis::XY, 3, 0, 0, rect);
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      level->cache->purge(level->cache_id);
      state.ResumeTiming();
    }
    auto plane = read_zarr_region(*level, ij::core::SliceAxis::XY, 3, 0, 0, rect);
    if (!plane) {
      state.SkipWithError(plane.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(plane->bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2048 * 2048 * 2);
}

// The least a warm viewport costs: one memcpy of its 8 MiB out of memory already touched into storage kept
// from the previous copy, on one thread.
void viewport_copy_limit(benchmark::State& state) {
  constexpr std::size_t bytes = std::size_t{2048} * 2048 * 2;
  std::vector<std::uint8_t> from(bytes, 1), to(bytes, 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
}

// The least a cold viewport costs: the codec's own decode of its 16 stored chunks (bytes already in memory),
// one chunk per task on every core of the pool, each into storage kept from the previous round.
void viewport_decode_limit(benchmark::State& state) {
  const auto level = open_level(state, "zarr-level-viewport");
  if (!level) return;
  const std::vector<zarr::IndexRange> box{{3, 4}, {1024, 3072}, {1024, 3072}};
  std::vector<std::vector<std::uint8_t>> stored;
  for (const auto& c : zarr::chunks_touched(*level->array, box))
    stored.push_back(**level->array->read_stored_chunk(c));
  std::vector<std::vector<std::uint8_t>> out(stored.size(),
                                             std::vector<std::uint8_t>(level->array->chunk_byte_count(), 1));
  for (auto _ : state) {
    tbb::parallel_for(std::size_t{0}, stored.size(), [&](std::size_t i) {
      if (blosc_decompress_ctx(stored[i].data(), out[i].data(), out[i].size(), 1) <= 0)
        state.SkipWithError("blosc decode failed");
    });
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["chunks"] = static_cast<double>(stored.size());
}

void xz_section(benchmark::State& state) {
  const auto level = open_level(state, "zarr-level-volume");
  if (!level) return;
  // What the section touches: the chunks of one 64-row band at y = 500, and their stored bytes.
  const std::vector<zarr::IndexRange> box{{0, 1024}, {500, 501}, {0, 1024}};
  const auto touched = zarr::chunks_touched(*level->array, box);
  std::uint64_t stored = 0;
  for (const auto& c : touched)
    stored += level->array->store()->size(level->array->chunk_key(c))->value_or(0);
  for (auto _ : state) {
    state.PauseTiming();
    level->cache->purge(level->cache_id);
    state.ResumeTiming();
    auto plane = read_zarr_region(*level, ij::core::SliceAxis::XZ, 500, 0, 0, {0, 0, 1024, 1024});
    if (!plane) {
      state.SkipWithError(plane.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(plane->bytes().data());
  }
  state.counters["chunks_touched"] = static_cast<double>(touched.size());
  state.counters["stored_MiB_read"] = static_cast<double>(stored) / (1 << 20);
}

}  // namespace

BENCHMARK_CAPTURE(viewport, cold, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(viewport, warm, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(viewport_copy_limit)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(viewport_decode_limit)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(xz_section)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
