#pragma once
// The chunk layout check of Zarr arrays opened for display: every chunk decoded in one piece (a v2 chunk,
// a v3 chunk, or an inner chunk of a "sharding_indexed" shard) fits in 256 MiB, and a sharded array has at
// most one million inner chunks per shard and no codec outside the shard. It reads the metadata document
// itself (Zarr v2 "chunks"; Zarr v3 "chunk_grid" and "codecs"), before the array is opened.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "ij-io/io_error.hpp"

namespace ij::io {

/// Checks the chunk layout of a v2 or v3 metadata document for samples of `bytes_per_sample` bytes.
/// Errors (context "Zarr" unless plain): "Only regular Zarr chunk grids are supported", "Invalid Zarr chunk
/// shape", "Invalid or overflowing volume dimensions" (plain), "Decoded Zarr chunks exceed 256 MiB; rechunk
/// the dataset", "Missing shard shape", "Invalid shard rank", "Invalid shard shape", "Shard index exceeds
/// one million chunks", "Outer shard codec chains are not supported; use compression inside each shard".
[[nodiscard]] std::expected<void, IoError> read_chunk_grid(const nlohmann::json& document,
                                                           std::uint64_t bytes_per_sample);

/// One chunk shape: a list of non-negative integers whose product is not 0 and whose bytes are at most
/// 256 MiB (an empty list passes).
[[nodiscard]] std::expected<void, IoError> validate_chunk_shape(const nlohmann::json& shape,
                                                                std::uint64_t bytes_per_sample);

/// Inner chunks per shard along each dimension of two lists of equal length; "Invalid shard shape" when an
/// entry is not a positive integer or the shard entry is not a multiple of the inner one.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, IoError> shard_chunk_counts(
    const nlohmann::json& shard, const nlohmann::json& inner);

}  // namespace ij::io
