/*
 * Checks how MetaImage headers and their payloads, stored in the same file or beside it, become
 * volumes, and which inputs are refused with which message. Most tests write a small header and a
 * byte ramp into a temporary folder, open it with read_metaimage and compare single pixels whose
 * value follows from their position. One test parses a header from memory alone, one measures the
 * memory a plane load takes, and the last goes through open_input_path. Header fields under test
 * have to be written before ElementDataFile, since that field ends the header.
 */
#include "ij-io/metaimage/reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-io/tests/cost_bound.hpp"
#include "ij-io/tests/deflate.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;

void write_metaimage_file(const fs::path& path, std::string_view header,
                          const std::vector<std::uint8_t>& payload = {}) {
  // Binary mode keeps line ends as given, so a test can mix \r\n with \n. The stream closes on
  // return, which flushes the bytes before the reader opens the file. An empty header gives a bare
  // payload file, and an empty payload a header alone.
  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
}

// The value of a byte is its index mod 256, so a pixel tells where it was read from. In the 2×2×3
// volume used below, sample (x, y, z) holds z * 4 + y * 2 + x.
std::vector<std::uint8_t> ramp(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i);
  return out;
}

std::vector<std::uint8_t> zlib(const std::vector<std::uint8_t>& in) {
  return testing::deflate_stream(std::span(in), testing::Wrapping::Zlib);
}

using ij::core::testing::pixel;

// Describes 2 * 2 * 3 = 12 one-byte samples, the reason most payloads here are ramp(12). It leaves
// out ElementDataFile so that tests can add more fields before they close the header.
const std::string base = "ObjectType = Image\nNDims = 3\nDimSize = 2 2 3\nElementType = MET_UCHAR\n";

// Only a view: the text must outlive the span, which a temporary string does until the end of the
// full expression that calls the parser.
std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A header read into its description without touching a file: every field the reader opens from.
TEST(MetaImage, HeaderDescribesTheVolume) {
  // The lower-case first key and value show that neither has to match in case there. The quotes
  // around the file name are dropped and the space inside is kept.
  const std::string text =
      "objecttype = image\nNDims = 4\nDimSize = 5 4 3 2\nElementNumberOfChannels = 2\n"
      "ElementType = MET_SHORT\nElementByteOrderMSB = True\nCompressedData = False\nHeaderSize = 16\n"
      "ElementSpacing = 0.5 0.25 2 1\nElementDataFile = \"scan data.raw\"\nIgnored = after the end\n";
  const auto h = parse_metaimage_header(text_bytes(text));
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ(h->ndims, 4u);
  EXPECT_EQ(h->width, 5u);
  EXPECT_EQ(h->height, 4u);
  // The third and fourth DimSize values are slices and frames. The fourth spacing value has no
  // place in the three-element spacing checked below.
  EXPECT_EQ(h->slices, 3u);
  EXPECT_EQ(h->frames, 2u);
  EXPECT_EQ(h->samples_per_pixel, 2u);
  EXPECT_EQ(h->channels(), 2u);
  EXPECT_EQ(h->element_type, VolumeSampleType::I16);
  EXPECT_FALSE(h->rgb);
  EXPECT_TRUE(h->big_endian) << "the element byte order stands for the data's";
  EXPECT_FALSE(h->compressed);
  EXPECT_EQ(h->header_size, 16);
  EXPECT_FALSE(h->local);
  EXPECT_EQ(h->data_file, "scan data.raw");
  EXPECT_EQ(h->spacing, (std::array{0.5, 0.25, 2.0}));
  // One plane is 5 × 4 pixels of 2 samples of 2 bytes, 80 bytes in all; 3 slices in 2 frames make
  // 480. Samples per pixel count towards a plane's bytes.
  EXPECT_EQ(h->plane_bytes, 5u * 4 * 2 * 2);
  EXPECT_EQ(h->payload_bytes, 5u * 4 * 2 * 2 * 3 * 2);
  // The length ends just behind the ElementDataFile line, which is where a LOCAL payload starts.
  // Were later lines parsed as fields, payload bytes could be taken for header text.
  EXPECT_EQ(h->length, text.find("Ignored"));

  // Three 8-bit samples are one RGB channel unless the header says otherwise; 2-D spacing has z = 1.
  const std::string rgb =
      "NDims = 2\nDimSize = 2 2\nElementNumberOfChannels = 3\nElementType = MET_UCHAR\n"
      "ElementSize = 3 4\nElementDataFile = LOCAL\n";
  const auto colour = parse_metaimage_header(text_bytes(rgb));
  ASSERT_TRUE(colour.has_value()) << colour.error().text();
  EXPECT_TRUE(colour->rgb);
  EXPECT_EQ(colour->channels(), 1u);
  EXPECT_TRUE(colour->local);
  EXPECT_EQ(colour->spacing, (std::array{3.0, 4.0, 1.0}));
  // The colour switch turns the same three samples from one RGB channel into three gray ones.
  const auto gray = parse_metaimage_header(text_bytes("QuellvistaColor = false\n" + rgb));
  ASSERT_TRUE(gray.has_value());
  EXPECT_EQ(gray->channels(), 3u);
}

