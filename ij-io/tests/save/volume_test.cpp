/*
 * Tests of the volume exporters: they write small synthetic image documents into a temporary
 * folder, then check the result as raw bytes, as error text or by reading it back. A document's
 * samples come from a formula of plane and sample index, so a misplaced plane or a swapped axis
 * changes the bytes compared. The first tests go through save_volume, which picks a writer from
 * the format and checks the destination name, and the rest call the NIfTI, MetaImage and DICOM
 * writers directly. Failure tests arm a scoped fault at one export step, or supply a plane that
 * cannot load, and then check what remains on disk.
 */
#include "ij-io/save/volume.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>

#include "ij-core/bytes.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/dicom/writer.hpp"
#include "ij-io/file/detail.hpp"
#include "ij-io/metaimage/reader.hpp"
#include "ij-io/metaimage/writer.hpp"
#include "ij-io/nifti/reader.hpp"
#include "ij-io/nifti/writer.hpp"
#include "ij-io/tests/export_fixture.hpp"

namespace ij::io {
namespace {

using namespace ij::io::testing;
using core::testing::TempDir;
using ij::core::PixelType;

// A document of W × H × C × Z × T planes whose sample i of plane k is a formula of (k, i) fitting the type.
ij::core::ImageDocument volume(PixelType type, std::uint64_t w, std::uint64_t h, std::uint64_t c,
                               std::uint64_t z, std::uint64_t t) {
  // The stack builder asks for planes by one running index k, in which channel varies fastest,
  // then slice, then frame: k = c + C·(z + Z·t).
  return make_document(make_stack(type, w, h, c, z, t, [&](std::uint64_t k) {
    return make_plane(type, w, h, [&](std::size_t i) {
      // The remainder keeps each value within 16 bits. Sample 0 of plane 2 is 2000 and sample 1 is
      // 2257, so both bytes of a sample carry information and a byte swap would show.
      if (type == PixelType::U16) return double((i * 257 + k * 1000) % 65536);
      // Halves and negative values occur here: sample 1 of plane 2 is 0.5 - 2 = -1.5. A writer
      // that rounded or clamped floats would fail the round trips.
      if (type == PixelType::F32) return double(i) * 0.5 - double(k);
      return double((i * 7 + k * 13) % 256);
    });
  }));
}

// The offset is not checked, so callers first make sure that the file reaches at least two bytes
// past it.
std::uint16_t le16_at(const std::string& bytes, std::size_t at) {
  return ij::core::load_le16(bytes.data() + at);
}
float f32_at(const std::string& bytes, std::size_t at) {
  // The four bytes are taken as the bit pattern of a float; a cast of the integer would convert
  // its numeric value instead.
  return std::bit_cast<float>(ij::core::load_le32(bytes.data() + at));
}

// Samples, shape and type of two documents are equal plane by plane.
void expect_same_planes(const ij::core::ImageDocument& a, const ij::core::ImageDocument& b) {
  // An ASSERT inside a helper returns from the helper only, so the calling test carries on after a
  // mismatch reported here. Calibration is not compared; the round-trip tests check it themselves.
  const auto& sa = *a.stack;
  const auto& sb = *b.stack;
  ASSERT_EQ(sb.width(), sa.width());
  ASSERT_EQ(sb.height(), sa.height());
  ASSERT_EQ(sb.channels(), sa.channels());
  ASSERT_EQ(sb.slices(), sa.slices());
  ASSERT_EQ(sb.frames(), sa.frames());
  ASSERT_EQ(sb.pixel_type(), sa.pixel_type());
  for (std::uint64_t k = 0; k < sa.plane_count(); ++k) {
    // plane_at returns a result that may hold an error, and its value is a pointer to the plane,
    // hence the double dereference below once both results are known to be good.
    auto pa = sa.plane_at(k), pb = sb.plane_at(k);
    ASSERT_TRUE(pa && pb) << k;
    const auto ba = (*pa)->bytes(), bb = (*pb)->bytes();
    // Equal sizes must be established first, because memcmp reads ba.size() bytes from both
    // buffers.
    ASSERT_EQ(ba.size(), bb.size());
    EXPECT_EQ(std::memcmp(ba.data(), bb.data(), ba.size()), 0) << "plane " << k;
  }
}

// ---- dispatch ----

TEST(SaveVolume, DestinationNamesFollowTheFormatRows) {
  TempDir dir;
  const auto doc = volume(PixelType::U8, 4, 3, 1, 2, 1);
  struct Case {
    SaveFormat format;
    const char* name;
    const char* refusal;  // null: accepted
  };
  // Accepted names show that the suffix is matched without regard to case. A bare .gz is not
  // enough for NIfTI, a name that is nothing but the suffix (.png) is refused, and OME-Zarr also
  // takes a plain .zarr although its refusal text names .ome.zarr.
  const Case cases[] = {
      {SaveFormat::Tiff, "stack.TIF", nullptr},
      {SaveFormat::Tiff, "stack", "Choose a .tif destination for TIFF"},
      {SaveFormat::Nifti, "brain.NII.GZ", nullptr},
      {SaveFormat::Nifti, "brain.nii", nullptr},
      {SaveFormat::Nifti, "brain.gz", "Choose a .nii destination for NIfTI"},
      {SaveFormat::OmeZarr, "cells.ome", "Choose a .ome.zarr destination for OME-Zarr"},
      {SaveFormat::OmeZarr, "cells.zarr", nullptr},
      {SaveFormat::Zarr, "plain.ZARR", nullptr},
      {SaveFormat::Zarr, "plain.ome", "Choose a .zarr destination for Zarr"},
      {SaveFormat::MhdRaw, "scan.mha", "Choose a .mhd destination for MetaImage MHD + RAW"},
      {SaveFormat::Dicom, "scan.DICOM", nullptr},
      {SaveFormat::Jpeg2000, "p.jpc", nullptr},
      {SaveFormat::Png, ".png", "Choose a .png destination for PNG"},
  };
  for (const Case& c : cases) {
    auto r = save_volume(dir / c.name, doc, c.format);
    if (!c.refusal) {
      // The streamed message is evaluated only if the expectation fails, so r.error() is not
      // touched on a successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_TRUE(fs::exists(dir / c.name)) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
    EXPECT_EQ(r.error().text(), c.refusal);
    // A refused name must leave nothing at the destination, which shows that the name is checked
    // before any output is published there.
    EXPECT_FALSE(fs::exists(dir / c.name)) << c.name;
  }
  // Holds after the accepted and the refused cases alike: writers use temporary names in the
  // destination folder, and none may outlast the call.
  EXPECT_TRUE(dir.temporary_names().empty());
}

TEST(SaveVolume, OutcomeFlagsAndDestinationChecks) {
  TempDir dir;
  const auto doc = volume(PixelType::U8, 4, 3, 1, 1, 1);
  // The outcome is compared as a whole, its three flags by position, so a writer that sets one
  // flag too many fails here as well.
  EXPECT_EQ(save_volume(dir / "a.tif", doc, SaveFormat::Tiff).value(), (SaveOutcome{true, false, false}));
  EXPECT_EQ(save_volume(dir / "a.jpg", doc, SaveFormat::Jpeg).value(), (SaveOutcome{false, true, true}));
  EXPECT_EQ(save_volume(dir / "a.png", doc, SaveFormat::Png).value(), (SaveOutcome{false, true, false}));
  EXPECT_EQ(save_volume(dir / "a.mha", doc, SaveFormat::Mha).value(), SaveOutcome{});
  EXPECT_EQ(save_volume(dir / "a.zarr", doc, SaveFormat::Zarr).value(), SaveOutcome{});
  // The two Zarr codes differ in where the NGFF metadata sits; an existing store is never written into.
  EXPECT_EQ(save_volume(dir / "b.zarr", doc, SaveFormat::OmeZarr).value(), SaveOutcome{});
  // The comparison is on raw text, so key order and the absence of white space count too. Here
  // multiscales sits directly under attributes, while the OME-Zarr store nests it under ome with a
  // version.
  EXPECT_TRUE(read_file(dir / "a.zarr" / "zarr.json")
                  .starts_with(R"({"zarr_format":3,"node_type":"group","attributes":{"multiscales")"));
  EXPECT_TRUE(
      read_file(dir / "b.zarr" / "zarr.json")
          .starts_with(R"({"zarr_format":3,"node_type":"group","attributes":{"ome":{"version":"0.5")"));
  // The store was created by the earlier save in this test, so the same call that succeeded before
  // is now refused.
  EXPECT_EQ(save_volume(dir / "b.zarr", doc, SaveFormat::OmeZarr).error().text(),
            "Choose a new Zarr destination folder; existing stores are kept intact");
  // The name itself is valid, but its parent folder does not exist. The failure is therefore an Io
  // error from the file system and not a Message about the name, and the folder is not created on
  // the caller's behalf.
  auto missing = save_volume(dir / "missing/a.nii", doc, SaveFormat::Nifti);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::Io);
}

TEST(SaveVolume, SinglePlaneFormatsTakeTheCurrentPositionOnly) {
  TempDir dir;
  auto doc = volume(PixelType::U8, 5, 4, 2, 3, 2);
  // These are the last positions on each axis of a 2 × 3 × 2 stack, so they select the last of its
  // 12 planes: 1 + 2·(2 + 3·1) = 11.
  doc.c = 1;
  doc.z = 2;
  doc.t = 1;
  ASSERT_TRUE(save_volume(dir / "p.tif", doc, SaveFormat::Tiff));
  ASSERT_TRUE(save_volume(dir / "p.jls", doc, SaveFormat::JpegLs));
  // A lossless single plane: the JPEG-LS file holds exactly plane c + C·(z + Z·t) = 11.
  auto plane = doc.stack->plane_at(11).value();
  auto other = doc.stack->plane_at(0).value();
  // Makes sure the fixture can tell the planes apart: sample 0 is 11·13 = 143 in plane 11 and 0 in
  // plane 0.
  ASSERT_NE(std::memcmp(plane->bytes().data(), other->bytes().data(), plane->bytes().size()), 0);
  EXPECT_LT(fs::file_size(dir / "p.jls"), fs::file_size(dir / "p.tif"));
  // The stack has three slices, so index 3 is one past the end. The position is not clamped: the
  // save fails with a Stack error and creates no file.
  doc.z = 3;
  auto outside = save_volume(dir / "q.png", doc, SaveFormat::Png);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), IoError::Kind::Stack);
  EXPECT_FALSE(fs::exists(dir / "q.png"));
}

