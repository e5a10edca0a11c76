/*
 * Exercises the parsers that turn TIFF metadata into stack sizes, calibration, display ranges and
 * colour tables. ImageJ descriptions go in as literal text, binary ImageJ tags are assembled by
 * MetadataBytes, and OME-XML is wrapped around the interesting attributes by ome(). The tests
 * share no state, since each one builds its own input and looks at the returned value. Two kinds
 * of failure are kept apart throughout: a bad optional value falls back to a default, while a
 * broken structure makes the parser return nothing at all.
 */
#include "ij-io/tiff/ome.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

namespace ij::io {
namespace {

TEST(HyperstackDescription, DimsFromKeyLines) {
  struct Case {
    const char* text;
    std::optional<HyperstackDims> dims;
  };
  // Expected sizes are in the order channels, slices, frames. A single usable key is enough to
  // give dims, and the others then become 1; with no usable key dims stays empty. Zero is kept as
  // zero rather than replaced by 1. The value 18446744073709551615 is 2^64 - 1 and still fits,
  // while one more overflows and counts as unusable. Keys must match exactly, so a capital, a
  // leading space or a space before the equals sign makes the line irrelevant.
  const Case cases[] = {
      {"ImageJ=1.54f\nchannels=3\nslices=4\n", HyperstackDims{3, 4, 1}},
      {"ImageJ=\nframes=+5", HyperstackDims{1, 1, 5}},
      {"ImageJ=\nchannels=abc\nchannels=2", std::nullopt},  // only the first line of a key counts
      {"ImageJ=\nchannels=0\n", HyperstackDims{0, 1, 1}},
      {"ImageJ=\r\nslices= \t7 \r\nframes=x\r\n", HyperstackDims{1, 7, 1}},
      {"ImageJ=\nslices=\xE2\x80\x83"
       "9\xC2\xA0\n",
       HyperstackDims{1, 9, 1}},  // Unicode spaces trimmed
      {"ImageJ=\nChannels=3\n slices=2\nchannels =4", std::nullopt},
      {"ImageJ=\nchannels=18446744073709551616", std::nullopt},
      {"ImageJ=\nchannels=18446744073709551615", HyperstackDims{18446744073709551615ull, 1, 1}},
      {"ImageJ=\nchannels=-1\nslices=++2\nframes=2e1", std::nullopt},
      {"ImageJ=\nimages=24\nhyperstack=true\nloop=false", std::nullopt},
  };
  for (const Case& c : cases) {
    const ImageJMetadata m = parse_imagej_description(c.text, std::nullopt, std::nullopt);
    EXPECT_EQ(m.dims, c.dims) << c.text;
  }
}

// The value is trimmed and then compared case-sensitively, so " composite " matches but
// "Composite" does not. The key has to be the whole text before the equals sign, which is why
// "nomode" leaves the mode Unspecified.
TEST(HyperstackDescription, ModeValues) {
  const std::pair<const char*, DisplayMode> cases[] = {
      {"mode=composite", DisplayMode::Composite},     {"mode=color", DisplayMode::NotComposite},
      {"mode=grayscale", DisplayMode::NotComposite},  {"mode=gray", DisplayMode::NotComposite},
      {"mode=Composite", DisplayMode::Unspecified},   {"mode=", DisplayMode::Unspecified},
      {"nomode=composite", DisplayMode::Unspecified}, {"mode= composite ", DisplayMode::Composite},
  };
  for (auto [line, mode] : cases)
    EXPECT_EQ(parse_imagej_description(std::string("ImageJ=\n") + line, {}, {}).mode, mode) << line;
}

TEST(HyperstackDescription, CalibrationAndRange) {
  // The two numeric arguments are the X and Y resolution in pixels per unit, so the pixel size is
  // the reciprocal: 2.0 gives 0.5. With Y missing, the height copies the width. "micron" is
  // normalised to the µm spelling.
  auto m = parse_imagej_description("ImageJ=\nunit=micron\nspacing=2.5\n", 2.0, std::nullopt);
  ASSERT_TRUE(m.calibration);
  EXPECT_EQ(*m.calibration, (ij::core::Calibration{"\xC2\xB5m", 0.5, 0.5, 2.5}));
  // Here X and Y differ: 1/4.0 = 0.25 and 1/0.5 = 2.0. The unreadable spacing costs only itself
  // and becomes 1.0.
  m = parse_imagej_description("ImageJ=\nunit=nm\nspacing=abc\n", 4.0, 0.5);
  EXPECT_EQ(*m.calibration, (ij::core::Calibration{"nm", 0.25, 2.0, 1.0}));
  EXPECT_FALSE(parse_imagej_description("ImageJ=\nunit=pixel\n", 2.0, {}).calibration);
  EXPECT_FALSE(parse_imagej_description("ImageJ=\nunit=pixels\n", 2.0, {}).calibration);
  // An empty unit is no unit at all, like "pixel", whatever the resolution says.
  EXPECT_FALSE(parse_imagej_description("ImageJ=\nunit=\n", 1.0, 1.0).calibration);
  // The blank unit trims to nothing, and neither a spacing nor valid resolutions can make a
  // calibration without a unit.
  EXPECT_FALSE(parse_imagej_description("ImageJ=\nunit= \nspacing=3\n", 2.0, 2.0).calibration);
  EXPECT_FALSE(parse_imagej_description("ImageJ=\nunit=micron\n", std::nullopt, {}).calibration);
  // A zero resolution has no reciprocal, so it is treated like the missing one above.
  EXPECT_FALSE(parse_imagej_description("ImageJ=\nunit=micron\n", 0.0, {}).calibration);
  EXPECT_FALSE(parse_imagej_description("ImageJ=\n", 2.0, {}).calibration);
  // The written form of units: "unit=micron" and the \u00B5m escape both read back as µm.
  EXPECT_EQ(parse_imagej_description("ImageJ=\nunit=\\u00B5m\n", 1.0, {}).calibration->unit, "\xC2\xB5m");

  m = parse_imagej_description("ImageJ=\nmin=12.5\nmax=300\n", {}, {});
  EXPECT_EQ(m.ranges, (std::vector<DisplayRange>{{12.5, 300}}));
  // A range needs both ends: one unreadable or absent bound drops the pair instead of leaving it
  // half filled.
  EXPECT_TRUE(parse_imagej_description("ImageJ=\nmin=1\nmax=x\n", {}, {}).ranges.empty());
  EXPECT_TRUE(parse_imagej_description("ImageJ=\nmin=1\n", {}, {}).ranges.empty());
  EXPECT_EQ(imagej_key_unsigned("ImageJ=\nimages=24\n", "images"), 24u);
}

TEST(HyperstackDescription, NumbersNeedADigit) {
  // A lone point, with or without a sign, is no number: the range and the spacing are left out.
  for (const char* bad : {".", "-.", "+.", ".e5"}) {
    // The same bad text goes into min and spacing to show the two outcomes side by side: the range
    // disappears although max is valid, while the calibration survives with a spacing of 1.0.
    const std::string text = std::string("ImageJ=\nunit=nm\nmin=") + bad + "\nmax=5\nspacing=" + bad + "\n";
    const ImageJMetadata m = parse_imagej_description(text, 1.0, {});
    EXPECT_TRUE(m.ranges.empty()) << bad;
    ASSERT_TRUE(m.calibration) << bad;
    EXPECT_EQ(m.calibration->z_spacing, 1.0) << bad;
  }
  // A point next to a digit is a number.
  const ImageJMetadata m = parse_imagej_description("ImageJ=\nmin=.5\nmax=5.\n", {}, {});
  EXPECT_EQ(m.ranges, (std::vector<DisplayRange>{{0.5, 5.0}}));
}

TEST(HyperstackDescription, InfiniteOrNanResolutionCountsAsMissing) {
  // A zero denominator makes the rational infinite (n/0) or NaN (0/0): no usable XResolution.
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (double x : {inf, -inf, nan})
    EXPECT_FALSE(parse_imagej_description("ImageJ=\nunit=nm\n", x, 2.0).calibration) << x;
  // A non-finite YResolution takes the XResolution, as a missing one does.
  EXPECT_EQ(parse_imagej_description("ImageJ=\nunit=nm\n", 4.0, inf).calibration,
            (ij::core::Calibration{"nm", 0.25, 0.25, 1.0}));
  EXPECT_FALSE(resolution_unit_calibration(3, inf, 20000));
  // Unit 3 is the centimetre, so 20000 pixels per cm gives 10000 µm / 20000 = 0.5 µm. The NaN in Y
  // is replaced by the X value.
  EXPECT_EQ(resolution_unit_calibration(3, 20000, nan), (ij::core::Calibration{"\xC2\xB5m", 0.5, 0.5, 1.0}));
  // "inf" and "nan" are no numbers in the description.
  for (const char* word : {"inf", "nan", "-inf", "infinity", "NaN"}) {
    const ImageJMetadata m = parse_imagej_description(
        std::string("ImageJ=\nunit=nm\nspacing=") + word + "\nmin=" + word + "\nmax=5\n", 1.0, {});
    EXPECT_TRUE(m.ranges.empty()) << word;
    EXPECT_EQ(m.calibration->z_spacing, 1.0) << word;
  }
}

TEST(ResolutionUnit, CentimetreOnly) {
  EXPECT_EQ(resolution_unit_calibration(3, 20000, std::nullopt),
            (ij::core::Calibration{"\xC2\xB5m", 0.5, 0.5, 1.0}));
  // Unit 2 is the inch in TIFF; it yields no calibration, and neither does an absent unit.
  EXPECT_FALSE(resolution_unit_calibration(2, 20000, 20000));
  EXPECT_FALSE(resolution_unit_calibration(std::nullopt, 20000, 20000));
  EXPECT_FALSE(resolution_unit_calibration(3, 0, 20000));
}

// Metadata tag bytes in one byte order: header entries, then blocks.
struct MetadataBytes {
  // Byte order for the integers and doubles written below; colour table bytes are single and do
  // not depend on it.
  bool little = true;
  std::vector<std::uint8_t> bytes;
  // Holds the header length first, then one length per block. The parser pairs these with the
  // header entries by position, so call header() first, on an empty builder, and add the blocks in
  // the order the entries announce them.
  std::vector<std::uint64_t> counts;

