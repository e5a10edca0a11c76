// Opening the picked channels of a scanned Zarr collection: the selection checks, the plane-descriptor
// budget and the re-check of the metadata files the scan read.

#include "ij-io/zarr/ngff/image_open.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ij-core/tests/temp_dir.hpp"
#include "ij-core/value_range.hpp"
#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/ngff/collection.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A collection of images given by (channels, then depth and frames per level); nothing on disk.
ZarrCollection planned(
    const std::vector<std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>>>&
        images) {
  // Builds just the fields the plan check needs for counting: channels, depth and frames of each
  // level.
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
    // Rows run through all images in order, one per channel, so a selection is one flat list of
    // flags. Images of 2 and 3 channels give rows 0 to 1 and 2 to 4, while the labels restart at
    // C1 for each image.
    for (std::uint64_t k = 0; k < channels; ++k) c.channel_rows.push_back({"", fmt::format("C{}", k + 1)});
    c.images.push_back(std::move(image));
  }
  return c;
}

std::string error_of(const ZarrCollection& c, const std::vector<bool>& selected) {
  // Success becomes a fixed string, so one comparison covers both outcomes and a failing test
  // prints the unexpected message.
  auto r = check_zarr_open_plan(c, selected);
  return r ? std::string("(no error)") : r.error().text();
}

TEST(ZarrOpenPlan, SelectionMustMatchAndPickSomething) {
  const ZarrCollection c = planned({{2, {{1, 1}}}, {3, {{1, 1}}}});
  // The plan has 2 + 3 = 5 rows, so four flags are refused even though all are set.
  EXPECT_EQ(error_of(c, {true, true, true, true}),
            "Zarr: Channel selection does not match the Zarr open plan");
  EXPECT_EQ(error_of(c, std::vector<bool>(5, false)), "Zarr: Select at least one Zarr channel");
  auto r = check_zarr_open_plan(c, {false, true, true, false, true});
  ASSERT_TRUE(r);
  // The flat flags split into {false, true} and {true, false, true}, and the result holds channel
  // indices counted within each image.
  EXPECT_EQ(*r, (std::vector<std::vector<std::uint64_t>>{{1}, {0, 2}}));
  r = check_zarr_open_plan(c, {false, false, true, false, false});
  ASSERT_TRUE(r);
  // An image with nothing picked keeps an empty entry, so positions in the result still match the
  // images.
  EXPECT_EQ(*r, (std::vector<std::vector<std::uint64_t>>{{}, {0}}));
}

TEST(ZarrOpenPlan, PlaneDescriptorBudgetCountsEveryLevel) {
  const std::string refused =
      "Zarr: NGFF image exceeds one million plane descriptors across its resolution levels";
  const std::vector<bool> four(4, true);
  // Each level needs 4 × 500 × 250 = 500,000 planes, so the two together reach exactly one
  // million, which is still allowed.
  EXPECT_EQ(error_of(planned({{4, {{500, 250}, {500, 250}}}}), four), "(no error)");
  // One more slice in a level adds 4 × 250 = 1,000 planes. The next line puts it in the other
  // level, so a check of one level alone would miss one of the two.
  EXPECT_EQ(error_of(planned({{4, {{501, 250}, {500, 250}}}}), four), refused);
  EXPECT_EQ(error_of(planned({{4, {{500, 250}, {501, 250}}}}), four), refused);
  // Only the picked channels count, and each image has its own budget.
  EXPECT_EQ(error_of(planned({{4, {{501, 250}, {500, 250}}}}), {true, true, true, false}), "(no error)");
  // Together the images hold two million planes, but each stays at its own limit.
  EXPECT_EQ(error_of(planned({{1, {{1'000'000, 1}}}, {1, {{1'000'000, 1}}}}), {true, true}), "(no error)");
  // 2^40 × 2^40 is 2^80, which does not fit 64 bits. It has to be caught as an overflow, since a
  // wrapped product of 0 would pass the budget.
  EXPECT_EQ(error_of(planned({{1, {{1ull << 40, 1ull << 40}}}}), {true}),
            "Invalid or overflowing volume dimensions");
}

