/*
 * Reverses sample byte order in place and copies large blocks around the cache. byteswap_samples
 * turns the width into a word type for swap_words, whose chunks cover disjoint words and so run in
 * parallel without locks. copy_streaming leaves its stores unfenced, so each copying thread calls
 * finish_streaming_stores itself; without SSE2 the copy is a plain memcpy and the fence does
 * nothing.
 */
#include "ij-core/bytes.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ij::core {

namespace {

template <std::unsigned_integral Word>
void swap_words(std::span<std::byte> bytes) {
  const std::size_t count = bytes.size() / sizeof(Word);
  auto* words = reinterpret_cast<Word*>(bytes.data());
  // Fixed chunks, so the split never depends on the pool; small buffers stay on the calling thread.
  constexpr std::size_t chunk = 65536;
  // Rounds up: 65537 words make two chunks, the second holding one word, and an empty buffer makes
  // none.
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

void copy_streaming(void* to, const void* from, std::size_t n) noexcept {
#if defined(__SSE2__)
  auto* out = static_cast<std::uint8_t*>(to);
  const auto* in = static_cast<const std::uint8_t*>(from);
  constexpr std::size_t line = 64;
  // Below a few lines the partial lines at both ends would be most of it.
  if (n < 4 * line) {
    std::memcpy(out, in, n);
    return;
  }
  // Bytes up to the next 64-byte boundary of the destination: an address 16 past one gives 48, an
  // aligned one 0. The streaming stores below need an aligned destination; the source may stay
  // unaligned, hence the unaligned loads.
  const std::size_t head = (line - reinterpret_cast<std::uintptr_t>(out) % line) % line;
  std::memcpy(out, in, head);
  out += head;
  in += head;
  // Cannot wrap: head is at most 63 and n is at least 256 here.
  n -= head;
  for (; n >= line; n -= line, out += line, in += line) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + 48), d);
  }
  // Fewer than 64 bytes remain, possibly none.
  std::memcpy(out, in, n);
#else
  std::memcpy(to, from, n);
#endif
}

void finish_streaming_stores() noexcept {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace ij::core
