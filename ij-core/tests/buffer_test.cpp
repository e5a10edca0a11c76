#include "ij-core/buffer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ij-core/numeric.hpp"

namespace ij::core {
namespace {

TEST(PixelType, BytesAndNames) {
  EXPECT_EQ(bytes_per_pixel(PixelType::U8), 1u);
  EXPECT_EQ(bytes_per_pixel(PixelType::U16), 2u);
  EXPECT_EQ(bytes_per_pixel(PixelType::F32), 4u);
  EXPECT_EQ(bytes_per_pixel(PixelType::Rgb), 3u);
  EXPECT_EQ(display_name(PixelType::U8), "8-bit");
  EXPECT_EQ(display_name(PixelType::U16), "16-bit");
  EXPECT_EQ(display_name(PixelType::F32), "32-bit float");
  EXPECT_EQ(display_name(PixelType::Rgb), "RGB");
}

TEST(PlaneBuffer, ByteSizesPerType) {
  const std::pair<PixelType, std::uint64_t> cases[] = {{PixelType::U8, 1'000'000},
                                                       {PixelType::U16, 2'000'000},
                                                       {PixelType::F32, 4'000'000},
                                                       {PixelType::Rgb, 3'000'000}};
  for (auto [type, bytes] : cases) {
    auto plane = PlaneBuffer::zeros(type, 1000, 1000);
    ASSERT_TRUE(plane);
    EXPECT_EQ(plane->byte_size(), bytes);
    EXPECT_EQ(plane->bytes().size(), bytes);
    EXPECT_EQ(plane->pixel_type(), type);
  }
}

TEST(PlaneBuffer, LayoutText) {
  EXPECT_EQ(PlaneBuffer::zeros(PixelType::F32, 640, 480)->layout_text(), "640\u00D7480 32-bit float");
  EXPECT_EQ(PlaneBuffer::zeros(PixelType::Rgb, 1, 1)->layout_text(), "1\u00D71 RGB");
  EXPECT_EQ(layout_text(512, 512, PixelType::U16), "512×512 16-bit");
}

TEST(PlaneBuffer, PixelReadsAtEdgesAndOutside) {
  Samples<std::uint16_t> s(6);
  for (std::size_t i = 0; i < 6; ++i) s[i] = static_cast<std::uint16_t>(i);
  s[5] = 65535;
  auto plane = PlaneBuffer::from_samples<std::uint16_t>(3, 2, std::move(s));
  ASSERT_TRUE(plane);
  auto last = plane->pixel_value(2, 1);
  ASSERT_TRUE(std::holds_alternative<PixelValue::Gray>(last.value));
  EXPECT_EQ(std::get<PixelValue::Gray>(last.value).value, 65535.0);
  EXPECT_EQ(std::get<PixelValue::Gray>(plane->pixel_value(1, 1).value).value, 4.0);
  EXPECT_TRUE(std::holds_alternative<PixelValue::OutOfBounds>(plane->pixel_value(3, 0).value));
  EXPECT_TRUE(std::holds_alternative<PixelValue::OutOfBounds>(plane->pixel_value(0, 2).value));
  EXPECT_TRUE(
      std::holds_alternative<PixelValue::OutOfBounds>(plane->pixel_value(UINT64_MAX, UINT64_MAX).value));
}

TEST(PlaneBuffer, FloatAndRgbReads) {
  const float f[] = {-0.5f, NAN};
  auto fp = PlaneBuffer::copy_of<float>(2, 1, f);
  ASSERT_TRUE(fp);
  EXPECT_EQ(std::get<PixelValue::Gray>(fp->pixel_value(0, 0).value).value, -0.5);
  EXPECT_TRUE(std::isnan(std::get<PixelValue::Gray>(fp->pixel_value(1, 0).value).value));

  const Rgb8 px[] = {{10, 20, 30}};
  auto rgb = PlaneBuffer::copy_of<Rgb8>(1, 1, px);
  ASSERT_TRUE(rgb);
  auto v = rgb->pixel_value(0, 0);
  ASSERT_TRUE(std::holds_alternative<PixelValue::Rgb>(v.value));
  EXPECT_EQ(std::get<PixelValue::Rgb>(v.value), (PixelValue::Rgb{10, 20, 30}));
  EXPECT_TRUE(std::holds_alternative<PixelValue::OutOfBounds>(rgb->pixel_value(1, 0).value));
}

TEST(PlaneBuffer, ZeroFilledAndSampleCountChecked) {
  auto rgb = PlaneBuffer::zeros(PixelType::Rgb, 4, 3);
  ASSERT_TRUE(rgb);
  for (auto px : rgb->get_if<Rgb8>()->samples()) EXPECT_EQ(px, (Rgb8{0, 0, 0}));

  auto wrong = PlaneBuffer::from_samples<std::uint8_t>(3, 3, Samples<std::uint8_t>(8));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), StackError::Kind::Mismatch);
  EXPECT_EQ(wrong.error().message(),
            "plane 0 is 8 samples, expected 3×3 8-bit (all planes in a stack must match)");

