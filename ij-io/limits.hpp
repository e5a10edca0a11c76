#pragma once
// The import and export limits of the file layer, in one place.

#include <cstdint>

namespace ij::io {

inline constexpr std::uint64_t max_channels = 256;
inline constexpr std::uint64_t max_planes = 1'000'000;
/// One decoded XY plane, chunk or full-plane operation.
inline constexpr std::uint64_t max_plane_bytes = 256ull << 20;

}  // namespace ij::io
