// Opening a folder of small PNG files as a lazy image sequence: the listing and header probe of every file,
// and reading every plane in order on all cores. The folder is given by QV_SEQUENCE_DIR (bench/peers/
// sequence_open.py writes it and runs PIL on the same files in the same run).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "ij-core/stack.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/open/sequence.hpp"

namespace {

std::filesystem::path sequence_folder() {
  const char* dir = std::getenv("QV_SEQUENCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

void ListAndProbe(benchmark::State& state) {
  const auto folder = sequence_folder();
  for (auto _ : state) {
    auto opened = ij::io::open_folder_as_document(folder);
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(opened->document.stack->plane_count());
  }
}

void ReadAllPlanes(benchmark::State& state) {
  const auto folder = sequence_folder();
  for (auto _ : state) {
    state.PauseTiming();
    auto opened = ij::io::open_folder_as_document(folder);
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      return;
    }
    const auto stack = opened->document.stack;
    state.ResumeTiming();
    auto planes = ij::core::load_planes_parallel(*stack, 0, stack->plane_count());
    if (!planes) {
      state.SkipWithError(planes.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(planes->size());
  }
}

}  // namespace

BENCHMARK(ListAndProbe)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(ReadAllPlanes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_MAIN();

// The two halves of ListAndProbe's cost: the listing in natural order, and registering every file.
namespace {
void ListOnly(benchmark::State& state) {
  const auto folder = sequence_folder();
  for (auto _ : state) {
    auto files = ij::io::list_folder_sorted(folder);
    benchmark::DoNotOptimize(files->size());
  }
}
void RegisterOnly(benchmark::State& state) {
  const auto files = *ij::io::list_folder_sorted(sequence_folder());
  for (auto _ : state) benchmark::DoNotOptimize(ij::io::register_source_files(files));
}
}  // namespace
BENCHMARK(ListOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(RegisterOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
