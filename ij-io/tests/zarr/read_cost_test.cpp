// What hostile Zarr stores cost to open and read: stores of a million tiny chunks (unstored, or inner
// chunks of one shard behind a 16 MB index) and metadata documents of megabytes, each bounded by the
// work it causes (store look-ups, index reads, documents parsed) and by CPU time with a wide margin.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "ij-core/bytes.hpp"
#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/tests/cost_bound.hpp"
#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ij-io/zarr/codecs/vkt.hpp"
#include "ij-io/zarr/level.hpp"
#include "ij-io/zarr/metadata.hpp"
#include "ij-io/zarr/ngff/collection.hpp"
#include "ij-io/zarr/region.hpp"

namespace ij::io {
namespace {

using json = nlohmann::json;
using testing::Bytes;
using testing::measure_cost;

// Generous for a loaded two-core machine; the sanitizers' runtime makes the same work three to four times
// dearer. The costs these tests refuse are many times more (seconds per million look-ups or parses).
#if defined(QV_ADDRESS_SANITIZER)
constexpr double max_seconds = 8.0;
#else
constexpr double max_seconds = 2.0 * ij::core::testing::cpu_time_factor;
#endif

// A store that counts the keys it is asked about, over the array's own file store.
class CountingStore final : public zarr::Store {
 public:
  explicit CountingStore(std::shared_ptr<const zarr::Store> inner) : inner_(std::move(inner)) {}
  zarr::Result<std::optional<std::uint64_t>> size(std::string_view key) const override {
    ++lookups;
    return inner_->size(key);
  }
  zarr::Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view key) const override {
    ++lookups;
    return inner_->read(key);
  }
  zarr::Result<bool> read_into(std::string_view key, zarr::ByteBuffer& buffer) const override {
    ++lookups;
    if (read_delay.count() > 0) std::this_thread::sleep_for(read_delay);
    return inner_->read_into(key, buffer);
  }
  zarr::Result<std::optional<std::vector<std::uint8_t>>> read_range(std::string_view key,
                                                                    std::uint64_t offset,
                                                                    std::uint64_t length) const override {
    ++lookups;
    return inner_->read_range(key, offset, length);
  }
  zarr::Result<std::optional<std::vector<std::string>>> list(std::string_view prefix,
                                                             std::size_t max_entries) const override {
    if (!lists) return std::nullopt;
    ++listings;
    return inner_->list(prefix, max_entries);
  }
  zarr::Result<std::shared_ptr<const zarr::OpenedKey>> open_key(std::string_view key) const override {
    ++opens;
    auto opened = inner_->open_key(key);
    if (!opened || !*opened) return opened;
    return std::make_shared<const CountingKey>(std::move(*opened), reads);
  }
  mutable std::atomic<std::uint64_t> lookups{0};
  mutable std::atomic<std::uint64_t> opens{0};
  mutable std::atomic<std::uint64_t> listings{0};
  /// Whether folders are listed; a store that cannot list says so.
  bool lists = true;
  /// Reads through keys opened by `open_key`.
  mutable std::atomic<std::uint64_t> reads{0};
  /// How long each chunk read takes, for tests that need reads to overlap.
  std::chrono::milliseconds read_delay{0};

 private:
  class CountingKey final : public zarr::OpenedKey {
   public:
    CountingKey(std::shared_ptr<const zarr::OpenedKey> inner, std::atomic<std::uint64_t>& reads)
        : inner_(std::move(inner)), reads_(reads) {}
    const zarr::KeyVersion& version() const noexcept override { return inner_->version(); }
    zarr::Result<std::optional<std::vector<std::uint8_t>>> read_range(std::uint64_t offset,
                                                                      std::uint64_t length) const override {
      ++reads_;
      return inner_->read_range(offset, length);
    }

