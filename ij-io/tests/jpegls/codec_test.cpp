/*
 * Checks that JPEG-LS streams become planes with the right size, pixel type and samples, and that
 * bad input is refused at the right stage. Streams built by hand from marker bytes exercise the
 * header scan and the checks made before decoding, while streams encoded from known samples let
 * the decoded plane be compared with its source. The error kind shows who refused:
 * UnsupportedPixelFormat or Message for the header checks, JpegLs for the codec, Context or Io for
 * the file reader. The tests share helpers but no state, so they can run in any order.
 */
#include "ij-io/jpegls/codec.hpp"

#include <gtest/gtest.h>

#include "ij-core/tests/cpu_time.hpp"
#include "ij-io/format/image.hpp"
#include "ij-io/tests/codec_fixtures.hpp"

namespace ij::io {
namespace {

using ij::core::PixelType;
using testing::Bytes;

// SOI, then the given segments, then a SOF55 of P, Y, X with one component.
Bytes sof55(std::uint8_t p, std::uint16_t y, std::uint16_t x) {
  // Only the 13 bytes of the frame header segment are returned, so callers put SOI in front
  // themselves. The length 0x000B counts itself but not the marker: 2 + 1 (P) + 2 (Y) + 2 (X) + 1
  // (component count) + 3 (one component) = 11. Numbers are big-endian, so a height of 480 is
  // stored as 01 E0.
  return {0xFF,
          0xF7,
          0x00,
          0x0B,
          p,
          static_cast<std::uint8_t>(y >> 8),
          static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>(x >> 8),
          static_cast<std::uint8_t>(x),
          0x01,
          0x01,
          0x11,
          0x00};
}

TEST(JlsFrameHeader, MarkerScanTable) {
  const Bytes soi = {0xFF, 0xD8};
  const Bytes app = {0xFF, 0xE0, 0x00, 0x04, 0xFF, 0xF7};  // a segment whose payload looks like SOF55
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<JlsFrameHeader> expected;
  };
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) testing::append(out, p);
    return out;
  };
  // The stream stores height before width, while JlsFrameHeader takes width first, so sof55(12,
  // 480, 640) must read as {640, 480, 12}. In the skipped segment the length 4 covers itself and
  // the payload FF F7; a plain search for those two bytes would stop there. FF D0 and FF 01 are
  // markers without a length field, so the scan must not read the bytes after them as one.
  const Case cases[] = {
      {"plain", cat({soi, sof55(12, 480, 640)}), JlsFrameHeader{640, 480, 12}},
      {"leading junk", cat({{0x00, 0x12, 0xFF}, soi, sof55(8, 3, 5)}), JlsFrameHeader{5, 3, 8}},
      {"segment skipped by length", cat({soi, app, sof55(8, 1, 2)}), JlsFrameHeader{2, 1, 8}},
      {"fill bytes and restart markers", cat({soi, {0xFF, 0xFF, 0xFF, 0xD0, 0xFF, 0x01}, sof55(16, 7, 9)}),
       JlsFrameHeader{9, 7, 16}},
      {"scan first", cat({soi, {0xFF, 0xDA, 0x00, 0x02}, sof55(8, 1, 1)}), std::nullopt},
      {"end of image first", cat({soi, {0xFF, 0xD9}, sof55(8, 1, 1)}), std::nullopt},
      {"no start of image", sof55(8, 1, 1), std::nullopt},
      {"frame header cut short",
       cat({soi,
            [] {
              Bytes b = sof55(8, 1, 1);
              // Eight bytes keep the marker, length, P, Y and the high byte of X. The declared
              // length still says 11, so the scan has to compare it with what is really left.
              b.resize(8);
              return b;
            }()}),
       std::nullopt},
      {"segment length missing", cat({soi, {0xFF, 0xE1, 0x00}}), std::nullopt},
      {"segment runs off the end", cat({soi, {0xFF, 0xE1, 0x40, 0x00}}), std::nullopt},
      {"empty", {}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_jls_frame_header(testing::as_bytes(c.bytes)), c.expected) << c.name;
}

