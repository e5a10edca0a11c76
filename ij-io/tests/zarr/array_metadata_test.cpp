// Opening one Zarr array as a displayable level: document choice and bounds, child paths, axis names,
// colour, plane and channel limits, stamps, and the SipHash-1-3 behind them.

#include "ij-io/zarr/array_metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/siphash.hpp"

namespace ij::io {
namespace {

using json = nlohmann::json;
using testing::Bytes;

// SipHash consumes 8-byte words and pads the remainder into a last block holding the length. The
// lengths 7, 8, 15 and 16 therefore fall on both sides of a word boundary, and 63 covers several
// full words plus a 7-byte tail.
TEST(ZarrSipHash, ReferenceVectors) {
  // SipHash-2-4 of bytes 00..0e under the key 00..0f, from the SipHash paper's appendix.
  Bytes message(15);
  // The key is passed as two 64-bit words read little-endian, so key bytes 00 to 07 become
  // 0x0706050403020100.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ((zarr::siphash<2, 4>(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, message)),
            0xa129ca6149be45e5ull);
  // SipHash-1-3 with zero keys over bytes 0..n-1, as CPython 3.11 hashes bytes with PYTHONHASHSEED=0.
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {1, 0x68a914128e01e473ull},  {7, 0x2f098ab0c751325aull},  {8, 0xead411e67ebe2eeaull},
      {15, 0xf30eb725bb91c9eaull}, {16, 0x8972188433a5c5b7ull}, {63, 0x385d3e39e5f37359ull}};
  for (const auto& [n, expected] : vectors) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(zarr::siphash13(b), expected) << n;
  }
  // The stamp hash puts the length in front.
  Bytes prefixed{3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  const std::string abc = "abc";
  // The length goes in as eight little-endian bytes, here 3 followed by seven zeros, ahead of the
  // text itself. Changing that prefix would change each stored stamp hash.
  EXPECT_EQ(zarr::metadata_hash(Bytes(abc.begin(), abc.end())), zarr::siphash13(prefixed));
}

// GoogleTest constructs a new fixture object for each test, so each starts with its own `folder_`.
// Within one test the folder keeps what earlier steps wrote, which is why many steps delete or
// overwrite a document before opening again.
class ZarrOpen : public ::testing::Test {
 protected:
  // A v2 uint16 array, 3-D unless told otherwise.
  json v2(std::vector<std::uint64_t> shape, const char* dtype = "<u2") {
    // One chunk covers the whole array. A zero extent still gets a chunk of 1, so the zero-extent
    // case is refused for its shape and not for an invalid chunk size.
    std::vector<std::uint64_t> chunks = shape;
    for (auto& c : chunks) c = std::max<std::uint64_t>(c, 1);
    return {{"zarr_format", 2},      {"shape", shape},  {"chunks", chunks}, {"dtype", dtype},
            {"compressor", nullptr}, {"fill_value", 0}, {"order", "C"},     {"filters", nullptr}};
  }
  // The shape is passed twice, the second time as the chunk shape, so this too is a single-chunk
  // array. The explicit endianness matters for types wider than one byte, such as the default
  // uint16.
  json v3(std::vector<std::uint64_t> shape, const char* type = "uint16") {
    return testing::v3_document(
        shape, shape, type, json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}}));
  }
  // With no multiscale and no dataset, the folder itself is opened as the array, without NGFF axes
  // or a child path.
  std::expected<ZarrArray, IoError> open(const std::filesystem::path& dir) {
    return read_zarr_metadata(dir, nullptr, nullptr, zarr_array_budget_bytes);
  }
  // `ASSERT_FALSE` returns from this helper only; the calling test goes on after a failure here.
  void expect_error(const std::filesystem::path& dir, const std::string& text) {
    auto r = open(dir);
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().text(), text);
  }
  core::testing::TempDir folder_;
};

