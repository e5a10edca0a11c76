/*
 * Encodes small images in memory, with codec libraries or byte by byte, and checks what
 * probe_image_2d and decode_raster_plane make of them. The fixture writes each image to a
 * temporary folder under a chosen name, because both the extension and the content can decide the
 * format. Most layouts then go through expect_plane, which requires the probe and the decoder to
 * agree on size and pixel type before it compares the pixels; unsupported or damaged files go
 * through expect_refused and expect_image_error. TIFF files are only probed here, from a table of
 * sample layouts.
 */
#include <OpenEXR/ImfRgbaFile.h>
#include <gif_lib.h>
#include <squish.h>
#include <tiffio.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "ij-io/format/image.hpp"
// jpeglib.h needs FILE declared first.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "ij-io/tests/codec_fixtures.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace ij::io {
namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;
using ij::core::Rgb8;
using testing::Bytes;
using testing::encode_jpeg;
using testing::reference_jpeg_decode;

// The probe and the decoder refuse the same files in different words. Both texts are compared in
// full, so a change of wording in the reader has to be made here too.
constexpr const char* probe_refusal =
    "unsupported pixel format: 16-bit color components cannot be represented losslessly";
constexpr const char* decode_refusal =
    "unsupported pixel format: High-precision color components cannot be represented losslessly; use 8-bit "
    "RGB or "
    "separate grayscale channels";

// A deterministic pattern of `n` bytes.
Bytes pattern(std::size_t n, unsigned seed = 1) {
  // Bits 13 to 20 of a multiplied index make the byte, so neighbouring samples differ: seed 1
  // begins 4, 192. The same length and seed give the same bytes again, and another seed gives
  // another image, which keeps a mix-up between two buffers from passing unnoticed.
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i)
    b[i] = static_cast<std::uint8_t>((i * 2654435761u + seed * 40503u) >> 13);
  return b;
}

// Every `stride` bytes, the first `keep`: what a plane holds of samples with alpha.
Bytes keep_channels(const Bytes& in, std::size_t keep, std::size_t stride) {
  // `keep` must not exceed `stride`. A last group shorter than `stride` is dropped, which also
  // keeps the copy inside `in`. Sizes are in bytes, not samples: 16-bit grey with alpha needs keep
  // 2 and stride 4.
  Bytes out;
  for (std::size_t i = 0; i + stride <= in.size(); i += stride)
    out.insert(out.end(), in.begin() + i, in.begin() + i + keep);
  return out;
}

// Copies the samples as they lie in memory, so a U16 plane gives host-order bytes and its expected
// data has to pass through swap16 first.
Bytes plane_bytes(const PlaneBuffer& p) {
  const auto b = p.bytes();
  return Bytes(reinterpret_cast<const std::uint8_t*>(b.data()),
               reinterpret_cast<const std::uint8_t*>(b.data()) + b.size());
}

// 16-bit big-endian samples (as PNG and PNM store them) to host-order bytes.
Bytes swap16(const Bytes& be) {
  // The swap is unconditional, so the result is in host order on a little-endian machine. With an
  // odd length the last byte stays 0.
  Bytes out(be.size());
  for (std::size_t i = 0; i + 1 < be.size(); i += 2) {
    out[i] = be[i + 1];
    out[i + 1] = be[i];
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. The ASSERT
// macros inside the helpers leave only the helper: after a failure the test goes on with its next
// call, and the SCOPED_TRACE name tells which file was at fault.
class RasterFiles : public ::testing::Test {
 protected:
  // A failure to open comes back in the same way as a failure to decode, so callers that expect an
  // image error must also check its kind; expect_image_error does.
  std::expected<PlaneBuffer, IoError> decode(const std::string& name, const Bytes& bytes) {
    auto file = SharedFile::open(dir_.write(name, bytes));
    if (!file) return std::unexpected(std::move(file).error());
    return decode_raster_plane(*file);
  }
  // Unlike the decoder, the probe is given the path and opens the file itself.
  std::expected<ImageProbe, IoError> probe(const std::string& name, const Bytes& bytes) {
    return probe_image_2d(dir_.write(name, bytes));
  }
  // The file must probe as (w, h, type) and decode to exactly `expected`.
  void expect_plane(const std::string& name, const Bytes& file, std::uint64_t w, std::uint64_t h,
                    PixelType type, const Bytes& expected) {
    SCOPED_TRACE(name);
    auto p = probe(name, file);
    // This has to be an ASSERT: reading `*p` from an expected that holds an error is undefined.
    // The same goes for `plane` below.
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, (ImageProbe{w, h, type}));
    auto plane = decode(name, file);
    ASSERT_TRUE(plane) << plane.error().text();
    // Type and size are settled before the bytes, because planes of different shape can hold the
    // same number of bytes.
    ASSERT_EQ(plane->pixel_type(), type);
    ASSERT_EQ(plane->width(), w);
    ASSERT_EQ(plane->height(), h);
    EXPECT_EQ(plane_bytes(*plane), expected);
  }
  // Both entry points must refuse, with the kind that marks a readable file of an unsupported
  // layout, as opposed to IoError::Kind::Image for a damaged one.
  void expect_refused(const std::string& name, const Bytes& file) {
    SCOPED_TRACE(name);
    auto p = probe(name, file);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), IoError::Kind::UnsupportedPixelFormat);
    EXPECT_EQ(p.error().text(), probe_refusal);
    auto d = decode(name, file);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), IoError::Kind::UnsupportedPixelFormat);
    EXPECT_EQ(d.error().text(), decode_refusal);
  }
  // Without `text` only the kind and the "image error: " prefix are checked; with it the whole
  // message must match. Pass `text` without the prefix, which is added here.
  void expect_image_error(const std::expected<PlaneBuffer, IoError>& r, std::string_view text = {}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoError::Kind::Image) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("image error: ")) << r.error().text();
    if (!text.empty()) {
      EXPECT_EQ(r.error().text(), "image error: " + std::string(text));
    }
  }

  core::testing::TempDir dir_;
};

