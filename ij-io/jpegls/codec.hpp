#pragma once
// JPEG-LS (ITU-T T.87 / ISO 14495-1) single-plane reading. The frame header is found by a marker scan of
// our own, so probes and the chunk codec learn the plane's size without touching entropy-coded data; the
// pixels are decoded by CharLS. One component only: colour frames do not fit a plane without loss. The
// lossless encoder of the single-plane writer sits beside the decoder, behind the format's row.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>

#include "ij-core/buffer.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// The fields of the SOF55 frame header that size a plane.
struct JlsFrameHeader {
  std::uint16_t width = 0;     ///< X, samples per line
  std::uint16_t height = 0;    ///< Y, number of lines
  std::uint8_t precision = 0;  ///< P, bits per sample
  friend bool operator==(const JlsFrameHeader&, const JlsFrameHeader&) = default;
};

/// The first SOF55 frame header after the first start-of-image marker, found by skipping marker segments;
/// nothing when a scan, the end of the image or the end of the bytes comes first. Never decodes pixels.
/// Pure; any thread.
[[nodiscard]] std::optional<JlsFrameHeader> read_jls_frame_header(std::span<const std::byte> bytes);

/// One plane from a JPEG-LS stream: 16-bit when P > 8, else 8-bit. Errors: `UnsupportedPixelFormat` "no
/// JPEG-LS SOF55 header found" or the 256 MiB plane limit (tested before decoding), `Message` for a zero
/// dimension, `JpegLs` for codec failures, `DimensionMismatch` for frames of more than one component.
/// Any thread.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> decode_jpeg_ls(std::span<const std::byte> bytes);

/// Reads the whole file (at most 536,870,912 bytes, else `Context` "JPEG-LS") and decodes it with
/// `decode_jpeg_ls`. Open and read failures are `Io`.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> read_jpeg_ls_file(
    const std::filesystem::path& path);

}  // namespace ij::io
