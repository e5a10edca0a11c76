#include "ij-core/buffer.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ij-core/invariant.hpp"
#include "ij-core/numeric.hpp"

namespace ij::core {

std::string_view display_name(PixelType t) noexcept {
  switch (t) {
    case PixelType::U8:
      return "8-bit";
    case PixelType::U16:
      return "16-bit";
    case PixelType::F32:
      return "32-bit float";
    case PixelType::Rgb:
      return "RGB";
  }
  return "RGB";
}

std::string layout_text(std::uint64_t width, std::uint64_t height, PixelType type) {
  return fmt::format("{}\u00D7{} {}", width, height, display_name(type));
}

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t page_size() noexcept {
  static const std::size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

std::size_t mapped_length(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

}  // namespace

#if !defined(QV_ADDRESS_SANITIZER)
namespace {

// Released large arrays are kept a while for the next one of a similar size. A fresh mapping costs the
// kernel's clearing of every page on first touch, which for a decoder that fills 2 GiB from lz4 chunks takes
// as long as the decoding; a kept mapping is only overwritten. Kept pages beyond the first 256 MiB are
// handed back with MADV_FREE, so under memory pressure the kernel drops them without writing them anywhere,
// and they count against no budget of ours.
class KeptMappings {
 public:
  static KeptMappings& instance() {
    // Never destroyed: planes held by other statics are released during exit.
    static auto* kept = new KeptMappings;
    return *kept;
  }

  // A kept mapping of `length` bytes, the newest first; else one of up to twice as many that may be cut,
  // with the rest given back; null if none.
  void* take(std::size_t length) noexcept {
    void* start = nullptr;
    std::size_t found = 0;
    {
      std::lock_guard lock(mutex_);
      std::size_t best = count_;
      for (std::size_t i = count_; i-- > 0;) {
        const std::size_t have = entries_[i].length;
        if (have == length) {
          best = i;
          break;
        }
        if (entries_[i].reuse == KeptReuse::same_size) continue;
        if (have > length && have / 2 <= length && (best == count_ || have < entries_[best].length)) best = i;
      }
      if (best == count_) return nullptr;
      start = entries_[best].start;
      found = entries_[best].length;
      bytes_ -= found;
      if (entries_[best].resident) resident_bytes_ -= found;
      for (std::size_t i = best + 1; i < count_; ++i) entries_[i - 1] = entries_[i];
      --count_;
    }
    if (found > length) ::munmap(static_cast<char*>(start) + length, found - length);
    return start;
  }

  // Keeps the mapping, giving back the oldest kept ones beyond the limits; unmaps it if it cannot be kept.
  // The first 256 MiB of kept mappings stay resident as they are: handing their pages to MADV_FREE splits
  // their huge pages, and the next plane of that size (a viewport tile read again and again, the runs of a
  // file of many small pages opened again) would pay for faulting and clearing every page, several times
  // what filling it costs.
  void give(void* start, std::size_t length, KeptReuse reuse) noexcept {
    if (length > limit_bytes_) {
      ::munmap(start, length);
      return;
    }
    bool resident = false;
    {
      std::lock_guard lock(mutex_);
      if (resident_bytes_ + length <= resident_limit) {
        resident_bytes_ += length;
        resident = true;
      }
    }
    if (!resident && ::madvise(start, length, MADV_FREE) != 0) {
      ::munmap(start, length);
      return;
    }
    // The oldest kept mappings make room one at a time, each unmapped outside the lock.
    for (;;) {
      Entry evicted{};
      {
        std::lock_guard lock(mutex_);
        if (count_ < capacity && bytes_ + length <= limit_bytes_) {
          entries_[count_++] = Entry{start, length, resident, reuse};
          bytes_ += length;
          return;
        }
        evicted = entries_[0];
        bytes_ -= evicted.length;
        if (evicted.resident) resident_bytes_ -= evicted.length;
        for (std::size_t i = 1; i < count_; ++i) entries_[i - 1] = entries_[i];
        --count_;
      }
      ::munmap(evicted.start, evicted.length);
    }
  }

  std::size_t bytes() noexcept {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  void forget() noexcept {
    for (;;) {
      Entry last{};
      {
        std::lock_guard lock(mutex_);
        if (count_ == 0) return;
        last = entries_[--count_];
        bytes_ -= last.length;
        if (last.resident) resident_bytes_ -= last.length;
      }
      ::munmap(last.start, last.length);
    }
  }

 private:
  struct Entry {
    void* start = nullptr;
    std::size_t length = 0;
    bool resident = false;  // kept without MADV_FREE, counted in resident_bytes_
    KeptReuse reuse = KeptReuse::similar_size;
  };
  // As many mappings as the largest byte limit holds in the smallest kept size (2 MiB: the slabs of medium
  // blocks and the runs of small planes), so that the byte limit alone decides: the storage of a closed 1 GiB
  // document of small planes is kept whole, not the first 128 of its slabs with the rest cut out.
  static constexpr std::size_t max_limit_bytes = std::size_t{4} << 30;
  static constexpr std::size_t capacity = max_limit_bytes / huge_page;
  static constexpr std::size_t resident_limit = std::size_t{256} << 20;

  KeptMappings() {
    // An eighth of the memory, at most 4 GiB: enough for the planes of one large read to be read again.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const std::size_t physical = pages > 0 ? static_cast<std::size_t>(pages) * page_size() : 0;
    limit_bytes_ = std::min(physical / 8, max_limit_bytes);
  }

  std::size_t limit_bytes_ = 0;
  std::mutex mutex_;  // guards the fields below; taken alone, never while calling the kernel
  std::array<Entry, capacity> entries_{};  // oldest first
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  std::size_t resident_bytes_ = 0;
};

}  // namespace
#endif

void* allocate_large_samples(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX / 2 - huge_page) throw std::bad_alloc();
  const std::size_t length = mapped_length(bytes);
#if defined(QV_ADDRESS_SANITIZER)
  // The sanitizer's allocator, so that it still sees overruns and leaks of large planes.
  void* start = ::operator new(length, std::align_val_t{huge_page});
#else
  if (void* kept = KeptMappings::instance().take(length)) {
    // Its last user may have taken the advice back; the next one starts from the default.
    (void)::madvise(kept, length, MADV_HUGEPAGE);
    return kept;
  }
  // Map enough to find a 2 MiB boundary inside, then give back the parts before it and after the length.
  const std::size_t span = length + huge_page - page_size();
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto first = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (first + huge_page - 1) / huge_page * huge_page;
  if (aligned > first) ::munmap(raw, aligned - first);
  if (const std::uintptr_t tail = first + span - (aligned + length); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + length), tail);
  void* start = reinterpret_cast<void*>(aligned);
#endif
  // Advice only: where huge pages are off the storage works the same with small pages.
  (void)::madvise(start, length, MADV_HUGEPAGE);
  return start;
}

void advise_small_pages(std::span<std::byte> storage) noexcept {
  const std::size_t page = page_size();
  const auto begin = reinterpret_cast<std::uintptr_t>(storage.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + storage.size()) / page * page;
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_NOHUGEPAGE);
}