// A 3-D array without names is taken as z, y, x, so the shape {4, 6, 8} gives depth 4, height 6
// and width 8, with x at index 2. The v2 dtype "<u2" is reported under the v3 name, uint16.
TEST_F(ZarrOpen, V2ArrayWithoutAttributes) {
  testing::write_json(folder_ / ".zarray", v2({4, 6, 8}));
  auto a = open(folder_.path());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->axis_names, (std::vector<std::string>{"z", "y", "x"}));
  EXPECT_EQ(a->data_type_name, "uint16");
  EXPECT_EQ(a->sample_type, VolumeSampleType::U16);
  EXPECT_EQ(a->level_path, ".");
  EXPECT_EQ(a->width, 8u);
  EXPECT_EQ(a->height, 6u);
  EXPECT_EQ(a->depth, 4u);
  EXPECT_EQ(a->x_axis, 2u);
  EXPECT_FALSE(a->scales);
  EXPECT_FALSE(a->codec_metadata);
  // A v2 array is stamped with three files, whether or not they exist.
  ASSERT_EQ(a->metadata_files.size(), 3u);
  const std::string text = testing::read_file(folder_ / ".zarray");
  // The stamp covers the file's raw bytes, so the expected size and hash come from reading it
  // back, not from the JSON value.
  EXPECT_EQ(a->metadata_files[0],
            (MetadataStamp{true, text.size(), zarr::metadata_hash(Bytes(text.begin(), text.end())),
                           folder_ / ".zarray"}));
  // An absent file is recorded as such, with zero size and hash. A zarr.json that appears later
  // would take over from .zarray, so its absence is part of what was read.
  EXPECT_EQ(a->metadata_files[1], (MetadataStamp{false, 0, 0, folder_ / ".zattrs"}));
  EXPECT_EQ(a->metadata_files[2], (MetadataStamp{false, 0, 0, folder_ / "zarr.json"}));
}

TEST_F(ZarrOpen, DocumentChoice) {
  // Both present: v3 wins.
  testing::write_json(folder_ / ".zarray", v2({4, 4}));
  // The two documents have different shapes, so the opened shape tells which one was read.
  testing::write_json(folder_ / "zarr.json", v3({5, 5}));
  auto a = open(folder_.path());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->shape, (std::vector<std::uint64_t>{5, 5}));
  // A v3 array is stamped with zarr.json alone, since its attributes are in the same document.
  EXPECT_EQ(a->metadata_files.size(), 1u);
  // zarr.json a folder: .zarray is used.
  std::filesystem::remove(folder_ / "zarr.json");
  // A directory of that name does not count as a v3 document, so the choice falls back to .zarray.
  std::filesystem::create_directory(folder_ / "zarr.json");
  a = open(folder_.path());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->shape, (std::vector<std::uint64_t>{4, 4}));
  // A linked zarr.json is chosen, then refused.
  std::filesystem::remove(folder_ / "zarr.json");
  // The link's target is a valid document, so the refusal can only be due to the link. A usable
  // .zarray is still present, which shows there is no fallback once zarr.json has been chosen.
  testing::write_json(folder_ / "real.json", v3({5, 5}));
  std::filesystem::create_symlink(folder_ / "real.json", folder_ / "zarr.json");
  expect_error(folder_.path(), fmt::format("Zarr: Zarr metadata must not be a symlink: {}",
                                           (folder_ / "zarr.json").string()));
  // zarr_format 3.0 is read with the v2 model.
  std::filesystem::remove(folder_ / "zarr.json");
  // Only the number's JSON type changes here, from the integer 3 to the float 3.0. The error comes
  // from the v2 model even though the file is zarr.json.
  json float_format = v3({5, 5});
  float_format["zarr_format"] = 3.0;
  testing::write_json(folder_ / "zarr.json", float_format);
  expect_error(folder_.path(), "Zarr: Invalid Zarr metadata: \"zarr_format\" is not 2");
}

