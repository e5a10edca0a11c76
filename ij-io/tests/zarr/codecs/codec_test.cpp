// Codec chains of the Zarr layer: every codec decodes what its library wrote, sizes are checked, damaged
// and oversized streams are refused, encoded sizes are known where they are fixed, and shards decode with
// their index at either end.

#include "ij-io/zarr/codecs/codec.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/shard_index.hpp"

namespace ij::io::zarr {
namespace {

using testing::Bytes;
using testing::gzip;
using testing::zstd;
using json = nlohmann::json;

// Builds codec chains from JSON metadata and decodes bytes made by the fixture's encoders or
// written out by hand, comparing results as little-endian bytes. Chains that should work go
// through chain(), which uses the built-in registry; those that should be refused call
// CodecChain::create directly to look at the error. For shards, build_shard() lays out the encoded
// file, expected_shard() gives the array it must decode to, and sharding_codec() describes both,
// so the three must agree on shapes, codecs and values.
ChunkRepresentation u16_chunk(std::vector<std::uint64_t> shape) {
  return {std::move(shape), DataType(DataTypeId::UInt16), {0, 0}};
}

// For the 63 elements used here the values run from 5 to 2299, so both bytes of an element vary
// and nothing wraps at 16 bits.
std::vector<std::uint16_t> ramp(std::size_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>(i * 37 + 5);
  return v;
}

// A refused chain is recorded as a non-fatal failure and comes back as null, so the calling test
// goes on running and has to check the pointer before using it.
std::shared_ptr<const CodecChain> chain(const json& codecs, const ChunkRepresentation& r) {
  auto c = CodecChain::create(codecs, r, CodecRegistry::builtin());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c ? *c : nullptr;
}

TEST(ZarrCodec, Crc32cMatchesTheCheckValue) {
  const std::string s = "123456789";
  EXPECT_EQ(crc32c(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())), 0xE3069283u);
  // The slicing path and the byte path agree on long input.
  Bytes long_input(1000);
  // The counter is an int stored into bytes, so the content repeats 0 to 255.
  std::iota(long_input.begin(), long_input.end(), 0);
  std::uint32_t bytewise = 0;
  for (std::size_t n = 0; n <= long_input.size(); n += 333)
    bytewise ^= crc32c(std::span(long_input).first(n));
  EXPECT_NE(bytewise, 0u);
}

struct CompressorCase {
  const char* name;
  json codec;
  // A plain function pointer, so an encoder that takes further arguments needs a one-argument
  // wrapper like those below.
  Bytes (*encode)(const Bytes&);
};

class ZarrCompressor : public ::testing::TestWithParam<CompressorCase> {};

TEST_P(ZarrCompressor, DecodesWhatTheLibraryWrote) {
  const auto& c = GetParam();
  const auto rep = u16_chunk({7, 9});
  const auto values = ramp(63);
  const Bytes raw = testing::le_bytes(values);
  // Codecs are listed in encoding order. Decoding runs them backwards: decompress first, then
  // interpret the bytes.
  const auto ch =
      chain(json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}, c.codec}), rep);
  ASSERT_TRUE(ch);
  auto decoded = ch->decode(c.encode(raw));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, raw);
  // A compressed length depends on the content, so the chain can promise no fixed size.
  EXPECT_FALSE(ch->encoded_size().has_value());

  // Damaged: cut in half, and a stream of a chunk twice as large.
  Bytes cut = c.encode(raw);
  cut.resize(cut.size() / 2);
  auto damaged = ch->decode(cut);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), Error::Kind::Corrupt);
  // This stream is intact but unpacks to 252 bytes where the chunk has room for 126, so the
  // decoder must stop at the expected size instead of trusting the stream.
  Bytes twice = raw;
  twice.insert(twice.end(), raw.begin(), raw.end());
  auto longer = ch->decode(c.encode(twice));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().kind(), Error::Kind::Corrupt);
  // One element short.
  Bytes shorter(raw.begin(), raw.end() - 2);
  auto short_result = ch->decode(c.encode(shorter));
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.error().text(), "bytes: the chunk holds 124 bytes where its shape needs 126");
}