void release_large_samples(void* p, std::size_t bytes, KeptReuse reuse) noexcept {
#if defined(QV_ADDRESS_SANITIZER)
  ::operator delete(p, std::align_val_t{huge_page});
  (void)bytes;
  (void)reuse;
#else
  KeptMappings::instance().give(p, mapped_length(bytes), reuse);
#endif
}

void forget_kept_samples() noexcept {
#if !defined(QV_ADDRESS_SANITIZER)
  KeptMappings::instance().forget();
#endif
}

std::size_t kept_sample_bytes() noexcept {
#if defined(QV_ADDRESS_SANITIZER)
  return 0;
#else
  return KeptMappings::instance().bytes();
#endif
}

#if !defined(QV_ADDRESS_SANITIZER)
namespace {

// Slabs of medium blocks. A slab holds blocks of one size (the request rounded up to the page), at least
// eight of them, in whole 2 MiB pages; a freed block serves the next request of its size, and a slab whose
// blocks are all free is given back whole. One mutex guards the tables; the kernel is called outside it.
class MediumBlocks {
 public:
  static MediumBlocks& instance() {
    // Never destroyed, as the kept mappings.
    static auto* blocks = new MediumBlocks;
    return *blocks;
  }

  void* take(std::size_t bytes) {
    const std::size_t block = mapped_length(bytes);
    {
      std::lock_guard lock(mutex_);
      if (void* p = take_free(block)) return p;
    }
    const std::size_t length = (block * 8 + huge_page - 1) / huge_page * huge_page;
    auto* start = static_cast<char*>(allocate_large_samples(length));
    std::lock_guard lock(mutex_);
    Slab& slab = slabs_[reinterpret_cast<std::uintptr_t>(start)];
    slab = Slab{start, length, block, 1, {}};
    const std::size_t count = length / block;
    slab.free.reserve(count - 1);
    for (std::size_t i = count; i-- > 1;) slab.free.push_back(static_cast<std::uint32_t>(i));
    with_free_[block].push_back(reinterpret_cast<std::uintptr_t>(start));
    return start;
  }

