/*
 * Checks how NIfTI volumes are read, by building header bytes and sample payloads in memory and
 * comparing what the reader returns with values worked out by hand. The Nifti1 struct serializes
 * its fields to a 352-byte header; with_payload appends a predictable byte pattern, gzip
 * optionally compresses the result, and write_nifti_file puts it in a temporary folder. From there
 * a test either opens the file with read_nifti and looks at the document, or calls
 * parse_nifti_header and passes the parsed header with an open file to NiftiVolume, so that
 * read_nifti_plane can cut regions along a chosen axis. Refusals are compared by their full error
 * text, so rewording a message in the reader breaks these tests.
 */
#include "ij-io/nifti/reader.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ij-core/bytes.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/tests/deflate.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using ij::core::SliceAxis;

/// A NIfTI-1 header with the given fields; everything else zero.
struct Nifti1 {
  bool big_endian = false;
  // The explicit length keeps the NUL that ends the magic; bytes() copies exactly four characters,
  // so a replacement must hold at least four.
  std::string magic = std::string("n+1\0", 4);
  // The first entry is the number of dimensions and the rest are their sizes, so the default is a
  // volume of 4 × 3 samples in 2 slices.
  std::vector<std::int16_t> dim = {3, 4, 3, 2, 1, 1, 1, 1};
  std::int16_t datatype = 2, bitpix = 8;
  std::vector<float> pixdim = {1, 1, 1, 1, 0, 0, 0, 0};
  // The offset 352 equals the size of what bytes() returns, so samples appended straight after it
  // start where the header says. A slope of 0 leaves the samples unscaled.
  float vox_offset = 352, slope = 0, inter = 0, cal_max = 0, cal_min = 0;
  std::uint8_t xyzt_units = 2;
  std::int16_t qform_code = 0, sform_code = 0;
  std::vector<float> quatern = {0, 0, 0};  ///< quatern_b, _c, _d
  std::vector<float> qoffset = {0, 0, 0};  ///< qoffset_x, _y, _z
  // The first three rows of the 4 × 4 sform matrix, row by row, four numbers each.
  std::vector<float> srow = std::vector<float>(12, 0.0f);

  // Copies the bit pattern of v to offset at, through an unsigned integer of the same width so
  // that floats can be swapped like integers. Only 2-byte and 4-byte types compile, because
  // bit_cast needs equal sizes. The buffer must already reach at + sizeof(T), since nothing is
  // resized here. The swap starts from native order, so the flag gives big-endian output on a
  // little-endian host.
  template <typename T>
  void put(std::vector<std::uint8_t>& b, std::size_t at, T v) const {
    using U = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
    U u = std::bit_cast<U>(v);
    if (big_endian) u = std::byteswap(u);
    std::memcpy(b.data() + at, &u, sizeof(U));
  }
  // Lays the fields out at their fixed NIfTI-1 offsets. The header proper is 348 bytes and the
  // last four stay zero, which makes 352. The vectors are indexed without a check, so a test that
  // replaces one must keep its length: 8 for dim and pixdim, 3 for quatern and qoffset, 12 for
  // srow.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b(352, 0);
    put<std::int32_t>(b, 0, 348);
    for (int i = 0; i < 8; ++i) put(b, 40 + 2 * i, dim[i]);
    put(b, 70, datatype);
    put(b, 72, bitpix);
    for (int i = 0; i < 8; ++i) put(b, 76 + 4 * i, pixdim[i]);
    put(b, 108, vox_offset);
    put(b, 112, slope);
    put(b, 116, inter);
    // A single byte has no byte order, so it is stored without put.
    b[123] = xyzt_units;
    put(b, 124, cal_max);
    put(b, 128, cal_min);
    put(b, 252, qform_code);
    put(b, 254, sform_code);
    for (int i = 0; i < 3; ++i) put(b, 256 + 4 * i, quatern[i]);
    for (int i = 0; i < 3; ++i) put(b, 268 + 4 * i, qoffset[i]);
    for (int i = 0; i < 12; ++i) put(b, 280 + 4 * i, srow[i]);
    std::memcpy(b.data() + 344, magic.data(), 4);
    return b;
  }
};

