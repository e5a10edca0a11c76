#pragma once
// Transparent huge pages for fresh output planes. A plane's first touch otherwise costs one page fault
// per 4 KiB, which on virtual machines outweighs the arithmetic of a whole filter pass.

#include <sys/mman.h>

#include <cstdint>

#include "ij-core/buffer.hpp"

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

}  // namespace ij::ops