// ---- PNG -----------------------------------------------------------------------------------------

TEST_F(RasterFiles, PngLayoutTable) {
  // Sides that are odd and different show up swapped dimensions and wrong row lengths. Each buffer
  // has its own seed. Alpha is expected to be dropped, not blended in: the colour samples must
  // come back unchanged.
  constexpr std::uint32_t w = 13, h = 7;
  const Bytes g8 = pattern(w * h), ga8 = pattern(w * h * 2, 2), rgb8 = pattern(w * h * 3, 3),
              rgba8 = pattern(w * h * 4, 4), g16 = pattern(w * h * 2, 5), ga16 = pattern(w * h * 4, 6);
  expect_plane("g8.png", testing::encode_png(w, h, PNG_COLOR_TYPE_GRAY, 8, g8), w, h, PixelType::U8, g8);
  expect_plane("ga8.png", testing::encode_png(w, h, PNG_COLOR_TYPE_GRAY_ALPHA, 8, ga8), w, h, PixelType::U8,
               keep_channels(ga8, 1, 2));
  expect_plane("rgb8.png", testing::encode_png(w, h, PNG_COLOR_TYPE_RGB, 8, rgb8), w, h, PixelType::Rgb,
               rgb8);
  expect_plane("rgba8.png", testing::encode_png(w, h, PNG_COLOR_TYPE_RGB_ALPHA, 8, rgba8), w, h,
               PixelType::Rgb, keep_channels(rgba8, 3, 4));
  expect_plane("g16.png", testing::encode_png(w, h, PNG_COLOR_TYPE_GRAY, 16, g16), w, h, PixelType::U16,
               swap16(g16));
  // Alpha goes first, while a pixel is still four bytes, and the two grey bytes left are swapped
  // afterwards. Once alpha is gone this is plain 16-bit grey, so it is accepted where 16-bit
  // colour is refused.
  expect_plane("ga16.png", testing::encode_png(w, h, PNG_COLOR_TYPE_GRAY_ALPHA, 16, ga16), w, h,
               PixelType::U16, swap16(keep_channels(ga16, 2, 4)));
  // Adam7 interlacing changes the order of the pixels in the file, not the image, so the expected
  // bytes are those of the plain RGB case.
  expect_plane("interlaced.png", testing::encode_png(w, h, PNG_COLOR_TYPE_RGB, 8, rgb8, {}, {}, true), w, h,
               PixelType::Rgb, rgb8);
  expect_refused("rgb16.png", testing::encode_png(w, h, PNG_COLOR_TYPE_RGB, 16, pattern(w * h * 6)));
  expect_refused("rgba16.png", testing::encode_png(w, h, PNG_COLOR_TYPE_RGB_ALPHA, 16, pattern(w * h * 8)));
}

TEST_F(RasterFiles, PngPaletteAndLowBitGrey) {
  // Three colours of three bytes each. Index i takes bytes 3i to 3i + 2, so index 1 is 200, 100,
  // 0.
  const Bytes palette = {10, 20, 30, 200, 100, 0, 1, 2, 3};
  const Bytes indices = {0, 1, 2, 1, 0, 2};
  Bytes expected;
  for (std::uint8_t i : indices)
    expected.insert(expected.end(), palette.begin() + 3 * i, palette.begin() + 3 * i + 3);
  expect_plane("pal.png", testing::encode_png(3, 2, PNG_COLOR_TYPE_PALETTE, 8, indices, palette), 3, 2,
               PixelType::Rgb, expected);
  // The transparency list gives alpha 0 to the first colour and 128 to the second; PNG treats
  // colours past its end as opaque. The expected pixels are the same as without it, so even a
  // fully transparent entry keeps its colour.
  expect_plane("pal_trns.png",
               testing::encode_png(3, 2, PNG_COLOR_TYPE_PALETTE, 8, indices, palette, {0, 128}), 3, 2,
               PixelType::Rgb, expected);
  // 1-bit grey, one byte per row of 8 pixels: 10110000 → 255, 0, 255, 255, 0, ...
  expect_plane("bits.png", testing::encode_png(5, 1, PNG_COLOR_TYPE_GRAY, 1, {0xB0}), 5, 1, PixelType::U8,
               {255, 0, 255, 255, 0});
}

