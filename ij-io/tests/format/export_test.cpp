/*
 * Checks the pieces that exporters share: turning numbers into text, writing a header followed by
 * raw planes, collecting metadata from a document, and converting calibration units to
 * millimetres. The raw plane tests build small stacks whose samples encode plane and position,
 * write them to a temporary folder and compare the bytes read back, so a plane or channel out of
 * order shows up as a wrong number. The failure tests also look at the folder afterwards: a failed
 * write must leave no temporary file and must not touch a file already there.
 */
#include "ij-io/format/export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "ij-io/tests/export_fixture.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;
using ij::core::PixelType;

// The fewest digits that read back, written without exponent: a large value is not spelt out to every
// digit of its binary expansion.
TEST(ShortestDecimal, FewestDigitsThatReadBackWithoutExponent) {
  // 0.1 + 0.2 needs all 17 digits to read back. 1e30 is not exactly a power of ten in binary, yet
  // its text is a 1 padded with zeros, because those digits already read back to the same double.
  const std::pair<double, const char*> cases[] = {
      {255.0, "255"},
      {0.0005, "0.0005"},
      {12.5, "12.5"},
      {-3.0, "-3"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e30, "1000000000000000000000000000000"},
      {-1e30, "-1000000000000000000000000000000"},
      {1.5e20, "150000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {1e-7, "0.0000001"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(ij::io::shortest_decimal(value), text);
    // NaN compares unequal even to itself, so the read-back check is kept to finite values.
    if (std::isfinite(value)) {
      EXPECT_EQ(std::stod(text), value) << text;
    }
  }
}

TEST(RawPlanes, ChannelsInterleavePerPixelAndSlicesBeforeFrames) {
  TempDir dir;
  // Sample value: 1000·k + i for plane k, sample i.
  auto stack = make_stack(PixelType::U16, 2, 1, 2, 2, 2, [](std::uint64_t k) {
    // With 2 channels, 2 slices and 2 frames there are 8 planes of 2 samples each, so plane 5
    // holds 5000 and 5001.
    return make_plane(PixelType::U16, 2, 1, [k](std::size_t i) { return 1000.0 * k + i; });
  });
  const std::string header = "HDR";
  ASSERT_TRUE(write_header_and_planes_atomically(dir / "out.mha", as_bytes(header), make_document(stack)));
  const std::string bytes = read_file(dir / "out.mha");
  // 3 header bytes, then 8 planes of 2 samples at 2 bytes each: 35 bytes in all.
  ASSERT_EQ(bytes.size(), 3u + 8 * 2 * 2);
  EXPECT_EQ(bytes.substr(0, 3), "HDR");
  std::vector<std::uint16_t> samples(16);
  // The samples start at the odd offset 3, so they are copied out rather than read through a cast
  // pointer, which could be misaligned.
  std::memcpy(samples.data(), bytes.data() + 3, 32);
  // (z, t) steps in order (0,0), (1,0), (0,1), (1,1) are planes c + 2(z + 2t); per pixel c0 then c1.
  const std::vector<std::uint16_t> expected = {0,    1000, 1,    1001, 2000, 3000, 2001, 3001,
                                               4000, 5000, 4001, 5001, 6000, 7000, 6001, 7001};
  EXPECT_EQ(samples, expected);
}

TEST(RawPlanes, InterleavingAcrossStagingFlushes) {
  TempDir dir;
  // Three float channels of 150 × 100: 180,000 bytes per step, more than two staging buffers.
  auto stack = make_stack(PixelType::F32, 150, 100, 3, 1, 2, [](std::uint64_t k) {
    return make_plane(PixelType::F32, 150, 100, [k](std::size_t i) { return 0.25 * i + 100000.0 * k; });
  });
  // The empty header puts the first sample at offset 0.
  ASSERT_TRUE(write_header_and_planes_atomically(dir / "big.mha", {}, make_document(stack)));
  const std::string bytes = read_file(dir / "big.mha");
  ASSERT_EQ(bytes.size(), 2u * 3 * 15000 * 4);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  // Pixel i of frame t starts at sample (t * 15000 + i) * 3. For t = 1, i = 2, c = 1 that gives
  // index 45007 and plane 4, so the value is 0.5 + 400000. All values are multiples of 0.25 below
  // 2^19, which a float holds exactly, so plain equality works. ASSERT stops at the first mismatch
  // instead of printing up to 90,000.
  for (std::size_t t = 0; t < 2; ++t)
    for (std::size_t i = 0; i < 15000; ++i)
      for (std::size_t c = 0; c < 3; ++c)
        ASSERT_EQ(samples[(t * 15000 + i) * 3 + c], float(0.25 * i + 100000.0 * (c + 3 * t)))
            << t << " " << i;
}

TEST(RawPlanes, SingleChannelPlanesWrittenWhole) {
  TempDir dir;
  // Two slices of 6 pixels at 3 bytes each make 36 bytes. As the checks below show, the second and
  // third components of a pixel are the function's value plus 1 and plus 2.
  auto stack = make_stack(PixelType::Rgb, 3, 2, 1, 2, 1, [](std::uint64_t k) {
    return make_plane(PixelType::Rgb, 3, 2, [k](std::size_t i) { return 10.0 * k + 3 * i; });
  });
  ASSERT_TRUE(write_header_and_planes_atomically(dir / "out.mha", {}, make_document(stack)));
  const std::string bytes = read_file(dir / "out.mha");
  ASSERT_EQ(bytes.size(), 36u);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 1);
  // Byte 17 is the last component of pixel 5 in plane 0, 3 * 5 + 2. Byte 18 then opens plane 1
  // with 10, so nothing lies between the planes.
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[17]), 15 + 2);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[18]), 10);
}