TEST(MetaImage, LocalDetachedAndSkippedHeaders) {
  core::testing::TempDir dir;
  write_metaimage_file(dir / "a.mha", base + "ElementSpacing = 0.5 0.5 2\r\nElementDataFile = LOCAL\n",
                       ramp(12));
  auto doc = read_metaimage(dir / "a.mha");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->stack->dims().slices, 3u);
  // Sample 2 * 4 + 1 * 2 + 1 = 11, the last byte of the ramp.
  EXPECT_EQ(pixel(**doc->stack->plane_at(2), 1, 1), 11.0);
  EXPECT_EQ(*doc->calibration, (ij::core::Calibration{"mm", 0.5, 0.5, 2}));

  write_metaimage_file(dir / "b.mhd", "# comment\n\n" + base + "ElementDataFile = b.raw\n");
  auto with_trailing = ramp(12);
  // The 16 extra bytes go in front of the samples, making the file 28 bytes long where DimSize
  // asks for 12. Without HeaderSize that is a length error.
  with_trailing.insert(with_trailing.begin(), 16, 0xEE);
  write_metaimage_file(dir / "b.raw", "", with_trailing);
  EXPECT_EQ(read_metaimage(dir / "b.mhd").error().text(),
            "MetaImage: MetaImage payload length does not match DimSize");
  // HeaderSize = -1 takes the payload from the end of the file: 28 - 12 = 16 bytes are skipped, so
  // the first pixel is 0 and not 0xEE.
  write_metaimage_file(dir / "c.mhd", base + "HeaderSize = -1\nElementDataFile = \"b.raw\"\n");
  auto skipped = read_metaimage(dir / "c.mhd");
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(pixel(**skipped->stack->plane_at(0), 0, 0), 0.0);
  EXPECT_EQ(skipped->stack->plane_at(1).value()->pixel_value(0, 0).value.index(), 0u);

  // Counting back from the end is allowed only for a separate, uncompressed file, so the same
  // field with LOCAL data is refused even though the 12 bytes would fit.
  write_metaimage_file(dir / "d.mha", base + "HeaderSize = -1\nElementDataFile = LOCAL\n", ramp(12));
  EXPECT_EQ(read_metaimage(dir / "d.mha").error().text(),
            "MetaImage: HeaderSize=-1 requires an uncompressed detached payload");
}

