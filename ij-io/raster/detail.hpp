#pragma once
// The raster readers' own decoders, and the JPEG encoder the picture writers share. The interface they
// implement is in format/raster_decoder.hpp. Private to ij-io.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/format/raster_decoder.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {
class BufferedWriter;
}

namespace ij::io::raster {

/// The formats read through stb_image.
enum class StbFormat : std::uint8_t { Bmp, Tga, Hdr };

// Each decoder reads `reader` from its current position (normally 0) and may allocate at most
// `alloc_limit` bytes for the image and its working state.
[[nodiscard]] std::unique_ptr<RasterDecoder> make_png_decoder(ByteReader& reader, std::uint64_t alloc_limit);
[[nodiscard]] std::unique_ptr<RasterDecoder> make_jpeg_decoder(ByteReader& reader, std::uint64_t alloc_limit);
[[nodiscard]] std::unique_ptr<RasterDecoder> make_gif_decoder(ByteReader& reader, std::uint64_t alloc_limit);
[[nodiscard]] std::unique_ptr<RasterDecoder> make_pnm_decoder(ByteReader& reader, std::uint64_t alloc_limit);
/// BMP, TGA and HDR, through stb_image.
[[nodiscard]] std::unique_ptr<RasterDecoder> make_stb_decoder(StbFormat format, ByteReader& reader,
                                                              std::uint64_t alloc_limit);
[[nodiscard]] std::unique_ptr<RasterDecoder> make_ico_decoder(ByteReader& reader, std::uint64_t alloc_limit);
[[nodiscard]] std::unique_ptr<RasterDecoder> make_dds_decoder(ByteReader& reader, std::uint64_t alloc_limit);
[[nodiscard]] std::unique_ptr<RasterDecoder> make_exr_decoder(ByteReader& reader, std::uint64_t alloc_limit);

/// Baseline JFIF of an 8-bit grey or RGB plane at `quality` (1 to 100), every component sampled 1 × 1.
/// Errors: the conversion refusal for other pixel types; `Image` "JPEG sides are limited to 65500 pixels,
/// found {w}×{h}" for a larger side; libjpeg's own failures as `Image`.
[[nodiscard]] std::expected<void, IoError> encode_jpeg_at_quality(BufferedWriter& writer,
                                                                  const ij::core::PlaneBuffer& plane,
                                                                  int quality);

}  // namespace ij::io::raster
