/*
 * Follows a request to open files from its label and classification to the worker that reads it. A
 * Path request is first classified as a file or a folder by looking at the disk, and an answered
 * question gives a request that needs no further classification. run_open_request reads on the
 * calling thread, while start_open_worker reads on another thread and passes the result to the
 * job's finish function. OpenHeadStart begins reading a file early, and the job can take over that
 * read if the first request is for the same file.
 */
#include "app/core/open_request.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/document/open_worker.hpp"
#include "app/tests/commands/open_fixture.hpp"

namespace app {
namespace {

using testing::TempFolder;
using testing::write_bmp;
using testing::write_pgm;

namespace fs = std::filesystem;

// One path is shown in full and several files only as a count. The two folder requests that keep
// the plain path differ in the label from the one for channels, which adds a suffix.
TEST(OpenRequest, LabelsOfEveryVariant) {
  const struct {
    OpenRequest request;
    std::string label;
  } cases[] = {
      {{OpenRequest::Path{"/data/a b.tif"}}, "/data/a b.tif"},
      {{OpenRequest::File{"/data/x.png"}}, "/data/x.png"},
      {{OpenRequest::FilesAsStack{{"/a", "/b", "/c"}}}, "3 files as stack"},
      {{OpenRequest::Files{{"/a", "/b"}}}, "2 files"},
      {{OpenRequest::FolderAsStack{"/data/seq"}}, "/data/seq"},
      {{OpenRequest::Folder{"/data/series"}}, "/data/series"},
      {{OpenRequest::FolderAsChannels{"/data/groups"}}, "/data/groups as channels"},
      {{OpenRequest::ZarrChannels{nullptr, {true, false}}}, "selected Zarr channels"},
      // A path that is not UTF-8 is shown with the replacement character.
      {{OpenRequest::File{fs::path(std::string("/d/\xff.tif"))}}, "/d/\xEF\xBF\xBD.tif"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_request_label(c.request), c.label);
}

TEST(OpenRequest, PathsOfEachVariantAndClassification) {
  EXPECT_EQ(open_request_paths({OpenRequest::Files{{"/a", "/b"}}}), (std::vector<fs::path>{"/a", "/b"}));
  EXPECT_EQ(open_request_paths({OpenRequest::FolderAsChannels{"/f"}}), (std::vector<fs::path>{"/f"}));
  // A request for Zarr channels names no path of its own, so the list is empty even for a default
  // one.
  EXPECT_TRUE(open_request_paths({OpenRequest::ZarrChannels{}}).empty());

  TempFolder dir;
  write_pgm(dir.path / "a.pgm", 2, 2, 1);
  EXPECT_TRUE(std::holds_alternative<OpenRequest::Folder>(
      classify_open_request({OpenRequest::Path{dir.path}}).value));
  EXPECT_TRUE(std::holds_alternative<OpenRequest::File>(
      classify_open_request({OpenRequest::Path{dir.path / "a.pgm"}}).value));
  // A path that does not exist is a file: its reader reports why it cannot be opened.
  EXPECT_TRUE(std::holds_alternative<OpenRequest::File>(
      classify_open_request({OpenRequest::Path{dir.path / "gone"}}).value));
  // Requests that are already classified stay as they are.
  const auto files = classify_open_request({OpenRequest::Files{{dir.path}}});
  // The path inside is a folder, yet the request stays Files: classification does not look at the
  // contents of a request that already has its kind.
  EXPECT_TRUE(std::holds_alternative<OpenRequest::Files>(files.value));
}

TEST(OpenRequest, SelectionsHoldingADatasetAreRecognised) {
  TempFolder dir;
  write_pgm(dir.path / "a.pgm", 2, 2, 1);
  const fs::path a = dir.path / "a.pgm";
  // Every selection starts with the plain image a, so one dataset beside it is enough. Apart from
  // existing folders the name decides, which is why the paths under /x need not exist. For
  // std::filesystem a name like ".zarr" has no extension, and the extension of "zarr.json.bak" is
  // ".bak".
  const struct {
    std::vector<fs::path> paths;
    bool dataset;
  } cases[] = {
      {{a, dir.path / "b.pgm"}, false}, {{a, dir.path}, true},     // an existing folder
      {{a, "/x/.zarray"}, true},                                   // a metadata file, existing or not
      {{a, "/x/cells.ZARR"}, true},                                // the extension in any letter case
      {{a, "/x/zarr.json"}, true},      {{a, "/x/.zarr"}, false},  // a hidden name, no extension
      {{a, "/x/zarr.json.bak"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(selection_holds_dataset(c.paths), c.dataset) << c.paths.back();
}

TEST(OpenRequest, QuestionTextsAndAnswers) {
  const OpenQuestion several{OpenQuestion::OpenSeveral{{"/a", "/b", "/c"}}};
  const QuestionTexts t = question_texts(several);
  EXPECT_EQ(t.text, "3 images — how should they open?");
  EXPECT_EQ(t.first_button, "As Stack");
  EXPECT_EQ(t.second_button, "Separate Tabs");
  const OpenQuestion groups{OpenQuestion::FolderGroups{"/f", {"470", "555", "640"}}};
  const QuestionTexts g = question_texts(groups);
  EXPECT_EQ(g.text, "Folder has 3 groups (470, 555, 640) — open as:");
  EXPECT_EQ(g.first_button, "Single Stack");
  EXPECT_EQ(g.second_button, "Channels (Composite)");

  // Answer 0 stands for the first button and 1 for the second. The request is built from the paths
  // kept in the question, so the caller need not pass them again.
  EXPECT_TRUE(std::holds_alternative<OpenRequest::FilesAsStack>(answer_request(several, 0)->value));
  EXPECT_EQ(std::get<OpenRequest::Files>(answer_request(several, 1)->value).paths.size(), 3u);
  EXPECT_EQ(std::get<OpenRequest::FolderAsStack>(answer_request(groups, 0)->value).folder, "/f");
  EXPECT_EQ(std::get<OpenRequest::FolderAsChannels>(answer_request(groups, 1)->value).folder, "/f");
  // A number without a button gives no request, so nothing is opened.
  EXPECT_FALSE(answer_request(several, 2));
  EXPECT_FALSE(answer_request(groups, 7));
}

TEST(OpenWorker, EachRequestReachesItsReader) {
  TempFolder dir;
  // The names differ only in their number, so the folder reads as one sequence of three slices.
  // That also leaves a single channel group, which the request for channels below must refuse.
  for (int i = 0; i < 3; ++i) write_bmp(dir.path / ("p_" + std::to_string(i) + ".bmp"), 4, 3, 10 * i);
  const fs::path p0 = dir.path / "p_0.bmp", p1 = dir.path / "p_1.bmp", p2 = dir.path / "p_2.bmp";

  auto one = run_open_request({OpenRequest::File{p1}});
  ASSERT_TRUE(one) << one.error().text();
  // std::get throws if the reader gave another kind of outcome, so a wrong kind fails the test
  // here.
  const auto& doc = std::get<ij::io::OpenOutcome::Document>(one->value).document;
  EXPECT_EQ(doc.stack->width(), 4u);
  EXPECT_EQ(doc.path, p1);

  auto stack = run_open_request({OpenRequest::FilesAsStack{{p0, p1, p2}}});
  ASSERT_TRUE(stack) << stack.error().text();
  EXPECT_EQ(std::get<ij::io::OpenOutcome::Document>(stack->value).document.stack->slices(), 3u);

  auto separate = run_open_request({OpenRequest::Files{{p0, p1}}});
  ASSERT_TRUE(separate) << separate.error().text();
  EXPECT_TRUE(std::holds_alternative<ij::io::OpenOutcome::Batch>(separate->value));

  auto folder = run_open_request({OpenRequest::Folder{dir.path}});
  ASSERT_TRUE(folder) << folder.error().text();
  const auto& sequence = std::get<ij::io::OpenOutcome::Document>(folder->value).document;
  EXPECT_EQ(sequence.stack->slices(), 3u);

  auto as_stack = run_open_request({OpenRequest::FolderAsStack{dir.path}});
  ASSERT_TRUE(as_stack) << as_stack.error().text();

  // One group only: the reader's own message.
  auto channels = run_open_request({OpenRequest::FolderAsChannels{dir.path}});
  ASSERT_FALSE(channels);
  EXPECT_NE(channels.error().text().find("needs at least two matching channel groups"), std::string::npos)
      << channels.error().text();

  auto missing = run_open_request({OpenRequest::File{dir.path / "gone.tif"}});
  EXPECT_FALSE(missing);
}

// The worker's result for `job`, waited for on the test thread.
OpenResult run_on_worker(OpenJob job) {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<OpenResult> result;
  // The function captures locals by reference, so run_on_worker must not return before it has run;
  // the wait below sees to that.
  job.finish = [&](OpenResult r) {
    // The lock is still held during notify_one, so the waiting thread cannot return and destroy
    // the condition variable before that call is over.
    std::scoped_lock lock(mutex);
    result = std::move(r);
    done.notify_one();
  };
  start_open_worker(std::move(job));
  std::unique_lock lock(mutex);
  // The predicate covers a worker that finishes before the wait begins: the result is already
  // there and no wake-up is needed.
  done.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

// A head start is spent by the first take, whatever that asks for. It serves only a File request
// with the path it was started on; a Folder or an unclassified Path with the same path gets
// nothing.
TEST(OpenWorker, TheHeadStartServesOnlyTheFirstOpenAndOnlyOfItsOwnRequest) {
  TempFolder dir;
  const fs::path file = dir.path / "a.pgm", other = dir.path / "b.pgm";
  write_pgm(file, 5, 2, 3);
  write_pgm(other, 4, 4, 3);
  const struct {
    const char* what;
    std::vector<OpenRequest> earlier;  // taken first, in order
    OpenRequest request;
    bool served;
  } cases[] = {
      {"the same file", {}, {OpenRequest::File{file}}, true},
      {"another file", {}, {OpenRequest::File{other}}, false},
      {"the file's path as a folder", {}, {OpenRequest::Folder{file}}, false},
      {"the path before classification", {}, {OpenRequest::Path{file}}, false},
      {"the same file after another open", {{OpenRequest::File{other}}}, {OpenRequest::File{file}}, false},
      {"the same file a second time", {{OpenRequest::File{file}}}, {OpenRequest::File{file}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A served case leaves the file 7 pixels wide, so each case writes the 5 pixel version again
    // before the early read starts.
    write_pgm(file, 5, 2, 3);
    const auto head = OpenHeadStart::start(file);
    // The results are thrown away; what counts is that even a take for another file uses up the
    // head start.
    for (const auto& earlier : c.earlier) (void)head->take(earlier);
    auto read = head->take(c.request);
    ASSERT_EQ(read.has_value(), c.served);
    if (!read) continue;
    // The file changes once the head start has read it: the worker gives what was read, not the new file.
    read->wait();
    write_pgm(file, 7, 3, 3);
    OpenJob job;
    job.request = c.request;
    job.head_start = std::move(*read);
    auto result = run_on_worker(std::move(job));
    ASSERT_TRUE(result) << result.error().text();
    // 5 is the width at the time of the early read; 7 would mean that the worker had opened the
    // file again.
    EXPECT_EQ(std::get<ij::io::OpenOutcome::Document>(result->value).document.stack->width(), 5u);
  }
}

TEST(OpenWorker, TheCompletionRunsOnTheWorkerWithTheResult) {
  TempFolder dir;
  write_pgm(dir.path / "a.pgm", 5, 2, 3);
  std::mutex mutex;
  std::condition_variable done;
  std::optional<OpenResult> result;
  std::thread::id worker;
  OpenJob job;
  job.request = {OpenRequest::File{dir.path / "a.pgm"}};
  job.label = "a";
  job.finish = [&](OpenResult r) {
    std::scoped_lock lock(mutex);
    result = std::move(r);
    // Stored by the completion itself, so the comparison at the end shows which thread called it.
    worker = std::this_thread::get_id();
    done.notify_one();
  };
  start_open_worker(std::move(job));
  std::unique_lock lock(mutex);
  // The wait has a limit, so a completion that never comes fails the test after 20 seconds instead
  // of blocking it.
  ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
}  // namespace app
