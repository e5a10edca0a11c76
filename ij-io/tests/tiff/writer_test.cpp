/*
 * Tests hyperstack export at two levels: whole files written to a temporary folder, and the
 * functions that build the description, metadata block, colour map, resolution and directories,
 * called directly. Written files are either compared byte for byte with an expected file or taken
 * apart by a small directory parser that uses none of the writer's code, so an error in the writer
 * cannot cancel itself out. The parser starts at offset 8, right after the file header, and
 * reaches later pages through the next-directory offset. Expected files are sized before they are
 * filled, since strip and directory offsets depend on the directory sizes.
 */
#include "ij-io/tiff/writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "ij-core/lut.hpp"
#include "ij-io/file/detail.hpp"
#include "ij-io/tests/export_fixture.hpp"
#include "ij-io/tiff/document.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;
using ij::core::PixelType;

// Copies the bytes instead of casting the pointer, so the offset need not be aligned. The value is
// taken in host byte order, which matches the "II" files on a little-endian host. The caller must
// make sure that four bytes exist at the offset.
std::uint32_t u32_at(const std::string& b, std::uint64_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::uint64_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// A directory as read back: tag → (type, count, value bytes), and the next-directory offset.
struct ReadDirectory {
  // The map sorts by tag and would hide a wrong entry order in the file, which is why the order is
  // recorded separately.
  std::map<std::uint16_t, std::tuple<std::uint16_t, std::uint32_t, std::string>> entries;
  std::uint32_t next = 0;
  std::vector<std::uint16_t> order;
};

// Walks the 12-byte entries that follow the two-byte count: tag at 0, type at 2, count at 4, value
// or offset at 8. The offset is counted from the start of the file.
ReadDirectory read_directory(const std::string& file, std::uint32_t offset) {
  ReadDirectory d;
  const std::uint16_t n = u16_at(file, offset);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::uint64_t e = offset + 2 + 12 * i;
    const std::uint16_t tag = u16_at(file, e), type = u16_at(file, e + 2);
    const std::uint32_t count = u32_at(file, e + 4);
    // Bytes per value by field type: 2 for SHORT (3), 4 for LONG (4), 8 for RATIONAL (5), and 1
    // for the rest, such as ASCII.
    const std::uint32_t size = count * (type == 3 ? 2 : type == 4 ? 4 : type == 5 ? 8 : 1);
    // Values of up to four bytes sit in the entry itself, longer ones at the offset stored there.
    // A SHORT with count 3 takes 6 bytes and is therefore fetched from elsewhere.
    const std::string value = size <= 4 ? file.substr(e + 8, size) : file.substr(u32_at(file, e + 8), size);
    d.entries[tag] = {type, count, value};
    d.order.push_back(tag);
  }
  // The next-directory offset follows the last entry; with 12 entries it is at offset + 146.
  d.next = u32_at(file, offset + 2 + 12 * n);
  return d;
}

// Meant for tags that hold one LONG. A missing tag makes at() throw, which fails the test instead
// of yielding a zero.
std::uint32_t long_value(const ReadDirectory& d, std::uint16_t tag) {
  return u32_at(std::get<2>(d.entries.at(tag)), 0);
}

// Reads tag 270 of the first directory and cuts off the terminating NUL that the field's count
// includes.
std::string description_of(const std::string& file) {
  const std::string v = std::get<2>(read_directory(file, 8).entries.at(270));
  return v.substr(0, v.size() - 1);
}

// Appends little-endian values to build an expected file byte by byte.
struct ExpectedBytes {
  // The append methods return the object itself, so a file can be written as one chain in the
  // order of its bytes.
  std::string s;
  ExpectedBytes& u16(std::uint16_t v) {
    s.append(reinterpret_cast<const char*>(&v), 2);
    return *this;
  }
  ExpectedBytes& u32(std::uint32_t v) {
    s.append(reinterpret_cast<const char*>(&v), 4);
    return *this;
  }
  // Takes the last field as a 32-bit number even for SHORT values: in little-endian order 8
  // becomes 08 00 00 00, the same bytes as a two-byte value padded with zeros. Longer values pass
  // their file offset here.
  ExpectedBytes& entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return u16(tag).u16(type).u32(count).u32(value);
  }
};

