// Reading a NIfTI volume: every XY plane of a 1 GiB uncompressed .nii beside plain preads of the same
// bytes; the same volume as .nii.gz (open, which expands it, plus every plane) beside zlib inflating the
// stream into a buffer; and XZ sections, which read one row per slice and never the whole file.
// QV_BENCH_NIFTI_MB sets the volume size (default 1024). Beside them, a 512-slice volume of 512² planes
// (256 MiB) and the whole volume loaded whole, as Duplicate and the readers' full loads do: every plane
// through load_planes_parallel, the same planes one after another on one thread, and the limits of eight
// threads reading the planes' bytes with pread into memory already touched and into fresh memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ij-core/stack.hpp"
#include "ij-io/nifti/reader.hpp"
#include "process_cpu.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t width = 512, height = 512;

struct Fixture {
  fs::path folder, nii, gz, small_planes;
  std::uint64_t slices = 0;
  std::uint64_t payload = 0;
  static constexpr std::uint64_t small_slices = 512;

  Fixture() {
    const char* mb = std::getenv("QV_BENCH_NIFTI_MB");
    const std::uint64_t bytes = (mb ? std::strtoull(mb, nullptr, 10) : 1024) << 20;
    slices = bytes / (width * height * 2);
    payload = width * height * 2 * slices;
    folder = fs::temp_directory_path() / ("qv-bench-nifti-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    nii = folder / "v.nii";
    gz = folder / "v.nii.gz";
    small_planes = folder / "small.nii";
    write(small_planes, small_slices, nullptr);
    gzFile zout = gzopen(gz.c_str(), "wb1");
    write(nii, slices, zout);
    gzclose(zout);
  }

  // A 16-bit volume of 512² planes as .nii, and the same bytes into `zout` when given.
  static void write(const fs::path& path, std::uint64_t slices, gzFile zout) {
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
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), 352);
    if (zout) gzwrite(zout, header.data(), 352);
    std::vector<std::uint16_t> plane(width * height);
    for (std::uint64_t z = 0; z < slices; ++z) {
      for (std::uint64_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<std::uint16_t>((i * 31 + z * 7) & 0xFFF);
      out.write(reinterpret_cast<const char*>(plane.data()), static_cast<std::streamsize>(plane.size() * 2));
      if (zout) gzwrite(zout, plane.data(), static_cast<unsigned>(plane.size() * 2));
    }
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

// The 512-slice volume (argument 0) or the whole volume of 512² planes (argument 1, 2,048 planes for
// 1 GiB), every plane kept until the whole volume is read (a fresh document each round, so that no plane
// comes from the plane cache).
const fs::path& planes_file(const benchmark::State& state) {
  return state.range(0) == 0 ? fixture().small_planes : fixture().nii;
}
std::uint64_t planes_slices(const benchmark::State& state) {
  return state.range(0) == 0 ? Fixture::small_slices : fixture().slices;
}

template <bool Parallel>
void load_small_planes(benchmark::State& state) {
  const double cpu = bench::process_cpu_seconds();
  for (auto _ : state) {
    auto doc = ij::io::read_nifti(planes_file(state));
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    const auto& stack = *doc->stack;
    if constexpr (Parallel) {
      auto planes = ij::core::load_planes_parallel(stack, 0, stack.plane_count());
      if (!planes) state.SkipWithError(planes.error().message().c_str());
      benchmark::DoNotOptimize(planes);
    } else {
      std::vector<ij::core::SharedPlane> planes;
      planes.reserve(stack.plane_count());
      for (std::uint64_t i = 0; i < stack.plane_count(); ++i) planes.push_back(*stack.plane_at(i));
      benchmark::DoNotOptimize(planes);
    }
  }
  bench::report_process_cpu(state, cpu);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * width * height * 2 * planes_slices(state)));
}
void BM_SmallPlanesParallel(benchmark::State& state) { load_small_planes<true>(state); }
void BM_SmallPlanesSerial(benchmark::State& state) { load_small_planes<false>(state); }

void BM_SmallPlanesPread8Threads(benchmark::State& state) {
  const int fd = ::open(planes_file(state).c_str(), O_RDONLY);
  const std::uint64_t plane = width * height * 2, slices = planes_slices(state);
  std::vector<std::byte> buffer(plane * slices, std::byte{1});
  tbb::task_arena arena(8);
  const double cpu = bench::process_cpu_seconds();
  for (auto _ : state)
    arena.execute([&] {
      tbb::parallel_for(std::uint64_t{0}, slices, [&](std::uint64_t z) {
        const ssize_t n = ::pread(fd, buffer.data() + z * plane, plane, static_cast<off_t>(352 + z * plane));
        benchmark::DoNotOptimize(n);
      });
    });
  bench::report_process_cpu(state, cpu);
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plane * slices));
}

// The same reads into storage that is new in every round (mapped with the huge-page advice the planes'
// storage gets, and unmapped at the end of the round): the limit for a read that must hand out planes in
// memory the process never touched, where the kernel clears every page first.
void BM_SmallPlanesPreadFresh8Threads(benchmark::State& state) {
  const int fd = ::open(planes_file(state).c_str(), O_RDONLY);
  const std::uint64_t plane = width * height * 2, slices = planes_slices(state);
  const std::size_t bytes = plane * slices;
  tbb::task_arena arena(8);
  const double cpu = bench::process_cpu_seconds();
  for (auto _ : state) {
    void* storage = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (storage == MAP_FAILED) {
      state.SkipWithError("no memory for the fresh storage");
      break;
    }
    (void)::madvise(storage, bytes, MADV_HUGEPAGE);
    auto* buffer = static_cast<std::byte*>(storage);
    arena.execute([&] {
      tbb::parallel_for(std::uint64_t{0}, slices, [&](std::uint64_t z) {
        const ssize_t n = ::pread(fd, buffer + z * plane, plane, static_cast<off_t>(352 + z * plane));
        benchmark::DoNotOptimize(n);
      });
    });
    ::munmap(storage, bytes);
  }
  bench::report_process_cpu(state, cpu);
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plane * slices));
}

BENCHMARK(BM_SmallPlanesPread8Threads)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SmallPlanesPreadFresh8Threads)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SmallPlanesSerial)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_SmallPlanesParallel)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();
BENCHMARK(BM_PlainPread)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_NiftiPlanes)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_NiftiGzOpen)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_NiftiGzPlanes)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();
BENCHMARK(BM_NiftiXzSections)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
