// Reading every plane of a 1 GiB uncompressed 16-bit multi-page TIFF from the page cache as the program
// does (32 pages of 4096 × 4096, and 128 of 2048 × 2048), beside plain positioned reads of the same bytes
// into storage already touched and into fresh storage; bench/peers/tiff_read.py runs tifffile on the same
// file. The files are written to /tmp once and removed at exit.
// Also: opening a TIFF of 65,536 small pages as a document (the per-page cost of directories, providers and
// pool tasks; bench/peers/tiff_read.py runs tifffile on the same file, named by QV_TIFF_PAGES_FILE) beside
// one read of that whole file, and
// the cost of the changed-file check of a lazily read page beside the page read itself.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/multipage_tiff.hpp"
#include "ij-core/buffer.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/tiff/document.hpp"
#include "ij-io/tiff/reader.hpp"

namespace {

using bench::put;
using BenchFile = bench::MultipageTiff;

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

// ---- every plane of a 1 GiB stack ---------------------------------------------------------------------
// Two files of 1 GiB of uncompressed 16-bit pages, one strip each: 128 pages of 2048 × 2048 (`side` 2048)
// and 32 pages of 4096 × 4096 (`side` 4096). QV_TIFF_HYPERSTACK_FILE names another file to use for the
// second (bench/peers/tiff_read.py passes the file that tifffile wrote and reads in the same run).

struct StackFile {
  std::filesystem::path path;
  std::vector<std::uint64_t> data_offsets;  ///< each page's samples, as the reader finds them
  std::uint64_t plane_bytes = 0;
};

StackFile stack_file_at(const std::filesystem::path& path) {
  StackFile f{path, {}, 0};
  auto file = ij::io::SharedFile::open(path);
  if (!file) std::abort();
  auto list = ij::io::read_tiff_directories(std::move(*file), true);
  if (!list) std::abort();
  for (std::uint64_t p = 0; p < list->directories.size(); ++p) {
    auto d = ij::io::open_tiff_decoder_in(*list, p);
    if (!d) std::abort();
    auto info = ij::io::tiff_page_info(*d);
    if (!info || !*info || (*info)->pixel_type != ij::core::PixelType::U16) std::abort();
    f.data_offsets.push_back((*info)->offset);
    f.plane_bytes = d->width() * d->height() * 2;
  }
  return f;
}

const StackFile& stack_file(std::int64_t side) {
  if (side == 2048) {
    static const StackFile small = stack_file_at(bench_file().path);
    return small;
  }
  static const StackFile large = [] {
    if (const char* given = std::getenv("QV_TIFF_HYPERSTACK_FILE")) return stack_file_at(given);
    static BenchFile written(32, 4096, 4096);
    return stack_file_at(written.path);
  }();
  return large;
}

void set_bytes(benchmark::State& state, const StackFile& f) {
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * f.data_offsets.size() * f.plane_bytes));
}

// Every plane as the program reads it: the file opened as a document (larger than the eager budget, so
// its pages are lazy), then every plane through the stack, as a load of the whole stack into memory does
// (`load_planes_parallel`, on the pool), or one after another as stepping through the slices does. The
// document goes at the end of each iteration, as when the file is closed.
template <bool Parallel>
void read_every_plane(benchmark::State& state) {
  const StackFile& f = stack_file(state.range(0));
  for (auto _ : state) {
    auto doc = ij::io::read_tiff_document(f.path);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    const ij::core::Hyperstack& stack = *doc->stack;
    if (stack.plane_count() != f.data_offsets.size() || !stack.is_lazy()) std::abort();
    if constexpr (Parallel) {
      auto planes = ij::core::load_planes_parallel(stack, 0, stack.plane_count());
      if (!planes) std::abort();
      benchmark::DoNotOptimize(planes->data());
    } else {
      for (std::uint64_t i = 0; i < stack.plane_count(); ++i) {
        auto plane = stack.plane_at(i);
        if (!plane) std::abort();
        benchmark::DoNotOptimize(plane->get());
      }
    }
  }
  set_bytes(state, f);
}