// The stream is a temporary that is flushed and closed at the end of the statement, so the file is
// complete before a test opens it. A failed write is not reported here.
void write_nifti_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> gzip(const std::vector<std::uint8_t>& in) {
  return testing::deflate_stream(std::span(in), testing::Wrapping::Gzip);
}

// Appends n bytes where byte i is (7i + 1) mod 256. Since 7 is odd, two bytes are equal only when
// their indices differ by a multiple of 256, so in a small volume a wrong offset shows up as a
// wrong value. Byte 18, for example, is 127. An empty header gives a bare payload, as an .img file
// needs.
std::vector<std::uint8_t> with_payload(std::vector<std::uint8_t> header, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) header.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  return header;
}

using ij::core::testing::pixel;

TEST(Nifti, ReadsSingleFileWithLazyPlanesSectionsAndSourceRecord) {
  core::testing::TempDir dir;
  Nifti1 h;
  // The leading 1 is the sign factor of the qform, and the next three are the voxel sizes, which
  // become both the calibration and the diagonal of the affine.
  h.pixdim = {1, 0.5f, 0.5f, 2, 0, 0, 0, 0};
  h.qform_code = 1;  // quaternion (0, 0, 0): the diagonal
  const auto path = dir / "head.nii";
  write_nifti_file(path, with_payload(h.bytes(), 4 * 3 * 2));
  auto doc = read_nifti(path);
  ASSERT_TRUE(doc) << doc.error().text();
  const auto& stack = *doc->stack;
  EXPECT_EQ(stack.dims().width, 4u);
  EXPECT_EQ(stack.dims().height, 3u);
  EXPECT_EQ(stack.dims().slices, 2u);
  ASSERT_TRUE(doc->calibration);
  EXPECT_EQ(*doc->calibration, (ij::core::Calibration{"mm", 0.5, 0.5, 2}));
  ASSERT_TRUE(doc->source_info && doc->source_info->affine);
  EXPECT_EQ(doc->source_info->affine->matrix[2][2], 2.0);
  EXPECT_EQ(doc->source_info->affine->convention, ij::core::AxisConvention::Ras);
  EXPECT_FALSE(doc->source_info->time_axis);
  // Unscaled 8-bit samples get the full range of their type, whatever values the payload holds.
  EXPECT_EQ(doc->displays[0].min, 0.0);
  EXPECT_EQ(doc->displays[0].max, 255.0);

  auto plane = stack.plane_at(1);
  ASSERT_TRUE(plane);
  // Sample (x, y, z) holds (x + 4y + 12z)·7 + 1.
  EXPECT_EQ(pixel(**plane, 2, 1), ((2 + 4 + 12) * 7 + 1) % 256);

  // Built directly from the header and the open file, since the document's stack hands out whole
  // XY planes and the cuts below need other axes and partial regions.
  const auto volume =
      std::make_shared<NiftiVolume>(*parse_nifti_header(h.bytes()), *SharedFile::open(path), path);
  // The region is given as start x, start z, width, height. It starts at x = 1, so pixel (0, 1) of
  // the result is the sample x = 1, y = 1, z = 1: index 17, value 120.
  auto xz = read_nifti_plane(*volume, SliceAxis::XZ, 1, 0, 0, {1, 0, 3, 2});
  ASSERT_TRUE(xz);
  EXPECT_EQ(pixel(*xz, 0, 1), ((1 + 4 + 12) * 7 + 1) % 256);
  // In a YZ cut the horizontal axis is y and the vertical one is z, so pixel (2, 1) at x = 3 is
  // index 3 + 8 + 12 = 23, value 162.
  auto yz = read_nifti_plane(*volume, SliceAxis::YZ, 3, 0, 0, {0, 0, 3, 2});
  ASSERT_TRUE(yz);
  EXPECT_EQ(pixel(*yz, 2, 1), ((3 + 8 + 12) * 7 + 1) % 256);
  // The numbers in the description are the zero-based arguments as given. This volume has no third
  // time point, so describing a source must not depend on its plane being readable.
  EXPECT_EQ(NiftiPlaneSource(volume, 1, 0, 2).describe(), path.string() + " C1 Z0 T2");
}

