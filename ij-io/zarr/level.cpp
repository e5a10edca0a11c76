// Opening a Zarr resolution level for reading (the sharding rewrite, the shard reader, the registration
// among the open stores) and decoding one chunk of it. Shards follow the Zarr v3 sharding codec, "Binary
// shard format": an index of (offset, byte count) pairs per inner chunk, in C order, at the start or the
// end of the shard; (2^64 − 1, 2^64 − 1) marks an inner chunk that is not stored.

#include "ij-io/zarr/level.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ij-io/zarr/codecs/vkt.hpp"
#include "ij-io/zarr/detail.hpp"
#include "ij-io/zarr/metadata.hpp"

namespace ij::io {
namespace {

zarr::Error general(std::string text) { return {zarr::Error::Kind::Corrupt, std::move(text)}; }

constexpr std::uint64_t not_stored = ~std::uint64_t{0};

// Gives each opened level its own id, so two opens of the same array do not share cached chunks.
// Relaxed order is enough, because only the uniqueness of the number matters.
std::atomic<std::uint64_t> next_cache_id{1};

// True only for an object entry whose string name is in the own-codec list. An entry given as a
// bare string answers false, so it is passed on without an edge extent.
bool is_own_codec(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return false;
  const auto& text = name->get_ref<const std::string&>();
  return std::find(std::begin(zarr::vkt_codec_names), std::end(zarr::vkt_codec_names), text) !=
         std::end(zarr::vkt_codec_names);
}

// Parsed JSON holds non-negative integers as unsigned, while values built in code may be signed;
// both forms are accepted. A float such as 4.0 is not.
bool non_negative_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The sharding rewrite of step 3: `copy` is changed so that the array layer sees the inner chunks.
std::expected<ShardReader, IoError> shard_reader_for(const nlohmann::json& original, nlohmann::json& copy,
                                                     const nlohmann::json& sharding, const ZarrArray& level) {
  // A missing configuration acts as an empty object: the lookups below then give null, and the
  // missing chunk shape is reported as an error.
  const nlohmann::json config = sharding.contains("configuration") && sharding["configuration"].is_object()
                                    ? sharding["configuration"]
                                    : nlohmann::json::object();
  // A `ShardReader` resolves one index per chunk, so an inner chunk that is itself a shard could
  // not be located.
  if (metadata_names_codec(config.value("codecs", nlohmann::json()), "sharding_indexed"))
    return std::unexpected(zarr_error("Nested Ombrix shards are not supported"));
  const nlohmann::json inner = config.value("chunk_shape", nlohmann::json());
  if (copy.is_object() && copy.contains("chunk_grid") && copy["chunk_grid"].is_object()) {
    // From here on the copy's grid counts inner chunks, so the chunk indices given to the decode
    // array are inner-chunk coordinates.
    copy["chunk_grid"]["configuration"]["chunk_shape"] = inner;
  }
  copy["codecs"] = config.value("codecs", nlohmann::json());

  // The shard shape has to come from `original`, since the copy's grid now holds the inner shape.
  const nlohmann::json* shard = nullptr;
  if (const auto grid = original.find("chunk_grid"); grid != original.end() && grid->is_object())
    if (const auto c = grid->find("configuration"); c != grid->end() && c->is_object())
      if (const auto s = c->find("chunk_shape"); s != c->end()) shard = &*s;
  if (!shard || !shard->is_array()) return std::unexpected(zarr_error("Missing Ombrix shard shape"));
  if (!inner.is_array()) return std::unexpected(zarr_error("Missing Ombrix chunk shape"));

  ShardReader reader;
  for (std::size_t i = 0; i < std::min(shard->size(), inner.size()); ++i) {
    const auto& s = (*shard)[i];
    const auto& n = inner[i];
    // The zero test on the inner size stands before the remainder, which would otherwise divide by
    // zero. Both sizes must be positive and the shard a whole multiple of the chunk.
    if (!non_negative_integer(s) || !non_negative_integer(n) || n.get<std::uint64_t>() == 0 ||
        s.get<std::uint64_t>() == 0 || s.get<std::uint64_t>() % n.get<std::uint64_t>() != 0)
      return std::unexpected(zarr_error("Invalid Ombrix shard shape"));
    // A shard edge of 64 with chunks of 16 gives 4 index positions in this dimension.
    reader.index_shape.push_back(s.get<std::uint64_t>() / n.get<std::uint64_t>());
  }
  // The last dimension holds the pair of offset and byte count. Code that needs the rank therefore
  // subtracts one from the size of `index_shape`.
  reader.index_shape.push_back(2);

  // Counts the index's 64-bit numbers and stops at the limit before anything of that size is
  // allocated. The limit is doubled because each inner chunk has two numbers: 32 × 32 chunks make
  // 2048.
  std::uint64_t entries = 1;
  for (const auto e : reader.index_shape) {
    const auto next = ij::core::checked_mul(entries, e);
    if (!next || *next > 2 * max_zarr_shard_chunks)
      return std::unexpected(zarr_error("Ombrix shard index must have a bounded fixed size"));
    entries = *next;
  }
  // The index is treated as a uint64 array of its own, with a fill value of all ones, the same
  // pattern that marks an inner chunk as not stored.
  const zarr::ChunkRepresentation index{reader.index_shape, zarr::DataType(zarr::DataTypeId::UInt64),
                                        std::vector<std::uint8_t>(8, 0xff)};
  auto chain = zarr::CodecChain::create(config.value("index_codecs", nlohmann::json()), index,
                                        zarr::program_codec_registry());
  if (!chain)
    return std::unexpected(
        zarr_error(fmt::format("Invalid Ombrix shard index codecs: {}", chain.error().text())));
  // The encoded size must be known before a shard is read, because the index is found by taking
  // that many bytes from one end of the file.
  const auto size = (*chain)->encoded_size();
  if (!size || *size > max_zarr_shard_index_bytes)
    return std::unexpected(zarr_error("Ombrix shard index must have a bounded fixed size"));
  reader.index_codecs = std::move(*chain);
  reader.index_size = *size;

  const auto location = config.find("index_location");
  // A location that is absent or not a string counts as "end"; only another string is refused.
  if (location == config.end() || !location->is_string() || *location == "end") {
    reader.index_location = zarr::IndexLocation::End;
  } else if (*location == "start") {
    reader.index_location = zarr::IndexLocation::Start;
  } else {
    return std::unexpected(zarr_error("Invalid Ombrix shard index location"));
  }
  reader.store = level.store;
  // The cached indexes may weigh a quarter of the level's budget, apart from a single heavier one,
  // which `insert` keeps alone.
  reader.index_cache = std::make_shared<ShardIndexCache>(level.budget / 4);
  return reader;
}

// Prepares two arrays for one level: `decode_array`, whose grid and codecs describe the chunks to
// decode, and `read_array`, the level's own array, which names the stored files. They differ in
// grid only when the level is sharded. `codec_metadata` must not be null.
std::expected<ZarrChunkSource::Program, IoError> program_source(const ZarrArray& level) {
  const nlohmann::json& original = *level.codec_metadata;
  // The rewrite changes only the chunk grid and the codecs: the copy leaves the attributes out (they may
  // be megabytes) and shares the original's instead.
  nlohmann::json copy = nlohmann::json::object();
  if (original.is_object()) {
    for (const auto& [key, value] : original.items())
      if (key != "attributes") copy[key] = value;
  } else {
    copy = original;
  }
  ZarrChunkSource::Program program;
  if (original.is_object() && original.contains("codecs") && original["codecs"].is_array()) {
    for (const auto& entry : original["codecs"]) {
      // Only the first sharding entry is used. The loop reads `original` because
      // `shard_reader_for` replaces the codec list of the copy.
      if (!entry.is_object() || entry.value("name", nlohmann::json()) != "sharding_indexed") continue;
      auto reader = shard_reader_for(original, copy, entry, level);
      if (!reader) return std::unexpected(std::move(reader).error());
      program.shard_reader = std::move(*reader);
      break;
    }
  }
  const bool v3 = copy.is_object() && copy.value("zarr_format", nlohmann::json()) == 3;
  auto metadata = v3 ? zarr::parse_v3_array_metadata(copy) : zarr::parse_v2_array_metadata(copy);
  if (!metadata)
    return std::unexpected(
        zarr_error(fmt::format("Invalid Ombrix chunk metadata: {}", metadata.error().text())));
  // The pointer refers to the attributes inside the document but shares ownership of the whole
  // document, which therefore lives as long as the metadata needs it. This has to be done before
  // `Array::open` takes the metadata over.
  if (original.is_object()) {
    // Checked as the array's own open checked them.
    if (const auto attributes = original.find("attributes");
        attributes != original.end() && attributes->is_object())
      metadata->attributes = std::shared_ptr<const nlohmann::json>(level.codec_metadata, &*attributes);
  }
  auto array = zarr::Array::open(std::move(*metadata), level.store, zarr::program_codec_registry());
  if (!array)
    return std::unexpected(
        zarr_error(fmt::format("Cannot open Ombrix chunk grid: {}", array.error().text())));
  // The codecs are kept as JSON as well, because `decode_program_chunk` builds a new chain from
  // them when an own codec needs the extent of a particular chunk.
  program.codec_list = copy.is_object() ? copy.value("codecs", nlohmann::json()) : nlohmann::json();
  program.decode_array = std::move(*array);
  program.read_array = level.array;
  return program;
}

}  // namespace

// A hit moves to the front of the use order; splicing keeps the iterators stored in `entries_`
// valid. The shard is returned by value, so the caller's references outlast the lock and a later
// eviction. A hit may hold an index without a file, once its descriptor was given up.
CachedShard ShardIndexCache::find(const std::vector<std::uint64_t>& coordinates) {
  const std::scoped_lock lock(mutex_);
  const auto it = entries_.find(coordinates);
  if (it == entries_.end()) return {};
  order_.splice(order_.begin(), order_, it->second);
  return it->second->shard;
}

// Keeps three structures in step: `order_` holds the shards by last use, `entries_` finds them by
// coordinates, and `open_order_` lists the keys whose shard still has a file. `weight_` is the sum
// of the index weights in `order_`. The shard must have an index; its weight and file state are
// read first because the shard is moved later.
void ShardIndexCache::insert(const std::vector<std::uint64_t>& coordinates, CachedShard shard) {
  const std::uint64_t weight = shard.index->weight();
  const bool open = shard.file != nullptr;
  const std::scoped_lock lock(mutex_);
  const auto forget = [&](const std::vector<std::uint64_t>& key) {
    if (const auto it = std::find(open_order_.begin(), open_order_.end(), key); it != open_order_.end())
      open_order_.erase(it);
  };
  // An index heavier than the whole limit is kept alone, in place of every other: dropping it would read
  // and decode it again for each of its inner chunks (a million-entry index once per inner chunk read).
  if (weight > weight_limit_) {
    order_.clear();
    entries_.clear();
    open_order_.clear();
    if (open) open_order_.push_front(coordinates);
    order_.push_front(Entry{coordinates, std::move(shard)});
    entries_.emplace(coordinates, order_.begin());
    weight_ = weight;
    return;
  }
  // An entry for the same coordinates, left from an earlier version or a closed descriptor, is
  // taken out first, so that its weight is not counted twice.
  if (const auto it = entries_.find(coordinates); it != entries_.end()) {
    weight_ -= it->second->shard.index->weight();
    forget(coordinates);
    order_.erase(it->second);
    entries_.erase(it);
  }
  // Evicts from the least recently used end until the new index fits. With a limit of 100 and a
  // new weight of 20, it goes on until at most 80 remain. The new weight is within the limit here,
  // so an empty cache always has room.
  while (!order_.empty() && (weight_ + weight > weight_limit_ || order_.size() >= max_zarr_shard_indexes)) {
    weight_ -= order_.back().shard.index->weight();
    if (order_.back().shard.file) forget(order_.back().key);
    // The key lives in the list node, so the node is removed last.
    entries_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{coordinates, std::move(shard)});
  entries_.emplace(coordinates, order_.begin());
  weight_ += weight;
  if (!open) return;
  // Files are ordered by insertion, not by use: `find` leaves this list alone.
  open_order_.push_front(coordinates);
  // Reads in progress keep their own reference; the descriptor closes when the last one ends.
  while (open_order_.size() > max_zarr_open_shards) {
    // Only the file is dropped. The index stays, and `fetch_zarr_chunk` can use it again after
    // reopening a file of the same version.
    if (const auto it = entries_.find(open_order_.back()); it != entries_.end())
      it->second->shard.file.reset();
    open_order_.pop_back();
  }
}

std::size_t ShardIndexCache::size() const {
  const std::scoped_lock lock(mutex_);
  return order_.size();
}

std::uint64_t ShardIndexCache::weight() const {
  const std::scoped_lock lock(mutex_);
  return weight_;
}

std::size_t ShardIndexCache::open_files() const {
  const std::scoped_lock lock(mutex_);
  return open_order_.size();
}

// No other level has this id, so the chunks stored under it could not be found again. The cache is
// still null when opening failed before it was assigned.
ZarrLevelSource::~ZarrLevelSource() {
  if (cache) cache->purge(cache_id);
}

// Builds the chunk source, registers the store's directory and copies the description of the
// level. An error at any step returns without a level, and the partly built source is destroyed.
std::expected<SharedZarrLevel, IoError> open_zarr_level(const ZarrArray& level,
                                                        std::span<const std::uint64_t> picked) {
  std::shared_ptr<ZarrLevelSource> source(new ZarrLevelSource());
  // 1. The chunk source.
  if (level.codec_metadata) {
    auto program = program_source(level);
    if (!program) return std::unexpected(std::move(program).error());
    // Copied before the program is moved away in the next line. For a sharded level this array's
    // chunks are the inner ones.
    source->array = program->decode_array;
    source->chunk_source.kind = std::move(*program);
  } else {
    source->array = level.array;
    source->chunk_source.kind = ZarrChunkSource::Library{};
  }
  source->cache_id = next_cache_id.fetch_add(1, std::memory_order_relaxed);
  source->cache = zarr_chunk_cache();

  // 2. The registration among the open stores.
  std::error_code ec;
  // Symbolic links and relative parts are resolved, so different spellings of one directory
  // register the same path. A directory that no longer exists is an error.
  auto canonical = std::filesystem::canonical(level.dir, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  auto registration = std::make_shared<const std::filesystem::path>(std::move(canonical));
  {
    // The lock covers the registration alone; the file system was consulted before it was taken.
    const RegistryLock lock;
    register_zarr_root(lock, registration);
  }
  source->store_registration = std::move(registration);

  // 3. The rest, from the level.
  source->axis_names = level.axis_names;
  source->shape = level.shape;
  source->x_axis = level.x_axis;
  source->y_axis = level.y_axis;
  source->rgb = level.rgb;
  source->sample_type = level.sample_type;
  source->channel_coordinates.assign(picked.begin(), picked.end());
  return source;
}

// Has three outcomes: the encoded bytes, none when the shard file is missing or its index marks
// the chunk as not stored, and an error for a damaged or unreadable shard. `indices` count inner
// chunks over the whole array.
zarr::Result<std::optional<std::vector<std::uint8_t>>> fetch_zarr_chunk(
    const ShardReader& reader, const zarr::Array& read_array, std::span<const std::uint64_t> indices) {
  const std::size_t covered = std::min(reader.index_shape.size() - 1, indices.size());
  std::vector<std::uint64_t> shard(covered);
  // With an index shape of {4, 4, 2}, the chunk {5, 2} lies in shard {1, 0}.
  for (std::size_t i = 0; i < covered; ++i) shard[i] = indices[i] / reader.index_shape[i];
  const std::string key = read_array.chunk_key(shard);

  CachedShard cached = reader.index_cache->find(shard);
  // A cached file is used as it is, with no new look at the path. Without one the shard is opened
  // again, and a cached index is kept only if the file's version is still the same.
  if (!cached.file) {
    // Opened once for all its inner chunks; the index is read again only from another version of the file.
    auto opened = reader.store->open_key(key);
    if (!opened) return std::unexpected(std::move(opened).error());
    if (!*opened) return std::nullopt;
    const zarr::KeyVersion& version = (*opened)->version();
    if (!cached.index || cached.version != version) {
      // This has to precede the subtraction below, which would wrap for a file shorter than its
      // index.
      if (version.size < reader.index_size) return std::unexpected(general("Truncated Ombrix shard index"));
      const bool start = reader.index_location == zarr::IndexLocation::Start;
      auto bytes = (*opened)->read_range(start ? 0 : version.size - reader.index_size, reader.index_size);
      if (!bytes) return std::unexpected(std::move(bytes).error());
      if (!*bytes) return std::unexpected(general("Ombrix shard disappeared while reading"));
      if ((*bytes)->size() != reader.index_size)
        return std::unexpected(general("Truncated Ombrix shard index"));
      auto entries = zarr::decode_index_entries(*reader.index_codecs, **bytes);
      if (!entries) return std::unexpected(std::move(entries).error());
      // The two last arguments bound the chunk data and leave the index out: from `index_size` to
      // the file's end when the index comes first, otherwise from 0 to where the index begins.
      cached.index = start ? std::make_shared<const zarr::ShardIndex>(std::move(*entries), reader.index_size,
                                                                      version.size)
                           : std::make_shared<const zarr::ShardIndex>(std::move(*entries), 0,
                                                                      version.size - reader.index_size);
    }
    cached.file = std::move(*opened);
    cached.version = cached.file->version();
    // The cache receives a copy, so `cached` keeps the file and index alive for this read even if
    // another thread evicts the entry.
    reader.index_cache->insert(shard, cached);
  }
  const std::shared_ptr<const zarr::ShardIndex>& index = cached.index;

  std::uint64_t p = 0;
  // The position inside the shard, in C order. For the chunk {5, 2} and the shape {4, 4}, the
  // remainders are 1 and 2, so p = 1 · 4 + 2 = 6, and the pair is at entries 12 and 13.
  for (std::size_t i = 0; i < covered; ++i)
    p = p * reader.index_shape[i] + indices[i] % reader.index_shape[i];
  const auto entries = index->entries();
  if (2 * p + 1 >= entries.size()) return std::unexpected(general("Invalid Ombrix shard chunk byte range"));
  const std::uint64_t offset = entries[2 * p], n = entries[2 * p + 1];
  // Both numbers must be all ones to mean "not stored". If only one is, the checks below refuse
  // the entry.
  if (offset == not_stored && n == not_stored) return std::nullopt;
  // The sum is checked because a wrapped end would look smaller than `data_end`.
  const auto end_sum = ij::core::checked_add(offset, n);
  if (!end_sum) return std::unexpected(general("Ombrix shard chunk range overflow"));
  const std::uint64_t end = *end_sum;
  // The size limit and the data range are tested before the read, so a damaged index entry cannot
  // request an oversized buffer or bytes of the index itself.
  if (offset == not_stored || n == 0 || n > max_zarr_stored_chunk_bytes || offset < index->data_start() ||
      end > index->data_end())
    return std::unexpected(general("Invalid Ombrix shard chunk byte range"));
  auto bytes = cached.file->read_range(offset, n);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!*bytes) return std::unexpected(general("Ombrix shard disappeared while reading"));
  if ((*bytes)->size() != n) return std::unexpected(general("Truncated Ombrix shard chunk"));
  return std::move(*bytes);
}

namespace {

// Works out how much of the chunk lies inside the array, builds a chain that knows this extent if
// an own codec is listed, then fetches the stored bytes and decodes them. A chunk that is not
// stored yields the array's fill chunk.
zarr::Result<zarr::SharedChunk> decode_program_chunk(const ZarrChunkSource::Program& program,
                                                     std::span<const std::uint64_t> indices) {
  const zarr::Array& array = *program.decode_array;
  // 1–2. The part of the chunk inside the array, in the own codec's dimension order.
  if (indices.size() != array.rank())
    return std::unexpected(zarr::Error(
        zarr::Error::Kind::InvalidArgument,
        fmt::format("chunk indices have {} dimensions, the array {}", indices.size(), array.rank())));
  std::vector<std::uint64_t> edge(indices.size());
  for (std::size_t d = 0; d < indices.size(); ++d) {
    const std::uint64_t extent = array.chunk_shape()[d], size = array.shape()[d];
    // An overflowing origin is replaced by the array size, which leaves an extent of 0 and is
    // refused below.
    const std::uint64_t origin = ij::core::checked_mul(indices[d], extent).value_or(size);
    const std::uint64_t stop = ij::core::checked_add(origin, extent).value_or(size);
    // With size 100 and chunks of 32, chunk 3 starts at 96 and would stop at 128, so its edge is
    // 100 - 96 = 4. Chunk 4 starts past the end and gets 0.
    edge[d] = std::min(stop, size) - std::min(origin, size);
    if (edge[d] == 0) return std::unexpected(general("Ombrix chunk is outside the array"));
  }
  // Each array codec maps the extent in chain order: a transpose of two dimensions turns {4, 32}
  // into {32, 4}.
  for (const auto& codec : array.codecs().array_to_array()) {
    auto next = codec->encoded_extent(edge);
    if (!next) return std::unexpected(std::move(next).error());
    edge = std::move(*next);
  }

  // 3–5. The chain with the edge extent given to every own-codec entry. Lists without one decode with the
  // array's own chain, which is the same.
  if (!program.codec_list.is_array()) return std::unexpected(general("Missing Ombrix codecs"));
  std::shared_ptr<const zarr::CodecChain> contextual;
  if (std::any_of(program.codec_list.begin(), program.codec_list.end(), is_own_codec)) {
    // The list is copied, since the program is shared by all chunks of the level and the extent
    // belongs to this one.
    nlohmann::json list = program.codec_list;
    for (auto& entry : list) {
      if (!is_own_codec(entry)) continue;
      if (!entry.contains("configuration") || !entry["configuration"].is_object())
        entry["configuration"] = nlohmann::json::object();
      // Set for whole chunks too, where it equals the chunk shape in the codec's dimension order.
      entry["configuration"]["quellvista_edge_shape"] = edge;
    }
    for (const auto& entry : list)
      if (!entry.is_object() && !entry.is_string())
        return std::unexpected(
            general(fmt::format("Invalid contextual Ombrix codec: {} is not a codec entry", entry.dump())));
    auto chain = zarr::CodecChain::create(list, array.metadata().chunk_representation(),
                                          zarr::program_codec_registry());
    if (!chain) return std::unexpected(std::move(chain).error());
    contextual = std::move(*chain);
  }
  // `contextual` owns a chain built for this call and stays in scope until the decode is done.
  const zarr::CodecChain& chain = contextual ? *contextual : array.codecs();

  // 6. The stored bytes; a whole chunk file goes into this thread's scratch, which is not cleared first.
  std::optional<zarr::detail::ScratchLease> scratch;
  // `stored` is a view into this vector or into the scratch buffer, so both are declared outside
  // the branches and outlive the decode.
  std::optional<std::vector<std::uint8_t>> from_shard;
  std::span<const std::uint8_t> stored;
  bool present = false;
  if (program.shard_reader) {
    // The shard reader takes the inner-chunk indices and uses the level's own array only to form
    // the shard's key.
    auto fetched = fetch_zarr_chunk(*program.shard_reader, *program.read_array, indices);
    if (!fetched) return std::unexpected(std::move(fetched).error());
    from_shard = std::move(*fetched);
    present = from_shard.has_value();
    if (present) stored = *from_shard;
  } else {
    scratch.emplace();
    // The read sizes the buffer itself, which is why the lease was taken without a size.
    auto found = program.read_array->read_stored_chunk_into(indices, scratch->buffer());
    if (!found) return std::unexpected(std::move(found).error());
    present = *found;
    if (present) stored = scratch->buffer();
  }

  // 7–8. Fill value, or the decoded bytes of exactly one chunk.
  if (!present) return array.fill_chunk();
  // This is the size of a full chunk, also at the array's edge. It is checked before the buffer is
  // allocated.
  const std::uint64_t n = array.chunk_byte_count();
  if (n > max_zarr_stored_chunk_bytes)
    return std::unexpected(
        zarr::Error(zarr::Error::Kind::Unsupported,
                    fmt::format("a decoded chunk of {} bytes exceeds the 512 MiB limit", n)));
  auto chunk = std::make_shared<zarr::DecodedChunk>();
  chunk->bytes.resize(n);
  if (auto r = chain.decode(stored, chunk->bytes); !r) return std::unexpected(std::move(r).error());
  return chunk;
}

}  // namespace

zarr::Result<zarr::SharedChunk> decode_level_chunk(const ZarrLevelSource& level,
                                                   std::span<const std::uint64_t> indices,
                                                   zarr::SubsetOptions /*options*/) {
  if (const auto* program = std::get_if<ZarrChunkSource::Program>(&level.chunk_source.kind))
    return decode_program_chunk(*program, indices);
  return level.array->decode_chunk(indices);
}

// The key joins the level's id with the chunk's indices, so equal indices in two levels stay
// apart. The indices are copied into it because a span does not own them.
zarr::Result<zarr::SharedChunk> fetch_cached_chunk(const ZarrLevelSource& level,
                                                   std::span<const std::uint64_t> indices,
                                                   zarr::SubsetOptions options) {
  options.concurrency = 1;  // parallelism comes from the decode permits
  ChunkKey key{level.cache_id, std::vector<std::uint64_t>(indices.begin(), indices.end())};
  return level.cache->fetch(key, [&] { return decode_level_chunk(level, indices, options); });
}

// Asks the cache alone and passes no decoder, so a miss does not start any work.
std::optional<zarr::SharedChunk> find_cached_chunk(const ZarrLevelSource& level,
                                                   std::span<const std::uint64_t> indices) {
  return level.cache->find(
      ChunkKey{level.cache_id, std::vector<std::uint64_t>(indices.begin(), indices.end())});
}

// Same key and decoder as `fetch_cached_chunk`, but through `fetch_unless_busy`. A failed decode
// is an error inside the optional, distinct from an empty optional.
std::optional<zarr::Result<zarr::SharedChunk>> fetch_cached_chunk_unless_busy(
    const ZarrLevelSource& level, std::span<const std::uint64_t> indices, zarr::SubsetOptions options) {
  options.concurrency = 1;
  ChunkKey key{level.cache_id, std::vector<std::uint64_t>(indices.begin(), indices.end())};
  return level.cache->fetch_unless_busy(key, [&] { return decode_level_chunk(level, indices, options); });
}

}  // namespace ij::io
