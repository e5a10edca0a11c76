#pragma once
// SipHash (Aumasson and Bernstein, "SipHash: a fast short-input PRF", 2012) with c compression and d
// finalisation rounds. Metadata stamps use SipHash-1-3 with both keys zero.

#include <cstdint>
#include <span>

namespace ij::io::zarr {

/// SipHash-c-d of `bytes` under the 128-bit key (k0, k1), k0 being the key's first 8 bytes read
/// little-endian.
template <int c, int d>
[[nodiscard]] std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1,
                                    std::span<const std::uint8_t> bytes) noexcept;

/// SipHash-1-3 with both keys zero.
[[nodiscard]] inline std::uint64_t siphash13(std::span<const std::uint8_t> bytes) noexcept {
  return siphash<1, 3>(0, 0, bytes);
}

/// SipHash-1-3 with both keys zero over the byte count of `bytes` (8 bytes, little-endian) followed by the
/// bytes: the hash of a metadata stamp.
[[nodiscard]] std::uint64_t metadata_hash(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace ij::io::zarr
