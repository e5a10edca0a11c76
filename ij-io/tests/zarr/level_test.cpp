// Zarr levels: opening (chunk sources, the sharding rewrite and its refusals, the store registration),
// region reads of every orientation against the array the fixture was built from (ragged edges, missing
// chunks, shards), and the plane and slice sources.

#include "ij-io/zarr/level.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ij-core/bytes.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ij-io/zarr/region.hpp"

namespace ij::io {
namespace {

using json = nlohmann::json;
using ij::core::SliceAxis;
using testing::Bytes;

// Stores one small uint16 array in two layouts, plain gzip chunks and shards, and checks that
// levels opened from them return the same samples. The value of each voxel is computed from its
// coordinates by value_at, both when chunks are written and when results are checked, so no
// reference data is kept. The fixture writes a store into its temporary folder, open turns it into
// a level, and region reads or the plane and slice sources run on that. Both layouts leave the
// same block of voxels unstored, which lets one comparison routine serve both. Other tests cover
// the refusals and how long a store stays registered.
constexpr std::uint16_t fill = 7;

// Each voxel gets its own value, because x stays below 37 and y * 37 + x stays below 1000. Swapped
// axes therefore show up as wrong samples. The largest value is 4 * 1000 + 6 * 37 + 8 = 4230, far
// from wrapping.
std::uint16_t value_at(std::uint64_t z, std::uint64_t y, std::uint64_t x) {
  return static_cast<std::uint16_t>(z * 1000 + y * 37 + x);
}

json bytes_codec() { return {{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}; }

// The samples of a chunk of `extent` at `origin` of a (z, y, x) array of `shape`, padded with the fill value.
Bytes chunk_samples(const std::vector<std::uint64_t>& shape, const std::vector<std::uint64_t>& origin,
                    const std::vector<std::uint64_t>& extent) {
  // Samples are appended with x running fastest, then y, then z, which is the C order of a Zarr
  // chunk.
  std::vector<std::uint16_t> v;
  for (std::uint64_t z = 0; z < extent[0]; ++z)
    for (std::uint64_t y = 0; y < extent[1]; ++y)
      for (std::uint64_t x = 0; x < extent[2]; ++x) {
        const std::uint64_t az = origin[0] + z, ay = origin[1] + y, ax = origin[2] + x;
        // Chunks are stored at full size even where they pass the array's end. The plain chunk at
        // origin (4, 6, 8) holds one real sample, 4230, and 23 fill values.
        v.push_back(az < shape[0] && ay < shape[1] && ax < shape[2] ? value_at(az, ay, ax) : fill);
      }
  return testing::le_bytes(v);
}

// Whether chunk (z, y, x) of the fixtures is left out of the store.
bool left_out(std::uint64_t z, std::uint64_t y, std::uint64_t x) { return z == 1 && y == 1 && x == 0; }

// Each test gets a fresh folder and writes its own store, so damaging a chunk in one test does not
// reach the others.
class ZarrLevel : public ::testing::Test {
 protected:
  const std::vector<std::uint64_t> shape_{5, 7, 9};

  // A plain v3 array of 2 × 3 × 4 chunks with gzip; one chunk is not stored.
  std::filesystem::path plain() {
    const auto dir = folder_ / "plain";
    testing::write_json(
        dir / "zarr.json",
        testing::v3_document(
            shape_, {2, 3, 4}, "uint16",
            json::array({bytes_codec(), {{"name", "gzip"}, {"configuration", {{"level", 1}}}}}), fill));
    // Three chunks on each axis cover the array, since 5 / 2, 7 / 3 and 9 / 4 all round up to 3.
    for (std::uint64_t z = 0; z < 3; ++z)
      for (std::uint64_t y = 0; y < 3; ++y)
        for (std::uint64_t x = 0; x < 3; ++x)
          if (!left_out(z, y, x))
            testing::write_bytes(
                dir / fmt::format("c/{}/{}/{}", z, y, x),
                testing::deflate_bytes(chunk_samples(shape_, {2 * z, 3 * y, 4 * x}, {2, 3, 4}), true));
    return dir;
  }

  // A sharded v3 array: shards of 2 × 6 × 8 holding inner chunks of 1 × 3 × 4, index at `location` with
  // crc32c; one inner chunk is not stored.
  std::filesystem::path sharded(const std::string& location = "end") {
    const auto dir = folder_ / ("sharded_" + location);
    json sharding = {{"name", "sharding_indexed"},
                     {"configuration",
                      {{"chunk_shape", {1, 3, 4}},
                       {"codecs", json::array({bytes_codec()})},
                       {"index_codecs", json::array({bytes_codec(), {{"name", "crc32c"}}})},
                       {"index_location", location}}}};
    testing::write_json(dir / "zarr.json",
                        testing::v3_document(shape_, {2, 6, 8}, "uint16", json::array({sharding}), fill));
    for (std::uint64_t sz = 0; sz < 3; ++sz)
      for (std::uint64_t sy = 0; sy < 2; ++sy)
        for (std::uint64_t sx = 0; sx < 2; ++sx) {
          Bytes data;
          std::vector<std::uint64_t> index;
          // A shard holds 2 × 2 × 2 inner chunks. Each index entry is an offset and a length of 8
          // bytes each, and the checksum adds 4 bytes, 132 in total.
          const std::uint64_t index_bytes = 2 * 2 * 2 * 16 + 4;
          // Offsets count from the start of the shard, so an index placed in front pushes all of
          // them up by its own 132 bytes.
          const std::uint64_t base = location == "start" ? index_bytes : 0;
          for (std::uint64_t iz = 0; iz < 2; ++iz)
            for (std::uint64_t iy = 0; iy < 2; ++iy)
              for (std::uint64_t ix = 0; ix < 2; ++ix) {
                const std::uint64_t z = 2 * sz + iz, y = 2 * sy + iy, x = 2 * sx + ix;
                // The plain chunk left out is two planes deep but an inner chunk only one, so both
                // z = 2 and z = 3 are skipped to leave the same gap.
                if ((z == 2 || z == 3) && y == 1 && x == 0) {  // the same samples as the plain fixture's
                  // An offset and a length with all bits set mark an inner chunk as not stored in
                  // the Zarr sharding format.
                  index.insert(index.end(), {~0ull, ~0ull});
                  continue;
                }
                const Bytes c = chunk_samples(shape_, {z, 3 * y, 4 * x}, {1, 3, 4});
                // The entry is written before the data is appended, because the current data size
                // is this chunk's offset. Inner chunks take 24 bytes, so the first two offsets are
                // 0 and 24 with the index at the end, and 132 and 156 with it at the start.
                index.insert(index.end(), {base + data.size(), c.size()});
                data.insert(data.end(), c.begin(), c.end());
              }
          // The checksum is computed over the little-endian index bytes, so the conversion has to
          // come first.
          const Bytes encoded_index = testing::with_crc32c(testing::le_bytes(index));
          Bytes shard = location == "start" ? encoded_index : data;
          const Bytes& tail = location == "start" ? data : encoded_index;
          shard.insert(shard.end(), tail.begin(), tail.end());
          testing::write_bytes(dir / fmt::format("c/{}/{}/{}", sz, sy, sx), shard);
        }
    return dir;
  }

  // Failures are recorded with EXPECT because ASSERT needs a function that returns void. The
  // caller gets a null level and must check it before use.
  SharedZarrLevel open(const std::filesystem::path& dir, std::vector<std::uint64_t> picked = {0}) {
    auto array = read_zarr_metadata(dir, nullptr, nullptr, zarr_array_budget_bytes);
    EXPECT_TRUE(array) << array.error().text();
    if (!array) return nullptr;
    auto level = open_zarr_level(*array, picked);
    EXPECT_TRUE(level) << level.error().text();
    return level ? *level : nullptr;
  }

  core::testing::TempDir folder_;
};

// Here i is the column and j the row, and rows are taken to follow each other without padding.
std::uint16_t sample(const ij::core::PlaneBuffer& plane, std::uint64_t i, std::uint64_t j) {
  return ij::core::load_le16(plane.bytes().data() + 2 * (j * plane.width() + i));
}

// Every orientation, at several positions and rectangles, equals the fixture's own values.
void expect_regions_match(const ZarrLevelSource& level, const std::vector<std::uint64_t>& shape) {
  struct Case {
    SliceAxis axis;
    std::uint64_t position;
    ij::core::SelRect rect;
  };
  // Rectangles are x, y, width, height in the plane's own axes. XY at 3 and XZ at 4 cross the
  // unstored block, XY at 2 reads the single last corner pixel, and XY at 4, XZ at 6 and YZ at 8
  // lie on the array's last index.
  const Case cases[] = {{SliceAxis::XY, 0, {0, 0, 9, 7}}, {SliceAxis::XY, 3, {0, 0, 9, 7}},
                        {SliceAxis::XY, 4, {3, 2, 6, 5}}, {SliceAxis::XY, 2, {8, 6, 1, 1}},
                        {SliceAxis::XZ, 4, {0, 0, 9, 5}}, {SliceAxis::XZ, 6, {2, 1, 5, 4}},
                        {SliceAxis::YZ, 5, {0, 0, 7, 5}}, {SliceAxis::YZ, 8, {1, 2, 6, 3}}};
  for (const auto& c : cases) {
    auto plane = read_zarr_region(level, c.axis, c.position, 0, 0, c.rect);
    ASSERT_TRUE(plane) << plane.error().text();
    ASSERT_EQ(plane->pixel_type(), ij::core::PixelType::U16);
    ASSERT_EQ(plane->width(), c.rect.w);
    ASSERT_EQ(plane->height(), c.rect.h);
    for (std::uint64_t j = 0; j < c.rect.h; ++j)
      for (std::uint64_t i = 0; i < c.rect.w; ++i) {
        // The rectangle's offset turns plane pixels into array coordinates. XZ and YZ both run z
        // downwards, with x or y across.
        const std::uint64_t h = c.rect.x + i, v = c.rect.y + j;
        std::uint64_t z = 0, y = 0, x = 0;
        if (c.axis == SliceAxis::XY) z = c.position, y = v, x = h;
        if (c.axis == SliceAxis::XZ) z = v, y = c.position, x = h;
        if (c.axis == SliceAxis::YZ) z = v, y = h, x = c.position;
        // The left-out chunk covers z 2–3, y 3–5, x 0–3 (plain) and the same inner chunks' span when sharded.
        const bool missing = z >= 2 && z <= 3 && y >= 3 && y <= 5 && x <= 3;
        // The smallest value the unstored block would hold is 2 * 1000 + 3 * 37 = 2111, so the
        // fill value 7 there cannot be confused with a stored sample.
        const std::uint16_t expected = missing ? fill : value_at(z, y, x);
        ASSERT_EQ(sample(*plane, i, j), expected) << static_cast<int>(c.axis) << " at " << c.position
                                                  << " pixel " << i << "," << j << " of " << shape[0];
      }
  }
}

TEST_F(ZarrLevel, PlainLevelUsesTheLibraryAndReadsEveryOrientation) {
  auto level = open(plain());
  ASSERT_TRUE(level);
  EXPECT_TRUE(std::holds_alternative<ZarrChunkSource::Library>(level->chunk_source.kind));
  expect_regions_match(*level, shape_);
}

TEST_F(ZarrLevel, ShardedLevelsReadInnerChunksWithTheIndexAtEitherEnd) {
  for (const std::string location : {"end", "start"}) {
    auto level = open(sharded(location));
    ASSERT_TRUE(level);
    const auto* program = std::get_if<ZarrChunkSource::Program>(&level->chunk_source.kind);
    ASSERT_TRUE(program);
    ASSERT_TRUE(program->shard_reader);
    // Shards of 2 × 6 × 8 divided by inner chunks of 1 × 3 × 4 give 2 on each axis; the last 2 is
    // the offset and length pair.
    EXPECT_EQ(program->shard_reader->index_shape, (std::vector<std::uint64_t>{2, 2, 2, 2}));
    EXPECT_EQ(program->shard_reader->index_location,
              location == "start" ? zarr::IndexLocation::Start : zarr::IndexLocation::End);
    EXPECT_EQ(program->shard_reader->index_size, 8u * 16 + 4);
    // Opening replaces the shard shape with the inner chunk shape, so region reads work in units
    // of inner chunks.
    EXPECT_EQ(
        std::vector<std::uint64_t>(level->array->chunk_shape().begin(), level->array->chunk_shape().end()),
        (std::vector<std::uint64_t>{1, 3, 4}));
    expect_regions_match(*level, shape_);
  }
}

TEST_F(ZarrLevel, RegionBoundsAreCheckedBeforeAnythingIsRead) {
  auto level = open(plain());
  ASSERT_TRUE(level);
  const std::string outside = "Zarr: Zarr slice region is outside the source volume";
  struct Case {
    SliceAxis axis;
    std::uint64_t position, channel, frame;
    ij::core::SelRect rect;
  };
  // The cases cover empty rectangles, positions one past the end, rectangles that overrun by one,
  // and a channel and frame that do not exist. In the last one x + width wraps round to 1, which a
  // plain sum would accept as inside.
  const Case cases[] = {{SliceAxis::XY, 0, 0, 0, {0, 0, 0, 1}}, {SliceAxis::XY, 0, 0, 0, {0, 0, 1, 0}},
                        {SliceAxis::XY, 5, 0, 0, {0, 0, 1, 1}}, {SliceAxis::XY, 0, 0, 0, {1, 0, 9, 1}},
                        {SliceAxis::XY, 0, 0, 0, {0, 1, 1, 7}}, {SliceAxis::XY, 0, 1, 0, {0, 0, 1, 1}},
                        {SliceAxis::XY, 0, 0, 1, {0, 0, 1, 1}}, {SliceAxis::XZ, 7, 0, 0, {0, 0, 1, 1}},
                        {SliceAxis::YZ, 0, 0, 0, {0, 0, 1, 6}}, {SliceAxis::XY, 0, 0, 0, {~0ull, 0, 2, 1}}};
  for (const auto& c : cases) {
    auto plane = read_zarr_region(*level, c.axis, c.position, c.channel, c.frame, c.rect);
    ASSERT_FALSE(plane);
    EXPECT_EQ(plane.error().text(), outside);
  }
}

TEST_F(ZarrLevel, PlaneSourceDescribesAndLoads) {
  auto level = open(plain());
  ASSERT_TRUE(level);
  const ZarrPlaneSource source(level, 0, 3, 0);
  // The arguments after the level are channel, z and frame. A source for channel 1 can be built
  // and described although the array has only channel 0; the bounds are checked on reading.
  EXPECT_EQ(ZarrPlaneSource(level, 1, 3, 0).describe(), "Zarr C1 Z3 T0");
  auto plane = source.load();
  ASSERT_TRUE(plane) << plane.error();
  EXPECT_EQ((*plane)->width(), 9u);
  // Column 8, row 6 of plane 3 is the last pixel, 3 * 1000 + 6 * 37 + 8 = 3230.
  EXPECT_EQ(sample(**plane, 8, 6), value_at(3, 6, 8));
  auto region = source.load_region({2, 1, 3, 2});
  // Success and a present region are tested separately, because a load can succeed and the value
  // inside still be empty.
  ASSERT_TRUE(region && *region);
  EXPECT_EQ(sample(***region, 0, 0), value_at(3, 1, 2));
  const ZarrSliceSource sections(level);
  auto section = sections.slice(SliceAxis::YZ, 5, 0, 0, {0, 0, 7, 5});
  ASSERT_TRUE(section) << section.error();
  // A YZ section has y across and z down, so pixel (6, 4) at x = 5 is voxel (4, 6, 5).
  EXPECT_EQ(sample(**section, 6, 4), value_at(4, 6, 5));
  EXPECT_EQ(sections.slice(SliceAxis::XY, 9, 0, 0, {0, 0, 1, 1}).error(),
            "Zarr: Zarr slice region is outside the source volume");
}

TEST_F(ZarrLevel, DamagedChunksNameTheOrientationChannelPositionAndFrame) {
  const auto dir = plain();
  // Three bytes that are not a gzip stream replace a chunk the store does contain, so the read
  // fails on decoding and is not answered with the fill value.
  testing::write_bytes(dir / "c/0/0/0", Bytes{1, 2, 3});
  auto level = open(dir);
  ASSERT_TRUE(level);
  // Two pixels at y = 1 need only the damaged chunk. The fixed position 1 appears in the message
  // as fixed1.
  auto plane = read_zarr_region(*level, SliceAxis::XZ, 1, 0, 0, {0, 0, 2, 1});
  ASSERT_FALSE(plane);
  EXPECT_TRUE(plane.error().text().starts_with("Zarr: Zarr Xz C0 fixed1 T0: ")) << plane.error().text();
}

TEST_F(ZarrLevel, OpenRegistersTheStoreUntilTheLevelIsDropped) {
  const auto dir = plain();
  auto level = open(dir);
  ASSERT_TRUE(level);
  // Only the folder is made canonical, because canonical fails on a path that does not exist and
  // out.tif is never written.
  const auto inside = std::filesystem::canonical(dir) / "out.tif";
  {
    // The inner scope releases the lock before the level is dropped, so the registry is not held
    // while the store's entry goes away.
    const RegistryLock lock;
    auto r = ensure_outside_open_zarr_stores(lock, inside);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "The destination is inside a Zarr store used by an open document; save outside that store");
  }
  // This is the test's only reference to the level. The same destination being accepted afterwards
  // shows that nothing else keeps the store registered.
  level.reset();
  const RegistryLock lock;
  EXPECT_TRUE(ensure_outside_open_zarr_stores(lock, inside));
}

TEST_F(ZarrLevel, ShardingRewriteRefusals) {
  struct Case {
    json configuration;
    std::vector<std::uint64_t> shard;
    std::string text;
  };
  const json inner_codecs = json::array({bytes_codec()});
  const json index_codecs = json::array({bytes_codec()});
  // Each configuration breaks one rule: 64 is not a multiple of 30, "middle" is not an index
  // location, the inner codec is itself a shard, and gzip makes the index length depend on its
  // content.
  const Case cases[] = {
      {{{"chunk_shape", {32, 30}}, {"codecs", inner_codecs}, {"index_codecs", index_codecs}},
       {64, 64},
       "Zarr: Invalid Ombrix shard shape"},
      {{{"chunk_shape", {32, 32}},
        {"codecs", inner_codecs},
        {"index_codecs", index_codecs},
        {"index_location", "middle"}},
       {64, 64},
       "Zarr: Invalid Ombrix shard index location"},
      {{{"chunk_shape", {32, 32}},
        {"codecs",
         json::array({{{"name", "sharding_indexed"}, {"configuration", {{"chunk_shape", {16, 16}}}}}})},
        {"index_codecs", index_codecs}},
       {64, 64},
       "Zarr: Nested Ombrix shards are not supported"},
      {{{"chunk_shape", {32, 32}},
        {"codecs", inner_codecs},
        {"index_codecs", json::array({bytes_codec(), {{"name", "gzip"}}})}},
       {64, 64},
       "Zarr: Ombrix shard index must have a bounded fixed size"},
  };
  // The level's own checks, on a document the array layer has not seen: the opened array is a valid one.
  auto valid = read_zarr_metadata(sharded(), nullptr, nullptr, zarr_array_budget_bytes);
  ASSERT_TRUE(valid) << valid.error().text();
  for (const auto& c : cases) {
    // Each case works on its own copy and swaps only the metadata pointer, so the array read from
    // disk stays intact for the next one.
    ZarrArray array = *valid;
    array.codec_metadata = std::make_shared<const json>(testing::v3_document(
        {64, 64}, c.shard, "uint16",
        json::array({{{"name", "sharding_indexed"}, {"configuration", c.configuration}}})));
    auto level = open_zarr_level(array, std::vector<std::uint64_t>{0});
    ASSERT_FALSE(level) << c.text;
    EXPECT_EQ(level.error().text(), c.text);
  }
  // A good inner shape gives the index shape; a missing location is the end.
  ZarrArray array = *valid;
  // Only the document is two-dimensional here; the other fields still come from the 3-D fixture.
  // The expected index shape {2, 2, 2} is 64 / 32 on both axes plus the offset and length pair, so
  // it comes from the document.
  array.codec_metadata = std::make_shared<const json>(testing::v3_document(
      {64, 64}, {64, 64}, "uint16",
      json::array(
          {{{"name", "sharding_indexed"},
            {"configuration",
             {{"chunk_shape", {32, 32}}, {"codecs", inner_codecs}, {"index_codecs", index_codecs}}}}})));
  auto level = open_zarr_level(array, std::vector<std::uint64_t>{0});
  ASSERT_TRUE(level) << level.error().text();
  const auto& reader = *std::get<ZarrChunkSource::Program>((*level)->chunk_source.kind).shard_reader;
  EXPECT_EQ(reader.index_shape, (std::vector<std::uint64_t>{2, 2, 2}));
  EXPECT_EQ(reader.index_location, zarr::IndexLocation::End);
}

}  // namespace
}  // namespace ij::io