  // Little endian emits the lowest byte first, big endian the highest: 0x72616E67 becomes 67 6E 61
  // 72 or 72 61 6E 67. The cast keeps just the low eight bits of each shifted value.
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      bytes.push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 8 * (3 - i))));
  }
  void f64(double d) {
    const auto v = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i)
      bytes.push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 8 * (7 - i))));
  }
  // Writes the magic number plus eight bytes per entry, so one entry makes a 12-byte header and
  // two make 20. Each entry pairs a type with its number of blocks, not its number of values.
  void header(std::vector<std::pair<std::uint32_t, std::uint32_t>> entries) {
    u32(0x494A494A);
    for (auto [type, n] : entries) u32(type), u32(n);
    counts.push_back(bytes.size());
  }
  void ranges(std::vector<std::pair<double, double>> r) {
    for (auto [lo, hi] : r) f64(lo), f64(hi);
    // All pairs share one block, at two 8-byte doubles per pair. That is why a header entry of one
    // block can carry two ranges.
    counts.push_back(16 * r.size());
  }
  // 768 bytes are 256 reds, then 256 greens, then 256 blues. Since i % 256 restarts in each run,
  // entry k is k + shift in all three colours, wrapping at 256; a shift of 7 makes entry 0 equal
  // to 7, 7, 7.
  void lut(std::uint8_t shift, std::size_t size = 768) {
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(i % 256 + shift));
    counts.push_back(size);
  }
};

