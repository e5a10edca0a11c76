// Scanning Zarr paths into collections: store search, node kinds, NGFF plates, wells, bioformats2raw and
// channel-group layouts, label exclusion, the walk's bounds, naming and channel rows; and the description
// of one image: level comparison, omero channels, display defaults.

#include "ij-io/zarr/ngff/collection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "ij-core/tests/cpu_time.hpp"
#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/tests/zarr_fixture.hpp"
#include "ij-io/zarr/ngff/collection_scan.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::write_json;

// A v3 array document of `shape` (axes named by the NGFF metadata of its image, or by dimension names).
void write_array(const fs::path& dir, const std::vector<std::uint64_t>& shape,
                 const std::string& type = "uint16", json attributes = json::object(),
                 json dimension_names = nullptr) {
  // Only the metadata document is written, with no chunk data, so what these tests read from an
  // array comes from its zarr.json alone.
  json doc = testing::v3_document(
      shape, shape, type, json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}}));
  // With the default null the key stays absent from the document instead of being written as a
  // JSON null.
  if (!dimension_names.is_null()) doc["dimension_names"] = dimension_names;
  doc["attributes"] = std::move(attributes);
  write_json(dir / "zarr.json", doc);
}

// Writing again replaces the whole document while the child folders stay. The tests use this to
// swap a store's attributes without rebuilding its images, so attributes from an earlier call do
// not carry over.
void write_group(const fs::path& dir, json attributes) {
  write_json(dir / "zarr.json",
             {{"zarr_format", 3}, {"node_type", "group"}, {"attributes", std::move(attributes)}});
}

// Takes one letter per axis in array order. "cyx" gives a channel axis followed by two space axes,
// and a letter other than c or t becomes a space axis in micrometers.
json axes(const std::string& letters) {
  json out = json::array();
  for (const char c : letters) {
    const std::string n(1, c);
    if (c == 'c' || c == 't')
      out.push_back({{"name", n}, {"type", c == 'c' ? "channel" : "time"}});
    else
      out.push_back({{"name", n}, {"type", "space"}, {"unit", "micrometer"}});
  }
  return out;
}

// One resolution level of a test image. A scale, when present, needs one factor per axis, in the
// same order as the shape.
struct Level {
  std::string path;
  std::vector<std::uint64_t> shape;
  std::vector<double> scale;  // empty: no transform
};

// Builds one multiscales entry, with the datasets in the order given, which the description takes
// as finest first. Keys in extra are merged last and so replace generated ones.
json multiscale(const std::string& letters, const std::vector<Level>& levels, json extra = json::object()) {
  json datasets = json::array();
  for (const auto& l : levels) {
    json d = {{"path", l.path}};
    // An empty scale leaves the transform key out entirely, which is a different input from a
    // scale of ones: the level comparison refuses an image where one level has a transform and the
    // other has none.
    if (!l.scale.empty())
      d["coordinateTransformations"] = json::array({{{"type", "scale"}, {"scale", l.scale}}});
    datasets.push_back(d);
  }
  json ms = {{"axes", axes(letters)}, {"datasets", datasets}};
  ms.update(extra);
  return ms;
}

// An OME-Zarr 0.5 image group at `dir` with its level arrays.
void write_image(const fs::path& dir, const std::string& letters, const std::vector<Level>& levels,
                 json ome_extra = json::object(), const std::string& type = "uint16") {
  json ome = {{"version", "0.5"}, {"multiscales", json::array({multiscale(letters, levels)})}};
  // The merge is by top-level key. An "omero" or "image-label" key is added beside the
  // multiscales, while a "multiscales" key replaces the generated list as a whole; the level
  // arrays are still written from levels.
  ome.update(ome_extra);
  write_group(dir, {{"ome", ome}});
  for (const auto& l : levels) write_array(dir / l.path, l.shape, type);
}

// The smallest valid pyramid: two channels, and two levels covering the same extent, since 64
// voxels of 0.5 and 32 voxels of 1.0 both span 32. Changing one size or scale alone would make the
// level comparison refuse it.
void write_simple_image(const fs::path& dir, json ome_extra = json::object()) {
  write_image(dir, "cyx", {{"0", {2, 64, 64}, {1, 0.5, 0.5}}, {"1", {2, 32, 32}, {1, 1.0, 1.0}}},
              std::move(ome_extra));
}

// Success yields a fixed text, also when the optional is empty, so comparing with an expected
// message fails readably instead of reading an error that is not there.
std::string error_of(const std::expected<std::optional<ZarrCollection>, IoError>& r) {
  return r ? std::string("(no error)") : r.error().text();
}

// Requires a collection and fails the test both on an error and on an empty optional. ASSERT
// macros cannot be used in a function that returns a value, so after a failure it returns an empty
// collection; callers have to check the size before indexing.
ZarrCollection collection_of(const fs::path& p) {
  auto r = open_zarr_collection(p);
  EXPECT_TRUE(r) << error_of(r);
  EXPECT_TRUE(r && r->has_value());
  return r && *r ? std::move(**r) : ZarrCollection{};
}

// A missing label becomes "(none)", so it stays distinct from a label that is an empty string.
std::vector<std::string> image_labels(const ZarrCollection& c) {
  std::vector<std::string> out;
  for (const auto& i : c.images) out.push_back(i.label.value_or("(none)"));
  return out;
}

TEST(ZarrCollection, StoreRootImageHasNoLabelAndOneRowPerChannel) {
  core::testing::TempDir dir;
  write_simple_image(dir / "cells.zarr");
  const ZarrCollection c = collection_of(dir / "cells.zarr");
  ASSERT_EQ(c.images.size(), 1u);
  EXPECT_EQ(c.images[0].label, std::nullopt);
  EXPECT_EQ(c.images[0].levels.size(), 2u);
  EXPECT_TRUE(c.images[0].derive_display_ranges);
  // Without omero names the channels are numbered from 1, and the image label stays empty because
  // there is just one image to tell apart.
  EXPECT_EQ(c.channel_rows, (std::vector<ZarrChannelRow>{{"", "C1"}, {"", "C2"}}));
  // The store's zarr.json names the same store, and so does a trailing separator.
  const ZarrCollection again = collection_of(dir / "cells.zarr/zarr.json");
  ASSERT_EQ(again.images.size(), 1u);
  EXPECT_EQ(again.images[0].path, c.images[0].path);
  EXPECT_EQ(collection_of(dir.path().string() + "/cells.zarr/").images.size(), 1u);
}

