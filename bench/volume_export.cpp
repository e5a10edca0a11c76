// Exporting a 1 GiB 16-bit volume (2048 × 2048 × 128) as NIfTI and as DICOM, against a plain write of the
// same plane bytes with the same final fsync; and as .nii.gz against zlib's own deflate at level 6 of the
// same bytes (no file). Files go to $QV_BENCH_DIR or the system's temporary folder and are deleted after
// every iteration.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-io/dicom/writer.hpp"
#include "ij-io/metaimage/writer.hpp"
#include "ij-io/nifti/writer.hpp"
#include "ij-io/save/volume.hpp"

namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

constexpr std::uint64_t width = 2048, height = 2048, slices = 128;  // 1 GiB of 16-bit samples

fs::path bench_folder() {
  const char* dir = std::getenv("QV_BENCH_DIR");
  return dir ? fs::path(dir) : fs::temp_directory_path();
}

const ij::core::ImageDocument& document() {
  // Built once, on the first call, and then shared, so every benchmark that reads it handles the
  // same planes in memory.
  static const ij::core::ImageDocument doc = [] {
    std::vector<ij::core::PlaneSlot> slots;
    for (std::uint64_t k = 0; k < slices; ++k) {
      auto plane = ij::core::PlaneBuffer::zeros(PixelType::U16, width, height).value();
      auto s = plane.get_if<std::uint16_t>()->samples();
      // Each sample is 7x + y + k, so rows, columns and slices all differ. The largest is 7 × 2047
      // + 2047 + 127 = 16503, which fits 16 bits without wrapping.
      for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<std::uint16_t>((i % width) * 7 + (i / width) + k);
      slots.push_back(ij::core::PlaneSlot::memory(std::move(plane).share()));
    }
    // The sizes run width, height, channels, slices, frames: 1 × 128 × 1 matches the 128 slots
    // pushed above.
    auto stack =
        ij::core::Hyperstack::create(std::move(slots), {width, height, 1, slices, 1}, PixelType::U16).value();
    auto d = ij::core::ImageDocument::from_stack(stack, std::nullopt).value();
    d.calibration = ij::core::Calibration{"µm", 0.2, 0.2, 1.0};
    return d;
  }();
  return doc;
}

constexpr std::int64_t volume_bytes = width * height * slices * 2;

// `write` takes the path and returns a result that tests false on failure and carries an error
// text. Only the write is timed; removing the file falls in the pause, and each iteration
// therefore creates its file anew.
template <class Write>
void export_loop(benchmark::State& state, const fs::path& path, Write write) {
  for (auto _ : state) {
    auto r = write(path);
    if (!r) state.SkipWithError(r.error().text().c_str());
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * volume_bytes);
}

void BM_PlainWriteWithFsync(benchmark::State& state) {
  const auto& doc = document();
  const fs::path path = bench_folder() / "qv-bench-plain.raw";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (std::uint64_t k = 0; k < slices; ++k) {
      const auto bytes = (*doc.stack->plane_at(k))->bytes();
      std::size_t done = 0;
      while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so `done` moves on by what was taken and the
        // next call starts there.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::fsync(fd);
    ::close(fd);
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * volume_bytes);
}

void BM_NiftiExport(benchmark::State& state) {
  export_loop(state, bench_folder() / "qv-bench.nii",
              [](const fs::path& p) { return ij::io::write_nifti_volume(p, document()); });
}

void BM_DicomExport(benchmark::State& state) {
  export_loop(state, bench_folder() / "qv-bench.dcm",
              [](const fs::path& p) { return ij::io::write_dicom_secondary_capture(p, document()); });
}

// The call is the same as in BM_NiftiExport; only the path's ending differs, and that alone
// selects the compressed form.
void BM_NiftiGzExport(benchmark::State& state) {
  export_loop(state, bench_folder() / "qv-bench.nii.gz",
              [](const fs::path& p) { return ij::io::write_nifti_volume(p, document()); });
}

// zlib alone: one gzip member at level 6 over the same plane bytes, output discarded.
void BM_ZlibDeflateLevel6(benchmark::State& state) {
  const auto& doc = document();
  std::vector<unsigned char> out(32 << 10);
  for (auto _ : state) {
    z_stream z{};
    // Window bits 15 give the 32 KiB window, and the added 16 asks for a gzip wrapper instead of a
    // zlib one. The zeroed z_stream selects zlib's default allocator.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    for (std::uint64_t k = 0; k < slices; ++k) {
      const auto bytes = (*doc.stack->plane_at(k))->bytes();
      // zlib's input pointer is not const by default, but deflate only reads through it, so the
      // shared plane stays unchanged.
      z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
      z.avail_in = static_cast<uInt>(bytes.size());
      // Only the last slice (k = 127) finishes the stream; the earlier ones leave it open, so all
      // planes form one member.
      const int flush = k + 1 == slices ? Z_FINISH : Z_NO_FLUSH;
      int rc = Z_OK;
      // A full output buffer may mean more is pending, so deflate runs again over the same buffer.
      // Space left over means the plane is used up and `next_in` may move to the next one; the
      // last plane also has to reach Z_STREAM_END.
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        rc = deflate(&z, flush);
        benchmark::DoNotOptimize(out.data());
      } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    }
    deflateEnd(&z);
  }
  state.SetBytesProcessed(state.iterations() * volume_bytes);
}

}  // namespace

// Registered first, so in a full run the document is built here, ahead of the timed loop, and the
// exports below find it ready. Real time is reported because waiting for the disk uses no CPU
// time.
BENCHMARK(BM_PlainWriteWithFsync)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NiftiExport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DicomExport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibDeflateLevel6)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NiftiGzExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
