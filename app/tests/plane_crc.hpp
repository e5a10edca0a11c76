#pragma once
// Test helper: the CRC-32C of a document's pixels, what an undo or a history jump must bring back exactly.

#include <cstdint>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-io/zarr/codecs/crc32c.hpp"

namespace app::testing {

/// The CRC-32C of the bytes of every plane of channel 0 and frame 0, slice by slice.
inline std::uint32_t plane_crc(const ij::core::ImageDocument& doc) {
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t z = 0; z < doc.stack->slices(); ++z) {
    const auto plane = *doc.stack->plane_at_czt(0, z, 0);
    for (const std::byte b : plane->bytes()) bytes.push_back(std::uint8_t(b));
  }
  return ij::io::zarr::crc32c(bytes);
}

}  // namespace app::testing