// A YZ column is read in spans of the slice while image rows are close, several spans when the column is
// long, and sample by sample when rows are far apart; every shape gives the samples the planes hold.
TEST(Nifti, YzColumnsOfNarrowTallAndWideVolumes) {
  core::testing::TempDir dir;
  struct Shape {
    std::int16_t width, height;
  };
  for (const Shape shape : {Shape{4, 3}, Shape{4096, 300}, Shape{17000, 3}}) {
    Nifti1 h;
    h.dim = {3, shape.width, shape.height, 2, 1, 1, 1, 1};
    const std::size_t n = std::size_t(shape.width) * std::size_t(shape.height) * 2;
    const auto path = dir / ("yz" + std::to_string(shape.width) + ".nii");
    write_nifti_file(path, with_payload(h.bytes(), n));
    const NiftiVolume volume(*parse_nifti_header(h.bytes()), *SharedFile::open(path), path);
    // The last column but one, so that samples lie on both sides of the column in each row.
    const std::uint64_t x = std::uint64_t(shape.width) - 2;
    // Starting at row 1 makes the region's own offset count; all three shapes are tall enough for
    // it.
    const std::uint64_t y0 = shape.height > 2 ? 1 : 0;
    const std::uint64_t rows = std::uint64_t(shape.height) - y0;
    auto yz = read_nifti_plane(volume, SliceAxis::YZ, x, 0, 0, {y0, 0, rows, 2});
    ASSERT_TRUE(yz) << yz.error().text();
    for (std::uint64_t z = 0; z < 2; ++z)
      for (std::uint64_t y = 0; y < rows; ++y) {
        // Index of the sample in the file, with y counted from the region's first row. For the 4 ×
        // 3 shape with y = 0 and z = 1 it is 2 + 4 · (1 + 0 + 3) = 18, so the byte is 127.
        const std::uint64_t k = x + std::uint64_t(shape.width) * (y0 + y + std::uint64_t(shape.height) * z);
        // An ASSERT stops at the first wrong sample instead of printing hundreds of failures for
        // the tall shape.
        ASSERT_EQ(pixel(*yz, y, z), double(std::uint8_t(k * 7 + 1))) << shape.width << " " << y << " " << z;
      }
  }
}

// The qform with a negative qfac (pixdim[0]) is left-handed: its third column is negated. A header whose
// sform differs from its qform is placed by the sform, and keeps its qform in the source record.
TEST(Nifti, LeftHandedQformAndAnSformThatDiffersFromIt) {
  using ij::core::Matrix4;
  Nifti1 h;
  h.pixdim = {-1, 0.5f, 0.5f, 2, 0, 0, 0, 0};
  h.qform_code = 1;
  h.quatern = {0, 0, 1};  // a half turn about z: x and y flip
  h.qoffset = {10, 20, 30};
  // The half turn gives the diagonal (-1, -1, 1). Scaled by the spacings 0.5, 0.5 and 2 and with
  // the third column negated, it becomes (-0.5, -0.5, -2); the offsets fill the last column.
  const Matrix4 left_handed = {{{-0.5, 0, 0, 10}, {0, -0.5, 0, 20}, {0, 0, -2, 30}, {0, 0, 0, 1}}};
  auto q = parse_nifti_header(h.bytes());
  ASSERT_TRUE(q) << q.error().text();
  EXPECT_EQ(q->info.affine_source, ij::core::AffineSource::Qform);
  EXPECT_EQ(q->affine, left_handed);
  h.pixdim[0] = 1;  // the same quaternion, right-handed
  auto right = parse_nifti_header(h.bytes());
  ASSERT_TRUE(right);
  EXPECT_EQ(right->affine[2][2], 2.0);

  // Back to the left-handed form, because the qform kept beside the sform is compared with
  // left_handed below.
  h.pixdim[0] = -1;
  h.sform_code = 2;
  // Voxels of 1.5 × 0.75 × 3 mm, x and y swapped, shifted; nothing like the qform.
  h.srow = {0, 0.75f, 0, -5, 1.5f, 0, 0, 6, 0, 0, 3, -7};
  // The rows of srow with the fixed last row (0, 0, 0, 1) added.
  const Matrix4 sform = {{{0, 0.75, 0, -5}, {1.5, 0, 0, 6}, {0, 0, 3, -7}, {0, 0, 0, 1}}};
  auto both = parse_nifti_header(h.bytes());
  ASSERT_TRUE(both) << both.error().text();
  EXPECT_EQ(both->info.affine_source, ij::core::AffineSource::Sform);
  EXPECT_EQ(both->affine, sform);
  // Both forms stay in the record although only one places the volume, so choosing the sform loses
  // nothing of the qform.
  ASSERT_TRUE(both->info.qform_present && both->info.sform_present);
  EXPECT_EQ(both->info.qform, left_handed);
  EXPECT_EQ(both->info.sform, sform);

  // The document's calibration follows the selected (sform) columns, one length per axis.
  core::testing::TempDir dir;
  const auto path = dir / "placed.nii";
  write_nifti_file(path, with_payload(h.bytes(), 4 * 3 * 2));
  auto doc = read_nifti(path);
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_TRUE(doc->calibration);
  // The width is the length of the first column, (0, 1.5, 0), and the height that of the second,
  // (0.75, 0, 0). The pixdim spacings 0.5, 0.5 and 2 are still in the header, so a calibration
  // taken from them would fail here.
  EXPECT_EQ(doc->calibration->pixel_width, 1.5);
  EXPECT_EQ(doc->calibration->pixel_height, 0.75);
  EXPECT_EQ(doc->calibration->z_spacing, 3.0);
  ASSERT_TRUE(doc->source_info && doc->source_info->affine);
  EXPECT_EQ(doc->source_info->affine->matrix, sform);
}

