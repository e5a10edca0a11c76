#pragma once
// Single planes written as PNG, JPEG, JPEG-LS or JPEG 2000, published by the atomic replacement protocol of
// format/export.hpp. Pixels are never converted: a pixel type that a format cannot hold without loss is
// refused with a sentence that says what to do instead.
//
//   type     PNG                 JPEG          JPEG-LS          JPEG 2000
//   8-bit    grey 8              1 component   1 comp., 8 bit   1 comp., 8 bit, grey
//   16-bit   grey 16             refused       1 comp., 16 bit  1 comp., 16 bit, grey
//   float    refused             refused       refused          refused
//   RGB      truecolour 8        3 components  refused          3 comp., 8 bit, sRGB

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-io/format/single_plane_format.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// Writes `plane` to `destination` in `format`. `container_path`'s lower-cased extension picks the JPEG 2000
/// container: "jp2" gives a JP2 file, anything else a bare codestream. Settings: PNG with the fast
/// compression level and adaptive row filters; JPEG baseline JFIF at quality 95 without chroma
/// sub-sampling; JPEG-LS lossless; JPEG 2000 lossless (reversible 5/3 wavelet, one layer, up to 6
/// resolution levels). Errors: those of the export protocol (destination, temporary file, write, flush,
/// rename); `DimensionMismatch` for a side of 2^32 or more; `UnsupportedPixelFormat` "{PNG|JPEG} cannot
/// save these pixels without conversion; convert explicitly or use TIFF, Zarr, MetaImage or NIfTI" and
/// "JPEG-LS saves unsigned 8/16-bit grayscale; use TIFF for float or RGB"; `Context` "JPEG2000" "JPEG2000
/// saves unsigned 8/16-bit gray or RGB8; use TIFF for float" and its size and encoder errors; `Image`
/// (PNG, JPEG) and `JpegLs` codec failures, including sides above 65,535 for JPEG and JPEG-LS. The
/// destination is untouched on any failure. Any thread.
[[nodiscard]] std::expected<void, IoError> save_single_plane(const std::filesystem::path& destination,
                                                             const ij::core::SharedPlane& plane,
                                                             SinglePlaneFormat format,
                                                             const std::filesystem::path& container_path);

/// Writes an 8-bit RGB picture (a rendered view) to `destination` in the format that the lower-cased
/// extension of its file name names (`lowercase_extension`): "jpg" or "jpeg" baseline JPEG at quality 85
/// without chroma sub-sampling; "tif" or "tiff" a one-page RGB TIFF; the extension of any other
/// single-plane writer that format's writer with its own settings (PNG, JPEG 2000; JPEG-LS refuses RGB).
/// Errors: `Image` "no image format can be written for the file extension \"{ext}\"" (also for no
/// extension, with an empty one); the writer's errors, with JPEG sides limited to 65,500; those of the
/// export protocol. The destination is untouched on any failure. Any thread.
[[nodiscard]] std::expected<void, IoError> save_rgb_picture(const std::filesystem::path& destination,
                                                            const ij::core::SharedPlane& rgb);

/// Whether `save_rgb_picture` has a writer for the extension of `destination`'s file name. Pure.
[[nodiscard]] bool writes_rgb_picture(const std::filesystem::path& destination);

/// The bytes of an 8-bit plane, row by row, contiguous.
[[nodiscard]] std::vector<std::uint8_t> collect_plane_bytes(const ij::core::PixelArray<std::uint8_t>& plane);

/// The samples of a 16-bit plane in row-major order.
[[nodiscard]] std::vector<std::uint16_t> collect_plane_samples(
    const ij::core::PixelArray<std::uint16_t>& plane);

}  // namespace ij::io