// ---- NIfTI ----

TEST(NiftiExport, HeaderFieldsForTheWorkedShapes) {
  TempDir dir;
  struct Case {
    std::uint64_t c, z, t;
    int rank;
  };
  // The rank is the last axis longer than 1, and at least 2. Channels occupy the fifth axis, so
  // two channels give rank 5 even when z and t are 1, while 10 slices by 3 frames give rank 4.
  for (const Case& k : {Case{1, 1, 1, 2}, Case{1, 10, 3, 4}, Case{2, 1, 1, 5}, Case{1, 4, 1, 3}}) {
    const auto doc = volume(PixelType::U8, 6, 5, k.c, k.z, k.t);
    ASSERT_TRUE(write_nifti_volume(dir / "v.nii", doc));
    const std::string f = read_file(dir / "v.nii");
    // The data start at 352: a 348-byte header and four extension bytes. A plane is 6 × 5 = 30
    // bytes, so the 10 × 3 case takes 352 + 900 = 1252 bytes.
    ASSERT_EQ(f.size(), 352 + 30 * k.c * k.z * k.t);
    EXPECT_EQ(ij::core::load_le32(f.data()), 348u);
    EXPECT_EQ(le16_at(f, 40), k.rank);
    // The file orders its axes x, y, z, t, c, unlike the stack, whose channel comes before z and
    // t. The unused sixth and seventh sizes must be 1, not 0.
    const std::uint16_t dims[] = {6, 5, std::uint16_t(k.z), std::uint16_t(k.t), std::uint16_t(k.c), 1, 1};
    for (int d = 0; d < 7; ++d) EXPECT_EQ(le16_at(f, 42 + 2 * d), dims[d]) << d;
    // Datatype code 2 means unsigned 8-bit, and the field after it gives the matching bits per
    // voxel.
    EXPECT_EQ(le16_at(f, 70), 2);
    EXPECT_EQ(le16_at(f, 72), 8);
    // The data offset and the scale slope are stored as floats. A slope of 1 leaves the samples as
    // they are.
    EXPECT_EQ(f32_at(f, 108), 352.0f);
    EXPECT_EQ(f32_at(f, 112), 1.0f);
    // The document has no calibration, so the units byte says unknown.
    EXPECT_EQ(f[123], 0);
    // c_str() ends the comparison at the first zero byte, which drops the padding of the 80-byte
    // description field.
    EXPECT_EQ(f.substr(148, 80).c_str(),
              std::string("Quellvista derived current grid; original patient affine not copied"));
    // The length is given explicitly because the text holds zero bytes: the single-file magic
    // takes four bytes, and the four after it say that no header extension follows.
    EXPECT_EQ(f.substr(344, 8), std::string("n+1\0\0\0\0\0", 8));
    // Channel outermost, then t, then z: file plane j is stack plane c + C·(z + Z·t).
    std::uint64_t j = 0;
    for (std::uint64_t c = 0; c < k.c; ++c)
      for (std::uint64_t t = 0; t < k.t; ++t)
        for (std::uint64_t z = 0; z < k.z; ++z, ++j) {
          auto p = doc.stack->plane_at(c + k.c * (z + k.z * t)).value();
          EXPECT_EQ(std::memcmp(f.data() + 352 + 30 * j, p->bytes().data(), 30), 0) << j;
        }
  }
}

