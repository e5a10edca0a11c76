/*
 * Sorts a path by its name and at most one look at the disk per question, where the first match
 * wins: a Zarr store, then the ".raw" name, then a folder, else a file.
 */
#include "ij-io/format/classify.hpp"

#include <system_error>

#include "ij-io/paths.hpp"

namespace ij::io {

ClassifiedPath classify_path(const std::filesystem::path& path) {
  ClassifiedPath classified{.path = path, .target = path, .extension = lowercase_extension(path)};
  if (auto store = designated_zarr_store(path)) {
    classified.kind = PathKind::ZarrStore;
    classified.target = std::move(*store);
    return classified;
  }
  std::error_code ec;
  // A folder named "x.raw" is not caught here but becomes a payload; one that cannot be examined
  // falls through to `File`.
  if (classified.extension != "raw" && std::filesystem::is_directory(path, ec) && !ec) {
    classified.kind = PathKind::Folder;
    return classified;
  }
  classified.kind = classified.extension == "raw" ? PathKind::RawPayload : PathKind::File;
  // The extensions that already name DICOM need no look at the bytes.
  if (classified.extension != "dcm" && classified.extension != "dicom")
    classified.dicom_magic = has_dicom_magic(path);
  return classified;
}

}  // namespace ij::io
