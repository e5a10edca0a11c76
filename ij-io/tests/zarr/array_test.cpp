// The Zarr array layer end to end: metadata models, chunk keys, the file store's refusals, chunk decoding
// with fill values and ragged edges, and subset retrieval through a fetch function. v3 arrays are written
// here from the v3 format's documents.

#include "ij-io/zarr/array.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ij-io/zarr/detail.hpp"
#include "ij-io/zarr/subset.hpp"

namespace ij::io::zarr {
namespace {

using testing::Bytes;
using testing::gzip;
using testing::zstd;
using json = nlohmann::json;

TEST(ZarrDataType, V2DtypesAndV3Names) {
  struct Case {
    const char* dtype;
    const char* name;
    Endian endian;
  };
  // One-byte types have no byte order, so their "|" dtypes come back as Endian::Little. For wider
  // types the order is reported beside the type rather than in it, which is why "<u2" and ">u2"
  // share the name uint16 and must equal the same v3 type.
  for (const auto& c : {Case{"|u1", "uint8", Endian::Little}, Case{"|i1", "int8", Endian::Little},
                        Case{"<u2", "uint16", Endian::Little}, Case{">u2", "uint16", Endian::Big},
                        Case{">i2", "int16", Endian::Big}, Case{"<f4", "float32", Endian::Little},
                        Case{">f8", "float64", Endian::Big}, Case{"|b1", "bool", Endian::Little}}) {
    auto t = data_type_from_v2(c.dtype);
    ASSERT_TRUE(t) << c.dtype;
    EXPECT_EQ(t->type.name(), c.name);
    EXPECT_EQ(t->endian, c.endian);
    auto v3 = data_type_from_v3(c.name);
    ASSERT_TRUE(v3);
    EXPECT_EQ(*v3, t->type);
  }
  // Three groups are refused: kinds the reader has no type for (text, raw bytes, dates, complex),
  // widths no type has, as in "<u3", and multi-byte types that give no order, as in "|u2" and
  // "u2". The last must fail because guessing an order would silently swap bytes.
  for (const char* bad : {"<U4", "|S8", "<M8[ns]", "<c8", "|u2", "u2", "<u3"})
    EXPECT_FALSE(data_type_from_v2(bad)) << bad;
  // A structured dtype arrives as a JSON list of fields instead of a string and has to be refused,
  // not throw.
  EXPECT_FALSE(data_type_from_v2(json::array({json::array({"a", "<u2"})})));
  EXPECT_FALSE(data_type_from_v3("complex64"));
}

TEST(ZarrDataType, FillValues) {
  const DataType f32(DataTypeId::Float32), u8(DataTypeId::UInt8), i16(DataTypeId::Int16);
  auto nan = fill_value_bytes("NaN", f32);
  ASSERT_TRUE(nan);
  float f;
  std::memcpy(&f, nan->data(), 4);
  EXPECT_TRUE(std::isnan(f));
  auto inf = fill_value_bytes("-Infinity", f32);
  std::memcpy(&f, inf->data(), 4);
  EXPECT_EQ(f, -INFINITY);
  // A hex string gives the bits of the float, not its numeric value. 0x3f800000 has sign 0,
  // exponent 127 and an empty mantissa, which is 1.0; read as a number it would be about 1.07e9.
  auto bits = fill_value_bytes("0x3f800000", f32);
  std::memcpy(&f, bits->data(), 4);
  EXPECT_EQ(f, 1.0f);
  // Fill bytes come out low byte first: -2 as an int16 is 0xfffe, stored as fe ff. A null fill
  // value becomes zero bytes of the type's width, and a float without a fraction, such as 3.0, is
  // accepted for an integer type.
  EXPECT_EQ(*fill_value_bytes(-2, i16), (Bytes{0xfe, 0xff}));
  EXPECT_EQ(*fill_value_bytes(nullptr, i16), (Bytes{0, 0}));
  EXPECT_EQ(*fill_value_bytes(3.0, u8), (Bytes{3}));
  // Values the type cannot hold are refused rather than wrapped, rounded or saturated: 256 would
  // wrap to 0 and -1 to 255 in a uint8, and 1e300 is beyond the float32 maximum of about 3.4e38
  // and would turn into infinity.
  EXPECT_FALSE(fill_value_bytes(256, u8));
  EXPECT_FALSE(fill_value_bytes(-1, u8));
  EXPECT_FALSE(fill_value_bytes(1.5, u8));
  EXPECT_FALSE(fill_value_bytes("NaN", u8));
  EXPECT_FALSE(fill_value_bytes(1e300, f32));
}

TEST(ZarrMetadata, ChunkKeysOfBothEncodings) {
  const std::vector<std::uint64_t> idx{1, 0, 23};
  EXPECT_EQ((ChunkKeyEncoding{ChunkKeyEncoding::Kind::Default, '/'}.key(idx)), "c/1/0/23");
  EXPECT_EQ((ChunkKeyEncoding{ChunkKeyEncoding::Kind::Default, '.'}.key(idx)), "c.1.0.23");
  EXPECT_EQ((ChunkKeyEncoding{ChunkKeyEncoding::Kind::V2, '.'}.key(idx)), "1.0.23");
  EXPECT_EQ((ChunkKeyEncoding{ChunkKeyEncoding::Kind::V2, '/'}.key(idx)), "1/0/23");
  // A zero-dimensional array still has one chunk and needs a key for it. With no indices to join,
  // the default encoding leaves its bare prefix "c", while the v2 encoding, which has no prefix,
  // falls back to "0" so that the key is not empty.
  EXPECT_EQ((ChunkKeyEncoding{ChunkKeyEncoding::Kind::Default, '/'}.key({})), "c");
  EXPECT_EQ((ChunkKeyEncoding{ChunkKeyEncoding::Kind::V2, '.'}.key({})), "0");
}

TEST(ZarrMetadata, V3DocumentsAreCheckedMemberByMember) {
  // This document parses as it stands, so each case below, which changes or adds a single member
  // of a copy, can only fail because of that member.
  const json good =
      testing::v3_document({10, 10}, {5, 5}, "uint16",
                           json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}}));
  auto m = parse_v3_array_metadata(good);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->chunk_shape, (std::vector<std::uint64_t>{5, 5}));
  EXPECT_FALSE(m->dimension_names);

  struct Case {
    const char* member;
    json value;
    const char* text;
  };
  // The expected texts are compared in full, so rewording a parser message means changing it here
  // too. The 3.0 in the first case is a JSON float: the format number must be an integer, not
  // merely compare equal to 3.
  const Case cases[] = {
      {"zarr_format", 3.0, "\"zarr_format\" is not 3"},
      {"node_type", "group", "\"node_type\" is not \"array\""},
      {"shape", {10, -1}, "\"shape\" is not a list of non-negative integers"},
      {"chunk_grid",
       {{"name", "rectangular"}},
       "chunk grid \"rectangular\" is not supported; only \"regular\" grids are read"},
      {"data_type", "complex128", "data_type \"complex128\" is not supported"},
      {"fill_value", "x", "fill_value \"x\" is not a value of data type uint16"},
      {"chunk_key_encoding", {{"name", "v3"}}, "chunk_key_encoding \"v3\" is not supported"},
      {"storage_transformers", json::array({{{"name", "x"}}}), "storage transformers are not supported"},
      {"dimension_names", {"y"}, "\"dimension_names\" is not a list with one entry per dimension"},
      {"future_member", 1, "member \"future_member\" is not understood"},
  };
  for (const auto& c : cases) {
    json doc = good;
    doc[c.member] = c.value;
    auto r = parse_v3_array_metadata(doc);
    ASSERT_FALSE(r) << c.member;
    EXPECT_EQ(r.error().text(), c.text);
  }
  json lenient = good;
  // An unknown member is tolerated only when it is an object that says must_understand is false;
  // the bare 1 in the cases above gives no such leave. A null dimension name is kept as an empty
  // optional, so that names stay lined up with their dimensions.
  lenient["future_member"] = {{"must_understand", false}};
  lenient["dimension_names"] = {"y", nullptr};
  auto ok = parse_v3_array_metadata(lenient);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dimension_names, (std::vector<std::optional<std::string>>{"y", std::nullopt}));
}

