#include "ij-core/bytes.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>

namespace ij::core {

namespace {

template <std::unsigned_integral Word>
void swap_words(std::span<std::byte> bytes) {
  const std::size_t count = bytes.size() / sizeof(Word);
  auto* words = reinterpret_cast<Word*>(bytes.data());
  // Fixed chunks, so the split never depends on the pool; small buffers stay on the calling thread.
  constexpr std::size_t chunk = 65536;
  const std::size_t chunks = (count + chunk - 1) / chunk;
  const auto swap_range = [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c != last; ++c) {
      const std::size_t end = std::min(count, (c + 1) * chunk);
      for (std::size_t i = c * chunk; i < end; ++i) words[i] = std::byteswap(words[i]);
    }
  };
  if (chunks <= 1) return swap_range(0, chunks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks),
                    [&](const tbb::blocked_range<std::size_t>& r) { swap_range(r.begin(), r.end()); });
}

}  // namespace

void byteswap_samples(std::span<std::byte> bytes, std::size_t width) {
  assert(width == 2 || width == 4 || width == 8);
  switch (width) {
    case 2:
      return swap_words<std::uint16_t>(bytes);
    case 4:
      return swap_words<std::uint32_t>(bytes);
    default:
      return swap_words<std::uint64_t>(bytes);
  }
}

}  // namespace ij::core
