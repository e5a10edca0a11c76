/*
 * Builds small image files in a temporary folder and opens them through the public entry points,
 * so that the choice of reader is checked together with its result. A path is first judged by
 * name, content or store marker and then handed to the matching reader. open_path answers with one
 * document, open_input_path with a list of documents and read_image_planes with bare planes, and
 * several tests hold these answers against each other. The rest covers the helpers behind that
 * choice: the header lookup for raw payloads and the bounded search for DICOM files. Refusals are
 * mostly compared by their exact texts, so a change of wording has to be made here too.
 */
#include "ij-io/open/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ij-io/limits.hpp"
#include "ij-io/open/folder_volumes.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/tests/dicom_fixture.hpp"
#include "ij-io/tests/open_fixture.hpp"
#include "ij-io/tests/tiff_fixture.hpp"
#include "ij-io/tests/zarr_fixture.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using testing::dicom_signature;
using testing::gray_png;
using testing::make_folder;
using testing::metaimage_header;
using testing::nifti1;
using testing::Page;
using testing::TiffBuilder;

// The one refusal shared by all the failing header lookups in the RawHeader test, whatever the
// cause.
constexpr const char* raw_text =
    "A RAW payload needs its matching .mhd header; open the header when names differ. Dimensions and pixel "
    "type cannot be guessed";

// Page i is filled with the value i + 1, so the two pages differ. Each page is a single block of w
// * h bytes, one byte a pixel.
std::vector<std::uint8_t> two_page_tiff(std::uint32_t w, std::uint32_t h) {
  TiffBuilder b;
  for (int i = 0; i < 2; ++i) {
    Page p;
    p.width = w;
    p.height = h;
    p.bits = {8};
    p.blocks = {std::vector<std::uint8_t>(w * h, std::uint8_t(i + 1))};
    b.pages.push_back(p);
  }
  return b.build();
}

TEST(PathTests, NamesMagicAndStores) {
  TempDir dir;
  // None of these files exist: the answer rests on the name alone. Case is ignored, and .gz is
  // accepted behind .hdr, .nii and .img.
  for (const char* n : {"x.HDR", "x.hdr.gz", "a.nii.gz", "b.Nii", "c.img", "d.IMG.GZ"})
    EXPECT_TRUE(is_nifti_path(n)) << n;
  // A bare .gz says nothing about the content, and "nii" and "hdr" are whole names with no dot, so
  // they have no extension to match.
  for (const char* n : {"x.gz", "nii", "a.nii.bz2", "hdr"}) EXPECT_FALSE(is_nifti_path(n)) << n;
  dir.write("image", dicom_signature());
  // The DICOM mark ends at byte 132, after a 128-byte preamble and four letters. A file of 131
  // bytes is one short, so the check has to cope with a file that ends inside the mark.
  dir.write("short", std::vector<std::uint8_t>(131, 0));
  EXPECT_TRUE(has_dicom_magic(dir / "image"));
  // No extension here: the content alone makes it a DICOM path.
  EXPECT_TRUE(is_dicom_path(dir / "image"));
  EXPECT_FALSE(has_dicom_magic(dir / "short"));
  EXPECT_FALSE(has_dicom_magic(dir / "missing"));
  // The extension is enough, in either case, even though no such file exists; content matters only
  // where the name does not decide.
  EXPECT_TRUE(is_dicom_path(dir / "missing.DCM"));

  make_folder(dir / "store");
  // zarr.json marks the store. The .zattrs beside it does not count as a marker, as the "plain"
  // folder shows.
  dir.write("store/zarr.json", "{}");
  dir.write("store/.zattrs", "{}");
  make_folder(dir / "plain");
  dir.write("plain/.zattrs", "{}");
  make_folder(dir / "fake");
  make_folder(dir / "fake" / ".zarray");  // a folder of that name is no marker
  EXPECT_TRUE(is_zarr_store_dir(dir / "store"));
  EXPECT_FALSE(is_zarr_store_dir(dir / "plain"));
  EXPECT_FALSE(is_zarr_store_dir(dir / "fake"));
  // A metadata file stands for the folder that holds it, and a store folder stands for itself. The
  // same .zattrs name in a folder without a marker designates nothing.
  EXPECT_EQ(designated_zarr_store(dir / "store" / ".zattrs"), dir / "store");
  EXPECT_EQ(designated_zarr_store(dir / "store"), dir / "store");
  EXPECT_FALSE(designated_zarr_store(dir / "plain" / ".zattrs"));
  EXPECT_FALSE(designated_zarr_store(dir / "missing"));
}