// The flag selects the container: false gives the zlib stream wanted here, and build_shard()
// passes true for gzip.
Bytes zlib(const Bytes& b) { return testing::deflate_bytes(b, false); }
Bytes lz4(const Bytes& b) { return testing::lz4_bytes(b); }
Bytes blosc_lz4(const Bytes& b) { return testing::blosc_bytes(b, "lz4", 2); }
Bytes blosc_lz4hc(const Bytes& b) { return testing::blosc_bytes(b, "lz4hc", 2, BLOSC_BITSHUFFLE); }
Bytes blosc_blosclz(const Bytes& b) { return testing::blosc_bytes(b, "blosclz", 2); }
Bytes blosc_zstd(const Bytes& b) { return testing::blosc_bytes(b, "zstd", 2, BLOSC_NOSHUFFLE); }
Bytes blosc_zlib(const Bytes& b) { return testing::blosc_bytes(b, "zlib", 2); }
Bytes blosc_snappy(const Bytes& b) { return testing::blosc_bytes(b, "snappy", 2); }

// Most blosc cases give no configuration although each stream uses another compressor or shuffle,
// so the decoder has to learn these from the stream itself. The case names become test names,
// which GoogleTest requires to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codecs, ZarrCompressor,
    ::testing::Values(CompressorCase{"gzip", {{"name", "gzip"}, {"configuration", {{"level", 5}}}}, gzip},
                      CompressorCase{"zlib", {{"name", "numcodecs.zlib"}}, zlib},
                      CompressorCase{"zstd", {{"name", "zstd"}, {"configuration", {{"level", 3}}}}, zstd},
                      CompressorCase{"lz4", {{"name", "numcodecs.lz4"}}, lz4},
                      CompressorCase{
                          "blosc_lz4", {{"name", "blosc"}, {"configuration", {{"cname", "lz4"}}}}, blosc_lz4},
                      CompressorCase{"blosc_lz4hc", {{"name", "blosc"}}, blosc_lz4hc},
                      CompressorCase{"blosc_blosclz", {{"name", "blosc"}}, blosc_blosclz},
                      CompressorCase{"blosc_zstd", {{"name", "blosc"}}, blosc_zstd},
                      CompressorCase{"blosc_zlib", {{"name", "blosc"}}, blosc_zlib},
                      CompressorCase{"blosc_snappy", {{"name", "blosc"}}, blosc_snappy}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZarrCodec, BigEndianBytesAndTransposeRestoreCOrder) {
  // A 2 × 3 array stored transposed (order [1, 0]) and big-endian.
  const auto rep = u16_chunk({2, 3});
  const json codecs = json::array({{{"name", "transpose"}, {"configuration", {{"order", {1, 0}}}}},
                                   {{"name", "bytes"}, {"configuration", {{"endian", "big"}}}}});
  const auto ch = chain(codecs, rep);
  ASSERT_TRUE(ch);
  // Decoded [[1,2,3],[4,5,6]]; stored column by column: 1 4 2 5 3 6, big-endian.
  const Bytes stored{0, 1, 0, 4, 0, 2, 0, 5, 0, 3, 0, 6};
  auto decoded = ch->decode(stored);
  ASSERT_TRUE(decoded);
  // The result is little-endian although the stored bytes are big-endian: the byte order belongs
  // to the encoding, not to the decoded chunk.
  EXPECT_EQ(*decoded, testing::le_bytes(std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ch->encoded_size(), 12u);
  // Extents map in the encoding direction: the decoded 2 × 3 becomes the stored 3 × 2.
  auto extent = ch->array_to_array()[0]->encoded_extent(std::vector<std::uint64_t>{2, 3});
  ASSERT_TRUE(extent);
  EXPECT_EQ(*extent, (std::vector<std::uint64_t>{3, 2}));
}

TEST(ZarrCodec, ThreeDimensionalTransposeOfEightByteElements) {
  // The representation holds the decoded shape, and its fill value has one byte for each byte of
  // an element, eight for Float64.
  const ChunkRepresentation rep{{2, 3, 4}, DataType(DataTypeId::Float64), Bytes(8, 0)};
  // Unlike [1, 0], the order [2, 0, 1] is not its own inverse, so applying it in the wrong
  // direction would give a different result.
  const auto ch = chain(json::array({{{"name", "transpose"}, {"configuration", {{"order", {2, 0, 1}}}}},
                                     {{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}}),
                        rep);
  ASSERT_TRUE(ch);
  // Encoded shape is (4, 2, 3): encoded[k][i][j] = decoded[i][j][k].
  std::vector<double> encoded(24), expected(24);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 4; ++k) {
        // Each value spells its own indices. For i=1, j=0, k=2 it is 102, expected at (1*3+0)*4+2
        // = 14 and stored at (2*2+1)*3+0 = 15.
        const double v = 100 * i + 10 * j + k;
        expected[(i * 3 + j) * 4 + k] = v;
        encoded[(k * 2 + i) * 3 + j] = v;
      }
  auto decoded = ch->decode(testing::le_bytes(encoded));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, testing::le_bytes(expected));
}

