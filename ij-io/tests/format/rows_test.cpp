// The format rows as one table: what the probe, the decoder choice and the writer choice walk.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/format/classify.hpp"
#include "ij-io/format/row.hpp"

namespace ij::io::format {
namespace {

using namespace std::string_view_literals;

TEST(FormatRows, EachRowIsWholeAndClaimsItsOwnExtensions) {
  std::set<std::string_view> names, extensions;
  std::set<SinglePlaneFormat> writers;
  for (const FormatRow* row : format_rows()) {
    SCOPED_TRACE(std::string(row->name));
    EXPECT_TRUE(names.insert(row->name).second);
    EXPECT_TRUE(!row->extensions.empty() || row->claims) << "a row no path can reach";
    // Two rows claiming one extension would make the choice depend on the order of the list.
    for (std::string_view ext : row->extensions) EXPECT_TRUE(extensions.insert(ext).second) << ext;
    // A codec row is read through its decoder; a file row brings its own probe and decode.
    if (row->codec) {
      EXPECT_FALSE(row->probe || row->decode || row->read_planes || row->open || row->open_all ||
                   row->claims);
    } else if (!row->planes_refusal.empty()) {
      // A volume row opens documents only, through exactly one of the two document readers.
      EXPECT_NE(row->open == nullptr, row->open_all == nullptr);
      EXPECT_EQ(row->open_all != nullptr, !row->several_refusal.empty());
      EXPECT_FALSE(row->probe || row->decode || row->read_planes || row->signature || row->encode);
    } else {
      EXPECT_TRUE(row->probe && row->decode);
      EXPECT_EQ(row->signature, nullptr);
    }
    EXPECT_EQ(row->save_format.has_value(), row->encode != nullptr);
    if (row->save_format) {
      EXPECT_TRUE(writers.insert(*row->save_format).second);
    }
  }
  EXPECT_EQ(writers, (std::set{SinglePlaneFormat::Png, SinglePlaneFormat::Jpeg, SinglePlaneFormat::JpegLs,
                               SinglePlaneFormat::Jpeg2000}));
}

TEST(FormatRows, SignaturesAndExtensionsPickTheirRow) {
  struct Case {
    std::string_view head;
    std::string_view name;
  };
  const Case signatures[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "PNG"},
      {"\xff\xd8\xff\xe0"sv, "JPEG"},
      {"GIF87a"sv, "GIF"},
      {"GIF89a"sv, "GIF"},
      {"BM\x36\0\0\0"sv, "BMP"},
      {"\0\0\1\0\1\0"sv, "ICO"},
      {"DDS \x7c\0\0\0"sv, "DDS"},
      {"#?RADIANCE\n"sv, "HDR"},
      {"#?RGBE\n"sv, "HDR"},
      {"\x76\x2f\x31\x01\2\0\0\0"sv, "OpenEXR"},
      {"P5\n4 4\n255\n"sv, "PNM"},
      {"P7\nWIDTH"sv, "PNM"},
  };
  for (const Case& c : signatures) {
    const auto head = std::span(reinterpret_cast<const std::uint8_t*>(c.head.data()), c.head.size());
    const FormatRow* row = codec_row_for_signature(head);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_EQ(row->name, c.name);
  }
  // Near misses and the formats that have no signature among the codecs.
  for (std::string_view head : {"\x89PNG\r\n\x1a"sv, "\xff\xd8"sv, "GIF88a"sv, "P8"sv, "II*\0"sv, ""sv}) {
    EXPECT_EQ(
        codec_row_for_signature(std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size())),
        nullptr);
  }

  EXPECT_EQ(file_row_for_extension("tiff")->name, "TIFF");
  EXPECT_EQ(file_row_for_extension("jls")->name, "JPEG-LS");
  EXPECT_EQ(file_row_for_extension("jpc")->name, "JPEG2000");
  EXPECT_EQ(file_row_for_extension("png"), nullptr);
  EXPECT_EQ(codec_row_for_extension("vst")->name, "TGA");
  EXPECT_EQ(codec_row_for_extension("jfif")->name, "JPEG");
  EXPECT_EQ(codec_row_for_extension("tif"), nullptr);
  EXPECT_EQ(row_for_save_format(SinglePlaneFormat::Jpeg2000)->name, "JPEG2000");
}

// The open dispatch walks the same list: every path is classified once and the first row that claims it
// wins, so a NIfTI name or a DICOM signature goes before a 2-D extension.
TEST(FormatRows, ClassifiedPathsPickTheirRow) {
  using ij::core::testing::TempDir;
  TempDir dir;
  std::filesystem::create_directories(dir / "store.zarr");
  dir.write("store.zarr/zarr.json", R"({"zarr_format":3,"node_type":"group"})");
  std::filesystem::create_directories(dir / "plain");
  std::string dicom(132, '\0');
  dicom.replace(128, 4, "DICM");
  dir.write("scan.tif", dicom);  // a DICOM file behind a TIFF extension
  dir.write("page.tif", "II*\0");
  dir.write("slice.IMA", dicom);
  struct Case {
    std::filesystem::path path;
    PathKind kind;
    std::string_view row;  // empty: no row, decoded by signature
  };
  const Case cases[] = {
      {dir / "store.zarr", PathKind::ZarrStore, "Zarr"},
      {dir / "store.zarr" / "zarr.json", PathKind::ZarrStore, "Zarr"},
      {dir / "plain", PathKind::Folder, ""},
      {dir / "brain.NII.GZ", PathKind::File, "NIfTI"},
      {dir / "pair.img", PathKind::File, "NIfTI"},
      {dir / "scan.tif", PathKind::File, "DICOM"},
      {dir / "slice.IMA", PathKind::File, "DICOM"},
      {dir / "missing.DCM", PathKind::File, "DICOM"},
      {dir / "volume.MHA", PathKind::File, "MetaImage"},
      {dir / "payload.raw", PathKind::RawPayload, ""},
      {dir / "page.tif", PathKind::File, "TIFF"},
      {dir / "frame.jls", PathKind::File, "JPEG-LS"},
      {dir / "photo.png", PathKind::File, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const ClassifiedPath classified = classify_path(c.path);
    EXPECT_EQ(classified.kind, c.kind);
    const FormatRow* row = row_for_path(classified);
    EXPECT_EQ(row ? row->name : std::string_view(), c.row);
  }
  EXPECT_EQ(classify_path(dir / "store.zarr" / "zarr.json").target, dir / "store.zarr");
}

}  // namespace
}  // namespace ij::io::format