TEST(Nifti, BigEndianSignedAndScaledVolumes) {
  core::testing::TempDir dir;
  Nifti1 h;
  h.big_endian = true;
  h.dim = {2, 2, 1, 1, 1, 1, 1, 1};
  h.datatype = 4;
  h.bitpix = 16;
  auto bytes = h.bytes();
  // Written by hand with the high byte first: 0xFFFE is -2 and 0x0005 is 5.
  for (std::uint8_t v : {0xFF, 0xFE, 0x00, 0x05}) bytes.push_back(v);  // -2, 5
  write_nifti_file(dir / "be.nii", bytes);
  auto doc = read_nifti(dir / "be.nii");
  ASSERT_TRUE(doc) << doc.error().text();
  auto plane = doc->stack->plane_at(0);
  EXPECT_EQ(pixel(**plane, 0, 0), -2.0);
  EXPECT_EQ(pixel(**plane, 1, 0), 5.0);
  // Signed samples are displayed over the range found in the data, not over the full range of
  // their type.
  EXPECT_EQ(doc->displays[0].min, -2.0);
  EXPECT_EQ(doc->displays[0].max, 5.0);

  Nifti1 s;
  s.dim = {2, 2, 1, 1, 1, 1, 1, 1};
  // Stored 0 becomes 2 · 0 - 1 = -1 and stored 255 becomes 2 · 255 - 1 = 509. Neither fits 8 bits,
  // which is why the plane type has to change to F32.
  s.slope = 2;
  s.inter = -1;
  auto sb = s.bytes();
  sb.push_back(0);
  sb.push_back(255);
  write_nifti_file(dir / "scaled.nii", sb);
  auto scaled = read_nifti(dir / "scaled.nii");
  ASSERT_TRUE(scaled) << scaled.error().text();
  EXPECT_EQ(scaled->stack->pixel_type(), ij::core::PixelType::F32);
  auto sp = scaled->stack->plane_at(0);
  EXPECT_EQ(pixel(**sp, 0, 0), -1.0);
  EXPECT_EQ(pixel(**sp, 1, 0), 509.0);

  // 1e30 × 1e10 overflows a float: the windows read at open fail, and so does the open.
  s.datatype = 16;
  s.bitpix = 32;
  s.slope = 1e10f;
  s.inter = 0;
  auto ob = s.bytes();
  // The NaN comes first and is not what the refusal is about: the message speaks of finite
  // samples, and only 1e30 is one.
  for (float v : {NAN, 1e30f}) {
    const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) ob.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  write_nifti_file(dir / "over.nii", ob);
  EXPECT_EQ(read_nifti(dir / "over.nii").error().text(),
            "NIfTI: scaled finite samples overflow or underflow F32; this intensity scaling is unsupported "
            "without numeric loss");
}

