#pragma once
// Tests on paths that every opener and writer applies: the lower-cased extension, the NIfTI file-name
// forms, the DICOM signature (the four bytes "DICM" at offset 128, DICOM PS3.10 section 7.1) and Zarr store
// folders. The tests never fail: a path that cannot be examined makes them false, empty or nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ij::io {

/// The text after the last "." of the last path component, ASCII letters lower-cased: "Scan.TIF" gives
/// "tif", "a.nii.gz" gives "gz". Empty when there is no dot, when the only dot starts the name (".zattrs"),
/// and when the last component is missing, a root or "..", or not valid UTF-8. Never fails.
[[nodiscard]] std::string lowercase_extension(const std::filesystem::path& path);

/// The last path component with invalid UTF-8 replaced and ASCII letters lower-cased ("Brain.NII.GZ" gives
/// "brain.nii.gz"); empty when the path has no last component. Never fails.
[[nodiscard]] std::string lowercase_file_name(const std::filesystem::path& path);

/// True when the ASCII-lower-cased file name ends with ".nii", ".nii.gz", ".hdr", ".hdr.gz", ".img" or
/// ".img.gz". A name that is not valid UTF-8 is no NIfTI name.
[[nodiscard]] bool is_nifti_path(const std::filesystem::path& path);

/// True when the file opens and its bytes 128 to 131 are "DICM" (links followed; blocks on nothing: the
/// file is opened without waiting on FIFOs). Any error or a file shorter than 132 bytes gives false.
[[nodiscard]] bool has_dicom_magic(const std::filesystem::path& path);

/// True when the extension is "dcm" or "dicom", else `has_dicom_magic`.
[[nodiscard]] bool is_dicom_path(const std::filesystem::path& path);

/// True when the path is a folder (links followed) holding a regular file named "zarr.json", ".zarray" or
/// ".zgroup".
[[nodiscard]] bool is_zarr_store_dir(const std::filesystem::path& path);

/// The Zarr store a path designates: the parent folder ("." without one) of a regular file named
/// ".zarray", ".zgroup", ".zattrs", ".zmetadata" or "zarr.json", else the path itself, when that candidate
/// is a store folder (`is_zarr_store_dir`); otherwise nothing.
[[nodiscard]] std::optional<std::filesystem::path> designated_zarr_store(const std::filesystem::path& path);

/// The last path component as UTF-8 text with invalid bytes replaced by U+FFFD; empty when there is none.
[[nodiscard]] std::string display_file_name(const std::filesystem::path& path);

}  // namespace ij::io

namespace ij::io {

/// The folder holding `path` when `path` is a regular file (links followed) named "zarr.json", ".zarray",
/// ".zgroup", ".zattrs" or ".zmetadata" ("." when it has no parent); none otherwise or when it cannot be
/// examined.
[[nodiscard]] std::optional<std::filesystem::path> zarr_metadata_file_name(const std::filesystem::path& path);

/// Sorts `paths` in natural order, stably: each whole path as text (invalid UTF-8 replaced) is cut into
/// runs of ASCII digits, compared as numbers (up to 128 bits; longer runs as text), and runs of other
/// characters, compared bytewise with A–Z folded to a–z; a number sorts before a text, and a key that runs
/// out first sorts first. "img2" comes before "img10"; "IMG1" and "img1" keep their order.
void sort_natural(std::vector<std::filesystem::path>& paths);

}  // namespace ij::io