  // width × height × bytes overflowing 64 bits fails instead of wrapping into a small allocation.
  auto huge = PlaneBuffer::zeros(PixelType::F32, 1ull << 32, 1ull << 31);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), StackError::Kind::Mismatch);
  EXPECT_FALSE(PlaneBuffer::from_samples<std::uint8_t>(1ull << 32, 1ull << 32, {}));
}

// Large planes live in storage of their own on a 2 MiB boundary; small ones stay with the heap. Growing a
// sample array across the threshold, copying it and zero-filling it keep every sample.
TEST(PlaneBuffer, LargePlanesStartOnHugePageBoundaries) {
  constexpr std::uint64_t two_mib = 2u << 20;
  for (const PixelType type : {PixelType::U8, PixelType::U16, PixelType::F32, PixelType::Rgb}) {
    // Just above the threshold, with an odd width so the size is no multiple of any page.
    const std::uint64_t width = 1023, height = two_mib / bytes_per_pixel(type) / width + 1;
    auto zeros = PlaneBuffer::zeros(type, width, height);
    ASSERT_TRUE(zeros);
    ASSERT_GE(zeros->byte_size(), two_mib);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(zeros->bytes().data()) % two_mib, 0u) << display_name(type);
    const auto b = zeros->bytes();
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; }));
  }

  Samples<std::uint16_t> grown;
  for (std::uint32_t i = 0; i < 3u << 20; ++i) grown.push_back(static_cast<std::uint16_t>(i * 7));
  Samples<std::uint16_t> copy = grown;
  copy.resize(100);      // shrinking keeps the storage
  copy.shrink_to_fit();  // back to the heap
  auto plane = PlaneBuffer::from_samples<std::uint16_t>(1024, 3 * 1024, std::move(grown));
  ASSERT_TRUE(plane);
  const auto s = plane->get_if<std::uint16_t>()->samples();
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.data()) % two_mib, 0u);
  for (std::uint32_t i = 0; i < s.size(); i += 4099) ASSERT_EQ(s[i], static_cast<std::uint16_t>(i * 7)) << i;
  EXPECT_EQ(s.back(), static_cast<std::uint16_t>((s.size() - 1) * 7));
  for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(copy[i], static_cast<std::uint16_t>(i * 7));
  EXPECT_EQ(plane->byte_size(), 6u << 20);  // what the plane cache charges: the samples, not the alignment
}

#if !defined(QV_ADDRESS_SANITIZER)
// Released large storage serves the next request of the same size, or of up to half a kept size, and
// forgetting it gives fresh storage again. The sanitizer's build uses its own allocator and keeps nothing.
TEST(LargeSamples, ReleasedStorageIsReused) {
  forget_kept_samples();
  constexpr std::size_t size = std::size_t{6} << 20;
  void* first = allocate_large_samples(size);
  std::memset(first, 0x11, size);
  release_large_samples(first, size);
  void* again = allocate_large_samples(size);
  EXPECT_EQ(again, first);
  release_large_samples(again, size);
  // A smaller request takes the kept storage and gives its tail back; all of it is writable.
  void* smaller = allocate_large_samples(size / 2 + 4096);
  EXPECT_EQ(smaller, first);
  std::memset(smaller, 0x22, size / 2 + 4096);
  release_large_samples(smaller, size / 2 + 4096);
  // Less than half of it is not served from it.
  void* small = allocate_large_samples(size / 4);
  EXPECT_NE(small, first);
  release_large_samples(small, size / 4);
  forget_kept_samples();
}