  void give(void* p, std::size_t bytes) noexcept {
    const std::size_t block = mapped_length(bytes);
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    void* release = nullptr;
    std::size_t release_length = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = slabs_.upper_bound(at);
      // Every block given back was taken from a slab of its size: anything else is a caller's fault that
      // must not corrupt the tables.
      if (it == slabs_.begin()) invariant_failure("a released block lies before every slab");
      --it;
      Slab& slab = it->second;
      if (slab.block != block || at >= it->first + slab.length)
        invariant_failure("a released block lies in no slab of its size");
      if (slab.free.empty()) with_free_[block].push_back(it->first);
      slab.free.push_back(static_cast<std::uint32_t>((at - it->first) / block));
      if (--slab.live == 0) {
        auto& list = with_free_[block];
        list.erase(std::find(list.begin(), list.end(), it->first));
        if (list.empty()) with_free_.erase(block);
        release = slab.start;
        release_length = slab.length;
        slabs_.erase(it);
      }
    }
    if (release) release_large_samples(release, release_length);
  }

 private:
  struct Slab {
    char* start = nullptr;
    std::size_t length = 0;
    std::size_t block = 0;
    std::size_t live = 0;               // blocks handed out
    std::vector<std::uint32_t> free{};  // indices of the blocks not handed out
  };

  void* take_free(std::size_t block) {
    auto list = with_free_.find(block);
    if (list == with_free_.end() || list->second.empty()) return nullptr;
    // The slab added last: the most recently touched storage.
    const std::uintptr_t key = list->second.back();
    Slab& slab = slabs_.at(key);
    const std::uint32_t index = slab.free.back();
    slab.free.pop_back();
    ++slab.live;
    if (slab.free.empty()) list->second.pop_back();
    return slab.start + std::size_t{index} * block;
  }

  std::mutex mutex_;
  std::map<std::uintptr_t, Slab> slabs_;                                    // by start
  std::unordered_map<std::size_t, std::vector<std::uintptr_t>> with_free_;  // slabs with free blocks, by size
};

}  // namespace
#endif

void* allocate_medium_samples(std::size_t bytes) {
  if (bytes == 0 || bytes >= large_sample_bytes) throw std::bad_alloc();
#if defined(QV_ADDRESS_SANITIZER)
  return ::operator new(bytes);
#else
  return MediumBlocks::instance().take(bytes);
#endif
}

void release_medium_samples(void* p, std::size_t bytes) noexcept {
#if defined(QV_ADDRESS_SANITIZER)
  ::operator delete(p);
  (void)bytes;
#else
  MediumBlocks::instance().give(p, bytes);
#endif
}

namespace {

// Builds an array of w × h samples of the type's sample type, zeroed or left for the producer to fill.
template <Sample T>
Samples<T> allocate(std::uint64_t count, bool zeroed) {
  Samples<T> s;
  if (zeroed)
    s.resize(count, T{});
  else
    s.resize(count);
  return s;
}

std::expected<PlaneBuffer, StackError> allocate_plane(PixelType type, std::uint64_t width,
                                                      std::uint64_t height, bool zeroed) {
  if (!checked_product({width, height, bytes_per_pixel(type)}))
    return std::unexpected(
        StackError::mismatch(0, layout_text(width, height, type), "a byte size beyond 64 bits"));
  const std::uint64_t count = width * height;  // within the byte count checked above
  switch (type) {
    case PixelType::U8:
      return PlaneBuffer::from_samples<std::uint8_t>(width, height, allocate<std::uint8_t>(count, zeroed));
    case PixelType::U16:
      return PlaneBuffer::from_samples<std::uint16_t>(width, height, allocate<std::uint16_t>(count, zeroed));
    case PixelType::F32:
      return PlaneBuffer::from_samples<float>(width, height, allocate<float>(count, zeroed));
    case PixelType::Rgb:
      return PlaneBuffer::from_samples<Rgb8>(width, height, allocate<Rgb8>(count, zeroed));
  }
  return PlaneBuffer::from_samples<Rgb8>(width, height, allocate<Rgb8>(count, zeroed));
}

}  // namespace

std::expected<PlaneBuffer, StackError> PlaneBuffer::zeros(PixelType type, std::uint64_t width,
                                                          std::uint64_t height) {
  return allocate_plane(type, width, height, true);
}