TEST(NiftiExport, SpacingUnitsAndRefusals) {
  TempDir dir;
  auto doc = volume(PixelType::U16, 4, 4, 1, 2, 1);
  doc.calibration = ij::core::Calibration{"µm", 0.5, 0.5, 2};
  ASSERT_TRUE(write_nifti_volume(dir / "a.nii", doc));
  std::string f = read_file(dir / "a.nii");
  // Lengths are converted to millimetres: 0.5 µm becomes 0.0005 mm and 2 µm becomes 0.002 mm. The
  // units byte below is then 2, the code for millimetres.
  EXPECT_FLOAT_EQ(f32_at(f, 80), 0.0005f);
  EXPECT_FLOAT_EQ(f32_at(f, 84), 0.0005f);
  EXPECT_FLOAT_EQ(f32_at(f, 88), 0.002f);
  EXPECT_EQ(f[123], 2);
  // The unit is recognised despite the spaces around it. Pixel is not a physical length, so the
  // numbers go out unchanged and the units byte stays 0.
  doc.calibration = ij::core::Calibration{" pixel ", 0.5, 0.5, 2};
  ASSERT_TRUE(write_nifti_volume(dir / "a.nii", doc));
  f = read_file(dir / "a.nii");
  EXPECT_EQ(f32_at(f, 80), 0.5f);
  EXPECT_EQ(f32_at(f, 88), 2.0f);
  EXPECT_EQ(f[123], 0);

  doc.calibration = ij::core::Calibration{"inch", 1, 1, 1};
  EXPECT_EQ(write_nifti_volume(dir / "b.nii", doc).error().text(),
            "unsupported pixel format: Cannot represent calibration unit inch");
  // The limits are those of float32, not of double: 1e-46 would round to zero and 1e39 is above
  // the largest finite value, about 3.4e38. Only the pixel height is bad, so each axis has to be
  // checked by itself.
  for (double bad : {0.0, -1.0, 1e-46, 1e39, std::nan("")}) {
    doc.calibration = ij::core::Calibration{"pixel", 1, bad, 1};
    auto r = write_nifti_volume(dir / "b.nii", doc);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "NIfTI-1 spacing cannot be represented as float32");
  }
  // Header dimensions are signed 16-bit numbers, so 32767 is the largest that fits and one more
  // must be refused.
  EXPECT_TRUE(write_nifti_volume(dir / "w.nii", volume(PixelType::U8, 32767, 1, 1, 1, 1)));
  auto wide = write_nifti_volume(dir / "x.nii", volume(PixelType::U8, 32768, 1, 1, 1, 1));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().text(),
            "unsupported pixel format: NIfTI-1 dimensions must fit 32767; use Zarr for larger grids");
  EXPECT_FALSE(fs::exists(dir / "b.nii"));
  EXPECT_FALSE(fs::exists(dir / "x.nii"));
}

