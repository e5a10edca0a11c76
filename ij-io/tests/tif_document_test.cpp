/*
 * Checks how a TIFF file becomes an image document by writing small files into a temporary
 * directory, reading them back with `read_tiff_document` and comparing dimensions, samples,
 * display settings and errors. Most files come from lists of `Page` values passed through
 * `TiffBuilder`; a few are written byte by byte where the test depends on exact offsets or a
 * sparse file. Pages are given distinct base values where plane order matters, so a plane's first
 * sample tells which page it came from. Helpers write little-endian data, which must agree with
 * the builder's setting. The last test bypasses the document reader and loads raw planes directly.
 */
#include "ij-io/tif_document.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "ij-io/tests/tiff_fixture.hpp"

namespace ij::io {
namespace {

using ij::core::PixelType;
using testing::Page;
using testing::Tag;
using testing::TempDir;
using testing::TiffBuilder;

// Type 2 is TIFF's ASCII type. The terminating zero is stored in `raw` because TIFF counts it as
// part of the value, so "ab" takes three bytes.
Tag ascii_tag(std::uint16_t tag, const std::string& text) {
  Tag t{tag, 2, {}, {}};
  t.raw.assign(text.begin(), text.end());
  t.raw.push_back(0);
  return t;
}

// Type 5 is a TIFF rational: two 32-bit integers, numerator first. The bytes are encoded here, so
// `little` has to match the byte order of the file that will hold the tag.
Tag rational_tag(std::uint16_t tag, std::uint32_t num, std::uint32_t den, bool little = true) {
  testing::ByteWriter w{little, {}};
  w.put(num, 4), w.put(den, 4);
  return Tag{tag, 5, {}, w.bytes};
}

// A page of w × h 16-bit samples whose values are `base + i`.
Page page16(std::uint64_t w, std::uint64_t h, std::uint16_t base, std::vector<Tag> extra = {}) {
  std::vector<std::uint16_t> s(w * h);
  // The cast wraps at 65536, so a base near the top of the range continues from 0.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(base + i);
  return Page{
      .width = w, .height = h, .bits = {16}, .blocks = {testing::encode_samples(s, true)}, .extra = extra};
}

// Works on 16-bit stacks only, since it asks the plane for `uint16_t` samples. With pages from
// `page16` the result is the page's base value, which is how the tests recognise a plane.
std::uint16_t first_sample(const ij::core::ImageDocument& doc, std::uint64_t c, std::uint64_t z,
                           std::uint64_t t) {
  auto plane = doc.stack->plane_at_czt(c, z, t);
  EXPECT_TRUE(plane) << plane.error().message();
  return (*plane)->get_if<std::uint16_t>()->samples()[0];
}

std::filesystem::path write_pages(const TempDir& dir, const std::string& name, std::vector<Page> pages) {
  TiffBuilder b{true, false, std::move(pages), {}, {}};
  testing::write_file(dir.file(name), b.build());
  return dir.file(name);
}

// `ASSERT_FALSE` leaves this helper early, so `error()` is not called on a successful result; the
// calling test still carries on. The text must match in full, so rewording a message breaks the
// tests that use it.
void expect_error(const std::expected<ij::core::ImageDocument, IoError>& r, IoError::Kind kind,
                  std::string_view text) {
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().text(), text);
}

// Without any metadata the page is one channel, slice and frame. `StackDims` lists width, height,
// channels, slices, frames, and six bytes for 3 × 2 pixels means 8-bit samples.
TEST(TiffDocument, SinglePlainPage) {
  TempDir dir;
  auto path = write_pages(dir, "one.tif", {Page{.width = 3, .height = 2, .blocks = {{1, 2, 3, 4, 5, 6}}}});
  auto doc = read_tiff_document(path);
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{3, 2, 1, 1, 1}));
  EXPECT_FALSE(doc->stack->is_lazy());
  EXPECT_FALSE(doc->calibration);
  EXPECT_EQ(doc->displays.at(0).lut.name, "Grays");
}

