// Reading every page of a 1 GiB uncompressed 16-bit multi-page TIFF from the page cache, beside a plain
// positioned read of the same bytes into one buffer. The file is written to /tmp once and removed at exit.
// Also: opening a TIFF of 65,536 small pages as a document (the per-page cost of directories, providers and
// pool tasks; bench/peers/tiff_read.py runs tifffile on the same file, named by QV_TIFF_PAGES_FILE) beside
// one read of that whole file, and
// the cost of the changed-file check of a lazily read page beside the page read itself.

#include <benchmark/benchmark.h>
#include <fcntl.h>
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
#include "ij-io/tiff/document.hpp"
#include "ij-io/tiff/reader.hpp"

namespace {

using bench::height;
using bench::page_bytes;
using bench::pages;
using bench::put;
using bench::width;
using BenchFile = bench::MultipageTiff;

BenchFile& bench_file() {
  static BenchFile file;
  return file;
}

std::shared_ptr<const ij::io::TiffDirectoryList> open_list() {
  auto file = ij::io::SharedFile::open(bench_file().path);
  auto list = ij::io::read_tiff_directories(std::move(*file), true);
  if (!list) std::abort();
  return std::make_shared<const ij::io::TiffDirectoryList>(std::move(*list));
}

// One pread per page of the same bytes into one preallocated, pre-touched buffer, one page after another
// (the baseline) or on the pool (the floor of a fresh read).
template <bool Parallel>
void preads_into_one_buffer(benchmark::State& state) {
  auto& f = bench_file();
  const int fd = ::open(f.path.c_str(), O_RDONLY);
  std::vector<std::uint8_t> buffer(pages * page_bytes, 1);
  const auto read_page = [&](std::uint64_t p) {
    if (::pread(fd, buffer.data() + p * page_bytes, page_bytes, static_cast<off_t>(f.data_offsets[p])) !=
        static_cast<ssize_t>(page_bytes))
      std::abort();
  };
  for (auto _ : state) {
    if constexpr (Parallel)
      tbb::parallel_for(std::uint64_t{0}, pages, read_page);
    else
      for (std::uint64_t p = 0; p < pages; ++p) read_page(p);
    benchmark::ClobberMemory();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * page_bytes));
}

void BM_PlainPreadIntoOneBuffer(benchmark::State& state) { preads_into_one_buffer<false>(state); }
void BM_ParallelPreadIntoOneBuffer(benchmark::State& state) { preads_into_one_buffer<true>(state); }
BENCHMARK(BM_ParallelPreadIntoOneBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the buffer allocated afresh each time, so its pages are faulted in while reading, as any
// reader that makes new planes pays.
void BM_PlainPreadIntoNewBuffer(benchmark::State& state) {
  auto& f = bench_file();
  const int fd = ::open(f.path.c_str(), O_RDONLY);
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[pages * page_bytes]);
    for (std::uint64_t p = 0; p < pages; ++p)
      if (::pread(fd, buffer.get() + p * page_bytes, page_bytes, static_cast<off_t>(f.data_offsets[p])) !=
          static_cast<ssize_t>(page_bytes))
        std::abort();
    benchmark::DoNotOptimize(buffer.get());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * page_bytes));
}

// Every page through the reader: the directory list, then a decoder and one plane per page, kept (as an
// eagerly read document keeps them).
void BM_ReadEveryPage(benchmark::State& state) {
  bench_file();  // written once, before any timing
  for (auto _ : state) {
    auto list = open_list();
    std::vector<ij::core::PlaneBuffer> planes;
    planes.reserve(pages);
    for (std::uint64_t p = 0; p < list->directories.size(); ++p) {
      auto d = ij::io::open_tiff_decoder_at(list, p);
      auto plane = ij::io::read_tiff_plane(*d, true);
      if (!plane) std::abort();
      planes.push_back(std::move(*plane));
    }
    benchmark::DoNotOptimize(planes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * page_bytes));
}

// The same with the pages read in parallel on the pool, as the eager document reader does.
void BM_ReadEveryPageParallel(benchmark::State& state) {
  bench_file();
  for (auto _ : state) {
    auto list = open_list();
    std::vector<std::optional<ij::core::PlaneBuffer>> planes(list->directories.size());
    tbb::parallel_for(std::size_t{0}, planes.size(), [&](std::size_t p) {
      auto d = ij::io::open_tiff_decoder_at(list, p);
      auto plane = ij::io::read_tiff_plane(*d, true);
      if (!plane) std::abort();
      planes[p] = std::move(*plane);
    });
    benchmark::DoNotOptimize(planes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * page_bytes));
}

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
BENCHMARK(BM_PlainPreadIntoOneBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainPreadIntoNewBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEveryPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEveryPageParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