TEST(NiftiExport, RoundTripsThroughTheReaderPlainAndGzip) {
  TempDir dir;
  struct Case {
    PixelType type;
    std::uint64_t c, z, t;
    const char* name;
  };
  // Each pixel type appears once, and between them the cases have several channels, slices and
  // frames. The name alone decides on compression, in upper case too.
  for (const Case& k : {Case{PixelType::U8, 1, 3, 2, "a.nii"}, Case{PixelType::U16, 2, 2, 1, "b.NII.GZ"},
                        Case{PixelType::F32, 1, 2, 2, "c.nii.gz"}, Case{PixelType::Rgb, 1, 2, 1, "d.nii"}}) {
    auto doc = volume(k.type, 7, 5, k.c, k.z, k.t);
    // Three different spacings reveal swapped axes. All three are exact in float32, so the
    // comparison as doubles below is not upset by the narrower header fields.
    doc.calibration = ij::core::Calibration{"mm", 0.25, 0.5, 3};
    ASSERT_TRUE(write_nifti_volume(dir / k.name, doc)) << k.name;
    const std::string bytes = read_file(dir / k.name);
    const bool gz = std::string(k.name).ends_with("GZ") || std::string(k.name).ends_with("gz");
    // The first two bytes are the gzip magic. The check works both ways: a .nii.gz must have it
    // and a plain .nii must not.
    EXPECT_EQ(bytes.substr(0, 2) == "\x1f\x8b", gz) << k.name;
    auto back = read_nifti(dir / k.name);
    ASSERT_TRUE(back) << k.name << ": " << back.error().text();
    expect_same_planes(doc, *back);
    ASSERT_TRUE(back->calibration);
    EXPECT_EQ(back->calibration->unit, "mm");
    EXPECT_DOUBLE_EQ(back->calibration->pixel_width, 0.25);
    EXPECT_DOUBLE_EQ(back->calibration->pixel_height, 0.5);
    EXPECT_DOUBLE_EQ(back->calibration->z_spacing, 3);
  }
}

// A gzip export large enough to be compressed in several blocks and batches, with samples that repeat
// within the deflate window across every block boundary, expands back to the same samples (the reader's
// inflate also checks the member's CRC-32 and length).
TEST(NiftiExport, GzipBlocksJoinIntoOneStream) {
  TempDir dir;
  const std::uint64_t w = 1024, h = 1024, z = 9;  // 18 MiB of samples: one full batch of blocks and a part
  auto doc = make_document(make_stack(PixelType::U16, w, h, 1, z, 1, [&](std::uint64_t k) {
    // The pattern repeats every 1000 samples, or 2000 bytes, well inside deflate's 32 KiB window.
    // The largest value, 999·37 + 8 = 36971, still fits 16 bits.
    return make_plane(PixelType::U16, w, h, [&](std::size_t i) { return double((i % 1000) * 37 + k); });
  }));
  ASSERT_TRUE(write_nifti_volume(dir / "big.nii.gz", doc));
  // An eighth of the 18,874,368 sample bytes, so blocks that were merely stored, not compressed,
  // would fail.
  EXPECT_LT(fs::file_size(dir / "big.nii.gz"), w * h * z / 4);
  auto back = read_nifti(dir / "big.nii.gz");
  ASSERT_TRUE(back) << back.error().text();
  expect_same_planes(doc, *back);
}

