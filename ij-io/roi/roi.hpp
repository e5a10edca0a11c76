#pragma once
// Regions of interest in the ImageJ ROI record format and ROI sets, which are ZIP archives holding one
// record per entry. A record is big-endian: a 64-byte header (signature "Iout", version, shape type,
// bounds, point count, options), the coordinate data, and from version 218 a second 64-byte header with the
// channel, slice and frame and the name in UTF-16BE; subpixel coordinates from version 222. Records are
// written as version 228; roi.cpp lists the field offsets. Records are decoded from and encoded to byte
// buffers; only the set functions touch files. Archives are untrusted input: they are preflighted for ZIP64
// footers, their directory is read within a byte budget, and entries are read under per-entry and aggregate
// limits.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ij-core/dims.hpp"
#include "ij-core/roi.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// One region as the ROI Manager keeps it.
struct RoiRecord {
  /// Zero-based channel, slice and frame of the plane the region belongs to, when it belongs to one.
  std::optional<core::PlanePosition> position;
  std::string name;  ///< UTF-8
  core::RoiShape shape;
  friend bool operator==(const RoiRecord&, const RoiRecord&) = default;
};

/// Decodes one whole record. `file_name` gives the name (without its trailing ".roi" suffixes) when the
/// record carries none. Errors: `Message` "not an ImageJ ROI: {reason}"; `Truncated` "ROI data" for point
/// data past the end; `UnsupportedPixelFormat` for polylines, curved paths and unknown type codes. Pure.
[[nodiscard]] std::expected<RoiRecord, IoError> read_roi(std::span<const std::byte> bytes,
                                                         std::string_view file_name);

/// Encodes one record (version 228, with a second header and the name). Points are stored as 16-bit
/// offsets, and also as absolute f32 values when a coordinate is not whole or the shape is wider or taller
/// than the offsets can span. Errors: `UnsupportedPixelFormat` "{label} {value} does not fit the ImageJ ROI
/// format" for bounds outside 16 bits or more than 65535 points. Pure.
[[nodiscard]] std::expected<std::vector<std::byte>, IoError> write_roi(const RoiRecord& record);

/// The budgets a ROI-set read consumes: uncompressed bytes of the entries read, the memory charge of the
/// records kept, and the number of records kept.
struct RoiSetLimits {
  std::uint64_t bytes = 0;
  std::uint64_t memory = 0;
  std::uint64_t count = 0;
};

/// The limits the ROI Manager's Open… command passes: 128 MiB, 256 MiB and 100,000 records.
[[nodiscard]] constexpr RoiSetLimits default_roi_set_limits() noexcept {
  return {128ull << 20, 256ull << 20, 100'000};
}

/// The records of an archive in archive order, and the number of entries skipped (".roi" entries declared
/// larger than 16 MiB or not decodable).
struct RoiSet {
  std::vector<RoiRecord> records;
  std::uint64_t skipped = 0;
};

/// Reads a ROI-set archive, consuming `limits`. Entries whose names do not end in ".roi" are passed over;
/// each record is named after its entry's base name when it carries no name. Errors: `Io` (open, reads),
/// `Context` "ROI set" (collection limits, also files over 128 MiB), `Context` "ROI" (ZIP64 footer, entry
/// data over 16 MiB), `Message` "zip: {}" (container failures, including the directory read budget).
/// Nothing is returned partially. Any thread.
[[nodiscard]] std::expected<RoiSet, IoError> read_roi_set(const std::filesystem::path& path,
                                                          RoiSetLimits& limits);

/// The archive entry names for `records`, in order: "{name}.roi", made unique with "{name}-{n}.roi"
/// (n = 2, 3, …). Path separators, "..", and NUL bytes are removed from the names first, so that no entry
/// can point outside the folder it is unpacked into.
[[nodiscard]] std::vector<std::string> roi_set_entry_names(std::span<const RoiRecord> records);

/// The bytes of a ROI-set archive: one Deflate (level 6) entry per record, named by `roi_set_entry_names`,
/// dated 1980-01-01 00:00 (the ZIP epoch) with the Unix mode 0644, without folder entries,
/// holding `write_roi` of the record. Built in memory; an archive larger than the 128 MiB the reader
/// accepts fails with the collection-limit error. Errors: those of `write_roi`, `Message` "zip: {}".
[[nodiscard]] std::expected<std::vector<std::byte>, IoError> write_roi_set_archive(
    std::span<const RoiRecord> records);

/// Saves regions for the ROI Manager's Save… command. A destination whose lower-cased extension is "roi"
/// gets one record, `write_roi` of the first region (an empty list fails with `Message` "no ROI to save");
/// any other destination gets the archive of `write_roi_set_archive`. The bytes are built in memory and
/// published by the export protocol (temporary file beside the destination, flush, rename), so a failed save
/// leaves an existing file untouched. Errors: those of the encoders and of `write_bytes_atomically`.
/// Any thread.
[[nodiscard]] std::expected<void, IoError> save_roi_set(const std::filesystem::path& destination,
                                                        std::span<const RoiRecord> records);

/// What the save panel offers for a list of regions.
struct RoiSavePanel {
  std::string file_name;                ///< "{name}.roi" for one region, "RoiSet.zip" otherwise
  std::vector<std::string> extensions;  ///< "roi" and "zip" for one region, "zip" otherwise
  std::string filter_label;             ///< "ImageJ ROIs"
};
[[nodiscard]] RoiSavePanel roi_save_panel(std::span<const RoiRecord> records);

}  // namespace ij::io