// A PNG of only a signature and an IHDR chunk: enough for the header checks, which run before pixels.
Bytes png_header_only(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t color) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The chunk type and data are gathered apart from `b` because the PNG checksum covers these two
  // and not the length before them.
  Bytes chunk;
  testing::append_text(chunk, "IHDR");
  testing::put_be32(chunk, w);
  testing::put_be32(chunk, h);
  testing::append(chunk, {depth, color, 0, 0, 0});
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : chunk) {
    // CRC-32 one bit at a time. `0u - (crc & 1u)` is all ones when the low bit is set and 0
    // otherwise, so the polynomial is applied only for a set bit. The final inversion happens
    // where the value is written.
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // The length counts the data alone: 4 bytes of width, 4 of height and 5 single-byte fields make
  // 13.
  testing::put_be32(b, 13);
  testing::append(b, chunk);
  testing::put_be32(b, crc ^ 0xFFFFFFFFu);
  // The header reading stops at the first IDAT chunk; its (empty, unchecked) content is never reached.
  testing::put_be32(b, 0);
  testing::append_text(b, "IDAT");
  testing::put_be32(b, 0);
  return b;
}

TEST_F(RasterFiles, AllocationLimitsAreCheckedFromTheHeader) {
  // 10,000 × 10,000 RGBA is 400,000,000 decoded bytes: within the probe's 512 MiB, above the decoder's 256
  // MiB.
  const Bytes big = png_header_only(10'000, 10'000, 8, PNG_COLOR_TYPE_RGB_ALPHA);
  // The file has no pixel data at all, so a successful probe also proves that the probe reads no
  // further than the header. The limit counts four bytes per pixel although the Rgb plane keeps
  // three.
  auto p = probe("big.png", big);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, (ImageProbe{10'000, 10'000, PixelType::Rgb}));
  expect_image_error(
      decode("big.png", big),
      "Memory limit exceeded: the decoded image needs 400000000 bytes, above the 268435456-byte limit");
  // 20,000 × 20,000 × 4 is 1,600,000,000 bytes, above the probe's own limit of 536,870,912.
  auto huge = probe("huge.png", png_header_only(20'000, 20'000, 8, PNG_COLOR_TYPE_RGB_ALPHA));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(),
            "image error: Memory limit exceeded: the decoded image needs 1600000000 bytes, above the "
            "536870912-byte "
            "limit");
  // PNG's own ceiling: a width of 2^31 is damaged, whatever the limits.
  expect_image_error(decode("wide.png", png_header_only(0x80000000u, 1, 8, PNG_COLOR_TYPE_GRAY)));
}

TEST_F(RasterFiles, TruncatedAndDamagedFilesAreImageErrors) {
  const Bytes good = testing::encode_png(40, 40, PNG_COLOR_TYPE_RGB, 8, pattern(40 * 40 * 3));
  // The signature takes 8 bytes and the whole IHDR chunk 25. A cut at 20 therefore falls inside
  // IHDR, one at 40 shortly after it, and the last one removes the 12-byte IEND chunk and the end
  // of the chunk before it.
  for (std::size_t cut : {std::size_t{20}, std::size_t{40}, good.size() - 20}) {
    SCOPED_TRACE(cut);
    expect_image_error(
        decode("cut.png", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut))));
  }
  Bytes bad_crc = good;
  // Width lies at bytes 16 to 19 and height at 20 to 23, so this changes the height and leaves the
  // stored checksum stale.
  bad_crc[20] ^= 0xFF;  // inside IHDR
  expect_image_error(decode("crc.png", bad_crc));
}

// ---- Identification ------------------------------------------------------------------------------

TEST_F(RasterFiles, FormatComesFromTheSignature) {
  const Bytes g8 = pattern(4 * 4);
  const Bytes png = testing::encode_png(4, 4, PNG_COLOR_TYPE_GRAY, 8, g8);
  // A recognised signature overrides a wrong extension, for the probe and the decoder alike.
  expect_plane("really_png.jpg", png, 4, 4, PixelType::U8, g8);
  expect_plane("no_extension", png, 4, 4, PixelType::U8, g8);

  // The bytes start with 4, 192, which matches no image signature, so the name is all that is left
  // to go by.
  const Bytes junk = pattern(100);
  auto unknown = probe("junk.foo", junk);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "image error: The file extension .foo was not recognized as an image format");
  expect_image_error(decode("junk.png", junk), "The image format could not be determined");
  // With a known extension the probe lets that codec judge the bytes; the decoder has no such hint.
  auto hinted = probe("junk.png", junk);
  ASSERT_FALSE(hinted);
  EXPECT_EQ(hinted.error().kind(), IoError::Kind::Image);

  // A file that is not there is an Io error, which sets it apart from a file that exists but holds
  // no readable image.
  auto missing = probe_image_2d(dir_.path() / "missing.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::Io);
}

// ---- JPEG ----------------------------------------------------------------------------------------

TEST_F(RasterFiles, JpegGreyAndColour) {
  // JPEG is lossy, so the pattern itself cannot be the expected result; a reference decode of the
  // same file is. Neither side is a multiple of 8, which leaves partly filled blocks at the right
  // and bottom edges.
  constexpr std::uint32_t w = 33, h = 17;
  const Bytes grey = encode_jpeg(w, h, 1, JCS_GRAYSCALE, pattern(w * h));
  expect_plane("g.jpg", grey, w, h, PixelType::U8, reference_jpeg_decode(grey, JCS_GRAYSCALE));
  const Bytes colour = encode_jpeg(w, h, 3, JCS_RGB, pattern(w * h * 3));
  expect_plane("c.jpeg", colour, w, h, PixelType::Rgb, reference_jpeg_decode(colour, JCS_RGB));

  // CMYK (written with an Adobe marker, so stored inverted): flat cyan ink c = 200 with k = 0 in inverted
  // storage means c' = 55, k' = 255, giving red = 55·255/255.
  Bytes cmyk;
  for (std::uint32_t i = 0; i < 16 * 16; ++i) testing::append(cmyk, {55, 255, 255, 255});
  auto plane = decode("cmyk.jpg", encode_jpeg(16, 16, 4, JCS_CMYK, cmyk));
  ASSERT_TRUE(plane) << plane.error().text();
  ASSERT_EQ(plane->pixel_type(), PixelType::Rgb);
  // One pixel in the middle of a flat image is enough, and the tolerance of 3 absorbs the loss
  // from compression. Green and blue work out to 255·255/255 = 255.
  const Rgb8 px = plane->get_if<Rgb8>()->at(8, 8);
  EXPECT_NEAR(px.r, 55, 3);
  EXPECT_NEAR(px.g, 255, 3);
  EXPECT_NEAR(px.b, 255, 3);
}