// Writes a small store with metadata but no chunks, which is enough because these tests stop at
// the plan check and read no pixels. A test scans once, then alters files and checks the same scan
// result again.
class ZarrOpenRecheck : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_ / "s.zarr";
    testing::write_json(store_ / ".zgroup", {{"zarr_format", 2}});
    // Two plain v2 arrays, each an image.
    for (const std::string a : {"a", "b"}) {
      testing::write_json(store_ / a / ".zarray", {{"zarr_format", 2},
                                                   {"shape", {4, 4}},
                                                   {"chunks", {4, 4}},
                                                   {"dtype", "|u1"},
                                                   {"compressor", nullptr},
                                                   {"fill_value", 0},
                                                   {"order", "C"},
                                                   {"filters", nullptr}});
    }
  }
  ZarrCollection scan() {
    auto r = open_zarr_collection(store_);
    // A fatal assertion cannot be used in a function that returns a value, so a failed scan is
    // recorded and an empty collection returned.
    EXPECT_TRUE(r && *r);
    return r && *r ? std::move(**r) : ZarrCollection{};
  }
  // The message names the offending file, so a test also proves which file was found to differ.
  std::string changed(const fs::path& p) {
    return fmt::format(
        "Zarr: metadata changed or became unavailable; reopen the image to choose channels again: {}",
        p.string());
  }
  core::testing::TempDir dir_;
  fs::path store_;
};

TEST_F(ZarrOpenRecheck, ChangedAppearedAndVanishedFilesStopTheOpen) {
  // This one scan serves the whole test. Each alteration is undone before the next, or a later
  // check would report the earlier file.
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
  // The JSON means the same and only trailing spaces are added, yet this must count as a change:
  // the file's content is compared, not its parsed values.
  dir_.write("s.zarr/.zgroup", "{\"zarr_format\": 2}   ");
  EXPECT_EQ(error_of(c, {true, false}), changed(store_ / ".zgroup"));
  // Writing the original content again makes the old scan valid, so a rewrite by itself is no
  // change.
  testing::write_json(store_ / ".zgroup", {{"zarr_format", 2}});
  ASSERT_EQ(fs::file_size(store_ / ".zgroup"), original);
  EXPECT_EQ(error_of(c, {true, false}), "(no error)");
  fs::copy_file(store_ / ".zgroup", dir_ / "copy");
  fs::remove(store_ / ".zgroup");
  EXPECT_EQ(error_of(c, {true, false}), changed(store_ / ".zgroup"));
  // Reading through the link gives the same bytes, but replacing a regular file by a link is still
  // refused.
  fs::create_symlink(dir_ / "copy", store_ / ".zgroup");
  EXPECT_EQ(error_of(c, {true, false}), changed(store_ / ".zgroup"));
  // The link has to go first, because copy_file does not overwrite an existing target by default.
  fs::remove(store_ / ".zgroup");
  fs::copy_file(dir_ / "copy", store_ / ".zgroup");

  // A level's own array document.
  dir_.write("s.zarr/b/.zarray", "{}");
  EXPECT_EQ(error_of(c, {false, true}), changed(store_ / "b/.zarray"));
  // Image a does not depend on b's array document. This also confirms that the group file was
  // restored properly.
  EXPECT_EQ(error_of(c, {true, false}), "(no error)");
}

// A v3 image "cyx" of `channels` with level 0 (w × h) and level 1 (w/2 × h/2), one stored chunk per channel
// and level holding the value 100 * (c + 1) + level, except sample 0 of each which holds 7.
fs::path write_pyramid(const core::testing::TempDir& dir, std::uint64_t channels, std::uint64_t w,
                       std::uint64_t h, int levels, bool omero = false) {
  const fs::path image = dir / "p.zarr";
  json datasets = json::array();
  for (int l = 0; l < levels; ++l) {
    // The pixel size doubles with each level as the width and height halve: 0.5 for level 0, 1.0
    // for level 1.
    const double s = 0.5 * (1 << l);
    datasets.push_back(
        {{"path", std::to_string(l)},
         {"coordinateTransformations", json::array({{{"type", "scale"}, {"scale", {1.0, s, s}}}})}});
  }
  json axes = json::array({{{"name", "c"}, {"type", "channel"}},
                           {{"name", "y"}, {"type", "space"}, {"unit", "micrometer"}},
                           {{"name", "x"}, {"type", "space"}, {"unit", "micrometer"}}});
  json ome = {{"version", "0.5"}, {"multiscales", json::array({{{"axes", axes}, {"datasets", datasets}}})}};
  if (omero) {
    json ch = json::array();
    for (std::uint64_t c = 0; c < channels; ++c)
      ch.push_back(
          {{"label", fmt::format("L{}", c)}, {"color", "FFFFFF"}, {"window", {{"start", 1}, {"end", 9}}}});
    ome["omero"] = {{"channels", ch}};
  }
  testing::write_json(image / "zarr.json",
                      {{"zarr_format", 3}, {"node_type", "group"}, {"attributes", {{"ome", ome}}}});
  for (int l = 0; l < levels; ++l) {
    // The shift halves the size once per level and rounds down. Both sides must stay at least 1 at
    // the last level, since sample 0 is written below.
    const std::uint64_t lw = w >> l, lh = h >> l;
    testing::write_json(
        image / std::to_string(l) / "zarr.json",
        testing::v3_document({channels, lh, lw}, {1, lh, lw}, "uint16",
                             json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}})));
    for (std::uint64_t c = 0; c < channels; ++c) {
      // The value identifies both channel and level: channel 2 holds 300 on level 0 and 301 on
      // level 1, so a test can tell which one was read.
      std::vector<std::uint16_t> v(lw * lh, static_cast<std::uint16_t>(100 * (c + 1) + l));
      v[0] = 7;
      testing::write_bytes(image / std::to_string(l) / fmt::format("c/{}/0/0", c), testing::le_bytes(v));
    }
  }
  return image;
}

