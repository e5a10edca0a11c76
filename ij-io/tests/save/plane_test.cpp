/*
 * Saves small synthetic planes as PNG, JPEG, JPEG-LS and JPEG 2000, and RGB pictures by file
 * extension, then checks the result on disk. Each test works in its own temporary directory and
 * builds its input with the same deterministic generator, so expected values can be worked out by
 * hand. Lossless output is decoded again and compared sample by sample, while headers, tables and
 * marker order are checked at fixed byte offsets. Tests of refused or failing saves first put a
 * known file at the target and then expect it unchanged, with no temporary names left behind.
 */
#include "ij-io/save/plane.hpp"

#include <charls/charls_jpegls_decoder.h>
#include <gtest/gtest.h>
#include <openjpeg.h>

#include <algorithm>
#include <cstring>

#include "ij-io/file/detail.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/format/image.hpp"
#include "ij-io/tests/export_fixture.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;
using ij::core::PixelType;

// Goes through std::uint8_t because plain char may be signed: a stored 0xFF would otherwise read
// as -1 and fail comparisons with 0xFF or spoil the shifts that build 16-bit lengths.
std::uint8_t byte_at(const std::string& s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Fills a plane from the running pixel index alone, so two calls with the same arguments ask for
// the same content. U16 multiplies by an odd constant modulo 65536, which gives 65,536 different
// values before repeating and so exercises both bytes of a sample. Other types step by 37 modulo
// 250, staying within 0 to 249: indices 0, 1, 2 and 7 give 0, 37, 74 and 9.
ij::core::SharedPlane ramp(PixelType type, std::uint64_t w, std::uint64_t h) {
  return make_plane(type, w, h, [type](std::size_t i) {
    return type == PixelType::U16 ? double((i * 2654435761u) % 65536) : double((i * 37) % 250);
  });
}

TEST(SinglePlane, RefusesPixelsAFormatCannotHold) {
  TempDir dir;
  // Both the error kind and the complete message are compared, so rewording a message in the saver
  // means changing this table too.
  struct Case {
    SinglePlaneFormat format;
    PixelType type;
    IoError::Kind kind;
    std::string text;
  };
  const std::string conversion =
      " cannot save these pixels without conversion; convert explicitly or use TIFF, Zarr, MetaImage or "
      "NIfTI";
  // The JPEG 2000 row differs from the others: its refusal arrives as a Context error whose text
  // carries a "JPEG2000: " prefix, not as UnsupportedPixelFormat.
  const Case cases[] = {
      {SinglePlaneFormat::Png, PixelType::F32, IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: PNG" + conversion},
      {SinglePlaneFormat::Jpeg, PixelType::F32, IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: JPEG" + conversion},
      {SinglePlaneFormat::Jpeg, PixelType::U16, IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: JPEG" + conversion},
      {SinglePlaneFormat::JpegLs, PixelType::F32, IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: JPEG-LS saves unsigned 8/16-bit grayscale; use TIFF for float or RGB"},
      {SinglePlaneFormat::JpegLs, PixelType::Rgb, IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: JPEG-LS saves unsigned 8/16-bit grayscale; use TIFF for float or RGB"},
      {SinglePlaneFormat::Jpeg2000, PixelType::F32, IoError::Kind::Context,
       "JPEG2000: JPEG2000 saves unsigned 8/16-bit gray or RGB8; use TIFF for float"},
  };
  // One sentinel file serves all the cases, so a single refusal that touched the target would show
  // up in the check after the loop.
  write_file(dir / "out", "old");
  for (const Case& c : cases) {
    auto r = save_single_plane(dir / "out", ramp(c.type, 4, 4), c.format, dir / "out.jp2");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(read_file(dir / "out"), "old");
  EXPECT_TRUE(dir.temporary_names().empty());
}

TEST(SinglePlane, WideOrHugePlanesAreRefusedByTheFormatsThatCannotHoldThem) {
  TempDir dir;
  // JPEG stores each side in 16 bits, so 70,000 is beyond its largest value of 65,535. PNG has
  // 32-bit size fields and must accept the very same plane, which shows that the width is refused
  // per format and not in general.
  auto wide = ramp(PixelType::U8, 70'000, 1);
  auto jpeg = save_single_plane(dir / "w.jpg", wide, SinglePlaneFormat::Jpeg, dir / "w.jpg");
  ASSERT_FALSE(jpeg);
  EXPECT_EQ(jpeg.error().kind(), IoError::Kind::Image);
  auto jls = save_single_plane(dir / "w.jls", wide, SinglePlaneFormat::JpegLs, dir / "w.jls");
  ASSERT_FALSE(jls);
  EXPECT_EQ(jls.error().kind(), IoError::Kind::JpegLs);
  EXPECT_TRUE(save_single_plane(dir / "w.png", wide, SinglePlaneFormat::Png, dir / "w.png"));
  // No file existed under these names before, so a refusal must not leave even an empty one.
  EXPECT_FALSE(fs::exists(dir / "w.jpg"));
  EXPECT_FALSE(fs::exists(dir / "w.jls"));

  // 8193 × 2731 RGB needs more than 2^26 encoder samples.
  auto big = ij::core::PlaneBuffer::zeros(PixelType::Rgb, 8193, 2731).value();
  // 8193 × 2731 × 3 is 67,125,249 samples, just above 2^26 = 67,108,864. At four bytes each that
  // is 268,500,996 bytes against the 268,435,456 of 256 MiB, so the plane sits close above the
  // limit.
  auto j2k =
      save_single_plane(dir / "b.j2k", std::move(big).share(), SinglePlaneFormat::Jpeg2000, dir / "b.j2k");
  ASSERT_FALSE(j2k);
  EXPECT_EQ(j2k.error().text(), "JPEG2000: Native encoder component buffers exceed 256 MiB");
  EXPECT_TRUE(dir.temporary_names().empty());
}

// Number of resolution levels: decomposition levels of the COD marker segment plus one.
int resolution_levels(const std::string& file) {
  // From the marker, the offsets are 2 bytes of marker, 2 of length, 1 of coding style, 1 of
  // progression order, 2 of layer count and 1 of component transform, which puts the decomposition
  // count at offset 9. Without the marker the result is -1, which matches no expected level count.
  const auto at = file.find("\xFF\x52");
  if (at == std::string::npos) return -1;
  return byte_at(file, at + 9) + 1;
}

TEST(SinglePlane, Jpeg2000ContainerAndResolutionLevels) {
  TempDir dir;
  struct Case {
    std::uint64_t w, h;
    const char* name;
    int levels;
    bool jp2;
  };
  // The expected levels follow the shorter side: 20 and 31 can be halved four times before falling
  // below 1, giving 4 + 1 = 5, and a side of 1 gives 1. For 512 the same count would be 10, but 6
  // is expected, so the number is capped. The "d.JP2" row also requires the extension to be
  // matched without regard to case.
  const Case cases[] = {{1, 1, "a.jp2", 1, true},
                        {20, 100, "b.j2k", 5, false},
                        {512, 512, "c.jpc", 6, false},
                        {31, 64, "d.JP2", 5, true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(save_single_plane(dir / c.name, ramp(PixelType::U8, c.w, c.h), SinglePlaneFormat::Jpeg2000,
                                  dir / c.name));
    const std::string file = read_file(dir / c.name);
    EXPECT_EQ(resolution_levels(file), c.levels) << c.name;
    // A JP2 file opens with the 12-byte signature box, a bare codestream with the start marker FF
    // 4F. The explicit length 12 is needed because the literal begins with NUL bytes and would
    // otherwise become an empty string.
    if (c.jp2)
      EXPECT_EQ(file.substr(0, 12), std::string("\0\0\0\x0CjP  \r\n\x87\n", 12)) << c.name;
    else
      EXPECT_EQ(file.substr(0, 2), "\xFF\x4F") << c.name;
  }
}

// Swallows OpenJPEG's errors and warnings; a failed decode is reported to the test through an
// empty component list instead.
void quiet(const char*, void*) {}

// Decodes a JPEG 2000 file with OpenJPEG; components as 32-bit samples.
std::vector<std::vector<int>> decode_jpeg2000(const fs::path& path, bool jp2, std::uint32_t& precision) {
  // Stays empty unless every decoding step succeeds, and precision is then left as the caller set
  // it. Callers must therefore check the component count before indexing.
  std::vector<std::vector<int>> out;
  opj_stream_t* stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
  opj_codec_t* codec = opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_set_error_handler(codec, quiet, nullptr);
  opj_set_warning_handler(codec, quiet, nullptr);
  opj_dparameters_t params;
  opj_set_default_decoder_parameters(&params);
  opj_image_t* image = nullptr;
  // The chain keeps OpenJPEG's required order and stops at the first failure. The header read
  // creates the image, so it can still be null at the cleanup below.
  if (opj_setup_decoder(codec, &params) && opj_read_header(stream, codec, &image) &&
      opj_decode(codec, stream, image) && opj_end_decompress(codec, stream)) {
    precision = image->comps[0].prec;
    // Each component is copied with its own width and height, and the copy must happen before the
    // image that owns the samples is destroyed.
    for (std::uint32_t c = 0; c < image->numcomps; ++c)
      out.emplace_back(image->comps[c].data, image->comps[c].data + image->comps[c].w * image->comps[c].h);
  }
  if (image) opj_image_destroy(image);
  opj_destroy_codec(codec);
  opj_stream_destroy(stream);
  return out;
}

TEST(SinglePlane, Jpeg2000DecodesToTheSameSamples) {
  TempDir dir;
  for (PixelType type : {PixelType::U8, PixelType::U16, PixelType::Rgb}) {
    auto plane = ramp(type, 37, 23);
    ASSERT_TRUE(save_single_plane(dir / "x.jp2", plane, SinglePlaneFormat::Jpeg2000, dir / "x.jp2"));
    std::uint32_t precision = 0;
    const auto comps = decode_jpeg2000(dir / "x.jp2", true, precision);
    // Has to be an ASSERT, since the comparison below indexes comps[0] and, for RGB, comps[1] and
    // comps[2].
    ASSERT_EQ(comps.size(), type == PixelType::Rgb ? 3u : 1u);
    EXPECT_EQ(precision, type == PixelType::U16 ? 16u : 8u);
    // The generic lambda is compiled for each sample type the plane can hold, so the branches use
    // if constexpr to keep r, g and b away from scalar types. A failing ASSERT inside returns from
    // the lambda only, and the loop over types goes on.
    plane->visit([&](const auto& array) {
      using T = typename std::decay_t<decltype(array)>::value_type;
      const auto s = array.samples();
      ASSERT_EQ(comps[0].size(), s.size());
      for (std::size_t i = 0; i < s.size(); ++i) {
        if constexpr (std::is_same_v<T, ij::core::Rgb8>) {
          ASSERT_EQ(comps[0][i], s[i].r);
          ASSERT_EQ(comps[1][i], s[i].g);
          ASSERT_EQ(comps[2][i], s[i].b);
        } else if constexpr (!std::is_same_v<T, float>) {
          ASSERT_EQ(comps[0][i], int(s[i])) << i;
        }
      }
    });
  }
}

TEST(SinglePlane, JpegLsDecodesToTheSameSamples) {
  TempDir dir;
  for (PixelType type : {PixelType::U8, PixelType::U16}) {
    auto plane = ramp(type, 41, 17);
    ASSERT_TRUE(save_single_plane(dir / "x.jls", plane, SinglePlaneFormat::JpegLs, dir / "x.jls"));
    const std::string file = read_file(dir / "x.jls");
    charls_jpegls_decoder* decoder = charls_jpegls_decoder_create();
    // CharLS reads from this buffer during the later calls, so the file string has to outlive the
    // decoding. The header must be read before frame info, near-lossless value or samples can be
    // asked for.
    ASSERT_EQ(static_cast<int>(charls_jpegls_decoder_set_source_buffer(decoder, file.data(), file.size())),
              0);
    ASSERT_EQ(static_cast<int>(charls_jpegls_decoder_read_header(decoder)), 0);
    charls_frame_info info{};
    ASSERT_EQ(static_cast<int>(charls_jpegls_decoder_get_frame_info(decoder, &info)), 0);
    EXPECT_EQ(info.width, 41u);
    EXPECT_EQ(info.height, 17u);
    EXPECT_EQ(info.component_count, 1);
    EXPECT_EQ(info.bits_per_sample, type == PixelType::U8 ? 8 : 16);
    // Starts at -1 so that the check for 0, meaning lossless coding, passes only if the decoder
    // really wrote the value.
    int32_t near = -1;
    ASSERT_EQ(static_cast<int>(charls_jpegls_decoder_get_near_lossless(decoder, 0, &near)), 0);
    EXPECT_EQ(near, 0);
    std::vector<std::byte> decoded(plane->bytes().size());
    // The last argument, stride 0, lets CharLS assume tightly packed rows. The buffer has the
    // plane's byte size, which for U16 is 41 × 17 × 2 = 1394.
    ASSERT_EQ(
        static_cast<int>(charls_jpegls_decoder_decode_to_buffer(decoder, decoded.data(), decoded.size(), 0)),
        0);
    charls_jpegls_decoder_destroy(decoder);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), plane->bytes().begin()));
  }
}

TEST(SinglePlane, PngHeaderAndNoExtraChunks) {
  TempDir dir;
  struct Case {
    PixelType type;
    int bit_depth, color_type;
  };
  for (const Case& c : {Case{PixelType::U8, 8, 0}, Case{PixelType::U16, 16, 0}, Case{PixelType::Rgb, 8, 2}}) {
    ASSERT_TRUE(save_single_plane(dir / "x.png", ramp(c.type, 5, 3), SinglePlaneFormat::Png, dir / "x.png"));
    const std::string file = read_file(dir / "x.png");
    // After the 8-byte signature come a 4-byte chunk length and the type at offset 12. The IHDR
    // data starts at 16 with two 4-byte sides, so bit depth is at 24 and colour type at 25, where
    // 0 is gray and 2 is RGB.
    EXPECT_EQ(file.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(file.substr(12, 4), "IHDR");
    EXPECT_EQ(byte_at(file, 24), c.bit_depth);
    EXPECT_EQ(byte_at(file, 25), c.color_type);
    for (const char* chunk : {"iCCP", "eXIf", "gAMA", "sRGB"}) EXPECT_EQ(file.find(chunk), std::string::npos);
  }
}

TEST(SinglePlane, JpegIsBaselineJfifAtQuality95WithoutSubsampling) {
  TempDir dir;
  ASSERT_TRUE(
      save_single_plane(dir / "c.jpg", ramp(PixelType::Rgb, 16, 16), SinglePlaneFormat::Jpeg, dir / "c.jpg"));
  const std::string file = read_file(dir / "c.jpg");
  EXPECT_EQ(file.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(file.substr(2, 2), "\xFF\xE0");
  EXPECT_EQ(file.substr(6, 5), std::string("JFIF\0", 5));
  // Offsets 14 to 17 hold two big-endian 16-bit densities; 15 and 17 are their low bytes.
  EXPECT_EQ(byte_at(file, 13), 0);  // no density unit
  EXPECT_EQ(byte_at(file, 15), 1);  // aspect 1:1
  EXPECT_EQ(byte_at(file, 17), 1);
  // Searching the whole file for a marker works because JPEG scan data follows each 0xFF with a
  // zero byte or a restart marker, so these pairs cannot turn up in compressed pixels.
  EXPECT_EQ(file.find("\xFF\xE1"), std::string::npos);  // no Exif
  EXPECT_EQ(file.find("\xFF\xE2"), std::string::npos);  // no colour profile
  EXPECT_EQ(file.find("\xFF\xC2"), std::string::npos);  // not progressive
  const auto sof = file.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  ASSERT_EQ(byte_at(file, sof + 9), 3);
  // Each component takes three bytes: id, sampling factors and table number. The factors are at
  // offsets 11, 14 and 17, and 0x11 means 1 × 1, so chroma keeps full resolution.
  for (int c = 0; c < 3; ++c) EXPECT_EQ(byte_at(file, sof + 11 + 3 * c), 0x11) << c;
  // Luminance table entry 0 is 16 in Annex K, 17 at position 1 (zig-zag order): scaled to 2 and 2.
  // Chrominance entry 0 is 17 → 2; its far entries 99 → 10.
  const auto dqt = file.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  // The byte at offset 4 holds precision and table id, followed by 64 entries. Quality 95 scales
  // by 200 − 2 × 95 = 10 %, with rounding: (16 × 10 + 50) / 100 = 2 and (99 × 10 + 50) / 100 = 10.
  EXPECT_EQ(byte_at(file, dqt + 4), 0x00);
  EXPECT_EQ(byte_at(file, dqt + 5), 2);
  EXPECT_EQ(byte_at(file, dqt + 5 + 63), 10);  // last zig-zag entry of the luminance table, 99
  const auto dqt2 = file.find("\xFF\xDB", dqt + 2);
  ASSERT_NE(dqt2, std::string::npos);
  EXPECT_EQ(byte_at(file, dqt2 + 4), 0x01);
  EXPECT_EQ(byte_at(file, dqt2 + 5), 2);

  ASSERT_TRUE(
      save_single_plane(dir / "g.jpeg", ramp(PixelType::U8, 8, 8), SinglePlaneFormat::Jpeg, dir / "g.jpeg"));
  const std::string gray = read_file(dir / "g.jpeg");
  const auto gsof = gray.find("\xFF\xC0");
  ASSERT_NE(gsof, std::string::npos);
  EXPECT_EQ(byte_at(gray, gsof + 9), 1);
}

// The markers of a JPEG file up to and including the start of scan, then the last two bytes.
std::vector<std::uint8_t> jpeg_markers(const std::string& file) {
  std::vector<std::uint8_t> markers;
  // Skips the two-byte start-of-image marker, which has no length field and would break the walk.
  std::size_t at = 2;
  // The size check makes the marker and both length bytes readable before they are used.
  while (at + 4 <= file.size() && byte_at(file, at) == 0xFF) {
    const std::uint8_t marker = byte_at(file, at + 1);
    markers.push_back(marker);
    // Compressed data follows the scan header, with no length to step over, so the walk has to end
    // here.
    if (marker == 0xDA) break;
    // The big-endian length counts its own two bytes but not the marker, hence the extra 2. A
    // length of 0x0010 at position 2 leads to 2 + 2 + 16 = 20.
    at += 2 + (std::size_t{byte_at(file, at + 2)} << 8 | byte_at(file, at + 3));
  }
  // Appends only the file's final byte, which is 0xD9 when the file ends with the end-of-image
  // marker. The file must not be empty, or size() - 1 would wrap around.
  markers.push_back(byte_at(file, file.size() - 1));
  return markers;
}

TEST(SinglePlane, JpegSegmentsInOrder) {
  TempDir dir;
  // Frame header, one table segment each (luminance, chrominance), DC before AC, scan, end of image.
  ASSERT_TRUE(
      save_single_plane(dir / "c.jpg", ramp(PixelType::Rgb, 9, 7), SinglePlaneFormat::Jpeg, dir / "c.jpg"));
  EXPECT_EQ(jpeg_markers(read_file(dir / "c.jpg")),
            (std::vector<std::uint8_t>{0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9}));
  ASSERT_TRUE(
      save_single_plane(dir / "g.jpg", ramp(PixelType::U8, 9, 7), SinglePlaneFormat::Jpeg, dir / "g.jpg"));
  const std::string gray = read_file(dir / "g.jpg");
  // One component needs only the luminance tables, so one quantization segment and two Huffman
  // segments remain out of the two and four of the colour file.
  EXPECT_EQ(jpeg_markers(gray), (std::vector<std::uint8_t>{0xE0, 0xC0, 0xDB, 0xC4, 0xC4, 0xDA, 0xD9}));
  // Luminance DC table (class 0, id 0) first, then luminance AC (class 1, id 0).
  const auto dht = gray.find("\xFF\xC4");
  ASSERT_NE(dht, std::string::npos);
  EXPECT_EQ(byte_at(gray, dht + 4), 0x00);
  const auto dht2 = gray.find("\xFF\xC4", dht + 2);
  ASSERT_NE(dht2, std::string::npos);
  EXPECT_EQ(byte_at(gray, dht2 + 4), 0x10);
}

// The encoder settings are fixed: variables of the environment that tune some JPEG libraries change nothing.
TEST(SinglePlane, JpegSettingsIgnoreTheEnvironment) {
  TempDir dir;
  const auto plane = ramp(PixelType::Rgb, 24, 17);
  ASSERT_TRUE(save_single_plane(dir / "plain.jpg", plane, SinglePlaneFormat::Jpeg, dir / "plain.jpg"));
  const char* names[] = {"TJ_PROGRESSIVE", "TJ_OPTIMIZE", "TJ_ARITHMETIC", "TJ_RESTART"};
  for (const char* name : names) ::setenv(name, "1", 1);
  auto r = save_single_plane(dir / "tuned.jpg", plane, SinglePlaneFormat::Jpeg, dir / "tuned.jpg");
  // Cleared before the result is asserted, because a failing ASSERT leaves the test at once and
  // the variables would stay set for later tests in the same process.
  for (const char* name : names) ::unsetenv(name);
  ASSERT_TRUE(r);
  const std::string file = read_file(dir / "tuned.jpg");
  EXPECT_EQ(file, read_file(dir / "plain.jpg"));
  EXPECT_EQ(jpeg_markers(file),
            (std::vector<std::uint8_t>{0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA, 0xD9}));
  // The standard luminance DC table of Annex K: code counts 0 1 5 1 1 1 1 1 1 0 ... and values 0 to 11.
  const auto dht = file.find("\xFF\xC4");
  ASSERT_NE(dht, std::string::npos);
  // The table data starts after marker, length and class/id byte, at offset 5. The 16 counts add
  // up to 1 + 5 + 6 × 1 = 12, so 12 values follow and 28 bytes are compared. Explicit lengths keep
  // the NUL bytes in the literals.
  EXPECT_EQ(file.substr(dht + 5, 28), std::string("\0\1\5\1\1\1\1\1\1\0\0\0\0\0\0\0", 16) +
                                          std::string("\0\1\2\3\4\5\6\7\x08\x09\x0a\x0b", 12));
}

TEST(SinglePlane, WriteFailureKeepsTheOldFile) {
  TempDir dir;
  for (SinglePlaneFormat f : {SinglePlaneFormat::Png, SinglePlaneFormat::Jpeg, SinglePlaneFormat::JpegLs,
                              SinglePlaneFormat::Jpeg2000}) {
    // Written before the fault object exists, and anew for each format, so every iteration starts
    // from the same old content.
    write_file(dir / "out", "old");
    ScopedExportFault fault(ExportStep::Write, ENOSPC);
    auto r = save_single_plane(dir / "out", ramp(PixelType::U8, 64, 64), f, dir / "out.jp2");
    ASSERT_FALSE(r);
    // The original errno has to come through each format's encoder and error wrapping unchanged.
    EXPECT_EQ(r.error().os_error(), ENOSPC);
    EXPECT_EQ(read_file(dir / "out"), "old");
    EXPECT_TRUE(dir.temporary_names().empty());
  }
}

// A rendered view: the extension picks the format, JPEG at quality 85 with sides up to libjpeg's 65,500.
TEST(RgbPicture, TheExtensionPicksTheFormatAndJpegTakesQuality85) {
  TempDir dir;
  const auto picture = ramp(PixelType::Rgb, 6, 4);
  // The upper-case name shows that the extension is matched without regard to case. All five names
  // lead to lossless output, so the decoded bytes must equal the input exactly.
  for (const char* name : {"v.png", "v.PNG", "v.tif", "v.tiff", "v.jp2"}) {
    ASSERT_TRUE(save_rgb_picture(dir / name, picture)) << name;
    auto file = SharedFile::open(dir / name);
    ASSERT_TRUE(file);
    auto back = decode_image_2d(*file, dir / name);
    ASSERT_TRUE(back) << name << ": " << back.error().text();
    EXPECT_EQ(back->pixel_type(), PixelType::Rgb) << name;
    EXPECT_TRUE(std::ranges::equal(back->bytes(), picture->bytes())) << name << " is lossless";
  }
  for (const char* name : {"v.jpg", "v.JPEG"}) {
    ASSERT_TRUE(save_rgb_picture(dir / name, picture)) << name;
    const std::string file = read_file(dir / name);
    const auto sof = file.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos) << "baseline";
    for (int c = 0; c < 3; ++c) EXPECT_EQ(byte_at(file, sof + 11 + 3 * c), 0x11) << "no sub-sampling";
    // Quality 85 scales the Annex K tables by 30 %: luminance 16 → 5 and 99 → 30, chrominance 17 → 5.
    const auto dqt = file.find("\xFF\xDB");
    ASSERT_NE(dqt, std::string::npos);
    EXPECT_EQ(byte_at(file, dqt + 5), 5);
    EXPECT_EQ(byte_at(file, dqt + 5 + 63), 30);
    const auto dqt2 = file.find("\xFF\xDB", dqt + 2);
    ASSERT_NE(dqt2, std::string::npos);
    EXPECT_EQ(byte_at(file, dqt2 + 5), 5);
  }

  // The limit is inclusive: 65,500 is written and 65,501 is refused, although the JPEG header
  // itself could hold up to 65,535.
  ASSERT_TRUE(save_rgb_picture(dir / "edge.jpg", ramp(PixelType::Rgb, 65'500, 1)));
  write_file(dir / "wide.jpg", "old");
  auto wide = save_rgb_picture(dir / "wide.jpg", ramp(PixelType::Rgb, 65'501, 1));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(), "image error: JPEG sides are limited to 65500 pixels, found 65501×1");
  EXPECT_EQ(read_file(dir / "wide.jpg"), "old");

  struct Refusal {
    const char* name;
    std::string text;
  };
  // A name such as ".png" counts as a stem without an extension, as in std::filesystem, so it
  // fails like "view". The "view.jls" row has a known extension and is refused later, because
  // JPEG-LS output takes no RGB.
  const Refusal refusals[] = {
      {"view", "image error: no image format can be written for the file extension \"\""},
      {".png", "image error: no image format can be written for the file extension \"\""},
      {"view.xyz", "image error: no image format can be written for the file extension \"xyz\""},
      {"view.jls",
       "unsupported pixel format: JPEG-LS saves unsigned 8/16-bit grayscale; use TIFF for float or RGB"},
  };
  for (const Refusal& r : refusals) {
    write_file(dir / r.name, "old");
    auto refused = save_rgb_picture(dir / r.name, picture);
    ASSERT_FALSE(refused) << r.name;
    EXPECT_EQ(refused.error().text(), r.text);
    EXPECT_EQ(read_file(dir / r.name), "old");
  }
  EXPECT_TRUE(dir.temporary_names().empty());
}

TEST(SinglePlane, CollectsRowMajorSamples) {
  auto p8 = ramp(PixelType::U8, 3, 2);
  // With three pixels per row, the second row starts at index 3, so its first value is 3 × 37 =
  // 111. Column-major order would give 0, 111, 37 at the start instead.
  EXPECT_EQ(collect_plane_bytes(*p8->get_if<std::uint8_t>()),
            (std::vector<std::uint8_t>{0, 37, 74, 111, 148, 185}));
  auto p16 = ramp(PixelType::U16, 2, 1);
  EXPECT_EQ(collect_plane_samples(*p16->get_if<std::uint16_t>()).size(), 2u);
}

}  // namespace
}  // namespace ij::io