TEST(MetaImage, ChannelsColourAndByteOrder) {
  core::testing::TempDir dir;
  // Two pixels of three samples each, stored pixel by pixel: 6 bytes for 8-bit data and 12 for
  // 16-bit.
  const std::string two = "NDims = 2\nDimSize = 2 1\nElementNumberOfChannels = 3\n";
  write_metaimage_file(dir / "rgb.mha", two + "ElementType = MET_UCHAR\nElementDataFile = LOCAL\n", ramp(6));
  auto rgb = read_metaimage(dir / "rgb.mha");
  ASSERT_TRUE(rgb) << rgb.error().text();
  EXPECT_EQ(rgb->stack->pixel_type(), ij::core::PixelType::Rgb);
  write_metaimage_file(dir / "gray.mha",
                       two + "ElementType = MET_UCHAR\nQuellvistaColor = false\nElementDataFile = LOCAL\n",
                       ramp(6));
  auto gray = read_metaimage(dir / "gray.mha");
  ASSERT_TRUE(gray);
  EXPECT_EQ(gray->stack->dims().channels, 3u);
  // Sample 1 * 3 + 1 = 4, so each channel has been gathered from every third sample into a plane
  // of its own.
  EXPECT_EQ(pixel(**gray->stack->plane_at(1), 1, 0), 4.0);  // channel 1 of pixel 1
  write_metaimage_file(
      dir / "u16.mha",
      two + "ElementType = MET_USHORT\nBinaryDataByteOrderMSB = True\nElementDataFile = LOCAL\n", ramp(12));
  auto u16 = read_metaimage(dir / "u16.mha");
  ASSERT_TRUE(u16);
  // Three samples count as RGB only when they are 8-bit; 16-bit ones stay three channels without
  // any colour field.
  EXPECT_EQ(u16->stack->dims().channels, 3u);
  EXPECT_EQ(pixel(**u16->stack->plane_at(0), 0, 0), 1.0);     // bytes 00 01, big-endian
  // Pixel 1 of channel 0 is sample 3, at bytes 6 and 7: 0x0607 = 1543. Read in the wrong order it
  // would be 0x0706 = 1798.
  EXPECT_EQ(pixel(**u16->stack->plane_at(0), 1, 0), 1543.0);  // bytes 06 07
}

// A plane of samples stored as the plane holds them is read straight into the plane: loading it takes the
// plane's memory and no second buffer of its size, and byte order is still undone.
TEST(MetaImage, PlaneLoadTakesOnlyThePlanesMemory) {
  constexpr std::uint64_t w = 4096, h = 2048;  // 16 MiB of 16-bit samples, 32 MiB of float ones
  struct Case {
    std::string_view type;
    bool big_endian;
    std::uint64_t sample_bytes;
  };
  for (const Case c : {Case{"MET_USHORT", false, 2}, Case{"MET_USHORT", true, 2}, Case{"MET_FLOAT", true, 4},
                       Case{"MET_UCHAR", false, 1}}) {
    SCOPED_TRACE(std::string(c.type) + (c.big_endian ? " big-endian" : " little-endian"));
    core::testing::TempDir dir;
    const fs::path path = dir / "big.mha";
    {
      // Written piece by piece, so that the test's own buffers do not raise the peak measured below.
      std::ofstream out(path, std::ios::binary);
      out << "NDims = 2\nDimSize = " << w << " " << h << "\nElementType = " << c.type
          << "\nElementByteOrderMSB = " << (c.big_endian ? "True" : "False") << "\nElementDataFile = LOCAL\n";
      std::vector<std::uint8_t> row(w * c.sample_bytes);
      for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
          // Sample i is i mod 65,536 (mod 256 for bytes), as integer or float, in the stated byte order.
          const std::uint64_t i = y * w + x;
          // memcpy lays the value down in the host's byte order, little-endian on the usual hosts,
          // and the reversal below then gives the big-endian files. Single bytes are the same
          // either way.
          std::uint8_t b[4] = {};
          if (c.sample_bytes == 1) b[0] = static_cast<std::uint8_t>(i);
          if (c.sample_bytes == 2) {
            const auto v = static_cast<std::uint16_t>(i);
            std::memcpy(b, &v, 2);
          }
          if (c.sample_bytes == 4) {
            // The mask keeps the value below 65,536, which a float holds exactly, so the
            // comparison at the end can ask for equality.
            const float f = static_cast<float>(i & 0xFFFF);
            std::memcpy(b, &f, 4);
          }
          if (c.big_endian) std::reverse(b, b + c.sample_bytes);
          std::memcpy(row.data() + x * c.sample_bytes, b, c.sample_bytes);
        }
        out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
      }
    }
    auto doc = read_metaimage(path);
    ASSERT_TRUE(doc) << doc.error().text();
    // Opening leaves the plane as a Lazy slot; std::get throws if it was loaded already. Calling
    // the provider directly puts just the load inside the measurement.
    const auto& provider = *std::get<ij::core::PlaneSlot::Lazy>(doc->stack->slots()[0].value).provider;
    std::expected<ij::core::SharedPlane, std::string> plane;
    const auto cost = testing::measure_cost([&] { plane = provider.load(); });
    ASSERT_TRUE(plane) << plane.error();
    const std::uint64_t plane_mib = (w * h * c.sample_bytes) >> 20;
    // The bound is one and a half planes, times the build's factor. For 16-bit data that is 24 MiB
    // before the factor: room for the 16 MiB plane and some overhead, but not for a second buffer,
    // which would need 32.
    EXPECT_LT(cost.peak_growth_mib, (plane_mib + plane_mib / 2) * testing::peak_memory_factor);
    const double modulus = c.sample_bytes == 1 ? 256 : 65536;
    // The points cover the first and last sample and places between. Sample 300 must read as 300
    // in the wide types and as 300 mod 256 = 44 in bytes; sample 1 would show up as 256 if a
    // 16-bit swap were left out.
    for (const auto& [x, y] :
         {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {1, 0}, {300, 0}, {4095, 2047}, {17, 1000}})
      EXPECT_EQ(pixel(**plane, x, y), std::fmod(static_cast<double>(y * w + x), modulus)) << x << "," << y;
  }
}

