#pragma once
// The codes of the formats that hold one plane, shared by their writers' rows and the export dispatch.

#include <cstdint>

namespace ij::io {

/// The single-plane formats by their save-format codes.
enum class SinglePlaneFormat : std::uint8_t { Png = 1, Jpeg = 2, JpegLs = 3, Jpeg2000 = 4 };

}  // namespace ij::io