constexpr std::uint32_t rang = 0x72616E67, luts = 0x6C757473;

TEST(ImageJMetadataTags, RangesAndLutsInBothByteOrders) {
  for (bool little : {true, false}) {
    MetadataBytes m{little, {}, {}};
    m.header({{rang, 1}, {luts, 2}});
    m.ranges({{0, 255}, {10, 20.5}});
    m.lut(0);
    m.lut(7);
    auto r = parse_imagej_metadata(m.counts, m.bytes, little);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ranges, (std::vector<DisplayRange>{{0, 255}, {10, 20.5}}));
    ASSERT_EQ(r->luts.size(), 2u);
    // An unshifted ramp is recognised as the standard grey table and named so; the shifted one
    // matches no known table.
    EXPECT_EQ(r->luts[0].name, "Grays");
    EXPECT_EQ(r->luts[1].name, "Custom");
    EXPECT_EQ(r->luts[1].entries[0], (ij::core::Rgb8{7, 7, 7}));
  }
}

// The last check passes a block length of 2^64 - 5. Added to the 12-byte header it would wrap to
// 7, which lies inside the 28 bytes, so a plain comparison of the end with the size would accept
// it.
TEST(ImageJMetadataTags, MalformedTagsAreIgnoredWholly) {
  // Header claims 3 entries but the bytes hold only 2.
  MetadataBytes m;
  m.header({{rang, 1}, {luts, 1}});
  m.counts[0] += 8;
  m.ranges({{1, 2}});
  m.lut(0);
  // The first 20 bytes are exactly the two real entries, while the raised count asks for 28.
  EXPECT_FALSE(parse_imagej_metadata(m.counts, std::span(m.bytes).first(20), true));
  // Wrong magic, short header count, missing byte counts, a block past the end of the bytes.
  MetadataBytes ok;
  ok.header({{rang, 1}});
  ok.ranges({{1, 2}});
  // The intact tag must parse, with lengths 12 and 16; otherwise the rejections below would prove
  // nothing, as each alters one thing about it.
  EXPECT_TRUE(parse_imagej_metadata(ok.counts, ok.bytes, true));
  // Read in the other byte order the magic becomes 0x4A494A49, which does not match.
  EXPECT_FALSE(parse_imagej_metadata(ok.counts, ok.bytes, false));
  EXPECT_FALSE(parse_imagej_metadata(std::vector<std::uint64_t>{8, 16}, ok.bytes, true));
  EXPECT_FALSE(parse_imagej_metadata(std::vector<std::uint64_t>{12}, ok.bytes, true));
  EXPECT_FALSE(parse_imagej_metadata(ok.counts, std::span(ok.bytes).first(ok.bytes.size() - 1), true));
  EXPECT_FALSE(parse_imagej_metadata({}, ok.bytes, true));
  // Huge byte counts must not wrap the data offset around.
  EXPECT_FALSE(parse_imagej_metadata(std::vector<std::uint64_t>{12, ~0ull - 4}, ok.bytes, true));
}