TEST(NiftiExport, FailingPlaneOrWriteKeepsThePreviousFile) {
  TempDir dir;
  write_file(dir / "v.nii.gz", "previous");
  // The first plane loads and the second does not, so the failure comes partway through the volume
  // and not at its start.
  std::vector<ij::core::PlaneSlot> slots{
      ij::core::PlaneSlot::memory(make_plane(PixelType::U8, 2, 2, [](auto) { return 1.0; })),
      ij::core::PlaneSlot::lazy(std::make_shared<FailingProvider>("gone"))};
  auto doc =
      make_document(ij::core::Hyperstack::create(std::move(slots), {2, 2, 1, 2, 1}, PixelType::U8).value());
  auto r = write_nifti_volume(dir / "v.nii.gz", doc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoError::Kind::Stack);
  {
    // The fault is active only within this block. The write error must reach the caller with its
    // system error number intact.
    ScopedExportFault fault(ExportStep::Write, ENOSPC);
    auto w = write_nifti_volume(dir / "v.nii.gz", volume(PixelType::U8, 2, 2, 1, 1, 1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().os_error(), ENOSPC);
  }
  // Neither failure may touch the old content, which needs the new file to be complete before it
  // takes the destination name.
  EXPECT_EQ(read_file(dir / "v.nii.gz"), "previous");
  EXPECT_TRUE(dir.temporary_names().empty());
}

// ---- MetaImage ----

TEST(MetaImageExport, HeaderLinesInOrder) {
  TempDir dir;
  ASSERT_TRUE(write_metaimage_volume(dir / "a.mha", volume(PixelType::U16, 3, 2, 1, 1, 1), false));
  const std::string plain = read_file(dir / "a.mha");
  // The whole header is compared because order matters: ElementDataFile must be the last line,
  // since for a LOCAL payload the samples follow it directly. Without a calibration there is no
  // spacing line.
  const std::string expected_plain =
      "ObjectType = Image\nNDims = 2\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
      "CompressedData = False\nDimSize = 3 2\nElementType = MET_USHORT\nElementNumberOfChannels = 1\n"
      "QuellvistaColor = false\nElementDataFile = LOCAL\n";
  ASSERT_EQ(plain.substr(0, expected_plain.size()), expected_plain);
  // The payload is 3 × 2 samples of two bytes, with nothing after it.
  EXPECT_EQ(plain.size(), expected_plain.size() + 12);

  auto doc = volume(PixelType::U8, 2, 2, 1, 20, 5);
  doc.calibration = ij::core::Calibration{"µm", 0.5, 0.5, 2};
  ASSERT_TRUE(write_metaimage_volume(dir / "b.mha", doc, false));
  const std::string calibrated = read_file(dir / "b.mha");
  EXPECT_NE(calibrated.find("NDims = 4\n"), std::string::npos);
  EXPECT_NE(calibrated.find("DimSize = 2 2 20 5\n"), std::string::npos);
  // Spacing is converted to millimetres and needs one number for each of the four dimensions; the
  // frame axis gets 1.
  EXPECT_NE(calibrated.find("ElementSpacing = 0.0005 0.0005 0.002 1\nElementDataFile = LOCAL\n"),
            std::string::npos);

  ASSERT_TRUE(write_metaimage_volume(dir / "c.mha", volume(PixelType::Rgb, 2, 2, 1, 1, 5), false));
  const std::string rgb = read_file(dir / "c.mha");
  EXPECT_NE(rgb.find("NDims = 4\nBinaryData"), std::string::npos);
  // With a single slice but five frames the slice axis is still written as 1, since frames are
  // found by position as the fourth size. Colour is carried as three element channels.
  EXPECT_NE(rgb.find("DimSize = 2 2 1 5\nElementType = MET_UCHAR\nElementNumberOfChannels = 3\n"
                     "QuellvistaColor = true\n"),
            std::string::npos);
}

TEST(MetaImageExport, ChannelsInterleavePerPixel) {
  TempDir dir;
  const auto doc = volume(PixelType::U8, 2, 1, 3, 1, 1);
  ASSERT_TRUE(write_metaimage_volume(dir / "c.mha", doc, false));
  const std::string f = read_file(dir / "c.mha");
  // The payload ends the file, so its 2 pixels × 3 channels are the last six bytes.
  const std::string payload = f.substr(f.size() - 6);
  // The stack keeps each channel in a plane of its own, while the file puts the channels of one
  // pixel side by side. The expected bytes are 0, 13, 26 for the first pixel and 7, 20, 33 for the
  // second.
  for (std::uint64_t x = 0; x < 2; ++x)
    for (std::uint64_t c = 0; c < 3; ++c)
      EXPECT_EQ(static_cast<std::uint8_t>(payload[x * 3 + c]), (x * 7 + c * 13) % 256);
}

TEST(MetaImageExport, RoundTripsBothLayoutsThroughTheReader) {
  TempDir dir;
  struct Case {
    PixelType type;
    std::uint64_t c, z, t;
    bool detached;
  };
  for (const Case& k : {Case{PixelType::U8, 3, 2, 1, false}, Case{PixelType::U16, 1, 3, 2, true},
                        Case{PixelType::F32, 2, 1, 3, true}, Case{PixelType::Rgb, 1, 2, 2, false}}) {
    auto doc = volume(k.type, 5, 3, k.c, k.z, k.t);
    if (k.detached) doc.calibration = ij::core::Calibration{"cm", 0.5, 0.25, 2};
    const fs::path path = dir / (k.detached ? "v.mhd" : "v.mha");
    ASSERT_TRUE(write_metaimage_volume(path, doc, k.detached));
    auto back = read_metaimage(path);
    ASSERT_TRUE(back) << back.error().text();
    expect_same_planes(doc, *back);
    // Only the detached cases were given a calibration; the others must come back without an
    // invented one.
    EXPECT_EQ(back->calibration.has_value(), k.detached);
    if (k.detached) {
      // The file holds millimetres, so the original unit is not restored: 0.5 cm returns as 5 mm
      // and 2 cm as 20 mm.
      EXPECT_EQ(back->calibration->unit, "mm");
      EXPECT_DOUBLE_EQ(back->calibration->pixel_width, 5);
      EXPECT_DOUBLE_EQ(back->calibration->z_spacing, 20);
    }
  }
}

// The place of the volume in the world goes with it while the grid is still the one it was read with: an
// LPS affine as it is, an RAS one (NIfTI) with x and y turned; an unknown convention, another grid or
// another unit writes none.
TEST(MetaImageExport, WorldPlaceOfTheSourceGrid) {
  TempDir dir;
  using ij::core::AxisConvention;
  struct Case {
    AxisConvention convention;
    std::string unit;
    std::uint64_t grid_slices;
    std::string lines;
  };
  // The columns are the steps along x, y and z, with lengths 0.5, 0.5 and 2, and the last column
  // is the origin. The axes are turned by a quarter, so rows written in place of columns would
  // show.
  const ij::core::Matrix4 m{{{0, -0.5, 0, 10}, {0.5, 0, 0, -20}, {0, 0, 2, 5}, {0, 0, 0, 1}}};
  const Case cases[] = {
      {AxisConvention::Lps, "mm", 2,
       "Offset = 10 -20 5\nTransformMatrix = 0 1 0 -1 0 0 0 0 1\nAnatomicalOrientation = ALI\n"},
      {AxisConvention::Ras, "mm", 2,
       "Offset = -10 20 5\nTransformMatrix = 0 -1 0 1 0 0 0 0 1\nAnatomicalOrientation = PRI\n"},
      {AxisConvention::Unknown, "mm", 2, ""},
      {AxisConvention::Lps, "mm", 3, ""},
      {AxisConvention::Lps, "µm", 2, ""},
  };
  for (const Case& k : cases) {
    auto doc = volume(PixelType::U8, 2, 2, 1, 2, 1);
    ij::core::SourceInfo source;
    source.affine = ij::core::SourceAffine{k.unit, m, k.convention};
    source.grid = {2, 2, 1, k.grid_slices, 1};
    doc.source_info = std::make_shared<const ij::core::SourceInfo>(std::move(source));
    ASSERT_TRUE(write_metaimage_volume(dir / "p.mha", doc, false));
    const std::string text = read_file(dir / "p.mha");
    // 24 is the length of the colour line with its newline. What lies between it and
    // ElementDataFile is exactly the placement text, empty when none was written.
    const std::size_t start = text.find("QuellvistaColor = false\n") + 24;
    EXPECT_EQ(text.substr(start, text.find("ElementDataFile") - start), k.lines) << k.lines;
    if (k.lines.empty()) continue;
    // Read back, the affine is the LPS one (spacing 1: the document has no calibration).
    auto back = read_metaimage(dir / "p.mha");
    ASSERT_TRUE(back) << back.error().text();
    // RAS and LPS differ in the sign of x and y, so every entry checked below, all from the first
    // two rows, changes sign.
    const double flip = k.convention == AxisConvention::Ras ? -1 : 1;
    const auto& a = back->source_info->affine->matrix;
    EXPECT_DOUBLE_EQ(a[0][3], flip * 10);
    EXPECT_DOUBLE_EQ(a[1][0], flip * 1);
    EXPECT_DOUBLE_EQ(a[0][1], flip * -1);
  }
}

TEST(MetaImageExport, DetachedPayloadNameAndReplacement) {
  TempDir dir;
  ASSERT_TRUE(write_metaimage_volume(dir / "scan.mhd", volume(PixelType::U8, 4, 4, 1, 2, 1), true));
  auto payloads = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().extension() == ".raw") names.push_back(e.path().filename());
    return names;
  };
  auto first = payloads();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("scan.mhd.quellvista-"));
  // After the prefix come six characters that vary between payloads and the four of .raw.
  EXPECT_EQ(first[0].size(), std::string("scan.mhd.quellvista-").size() + 6 + 4);
  EXPECT_NE(read_file(dir / "scan.mhd").find("ElementDataFile = " + first[0] + "\n"), std::string::npos);
  EXPECT_EQ(fs::file_size(dir / first[0]), 32u);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(dir / first[0]), mode(dir / "scan.mhd"));
  // Sets a known mode on the header, so that the next export has something definite to carry over.
  fs::permissions(dir / "scan.mhd", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A payload that is not ours stays; the replaced header's own payload goes.
  write_file(dir / "other.raw", "x");
  ASSERT_TRUE(write_metaimage_volume(dir / "scan.mhd", volume(PixelType::U8, 4, 4, 1, 3, 1), true));
  auto second = payloads();
  // The two are other.raw and the new payload. The new payload has a different name from the old
  // one, so the old pair stays whole until the new header is in place.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_FALSE(fs::exists(dir / first[0]));
  EXPECT_TRUE(fs::exists(dir / "other.raw"));
  ASSERT_TRUE(read_metaimage(dir / "scan.mhd"));
  // The replaced header's mode goes to the new header and to its new payload.
  const fs::perms kept = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  EXPECT_EQ(mode(dir / "scan.mhd"), kept);
  for (const auto& name : second)
    if (name != "other.raw") {
      EXPECT_EQ(mode(dir / name), kept) << name;
    }

  // A failed header publication takes its new payload with it and keeps the previous pair.
  {
    ScopedExportFault fault(ExportStep::Rename, EIO);
    EXPECT_FALSE(write_metaimage_volume(dir / "scan.mhd", volume(PixelType::U8, 4, 4, 1, 1, 1), true));
  }
  // The same names as before show both that the new payload was removed and that the old one was
  // not; the read below confirms that header and payload still match.
  EXPECT_EQ(payloads(), second);
  EXPECT_TRUE(read_metaimage(dir / "scan.mhd"));
}