std::expected<PlaneBuffer, StackError> PlaneBuffer::for_overwrite(PixelType type, std::uint64_t width,
                                                                  std::uint64_t height) {
  return allocate_plane(type, width, height, false);
}

PlaneBuffer PlaneBuffer::over_shared(PixelType type, std::uint64_t width, std::uint64_t height,
                                     std::byte* samples) {
  const auto over = [&]<Sample T>(T*) {
    return PlaneBuffer(
        PixelArray<T>(width, height, std::span(reinterpret_cast<T*>(samples), width * height)));
  };
  switch (type) {
    case PixelType::U8:
      return over(static_cast<std::uint8_t*>(nullptr));
    case PixelType::U16:
      return over(static_cast<std::uint16_t*>(nullptr));
    case PixelType::F32:
      return over(static_cast<float*>(nullptr));
    case PixelType::Rgb:
      break;
  }
  return over(static_cast<Rgb8*>(nullptr));
}

// The samples of a run in one allocation of the sample allocator (so a run of 2 MiB gets huge pages), left
// unset, and the run's plane values over them. The planes go first, as they only point into the block.
struct PlaneRun::Storage {
  std::byte* block = nullptr;
  std::uint64_t block_bytes = 0;
  std::uint64_t plane_bytes = 0;
  std::vector<PlaneBuffer> planes;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    planes.clear();
    if (block)
      DefaultInitAllocator<std::uint8_t>().deallocate(reinterpret_cast<std::uint8_t*>(block), block_bytes);
  }
};

std::expected<PlaneRun, StackError> PlaneRun::for_overwrite(PixelType type, std::uint64_t width,
                                                            std::uint64_t height, std::uint64_t count) {
  const auto checked_bytes = checked_product({width, height, bytes_per_pixel(type)});
  if (!checked_bytes)
    return std::unexpected(
        StackError::mismatch(0, layout_text(width, height, type), "a byte size beyond 64 bits"));
  const std::uint64_t bytes = *checked_bytes;
  if (bytes == 0 || count == 0 || count > planes_per_run(bytes))
    return std::unexpected(
        StackError::mismatch(0, layout_text(width, height, type), fmt::format("a run of {} planes", count)));
  auto storage = std::make_shared<Storage>();
  storage->block_bytes = bytes * count;  // at most max_plane_run_bytes, or one plane
  storage->plane_bytes = bytes;
  storage->block =
      reinterpret_cast<std::byte*>(DefaultInitAllocator<std::uint8_t>().allocate(storage->block_bytes));
  storage->planes.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i)
    storage->planes.push_back(PlaneBuffer::over_shared(type, width, height, storage->block + i * bytes));
  return PlaneRun(std::move(storage));
}

std::uint64_t PlaneRun::size() const noexcept { return storage_->planes.size(); }

std::span<std::byte> PlaneRun::bytes(std::uint64_t first, std::uint64_t count) noexcept {
  return std::span(storage_->block + first * storage_->plane_bytes, count * storage_->plane_bytes);
}

SharedPlane PlaneRun::share(std::uint64_t index) const {
  return SharedPlane(storage_, &storage_->planes[index]);
}

std::uint64_t PlaneBuffer::width() const noexcept {
  return std::visit([](const auto& a) { return a.width(); }, v_);
}

std::uint64_t PlaneBuffer::height() const noexcept {
  return std::visit([](const auto& a) { return a.height(); }, v_);
}

std::string PlaneBuffer::layout_text() const { return core::layout_text(width(), height(), pixel_type()); }

PixelValue PlaneBuffer::pixel_value(std::uint64_t x, std::uint64_t y) const noexcept {
  return std::visit(
      [&](const auto& a) -> PixelValue {
        if (x >= a.width() || y >= a.height()) return {PixelValue::OutOfBounds{}};
        const auto s = a.at(x, y);
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, Rgb8>)
          return {PixelValue::Rgb{s.r, s.g, s.b}};
        else
          return {PixelValue::Gray{static_cast<double>(s)}};
      },
      v_);
}

std::span<const std::byte> PlaneBuffer::bytes() const noexcept {
  return std::visit([](const auto& a) { return std::as_bytes(a.samples()); }, v_);
}

std::span<std::byte> PlaneBuffer::bytes() noexcept {
  return std::visit([](auto& a) { return std::as_writable_bytes(a.samples()); }, v_);
}

}  // namespace ij::core