TEST(OpenDispatch, RoutesByExtensionAndContent) {
  TempDir dir;
  dir.write("one.png", gray_png(5, 4, 9));
  dir.write("two.tif", two_page_tiff(3, 2));
  dir.write("v.nii", nifti1(4, 3, 2));
  // Twelve bytes for 2 × 2 × 3 values, with nothing in the payload that tells its shape.
  dir.write("m.raw", std::vector<std::uint8_t>(2 * 2 * 3, 5));
  dir.write("m.mhd", metaimage_header(2, 2, 3, "m.raw"));

  auto png = open_path(dir / "one.png");
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->stack->width(), 5u);
  EXPECT_EQ(png->path, dir / "one.png");
  auto tif = open_path(dir / "two.tif");
  ASSERT_TRUE(tif);
  EXPECT_EQ(tif->stack->slices(), 2u);
  auto nii = open_path(dir / "v.nii");
  ASSERT_TRUE(nii) << nii.error().text();
  EXPECT_EQ(nii->stack->slices(), 2u);
  EXPECT_TRUE(nii->source_info);
  auto raw = open_input_path(dir / "m.raw");  // through its header
  ASSERT_TRUE(raw) << raw.error().text();
  ASSERT_EQ(raw->size(), 1u);
  // The three slices can only have come from m.mhd, since the payload has no dimensions of its
  // own.
  EXPECT_EQ(raw->front().stack->slices(), 3u);

  auto planes = read_image_planes(dir / "two.tif");
  ASSERT_TRUE(planes);
  EXPECT_EQ(planes->size(), 2u);
  EXPECT_EQ(read_image_planes(dir / "one.png")->size(), 1u);
  EXPECT_FALSE(open_path(dir / "missing.png"));
  // The system's error number must survive the dispatch, so that a caller can tell a missing file
  // from one that cannot be decoded.
  EXPECT_EQ(open_path(dir / "missing.png").error().os_error(), ENOENT);
}

// Zarr stores go through the collection scan and image open: a store of one array opens as one document
// from the store folder or a metadata file in it; a store of two images opens as two through the input
// route and is refused where one document is wanted.
TEST(OpenDispatch, ZarrStoresOpenThroughTheCollectionReader) {
  TempDir dir;
  // Writes a Zarr version 2 array of 3 rows by 4 columns in a single chunk. The chunk's key is
  // "0.0", and with no compressor its file is simply the 12 bytes. The shape lists rows first,
  // hence width 4 and height 3 below.
  const auto array = [&](const fs::path& at, std::uint8_t value) {
    testing::write_json(at / ".zarray", {{"zarr_format", 2},
                                         {"shape", {3, 4}},
                                         {"chunks", {3, 4}},
                                         {"dtype", "|u1"},
                                         {"compressor", nullptr},
                                         {"fill_value", 0},
                                         {"order", "C"},
                                         {"filters", nullptr}});
    testing::write_bytes(at / "0.0", testing::Bytes(12, value));
  };
  array(dir / "one.zarr", 7);
  // The group marker at the root makes a and b two images of one store; without it they would only
  // be two stores in a plain folder.
  testing::write_json(dir / "two.zarr" / ".zgroup", {{"zarr_format", 2}});
  array(dir / "two.zarr" / "a", 1);
  array(dir / "two.zarr" / "b", 2);

  for (const fs::path& path : {dir / "one.zarr", dir / "one.zarr" / ".zarray"}) {
    auto doc = open_path(path);
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->stack->width(), 4u);
    EXPECT_EQ(doc->stack->height(), 3u);
    auto plane = doc->stack->plane_at(0);
    ASSERT_TRUE(plane);
    // Byte 5 is row 1, column 1 of the 4-wide plane: 1 × 4 + 1.
    EXPECT_EQ(std::to_integer<int>((*plane)->bytes()[5]), 7);
  }
  auto both = open_input_path(dir / "two.zarr");
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_EQ(both->size(), 2u);
  // The last document holds b's value 2, so the images come in the order of their names.
  EXPECT_EQ(std::to_integer<int>((*both->back().stack->plane_at(0))->bytes()[0]), 2);
  auto one = open_path(dir / "two.zarr");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().text().find("multiple images"), std::string::npos) << one.error().text();
}

