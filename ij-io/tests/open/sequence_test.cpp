/*
 * Turns a folder of pictures into a stack, channels or tabs and checks the steps on the way:
 * natural order of names, the bounded search of subfolders, the skipping of files that do not fit,
 * and the grouping by prefix. The first readable file in that order sets size and pixel type;
 * later files that differ or cannot be read are counted as skipped and do not stop the open. The
 * stack is lazy, so a file changed after the open is noticed only when its plane is asked for.
 * Folders of more than 10,000 files check that the limit of the Zarr search does not leak into the
 * other ways of opening a folder.
 */
#include "ij-io/open/sequence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "ij-core/tests/cpu_time.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-io/open/file_selection.hpp"
#include "ij-io/open/routes.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/tests/dicom_fixture.hpp"
#include "ij-io/tests/open_fixture.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using testing::dicom_signature;
using testing::gray_png;
using testing::make_folder;

using ij::core::testing::gray_at;

std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// Case is ignored and a run of digits compares by its value, so a7 and a007 have equal keys. The
// sort must be stable, which the pairs given in both orders check.
TEST(NaturalOrder, TableOfCases) {
  const std::string forty(40, '9');
  // Also forty digits long, but its value is 5, so it still counts as a number: the value decides,
  // not the length of the run.
  const std::string leading_zeros = std::string(39, '0') + "5";
  struct Case {
    std::vector<std::string> input, sorted;
  };
  // a1.tif comes before a.tif, unlike plain string order, where the dot precedes the digit. The
  // two 39-digit numbers are 2^128 − 1 and the one below it, the top of the range that is compared
  // by value.
  const Case cases[] = {
      {{"img10.tif", "img2.tif", "img1.tif"}, {"img1.tif", "img2.tif", "img10.tif"}},
      // Equal keys keep their order of input.
      {{"IMG1.tif", "img1.tif"}, {"IMG1.tif", "img1.tif"}},
      {{"img1.tif", "IMG1.tif"}, {"img1.tif", "IMG1.tif"}},
      {{"a7.tif", "a007.tif"}, {"a7.tif", "a007.tif"}},
      {{"d/a.tif", "d/a1.tif"}, {"d/a1.tif", "d/a.tif"}},
      // Past 2^128 − 1 a digit run is text, after every number at that position.
      {{"x" + forty + ".tif", "x99.tif"}, {"x99.tif", "x" + forty + ".tif"}},
      {{"x" + leading_zeros + ".tif", "x4.tif"}, {"x4.tif", "x" + leading_zeros + ".tif"}},
      {{"z.tif", "10.tif", "9.tif"}, {"9.tif", "10.tif", "z.tif"}},
      {{"b_340282366920938463463374607431768211455", "b_340282366920938463463374607431768211454"},
       {"b_340282366920938463463374607431768211454", "b_340282366920938463463374607431768211455"}},
      {{"a.tif"}, {"a.tif"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> paths(c.input.begin(), c.input.end());
    sort_natural(paths);
    // The empty case has no first name to print, and front() on an empty vector is undefined.
    EXPECT_EQ(names(paths), c.sorted) << (c.input.empty() ? "" : c.input.front());
  }
}

TEST(FolderSequence, ListsSupportedFilesInNaturalOrderThreeLevelsDeep) {
  TempDir dir;
  const fs::path root = dir / "seq";
  make_folder(root / "a" / "b" / "c" / "d");
  dir.write("seq/img10.png", gray_png(4, 4));
  dir.write("seq/img2.png", gray_png(4, 4));
  dir.write("seq/notes.txt", "hello");
  dir.write("seq/image", dicom_signature());            // no extension, DICOM magic: listed
  dir.write("seq/x.gif", "GIF89a");                     // other raster formats are not listed
  dir.write("seq/a/b/c/deep.png", gray_png(4, 4));      // third level: found
  dir.write("seq/a/b/c/d/deeper.png", gray_png(4, 4));  // fourth level: not found
  make_folder(root / "store");
  dir.write("seq/store/.zgroup", "{}");
  dir.write("seq/store/inside.png", gray_png(4, 4));  // stores are neither listed nor searched
  auto files = list_folder_sorted(root);
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::string> rel;
  // Paths are made relative because the temporary folder's own name differs from run to run.
  for (const auto& f : *files) rel.push_back(fs::relative(f, root).string());
  // Whole paths are compared, not bare file names, so deep.png comes first through its folder "a".
  EXPECT_EQ(rel, (std::vector<std::string>{"a/b/c/deep.png", "image", "img2.png", "img10.png"}));
}

// A link back to a folder already searched adds nothing; a link to a folder elsewhere is not searched.
TEST(FolderSequence, LinkedFoldersAreSearchedOnceAndOnlyInside) {
  TempDir dir, outside;
  make_folder(dir / "loop");
  dir.write("loop/p1.png", gray_png(2, 2));
  // The folder contains a link to itself; a search that followed it blindly would list p1.png
  // again at each level.
  fs::create_directory_symlink(dir / "loop", dir / "loop" / "again");
  auto files = list_folder_sorted(dir / "loop");
  ASSERT_TRUE(files);
  EXPECT_EQ(names(*files), (std::vector<std::string>{(dir / "loop" / "p1.png").string()}));
  // Twenty links to "." beside twenty pictures: each picture once, not 168,420 planes.
  make_folder(dir / "fan");
  // Three levels of such links would give 1 + 20 + 400 + 8,000 = 8,421 ways to reach the folder,
  // and 20 pictures × 8,421 = 168,420. Remembering the real folders already searched keeps the
  // count at 20.
  for (int i = 0; i < 20; ++i) {
    dir.write("fan/p" + std::to_string(i) + ".png", gray_png(2, 2));
    fs::create_directory_symlink(".", dir / "fan" / ("l" + std::to_string(i)));
  }
  files = list_folder_sorted(dir / "fan");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 20u);
  // A linked folder inside the opened one is searched (once); one elsewhere is not.
  outside.write("far.png", gray_png(2, 2));
  make_folder(dir / "mixed" / "real");
  dir.write("mixed/real/near.png", gray_png(2, 2));
  fs::create_directory_symlink(dir / "mixed" / "real", dir / "mixed" / "alias");
  // A folder linked from elsewhere is passed over silently, whereas a single picture linked from
  // elsewhere makes the open fail, as the next test shows.
  fs::create_directory_symlink(outside.path(), dir / "mixed" / "far");
  files = list_folder_sorted(dir / "mixed");
  ASSERT_TRUE(files);
  EXPECT_EQ(files->size(), 1u);
}

// A picture linked from elsewhere is refused by name: a folder must not read files outside itself.
TEST(FolderSequence, PictureLinkedFromElsewhereIsRefused) {
  TempDir dir, outside;
  outside.write("far.png", gray_png(4, 4));
  make_folder(dir / "seq");
  dir.write("seq/a.png", gray_png(4, 4));
  dir.write("seq/b.png", gray_png(4, 4));
  // Linked pictures are not merged with their targets the way linked folders are: a, b and c give
  // three slices.
  fs::create_symlink("b.png", dir / "seq" / "c.png");  // inside: one more plane
  auto opened = open_folder_as_document(dir / "seq");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->document.stack->slices(), 3u);
  // One such link refuses the whole folder; it is not counted among the skipped files.
  fs::create_symlink(outside / "far.png", dir / "seq" / "d.png");
  opened = open_folder_as_document(dir / "seq");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), (dir / "seq" / "d.png").string() +
                                       " lies outside the opened folder; every image of a folder must lie "
                                       "inside it");
}