   private:
    std::shared_ptr<const zarr::OpenedKey> inner_;
    std::atomic<std::uint64_t>& reads_;
  };
  std::shared_ptr<const zarr::Store> inner_;
};

// A shard of `side` × `side` inner chunks of one uint8 sample each, inner chunk p holding (p + salt) mod 251,
// the index after the data. `reversed` stores the chunks in the opposite order.
Bytes one_sample_shard(std::uint64_t side, std::uint64_t salt, bool reversed = false) {
  const std::uint64_t n = side * side;
  Bytes shard(n + 16 * n);
  for (std::uint64_t p = 0; p < n; ++p) {
    const std::uint64_t offset = reversed ? n - 1 - p : p;
    shard[offset] = static_cast<std::uint8_t>((p + salt) % 251);
    ij::core::store_le64(shard.data() + n + 16 * p, offset);
    ij::core::store_le64(shard.data() + n + 16 * p + 8, 1);
  }
  return shard;
}

json one_sample_shards(std::vector<std::uint64_t> shape, std::uint64_t side) {
  const json bytes_codec = {{"name", "bytes"}, {"configuration", {{"endian", "little"}}}};
  return testing::v3_document(std::move(shape), {side, side}, "uint8",
                              json::array({{{"name", "sharding_indexed"},
                                            {"configuration",
                                             {{"chunk_shape", {1, 1}},
                                              {"codecs", json::array({bytes_codec})},
                                              {"index_codecs", json::array({bytes_codec})}}}}}));
}

class ZarrReadCost : public ::testing::Test {
 protected:
  core::testing::TempDir folder_;
};

// The array of `dir` at level 0, its chunk store behind a CountingStore.
struct CountedLevel {
  std::shared_ptr<CountingStore> counting;
  std::expected<SharedZarrLevel, IoError> level;
};

CountedLevel open_counted(const std::filesystem::path& dir, bool lists = true) {
  auto array = read_zarr_metadata(dir, nullptr, nullptr, zarr_array_budget_bytes);
  if (!array) return {nullptr, std::unexpected(std::move(array).error())};
  auto counting = std::make_shared<CountingStore>(array->array->store());
  counting->lists = lists;
  array->array = *zarr::Array::open(array->array->metadata(), counting, zarr::program_codec_registry());
  return {std::move(counting), open_zarr_level(*array, std::vector<std::uint64_t>{0})};
}

// The sample at (z, y, x) of a slab array `side` wide.
std::uint16_t slab_sample(std::uint64_t side, std::uint64_t z, std::uint64_t y, std::uint64_t x) {
  return static_cast<std::uint16_t>(1000 * z + side * y + x);
}

// A Zarr v2 uint16 array of `depth` × `side` × `side` samples `slab_sample`, in zstd chunks of `slab` ×
// `tile` × `tile`.
void write_slab_array(const std::filesystem::path& dir, std::uint64_t depth, std::uint64_t side,
                      std::uint64_t slab, std::uint64_t tile) {
  testing::write_json(dir / ".zarray", {{"zarr_format", 2},
                                        {"shape", {depth, side, side}},
                                        {"chunks", {slab, tile, tile}},
                                        {"dtype", "<u2"},
                                        {"compressor", {{"id", "zstd"}, {"level", 3}}},
                                        {"fill_value", 0},
                                        {"order", "C"},
                                        {"filters", nullptr}});
  for (std::uint64_t k = 0; k < depth / slab; ++k)
    for (std::uint64_t j = 0; j < side / tile; ++j)
      for (std::uint64_t i = 0; i < side / tile; ++i) {
        Bytes chunk(slab * tile * tile * 2);
        for (std::uint64_t z = 0; z < slab; ++z)
          for (std::uint64_t y = 0; y < tile; ++y)
            for (std::uint64_t x = 0; x < tile; ++x)
              ij::core::store_le16(chunk.data() + 2 * ((z * tile + y) * tile + x),
                                   slab_sample(side, k * slab + z, j * tile + y, i * tile + x));
        testing::write_bytes(dir / fmt::format("{}.{}.{}", k, j, i), testing::zstd(chunk));
      }
}

// A 1000 × 1000 uint8 array of 1 × 1 chunks with none stored: a million chunks under one plane. A region
// may touch as many chunks as the chunk cache holds (65,536) and reads them as the fill value from one
// listing of the chunk folder; one more chunk, or the whole plane, is refused before any chunk is looked
// for.
TEST_F(ZarrReadCost, RegionsOfTinyChunksAreBoundedByTheChunksTheyTouch) {
  const auto dir = folder_.path() / "tiny.zarr";
  testing::write_json(dir / ".zarray", {{"zarr_format", 2},
                                        {"shape", {1000, 1000}},
                                        {"chunks", {1, 1}},
                                        {"dtype", "|u1"},
                                        {"compressor", nullptr},
                                        {"fill_value", 5},
                                        {"order", "C"},
                                        {"filters", nullptr}});
  auto [counting, level] = open_counted(dir);
  ASSERT_TRUE(level) << level.error().text();

  const std::string refusal =
      "Zarr: Zarr Xy C0 fixed0 T0: the region touches more than 65,536 chunks; read a smaller region or "
      "rechunk the dataset";
  struct Case {
    ij::core::SelRect rect;
    bool reads;
    std::uint64_t lookups;
    std::uint64_t listings;
  };
  const Case cases[] = {
      {{0, 0, 1000, 1000}, false, 0, 0},   // the whole plane: a million chunks
      {{0, 0, 257, 256}, false, 0, 0},     // 65,792 chunks
      {{744, 744, 256, 256}, true, 0, 1},  // exactly the limit, at the far corner
      {{10, 20, 1, 1}, true, 1, 0},
  };
  for (const auto& c : cases) {
    counting->lookups = 0;
    counting->listings = 0;
    std::expected<ij::core::PlaneBuffer, IoError> plane = std::unexpected(IoError::io(""));
    (*level)->cache->purge((*level)->cache_id);
    const auto cost =
        measure_cost([&] { plane = read_zarr_region(**level, ij::core::SliceAxis::XY, 0, 0, 0, c.rect); });
    EXPECT_EQ(counting->lookups.load(), c.lookups) << c.rect.w << "x" << c.rect.h;
    EXPECT_EQ(counting->listings.load(), c.listings) << c.rect.w << "x" << c.rect.h;
    EXPECT_LT(cost.cpu_seconds, max_seconds) << c.rect.w << "x" << c.rect.h;
    if (!c.reads) {
      ASSERT_FALSE(plane) << c.rect.w << "x" << c.rect.h;
      EXPECT_EQ(plane.error().text(), refusal);
      continue;
    }
    ASSERT_TRUE(plane) << plane.error().text();
    const auto bytes = plane->bytes();
    EXPECT_EQ(bytes.size(), c.rect.w * c.rect.h);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](auto b) { return std::to_integer<int>(b) == 5; }));
  }
  // The plane source refuses the same way.
  EXPECT_EQ(ZarrPlaneSource(*level, 0, 0, 0).read_plane().error().text(), refusal);
}