TEST(TiffWriter, WorkedExampleOfOneGrayPlaneIsByteExact) {
  TempDir dir;
  auto stack = make_stack(PixelType::U8, 2, 1, 1, 1, 1, [](std::uint64_t) {
    // The two pixels are 7 and 107, which are the bytes 07 6b at the end of the expected file.
    return make_plane(PixelType::U8, 2, 1, [](std::size_t i) { return 7.0 + 100 * i; });
  });
  ASSERT_TRUE(write_tiff_hyperstack(dir / "one.tif", make_document(stack)));

  ExpectedBytes expected;
  expected.s = "II";
  expected.u16(42).u32(8).u16(12);
  expected.entry(254, 4, 1, 0).entry(256, 4, 1, 2).entry(257, 4, 1, 1).entry(258, 3, 1, 8);
  // The description has 28 bytes, NUL included, and starts at 158, where the directory ends: 8 + 2
  // + 12 * 12 + 4. The pixel strip follows at 158 + 28 = 186.
  expected.entry(259, 3, 1, 1).entry(262, 3, 1, 1).entry(270, 2, 28, 158).entry(273, 4, 1, 186);
  expected.entry(277, 3, 1, 1).entry(278, 4, 1, 1).entry(279, 4, 1, 2).entry(339, 3, 1, 1);
  expected.u32(0);
  ASSERT_EQ(expected.s.size(), 158u);
  expected.s += std::string("ImageJ=1.54f\nmin=0\nmax=255\n") + '\0';
  ASSERT_EQ(expected.s.size(), 186u);
  expected.s += "\x07\x6b";
  const std::string file = read_file(dir / "one.tif");
  EXPECT_EQ(file.size(), 188u);
  EXPECT_EQ(file, expected.s);
}

TEST(TiffWriter, HyperstackOfTwoChannelsThreeSlices) {
  TempDir dir;
  // Plane k holds 100k to 100k + 5 in 12 bytes, so the first sample of a plane names its index.
  auto stack = make_stack(PixelType::U16, 3, 2, 2, 3, 1, [](std::uint64_t k) {
    return make_plane(PixelType::U16, 3, 2, [k](std::size_t i) { return 100.0 * k + i; });
  });
  auto doc = make_document(stack);
  doc.displays[0].lut = ij::core::Lut::from_color("Red", ij::core::lut_mask_red);
  doc.displays[1].lut = ij::core::Lut::from_color("Green", ij::core::lut_mask_green);
  ASSERT_TRUE(write_tiff_hyperstack(dir / "h.tif", doc));
  const std::string file = read_file(dir / "h.tif");
  // The min and max lines carry the range of channel 0 alone, 0 to 5; the ranges of both channels
  // go into the metadata block.
  EXPECT_EQ(description_of(file),
            "ImageJ=1.54f\nimages=6\nchannels=2\nslices=3\nhyperstack=true\nmode=composite\nloop=false\n"
            "min=0\nmax=5\n");

  const ReadDirectory d0 = read_directory(file, 8);
  EXPECT_TRUE(std::is_sorted(d0.order.begin(), d0.order.end()));
  // These are the 11 entries of a later page plus the description (270) and the two metadata tags
  // (50838 and 50839).
  EXPECT_EQ(d0.order.size(), 14u);
  // Header of 4 + 8·2 bytes, one ranges block of 16·C, one LUT block per channel.
  const std::string& counts = std::get<2>(d0.entries.at(50838));
  // Four counts of four bytes: the metadata header, the ranges block, then one LUT block for each
  // of the two channels.
  ASSERT_EQ(counts.size(), 16u);
  EXPECT_EQ(u32_at(counts, 0), 20u);
  EXPECT_EQ(u32_at(counts, 4), 32u);
  EXPECT_EQ(u32_at(counts, 8), 768u);
  EXPECT_EQ(u32_at(counts, 12), 768u);
  const std::string& meta = std::get<2>(d0.entries.at(50839));
  ASSERT_EQ(meta.size(), 20u + 32 + 1536);
  // The tags are 32-bit numbers stored low byte first, so they read backwards in the file. Each
  // block tag is followed by its number of blocks: one for the ranges, two for the LUTs.
  EXPECT_EQ(meta.substr(0, 4), "JIJI");
  EXPECT_EQ(meta.substr(4, 4), "gnar");
  EXPECT_EQ(u32_at(meta, 8), 1u);
  EXPECT_EQ(meta.substr(12, 4), "stul");
  EXPECT_EQ(u32_at(meta, 16), 2u);
  double range[4];
  std::memcpy(range, meta.data() + 20, 32);
  // Minimum and maximum alternate channel by channel as doubles: 0 and 5 for channel 0, 100 and
  // 105 for channel 1.
  EXPECT_EQ(range[0], 0);
  EXPECT_EQ(range[1], 5);
  EXPECT_EQ(range[2], 100);
  EXPECT_EQ(range[3], 105);
  // Red LUT: red ramp, green and blue 0; Green LUT: green ramp.
  EXPECT_EQ(static_cast<std::uint8_t>(meta[52 + 255]), 255);
  EXPECT_EQ(static_cast<std::uint8_t>(meta[52 + 256 + 255]), 0);
  // LUTs start at 52 = 20 + 32 and take 768 bytes: 256 reds, 256 greens, 256 blues. This is entry
  // 200 of the second channel's green part.
  EXPECT_EQ(static_cast<std::uint8_t>(meta[52 + 768 + 256 + 200]), 200);

  // Planes c0z0, c1z0, c0z1, ... one after the other; directories 1-5 after the pixel data.
  const std::uint32_t a = long_value(d0, 273);
  // Pixel data must start at an even offset.
  EXPECT_EQ(a % 2, 0u);
  for (std::uint32_t k = 0; k < 6; ++k) EXPECT_EQ(u16_at(file, a + 12 * k), 100 * k) << k;
  std::uint32_t next = d0.next;
  // The second directory comes directly after the six planes of 12 bytes.
  EXPECT_EQ(next, a + 6 * 12);
  // Follows the chain through the five later pages. Each must point to its own plane and leave out
  // the description; the last must end the chain with 0.
  for (std::uint32_t k = 1; k < 6; ++k) {
    ASSERT_NE(next, 0u);
    const ReadDirectory dk = read_directory(file, next);
    EXPECT_EQ(dk.order.size(), 11u);
    EXPECT_FALSE(dk.entries.count(270));
    EXPECT_EQ(long_value(dk, 273), a + 12 * k);
    next = dk.next;
  }
  EXPECT_EQ(next, 0u);
}

