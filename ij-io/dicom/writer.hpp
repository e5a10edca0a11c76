#pragma once
// DICOM export: one enhanced multi-frame secondary-capture object (DICOM PS3.3 A.8.2-A.8.4, explicit VR
// little endian, PS3.5 7.1.2) holding every slice and frame of a single-channel document. It carries no
// patient identity and no position or orientation, and every UID is new for each export.

#include <expected>
#include <filesystem>
#include <string>

#include "ij-io/io_error.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {

/// A new UID "2.25." followed by a version-4 random UUID (16 bytes of the system entropy source with the
/// version and variant bits set) in decimal: at most 44 characters. Fails (`Context` "DICOM") when the
/// entropy source cannot deliver the bytes; there is no fallback value. Any thread.
[[nodiscard]] std::expected<std::string, IoError> make_dicom_uid();

/// The DS (decimal string) text of a positive value: the shortest text of at most 16 characters that
/// keeps the most significant digits, so every positive finite value stays positive and reads back within
/// the precision that 16 characters give (0.5 as "0.5", 1e-20 as "1e-20").
[[nodiscard]] std::string dicom_decimal_string(double value);

/// Writes `document` as a multi-frame secondary-capture file at `destination` by the export protocol of
/// file/publication.hpp: frames in the order t outer, z inner; 8-bit, 16-bit (and 32-bit float whole numbers
/// from -32768 to 32767, stored with Rescale Intercept -32768) as MONOCHROME2, RGB as one RGB frame per
/// plane; a calibration converted to millimetres in the shared Pixel Measures. Errors, under the context
/// "DICOM": "DICOM secondary capture supports one grayscale or RGB channel; use TIFF or Zarr for multichannel
/// datasets", "DICOM dimensions exceed 65535 or frame metadata exceeds the supported 100,000-frame limit",
/// "Native DICOM PixelData must fit its 32-bit value length; use Zarr for larger datasets", "DICOM frame
/// metadata exceeds 16 MiB", the float sample refusal and UID failures; unprefixed: those of
/// `validate_volume_shape`, `export_unit`, plane loads and the export protocol.
[[nodiscard]] std::expected<void, IoError> write_dicom_secondary_capture(
    const std::filesystem::path& destination, const ij::core::ImageDocument& document);

}  // namespace ij::io
