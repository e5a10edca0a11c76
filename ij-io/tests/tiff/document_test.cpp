#include "ij-io/tiff/document.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>

#include "ij-core/tests/plane_values.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-io/tests/allocations.hpp"
#include "ij-io/tests/cost_bound.hpp"
#include "ij-io/tests/deflate.hpp"
#include "ij-io/tests/tiff_fixture.hpp"

namespace ij::io {
namespace {

using core::testing::TempDir;
using ij::core::PixelType;
using testing::Page;
using testing::Tag;
using testing::TiffBuilder;

Tag ascii_tag(std::uint16_t tag, const std::string& text) {
  Tag t{tag, 2, {}, {}};
  t.raw.assign(text.begin(), text.end());
  t.raw.push_back(0);
  return t;
}

Tag rational_tag(std::uint16_t tag, std::uint32_t num, std::uint32_t den, bool little = true) {
  testing::ByteWriter w{little, {}};
  w.put(num, 4), w.put(den, 4);
  return Tag{tag, 5, {}, w.bytes};
}

// A page of w × h 16-bit samples whose values are `base + i`.
Page page16(std::uint64_t w, std::uint64_t h, std::uint16_t base, std::vector<Tag> extra = {}) {
  std::vector<std::uint16_t> s(w * h);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(base + i);
  return Page{
      .width = w, .height = h, .bits = {16}, .blocks = {testing::encode_samples(s, true)}, .extra = extra};
}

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

void expect_error(const std::expected<ij::core::ImageDocument, IoError>& r, IoError::Kind kind,
                  std::string_view text) {
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().text(), text);
}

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
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i / 8 * 100 + i % 8);
  const auto bytes = testing::encode_samples(all, true);
  Page p{.width = 4, .height = 2, .bits = {16}, .blocks = {bytes}, .extra = {ascii_tag(270, description)}};
  TiffBuilder b{true, false, {p}, {}, {}};
  auto file = b.build();
  // The strip tag says 16 bytes (one plane); the builder wrote the block with all 24 planes, so patch the
  // byte count.
  const std::uint64_t ifd = b.directory_offsets[0];
  testing::ByteWriter w{true, file};
  const std::uint64_t entries = file[ifd] | (std::uint64_t{file[ifd + 1]} << 8);
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t at = ifd + 2 + 12 * e;
    if ((file[at] | (file[at + 1] << 8)) == 279) w.put_at(at + 8, 16, 4);
  }
  testing::write_file(dir.file("c.tif"), w.bytes);
  auto doc = read_tiff_document(dir.file("c.tif"));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{4, 2, 2, 3, 4}));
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
  const std::uint64_t entries = 8, ifd_size = 2 + 12 * entries + 4;
  const std::uint64_t desc_at = 8 + ifd_size, data_at = desc_at + desc.raw.size() + 1;
  const std::uint64_t fields[][3] = {{256, 4, 4}, {257, 4, 2},       {258, 3, 16}, {262, 3, 1},
                                     {270, 2, 0}, {273, 4, data_at}, {277, 3, 1},  {279, 4, 16}};
  w.put(entries, 2);
  for (const auto& f : fields) {
    w.put(f[0], 2), w.put(f[1], 2);
    if (f[0] == 270) {
      w.put(desc.raw.size(), 4), w.put(desc_at, 4);
    } else {
      w.put(1, 4);
      w.put(f[2], f[1] == 3 ? 2 : 4);
      if (f[1] == 3) w.put(0, 2);
    }
  }
  w.put(0, 4);
  w.bytes.insert(w.bytes.end(), desc.raw.begin(), desc.raw.end());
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
    std::vector<Tag> tags = {ascii_tag(270, description), rational_tag(282, 4, 1), rational_tag(283, 2, 1)};
    tags.insert(tags.end(), more.begin(), more.end());
    return std::vector<Page>{page16(2, 2, 100, tags), page16(2, 2, 200), page16(2, 2, 300)};
  };
  const std::string description =
      "ImageJ=1.54f\nimages=3\nchannels=3\nmode=color\nunit=micron\nmin=0\nmax=999\n";
  auto doc = read_tiff_document(write_pages(dir, "r.tif", three(description, {})));
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->displays.size(), 3u);
  EXPECT_EQ(doc->displays[1].min, 200);
  EXPECT_EQ(doc->displays[1].max, 203);
  EXPECT_EQ(doc->displays[0].lut.name, "Red");
  EXPECT_EQ(doc->displays[2].lut.name, "Blue");
  EXPECT_FALSE(doc->composite);
  EXPECT_EQ(*doc->calibration, (ij::core::Calibration{"\xC2\xB5m", 0.25, 0.5, 1.0}));

  // With a "rang" block of three pairs and a "luts" block per channel.
  testing::ByteWriter m{true, {}};
  m.put(0x494A494A, 4), m.put(0x72616E67, 4), m.put(1, 4), m.put(0x6C757473, 4), m.put(3, 4);
  for (double v : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) m.put(std::bit_cast<std::uint64_t>(v), 8);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 768; ++i)
      m.bytes.push_back(static_cast<std::uint8_t>(k == 1 && i >= 256 ? 0 : i % 256));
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
  EXPECT_FALSE(doc->calibration);

  doc =
      read_tiff_document(write_pages(dir, "c.tif", three("ImageJ=1.54f\nchannels=3\nmode=composite\n", {})));
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->composite);

  // Without a description, ResolutionUnit centimetre gives µm.
  doc = read_tiff_document(
      write_pages(dir, "cm.tif", {page16(2, 2, 0, {rational_tag(282, 20000, 1), Tag{296, 3, {3}, {}}})}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc->calibration, (ij::core::Calibration{"\xC2\xB5m", 0.5, 0.5, 1.0}));
}

