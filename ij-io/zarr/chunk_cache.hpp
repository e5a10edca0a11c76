#pragma once
// The process-wide cache of decoded Zarr chunks. Every chunk a region read needs is asked for here: a
// chunk is decoded at most once at a time however many threads ask for it (later askers wait on the
// decoding thread's record, asleep), at most a fixed number of chunks are decoded at once (for the
// process-wide cache, one per core of the data-parallel pool and at least four), and decoded chunks stay in
// least-recently-used order within a byte budget (and at most 65,536 chunks).
//
// Locks, in order: a record's mutex (held by the decoding thread for the whole decode), then either the
// cache mutex (lookups, inserts, eviction: never held while decoding, reading or waiting) or the permit
// mutex. The budget comes from QUELLVISTA_ZARR_CACHE_MB at creation and from `set_zarr_cache_budget`.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ij-io/zarr/array.hpp"
#include "ij-io/zarr/subset.hpp"

namespace ij::io {

/// A chunk of one level: the level's cache id and the chunk's grid indices.
struct ChunkKey {
  std::uint64_t cache_id = 0;
  std::vector<std::uint64_t> indices;
  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

/// Decoded chunks shared between threads. `zarr_chunk_cache()` is the one the levels use; tests make
/// their own. Any thread.
class ZarrChunkCache {
 public:
  /// Most chunks held at once.
  static constexpr std::size_t max_entries = 65'536;
  /// Most decodes running at once in a cache made without a permit count, and the least the
  /// process-wide cache allows.
  static constexpr int decode_permits = 4;

  using Decode = std::function<zarr::Result<zarr::SharedChunk>()>;

  /// A cache of `budget_bytes` that runs at most `permits` (≥ 1) decodes at once.
  explicit ZarrChunkCache(std::uint64_t budget_bytes, int permits = decode_permits);
  ZarrChunkCache(const ZarrChunkCache&) = delete;
  ZarrChunkCache& operator=(const ZarrChunkCache&) = delete;

  /// The chunk under `key`: from the cache, from a decode another thread is running (waiting for it), or
  /// decoded here by `decode` under a permit and then cached when it fits the budget. A failed decode is
  /// reported to every thread that waited for it, with the same text, and nothing is kept.
  [[nodiscard]] zarr::Result<zarr::SharedChunk> fetch(const ChunkKey& key, const Decode& decode);
  /// `fetch`, except that while another thread is decoding the chunk it returns none at once instead of
  /// waiting: a reader of many chunks takes the others first and asks again later, so that readers of the
  /// same chunks in the same order decode different ones side by side instead of queueing behind one.
  [[nodiscard]] std::optional<zarr::Result<zarr::SharedChunk>> fetch_unless_busy(const ChunkKey& key,
                                                                                 const Decode& decode);

  /// The chunk under `key` when it is cached, marked most recently used; none otherwise (nothing decoded).
  [[nodiscard]] std::optional<zarr::SharedChunk> find(const ChunkKey& key);

  /// Sets the budget and evicts least recently used chunks until at most that many bytes are held.
  void set_budget(std::uint64_t budget_bytes);
  /// Removes every chunk of the level with `cache_id`.
  void purge(std::uint64_t cache_id);

  [[nodiscard]] std::uint64_t budget_bytes() const;
  /// Most decodes this cache runs at once.
  [[nodiscard]] int permits() const noexcept { return permits_; }
  [[nodiscard]] std::uint64_t bytes_used() const;
  [[nodiscard]] std::size_t entry_count() const;
  /// Whether `key` is cached now (does not change the order).
  [[nodiscard]] bool contains(const ChunkKey& key) const;

 private:
  struct KeyHash {
    std::size_t operator()(const ChunkKey& key) const noexcept;
  };
  struct InFlight;
  struct Entry {
    ChunkKey key;
    zarr::SharedChunk chunk;
  };
  using Order = std::list<Entry>;

  std::optional<zarr::Result<zarr::SharedChunk>> fetch_or_skip(const ChunkKey& key, const Decode& decode,
                                                               bool wait);
  std::optional<zarr::SharedChunk> lookup_locked(const ChunkKey& key);
  void insert(const ChunkKey& key, const zarr::SharedChunk& chunk);
  void evict_oldest_locked();
  void take_permit();
  void give_permit();

  mutable std::mutex mutex_;  // guards order_, entries_, in_flight_, bytes_used_, budget_bytes_
  Order order_;               // most recently used first
  std::unordered_map<ChunkKey, Order::iterator, KeyHash> entries_;
  std::unordered_map<ChunkKey, std::weak_ptr<InFlight>, KeyHash> in_flight_;
  std::uint64_t bytes_used_ = 0;
  std::uint64_t budget_bytes_;

  const int permits_;
  std::mutex permit_mutex_;  // guards running_; taken after a record's mutex, never with mutex_
  std::condition_variable permit_free_;
  int running_ = 0;
};

/// The process-wide cache, created on first use with the budget of `zarr_cache_budget` and as many decode
/// permits as the data-parallel pool has threads, at least `ZarrChunkCache::decode_permits`: a whole read
/// of a large array is bound by decoding, and four permits would leave the other cores of a larger machine
/// waiting.
[[nodiscard]] const std::shared_ptr<ZarrChunkCache>& zarr_chunk_cache();

/// The initial budget from the value of QUELLVISTA_ZARR_CACHE_MB (none when unset or not UTF-8): an
/// optional "+" and ASCII digits only, below 2^44, times 1,048,576 bytes; otherwise 512 MiB.
[[nodiscard]] std::uint64_t zarr_cache_budget(std::optional<std::string_view> environment_value);

/// Sets the process-wide cache's budget (the Preferences' "Memory for cached Zarr data"), evicting at once.
void set_zarr_cache_budget(std::uint64_t budget_bytes);
/// The process-wide cache's budget.
[[nodiscard]] std::uint64_t zarr_cache_budget_bytes();

/// Removes the chunks of a level from the process-wide cache; called when the level is dropped.
void purge_level_chunks(std::uint64_t cache_id);

}  // namespace ij::io