TEST(MetaImageExport, RefusalsBeforeAnythingIsWritten) {
  TempDir dir;
  auto rgb2 = write_metaimage_volume(dir / "a.mha", volume(PixelType::Rgb, 2, 2, 2, 1, 1), false);
  ASSERT_FALSE(rgb2);
  EXPECT_EQ(
      rgb2.error().text(),
      "unsupported pixel format: MetaImage RGB requires one color channel; use TIFF for multichannel RGB");
  // The payload's name begins with the header's name and goes into ElementDataFile, where
  // MetaImage readers take LIST as a list of files and a percent sign as a numbering pattern.
  for (const char* name : {"LISTscan.mhd", "scan%d.mhd"}) {
    auto r = write_metaimage_volume(dir / name, volume(PixelType::U8, 2, 2, 1, 1, 1), true);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), IoError::Kind::Message);
  }
  // The header is line-based text, so a line break in the name would split the ElementDataFile
  // entry in two.
  auto broken = write_metaimage_volume(dir / "a\nb.mhd", volume(PixelType::U8, 2, 2, 1, 1, 1), true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "MHD file names must not contain line breaks");
  auto doc = volume(PixelType::U8, 2, 2, 1, 1, 1);
  // Unlike the NIfTI writer, this one refuses pixel as a unit, since its spacing is always in
  // millimetres.
  doc.calibration = ij::core::Calibration{"pixel", 1, 1, 1};
  EXPECT_EQ(write_metaimage_volume(dir / "a.mha", doc, false).error().kind(),
            IoError::Kind::UnsupportedPixelFormat);
  // The reader counts four bytes per sample: one pixel more than 67,108,864 could not be opened again.
  const auto wide = make_plane(PixelType::U8, 67'108'865, 1, [](auto) { return 0.0; });
  auto big = write_metaimage_volume(
      dir / "big.mha",
      make_document(make_stack(PixelType::U8, 67'108'865, 1, 1, 1, 1, [&](auto) { return wide; })), false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), IoError::Kind::Message);
  // Covers every refusal above at once: no header, payload or temporary file may have been left.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- DICOM ----

