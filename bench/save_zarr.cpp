// Exporting a 16-bit C×Z×T document (1 GiB by default: 2048 × 2048, 2 channels, 32 slices, 2 frames) as an
// OME-Zarr store, beside a plain gzip level 1 of the same bytes on one core (one zlib stream into memory, no
// file writes: the baseline does less than the export, which also cuts chunks, writes 8,192 files and
// forces each to disk). QV_BENCH_ZARR_SLICES sets the slice count (default 32, 8 MiB per plane).
// Run with --benchmark_repetitions=5 and compare the medians.

#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/zarr/writer.hpp"

namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

constexpr std::uint64_t width = 2048, height = 2048, channels = 2, frames = 2;

struct Fixture {
  fs::path folder;
  ij::core::ImageDocument document;
  std::uint64_t bytes = 0;

  Fixture() {
    const char* env = std::getenv("QV_BENCH_ZARR_SLICES");
    const std::uint64_t slices = env ? std::strtoull(env, nullptr, 10) : 32;
    folder = fs::temp_directory_path() / ("qv-bench-zarr-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::uint64_t planes = channels * slices * frames;
    std::vector<ij::core::PlaneSlot> slots(planes);
    // A 12-bit microscope-like signal: smooth structure plus a little noise, so deflate has real work.
    tbb::parallel_for(std::uint64_t{0}, planes, [&](std::uint64_t k) {
      auto plane = ij::core::PlaneBuffer::zeros(PixelType::U16, width, height).value();
      auto s = plane.get_if<std::uint16_t>()->samples();
      std::uint32_t noise = static_cast<std::uint32_t>(k * 2654435761u + 1);
      for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
          noise = noise * 1664525u + 1013904223u;
          const std::uint64_t base = 400 + ((x / 7 + y / 5 + k * 13) % 64) * 40 + ((x * y) >> 14) % 300;
          s[y * width + x] = static_cast<std::uint16_t>(base + (noise >> 27));
        }
      slots[k] = ij::core::PlaneSlot::memory(std::move(plane).share());
    });
    auto stack = ij::core::Hyperstack::create(std::move(slots), {width, height, channels, slices, frames},
                                              PixelType::U16)
                     .value();
    document = ij::core::ImageDocument::from_stack(stack, std::nullopt).value();
    bytes = planes * width * height * 2;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GzipLevel1OneCore(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<Bytef> out(8 << 20);
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::uint64_t total = 0;
    for (const auto& slot : f.document.stack->slots()) {
      const auto bytes = (*slot.memory_plane())->bytes();
      z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
      z.avail_in = static_cast<uInt>(bytes.size());
      while (z.avail_in > 0) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, Z_NO_FLUSH);
        total += out.size() - z.avail_out;
      }
    }
    int r = Z_OK;
    while (r != Z_STREAM_END) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      r = deflate(&z, Z_FINISH);
      total += out.size() - z.avail_out;
    }
    deflateEnd(&z);
    state.counters["compressed_MiB"] = static_cast<double>(total) / (1 << 20);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_WriteOmeZarr(benchmark::State& state) {
  Fixture& f = fixture();
  int run = 0;
  for (auto _ : state) {
    const fs::path destination = f.folder / ("export-" + std::to_string(run++) + ".ome.zarr");
    auto r = ij::io::write_zarr(destination, f.document, true);
    state.PauseTiming();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(destination, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

BENCHMARK(BM_GzipLevel1OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_WriteOmeZarr)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
