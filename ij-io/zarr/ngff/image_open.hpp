#pragma once
// The checks `open_zarr_image` makes before it builds anything: the channel selection against the
// collection, the plane-descriptor budget of every image with a picked channel, and the re-check of every
// metadata file the scan read, so that a choice made on old metadata is never applied to new data.

#include <cstdint>
#include <expected>
#include <vector>

#include "ij-io/io_error.hpp"
#include "ij-io/zarr/ngff/collection.hpp"

namespace ij::io {

/// Whether the metadata file of `stamp` is still as the scan found it: still absent when the stamp is
/// absent; otherwise a regular file (not a link, at most 8 MiB) of the same length and hash.
[[nodiscard]] bool zarr_metadata_unchanged(const MetadataStamp& stamp);

/// For every image of `collection`, the positions of its picked channels (ascending; empty for an image
/// with none), after the checks of the open in their order. Errors as `open_zarr_image` gives them.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint64_t>>, IoError> check_zarr_open_plan(
    const ZarrCollection& collection, const std::vector<bool>& selected);

}  // namespace ij::io