void BM_ReadEveryPlane(benchmark::State& state) { read_every_plane<true>(state); }
void BM_StepEveryPlane(benchmark::State& state) { read_every_plane<false>(state); }

// The limits: one pread per page of the same bytes, on the pool or one after another, into storage touched
// before the timing (laid out as planes are: 2 MiB aligned, huge pages advised), or into storage mapped
// afresh for every page and given back at the end of each iteration, as any reader that returns new planes
// pays at least (huge pages advised too, the cheapest fresh memory there is).
template <bool Parallel, bool Fresh>
void preads(benchmark::State& state) {
  const StackFile& f = stack_file(state.range(0));
  const std::uint64_t n = f.data_offsets.size(), bytes = f.plane_bytes;
  const int fd = ::open(f.path.c_str(), O_RDONLY);
  std::byte* touched = nullptr;
  if (!Fresh) {
    touched = static_cast<std::byte*>(ij::core::allocate_large_samples(n * bytes));
    std::memset(touched, 1, n * bytes);
  }
  std::vector<std::byte*> out(n);
  for (auto _ : state) {
    const auto read_page = [&](std::uint64_t p) {
      if constexpr (Fresh) {
        void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        ::madvise(m, bytes, MADV_HUGEPAGE);
        out[p] = static_cast<std::byte*>(m);
      } else {
        out[p] = touched + p * bytes;
      }
      if (::pread(fd, out[p], bytes, static_cast<off_t>(f.data_offsets[p])) != static_cast<ssize_t>(bytes))
        std::abort();
    };
    if constexpr (Parallel)
      tbb::parallel_for(std::uint64_t{0}, n, read_page);
    else
      for (std::uint64_t p = 0; p < n; ++p) read_page(p);
    benchmark::ClobberMemory();
    if constexpr (Fresh)
      for (std::byte* m : out) ::munmap(m, bytes);
  }
  ::close(fd);
  if (touched) ij::core::release_large_samples(touched, n * bytes);
  set_bytes(state, f);
}

void BM_ParallelPreadIntoOneBuffer(benchmark::State& state) { preads<true, false>(state); }
void BM_ParallelPreadIntoFreshPlanes(benchmark::State& state) { preads<true, true>(state); }
void BM_PlainPreadIntoOneBuffer(benchmark::State& state) { preads<false, false>(state); }
void BM_PlainPreadIntoFreshPlanes(benchmark::State& state) { preads<false, true>(state); }

// ---- many small pages -----------------------------------------------------------------------------------

constexpr std::uint32_t small_side = 32;
constexpr std::uint64_t small_pages = 65536;

// 65,536 pages of 32 × 32 16-bit samples, each page's samples followed by its directory.
std::filesystem::path write_small_pages() {
  char name[] = "/tmp/qv-bench-tiff-pages-XXXXXX";
  const int fd = ::mkstemp(name);
  std::vector<std::uint8_t> out;
  put(out, 0x4949, 2), put(out, 42, 2), put(out, 8 + small_side * small_side * 2, 4);
  for (std::uint64_t p = 0; p < small_pages; ++p) {
    const std::uint64_t data_at = out.size();
    for (std::uint32_t i = 0; i < small_side * small_side; ++i) put(out, (i + p) & 0xFFFF, 2);
    const std::uint64_t entries[][3] = {
        {256, 4, small_side}, {257, 4, small_side}, {258, 3, 16},
        {259, 3, 1},          {262, 3, 1},          {273, 4, data_at},
        {277, 3, 1},          {278, 4, small_side}, {279, 4, small_side * small_side * 2}};
    put(out, std::size(entries), 2);
    for (const auto& e : entries) {
      put(out, e[0], 2), put(out, e[1], 2), put(out, 1, 4);
      put(out, e[2], e[1] == 3 ? 2 : 4);
      if (e[1] == 3) put(out, 0, 2);
    }
    // The next directory follows the next page's samples.
    const std::uint64_t next = out.size() + 4 + small_side * small_side * 2;
    put(out, p + 1 < small_pages ? next : 0, 4);
  }
  (void)!::pwrite(fd, out.data(), out.size(), 0);
  ::close(fd);
  return name;
}