// The Pixel Data value at the end of a written file, after checking its element header.
std::string pixel_data(const std::string& file, std::uint32_t length, const char* vr) {
  EXPECT_GE(file.size(), length + 12u);
  // The element header takes 12 bytes: a 4-byte tag, a 2-byte type code, 2 reserved bytes and a
  // 4-byte length. Counting back from the end works because Pixel Data is the last element; length
  // must include any padding byte.
  const std::size_t at = file.size() - length - 12;
  EXPECT_EQ(file.substr(at, 4), std::string("\xE0\x7F\x10\x00", 4));
  EXPECT_EQ(file.substr(at + 4, 4), std::string(vr) + std::string("\0\0", 2));
  EXPECT_EQ(ij::core::load_le32(file.data() + at + 8), length);
  return file.substr(file.size() - length);
}

TEST(DicomExport, PixelDataLengthsAndFrameOrder) {
  TempDir dir;
  const auto doc = volume(PixelType::U8, 2, 3, 1, 2, 2);
  ASSERT_TRUE(write_dicom_secondary_capture(dir / "a.dcm", doc));
  const std::string f = read_file(dir / "a.dcm");
  // A DICOM file starts with a 128-byte preamble, followed by this marker.
  EXPECT_EQ(f.substr(128, 4), "DICM");
  // Four frames of 2 × 3 bytes make 24, already even, so no padding is added.
  const std::string pixels = pixel_data(f, 24, "OB");
  for (std::uint64_t k = 0; k < 4; ++k) {
    auto p = doc.stack->plane_at(k).value();
    EXPECT_EQ(std::memcmp(pixels.data() + 6 * k, p->bytes().data(), 6), 0) << k;
  }
  ASSERT_TRUE(write_dicom_secondary_capture(dir / "b.dcm", volume(PixelType::U8, 3, 3, 1, 1, 1)));
  // Nine sample bytes are an odd number, and DICOM values must have even length, so one zero byte
  // follows and the stated length is 10. The 3 × 1 RGB image below also has 9 bytes and goes to
  // 10.
  const std::string odd = pixel_data(read_file(dir / "b.dcm"), 10, "OB");
  EXPECT_EQ(odd[9], '\0');
  ASSERT_TRUE(write_dicom_secondary_capture(dir / "c.dcm", volume(PixelType::U16, 3, 3, 1, 2, 1)));
  pixel_data(read_file(dir / "c.dcm"), 36, "OW");
  ASSERT_TRUE(write_dicom_secondary_capture(dir / "d.dcm", volume(PixelType::Rgb, 3, 1, 1, 1, 1)));
  pixel_data(read_file(dir / "d.dcm"), 10, "OB");
}