TEST(ImageJMetadataTags, OddLutBlocksAndUnknownTypesAreSkipped) {
  MetadataBytes m;
  // Blocks are consumed in entry order: two of the unknown type, two tables, one range. Skipped
  // blocks must still advance the offset by their length, or the later ones would be read from the
  // wrong place.
  m.header({{0x696E666F /* "info" */, 2}, {luts, 2}, {rang, 1}});
  m.bytes.insert(m.bytes.end(), 5, 'x'), m.counts.push_back(5);
  m.bytes.insert(m.bytes.end(), 3, 'y'), m.counts.push_back(3);
  m.lut(0, 800);  // skipped: not 768 bytes
  m.lut(1);
  m.ranges({{5, 6}});
  auto r = parse_imagej_metadata(m.counts, m.bytes, true);
  ASSERT_TRUE(r);
  // A skipped table leaves no placeholder, so index 0 is the second table block, the one with
  // shift 1.
  ASSERT_EQ(r->luts.size(), 1u);
  EXPECT_EQ(r->luts[0].entries[0], (ij::core::Rgb8{1, 1, 1}));
  EXPECT_EQ(r->ranges, (std::vector<DisplayRange>{{5, 6}}));
}

// Wraps Pixels attributes and child elements in a minimal 4 x 4 document. Both strings are
// inserted unescaped, which lets tests pass deliberately bad values. Sizes left out count as 1.
std::string ome(const std::string& pixels_attributes, const std::string& children = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><OME "
         "xmlns=\"http://www.openmicroscopy.org/Schemas/OME/2016-06\">"
         "<Image ID=\"Image:0\"><Pixels ID=\"Pixels:0\" Type=\"uint16\" SizeX=\"4\" SizeY=\"4\" " +
         pixels_attributes + ">" + children + "</Pixels></Image></OME>";
}