// The expected file of a page layout, built from the layout rules alone: directory entries in tag order,
// values of more than 4 bytes in a value area after the directory in entry order, each padded to even length.
struct ExpectedEntry {
  std::uint16_t tag, type;
  std::uint32_t count;
  std::string value;
};
// Returns the directory together with its value area. The two offsets change bytes but not the
// length, so a caller can pass placeholders to learn the size first.
std::string expected_directory(const std::vector<ExpectedEntry>& entries, std::uint32_t own_offset,
                               std::uint32_t next) {
  ExpectedBytes dir;
  std::string values;
  // The value area starts after the count, the entries and the next offset: 12 entries at offset 8
  // give 8 + 2 + 144 + 4 = 158.
  const std::uint32_t area = own_offset + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  dir.u16(static_cast<std::uint16_t>(entries.size()));
  for (const ExpectedEntry& e : entries) {
    dir.u16(e.tag).u16(e.type).u32(e.count);
    if (e.value.size() <= 4) {
      dir.s += e.value + std::string(4 - e.value.size(), '\0');
    } else {
      dir.u32(area + static_cast<std::uint32_t>(values.size()));
      values += e.value;
      // The pad byte goes in after the entry's count has been written, so the count keeps the
      // unpadded length.
      if (values.size() % 2) values += '\0';
    }
  }
  dir.u32(next);
  return dir.s + values;
}
std::string le16(std::uint16_t v) { return ExpectedBytes{}.u16(v).s; }
std::string le32(std::uint32_t v) { return ExpectedBytes{}.u32(v).s; }
std::string le64(double v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

TEST(TiffWriter, MultiChannelSixteenBitFileIsByteExact) {
  TempDir dir;
  // C = 2, Z = 1, T = 2, 3 × 1 pixels: plane k holds 1000·k + x.
  auto stack = make_stack(PixelType::U16, 3, 1, 2, 1, 2, [](std::uint64_t k) {
    return make_plane(PixelType::U16, 3, 1, [k](std::size_t i) { return 1000.0 * k + i; });
  });
  auto doc = make_document(stack);
  // A false composite flag must come out as mode=color in the description.
  doc.composite = false;
  // Channel 0 gets a fractional maximum and channel 1 a negative minimum, values that the integer
  // sample type cannot hold but the metadata doubles must keep.
  doc.displays[0].min = 1;
  doc.displays[0].max = 200.5;
  doc.displays[1].min = -3;
  doc.displays[1].max = 4000;
  doc.displays[1].lut =
      ij::core::Lut::from_color("Magenta", ij::core::lut_mask_red | ij::core::lut_mask_blue);
  doc.calibration = ij::core::Calibration{"µm", 0.5, 0.25, 3};
  ASSERT_TRUE(write_tiff_hyperstack(dir / "m.tif", doc));
  const std::string file = read_file(dir / "m.tif");

  // With one slice there is neither a slices nor a spacing line, although the calibration sets a
  // spacing of 3.
  const std::string description =
      std::string(
          "ImageJ=1.54f\nimages=4\nchannels=2\nframes=2\nhyperstack=true\nmode=color\nunit=micron\n"
          "loop=false\nmin=1\nmax=200.5\n") +
      '\0';
  // The same header as in the hyperstack test, here given as numbers: 0x494A494A is stored as 4A
  // 49 4A 49, which reads "JIJI".
  std::string meta = le32(0x494A494A) + le32(0x72616E67) + le32(1) + le32(0x6C757473) + le32(2);
  meta += le64(1) + le64(200.5) + le64(-3) + le64(4000);
  for (const auto& display : doc.displays) {
    for (const auto& e : display.lut.entries) meta += static_cast<char>(e.r);
    for (const auto& e : display.lut.entries) meta += static_cast<char>(e.g);
    for (const auto& e : display.lut.entries) meta += static_cast<char>(e.b);
  }
  const std::string counts = le32(20) + le32(32) + le32(768) + le32(768);
  // Resolution is pixels per unit, the inverse of the pixel size: 1 / 0.5 = 2 and 1 / 0.25 = 4,
  // each over a denominator of 1000000.
  const std::string x_res = le32(2000000) + le32(1000000), y_res = le32(4000000) + le32(1000000);
  // Lists the entries in tag order, 17 for the first page and 14 for a later one. The order
  // matters because expected_directory writes entries, and places long values, as they come.
  auto page = [&](std::uint32_t strip, bool first) {
    std::vector<ExpectedEntry> e = {{254, 4, 1, le32(0)},  {256, 4, 1, le32(3)}, {257, 4, 1, le32(1)},
                                    {258, 3, 1, le16(16)}, {259, 3, 1, le16(1)}, {262, 3, 1, le16(1)}};
    if (first) e.push_back({270, 2, static_cast<std::uint32_t>(description.size()), description});
    e.insert(e.end(), {{273, 4, 1, le32(strip)},
                       {277, 3, 1, le16(1)},
                       {278, 4, 1, le32(1)},
                       {279, 4, 1, le32(6)},
                       {282, 5, 1, x_res},
                       {283, 5, 1, y_res},
                       {296, 3, 1, le16(1)},
                       {339, 3, 1, le16(1)}});
    if (first) {
      e.push_back({50838, 4, 4, counts});
      e.push_back({50839, 1, static_cast<std::uint32_t>(meta.size()), meta});
    }
    return e;
  };
  // A strip offset is a LONG stored inside its entry, so sizes measured with offset 0 stay right
  // once the real offset is filled in.
  const std::uint32_t s0 = static_cast<std::uint32_t>(expected_directory(page(0, true), 8, 0).size());
  const std::uint32_t s1 = static_cast<std::uint32_t>(expected_directory(page(0, false), 0, 0).size());
  // Pixel data starts after the header and first directory, and the later directories start after
  // four planes of 6 bytes. Here s0 is 1940, so a is 1948 and d1 is 1972.
  const std::uint32_t a = 8 + s0, d1 = a + 4 * 6;
  std::string expected = "II" + le16(42) + le32(8) + expected_directory(page(a, true), 8, d1);
  ASSERT_EQ(expected.size(), a);
  for (std::uint16_t k = 0; k < 4; ++k)
    for (std::uint16_t x = 0; x < 3; ++x) expected += le16(static_cast<std::uint16_t>(1000 * k + x));
  // Later directories lie end to end, s1 bytes apart, and the last one has a next offset of 0.
  for (std::uint32_t k = 1; k < 4; ++k) {
    const std::uint32_t at = d1 + (k - 1) * s1;
    expected += expected_directory(page(a + 6 * k, false), at, k < 3 ? at + s1 : 0);
  }
  EXPECT_EQ(file.size(), expected.size());
  EXPECT_EQ(file, expected);
}

TEST(TiffWriter, RgbFileIsByteExact) {
  TempDir dir;
  auto stack = make_stack(PixelType::Rgb, 2, 1, 1, 1, 1, [](std::uint64_t) {
    return make_plane(PixelType::Rgb, 2, 1, [](std::size_t i) { return 10.0 + 20 * i; });
  });
  auto doc = make_document(stack);
  // At 0.0001 cm per pixel the resolution is 10000 per cm. Over a denominator of 1000000 the
  // numerator would be 10^10, beyond 32 bits, so 10000000 / 1000 is expected instead.
  doc.calibration = ij::core::Calibration{"cm", 0.0001, 0.5, 1};
  ASSERT_TRUE(write_tiff_hyperstack(dir / "rgb.tif", doc));
  const std::string description = std::string("ImageJ=1.54f\nunit=cm\n") + '\0';
  // One depth per sample: three SHORTs make 6 bytes, too many for the entry, so they move to the
  // value area.
  const std::string bits = le16(8) + le16(8) + le16(8);
  const std::vector<ExpectedEntry> entries = {
      {254, 4, 1, le32(0)},
      {256, 4, 1, le32(2)},
      {257, 4, 1, le32(1)},
      {258, 3, 3, bits},
      {259, 3, 1, le16(1)},
      {262, 3, 1, le16(2)},
      {270, 2, static_cast<std::uint32_t>(description.size()), description},
      {273, 4, 1, le32(0)},  // patched below once the directory size is known
      {277, 3, 1, le16(3)},
      {278, 4, 1, le32(1)},
      {279, 4, 1, le32(6)},
      {282, 5, 1, le32(10000000) + le32(1000)},
      {283, 5, 1, le32(2000000) + le32(1000000)},
      {284, 3, 1, le16(1)},
      {296, 3, 1, le16(3)},
      {339, 3, 1, le16(1)}};
  auto with_strip = entries;
  // Index 7 is the entry with tag 273. An entry added before it in the list would shift this
  // index.
  with_strip[7].value = le32(8 + static_cast<std::uint32_t>(expected_directory(entries, 8, 0).size()));
  const std::string expected = "II" + le16(42) + le32(8) + expected_directory(with_strip, 8, 0) +
                               std::string("\x0a\x0b\x0c\x1e\x1f\x20", 6);
  EXPECT_EQ(read_file(dir / "rgb.tif"), expected);
}

TEST(TiffWriter, DescriptionLinesFollowTheShape) {
  // The dimensions are given as channels, slices, frames, so {1, 5, 1} is five slices of one
  // channel.
  struct Case {
    ExportDimensions dims;
    PixelType type;
    std::optional<ij::core::Calibration> calibration;
    const char* text;
  };
  const Case cases[] = {
      // A Z stack: no hyperstack and no mode line.
      {{1, 5, 1},
       PixelType::U16,
       ij::core::Calibration{"µm", 0.5, 0.5, 2.5},
       "ImageJ=1.54f\nimages=5\nslices=5\nunit=micron\nspacing=2.5\nloop=false\nmin=1\nmax=2\n"},
      {{1, 1, 4},
       PixelType::F32,
       std::nullopt,
       "ImageJ=1.54f\nimages=4\nframes=4\nhyperstack=true\nloop=false\nmin=1\nmax=2\n"},
      // RGB: no range lines; one slice: no spacing; non-ASCII and control characters dropped.
      {{1, 1, 1},
       PixelType::Rgb,
       ij::core::Calibration{"Å\nchannels=9", 1, 1, 1},
       "ImageJ=1.54f\nunit=channels=9\n"},
      {{1, 1, 1},
       PixelType::U8,
       ij::core::Calibration{"ü", 1, 1, 1e-7},
       "ImageJ=1.54f\nunit=\nmin=1\nmax=2\n"},
      {{1, 2, 1},
       PixelType::U8,
       ij::core::Calibration{"nm", 1, 1, 1e21},
       "ImageJ=1.54f\nimages=2\nslices=2\nunit=nm\nspacing=1000000000000000000000\nloop=false\nmin=1\nmax="
       "2\n"},
      {{1, 2, 1},
       PixelType::U8,
       ij::core::Calibration{"nm", 1, 1, 0.1},
       "ImageJ=1.54f\nimages=2\nslices=2\nunit=nm\nspacing=0.1\nloop=false\nmin=1\nmax=2\n"},
  };
  for (const Case& c : cases) {
    ExportMetadata m;
    m.dimensions = c.dims;
    // All cases share one range, which gives the min=1 and max=2 lines; the RGB case must ignore
    // it.
    m.display_ranges = {{1, 2}};
    m.calibration = c.calibration;
    EXPECT_EQ(build_tiff_description(m, c.type), c.text);
  }
  // Without display ranges the min and max lines are left out, even for a type that normally has
  // them.
  ExportMetadata not_composite;
  not_composite.dimensions = ExportDimensions{3, 1, 1};
  not_composite.display_mode = DisplayMode::NotComposite;
  EXPECT_EQ(build_tiff_description(not_composite, PixelType::U8),
            "ImageJ=1.54f\nimages=3\nchannels=3\nhyperstack=true\nmode=color\nloop=false\n");
}

TEST(TiffWriter, MetadataTagsOnlyWhenNeeded) {
  ExportMetadata m;
  m.dimensions = ExportDimensions{1, 1, 1};
  m.display_ranges = {{0, 255}};
  m.luts = {ij::core::Lut::grays()};
  // A single gray channel needs no metadata block, even with a display range set, because the
  // description already holds that range.
  EXPECT_EQ(build_imagej_metadata(m), ImageJMetadataBytes{});
  m.luts = {*ij::core::Lut::by_name("Fire")};
  const auto fire = build_imagej_metadata(m);
  // Only a LUT block is present, so the header shrinks to 4 + 8 = 12 bytes. The total is 12 + 768
  // = 780.
  EXPECT_EQ(fire.byte_counts, (std::vector<std::uint32_t>{12, 768}));
  ASSERT_EQ(fire.bytes.size(), 780u);
  EXPECT_EQ(fire.bytes[12 + 255], m.luts[0].entries[255].r);
  EXPECT_EQ(fire.bytes[12 + 512 + 100], m.luts[0].entries[100].b);
  // Two channels with one range too few: LUTs only.
  m.dimensions = ExportDimensions{2, 1, 1};
  m.luts = {ij::core::Lut::grays(), ij::core::Lut::grays()};
  // With several channels, gray LUTs are written too; the incomplete list of ranges is dropped as
  // a whole.
  EXPECT_EQ(build_imagej_metadata(m).byte_counts, (std::vector<std::uint32_t>{12, 768, 768}));
}

// Other readers apply the metadata block's LUT to multi-channel images only: a single-channel 8- or 16-bit
// image with a LUT also gets it as a TIFF colour map, as palette (8-bit) or min-is-black (16-bit) pages.
TEST(TiffWriter, SingleChannelLutIsAlsoAColourMap) {
  TempDir dir;
  const ij::core::Lut fire = *ij::core::Lut::by_name("Fire");
  for (const PixelType type : {PixelType::U8, PixelType::U16}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto stack = make_stack(type, 2, 1, 1, 2, 1, [type](std::uint64_t z) {
      return make_plane(type, 2, 1, [z](std::size_t i) { return 100.0 * z + i; });
    });
    auto doc = make_document(stack);
    doc.displays[0].lut = fire;
    ASSERT_TRUE(write_tiff_hyperstack(dir / "lut.tif", doc));
    const std::string file = read_file(dir / "lut.tif");
    const ReadDirectory d0 = read_directory(file, 8);
    const ReadDirectory d1 = read_directory(file, d0.next);
    const bool u8 = type == PixelType::U8;
    EXPECT_EQ(u16_at(std::get<2>(d0.entries.at(262)), 0), u8 ? 3 : 1);
    EXPECT_EQ(u16_at(std::get<2>(d1.entries.at(262)), 0), u8 ? 3 : 1);
    const auto& [map_type, count, map] = d0.entries.at(320);
    EXPECT_EQ(map_type, 3);
    const std::uint32_t n = u8 ? 256 : 65536;
    // The map holds n reds, then n greens, then n blues, with n the number of possible sample
    // values: 256 or 65536.
    ASSERT_EQ(count, 3 * n);
    for (std::uint32_t i : {0u, 77u, 255u}) {
      const std::uint32_t k = u8 ? i : i * 256 + 200;  // 16-bit: entry k shows LUT colour k / 256
      // Colour map values are 16-bit, so an 8-bit component is multiplied by 257, which takes 255
      // to exactly 65535.
      EXPECT_EQ(u16_at(map, 2 * k), fire.entries[i].r * 257);
      EXPECT_EQ(u16_at(map, 2 * (n + k)), fire.entries[i].g * 257);
      EXPECT_EQ(u16_at(map, 2 * (2 * n + k)), fire.entries[i].b * 257);
    }
    // Palette pages carry the map in every directory; a min-is-black page only in the first.
    EXPECT_EQ(d1.entries.count(320), u8 ? 1u : 0u);
    EXPECT_EQ(d0.entries.count(50839), 1u);  // the metadata block stays
    auto back = read_tiff_document(dir / "lut.tif");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->displays[0].lut.name, "Fire");
    // Palette pages must still read back as 8-bit samples and not as colours looked up in the map.
    EXPECT_EQ(back->stack->pixel_type(), type);
  }
  // Grays and multi-channel images keep min-is-black pages without a map.
  ExportMetadata m;
  m.dimensions = ExportDimensions{1, 1, 1};
  m.luts = {ij::core::Lut::grays()};
  EXPECT_TRUE(build_tiff_color_map(m, PixelType::U8).empty());
  m.luts = {fire, fire};
  EXPECT_TRUE(build_tiff_color_map(m, PixelType::U16).empty());
  m.luts = {fire};
  // A float image gets no colour map, even with a single channel and a coloured LUT.
  EXPECT_TRUE(build_tiff_color_map(m, PixelType::F32).empty());
}