struct SmallPagesFile {
  std::filesystem::path path;
  bool owned = false;
  SmallPagesFile() {
    if (const char* given = std::getenv("QV_TIFF_PAGES_FILE")) {
      path = given;
    } else {
      path = write_small_pages();
      owned = true;
    }
  }
  ~SmallPagesFile() {
    if (owned) std::filesystem::remove(path);
  }
};

const std::filesystem::path& small_pages_file() {
  static SmallPagesFile file;
  return file.path;
}

// The whole open of the many-page file as a document, every page read at open.
void BM_OpenManySmallPages(benchmark::State& state) {
  const auto& path = small_pages_file();
  for (auto _ : state) {
    auto doc = ij::io::read_tiff_document(path);
    if (!doc) {
      state.SkipWithError(doc.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc->stack.get());
  }
}

// The directory walk alone, on the one thread that an open runs it on.
void BM_ListManySmallPages(benchmark::State& state) {
  const auto& path = small_pages_file();
  for (auto _ : state) {
    auto file = ij::io::SharedFile::open(path);
    auto list = ij::io::read_tiff_directories(std::move(*file), true);
    if (!list) std::abort();
    benchmark::DoNotOptimize(list->directories.data());
  }
}

// The limit of the open: the whole many-page file with one positioned read on one thread into a buffer
// already touched.
void BM_PreadManySmallPagesFile(benchmark::State& state) {
  const auto& path = small_pages_file();
  const int fd = ::open(path.c_str(), O_RDONLY);
  std::vector<std::uint8_t> buffer(std::filesystem::file_size(path), 1);
  for (auto _ : state) {
    if (::pread(fd, buffer.data(), buffer.size(), 0) != static_cast<ssize_t>(buffer.size())) std::abort();
    benchmark::ClobberMemory();
  }
  ::close(fd);
}

// One lazily read page (32 × 32 and 2048 × 2048 16-bit), with its changed-file check, beside the check alone.
void BM_LazyPageLoad(benchmark::State& state) {
  const bool small = state.range(0) == 0;
  auto file = ij::io::SharedFile::open(small ? small_pages_file() : bench_file().path);
  auto list = ij::io::read_tiff_directories(std::move(*file), true);
  if (!list) std::abort();
  auto shared = std::make_shared<const ij::io::TiffDirectoryList>(std::move(*list));
  const std::uint64_t n = shared->directories.size();
  std::uint64_t i = 0;
  for (auto _ : state) {
    const ij::io::TiffPagePlane page(shared, i++ % n);
    auto plane = page.load();
    if (!plane) std::abort();
    benchmark::DoNotOptimize(plane->get());
  }
}

void BM_ChangedFileCheck(benchmark::State& state) {
  auto file = ij::io::SharedFile::open(small_pages_file());
  for (auto _ : state) {
    auto same = file->check_unchanged();
    if (!same) std::abort();
  }
}

BENCHMARK(BM_OpenManySmallPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListManySmallPages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PreadManySmallPagesFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LazyPageLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChangedFileCheck)->Unit(benchmark::kMicrosecond);
// The 4096 side first: the 32-page hyperstack is the one compared with the peer.
#define QV_STACK_BENCHMARK(name) \
  BENCHMARK(name)->ArgName("side")->Arg(4096)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime()
QV_STACK_BENCHMARK(BM_ParallelPreadIntoOneBuffer);
QV_STACK_BENCHMARK(BM_ParallelPreadIntoFreshPlanes);
QV_STACK_BENCHMARK(BM_ReadEveryPlane);
QV_STACK_BENCHMARK(BM_PlainPreadIntoOneBuffer);
QV_STACK_BENCHMARK(BM_PlainPreadIntoFreshPlanes);
QV_STACK_BENCHMARK(BM_StepEveryPlane);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