TEST(JpegLs, RoundTripsEightAndSixteenBitsExactly) {
  constexpr std::uint32_t w = 37, h = 23;
  std::vector<std::uint8_t> narrow(w * h);
  std::vector<std::uint16_t> wide(w * h);
  for (std::uint32_t i = 0; i < w * h; ++i) {
    // Both patterns vary from sample to sample, so shifted or swapped samples would show. For i =
    // 9, 657 ^ 1 = 656, stored as 144; for i = 1 the wide value is the upper half of 0x9E3779B1,
    // which is 0x9E37.
    narrow[i] = static_cast<std::uint8_t>((i * 73) ^ (i >> 3));
    wide[i] = static_cast<std::uint16_t>((i * 2654435761u) >> 16);
  }
  ij::core::testing::TempDir dir;
  {
    const Bytes file = testing::encode_jls(narrow.data(), narrow.size(), w, h, 8);
    auto plane = read_jpeg_ls_file(dir.write("n.jls", file));
    ASSERT_TRUE(plane) << plane.error().text();
    ASSERT_EQ(plane->pixel_type(), PixelType::U8);
    ASSERT_EQ(plane->width(), w);
    ASSERT_EQ(plane->height(), h);
    EXPECT_TRUE(std::equal(narrow.begin(), narrow.end(), plane->get_if<std::uint8_t>()->samples().begin()));
  }
  {
    // The encoder takes the buffer size in bytes, hence twice the sample count for 16-bit data.
    const Bytes file = testing::encode_jls(wide.data(), wide.size() * 2, w, h, 16);
    auto plane = read_jpeg_ls_file(dir.write("w.jls", file));
    ASSERT_TRUE(plane) << plane.error().text();
    ASSERT_EQ(plane->pixel_type(), PixelType::U16);
    EXPECT_TRUE(std::equal(wide.begin(), wide.end(), plane->get_if<std::uint16_t>()->samples().begin()));
  }
}

TEST(JpegLs, PrecisionDecidesPixelType) {
  constexpr std::uint32_t w = 4, h = 3;
  std::vector<std::uint16_t> twelve(w * h);
  for (std::uint32_t i = 0; i < w * h; ++i)
    twelve[i] = static_cast<std::uint16_t>(i * 341);  // up to 3751 < 4096
  const Bytes p12 = testing::encode_jls(twelve.data(), twelve.size() * 2, w, h, 12);
  EXPECT_EQ(read_jls_frame_header(testing::as_bytes(p12))->precision, 12);
  auto plane = decode_jpeg_ls(testing::as_bytes(p12));
  ASSERT_TRUE(plane) << plane.error().text();
  EXPECT_EQ(plane->pixel_type(), PixelType::U16);
  // Column 3 of row 2 in a plane 4 wide is sample 2 * 4 + 3 = 11, with the value 3751. It comes
  // back unscaled, not stretched to the 16-bit range.
  EXPECT_EQ(plane->get_if<std::uint16_t>()->at(3, 2), twelve[11]);

  // 31 is the largest 5-bit value; it must stay 31 in the 8-bit plane and not be scaled up to 255.
  std::vector<std::uint8_t> five(w * h, 31);
  auto p5 = decode_jpeg_ls(testing::as_bytes(testing::encode_jls(five.data(), five.size(), w, h, 5)));
  ASSERT_TRUE(p5);
  EXPECT_EQ(p5->pixel_type(), PixelType::U8);
  EXPECT_EQ(p5->get_if<std::uint8_t>()->at(0, 0), 31);
}

TEST(JpegLs, RefusalsBeforeDecoding) {
  struct Case {
    Bytes bytes;
    IoError::Kind kind;
    std::string text;
  };
  // None of these streams holds scan data, so the expected errors have to come from the header
  // checks. The first has a valid 4×4 frame header, but it follows the scan marker, where the
  // search has already ended. The third has height 0 and width 10.
  Bytes scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  testing::append(scan_first, sof55(8, 4, 4));
  Bytes huge = {0xFF, 0xD8};
  testing::append(huge, sof55(16, 20000, 20000));
  Bytes zero = {0xFF, 0xD8};
  testing::append(zero, sof55(8, 0, 10));
  const Case cases[] = {
      {scan_first, IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: no JPEG-LS SOF55 header found"},
      {huge, IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: JPEG-LS frame 20000×20000 exceeds the 256 MiB plane limit"},
      {zero, IoError::Kind::Message, "Invalid or overflowing volume dimensions"},
  };
  for (const Case& c : cases) {
    auto r = decode_jpeg_ls(testing::as_bytes(c.bytes));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // 11,586 × 11,585 = 134,223,810 samples is just above the limit; 8,192 × 16,384 is exactly on it and passes
  // the size check (and then fails in the codec, which finds no scan).
  Bytes on_limit = {0xFF, 0xD8};
  // 16,384 × 8,192 samples of 2 bytes are 268,435,456 bytes, exactly 256 MiB. The JpegLs kind
  // below proves that the size check let the frame through; a limit that refused equality would
  // give UnsupportedPixelFormat.
  testing::append(on_limit, sof55(16, 16384, 8192));
  auto r = decode_jpeg_ls(testing::as_bytes(on_limit));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::JpegLs);
  EXPECT_TRUE(r.error().text().starts_with("JPEG-LS error: ")) << r.error().text();
}

TEST(JpegLs, DamagedStreamsFailInTheCodec) {
  std::vector<std::uint8_t> samples(64 * 64);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes good = testing::encode_jls(samples.data(), samples.size(), 64, 64, 8);
  // Cut inside the scan. (Some cut points make CharLS 2.4 spin for seconds before it fails; this one does
  // not.)
  const Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() * 9 / 10));
  auto r = decode_jpeg_ls(testing::as_bytes(truncated));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::JpegLs);
  EXPECT_TRUE(r.error().text().starts_with("JPEG-LS error: ")) << r.error().text();
}