TEST(MetaImage, CompressedPayloads) {
  core::testing::TempDir dir;
  const std::string header = base + "CompressedData = True\nElementDataFile = LOCAL\n";
  write_metaimage_file(dir / "z.mha", header, zlib(ramp(12)));
  auto doc = read_metaimage(dir / "z.mha");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(pixel(**doc->stack->plane_at(1), 0, 0), 4.0);

  // A single byte behind the end of the zlib stream is refused: the stream has to end where the
  // file does, even if it inflates to the right 12 bytes.
  auto extra = zlib(ramp(12));
  extra.push_back(0);
  write_metaimage_file(dir / "extra.mha", header, extra);
  EXPECT_EQ(read_metaimage(dir / "extra.mha").error().text(),
            "MetaImage: Compressed MetaImage payload length does not match DimSize");
  // 13 bytes inflate to one more than DimSize allows, and that has its own message, apart from the
  // one for leftover input.
  write_metaimage_file(dir / "big.mha", header, zlib(ramp(13)));
  EXPECT_EQ(read_metaimage(dir / "big.mha").error().text(),
            "MetaImage: Compressed MetaImage exceeds DimSize");
  auto cut = zlib(ramp(12));
  // A zlib stream ends in a 4-byte checksum, so the cut falls inside it. The 12 samples may all
  // come out, yet the load must fail because the end of the stream is never reached.
  cut.resize(cut.size() - 3);
  write_metaimage_file(dir / "cut.mha", header, cut);
  EXPECT_EQ(read_metaimage(dir / "cut.mha").error().text(),
            "MetaImage: Truncated compressed MetaImage payload");
  // The ramp starts with 00 01, which is no zlib header. Only the start of the message is
  // compared, since the rest is the detail of the failure.
  write_metaimage_file(dir / "bad.mha", header, ramp(12));
  EXPECT_TRUE(read_metaimage(dir / "bad.mha")
                  .error()
                  .text()
                  .starts_with("MetaImage: Invalid compressed MetaImage: "));
}