TEST(ZarrMetadata, V2LayoutBecomesACodecList) {
  const json doc = {{"zarr_format", 2},
                    {"shape", {4, 6}},
                    {"chunks", {2, 3}},
                    {"dtype", ">u2"},
                    {"compressor", {{"id", "zlib"}, {"level", 1}}},
                    {"fill_value", 0},
                    {"order", "F"},
                    {"filters", nullptr},
                    {"dimension_separator", "/"}};
  auto m = parse_v2_array_metadata(doc);
  ASSERT_TRUE(m) << m.error().text();
  // The codec list is in encoding order. Order "F" becomes a transpose that reverses the two axes,
  // the ">" of the dtype moves into the bytes codec, and the compressor comes last with its id
  // turned into the codec name and its remaining members into the configuration.
  EXPECT_EQ(m->codecs, json::parse(R"([{"name":"transpose","configuration":{"order":[1,0]}},
      {"name":"bytes","configuration":{"endian":"big"}},{"name":"numcodecs.zlib","configuration":{"level":1}}])"));
  EXPECT_EQ(m->chunk_key_encoding.key(std::vector<std::uint64_t>{1, 1}), "1/1");

  // Filters change the stored bytes, so ignoring one would give wrong elements without any error.
  // The refusal carries the kind Unsupported, which tells it apart from a damaged document.
  json filtered = doc;
  filtered["filters"] = json::array({{{"id", "delta"}, {"dtype", "<u2"}}});
  auto f = parse_v2_array_metadata(filtered);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), Error::Kind::Unsupported);
  EXPECT_EQ(f.error().text(), "Zarr v2 filters are not supported (\"delta\")");
  json compressed = doc;
  compressed["compressor"] = {{"id", "bz2"}};
  EXPECT_EQ(parse_v2_array_metadata(compressed).error().text(),
            "Zarr v2 compressor \"bz2\" is not supported");
  json v3 = doc;
  v3["zarr_format"] = 3;
  EXPECT_EQ(parse_v2_array_metadata(v3).error().text(), "\"zarr_format\" is not 2");
}

// A 5 × 7 uint16 array in 2 × 3 chunks (ragged at both edges), value 100·y + x, chunk (1, 1) not stored.
class ZarrArrayFolder : public ::testing::Test {
 protected:
  // Every element has its own value, because x stays below 100. No element is 9, as row 0 ends at
  // 6 and row 1 starts at 100, so a 9 in a result can only be the fill value.
  static std::uint16_t value(std::uint64_t y, std::uint64_t x) {
    return static_cast<std::uint16_t>(100 * y + x);
  }