TEST(OmeXml, RgbChannelAndIdentityMap) {
  auto l =
      parse_ome_xml(ome("SizeC=\"3\" SizeZ=\"2\"", "<Channel ID=\"Channel:0\" SamplesPerPixel=\"3\"/>"), {});
  ASSERT_TRUE(l);
  // Three samples per pixel belong to one Channel, so SizeC 3 is a single channel and the two
  // slices need two planes, not six.
  EXPECT_EQ(l->channels, 1u);
  EXPECT_EQ(l->slices, 2u);
  EXPECT_EQ(l->planes, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_FALSE(l->calibration);
}

TEST(OmeXml, DimensionOrders) {
  // C = 2, Z = 3, T = 2: the directory of canonical plane (c, z, t) = OME position in each order.
  struct Case {
    const char* order;
    std::uint64_t c, z, t, position;
  };
  const Case cases[] = {
      {"XYCZT", 1, 2, 1, 1 + 2 * (2 + 3 * 1)}, {"XYCTZ", 1, 2, 1, 1 + 2 * (1 + 2 * 2)},
      {"XYZCT", 1, 2, 1, 2 + 3 * (1 + 2 * 1)}, {"XYZTC", 1, 2, 1, 2 + 3 * (1 + 2 * 1)},
      {"XYTCZ", 1, 2, 1, 1 + 2 * (1 + 2 * 2)}, {"XYTZC", 1, 0, 1, 1 + 2 * (0 + 3 * 1)},
  };
  for (const Case& c : cases) {
    auto l = parse_ome_xml(
        ome(std::string("SizeC=\"2\" SizeZ=\"3\" SizeT=\"2\" DimensionOrder=\"") + c.order + "\""), {});
    ASSERT_TRUE(l) << c.order;
    // The planes table is indexed with channel fastest, then slice, then frame, whatever the file
    // order; the value stored there is the directory. In DimensionOrder the letters after XY run
    // from fastest to slowest.
    EXPECT_EQ(l->planes[c.c + 2 * (c.z + 3 * c.t)], c.position) << c.order;
  }
  // The worked example: XYZCT, C = 2, Z = 3: (c = 1, z = 0) is directory 3.
  auto l = parse_ome_xml(ome("SizeC=\"2\" SizeZ=\"3\" DimensionOrder=\"XYZCT\""), {});
  ASSERT_TRUE(l);
  // Slices run fastest in the file: index 1 is (c = 1, z = 0) at directory 0 + 3 * 1 = 3, and
  // index 2 is (c = 0, z = 1) at directory 1.
  EXPECT_EQ(l->planes, (std::vector<std::uint64_t>{0, 3, 1, 4, 2, 5}));
  EXPECT_FALSE(parse_ome_xml(ome("DimensionOrder=\"XYCZ\""), {}));
  EXPECT_FALSE(parse_ome_xml(ome("DimensionOrder=\"xyczt\""), {}));
}

TEST(OmeXml, TiffDataRuns) {
  auto l = parse_ome_xml(ome("SizeZ=\"4\"", "<TiffData IFD=\"5\" PlaneCount=\"2\" FirstZ=\"1\"/>"), {});
  ASSERT_TRUE(l);
  // The run puts slices 1 and 2 at directories 5 and 6; slices 0 and 3, which it does not mention,
  // keep their default positions.
  EXPECT_EQ(l->planes, (std::vector<std::uint64_t>{0, 5, 6, 3}));
  // A lone TiffData without IFD covers every plane.
  l = parse_ome_xml(ome("SizeZ=\"3\"", "<TiffData/>"), {});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->planes, (std::vector<std::uint64_t>{0, 1, 2}));
  // Runs past the end, positions outside the sizes, invalid numbers, zero counts: no layout.
  for (const char* td : {"<TiffData IFD=\"0\" PlaneCount=\"4\" FirstZ=\"1\"/>", "<TiffData FirstZ=\"4\"/>",
                         "<TiffData IFD=\" 1\"/>", "<TiffData PlaneCount=\"0\"/>",
                         "<TiffData IFD=\"999999\" PlaneCount=\"2\"/>",
                         "<TiffData PlaneCount=\"3\"/><TiffData PlaneCount=\"2\"/>"})
    EXPECT_FALSE(parse_ome_xml(ome("SizeZ=\"4\"", td), {})) << td;
  // UUID file names must name this file.
  const std::string uuid =
      "<TiffData IFD=\"0\" PlaneCount=\"4\"><UUID FileName=\"a.ome.tif\">urn:uuid:1</UUID></TiffData>";
  EXPECT_TRUE(parse_ome_xml(ome("SizeZ=\"4\"", uuid), "a.ome.tif"));
  // Without a known file name there is nothing to compare, so the UUID name is accepted.
  EXPECT_TRUE(parse_ome_xml(ome("SizeZ=\"4\"", uuid), std::nullopt));
  EXPECT_FALSE(parse_ome_xml(ome("SizeZ=\"4\"", uuid), "b.ome.tif"));
}

