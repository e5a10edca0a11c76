#pragma once
// The common raster formats (PNG, JPEG, GIF, BMP, ICO, TGA, DDS, HDR, OpenEXR and the PNM family) read into
// one plane, and the quick header probe that folder sequences and multi-file selections run on every file
// (which also answers for TIFF, JPEG-LS and JPEG 2000 from their headers). Colour layouts that the four
// pixel types cannot hold without loss are refused instead of converted; alpha channels are dropped.

#include <expected>
#include <filesystem>

#include "ij-core/buffer.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/format/image_probe.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// Width, height and pixel type from the file's header alone, chosen by the lower-cased extension: TIFF
/// (first directory), JPEG-LS (frame header within the first 65,536 bytes), JPEG 2000 (signature, box
/// headers and 64 codestream bytes), else the raster codecs, which identify the format from the first 16
/// bytes (a recognised signature overrides the extension) with a 512 MiB allocation limit. 16-bit and
/// float colour layouts fail with `UnsupportedPixelFormat` "16-bit color components cannot be represented
/// losslessly". Codec errors are `Image`, open and read failures `Io`. Any thread.
[[nodiscard]] std::expected<ImageProbe, IoError> probe_image_2d(const std::filesystem::path& path);

/// Decodes a raster file into one plane: grey layouts to 8-bit or 16-bit, 8-bit colour to RGB (alpha
/// dropped in both), anything else refused with `UnsupportedPixelFormat` "High-precision color components
/// cannot be represented losslessly; use 8-bit RGB or separate grayscale channels". The format comes from
/// the first 16 bytes; only TGA, which has no signature, is taken from the path's extension. Decoding is
/// bounded by 256 MiB of decoded data, checked from the header before pixels are decoded. Reads are
/// positioned through an 8 KiB buffer, so other readers of the same file are not disturbed. Codec errors
/// are `Image`, read failures `Io`. Any thread.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> decode_raster_plane(const SharedFile& file);

/// One plane of a 2-D file, the reader chosen by the lower-cased extension of `path` (the name the file is
/// known by; `file` may be a private copy of it) as `probe_image_2d` chooses it: the first TIFF page, a
/// JPEG-LS or JPEG 2000 file (read whole, at most 536,870,912 bytes), else `decode_raster_plane`. That
/// reader's errors unchanged. Any thread.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> decode_image_2d(
    const SharedFile& file, const std::filesystem::path& path);

}  // namespace ij::io