// DICOM goes through the series import: one file opens as its own one-slice document; a folder of slice
// files, written in reverse order, opens as one volume in patient order.
TEST(OpenDispatch, DicomFilesAndFoldersOpenThroughTheSeriesImport) {
  TempDir dir;
  // Builds a slice of 2 rows by 3 columns at height 1.5 * z. Pixel i holds 100 * z + i as two
  // bytes, low byte first, so slice 2 lies at 3.0 and holds 200 to 205. The values tell which
  // slice a plane came from.
  const auto slice = [](std::uint16_t z) {
    testing::DicomFixture f;
    f.rows = 2;
    f.columns = 3;
    f.position = std::array<double, 3>{0.0, 0.0, 1.5 * z};
    f.orientation = std::array<double, 6>{1, 0, 0, 0, 1, 0};
    f.pixel_spacing = std::array<double, 2>{0.5, 0.5};
    for (int i = 0; i < 6; ++i) {
      const auto v = static_cast<std::uint16_t>(100 * z + i);
      f.pixels.push_back(static_cast<std::uint8_t>(v & 0xFF));
      f.pixels.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return f.bytes();
  };
  make_folder(dir / "ct");
  // The condition tests z and then lowers it, so the body sees 2, 1, 0 and the unsigned counter is
  // not used after it wraps. slice0.dcm therefore holds z = 2 and slice2.dcm holds z = 0.
  for (std::uint16_t z = 3; z-- > 0;) dir.write("ct/slice" + std::to_string(2 - z) + ".dcm", slice(z));

  // Naming one file opens only that file, although its folder holds the rest of the series.
  auto one = open_path(dir / "ct" / "slice0.dcm");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->stack->slices(), 1u);
  EXPECT_EQ(one->stack->width(), 3u);

  auto volume = open_input_path(dir / "ct");
  ASSERT_TRUE(volume) << volume.error().text();
  ASSERT_EQ(volume->size(), 1u);
  const auto& doc = volume->front();
  ASSERT_EQ(doc.stack->slices(), 3u);
  for (std::uint64_t z = 0; z < 3; ++z) {
    auto plane = doc.stack->plane_at(z);
    ASSERT_TRUE(plane);
    // Sample 4 is row 1, column 1, so the planes must give 4, 104 and 204. An order by file name
    // would put 204 first.
    EXPECT_EQ((*plane)->get_if<std::uint16_t>()->samples()[4], 100 * z + 4) << z;
  }
  ASSERT_TRUE(doc.calibration);
  // The slices lie at 0, 1.5 and 3, and the calibration has to carry that step.
  EXPECT_NEAR(doc.calibration->z_spacing, 1.5, 1e-9);
}