TEST(TiffDocument, ContiguousImageJStack) {
  TempDir dir;
  const std::string description =
      "ImageJ=1.54f\nimages=24\nchannels=2\nslices=3\nframes=4\nhyperstack=true\n";
  // One directory whose single strip is plane 0; planes 1-23 follow it directly.
  std::vector<std::uint16_t> all(4 * 2 * 24);
  // A plane has 8 samples, so `i / 8` is the plane number and `i % 8` the position in it: sample
  // 17 is 2 * 100 + 1 = 201, and plane 23 starts at 2300.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i / 8 * 100 + i % 8);
  const auto bytes = testing::encode_samples(all, true);
  Page p{.width = 4, .height = 2, .bits = {16}, .blocks = {bytes}, .extra = {ascii_tag(270, description)}};
  TiffBuilder b{true, false, {p}, {}, {}};
  auto file = b.build();
  // The strip tag says 16 bytes (one plane); the builder wrote the block with all 24 planes, so patch the
  // byte count.
  const std::uint64_t ifd = b.directory_offsets[0];
  // The writer edits its own `bytes`, so the patched file is `w.bytes`; `file` serves only for
  // looking up the entries.
  testing::ByteWriter w{true, file};
  const std::uint64_t entries = file[ifd] | (std::uint64_t{file[ifd + 1]} << 8);
  for (std::uint64_t e = 0; e < entries; ++e) {
    // A classic TIFF directory is a 2-byte entry count followed by 12-byte entries: tag, type and
    // count fill the first 8 bytes and the value the last 4. Hence `2 + 12 * e` here and `at + 8`
    // for the patch.
    const std::uint64_t at = ifd + 2 + 12 * e;
    // Tag 279 is StripByteCounts. One plane is 4 × 2 samples of 2 bytes, which gives the 16.
    if ((file[at] | (file[at + 1] << 8)) == 279) w.put_at(at + 8, 16, 4);
  }
  testing::write_file(dir.file("c.tif"), w.bytes);
  auto doc = read_tiff_document(dir.file("c.tif"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{4, 2, 2, 3, 4}));
  // Channels vary fastest, then slices, then frames. The last plane, c=1, z=2, t=3, is 1 + 2 * (2
  // + 3 * 3) = 23 and starts with 2300.
  for (std::uint64_t t = 0; t < 4; ++t)
    for (std::uint64_t z = 0; z < 3; ++z)
      for (std::uint64_t c = 0; c < 2; ++c)
        EXPECT_EQ(first_sample(*doc, c, z, t), (c + 2 * (z + 3 * t)) * 100);
  EXPECT_TRUE(doc->composite);
}