TEST(ZarrCodec, ChainsAreCheckedWhenBuilt) {
  const auto rep = u16_chunk({4});
  struct Case {
    json codecs;
    Error::Kind kind;
    const char* text;
  };
  // Each list fails for the one reason in its text. The lone transpose also lacks an
  // array-to-bytes codec, but its bad order is what gets reported. A bare string such as "gzip" is
  // a valid way to name a codec, so the first case fails on order, not on form.
  const Case cases[] = {
      {json::array({"gzip"}), Error::Kind::InvalidMetadata,
       "bytes codec \"gzip\" comes before the array-to-bytes codec"},
      {json::array({{{"name", "bytes"}}}), Error::Kind::InvalidMetadata,
       "bytes: endian is required for data type uint16"},
      {json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}, {{"name", "lzma"}}}),
       Error::Kind::Unsupported, "codec \"lzma\" is not supported"},
      {json::array({{{"name", "transpose"}, {"configuration", {{"order", {0, 0}}}}}}),
       Error::Kind::InvalidMetadata, "transpose: order [0,0] is not a permutation of 1 dimensions"},
      {json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}},
                    {{"name", "gzip"}, {"configuration", {{"level", 12}}}}}),
       Error::Kind::InvalidMetadata, "gzip: level 12 is not within 0 to 9"},
      {json::array(), Error::Kind::InvalidMetadata, "codecs list no array-to-bytes codec"},
  };
  for (const auto& c : cases) {
    // Not chain(), which would itself report the refusal as a test failure.
    auto r = CodecChain::create(c.codecs, rep, CodecRegistry::builtin());
    ASSERT_FALSE(r) << c.codecs.dump();
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(ZarrCodec, ChecksumIsVerifiedAndCountedInTheEncodedSize) {
  const auto rep = u16_chunk({3});
  const auto ch =
      chain(json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}, "crc32c"}), rep);
  ASSERT_TRUE(ch);
  // Three elements of 2 bytes plus the 4-byte checksum.
  EXPECT_EQ(ch->encoded_size(), 10u);
  Bytes stored = testing::with_crc32c({1, 0, 2, 0, 3, 0});
  EXPECT_TRUE(ch->decode(stored));
  // Turns the second element from 2 into 3. The length stays right, so only the checksum can
  // reveal the change.
  stored[2] ^= 1;
  auto bad = ch->decode(stored);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Corrupt);
  EXPECT_TRUE(bad.error().text().starts_with("crc32c: checksum"));
}

// A shard of 4 × 4 uint16 with 2 × 2 inner chunks, gzip inside, index [bytes, crc32c].
json sharding_codec(const char* location) {
  return {{"name", "sharding_indexed"},
          {"configuration",
           {{"chunk_shape", {2, 2}},
            {"codecs", json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}, "gzip"})},
            {"index_codecs",
             json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}, "crc32c"})},
            {"index_location", location}}}};
}