TEST(TiffDocument, PaletteBecomesTheLut) {
  TempDir dir;
  std::vector<std::uint64_t> map(3 * 256);
  for (std::uint64_t i = 0; i < 256; ++i) map[i] = i << 8;  // a red ramp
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
  for (std::uint64_t k = 0; k < 65536; ++k) map[k] = k & 0xFF00;  // a red ramp over the 16-bit scale
  auto doc = read_tiff_document(write_pages(dir, "m.tif", {page16(2, 2, 0, {Tag{320, 3, map}})}));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->displays[0].lut.name, "Red");
  EXPECT_EQ(doc->stack->pixel_type(), PixelType::U16);
  // The program's own layout: 256 entries per component, read as the LUT entry for entry.
  std::vector<std::uint64_t> short_map(3 * 256);
  for (std::uint64_t k = 0; k < 256; ++k) short_map[256 + k] = k * 257;  // a green ramp
  doc = read_tiff_document(write_pages(dir, "short.tif", {page16(2, 2, 0, {Tag{320, 3, short_map}})}));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->displays[0].lut.name, "Green");
  EXPECT_EQ(doc->stack->pixel_type(), PixelType::U16);
  // A map of any other length is not a LUT.
  for (std::size_t entries : {255u, 257u, 4096u}) {
    map.assign(3 * entries, 0xFF00);
    doc = read_tiff_document(write_pages(dir, "odd.tif", {page16(2, 2, 0, {Tag{320, 3, map}})}));
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->displays[0].lut.name, "Grays") << entries;
  }
}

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
  const std::string colours = "<Channel Color=\"-16776961\"/><Channel Color=\"16711935\"/>";
  auto doc = read_tiff_document(write_pages(
      dir, "o.tif",
      pages(
          ome_description("SizeC=\"2\" SizeZ=\"5\" DimensionOrder=\"XYZCT\" PhysicalSizeX=\"0.2\"", colours),
          10)));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2, 2, 2, 5, 1}));
  for (std::uint64_t z = 0; z < 5; ++z) {
    EXPECT_EQ(first_sample(*doc, 0, z, 0), z);
    EXPECT_EQ(first_sample(*doc, 1, z, 0), 5 + z);
  }
  EXPECT_EQ(doc->displays[0].lut.name, "Red");
  EXPECT_EQ(doc->displays[1].lut.name, "Green");
  EXPECT_TRUE(doc->composite);
  EXPECT_EQ(*doc->calibration, (ij::core::Calibration{"\xC2\xB5m", 0.2, 0.2, 1.0}));

  // A TiffData naming directory 10 of a 10-directory file: the OME-XML is ignored.
  doc = read_tiff_document(write_pages(
      dir, "bad.tif", pages(ome_description("SizeZ=\"10\"", "<TiffData IFD=\"1\" PlaneCount=\"10\"/>"), 10)));
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2, 2, 1, 10, 1}));
  EXPECT_EQ(first_sample(*doc, 0, 9, 0), 9u);
  EXPECT_EQ(doc->read_notes, std::vector<std::string>{
                                 "channels, slices and frames not read: its OME-XML does not describe this "
                                 "file's pages"});

  // One OME channel without colour: Grays.
  doc = read_tiff_document(write_pages(dir, "g.tif", pages(ome_description("SizeZ=\"3\"", "<Channel/>"), 3)));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->displays[0].lut.name, "Grays");
  EXPECT_TRUE(doc->read_notes.empty());
}