TEST(TiffDocument, ContiguousStackThatEndsEarly) {
  TempDir dir;
  // Build the directory first and the planes after it, so that cutting the file's end shortens the data.
  const std::string description = "ImageJ=1.54f\nimages=24\nchannels=2\nslices=3\nframes=4\n";
  testing::ByteWriter w{true, {}};
  w.put(0x4949, 2), w.put(42, 2), w.put(8, 4);
  const Tag desc = ascii_tag(270, description);
  // The layout is header (8 bytes), directory (2 + 96 + 4 = 102), description from byte 110, then
  // planes. The description takes 53 bytes with its zero, so one padding byte puts the planes at
  // 164. `entries` must equal the number of rows in `fields`, or every later offset is wrong.
  const std::uint64_t entries = 8, ifd_size = 2 + 12 * entries + 4;
  const std::uint64_t desc_at = 8 + ifd_size, data_at = desc_at + desc.raw.size() + 1;
  // Each row is tag, type, value, in the ascending tag order TIFF requires. The 0 for tag 270 is
  // never written, because its branch stores a length and an offset instead.
  const std::uint64_t fields[][3] = {{256, 4, 4}, {257, 4, 2},       {258, 3, 16}, {262, 3, 1},
                                     {270, 2, 0}, {273, 4, data_at}, {277, 3, 1},  {279, 4, 16}};
  w.put(entries, 2);
  for (const auto& f : fields) {
    w.put(f[0], 2), w.put(f[1], 2);
    // An entry holds at most 4 bytes inline, so the longer description is stored elsewhere and the
    // entry gives its position.
    if (f[0] == 270) {
      w.put(desc.raw.size(), 4), w.put(desc_at, 4);
    } else {
      w.put(1, 4);
      // A SHORT (type 3) fills two of the four value bytes; the extra zero keeps the entry at 12
      // bytes.
      w.put(f[2], f[1] == 3 ? 2 : 4);
      if (f[1] == 3) w.put(0, 2);
    }
  }
  w.put(0, 4);
  w.bytes.insert(w.bytes.end(), desc.raw.begin(), desc.raw.end());
  // Growing the vector supplies the padding byte and 24 planes of 16 zero bytes, ending the file
  // exactly at the last plane. Removing a single byte is therefore enough to make the stack
  // truncated.
  w.bytes.resize(data_at + 24 * 16, 0);
  testing::write_file(dir.file("ok.tif"), w.bytes);
  auto doc = read_tiff_document(dir.file("ok.tif"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{4, 2, 2, 3, 4}));
  w.bytes.pop_back();
  testing::write_file(dir.file("short.tif"), w.bytes);
  expect_error(read_tiff_document(dir.file("short.tif")), IoError::Kind::Message,
               "Truncated ImageJ contiguous TIFF stack");
}

// The same 24-image description is tried with an equal, a smaller and a larger number of
// directories. Equal gives the hyperstack, too few is an error, and too many drops the declared
// shape for a plain Z stack of all 30 pages.
TEST(TiffDocument, DescriptionShapingOverDirectories) {
  TempDir dir;
  const std::string description = "ImageJ=1.54f\nimages=24\nchannels=2\nslices=3\nframes=4\n";
  auto pages = [&](int n) {
    std::vector<Page> v;
    for (int i = 0; i < n; ++i)
      v.push_back(page16(2, 2, static_cast<std::uint16_t>(i * 10),
                         i == 0 ? std::vector<Tag>{ascii_tag(270, description)} : std::vector<Tag>{}));
    return v;
  };
  auto doc = read_tiff_document(write_pages(dir, "24.tif", pages(24)));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2, 2, 2, 3, 4}));
  EXPECT_EQ(first_sample(*doc, 1, 2, 3), (1 + 2 * (2 + 3 * 3)) * 10);

  expect_error(read_tiff_document(write_pages(dir, "20.tif", pages(20))),
               IoError::Kind::UnsupportedPixelFormat,
               "unsupported pixel format: ImageJ file declares 24 images but has 20 pages (contiguous >4GB "
               "ImageJ TIFFs are not supported)");

  doc = read_tiff_document(write_pages(dir, "30.tif", pages(30)));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2, 2, 1, 30, 1}));

  // slices=5 over 5 directories: a plain Z stack.
  std::vector<Page> five;
  for (int i = 0; i < 5; ++i)
    five.push_back(page16(
        2, 2, 0, i == 0 ? std::vector<Tag>{ascii_tag(270, "ImageJ=1.54f\nslices=5\n")} : std::vector<Tag>{}));
  doc = read_tiff_document(write_pages(dir, "5.tif", five));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2, 2, 1, 5, 1}));
}

// Each file has only one page, yet the expected message is about the declared size. The last case
// exceeds the plane limit narrowly: 1000 * 1001 = 1,001,000.
TEST(TiffDocument, DeclaredDimsOverTheLimits) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"ImageJ=\nchannels=0\n", "Invalid or overflowing volume dimensions"},
      {"ImageJ=\nchannels=300\n", "Volume exceeds 256 channels"},
      {"ImageJ=\nslices=1000\nframes=1001\n", "Volume exceeds one million planes"},
  };
  for (auto [text, error] : cases) {
    auto path = write_pages(dir, "d.tif", {page16(2, 2, 0, {ascii_tag(270, text)})});
    expect_error(read_tiff_document(path), IoError::Kind::Message, error);
  }
}