TEST(MetaImage, Refusals) {
  struct Case {
    std::string header;
    std::string error;
  };
  const std::string dims = "NDims = 3\nDimSize = 2 2 3\n";
  const std::string local = "ElementDataFile = LOCAL\n";
  // Keys match without regard to case, so ndims repeats NDims, but type names do not, so met_uchar
  // is refused. The three matrices have two equal rows, eight values instead of nine, and a time
  // row that mixes in z. 8192 × 8193 × 4 bytes is 32 KiB over 256 MiB, and 4294967296 squared is
  // 2^64, one more than 64 bits can hold. The shape and UTF-8 errors carry no "MetaImage: "
  // prefix.
  const Case cases[] = {
      {"ObjectType = Mesh\n" + dims + local, "MetaImage: MetaImage ObjectType must be Image"},
      {"NDims = x\n" + local, "MetaImage: Invalid NDims"},
      {"NDims = 5\n" + local, "MetaImage: MetaImage supports XY, XYZ or XYZT dimensions"},
      {"NDims = 3\n" + local, "MetaImage: Missing dimsize"},
      {"NDims = 3\nDimSize = 2 2\nElementType = MET_UCHAR\n" + local,
       "MetaImage: NDims and DimSize disagree"},
      {dims + "ElementType = MET_DOUBLE\n" + local,
       "MetaImage: MetaImage type MET_DOUBLE is not supported losslessly (use UCHAR, CHAR, USHORT, SHORT or "
       "FLOAT)"},
      {dims + "ElementType = met_uchar\n" + local,
       "MetaImage: MetaImage type met_uchar is not supported losslessly (use UCHAR, CHAR, USHORT, SHORT or "
       "FLOAT)"},
      {dims + "ElementType = MET_UCHAR\nBinaryData = False\n" + local,
       "MetaImage: ASCII MetaImage payloads are not supported"},
      {dims + "ElementType = MET_UCHAR\nBinaryData = yes\n" + local, "MetaImage: Invalid binarydata"},
      {dims + "ElementType = MET_UCHAR\nOffset = 0 0\n" + local,
       "MetaImage: Nonzero or invalid MetaImage offset is not supported yet"},
      {dims + "ElementType = MET_UCHAR\nOffset = 0 0 nan\n" + local,
       "MetaImage: Nonzero or invalid MetaImage offset is not supported yet"},
      {dims + "ElementType = MET_UCHAR\nOffset = 0 0 1\nPosition = 0 0 2\n" + local,
       "MetaImage: Nonzero or invalid MetaImage position is not supported yet"},
      {dims + "ElementType = MET_UCHAR\nCenterOfRotation = 1 0 0\n" + local,
       "MetaImage: Nonzero or invalid MetaImage centerofrotation is not supported yet"},
      {dims + "ElementType = MET_UCHAR\nTransformMatrix = 1 0 0 1 0 0 0 0 1\n" + local,
       "MetaImage: Non-identity MetaImage TransformMatrix is not supported yet"},
      {dims + "ElementType = MET_UCHAR\nTransformMatrix = 1 0 0 0 1 0 0 0\n" + local,
       "MetaImage: Non-identity MetaImage TransformMatrix is not supported yet"},
      {"NDims = 4\nDimSize = 2 2 3 1\nElementType = MET_UCHAR\n"
       "TransformMatrix = 1 0 0 0 0 1 0 0 0 0 1 0 0 0 1 1\n" +
           local,
       "MetaImage: Non-identity MetaImage TransformMatrix is not supported yet"},
      {dims + "ElementType = MET_UCHAR\nElementDataFile = LIST\n",
       "MetaImage: MetaImage LIST/pattern payloads are not supported yet"},
      {dims + "ElementType = MET_UCHAR\nElementDataFile = slice%03d.raw\n",
       "MetaImage: MetaImage LIST/pattern payloads are not supported yet"},
      {dims + "ElementType = MET_UCHAR\nElementSpacing = 0.5 0 2\n" + local,
       "MetaImage: Invalid MetaImage ElementSpacing"},
      {dims + "ndims = 3\n" + local, "MetaImage: Duplicate MetaImage field: ndims"},
      {dims + "NDims 3\n" + local, "MetaImage: Malformed MetaImage header field"},
      {dims, "MetaImage: Invalid or oversized MetaImage header"},
      {std::string(65536, ' ') + "\n" + dims + local, "MetaImage: Invalid or oversized MetaImage header"},
      {"NDims = 3\nDimSize = 8192 8193 1\nElementType = MET_UCHAR\n" + local,
       "An XY plane exceeds the 256 MiB import limit"},
      {"NDims = 4\nDimSize = 4294967296 4294967296 1 1\nElementType = MET_UCHAR\n" + local,
       "Invalid or overflowing volume dimensions"},
      {"Ndims = 3\n\xff\n", "stream did not contain valid UTF-8"},
  };
  core::testing::TempDir dir;
  for (const Case& c : cases) {
    // Refusals found after the payload length check need a payload of the right size.
    const bool late = c.header.find("ElementSpacing") != std::string::npos;
    write_metaimage_file(dir / "r.mha", c.header, late ? ramp(12) : std::vector<std::uint8_t>{});
    auto doc = read_metaimage(dir / "r.mha");
    ASSERT_FALSE(doc) << c.header;
    EXPECT_EQ(doc.error().text(), c.error) << c.header;
  }
  // The exact 256 MiB shape passes the shape test (4 bytes per sample counted) and then fails on length.
  write_metaimage_file(dir / "edge.mha", "NDims = 2\nDimSize = 8192 8192\nElementType = MET_UCHAR\n" + local);
  EXPECT_EQ(read_metaimage(dir / "edge.mha").error().text(),
            "MetaImage: MetaImage payload length does not match DimSize");
}