// Plane reads return bare planes, which have no room for what the messages list, so these formats
// are turned away with a hint at the right way to open them.
TEST(OpenDispatch, PlaneReadsRefuseVolumesWithTheirTexts) {
  TempDir dir;
  make_folder(dir / "s");
  dir.write("s/.zgroup", "{}");
  dir.write("image", dicom_signature());
  // Only .zgroup and "image" exist on disk. The other three are refused by their names before any
  // file is opened, or they would fail as missing files instead.
  const std::pair<fs::path, const char*> cases[] = {
      {dir / "s" / ".zgroup",
       "Open Zarr datasets as separate tabs to preserve channels, time and resolution levels"},
      {dir / "x.HDR",
       "Open NIfTI volumes as separate tabs to preserve channels, time, calibration and source orientation"},
      {dir / "a.dcm", "Open DICOM files as a series to preserve spatial order, time and calibration"},
      {dir / "image", "Open DICOM files as a series to preserve spatial order, time and calibration"},
      {dir / "v.mha", "Open MetaImage volumes as separate tabs to preserve channels, time and calibration"},
  };
  for (const auto& [path, text] : cases) {
    auto planes = read_image_planes(path);
    ASSERT_FALSE(planes) << path;
    EXPECT_EQ(planes.error().kind(), IoError::Kind::Message) << path;
    EXPECT_EQ(planes.error().text(), text) << path;
  }
}

// A header is accepted only if its first ElementDataFile entry names the very payload that was
// asked for; a matching file name alone is not enough.
TEST(RawHeader, FoundByNameAndCheckedAgainstItsDataFileLine) {
  TempDir dir;
  dir.write("scan.raw", "x");
  dir.write("scan.mhd", "NDims = 3\nElementDataFile = scan.raw\n");
  EXPECT_EQ(find_raw_header(dir / "scan.raw"), dir / "scan.mhd");

  dir.write("a.mhd.quellvista-Xy12ab.raw", "x");
  // The key matches in any case, and blanks or tabs around the key and the value are dropped.
  dir.write("a.mhd", " elementdatafile\t=  a.mhd.quellvista-Xy12ab.raw \n");
  // Both headers name this payload, so the order of the lookup decides: a.mhd, whose full name
  // begins the payload's name, wins over the header with the same stem.
  dir.write("a.mhd.quellvista-Xy12ab.mhd", "ElementDataFile = a.mhd.quellvista-Xy12ab.raw\n");
  EXPECT_EQ(find_raw_header(dir / "a.mhd.quellvista-Xy12ab.raw"), dir / "a.mhd");

  dir.write("other.raw", "x");
  dir.write("other.mhd", "ElementDataFile = scan.raw\n");
  dir.write("local.raw", "x");
  // LOCAL is MetaImage's word for pixels kept in the header file itself. The later entry does name
  // the payload but must not rescue the header.
  dir.write("local.mhd", "elementdatafile=LOCAL\nElementDataFile = local.raw\n");  // the first line decides
  dir.write("none.raw", "x");
  dir.write("none.mhd", "NDims = 3\n");
  dir.write("big.raw", "x");
  dir.write_sparse("big.mhd", {}, max_raw_header_bytes + 1);
  dir.write("bad.raw", "x");
  // The entry is right, but the byte 0xFF cannot occur in UTF-8 text, and the header is refused as
  // a whole.
  dir.write("bad.mhd", "ElementDataFile = bad.raw\n\xff\n");
  // lonely.raw has no file of either kind, so the plain absence of a header is covered as well.
  for (const char* name : {"other.raw", "local.raw", "none.raw", "big.raw", "bad.raw", "lonely.raw"}) {
    auto header = find_raw_header(dir / name);
    ASSERT_FALSE(header) << name;
    EXPECT_EQ(header.error().text(), raw_text) << name;
  }
  // A header of exactly the limit is read.
  std::string exact = "ElementDataFile = edge.raw\n";
  // Padding with blanks after the entry brings the size to the limit without changing what the
  // header says.
  exact.resize(max_raw_header_bytes, ' ');
  dir.write("edge.raw", "x");
  dir.write("edge.mhd", exact);
  EXPECT_TRUE(find_raw_header(dir / "edge.raw"));
}