TEST(OmeXml, PhysicalSizesAndUnits) {
  auto l =
      parse_ome_xml(ome("PhysicalSizeX=\"0.5\" PhysicalSizeXUnit=\"nm\" PhysicalSizeY=\"0.001\" "
                        "PhysicalSizeYUnit=\"\xC2\xB5m\" PhysicalSizeZ=\"2\" PhysicalSizeZUnit=\"furlong\""),
                    {});
  ASSERT_TRUE(l && l->calibration);
  // Everything is converted to the unit of X: 0.001 µm is 1.0 nm. The unknown Z unit only resets
  // the spacing to 1.0.
  EXPECT_EQ(*l->calibration, (ij::core::Calibration{"nm", 0.5, 1.0, 1.0}));
  l = parse_ome_xml(ome("PhysicalSizeX=\"0.25\" PhysicalSizeZ=\"0.002\" PhysicalSizeZUnit=\"mm\""), {});
  // X without a unit is in µm, Y copies X, and 0.002 mm becomes 2.0 µm.
  EXPECT_EQ(*l->calibration, (ij::core::Calibration{"\xC2\xB5m", 0.25, 0.25, 2.0}));
  // X decides whether there is a calibration, so an unknown unit, a zero or an unreadable number
  // there drops all of it.
  EXPECT_FALSE(parse_ome_xml(ome("PhysicalSizeX=\"0.5\" PhysicalSizeXUnit=\"furlong\""), {})->calibration);
  EXPECT_FALSE(parse_ome_xml(ome("PhysicalSizeX=\"0\""), {})->calibration);
  EXPECT_FALSE(parse_ome_xml(ome("PhysicalSizeX=\"abc\""), {})->calibration);
  // Powers of ten relative to the metre. The micro sign and the Greek mu are different code points
  // that look alike, as are the two ångström characters, so both spellings are listed.
  const std::pair<const char*, int> units[] = {
      {"m", 0},          {"cm", -2},     {"mm", -3}, {"um", -6},        {"\xC2\xB5m", -6},
      {"\xCE\xBCm", -6}, {"micron", -6}, {"nm", -9}, {"\xC3\x85", -10}, {"\xE2\x84\xAB", -10},
      {"pm", -12}};
  for (auto [u, e] : units) EXPECT_EQ(ome_length_exponent(u), e) << u;
  EXPECT_FALSE(ome_length_exponent("inch"));
  EXPECT_FALSE(ome_length_exponent("UM"));
}

