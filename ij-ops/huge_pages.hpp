#pragma once
// Pages for fresh output planes: transparent huge pages, or small pages mapped in runs ahead of the writes.
// A plane's first touch otherwise costs one page fault per 4 KiB, which on virtual machines outweighs the
// arithmetic of a whole filter pass.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>

#include "ij-core/buffer.hpp"
#include "ij-core/parallel_chunks.hpp"

namespace ij::ops {

/// Advises huge pages over the whole 2 MiB pages inside a fresh, untouched sample buffer. Only a hint:
/// the contents and the result do not change, and nothing fails when the kernel declines.
template <class T>
void advise_huge_pages(core::Samples<T>& v) noexcept {
  constexpr std::uintptr_t huge = 2u << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(v.data());
  const auto end = begin + v.size() * sizeof(T);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1), last = end & ~(huge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

/// Small pages for a fresh sample buffer that is about to be written whole, mapped in before the writes in
/// runs of 64 pages on the data-parallel pool: one request maps a run where the first write to each page
/// would fault once per 4 KiB. A run whose first page is present (storage kept for reuse) is left alone:
/// asking would only walk its page table, 0.2 ms for 4 MiB. Only a hint as well; a kernel without the request
/// leaves the pages to the writes.
template <class T>
void map_in_small_pages(core::Samples<T>& v) {
  const auto storage = std::as_writable_bytes(std::span(v));
  core::advise_small_pages(storage);
#if defined(MADV_POPULATE_WRITE)
  constexpr std::size_t run_pages = 64;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return;
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = reinterpret_cast<std::uintptr_t>(storage.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + storage.size()) / page * page;
  if (last <= first) return;
  core::for_ranges(0, (last - first) / page, run_pages, [&](core::IndexRange pages) {
    auto* const start = reinterpret_cast<void*>(first + pages.begin() * page);
    unsigned char present = 0;
    if (::mincore(start, page, &present) == 0 && (present & 1) != 0) return;
    (void)::madvise(start, pages.size() * page, MADV_POPULATE_WRITE);
  });
#endif
}

}  // namespace ij::ops