// A region of 200 × 200 chunks of one sample, a few of them stored, in a flat (v2 "1.2") and a nested
// (v3 "c/1/2") layout: each chunk folder is listed once, only the stored chunks are read, the rest is the
// fill value. A store that cannot list looks every chunk up, with the same pixels.
TEST_F(ZarrReadCost, MissingChunksOfARegionAreFoundByListingTheirFolders) {
  struct Case {
    const char* name;
    bool v3;
    bool can_list;
    std::uint64_t listings;
  };
  const Case cases[] = {{"flat", false, true, 1}, {"nested", true, true, 200}, {"unlisted", false, false, 0}};
  const std::pair<std::uint64_t, std::uint64_t> stored[] = {{100, 100}, {100, 299}, {299, 250}, {7, 7}};
  for (const auto& c : cases) {
    const auto dir = folder_.path() / c.name;
    if (c.v3) {
      testing::write_json(dir / "zarr.json",
                          testing::v3_document({500, 500}, {1, 1}, "uint8", json::array({"bytes"})));
    } else {
      testing::write_json(dir / ".zarray", {{"zarr_format", 2},
                                            {"shape", {500, 500}},
                                            {"chunks", {1, 1}},
                                            {"dtype", "|u1"},
                                            {"compressor", nullptr},
                                            {"fill_value", 0},
                                            {"order", "C"},
                                            {"filters", nullptr}});
    }
    for (const auto& [y, x] : stored)
      testing::write_bytes(dir / (c.v3 ? fmt::format("c/{}/{}", y, x) : fmt::format("{}.{}", y, x)),
                           Bytes{static_cast<std::uint8_t>(y + x)});
    auto [counting, level] = open_counted(dir, c.can_list);
    ASSERT_TRUE(level) << level.error().text();

    const ij::core::SelRect rect{100, 100, 200, 200};
    auto plane = read_zarr_region(**level, ij::core::SliceAxis::XY, 0, 0, 0, rect);
    ASSERT_TRUE(plane) << c.name << ": " << plane.error().text();
    EXPECT_EQ(counting->listings.load(), c.listings) << c.name;
    EXPECT_EQ(counting->lookups.load(), c.can_list ? 3u : 200u * 200u) << c.name;
    const auto bytes = plane->bytes();
    std::uint64_t set = 0;
    for (std::uint64_t j = 0; j < rect.h; ++j)
      for (std::uint64_t i = 0; i < rect.w; ++i) {
        const std::uint64_t y = rect.y + j, x = rect.x + i;
        const bool is_stored =
            std::find(std::begin(stored), std::end(stored), std::pair{y, x}) != std::end(stored);
        const int value = std::to_integer<int>(bytes[j * rect.w + i]);
        ASSERT_EQ(value, is_stored ? static_cast<int>((y + x) % 256) : 0) << c.name << " " << x << "," << y;
        set += value != 0;
      }
    EXPECT_EQ(set, 3u) << c.name;
  }
}