TEST(TiffWriter, RgbPageLayout) {
  TempDir dir;
  auto stack = make_stack(PixelType::Rgb, 2, 2, 1, 1, 1, [](std::uint64_t) {
    return make_plane(PixelType::Rgb, 2, 2, [](std::size_t i) { return 10.0 * i; });
  });
  ASSERT_TRUE(write_tiff_hyperstack(dir / "rgb.tif", make_document(stack)));
  const std::string file = read_file(dir / "rgb.tif");
  const ReadDirectory d = read_directory(file, 8);
  EXPECT_EQ(u16_at(std::get<2>(d.entries.at(262)), 0), 2);
  const auto& [type, count, bits] = d.entries.at(258);
  EXPECT_EQ(type, 3);
  EXPECT_EQ(count, 3u);
  // The explicit length is needed because the literal contains NUL bytes, at the first of which
  // the string would otherwise end.
  EXPECT_EQ(bits, std::string("\x08\0\x08\0\x08\0", 6));
  EXPECT_EQ(u16_at(std::get<2>(d.entries.at(284)), 0), 1);
  EXPECT_EQ(u16_at(std::get<2>(d.entries.at(277)), 0), 3);
  EXPECT_EQ(description_of(file), "ImageJ=1.54f\n");
  const std::uint32_t a = long_value(d, 273);
  // Pixel i holds 10i, 10i + 1 and 10i + 2 as interleaved red, green and blue. Four pixels take 12
  // bytes, and the file ends right after them.
  EXPECT_EQ(file.substr(a, 6), std::string("\x00\x01\x02\x0a\x0b\x0c", 6));
  EXPECT_EQ(file.size(), a + 12u);
}

