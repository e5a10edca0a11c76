#pragma once
// Limits of the processing library, in one place.

#include <cstdint>

namespace ij::ops {

/// The largest plane an operation may produce: 256 MiB of samples, as for imported planes.
inline constexpr std::uint64_t max_plane_bytes = 256ull << 20;

}  // namespace ij::ops
