// Writing a 1 GiB 16-bit hyperstack as TIFF, new, as many small planes and over an existing 1 GiB file,
// against a plain write of the same plane bytes to the same disk (with the same final fsync, and without).
// Files go to $QV_BENCH_DIR or the system's temporary folder and are deleted after every iteration; with
// QV_BENCH_KEEP_TIFF set the last TIFF is kept, so that the output of two builds can be compared byte for
// byte. bench/peers/tiff_write.py runs tifffile on the same data.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ij-core/doc.hpp"
#include "ij-io/tiff/writer.hpp"

namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

constexpr std::uint64_t width = 2048, height = 2048, channels = 2, slices = 16, frames = 4;  // 1 GiB

fs::path bench_folder() {
  const char* dir = std::getenv("QV_BENCH_DIR");
  return dir ? fs::path(dir) : fs::temp_directory_path();
}

ij::core::ImageDocument make_document(std::uint64_t w, std::uint64_t h, std::uint64_t c, std::uint64_t z,
                                      std::uint64_t t) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t k = 0; k < c * z * t; ++k) {
    auto plane = ij::core::PlaneBuffer::zeros(PixelType::U16, w, h).value();
    auto s = plane.get_if<std::uint16_t>()->samples();
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 31 + k);
    slots.push_back(ij::core::PlaneSlot::memory(std::move(plane).share()));
  }
  auto stack = ij::core::Hyperstack::create(std::move(slots), {w, h, c, z, t}, PixelType::U16).value();
  auto d = ij::core::ImageDocument::from_stack(stack, std::nullopt).value();
  d.calibration = ij::core::Calibration{"µm", 0.2, 0.2, 1.0};
  return d;
}

const ij::core::ImageDocument& document() {
  static const ij::core::ImageDocument doc = make_document(width, height, channels, slices, frames);
  return doc;
}

void BM_TiffHyperstack(benchmark::State& state) {
  const auto& doc = document();
  const fs::path path = bench_folder() / "qv-bench-hyperstack.tif";
  const bool keep = std::getenv("QV_BENCH_KEEP_TIFF") != nullptr;
  for (auto _ : state) {
    auto r = ij::io::write_tiff_hyperstack(path, doc);
    if (!r) state.SkipWithError(r.error().text().c_str());
    state.PauseTiming();
    if (!keep) fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(doc.stack->plane_count() * width * height * 2));
}

// The same save over the previous one: the replaced 1 GiB file is freed, which must not lengthen the save.
void BM_TiffHyperstackOverExisting(benchmark::State& state) {
  const auto& doc = document();
  const fs::path path = bench_folder() / "qv-bench-hyperstack-over.tif";
  if (auto first = ij::io::write_tiff_hyperstack(path, doc); !first) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = ij::io::write_tiff_hyperstack(path, doc);
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  fs::remove(path);
  state.SetBytesProcessed(state.iterations() * std::int64_t(doc.stack->plane_count() * width * height * 2));
}

// The same 1 GiB as 4,096 planes of 512 x 512, each smaller than the writer's buffer: planes must still reach
// the file without being copied on the way.
void BM_TiffSmallPlanes(benchmark::State& state) {
  static const ij::core::ImageDocument doc = make_document(512, 512, 2, 512, 4);
  const fs::path path = bench_folder() / "qv-bench-small-planes.tif";
  for (auto _ : state) {
    auto r = ij::io::write_tiff_hyperstack(path, doc);
    if (!r) state.SkipWithError(r.error().text().c_str());
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(doc.stack->plane_count() * 512 * 512 * 2));
}

void plain_write(benchmark::State& state, bool sync) {
  const auto& doc = document();
  const fs::path path = bench_folder() / "qv-bench-plain.raw";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::uint64_t k = 0; k < doc.stack->plane_count(); ++k) {
      const auto bytes = (*doc.stack->plane_at(k))->bytes();
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    if (sync) ::fsync(fd);
    ::close(fd);
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(doc.stack->plane_count() * width * height * 2));
}

void BM_PlainWriteWithFsync(benchmark::State& state) { plain_write(state, true); }
void BM_PlainWriteNoFsync(benchmark::State& state) { plain_write(state, false); }

}  // namespace

BENCHMARK(BM_PlainWriteWithFsync)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffHyperstack)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffSmallPlanes)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TiffHyperstackOverExisting)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainWriteNoFsync)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