// A description stored last, as tifffile stores its OME-XML, and the file cut inside it: the pages still
// open, as a plain stack, and the document says what the cut took. Whole, or cut in the pages of a file
// whose description comes first, nothing is said.
TEST(TiffDocument, ADescriptionTheFileEndsInsideOpensAsPagesAndSaysSo) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string description;
    std::uint64_t cut;  // bytes taken off the end
    ij::core::StackDims dims;
    std::vector<std::string> notes;
  };
  const std::string ome = ome_description("SizeC=\"2\" SizeZ=\"3\" DimensionOrder=\"XYZCT\"", "");
  const std::string hyperstack = "ImageJ=1.54f\nimages=6\nchannels=2\nslices=3\nhyperstack=true\n";
  const Case cases[] = {
      {"ome whole", ome, 0, {2, 2, 2, 3, 1}, {}},
      {"ome without its final zero",
       ome,
       1,
       {2, 2, 1, 6, 1},
       {"channels, slices and frames not read: the file ends inside its OME-XML"}},
      {"ome cut in its middle",
       ome,
       ome.size() / 2,
       {2, 2, 1, 6, 1},
       {"channels, slices and frames not read: the file ends inside its OME-XML"}},
      {"hyperstack cut",
       hyperstack,
       3,
       {2, 2, 1, 6, 1},
       {"channels, slices and frames not read: the file ends inside its hyperstack description"}},
      {"other text cut", "made by a camera", 3, {2, 2, 1, 6, 1}, {}},
  };
  for (const Case& k : cases) {
    std::vector<Page> pages;
    for (int i = 0; i < 6; ++i)
      pages.push_back(page16(2, 2, static_cast<std::uint16_t>(i),
                             i == 0 ? std::vector<Tag>{ascii_tag(270, "x")} : std::vector<Tag>{}));
    TiffBuilder b{true, false, std::move(pages), {}, {}};
    testing::ByteWriter w{true, b.build()};
    // Point the first directory's description at the text appended at the end of the file.
    const std::uint64_t ifd = b.directory_offsets[0];
    const std::uint64_t entries = w.bytes[ifd] | (std::uint64_t{w.bytes[ifd + 1]} << 8);
    for (std::uint64_t e = 0; e < entries; ++e) {
      const std::uint64_t at = ifd + 2 + 12 * e;
      if ((w.bytes[at] | (w.bytes[at + 1] << 8)) != 270) continue;
      w.put_at(at + 4, k.description.size() + 1, 4);
      w.put_at(at + 8, w.bytes.size(), 4);
    }
    w.bytes.insert(w.bytes.end(), k.description.begin(), k.description.end());
    w.bytes.push_back(0);
    w.bytes.resize(w.bytes.size() - k.cut);
    testing::write_file(dir.file("d.tif"), w.bytes);
    auto doc = read_tiff_document(dir.file("d.tif"));
    ASSERT_TRUE(doc) << k.name << ": " << doc.error().text();
    EXPECT_EQ(doc->stack->dims(), k.dims) << k.name;
    if (k.dims.channels == 2)
      EXPECT_EQ(first_sample(*doc, 1, 0, 0), 3u) << k.name;  // directory 3 starts the second channel
    else
      EXPECT_EQ(first_sample(*doc, 0, 5, 0), 5u) << k.name;
    EXPECT_EQ(doc->read_notes, k.notes) << k.name;
  }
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
    w.put(p + 1 < pages ? 8 + (p + 1) * ifd_size : 0, 4);
  }
  const auto path = dir.file("sparse.tif");
  testing::write_file(path, w.bytes);
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(data_at + pages * plane)), 0);
  return path;
}