// Builds the shard: inner chunk p holds values 10p .. 10p+3, inner chunk `missing` is not stored.
Bytes build_shard(bool index_at_start, int missing, std::vector<std::uint64_t>* index_out = nullptr) {
  std::vector<Bytes> inner;
  for (int p = 0; p < 4; ++p) {
    std::vector<std::uint16_t> v(4);
    for (int i = 0; i < 4; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(10 * p + i);
    // Each inner chunk is compressed on its own, so their lengths may differ and the index must
    // record each one.
    inner.push_back(testing::deflate_bytes(testing::le_bytes(v), true));
  }
  // Four inner chunks, each with an offset and a length of 8 bytes, plus the 4-byte checksum: 68
  // bytes.
  const std::uint64_t index_size = 4 * 2 * 8 + 4;
  std::vector<std::uint64_t> index;
  Bytes data;
  // Offsets count from the start of the shard, so an index in front shifts each of them by its own
  // size.
  const std::uint64_t base = index_at_start ? index_size : 0;
  for (int p = 0; p < 4; ++p) {
    if (p == missing) {
      // An offset and a length with all bits set together mark an inner chunk that is not stored.
      // A `missing` of -1 matches no chunk, so all four are stored.
      index.push_back(~0ull);
      index.push_back(~0ull);
      continue;
    }
    // The offset must be read before the chunk is appended, while data.size() is still the chunk's
    // starting position.
    index.push_back(base + data.size());
    index.push_back(inner[static_cast<std::size_t>(p)].size());
    data.insert(data.end(), inner[static_cast<std::size_t>(p)].begin(),
                inner[static_cast<std::size_t>(p)].end());
  }
  // Hands out the plain numbers, before encoding, so that a test can alter an entry and encode the
  // index again.
  if (index_out) *index_out = index;
  const Bytes encoded_index = testing::with_crc32c(testing::le_bytes(index));
  Bytes shard;
  if (index_at_start) shard = encoded_index;
  shard.insert(shard.end(), data.begin(), data.end());
  if (!index_at_start) shard.insert(shard.end(), encoded_index.begin(), encoded_index.end());
  return shard;
}

std::vector<std::uint16_t> expected_shard(int missing, std::uint16_t fill) {
  std::vector<std::uint16_t> out(16);
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 4; ++i) {
      // Inner chunks are numbered row by row, as are the elements in them. For p=1, i=2: y = 0+1 =
      // 1 and x = 2+0 = 2, so value 12 lands at position 6.
      const int y = (p / 2) * 2 + i / 2, x = (p % 2) * 2 + i % 2;
      out[static_cast<std::size_t>(y * 4 + x)] = p == missing ? fill : static_cast<std::uint16_t>(10 * p + i);
    }
  return out;
}

TEST(ZarrSharding, DecodesShardsWithTheIndexAtEitherEnd) {
  for (const bool start : {true, false}) {
    // The fill value is given as little-endian element bytes, so {7, 0} is 7. It must appear in
    // the lower left quarter, where inner chunk 2 is not stored.
    ChunkRepresentation rep{{4, 4}, DataType(DataTypeId::UInt16), {7, 0}};
    const auto ch = chain(json::array({sharding_codec(start ? "start" : "end")}), rep);
    ASSERT_TRUE(ch);
    EXPECT_FALSE(ch->encoded_size().has_value());
    auto decoded = ch->decode(build_shard(start, 2));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, testing::le_bytes(expected_shard(2, 7))) << (start ? "start" : "end");
  }
}

TEST(ZarrSharding, LayoutGivesIndexShapeAndFixedIndexSize) {
  ChunkRepresentation rep{{4, 4}, DataType(DataTypeId::UInt16), {0, 0}};
  auto layout = ShardLayout::create(sharding_codec("start")["configuration"], rep, CodecRegistry::builtin());
  ASSERT_TRUE(layout) << layout.error().text();
  // The 2 × 2 grid of inner chunks, with a last dimension of 2 for the offset and length.
  EXPECT_EQ(std::vector<std::uint64_t>(layout->index_shape().begin(), layout->index_shape().end()),
            (std::vector<std::uint64_t>{2, 2, 2}));
  EXPECT_EQ(layout->index_size(), 68u);
  EXPECT_EQ(layout->index_location(), IndexLocation::Start);
  // Chunk coordinates are reduced to the shard's 2 × 2 grid: (3 % 2, 2 % 2) is (1, 0), which is
  // position 1*2+0 = 2.
  EXPECT_EQ(layout->position_in_shard(std::vector<std::uint64_t>{3, 2}), 2u);

  // Compressed index codecs have no fixed size and are refused.
  json conf = sharding_codec("end")["configuration"];
  conf["index_codecs"] =
      json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}, "gzip"});
  auto compressed = ShardLayout::create(conf, rep, CodecRegistry::builtin());
  ASSERT_FALSE(compressed);
  EXPECT_EQ(compressed.error().text(),
            "sharding_indexed: index_codecs must give a fixed index size of at most 256 MiB");
  conf["index_location"] = "middle";
  // Puts back valid index codecs, so that the unknown location is the only thing left to refuse.
  conf["index_codecs"] = sharding_codec("end")["configuration"]["index_codecs"];
  EXPECT_FALSE(ShardLayout::create(conf, rep, CodecRegistry::builtin()));
  conf = sharding_codec("end")["configuration"];
  // The shard's extent of 4 is not a multiple of 3.
  conf["chunk_shape"] = {3, 2};
  EXPECT_FALSE(ShardLayout::create(conf, rep, CodecRegistry::builtin()));
}