// Scaling is real only with a number other than 0 as slope and not the pair 1, 0: the type stays that of
// the samples (signed 16-bit samples always become floats, there is no signed 16-bit plane) and the values
// are the stored ones; real scaling makes floats of every kind.
TEST(Nifti, OnlyRealIntensityScalingConvertsTheType) {
  core::testing::TempDir dir;
  // Each row holds the header fields, then the expected plane type and both expected values. An
  // intercept without a usable slope is ignored, even an infinite one. With slope 1 and intercept
  // -1024, 7 becomes -1017 and 65533 becomes 64509.
  const struct {
    std::int16_t datatype;
    float slope, inter;
    ij::core::PixelType type;
    double first, second;  ///< the samples stored as 7 and -3 (65533 unsigned)
  } cases[] = {
      {512, 0, 0, ij::core::PixelType::U16, 7, 65533},
      {512, 0, INFINITY, ij::core::PixelType::U16, 7, 65533},
      {512, NAN, 5, ij::core::PixelType::U16, 7, 65533},
      {512, 1, 0, ij::core::PixelType::U16, 7, 65533},
      {512, 2, 0, ij::core::PixelType::F32, 14, 131066},
      {512, 1, -1024, ij::core::PixelType::F32, -1017, 64509},
      {4, 0, 0, ij::core::PixelType::F32, 7, -3},
      {4, 1, 0, ij::core::PixelType::F32, 7, -3},
      {4, 2, 0, ij::core::PixelType::F32, 14, -6},
  };
  // Numbers the files, so each case reads a file of its own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.datatype << " slope " << c.slope << " inter " << c.inter);
    Nifti1 h;
    h.dim = {2, 2, 1, 1, 1, 1, 1, 1};
    h.datatype = c.datatype;
    h.bitpix = 16;
    h.slope = c.slope;
    h.inter = c.inter;
    auto bytes = h.bytes();
    // Little-endian 0x0007 and 0xFFFD. The second is 65533 as unsigned and -3 as signed, so the
    // same bytes serve both datatypes.
    for (std::uint8_t v : {0x07, 0x00, 0xFD, 0xFF}) bytes.push_back(v);
    const fs::path path = dir / ("s" + std::to_string(n++) + ".nii");
    write_nifti_file(path, bytes);
    auto doc = read_nifti(path);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->stack->pixel_type(), c.type);
    auto plane = doc->stack->plane_at(0);
    ASSERT_TRUE(plane);
    EXPECT_EQ(pixel(**plane, 0, 0), c.first);
    EXPECT_EQ(pixel(**plane, 1, 0), c.second);
  }
}