TEST(FolderVolumes, NiftiPairsOpenOnceAndOtherFilesAreLeftAlone) {
  TempDir dir;
  make_folder(dir / "v");
  dir.write("v/a.hdr", nifti1(3, 3, 2, /*pair=*/true));
  // 3 × 3 × 2 = 18 bytes. The header and this file are one volume, so listing both names must not
  // open it twice.
  dir.write("v/a.img", std::vector<std::uint8_t>(18, 4));
  dir.write("v/b.nii", nifti1(2, 2, 4));
  // The payload of c.mhd, 2 × 2 × 2 = 8 bytes; it must not add a volume of its own beside its
  // header.
  dir.write("v/c.raw", std::vector<std::uint8_t>(8, 1));
  dir.write("v/c.mhd", metaimage_header(2, 2, 2, "c.raw"));
  dir.write("v/p.png", gray_png(2, 2));
  auto docs = open_input_path(dir / "v");
  ASSERT_TRUE(docs) << docs.error().text();
  ASSERT_EQ(docs->size(), 3u);  // a (pair), b, c; the PNG is not a volume
  // The documents follow the file names: a has 2 slices, b has 4, and c comes last.
  EXPECT_EQ((*docs)[0].stack->slices(), 2u);
  EXPECT_EQ((*docs)[1].stack->slices(), 4u);
  EXPECT_EQ((*docs)[2].stack->width(), 2u);

  // With no volume in the folder, the same call falls back to an image sequence: one document with
  // a slice for each picture.
  make_folder(dir / "pngs");
  dir.write("pngs/p2.png", gray_png(3, 3));
  dir.write("pngs/p10.png", gray_png(3, 3));
  auto sequence = open_input_path(dir / "pngs");
  ASSERT_TRUE(sequence);
  ASSERT_EQ(sequence->size(), 1u);
  EXPECT_EQ(sequence->front().stack->slices(), 2u);
}

TEST(FolderVolumes, DicomSearchBoundsAndLinks) {
  TempDir dir;
  make_folder(dir / "d" / "a" / "b" / "c" / "e");
  dir.write("d/1.dcm", "x");
  // Exactly three levels below the start, the deepest that is searched, and found by its content
  // because the name has no extension.
  dir.write("d/a/b/c/2", dicom_signature());
  dir.write("d/a/b/c/e/deep.dcm", "x");  // four levels below: not searched
  make_folder(dir / "d" / "store");
  dir.write("d/store/.zarray", "{}");
  dir.write("d/store/3.dcm", "x");                                  // stores are never searched
  fs::create_symlink(dir / "d" / "1.dcm", dir / "d" / "link.dcm");  // links are skipped
  std::vector<fs::path> found;
  ASSERT_TRUE(collect_dicom_files(dir / "d", 3, found));
  // The comparison must not depend on the order in which the search meets the files.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{dir / "d" / "1.dcm", dir / "d" / "a" / "b" / "c" / "2"}));
}

TEST(FolderVolumes, DicomFileLimitIsExact) {
  // The limit's boundary with a small limit: 100,000 files take too long to create for a unit test.
  TempDir dir;
  make_folder(dir / "many" / "sub");
  // Three files here and x.dicom above make four, which equals the limit passed below and is still
  // accepted. Empty files will do, because the extension is enough.
  for (int i = 0; i < 3; ++i) dir.write("many/sub/" + std::to_string(i) + ".dcm", "");
  dir.write("many/x.dicom", "");
  std::vector<fs::path> found;
  ASSERT_TRUE(collect_dicom_files(dir / "many", 3, found, 4));
  EXPECT_EQ(found.size(), 4u);
  dir.write("many/y.dcm", "");
  // Emptied so that the four paths of the first search cannot count towards the second.
  found.clear();
  auto over = collect_dicom_files(dir / "many", 3, found, 4);
  ASSERT_FALSE(over);
  // The text names the standard limit even though this call was given 4.
  EXPECT_EQ(over.error().text(), "DICOM: DICOM folder exceeds the 100,000-file import limit");
}

}  // namespace
}  // namespace ij::io