TEST(FolderSequence, UnreadableFolderIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  TempDir dir;
  make_folder(dir / "closed");
  fs::permissions(dir / "closed", fs::perms::none);
  auto files = list_folder_sorted(dir / "closed");
  // Restored before any assertion can leave the test, so the folder does not stay closed.
  fs::permissions(dir / "closed", fs::perms::owner_all);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().kind(), IoError::Kind::Io);
  EXPECT_EQ(files.error().os_error(), EACCES);
}

TEST(FolderSequence, OtherSizesAreSkippedAndCounted) {
  TempDir dir;
  make_folder(dir / "s");
  for (int i = 1; i <= 3; ++i)
    dir.write("s/p" + std::to_string(i) + ".png", gray_png(16, 12, std::uint8_t(i)));
  dir.write("s/p4.png", gray_png(8, 8));
  dir.write("s/p5.png", "not a png");
  auto opened = open_folder_as_document(dir / "s");
  ASSERT_TRUE(opened) << opened.error().text();
  // p4 has another size and p5 is no PNG at all. Both land in the same count.
  EXPECT_EQ(opened->skipped, 2u);
  const auto& stack = *opened->document.stack;
  EXPECT_EQ(stack.slices(), 3u);
  EXPECT_TRUE(stack.is_lazy());
  EXPECT_EQ(opened->document.path, dir / "s");
  // Plane 2 is p3.png, the last file that fits, and was filled with 3.
  auto plane = stack.plane_at(2);
  ASSERT_TRUE(plane);
  EXPECT_EQ(gray_at(*plane), 3.0);
}