  // Writes the metadata and eight chunks, then opens the array from the same document. The encode
  // function must produce what the codec list describes, since nothing here derives one from the
  // other. The array is handed on through array_ because the ASSERT macros need a function that
  // returns void.
  void write_array(const json& codecs, ChunkKeyEncoding keys, Bytes (*encode)(const Bytes&)) {
    json doc = testing::v3_document({5, 7}, {2, 3}, "uint16", codecs, 9);
    doc["chunk_key_encoding"] = {{"name", keys.kind == ChunkKeyEncoding::Kind::V2 ? "v2" : "default"},
                                 {"configuration", {{"separator", std::string(1, keys.separator)}}}};
    testing::write_json(folder_ / "zarr.json", doc);
    // The grid is 3 × 3: 5 rows in chunks of 2 and 7 columns in chunks of 3 both round up to 3.
    for (std::uint64_t cy = 0; cy < 3; ++cy)
      for (std::uint64_t cx = 0; cx < 3; ++cx) {
        if (cy == 1 && cx == 1) continue;
        // Edge chunks are stored at their full 2 × 3 size, with zeros where they reach past the
        // array. Chunk (2, 2), for example, holds the single real element (4, 6) = 406 and five
        // zeros, none of which may show up in a result.
        std::vector<std::uint16_t> chunk(6, 0);
        for (std::uint64_t y = 0; y < 2; ++y)
          for (std::uint64_t x = 0; x < 3; ++x)
            if (cy * 2 + y < 5 && cx * 3 + x < 7) chunk[y * 3 + x] = value(cy * 2 + y, cx * 3 + x);
        testing::write_bytes(folder_ / keys.key(std::vector<std::uint64_t>{cy, cx}),
                             encode(testing::le_bytes(chunk)));
      }
    auto metadata = parse_v3_array_metadata(doc);
    ASSERT_TRUE(metadata) << metadata.error().text();
    auto store = FileStore::open(folder_.path());
    ASSERT_TRUE(store);
    auto array = Array::open(*metadata, *store);
    ASSERT_TRUE(array) << array.error().text();
    array_ = *array;
  }

  void expect_whole_array() {
    auto all =
        retrieve_subset(*array_, DataType(DataTypeId::UInt16), std::vector<IndexRange>{{0, 5}, {0, 7}});
    ASSERT_TRUE(all) << all.error().text();
    std::vector<std::uint16_t> got(35);
    // The size is taken from the result: 35 elements of two bytes, 70 bytes, exactly what the
    // vector holds.
    std::memcpy(got.data(), all->data(), all->size());
    for (std::uint64_t y = 0; y < 5; ++y)
      for (std::uint64_t x = 0; x < 7; ++x) {
        // Integer division maps an element to its chunk: rows 2 and 3 with columns 3 to 5 fall in
        // the chunk that was not stored and must read as 9.
        const bool missing = y / 2 == 1 && x / 3 == 1;
        EXPECT_EQ(got[y * 7 + x], missing ? 9 : value(y, x)) << y << "," << x;
      }
  }

  core::testing::TempDir folder_;
  std::shared_ptr<const Array> array_;
};

// These encoders take the little-endian bytes of one full chunk in row-major order. Each has to
// undo to the same elements through the codec list it is paired with in a test's cases.
Bytes identity(const Bytes& b) { return b; }
Bytes blosc(const Bytes& b) { return testing::blosc_bytes(b, "lz4", 2); }
Bytes checked(const Bytes& b) { return testing::with_crc32c(b); }
Bytes transposed_gzip(const Bytes& b) {
  // Chunks are 2 × 3; stored transposed (3 × 2).
  Bytes t(b.size());
  // Element (y, x) moves from position y·3 + x to x·2 + y. So (1, 0) goes from 3 to 1 and (0, 1)
  // from 1 to 2, two bytes at a time because the elements are uint16.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      std::memcpy(&t[static_cast<std::size_t>((x * 2 + y) * 2)],
                  &b[static_cast<std::size_t>((y * 3 + x) * 2)], 2);
  return testing::deflate_bytes(t, true);
}

const json little = {{"name", "bytes"}, {"configuration", {{"endian", "little"}}}};

TEST_F(ZarrArrayFolder, ReadsV3ArraysOfEveryCodecAndKeyEncoding) {
  struct Case {
    json codecs;
    ChunkKeyEncoding keys;
    Bytes (*encode)(const Bytes&);
  };
  // Together the cases cover both key encodings with both separators. A codec may be given as a
  // bare name, like "gzip", or as an object with a configuration, and both spellings have to be
  // accepted.
  const Case cases[] = {
      {json::array({little}), {ChunkKeyEncoding::Kind::Default, '/'}, identity},
      {json::array({little, "gzip"}), {ChunkKeyEncoding::Kind::Default, '.'}, gzip},
      {json::array({little, {{"name", "zstd"}, {"configuration", {{"level", 0}, {"checksum", false}}}}}),
       {ChunkKeyEncoding::Kind::V2, '.'},
       zstd},
      {json::array({little,
                    {{"name", "blosc"},
                     {"configuration",
                      {{"cname", "lz4"},
                       {"clevel", 5},
                       {"shuffle", "shuffle"},
                       {"typesize", 2},
                       {"blocksize", 0}}}}}),
       {ChunkKeyEncoding::Kind::V2, '/'},
       blosc},
      {json::array({little, "crc32c"}), {ChunkKeyEncoding::Kind::Default, '/'}, checked},
      {json::array({{{"name", "transpose"}, {"configuration", {{"order", {1, 0}}}}}, little, "gzip"}),
       {ChunkKeyEncoding::Kind::Default, '/'},
       transposed_gzip},
  };
  for (const auto& c : cases) {
    // Three of the cases use the default encoding with "/" and so keep their chunks under c/.
    // Removing the folder first means a case cannot pass on chunks left by the one before.
    std::filesystem::remove_all(folder_.path() / "c");
    write_array(c.codecs, c.keys, c.encode);
    SCOPED_TRACE(c.codecs.dump());
    expect_whole_array();
  }
}

