// The chunk layout check of arrays opened for display.

#include "ij-io/zarr/chunk_grid.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ij::io {
namespace {

using json = nlohmann::json;

// Feeds hand-written array metadata to read_chunk_grid and compares each outcome with a table of
// accepted layouts and exact error texts; shard_chunk_counts is checked on its own. No array is
// stored or decoded, since the check needs just the JSON and an element size in bytes. sharded()
// builds the version 3 documents, putting optional codecs before or after the sharding codec,
// while the version 2 cases spell out a bare "chunks" member.
json sharded(json shard, json inner, json extra_codecs_before = json::array(),
             json extra_after = json::array()) {
  json codecs = extra_codecs_before;
  codecs.push_back({{"name", "sharding_indexed"}, {"configuration", {{"chunk_shape", inner}}}});
  for (const auto& c : extra_after) codecs.push_back(c);
  return {{"zarr_format", 3},
          {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", shard}}}}},
          {"codecs", codecs}};
}

TEST(ZarrChunkGrid, LimitsAndShardingRules) {
  struct Case {
    const char* name;
    json document;
    std::uint64_t bytes;
    const char* error;  // nullptr: accepted
    // Errors of kind Context are expected with the "Zarr: " prefix in their text, those of kind
    // Message without it.
    IoError::Kind kind = IoError::Kind::Context;
  };
  const json plain_v3 = {
      {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", {64, 64}}}}}},
      {"codecs", json::array({{{"name", "bytes"}}, {{"name", "gzip"}}})}};
  // The byte limit is inclusive: 8192 × 8192 × 4 is 268,435,456 bytes, exactly 256 MiB, and one
  // more column is refused. The index limit counts inner chunks: (4096 / 4)² is 1,048,576, over
  // one million, while (4096 / 8)² is 262,144. 2^32 × 2^32 is 2^64, one past the largest 64-bit
  // value.
  const Case cases[] = {
      {"v2 exactly 256 MiB", {{"chunks", {1, 8192, 8192}}}, 4, nullptr},
      {"v2 one column more",
       {{"chunks", {1, 8192, 8193}}},
       4,
       "Zarr: Decoded Zarr chunks exceed 256 MiB; rechunk the dataset"},
      {"v3 bytes and gzip", plain_v3, 2, nullptr},
      {"outer crc32c", sharded({64, 64}, {32, 32}, json::array(), json::array({{{"name", "crc32c"}}})), 2,
       "Zarr: Outer shard codec chains are not supported; use compression inside each shard"},
      {"transpose before shards", sharded({64, 64}, {32, 32}, json::array({{{"name", "transpose"}}})), 2,
       "Zarr: Outer shard codec chains are not supported; use compression inside each shard"},
      {"1,048,576 inner chunks", sharded({1, 4096, 4096}, {1, 4, 4}), 1,
       "Zarr: Shard index exceeds one million chunks"},
      {"262,144 inner chunks", sharded({1, 4096, 4096}, {1, 8, 8}), 1, nullptr},
      {"not a multiple", sharded({64, 64}, {48, 48}), 1, "Zarr: Invalid shard shape"},
      {"rank differs", sharded({64, 64}, {32}), 1, "Zarr: Invalid shard rank"},
      {"no shard shape", sharded(nullptr, {32, 32}), 1, "Zarr: Missing shard shape"},
      {"inner too large", sharded({16384, 16384}, {16384, 16384}), 2,
       "Zarr: Decoded Zarr chunks exceed 256 MiB; rechunk the dataset"},
      {"rectangular grid",
       {{"chunk_grid", {{"name", "rectangular"}, {"configuration", {{"chunk_shapes", {{1}}}}}}}},
       1,
       "Zarr: Only regular Zarr chunk grids are supported"},
      {"no grid", json::object(), 1, "Zarr: Only regular Zarr chunk grids are supported"},
      {"zero extent",
       {{"chunks", {0, 64}}},
       1,
       "Invalid or overflowing volume dimensions",
       IoError::Kind::Message},
      {"negative extent", {{"chunks", {-1, 64}}}, 1, "Zarr: Invalid Zarr chunk shape"},
      {"fractional extent", {{"chunks", {1.5, 64}}}, 1, "Zarr: Invalid Zarr chunk shape"},
      {"overflowing product",
       {{"chunks", {1ull << 32, 1ull << 32}}},
       1,
       "Invalid or overflowing volume dimensions",
       IoError::Kind::Message},
      {"empty shape", {{"chunks", json::array()}}, 1, nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_chunk_grid(c.document, c.bytes);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
}

TEST(ZarrChunkGrid, ShardChunkCounts) {
  auto counts = shard_chunk_counts(json{64, 64, 8}, json{32, 16, 8});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (std::vector<std::uint64_t>{2, 4, 1}));
  // 0 is a multiple of 1, so a remainder test alone would let this shape through; a zero extent
  // has to be refused by itself.
  EXPECT_EQ(shard_chunk_counts(json{64, 0}, json{32, 1}).error().text(), "Zarr: Invalid shard shape");
}

}  // namespace
}  // namespace ij::io