// One shard of 1000 × 1000 inner chunks of one sample each: its index holds a million entries (16 MB),
// more than a level of a two-level image keeps in its index cache (a quarter of 32 MiB). The index is read
// and decoded once for a region, not once per inner chunk.
TEST_F(ZarrReadCost, AShardIndexHeavierThanTheIndexCacheIsReadOnce) {
  constexpr std::uint64_t n = 1000;
  const auto dir = folder_.path() / "shard.zarr";
  const json bytes_codec = {{"name", "bytes"}, {"configuration", {{"endian", "little"}}}};
  testing::write_json(
      dir / "zarr.json",
      testing::v3_document({n, n}, {n, n}, "uint8",
                           json::array({{{"name", "sharding_indexed"},
                                         {"configuration",
                                          {{"chunk_shape", {1, 1}},
                                           {"codecs", json::array({bytes_codec})},
                                           {"index_codecs", json::array({bytes_codec})}}}}})));
  // Inner chunk p holds p mod 251 at offset p; the index follows the data.
  Bytes shard(n * n + 16 * n * n);
  for (std::uint64_t p = 0; p < n * n; ++p) {
    shard[p] = static_cast<std::uint8_t>(p % 251);
    ij::core::store_le64(shard.data() + n * n + 16 * p, p);
    ij::core::store_le64(shard.data() + n * n + 16 * p + 8, 1);
  }
  testing::write_bytes(dir / "c/0/0", shard);

  auto array = read_zarr_metadata(dir, nullptr, nullptr, zarr_array_budget_bytes / 2);
  ASSERT_TRUE(array) << array.error().text();
  auto level = open_zarr_level(*array, std::vector<std::uint64_t>{0});
  ASSERT_TRUE(level) << level.error().text();
  const auto& reader = *std::get<ZarrChunkSource::Program>((*level)->chunk_source.kind).shard_reader;

  std::expected<ij::core::PlaneBuffer, IoError> plane = std::unexpected(IoError::io(""));
  const ij::core::SelRect rect{300, 600, 32, 32};
  const auto cost =
      measure_cost([&] { plane = read_zarr_region(**level, ij::core::SliceAxis::XY, 0, 0, 0, rect); });
  ASSERT_TRUE(plane) << plane.error().text();
  for (std::uint64_t j = 0; j < rect.h; ++j)
    for (std::uint64_t i = 0; i < rect.w; ++i) {
      const std::uint64_t p = (rect.y + j) * n + rect.x + i;
      ASSERT_EQ(std::to_integer<int>(plane->bytes()[j * rect.w + i]), static_cast<int>(p % 251))
          << i << "," << j;
    }
  // The one index stays, alone, though it weighs more than the cache's limit.
  EXPECT_EQ(reader.index_cache->size(), 1u);
  EXPECT_EQ(reader.index_cache->weight(), 16 * n * n);
  EXPECT_LT(cost.cpu_seconds, max_seconds);
}