TEST(ZarrCollection, PathsThatAreNoZarrDatasetGiveNoCollection) {
  core::testing::TempDir dir;
  fs::create_directories(dir / "a/b/c/d.zarr");  // four levels down: not searched
  write_simple_image(dir / "a/b/c/d.zarr");
  dir.write("plain.txt", "x");
  // A missing path, a plain file and a folder whose only store lies too deep give the same answer:
  // success without a value. An error is kept for paths that are recognised as Zarr but cannot be
  // offered.
  for (const fs::path& p : {dir / "missing", dir / "plain.txt", dir.path()}) {
    auto r = open_zarr_collection(p);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->has_value()) << p;
  }
  // Three levels down is found.
  write_simple_image(dir / "a/b/e.zarr");
  // The store at a/b/c/d.zarr is still on disk, so the count of one also shows that the fourth
  // level stays unsearched once a nearer store exists.
  EXPECT_EQ(collection_of(dir.path()).images.size(), 1u);
}

TEST(ZarrCollection, FolderStoresAreFoundByNameAndSortedNaturally) {
  core::testing::TempDir dir;
  // The suffix is matched without regard to case. Being counted by name, the folder has to yield
  // an image, and its emptiness fails the whole open although y.zarr beside it holds a valid one.
  fs::create_directories(dir / "x.ZARR");  // a store by its name alone, without metadata
  write_simple_image(dir / "y.zarr");
  fs::create_directories(dir / ".zarr");  // the dot starts the name: not a store
  auto r = open_zarr_collection(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("Zarr: {} contains no Zarr images (label images are excluded)",
                                          (dir / "x.ZARR").string()));
  fs::remove_all(dir / "x.ZARR");
  // s10 is written before s9, so neither creation order nor plain text order would give the
  // expected result; runs of digits are compared as numbers.
  write_simple_image(dir / "s10.zarr");
  write_simple_image(dir / "s9.zarr");
  const ZarrCollection c = collection_of(dir.path());
  ASSERT_EQ(c.images.size(), 3u);
  EXPECT_EQ(c.images[0].path, dir / "s9.zarr");
  EXPECT_EQ(c.images[1].path, dir / "s10.zarr");
  EXPECT_EQ(c.images[2].path, dir / "y.zarr");
  // Several images with distinct names: the image label is the relative path.
  EXPECT_EQ(c.channel_rows[0], (ZarrChannelRow{"s9.zarr", "C1"}));
  // Three images with two channels each give six rows, grouped by image.
  EXPECT_EQ(c.channel_rows.size(), 6u);
}

TEST(ZarrCollection, PlateWellsAndFieldsAreImagesLabelledByTheirPlace) {
  core::testing::TempDir dir;
  const fs::path plate = dir / "plate.zarr";
  write_group(
      plate,
      {{"ome",
        {{"version", "0.5"}, {"plate", {{"wells", json::array({{{"path", "A/1"}}, {{"path", "B/2"}}})}}}}}});
  for (const std::string well : {"A/1", "B/2"}) {
    // The row folders are plain groups without attributes. The plate's paths such as "A/1" step
    // over them straight to the wells, and writing them again in the second round changes nothing.
    write_group(plate / "A", json::object());
    write_group(plate / "B", json::object());
    write_group(plate / well,
                {{"ome", {{"well", {{"images", json::array({{{"path", "0"}}, {{"path", "1"}}})}}}}}});
    // The multiscales passed as the extra replace the generated ones so that every field carries
    // the name "field". That shared name is what forces the image labels to fall back on the
    // relative path.
    for (const std::string field : {"0", "1"})
      write_image(
          plate / well / field, "yx", {{"0", {8, 8}, {}}},
          {{"multiscales", json::array({multiscale("yx", {{"0", {8, 8}, {}}}, {{"name", "field"}})})}});
  }
  const ZarrCollection c = collection_of(plate);
  EXPECT_EQ(image_labels(c),
            (std::vector<std::string>{"plate.zarr \u2014 A/1/0", "plate.zarr \u2014 A/1/1",
                                      "plate.zarr \u2014 B/2/0", "plate.zarr \u2014 B/2/1"}));
  // Every image has the same multiscales name: the relative path tells them apart.
  ASSERT_EQ(c.channel_rows.size(), 4u);
  // The name comes from the multiscales entry and is the same for all four images, so the row
  // label adds the path below the plate: "field" at A/1/0 becomes "field (A/1/0)".
  EXPECT_EQ(c.images[0].name, "field");
  EXPECT_EQ(c.channel_rows[0].image_label, "field (A/1/0)");
  EXPECT_EQ(c.channel_rows[3].image_label, "field (B/2/1)");
  // The field's stamps cover its own folder and the folders above it, not the other wells.
  for (const auto& s : c.images[0].metadata_stamps)
    EXPECT_EQ(s.path.string().find((plate / "B").string()), std::string::npos) << s.path;
  // The two flags are collected over all stamps of the first field: the plate's document must be
  // among them, since a change there can change the collection, and the level array's document
  // must not.
  bool has_plate = false, has_level = false;
  for (const auto& s : c.images[0].metadata_stamps) {
    has_plate = has_plate || s.path == plate / "zarr.json";
    has_level = has_level || s.path == plate / "A/1/0/0/zarr.json";
  }
  EXPECT_TRUE(has_plate);
  EXPECT_FALSE(has_level);  // the level's own files are the level's stamps
}