TEST_F(RasterFiles, TruncatedJpegFails) {
  const Bytes good = encode_jpeg(64, 64, 3, JCS_RGB, pattern(64 * 64 * 3));
  expect_image_error(
      decode("cut.jpg", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))),
      "Premature end of input file");
  // Thirty bytes end before the headers are complete, while the cut above falls halfway through
  // the file. Both must give the same message.
  expect_image_error(decode("header.jpg", Bytes(good.begin(), good.begin() + 30)),
                     "Premature end of input file");
}

// ---- GIF -----------------------------------------------------------------------------------------

Bytes encode_gif(int screen_w, int screen_h, int left, int top, int w, int h, const Bytes& indices,
                 const std::vector<GifColorType>& colors, int transparent) {
  Bytes out;
  int error = 0;
  // giflib hands over the file in pieces through this callback. `&out` comes back as UserData, and
  // returning n tells the library that everything was written.
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        auto* o = static_cast<Bytes*>(g->UserData);
        o->insert(o->end(), data, data + n);
        return n;
      },
      &error);
  // Selects GIF89a, the version that has the graphics control extension written below.
  EGifSetGifVersion(gif, true);
  // giflib accepts only a power of two as the number of colours, so `colors` must have 2, 4, 8 and
  // so on up to 256 entries.
  ColorMapObject* map = GifMakeMapObject(static_cast<int>(colors.size()), colors.data());
  EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map);
  GraphicsControlBlock gcb{};
  gcb.TransparentColor = transparent;
  GifByteType ext[4];
  // A graphics control extension applies to the image that follows it, so it must be written
  // before the image descriptor.
  const std::size_t len = EGifGCBToExtension(&gcb, ext);
  EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
  EGifPutImageDesc(gif, left, top, w, h, false, nullptr);
  // giflib takes a pointer to non-const pixels, hence the cast. `indices` must hold w × h entries.
  for (int y = 0; y < h; ++y) EGifPutLine(gif, const_cast<GifPixelType*>(indices.data() + y * w), w);
  EGifCloseFile(gif, &error);
  // giflib works on its own copy of the colour map, so this one still belongs to the function and
  // is freed here.
  GifFreeMapObject(map);
  return out;
}

TEST_F(RasterFiles, GifFirstFrameOnTheScreen) {
  const std::vector<GifColorType> colors = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // A 2×2 frame at (1, 1) of a 4×3 screen; index 3 is transparent.
  const Bytes gif = encode_gif(4, 3, 1, 1, 2, 2, {1, 2, 3, 1}, colors, 3);
  // The plane covers the whole screen, not just the frame, and what the frame leaves uncovered is
  // black. The frame's pixels go row by row to (1, 1), (2, 1), (1, 2) and (2, 2); the third is
  // transparent, so (1, 2) stays black and no blue appears.
  Bytes expected(4 * 3 * 3, 0);
  const auto put = [&](int x, int y, Rgb8 c) {
    expected[3 * (y * 4 + x)] = c.r;
    expected[3 * (y * 4 + x) + 1] = c.g;
    expected[3 * (y * 4 + x) + 2] = c.b;
  };
  put(1, 1, {255, 0, 0});
  put(2, 1, {0, 255, 0});
  put(2, 2, {255, 0, 0});
  expect_plane("a.gif", gif, 4, 3, PixelType::Rgb, expected);
  // The six bytes include the trailer, the block terminator and compressed data before them.
  expect_image_error(decode("cut.gif", Bytes(gif.begin(), gif.end() - 6)));
}

// ---- BMP, TGA, PNM, HDR (stb_image) --------------------------------------------------------------

Bytes stb_write(int (*writer)(stbi_write_func*, void*, int, int, int, const void*), int w, int h, int comp,
                const void* data) {
  // Serves the BMP and TGA writers, which share this signature. The writer may call back many
  // times, so each piece is appended. `data` must hold w × h × comp bytes.
  Bytes out;
  writer(
      [](void* ctx, void* d, int n) {
        auto* o = static_cast<Bytes*>(ctx);
        o->insert(o->end(), static_cast<std::uint8_t*>(d), static_cast<std::uint8_t*>(d) + n);
      },
      &out, w, h, comp, data);
  return out;
}