// Every inner chunk of a shard used to open, size, read and close the shard file. The shard is opened
// once for its index and all its inner chunks, each one positioned read through the open file; only the
// most recently read shards stay open, and a shard reopened after a rewrite has its index read again.
TEST_F(ZarrReadCost, InnerChunksOfAShardAreReadThroughOneOpenFile) {
  constexpr std::uint64_t side = 32, shards = max_zarr_open_shards + 2;
  const auto dir = folder_.path() / "shards.zarr";
  testing::write_json(dir / "zarr.json", one_sample_shards({side, side * shards}, side));
  for (std::uint64_t s = 0; s < shards; ++s)
    testing::write_bytes(dir / fmt::format("c/0/{}", s), one_sample_shard(side, s));
  auto array = read_zarr_metadata(dir, nullptr, nullptr, zarr_array_budget_bytes);
  ASSERT_TRUE(array) << array.error().text();
  auto level = open_zarr_level(*array, std::vector<std::uint64_t>{0});
  ASSERT_TRUE(level) << level.error().text();
  const auto& program = std::get<ZarrChunkSource::Program>((*level)->chunk_source.kind);
  ShardReader reader = *program.shard_reader;
  const auto counting = std::make_shared<CountingStore>(array->store);
  reader.store = counting;
  reader.index_cache = std::make_shared<ShardIndexCache>(1 << 20);

  const auto expect_sample = [&](std::uint64_t y, std::uint64_t x, std::uint64_t salt) {
    const std::vector<std::uint64_t> indices{y, x};
    auto stored = fetch_zarr_chunk(reader, *program.read_array, indices);
    ASSERT_TRUE(stored) << stored.error().text();
    ASSERT_TRUE(*stored) << y << "," << x;
    ASSERT_EQ((*stored)->size(), 1u);
    EXPECT_EQ((**stored)[0], (y * side + x % side + salt) % 251) << y << "," << x;
  };
  // Two whole shards: two opens, and one read for each index and each inner chunk.
  for (std::uint64_t y = 0; y < side; ++y)
    for (std::uint64_t x = 0; x < 2 * side; ++x) expect_sample(y, x, x / side);
  EXPECT_EQ(counting->opens.load(), 2u);
  EXPECT_EQ(counting->reads.load(), 2 + 2 * side * side);
  EXPECT_EQ(counting->lookups.load(), 0u);
  EXPECT_EQ(reader.index_cache->open_files(), 2u);

  // One inner chunk of every shard: the oldest shards are closed, their indexes kept.
  for (std::uint64_t s = 0; s < shards; ++s) expect_sample(1, s * side + 1, s);
  EXPECT_EQ(counting->opens.load(), shards);
  EXPECT_EQ(reader.index_cache->open_files(), max_zarr_open_shards);
  EXPECT_EQ(reader.index_cache->size(), shards);

  // Shard 0 was closed; rewritten with its chunks in the other order (and one more byte), it is opened
  // again and its index read again, so no inner chunk is read at a range of the old index.
  Bytes rewritten = one_sample_shard(side, 100, true);
  rewritten.insert(rewritten.begin() + side * side, 0);
  testing::write_bytes(dir / "c/0/0", rewritten);
  const std::uint64_t reads = counting->reads.load();
  for (std::uint64_t x = 0; x < 4; ++x) expect_sample(3, x, 100);
  EXPECT_EQ(counting->opens.load(), shards + 1);
  EXPECT_EQ(counting->reads.load(), reads + 1 + 4);
  EXPECT_EQ(reader.index_cache->open_files(), max_zarr_open_shards);
}

// A plain v3 array whose zarr.json carries 2 MB of empty lists in its attributes: the scan parses it, the
// array's open takes the parsed document over, and the re-check before the open hashes the file once
// without parsing it.
TEST_F(ZarrReadCost, AMetadataDocumentIsParsedOncePerOpen) {
  const auto dir = folder_.path() / "heavy.zarr";
  json document =
      testing::v3_document({64, 64}, {32, 32}, "uint16",
                           json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}}));
  document["attributes"]["padding"] = json::array();
  for (int i = 0; i < 700'000; ++i) document["attributes"]["padding"].push_back(json::array());
  testing::write_json(dir / "zarr.json", document);
  ASSERT_GT(std::filesystem::file_size(dir / "zarr.json"), 2'000'000u);

  const std::uint64_t before = zarr_metadata_documents_parsed();
  std::expected<std::vector<ij::core::ImageDocument>, IoError> opened = std::unexpected(IoError::io(""));
  const auto cost = measure_cost([&] {
    auto collection = open_zarr_collection(dir);
    ASSERT_TRUE(collection && *collection) << (collection ? "not a store" : collection.error().text());
    ASSERT_EQ((*collection)->images.size(), 1u);
    opened = open_zarr_image(std::move(**collection), {true});
  });
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ(zarr_metadata_documents_parsed() - before, 1u);
  EXPECT_LT(cost.cpu_seconds, 2 * max_seconds);

  // A change between the scan and the open is still seen.
  auto collection = open_zarr_collection(dir);
  ASSERT_TRUE(collection && *collection);
  document["attributes"]["padding"].push_back(1);
  testing::write_json(dir / "zarr.json", document);
  auto changed = open_zarr_image(std::move(**collection), {true});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            fmt::format("Zarr: metadata changed or became unavailable; reopen the image to choose channels "
                        "again: {}",
                        (dir / "zarr.json").string()));
}