Bytes big_endian_zstd(const Bytes& b) {
  Bytes swapped = b;
  // Swapping each pair of bytes turns little-endian uint16 values into big-endian ones: 102 goes
  // from 66 00 to 00 66. It has to happen before compression, as the bytes codec comes before zstd
  // in the list.
  for (std::size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  return testing::zstd_bytes(swapped);
}
Bytes transposed_blosc(const Bytes& b) {
  // The elements move as in transposed_gzip; only the compressor around them differs, so the
  // transpose is also tried behind a codec that shuffles bytes by element size.
  Bytes t(b.size());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      std::memcpy(&t[static_cast<std::size_t>((x * 2 + y) * 2)],
                  &b[static_cast<std::size_t>((y * 3 + x) * 2)], 2);
  return testing::blosc_bytes(t, "lz4", 2);
}

// Chunks decoded straight into the result (a whole chunk whose part is one run), into scratch (partial and
// ragged chunks, transposes) and missing chunks all give the elements the chunk-by-chunk path gives.
TEST_F(ZarrArrayFolder, SubsetsDecodedInPlaceMatchChunkByChunk) {
  const json transpose = {{"name", "transpose"}, {"configuration", {{"order", {1, 0}}}}};
  const json big = {{"name", "bytes"}, {"configuration", {{"endian", "big"}}}};
  const json blosc_lz4 = {
      {"name", "blosc"},
      {"configuration",
       {{"cname", "lz4"}, {"clevel", 5}, {"shuffle", "shuffle"}, {"typesize", 2}, {"blocksize", 0}}}};
  struct Case {
    json codecs;
    Bytes (*encode)(const Bytes&);
  };
  // The transposed and big-endian cases cannot be used as they come out of the decompressor: their
  // elements must still be reordered or swapped. The last case, little-endian without a transpose,
  // needs neither.
  const Case cases[] = {
      {json::array({transpose, little, "gzip"}), transposed_gzip},
      {json::array({transpose, little, blosc_lz4}), transposed_blosc},
      {json::array({big, "zstd"}), big_endian_zstd},
      {json::array({little, blosc_lz4}), blosc},
  };
  // Whole array; partial chunks only; whole chunks in one run, the missing one among them; rows of whole
  // and ragged chunks; one chunk exactly.
  const std::vector<std::vector<IndexRange>> boxes = {
      {{0, 5}, {0, 7}}, {{1, 4}, {2, 6}}, {{0, 4}, {3, 6}}, {{2, 5}, {0, 7}}, {{2, 4}, {3, 6}}};
  // Passing a fetch function makes the retrieval copy from whole decoded chunks. That serves as
  // the reference for the calls without one, where the retrieval is free to decode straight into
  // its result.
  const ChunkFetch by_chunk = [&](std::span<const std::uint64_t> indices) {
    return array_->decode_chunk(indices);
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(folder_.path() / "c");
    write_array(c.codecs, {ChunkKeyEncoding::Kind::Default, '/'}, c.encode);
    SCOPED_TRACE(c.codecs.dump());
    for (const auto& box : boxes) {
      SCOPED_TRACE(::testing::Message()
                   << box[0].start << ".." << box[0].stop << " x " << box[1].start << ".." << box[1].stop);
      auto fast = retrieve_subset(*array_, DataType(DataTypeId::UInt16), box, {}, {.concurrency = 3});
      auto slow = retrieve_subset(*array_, DataType(DataTypeId::UInt16), box, by_chunk);
      ASSERT_TRUE(fast) << fast.error().text();
      ASSERT_TRUE(slow) << slow.error().text();
      EXPECT_EQ(Bytes(fast->begin(), fast->end()), Bytes(slow->begin(), slow->end()));
      // Agreement between the two paths is not enough, as both could be wrong in the same way, so
      // the elements are also checked against the formula that wrote them.
      std::vector<std::uint16_t> got(fast->size() / 2);
      std::memcpy(got.data(), fast->data(), fast->size());
      // The result holds only the box, in row-major order, so i simply counts up while y and x run
      // over array coordinates.
      std::size_t i = 0;
      for (std::uint64_t y = box[0].start; y < box[0].stop; ++y)
        for (std::uint64_t x = box[1].start; x < box[1].stop; ++x, ++i)
          EXPECT_EQ(got[i], y / 2 == 1 && x / 3 == 1 ? 9 : value(y, x)) << y << "," << x;
    }
  }
}

TEST_F(ZarrArrayFolder, SubsetsGoThroughTheFetchFunction) {
  write_array(json::array({little, "gzip"}), {ChunkKeyEncoding::Kind::Default, '/'}, gzip);
  // The counter is atomic because the retrieval may call the fetch from up to four threads at
  // once.
  std::atomic<int> calls{0};
  const ChunkFetch fetch = [&](std::span<const std::uint64_t> indices) {
    ++calls;
    return array_->decode_chunk(indices);
  };
  // Rows 1..3, columns 2..5: chunks (0..1) × (0..1), four of them.
  auto part = retrieve_subset(*array_, DataType(DataTypeId::UInt16), std::vector<IndexRange>{{1, 4}, {2, 6}},
                              fetch, {.concurrency = 4});
  ASSERT_TRUE(part);
  // Each touched chunk is fetched once, the unstored one included: the fetch is asked for it like
  // the others, and decode_chunk answers with fill values.
  EXPECT_EQ(calls.load(), 4);
  std::vector<std::uint16_t> got(12);
  std::memcpy(got.data(), part->data(), part->size());
  // Row 1 lies in stored chunks, giving 102 to 105. Rows 2 and 3 have only column 2 in a stored
  // chunk; their columns 3 to 5 fall in chunk (1, 1) and read as 9.
  EXPECT_EQ(got, (std::vector<std::uint16_t>{102, 103, 104, 105, 202, 9, 9, 9, 302, 9, 9, 9}));

  // The fetch's error is passed on; so is a chunk of the wrong size.
  const ChunkFetch failing = [&](std::span<const std::uint64_t> indices) -> Result<SharedChunk> {
    if (indices[0] == 1) return std::unexpected(Error(Error::Kind::Corrupt, "damaged chunk"));
    return array_->decode_chunk(indices);
  };
  auto failed = retrieve_subset(*array_, DataType(DataTypeId::UInt16),
                                std::vector<IndexRange>{{0, 5}, {0, 7}}, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "damaged chunk");
  // Four bytes would cover the one element asked for, but the size is checked against the whole
  // chunk, 2 × 3 × 2 = 12 bytes. Without that check, offsets computed from the chunk's shape could
  // run past the end of the buffer.
  const ChunkFetch short_chunk = [](std::span<const std::uint64_t>) -> Result<SharedChunk> {
    return std::make_shared<DecodedChunk>(DecodedChunk{ByteBuffer(4)});
  };
  auto wrong = retrieve_subset(*array_, DataType(DataTypeId::UInt16), std::vector<IndexRange>{{0, 1}, {0, 1}},
                               short_chunk);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "chunk c/0/0: decoded to 4 bytes where its shape needs 12");

  // Requests the array cannot serve.
  EXPECT_EQ(retrieve_subset(*array_, DataType(DataTypeId::Float32), std::vector<IndexRange>{{0, 1}, {0, 1}})
                .error()
                .text(),
            "data type is uint16, not float32");
  // The refused boxes are, in turn, one that ends at row 6 of 5, one whose row range is empty, and
  // one with a single range for two dimensions.
  EXPECT_FALSE(
      retrieve_subset(*array_, DataType(DataTypeId::UInt16), std::vector<IndexRange>{{0, 6}, {0, 1}}));
  EXPECT_FALSE(
      retrieve_subset(*array_, DataType(DataTypeId::UInt16), std::vector<IndexRange>{{2, 2}, {0, 1}}));
  EXPECT_FALSE(retrieve_subset(*array_, DataType(DataTypeId::UInt16), std::vector<IndexRange>{{0, 1}}));
}