TEST_F(RasterFiles, BmpLayouts) {
  // A row of 7 RGB pixels is 21 bytes, which BMP pads to 24. A reader that ignored the padding
  // would shift each later row.
  constexpr int w = 7, h = 5;
  const Bytes rgb = pattern(w * h * 3), rgba = pattern(w * h * 4, 9);
  expect_plane("rgb.bmp", stb_write(stbi_write_bmp_to_func, w, h, 3, rgb.data()), w, h, PixelType::Rgb, rgb);
  expect_plane("rgba.bmp", stb_write(stbi_write_bmp_to_func, w, h, 4, rgba.data()), w, h, PixelType::Rgb,
               keep_channels(rgba, 3, 4));
  const Bytes file = stb_write(stbi_write_bmp_to_func, w, h, 3, rgb.data());
  // Twenty bytes end inside the headers: the file header takes 14 and at least 40 more follow.
  expect_image_error(decode("cut.bmp", Bytes(file.begin(), file.begin() + 20)));
  // Cut inside the pixel rows: stb_image alone would fill the rest with zeros and call it an image.
  expect_image_error(decode("short.bmp", Bytes(file.begin(), file.end() - 10)),
                     "the file ends before its pixel data");
}

TEST_F(RasterFiles, TgaOpensByItsExtension) {
  // The four component counts cover grey, grey with alpha, RGB and RGBA; alpha is dropped as for
  // PNG. One name has its extension in capitals, so the match must ignore case.
  constexpr int w = 6, h = 4;
  const Bytes g = pattern(w * h), ga = pattern(w * h * 2, 3), rgb = pattern(w * h * 3, 4),
              rgba = pattern(w * h * 4, 5);
  expect_plane("g.tga", stb_write(stbi_write_tga_to_func, w, h, 1, g.data()), w, h, PixelType::U8, g);
  expect_plane("ga.tga", stb_write(stbi_write_tga_to_func, w, h, 2, ga.data()), w, h, PixelType::U8,
               keep_channels(ga, 1, 2));
  expect_plane("rgb.TGA", stb_write(stbi_write_tga_to_func, w, h, 3, rgb.data()), w, h, PixelType::Rgb, rgb);
  expect_plane("rgba.tga", stb_write(stbi_write_tga_to_func, w, h, 4, rgba.data()), w, h, PixelType::Rgb,
               keep_channels(rgba, 3, 4));
  // TGA has no signature: under another name neither the probe nor the decoder can tell what it is.
  const Bytes tga = stb_write(stbi_write_tga_to_func, w, h, 3, rgb.data());
  expect_image_error(decode("rgb.bin", tga), "The image format could not be determined");
  // Cut TGA files, run-length coded (stb_image's default) and plain, fail instead of reading zeros.
  expect_image_error(
      decode("short.tga", Bytes(tga.begin(), tga.begin() + static_cast<std::ptrdiff_t>(tga.size() / 2))),
      "the file ends before its pixel data");
  // This is a global switch of stb_image_write. It is set back right after the one uncompressed
  // file, or later TGA files would lose their run-length coding.
  stbi_write_tga_with_rle = 0;
  const Bytes plain = stb_write(stbi_write_tga_to_func, w, h, 3, rgb.data());
  stbi_write_tga_with_rle = 1;
  expect_plane("plain.tga", plain, w, h, PixelType::Rgb, rgb);
  // The TGA header takes 18 bytes, which leaves 12 of the 72 pixel bytes (6 × 4 × 3).
  expect_image_error(decode("short_plain.tga", Bytes(plain.begin(), plain.begin() + 30)),
                     "the file ends before its pixel data");
  EXPECT_FALSE(probe("rgb.bin", tga));
}

TEST_F(RasterFiles, PnmLayouts) {
  const auto pnm = [](std::string_view head, const Bytes& data) {
    Bytes b;
    testing::append_text(b, head);
    testing::append(b, data);
    return b;
  };
  // The headers vary on purpose: comments, line breaks and single spaces are all valid separators
  // in Netpbm.
  const Bytes g8 = pattern(5 * 3), g16 = pattern(5 * 3 * 2, 2), rgb8 = pattern(5 * 3 * 3, 3);
  expect_plane("g8.pgm", pnm("P5\n# a comment\n5 3\n255\n", g8), 5, 3, PixelType::U8, g8);
  expect_plane("g16.pgm", pnm("P5 5 3 65535\n", g16), 5, 3, PixelType::U16, swap16(g16));
  expect_plane("rgb8.ppm", pnm("P6\n5 3\n255\n", rgb8), 5, 3, PixelType::Rgb, rgb8);
  expect_refused("rgb16.ppm", pnm("P6\n5 3\n65535\n", pattern(5 * 3 * 6)));
  // A maximum above 255 gives a 16-bit plane, and samples keep their values instead of being
  // stretched to 65535: 999 stays 0x03E7. The expected bytes are written big-endian and swapped.
  expect_plane("plain.pgm", pnm("P2\n3 2\n1000\n0 1 2\n# rows\n999 1000 7\n", {}), 3, 2, PixelType::U16,
               swap16({0, 0, 0, 1, 0, 2, 0x03, 0xE7, 0x03, 0xE8, 0, 7}));
  expect_plane("plain.ppm", pnm("P3 2 1 255 1 2 3 4 5 6", {}), 2, 1, PixelType::Rgb, {1, 2, 3, 4, 5, 6});
  // In PBM a 1 is black, so it becomes 0 and a 0 becomes 255. The digits of the plain form need no
  // space between them, as in "101".
  expect_plane("plain.pbm", pnm("P1\n3 2\n101\n0 1 0", {}), 3, 2, PixelType::U8, {0, 255, 0, 255, 0, 255});
  // 0xA0 0xC0 is 10100000 11000000. Ten pixels use the first ten bits, 1010000011, and the other
  // six only fill up the byte.
  expect_plane("raw.pbm", pnm("P4\n10 1\n", {0xA0, 0xC0}), 10, 1, PixelType::U8,
               {0, 255, 0, 255, 255, 255, 255, 255, 0, 0});
  expect_plane(
      "ga.pam",
      pnm("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", {9, 1, 8, 2}), 2,
      1, PixelType::U8, {9, 8});
  expect_refused("rgba16.pam", pnm("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 65535\nENDHDR\n", Bytes(8, 1)));
  // The header promises 15 samples and 7 follow.
  expect_image_error(decode("cut.pgm", pnm("P5\n5 3\n255\n", Bytes(7, 1))),
                     "invalid Netpbm file: the file ends before its pixel data");
  // 11 is above the declared maximum of 10.
  expect_image_error(decode("over.pgm", pnm("P2 1 1 10 11", {})),
                     "invalid Netpbm file: a sample is above the maximum value");
  expect_image_error(decode("maxval.pgm", pnm("P5 1 1 70000 ", {})),
                     "invalid Netpbm file: the maximum value must lie between 1 and 65535");
}

