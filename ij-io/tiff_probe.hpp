#pragma once
// The header probe of a TIFF file: width, height and pixel type of the first directory, read through
// libtiff without decoding any strip or tile.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "ij-core/buffer.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// Width, height and pixel type of a TIFF page.
struct TiffProbe {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  ij::core::PixelType pixel_type = ij::core::PixelType::U8;
};

/// The first directory's ImageWidth, ImageLength and pixel type: grey unsigned 8/16 bits → 8/16-bit, grey
/// signed 8/16 bits and 32-bit float → 32-bit float, RGB or RGBA of 8 bits → RGB. Wider integers and
/// doubles fail with `UnsupportedPixelFormat` "32-bit integer and 64-bit TIFF samples cannot be represented
/// losslessly; convert explicitly to a supported pixel type", other colour types with "TIFF color type
/// {}" (for example "Gray(12)"), mixed or empty SampleFormat lists with their own texts. Open failures are
/// `Io`, libtiff's errors `Tiff`. Any thread.
[[nodiscard]] std::expected<TiffProbe, IoError> probe_tiff(const std::filesystem::path& path);

}  // namespace ij::io