// The storage of a whole closed document of small-plane runs (here 100 of 2 MiB) is kept, so opening it
// again writes into pages already there instead of the kernel's cleared ones.
TEST(LargeSamples, EveryRunOfAClosedDocumentIsReused) {
  forget_kept_samples();
  constexpr std::size_t run = std::size_t{2} << 20, runs = 100;
  std::vector<void*> first(runs);
  for (auto& p : first) {
    p = allocate_large_samples(run);
    std::memset(p, 0x77, run);
  }
  for (void* p : first) release_large_samples(p, run);
  std::vector<void*> again(runs);
  for (auto& p : again) p = allocate_large_samples(run);
  std::vector<void*> sorted_first = first, sorted_again = again;
  std::sort(sorted_first.begin(), sorted_first.end());
  std::sort(sorted_again.begin(), sorted_again.end());
  EXPECT_EQ(sorted_again, sorted_first);
  for (void* p : again) release_large_samples(p, run);
  forget_kept_samples();
}

// Storage kept for its own size (the pictures of a view) is never cut up for a smaller array, which would
// leave the next picture to fault in fresh pages; arrays of its size still find it first, however many
// other mappings were kept after it.
TEST(LargeSamples, StorageKeptForItsSizeServesOnlyThatSize) {
  forget_kept_samples();
  constexpr std::size_t picture = std::size_t{16} << 20, plane = std::size_t{8} << 20;
  void* image = allocate_large_samples(picture);
  std::memset(image, 0x33, picture);
  release_large_samples(image, picture, KeptReuse::same_size);
  void* read = allocate_large_samples(plane);
  EXPECT_NE(read, image) << "a plane of half the size takes fresh storage";
  std::memset(read, 0x44, plane);
  void* other = allocate_large_samples(plane + 4096);
  std::memset(other, 0x55, plane + 4096);
  release_large_samples(other, plane + 4096);
  release_large_samples(read, plane);
  void* next = allocate_large_samples(picture);
  EXPECT_EQ(next, image);
  std::memset(next, 0x66, picture);
  release_large_samples(next, picture, KeptReuse::same_size);
  // Storage kept for similar sizes is still cut for a smaller array, and exact sizes still go first.
  void* smaller = allocate_large_samples(plane);
  EXPECT_EQ(smaller, read) << "the kept plane of exactly this size";
  void* cut = allocate_large_samples(plane);
  EXPECT_EQ(cut, other) << "the kept array of a similar size";
  release_large_samples(cut, plane);
  release_large_samples(smaller, plane);
  forget_kept_samples();
}

// Bytes of the process's memory handed back lazily (MADV_FREE), from the kernel's summary of its mappings.
std::uint64_t lazily_freed_kib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(rollup, line))
    if (line.rfind("LazyFree:", 0) == 0) return std::stoull(line.substr(9));
  return 0;
}

// Released storage within the first 256 MiB kept stays resident, so an 8 MiB plane released and taken
// again (a viewport tile read over and over) is only overwritten: handing it to MADV_FREE and dirtying it
// again cost several times the copy into it. Beyond 256 MiB, released storage is handed back lazily.
TEST(LargeSamples, TheFirst256MiBOfReleasedStorageStayResident) {
  forget_kept_samples();
  constexpr std::size_t size = std::size_t{8} << 20;
  constexpr int resident = 32;
  std::vector<void*> blocks;
  for (int i = 0; i <= resident; ++i) {
    blocks.push_back(allocate_large_samples(size));
    std::memset(blocks.back(), 0x11, size);
  }
  const std::uint64_t before = lazily_freed_kib();
  for (int i = 0; i < resident; ++i) release_large_samples(blocks[static_cast<std::size_t>(i)], size);
  EXPECT_EQ(lazily_freed_kib(), before);
  release_large_samples(blocks[resident], size);
  EXPECT_EQ(lazily_freed_kib(), before + 8192);
  // Taken again, the resident blocks are the same storage.
  void* again = allocate_large_samples(size);
  EXPECT_NE(std::find(blocks.begin(), blocks.end(), again), blocks.end());
  release_large_samples(again, size);
  forget_kept_samples();
}
#endif

