/*
 * Opens a list of chosen paths and checks which kind of outcome comes back: one document, several,
 * channel groups, or a batch of such outcomes. With the stack flag set, the planes of all the
 * files join one stack in natural name order, but a folder among the choices makes each folder an
 * outcome of its own and leaves the files separate. The budget tests bound the bytes of all pages
 * together, and do so before the pages are decoded. Several tests repeat the same open many times,
 * because the result must not depend on which file is finished first.
 */
#include "ij-io/open/file_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ij-core/tests/plane_values.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/open/detail.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-io/tests/open_fixture.hpp"
#include "ij-io/tests/tiff_fixture.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;
using testing::gray_png;
using testing::make_folder;
using testing::Page;
using testing::TiffBuilder;

using ij::core::testing::gray_at;

// std::get throws if the outcome holds another alternative, which fails the calling test. The
// reference points into the outcome and must not outlive it.
const ij::core::ImageDocument& single(const OpenOutcome& outcome) {
  return std::get<OpenOutcome::Document>(outcome.value).document;
}

// The length of the list picks the alternative: exactly one document gives Document with nothing
// skipped, while two or none give Documents.
TEST(OpenOutcome, FromDocuments) {
  TempDir dir;
  dir.write("a.png", gray_png(2, 2));
  // Opens the file anew at each call, because the documents are moved into the list and cannot be
  // used twice.
  const auto document = [&] { return std::move(*open_path(dir / "a.png")); };
  std::vector<ij::core::ImageDocument> list;
  list.push_back(document());
  const OpenOutcome a = open_outcome_from_documents(std::move(list));
  ASSERT_TRUE(std::holds_alternative<OpenOutcome::Document>(a.value));
  EXPECT_EQ(std::get<OpenOutcome::Document>(a.value).skipped, 0u);
  // The list was moved from, so its content is unspecified until clear() empties it.
  list.clear();
  list.push_back(document());
  list.push_back(document());
  EXPECT_EQ(
      std::get<OpenOutcome::Documents>(open_outcome_from_documents(std::move(list)).value).documents.size(),
      2u);
  EXPECT_TRUE(std::get<OpenOutcome::Documents>(open_outcome_from_documents({}).value).documents.empty());
}

