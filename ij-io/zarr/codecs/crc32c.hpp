#pragma once
// CRC-32C (Castagnoli), as the Zarr v3 "crc32c" codec appends it.

#include <cstdint>
#include <span>

namespace ij::io::zarr {

/// The CRC-32C of `bytes` (initial value and final xor 0xFFFFFFFF; "123456789" gives 0xE3069283).
[[nodiscard]] std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace ij::io::zarr