TEST(ZarrCollection, Bioformats2rawSeriesAndNumberedGroups) {
  core::testing::TempDir dir;
  const fs::path store = dir / "b2r.zarr";
  write_group(store, {{"bioformats2raw.layout", 3}});
  // Group 2 is left out on purpose: 0, 1, 3 has a gap, which is refused instead of being read as
  // three images.
  for (const std::string n : {"0", "1", "3"}) write_simple_image(store / n);
  fs::create_directories(store / "metadata");
  auto r = open_zarr_collection(store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Zarr: bioformats2raw image groups must be numbered consecutively from 0");
  // Renaming 3 to 2 closes the gap, giving 0, 1, 2.
  fs::rename(store / "3", store / "2");
  EXPECT_EQ(collection_of(store).images.size(), 3u);  // "metadata" is ignored
  // A zero-padded name does not stand for its number: "01" is not accepted as group 1, so the
  // numbering is refused again.
  fs::rename(store / "1", store / "01");
  EXPECT_EQ(error_of(open_zarr_collection(store)),
            "Zarr: bioformats2raw image groups must be numbered consecutively from 0");
  // The valid layout is restored first, so the series checks that follow do not fail on the
  // numbering.
  fs::rename(store / "01", store / "1");

  // An OME group with a series list decides which groups are images.
  write_group(store / "OME", {{"series", json::array({"2", "0"})}});
  const ZarrCollection c = collection_of(store);
  // The series list sets both the choice and the order: "2" comes first although it sorts last,
  // and group 1, which is on disk but not listed, is not offered.
  ASSERT_EQ(c.images.size(), 2u);
  EXPECT_EQ(c.images[0].path, store / "2");
  // Naming a group twice is an error and is not silently merged into one image.
  write_group(store / "OME", {{"series", json::array({"0", "0"})}});
  EXPECT_EQ(error_of(open_zarr_collection(store)),
            fmt::format("Zarr: {}: duplicate Zarr collection path", (store / "0").string()));

  // The layout number must be a JSON integer: 3.0 is refused just as 2 is, although it equals 3 in
  // value.
  const std::pair<json, std::string> refusals[] = {
      {{{"bioformats2raw.layout", 2}}, "Zarr: Unsupported bioformats2raw.layout; expected 3"},
      {{{"bioformats2raw.layout", 3.0}}, "Zarr: Unsupported bioformats2raw.layout; expected 3"},
  };
  // The OME group still holds the duplicate series from above, yet the layout message is the one
  // reported, so the layout is checked before the series is used.
  for (const auto& [attrs, message] : refusals) {
    write_group(store, attrs);
    EXPECT_EQ(error_of(open_zarr_collection(store)), message);
  }
  // A valid layout has to be back in place, because a wrong one would be reported before the
  // malformed series is reached.
  write_group(store, {{"bioformats2raw.layout", 3}});
  write_group(store / "OME", {{"series", "0"}});
  EXPECT_EQ(error_of(open_zarr_collection(store)), "Zarr: NGFF series metadata must be an array of paths");
  write_group(store / "OME", {{"series", json::array({0})}});
  EXPECT_EQ(error_of(open_zarr_collection(store)), "Zarr: NGFF series paths must be strings");
}

TEST(ZarrCollection, LabelImagesAreNeverOffered) {
  core::testing::TempDir dir;
  const fs::path store = dir / "s.zarr";
  write_group(store, json::object());
  write_simple_image(store / "img");
  write_simple_image(store / "img/labels/cells");  // inside "labels": never entered
  write_group(store / "img/labels", {{"labels", json::array({"cells"})}});
  // This image has complete multiscales like "img". The image-label key alone is what excludes it.
  write_simple_image(store / "seg", {{"image-label", json::object()}});
  write_group(store / "only-labels", {{"labels", json::array({"a"})}});
  const ZarrCollection c = collection_of(store);
  ASSERT_EQ(c.images.size(), 1u);
  EXPECT_EQ(c.images[0].path, store / "img");
  EXPECT_EQ(c.images[0].label, "s.zarr \u2014 img");
  EXPECT_EQ(c.channel_rows[0].image_label, "");  // one image: no image label

  // A reference through "labels" is not followed, and a folder search does not enter "labels".
  write_group(store, {{"channels", json::array({{{"path", "img/labels/cells"}}, {{"path", "img"}}})}});
  // The reference into "labels" is dropped without an error, and the valid reference beside it is
  // still followed.
  const ZarrCollection referenced = collection_of(store);
  ASSERT_EQ(referenced.images.size(), 1u);
  EXPECT_EQ(referenced.images[0].path, store / "img");
  core::testing::TempDir search;
  write_simple_image(search / "labels/hidden.zarr");
  auto none = open_zarr_collection(search.path());
  // No store is found here, so the result is empty, not an error. The next block shows the
  // contrast: a path that is itself a store but offers no image is refused.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // A store holding only labels has no offered image.
  core::testing::TempDir other;
  write_simple_image(other / "l.zarr", {{"image-label", json::object()}});
  EXPECT_EQ(error_of(open_zarr_collection(other / "l.zarr")),
            fmt::format("Zarr: {} contains no Zarr images (label images are excluded)",
                        (other / "l.zarr").string()));
}

TEST(ZarrCollection, ChannelGroupsAreFollowedByName) {
  core::testing::TempDir dir;
  const fs::path store = dir / "o.zarr";
  // The "seg" folder is never created. The open still succeeds, so an entry of kind "label" is
  // skipped before its path is looked up.
  write_group(store, {{"channels", json::array({{{"name", "DAPI"}, {"path", "g/dapi"}},
                                                {{"name", "seg"}, {"kind", "label"}, {"path", "seg"}},
                                                {{"path", "gfp"}}})}});
  write_simple_image(store / "g/dapi");
  write_simple_image(store / "gfp");
  const ZarrCollection c = collection_of(store);
  ASSERT_EQ(c.images.size(), 2u);
  EXPECT_EQ(c.images[0].name, "DAPI");
  EXPECT_EQ(c.images[0].label, "o.zarr \u2014 DAPI");
  // The entry has no name and neither do its multiscales, so the image gets the fixed fallback
  // "image" and not its folder name.
  EXPECT_EQ(c.images[1].name, "image");
  // The gfp image stays on disk, so "./gfp" and "/gfp" are refused for the form of the path and
  // not because nothing is there. The 257 entries all name that one folder and give the limit's
  // message, so the limit counts listed entries and not distinct images.
  const std::pair<json, std::string> refusals[] = {
      {{{"channels", "x"}}, "Zarr: Ombrix channels metadata must be an array"},
      {{{"channels", json::array({{{"name", "a"}}})}}, "Zarr: Ombrix channel is missing a path"},
      {{{"channels", json::array({{{"path", "../x"}}})}},
       "Zarr: Zarr dataset paths must be relative child paths"},
      {{{"channels", json::array({{{"path", "./gfp"}}})}},
       "Zarr: Zarr dataset paths must be relative child paths"},
      {{{"channels", json::array({{{"path", "/gfp"}}})}},
       "Zarr: Zarr dataset paths must be relative child paths"},
      {{{"channels", json::array({{{"path", "missing"}}})}},
       fmt::format("Zarr: {}: No such file or directory (os error 2)", (store / "missing").string())},
      {{{"channels", json::array({{{"path", "g"}}})}},
       fmt::format("Zarr: {}: referenced Zarr group contains no images", (store / "g").string())},
      {{{"channels", json(std::vector<json>(257, json{{"path", "gfp"}}))}},
       "Zarr: Zarr store has more than 256 image channel groups"},
  };
  write_group(store / "g",
              {{"image-label", json::object()}});  // a label group behind a reference is no error
  // The reference to "g" needs a plain group here: with an image-label the group would count as a
  // label and the "contains no images" message would not be reached.
  write_json(store / "g/zarr.json",
             {{"zarr_format", 3}, {"node_type", "group"}, {"attributes", json::object()}});
  // Removing the image below "g" leaves a group that exists but is empty, which separates this
  // error from the one for a missing path.
  fs::remove_all(store / "g/dapi");
  for (const auto& [attrs, message] : refusals) {
    write_group(store, attrs);
    EXPECT_EQ(error_of(open_zarr_collection(store)), message) << attrs.dump();
  }
  // The path exists but is a regular file, which has its own message, apart from the missing path
  // and the empty group above.
  dir.write("o.zarr/file", "x");
  write_group(store, {{"channels", json::array({{{"path", "file"}}})}});
  EXPECT_EQ(error_of(open_zarr_collection(store)),
            fmt::format("Zarr: {}: referenced Zarr image must be a directory", (store / "file").string()));
}

TEST(ZarrCollection, NodeMetadataRefusals) {
  core::testing::TempDir dir;
  const fs::path store = dir / "n.zarr";
  const fs::path node = store / "a";
  // The root is a valid group without references, so the walk itself discovers the faulty child
  // "a". The messages therefore name the child and not the path that was opened.
  write_group(store, json::object());
  // Writes a raw Zarr v2 metadata file into the node. The folder is created here because it is
  // removed before each case.
  const auto v2 = [&](const std::string& file, const std::string& text) {
    fs::create_directories(node);
    dir.write("n.zarr/a/" + file, text);
  };
  struct Case {
    std::function<void()> write;
    std::string message;  // after "Zarr: {node}: "
  };
  // Each case breaks one rule of a node's metadata. The format number must be an integer, so 3.0
  // and the text "2" are refused by type; the last case has image attributes but neither .zgroup
  // nor .zarray to say what the node is.
  const Case cases[] = {
      {[&] {
         write_json(node / "zarr.json", {{"zarr_format", 3}, {"node_type", "other"}});
       },
       "Zarr v3 node_type must be array or group"},
      {[&] {
         write_json(node / "zarr.json", {{"zarr_format", 2}, {"node_type", "group"}});
       },
       "zarr.json must use Zarr format 3"},
      {[&] {
         write_json(node / "zarr.json", {{"zarr_format", 3.0}, {"node_type", "group"}});
       },
       "zarr.json must use Zarr format 3"},
      {[&] {
         write_json(node / "zarr.json", {{"zarr_format", 3}, {"node_type", "group"}, {"attributes", 5}});
       },
       "Zarr attributes must be an object"},
      {[&] {
         write_group(node, {{"ome", json::array()}});
       },
       "NGFF ome metadata must be an object"},
      {[&] { v2(".zgroup", R"({"zarr_format": 3})"); }, ".zgroup must use Zarr format 2"},
      {[&] { v2(".zarray", R"({"zarr_format": "2"})"); }, ".zarray must use Zarr format 2"},
      {[&] { v2(".zattrs", R"({"multiscales": []})"); }, "NGFF image group has no Zarr group metadata"},
  };
  for (const auto& c : cases) {
    // Without this a zarr.json from an earlier case would remain beside the v2 files of a later
    // one, and the reported error could come from the wrong document.
    fs::remove_all(node);
    c.write();
    EXPECT_EQ(error_of(open_zarr_collection(store)), fmt::format("Zarr: {}: {}", node.string(), c.message))
        << c.message;
  }
}

TEST(ZarrCollection, MetadataFilesMustNotBeSymlinksAndStayWithinBudget) {
  core::testing::TempDir dir;
  const fs::path store = dir / "m.zarr";
  write_simple_image(store);
  fs::rename(store / "zarr.json", store / "real.json");
  // The link target is relative and lies in the same folder, and its content is valid metadata, so
  // the refusal is due to the link alone.
  fs::create_symlink("real.json", store / "zarr.json");
  EXPECT_EQ(error_of(open_zarr_collection(store)),
            fmt::format("Zarr: Zarr metadata must not be a symlink: {}", (store / "zarr.json").string()));

  // A context whose budget is one byte short of the file refuses it; exactly the size passes.
  fs::remove(store / "zarr.json");
  fs::rename(store / "real.json", store / "zarr.json");
  const auto size = fs::file_size(store / "zarr.json");
  // Lowering the budget in the context tests the limit without writing 64 MiB of metadata. The
  // message still quotes the full limit because its text is fixed.
  ZarrScanContext context;
  context.metadata_bytes_left = size - 1;
  auto r = read_metadata_json(context, store / "zarr.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Zarr: Zarr collection metadata exceeds 64 MiB");
  context.metadata_bytes_left = size;
  EXPECT_TRUE(read_metadata_json(context, store / "zarr.json"));
  // A successful read takes the file's size off the shared budget, and reaching exactly zero is
  // allowed. The same read also records a stamp for the file.
  EXPECT_EQ(context.metadata_bytes_left, 0u);
  EXPECT_TRUE(context.stamps.at(store / "zarr.json").present);

  dir.write("m.zarr/bad.json", "{\"a\": ");
  // The previous read left the budget at zero, so it is raised again; otherwise the limit would be
  // reported before the broken JSON is parsed.
  context.metadata_bytes_left = 100;
  r = read_metadata_json(context, store / "bad.json");
  ASSERT_FALSE(r);
  // The path occurs twice because two layers each add it. Only this beginning is compared, which
  // leaves the parser's own wording free to differ.
  EXPECT_TRUE(
      r.error().text().starts_with(fmt::format("Zarr: {0}: Zarr: {0}: ", (store / "bad.json").string())))
      << r.error().text();
}

TEST(ZarrCollection, WalkBoundsStopQuickly) {
  core::testing::TempDir dir;
  // Nesting: 17 plain folders below the store.
  fs::path deep = dir / "deep.zarr";
  // Only the root has metadata. The nested folders are plain ones, which the walk still enters and
  // counts, so the 17th exceeds the limit of 16.
  write_group(deep, json::object());
  for (int i = 0; i < 17; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_EQ(error_of(open_zarr_collection(dir / "deep.zarr")),
            "Zarr: Zarr collection nesting exceeds 16 directory levels; open a nearer image group");

  // Entries: 10,001 in a searched folder; the search stops at the limit, having read no entry past it.
  fs::create_directories(dir / "wide/inner");
  for (int i = 0; i < 10'001; ++i) {  // empty files, made with the fewest system calls
    const int fd =
        ::open((dir / fmt::format("wide/inner/f{}", i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // A folder in which the bounded search found no store holds no Zarr data as far as the Zarr road goes:
  // the other roads decide (their own budgets), so it is no collection rather than a refusal.
  std::expected<std::optional<ZarrCollection>, IoError> wide;
  // CPU time is measured, so waiting for other processes on a busy machine does not count against
  // the limit.
  const double cpu_seconds =
      ij::core::testing::cpu_seconds_of([&] { wide = open_zarr_collection(dir / "wide"); });
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_FALSE(wide->has_value());
  EXPECT_LT(cpu_seconds, 2.0);
  // Beside a store at its top (found before any folder below is searched), the bound is the Zarr
  // search's message.
  write_group(dir / "wide/s.zarr", json::object());
  // Nothing changed below the top folder, yet the outcome turns from "no collection" into an
  // error: once a store has been found, an incomplete search would hide others, so it is reported.
  EXPECT_EQ(error_of(open_zarr_collection(dir / "wide")),
            "Zarr: Folder scan exceeds 10,000 entries; choose a folder closer to the Zarr dataset");
  // The store must be gone before the direct call below, which expects the bounded search to find
  // nothing.
  fs::remove_all(dir / "wide/s.zarr");
  RecordProperty("bounded_search_cpu_seconds", fmt::format("{:.3f}", cpu_seconds));
  {
    // The counter is passed by reference and counts down across the search. A false return means
    // the entries ran out, not that no store exists.
    std::uint64_t entries_left = max_zarr_search_entries;
    std::vector<fs::path> found;
    EXPECT_FALSE(find_zarr_stores(dir / "wide", max_zarr_store_search_depth, entries_left, found));
    EXPECT_EQ(entries_left, 0u);  // every entry it was allowed, and it stopped at the next one
    EXPECT_TRUE(found.empty());
  }
  // The same 10,001 entries inside a store, and a counter with only the folder's 3 entries left.
  write_group(dir / "wide/inner", json::object());
  // With group metadata the folder is itself a store, so the bound is met while walking inside it
  // and the message is the scan's, not the folder search's.
  EXPECT_EQ(error_of(open_zarr_collection(dir / "wide/inner")),
            "Zarr: Zarr collection scan exceeds 10,000 entries; choose a smaller image group");
  fs::create_directories(dir / "few/a");
  fs::create_directories(dir / "few/b");
  fs::create_directories(dir / "few/c");
  // Using up the counter exactly is still success: three folders against three entries ends at
  // zero and returns true. Only an entry beyond the allowance fails, as the 10,001 files above
  // show.
  std::uint64_t left = 3;
  std::vector<fs::path> stores;
  EXPECT_TRUE(find_zarr_stores(dir / "few", 3, left, stores));
  EXPECT_EQ(left, 0u);
  ZarrScanContext context;
  // Listing children keeps the same boundary: three entries fail with an allowance of two and pass
  // with three.
  context.entries_left = 2;
  auto listed = list_child_directories(context, dir / "few");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(),
            "Zarr: Zarr collection scan exceeds 10,000 entries; choose a smaller image group");
  // The counter is set afresh because the failed call may already have used part of it.
  context.entries_left = 3;
  listed = list_child_directories(context, dir / "few");
  ASSERT_TRUE(listed);
  // The folders come back as full paths in name order, whatever order the file system lists them
  // in.
  EXPECT_EQ(*listed, (std::vector<fs::path>{dir / "few/a", dir / "few/b", dir / "few/c"}));

  // Stores: 257 in one folder.
  for (int i = 0; i < 257; ++i) fs::create_directories(dir / fmt::format("many/s{}.zarr", i));
  EXPECT_EQ(error_of(open_zarr_collection(dir / "many")),
            "Zarr: Folder contains more than 256 Zarr stores; choose a smaller folder");
}

TEST(ZarrCollection, AtMost256ImagesPerStore) {
  // Twelve arrays on disk, walked after 244 and after 245 images already counted in the walk's context:
  // the 256th image is taken and the 257th refused, on the same count the walk keeps, without the
  // minutes that scanning 257 arrays takes in the sanitizer tree.
  core::testing::TempDir dir;
  const fs::path store = dir / "i.zarr";
  write_group(store, json::object());
  constexpr std::size_t on_disk = 12;
  for (std::size_t i = 0; i < on_disk; ++i) write_array(store / fmt::format("a{}", i), {4, 4}, "uint8");
  const ZarrCollection c = collection_of(store);
  ASSERT_EQ(c.images.size(), on_disk);
  EXPECT_EQ(c.images[2].path, store / "a2");  // natural order: a2 before a10
  EXPECT_EQ(c.images[10].path, store / "a10");
  EXPECT_EQ(c.channel_rows[2].image_label, "a2");
  // The two starting counts sit on either side of the limit: 244 + 12 = 256 is accepted, 245 + 12
  // = 257 is refused.
  for (const std::size_t counted : {max_zarr_images - on_disk, max_zarr_images - on_disk + 1}) {
    ZarrScanContext context;
    context.root = store;
    // Default-built entries stand in for images found earlier. Only their number matters to the
    // walk's limit.
    context.images.resize(counted);
    const auto r = scan_zarr_collection(context, store, 0, std::nullopt);
    if (counted + on_disk == max_zarr_images) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(context.images.size(), 256u);
      EXPECT_EQ(context.images.back().path, store / "a11");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(),
                "Zarr: Zarr collection contains more than 256 images; open a smaller image group");
      // Eleven of the twelve arrays were added before the refusal, 245 + 11 = 256, so the list
      // does not grow past the limit even on failure.
      EXPECT_EQ(context.images.size(), 256u);
    }
  }
}

TEST(ZarrCollection, DescriptionErrorsCarryTheImagePath) {
  core::testing::TempDir dir;
  const fs::path store = dir / "d.zarr";
  // Level 1 is one voxel wider than level 0, which breaks the order from finest to coarsest.
  write_image(store, "yx", {{"0", {8, 8}, {}}, {"1", {8, 9}, {}}});
  // The inner message already begins with "Zarr: " and is kept whole; opening the collection puts
  // the image path in front. The tests below describe an image directly and so see the message
  // without the path.
  EXPECT_EQ(
      error_of(open_zarr_collection(store)),
      fmt::format("Zarr: {}: Zarr: NGFF resolution 1: Zarr: NGFF datasets must be ordered from highest to "
                  "lowest spatial resolution",
                  store.string()));
}

// ---- One image's description ------------------------------------------------------------------------------

class ZarrDescribe : public ::testing::Test {
 protected:
  // Goes straight to the description of one image, without the walk: it reads the node's metadata
  // in a fresh context and builds the found image by hand. No collection labels or limits take
  // part, so an error here comes from the description itself.
  std::expected<ZarrImageRef, IoError> describe(const fs::path& image) {
    ZarrScanContext context;
    context.root = image;
    auto metadata = read_zarr_node_metadata(context, image);
    EXPECT_TRUE(metadata);
    // Empty attributes replace those of a node that could not be read, so the call can go on after
    // the failed expectation without touching a missing value.
    const auto attributes = metadata ? metadata->attributes : zarr::ArrayMetadata::empty_attributes();
    FoundImage found{image, {}, std::nullopt, std::nullopt, attributes};
    return describe_zarr_image(found);
  }
  // Inside the fixture this name hides the free function of the same name, which takes the result
  // of opening a collection.
  std::string error_of(const fs::path& image) {
    auto r = describe(image);
    return r ? std::string("(no error)") : r.error().text();
  }
  // The framework builds a new fixture object for each test, so every test starts with an empty
  // folder.
  core::testing::TempDir dir_;
};

TEST_F(ZarrDescribe, LevelComparisons) {
  struct Case {
    std::string axes;
    std::vector<Level> levels;
    std::string message;  // empty: accepted
  };
  // Each level is compared with level 0, so with two levels the fault is reported for resolution
  // 1.
  const std::string prefix = "Zarr: NGFF resolution 1: Zarr: ";
  // Extent is voxels times spacing. 1000 x 0.5 = 500; 499 x 1.0 misses a whole voxel and 501 x 1.0
  // adds one, so both are refused, while 500 x 1.0002 = 500.1 is within tolerance. In z, 4 x 2 = 8
  // against 10 is too short. 4 x 1e308 does not fit a double. In the last case "0" and "0/" count
  // as the same path.
  const Case cases[] = {
      {"yx",
       {{"0", {8, 511}, {}}, {"1", {8, 512}, {}}},
       prefix + "NGFF datasets must be ordered from highest to lowest spatial resolution"},
      {"yx", {{"0", {8, 8}, {}}, {"1", {8, 8}, {}}}, ""},
      {"cyx",
       {{"0", {4, 8, 8}, {}}, {"1", {3, 8, 8}, {}}},
       prefix + "NGFF resolution levels must preserve channel and time dimensions"},
      {"yxc",
       {{"0", {8, 8, 4}, {}}, {"1", {8, 8, 3}, {}}},
       prefix + "NGFF resolution levels must preserve channel and time dimensions"},
      {"tyx",
       {{"0", {2, 8, 8}, {2, 1, 1}}, {"1", {2, 8, 8}, {3, 1, 1}}},
       prefix + "NGFF resolution levels must preserve channel and time coordinate scales"},
      {"yx",
       {{"0", {8, 8}, {}}, {"1", {4, 4}, {2, 2}}},
       prefix + "NGFF resolution levels must use consistent spatial calibration"},
      {"yx",
       {{"0", {8, 8}, {2, 2}}, {"1", {8, 8}, {1, 1}}},
       prefix + "NGFF resolution voxel spacing must not decrease"},
      // Extent: 1000 voxels of 0.5 against 500, 499, 501 of 1.0 and 500 of 1.0002.
      {"yx", {{"0", {4, 1000}, {1, 0.5}}, {"1", {4, 500}, {1, 1.0}}}, ""},
      {"yx",
       {{"0", {4, 1000}, {1, 0.5}}, {"1", {4, 499}, {1, 1.0}}},
       prefix + "NGFF resolution x extent does not cover the original image (more than a rounded edge voxel "
                "is missing)"},
      {"yx",
       {{"0", {4, 1000}, {1, 0.5}}, {"1", {4, 501}, {1, 1.0}}},
       prefix + "NGFF resolution x extent adds more than a final padded voxel"},
      {"yx", {{"0", {4, 1000}, {1, 0.5}}, {"1", {4, 500}, {1, 1.0002}}}, ""},
      {"zyx",
       {{"0", {10, 4, 4}, {1, 1, 1}}, {"1", {4, 4, 4}, {2, 1, 1}}},
       prefix + "NGFF resolution z extent does not cover the original image (more than a rounded edge voxel "
                "is missing)"},
      {"yx",
       {{"0", {4, 4}, {1e308, 1e308}}, {"1", {4, 4}, {1e308, 1e308}}},
       prefix + "NGFF spatial extent overflow"},
      {"yx", {{"0", {8, 8}, {}}, {"0/", {4, 4}, {}}}, "Zarr: Duplicate NGFF resolution path: 0/"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, so arrays from one case cannot serve as levels of another.
    const fs::path image = dir_ / fmt::format("img{}", n++);
    write_image(image, c.axes, c.levels);
    EXPECT_EQ(error_of(image), c.message.empty() ? "(no error)" : c.message)
        << c.axes << " " << c.levels[1].shape[1];
  }
  // A level of another type.
  const fs::path image = dir_ / "types";
  write_image(image, "yx", {{"0", {8, 8}, {}}, {"1", {4, 4}, {}}});
  // Only the type of level 1 changes; its shape stays valid, so no size check can be the one that
  // fails.
  write_array(image / "1", {4, 4}, "uint8");
  EXPECT_EQ(error_of(image), prefix + "NGFF resolution levels must have the same axes and data type");
  // A level's own error is wrapped the same way.
  write_json(image / "1/zarr.json", {{"zarr_format", 3}});
  EXPECT_TRUE(error_of(image).starts_with("Zarr: NGFF resolution 1: Zarr: Invalid Zarr metadata: "))
      << error_of(image);
}

TEST_F(ZarrDescribe, LevelListShapeAndBudgets) {
  const fs::path image = dir_ / "img";
  std::vector<Level> levels;
  // 65 levels of equal size are one too many, and equal sizes are allowed, so only the count is at
  // fault. Dropping one below gives exactly 64, which passes.
  for (int i = 0; i < 65; ++i) levels.push_back({std::to_string(i), {4, 4}, {}});
  write_image(image, "yx", levels);
  EXPECT_EQ(error_of(image), "Zarr: NGFF image exceeds 64 resolution levels");
  fs::remove_all(image);
  levels.pop_back();
  write_image(image, "yx", levels);
  auto r = describe(image);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->levels.size(), 64u);

  fs::remove_all(image);
  write_image(image, "yx", {{"0", {4, 4}, {}}, {"1", {4, 4}, {}}, {"2", {4, 4}, {}}});
  r = describe(image);
  ASSERT_TRUE(r);
  // The levels share one budget equally, rounded down: 67,108,864 / 3 = 22,369,621. The plain
  // array below has a single level and gets the whole amount.
  EXPECT_EQ(r->levels[2].budget, 22'369'621u);
  // An array without multiscales is also an image, with itself as its one level.
  const fs::path plain = dir_ / "plain";
  write_array(plain, {4, 4});
  r = describe(plain);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->levels.size(), 1u);
  EXPECT_EQ(r->levels[0].budget, 67'108'864u);
  // Without omero settings the display maximum starts at the largest value of the type, here
  // uint16.
  EXPECT_EQ(r->channel_displays[0].max, 65535.0);

  // These attributes hold the multiscales directly, without the "ome" object, so the checks also
  // cover that placement. The level arrays written above stay on disk; the messages come from the
  // shape of the metadata.
  const std::pair<json, std::string> shapes[] = {
      {{{"multiscales", 1}}, "Zarr: Invalid NGFF multiscales metadata"},
      {{{"multiscales", json::array()}}, "Zarr: NGFF multiscales must contain at least one representation"},
      {{{"multiscales", json::array({1})}}, "Zarr: Invalid NGFF multiscale representation"},
      {{{"multiscales", json::array({json::object()})}}, "Zarr: NGFF image has no datasets"},
      {{{"multiscales", json::array({{{"datasets", json::array()}}})}}, "Zarr: NGFF image has no datasets"},
      {{{"multiscales", json::array({{{"datasets", json::array({{{"path", "0"}}})}, {"axes", "yx"}}})}},
       "Zarr: Invalid NGFF axes metadata"},
      {{{"multiscales", json::array({{{"datasets", json::array({{{"path", 0}}})}}})}},
       "Zarr: NGFF dataset is missing its path"},
  };
  for (const auto& [attrs, message] : shapes) {
    write_group(image, attrs);
    EXPECT_EQ(error_of(image), message) << attrs.dump();
  }
}

// Starts from a valid white channel with a window of 0 to 100 and replaces the given fields. The
// merge is shallow, so a window must be passed with both its ends.
json omero_channel(json fields) {
  json c = {{"color", "FFFFFF"}, {"window", {{"start", 0}, {"end", 100}}}};
  // An argument of {} arrives as a JSON null and not as an empty object, and update would throw on
  // it, hence the check.
  if (fields.is_object()) c.update(fields);
  return c;
}

TEST_F(ZarrDescribe, OmeroChannels) {
  const fs::path image = dir_ / "img";
  // The image is rebuilt from nothing each time with three channels, so a channel list needs three
  // entries to pass the count check.
  const auto with_channels = [&](json channels) {
    fs::remove_all(image);
    write_image(image, "cyx", {{"0", {3, 8, 8}, {}}}, {{"omero", {{"channels", channels}}}});
  };
  // Lowercase digits are used here and uppercase below, and both must find their built-in table.
  // The third label is empty, which counts as no label.
  with_channels(json::array({omero_channel({{"color", "00ff00"}, {"window", {{"start", 10}, {"end", 20.5}}}}),
                             omero_channel({{"label", "GFP"}, {"active", false}, {"color", "FF0000"}}),
                             omero_channel({{"label", ""}, {"inverted", true}})}));
  auto r = describe(image);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->derive_display_ranges);
  // One real label is enough for a list of names to exist. The channels without one are filled in
  // by position, giving C1 and C3.
  EXPECT_EQ(r->channel_names, (std::vector<std::string>{"C1", "GFP", "C3"}));
  ASSERT_EQ(r->channel_displays.size(), 3u);
  EXPECT_EQ(r->channel_displays[0].lut.name, "Green");
  EXPECT_EQ(r->channel_displays[0].min, 10.0);
  EXPECT_EQ(r->channel_displays[0].max, 20.5);
  EXPECT_EQ(r->channel_displays[1].lut.name, "Red");
  EXPECT_FALSE(r->channel_displays[1].active);
  // The colour is the default white; the inverted flag decides the table.
  EXPECT_EQ(r->channel_displays[2].lut.name, "Inverted");
  EXPECT_EQ(zarr_channel_label(*r, 1), "GFP");

  // A colour that is no built-in table: rounded ramp entries, "Custom".
  with_channels(json::array({omero_channel({{"color", "804020"}}), omero_channel({}), omero_channel({})}));
  r = describe(image);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->channel_names, std::nullopt);  // no labels at all
  EXPECT_EQ(r->channel_displays[0].lut.name, "Custom");
  // The ramp runs from black to the requested colour, so the last entry is that colour exactly.
  EXPECT_EQ(r->channel_displays[0].lut.entries[255], (ij::core::Rgb8{0x80, 0x40, 0x20}));
  // An entry is index times component, plus 127, divided by 255 in integers. At index 1 green
  // gives (64 + 127) / 255 = 0 and blue (32 + 127) / 255 = 0.
  EXPECT_EQ(r->channel_displays[0].lut.entries[1], (ij::core::Rgb8{1, 0, 0}));  // (128 + 127) / 255
  // Although the list of names is absent, asking for a label still gives the numbered one, counted
  // from 1 for index 2.
  EXPECT_EQ(zarr_channel_label(*r, 2), "C3");

  // The entries built with json::object bypass the helper, because it would fill in the very field
  // whose absence is being tested.
  const std::pair<json, std::string> refusals[] = {
      {omero_channel({{"label", 3}}), "Invalid NGFF channel label"},
      {omero_channel({{"active", 1}}), "Invalid NGFF channel active state"},
      {omero_channel({{"color", "FFFFF"}}), "NGFF channel color must be six hexadecimal RGB digits"},
      {omero_channel({{"color", "#FFFFF"}}), "NGFF channel color must be six hexadecimal RGB digits"},
      {omero_channel({{"color", "GGGGGG"}}), "NGFF channel color must be six hexadecimal RGB digits"},
      {json::object({{"window", {{"start", 0}, {"end", 1}}}}),
       "NGFF channel color must be six hexadecimal RGB digits"},
      {omero_channel({{"inverted", "yes"}}), "Invalid NGFF channel inverted state"},
      {json::object({{"color", "FFFFFF"}}), "NGFF channel window needs finite start <= end"},
      {omero_channel({{"window", {{"start", 10}, {"end", 5}}}}),
       "NGFF channel window needs finite start <= end"},
      {omero_channel({{"window", {{"start", "0"}, {"end", 5}}}}),
       "NGFF channel window needs finite start <= end"},
  };
  for (const auto& [channel, message] : refusals) {
    // The faulty channel sits between two valid ones, so the count matches the image and the
    // channel's own check is the one that answers.
    with_channels(json::array({omero_channel({}), channel, omero_channel({})}));
    EXPECT_EQ(error_of(image), "Zarr: " + message) << channel.dump();
  }
  with_channels(json::array({omero_channel({}), omero_channel({})}));
  EXPECT_EQ(error_of(image), "Zarr: NGFF omero channels must match the image channel dimension");
  fs::remove_all(image);
  write_image(image, "cyx", {{"0", {3, 8, 8}, {}}}, {{"omero", {{"channels", 1}}}});
  EXPECT_EQ(error_of(image), "Zarr: NGFF omero metadata must list channels");
}