TEST_F(RasterFiles, RadianceHdrIsRefused) {
  std::vector<float> rgb(4 * 3 * 3, 0.5f);
  Bytes out;
  // The HDR writer takes floats, so its type does not fit stb_write and the callback is repeated
  // here. The file itself is well formed; it is refused because its samples are floating-point
  // colour.
  stbi_write_hdr_to_func(
      [](void* ctx, void* d, int n) {
        auto* o = static_cast<Bytes*>(ctx);
        o->insert(o->end(), static_cast<std::uint8_t*>(d), static_cast<std::uint8_t*>(d) + n);
      },
      &out, 4, 3, 3, rgb.data());
  expect_refused("a.hdr", out);
}

// ---- ICO -----------------------------------------------------------------------------------------

Bytes ico(const std::vector<std::pair<std::array<std::uint8_t, 4>, Bytes>>& entries) {
  // Each entry's array holds width, height and bits per pixel; the fourth value is not used. The
  // images are stored after the directory in the same order, which the running offset relies on.
  Bytes b;
  testing::put_le16(b, 0);
  testing::put_le16(b, 1);
  testing::put_le16(b, static_cast<std::uint32_t>(entries.size()));
  // The first image starts after the 6-byte header and 16 bytes per entry: 6 + 16 × 2 = 38 for two
  // entries.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
  for (const auto& [dims, data] : entries) {
    testing::append(b, {dims[0], dims[1], 0, 0});
    testing::put_le16(b, 1);
    testing::put_le16(b, dims[2]);
    testing::put_le32(b, static_cast<std::uint32_t>(data.size()));
    testing::put_le32(b, offset);
    offset += static_cast<std::uint32_t>(data.size());
  }
  for (const auto& e : entries) testing::append(b, e.second);
  return b;
}

// A 32-bit BGRA DIB as icons hold it: bottom-up colour rows, then the 1-bit AND mask, height doubled.
Bytes dib32(int w, int h, const Bytes& rgba) {
  Bytes b;
  testing::put_le32(b, 40);
  testing::put_le32(b, static_cast<std::uint32_t>(w));
  // Icons count the mask rows in the height as well, so the header states twice the visible
  // height.
  testing::put_le32(b, static_cast<std::uint32_t>(2 * h));
  testing::put_le16(b, 1);
  testing::put_le16(b, 32);
  for (int i = 0; i < 6; ++i) testing::put_le32(b, 0);
  // Rows are written from the last to the first, and red and blue change places, since the DIB
  // stores B, G, R, A.
  for (int y = h - 1; y >= 0; --y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = rgba.data() + 4 * (y * w + x);
      testing::append(b, {p[2], p[1], p[0], p[3]});
    }
  // One bit per pixel, rounded up to whole 32-bit words: both 4 and 8 pixels need (w + 31) / 32 =
  // 1 word, so 4 bytes a row. The mask is all zeros, which marks each pixel as visible.
  const int mask_row = ((w + 31) / 32) * 4;
  b.resize(b.size() + static_cast<std::size_t>(mask_row * h), 0);
  return b;
}

// The smaller image comes first in each file, so a reader that took the first entry would fail.
// The large image is stored once as PNG and once as a DIB, the two forms an entry can have.
TEST_F(RasterFiles, IcoTakesItsLargestEntry) {
  const Bytes small = pattern(4 * 4 * 4, 1), large = pattern(8 * 8 * 4, 2);
  for (int alpha_index = 3; alpha_index < 8 * 8 * 4; alpha_index += 4) {
    const_cast<Bytes&>(large)[alpha_index] = 255;  // opaque, so the BMP reader keeps the colours as they are
  }
  const Bytes png_entry = testing::encode_png(8, 8, PNG_COLOR_TYPE_RGB_ALPHA, 8, large);
  expect_plane("png.ico", ico({{{4, 4, 32, 0}, dib32(4, 4, small)}, {{8, 8, 32, 0}, png_entry}}), 8, 8,
               PixelType::Rgb, keep_channels(large, 3, 4));
  expect_plane("dib.ico", ico({{{4, 4, 32, 0}, dib32(4, 4, small)}, {{8, 8, 32, 0}, dib32(8, 8, large)}}), 8,
               8, PixelType::Rgb, keep_channels(large, 3, 4));
  // The directory still gives the full length of the PNG, so after the last 10 bytes are removed
  // the entry reaches past the end of the file.
  Bytes outside = ico({{{8, 8, 32, 0}, png_entry}});
  outside.erase(outside.end() - 10, outside.end());
  expect_image_error(decode("outside.ico", outside), "invalid ICO file: an image lies outside the file");
}