// The origin and axis directions that ITK- and VTK-based tools write are the volume's place in the world:
// read into the affine (millimetres, LPS) and written back by the export.
TEST(MetaImage, OriginAndDirectionsPlaceTheVolume) {
  core::testing::TempDir dir;
  write_metaimage_file(
      dir / "placed.mha",
      base +
          "ElementSpacing = 0.5 0.25 2\nOffset = 10 -20 5\nTransformMatrix = 0 1 0 -1 0 0 0 0 1\n"
          "AnatomicalOrientation = ALI\nCenterOfRotation = 0 0 0\nElementDataFile = LOCAL\n",
      ramp(12));
  auto doc = read_metaimage(dir / "placed.mha");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->source_info && doc->source_info->affine);
  const ij::core::SourceAffine& affine = *doc->source_info->affine;
  EXPECT_EQ(affine.unit, "mm");
  EXPECT_EQ(affine.convention, ij::core::AxisConvention::Lps);
  // Each TransformMatrix row is the direction of one axis and becomes a column here, scaled by
  // that axis' spacing: x (0, 1, 0) * 0.5 gives the first column (0, 0.5, 0), y (-1, 0, 0) * 0.25
  // the second (-0.25, 0, 0). The offset fills the last column. Voxel (1, 1, 2) therefore lies at
  // (9.75, -19.5, 9).
  const ij::core::Matrix4 want{{{0, -0.25, 0, 10}, {0.5, 0, 0, -20}, {0, 0, 2, 5}, {0, 0, 0, 1}}};
  EXPECT_EQ(affine.matrix, want);
  // The orientation letters are kept as text and do not change the matrix or its LPS convention.
  EXPECT_EQ(std::get<ij::core::MetaImageSourceInfo>(doc->source_info->kind).anatomical_orientation, "ALI");
  // Placement does not reorder samples: this is still the last byte of the ramp.
  EXPECT_EQ(pixel(**doc->stack->plane_at(2), 1, 1), 11.0);

  // Synonyms, a 2-D plane (z placed at 0) and rows of any length (made unit).
  write_metaimage_file(
      dir / "plane.mha",
      "NDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\nOrigin = 1.5 2.5\nRotation = 0 -3 3 0\n"
      "ElementDataFile = LOCAL\n",
      ramp(4));
  doc = read_metaimage(dir / "plane.mha");
  ASSERT_TRUE(doc) << doc.error().text();
  // The rows (0, -3) and (3, 0) shrink to (0, -1) and (1, 0), then become the first two columns.
  // With no spacing given the scale is 1, so the length 3 must not leak into the matrix.
  const ij::core::Matrix4 plane{{{0, 1, 0, 1.5}, {-1, 0, 0, 2.5}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  EXPECT_EQ(doc->source_info->affine->matrix, plane);

  // No origin and no directions: nothing to record, as before.
  write_metaimage_file(dir / "plain.mha", base + "ElementDataFile = LOCAL\n", ramp(12));
  doc = read_metaimage(dir / "plain.mha");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->source_info, nullptr);
}

