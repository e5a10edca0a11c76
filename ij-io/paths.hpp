#pragma once
// Tests on paths that every opener and writer applies.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ij::io {

/// The text after the last "." of the last path component, ASCII letters lower-cased: "Scan.TIF" gives
/// "tif", "a.nii.gz" gives "gz". Empty when there is no dot, when the only dot starts the name (".zattrs"),
/// and when the last component is missing, a root or "..", or not valid UTF-8. Never fails.
[[nodiscard]] std::string lowercase_extension(const std::filesystem::path& path);

}  // namespace ij::io


namespace ij::io {

/// The folder holding `path` when `path` is a regular file (links followed) named "zarr.json", ".zarray",
/// ".zgroup", ".zattrs" or ".zmetadata" ("." when it has no parent); none otherwise or when it cannot be
/// examined.
[[nodiscard]] std::optional<std::filesystem::path> zarr_metadata_file_name(const std::filesystem::path& path);

/// Whether `path` is a folder (links followed) holding a regular file "zarr.json", ".zarray" or ".zgroup".
/// Failures give false.
[[nodiscard]] bool is_zarr_store_dir(const std::filesystem::path& path);

/// Sorts `paths` in natural order, stably: each whole path as text (invalid UTF-8 replaced) is cut into
/// runs of ASCII digits, compared as numbers (up to 128 bits; longer runs as text), and runs of other
/// characters, compared bytewise with A–Z folded to a–z; a number sorts before a text, and a key that runs
/// out first sorts first. "img2" comes before "img10"; "IMG1" and "img1" keep their order.
void sort_natural(std::vector<std::filesystem::path>& paths);

}  // namespace ij::io