std::vector<ij::core::ImageDocument> open_all(const fs::path& path, std::vector<bool> selected = {}) {
  auto c = open_zarr_collection(path);
  EXPECT_TRUE(c && *c);
  if (!c || !*c) return {};
  // An empty selection means every channel. The row count must be taken here, before the
  // collection is moved into the open call.
  if (selected.empty()) selected.assign((*c)->channel_rows.size(), true);
  auto docs = open_zarr_image(std::move(**c), selected);
  EXPECT_TRUE(docs) << (docs ? "" : docs.error().text());
  return docs ? std::move(*docs) : std::vector<ij::core::ImageDocument>{};
}

TEST(ZarrImageOpen, EveryLevelBecomesAStackOfThePyramid) {
  core::testing::TempDir dir;
  const fs::path image = write_pyramid(dir, 3, 100, 40, 2);
  auto docs = open_all(image);
  ASSERT_EQ(docs.size(), 1u);
  const auto& d = docs[0];
  EXPECT_EQ(d.stack->width(), 100u);
  EXPECT_EQ(d.stack->height(), 40u);
  EXPECT_EQ(d.stack->channels(), 3u);
  EXPECT_EQ(d.name, std::nullopt);
  EXPECT_EQ(d.display_title(), "p.zarr");
  EXPECT_EQ(d.channel_names, std::nullopt);  // all channels, no omero names
  ASSERT_TRUE(d.calibration);
  EXPECT_EQ(*d.calibration, (ij::core::Calibration{"\u00b5m", 0.5, 0.5, 1.0}));
  ASSERT_TRUE(d.pyramid);
  ASSERT_EQ(d.pyramid->levels.size(), 2u);
  // Level 0 shares the document's own stack and is not a second copy of it.
  EXPECT_EQ(d.pyramid->levels[0].stack, d.stack);
  EXPECT_EQ(d.pyramid->levels[1].stack->width(), 50u);
  EXPECT_EQ(d.pyramid->levels[1].level_path, "1");
  EXPECT_EQ(d.pyramid->levels[1].calibration->pixel_width, 1.0);
  // Ranges measured on the coarsest level (50 × 20, whole): 7 to 100 (c + 1) + 1.
  EXPECT_EQ(d.displays[1].min, 7.0);
  // Channel 1 has 201 on level 1 but 200 on level 0, so this value shows which level was measured.
  EXPECT_EQ(d.displays[1].max, 201.0);
  // Planes are read lazily through the level.
  auto plane = d.stack->plane_at_czt(2, 0, 0);
  ASSERT_TRUE(plane);
  // 300 is channel 2 on level 0, so the full-resolution plane was read and not the coarser one.
  EXPECT_EQ(ij::core::min_max(**plane), (std::pair<double, double>{7.0, 300.0}));

  // Two of three channels: names for the picked ones.
  docs = open_all(image, {true, false, true});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].channel_names, (std::vector<std::string>{"C1", "C3"}));
  EXPECT_EQ(docs[0].stack->channels(), 2u);
  // Position 1 in the opened stack is stored channel 2. Its maximum of 300 proves the mapping, as
  // the skipped channel would give 200.
  plane = docs[0].stack->plane_at_czt(1, 0, 0);
  ASSERT_TRUE(plane);
  EXPECT_EQ(ij::core::min_max(**plane).second, 300.0);
}

TEST(ZarrImageOpen, SingleLevelHasNoPyramidAndOmeroKeepsItsWindows) {
  core::testing::TempDir dir;
  const fs::path image = write_pyramid(dir, 2, 16, 16, 1, true);
  auto docs = open_all(image);
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].pyramid, nullptr);
  // Labels from the omero block are used even though all channels are picked, unlike the unnamed
  // pyramid above.
  EXPECT_EQ(docs[0].channel_names, (std::vector<std::string>{"L0", "L1"}));
  // The samples run from 7 to 100, so 1 and 9 can only come from the omero window and not from
  // measuring.
  EXPECT_EQ(docs[0].displays[0].min, 1.0);
  EXPECT_EQ(docs[0].displays[0].max, 9.0);
}

}  // namespace
}  // namespace ij::io
