// The Image menu's commands on a 1 GiB 16-bit stack read from a TIFF on demand (128 pages of 2048 × 2048 in
// the page cache): Type ▸ 8-bit and Crop as the processing job runs them, every result plane computed,
// beside reading every plane of the stack once. And Duplicate of a 4096 × 4096 16-bit plane beside a copy
// of its bytes. Wall time: planes load on every core of the pool, as the program loads them.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "app/commands/image/image.hpp"
#include "bench/multipage_tiff.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-ops/scope.hpp"

namespace {

using namespace ij;

bench::MultipageTiff& stack_file() {
  static bench::MultipageTiff file;
  return file;
}

// A fresh document each time, so that no plane comes from the plane cache of an earlier run.
core::ImageDocument open_stack(benchmark::State& state) {
  auto document = io::open_path(stack_file().path);
  if (!document) state.SkipWithError(document.error().text().c_str());
  if (document && !document->stack->is_lazy()) state.SkipWithError("the stack was read into memory");
  return document ? std::move(*document) : core::ImageDocument{};
}

void load_all(benchmark::State& state, const core::Hyperstack& stack) {
  auto planes = core::load_planes_parallel(stack, 0, stack.plane_count());
  if (!planes) state.SkipWithError(planes.error().message().c_str());
  benchmark::DoNotOptimize(planes);
}

void account(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bench::pages * bench::page_bytes));
}

void BM_ReadStackOnce(benchmark::State& state) {
  for (auto _ : state) {
    const core::ImageDocument document = open_stack(state);
    if (!document.stack) break;
    load_all(state, *document.stack);
  }
  account(state);
}

void run_job(benchmark::State& state, const ops::Operation& op) {
  for (auto _ : state) {
    core::ImageDocument document = open_stack(state);
    if (!document.stack) break;
    const auto scope = ops::ProcessScope::full(document.stack->dims());
    auto result = ops::apply_operation_to_document(std::move(document), {op}, scope);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      break;
    }
    load_all(state, *result->stack);
  }
  account(state);
}

void BM_ConvertStackTo8Bit(benchmark::State& state) {
  run_job(state, ops::Operation{ops::Operation::ConvertU8{0, 60000}});
}

void BM_CropStack(benchmark::State& state) {
  run_job(state, ops::Operation{ops::Operation::Crop{300, 200, 1400, 1500}});
}

constexpr std::uint64_t side = 4096;

const core::ImageDocument& plane_document() {
  static const core::ImageDocument document = [] {
    core::Samples<std::uint16_t> s(side * side);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 2654435761u >> 16);
    auto plane = core::PlaneBuffer::from_samples<std::uint16_t>(side, side, std::move(s)).value();
    return core::ImageDocument::from_stack(core::Hyperstack::from_plane(std::move(plane).share()),
                                           std::nullopt)
        .value();
  }();
  return document;
}

void BM_MemcpyPlane(benchmark::State& state) {
  const auto bytes = (*plane_document().stack->plane_at(0))->bytes();
  for (auto _ : state) {
    auto copy = std::make_unique_for_overwrite<std::byte[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void BM_DuplicatePlane(benchmark::State& state) {
  const core::ImageDocument& source = plane_document();
  for (auto _ : state) {
    auto plane = source.current_plane();
    auto copy = app::duplicate_plane_document(std::move(*plane), source);
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(side * side * 2));
}

}  // namespace

BENCHMARK(BM_ReadStackOnce)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_ConvertStackTo8Bit)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CropStack)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MemcpyPlane)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DuplicatePlane)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
