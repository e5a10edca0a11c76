#pragma once
// Byte-order loads and stores and range checks for the parsers of outside data (TIFF, JPEG-LS, JPEG 2000,
// ROI records and sets, raster containers, fonts) and the writers. Every parser uses these instead of its
// own shifts, so that one reviewed form of "does this range fit" exists.
//
// The pointer forms read or write exactly the integer's width at `p`; the caller has checked the range
// (with `range_within` of numeric.hpp, or `subspan_within`). The span forms check it themselves in debug
// builds.

#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "ij-core/numeric.hpp"

namespace ij::core {

/// The `length` elements at `offset` of `bytes`, or nothing when they do not all lie inside.
template <class Byte>
[[nodiscard]] constexpr std::optional<std::span<Byte>> subspan_within(std::span<Byte> bytes,
                                                                      std::uint64_t offset,
                                                                      std::uint64_t length) noexcept {
  if (!range_within(offset, length, bytes.size())) return std::nullopt;
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

/// The unsigned integer of `T`'s width at `p`, least significant byte first.
template <std::unsigned_integral T>
[[nodiscard]] inline T load_le(const void* p) noexcept {
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v | static_cast<T>(T{b[i]} << (8 * i)));
  return v;
}

/// The unsigned integer of `T`'s width at `p`, most significant byte first.
template <std::unsigned_integral T>
[[nodiscard]] inline T load_be(const void* p) noexcept {
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((sizeof(T) > 1 ? v << 8 : 0) | b[i]);
  return v;
}

[[nodiscard]] inline std::uint16_t load_le16(const void* p) noexcept { return load_le<std::uint16_t>(p); }
[[nodiscard]] inline std::uint32_t load_le32(const void* p) noexcept { return load_le<std::uint32_t>(p); }
[[nodiscard]] inline std::uint64_t load_le64(const void* p) noexcept { return load_le<std::uint64_t>(p); }
[[nodiscard]] inline std::uint16_t load_be16(const void* p) noexcept { return load_be<std::uint16_t>(p); }
[[nodiscard]] inline std::uint32_t load_be32(const void* p) noexcept { return load_be<std::uint32_t>(p); }
[[nodiscard]] inline std::uint64_t load_be64(const void* p) noexcept { return load_be<std::uint64_t>(p); }

/// The `width`-byte (1 to 8) unsigned integer at `p` in the given byte order (TIFF fields of any size).
[[nodiscard]] inline std::uint64_t load_uint(const void* p, unsigned width, bool little_endian) noexcept {
  assert(width >= 1 && width <= 8);
  const auto* b = static_cast<const unsigned char*>(p);
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{b[little_endian ? i : width - 1 - i]} << (8 * i);
  return v;
}

/// Span forms: the integer at byte `at` of `bytes`, which must hold it (checked in debug builds).
[[nodiscard]] inline std::uint16_t load_be16(std::span<const std::byte> bytes, std::size_t at) noexcept {
  assert(range_within(at, 2, bytes.size()));
  return load_be16(bytes.data() + at);
}
[[nodiscard]] inline std::uint16_t load_be16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  assert(range_within(at, 2, bytes.size()));
  return load_be16(bytes.data() + at);
}
[[nodiscard]] inline std::uint32_t load_be32(std::span<const std::byte> bytes, std::size_t at) noexcept {
  assert(range_within(at, 4, bytes.size()));
  return load_be32(bytes.data() + at);
}
[[nodiscard]] inline std::uint32_t load_be32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  assert(range_within(at, 4, bytes.size()));
  return load_be32(bytes.data() + at);
}
[[nodiscard]] inline std::uint64_t load_be64(std::span<const std::byte> bytes, std::size_t at) noexcept {
  assert(range_within(at, 8, bytes.size()));
  return load_be64(bytes.data() + at);
}
[[nodiscard]] inline std::uint64_t load_be64(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  assert(range_within(at, 8, bytes.size()));
  return load_be64(bytes.data() + at);
}
[[nodiscard]] inline std::uint16_t load_le16(std::span<const std::byte> bytes, std::size_t at) noexcept {
  assert(range_within(at, 2, bytes.size()));
  return load_le16(bytes.data() + at);
}
[[nodiscard]] inline std::uint16_t load_le16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  assert(range_within(at, 2, bytes.size()));
  return load_le16(bytes.data() + at);
}
[[nodiscard]] inline std::uint32_t load_le32(std::span<const std::byte> bytes, std::size_t at) noexcept {
  assert(range_within(at, 4, bytes.size()));
  return load_le32(bytes.data() + at);
}
[[nodiscard]] inline std::uint32_t load_le32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  assert(range_within(at, 4, bytes.size()));
  return load_le32(bytes.data() + at);
}
[[nodiscard]] inline std::uint64_t load_le64(std::span<const std::byte> bytes, std::size_t at) noexcept {
  assert(range_within(at, 8, bytes.size()));
  return load_le64(bytes.data() + at);
}
[[nodiscard]] inline std::uint64_t load_le64(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  assert(range_within(at, 8, bytes.size()));
  return load_le64(bytes.data() + at);
}

/// Bytes as one byte type or the other.
template <class Byte>
concept ByteLike = sizeof(Byte) == 1 && std::is_trivially_copyable_v<Byte>;

/// Writes `v` at `p`, least significant byte first.
template <std::unsigned_integral T>
inline void store_le(void* p, T v) noexcept {
  unsigned char b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  std::memcpy(p, b, sizeof(T));
}

/// Writes `v` at `p`, most significant byte first.
template <std::unsigned_integral T>
inline void store_be(void* p, T v) noexcept {
  unsigned char b[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) b[sizeof(T) - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
  std::memcpy(p, b, sizeof(T));
}

inline void store_le16(void* p, std::uint16_t v) noexcept { store_le(p, v); }
inline void store_le32(void* p, std::uint32_t v) noexcept { store_le(p, v); }
inline void store_le64(void* p, std::uint64_t v) noexcept { store_le(p, v); }
inline void store_be16(void* p, std::uint16_t v) noexcept { store_be(p, v); }
inline void store_be32(void* p, std::uint32_t v) noexcept { store_be(p, v); }

/// Appends `v` to `out`, least significant byte first.
template <ByteLike Byte, std::unsigned_integral T>
inline void append_le(std::vector<Byte>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, v);
}

/// Appends `v` to `out`, most significant byte first.
template <ByteLike Byte, std::unsigned_integral T>
inline void append_be(std::vector<Byte>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_be(out.data() + at, v);
}

/// Reverses the byte order of every `width`-byte sample (2, 4 or 8) in `bytes`, in place, in fixed chunks on
/// the data-parallel pool. A trailing partial sample is left as it is.
void byteswap_samples(std::span<std::byte> bytes, std::size_t width);

/// Copies `n` bytes like memcpy, but writes whole cache lines of `to` with non-temporal stores: a large
/// destination that will not be read soon is then neither read in first nor allowed to push the source out
/// of the cache. The stores are weakly ordered: call `finish_streaming_stores` before another thread may read
/// `to`. Ranges must not overlap.
void copy_streaming(void* to, const void* from, std::size_t n) noexcept;
/// Orders the calling thread's earlier `copy_streaming` stores before its later stores.
void finish_streaming_stores() noexcept;

}  // namespace ij::core
