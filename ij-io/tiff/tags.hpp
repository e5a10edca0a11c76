#pragma once
// The TIFF tag numbers the reader, the writer and the hyperstack metadata use (TIFF 6.0 appendix A, and
// the two private tags of the hyperstack metadata), with the magic numbers of that metadata: one list, so
// that the writer and the reader cannot disagree on a number.

#include <cstdint>

namespace ij::io {

inline constexpr std::uint16_t tag_new_subfile_type = 254;
inline constexpr std::uint16_t tag_image_width = 256;
inline constexpr std::uint16_t tag_image_length = 257;
inline constexpr std::uint16_t tag_bits_per_sample = 258;
inline constexpr std::uint16_t tag_compression = 259;
inline constexpr std::uint16_t tag_photometric = 262;
inline constexpr std::uint16_t tag_image_description = 270;
inline constexpr std::uint16_t tag_strip_offsets = 273;
inline constexpr std::uint16_t tag_samples_per_pixel = 277;
inline constexpr std::uint16_t tag_rows_per_strip = 278;
inline constexpr std::uint16_t tag_strip_byte_counts = 279;
inline constexpr std::uint16_t tag_x_resolution = 282;
inline constexpr std::uint16_t tag_y_resolution = 283;
inline constexpr std::uint16_t tag_planar_configuration = 284;
inline constexpr std::uint16_t tag_resolution_unit = 296;
inline constexpr std::uint16_t tag_predictor = 317;
inline constexpr std::uint16_t tag_color_map = 320;
inline constexpr std::uint16_t tag_sample_format = 339;
inline constexpr std::uint16_t tag_imagej_byte_counts = 50838;
inline constexpr std::uint16_t tag_imagej_metadata = 50839;

/// The first four bytes of the hyperstack metadata ("IJIJ") and the type of its display-range record.
inline constexpr std::uint32_t imagej_magic = 0x494A494A;
inline constexpr std::uint32_t imagej_ranges_type = 0x72616E67;  // "rang"

}  // namespace ij::io