// A chunk the non-waiting fetch passes over is fetched with the waiting one after every other chunk was
// tried; the bytes are those of a retrieval without it.
TEST_F(ZarrArrayFolder, SubsetsFetchBusyChunksAfterTheOthers) {
  write_array(json::array({little, "gzip"}), {ChunkKeyEncoding::Kind::Default, '/'}, gzip);
  std::mutex mutex;
  std::vector<std::string> calls;
  const auto name = [](std::span<const std::uint64_t> i) { return fmt::format("{}{}", i[0], i[1]); };
  const ChunkFetch fetch = [&](std::span<const std::uint64_t> indices) {
    const std::scoped_lock lock(mutex);
    calls.push_back("wait " + name(indices));
    return array_->decode_chunk(indices);
  };
  const ChunkFetchUnlessBusy unless_busy =
      [&](std::span<const std::uint64_t> indices) -> std::optional<Result<SharedChunk>> {
    const std::scoped_lock lock(mutex);
    calls.push_back("try " + name(indices));
    // An empty optional means only that the chunk was passed over; it is not an error and not a
    // missing chunk. The retrieval must come back to it through the waiting fetch.
    if (indices[0] == 0 && indices[1] == 0) return std::nullopt;  // busy in another thread
    return array_->decode_chunk(indices);
  };
  const std::vector<IndexRange> box{{1, 4}, {2, 6}};  // chunks (0..1) × (0..1)
  // With a concurrency of 1 the calls come in a fixed order, so the log can be compared exactly:
  // four tries in grid order, then the one wait for the chunk that was passed over.
  auto part =
      retrieve_subset(*array_, DataType(DataTypeId::UInt16), box, fetch, {.concurrency = 1}, unless_busy);
  auto plain = retrieve_subset(*array_, DataType(DataTypeId::UInt16), box);
  ASSERT_TRUE(part) << part.error().text();
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(part->begin(), part->end()), Bytes(plain->begin(), plain->end()));
  EXPECT_EQ(calls, (std::vector<std::string>{"try 00", "try 01", "try 10", "try 11", "wait 00"}));
}

// A retrieval with a fetch of cached chunks takes every chunk the cache holds before it decodes any. Four
// reads of the same nine chunks, one after another, through a cache that holds eight of them: each read
// after the first decodes only the chunk the cache lacks, where reads in grid order would find each chunk
// just evicted by the decode before and decode all nine every time.
TEST_F(ZarrArrayFolder, RetrievalsTakeCachedChunksBeforeDecodingAny) {
  write_array(json::array({little, "gzip"}), {ChunkKeyEncoding::Kind::Default, '/'}, gzip);
  const std::uint64_t chunk_bytes = array_->chunk_byte_count();
  const std::vector<IndexRange> box{{0, 5}, {0, 7}};
  auto plain = retrieve_subset(*array_, DataType(DataTypeId::UInt16), box);
  ASSERT_TRUE(plain);
  for (const bool cached_first : {true, false}) {
    SCOPED_TRACE(cached_first ? "cached chunks first" : "grid order");
    // Room for eight of the nine chunks is what makes the order matter: with nine nothing would be
    // evicted, and both variants would decode each chunk just once.
    ZarrChunkCache cache(8 * chunk_bytes, 4);
    std::atomic<int> decodes{0};
    // The first member is the same in every key, so all four reads share the same cache entries.
    const auto key = [](std::span<const std::uint64_t> i) { return ChunkKey{3, {i.begin(), i.end()}}; };
    const ChunkFetch fetch = [&](std::span<const std::uint64_t> i) {
      return cache.fetch(key(i), [&] {
        ++decodes;
        return array_->decode_chunk(i);
      });
    };
    // This lookup never decodes. It returns an empty optional for a chunk the cache lacks, which
    // leaves that chunk to the ordinary fetch after the cached ones were taken.
    const ChunkFetchUnlessBusy if_cached =
        [&](std::span<const std::uint64_t> i) -> std::optional<Result<SharedChunk>> {
      auto chunk = cache.find(key(i));
      if (!chunk) return std::nullopt;
      return std::move(*chunk);
    };
    for (int read = 0; read < 4; ++read) {
      // A concurrency of 1 keeps the order of lookups and evictions fixed, without which the
      // decode counts would not be exact. An empty function in the last place turns the
      // cached-first pass off.
      auto got = retrieve_subset(*array_, DataType(DataTypeId::UInt16), box, fetch, {.concurrency = 1}, {},
                                 cached_first ? if_cached : ChunkFetchUnlessBusy());
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(Bytes(got->begin(), got->end()), Bytes(plain->begin(), plain->end()));
    }
    // Cached chunks first: nine decodes in the first read and one in each of the three others, 12
    // in all. Grid order: nine in each of four reads, 36.
    EXPECT_EQ(decodes.load(), cached_first ? 9 + 3 : 4 * 9);
  }
}

