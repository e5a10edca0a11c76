#pragma once
// What a chosen path is, found once per open: the dispatch and the format rows read this one answer instead
// of examining the path again at each level. File-open worker, or a thread of the data-parallel pool.

#include <cstdint>
#include <filesystem>
#include <string>

namespace ij::io {

/// The kinds of path the open tells apart before any format is considered.
enum class PathKind : std::uint8_t {
  ZarrStore,   ///< a Zarr store folder, or a metadata file inside one (`designated_zarr_store`)
  RawPayload,  ///< a ".raw" file, opened through the MetaImage header that names it
  Folder,      ///< any other folder (links followed): its volumes, else its image sequence
  File,        ///< anything else, left to the format rows
};

/// One path, classified.
struct ClassifiedPath {
  std::filesystem::path path;  ///< as given
  PathKind kind = PathKind::File;
  std::filesystem::path target;  ///< what a reader opens: the store folder for `ZarrStore`, else `path`
  std::string extension;         ///< `lowercase_extension(path)`
  bool dicom_magic = false;      ///< "DICM" at offset 128; looked for in files and RAW payloads only
};

/// Classifies `path` in this order: a Zarr store it designates, a ".raw" payload, a folder, else a file.
/// Reads at most the DICOM signature of a file. Never fails: a path that cannot be examined is a `File`
/// without the signature.
[[nodiscard]] ClassifiedPath classify_path(const std::filesystem::path& path);

}  // namespace ij::io
