#pragma once
// The TIFF writer: a whole document as one uncompressed, little-endian classic TIFF file (TIFF 6.0, sections
// 2 "TIFF Structure" and 8 "Baseline Field Reference") with the ImageJ hyperstack description in
// ImageDescription, the calibration in the resolution tags, and per-channel display ranges and LUTs in the
// ImageJ metadata tags 50838/50839. One strip per plane; planes follow each other with no gaps after
// directory 0, and the later directories follow the pixel data. A file that would not fit in 4 GiB with
// all its directories gets directory 0 only (its description still says "images=" N). Directory sizes are
// computed before anything is written, so the file is produced in one sequential pass.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/calibration.hpp"
#include "ij-io/format/export.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/tiff/field_type.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {

/// One directory entry being built: the value bytes are little-endian, exactly count × the type's size.
struct TiffWriterEntry {
  std::uint16_t tag = 0;
  TiffFieldType type = TiffFieldType::Byte;
  std::uint32_t count = 0;
  std::vector<std::uint8_t> value;
  friend bool operator==(const TiffWriterEntry&, const TiffWriterEntry&) = default;
};

/// The ImageJ metadata tags: the byte counts (tag 50838) and the bytes (tag 50839); both empty when there
/// is nothing to store.
struct ImageJMetadataBytes {
  std::vector<std::uint32_t> byte_counts;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const ImageJMetadataBytes&, const ImageJMetadataBytes&) = default;
};

/// What one directory needs.
struct TiffPageSpec {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits_per_sample = 8;
  std::uint16_t samples_per_pixel = 1;
  std::string description;
  std::uint32_t strip_byte_count = 0;
  std::optional<ij::core::Calibration> calibration;
  std::uint16_t sample_format = 1;
  ImageJMetadataBytes imagej;
  /// The ColorMap tag's values as little-endian bytes (3 × 2^bits shorts), or empty.
  std::vector<std::uint8_t> color_map;
  /// Palette-colour pages (8-bit with a colour map): the map is in every directory. Otherwise a colour map
  /// goes with the first directory only, on min-is-black pages.
  bool palette = false;
};

/// The hyperstack description, line by line: "ImageJ=1.54f", then "images=", "channels=", "slices=",
/// "frames=", "hyperstack=true", "mode=", "unit=", "spacing=", "loop=false", "min=" and "max=" as far as
/// they apply, each ended by a line feed (without the terminating zero byte). Numbers are written in the
/// shortest decimal form that reads back to the same value, without exponent. The unit "µm" is written
/// "micron"; other units lose their non-ASCII and control characters, so no unit can add lines.
[[nodiscard]] std::string build_tiff_description(const ExportMetadata& metadata, ij::core::PixelType type);

/// The ImageJ metadata tags: a "rang" block when C ≥ 2 and there are exactly C ranges, one "luts" block per
/// channel when there are exactly C LUTs and C ≥ 2 or some LUT is not "Grays"; else both empty.
[[nodiscard]] ImageJMetadataBytes build_imagej_metadata(const ExportMetadata& metadata);

/// The colour map that makes other readers show a single-channel 8- or 16-bit image with its LUT: empty
/// unless there is exactly one LUT and it is not "Grays". Entry k of the 2^bits entries of each component is
/// the LUT colour k (8-bit) or k / 256 (16-bit), scaled by 257 to 16 bits.
[[nodiscard]] std::vector<std::uint8_t> build_tiff_color_map(const ExportMetadata& metadata,
                                                             ij::core::PixelType type);

/// Inserts a one-value entry at its place in the list sorted by tag (a binary search).
void insert_long_entry(std::vector<TiffWriterEntry>& entries, std::uint16_t tag, std::uint32_t value);
void insert_short_entry(std::vector<TiffWriterEntry>& entries, std::uint16_t tag, std::uint16_t value);
void insert_rational_entry(std::vector<TiffWriterEntry>& entries, std::uint16_t tag, std::uint32_t numerator,
                           std::uint32_t denominator);

/// The sorted entries of one directory whose strip starts at `strip_offset`; the first directory also
/// carries the description and, when present, the ImageJ metadata tags. A page with a colour map carries it
/// as the ColorMap tag (every directory of a palette page, else the first) with photometric palette (3) or
/// min-is-black (1).
[[nodiscard]] std::vector<TiffWriterEntry> build_tiff_ifd_entries(const TiffPageSpec& page,
                                                                  std::uint32_t strip_offset,
                                                                  bool first_directory);

/// The serialised size of a directory: 2 + 12·n + 4 plus its out-of-line values, each padded to even length.
[[nodiscard]] std::uint64_t tiff_ifd_size(const std::vector<TiffWriterEntry>& entries);

/// The directory bytes for file offset `own_offset`, followed by its value area. Precondition: the
/// directory ends below 2^32 (`own_offset` + `tiff_ifd_size`).
[[nodiscard]] std::vector<std::uint8_t> serialize_tiff_ifd(const std::vector<TiffWriterEntry>& entries,
                                                           std::uint32_t own_offset,
                                                           std::uint32_t next_directory_offset);

/// The XResolution or YResolution value for a pixel size: numerator and denominator of 1 / size.
struct TiffRational {
  std::uint32_t numerator;
  std::uint32_t denominator;
  friend bool operator==(const TiffRational&, const TiffRational&) = default;
};
[[nodiscard]] TiffRational resolution_rational(double pixel_size) noexcept;

/// True when a file of `planes` planes of `plane_bytes` each, with a first directory of
/// `first_directory_bytes` and later ones of `later_directory_bytes`, gets all its directories: at least two
/// planes and a whole file below 4,294,967,295 bytes. Otherwise only directory 0 is written, followed by
/// every plane.
[[nodiscard]] bool tiff_writes_later_directories(std::uint64_t planes, std::uint64_t plane_bytes,
                                                 std::uint64_t first_directory_bytes,
                                                 std::uint64_t later_directory_bytes) noexcept;

/// Saves every plane of `document` to `destination` by the export protocol of file/publication.hpp. Errors:
/// those of the protocol; `DimensionMismatch` for a width or height of 2^32 or more; a plane's load error as
/// `Stack`; `Io` for write, flush and rename failures. The destination is untouched on failure. Any thread;
/// planes are loaded one at a time.
[[nodiscard]] std::expected<void, IoError> write_tiff_hyperstack(const std::filesystem::path& destination,
                                                                 const ij::core::ImageDocument& document);

}  // namespace ij::io