// Unscaled 16-bit and float samples are read straight into the plane and swapped there; whole planes and
// partial regions of each byte order must give the same values.
TEST(Nifti, UnscaledSamplesOfBothByteOrdersInPlanesAndRegions) {
  core::testing::TempDir dir;
  for (const bool be : {false, true})
    for (const auto& [datatype, bitpix] : {std::pair<std::int16_t, std::int16_t>{512, 16}, {16, 32}}) {
      Nifti1 h;
      h.big_endian = be;
      h.dim = {3, 3, 2, 2, 1, 1, 1, 1};
      h.datatype = datatype;
      h.bitpix = bitpix;
      auto bytes = h.bytes();
      // Twelve samples fill 3 × 2 × 2 voxels. The largest 16-bit value, 11007, fits its type, and
      // the floats are multiples of 0.5, so the comparisons can be exact.
      for (int k = 0; k < 12; ++k) {
        const std::size_t at = bytes.size();
        if (bitpix == 16) {
          // The buffer grows first, because put writes only into bytes that already exist.
          bytes.resize(at + 2);
          h.put<std::uint16_t>(bytes, at, static_cast<std::uint16_t>(1000 * k + 7));
        } else {
          bytes.resize(at + 4);
          h.put<float>(bytes, at, 0.5f * static_cast<float>(k) - 2.0f);
        }
      }
      const auto name = std::to_string(datatype) + (be ? "be.nii" : "le.nii");
      write_nifti_file(dir / name, bytes);
      auto doc = read_nifti(dir / name);
      ASSERT_TRUE(doc) << doc.error().text();
      // Repeats the formula of the write loop for a voxel. For (2, 1, 1) the index is 2 + 3 · (1 +
      // 2) = 11, so the value is 11007 or 3.5.
      const auto value = [&](int x, int y, int z) {
        const int k = x + 3 * (y + 2 * z);
        return bitpix == 16 ? 1000.0 * k + 7 : 0.5 * k - 2.0;
      };
      for (int z = 0; z < 2; ++z) {
        auto plane = doc->stack->plane_at(static_cast<std::uint64_t>(z));
        ASSERT_TRUE(plane);
        for (int y = 0; y < 2; ++y)
          for (int x = 0; x < 3; ++x) EXPECT_EQ(pixel(**plane, x, y), value(x, y, z)) << name;
      }
      const NiftiVolume volume(*parse_nifti_header(h.bytes()), *SharedFile::open(dir / name), dir / name);
      // Two samples of the second row of slice 1, starting at x = 1. They begin in the middle of a
      // row, at index 10, so this read cannot start at a plane or row boundary.
      auto region = read_nifti_plane(volume, SliceAxis::XY, 1, 0, 0, {1, 1, 2, 1});
      ASSERT_TRUE(region) << region.error().text();
      EXPECT_EQ(pixel(*region, 0, 0), value(1, 1, 1)) << name;
      EXPECT_EQ(pixel(*region, 1, 0), value(2, 1, 1)) << name;
      auto yz = read_nifti_plane(volume, SliceAxis::YZ, 2, 0, 0, {0, 0, 2, 2});
      ASSERT_TRUE(yz) << yz.error().text();
      EXPECT_EQ(pixel(*yz, 1, 1), value(2, 1, 1)) << name;
    }
}

TEST(Nifti, HeaderRefusals) {
  struct Case {
    const char* what;
    std::function<void(Nifti1&)> edit;
    std::string error;
  };
  // Each edit changes a default header that is otherwise accepted, so the expected message belongs
  // to that change. Where one edit could break several rules, the text also fixes which check
  // reports first.
  const Case cases[] = {
      {"analyze", [](Nifti1& h) { h.magic = std::string(4, '\0'); },
       "NIfTI: invalid magic; Analyze 7.5 headers are not NIfTI"},
      {"dim0", [](Nifti1& h) { h.dim[0] = 0; }, "NIfTI: dimension count must be between 1 and 7"},
      {"dim4 zero", [](Nifti1& h) { h.dim = {4, 2, 2, 2, 0, 1, 1, 1}; },
       "NIfTI: active dimensions must be positive"},
      {"dim6", [](Nifti1& h) { h.dim = {6, 2, 2, 2, 1, 1, 2, 1}; },
       "NIfTI: non-singleton dimensions 6/7 are unsupported; they cannot be silently flattened"},
      {"float64", [](Nifti1& h) { h.datatype = 64, h.bitpix = 64; },
       "unsupported pixel format: NIfTI datatype 64 cannot be imported without numeric loss; supported types "
       "are U8, I8, U16, I16, F32 and RGB24"},
      {"bitpix", [](Nifti1& h) { h.datatype = 4, h.bitpix = 8; }, "NIfTI: bitpix disagrees with datatype"},
      {"vox 348", [](Nifti1& h) { h.vox_offset = 348; },
       "NIfTI: single-file vox_offset must be at least 352"},
      {"vox frac", [](Nifti1& h) { h.vox_offset = 352.5; },
       "NIfTI: vox_offset must be a nonnegative integer"},
      {"slope inf", [](Nifti1& h) { h.slope = 2, h.inter = INFINITY; },
       "NIfTI: active intensity slope/intercept must be finite"},
      {"spacing", [](Nifti1& h) { h.pixdim[2] = 0; },
       "NIfTI: active spatial pixel spacings must be positive and finite"},
      {"sform",
       [](Nifti1& h) {
         // The second row is twice the first, so the determinant is 0. The qform is switched on as
         // well to show that a bad sform is refused and not replaced by it.
         h.sform_code = 2, h.qform_code = 1;
         h.srow = {1, 2, 3, 0, 2, 4, 6, 0, 0, 0, 1, 0};
       },
       "NIfTI: sform is singular or overflows"},
      {"planes", [](Nifti1& h) { h.dim = {4, 1, 1, 30000, 40, 1, 1, 1}; },
       "Volume exceeds one million planes"},
  };
  // Only header bytes are parsed, with no file or payload. That is why the case of 30000 × 40 =
  // 1,200,000 planes costs nothing to test.
  for (const Case& c : cases) {
    Nifti1 h;
    c.edit(h);
    auto parsed = parse_nifti_header(h.bytes());
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().text(), c.error) << c.what;
  }
  auto bytes = Nifti1{}.bytes();
  // The size field is little-endian and 348 is 0x015C, so raising its lowest byte from 0x5C to
  // 0x5D makes it 349.
  bytes[0] = 0x5D;  // 349
  EXPECT_EQ(parse_nifti_header(bytes).error().text(),
            "NIfTI: header size must be 348 (NIfTI-1) or 540 (NIfTI-2)");
}

