// Opening a 1,000-file DICOM series (512 × 512, 16-bit) and reading every plane, and decoding a 500-file
// JPEG-LS series with all cores. The files are made by bench/peers/dicom_series.py (run it first; it also
// times pydicom and dcmtk's dcmdjpls on the same files) in $QV_BENCH_DIR or the system's temporary folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "ij-core/stack.hpp"
#include "ij-io/dicom/series.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files(const std::string& name) {
  const char* dir = std::getenv("QV_BENCH_DIR");
  const fs::path root = (dir ? fs::path(dir) : fs::temp_directory_path()) / name;
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root, ec)) out.push_back(e.path());
  return out;
}

// Import, then every plane through the stack on the pool, as a document's first full read does.
void open_and_read(benchmark::State& state, const std::string& name) {
  const auto paths = files(name);
  if (paths.empty()) {
    state.SkipWithError("run bench/peers/dicom_series.py first");
    return;
  }
  for (auto _ : state) {
    auto docs = ij::io::import_dicom_series(paths);
    if (!docs) {
      state.SkipWithError(docs.error().text().c_str());
      return;
    }
    const auto& stack = *docs->front().stack;
    auto planes = ij::core::load_planes_parallel(stack, 0, stack.plane_count());
    if (!planes) {
      state.SkipWithError(planes.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(planes->data());
  }
  state.counters["files"] = static_cast<double>(paths.size());
}

void BM_OpenAndReadNative1000(benchmark::State& state) { open_and_read(state, "dicom-bench-native"); }
void BM_OpenAndDecodeJpegLs500(benchmark::State& state) { open_and_read(state, "dicom-bench-jls"); }

}  // namespace

BENCHMARK(BM_OpenAndReadNative1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OpenAndDecodeJpegLs500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
