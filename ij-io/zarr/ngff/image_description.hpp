#pragma once
// One OME-NGFF image (OME-NGFF 0.4/0.5, "multiscales" and "omero"), or one plain Zarr array, described
// before anything is shown: every resolution level is opened as a `ZarrArray` and tested against the levels
// before it (same axes and type, channel and time kept, spatial sizes shrinking, spacing growing, the same
// physical extent), and the channels get their display settings and names.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ij-core/channel_display.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/zarr/array_metadata.hpp"

namespace ij::io {

/// One image recognised by the collection scan, the input of its description.
struct FoundImage {
  std::filesystem::path path;  ///< the node as the scan reached it (not canonical)
  /// Stamps of the metadata files read or looked for in the image's folder and every folder above it
  /// within the store.
  std::vector<MetadataStamp> metadata_stamps;
  std::optional<std::string> label;  ///< the image's place in the store; none for the store root
  std::optional<std::string> name;   ///< the image's own name
  /// The node's attributes (never null), shared with the document the scan parsed.
  std::shared_ptr<const nlohmann::json> attributes = zarr::ArrayMetadata::empty_attributes();
  /// The image's own metadata document when the image is an array node, as the scan parsed it.
  std::shared_ptr<const MetadataDocument> array_document;
};

/// One described image: its levels, highest resolution first (1 to 64), tested against each other, and
/// one display per channel of the first level.
struct ZarrImageRef {
  std::filesystem::path path;
  std::vector<ZarrArray> levels;
  std::vector<ij::core::ChannelDisplay> channel_displays;
  std::vector<MetadataStamp> metadata_stamps;
  std::optional<std::string> label;
  std::optional<std::vector<std::string>> channel_names;  ///< from "omero", when any channel has a label
  std::optional<std::string> name;
  /// No "omero" metadata: the display ranges are measured from the coarsest level when the image opens.
  bool derive_display_ranges = false;
};

/// Opens and checks every level of `image` and reads its "omero" channels. Runs on the calling thread and
/// reads metadata files only. Errors: context "Zarr" with the texts of each rule (a level's own errors
/// wrapped as "NGFF resolution {path}: {error}"), "Invalid or overflowing volume dimensions" (plain) and
/// the system's `Io` errors.
[[nodiscard]] std::expected<ZarrImageRef, IoError> describe_zarr_image(const FoundImage& image);

/// The label of channel `c`: its "omero" name, else "RGB" for an RGB first level, else "C{c + 1}".
[[nodiscard]] std::string zarr_channel_label(const ZarrImageRef& image, std::size_t c);

}  // namespace ij::io