// Threads taking and giving back storage of a few sizes at once never share a block: each fills its own
// with its pattern and finds it unchanged before giving it back.
TEST(LargeSamples, ConcurrentUseNeverSharesStorage) {
  constexpr std::size_t sizes[] = {std::size_t{2} << 20, (std::size_t{3} << 20) + 100, std::size_t{5} << 20};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 40; ++round) {
        const std::size_t n = sizes[(t + round) % 3];
        auto* p = static_cast<std::uint8_t*>(allocate_large_samples(n));
        const auto pattern = static_cast<std::uint8_t>(t * 40 + round);
        std::memset(p, pattern, n);
        std::this_thread::yield();
        if (p[0] != pattern || p[n / 2] != pattern || p[n - 1] != pattern) ++failures;
        release_large_samples(p, n);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  forget_kept_samples();
}

#if !defined(QV_ADDRESS_SANITIZER)
// Medium arrays are blocks of slabs made of whole 2 MiB pages: sixteen blocks of 512 KiB made at once lie
// in four 2 MiB pages (eight blocks to a 4 MiB slab), each block its own; blocks given back serve the next
// requests of their size.
TEST(MediumSamples, BlocksShareHugePagesAndAreReused) {
  constexpr std::size_t size = std::size_t{512} << 10, two_mib = std::size_t{2} << 20;
  std::vector<std::uint8_t*> blocks;
  std::vector<std::uintptr_t> pages;
  for (int i = 0; i < 16; ++i) {
    blocks.push_back(static_cast<std::uint8_t*>(allocate_medium_samples(size)));
    std::memset(blocks.back(), i, size);
    pages.push_back(reinterpret_cast<std::uintptr_t>(blocks.back()) / two_mib);
  }
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(std::unique(pages.begin(), pages.end()) - pages.begin(), 4);
  std::vector<std::uint8_t*> sorted = blocks;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 1; i < sorted.size(); ++i) EXPECT_GE(sorted[i] - sorted[i - 1], std::ptrdiff_t(size));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(blocks[i][0], i);
    EXPECT_EQ(blocks[i][size - 1], i);
  }
  // Blocks 8 … 15 given back are the next eight blocks of that size.
  std::vector<std::uint8_t*> given(blocks.begin() + 8, blocks.end()), again;
  for (auto* p : given) release_medium_samples(p, size);
  for (int i = 0; i < 8; ++i) again.push_back(static_cast<std::uint8_t*>(allocate_medium_samples(size)));
  std::sort(given.begin(), given.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, given);
  for (int i = 0; i < 8; ++i) release_medium_samples(blocks[i], size);
  for (auto* p : again) release_medium_samples(p, size);
}

// The storage of a closed 1 GiB document of 512 × 512 16-bit planes (256 slabs of 4 MiB) is kept whole, and
// reading it again takes all of it back, so the second read fills pages already there rather than fresh
// ones the kernel must clear. The planes are never touched, so the test costs no memory.
TEST(MediumSamples, EveryBlockOfALargeClosedDocumentIsReused) {
  forget_kept_samples();
  constexpr std::size_t count = 2048, document = count * (std::size_t{512} << 10);
  std::vector<PlaneBuffer> planes;
  const auto open_document = [&] {
    planes.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
      planes.push_back(*PlaneBuffer::for_overwrite(PixelType::U16, 512, 512));
  };
  open_document();
  EXPECT_EQ(kept_sample_bytes(), 0u);
  planes.clear();
  EXPECT_EQ(kept_sample_bytes(), document) << "every slab of the closed document is kept";
  open_document();
  EXPECT_EQ(kept_sample_bytes(), 0u) << "the second read takes every kept slab back";
  planes.clear();
  forget_kept_samples();
  EXPECT_EQ(kept_sample_bytes(), 0u);
}

