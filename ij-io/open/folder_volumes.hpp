#pragma once
// The volumes a folder holds: the DICOM files found down to three levels of subfolders (never inside Zarr
// stores, never through symbolic links), opened as one document per series, then its NIfTI volumes (a
// header/image pair once) and MetaImage files in the folder's natural order. Folder openers call this
// before they treat a folder as an image sequence.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/limits.hpp"

namespace ij::io {

/// Appends the DICOM files under `folder` to `list`: regular files named .dcm/.dicom or carrying the DICOM
/// magic, in the file system's order, descending into subfolders while `depth` > 0. Zarr store folders are
/// not searched; symbolic links are skipped. `Io` when a folder or entry cannot be read; `Context` "DICOM"
/// "DICOM folder exceeds the 100,000-file import limit" past that many files (`max_files`, which only
/// tests lower). Calling thread.
[[nodiscard]] std::expected<void, IoError> collect_dicom_files(
    const std::filesystem::path& folder, int depth, std::vector<std::filesystem::path>& list,
    std::uint64_t max_files = max_dicom_folder_files);

/// The volumes of a folder, and the DICOM series among them that could not be built ("{file}: {error}").
struct FolderVolumes {
  std::vector<ij::core::ImageDocument> documents;
  std::vector<std::string> failures;
};

/// The folder's volumes: the DICOM series below it (files sorted in path order; a series that cannot be
/// built beside others that can is listed among the failures, `import_sound_dicom_series`), then for each
/// of `files` (the folder's listing in natural order) its NIfTI volume (a pair opens once, by whichever
/// file comes first) or MetaImage volume. Nothing when there is none. Any other reader's error ends it,
/// unchanged.
[[nodiscard]] std::expected<std::optional<FolderVolumes>, IoError> open_folder_volumes(
    const std::filesystem::path& folder, std::span<const std::filesystem::path> files);

/// The volumes alone, for a caller that cannot report failures: the first failure fails the whole open.
[[nodiscard]] std::expected<std::optional<std::vector<ij::core::ImageDocument>>, IoError>
folder_volumes_or_error(std::optional<FolderVolumes> volumes);

}  // namespace ij::io
