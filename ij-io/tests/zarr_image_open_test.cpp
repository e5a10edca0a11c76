// Opening the picked channels of a scanned Zarr collection: the selection checks, the plane-descriptor
// budget and the re-check of the metadata files the scan read.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ij-io/tests/temp_dir.hpp"
#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/collection.hpp"
#include "ij-io/zarr/image_open.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A collection of images given by (channels, then depth and frames per level); nothing on disk.
ZarrCollection planned(const std::vector<std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>>>& images) {
  ZarrCollection c;
  for (const auto& [channels, levels] : images) {
    ZarrImageRef image;
    for (const auto& [depth, frames] : levels) {
      ZarrArray level;
      level.channels = channels;
      level.depth = depth;
      level.frames = frames;
      image.levels.push_back(level);
    }
    for (std::uint64_t k = 0; k < channels; ++k) c.channel_rows.push_back({"", fmt::format("C{}", k + 1)});
    c.images.push_back(std::move(image));
  }
  return c;
}

std::string error_of(const ZarrCollection& c, const std::vector<bool>& selected) {
  auto r = check_zarr_open_plan(c, selected);
  return r ? std::string("(no error)") : r.error().text();
}

TEST(ZarrOpenPlan, SelectionMustMatchAndPickSomething) {
  const ZarrCollection c = planned({{2, {{1, 1}}}, {3, {{1, 1}}}});
  EXPECT_EQ(error_of(c, {true, true, true, true}), "Zarr: Channel selection does not match the Zarr open plan");
  EXPECT_EQ(error_of(c, std::vector<bool>(5, false)), "Zarr: Select at least one Zarr channel");
  auto r = check_zarr_open_plan(c, {false, true, true, false, true});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::vector<std::uint64_t>>{{1}, {0, 2}}));
  r = check_zarr_open_plan(c, {false, false, true, false, false});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::vector<std::uint64_t>>{{}, {0}}));
}

TEST(ZarrOpenPlan, PlaneDescriptorBudgetCountsEveryLevel) {
  const std::string refused = "Zarr: NGFF image exceeds one million plane descriptors across its resolution levels";
  const std::vector<bool> four(4, true);
  EXPECT_EQ(error_of(planned({{4, {{500, 250}, {500, 250}}}}), four), "(no error)");
  EXPECT_EQ(error_of(planned({{4, {{501, 250}, {500, 250}}}}), four), refused);
  EXPECT_EQ(error_of(planned({{4, {{500, 250}, {501, 250}}}}), four), refused);
  // Only the picked channels count, and each image has its own budget.
  EXPECT_EQ(error_of(planned({{4, {{501, 250}, {500, 250}}}}), {true, true, true, false}), "(no error)");
  EXPECT_EQ(error_of(planned({{1, {{1'000'000, 1}}}, {1, {{1'000'000, 1}}}}), {true, true}), "(no error)");
  EXPECT_EQ(error_of(planned({{1, {{1ull << 40, 1ull << 40}}}}), {true}), "Invalid or overflowing volume dimensions");
}

class ZarrOpenRecheck : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_ / "s.zarr";
    testing::write_json(store_ / ".zgroup", {{"zarr_format", 2}});
    // Two plain v2 arrays, each an image.
    for (const std::string a : {"a", "b"}) {
      testing::write_json(store_ / a / ".zarray",
                          {{"zarr_format", 2}, {"shape", {4, 4}}, {"chunks", {4, 4}}, {"dtype", "|u1"},
                           {"compressor", nullptr}, {"fill_value", 0}, {"order", "C"}, {"filters", nullptr}});
    }
  }
  ZarrCollection scan() {
    auto r = open_zarr_collection(store_);
    EXPECT_TRUE(r && *r);
    return r && *r ? std::move(**r) : ZarrCollection{};
  }
  std::string changed(const fs::path& p) {
    return fmt::format("Zarr: metadata changed or became unavailable; reopen the image to choose channels again: {}",
                       p.string());
  }
  testing::TempDir dir_;
  fs::path store_;
};

TEST_F(ZarrOpenRecheck, ChangedAppearedAndVanishedFilesStopTheOpen) {
  ZarrCollection c = scan();
  ASSERT_EQ(c.images.size(), 2u);
  EXPECT_EQ(error_of(c, {true, true}), "(no error)");  // absent files still absent pass

  // A .zattrs that appears after the scan.
  dir_.write("s.zarr/a/.zattrs", "{}");
  EXPECT_EQ(error_of(c, {true, false}), changed(store_ / "a/.zattrs"));
  // An image without a picked channel is not checked again.
  EXPECT_EQ(error_of(c, {false, true}), "(no error)");
  fs::remove(store_ / "a/.zattrs");

  // The store's group file changed, vanished, or became a link to an identical copy.
  const auto original = fs::file_size(store_ / ".zgroup");
  dir_.write("s.zarr/.zgroup", "{\"zarr_format\": 2}   ");
  EXPECT_EQ(error_of(c, {true, false}), changed(store_ / ".zgroup"));
  testing::write_json(store_ / ".zgroup", {{"zarr_format", 2}});
  ASSERT_EQ(fs::file_size(store_ / ".zgroup"), original);
  EXPECT_EQ(error_of(c, {true, false}), "(no error)");
  fs::copy_file(store_ / ".zgroup", dir_ / "copy");
  fs::remove(store_ / ".zgroup");
  EXPECT_EQ(error_of(c, {true, false}), changed(store_ / ".zgroup"));
  fs::create_symlink(dir_ / "copy", store_ / ".zgroup");
  EXPECT_EQ(error_of(c, {true, false}), changed(store_ / ".zgroup"));
  fs::remove(store_ / ".zgroup");
  fs::copy_file(dir_ / "copy", store_ / ".zgroup");

  // A level's own array document.
  dir_.write("s.zarr/b/.zarray", "{}");
  EXPECT_EQ(error_of(c, {false, true}), changed(store_ / "b/.zarray"));
  EXPECT_EQ(error_of(c, {true, false}), "(no error)");
}

}  // namespace
}  // namespace ij::io