// A sharded v3 array whose zarr.json carries a million empty lists in its attributes. The scan, the
// array's open, the document kept for the sharding rewrite and the rewritten metadata all share the one
// parsed document: opening the image grows the peak by a fraction of what parsing the document once
// takes. (Its own suite, so that CTest runs it in a process of its own: an earlier, larger peak would hide
// the growth.)
TEST(ZarrMetadataHeldOnce, AnOpenImageHoldsItsMetadataDocumentOnce) {
  core::testing::TempDir folder;
  const auto dir = folder.path() / "heavy.zarr";
  json document = one_sample_shards({64, 64}, 32);
  document["codecs"][0]["configuration"]["chunk_shape"] = {16, 16};
  document["attributes"]["padding"] = "padding";
  // Written as text: a document built in memory would raise the peak before anything is measured.
  std::string text = document.dump();
  std::string padding = "[[]";
  for (int i = 1; i < 1'000'000; ++i) padding += ",[]";
  padding += "]";
  text.replace(text.find("\"padding\"}"), 9, padding);
  testing::write_bytes(dir / "zarr.json", Bytes(text.begin(), text.end()));
  text = std::string();
  padding = std::string();

  const auto parse = measure_cost([&] { ASSERT_TRUE(read_metadata_document(dir / "zarr.json")); });
  if (parse.peak_growth_mib < 16)
    GTEST_SKIP() << "an earlier test's peak hides the document's (" << parse.peak_growth_mib << " MiB)";

  std::expected<std::vector<ij::core::ImageDocument>, IoError> opened = std::unexpected(IoError::io(""));
  const auto open = measure_cost([&] {
    auto collection = open_zarr_collection(dir);
    ASSERT_TRUE(collection && *collection) << (collection ? "not a store" : collection.error().text());
    opened = open_zarr_image(std::move(**collection), {true});
  });
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_EQ(opened->size(), 1u);
  RecordProperty("parse_peak_mib", std::to_string(parse.peak_growth_mib));
  RecordProperty("open_peak_growth_mib", std::to_string(open.peak_growth_mib));
  // The open parses the document once more (the scan's parse): that reuses the memory the first parse
  // freed, except under the sanitizers, which keep freed memory out of use for a while. Any copy of the
  // attributes is a third to a half of the parse's peak more.
#if defined(QV_ADDRESS_SANITIZER)
  EXPECT_LT(open.peak_growth_mib, parse.peak_growth_mib)
#else
  EXPECT_LT(4 * open.peak_growth_mib, parse.peak_growth_mib)
#endif
      << "parsing took " << parse.peak_growth_mib << " MiB, the open " << open.peak_growth_mib << " MiB more";
}