TEST_F(ZarrOpen, MetadataDocumentBounds) {
  // Exactly 8 MiB parses; one byte more is refused.
  std::string text = json(v2({4, 4})).dump();
  // Padding with spaces reaches exactly 8,388,608 bytes and keeps the text valid, as JSON allows
  // trailing whitespace.
  text.resize(8 << 20, ' ');
  testing::write_file(folder_ / ".zarray", text);
  EXPECT_TRUE(read_metadata_document(folder_ / ".zarray"));
  testing::write_file(folder_ / ".zarray", text + " ");
  EXPECT_EQ(read_metadata_document(folder_ / ".zarray").error().text(), "Zarr: Zarr metadata exceeds 8 MiB");
  // Trailing text, deep nesting, and no file.
  testing::write_file(folder_ / "a.json", "{} x");
  auto trailing = read_metadata_document(folder_ / "a.json");
  ASSERT_FALSE(trailing);
  // Only the start of the message is compared, because the rest is the JSON library's own wording.
  EXPECT_TRUE(trailing.error().text().starts_with(
      fmt::format("Zarr: {}: [json.exception.parse_error", (folder_ / "a.json").string())))
      << trailing.error().text();
  // The limit has to apply before nesting this deep is handled by recursion, which could exhaust
  // the stack. The 200-level document below stays under the 256 limit and also shows that trailing
  // whitespace is accepted, unlike the trailing "x" above.
  testing::write_file(folder_ / "deep.json", std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(read_metadata_document(folder_ / "deep.json").error().text(),
            fmt::format("Zarr: {}: JSON nests deeper than 256 levels", (folder_ / "deep.json").string()));
  testing::write_file(folder_ / "ok.json", std::string(200, '[') + std::string(200, ']') + " \r\n\t");
  EXPECT_TRUE(read_metadata_document(folder_ / "ok.json"));
  // A file that cannot be opened gives an `Io` error, unlike the content errors above.
  EXPECT_EQ(read_metadata_document(folder_ / "none.json").error().kind(), IoError::Kind::Io);
  // A FIFO does not block the reader.
  ASSERT_EQ(::mkfifo((folder_ / "fifo.json").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a blocking
  // open would hang the test instead of failing it.
  EXPECT_FALSE(read_metadata_document(folder_ / "fifo.json"));
}

// A trailing slash, a doubled slash and a "." in the middle are dropped. A leading "." is refused,
// and so is any "..", even in "a/../a", which would stay inside the folder.
TEST_F(ZarrOpen, ChildPaths) {
  std::filesystem::create_directories(folder_ / "a/b");
  EXPECT_EQ(*resolve_child_path(folder_.path(), "a/"), folder_ / "a");
  EXPECT_EQ(*resolve_child_path(folder_.path(), "a/./b"), folder_ / "a" / "b");
  EXPECT_EQ(*resolve_child_path(folder_.path(), "a//b"), folder_ / "a" / "b");
  for (const char* bad : {"", "../x", "a/../a", "/etc", "./a", "."})
    EXPECT_EQ(resolve_child_path(folder_.path(), bad).error().text(),
              "Zarr: Zarr dataset paths must be relative child paths")
        << bad;
  std::filesystem::create_directory_symlink(folder_ / "a", folder_ / "link");
  // The link points inside the folder and "link/b" does exist, yet it is refused. The message
  // names the component that is the link, not the whole path.
  EXPECT_EQ(resolve_child_path(folder_.path(), "link/b").error().text(),
            fmt::format("Zarr: Zarr child paths must not contain symlinks: {}", (folder_ / "link").string()));
  // The path must exist to be resolved, so a well-formed name with nothing behind it is an error
  // too.
  auto missing = resolve_child_path(folder_.path(), "a/c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            fmt::format("Zarr: {}: No such file or directory (os error 2)", (folder_ / "a" / "c").string()));
}

TEST_F(ZarrOpen, AxisNamesAndTheirChecks) {
  struct Case {
    const char* name;
    json attributes;  // .zattrs, or null for none
    std::vector<std::uint64_t> shape;
    const char* error;
    std::vector<std::string> names;
  };
  // Names are compared in lower case, and only 2-D and 3-D arrays get default names. The zero
  // extent is caught by the general dimension check, whose message has no "Zarr: " prefix, while
  // 257 channels gives a Zarr message of its own.
  const Case cases[] = {
      {"capitals",
       {{"_ARRAY_DIMENSIONS", {"T", "C", "Z", "Y", "X"}}},
       {2, 3, 4, 5, 6},
       nullptr,
       {"t", "c", "z", "y", "x"}},
      {"2-D default", nullptr, {5, 6}, nullptr, {"y", "x"}},
      {"5-D without names",
       nullptr,
       {2, 3, 4, 5, 6},
       "Zarr: 4D/5D Zarr arrays need named axes (x, y, z, c, t)",
       {}},
      {"repeated",
       {{"_ARRAY_DIMENSIONS", {"x", "y", "x"}}},
       {4, 5, 6},
       "Zarr: Zarr axis names must be unique x, y, z, c or t",
       {}},
      {"no y", {{"_ARRAY_DIMENSIONS", {"x", "z"}}}, {5, 6}, "Zarr: Zarr image is missing y axis", {}},
      {"count",
       {{"_ARRAY_DIMENSIONS", {"y", "x"}}},
       {4, 5, 6},
       "Zarr: NGFF/Zarr axis count must match array rank",
       {}},
      {"rank 1", nullptr, {6}, "Zarr: Zarr image arrays must have 2\u20135 dimensions", {}},
      {"zero extent", nullptr, {0, 6}, "Invalid or overflowing volume dimensions", {}},
      {"257 channels",
       {{"_ARRAY_DIMENSIONS", {"c", "y", "x"}}},
       {257, 2, 2},
       "Zarr: Zarr image exceeds 256 channels",
       {}},
  };
  for (const auto& c : cases) {
    // Without this, a case with null attributes would pick up the axis names left by the case
    // before it.
    std::filesystem::remove(folder_ / ".zattrs");
    testing::write_json(folder_ / ".zarray", v2(c.shape));
    if (!c.attributes.is_null()) testing::write_json(folder_ / ".zattrs", c.attributes);
    auto a = open(folder_.path());
    if (c.error) {
      ASSERT_FALSE(a) << c.name;
      EXPECT_EQ(a.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(a) << c.name << ": " << a.error().text();
      EXPECT_EQ(a->axis_names, c.names) << c.name;
    }
  }
  // .zattrs that is not an object.
  testing::write_json(folder_ / ".zattrs", json::array());
  // The 257-channel .zarray of the last case is still in place, so this also shows that malformed
  // attributes are reported before the channel limit.
  expect_error(folder_.path(), "Zarr: Zarr attributes must be an object");
}

// Opens a level the way a multiscale image does: the dataset's path picks the child folder, and
// the NGFF axes supply names and units.
TEST_F(ZarrOpen, NgffAxesAgainstDimensionNames) {
  json doc = v3({3, 4, 5});
  // The capital Z still matches the NGFF axis "z", because the comparison ignores case.
  doc["dimension_names"] = {"Z", "y", "x"};
  testing::write_json(folder_ / "0" / "zarr.json", doc);
  const json multiscale = {{"axes",
                            {{{"name", "z"}, {"unit", "micrometer"}},
                             {{"name", "y"}, {"unit", "micrometer"}},
                             {{"name", "x"}, {"unit", "micrometer"}}}}};
  const json dataset = {{"path", "0"},
                        {"coordinateTransformations", {{{"type", "scale"}, {"scale", {2, 0.5, 0.5}}}}}};
  // The budget passed in is carried unchanged into the result, which is checked below.
  auto a = read_zarr_metadata(folder_.path(), &multiscale, &dataset, 1 << 20);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->level_path, "0");
  EXPECT_EQ(a->dir, folder_ / "0");
  EXPECT_EQ(a->budget, 1u << 20);
  ASSERT_TRUE(a->scales);
  // The unit name "micrometer" is turned into its symbol, and the first scale factor, 2, becomes
  // the z spacing because z is the first axis.
  EXPECT_EQ(a->scales->unit, "\u00b5m");
  EXPECT_EQ(a->scales->z_spacing, 2.0);
  // The same three names in another order must fail: matching as a set would let x and z be
  // swapped without notice.
  doc["dimension_names"] = {"x", "y", "z"};
  testing::write_json(folder_ / "0" / "zarr.json", doc);
  EXPECT_EQ(read_zarr_metadata(folder_.path(), &multiscale, &dataset, 1 << 20).error().text(),
            "Zarr: Zarr dimension_names must match NGFF axes");
  // A dataset without a path is an error here; it does not fall back to the group folder itself,
  // as opening without a dataset does.
  const json no_path = {{"coordinateTransformations", json::array()}};
  EXPECT_EQ(read_zarr_metadata(folder_.path(), &multiscale, &no_path, 1 << 20).error().text(),
            "Zarr: NGFF dataset is missing its path");
}

TEST_F(ZarrOpen, TypesColourAndLimits) {
  // Unsupported type.
  testing::write_json(folder_ / "zarr.json", v3({4, 4}, "uint32"));
  expect_error(folder_.path(),
               "Zarr: Zarr type uint32 cannot be represented losslessly; supported types are uint8, "
               "int8, uint16, int16 and float32");
  // Colour needs three 8-bit samples; uint16 stays three channels.
  for (const char* type : {"uint8", "uint16"}) {
    json doc = v3({4, 5, 3}, type);
    doc["dimension_names"] = {"y", "x", "c"};
    doc["attributes"] = {{"quellvista_rgb", true}};
    testing::write_json(folder_ / "zarr.json", doc);
    auto a = open(folder_.path());
    ASSERT_TRUE(a) << a.error().text();
    // A colour array counts as one channel because its three samples form a single pixel. The
    // uint16 array has the same attribute and shape but stays at three separate channels.
    EXPECT_EQ(a->rgb, std::string(type) == "uint8");
    EXPECT_EQ(a->channels, a->rgb ? 1u : 3u);
  }
  // An attribute that looks like a codec entry named "vkt_zarr.jpeg" marks nothing: the array stays three
  // channels, and a ZYXC array without names still needs them.
  {
    json doc = v3({4, 5, 3}, "uint8");
    doc["dimension_names"] = {"y", "x", "c"};
    doc["attributes"] = {{"codec", {{"name", "vkt_zarr.jpeg"}}}};
    testing::write_json(folder_ / "zarr.json", doc);
    auto a = open(folder_.path());
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_FALSE(a->rgb);
    EXPECT_EQ(a->channels, 3u);
    EXPECT_FALSE(a->codec_metadata);
    // Four dimensions have no default names, so the attribute must not lead the reader to assume a
    // trailing colour axis.
    json unnamed = v3({2, 4, 5, 3}, "uint8");
    unnamed["attributes"] = doc["attributes"];
    testing::write_json(folder_ / "zarr.json", unnamed);
    expect_error(folder_.path(), "Zarr: 4D/5D Zarr arrays need named axes (x, y, z, c, t)");
  }
  // Width 2^31 - 1 passes, 2^31 does not (chunks kept small).
  for (const std::uint64_t width : {(1ull << 31) - 1, 1ull << 31}) {
    // Only metadata is written, so the huge width costs no disk space. The accepted width,
    // 2,147,483,647, is the largest signed 32-bit value. That plane is far over 256 MiB, so
    // opening an array does not apply the import limit on plane size.
    json doc = testing::v3_document({1, width}, {1, 1024}, "uint8", json::array({"bytes"}));
    testing::write_json(folder_ / "zarr.json", doc);
    auto a = open(folder_.path());
    EXPECT_EQ(a.has_value(), width < (1ull << 31));
    if (!a) {
      EXPECT_EQ(a.error().text(), "Zarr: Zarr XY dimensions exceed the viewer's coordinate limit");
    }
  }
  // Sharded and own-codec arrays keep their document.
  json sharded = testing::v3_document(
      {4, 4}, {4, 4}, "uint8",
      json::array({{{"name", "sharding_indexed"},
                    {"configuration",
                     {{"chunk_shape", {2, 2}},
                      {"codecs", json::array({"bytes"})},
                      {"index_codecs",
                       json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}})}}}}}));
  // The outer 4 × 4 chunk is one shard that holds four inner chunks of 2 × 2.
  testing::write_json(folder_ / "zarr.json", sharded);
  auto a = open(folder_.path());
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(a->codec_metadata);
  // The document is kept whole, not just its codec list. Arrays that need no such handling leave
  // `codec_metadata` unset, as the earlier tests check.
  EXPECT_EQ(*a->codec_metadata, sharded);
  // A library refusal of the opened array.
  json bad = v3({4, 4});
  // The rest of the document is valid, so only the codec can cause the refusal. The library's
  // reason is wrapped in a message that names the array's folder.
  bad["codecs"] = json::array({{{"name", "lzma"}}});
  testing::write_json(folder_ / "zarr.json", bad);
  expect_error(folder_.path(),
               fmt::format("Zarr: Cannot open Zarr array {}: codecs: codec \"lzma\" is not supported",
                           folder_.path().string()));
}

TEST(ZarrMetadataNames, FindsCodecNamesOnlyInCodecLists) {
  // The same shapes, a "name" member or a "codecs" list, appear both where they count and where
  // they don't. A search that simply walked the whole document would wrongly find "deep",
  // "attr_codec" and "elsewhere".
  const json doc = json::parse(
      R"({"codecs":[{"name":"sharding_indexed","configuration":{"codecs":[{"name":"vkt_zarr.jls16"}],
                     "index_codecs":["crc32c"]}}, "bytes"],
          "attributes":{"x":[[{"name":"deep"}]],"codecs":[{"name":"attr_codec"}]},"name":"top",
          "other":"vkt_zarr.jpeg","storage":{"codecs":[{"name":"elsewhere"}]}})");
  struct Case {
    const char* codec;
    bool named;
  };
  const Case cases[] = {
      {"sharding_indexed", true},  // the document's own list
      {"vkt_zarr.jls16", true},    // a shard's inner codecs
      {"crc32c", true},            // a shard's index codecs, named by a bare string
      {"bytes", true},             // a bare string entry of the document's list
      {"deep", false},             // an object with a "name" inside the attributes
      {"attr_codec", false},       // a "codecs" list inside the attributes
      {"top", false},              // the document's own "name" member
      {"vkt_zarr.jpeg", false},    // a value of another member
      {"elsewhere", false},        // a "codecs" list under another member
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_names_codec(doc, c.codec), c.named) << c.codec;
  // A codec list given alone, as the level open passes a shard's inner codecs.
  EXPECT_TRUE(metadata_names_codec(doc["codecs"][0]["configuration"]["codecs"], "vkt_zarr.jls16"));
  // Only the list passed in is searched, so the codec that encloses it is not found.
  EXPECT_FALSE(metadata_names_codec(doc["codecs"][0]["configuration"]["codecs"], "sharding_indexed"));
  EXPECT_EQ(axis_size(std::vector<std::string>{"c", "y"}, std::vector<std::uint64_t>{3, 9}, "y"), 9u);
  // An axis the array lacks has size 1, so it can be multiplied in without changing a total.
  EXPECT_EQ(axis_size(std::vector<std::string>{"c", "y"}, std::vector<std::uint64_t>{3, 9}, "t"), 1u);
}

}  // namespace
}  // namespace ij::io