TEST(TiffDocument, RangesLutsModeAndCalibration) {
  TempDir dir;
  // 3 channels with min/max lines: without a "rang" block each channel keeps the range of its data.
  auto three = [&](const std::string& description, std::vector<Tag> more) {
    // Only the first page carries the description and resolution tags; they apply to the whole
    // document.
    std::vector<Tag> tags = {ascii_tag(270, description), rational_tag(282, 4, 1), rational_tag(283, 2, 1)};
    tags.insert(tags.end(), more.begin(), more.end());
    return std::vector<Page>{page16(2, 2, 100, tags), page16(2, 2, 200), page16(2, 2, 300)};
  };
  const std::string description =
      "ImageJ=1.54f\nimages=3\nchannels=3\nmode=color\nunit=micron\nmin=0\nmax=999\n";
  auto doc = read_tiff_document(write_pages(dir, "r.tif", three(description, {})));
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->displays.size(), 3u);
  // Channel 1 holds 200 to 203, and that range wins over the description's 0 to 999.
  EXPECT_EQ(doc->displays[1].min, 200);
  EXPECT_EQ(doc->displays[1].max, 203);
  EXPECT_EQ(doc->displays[0].lut.name, "Red");
  EXPECT_EQ(doc->displays[2].lut.name, "Blue");
  EXPECT_FALSE(doc->composite);
  // Resolution tags give pixels per unit, so pixel size is the reciprocal: 4/1 becomes 0.25 and
  // 2/1 becomes 0.5. The unit "micron" is normalised to µm, spelled here as UTF-8 bytes.
  EXPECT_EQ(*doc->calibration, (ij::core::Calibration{"\xC2\xB5m", 0.25, 0.5, 1.0}));

  // With a "rang" block of three pairs and a "luts" block per channel.
  testing::ByteWriter m{true, {}};
  m.put(0x494A494A, 4), m.put(0x72616E67, 4), m.put(1, 4), m.put(0x6C757473, 4), m.put(3, 4);
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) m.put(std::bit_cast<std::uint64_t>(v), 8);
  // A LUT block is 256 red, 256 green and 256 blue bytes. Block 1 has its green and blue parts
  // zeroed, which makes it a red ramp; the other two keep three equal ramps and come out as Grays.
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 768; ++i)
      m.bytes.push_back(static_cast<std::uint8_t>(k == 1 && i >= 256 ? 0 : i % 256));
  // The counts follow the order in which `m` was filled: five 4-byte header words (20), six
  // doubles (48), then three LUTs of 768. A change to either side needs the same change in the
  // other.
  Tag counts{50838, 4, {20, 48, 768, 768, 768}, {}};
  Tag bytes{50839, 1, {}, m.bytes};
  doc = read_tiff_document(
      write_pages(dir, "m.tif", three("ImageJ=1.54f\nimages=3\nchannels=3\n", {counts, bytes})));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->displays[0].min, 1);
  EXPECT_EQ(doc->displays[2].max, 6);
  EXPECT_EQ(doc->displays[0].lut.name, "Grays");
  EXPECT_EQ(doc->displays[1].lut.name, "Red");
  EXPECT_TRUE(doc->composite);  // no mode line: composite as built
  // The resolution tags are still present, but this ImageJ description has no unit line, so no
  // calibration results.
  EXPECT_FALSE(doc->calibration);

  doc =
      read_tiff_document(write_pages(dir, "c.tif", three("ImageJ=1.54f\nchannels=3\nmode=composite\n", {})));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->composite);

  // Without a description, ResolutionUnit centimetre gives µm.
  doc = read_tiff_document(
      write_pages(dir, "cm.tif", {page16(2, 2, 0, {rational_tag(282, 20000, 1), Tag{296, 3, {3}, {}}})}));
  ASSERT_TRUE(doc);
  // 20000 pixels per centimetre is 10000 µm / 20000 = 0.5 µm. Only the X resolution was given, and
  // the pixel height takes the same value.
  EXPECT_EQ(*doc->calibration, (ij::core::Calibration{"\xC2\xB5m", 0.5, 0.5, 1.0}));
}

