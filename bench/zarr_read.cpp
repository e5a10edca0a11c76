// Reading a whole 2 GiB uint16 Zarr array (64 × 4096 × 4096, chunks 16 × 256 × 256) with all cores, for
// Blosc-lz4 and Zstd chunks: through the array's subset retrieval, and as the program loads a volume into
// memory (every XY plane through load_planes_parallel and the process-wide chunk cache). Against the limit
// set by the codec itself: the sum of single-threaded decode times of the same chunks (bytes already in
// memory) divided by the pool's threads, and the same decodes run on all of them at once. The counter
// all_cpu_ms is the CPU time of every thread. The arrays are made by bench/peers/zarr_read.py (run it
// first; it also times zarr-python on them) in $QV_BENCH_DIR or the system's temporary folder.
#include <benchmark/benchmark.h>
#include <blosc.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "ij-core/buffer.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ij-io/zarr/level.hpp"
#include "ij-io/zarr/region.hpp"
#include "ij-io/zarr/subset.hpp"
#include "process_cpu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ij::io;
using bench::process_cpu_seconds;
using bench::report_process_cpu;

fs::path array_dir(const std::string& name) {
  const char* dir = std::getenv("QV_BENCH_DIR");
  return (dir ? fs::path(dir) : fs::temp_directory_path()) / ("zarr-bench-" + name);
}

std::shared_ptr<const zarr::Array> open_array(benchmark::State& state, const std::string& name) {
  auto a = read_zarr_metadata(array_dir(name), nullptr, nullptr, zarr_array_budget_bytes);
  if (!a) {
    state.SkipWithError(("run bench/peers/zarr_read.py first: " + a.error().text()).c_str());
    return nullptr;
  }
  return a->array;
}

// `fresh`: every read gets new mappings from the kernel, as the first read of a session does; otherwise the
// storage released by the previous read is reused, as for a second read.
void read_whole(benchmark::State& state, const std::string& name, bool fresh) {
  const auto array = open_array(state, name);
  if (!array) return;
  const std::uint64_t depth = array->shape()[0], slab = array->chunk_shape()[0];
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      ij::core::forget_kept_samples();
      state.ResumeTiming();
    }
    // The output cap of one retrieval is 512 MiB: four slabs of 16 planes, all kept, as a whole read keeps
    // them.
    std::vector<zarr::SubsetBytes> parts;
    for (std::uint64_t z = 0; z < depth; z += slab) {
      auto part = zarr::retrieve_subset(
          *array, zarr::DataType(zarr::DataTypeId::UInt16),
          std::vector<zarr::IndexRange>{{z, z + slab}, {0, array->shape()[1]}, {0, array->shape()[2]}});
      if (!part) {
        state.SkipWithError(part.error().text().c_str());
        return;
      }
      parts.push_back(std::move(*part));
    }
    benchmark::DoNotOptimize(parts.data());
  }
  report_process_cpu(state, cpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 64 * 4096 * 4096);
}

// The whole array as the program reads it into memory (Duplicate, a full load): every XY plane of the
// opened level through load_planes_parallel, each plane's chunks through the process-wide chunk cache. A
// fresh stack and an empty cache every round, so that nothing comes from an earlier round.
void read_whole_planes(benchmark::State& state, const std::string& name) {
  auto meta = read_zarr_metadata(array_dir(name), nullptr, nullptr, zarr_array_budget_bytes);
  if (!meta) {
    state.SkipWithError(("run bench/peers/zarr_read.py first: " + meta.error().text()).c_str());
    return;
  }
  auto level = open_zarr_level(*meta, std::vector<std::uint64_t>{0});
  if (!level) {
    state.SkipWithError(level.error().text().c_str());
    return;
  }
  const std::uint64_t depth = (*level)->shape[0];
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    state.PauseTiming();
    (*level)->cache->purge((*level)->cache_id);
    std::vector<ij::core::PlaneSlot> slots;
    for (std::uint64_t z = 0; z < depth; ++z)
      slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<const ZarrPlaneSource>(*level, 0, z, 0)));
    auto stack = ij::core::Hyperstack::create(std::move(slots), {meta->width, meta->height, 1, depth, 1},
                                              ij::core::PixelType::U16);
    state.ResumeTiming();
    auto planes = ij::core::load_planes_parallel(**stack, 0, depth);
    if (!planes) {
      state.SkipWithError(planes.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(planes->data());
  }
  report_process_cpu(state, cpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * 64 * 4096 * 4096);
}