TEST(TiffWriter, ResolutionFromCalibration) {
  EXPECT_EQ(resolution_rational(0.5), (TiffRational{2000000, 1000000}));
  EXPECT_EQ(resolution_rational(0.0001), (TiffRational{10000000, 1000}));
  // Zero, negative and NaN sizes have no usable inverse and give the largest 32-bit numerator over
  // 1000. A huge size gives a numerator of 0.
  EXPECT_EQ(resolution_rational(0.0), (TiffRational{4294967295u, 1000}));
  EXPECT_EQ(resolution_rational(-3.0), (TiffRational{4294967295u, 1000}));
  EXPECT_EQ(resolution_rational(std::nan("")), (TiffRational{4294967295u, 1000}));
  EXPECT_EQ(resolution_rational(1e300), (TiffRational{0, 1000000}));
  // Pixels larger than a unit read back as their own size, not rounded to a millionth of a pixel per unit.
  for (const double size : {2.0, 65.5, 700.0, 30000.0, 123456.789, 3e6, 4.2e9}) {
    const TiffRational r = resolution_rational(size);
    EXPECT_NEAR(double(r.denominator) / double(r.numerator), size, size * 1e-9) << size;
  }

  TempDir dir;
  auto stack = make_stack(PixelType::U8, 1, 1, 1, 1, 1, [](std::uint64_t) {
    return make_plane(PixelType::U8, 1, 1, [](std::size_t) { return 0.0; });
  });
  // TIFF's resolution unit has codes for inch (2) and centimetre (3). Micrometres get code 1, no
  // absolute unit, and are named in the description instead.
  for (const auto& [unit, code] : {std::pair{"µm", 1}, std::pair{"cm", 3}, std::pair{"inch", 2}}) {
    auto doc = make_document(stack);
    doc.calibration = ij::core::Calibration{unit, 0.5, 0.25, 1};
    ASSERT_TRUE(write_tiff_hyperstack(dir / "cal.tif", doc));
    const std::string file = read_file(dir / "cal.tif");
    const ReadDirectory d = read_directory(file, 8);
    EXPECT_EQ(u16_at(std::get<2>(d.entries.at(296)), 0), code) << unit;
    const std::string& x = std::get<2>(d.entries.at(282));
    const std::string& y = std::get<2>(d.entries.at(283));
    EXPECT_EQ(u32_at(x, 0), 2000000u);
    EXPECT_EQ(u32_at(x, 4), 1000000u);
    EXPECT_EQ(u32_at(y, 0), 4000000u);
    // The 12 entries of a plain page plus the two resolutions and their unit.
    EXPECT_EQ(d.order.size(), 15u);
  }
  EXPECT_NE(description_of(read_file(dir / "cal.tif")).find("unit=inch\n"), std::string::npos);
}