TEST(JpegLs, EveryTruncationFailsQuickly) {
  std::vector<std::uint8_t> samples(64 * 64);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes good = testing::encode_jls(samples.data(), samples.size(), 64, 64, 8);
  // Cut points past the frame header, the end-of-image marker's two bytes included. Cutting 28 bytes in
  // used to keep the codec counting zero bits past the end for many seconds.
  const double start = ij::core::testing::process_cpu_seconds();
  // 15 is the 2 bytes of SOI plus the 13 of a one-component frame header. The last round drops
  // only the final byte of the end-of-image marker, so a stream with its whole scan but half a
  // marker must fail too. The 2-second budget covers the whole loop, in processor time.
  for (std::size_t keep = 15; keep < good.size(); ++keep) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
    auto r = decode_jpeg_ls(testing::as_bytes(cut));
    ASSERT_FALSE(r) << keep;
    EXPECT_EQ(r.error().kind(), IoError::Kind::JpegLs) << keep;
    EXPECT_TRUE(r.error().text().starts_with("JPEG-LS error: ")) << r.error().text();
  }
  EXPECT_LT(ij::core::testing::process_cpu_seconds() - start, 2.0);
  // Bytes after the end-of-image marker do not matter.
  Bytes trailing = good;
  testing::append(trailing, {0x00, 0x12, 0xFF});
  auto r = decode_jpeg_ls(testing::as_bytes(trailing));
  ASSERT_TRUE(r) << r.error().text();
  // Sample 64 + 5 = 69 was stored as 483 mod 256 = 227.
  EXPECT_EQ(r->get_if<std::uint8_t>()->at(5, 1), static_cast<std::uint8_t>((64 + 5) * 7));
}

TEST(JpegLs, ColourFrameIsADimensionMismatch) {
  std::vector<std::uint8_t> rgb(8 * 8 * 3, 100);
  // Three components of 8×8 make a well-formed stream, so the refusal must be DimensionMismatch
  // and not a codec error.
  const Bytes file = testing::encode_jls(rgb.data(), rgb.size(), 8, 8, 8, 3);
  auto r = decode_jpeg_ls(testing::as_bytes(file));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::DimensionMismatch);
}

TEST(JpegLs, FileReaderLimitsAndOpenErrors) {
  ij::core::testing::TempDir dir;
  // One byte more than 512 MiB (536,870,912). The reader has to refuse by size, before it looks
  // for a frame header that is not there.
  const auto big = dir.write_sparse("big.jls", {0xFF, 0xD8}, 536'870'913);
  auto r = read_jpeg_ls_file(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Context);
  EXPECT_EQ(r.error().text(), "JPEG-LS: Encoded input exceeds the 536870912-byte import limit");

  auto missing = read_jpeg_ls_file(dir.path() / "missing.jls");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::Io);
  // 2 is ENOENT; the system's error number must survive into the IoError.
  EXPECT_EQ(missing.error().os_error(), 2);
}

TEST(JpegLs, ProbeLooksOnlyAtTheFirst64KiB) {
  std::vector<std::uint16_t> samples(6 * 5, 1000);
  const Bytes stream = testing::encode_jls(samples.data(), samples.size() * 2, 6, 5, 12);
  ij::core::testing::TempDir dir;
  auto probe = probe_image_2d(dir.write("a.jls", stream));
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(*probe, (ImageProbe{6, 5, PixelType::U16}));

  // SOI, two 35,000-byte application segments, then the rest of the stream: the frame header starts past
  // 70,000 bytes.
  Bytes padded = {0xFF, 0xD8};
  for (int i = 0; i < 2; ++i) {
    testing::append(padded, {0xFF, 0xE8});
    // The length counts its own two bytes, so 34,998 bytes of filling follow. With its marker each
    // segment takes 35,002 bytes, which puts the frame header at offset 2 + 70,004 = 70,006,
    // beyond the 65,536 bytes the probe reads.
    testing::put_be16(padded, 35'000);
    padded.resize(padded.size() + 34'998, 0x55);
  }
  // The first two bytes are the stream's own SOI, which padded already has.
  padded.insert(padded.end(), stream.begin() + 2, stream.end());
  const auto path = dir.write("padded.jls", padded);
  auto refused = probe_image_2d(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unsupported pixel format: no JPEG-LS SOF55 header found");
  auto plane = read_jpeg_ls_file(path);
  ASSERT_TRUE(plane) << plane.error().text();
  EXPECT_EQ(plane->get_if<std::uint16_t>()->at(5, 4), 1000);
}

}  // namespace
}  // namespace ij::io