// Every stored chunk of the array, in memory.
std::vector<std::vector<std::uint8_t>> stored_chunks(const zarr::Array& array) {
  std::vector<std::vector<std::uint8_t>> stored;
  for (std::uint64_t z = 0; z < array.grid_shape()[0]; ++z)
    for (std::uint64_t y = 0; y < array.grid_shape()[1]; ++y)
      for (std::uint64_t x = 0; x < array.grid_shape()[2]; ++x)
        stored.push_back(**array.read_stored_chunk(std::vector<std::uint64_t>{z, y, x}));
  return stored;
}

// The codec's own call on one stored chunk.
void decode_one(const std::string& name, ZSTD_DCtx* zctx, const std::vector<std::uint8_t>& s,
                std::vector<std::uint8_t>& out) {
  if (name == "lz4")
    blosc_decompress_ctx(s.data(), out.data(), out.size(), 1);
  else
    ZSTD_decompressDCtx(zctx, out.data(), out.size(), s.data(), s.size());
}

// The least a read into fresh storage costs beyond decoding: the kernel clears 2 GiB of new pages as all
// cores write them once.
void fresh_output_floor(benchmark::State& state) {
  constexpr std::size_t part = std::size_t{512} << 20;
  for (auto _ : state) {
    state.PauseTiming();
    ij::core::forget_kept_samples();
    state.ResumeTiming();
    std::vector<zarr::SubsetBytes> parts(4);
    for (auto& p : parts) {
      p.resize(part);
      tbb::parallel_for(
          tbb::blocked_range<std::size_t>(0, part, std::size_t{2} << 20),
          [&](const tbb::blocked_range<std::size_t>& r) { std::memset(p.data() + r.begin(), 1, r.size()); });
    }
    benchmark::DoNotOptimize(parts.data());
  }
}

// The codec's own decode of every stored chunk, one thread, divided by the cores: the best a reader can do.
void decode_limit(benchmark::State& state, const std::string& name) {
  const auto array = open_array(state, name);
  if (!array) return;
  const auto stored = stored_chunks(*array);
  // The pool's threads, which follow the process's CPU affinity (a pinned run has fewer cores).
  const int cores = std::max(1, tbb::this_task_arena::max_concurrency());
  std::vector<std::uint8_t> out(array->chunk_byte_count());
  ZSTD_DCtx* zctx = ZSTD_createDCtx();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& s : stored) decode_one(name, zctx, s, out);
    const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
    state.SetIterationTime(dt.count() / cores);
  }
  ZSTD_freeDCtx(zctx);
  state.counters["cores"] = cores;
}

// The same decoding on all cores at once, each into a buffer of its own: the codec's work when the cores
// share the memory bandwidth, as a whole read makes them.
void decode_parallel(benchmark::State& state, const std::string& name) {
  const auto array = open_array(state, name);
  if (!array) return;
  const auto stored = stored_chunks(*array);
  const std::size_t chunk = array->chunk_byte_count();
  const double cpu = process_cpu_seconds();
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, stored.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        thread_local std::vector<std::uint8_t> out;
                        thread_local ZSTD_DCtx* zctx = ZSTD_createDCtx();
                        out.resize(chunk);
                        for (std::size_t i = r.begin(); i != r.end(); ++i)
                          decode_one(name, zctx, stored[i], out);
                      });
  }
  report_process_cpu(state, cpu);
}

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions of a few iterations each, in milliseconds; the medians are the figures.
  const auto add = [](const std::string& label, auto&& run, int iterations) {
    return benchmark::RegisterBenchmark(label.c_str(), run)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations)
        ->Repetitions(3)
        ->ReportAggregatesOnly(true);
  };
  for (const std::string name : {"lz4", "zstd"}) {
    add(
        "read_whole/" + name, [name](benchmark::State& s) { read_whole(s, name, false); }, 3);
    add(
        "read_whole/" + name + "_fresh", [name](benchmark::State& s) { read_whole(s, name, true); }, 3);
    add(
        "read_whole_planes/" + name, [name](benchmark::State& s) { read_whole_planes(s, name); }, 3);
  }
  add("fresh_output_floor", fresh_output_floor, 3);
  for (const std::string name : {"lz4", "zstd"})
    add(
        "decode_limit/" + name, [name](benchmark::State& s) { decode_limit(s, name); }, 2)
        ->UseManualTime();
  for (const std::string name : {"lz4", "zstd"})
    add(
        "decode_parallel/" + name, [name](benchmark::State& s) { decode_parallel(s, name); }, 3)
        ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
