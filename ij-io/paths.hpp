#pragma once
// Tests on paths that every opener and writer applies.

#include <filesystem>
#include <string>

namespace ij::io {

/// The text after the last "." of the last path component, ASCII letters lower-cased: "Scan.TIF" gives
/// "tif", "a.nii.gz" gives "gz". Empty when there is no dot, when the only dot starts the name (".zattrs"),
/// and when the last component is missing, a root or "..", or not valid UTF-8. Never fails.
[[nodiscard]] std::string lowercase_extension(const std::filesystem::path& path);

/// The last path component with invalid UTF-8 replaced and ASCII letters lower-cased ("Brain.NII.GZ" gives
/// "brain.nii.gz"); empty when the path has no last component. Never fails.
[[nodiscard]] std::string lowercase_file_name(const std::filesystem::path& path);

}  // namespace ij::io