TEST(Nifti, GzipSingleFilesAndTheirLimits) {
  core::testing::TempDir dir;
  Nifti1 h;
  // A 352-byte header and 24 samples of one byte, 376 bytes in all; the limits below are measured
  // from this length.
  const auto plain = with_payload(h.bytes(), 24);
  write_nifti_file(dir / "a.nii.gz", gzip(plain));
  auto doc = read_nifti(dir / "a.nii.gz");
  ASSERT_TRUE(doc) << doc.error().text();
  // Slice 1 starts at sample 12, so its first value is 85.
  EXPECT_EQ(pixel(**doc->stack->plane_at(1), 0, 0), (12 * 7 + 1));

  auto short_payload = plain;
  // One byte short after decompression, while the gzip stream itself is complete.
  short_payload.resize(plain.size() - 1);
  write_nifti_file(dir / "short.nii.gz", gzip(short_payload));
  EXPECT_EQ(read_nifti(dir / "short.nii.gz").error().text(), "NIfTI: truncated gzip pixel payload");

  auto trailing = plain;
  // Exactly 64 KiB past the payload is still accepted; the single byte pushed next crosses the
  // limit. The pair pins the boundary from both sides.
  trailing.resize(plain.size() + 65536, 0);
  write_nifti_file(dir / "trail.nii.gz", gzip(trailing));
  EXPECT_TRUE(read_nifti(dir / "trail.nii.gz"));
  trailing.push_back(0);
  write_nifti_file(dir / "over.nii.gz", gzip(trailing));
  EXPECT_EQ(read_nifti(dir / "over.nii.gz").error().text(),
            "NIfTI: gzip expansion exceeds the declared payload plus 64 KiB trailing allowance");

  auto cut = gzip(plain);
  // Half of the compressed stream is lost, so it cannot be decoded to its end. Only failure is
  // checked, not the wording.
  cut.resize(cut.size() / 2);
  write_nifti_file(dir / "cut.nii.gz", cut);
  EXPECT_FALSE(read_nifti(dir / "cut.nii.gz"));

  write_nifti_file(dir / "short.nii", short_payload);
  EXPECT_EQ(read_nifti(dir / "short.nii").error().text(),
            "NIfTI: truncated pixel payload: need 376 bytes, found 375");
}

TEST(Nifti, PairsAndLayoutChecks) {
  core::testing::TempDir dir;
  Nifti1 h;
  h.magic = std::string("ni1\0", 4);
  // In a pair the samples start at the first byte of the image file, so the offset is 0 and the
  // minimum of 352 for single files does not apply.
  h.vox_offset = 0;
  auto header = h.bytes();
  // Drops the four bytes after the header proper, which leaves a bare 348-byte header file.
  header.resize(348);
  // The header must be read before its image is written, since the first expectation is the
  // missing partner.
  write_nifti_file(dir / "x.HDR", header);
  EXPECT_EQ(read_nifti(dir / "x.HDR").error().text(),
            "NIfTI: missing paired .img file beside " + (dir / "x.HDR").string());
  // The partner is found with an upper-case extension and gzip compression, although the header is
  // neither compressed nor named .gz.
  write_nifti_file(dir / "x.IMG.gz", gzip(with_payload({}, 24)));
  auto doc = read_nifti(dir / "x.HDR");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(pixel(**doc->stack->plane_at(0), 1, 0), 8.0);
  // Choosing the image half has to lead back to the header, since the image holds nothing but
  // samples.
  auto from_image = read_nifti(dir / "x.IMG.gz");
  ASSERT_TRUE(from_image) << from_image.error().text();

  // The same header is followed by samples in one .nii file. Its magic announces a pair, so the
  // layout is refused.
  write_nifti_file(dir / "ni1.nii", with_payload(header, 24));
  EXPECT_EQ(read_nifti(dir / "ni1.nii").error().text(),
            "NIfTI: magic does not match single-file (.nii) or paired (.hdr/.img) layout");
}

