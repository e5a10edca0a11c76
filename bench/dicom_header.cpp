// Scanning the headers of 2,000 single-frame DICOM files (512 × 512, 16-bit), one thread: the header scan
// alone and the whole file reading (header, checks, frame records), beside pydicom's
// dcmread(stop_before_pixels=True) in bench/peers/dicom_header.py, which also makes the files (run it first)
// in $QV_BENCH_DIR or the system's temporary folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ij-io/dicom/file.hpp"
#include "ij-io/limits.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> bench_files(benchmark::State& state) {
  const char* dir = std::getenv("QV_BENCH_DIR");
  const fs::path folder = (dir ? fs::path(dir) : fs::temp_directory_path()) / "dicom-header-bench";
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  if (files.size() < 2000) state.SkipWithError("run bench/peers/dicom_header.py first");
  return files;
}

void header_scan(benchmark::State& state) {
  const auto files = bench_files(state);
  for (auto _ : state) {
    for (const auto& f : files) {
      auto file = ij::io::SharedFile::open(f);
      auto header = file ? ij::io::read_dicom_header(*file) : std::unexpected(file.error());
      if (!header) {
        state.SkipWithError(header.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(header->pixel_offset);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

void file_reading(benchmark::State& state) {
  const auto files = bench_files(state);
  for (auto _ : state) {
    for (const auto& f : files) {
      auto frames = ij::io::read_dicom_file(f, ij::io::dicom_frame_budget);
      if (!frames) {
        state.SkipWithError(frames.error().text().c_str());
        return;
      }
      benchmark::DoNotOptimize(frames->data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * files.size()));
}

BENCHMARK(header_scan)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(file_reading)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
