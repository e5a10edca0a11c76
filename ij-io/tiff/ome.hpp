#pragma once
// What the pages of a TIFF mean: the hyperstack description (key=value lines in ImageDescription that
// begin with "ImageJ="), the ImageJ metadata tags 50838/50839 with display ranges and LUTs, and OME-XML
// (OME Data Model and File Formats, "OME-TIFF": the Pixels, Channel, TiffData and UUID elements). Nothing
// here fails a read: invalid values count as missing and invalid metadata is ignored.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ij-core/calibration.hpp"
#include "ij-io/format/image_metadata.hpp"

namespace ij::io {

/// Where the planes of an OME-TIFF lie and what its channels look like.
struct OmeLayout {
  std::vector<std::uint64_t> planes;  ///< C·Z·T directory indices in canonical order (c fastest, then z, t)
  std::uint64_t channels = 1, slices = 1, frames = 1;
  std::optional<ij::core::Calibration> calibration;
  struct Colour {
    bool present = false;
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Colour&, const Colour&) = default;
  };
  std::vector<Colour> colours;  ///< one per Channel element, in document order
};

/// The value of the first line of `description` that starts with `key` and "=", trimmed of Unicode white
/// space; nothing when no line has the key. Lines end at line feeds; a carriage return before one is dropped.
[[nodiscard]] std::optional<std::string_view> imagej_key_value(std::string_view description,
                                                               std::string_view key);

/// The first line of that key as an unsigned integer: an optional "+" then decimal digits, no overflow.
/// Nothing when the key is missing or its first line is not such a number.
[[nodiscard]] std::optional<std::uint64_t> imagej_key_unsigned(std::string_view description,
                                                               std::string_view key);

/// Parses a hyperstack description (the caller checked that it begins with "ImageJ="): dims, mode, the
/// calibration (with the first directory's XResolution and YResolution, pixels per unit; a missing
/// YResolution takes the XResolution; none for an empty unit, "pixel" or "pixels") and the "min"/"max"
/// range. No LUTs.
[[nodiscard]] ImageJMetadata parse_imagej_description(std::string_view description,
                                                      std::optional<double> x_resolution,
                                                      std::optional<double> y_resolution);

/// The ranges and LUTs of the metadata tags (byte counts of tag 50838, bytes of tag 50839, numbers in the
/// file's byte order), or nothing when they are malformed in any way.
struct ImageJTagContents {
  std::vector<DisplayRange> ranges;
  std::vector<ij::core::Lut> luts;
};
[[nodiscard]] std::optional<ImageJTagContents> parse_imagej_metadata(
    std::span<const std::uint64_t> byte_counts, std::span<const std::uint8_t> bytes, bool little_endian);

/// The calibration that TIFF tags alone give, for files without a hyperstack description: ResolutionUnit 3
/// (centimetre) and a positive XResolution give µm at 10000 / resolution; anything else none.
[[nodiscard]] std::optional<ij::core::Calibration> resolution_unit_calibration(
    std::optional<double> resolution_unit, std::optional<double> x_resolution,
    std::optional<double> y_resolution);

/// Parses OME-XML from an ImageDescription. `file_name` is the file's own name when known (valid UTF-8): a
/// TiffData whose UUID names another file makes the whole layout absent. Every problem gives nothing. No
/// DTD or entity processing; texts above `max_ome_xml_bytes` (limits.hpp) are not parsed.
[[nodiscard]] std::optional<OmeLayout> parse_ome_xml(std::string_view description,
                                                     std::optional<std::string_view> file_name);

/// The power of ten of a metre for an OME length unit ("m" 0, "cm" −2, "mm" −3, "um"/"µm"/"μm"/"micron"
/// −6, "nm" −9, "Å" −10, "pm" −12); nothing for other units.
[[nodiscard]] std::optional<int> ome_length_exponent(std::string_view unit);

/// The position p of plane (c, z, t) in an OME dimension order ("XYCZT", ...); precondition: a valid order.
[[nodiscard]] std::uint64_t ome_plane_position(std::string_view order, std::uint64_t c, std::uint64_t z,
                                               std::uint64_t t, std::uint64_t channels, std::uint64_t slices,
                                               std::uint64_t frames);

/// The ramp from black to (r, g, b): entry k = (k·r div 255, k·g div 255, k·b div 255), named after a
/// built-in table with the same entries, else "Custom".
[[nodiscard]] ij::core::Lut channel_color_lut(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace ij::io
