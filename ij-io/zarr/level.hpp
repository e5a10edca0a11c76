#pragma once
// One resolution level of a Zarr image opened for reading: its geometry, the picked channels, the array
// object through which subsets are retrieved, and who decodes its chunks — the array layer itself, or the
// program, for levels stored with the own chunk codec or with sharding (whose inner chunks are read one by
// one with ranged reads through a small cache of decoded shard indexes). An opened level is registered
// among the open Zarr stores, so that no export writes into a store an open document reads.
//
// Lifecycle: `open_zarr_level` on the file-open thread; afterwards the level is shared read-only by its
// plane sources and its stack's slice source and may be read from any thread. Dropping the last holder
// purges its chunks from the chunk cache and ends its store registration.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ij-io/io_error.hpp"
#include "ij-io/volume_data.hpp"
#include "ij-io/zarr/array.hpp"
#include "ij-io/zarr/shard_index.hpp"
#include "ij-io/zarr/subset.hpp"

namespace ij::io {

struct ZarrArray;
class ZarrChunkCache;

/// What a sharded level keeps of one shard: its decoded index, the version of the shard file it was read
/// from, and, for the most recently read shards, the file held open for the inner chunks' reads.
struct CachedShard {
  /// Null when the shard is not cached.
  std::shared_ptr<const zarr::ShardIndex> index;
  /// The shard held open; null when it was closed to stay within `max_zarr_open_shards`.
  std::shared_ptr<const zarr::OpenedKey> file;
  zarr::KeyVersion version;
};

/// Decoded shard indexes of one sharded level, least recently used first out; at most 1,024 indexes and
/// at most `weight_limit` bytes of index entries (8 per entry), except that an index heavier than the whole
/// limit is kept alone (the last one read), so a read through one huge index decodes it once. Only the
/// 8 most recently inserted shards keep their file open. Its mutex is held only for lookups and inserts,
/// never while a shard is read. Any thread.
class ShardIndexCache {
 public:
  explicit ShardIndexCache(std::uint64_t weight_limit) : weight_limit_(weight_limit) {}
  /// The shard at `coordinates`, marked most recently used; a null index on a miss.
  [[nodiscard]] CachedShard find(const std::vector<std::uint64_t>& coordinates);
  /// Keeps `shard` (replacing one under the same key); one heavier than the limit replaces every index.
  /// Closes the files of all but the most recently inserted open shards.
  void insert(const std::vector<std::uint64_t>& coordinates, CachedShard shard);
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::uint64_t weight() const;
  /// How many shards the cache holds open.
  [[nodiscard]] std::size_t open_files() const;

 private:
  struct Entry {
    std::vector<std::uint64_t> key;
    CachedShard shard;
  };
  mutable std::mutex mutex_;  // guards everything below; a leaf lock
  std::list<Entry> order_;    // most recently used first
  std::map<std::vector<std::uint64_t>, std::list<Entry>::iterator> entries_;
  std::list<std::vector<std::uint64_t>> open_order_;  // keys of the open shards, most recently inserted first
  std::uint64_t weight_ = 0;
  std::uint64_t weight_limit_;
};

/// Where the inner chunks of a sharded level lie in its stored shards.
struct ShardReader {
  /// Inner chunks per shard along each dimension, followed by 2.
  std::vector<std::uint64_t> index_shape;
  /// The codec chain of one shard index (a chunk of `index_shape` unsigned 64-bit values).
  std::shared_ptr<const zarr::CodecChain> index_codecs;
  /// The encoded byte size of one index; fixed, at most 256 MiB.
  std::uint64_t index_size = 0;
  zarr::IndexLocation index_location = zarr::IndexLocation::End;
  /// The level's store, in which shards are sized and read.
  std::shared_ptr<const zarr::Store> store;
  /// Limited to 1,024 indexes and a quarter of the level's budget in weight.
  std::shared_ptr<ShardIndexCache> index_cache;
};

/// How the chunks of a level are produced.
struct ZarrChunkSource {
  /// The array layer reads and decodes chunks of the level's array itself.
  struct Library {};
  /// The program decodes chunks: own-codec or sharded levels.
  struct Program {
    std::optional<ShardReader> shard_reader;
    /// The "codecs" member after the sharding rewrite: what decodes one stored (inner) chunk.
    nlohmann::json codec_list;
    /// Opened from the rewritten metadata: its grid is the stored chunk or the inner chunk of a shard.
    std::shared_ptr<const zarr::Array> decode_array;
    /// The level's own array: its key encoding names the stored chunks or shards.
    std::shared_ptr<const zarr::Array> read_array;
  };
  std::variant<Library, Program> kind;
};

/// One resolution level opened for reading. Immutable after `open_zarr_level`; shared between threads.
/// Its pixels are read through `read_zarr_region` (module region), which also gives its stack the
/// sections (`ZarrSliceSource`).
class ZarrLevelSource final {
 public:
  ZarrLevelSource(const ZarrLevelSource&) = delete;
  ZarrLevelSource& operator=(const ZarrLevelSource&) = delete;
  /// Purges this level's chunks from the chunk cache.
  ~ZarrLevelSource();