TEST(TiffDocument, PaletteBecomesTheLut) {
  TempDir dir;
  std::vector<std::uint64_t> map(3 * 256);
  // Colour map entries are 16-bit with all reds first, then greens, then blues, so filling the
  // first 256 leaves green and blue at zero. Level 200 is stored as 51200.
  for (std::uint64_t i = 0; i < 256; ++i) map[i] = i << 8;  // a red ramp
  // Photometric 3 marks a palette image. The samples stay 8-bit indices and the palette moves into
  // the display LUT, rather than the pixels being expanded to colour.
  auto doc = read_tiff_document(write_pages(
      dir, "p.tif",
      {Page{.width = 2, .height = 1, .photometric = 3, .blocks = {{0, 200}}, .extra = {Tag{320, 3, map}}}}));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->displays[0].lut.name, "Red");
  EXPECT_EQ(doc->stack->pixel_type(), PixelType::U8);
}

// The established microscopy program writes a 16-bit single image with a LUT as a min-is-black page with a
// colour map; the map is the LUT unless the metadata tags give one.
TEST(TiffDocument, ColourMapOfAMinIsBlackPageBecomesTheLut) {
  TempDir dir;
  std::vector<std::uint64_t> map(3 * 65536);
  // The mask leaves 256 steps of 256 entries each: entry 0x1234 holds 0x1200. A 16-bit page needs
  // 65536 entries per component.
  for (std::uint64_t k = 0; k < 65536; ++k) map[k] = k & 0xFF00;  // a red ramp over the 16-bit scale
  auto doc = read_tiff_document(write_pages(dir, "m.tif", {page16(2, 2, 0, {Tag{320, 3, map}})}));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->displays[0].lut.name, "Red");
  EXPECT_EQ(doc->stack->pixel_type(), PixelType::U16);
  // A map of the wrong length is not a LUT.
  map.resize(3 * 256);
  doc = read_tiff_document(write_pages(dir, "short.tif", {page16(2, 2, 0, {Tag{320, 3, map}})}));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->displays[0].lut.name, "Grays");
}

// Size and type are fixed to suit `page16(2, 2, ...)`. Callers supply further `Pixels` attributes
// and its child elements.
std::string ome_description(const std::string& pixels, const std::string& children) {
  return "<?xml version=\"1.0\"?><OME xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\"><Image>"
         "<Pixels SizeX=\"2\" SizeY=\"2\" Type=\"uint16\" " +
         pixels + ">" + children + "</Pixels></Image></OME>";
}