TEST(FileSelection, StackModeOrdersNaturallyAndDropsDuplicates) {
  TempDir dir;
  dir.write("img10.png", gray_png(4, 3, 10));
  dir.write("img2.png", gray_png(4, 3, 2));
  // img10 is named twice and stands before img2. Each picture is filled with the number in its
  // name, so values of 2 and then 10 show both the order and the dropped duplicate.
  const std::vector<fs::path> chosen{dir / "img10.png", dir / "img2.png", dir / "img10.png"};
  auto outcome = open_file_selection(chosen, /*stack_mode=*/true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto& doc = single(*outcome);
  ASSERT_EQ(doc.stack->slices(), 2u);
  EXPECT_EQ(gray_at(*doc.stack->plane_at(0)), 2.0);
  EXPECT_EQ(gray_at(*doc.stack->plane_at(1)), 10.0);
  // A stack of several files belongs to no single one of them, so its path is the folder that
  // holds them.
  EXPECT_EQ(doc.path, dir.path());
}

// A TIFF of two 4×3 8-bit pages.
std::vector<std::uint8_t> two_page_tiff() {
  TiffBuilder b;
  for (int i = 0; i < 2; ++i) {
    Page p;
    p.width = 4;
    p.height = 3;
    p.blocks = {std::vector<std::uint8_t>(12, 1)};
    b.pages.push_back(p);
  }
  return b.build();
}

TEST(FileSelection, StackModeTakesEveryPageAndRefusesMismatches) {
  TempDir dir;
  dir.write("a.tif", two_page_tiff());
  dir.write("b.png", gray_png(4, 3));
  dir.write("c.png", gray_png(5, 3));
  dir.write("v.nii", testing::nifti1(4, 3, 1));
  // Two pages and one picture of the same 4 × 3 size make three slices.
  auto three = open_file_selection(std::vector<fs::path>{dir / "a.tif", dir / "b.png"}, true);
  ASSERT_TRUE(three) << three.error().text();
  EXPECT_EQ(single(*three).stack->slices(), 3u);

  auto mismatch = open_file_selection(std::vector<fs::path>{dir / "b.png", dir / "c.png"}, true);
  ASSERT_FALSE(mismatch);
  // The stack's own error travels inside the IoError, so callers can still ask for its kind.
  EXPECT_EQ(mismatch.error().kind(), IoError::Kind::Stack);
  EXPECT_EQ(mismatch.error().stack_error()->kind(), ij::core::StackError::Kind::Mismatch);

  // The volume is a single 4 × 3 slice and would fit by size; it is refused for being a volume.
  auto volume = open_file_selection(std::vector<fs::path>{dir / "b.png", dir / "v.nii"}, true);
  ASSERT_FALSE(volume);
  EXPECT_EQ(
      volume.error().text(),
      "Open NIfTI volumes as separate tabs to preserve channels, time, calibration and source orientation");

  // An empty choice is an error here, unlike the empty list of documents above.
  auto empty = open_file_selection({}, true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "stack requires at least one plane");
}

// The message carries the budget in force, so a refusal can be checked against the exact limit
// that caused it.
std::string too_large_text(std::uint64_t budget_bytes) {
  return "The selected files exceed the " + std::to_string(budget_bytes) +
         "-byte limit of planes read at once; open their folder as an image sequence instead";
}

// The planes one stack-mode open reads at once are bounded in sum, every page of every file counted: up to
// the budget they are read, past it the whole open is refused with its text, whichever file comes last.
TEST(FileSelection, StackModeBoundsTheSumOfEagerlyReadPlanes) {
  TempDir dir;
  // 12 bytes a plane: the TIFF gives two, each PNG one.
  const std::vector<fs::path> four{dir.write("a.tif", two_page_tiff()), dir.write("b.png", gray_png(4, 3)),
                                   dir.write("c.png", gray_png(4, 3))};
  // The names count planes, not files: "four" is three files with 4 × 12 = 48 bytes, and "five" is
  // four files with 60.
  std::vector<fs::path> five = four;
  five.push_back(dir.write("d.png", gray_png(4, 3)));
  struct Case {
    const std::vector<fs::path>* files;
    std::uint64_t budget_bytes;
    std::uint64_t slices;  // 0: refused
  };
  // Each list is tried at its exact sum, which passes, and one byte below, which does not. The
  // budget of 12 has room for a single plane.
  for (const Case& c :
       {Case{&four, 48, 4}, Case{&four, 47, 0}, Case{&five, 60, 5}, Case{&five, 59, 0}, Case{&five, 12, 0}}) {
    for (int round = 0; round < 10; ++round) {
      // Has to be alive while the open runs, so it is declared ahead of it and set anew each
      // round.
      ScopedEagerReadBudget budget(c.budget_bytes);
      auto outcome = open_file_selection(*c.files, /*stack_mode=*/true);
      if (c.slices == 0) {
        ASSERT_FALSE(outcome) << c.budget_bytes;
        EXPECT_EQ(outcome.error().kind(), IoError::Kind::Message);
        EXPECT_EQ(outcome.error().text(), too_large_text(c.budget_bytes));
      } else {
        ASSERT_TRUE(outcome) << c.budget_bytes << ": " << outcome.error().text();
        EXPECT_EQ(single(*outcome).stack->slices(), c.slices);
      }
    }
  }
}

// The real budget holds without reading a gigabyte: a file whose pages claim more is refused from its
// headers alone, before any page is decoded.
TEST(FileSelection, StackModeRefusesPagesPastTheRealBudgetFromHeaders) {
  TempDir dir;
  TiffBuilder b;
  const std::uint64_t side = 8192;  // 64 MiB a page; 17 pages pass 1 GiB
  // Sixteen pages of 8192 × 8192 bytes are exactly 1,073,741,824 bytes, or 1 GiB; the seventeenth
  // goes past it.
  for (int i = 0; i < 17; ++i) {
    Page p;
    p.width = side;
    p.height = side;
    // Sixteen bytes stand where a page claims 64 MiB. Decoding could not fill the page, so getting
    // the budget's text shows that the headers alone were read.
    p.blocks = {std::vector<std::uint8_t>(16, 1)};
    b.pages.push_back(p);
  }
  const fs::path big = dir.write("big.tif", b.build());
  // The picture's height of 1 does not match the pages either, yet the budget is what gets
  // reported: it is checked first.
  auto outcome = open_file_selection(std::vector<fs::path>{dir.write("a.png", gray_png(side, 1)), big}, true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text(), too_large_text(max_eager_read_bytes));
}

TEST(FileSelection, FolderInStackModeOpensTheFilesSeparately) {
  TempDir dir;
  make_folder(dir / "f");
  dir.write("f/c_1.png", gray_png(2, 2));
  dir.write("f/c_2.png", gray_png(2, 2));
  make_folder(dir / "groups");
  dir.write("groups/470_1.png", gray_png(2, 2));
  dir.write("groups/555_1.png", gray_png(2, 2));
  dir.write("a.png", gray_png(3, 3));
  dir.write("b.png", gray_png(5, 5));
  // The folders come first in the order they were chosen, f and then groups, and the loose files
  // follow together as one outcome. Four choices thus give three outcomes.
  auto outcome = open_file_selection(
      std::vector<fs::path>{dir / "b.png", dir / "f", dir / "a.png", dir / "groups"}, true);
  ASSERT_TRUE(outcome) << outcome.error().text();
  const auto& batch = std::get<OpenOutcome::Batch>(outcome->value).outcomes;
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(single(batch[0]).stack->slices(), 2u);  // the folder of one prefix group: one document
  // Two prefixes leave open whether the folder is meant as channels, so the outcome names the
  // groups and does not merge them.
  const auto& groups = std::get<OpenOutcome::ChannelGroups>(batch[1].value);
  EXPECT_EQ(groups.prefixes, (std::vector<std::string>{"470", "555"}));
  const auto& files = std::get<OpenOutcome::Documents>(batch[2].value).documents;
  ASSERT_EQ(files.size(), 2u);  // a.png, then b.png, each its own document
  EXPECT_EQ(files[0].stack->width(), 3u);
  EXPECT_EQ(files[1].stack->width(), 5u);
}

TEST(FileSelection, AFailingFileFailsTheWholeOpenUnderContention) {
  TempDir dir;
  std::vector<fs::path> chosen;
  for (int i = 0; i < 48; ++i) chosen.push_back(dir.write("f" + std::to_string(i) + ".png", gray_png(8, 8)));
  // By name this file falls among the others, although it was chosen last.
  chosen.push_back(dir.write("f17b.png", "broken"));
  // The expected text comes from opening the broken file alone, so the batch must report that same
  // error and not one caused by the other files being stopped.
  const std::string expected =
      open_file_selection(std::vector<fs::path>{chosen.back()}, false).error().text();
  // Forty rounds in both modes make 80 opens of 49 files, to give an error that depends on timing
  // a chance to show.
  for (int round = 0; round < 40; ++round)
    for (bool stack_mode : {true, false}) {
      auto outcome = open_file_selection(chosen, stack_mode);
      ASSERT_FALSE(outcome) << round;
      EXPECT_EQ(outcome.error().text(), expected) << round;
    }
}

}  // namespace
}  // namespace ij::io