// The Zarr road's bound on the entries it searches is its own: a folder of more pictures than that, with no
// Zarr store in it, opens as its sequence, as one stack or through the folder's own road.
TEST(FolderSequence, MorePicturesThanTheZarrSearchReadsStillOpen) {
  TempDir dir;
  make_folder(dir / "s");
  const auto png = gray_png(2, 2, 5);
  // One more than the 10,000 entries the Zarr search will read.
  for (int i = 0; i < 10'001; ++i) dir.write(fmt::format("s/p{:05}.png", i), png);
  auto scanned = scan_zarr_path(dir / "s");
  ASSERT_TRUE(scanned) << scanned.error().text();
  // Two answers in one: the scan itself succeeded, and it found no Zarr data. An error here would
  // keep an ordinary folder of pictures from opening.
  EXPECT_FALSE(scanned->has_value());
  auto opened = open_image_sequence(dir / "s", false);
  ASSERT_TRUE(opened) << opened.error().text();
  const auto* document = std::get_if<OpenOutcome::Document>(&opened->value);
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->document.stack->slices(), 10'001u);
  auto tabs = open_folder_as_tabs(dir / "s");
  ASSERT_TRUE(tabs) << tabs.error().text();
  // With a store beside the pictures, the folder holds Zarr data and the search's bound is its refusal.
  make_folder(dir / "s/a.zarr");
  dir.write("s/a.zarr/.zgroup", R"({"zarr_format": 2})");
  auto refused = open_image_sequence(dir / "s", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Zarr: Folder scan exceeds 10,000 entries; choose a folder closer to the Zarr dataset");
}

// A folder of one DICOM series in more files than the Zarr search reads opens as that series.
TEST(FolderSequence, MoreDicomFilesThanTheZarrSearchReadsOpenAsOneSeries) {
  TempDir dir;
  make_folder(dir / "ct");
  constexpr int files = 10'001;
  testing::DicomFixture slice;
  slice.rows = 2;
  slice.columns = 2;
  slice.orientation = std::array<double, 6>{1, 0, 0, 0, 1, 0};
  slice.pixel_spacing = std::array<double, 2>{0.5, 0.5};
  // Four pixels of two bytes each.
  slice.pixels.assign(8, 0);
  for (int i = 0; i < files; ++i) {
    slice.position = std::array<double, 3>{0, 0, double(i)};
    // Only the low byte of the first pixel is set, so the value repeats after 256 slices. The last
    // slice, 10,000, holds 10,000 − 39 × 256 = 16.
    slice.pixels[0] = std::uint8_t(i);
    // im00000.dcm gets the highest position and the last name gets position 0, so sorting by name
    // would give the reverse of the right order.
    dir.write(fmt::format("ct/im{:05}.dcm", files - 1 - i), slice.bytes());  // names against the order
  }
  // The folder road of the open command: the Zarr search, then the folder's own road.
  auto scanned = scan_zarr_path(dir / "ct");
  ASSERT_TRUE(scanned) << scanned.error().text();
  EXPECT_FALSE(scanned->has_value());
  auto tabs = open_folder_as_tabs(dir / "ct");
  ASSERT_TRUE(tabs) << tabs.error().text();
  const auto* opened = std::get_if<OpenOutcome::Document>(&tabs->value);
  ASSERT_NE(opened, nullptr);
  // Chosen in a selection it opens the same way.
  const std::vector<std::filesystem::path> selection{dir / "ct"};
  auto chosen = open_file_selection(selection, false);
  ASSERT_TRUE(chosen) << chosen.error().text();
  const auto* batch = std::get_if<OpenOutcome::Batch>(&chosen->value);
  ASSERT_TRUE(batch && batch->outcomes.size() == 1);
  const auto* selected = std::get_if<OpenOutcome::Document>(&batch->outcomes[0].value);
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(selected->document.stack->slices(), std::uint64_t(files));
  const auto& stack = *opened->document.stack;
  EXPECT_EQ(stack.slices(), std::uint64_t(files));
  EXPECT_EQ(stack.width(), 2u);
  auto last = stack.plane_at(files - 1);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(gray_at(*last), double((files - 1) % 256)) << "slices in the order of their positions";
}

TEST(FolderSequence, FirstReadableFileDecidesTheType) {
  TempDir dir;
  make_folder(dir / "s");
  // The first file has 16 bits and the other three have 8. The first one decides, not the
  // majority, so the three are skipped.
  dir.write("s/a1.png", gray_png(4, 4, 1, 16));
  for (int i = 2; i <= 4; ++i) dir.write("s/a" + std::to_string(i) + ".png", gray_png(4, 4));
  auto opened = open_folder_as_document(dir / "s");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->document.stack->pixel_type(), ij::core::PixelType::U16);
  EXPECT_EQ(opened->skipped, 3u);
}

TEST(FolderSequence, EmptyAndUnreadableFoldersFailWithTheirTexts) {
  TempDir dir;
  make_folder(dir / "empty");
  // A folder holding only other files counts as empty. That message differs from the one for
  // pictures that were found but could not be read.
  dir.write("empty/readme.txt", "x");
  auto none = open_folder_as_document(dir / "empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no supported images found in " + (dir / "empty").string() + " (looked in subfolders too)");
  make_folder(dir / "bad");
  dir.write("bad/a.png", "junk");
  dir.write("bad/b.tif", "junk");
  auto bad = open_folder_as_document(dir / "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "could not read any of the 2 image file(s) in " + (dir / "bad").string());
}

TEST(FolderSequence, ChangedFileFailsToLoad) {
  TempDir dir;
  make_folder(dir / "s");
  dir.write("s/a.png", gray_png(4, 4, 1));
  dir.write("s/b.png", gray_png(4, 4, 2));
  auto opened = open_folder_as_document(dir / "s");
  ASSERT_TRUE(opened);
  // The new file has the same name and the same dimensions, so neither can reveal the change. The
  // plane must fail to load and not show the new value 9 in a stack opened from the old files.
  fs::remove(dir / "s" / "b.png");
  dir.write("s/b.png", gray_png(4, 4, 9));
  auto plane = opened->document.stack->plane_at(1);
  ASSERT_FALSE(plane);
  EXPECT_NE(plane.error().message().find("Source image changed while open; import the folder again: "),
            std::string::npos);
}

TEST(PrefixGroups, GroupsByPrefixBeforeTheUnderscore) {
  TempDir dir;
  make_folder(dir / "g");
  // The content is never a picture: grouping looks at names only. Without an underscore the whole
  // stem is the key, in lower case, so img001.tif and IMG001.png share a group despite their
  // extensions.
  for (const char* n : {"470_002.tif", "555_001.tif", "470_001.tif", "img001.tif", "IMG001.png"})
    dir.write(std::string("g/") + n, "x");
  auto groups = group_files_by_prefix(dir / "g");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_EQ((*groups)[0].key, "470");
  EXPECT_EQ((*groups)[0].files.size(), 2u);
  EXPECT_EQ((*groups)[1].key, "555");
  EXPECT_EQ((*groups)[2].key, "img001");
  EXPECT_EQ((*groups)[2].files.size(), 2u);
}

// A numbered series without underscores makes every file a group of its own: the grouping stays linear.
TEST(PrefixGroups, AHundredThousandSingleFileGroupsGroupInLinearTime) {
  constexpr std::size_t count = 100'000;
  std::vector<std::filesystem::path> files;
  files.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) files.push_back(fmt::format("/d/p{:05}.png", i));
  // Belongs to the group p00007 but arrives after all the others, so its group has to be found by
  // key; comparing with the latest group would miss it.
  files.emplace_back("/d/P00007_b.png");
  std::vector<PrefixGroup> groups;
  // CPU time is measured so that waiting on a busy machine does not count. Searching the earlier
  // groups one by one would take about 5,000,000,000 comparisons for 100,000 groups.
  const double seconds =
      ij::core::testing::cpu_seconds_of([&] { groups = group_listed_files(std::move(files)); });
  EXPECT_LT(seconds, 1.0 * ij::core::testing::cpu_time_factor);
  ASSERT_EQ(groups.size(), count);
  EXPECT_EQ(groups[0].key, "p00000");
  EXPECT_EQ(groups[count - 1].key, "p99999");
  ASSERT_EQ(groups[7].files.size(), 2u);
  EXPECT_EQ(groups[7].files[1], "/d/P00007_b.png");
}

TEST(PrefixGroups, AsChannelsMergesGroupsToTheCommonLength) {
  TempDir dir;
  make_folder(dir / "ch");
  dir.write("ch/470_a.png", gray_png(6, 5, 10));
  dir.write("ch/470_b.png", gray_png(6, 5, 11));
  // One file against two in the other group: the channels are cut to one slice, and 470_b.png is
  // the one counted as skipped.
  dir.write("ch/555_a.png", gray_png(6, 5, 20));
  auto outcome = open_image_sequence(dir / "ch", /*as_channels=*/true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto& one = std::get<OpenOutcome::Document>(outcome->value);
  EXPECT_EQ(one.skipped, 1u);
  const auto& doc = one.document;
  EXPECT_EQ(doc.stack->channels(), 2u);
  EXPECT_EQ(doc.stack->slices(), 1u);
  EXPECT_EQ(doc.name, "ch (composite)");
  EXPECT_EQ(doc.displays[0].lut, ij::core::Lut::for_channel(0));
  EXPECT_EQ(doc.displays[1].lut, ij::core::Lut::for_channel(1));
  // Channel 1 is the 555 group, filled with 20, so channels follow the order of the prefixes.
  EXPECT_EQ(gray_at(*doc.stack->plane_at_czt(1, 0, 0)), 20.0);

  // Both names have the prefix c, which makes one group. That cannot form channels, but without
  // the flag the same folder opens as a stack of two slices.
  make_folder(dir / "one");
  dir.write("one/c_1.png", gray_png(2, 2));
  dir.write("one/c_2.png", gray_png(2, 2));
  auto refused = open_image_sequence(dir / "one", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            (dir / "one").string() + " needs at least two matching channel groups (e.g. 470_*, 555_*)");
  auto plain = open_image_sequence(dir / "one", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::get<OpenOutcome::Document>(plain->value).document.stack->slices(), 2u);
}

TEST(PrefixGroups, FilesWithoutUnderscoreEachFormAChannel) {
  TempDir dir;
  make_folder(dir / "f");
  // The keys are img1, img2 and img3, three groups of one file each. Asking for channels therefore
  // turns a plain numbered series into channels, not slices.
  for (int i = 1; i <= 3; ++i) dir.write("f/img" + std::to_string(i) + ".png", gray_png(3, 3));
  auto outcome = open_image_sequence(dir / "f", true);
  ASSERT_TRUE(outcome);
  const auto& doc = std::get<OpenOutcome::Document>(outcome->value).document;
  EXPECT_EQ(doc.stack->channels(), 3u);
  EXPECT_EQ(doc.stack->slices(), 1u);
}

}  // namespace
}  // namespace ij::io