// An Rgb pixel already carries three components, and a second channel on top of that must end in
// an error before any file appears under the target name.
TEST(RawPlanes, RgbWithSeveralChannelsIsRefused) {
  TempDir dir;
  auto stack = make_stack(PixelType::Rgb, 1, 1, 2, 1, 1, [](std::uint64_t) {
    return make_plane(PixelType::Rgb, 1, 1, [](std::size_t) { return 0.0; });
  });
  auto doc = make_document(stack);
  auto r = write_header_and_planes_atomically(dir / "out.mha", {}, doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::DimensionMismatch);
  EXPECT_FALSE(fs::exists(dir / "out.mha"));
  EXPECT_TRUE(dir.temporary_names().empty());
}

TEST(RawPlanes, PlaneLoadFailureKeepsOldFileAndRemovesTemporary) {
  TempDir dir;
  write_file(dir / "out.mha", "old");
  auto good = make_plane(PixelType::U8, 4, 4, [](std::size_t i) { return double(i); });
  // Slot 0 is ready in memory and slot 1 fails when it is loaded, so the error belongs to the
  // second slice rather than to the arguments.
  std::vector<ij::core::PlaneSlot> slots = {
      ij::core::PlaneSlot::memory(good),
      ij::core::PlaneSlot::lazy(std::make_shared<FailingProvider>("device unplugged"))};
  auto stack = ij::core::Hyperstack::create(std::move(slots), {4, 4, 1, 2, 1}, PixelType::U8).value();
  auto doc = ij::core::ImageDocument::create(stack, std::nullopt, {ij::core::ChannelDisplay{}}).value();
  auto r = write_header_and_planes_atomically(dir / "out.mha", as_bytes("HDR"), doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Stack);
  // The provider's own words must reach the caller inside the error text.
  EXPECT_EQ(r.error().text(), "failed to load test plane: device unplugged");
  EXPECT_EQ(read_file(dir / "out.mha"), "old");
  EXPECT_TRUE(dir.temporary_names().empty());
}

TEST(ExportMetadataTest, TakesRangesLutsCalibrationAndMode) {
  auto one = make_document(make_stack(PixelType::U8, 2, 2, 1, 3, 1, [](std::uint64_t) {
    return make_plane(PixelType::U8, 2, 2, [](std::size_t) { return 0.0; });
  }));
  one.calibration = ij::core::Calibration{"µm", 0.5, 0.25, 2.0};
  const auto m1 = ExportMetadata::from_document(one);
  EXPECT_EQ(m1.dimensions, (ExportDimensions{1, 3, 1}));
  EXPECT_EQ(m1.display_mode, DisplayMode::Unspecified);
  ASSERT_EQ(m1.display_ranges.size(), 1u);
  // All samples are 0, so the range 0 to 255 reflects the pixel type and not the data.
  EXPECT_EQ(m1.display_ranges[0], (std::pair<double, double>(0, 255)));
  EXPECT_EQ(m1.luts[0].name, "Grays");
  EXPECT_EQ(m1.calibration, one.calibration);

  auto two = make_document(make_stack(PixelType::U16, 2, 2, 2, 1, 1, [](std::uint64_t k) {
    return make_plane(PixelType::U16, 2, 2, [k](std::size_t i) { return 10.0 * k + i; });
  }));
  EXPECT_EQ(ExportMetadata::from_document(two).display_mode, DisplayMode::Composite);
  two.composite = false;
  const auto m2 = ExportMetadata::from_document(two);
  EXPECT_EQ(m2.display_mode, DisplayMode::NotComposite);
  // Channel 1 is plane 1 with samples 10, 11, 12 and 13, so for 16-bit data the range follows the
  // smallest and largest sample.
  EXPECT_EQ(m2.display_ranges[1], (std::pair<double, double>(10, 13)));
  EXPECT_FALSE(m2.calibration);
}

