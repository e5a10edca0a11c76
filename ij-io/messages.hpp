#pragma once
// The texts that several readers and writers raise. Each is built here once, so that every place says it
// the same way and tests compare against one factory. Texts that belong to one module stay beside it.

#include <cstdint>
#include <string_view>

#include "ij-io/io_error.hpp"

namespace ij::io {

/// `Message` "Invalid TIFF plane dimensions": a zero or overflowing TIFF width × height × sample size.
[[nodiscard]] IoError invalid_tiff_plane_dimensions();
/// `Message` "A decoded TIFF XY plane exceeds the 256 MiB import limit".
[[nodiscard]] IoError tiff_plane_too_large();
/// `Context` "TIFF" "TIFF directory exceeds the 8 MiB metadata limit": an entry table too large.
[[nodiscard]] IoError tiff_metadata_too_large();
/// `Message` "Invalid or overflowing volume dimensions": a zero extent or an overflowing product of extents.
[[nodiscard]] IoError invalid_volume_dimensions();
/// `Message` "An XY plane exceeds the 256 MiB import limit".
[[nodiscard]] IoError volume_plane_too_large();
/// `UnsupportedPixelFormat` "no JPEG-LS SOF55 header found".
[[nodiscard]] IoError no_jpeg_ls_frame_header();
/// `Context` (label) "Encoded input exceeds the {limit}-byte import limit".
[[nodiscard]] IoError encoded_input_too_large(std::string_view label, std::uint64_t limit_bytes);

// ---- Single-plane writers ----
/// `UnsupportedPixelFormat` "{format} cannot save these pixels without conversion; convert explicitly or use
/// TIFF, Zarr, MetaImage or NIfTI" (the PNG and JPEG writers).
[[nodiscard]] IoError plane_needs_conversion(std::string_view format);

}  // namespace ij::io
