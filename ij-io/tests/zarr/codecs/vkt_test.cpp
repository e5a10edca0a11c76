// The own chunk codec with frames encoded here by CharLS and libjpeg: bare and enveloped frames, edge
// chunks, 16-bit and shift-12 JPEG-LS, grey and colour JPEG, and every refusal with its text; and a level
// stored with the codec read through region reads, where the chunk decoding supplies the edge extent.

#include "ij-io/zarr/codecs/vkt.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ij-core/bytes.hpp"
#include "ij-io/tests/codec_fixtures.hpp"
#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/level.hpp"
#include "ij-io/zarr/region.hpp"

namespace ij::io {
namespace {

using json = nlohmann::json;
using testing::Bytes;
using zarr::ChunkRepresentation;
using zarr::DataType;
using zarr::DataTypeId;

// Builds the stored bytes of a chunk, decodes them and compares the samples or the exact error
// text. Sample vectors go through jls16 into frames and envelope joins frames into one chunk,
// while u16 and u8 describe the chunk that decode should produce. The fill value travels as raw
// little-endian bytes, so a uint16 fill of 9 becomes {9, 0}. The last test writes such frames to
// disk as a level and reads them back, so there the codec runs behind the chunk reader instead of
// being called directly.
ChunkRepresentation u16(std::vector<std::uint64_t> shape, std::uint16_t fill = 0) {
  return {std::move(shape),
          DataType(DataTypeId::UInt16),
          {static_cast<std::uint8_t>(fill), static_cast<std::uint8_t>(fill >> 8)}};
}
// A uint8 fill is a single byte, so the byte order that u16 has to settle does not arise.
ChunkRepresentation u8(std::vector<std::uint64_t> shape, std::uint8_t fill = 0) {
  return {std::move(shape), DataType(DataTypeId::UInt8), {fill}};
}

// Steps of 7 make neighbouring samples differ, so a shifted or wrongly strided row shows up as a
// mismatch. Sums past 65535 wrap in the cast. ramp(10, 16, 1) starts 1, 8, 15 and begins its
// second row at 71.
std::vector<std::uint16_t> ramp(std::uint32_t w, std::uint32_t h, std::uint16_t base,
                                std::uint16_t mask = 0xffff) {
  std::vector<std::uint16_t> v(std::size_t{w} * h);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>((base + i * 7) & mask);
  return v;
}

// The length handed to the encoder is in bytes, twice the sample count. Samples have to fit in
// bits, which stays 16 except in the shift-12 test.
Bytes jls16(const std::vector<std::uint16_t>& v, std::uint32_t w, std::uint32_t h, int bits = 16) {
  return testing::encode_jls(v.data(), v.size() * 2, w, h, bits);
}

// The layout is a big-endian 32-bit frame count, then for each frame a big-endian 32-bit length
// and its bytes. A given count replaces the true one in the header, which lets a test announce 2
// frames and supply 1.
Bytes envelope(const std::vector<Bytes>& frames, std::optional<std::uint32_t> count = std::nullopt) {
  Bytes out;
  testing::put_be32(out, count.value_or(static_cast<std::uint32_t>(frames.size())));
  for (const auto& f : frames) {
    testing::put_be32(out, static_cast<std::uint32_t>(f.size()));
    testing::append(out, f);
  }
  return out;
}

// The index counts samples, not bytes: sample 3 is read from bytes 6 and 7, low byte first.
std::uint16_t at16(const std::vector<std::uint8_t>& b, std::size_t i) {
  return ij::core::load_le16(b.data() + 2 * i);
}

// Without an edge the codec has only the chunk's own shape to measure frames against.
zarr::VktCodec codec(std::string name, std::optional<std::vector<std::uint64_t>> edge = std::nullopt) {
  return {std::move(name), std::move(edge)};
}

TEST(VktCodec, BareJpegLsFrameDecodesAsOnePlane) {
  // The chunk shape is (y, x), so a frame 64 wide and 48 high needs {48, 64}.
  const auto v = ramp(64, 48, 1000);
  auto out = codec("vkt_zarr.jls16").decode(jls16(v, 64, 48), u16({48, 64}));
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->size(), 64u * 48 * 2);
  for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(at16(*out, i), v[i]);
}

TEST(VktCodec, EdgeFramesFillTheirCornerAndLeaveTheFillValue) {
  // A [4, 16, 16] chunk whose edge is [2, 16, 10]: two frames 10 wide and 16 high.
  const auto a = ramp(10, 16, 1), b = ramp(10, 16, 500);
  // The edge uses the chunk's axis order. Neither ramp contains the fill value 9 (the first runs
  // 1, 8, 15, the second starts at 500), so a misplaced sample cannot pass for fill.
  auto out = codec("vkt_zarr.jls16", {{2, 16, 10}})
                 .decode(envelope({jls16(a, 10, 16), jls16(b, 10, 16)}), u16({4, 16, 16}, 9));
  ASSERT_TRUE(out) << out.error().text();
  for (std::size_t z = 0; z < 4; ++z)
    for (std::size_t y = 0; y < 16; ++y)
      for (std::size_t x = 0; x < 16; ++x) {
        // Frame rows are 10 samples long but chunk rows are 16. Sample (1, 2, 3) therefore comes
        // from b[23] and is expected at index (16 + 2) * 16 + 3 = 291.
        const std::uint16_t expected = z < 2 && x < 10 ? (z == 0 ? a : b)[y * 10 + x] : 9;
        ASSERT_EQ(at16(*out, (z * 16 + y) * 16 + x), expected) << z << " " << y << " " << x;
      }
  // The full depth may be stored as well.
  std::vector<Bytes> four(4, jls16(a, 10, 16));
  // Both the edge depth of 2 and the chunk depth of 4 are valid frame counts; the refusal cases
  // show that 3, in between, is not.
  EXPECT_TRUE(codec("vkt_zarr.jls16", {{2, 16, 10}}).decode(envelope(four), u16({4, 16, 16})));
}

TEST(VktCodec, ShiftTwelveScalesSamplesAndRefusesWiderOnes) {
  // Decoding multiplies each 12-bit sample by 16, so 4095 becomes 65520 and 2 becomes 32.
  auto out = codec("vkt_zarr.shift12jls").decode(jls16({4095, 0, 1, 2}, 2, 2, 12), u16({2, 2}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(at16(*out, 0), 65520);
  EXPECT_EQ(at16(*out, 3), 32);
  // 4096 is the smallest value that needs 13 bits. Times 16 it would be 65536, which no longer
  // fits uint16, so decoding has to fail instead of wrapping to 0.
  auto wide = codec("vkt_zarr.shift12jls").decode(jls16({4096, 0, 1, 2}, 2, 2, 13), u16({2, 2}));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "shift12jls sample exceeds 12 bits");
}

TEST(VktCodec, JpegGreyAndColourFrames) {
  Bytes grey(16 * 16, 120), colour;
  for (int i = 0; i < 16 * 16; ++i) testing::append(colour, Bytes{200, 40, 90});
  const Bytes grey_jpeg = testing::encode_jpeg(16, 16, 1, JCS_GRAYSCALE, grey);
  const Bytes colour_jpeg = testing::encode_jpeg(16, 16, 3, JCS_RGB, colour);  // stored as YCbCr
  auto g = codec("vkt_zarr.jpeg").decode(grey_jpeg, u8({16, 16}));
  ASSERT_TRUE(g) << g.error().text();
  // JPEG is lossy, so even a flat image is compared within a tolerance. The colour frame also goes
  // through YCbCr and back and is allowed 3 instead of 2.
  EXPECT_NEAR((*g)[0], 120, 2);
  auto c = codec("vkt_zarr.jpeg").decode(colour_jpeg, u8({1, 16, 16, 3}));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_NEAR((*c)[0], 200, 3);
  EXPECT_NEAR((*c)[1], 40, 3);
  EXPECT_NEAR((*c)[2], 90, 3);
  // The same two frames are decoded against shapes that do not fit: grey into three channels,
  // colour into one, and 16 rows into a chunk of 8.
  const std::string disagree = "JPEG frame shape/type disagrees with Zarr chunk";
  EXPECT_EQ(codec("vkt_zarr.jpeg").decode(grey_jpeg, u8({1, 16, 16, 3})).error().text(), disagree);
  EXPECT_EQ(codec("vkt_zarr.jpeg").decode(colour_jpeg, u8({16, 16})).error().text(), disagree);
  EXPECT_EQ(codec("vkt_zarr.jpeg").decode(grey_jpeg, u8({8, 16})).error().text(), disagree);
}

TEST(VktCodec, Refusals) {
  // This valid 4 × 4 frame serves most cases, so that the refusal comes from the shape, type, edge
  // or envelope around it.
  const Bytes frame = jls16(ramp(4, 4, 0), 4, 4);
  struct Case {
    zarr::VktCodec codec;
    Bytes stored;
    ChunkRepresentation representation;
    std::string text;
  };
  Bytes trailing = envelope({frame});
  // The two extra bytes follow a complete frame, so the count and the length are both right and
  // only the leftover is wrong.
  trailing.insert(trailing.end(), {0, 0});
  // One frame is announced with a length of 0.
  Bytes empty_frame;
  testing::put_be32(empty_frame, 1);
  testing::put_be32(empty_frame, 0);
  // One frame is announced as 100 bytes long, but a single byte follows.
  Bytes short_frame;
  testing::put_be32(short_frame, 1);
  testing::put_be32(short_frame, 100);
  short_frame.push_back(1);
  // Each case has to get past the checks that come before the one it names. The announced count of
  // 2 is paired with a depth of 2, so the missing frame is found and not a wrong count. {1024,
  // 1024, 129} needs 258 MiB at two bytes a sample, just over the limit. With edge {4, 3}, a width
  // of 2 is neither the chunk's 4 nor the edge's 3; with edge {2, 4, 3}, widths 4 and 3 are mixed
  // in one envelope.
  const Case cases[] = {
      {codec("vkt_zarr.jls16"), frame, u16({4}), "Ombrix chunks require YX, ZYX or ZYXC (RGB) order"},
      {codec("vkt_zarr.jls16"), frame, u16({1, 4, 4, 3}),
       "Ombrix chunks require YX, ZYX or ZYXC (RGB) order"},
      {codec("vkt_zarr.jpeg"), frame, u16({4, 4}), "Ombrix codec and declared pixel type disagree"},
      {codec("vkt_zarr.jls16"), frame, u8({4, 4}), "Ombrix codec and declared pixel type disagree"},
      {codec("vkt_zarr.jls16"), frame, u16({0, 4}), "Invalid or overflowing volume dimensions"},
      {codec("vkt_zarr.jls16"), frame, u16({1024, 1024, 129}), "Ombrix decoded chunk exceeds 256 MiB"},
      {codec("vkt_zarr.jls16"), Bytes{0, 0}, u16({4, 4}), "Truncated frame envelope"},
      {codec("vkt_zarr.jls16"), envelope(std::vector<Bytes>(17, frame)), u16({16, 4, 4}),
       "Ombrix frame count disagrees with chunk depth"},
      {codec("vkt_zarr.jls16"), envelope({}, 0), u16({4, 4}),
       "Ombrix frame count disagrees with chunk depth"},
      {codec("vkt_zarr.jls16"), envelope({frame}, 2), u16({2, 4, 4}), "Truncated frame envelope"},
      {codec("vkt_zarr.jls16"), empty_frame, u16({4, 4}), "Empty frame"},
      {codec("vkt_zarr.jls16"), short_frame, u16({4, 4}), "Truncated frame"},
      {codec("vkt_zarr.jls16"), trailing, u16({4, 4}), "Trailing bytes in frame envelope"},
      {codec("vkt_zarr.jls16", {{0, 4}}), frame, u16({4, 4}), "Invalid contextual Ombrix chunk extent"},
      {codec("vkt_zarr.jls16", {{4, 4, 4}}), frame, u16({4, 4}), "Invalid contextual Ombrix chunk extent"},
      {codec("vkt_zarr.jls16", {{4, 5}}), frame, u16({4, 4}), "Invalid contextual Ombrix chunk extent"},
      {codec("vkt_zarr.jls16", {{2, 4, 4}}), envelope({frame, frame, frame}), u16({4, 4, 4}),
       "Ombrix frame count does not match the chunk or array edge"},
      {codec("vkt_zarr.jls16"),
       frame,
       {{4, 4}, DataType(DataTypeId::UInt16), {0}},
       "Invalid Ombrix fill value"},
      {codec("vkt_zarr.jls16"), Bytes{0xFF, 0xD8, 0xFF, 0xD9}, u16({4, 4}), "Missing JPEG-LS frame header"},
      {codec("vkt_zarr.jls16"), jls16(ramp(8, 4, 0), 8, 4), u16({4, 4}),
       "JPEG-LS frame shape disagrees with Zarr chunk"},
      {codec("vkt_zarr.jls16", {{4, 3}}), jls16(ramp(2, 4, 0), 2, 4), u16({4, 4}),
       "Ombrix frame dimensions do not match the chunk or array edge"},
      {codec("vkt_zarr.jls16", {{2, 4, 3}}), envelope({frame, jls16(ramp(3, 4, 0), 3, 4)}), u16({2, 4, 4}),
       "Inconsistent Ombrix frame dimensions"},
  };
  for (const auto& c : cases) {
    auto out = c.codec.decode(c.stored, c.representation);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().text(), c.text);
  }
  EXPECT_EQ(codec("vkt_zarr.jls16").encode(Bytes(32)).error().text(),
            "Ombrix codec is read-only in Quellvista");
}

TEST(VktCodec, ConfigurationEdgeShape) {
  // A key the codec does not know, here "other", is ignored and does not make the configuration
  // invalid.
  auto c = zarr::VktCodec::from_configuration("vkt_zarr.jpeg",
                                              {{"quellvista_edge_shape", {5, 256, 100}}, {"other", 1}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->edge_shape, (std::vector<std::uint64_t>{5, 256, 100}));
  // A missing key is valid and leaves edge_shape empty, whereas a null or a negative extent makes
  // the whole configuration fail.
  EXPECT_FALSE(zarr::VktCodec::from_configuration("vkt_zarr.jpeg", json::object())->edge_shape);
  EXPECT_FALSE(zarr::VktCodec::from_configuration("vkt_zarr.jpeg", {{"quellvista_edge_shape", nullptr}}));
  EXPECT_FALSE(zarr::VktCodec::from_configuration("vkt_zarr.jpeg", {{"quellvista_edge_shape", {-1}}}));
  for (const auto name : zarr::vkt_codec_names)
    EXPECT_TRUE(zarr::program_codec_registry().array_to_bytes(name)) << name;
  // Codec names are matched with their case.
  EXPECT_FALSE(zarr::program_codec_registry().array_to_bytes("vkt_zarr.JPEG"));
}

TEST(VktCodec, LevelStoredWithTheCodecGetsEdgeExtentsFromTheChunkDecoding) {
  // 2-D 40 × 30 (y, x) uint16 with 16 × 16 chunks: edge chunks hold frames cut to the array.
  core::testing::TempDir folder;
  const auto dir = folder / "own";
  const std::uint64_t height = 40, width = 30;
  // The codec configuration names no edge shape, so the extents of the cut chunks must come from
  // the array shape during reading. The fill value is 3.
  testing::write_json(dir / "zarr.json",
                      testing::v3_document({height, width}, {16, 16}, "uint16",
                                           json::array({{{"name", "vkt_zarr.jls16"}}}), 3));
  const auto value = [](std::uint64_t y, std::uint64_t x) { return static_cast<std::uint16_t>(y * 100 + x); };
  for (std::uint64_t cy = 0; cy < 3; ++cy)
    for (std::uint64_t cx = 0; cx < 2; ++cx) {
      if (cy == 1 && cx == 1) continue;  // not stored: fill value
      // The last chunk, (2, 1), keeps 40 - 32 = 8 rows and 30 - 16 = 14 columns, so its frame is
      // 14 wide and 8 high.
      const std::uint64_t h = std::min<std::uint64_t>(16, height - 16 * cy),
                          w = std::min<std::uint64_t>(16, width - 16 * cx);
      std::vector<std::uint16_t> v;
      for (std::uint64_t y = 0; y < h; ++y)
        for (std::uint64_t x = 0; x < w; ++x) v.push_back(value(16 * cy + y, 16 * cx + x));
      testing::write_bytes(dir / fmt::format("c/{}/{}", cy, cx),
                           jls16(v, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
    }
  auto array = read_zarr_metadata(dir, nullptr, nullptr, zarr_array_budget_bytes);
  ASSERT_TRUE(array) << array.error().text();
  auto level = open_zarr_level(*array, std::vector<std::uint64_t>{0});
  ASSERT_TRUE(level) << level.error().text();
  // This codec is decoded by the program's own chunk reader, not by the library that serves the
  // plain level in the level tests.
  ASSERT_TRUE(std::holds_alternative<ZarrChunkSource::Program>((*level)->chunk_source.kind));
  auto plane = ZarrPlaneSource(*level, 0, 0, 0).read_plane();
  ASSERT_TRUE(plane) << plane.error().text();
  for (std::uint64_t y = 0; y < height; ++y)
    for (std::uint64_t x = 0; x < width; ++x) {
      // Chunk (1, 1) covers rows 16 to 31 and columns 16 to 29. Its samples would start at 1616,
      // so the fill value 3 there cannot be mistaken for stored data.
      const bool missing = y >= 16 && y < 32 && x >= 16;
      ASSERT_EQ(ij::core::load_le16(plane->bytes().data() + 2 * (y * width + x)), missing ? 3 : value(y, x))
          << y << "," << x;
    }
}

}  // namespace
}  // namespace ij::io