// The partner of the chosen file is read only from the chosen file's folder: a link that leads the
// partner out of it is refused by name, whichever half the user chose; a link inside the folder is followed.
TEST(Nifti, PartnerLinkedFromElsewhereIsRefused) {
  core::testing::TempDir dir, outside;
  Nifti1 h;
  h.magic = std::string("ni1\0", 4);
  h.vox_offset = 0;
  auto header = h.bytes();
  header.resize(348);
  // Both halves outside form a valid pair, so the refusals below come from where the links lead
  // and not from the contents.
  write_nifti_file(outside / "secret.img", with_payload({}, 24));
  write_nifti_file(outside / "secret.hdr", header);
  write_nifti_file(dir / "a.hdr", header);
  fs::create_symlink(outside / "secret.img", dir / "a.img");
  write_nifti_file(dir / "b.img", with_payload({}, 24));
  fs::create_symlink(outside / "secret.hdr", dir / "b.hdr");
  const std::string beside =
      " lies outside the folder of the file that names it; a payload must lie beside its header";
  EXPECT_EQ(read_nifti(dir / "a.hdr").error().text(), "NIfTI image file a.img" + beside);
  EXPECT_EQ(read_nifti(dir / "b.img").error().text(), "NIfTI header b.hdr" + beside);
  // The chosen file itself may be a link; a partner linked inside the folder opens.
  write_nifti_file(dir / "c-data.img", with_payload({}, 24));
  // The target is relative and resolves against the folder of the link, so it stays beside the
  // header.
  fs::create_symlink("c-data.img", dir / "c.img");
  write_nifti_file(dir / "c.hdr", header);
  EXPECT_TRUE(read_nifti(dir / "c.hdr"));
  // The same files open when chosen where they lie, because there the partner is in the header's
  // own folder.
  EXPECT_TRUE(read_nifti(outside / "secret.hdr"));
}

TEST(Nifti, DisplayRangesFollowTheData) {
  core::testing::TempDir dir;
  Nifti1 h;
  h.dim = {2, 2, 1, 1, 1, 1, 1, 1};
  h.datatype = 16;
  h.bitpix = 32;
  auto bytes = h.bytes();
  // With two equal samples the data range would have no width, so the expected maximum is one
  // above the minimum: 5 to 6.
  for (float v : {5.0f, 5.0f}) {
    std::uint32_t u = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  write_nifti_file(dir / "const.nii", bytes);
  auto doc = read_nifti(dir / "const.nii");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->displays[0].min, 5.0);
  EXPECT_EQ(doc->displays[0].max, 6.0);

  Nifti1 u16;
  // The fifth dimension has size 2 and the others size 1, which gives two channels of one 16-bit
  // sample each: 4 payload bytes and one display per channel.
  u16.dim = {5, 1, 1, 1, 1, 2, 1, 1};
  u16.datatype = 512;
  u16.bitpix = 16;
  u16.cal_min = 100;
  u16.cal_max = 400;
  write_nifti_file(dir / "two.nii", with_payload(u16.bytes(), 4));
  auto two = read_nifti(dir / "two.nii");
  ASSERT_TRUE(two) << two.error().text();
  ASSERT_EQ(two->displays.size(), 2u);
  // The maximum is the full 16-bit one, although the header sets cal_max to 400.
  EXPECT_EQ(two->displays[1].max, 65535.0);
  // Two channels alone do not make the document a composite.
  EXPECT_FALSE(two->composite);
}

}  // namespace
}  // namespace ij::io
