#pragma once
// The layout of a "sharding_indexed" shard (Zarr v3 sharding codec, "Binary shard format"): how many inner
// chunks it holds per dimension, the index codec chain and its fixed encoded size, where the index sits, and
// the decoded index with the byte range of each inner chunk. Shared by the sharding codec, which decodes
// whole shards, and by readers that fetch single inner chunks with ranged reads.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <vector>

#include "ij-io/zarr/codecs/codec.hpp"

namespace ij::io::zarr {

enum class IndexLocation : std::uint8_t { Start, End };

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

/// A decoded shard index. Entries are (offset, byte count) per inner chunk, in C order of the inner-chunk
/// positions; inner chunks must lie in [data_start, data_end) of the shard.
class ShardIndex {
 public:
  ShardIndex(std::vector<std::uint64_t> entries, std::uint64_t data_start, std::uint64_t data_end)
      : entries_(std::move(entries)), data_start_(data_start), data_end_(data_end) {}

  [[nodiscard]] std::span<const std::uint64_t> entries() const noexcept { return entries_; }
  [[nodiscard]] std::uint64_t data_start() const noexcept { return data_start_; }
  [[nodiscard]] std::uint64_t data_end() const noexcept { return data_end_; }
  /// Bytes held in memory, for cache weights: 8 per entry.
  [[nodiscard]] std::uint64_t weight() const noexcept { return entries_.size() * 8; }

  /// The stored bytes of inner chunk `position` (C-order number within the shard), none when it is not
  /// stored. `Corrupt` for a range that overflows, is empty, exceeds 512 MiB or leaves the data range.
  [[nodiscard]] Result<std::optional<ByteRange>> chunk_range(std::uint64_t position) const;

 private:
  std::vector<std::uint64_t> entries_;
  std::uint64_t data_start_;
  std::uint64_t data_end_;
};

/// The entries of an encoded shard index decoded by `index_codecs` straight into one flat array (the index
/// is a chunk of unsigned 64-bit little-endian values): no per-entry work beyond the byte order of a
/// big-endian host. The chain's errors, with context "shard index".
[[nodiscard]] Result<std::vector<std::uint64_t>> decode_index_entries(const CodecChain& index_codecs,
                                                                      std::span<const std::uint8_t> bytes);

class ShardLayout {
 public:
  /// From a "sharding_indexed" configuration for shards of representation `shard`: "chunk_shape" must
  /// divide the shard shape, "index_codecs" must give a fixed size of at most 256 MiB, "index_location" is
  /// "start" or "end" (the default). At most one million inner chunks per shard. Inner "codecs" are not
  /// built here.
  [[nodiscard]] static Result<ShardLayout> create(const nlohmann::json& configuration,
                                                  const ChunkRepresentation& shard,
                                                  const CodecRegistry& registry);

  [[nodiscard]] std::span<const std::uint64_t> chunks_per_shard() const noexcept { return chunks_per_shard_; }
  [[nodiscard]] const std::vector<std::uint64_t>& inner_chunk_shape() const noexcept {
    return inner_chunk_shape_;
  }
  [[nodiscard]] std::uint64_t chunk_count() const noexcept { return chunk_count_; }
  /// `chunks_per_shard` followed by 2: the shape the index decodes to, as unsigned 64-bit integers.
  [[nodiscard]] std::span<const std::uint64_t> index_shape() const noexcept { return index_shape_; }
  [[nodiscard]] const CodecChain& index_codecs() const noexcept { return *index_codecs_; }
  /// The encoded byte size of one index.
  [[nodiscard]] std::uint64_t index_size() const noexcept { return index_size_; }
  [[nodiscard]] IndexLocation index_location() const noexcept { return index_location_; }
  /// The C-order number within its shard of the inner chunk at grid `indices` (inner-chunk grid).
  [[nodiscard]] std::uint64_t position_in_shard(std::span<const std::uint64_t> indices) const noexcept;

  /// The index of a shard of `shard_size` bytes, from its `index_size()` encoded index bytes.
  [[nodiscard]] Result<ShardIndex> decode_index(std::span<const std::uint8_t> index_bytes,
                                                std::uint64_t shard_size) const;
  /// The index of a whole shard held in memory.
  [[nodiscard]] Result<ShardIndex> read_index(std::span<const std::uint8_t> shard) const;

 private:
  ShardLayout() = default;

  std::vector<std::uint64_t> chunks_per_shard_;
  std::vector<std::uint64_t> inner_chunk_shape_;
  std::uint64_t chunk_count_ = 0;
  std::vector<std::uint64_t> index_shape_;
  std::shared_ptr<const CodecChain> index_codecs_;
  std::uint64_t index_size_ = 0;
  IndexLocation index_location_ = IndexLocation::End;
};

}  // namespace ij::io::zarr
