/*
 * Answers chunk requests from a recency list indexed by a hash map, and on a miss lets one thread
 * decode while others asking for the same chunk share its record. Both fetch methods go through
 * `fetch_or_skip`, which looks in the cache, joins or creates the record, locks it, looks again,
 * decodes under a permit and passes the result to `insert`. The list, the map and the byte count
 * must change together under `mutex_`; methods ending in `_locked` expect the caller to hold it.
 * The free functions at the end work on a single shared instance.
 */
#include "ij-io/zarr/chunk_cache.hpp"

#include <tbb/info.h>

#include <algorithm>
#include <cstdlib>

#include "ij-core/ascii.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/limits.hpp"

namespace ij::io {

// One chunk some thread is decoding or has just decoded. The decoding thread holds `mutex` for the whole
// decode, so threads asking for the same chunk sleep on it rather than spin.
struct ZarrChunkCache::InFlight {
  std::mutex mutex;
  // Read and written only with `mutex` held; a thread that gets the lock and finds it false does
  // the decode itself.
  bool done = false;
  zarr::SharedChunk chunk;           // when done and the decode succeeded
  std::optional<zarr::Error> error;  // when done and it failed
};

// Each index is mixed into the hash so far, so the order of the indices matters. Collisions are
// harmless because the maps still compare whole keys.
std::size_t ZarrChunkCache::KeyHash::operator()(const ChunkKey& key) const noexcept {
  std::uint64_t h = key.cache_id * 0x9E3779B97F4A7C15ull;
  for (const auto i : key.indices) h = (h ^ i) * 0x100000001B3ull + (h >> 29);
  return static_cast<std::size_t>(h);
}

// At least one permit is forced, since with none `take_permit` would wait forever.
ZarrChunkCache::ZarrChunkCache(std::uint64_t budget_bytes, int permits)
    : budget_bytes_(budget_bytes), permits_(std::max(1, permits)) {
  entries_.reserve(max_entries);
}

std::optional<zarr::SharedChunk> ZarrChunkCache::lookup_locked(const ChunkKey& key) {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Splicing moves the list node without copying it, so the iterator stored in `entries_` stays
  // valid.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->chunk;
}

// The list must not be empty. The map entry goes first because `oldest.key` lives in the node that
// `pop_back` destroys.
void ZarrChunkCache::evict_oldest_locked() {
  auto& oldest = order_.back();
  bytes_used_ -= oldest.chunk->bytes.size();
  entries_.erase(oldest.key);
  order_.pop_back();
}

void ZarrChunkCache::insert(const ChunkKey& key, const zarr::SharedChunk& chunk) {
  const std::uint64_t size = chunk->bytes.size();
  const std::scoped_lock lock(mutex_);
  // A chunk larger than the whole budget is refused before the loop, which would otherwise empty
  // the cache for nothing.
  if (size > budget_bytes_) return;
  // With a budget of 100, three chunks of 30 held and a new one of 50, two are evicted: 90 + 50
  // and 60 + 50 are too much, 30 + 50 fits.
  while (!order_.empty()) {
    const std::uint64_t total = ij::core::checked_add(bytes_used_, size).value_or(~std::uint64_t{0});
    if (total <= budget_bytes_ && order_.size() < max_entries) break;
    evict_oldest_locked();
  }
  // An entry already under this key has to go first: `emplace` would keep the old iterator, and
  // its bytes would be counted twice.
  if (const auto it = entries_.find(key); it != entries_.end()) {
    bytes_used_ -= it->second->chunk->bytes.size();
    order_.erase(it->second);
    entries_.erase(it);
  }
  order_.push_front(Entry{key, chunk});
  entries_.emplace(key, order_.begin());
  bytes_used_ += size;
}

void ZarrChunkCache::take_permit() {
  std::unique_lock lock(permit_mutex_);
  permit_free_.wait(lock, [&] { return running_ < permits_; });
  ++running_;
}

void ZarrChunkCache::give_permit() {
  {
    const std::scoped_lock lock(permit_mutex_);
    --running_;
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  permit_free_.notify_one();
}

zarr::Result<zarr::SharedChunk> ZarrChunkCache::fetch(const ChunkKey& key, const Decode& decode) {
  // Dereferencing is valid because `fetch_or_skip` returns an empty optional only when `wait` is
  // false.
  return *fetch_or_skip(key, decode, true);
}

std::optional<zarr::Result<zarr::SharedChunk>> ZarrChunkCache::fetch_unless_busy(const ChunkKey& key,
                                                                                 const Decode& decode) {
  return fetch_or_skip(key, decode, false);
}

// The fetch; without `wait`, none when another thread holds the chunk's record (it is decoding it).
std::optional<zarr::Result<zarr::SharedChunk>> ZarrChunkCache::fetch_or_skip(const ChunkKey& key,
                                                                             const Decode& decode,
                                                                             bool wait) {
  // This pointer keeps the record alive; `in_flight_` holds only weak ones, so a record and any
  // error in it vanish with the last fetch using it.
  std::shared_ptr<InFlight> record;
  {
    const std::scoped_lock lock(mutex_);
    if (auto hit = lookup_locked(key)) return std::move(*hit);
    // Each miss sweeps out records no thread holds any more, which keeps the map from growing with
    // every chunk ever decoded.
    std::erase_if(in_flight_, [](const auto& entry) { return entry.second.expired(); });
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) record = it->second.lock();
    // Created under the same lock as the search, so two threads cannot make separate records for
    // one chunk.
    if (!record) {
      record = std::make_shared<InFlight>();
      in_flight_[key] = record;
    }
  }
  // Locked only after `mutex_` is released; waiting here with it held would stop every other cache
  // user for the length of a decode.
  std::unique_lock record_lock(record->mutex, std::defer_lock);
  if (wait)
    record_lock.lock();
  else if (!record_lock.try_lock())
    return std::nullopt;
  // The result comes from the record, not the cache, so waiters get it even when the chunk was too
  // large to keep or is already evicted.
  if (record->done) {
    if (record->chunk) return record->chunk;
    return std::unexpected(*record->error);
  }
  {
    // Another thread may have decoded and cached the chunk between the first lookup and this lock.
    const std::scoped_lock lock(mutex_);
    if (auto hit = lookup_locked(key)) return std::move(*hit);
  }
  // Taken after the record's mutex, so threads waiting for someone else's decode do not use up
  // permits.
  take_permit();
  auto decoded = decode();
  give_permit();
  record->done = true;
  if (!decoded) {
    // Waiting threads see the same kind and text; the chunk is tried again on the next request.
    record->error = decoded.error();
    return std::unexpected(std::move(decoded).error());
  }
  record->chunk = *decoded;
  if (*decoded) insert(key, *decoded);
  return std::move(*decoded);
}

std::optional<zarr::SharedChunk> ZarrChunkCache::find(const ChunkKey& key) {
  const std::scoped_lock lock(mutex_);
  return lookup_locked(key);
}

void ZarrChunkCache::set_budget(std::uint64_t budget_bytes) {
  const std::scoped_lock lock(mutex_);
  budget_bytes_ = budget_bytes;
  while (bytes_used_ > budget_bytes_ && !order_.empty()) evict_oldest_locked();
}

void ZarrChunkCache::purge(std::uint64_t cache_id) {
  const std::scoped_lock lock(mutex_);
  for (auto it = order_.begin(); it != order_.end();) {
    if (it->key.cache_id != cache_id) {
      ++it;
      continue;
    }
    bytes_used_ -= it->chunk->bytes.size();
    // Erased from the map before the list, because `it->key` belongs to the node removed next.
    entries_.erase(it->key);
    it = order_.erase(it);
  }
}

std::uint64_t ZarrChunkCache::budget_bytes() const {
  const std::scoped_lock lock(mutex_);
  return budget_bytes_;
}

std::uint64_t ZarrChunkCache::bytes_used() const {
  const std::scoped_lock lock(mutex_);
  return bytes_used_;
}

std::size_t ZarrChunkCache::entry_count() const {
  const std::scoped_lock lock(mutex_);
  return order_.size();
}

bool ZarrChunkCache::contains(const ChunkKey& key) const {
  const std::scoped_lock lock(mutex_);
  return entries_.contains(key);
}

std::uint64_t zarr_cache_budget(std::optional<std::string_view> value) {
  if (!value) return default_zarr_cache_bytes;
  const auto mib = ij::core::parse_decimal(*value);
  // The upper bound keeps the shift below from losing high bits. A value of 0 is accepted and
  // gives a budget under which `insert` keeps no chunk that has bytes.
  if (!mib || *mib >= max_zarr_cache_mib) return default_zarr_cache_bytes;
  return *mib << 20;
}

const std::shared_ptr<ZarrChunkCache>& zarr_chunk_cache() {
  // A local static is initialized once even when several threads arrive together, so the
  // environment variable is read only at the first call.
  static const std::shared_ptr<ZarrChunkCache> cache = [] {
    const char* raw = std::getenv("QUELLVISTA_ZARR_CACHE_MB");
    std::optional<std::string_view> value;
    if (raw && ij::core::is_valid_utf8(raw)) value = raw;
    return std::make_shared<ZarrChunkCache>(
        zarr_cache_budget(value), std::max(ZarrChunkCache::decode_permits, tbb::info::default_concurrency()));
  }();
  return cache;
}

void set_zarr_cache_budget(std::uint64_t budget_bytes) { zarr_chunk_cache()->set_budget(budget_bytes); }

std::uint64_t zarr_cache_budget_bytes() { return zarr_chunk_cache()->budget_bytes(); }

void purge_level_chunks(std::uint64_t cache_id) { zarr_chunk_cache()->purge(cache_id); }

}  // namespace ij::io