// The planes of one slab of chunks (4 slices, a 4 × 4 grid of chunks under each plane) read one after
// another through a chunk cache that holds all but one of those chunks, as a load of planes through a
// cache barely the size of a slab does. Each plane takes the chunks the cache holds before it decodes the
// one it lacks, so each plane after the first reads one chunk; read in grid order, a plane finds chunks
// just evicted by the decodes before it in the same read, and reads them again.
TEST_F(ZarrReadCost, PlanesThroughACacheShortOfOneChunkReadOneChunkEach) {
  constexpr std::uint64_t depth = 4, side = 32, tile = 8, across = side / tile;
  constexpr std::uint64_t chunk_bytes = depth * tile * tile * 2, chunks = across * across;
  const auto dir = folder_.path() / "slab.zarr";
  write_slab_array(dir, depth, side, depth, tile);
  const auto sample = [](std::uint64_t z, std::uint64_t y, std::uint64_t x) {
    return slab_sample(side, z, y, x);
  };
  auto [counting, level] = open_counted(dir);
  ASSERT_TRUE(level) << level.error().text();

  const std::uint64_t budget = zarr_cache_budget_bytes();
  set_zarr_cache_budget((chunks - 1) * chunk_bytes);
  std::vector<std::expected<ij::core::PlaneBuffer, IoError>> planes;
  for (std::uint64_t z = 0; z < depth; ++z) planes.push_back(ZarrPlaneSource(*level, 0, z, 0).read_plane());
  const std::uint64_t reads = counting->lookups.load();
  set_zarr_cache_budget(budget);

  EXPECT_EQ(reads, chunks + depth - 1);
  for (std::uint64_t z = 0; z < depth; ++z) {
    ASSERT_TRUE(planes[z]) << planes[z].error().text();
    const auto bytes = planes[z]->bytes();
    for (const auto& [y, x] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {5, 7}, {17, 30}, {31, 31}})
      EXPECT_EQ(ij::core::load_le16(bytes, 2 * (y * side + x)), sample(z, y, x)) << z << " " << y << " " << x;
  }
}

// Every plane of a 64-slice array whose chunks each span 16 slices (a 4 × 4 grid of them under each plane),
// loaded at once on four threads through a chunk cache that holds one such slab of chunks, as a full load
// of a volume larger than the cache does. The planes are loaded in index order, so the planes in flight
// share their chunks: each chunk is read about once (a chunk for every plane, 1,024 reads, when the
// threads work on far-apart slices and evict each other's chunks), and the planes are the bytes of a
// serial read.
TEST_F(ZarrReadCost, AParallelLoadOfEveryPlaneReadsEachChunkAboutOnce) {
  constexpr std::uint64_t depth = 64, side = 32, slab = 16, tile = 8, across = side / tile;
  constexpr std::uint64_t chunk_bytes = slab * tile * tile * 2, chunks = depth / slab * across * across;
  const auto dir = folder_.path() / "slabs.zarr";
  write_slab_array(dir, depth, side, slab, tile);
  const auto sample = [](std::uint64_t z, std::uint64_t y, std::uint64_t x) {
    return slab_sample(side, z, y, x);
  };
  auto [counting, level] = open_counted(dir);
  ASSERT_TRUE(level) << level.error().text();
  // Slow enough that the four threads are reading at the same time.
  counting->read_delay = std::chrono::milliseconds(1);

  const std::uint64_t budget = zarr_cache_budget_bytes();
  set_zarr_cache_budget(across * across * chunk_bytes);
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < depth; ++z)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<const ZarrPlaneSource>(*level, 0, z, 0)));
  auto stack =
      *ij::core::Hyperstack::create(std::move(slots), {side, side, 1, depth, 1}, ij::core::PixelType::U16);
  std::expected<std::vector<ij::core::SharedPlane>, ij::core::StackError> planes =
      std::vector<ij::core::SharedPlane>{};
  tbb::task_arena four(4);
  four.execute([&] { planes = ij::core::load_planes_parallel(*stack, 0, depth); });
  const std::uint64_t reads = counting->lookups.load();
  counting->read_delay = std::chrono::milliseconds(0);
  set_zarr_cache_budget(budget);
  ASSERT_TRUE(planes) << planes.error().message();

  // A few more reads than chunks where the planes in flight straddle two slabs.
  EXPECT_GE(reads, chunks);
  EXPECT_LE(reads, 2 * chunks);
  for (std::uint64_t z = 0; z < depth; ++z) {
    (*level)->cache->purge((*level)->cache_id);
    auto serial = ZarrPlaneSource(*level, 0, z, 0).read_plane();
    ASSERT_TRUE(serial) << serial.error().text();
    const auto bytes = (*planes)[z]->bytes();
    ASSERT_TRUE(std::ranges::equal(bytes, serial->bytes())) << "plane " << z;
    EXPECT_EQ(ij::core::load_le16(bytes, 2 * (5 * side + 7)), sample(z, 5, 7));
  }
}

}  // namespace
}  // namespace ij::io
