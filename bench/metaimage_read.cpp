// Reading every plane of a 1 GiB uncompressed MetaImage volume (32 planes of 4096 × 4096 16-bit samples), as
// one .mha with the payload after its header and as an .mhd header beside its .raw payload, on all cores and
// on one thread, beside plain positioned reads of the same bytes on all cores into buffers already touched
// (the limit of any reader) and into fresh buffers (what a reader that makes new planes pays at least).
// QV_BENCH_METAIMAGE_PLANES sets the plane count (default 32).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ij-core/stack.hpp"
#include "ij-io/metaimage/reader.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t width = 4096, height = 4096, plane_bytes = width * height * 2;

struct Fixture {
  fs::path folder, mha, mhd, raw;
  std::uint64_t planes = 0;
  std::uint64_t mha_payload_at = 0;

  Fixture() {
    const char* n = std::getenv("QV_BENCH_METAIMAGE_PLANES");
    planes = n ? std::strtoull(n, nullptr, 10) : 32;
    folder = fs::temp_directory_path() / ("qv-bench-metaimage-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    mha = folder / "v.mha";
    mhd = folder / "v.mhd";
    raw = folder / "v.raw";
    const std::string fields = "ObjectType = Image\nNDims = 3\nDimSize = " + std::to_string(width) + " " +
                               std::to_string(height) + " " + std::to_string(planes) +
                               "\nElementType = MET_USHORT\nElementSpacing = 0.5 0.5 2\n";
    const std::string local = fields + "ElementDataFile = LOCAL\n";
    std::ofstream(mhd, std::ios::binary) << fields << "ElementDataFile = v.raw\n";
    std::ofstream out_mha(mha, std::ios::binary), out_raw(raw, std::ios::binary);
    out_mha << local;
    mha_payload_at = local.size();
    std::vector<std::uint16_t> plane(width * height);
    for (std::uint64_t z = 0; z < planes; ++z) {
      for (std::uint64_t i = 0; i < plane.size(); ++i)
        plane[i] = static_cast<std::uint16_t>((i * 31 + z * 7) & 0xFFF);
      const auto* bytes = reinterpret_cast<const char*>(plane.data());
      out_mha.write(bytes, static_cast<std::streamsize>(plane_bytes));
      out_raw.write(bytes, static_cast<std::streamsize>(plane_bytes));
    }
    out_mha.close();
    out_raw.close();
    // On disk before any timing, so that no benchmark runs beside the write-back of the fixture.
    for (const fs::path& written : {mha, raw}) {
      const int fd = ::open(written.c_str(), O_RDONLY);
      ::fsync(fd);
      ::close(fd);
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

// Every plane through its lazy provider, as the plane cache's loader calls it (the cache is bypassed so that
// every iteration reads the file), on the pool or one after another.
void read_all_planes(benchmark::State& state, const fs::path& path, bool parallel) {
  for (auto _ : state) {
    auto doc = ij::io::read_metaimage(path);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    const auto& slots = doc->stack->slots();
    std::vector<ij::core::SharedPlane> planes(slots.size());
    const auto load = [&](std::size_t i) {
      auto plane = std::get<ij::core::PlaneSlot::Lazy>(slots[i].value).provider->load();
      if (!plane) std::abort();
      planes[i] = std::move(*plane);
    };
    if (parallel)
      tbb::parallel_for(std::size_t{0}, slots.size(), load);
    else
      for (std::size_t i = 0; i < slots.size(); ++i) load(i);
    benchmark::DoNotOptimize(planes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fixture().planes * plane_bytes));
}

void BM_MetaImageMhaPlanes(benchmark::State& state) { read_all_planes(state, fixture().mha, true); }
void BM_MetaImageMhdPlanes(benchmark::State& state) { read_all_planes(state, fixture().mhd, true); }
void BM_MetaImageMhaPlanesOneThread(benchmark::State& state) { read_all_planes(state, fixture().mha, false); }

// One pread per plane on the pool, into buffers kept from one iteration to the next, or into fresh ones.
void parallel_preads(benchmark::State& state, bool fresh) {
  auto& f = fixture();
  const int fd = ::open(f.mha.c_str(), O_RDONLY);
  // The kept buffers are laid out as planes are (2 MiB aligned, huge pages advised), so that the limit is
  // not the cost of small pages.
  struct Release {
    void operator()(std::byte* p) const noexcept { ij::core::release_large_samples(p, plane_bytes); }
  };
  std::vector<std::unique_ptr<std::byte[], Release>> kept(f.planes);
  for (auto& b : kept) {
    b.reset(static_cast<std::byte*>(ij::core::allocate_large_samples(plane_bytes)));
    std::memset(b.get(), 1, plane_bytes);
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<std::byte[]>> made(fresh ? f.planes : 0);
    tbb::parallel_for(std::uint64_t{0}, f.planes, [&](std::uint64_t z) {
      std::byte* out = kept[z].get();
      if (fresh) out = (made[z] = std::make_unique_for_overwrite<std::byte[]>(plane_bytes)).get();
      if (::pread(fd, out, plane_bytes, static_cast<off_t>(f.mha_payload_at + z * plane_bytes)) !=
          static_cast<ssize_t>(plane_bytes))
        std::abort();
    });
    benchmark::ClobberMemory();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.planes * plane_bytes));
}

void BM_ParallelPread(benchmark::State& state) { parallel_preads(state, false); }
void BM_ParallelPreadFreshBuffers(benchmark::State& state) { parallel_preads(state, true); }

BENCHMARK(BM_ParallelPread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_ParallelPreadFreshBuffers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_MetaImageMhaPlanes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_MetaImageMhdPlanes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_MetaImageMhaPlanesOneThread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