  ZarrChunkSource chunk_source;
  /// The array through which subsets are retrieved (the decode array of a `Program` source).
  std::shared_ptr<const zarr::Array> array;
  std::vector<std::string> axis_names;
  std::vector<std::uint64_t> shape;
  /// The picked channels as indexes on the "c" axis, ascending.
  std::vector<std::uint64_t> channel_coordinates;
  /// Keeps this level's entry in the list of open Zarr stores alive: the canonical level directory.
  std::shared_ptr<const std::filesystem::path> store_registration;
  std::size_t x_axis = 0;
  std::size_t y_axis = 0;
  bool rgb = false;
  VolumeSampleType sample_type = VolumeSampleType::U8;
  /// The process-wide chunk cache and this level's key in it (never reused within a run).
  std::shared_ptr<ZarrChunkCache> cache;
  std::uint64_t cache_id = 0;

 private:
  friend std::expected<std::shared_ptr<const ZarrLevelSource>, IoError> open_zarr_level(
      const ZarrArray& level, std::span<const std::uint64_t> picked);
  ZarrLevelSource() = default;
};

using SharedZarrLevel = std::shared_ptr<const ZarrLevelSource>;

/// Opens `level` for reading with `picked` (0-based positions of the picked channels on its "c" axis,
/// ascending). Reads no chunk. Builds the `Program` source (and the sharding rewrite with its
/// `ShardReader`) when the level has `codec_metadata`, takes a cache id, and registers the level's
/// canonical directory among the open Zarr stores. Errors: `Context` "Zarr" with "Nested Ombrix shards are
/// not supported", "Missing Ombrix shard shape", "Missing Ombrix chunk shape", "Invalid Ombrix shard
/// shape", "Invalid Ombrix shard index codecs: {}", the library's text, "Ombrix shard index must have a
/// bounded fixed size", "Invalid Ombrix shard index location", "Invalid Ombrix chunk metadata: {}", "Cannot
/// open Ombrix chunk grid: {}"; `Io` when the directory cannot be made canonical. File-open thread.
[[nodiscard]] std::expected<SharedZarrLevel, IoError> open_zarr_level(const ZarrArray& level,
                                                                      std::span<const std::uint64_t> picked);

/// The decoded chunk at grid `indices` of the level's array (full chunk extent, C order, little-endian):
/// by the array layer for a `Library` source; for a `Program` source with the edge extent handed to the own
/// codec, inner chunks read out of shards, and the fill value for chunks that are not stored. Called by the
/// chunk cache under a decode permit; any thread.
[[nodiscard]] zarr::Result<zarr::SharedChunk> decode_level_chunk(const ZarrLevelSource& level,
                                                                 std::span<const std::uint64_t> indices,
                                                                 zarr::SubsetOptions options);

/// The decoded chunk at grid `indices` of `level`, through the level's cache; a miss decodes it with
/// `decode_level_chunk` (concurrency target 1). The chunk fetch of every subset retrieval on a level.
[[nodiscard]] zarr::Result<zarr::SharedChunk> fetch_cached_chunk(const ZarrLevelSource& level,
                                                                 std::span<const std::uint64_t> indices,
                                                                 zarr::SubsetOptions options);
/// The chunk at grid `indices` of `level` when the level's cache holds it (`ZarrChunkCache::find`).
[[nodiscard]] std::optional<zarr::SharedChunk> find_cached_chunk(const ZarrLevelSource& level,
                                                                 std::span<const std::uint64_t> indices);
/// `fetch_cached_chunk` through `ZarrChunkCache::fetch_unless_busy`: none while another thread decodes it.
[[nodiscard]] std::optional<zarr::Result<zarr::SharedChunk>> fetch_cached_chunk_unless_busy(
    const ZarrLevelSource& level, std::span<const std::uint64_t> indices, zarr::SubsetOptions options);

/// The stored bytes of the inner chunk at grid `indices` (of the inner-chunk grid), none when it is not
/// stored, through one positioned read of the shard as the index cache holds it open; otherwise the shard
/// is opened once, and its index read again only when the shard's version changed since it was decoded.
/// Errors carry "Truncated Ombrix shard index", "Ombrix shard disappeared while reading", "Ombrix shard chunk
/// range overflow", "Invalid Ombrix shard chunk byte range", "Truncated Ombrix shard chunk", or the store's
/// and index codecs' texts. Any thread.
[[nodiscard]] zarr::Result<std::optional<std::vector<std::uint8_t>>> fetch_zarr_chunk(
    const ShardReader& reader, const zarr::Array& read_array, std::span<const std::uint64_t> indices);

}  // namespace ij::io
