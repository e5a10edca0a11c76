/*
 * Checks the path helpers for extensions, natural sorting and Zarr names. The first two tests run
 * over tables of inputs and wanted results; the Zarr test builds a real folder tree, because its
 * answers depend on whether a name is a file or a folder on disk.
 */
#include "ij-io/paths.hpp"

#include <gtest/gtest.h>

#include "ij-core/tests/temp_dir.hpp"

namespace ij::io {
namespace {

// What follows the last dot counts, so "a.nii.gz" gives "gz", and a dot that begins a name starts
// no extension. Lowering covers ASCII letters alone: "ÄB" becomes "Äb". Bytes that are not valid
// UTF-8 give an empty extension.
TEST(Paths, LowercaseExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"Scan.TIF", "tif"}, {"a.nii.gz", "gz"}, {".zattrs", ""},     {"dir/.zattrs", ""},      {"noext", ""},
      {"dir/..", ""},      {"/", ""},          {"dir/", ""},        {"x/.hidden.PNG", "png"}, {"a.", ""},
      {"Ünï.JPG", "jpg"},  {"a.ÄB", "Äb"},     {"bad\xff.tif", ""}, {"over\xc0\xaf.tif", ""},
  };
  for (auto [path, ext] : cases) EXPECT_EQ(lowercase_extension(path), ext) << path;
}

// Letter case and leading zeros do not count, so "a7" and "a007" are equal keys and the sort must
// be stable. The long run starting with 4 becomes a text, which puts it after the number 5.
TEST(Paths, SortNaturalOrdersDigitRunsByValue) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"img10.tif", "img2.tif", "img1.tif"}, {"img1.tif", "img2.tif", "img10.tif"}},
      // Equal keys keep their input order.
      {{"IMG1.tif", "img1.tif"}, {"IMG1.tif", "img1.tif"}},
      {{"img1.tif", "IMG1.tif"}, {"img1.tif", "IMG1.tif"}},
      {{"a7.tif", "a007.tif"}, {"a7.tif", "a007.tif"}},
      // A key that runs out first sorts first: "d/a" before "d/a.tif".
      {{"d/a.tif", "d/a1.tif"}, {"d/a1.tif", "d/a.tif"}},
      // A number sorts before a text.
      {{"x", "1"}, {"1", "x"}},
      // Past 128 bits a digit run compares as text.
      {{"s400000000000000000000000000000000000000", "s5"},
       {"s5", "s400000000000000000000000000000000000000"}},
      {{"s400000000000000000000000000000000000000", "s399999999999999999999999999999999999999"},
       {"s399999999999999999999999999999999999999", "s400000000000000000000000000000000000000"}},
      {{"B", "a"}, {"a", "B"}},
  };
  for (const auto& [in, want] : cases) {
    std::vector<std::filesystem::path> paths(in.begin(), in.end());
    sort_natural(paths);
    std::vector<std::string> got;
    for (const auto& p : paths) got.push_back(p.string());
    EXPECT_EQ(got, want) << in.front();
  }
}

// The lookup by file name returns the enclosing folder, and needs a real file: the folder
// v2/.zattrs gives nullopt although its name fits.
TEST(Paths, ZarrStoreFolderAndMetadataFileNames) {
  core::testing::TempDir dir;
  std::filesystem::create_directories(dir / "v3");
  std::filesystem::create_directories(dir / "v2/.zattrs");  // a folder named like a metadata file
  std::filesystem::create_directories(dir / "plain");
  dir.write("v3/zarr.json", "{}");
  dir.write("v2/.zgroup", "{}");
  dir.write("plain/.zattrs", "{}");
  EXPECT_TRUE(is_zarr_store_dir(dir / "v3"));
  EXPECT_TRUE(is_zarr_store_dir(dir / "v2"));
  EXPECT_FALSE(is_zarr_store_dir(dir / "plain"));  // attributes alone make no store
  EXPECT_FALSE(is_zarr_store_dir(dir / "missing"));
  EXPECT_FALSE(is_zarr_store_dir(dir / "v3/zarr.json"));
  EXPECT_EQ(zarr_metadata_file_name(dir / "v3/zarr.json"), dir / "v3");
  EXPECT_EQ(zarr_metadata_file_name(dir / "plain/.zattrs"), dir / "plain");
  EXPECT_EQ(zarr_metadata_file_name(dir / "v2/.zattrs"), std::nullopt);
  EXPECT_EQ(zarr_metadata_file_name(dir / "v2/.zgroups"), std::nullopt);
  EXPECT_EQ(zarr_metadata_file_name(dir / "v3"), std::nullopt);
}

}  // namespace
}  // namespace ij::io