TEST(OmeXml, ChannelColours) {
  // Colours are signed 32-bit numbers holding red, green, blue and alpha from the top byte down.
  // 16711935 is 0x00FF00FF, hence green, and -16776961 is 0xFF0000FF, hence red. The value -1, all
  // bits set, counts as no colour, just like unreadable text.
  auto l = parse_ome_xml(ome("SizeC=\"4\"",
                             "<Channel Color=\"-1\"/><Channel Color=\"16711935\"/>"
                             "<Channel Color=\"-16776961\"/><Channel Color=\"x\"/>"),
                         {});
  ASSERT_TRUE(l);
  ASSERT_EQ(l->colours.size(), 4u);
  EXPECT_FALSE(l->colours[0].present);
  EXPECT_EQ(l->colours[1], (OmeLayout::Colour{true, 0, 255, 0}));
  EXPECT_EQ(l->colours[2], (OmeLayout::Colour{true, 255, 0, 0}));
  EXPECT_FALSE(l->colours[3].present);
  // More Channel elements than channels: no layout.
  EXPECT_FALSE(parse_ome_xml(ome("SizeC=\"1\"", "<Channel/><Channel/>"), {}));
  EXPECT_EQ(channel_color_lut(255, 0, 0).name, "Red");
  EXPECT_EQ(channel_color_lut(0, 255, 0).name, "Green");
  const ij::core::Lut custom = channel_color_lut(100, 50, 0);
  EXPECT_EQ(custom.name, "Custom");
  EXPECT_EQ(custom.entries[255], (ij::core::Rgb8{100, 50, 0}));
  // The table ramps from black to the colour: 100 * 128 / 255 is about 50.2 and 50 * 128 / 255
  // about 25.1, stored as 50 and 25.
  EXPECT_EQ(custom.entries[128], (ij::core::Rgb8{50, 25, 0}));
}

TEST(OmeXml, HostileAndMalformedInput) {
  EXPECT_FALSE(parse_ome_xml("<OME><Pixels SizeC=\"2\"", {}));
  EXPECT_FALSE(parse_ome_xml("<OME/>", {}));
  // 300 is a well-formed number, so this rejection comes from an upper bound on the sizes, not
  // from number parsing.
  EXPECT_FALSE(parse_ome_xml(ome("SizeC=\"300\""), {}));
  EXPECT_FALSE(parse_ome_xml(ome("SizeC=\"1000\" SizeZ=\"1001\""), {}));
  EXPECT_FALSE(parse_ome_xml(ome("SizeC=\"0\""), {}));
  EXPECT_FALSE(parse_ome_xml(ome("SizeZ=\"+\""), {}));
  // A document type with an entity is never expanded into an attribute.
  const std::string dtd =
      "<?xml version=\"1.0\"?><!DOCTYPE OME [<!ENTITY n \"7\">]><OME><Pixels SizeZ=\"&n;\"/></OME>";
  auto l = parse_ome_xml(dtd, {});
  // Refusing the document and leaving the entity unresolved are both acceptable; only a slice
  // count of 7 would show that it was expanded.
  EXPECT_TRUE(!l || l->slices != 7);
  // Namespaced element names are matched by their local names.
  l = parse_ome_xml("<ome:OME xmlns:ome=\"x\"><ome:Image><ome:Pixels SizeT=\"3\"/></ome:Image></ome:OME>",
                    {});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->frames, 3u);
}

}  // namespace
}  // namespace ij::io