TEST(TiffWriter, EntriesInsertedInTagOrder) {
  std::vector<TiffWriterEntry> entries;
  // Tags are inserted out of order on purpose; the helpers must place each entry by its tag.
  insert_short_entry(entries, 300, 1);
  insert_long_entry(entries, 100, 2);
  insert_rational_entry(entries, 200, 3, 4);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].tag, 100);
  EXPECT_EQ(entries[1].tag, 200);
  EXPECT_EQ(entries[1].value, (std::vector<std::uint8_t>{3, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(entries[2].tag, 300);
  // Odd out-of-line values are padded so the next value starts at an even offset.
  entries.push_back({400, TiffFieldType::Ascii, 5, {'a', 'b', 'c', 'd', 0}});
  entries.push_back({500, TiffFieldType::Ascii, 6, {'e', 'f', 'g', 'h', 'i', 0}});
  // Count, five entries and next offset take 66 bytes. The values add 8 for the rational, 5 + 1
  // pad for the first text and 6 for the second.
  EXPECT_EQ(tiff_ifd_size(entries), 2u + 60 + 4 + 8 + 6 + 6);
  // The directory is placed at file offset 10, so stored value offsets are 10 higher than
  // positions within the returned bytes. The next offset, 77, is stored as given.
  const auto bytes = serialize_tiff_ifd(entries, 10, 77);
  ASSERT_EQ(bytes.size(), tiff_ifd_size(entries));
  const std::string s(bytes.begin(), bytes.end());
  EXPECT_EQ(u32_at(s, 2 + 12 * 1 + 8), 10u + 66);       // rational at the start of the value area
  EXPECT_EQ(u32_at(s, 2 + 12 * 3 + 8), 10u + 66 + 8);   // "abcd\0" then one pad byte
  EXPECT_EQ(u32_at(s, 2 + 12 * 4 + 8), 10u + 66 + 14);  // even
  EXPECT_EQ(u32_at(s, 62), 77u);
}

TEST(TiffWriter, SingleDirectoryWhenTheFileWouldReachFourGiB) {
  // 12 entries of a plain page: 150 bytes; later pages 138.
  EXPECT_TRUE(tiff_writes_later_directories(2, 1000, 178, 138));
  // A single page has no later directories to write, whatever its size.
  EXPECT_FALSE(tiff_writes_later_directories(1, 1000, 178, 138));
  const std::uint64_t limit = 4'294'967'295;
  // (N − 1)·S1 + 8 + S0 + N·P must stay below the limit.
  const std::uint64_t p = (limit - 8 - 178 - 138) / 2;  // total = limit - 1 or limit
  EXPECT_EQ(tiff_writes_later_directories(2, p, 178, 138), 8 + 178 + 138 + 2 * p < limit);
  EXPECT_FALSE(tiff_writes_later_directories(2, p + 1, 178, 138));
  EXPECT_FALSE(tiff_writes_later_directories(1'000'000, 1ull << 40, 178, 138));
  // The products here exceed 64 bits, and a wrapped one can look tiny: the largest value times
  // itself wraps to 1. The result must still be false.
  EXPECT_FALSE(tiff_writes_later_directories(~0ull, ~0ull, 178, 138));
}

TEST(TiffWriter, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  TempDir dir;
  write_file(dir / "old.tif", "previous content");
  // The first plane loads and the second does not, so the export fails on a stack that is only
  // partly readable.
  auto good = make_plane(PixelType::U16, 8, 8, [](std::size_t i) { return double(i); });
  std::vector<ij::core::PlaneSlot> slots = {
      ij::core::PlaneSlot::memory(good),
      ij::core::PlaneSlot::lazy(std::make_shared<FailingProvider>("no space left on the source"))};
  auto stack = ij::core::Hyperstack::create(std::move(slots), {8, 8, 2, 1, 1}, PixelType::U16).value();
  auto doc = ij::core::ImageDocument::create(stack, std::nullopt, {{}, {}}).value();
  auto r = write_tiff_hyperstack(dir / "old.tif", doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Stack);
  // The provider's own message must reach the caller unchanged, under the Stack kind, which
  // separates source errors from file errors.
  EXPECT_EQ(r.error().text(), "failed to load test plane: no space left on the source");
  EXPECT_EQ(read_file(dir / "old.tif"), "previous content");
  EXPECT_TRUE(dir.temporary_names().empty());

  auto whole = make_document(make_stack(PixelType::U8, 4, 4, 1, 2, 1, [](std::uint64_t) {
    return make_plane(PixelType::U8, 4, 4, [](std::size_t i) { return double(i); });
  }));
  // Makes writing, flushing and renaming fail in turn. Up to the rename the old file must stay in
  // place, and the temporary must be removed at whichever step fails.
  for (ExportStep step : {ExportStep::Write, ExportStep::FileFlush, ExportStep::Rename}) {
    ScopedExportFault fault(step, ENOSPC);
    auto failed = write_tiff_hyperstack(dir / "old.tif", whole);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error(), ENOSPC);
    EXPECT_EQ(read_file(dir / "old.tif"), "previous content");
    EXPECT_TRUE(dir.temporary_names().empty());
  }

  // A side of 2^32 pixels is refused before any plane is read.
  std::vector<ij::core::PlaneSlot> wide_slot = {
      ij::core::PlaneSlot::lazy(std::make_shared<FailingProvider>("never read"))};
  auto wide =
      ij::core::Hyperstack::create(std::move(wide_slot), {1ull << 32, 1, 1, 1, 1}, PixelType::U8).value();
  auto wide_doc = ij::core::ImageDocument::create(wide, std::nullopt, {{}}).value();
  auto too_wide = write_tiff_hyperstack(dir / "old.tif", wide_doc);
  ASSERT_FALSE(too_wide);
  // This kind shows that the size check came first: loading the plane would have failed with the
  // provider's error instead.
  EXPECT_EQ(too_wide.error().kind(), IoError::Kind::DimensionMismatch);
  EXPECT_TRUE(dir.temporary_names().empty());
  // A path ending in ".." names a folder and not a file, so it is refused as a destination.
  EXPECT_EQ(write_tiff_hyperstack(dir.path() / "..", whole).error().text(), "Choose an image destination");
}

}  // namespace
}  // namespace ij::io
