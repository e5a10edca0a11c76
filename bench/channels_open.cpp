// Opening a 1 GiB hyperstack of 128 channels (one 2048 × 2048 16-bit plane each): too large for an eager
// read, so the open is lazy and reads only the first plane of every channel, for its default display range.
// Beside it, the limit: the same pixels stored as 128 slices, opened and then read whole on the pool. Both
// files are written to $QV_BENCH_DIR or the system's temporary folder once and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "ij-core/doc.hpp"
#include "ij-io/tiff/document.hpp"
#include "ij-io/tiff/writer.hpp"

namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

constexpr std::uint64_t width = 2048, height = 2048, planes = 128;

fs::path bench_folder() {
  const char* dir = std::getenv("QV_BENCH_DIR");
  return dir ? fs::path(dir) : fs::temp_directory_path();
}

struct BenchFiles {
  fs::path channels = bench_folder() / "qv-bench-128-channels.tif";
  fs::path slices = bench_folder() / "qv-bench-128-slices.tif";

  BenchFiles() {
    std::vector<ij::core::SharedPlane> made;
    for (std::uint64_t k = 0; k < planes; ++k) {
      auto plane = ij::core::PlaneBuffer::for_overwrite(PixelType::U16, width, height).value();
      auto s = plane.get_if<std::uint16_t>()->samples();
      for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint16_t>((i * 31 + k * 977) & 0x0FFF);
      made.push_back(std::move(plane).share());
    }
    write(channels, made, {width, height, planes, 1, 1});
    write(slices, made, {width, height, 1, planes, 1});
  }
  ~BenchFiles() {
    fs::remove(channels);
    fs::remove(slices);
  }

  static void write(const fs::path& path, const std::vector<ij::core::SharedPlane>& made,
                    ij::core::StackDims dims) {
    std::vector<ij::core::PlaneSlot> slots;
    for (const auto& p : made) slots.push_back(ij::core::PlaneSlot::memory(p));
    auto stack = ij::core::Hyperstack::create(std::move(slots), dims, PixelType::U16).value();
    auto doc = ij::core::ImageDocument::from_stack(stack, std::nullopt).value();
    if (!ij::io::write_tiff_hyperstack(path, doc)) std::abort();
  }
};

BenchFiles& files() {
  static BenchFiles f;
  return f;
}

void BM_OpenManyChannels(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = ij::io::read_tiff_document(files().channels);
    if (!doc || doc->stack->channels() != planes) std::abort();
    benchmark::DoNotOptimize(doc->displays.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * planes * width * height * 2));
}

// The limit: every plane of the same bytes read in parallel.
void BM_OpenSlicesReadAll(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = ij::io::read_tiff_document(files().slices);
    if (!doc) std::abort();
    auto all = ij::io::read_tiff_planes_parallel(*doc->stack);
    if (!all || all->size() != planes) std::abort();
    benchmark::DoNotOptimize(all->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * planes * width * height * 2));
}

BENCHMARK(BM_OpenManyChannels)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSlicesReadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  files();  // written once, before any timing
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