// ---- DDS -----------------------------------------------------------------------------------------

Bytes dds_header(std::uint32_t w, std::uint32_t h, std::uint32_t pf_flags, std::string_view fourcc,
                 std::uint32_t bits, std::array<std::uint32_t, 4> masks) {
  // The result is always 128 bytes, the 4-byte magic and a 124-byte header, so pixel data can be
  // appended directly. Height comes before width in this format.
  Bytes b;
  testing::append_text(b, "DDS ");
  testing::put_le32(b, 124);
  testing::put_le32(b, 0x1007);
  testing::put_le32(b, h);
  testing::put_le32(b, w);
  for (int i = 0; i < 3; ++i) testing::put_le32(b, 0);
  b.resize(b.size() + 44, 0);
  testing::put_le32(b, 32);
  testing::put_le32(b, pf_flags);
  // A code must be exactly four characters, because it is written as it is and any other length
  // would shift the fields after it.
  if (fourcc.empty())
    testing::put_le32(b, 0);
  else
    testing::append_text(b, fourcc);
  testing::put_le32(b, bits);
  for (std::uint32_t m : masks) testing::put_le32(b, m);
  testing::put_le32(b, 0x1000);
  b.resize(128, 0);
  return b;
}

TEST_F(RasterFiles, DdsCompressedAndUncompressed) {
  // Neither side is a multiple of 4, so the blocks reach past the image: 3 × 2 blocks cover 10 × 6
  // pixels. That is 48 bytes for DXT1 and 96 for the other two.
  constexpr int w = 10, h = 6;
  const Bytes rgba = pattern(w * h * 4, 7);
  for (auto [name, flags] : {std::pair{"DXT1", squish::kDxt1}, std::pair{"DXT3", squish::kDxt3},
                             std::pair{"DXT5", squish::kDxt5}}) {
    SCOPED_TRACE(name);
    Bytes blocks(static_cast<std::size_t>(squish::GetStorageRequirements(w, h, flags)));
    squish::CompressImage(rgba.data(), w, h, blocks.data(), flags);
    Bytes reference(w * h * 4);
    // Block compression is lossy, so the expected pixels come from decompressing the same blocks,
    // not from `rgba`.
    squish::DecompressImage(reference.data(), w, h, blocks.data(), flags);
    Bytes file = dds_header(w, h, 0x4, name, 0, {0, 0, 0, 0});
    testing::append(file, blocks);
    expect_plane(std::string(name) + ".dds", file, w, h, PixelType::Rgb, keep_channels(reference, 3, 4));
    // A single missing byte makes the last block incomplete, which must be enough to fail.
    file.pop_back();
    expect_image_error(decode("cut.dds", file), "the DDS file ends before its pixel data");
  }
  // Uncompressed BGRA with alpha, BGR, and 8-bit luminance.
  Bytes bgra_file = dds_header(w, h, 0x41, "", 32, {0xFF0000, 0xFF00, 0xFF, 0xFF000000});
  Bytes bgr_file = dds_header(w, h, 0x40, "", 24, {0xFF0000, 0xFF00, 0xFF, 0});
  Bytes expected;
  for (int i = 0; i < w * h; ++i) {
    const std::uint8_t* p = rgba.data() + 4 * i;
    testing::append(bgra_file, {p[2], p[1], p[0], p[3]});
    testing::append(bgr_file, {p[2], p[1], p[0]});
    testing::append(expected, {p[0], p[1], p[2]});
  }
  expect_plane("bgra.dds", bgra_file, w, h, PixelType::Rgb, expected);
  expect_plane("bgr.dds", bgr_file, w, h, PixelType::Rgb, expected);
  Bytes lum = dds_header(w, h, 0x20000, "", 8, {0xFF, 0, 0, 0});
  const Bytes grey = pattern(w * h, 8);
  testing::append(lum, grey);
  expect_plane("l.dds", lum, w, h, PixelType::U8, grey);
  // No pixel data follows this header, yet the error names the compression, so that check must
  // come before the one on length.
  expect_image_error(decode("dx10.dds", dds_header(w, h, 0x4, "DX10", 0, {0, 0, 0, 0})),
                     "unsupported DDS compression \"DX10\"");
}

// ---- OpenEXR -------------------------------------------------------------------------------------