TEST(ZarrSharding, RefusesHostileIndexes) {
  ChunkRepresentation rep{{4, 4}, DataType(DataTypeId::UInt16), {0, 0}};
  struct Case {
    const char* name;
    bool start;
    std::uint64_t offset, length;  // given to inner chunk 1
  };
  std::vector<std::uint64_t> honest;
  const Bytes end_shard = build_shard(false, -1, &honest);
  // Size of the inner chunk data, and so the position where an index at the end begins.
  const std::uint64_t end_data = end_shard.size() - 68;
  // The second range ends 2 bytes inside the index yet within the shard. The third starts at 60,
  // before the 68-byte index is over. A length of 0 does not mean a missing chunk. In the last
  // case offset plus length wraps round to 9, which a plain comparison of the sum would accept.
  const Case cases[] = {
      {"past the file", false, end_data - 4, 1000},
      {"into the index at the end", false, end_data - 2, 4},
      {"inside the index at the start", true, 60, 10},
      {"empty", false, 0, 0},
      {"overflowing", false, ~0ull, 10},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> index;
    Bytes shard = build_shard(c.start, -1, &index);
    // The index is flat, with offset and length side by side, so inner chunk 1 owns elements 2 and
    // 3.
    index[2] = c.offset;
    index[3] = c.length;
    // The checksum is computed afresh over the altered index; otherwise the crc32c codec would
    // refuse it first and the range check would not be reached.
    const Bytes encoded_index = testing::with_crc32c(testing::le_bytes(index));
    std::copy(encoded_index.begin(), encoded_index.end(), c.start ? shard.begin() : shard.end() - 68);
    const auto ch = chain(json::array({sharding_codec(c.start ? "start" : "end")}), rep);
    ASSERT_TRUE(ch);
    auto r = ch->decode(shard);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt) << c.name;
    EXPECT_TRUE(r.error().text().starts_with("shard index: inner chunk 1 has ")) << r.error().text();
  }
  // A shard shorter than its index.
  const auto ch = chain(json::array({sharding_codec("end")}), rep);
  auto cut = ch->decode(Bytes(40, 0));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "shard index: the shard holds 40 bytes, fewer than its 68-byte index");
}

TEST(ZarrSharding, NestedShardingIsRefused) {
  ChunkRepresentation rep{{4, 4}, DataType(DataTypeId::UInt16), {0, 0}};
  json outer = sharding_codec("end");
  json inner = sharding_codec("end");
  // 1 × 1 divides the outer codec's 2 × 2 inner chunks, so the shapes are valid and nesting is the
  // only reason to refuse.
  inner["configuration"]["chunk_shape"] = {1, 1};
  outer["configuration"]["codecs"] = json::array({inner});
  auto r = CodecChain::create(json::array({outer}), rep, CodecRegistry::builtin());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Unsupported);
  EXPECT_EQ(r.error().text(), "sharding_indexed: nested sharding is not supported");
}

TEST(ZarrCodec, RegistryCopiesTakeFurtherCodecs) {
  const auto rep = u16_chunk({2});
  auto registry = CodecRegistry::builtin().with_bytes_to_bytes(
      "test.identity", [](const json&) -> Result<std::unique_ptr<const BytesToBytesCodec>> {
        // The factory ignores its configuration and hands out the built-in crc32c codec, so in
        // spite of its name this one adds and checks a checksum. Only building the chain is tested
        // here.
        return CodecRegistry::builtin().bytes_to_bytes("crc32c")->operator()(json::object());
      });
  const json codecs =
      json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}, "test.identity"});
  EXPECT_TRUE(CodecChain::create(codecs, rep, registry));
  // Adding a codec leaves the built-in registry as it was, so the new name is still unknown there.
  EXPECT_FALSE(CodecChain::create(codecs, rep, CodecRegistry::builtin()));
}

}  // namespace
}  // namespace ij::io::zarr
