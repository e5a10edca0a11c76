#pragma once
// The walk behind `open_zarr_collection`: the search for stores in a folder and the walk of one store's
// hierarchy of Zarr nodes (Zarr v2 `.zgroup`/`.zarray`/`.zattrs`, Zarr v3 `zarr.json`), recognising plain
// arrays, OME-NGFF images, plates (plate → wells → fields), bioformats2raw layouts (layout 3) and the
// channel groups listed in a "channels" attribute, and skipping label images. Every step is bounded (see
// the Zarr collection limits in ij-io/limits.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/io_error.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/zarr/ngff/image_description.hpp"

namespace ij::io {

/// The state of the walk of one store; private to the walking thread.
struct ZarrScanContext {
  std::filesystem::path root;  ///< the store folder as found (not canonical)
  std::uint64_t entries_left = max_zarr_scan_entries;
  std::uint64_t metadata_bytes_left = max_zarr_scan_metadata_bytes;
  std::set<std::filesystem::path> visited;                ///< canonical paths of the nodes walked
  std::set<std::filesystem::path> labels;                 ///< label groups, as reached
  std::map<std::filesystem::path, MetadataStamp> stamps;  ///< every metadata file read or looked for
  /// The keys of `stamps` by their folder (lexically normal), so that an image finds the stamps of its own
  /// folder and its ancestors' without a pass over every stamp of the store.
  std::map<std::filesystem::path, std::vector<std::filesystem::path>> stamp_files_by_folder;
  std::vector<FoundImage> images;
};

enum class ZarrNodeKind { Group, Array, Unmarked };

struct ZarrNodeMetadata {
  ZarrNodeKind kind = ZarrNodeKind::Unmarked;
  /// The node's attributes (never null): a part of the parsed document, which it keeps alive.
  std::shared_ptr<const nlohmann::json> attributes = zarr::ArrayMetadata::empty_attributes();
  /// An array node's metadata document as read (`zarr.json` or `.zarray`), handed on to the array's open
  /// so the file is parsed once.
  std::shared_ptr<const MetadataDocument> array_document;
};

/// Adds to `stores` the Zarr stores in `folder` and up to `depth` folder levels below it, taking one unit
/// of `entries_left` per directory entry read. A store is never searched for further stores; folders
/// named "labels" are skipped. The order is the system's; the caller sorts.
[[nodiscard]] std::expected<void, IoError> find_zarr_stores(const std::filesystem::path& folder, int depth,
                                                            std::uint64_t& entries_left,
                                                            std::vector<std::filesystem::path>& stores);

/// Walks the node `node` at nesting `depth` (0 for the store) with the `name` given by the metadata that
/// referenced it; appends the images found to `context.images`.
[[nodiscard]] std::expected<void, IoError> scan_zarr_collection(ZarrScanContext& context,
                                                                const std::filesystem::path& node, int depth,
                                                                const std::optional<std::string>& name);

/// The kind and attributes of the node in `dir` (v3 `zarr.json`, else v2 `.zarray` or `.zgroup` with
/// `.zattrs`); records the stamps of the files read and of those looked for and absent.
[[nodiscard]] std::expected<ZarrNodeMetadata, IoError> read_zarr_node_metadata(
    ZarrScanContext& context, const std::filesystem::path& dir);

/// Follows the relative `reference` found in the metadata of `node` (at `depth`) and walks what it names.
[[nodiscard]] std::expected<void, IoError> resolve_zarr_reference(ZarrScanContext& context,
                                                                  const std::filesystem::path& node,
                                                                  std::string_view reference, int depth,
                                                                  const std::optional<std::string>& name);

/// The child folders of `dir` (links not followed, "labels" left out), in natural order.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, IoError> list_child_directories(
    ZarrScanContext& context, const std::filesystem::path& dir);

/// Records the stamp of the metadata file `file`, read or looked for.
void record_metadata_stamp(ZarrScanContext& context, const std::filesystem::path& file, MetadataStamp stamp);

/// Reads one metadata file within the store's metadata budget and records its stamp.
[[nodiscard]] std::expected<nlohmann::json, IoError> read_metadata_json(ZarrScanContext& context,
                                                                        const std::filesystem::path& file);

}  // namespace ij::io