TEST_F(ZarrDescribe, RgbImagesShowOneChannel) {
  const fs::path image = dir_ / "rgb";
  // The flag in the array's attributes, not the axes, makes the three uint8 channels one RGB
  // image. The omero data still lists three entries, one per stored channel.
  const auto write_rgb = [&](json omero) {
    fs::remove_all(image);
    write_group(
        image, {{"multiscales", json::array({multiscale("cyx", {{"0", {3, 8, 8}, {}}})})}, {"omero", omero}});
    write_array(image / "0", {3, 8, 8}, "uint8", {{"quellvista_rgb", true}});
  };
  // Only the middle entry is active, and the single shown channel is active as a result: one
  // active component is enough.
  write_rgb({{"channels", json::array({omero_channel({{"active", false}}), omero_channel({}),
                                       omero_channel({{"active", false}})})}});
  auto r = describe(image);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->channel_displays.size(), 1u);
  EXPECT_TRUE(r->channel_displays[0].active);
  // The omero windows end at 100 but are not used here; the range is that of uint8.
  EXPECT_EQ(r->channel_displays[0].max, 255.0);
  EXPECT_EQ(r->channel_displays[0].lut.name, "Grays");
  EXPECT_EQ(r->channel_names, std::vector<std::string>{"RGB"});
  // With all three components inactive the shown channel is inactive too, which completes the
  // rule.
  write_rgb({{"channels", json::array({omero_channel({{"active", false}}), omero_channel({{"active", false}}),
                                       omero_channel({{"active", false}})})}});
  r = describe(image);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->channel_displays[0].active);
  // Without omero the single channel is labelled "RGB".
  write_group(image, {{"multiscales", json::array({multiscale("cyx", {{"0", {3, 8, 8}, {}}})})}});
  r = describe(image);
  ASSERT_TRUE(r);
  EXPECT_EQ(zarr_channel_label(*r, 0), "RGB");
  EXPECT_TRUE(r->derive_display_ranges);
}

}  // namespace
}  // namespace ij::io