// Read system calls made by the whole process so far (positioned reads included), from /proc/self/io.
std::uint64_t read_calls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  return 0;
}

// A plain file of many small pages (no description): the chain is read once, and then each page costs the
// read of its own samples and nothing more, whatever the directories hold. Pages of more entries than a
// decoder holds inline, and of more strips than a tag's values held inline, read the same.
TEST(TiffDocument, ManyPagesReadTheirDirectoriesOnce) {
  struct Case {
    std::string_view name;
    std::size_t extra_tags;  // private tags added to every directory
    std::uint64_t rows_per_strip;
    std::uint64_t reads_per_page;  // the walk's read of the directory, the samples, out-of-line strip lists
  };
  constexpr std::uint64_t pages = 2000, side = 12;
  for (const Case c : {Case{"plain", 0, 0, 2}, Case{"30 entries", 21, 0, 2}, Case{"12 strips", 0, 1, 4}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<Page> list(pages);
    for (std::uint64_t p = 0; p < pages; ++p) {
      Page& page = list[p];
      page.width = page.height = side;
      page.bits = {16};
      page.rows_per_strip = c.rows_per_strip;
      // Sample i of page p is p + 3i; one strip, or one strip per row.
      std::vector<std::uint16_t> samples(side * side);
      for (std::uint64_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(p + 3 * i);
      const auto bytes = testing::encode_samples(samples, true);
      const std::uint64_t strip = c.rows_per_strip ? side * 2 : bytes.size();
      for (std::uint64_t at = 0; at < bytes.size(); at += strip)
        page.blocks.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                 bytes.begin() + static_cast<std::ptrdiff_t>(at + strip));
      for (std::size_t t = 0; t < c.extra_tags; ++t)
        page.extra.push_back(Tag{static_cast<std::uint16_t>(65000 + t), 3, {t}});
    }
    const auto path = write_pages(dir, "pages.tif", std::move(list));
    const std::uint64_t before = read_calls();
    auto doc = read_tiff_document(path);
    const std::uint64_t calls = read_calls() - before;
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_FALSE(doc->stack->is_lazy());
    ASSERT_EQ(doc->stack->plane_count(), pages);
    // One read per directory while the chain is walked, one per page's samples (and one per list of strip
    // offsets or byte counts stored outside the directory), a few for the header and the first page.
    EXPECT_LE(calls, c.reads_per_page * pages + 32) << calls << " reads";
    for (const auto& [p, x, y] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{0, 0, 0},
                                  {1, 1, 0},
                                  {999, 5, 7},
                                  {1999, 11, 11}}) {
      const auto plane = doc->stack->plane_at(p).value();
      EXPECT_EQ(ij::core::testing::pixel(*plane, x, y),
                static_cast<double>((p + 3 * (y * side + x)) & 0xFFFF))
          << p << ": " << x << "," << y;
    }
  }
}