TEST(MetaImage, PayloadMustBeARegularFileInsideTheFolder) {
  core::testing::TempDir dir;
  const std::string header = base + "ElementDataFile = ";
  // Opening a FIFO to read normally blocks until someone writes, so the reader has to find out the
  // file type without waiting on it. The pipe lies beside its header, which leaves the
  // regular-file rule as the one that refuses it.
  ASSERT_EQ(::mkfifo((dir / "fifo.raw").c_str(), 0600), 0);
  write_metaimage_file(dir / "fifo.mhd", header + "fifo.raw\n");
  EXPECT_EQ(read_metaimage(dir / "fifo.mhd").error().text(),
            "MetaImage: ElementDataFile fifo.raw must name a regular file");

  core::testing::TempDir outside;
  write_metaimage_file(outside / "secret.raw", "", ramp(12));
  // The header goes one level down, so that ../fifo.raw is a real file outside its folder. The
  // links cover three routes: a file link leading out, one staying inside, and a directory link
  // leading out.
  fs::create_directory(dir / "sub");
  fs::create_symlink(outside / "secret.raw", dir / "sub" / "out.raw");
  write_metaimage_file(dir / "sub" / "in.raw", "", ramp(12));
  fs::create_symlink("in.raw", dir / "sub" / "inside.raw");
  fs::create_directory_symlink(outside.path(), dir / "sub" / "elsewhere");
  const std::string beside = "a payload must lie beside its header";
  // What each ElementDataFile names, and the refusal or "ok". The last bytes of any readable file would
  // otherwise become pixels with HeaderSize = -1.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"inside.raw", "ok"},
      {"in.raw", "ok"},
      {"./nested/../in.raw", "ok"},
      {(dir / "sub" / "in.raw").string(), "ok"},  // an absolute path inside the header's folder
      {"out.raw", "out.raw"},
      {"../sub/in.raw", "../sub/in.raw"},  // a step out of the folder, even one that comes back
      {"../fifo.raw", "../fifo.raw"},
      {"elsewhere/secret.raw", "elsewhere/secret.raw"},
      {(outside / "secret.raw").string(), (outside / "secret.raw").string()},
      {"/dev/zero", "/dev/zero"},
      {"/proc/self/fd/0", "/proc/self/fd/0"},
  };
  // The directory has to exist before the loop, because ./nested/../in.raw is resolved through it.
  fs::create_directory(dir / "sub" / "nested");
  for (const auto& [name, want] : cases)
    for (const std::string size : {"", "HeaderSize = -1\n"}) {
      // The size line goes before ElementDataFile, where it still counts as a header field. in.raw
      // holds exactly 12 bytes, so the accepted names work both with and without it.
      write_metaimage_file(dir / "sub" / "h.mhd", base + size + "ElementDataFile = " + name + "\n");
      auto doc = read_metaimage(dir / "sub" / "h.mhd");
      // A refusal quotes the name as the header wrote it, not the resolved path.
      const std::string expected = want == "ok"
                                       ? "ok"
                                       : "MetaImage: ElementDataFile " + want +
                                             " lies outside the folder of the file that names it; " + beside;
      EXPECT_EQ(doc ? std::string("ok") : doc.error().text(), expected) << name << " " << size;
    }
}

// Opening the folder that holds a header goes through the same check.
TEST(MetaImage, FolderOpenOfAHeaderWithAPayloadElsewhereIsRefused) {
  core::testing::TempDir dir, outside;
  // 64 bytes are more than the 12 the header needs, so with HeaderSize = -1 the length alone would
  // not stop the load; the folder rule has to. The message must arrive unchanged through
  // open_input_path.
  write_metaimage_file(outside / "secret.raw", "", ramp(64));
  fs::create_directory(dir / "scan");
  write_metaimage_file(dir / "scan" / "h.mhd", base + "HeaderSize = -1\nElementDataFile = " +
                                                   (outside / "secret.raw").string() + "\n");
  auto opened = open_input_path(dir / "scan");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "MetaImage: ElementDataFile " + (outside / "secret.raw").string() +
                                       " lies outside the folder of the file that names it; a payload must "
                                       "lie beside its header");
}

}  // namespace
}  // namespace ij::io
