#pragma once
// A Zarr array opened on a store: its metadata, its regular chunk grid, its codec chain, and the reads of
// one chunk (stored bytes, or decoded, with the fill value for a chunk that is not stored). Immutable after
// opening; every read may run on any thread at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-io/zarr/codecs/codec.hpp"
#include "ij-io/zarr/error.hpp"
#include "ij-io/zarr/metadata.hpp"
#include "ij-io/zarr/store.hpp"

namespace ij::io::zarr {

/// One decoded chunk: the full chunk extent, C order, elements little-endian. Shared, never changed. Its
/// bytes are not zero-filled when sized: the decode writes every one.
struct DecodedChunk {
  ByteBuffer bytes;
};
using SharedChunk = std::shared_ptr<const DecodedChunk>;

class Array {
 public:
  /// Opens the array whose keys lie at the root of `store`. Builds the codec chain for the chunk shape
  /// through `registry`; fails with its error (context "codecs").
  [[nodiscard]] static Result<std::shared_ptr<const Array>> open(
      ArrayMetadata metadata, std::shared_ptr<const Store> store,
      const CodecRegistry& registry = CodecRegistry::builtin());

  [[nodiscard]] const ArrayMetadata& metadata() const noexcept { return metadata_; }
  [[nodiscard]] std::span<const std::uint64_t> shape() const noexcept { return metadata_.shape; }
  [[nodiscard]] std::span<const std::uint64_t> chunk_shape() const noexcept { return metadata_.chunk_shape; }
  [[nodiscard]] DataType data_type() const noexcept { return metadata_.data_type; }
  [[nodiscard]] std::size_t rank() const noexcept { return metadata_.shape.size(); }
  [[nodiscard]] const CodecChain& codecs() const noexcept { return *codecs_; }
  [[nodiscard]] const std::shared_ptr<const Store>& store() const noexcept { return store_; }
  /// Chunks per dimension: ceil(shape / chunk shape).
  [[nodiscard]] std::span<const std::uint64_t> grid_shape() const noexcept { return grid_shape_; }
  /// Bytes of one decoded chunk.
  [[nodiscard]] std::uint64_t chunk_byte_count() const noexcept {
    return codecs_->decoded_representation().byte_count();
  }

  /// Checks `indices` against the grid: `InvalidArgument` for another dimension count or an index past it.
  [[nodiscard]] Result<void> check_chunk_indices(std::span<const std::uint64_t> indices) const;
  /// The store key of the chunk at `indices`.
  [[nodiscard]] std::string chunk_key(std::span<const std::uint64_t> indices) const;
  /// The element position of the chunk's first element.
  [[nodiscard]] std::vector<std::uint64_t> chunk_origin(std::span<const std::uint64_t> indices) const;
  /// How much of the chunk lies inside the array, per dimension.
  [[nodiscard]] std::vector<std::uint64_t> edge_extent(std::span<const std::uint64_t> indices) const;

  /// The stored bytes of the chunk at `indices`, or none when it is not stored.
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> read_stored_chunk(
      std::span<const std::uint64_t> indices) const;
  /// The stored bytes of the chunk at `indices` into `buffer`, resized to them (not cleared first); false,
  /// leaving `buffer` alone, when it is not stored.
  [[nodiscard]] Result<bool> read_stored_chunk_into(std::span<const std::uint64_t> indices,
                                                    ByteBuffer& buffer) const;
  /// Decodes stored bytes of one chunk; `Corrupt` when they do not decode to exactly one chunk.
  [[nodiscard]] Result<SharedChunk> decode_chunk_bytes(std::span<const std::uint8_t> stored) const;
  /// A chunk of the fill value.
  [[nodiscard]] SharedChunk fill_chunk() const;
  /// Reads and decodes the chunk at `indices`; a chunk that is not stored is the fill chunk. Errors carry the
  /// chunk's key in front ("chunk c/0/1: …").
  [[nodiscard]] Result<SharedChunk> decode_chunk(std::span<const std::uint64_t> indices) const;
  /// Reads and decodes the chunk at `indices` into `out` (exactly `chunk_byte_count()` bytes) and returns
  /// true; returns false, leaving `out` alone, for a chunk that is not stored. Errors as `decode_chunk`.
  [[nodiscard]] Result<bool> decode_chunk_into(std::span<const std::uint64_t> indices,
                                               std::span<std::uint8_t> out) const;

 private:
  Array() = default;

  ArrayMetadata metadata_;
  std::shared_ptr<const Store> store_;
  std::shared_ptr<const CodecChain> codecs_;
  std::vector<std::uint64_t> grid_shape_;
};

}  // namespace ij::io::zarr