// Small pages stored one after another, as tifffile writes them (every page's samples, then all the
// directories), or each beside its directory, are read with one read per run of pages and take no
// allocation per page, in either byte order; pages that need decoding among them break a run's read and
// read the same. 2,500 pages of 2 KiB or 4 KiB make runs of 1,024 and 512 pages, the last one shorter.
TEST(TiffDocument, AdjacentSmallPagesTakeNoReadOrAllocationPerPage) {
  struct Case {
    std::string_view name;
    bool little;
    PixelType type;
    std::uint64_t deflated_every;  // 0: none
    bool blocks_first;             // else each page's samples, then its directory
    std::uint64_t max_reads;       // the walk's reads of 16 KiB windows and one per run
  };
  constexpr std::uint64_t pages = 2500, side = 32;
  const auto sample = [](PixelType type, std::uint64_t p, std::uint64_t i) {
    return type == PixelType::U16 ? static_cast<double>((p * 5 + 3 * i) & 0xFFFF)
                                  : static_cast<double>(p) + 0.5 * static_cast<double>(i);
  };
  for (const Case c : {Case{"16-bit", true, PixelType::U16, 0, true, pages / 20},
                       Case{"big-endian 16-bit", false, PixelType::U16, 0, true, pages / 20},
                       Case{"big-endian float", false, PixelType::F32, 0, true, pages / 20},
                       Case{"directories between pages", true, PixelType::U16, 0, false, pages / 5},
                       Case{"every 7th page deflated", true, PixelType::U16, 7, true, 0}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TiffBuilder b{c.little, false, std::vector<Page>(pages), {}, {}, c.blocks_first};
    for (std::uint64_t p = 0; p < pages; ++p) {
      Page& page = b.pages[p];
      page.width = page.height = side;
      std::vector<std::uint8_t> bytes;
      if (c.type == PixelType::U16) {
        std::vector<std::uint16_t> s(side * side);
        for (std::uint64_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(sample(c.type, p, i));
        bytes = testing::encode_samples(s, c.little);
        page.bits = {16};
      } else {
        std::vector<float> s(side * side);
        for (std::uint64_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(sample(c.type, p, i));
        bytes = testing::encode_samples(s, c.little);
        page.bits = {32};
        page.sample_format = {3};
      }
      if (c.deflated_every && p % c.deflated_every == 3) {
        page.compression = 8;
        bytes = testing::deflate_stream(std::span<const std::uint8_t>(bytes), testing::Wrapping::Zlib);
      }
      page.blocks = {std::move(bytes)};
    }
    const auto path = dir.file("pages.tif");
    testing::write_file(path, b.build());

    const std::uint64_t reads_before = read_calls();
    testing::allocation_count = 0;
    testing::track_allocations = true;
    auto doc = read_tiff_document(path);
    testing::track_allocations = false;
    const std::uint64_t reads = read_calls() - reads_before, allocations = testing::allocation_count.load();
    ASSERT_TRUE(doc) << doc.error().text();
    ASSERT_EQ(doc->stack->plane_count(), pages);
    EXPECT_EQ(doc->stack->pixel_type(), c.type);
    for (std::uint64_t p = 0; p < pages; ++p) {
      const auto plane = doc->stack->plane_at(p).value();
      for (std::uint64_t i = 0; i < side * side; ++i)
        if (ij::core::testing::pixel(*plane, i % side, i / side) != sample(c.type, p, i))
          FAIL() << "page " << p << ", sample " << i;
    }
    // The walk reads the 285 KB of directories (or the whole 5 MB file) in windows of 16 KiB; the pages
    // of a run come in one read.
    if (!c.deflated_every) {
      EXPECT_LE(reads, c.max_reads) << reads << " reads";
      EXPECT_LE(allocations, pages / 20) << allocations << " allocations";
    }
  }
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
    RecordProperty("open_ms_" + std::to_string(pages), std::to_string(ms));
    std::cout << pages << " lazy pages opened in " << ms << " ms\n";
    EXPECT_TRUE(doc->stack->is_lazy());
    EXPECT_EQ(doc->stack->dims(), (ij::core::StackDims{2048, 2048, 1, pages, 1}));
    const auto& slot = doc->stack->slots().back();
    ASSERT_TRUE(slot.provider());
    EXPECT_EQ((*slot.provider())->describe(), path.string() + " page " + std::to_string(pages - 1));
    auto last = doc->stack->plane_at(pages - 1);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ((*last)->byte_size(), 2048u * 2048 * 2);
  }
}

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
  const TiffOffsetPlane p(RawPlaneRequest{dir.file("x"), *file, 16, 4, 4, PixelType::U8, true});
  EXPECT_EQ(p.describe(), dir.file("x").string() + " @ byte 16");
  auto plane = p.load();
  ASSERT_TRUE(plane);
  EXPECT_EQ((*plane)->get_if<std::uint8_t>()->samples()[15], 3);
  const TiffOffsetPlane past(RawPlaneRequest{dir.file("x"), *file, 60, 4, 4, PixelType::U8, true});
  EXPECT_EQ(past.load().error(), "the file ends before its image data");
}

// ---- hostile page and tile layouts -----------------------------------------------------------------------

TEST(TiffDocument, TinyPagesWithHugeTilesFailFastInLittleMemory) {
  // Fifty 1 x 1 pages whose tiles declare 16384 x 16384 (256 MiB each) and hold one byte: a page needs
  // only the tile rows inside it, so no tile-sized buffer is made (let alone cleared), and the read stops
  // at the first page that fails.
  TempDir dir;
  std::vector<Page> pages(50, Page{.tile_width = 16384, .tile_height = 16384, .blocks = {{7}}});
  const auto path = write_pages(dir, "tiles.tif", pages);
  std::expected<ij::core::ImageDocument, IoError> r;
  const auto cost = testing::measure_cost([&] { r = read_tiff_document(path); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("TIFF page 0: TIFF error: ")) << r.error().text();
  EXPECT_LT(cost.cpu_seconds, 2.0);
  EXPECT_LT(cost.peak_growth_mib, 64u);
}

// Deflate (zlib) of `n` zero bytes.
std::vector<std::uint8_t> deflated_zeros(std::size_t n) {
  const std::vector<std::uint8_t> zeros(n, 0);
  return testing::deflate_stream(std::span(zeros), testing::Wrapping::Zlib, 9);
}

TEST(TiffDocument, PagesSharingOneHugeTileStopAtTheReadBudget) {
  // Eighty 1 x 4096 pages point at one 16 KiB deflated tile of 4096 x 4096: each page decodes 16 MiB of
  // tile rows for 4 KiB of plane. The pages are tiny together, but their decoding work (1.25 GiB) passes
  // the 1 GiB that one open may decode, and the open stops there.
  TempDir dir;
  const auto tile = deflated_zeros(4096 * 4096);
  const std::uint64_t pages = 80, entries = 10, ifd_size = 2 + 12 * entries + 4, tile_at = 8;
  testing::ByteWriter w{true, {}};
  w.put(0x4949, 2), w.put(42, 2), w.put(tile_at + tile.size(), 4);
  w.bytes.insert(w.bytes.end(), tile.begin(), tile.end());
  const std::uint64_t first_ifd = w.bytes.size();
  for (std::uint64_t p = 0; p < pages; ++p) {
    const std::uint64_t fields[][3] = {
        {256, 4, 1}, {257, 4, 4096}, {258, 3, 8},    {259, 3, 8},       {262, 3, 1},
        {277, 3, 1}, {322, 4, 4096}, {323, 4, 4096}, {324, 4, tile_at}, {325, 4, tile.size()}};
    w.put(entries, 2);
    for (const auto& f : fields) {
      w.put(f[0], 2), w.put(f[1], 2), w.put(1, 4);
      w.put(f[2], f[1] == 3 ? 2 : 4);
      if (f[1] == 3) w.put(0, 2);
    }
    w.put(p + 1 < pages ? first_ifd + (p + 1) * ifd_size : 0, 4);
  }
  testing::write_file(dir.file("shared.tif"), w.bytes);
  std::expected<ij::core::ImageDocument, IoError> r;
  const auto cost = testing::measure_cost([&] { r = read_tiff_document(dir.file("shared.tif")); });
  std::cout << "refused in " << cost.cpu_seconds << " s of CPU time\n";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Context);
  EXPECT_EQ(r.error().detail(),
            "Decoding the pages exceeds the 1073741824-byte read budget; the file may be damaged");
  EXPECT_TRUE(r.error().text().starts_with("TIFF page ")) << r.error().text();

  // Fewer pages, whose work fits, open as before: the budget counts work, it refuses no real file.
  auto list = read_tiff_directories(*SharedFile::open(dir.file("shared.tif")), true);
  ASSERT_TRUE(list);
  list->directories.resize(8);
  auto some = read_tiff_planes_from(std::make_shared<const TiffDirectoryList>(std::move(*list)));
  ASSERT_TRUE(some) << some.error().text();
  EXPECT_EQ(some->size(), 8u);
}

// Sets the value of a one-value LONG entry of the directory at `ifd` (little-endian classic TIFF).
void patch_entry(std::vector<std::uint8_t>& file, std::uint64_t ifd, std::uint16_t tag, std::uint32_t value) {
  testing::ByteWriter w{true, std::move(file)};
  const std::uint64_t entries = w.bytes[ifd] | (std::uint64_t{w.bytes[ifd + 1]} << 8);
  for (std::uint64_t e = 0; e < entries; ++e) {
    const std::uint64_t at = ifd + 2 + 12 * e;
    if ((w.bytes[at] | (w.bytes[at + 1] << 8)) == tag) w.put_at(at + 8, value, 4);
  }
  file = std::move(w.bytes);
}

TEST(TiffDocument, ReadErrorsNameTheFileAndThePage) {
  // Pages 2 and 3 point past the end of the file: the first failing page in file order is reported, after
  // the file's name and the format's page, with the system layer's own text unchanged.
  TempDir dir;
  TiffBuilder b{true, false, {page16(4, 4, 0), page16(4, 4, 1), page16(4, 4, 2), page16(4, 4, 3)}, {}, {}};
  auto file = b.build();
  patch_entry(file, b.directory_offsets[2], 273, 1u << 30);
  patch_entry(file, b.directory_offsets[3], 273, 1u << 30);
  const auto path = dir.file("image.tif");
  testing::write_file(path, file);

  auto doc = read_tiff_document(path);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(), "TIFF page 2: the file ends before its image data");
  auto opened = open_path(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), path.string() + ": TIFF page 2: the file ends before its image data");
  EXPECT_EQ(opened.error().kind(), IoError::Kind::Io);
  EXPECT_EQ(opened.error().detail(), "the file ends before its image data");
  auto planes = read_image_planes(path);
  ASSERT_FALSE(planes);
  EXPECT_EQ(planes.error().text(), opened.error().text());
  // A file cut inside its header names TIFF as well.
  file.resize(6);
  testing::write_file(path, file);
  EXPECT_EQ(open_path(path).error().text(), path.string() + ": TIFF: the file ends inside its header");
}

