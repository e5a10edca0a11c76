// Opening a 5-level OME-Zarr pyramid of a 32768 × 32768 uint16 image (chunks 512 × 512, sparse: the two
// coarsest levels written whole, four chunks of level 0, nothing else): the scan with its description of
// every level, and the whole open to documents, which reads the metadata again and one region of the
// coarsest level for the display range. The store is written here, into $QV_BENCH_DIR or the system's
// temporary folder. Counters: read system calls and bytes read per iteration (/proc/self/io).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ij-io/zarr/ngff/collection.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Both are powers of two, so halving keeps every level a whole number of chunks per side: 64, 32,
// 16, 8 and 4 for levels 0 to 4.
constexpr std::uint64_t side = 32768, chunk = 512;
constexpr int levels = 5;

// Binary mode matters because the same function writes raw chunk bytes as well as JSON. The
// temporary stream closes at the end of its statement, so the file is flushed before the function
// returns.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

fs::path make_store() {
  const char* dir = std::getenv("QV_BENCH_DIR");
  const fs::path store = (dir ? fs::path(dir) : fs::temp_directory_path()) / "zarr-bench-pyramid.zarr";
  // An existing store is reused by later benchmarks and later runs, so a change to the layout or
  // samples below shows only after the old directory is deleted. The literal 4 is levels - 1 and
  // must follow that constant.
  if (fs::exists(store / "4/zarr.json")) return store;
  json datasets = json::array();
  for (int l = 0; l < levels; ++l) {
    // Pixel size doubles with each halving: 0.25 at level 0, 0.5 at level 1, up to 4.0 at level 4.
    const double s = static_cast<double>(1u << l) * 0.25;
    datasets.push_back(
        {{"path", std::to_string(l)},
         {"coordinateTransformations", json::array({{{"type", "scale"}, {"scale", {s, s}}}})}});
  }
  json axes = json::array({{{"name", "y"}, {"type", "space"}, {"unit", "micrometer"}},
                           {{"name", "x"}, {"type", "space"}, {"unit", "micrometer"}}});
  write_text(store / "zarr.json",
             json{{"zarr_format", 3},
                  {"node_type", "group"},
                  {"attributes",
                   {{"ome",
                     {{"version", "0.5"},
                      {"multiscales", json::array({{{"axes", axes}, {"datasets", datasets}}})}}}}}}
                 .dump());
  std::vector<std::uint16_t> samples(chunk * chunk);
  // Values cycle through 100 to 3099, so no written sample equals the fill value 0.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(100 + i % 3000);
  // One chunk is 512 * 512 * 2 = 524288 bytes, stored as is because "bytes" is the only codec
  // listed below. The samples are copied in host order, which agrees with the declared "little" on
  // a little-endian machine.
  const std::string bytes(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  for (int l = 0; l < levels; ++l) {
    const std::uint64_t n = side >> l;
    write_text(
        store / std::to_string(l) / "zarr.json",
        json{{"zarr_format", 3},
             {"node_type", "array"},
             {"shape", {n, n}},
             {"data_type", "uint16"},
             {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", {chunk, chunk}}}}}},
             {"chunk_key_encoding", {{"name", "default"}, {"configuration", {{"separator", "/"}}}}},
             {"fill_value", 0},
             {"codecs", json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}})}}
            .dump());
    // Chunks written per side: 2 for level 0, none for levels 1 and 2, 4096 / 512 = 8 for level 3
    // and 2048 / 512 = 4 for level 4. That makes 4 + 64 + 16 = 84 chunk files; Zarr reads an
    // absent chunk as the fill value.
    const std::uint64_t grid = (l >= levels - 2) ? n / chunk : (l == 0 ? 2 : 0);
    for (std::uint64_t i = 0; i < grid; ++i)
      for (std::uint64_t j = 0; j < grid; ++j)
        write_text(store / std::to_string(l) / "c" / std::to_string(i) / std::to_string(j), bytes);
  }
  return store;
}

struct IoCounters {
  double reads = 0, bytes = 0;
};
// The kernel's totals cover the whole process since it started, so only the difference of two
// snapshots is meaningful. If the file can't be opened, both fields stay 0.
IoCounters io_counters() {
  std::ifstream in("/proc/self/io");
  std::string key;
  double value = 0;
  IoCounters c;
  while (in >> key >> value) {
    // Extraction stops at whitespace, so the colon remains part of the key.
    if (key == "syscr:") c.reads = value;
    if (key == "rchar:") c.bytes = value;
  }
  return c;
}

void BM_ScanPyramid(benchmark::State& state) {
  // The store is made before the first snapshot, which keeps its writing out of both the timing
  // and the counters.
  const fs::path store = make_store();
  const IoCounters before = io_counters();
  for (auto _ : state) {
    auto c = ij::io::open_zarr_collection(store);
    // The outer test catches a failed scan, the inner one a scan that succeeded without finding a
    // collection; only the former has an error text.
    if (!c || !*c) {
      state.SkipWithError(c ? "no collection" : c.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(c);
  }
  const IoCounters after = io_counters();
  const auto n = static_cast<double>(state.iterations());
  state.counters["read_calls"] = (after.reads - before.reads) / n;
  state.counters["read_bytes"] = (after.bytes - before.bytes) / n;
}
BENCHMARK(BM_ScanPyramid)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_OpenPyramid(benchmark::State& state) {
  const fs::path store = make_store();
  const IoCounters before = io_counters();
  for (auto _ : state) {
    // The scan is repeated in every iteration because the open below moves from its result, so
    // this time includes the scan's.
    auto c = ij::io::open_zarr_collection(store);
    if (!c || !*c) {
      state.SkipWithError(c ? "no collection" : c.error().text().c_str());
      return;
    }
    // One flag per channel row, all set; the size is taken before the collection is moved away.
    const std::vector<bool> all((*c)->channel_rows.size(), true);
    auto documents = ij::io::open_zarr_image(std::move(**c), all);
    // Opening without an error isn't enough: a result split into several documents, or one lacking
    // its pyramid, would measure different work, so it ends the benchmark.
    if (!documents || documents->size() != 1 || !documents->front().pyramid) {
      state.SkipWithError(documents ? "expected one document with a pyramid"
                                    : documents.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(documents);
  }
  const IoCounters after = io_counters();
  const auto n = static_cast<double>(state.iterations());
  state.counters["read_calls"] = (after.reads - before.reads) / n;
  state.counters["read_bytes"] = (after.bytes - before.bytes) / n;
}
BENCHMARK(BM_OpenPyramid)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
