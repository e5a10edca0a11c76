#pragma once
// Opening a Zarr dataset: a chosen path (a metadata file, a store folder, or a folder holding stores) is
// scanned into a `ZarrCollection` of images, each with its resolution levels and one channel row per
// channel; the rows the user picks are then opened as documents whose planes are read lazily, one
// `Hyperstack` per resolution level.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/zarr/ngff/image_description.hpp"

namespace ij::io {

/// One row of the channel chooser.
struct ZarrChannelRow {
  std::string image_label;    ///< empty when the collection holds one image
  std::string channel_label;  ///< the image's channel name, else "RGB" or "C{n}"
  friend bool operator==(const ZarrChannelRow&, const ZarrChannelRow&) = default;
};

/// What a scan found: the rows of the first image in channel order, then those of the next, and so on.
struct ZarrCollection {
  std::vector<ZarrChannelRow> channel_rows;
  std::vector<ZarrImageRef> images;  ///< at most 256, in store order and within a store in scan order
};

/// Scans `path` for Zarr stores (the path itself, the folder of a metadata file, or stores down to three
/// folder levels below it) and describes every image in them. None when the path is not a Zarr dataset
/// (missing, a plain file, a folder without stores): the caller opens it by the ordinary rules. Runs on
/// the file-open worker; reads metadata files only. Errors: `IoError` with context "Zarr" and a sentence
/// saying what to choose instead, or the system's `Io` errors; there is never a partial collection.
[[nodiscard]] std::expected<std::optional<ZarrCollection>, IoError> open_zarr_collection(
    const std::filesystem::path& path);

/// Opens the images of `collection` that have at least one of the `selected` rows (one flag per channel
/// row) as documents, in image order: every resolution level becomes a lazy `Hyperstack`, the first is the
/// document's stack and, with two or more levels, all travel as its pyramid. Metadata files that changed
/// since the scan stop the open. Reads no samples except, for images without "omero" metadata, one
/// 256 × 256 region per channel of the coarsest level for the display ranges. Runs on the file-open
/// worker. Errors: `IoError` with context "Zarr" (the selection, the plane-descriptor budget, changed
/// metadata; level and stack errors as "{image path}: {error}"), or plain "Invalid or overflowing volume
/// dimensions".
[[nodiscard]] std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_image(
    ZarrCollection collection, const std::vector<bool>& selected);

/// Every image of the Zarr dataset at `path` (`open_zarr_collection`, then `open_zarr_image` of every row).
/// Errors: those two's, and `Context` "Zarr" "Path contains no Zarr stores" when it holds none.
[[nodiscard]] std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_path(
    const std::filesystem::path& path);

}  // namespace ij::io