// A run of pages read with one read that ends inside its last page names that page: here the last page's
// samples start in order, a directory after the page before, but run past the end of the file.
TEST(TiffDocument, ShortReadOfARunNamesItsPage) {
  TempDir dir;
  std::vector<Page> pages;
  for (std::uint16_t p = 0; p < 6; ++p) pages.push_back(page16(16, 16, p));
  TiffBuilder b{true, false, std::move(pages), {}, {}};
  auto file = b.build();
  patch_entry(file, b.directory_offsets[5], 273, static_cast<std::uint32_t>(file.size() - 100));
  const auto path = dir.file("image.tif");
  testing::write_file(path, file);
  auto doc = read_tiff_document(path);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().kind(), IoError::Kind::Io);
  EXPECT_EQ(doc.error().text(), "TIFF page 5: the file ends before its image data");
}

// ---- lazily read pages of a file that changes
// --------------------------------------------------------------

constexpr std::string_view changed_text = "the file changed on disk since it was opened";

// Gives the file a modification time long past, as a file opened long after it was written has.
void age(const std::filesystem::path& path) {
  const timespec times[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A lazily read file of many channels measures every channel's first plane for its display range, then
// keeps in memory only the first planes it shows: one channel's, or all of a composite's.
TEST(TiffDocument, ALazyFileKeepsOnlyTheFirstPlanesItShows) {
  constexpr std::uint64_t channels = 40, slices = 3;
  for (const std::string_view mode : {"color", "composite"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string description =
        fmt::format("ImageJ=1.54f\nimages={}\nchannels={}\nslices={}\nhyperstack=true\nmode={}\n",
                    channels * slices, channels, slices, mode);
    std::vector<Page> pages;
    for (std::uint64_t i = 0; i < channels * slices; ++i)
      pages.push_back(page16(8, 8, static_cast<std::uint16_t>(i * 100),
                             i == 0 ? std::vector<Tag>{ascii_tag(270, description)} : std::vector<Tag>{}));
    const auto path = write_pages(dir, "many.tif", std::move(pages));
    // A hole past the pages makes the file larger than is read at once.
    ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30 | 1), 0);
    auto doc = read_tiff_document(path);
    ASSERT_TRUE(doc) << doc.error().text();
    ASSERT_TRUE(doc->stack->is_lazy());
    const bool composite = mode == "composite";
    EXPECT_EQ(doc->composite, composite);
    EXPECT_EQ(doc->displays[channels - 1].min, double((channels - 1) * 100)) << "every channel was measured";
    for (std::uint64_t c = 0; c < channels; ++c)
      EXPECT_EQ(bool(doc->stack->resident_plane_at(c, 0, 0)), composite || c == 0) << "channel " << c;
    EXPECT_EQ(first_sample(*doc, 7, 0, 0), 700) << "a released plane reads again";
  }
}

TEST(TiffDocument, LazyPagesOfAChangedFileFail) {
  TempDir dir;
  const auto path = sparse_pages(dir, 300);
  age(path);
  auto doc = read_tiff_document(path);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->stack->is_lazy());
  ASSERT_TRUE(doc->stack->plane_at(4));
  // Touching the file is a change: the check compares identity and times, not content.
  const timespec later[2] = {{978307201, 0}, {978307201, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
  auto page = doc->stack->plane_at(5);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "failed to load " + path.string() + " page 5: " + std::string(changed_text));
}

enum class Rewrite { InPlace, ByCopy };

class TiffPageRewrite : public ::testing::TestWithParam<Rewrite> {};

TEST_P(TiffPageRewrite, ReadersGetOldPixelsOrTheChangedError) {
  // Threads read lazy pages while the file is rewritten with other pixels of the same layout, in place or
  // as a copy does (truncated, then written). Every plane they get is wholly the old page; every failure is
  // the changed-file error; after the rewrite, every read fails.
  TempDir dir;
  constexpr std::uint64_t pages = 16, side = 64;
  auto file_with = [&](std::uint16_t base) {
    std::vector<Page> p;
    for (std::uint64_t i = 0; i < pages; ++i) {
      Page page = page16(side, side, 0);
      page.blocks = {testing::encode_samples(std::vector<std::uint16_t>(side * side, base + i), true)};
      p.push_back(page);
    }
    TiffBuilder b{true, false, p, {}, {}};
    return b.build();
  };
  const auto old_bytes = file_with(1000), new_bytes = file_with(2000);
  ASSERT_EQ(old_bytes.size(), new_bytes.size());
  const auto path = dir.file("pages.tif");
  testing::write_file(path, old_bytes);
  age(path);

  auto listed = read_tiff_directories(*SharedFile::open(path), true);
  ASSERT_TRUE(listed);
  const auto list = std::make_shared<const TiffDirectoryList>(std::move(*listed));
  std::vector<TiffPagePlane> planes;
  for (std::uint64_t i = 0; i < pages; ++i) planes.emplace_back(list, i);
  ASSERT_TRUE(planes[3].load());

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> old_planes{0}, changed{0}, wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (std::uint64_t k = t; !stop.load(); ++k) {
        const std::uint64_t i = k % pages;
        auto plane = planes[i].load();
        if (!plane) {
          (plane.error() == changed_text ? changed : wrong)++;
          continue;
        }
        const auto samples = (*plane)->get_if<std::uint16_t>()->samples();
        const bool all_old =
            std::all_of(samples.begin(), samples.end(), [&](std::uint16_t v) { return v == 1000 + i; });
        (all_old ? old_planes : wrong)++;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int fd = ::open(path.c_str(), O_WRONLY | (GetParam() == Rewrite::ByCopy ? O_TRUNC : 0));
  ASSERT_GE(fd, 0);
  for (std::size_t at = 0; at < new_bytes.size(); at += 1024) {
    const std::size_t n = std::min<std::size_t>(1024, new_bytes.size() - at);
    ASSERT_EQ(::pwrite(fd, new_bytes.data() + at, n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  }
  ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(old_planes.load() + changed.load(), 0u);
  for (const auto& p : planes) EXPECT_EQ(p.load().error(), changed_text);
}

INSTANTIATE_TEST_SUITE_P(Modes, TiffPageRewrite, ::testing::Values(Rewrite::InPlace, Rewrite::ByCopy));

}  // namespace
}  // namespace ij::io