// Two readers of the same nine chunks in the same order, through one cache whose decodes are slow: the one
// that finds a chunk being decoded takes the next instead of waiting, so the two decode side by side, and
// still each chunk once.
TEST_F(ZarrArrayFolder, ReadersOfTheSameChunksDecodeDifferentOnesAtOnce) {
  write_array(json::array({little, "gzip"}), {ChunkKeyEncoding::Kind::Default, '/'}, gzip);
  // The nine chunks take 9 × 12 = 108 bytes, far below this capacity, so nothing is evicted and a
  // tenth decode could only mean that a chunk was decoded twice.
  ZarrChunkCache cache(1 << 20, 4);
  std::atomic<int> decodes{0}, running{0}, most{0};
  const auto decode = [&](std::span<const std::uint64_t> indices) {
    const int now = ++running;
    // Raises the recorded maximum to now without a lock. A failed exchange reloads seen, so the
    // loop ends either when this thread's value is stored or when another thread has recorded one
    // at least as high.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    ++decodes;
    // The pause keeps a decode running long enough for the other reader to arrive at the same
    // chunk and have to choose between waiting and moving on.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    --running;
    return array_->decode_chunk(indices);
  };
  const auto key = [](std::span<const std::uint64_t> i) { return ChunkKey{7, {i.begin(), i.end()}}; };
  const ChunkFetch fetch = [&](std::span<const std::uint64_t> i) {
    return cache.fetch(key(i), [&] { return decode(i); });
  };
  const ChunkFetchUnlessBusy unless_busy = [&](std::span<const std::uint64_t> i) {
    return cache.fetch_unless_busy(key(i), [&] { return decode(i); });
  };
  const std::vector<IndexRange> box{{0, 5}, {0, 7}};
  // Each slot starts as an error, so a reader that never stored its result fails the check below.
  // The readers write to different slots and need no lock; the slots are read only after both
  // threads are joined.
  std::vector<Result<SubsetBytes>> got(2, std::unexpected(Error(Error::Kind::Corrupt, "not read")));
  std::latch start(2);
  std::vector<std::thread> readers;
  for (std::size_t r = 0; r < 2; ++r)
    readers.emplace_back([&, r] {
      start.arrive_and_wait();
      // Each reader decodes one chunk at a time, so a maximum of 2 running decodes can come only
      // from both readers decoding at once.
      got[r] =
          retrieve_subset(*array_, DataType(DataTypeId::UInt16), box, fetch, {.concurrency = 1}, unless_busy);
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(decodes.load(), 9);
  EXPECT_EQ(most.load(), 2);
  auto plain = retrieve_subset(*array_, DataType(DataTypeId::UInt16), box);
  ASSERT_TRUE(plain);
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ(Bytes(g->begin(), g->end()), Bytes(plain->begin(), plain->end()));
  }
}

TEST_F(ZarrArrayFolder, ChunkErrorsNameTheChunk) {
  write_array(json::array({little, "gzip"}), {ChunkKeyEncoding::Kind::Default, '/'}, gzip);
  // A chunk that inflates to more bytes than its shape holds.
  testing::write_bytes(folder_ / "c/0/1", testing::deflate_bytes(Bytes(14, 1), true));
  // The 14 bytes are two more than the 2 × 3 × 2 = 12 a chunk holds. Decoding has to stop at that
  // limit instead of growing its output to whatever the stream contains.
  auto longer = array_->decode_chunk(std::vector<std::uint64_t>{0, 1});
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().text(), "chunk c/0/1: gzip: the stream decodes to more than 12 bytes");
  testing::write_bytes(folder_ / "c/0/1", Bytes{1, 2, 3});
  auto damaged = array_->decode_chunk(std::vector<std::uint64_t>{0, 1});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), Error::Kind::Corrupt);
  EXPECT_TRUE(damaged.error().text().starts_with("chunk c/0/1: gzip: the stream is damaged"))
      << damaged.error().text();
  EXPECT_EQ(array_->decode_chunk(std::vector<std::uint64_t>{0}).error().text(),
            "chunk indices have 1 dimensions, the array 2");
  EXPECT_EQ(array_->decode_chunk(std::vector<std::uint64_t>{3, 0}).error().text(),
            "chunk index 3 of dimension 0 is outside the grid of 3");
  // The part of chunk (2, 2) inside the array is 5 - 2·2 = 1 row and 7 - 2·3 = 1 column.
  EXPECT_EQ(array_->edge_extent(std::vector<std::uint64_t>{2, 2}), (std::vector<std::uint64_t>{1, 1}));
}