TEST_F(RasterFiles, OpenExrIsRefused) {
  const auto path = dir_.path() / "a.exr";
  {
    // The inner block matters: the output file is finished and closed by its destructor, and only
    // then can it be read back.
    std::vector<Imf::Rgba> pixels(8 * 4, Imf::Rgba(0.25f, 0.5f, 1.0f, 1.0f));
    Imf::RgbaOutputFile out(path.c_str(), 8, 4, Imf::WRITE_RGBA);
    // The strides are in pixels, not bytes: 1 to the next pixel and 8 to the next row.
    out.setFrameBuffer(pixels.data(), 1, 8);
    out.writePixels(4);
  }
  std::ifstream in(path, std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  expect_refused("b.exr", file);
  // Twelve bytes keep the signature but cut the header short, so this is a damaged image and not a
  // refused format.
  Bytes damaged(file.begin(), file.begin() + 12);
  expect_image_error(decode("damaged.exr", damaged));
}

TEST_F(RasterFiles, ConcurrentDecodesShareOneFile) {
  // Readers of one shared file on many threads at once: positioned reads, per-decode codec state.
  const Bytes rgb = pattern(31 * 19 * 3);
  // All three files hold the same pixels, so one buffer serves as the expected result for each.
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"c.png", testing::encode_png(31, 19, PNG_COLOR_TYPE_RGB, 8, rgb)},
      {"c.bmp", stb_write(stbi_write_bmp_to_func, 31, 19, 3, rgb.data())},
      {"c.tga", stb_write(stbi_write_tga_to_func, 31, 19, 3, rgb.data())},
  };
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    // The file is opened once, outside the threads, so that all of them read through the same
    // SharedFile.
    auto file = SharedFile::open(dir_.write(name, bytes));
    ASSERT_TRUE(file);
    std::vector<std::thread> threads;
    std::atomic<int> matches{0};
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          auto plane = decode_raster_plane(*file);
          // A failed decode and a wrong plane both leave the count short of 8 × 20 = 160, so the
          // threads need no assertions of their own.
          if (plane && plane_bytes(*plane) == rgb) ++matches;
        }
      });
    // The threads refer to locals of this loop body, so they must be joined before those go away
    // and before the count is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(matches.load(), 8 * 20);
  }
}

// ---- TIFF probe ----------------------------------------------------------------------------------

std::filesystem::path write_tiff(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h,
                                 int photometric, int samples, int bits, int format) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // A strip as high as the image puts all rows into strip 0, the only one written below.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  // RGB explains three samples, so the fourth has to be declared as an extra one, here alpha that
  // is not premultiplied.
  if (samples == 4) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // Each row is rounded up to whole bytes: 9 samples of 12 bits are 108 bits, so 14 bytes, and 56
  // for four rows.
  Bytes strip((static_cast<std::size_t>(w) * samples * bits + 7) / 8 * h, 0);
  TIFFWriteEncodedStrip(t, 0, strip.data(), static_cast<tmsize_t>(strip.size()));
  TIFFClose(t);
  return path;
}

TEST(TiffProbe, PixelTypeTable) {
  core::testing::TempDir dir;
  struct Case {
    // These are the numbers of the TIFF standard. Photometric 0 and 1 are grey with white or black
    // as zero, 2 is RGB and 5 is CMYK; format 1 is unsigned, 2 signed and 3 floating point.
    int photometric, samples, bits, format;
    // Without a type the probe must fail with exactly the text in `error`.
    std::optional<PixelType> type;
    const char* error;
  };
  // Signed 8-bit and 16-bit samples become F32, which holds each of their values exactly. A 32-bit
  // integer does not fit: F32 cannot tell 2^24 + 1 from 2^24, so that row is an error.
  const Case cases[] = {
      {1, 1, 8, 1, PixelType::U8, nullptr},
      {0, 1, 16, 1, PixelType::U16, nullptr},
      {1, 1, 16, 2, PixelType::F32, nullptr},
      {1, 1, 8, 2, PixelType::F32, nullptr},
      {1, 1, 32, 3, PixelType::F32, nullptr},
      {2, 3, 8, 1, PixelType::Rgb, nullptr},
      {2, 4, 8, 1, PixelType::Rgb, nullptr},
      {1, 1, 32, 1, std::nullopt,
       "unsupported pixel format: 32-bit integer and 64-bit TIFF samples cannot be represented losslessly; "
       "convert "
       "explicitly to a supported pixel type"},
      {1, 1, 64, 3, std::nullopt,
       "unsupported pixel format: 32-bit integer and 64-bit TIFF samples cannot be represented losslessly; "
       "convert "
       "explicitly to a supported pixel type"},
      {1, 1, 12, 1, std::nullopt, "unsupported pixel format: TIFF color type Gray(12)"},
      {2, 3, 16, 1, std::nullopt, "unsupported pixel format: TIFF color type RGB(16)"},
      {5, 4, 8, 1, std::nullopt, "unsupported pixel format: TIFF color type CMYK(8)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The counter has already moved on when the checks print it, so a failure in 0.tif is reported
    // as 1.
    std::string name = std::to_string(n++);
    name += ".tif";
    const auto path = write_tiff(dir.path() / name, 9, 4, c.photometric, c.samples, c.bits, c.format);
    auto r = probe_image_2d(path);
    if (c.type) {
      ASSERT_TRUE(r) << n << ": " << r.error().text();
      EXPECT_EQ(*r, (ImageProbe{9, 4, *c.type})) << n;
    } else {
      ASSERT_FALSE(r) << n;
      EXPECT_EQ(r.error().text(), c.error) << n;
    }
  }
  // A TIFF starts with "II" or "MM" for its byte order. "XX" is neither, and the extension still
  // sends the file to the TIFF reader, whose message has its own prefix.
  Bytes junk_bytes = pattern(64);
  junk_bytes[0] = junk_bytes[1] = 'X';
  auto junk = probe_image_2d(dir.write("junk.tiff", junk_bytes));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().text(), "TIFF: Invalid byte order");
}

}  // namespace
}  // namespace ij::io