TEST(TiffDocument, OmeShaping) {
  TempDir dir;
  auto pages = [&](const std::string& description, int n) {
    std::vector<Page> v;
    for (int i = 0; i < n; ++i)
      v.push_back(page16(2, 2, static_cast<std::uint16_t>(i),
                         i == 0 ? std::vector<Tag>{ascii_tag(270, description)} : std::vector<Tag>{}));
    return v;
  };
  // OME packs a colour as signed 32-bit RGBA: -16776961 is 0xFF0000FF, opaque red, and 16711935 is
  // 0x00FF00FF, opaque green.
  const std::string colours = "<Channel Color=\"-16776961\"/><Channel Color=\"16711935\"/>";
  auto doc = read_tiff_document(write_pages(
      dir, "o.tif",
      pages(
          ome_description("SizeC=\"2\" SizeZ=\"5\" DimensionOrder=\"XYZCT\" PhysicalSizeX=\"0.2\"", colours),
          10)));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2, 2, 2, 5, 1}));
  // In XYZCT order Z varies before C, so directory `z + 5 * c` holds the plane and the second
  // channel starts at directory 5.
  for (std::uint64_t z = 0; z < 5; ++z) {
    EXPECT_EQ(first_sample(*doc, 0, z, 0), z);
    EXPECT_EQ(first_sample(*doc, 1, z, 0), 5 + z);
  }
  EXPECT_EQ(doc->displays[0].lut.name, "Red");
  EXPECT_EQ(doc->displays[1].lut.name, "Green");
  EXPECT_TRUE(doc->composite);
  // Only PhysicalSizeX is given, and the height follows it.
  EXPECT_EQ(*doc->calibration, (ij::core::Calibration{"\xC2\xB5m", 0.2, 0.2, 1.0}));

  // A TiffData naming directory 10 of a 10-directory file: the OME-XML is ignored.
  doc = read_tiff_document(write_pages(
      dir, "bad.tif", pages(ome_description("SizeZ=\"10\"", "<TiffData IFD=\"1\" PlaneCount=\"10\"/>"), 10)));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2, 2, 1, 10, 1}));
  // The dimensions alone would not show that the XML was dropped, since it also declares ten
  // slices. Finding directory 9 at slice 9 shows that the offset of one was not applied.
  EXPECT_EQ(first_sample(*doc, 0, 9, 0), 9u);

  // One OME channel without colour: Grays.
  doc = read_tiff_document(write_pages(dir, "g.tif", pages(ome_description("SizeZ=\"3\"", "<Channel/>"), 3)));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->displays[0].lut.name, "Grays");
}

TEST(TiffDocument, MixedPageLayoutsReadAtOnceFail) {
  TempDir dir;
  auto r = read_tiff_document(write_pages(dir, "m.tif", {page16(2, 2, 0), page16(3, 2, 0)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Stack);
}

TEST(TiffDocument, MixedPageLayoutsFailBeforeAnyPageIsDecoded) {
  // Page 1 claims a 128 MiB compressed plane whose data is garbage: the layout mismatch is found from the
  // directories alone, so the page is neither decoded nor given memory (many such directories could
  // point at one small strip that inflates to 256 MiB each).
  TempDir dir;
  Page big{
      .width = 8192, .height = 8192, .bits = {16}, .compression = 8, .blocks = {{1, 2, 3, 4, 5, 6, 7, 8}}};
  auto r = read_tiff_document(write_pages(dir, "m.tif", {page16(2, 2, 0), big, page16(2, 2, 0)}));
  // The expected text is built from the same functions that produce the error, so this test checks
  // the page number and both layouts without fixing the wording.
  const IoError mismatch = IoError::stack(ij::core::StackError::mismatch(
      1, ij::core::layout_text(2, 2, PixelType::U16), ij::core::layout_text(8192, 8192, PixelType::U16)));
  expect_error(r, IoError::Kind::Stack, mismatch.text());
  // The same pages of equal layout read as before.
  auto ok = read_tiff_document(write_pages(dir, "s.tif", {page16(2, 2, 0), page16(2, 2, 7)}));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(first_sample(*ok, 0, 1, 0), 7);
}

// A sparse file of `pages` 2048 × 2048 16-bit pages: every directory near the start, the data as holes.
std::filesystem::path sparse_pages(const TempDir& dir, std::uint64_t pages) {
  const std::uint64_t plane = 2048ull * 2048 * 2, entries = 8, ifd_size = 2 + 12 * entries + 4;
  // Directories take 102 bytes each, so 512 of them end near byte 52,000, well before the data at
  // 1 MiB. The last of 512 pages starts at 4,287,627,264, which still fits a 4-byte offset; one
  // more page would not.
  const std::uint64_t data_at = 1 << 20;
  testing::ByteWriter w{true, {}};
  w.put(0x4949, 2), w.put(42, 2), w.put(8, 4);
  for (std::uint64_t p = 0; p < pages; ++p) {
    const std::uint64_t fields[][3] = {{256, 4, 2048}, {257, 4, 2048}, {258, 3, 16},
                                       {259, 3, 1},    {262, 3, 1},    {273, 4, data_at + p * plane},
                                       {277, 3, 1},    {279, 4, plane}};
    w.put(entries, 2);
    for (const auto& f : fields) {
      w.put(f[0], 2), w.put(f[1], 2), w.put(1, 4);
      w.put(f[2], f[1] == 3 ? 2 : 4);
      if (f[1] == 3) w.put(0, 2);
    }
    // The directories are contiguous, so the next one is found by multiplication: page 0 links to
    // 8 + 102 = 110. Zero ends the chain.
    w.put(p + 1 < pages ? 8 + (p + 1) * ifd_size : 0, 4);
  }
  const auto path = dir.file("sparse.tif");
  testing::write_file(path, w.bytes);
  // `truncate` extends the file to its full length without writing the data; the gap reads as
  // zeros and needs little disk space where the file system supports holes.
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(data_at + pages * plane)), 0);
  return path;
}

