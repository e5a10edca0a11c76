// Reading a NIfTI volume: every XY plane of a 1 GiB uncompressed .nii beside plain preads of the same
// bytes; the same volume as .nii.gz (open, which expands it, plus every plane) beside zlib inflating the
// stream into a buffer; and XZ sections, which read one row per slice and never the whole file.
// QV_BENCH_NIFTI_MB sets the volume size (default 1024).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ij-io/nifti/reader.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t width = 512, height = 512;

struct Fixture {
  fs::path folder, nii, gz;
  std::uint64_t slices = 0;
  std::uint64_t payload = 0;

  Fixture() {
    const char* mb = std::getenv("QV_BENCH_NIFTI_MB");
    const std::uint64_t bytes = (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
    slices = bytes / (width * height * 2);
    payload = width * height * 2 * slices;
    folder = fs::temp_directory_path() / ("qv-bench-nifti-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    nii = folder / "v.nii";
    gz = folder / "v.nii.gz";
    std::vector<std::uint8_t> header(352, 0);
    const auto put16 = [&](std::size_t at, std::int16_t v) { std::memcpy(header.data() + at, &v, 2); };
    const auto putf = [&](std::size_t at, float v) { std::memcpy(header.data() + at, &v, 4); };
    const std::int32_t size = 348;
    std::memcpy(header.data(), &size, 4);
    const std::int16_t dim[8] = {3, std::int16_t(width), std::int16_t(height), std::int16_t(slices), 1, 1, 1,
                                 1};
    for (int i = 0; i < 8; ++i) put16(40 + 2 * i, dim[i]);
    put16(70, 512);
    put16(72, 16);
    for (int i = 0; i < 4; ++i) putf(76 + 4 * i, 1.0f);
    putf(108, 352);
    std::memcpy(header.data() + 344, "n+1\0", 4);
    std::ofstream out(nii, std::ios::binary);
    gzFile zout = gzopen(gz.c_str(), "wb1");
    out.write(reinterpret_cast<const char*>(header.data()), 352);
    gzwrite(zout, header.data(), 352);
    std::vector<std::uint16_t> plane(width * height);
    for (std::uint64_t z = 0; z < slices; ++z) {
      for (std::uint64_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<std::uint16_t>((i * 31 + z * 7) & 0xFFF);
      out.write(reinterpret_cast<const char*>(plane.data()), static_cast<std::streamsize>(plane.size() * 2));
      gzwrite(zout, plane.data(), static_cast<unsigned>(plane.size() * 2));
    }
    gzclose(zout);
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

void read_all_planes(benchmark::State& state, const fs::path& path) {
  for (auto _ : state) {
    auto doc = ij::io::read_nifti(path);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    // Each plane through its lazy provider, as the plane cache's loader calls it (the cache is bypassed so
    // that every iteration reads the file).
    for (const auto& slot : doc->stack->slots()) {
      auto plane = std::get<ij::core::PlaneSlot::Lazy>(slot.value).provider->load();
      benchmark::DoNotOptimize(plane);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().payload));
}

void BM_NiftiPlanes(benchmark::State& state) { read_all_planes(state, fixture().nii); }
void BM_NiftiGzPlanes(benchmark::State& state) { read_all_planes(state, fixture().gz); }

// The open alone, which expands the stream into the temporary payload file: the part of BM_NiftiGzPlanes
// beyond zlib's inflate that is not plane reading.
void BM_NiftiGzOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = ij::io::read_nifti(fixture().gz);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().payload));
}

void BM_PlainPread(benchmark::State& state) {
  const int fd = ::open(fixture().nii.c_str(), O_RDONLY);
  std::vector<std::byte> buffer(width * height * 2);
  for (auto _ : state)
    for (std::uint64_t z = 0; z < fixture().slices; ++z) {
      const ssize_t n =
          ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(352 + z * buffer.size()));
      benchmark::DoNotOptimize(n);
    }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().payload));
}

void BM_ZlibInflate(benchmark::State& state) {
  std::vector<std::byte> buffer(1 << 20);
  for (auto _ : state) {
    gzFile in = gzopen(fixture().gz.c_str(), "rb");
    gzbuffer(in, 64 * 1024);
    while (gzread(in, buffer.data(), static_cast<unsigned>(buffer.size())) > 0) {
    }
    gzclose(in);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().payload));
}

void BM_NiftiXzSections(benchmark::State& state) {
  std::vector<std::uint8_t> header(352);
  std::ifstream(fixture().nii, std::ios::binary).read(reinterpret_cast<char*>(header.data()), 352);
  const auto volume = std::make_shared<const ij::io::NiftiVolume>(
      *ij::io::parse_nifti_header(header), *ij::io::SharedFile::open(fixture().nii), fixture().nii);
  std::uint64_t y = 0;
  for (auto _ : state) {
    auto p =
        ij::io::read_nifti_plane(*volume, ij::core::SliceAxis::XZ, y, 0, 0, {0, 0, width, fixture().slices});
    benchmark::DoNotOptimize(p);
    y = (y + 37) % height;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * width * 2 * fixture().slices));
}

BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_NiftiPlanes)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_NiftiGzOpen)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_NiftiGzPlanes)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_NiftiXzSections)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