// 64 MiB of fresh 512 × 512 16-bit planes are faulted in huge pages, not 16,384 small ones (where the
// kernel gives huge pages on advice).
TEST(MediumSamples, FreshPlanesFaultInHugePages) {
  std::string mode;
  std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
  if (mode.find("[never]") != std::string::npos || mode.empty()) GTEST_SKIP() << "no transparent huge pages";
#if defined(__SANITIZE_THREAD__)
  // Each page written also faults in the race detector's shadow pages, which the count cannot tell apart.
  GTEST_SKIP() << "the race detector's shadow memory faults in small pages";
#endif
  forget_kept_samples();
  const auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  std::vector<PlaneBuffer> planes;
  planes.reserve(128);
  const long before = faults();
  for (int i = 0; i < 128; ++i) {
    auto plane = PlaneBuffer::for_overwrite(PixelType::U16, 512, 512);
    ASSERT_TRUE(plane);
    std::memset(plane->bytes().data(), i, plane->bytes().size());
    planes.push_back(std::move(*plane));
  }
  EXPECT_LT(faults() - before, 16'384 / 4);
  EXPECT_EQ(static_cast<int>(planes[127].bytes()[0]), 127);
}
#endif

// Threads taking and giving back medium blocks of a few sizes at once never share a block.
TEST(MediumSamples, ConcurrentUseNeverSharesStorage) {
  constexpr std::size_t sizes[] = {std::size_t{64} << 10, 300'001, std::size_t{512} << 10,
                                   (std::size_t{3} << 19) + 7};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      struct Held {
        std::uint8_t* p;
        std::size_t n;
        std::uint8_t pattern;
      };
      std::vector<Held> held;
      const auto give_back = [&] {
        for (const Held& b : held) {
          if (b.p[0] != b.pattern || b.p[b.n / 2] != b.pattern || b.p[b.n - 1] != b.pattern) ++failures;
          release_medium_samples(b.p, b.n);
        }
        held.clear();
      };
      for (int round = 0; round < 60; ++round) {
        const std::size_t n = sizes[(t + round) % 4];
        auto* p = static_cast<std::uint8_t*>(allocate_medium_samples(n));
        const auto pattern = static_cast<std::uint8_t>(t * 40 + round);
        std::memset(p, pattern, n);
        held.push_back({p, n, pattern});
        std::this_thread::yield();
        // A few held at a time, so that slabs are shared, filled and emptied.
        if (held.size() > 5 || round % 7 == 0) give_back();
      }
      give_back();
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A run's planes lie back to back in one block, of every type, and are the planes their bytes were filled
// as; each handle reads its own samples.
TEST(PlaneRun, PlanesLieBackToBackInOneBlock) {
  for (PixelType type : {PixelType::U8, PixelType::U16, PixelType::F32, PixelType::Rgb}) {
    auto run = PlaneRun::for_overwrite(type, 5, 3, 4);
    ASSERT_TRUE(run);
    ASSERT_EQ(run->size(), 4u);
    const std::uint64_t plane_bytes = 5 * 3 * bytes_per_pixel(type);
    const std::span<std::byte> all = run->bytes(0, 4);
    ASSERT_EQ(all.size(), 4 * plane_bytes);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::byte>(i * 7 + 1);
    for (std::uint64_t k = 0; k < 4; ++k) {
      const SharedPlane plane = run->share(k);
      EXPECT_EQ(plane->pixel_type(), type);
      EXPECT_EQ(plane->width(), 5u);
      EXPECT_EQ(plane->height(), 3u);
      EXPECT_EQ(plane->bytes().data(), all.data() + k * plane_bytes);
      EXPECT_EQ(plane->bytes().size(), plane_bytes);
      EXPECT_EQ(run->bytes(k).data(), plane->bytes().data());
      EXPECT_EQ(plane->bytes()[0], static_cast<std::byte>(k * plane_bytes * 7 + 1));
    }
  }
}

// Handles keep the storage after the run object goes; a copy of a plane has samples of its own, and a
// moved-from copy keeps none of them.
TEST(PlaneRun, PlanesOutliveTheRunAndCopiesOwnTheirSamples) {
  SharedPlane last;
  {
    auto run = PlaneRun::for_overwrite(PixelType::U16, 4, 2, 3);
    ASSERT_TRUE(run);
    std::memset(run->bytes(0, 3).data(), 0x11, run->bytes(0, 3).size());
    last = run->share(2);
  }
  ASSERT_EQ(last->get_if<std::uint16_t>()->at(3, 1), 0x1111);
  PlaneBuffer copy = *last;
  EXPECT_NE(copy.bytes().data(), last->bytes().data());
  copy.get_if<std::uint16_t>()->at(0, 0) = 7;
  EXPECT_EQ(last->get_if<std::uint16_t>()->at(0, 0), 0x1111);
  PlaneBuffer assigned = *PlaneBuffer::zeros(PixelType::U16, 1, 1);
  assigned = *last;
  EXPECT_NE(assigned.bytes().data(), last->bytes().data());
  EXPECT_EQ(assigned.get_if<std::uint16_t>()->at(2, 1), 0x1111);
  const PlaneBuffer moved = std::move(copy);
  EXPECT_EQ(moved.get_if<std::uint16_t>()->at(0, 0), 7);
  EXPECT_TRUE(copy.bytes().empty());  // NOLINT(bugprone-use-after-move): what a moved-from plane holds
}

// Runs hold at most 2 MiB of samples; larger planes, empty planes and empty or oversized runs are refused.
TEST(PlaneRun, RunSizesAreBounded) {
  EXPECT_EQ(PlaneRun::planes_per_run(2048), 1024u);
  EXPECT_EQ(PlaneRun::planes_per_run(3000), 699u);
  EXPECT_EQ(PlaneRun::planes_per_run(std::uint64_t{64} << 10), 32u);
  EXPECT_EQ(PlaneRun::planes_per_run((std::uint64_t{64} << 10) + 2), 1u);
  EXPECT_TRUE(PlaneRun::for_overwrite(PixelType::U16, 32, 32, 1024));
  EXPECT_TRUE(PlaneRun::for_overwrite(PixelType::U16, 1024, 1024, 1));
  const struct {
    PixelType type;
    std::uint64_t width, height, count;
  } refused[] = {{PixelType::U16, 32, 32, 1025},
                 {PixelType::U16, 1024, 1024, 2},
                 {PixelType::U8, 0, 5, 1},
                 {PixelType::U8, 5, 5, 0},
                 {PixelType::F32, UINT64_MAX, 2, 1}};
  for (const auto& c : refused) {
    auto run = PlaneRun::for_overwrite(c.type, c.width, c.height, c.count);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().kind(), StackError::Kind::Mismatch);
  }
}

TEST(Numeric, SaturatingConversionsAndRounding) {
  EXPECT_EQ(saturate_cast<std::uint8_t>(NAN), 0);
  EXPECT_EQ(saturate_cast<std::uint8_t>(-3.7), 0);
  EXPECT_EQ(saturate_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturate_cast<std::uint8_t>(1e30), 255);
  EXPECT_EQ(saturate_cast<std::uint16_t>(65534.99), 65534);
  EXPECT_EQ(saturate_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturate_cast<std::uint64_t>(1.9e19), UINT64_MAX);
  EXPECT_EQ(saturate_cast<std::int64_t>(-INFINITY), INT64_MIN);
  EXPECT_EQ(round_half_away(2.5), 3.0);
  EXPECT_EQ(round_half_away(-2.5), -3.0);
  EXPECT_EQ(round_half_away(0.49999999999999994), 0.0);
  EXPECT_EQ(saturate_round<std::uint8_t>(254.5), 255);
}

TEST(Numeric, TotalOrderOfFloats) {
  const float ordered[] = {-NAN, -INFINITY, -1.0f, -0.0f, 0.0f, 1e-45f, 1.0f, INFINITY, NAN};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(total_order_less(ordered[i], ordered[i + 1])) << i;
    EXPECT_FALSE(total_order_less(ordered[i + 1], ordered[i])) << i;
  }
  EXPECT_EQ(total_order_compare(0.0, -0.0), 1);
  EXPECT_EQ(total_order_compare(2.0, 2.0), 0);
}

TEST(Numeric, CheckedArithmetic) {
  EXPECT_EQ(checked_mul(1ull << 32, 1ull << 31), 1ull << 63);
  EXPECT_FALSE(checked_mul(1ull << 32, 1ull << 32));
  EXPECT_EQ(checked_product({2, 3, 4}), 24u);
  EXPECT_FALSE(checked_product({1ull << 40, 1ull << 20, 1ull << 4}));
  EXPECT_FALSE(checked_add(UINT64_MAX, 1));
  EXPECT_TRUE(range_within(10, 0, 10));
  EXPECT_FALSE(range_within(11, 0, 10));
  EXPECT_FALSE(range_within(5, UINT64_MAX, 10));
}

}  // namespace
}  // namespace ij::core