TEST(TiffDocument, LargeFilesOpenLazily) {
  TempDir dir;
  // 300 pages of 8 MiB (2.4 GiB) open lazily; 512 pages are 4 GiB, past every 32-bit offset.
  for (std::uint64_t pages : {300u, 512u}) {
    const auto path = sparse_pages(dir, pages);
    const auto start = std::chrono::steady_clock::now();
    auto doc = read_tiff_document(path);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(doc) << doc.error().text();
    // The opening time is recorded and printed but not asserted, so a slow machine doesn't fail
    // the test.
    RecordProperty("open_ms_" + std::to_string(pages), std::to_string(ms));
    std::cout << pages << " lazy pages opened in " << ms << " ms\n";
    EXPECT_TRUE(doc->stack->is_lazy());
    EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2048, 2048, 1, pages, 1}));
    const auto& slot = doc->stack->slots().back();
    ASSERT_TRUE(slot.provider());
    EXPECT_EQ((*slot.provider())->describe(), path.string() + " page " + std::to_string(pages - 1));
    // Loading the last plane follows the largest offset in the file, which merely opening it
    // lazily would not prove readable.
    auto last = doc->stack->plane_at(pages - 1);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ((*last)->byte_size(), 2048u * 2048 * 2);
  }
}

// Sixty pages are 480 MiB of samples, all held in memory here, while the 300-page file above opens
// lazily. The switch lies somewhere between these sizes.
TEST(TiffDocument, SixtyPagesAreReadAtOnce) {
  TempDir dir;
  auto doc = read_tiff_document(sparse_pages(dir, 60));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_FALSE(doc->stack->is_lazy());
  EXPECT_EQ(doc->stack->plane_count(), 60u);
}

TEST(TiffDocument, OffsetPlaneDescribesItself) {
  TempDir dir;
  testing::write_file(dir.file("x"), std::vector<std::uint8_t>(64, 3));
  auto file = SharedFile::open(dir.file("x"));
  // A 4 × 4 plane of 8-bit samples at offset 16 covers bytes 16 to 31 of the 64.
  const TiffOffsetPlane p(RawPlaneRequest{dir.file("x"), *file, 16, 4, 4, PixelType::U8, true});
  EXPECT_EQ(p.describe(), dir.file("x").string() + " @ byte 16");
  auto plane = p.load();
  ASSERT_TRUE(plane);
  EXPECT_EQ((*plane)->get_if<std::uint8_t>()->samples()[15], 3);
  // Bytes 60 to 75 would be needed and the file ends at 64. Constructing the plane reports
  // nothing; the error comes from `load`.
  const TiffOffsetPlane past(RawPlaneRequest{dir.file("x"), *file, 60, 4, 4, PixelType::U8, true});
  EXPECT_EQ(past.load().error(), "failed to fill whole buffer");
}

}  // namespace
}  // namespace ij::io