TEST(DicomExport, FloatSamplesAreShiftedWholeNumbersOrRefused) {
  TempDir dir;
  // Builds a two-sample image of 12 and v, so that a bad value comes after a good one and every
  // sample has to be examined.
  auto doc_of = [](float v) {
    return make_document(make_stack(PixelType::F32, 2, 1, 1, 1, 1, [&](std::uint64_t) {
      return make_plane(PixelType::F32, 2, 1, [&](std::size_t i) { return i == 0 ? 12.0 : double(v); });
    }));
  };
  ASSERT_TRUE(write_dicom_secondary_capture(dir / "f.dcm", doc_of(-5.0f)));
  const std::string p = pixel_data(read_file(dir / "f.dcm"), 4, "OW");
  // Samples are stored as unsigned 16-bit numbers after adding 32768: 12 becomes 32780 and -5
  // becomes 32763.
  EXPECT_EQ(ij::core::load_le16(p.data()), 32780);
  EXPECT_EQ(ij::core::load_le16(p.data() + 2), 32763);
  // This is the rescale intercept element, by which a reader gets the original values back: 32763
  // - 32768 = -5. The literal is split after \x10 because the D that follows is a hex digit and
  // would be read as part of the escape; the length of 14 keeps the zero bytes.
  EXPECT_NE(read_file(dir / "f.dcm")
                .find(std::string("\x28\x00\x52\x10"
                                  "DS\x06\x00-32768",
                                  14)),
            std::string::npos);
  // One value for each reason to refuse: a fraction, a negative zero whose sign an integer cannot
  // keep, a number whose shifted form 72768 exceeds 65535, and a NaN.
  for (float bad : {0.5f, -0.0f, 40000.0f, std::nanf("")}) {
    auto r = write_dicom_secondary_capture(dir / "g.dcm", doc_of(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().label(), "DICOM");
    EXPECT_TRUE(r.error().text().starts_with("DICOM: DICOM float samples must be finite integers")) << bad;
  }
  EXPECT_FALSE(fs::exists(dir / "g.dcm"));
  EXPECT_TRUE(dir.temporary_names().empty());
}

TEST(DicomExport, ShapeRefusals) {
  TempDir dir;
  auto three = write_dicom_secondary_capture(dir / "a.dcm", volume(PixelType::U8, 2, 2, 3, 1, 1));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().text(),
            "DICOM: DICOM secondary capture supports one grayscale or RGB channel; use TIFF or Zarr for "
            "multichannel datasets");
  // Rows and columns are unsigned 16-bit fields, so 65535 is the last size that fits.
  EXPECT_TRUE(write_dicom_secondary_capture(dir / "w.dcm", volume(PixelType::U8, 65535, 1, 1, 1, 1)));
  const std::string too_big =
      "DICOM: DICOM dimensions exceed 65535 or frame metadata exceeds the supported 100,000-frame limit";
  EXPECT_EQ(
      write_dicom_secondary_capture(dir / "x.dcm", volume(PixelType::U8, 65536, 1, 1, 1, 1)).error().text(),
      too_big);
  // 100,001 frames of one shared 1 × 1 plane.
  const auto tiny = make_plane(PixelType::U8, 1, 1, [](auto) { return 3.0; });
  const auto many =
      make_document(make_stack(PixelType::U8, 1, 1, 1, 100'001, 1, [&](std::uint64_t) { return tiny; }));
  EXPECT_EQ(write_dicom_secondary_capture(dir / "y.dcm", many).error().text(), too_big);
  auto doc = volume(PixelType::U8, 2, 2, 1, 1, 1);
  doc.calibration = ij::core::Calibration{"pixel", 1, 1, 1};
  EXPECT_EQ(write_dicom_secondary_capture(dir / "z.dcm", doc).error().kind(),
            IoError::Kind::UnsupportedPixelFormat);
  EXPECT_FALSE(fs::exists(dir / "x.dcm"));
  EXPECT_FALSE(fs::exists(dir / "z.dcm"));
}

// Each pixel type comes back through the program's own DICOM reader with its samples, grid and spacing.
TEST(DicomExport, RoundTripsThroughTheReader) {
  TempDir dir;
  struct Case {
    PixelType type;
    std::uint64_t z, t;
    const char* name;
  };
  for (const Case& k : {Case{PixelType::U8, 3, 2, "a.dcm"}, Case{PixelType::U16, 2, 1, "b.dcm"},
                        Case{PixelType::F32, 2, 2, "c.dcm"}, Case{PixelType::Rgb, 2, 1, "d.dcm"}}) {
    // Float samples are stored as shifted 16-bit integers, so the float volume holds whole numbers.
    auto doc = k.type != PixelType::F32
                   ? volume(k.type, 7, 5, 1, k.z, k.t)
                   : make_document(make_stack(PixelType::F32, 7, 5, 1, k.z, k.t, [](std::uint64_t plane) {
                       // The values run from -9 (sample 0 of plane 3) to 34, so negative samples
                       // also pass through the shift and back.
                       return make_plane(PixelType::F32, 7, 5,
                                         [&](std::size_t i) { return double(i) - 3.0 * double(plane); });
                     }));
    // Width and height differ on purpose: DICOM stores the spacing between rows before that
    // between columns, and a swap would go unnoticed with square pixels.
    doc.calibration = ij::core::Calibration{"mm", 0.25, 0.5, 3};
    ASSERT_TRUE(write_dicom_secondary_capture(dir / k.name, doc)) << k.name;
    auto back = open_dicom_file(dir / k.name);
    ASSERT_TRUE(back) << k.name << ": " << back.error().text();
    expect_same_planes(doc, *back);
    ASSERT_TRUE(back->calibration) << k.name;
    EXPECT_EQ(back->calibration->unit, "mm");
    EXPECT_DOUBLE_EQ(back->calibration->pixel_width, 0.25) << k.name;
    EXPECT_DOUBLE_EQ(back->calibration->pixel_height, 0.5) << k.name;
    EXPECT_DOUBLE_EQ(back->calibration->z_spacing, 3) << k.name;
  }
}

// A failing write, flush or rename of the export leaves the previous file and no temporary file.
TEST(DicomExport, FailingStepKeepsThePreviousFile) {
  for (const ExportStep step : {ExportStep::Write, ExportStep::FileFlush, ExportStep::Rename}) {
    // Each step gets a new folder, so files left by one failure cannot affect the check of the
    // next.
    TempDir dir;
    write_file(dir / "v.dcm", "previous");
    {
      // The fault ends with this block, before the file is read back below.
      ScopedExportFault fault(step, ENOSPC);
      auto r = write_dicom_secondary_capture(dir / "v.dcm", volume(PixelType::U16, 4, 3, 1, 2, 1));
      ASSERT_FALSE(r) << static_cast<int>(step);
      EXPECT_EQ(r.error().os_error(), ENOSPC);
    }
    EXPECT_EQ(read_file(dir / "v.dcm"), "previous");
    EXPECT_TRUE(dir.temporary_names().empty());
  }
}

TEST(DicomExport, UidsAreVersionFourUuidsInDecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string uid = make_dicom_uid().value();
    ASSERT_TRUE(uid.starts_with("2.25."));
    // The prefix has 5 characters, and a 128-bit number has at most 39 decimal digits.
    ASSERT_LE(uid.size(), 44u);
    unsigned __int128 v = 0;
    for (char ch : uid.substr(5)) {
      ASSERT_TRUE(ch >= '0' && ch <= '9');
      // The decimal digits are gathered back into the 128-bit number, so that the fixed bits of
      // the UUID can be looked at.
      v = v * 10 + static_cast<unsigned>(ch - '0');
    }
    // Counted from the low end, the version nibble sits at bits 76 to 79 and the variant at bits
    // 62 and 63, the top of the second 64-bit half.
    EXPECT_EQ(static_cast<unsigned>((v >> 76) & 0xF), 4u);  // version nibble
    EXPECT_EQ(static_cast<unsigned>((v >> 62) & 0x3), 2u);  // variant bits 10
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(DicomExport, DecimalStringsStayPositiveWithinSixteenCharacters) {
  EXPECT_EQ(dicom_decimal_string(0.5), "0.5");
  EXPECT_EQ(dicom_decimal_string(0.0005), "0.0005");
  EXPECT_EQ(dicom_decimal_string(2), "2");
  // 16 characters is the limit of a DICOM decimal string. The values include one whose shortest
  // exact form is longer (0.1 + 0.2 is 0.30000000000000004), large and small exponents, and the
  // smallest positive double, which must not turn into 0.
  for (double v : {1e-12, 1e-300, 0.1 + 0.2, 123456.789012345678, 3e200, 4.9e-324}) {
    const std::string s = dicom_decimal_string(v);
    EXPECT_LE(s.size(), 16u) << s;
    const double back = std::strtod(s.c_str(), nullptr);
    EXPECT_GT(back, 0.0) << s;
    // The error is measured relative to v, so the same tolerance serves for 1e-300 and for 3e200.
    EXPECT_NEAR(back / v, 1.0, 1e-9) << s;
  }
}

}  // namespace
}  // namespace ij::io
