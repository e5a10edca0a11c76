#pragma once
// The import and export limits of the file layer, in one place.

#include <cstdint>

namespace ij::io {

inline constexpr std::uint64_t max_channels = 256;
inline constexpr std::uint64_t max_planes = 1'000'000;
/// One decoded XY plane, chunk or full-plane operation.
inline constexpr std::uint64_t max_plane_bytes = 256ull << 20;

}  // namespace ij::io

/// ROI-set archives: the whole file, the entries listed or declared by a ZIP64 end record, the size of
/// that record, the bytes read while the archive directory is located and read, and one entry's data.
inline constexpr std::uint64_t max_roi_set_file_bytes = 128ull << 20;
inline constexpr std::uint64_t max_roi_set_entries = 100'000;
inline constexpr std::uint64_t max_roi_set_zip64_record_bytes = 32ull << 20;
inline constexpr std::uint64_t max_roi_set_directory_read_bytes = 32ull << 20;
inline constexpr std::uint64_t max_roi_entry_bytes = 16ull << 20;