TEST_F(ZarrArrayFolder, StoreReadsOnlyRegularFilesInside) {
  write_array(json::array({little}), {ChunkKeyEncoding::Kind::Default, '/'}, identity);
  const auto& store = *array_->store();
  // A chunk that is a link to another chunk of the same store is refused, not read.
  std::filesystem::remove(folder_ / "c/0/1");
  // The link's target is a valid chunk inside the same store, so only the link itself can be the
  // reason for the refusal.
  std::filesystem::create_symlink(folder_ / "c/0/0", folder_ / "c/0/1");
  auto linked = array_->decode_chunk(std::vector<std::uint64_t>{0, 1});
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), Error::Kind::Io);
  EXPECT_EQ(linked.error().text(), "chunk c/0/1: c/0/1: symbolic links inside the store are not read");
  // A linked folder on the way too.
  std::filesystem::rename(folder_ / "c/2", folder_ / "elsewhere");
  // Here the key's last part is an ordinary file and only a folder above it is a link, so every
  // part of the path has to be checked, not just the final one.
  std::filesystem::create_directory_symlink(folder_ / "elsewhere", folder_ / "c/2");
  EXPECT_EQ(store.size("c/2/0").error().text(), "c/2/0: symbolic links inside the store are not read");
  // A FIFO is refused without waiting for a writer.
  std::filesystem::remove(folder_ / "c/0/2");
  ASSERT_EQ(::mkfifo((folder_ / "c/0/2").c_str(), 0600), 0);
  EXPECT_EQ(array_->decode_chunk(std::vector<std::uint64_t>{0, 2}).error().text(),
            "chunk c/0/2: c/0/2: not a regular file");
  // Keys that could leave the store are not keys.
  EXPECT_EQ(store.read("../x").error().kind(), Error::Kind::InvalidArgument);
  EXPECT_EQ(store.read("/etc/passwd").error().kind(), Error::Kind::InvalidArgument);
  // Sizes and ranged reads.
  EXPECT_EQ(*store.size("c/0/0"), 12u);
  // A key with no file is an empty optional, not an error. That difference is what lets the array
  // read unstored chunks as fill values and still report real failures.
  EXPECT_EQ(*store.size("c/9/9"), std::nullopt);
  // A range is cut at the end of the file: from offset 10 of 12 bytes only 2 remain, although 100
  // were asked for. An offset past the end gives an empty buffer, which stays distinct from the
  // empty optional of a missing file.
  auto range = store.read_range("c/0/0", 10, 100);
  ASSERT_TRUE(range && *range);
  EXPECT_EQ((*range)->size(), 2u);
  EXPECT_EQ((*store.read_range("c/0/0", 50, 4))->size(), 0u);
  EXPECT_EQ(*store.read_range("c/7/7", 0, 4), std::nullopt);
}

// Box copies, written through the cache or past it, put every element where an element-by-element copy
// does: whole runs, merged trailing dimensions, odd offsets and rows long enough for whole cache lines.
TEST(ZarrArray, BoxCopiesMatchElementByElement) {
  struct Case {
    std::vector<std::uint64_t> from_shape, from, to_shape, to, extent;
    std::size_t element;
  };
  const Case cases[] = {
      {{4, 300}, {1, 3}, {9, 301}, {2, 1}, {3, 297}, 2},                 // rows of 594 bytes at odd offsets
      {{16, 8, 64}, {0, 0, 0}, {20, 8, 64}, {3, 0, 0}, {16, 8, 64}, 4},  // whole planes: one run
      {{3, 5, 7}, {1, 2, 3}, {6, 9, 11}, {5, 0, 4}, {1, 3, 4}, 1},       // short rows
      {{2, 40, 256}, {0, 7, 0}, {3, 64, 512}, {1, 1, 200}, {2, 33, 256}, 2},
  };
  for (const auto& c : cases) {
    // The products start at the element size, so the counts are in bytes, not elements.
    std::uint64_t from_count = c.element, to_count = c.element;
    for (const auto e : c.from_shape) from_count *= e;
    for (const auto e : c.to_shape) to_count *= e;
    Bytes source(from_count);
    // The term i / 251 keeps the pattern from repeating every 256 bytes, which i · 29 alone would
    // do, so a copy that is off by a multiple of 256 bytes is noticed as well.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 29 + i / 251);
    // Bytes outside the box must still be 0xC3 afterwards; since whole buffers are compared, a
    // copy that writes beyond a row's ends fails too.
    Bytes want(to_count, 0xC3);
    const std::size_t rank = c.extent.size();
    std::vector<std::uint64_t> at(rank, 0);
    for (bool more = true; more;) {
      std::uint64_t f = 0, t = 0;
      // Folds the coordinates into row-major element offsets, one dimension at a time. In the
      // third case the first element is read at ((1 · 5) + 2) · 7 + 3 = 52 and written at ((5 · 9)
      // + 0) · 11 + 4 = 499.
      for (std::size_t d = 0; d < rank; ++d) {
        f = f * c.from_shape[d] + c.from[d] + at[d];
        t = t * c.to_shape[d] + c.to[d] + at[d];
      }
      std::memcpy(want.data() + t * c.element, source.data() + f * c.element, c.element);
      more = false;
      // Steps to the next position like an odometer: the last dimension moves first, and one that
      // reaches its extent returns to 0 and carries into the dimension before it. When all of them
      // wrap, more stays false and the loop ends.
      for (std::size_t d = rank; d-- > 0;) {
        if (++at[d] < c.extent[d]) {
          more = true;
          break;
        }
        at[d] = 0;
      }
    }
    for (const bool streaming : {false, true}) {
      Bytes got(to_count, 0xC3);
      detail::copy_box(source, c.from_shape, c.from, got, c.to_shape, c.to, c.extent, c.element, streaming);
      EXPECT_EQ(got, want) << "streaming " << streaming << ", case of rank " << rank << " from "
                           << c.from_shape.back();
    }
  }
}