TEST(ExportUnit, ConvertsToMillimetresAndRefusesOthers) {
  auto microns = export_unit({"microns", 0.5, 0.25, 2});
  ASSERT_TRUE(microns);
  EXPECT_DOUBLE_EQ(microns->pixel_width, 0.0005);
  EXPECT_DOUBLE_EQ(microns->pixel_height, 0.00025);
  EXPECT_DOUBLE_EQ(microns->z_spacing, 0.002);
  // Metres scale by 1000, so a height of 2 becomes 2000.
  EXPECT_EQ(export_unit({"m", 1, 2, 3})->pixel_height, 2000.0);
  // Blanks around the unit name are ignored; one nanometre is 1e-6 mm.
  EXPECT_EQ(export_unit({" nanometer ", 1, 1, 1})->pixel_width, 0.000001);
  EXPECT_EQ(export_unit({"cm", 1e-300, 1, 1})->pixel_width, 1e-299);

  struct Case {
    ij::core::Calibration calibration;
    IoError::Kind kind;
    const char* text;
  };
  // The table below keeps pointers into this string, so it has to outlive the table.
  const std::string pixel_units =
      "unsupported pixel format: This format requires physical calibration units (m, cm, mm, µm or nm); use "
      "TIFF or Zarr for pixel units";
  // The 1e308 m case is finite as given and overflows to infinity only when multiplied by 1000, so
  // the converted spacing has to be checked and not just the input. Zero, negative and NaN
  // spacings give the same message, whichever axis they are on.
  const Case cases[] = {
      {{"pixel", 1, 1, 1}, IoError::Kind::UnsupportedPixelFormat, pixel_units.c_str()},
      {{"pixels", 1, 1, 1}, IoError::Kind::UnsupportedPixelFormat, pixel_units.c_str()},
      {{"", 1, 1, 1}, IoError::Kind::UnsupportedPixelFormat, pixel_units.c_str()},
      {{"Micron", 1, 1, 1},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: Cannot represent calibration unit Micron"},
      {{"inch", 1, 1, 1},
       IoError::Kind::UnsupportedPixelFormat,
       "unsupported pixel format: Cannot represent calibration unit inch"},
      {{"mm", 1, 1, 0}, IoError::Kind::Message, "Calibration spacing must be finite and positive"},
      {{"mm", -1, 1, 1}, IoError::Kind::Message, "Calibration spacing must be finite and positive"},
      {{"m", 1e308, 1, 1}, IoError::Kind::Message, "Calibration spacing must be finite and positive"},
      {{"mm", 1, std::nan(""), 1}, IoError::Kind::Message, "Calibration spacing must be finite and positive"},
  };
  for (const Case& c : cases) {
    auto r = export_unit(c.calibration);
    ASSERT_FALSE(r) << c.calibration.unit;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(ExportText, LineBreaksAndSidecarError) {
  // A lone carriage return counts as a break just as a newline does; a space or tab does not.
  EXPECT_TRUE(contains_line_break("a\nb"));
  EXPECT_TRUE(contains_line_break("a\rb"));
  EXPECT_FALSE(contains_line_break("a b\t"));
  EXPECT_EQ(raw_sidecar_name_error().text(), "RAW sidecar filename must be UTF-8");
  EXPECT_EQ(raw_sidecar_name_error().kind(), IoError::Kind::Message);
}

// ---- temporary stores ----

}  // namespace
}  // namespace ij::io