TEST(ZarrArray, AbsurdShapesAreRefusedBeforeAnythingIsAllocated) {
  core::testing::TempDir folder;
  auto store = FileStore::open(folder.path());
  // A chunk whose byte count overflows.
  auto overflowing = parse_v3_array_metadata(testing::v3_document(
      {1ull << 40, 1ull << 40}, {1ull << 32, 1ull << 32}, "uint16", json::array({little})));
  // The metadata is well formed and parses; the refusal comes from opening the array, where the
  // byte count is worked out. 2^32 × 2^32 is 2^64, which no longer fits 64 bits even before the
  // two bytes per element.
  ASSERT_TRUE(overflowing);
  auto refused = Array::open(*overflowing, *store);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "codecs: the chunk shape's byte count overflows");
  // One-element chunks of a huge array: a box may not touch millions of chunks.
  auto tiny = parse_v3_array_metadata(
      testing::v3_document({1ull << 62, 1ull << 62}, {1, 1}, "uint8", json::array({"bytes"})));
  auto array = Array::open(*tiny, *store);
  ASSERT_TRUE(array);
  EXPECT_EQ((*array)->grid_shape()[0], 1ull << 62);
  // The box covers 2048 × 1024 = 2,097,152 one-byte chunks, twice the chunk limit but only 2 MiB
  // of data, so the byte limit cannot be what refuses it.
  auto many =
      retrieve_subset(**array, DataType(DataTypeId::UInt8), std::vector<IndexRange>{{0, 2048}, {0, 1024}});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().text(), "the box touches more than 1,048,576 chunks");
  // This box breaks both limits, and the byte limit is the one reported. Its 2^80 bytes do not fit
  // 64 bits, so the check must not rely on a product that wraps around to something small.
  auto big = retrieve_subset(**array, DataType(DataTypeId::UInt8),
                             std::vector<IndexRange>{{0, 1ull << 40}, {0, 1ull << 40}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "the box holds more than 512 MiB");
  // Missing chunks of a small box read as the fill value.
  auto few = retrieve_subset(**array, DataType(DataTypeId::UInt8),
                             std::vector<IndexRange>{{5, 7}, {(1ull << 62) - 2, 1ull << 62}});
  ASSERT_TRUE(few);
  EXPECT_EQ(Bytes(few->begin(), few->end()), Bytes(4, 0));
}

TEST(ZarrArray, ShardedV3ArrayReadsThroughTheLibrary) {
  // 4 × 6 uint8 in shards of 4 × 3 holding inner chunks of 2 × 3; index at the start in one shard
  // layout, and every inner chunk stored except shard 1's second.
  core::testing::TempDir folder;
  const json sharding = {
      {"name", "sharding_indexed"},
      {"configuration",
       {{"chunk_shape", {2, 3}},
        {"codecs", json::array({"bytes", "zstd"})},
        {"index_codecs",
         json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}, "crc32c"})},
        {"index_location", "start"}}}};
  const json doc = testing::v3_document({4, 6}, {4, 3}, "uint8", json::array({sharding}), 255);
  for (std::uint64_t s = 0; s < 2; ++s) {
    // The index has one pair of 64-bit numbers for each inner chunk, its offset and its encoded
    // size, in the order of the inner chunks within the shard.
    std::vector<std::uint64_t> index;
    Bytes data;
    for (std::uint64_t p = 0; p < 2; ++p) {
      if (s == 1 && p == 1) {
        // A pair with all bits set marks an inner chunk as not stored. It keeps its place in the
        // index, so the entries of the other chunks do not shift.
        index.insert(index.end(), {~0ull, ~0ull});
        continue;
      }
      // Values are 10·y + x in array coordinates. For s = 1, p = 0, i = 4 that is row 1 and column
      // 3 + 1, which gives 14.
      Bytes inner(6);
      for (std::uint64_t i = 0; i < 6; ++i)
        inner[i] = static_cast<std::uint8_t>(((p * 2 + i / 3) * 10) + s * 3 + i % 3);
      const Bytes encoded = testing::zstd_bytes(inner);
      // Offsets count from the start of the shard, and the index comes first: two pairs of 16
      // bytes and a 4-byte checksum make 36. Moving the index to the end would drop that term.
      index.insert(index.end(), {36 + data.size(), encoded.size()});
      data.insert(data.end(), encoded.begin(), encoded.end());
    }
    // The checksum covers the index alone and follows it directly; the inner chunks are appended
    // afterwards and are not part of it.
    Bytes shard = testing::with_crc32c(testing::le_bytes(index));
    shard.insert(shard.end(), data.begin(), data.end());
    testing::write_bytes(folder / ("c/0/" + std::to_string(s)), shard);
  }
  auto metadata = parse_v3_array_metadata(doc);
  ASSERT_TRUE(metadata) << metadata.error().text();
  auto array = Array::open(*metadata, *FileStore::open(folder.path()));
  ASSERT_TRUE(array) << array.error().text();
  auto all = retrieve_subset(**array, DataType(DataTypeId::UInt8), std::vector<IndexRange>{{0, 4}, {0, 6}});
  ASSERT_TRUE(all) << all.error().text();
  // The three columns on the right of rows 2 and 3 are the inner chunk left out of the second
  // shard, and they read as the fill value 255.
  EXPECT_EQ(Bytes(all->begin(), all->end()), (Bytes{0,  1,  2,  3,   4,   5,   10, 11, 12, 13,  14,  15,
                                                    20, 21, 22, 255, 255, 255, 30, 31, 32, 255, 255, 255}));
}

}  // namespace
}  // namespace ij::io::zarr
