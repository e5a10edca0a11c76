/*
 * Follows an open from the request on the window, through the background load, to the tabs, the
 * status line and the recent list. A request returns while its load is still running, so a test
 * reads the "Loading" text first, then calls settle(), which runs the event loop until no open is
 * in progress, and then checks the result. Panels, questions and the Zarr chooser are answered by
 * calling the window's methods, except in the last test, which clicks a button in a live window.
 * One test checks the wording of failure texts with no window at all.
 */
#include "app/commands/file/open.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QVariantMap>
#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/commands/analyze/roi_files.hpp"
#include "app/core/settings.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/open_fixture.hpp"
#include "app/tests/test_application.hpp"
#include "app/tests/workspace/live_window.hpp"
#include "app/workspace/wiring.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/tests/dicom_fixture.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"
#include "ui/tests/item_lookup.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::write_bmp;
using testing::write_pgm;

// The stream is a temporary, so the file is closed and complete when the function returns.
void write_json(const fs::path& path, const json& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << value.dump();
}

// An OME-Zarr 0.5 image of `channels` channels of 8 × 6 16-bit pixels (chunks absent: the fill value).
void write_ome_zarr(const fs::path& store, int channels) {
  // The axes are c, y, x, in the order of the array's shape below. json::array is written out
  // because nlohmann::json turns a braced list of pairs that start with strings into an object.
  json axes = json::array({{{"name", "c"}, {"type", "channel"}},
                           {{"name", "y"}, {"type", "space"}},
                           {{"name", "x"}, {"type", "space"}}});
  // One resolution level, whose path "0" must match the folder the array's metadata is written to.
  // The scale has one number for each of the three axes.
  json ome = {
      {"version", "0.5"},
      {"multiscales",
       json::array(
           {{{"axes", axes},
             {"datasets", json::array({{{"path", "0"},
                                        {"coordinateTransformations",
                                         json::array({{{"type", "scale"}, {"scale", {1, 1, 1}}}})}}})}}})}};
  write_json(store / "zarr.json",
             {{"zarr_format", 3}, {"node_type", "group"}, {"attributes", {{"ome", ome}}}});
  // The shape is channels × 6 rows × 8 columns, with one chunk for each channel.
  write_json(store / "0" / "zarr.json",
             {{"zarr_format", 3},
              {"node_type", "array"},
              {"shape", {channels, 6, 8}},
              {"data_type", "uint16"},
              {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", {1, 6, 8}}}}}},
              {"chunk_key_encoding", {{"name", "default"}}},
              {"fill_value", 0},
              {"codecs", json::array({{{"name", "bytes"}, {"configuration", {{"endian", "little"}}}}})}});
}

// The panel methods take lists of strings, as the file panel would deliver them.
QStringList strings(std::initializer_list<fs::path> paths) {
  QStringList list;
  for (const auto& p : paths) list << QString::fromStdString(p.string());
  return list;
}

// Gives each test its own temporary folder, which also holds the configuration, so the recent list
// starts empty and the user's own settings are left alone.
class OpenCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. The
    // configuration folder is set before the application, the window and the context are made, so
    // that settings read while they start come from the temporary folder.
    char pattern[] = "/tmp/qv-open-cmd-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::app::testing::use_test_application();
    auto created = ui::AppWindow::create();
    ASSERT_TRUE(created);
    window_ = std::move(*created);
    // No display workers: the handlers' results are read from the window and the state.
    context_.emplace(create_model_and_engine(window_, engine_, {}));
    // The connectors get the window and the context through these handles; a handler that is not
    // connected here does nothing when a test calls its window method.
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    for (const auto& connectors : {open_command_rows(), tab_command_rows()})
      for (const HandlerRow& connector : connectors) connector.connect(*window_, handles);
    // The one timer step the fixture starts. What it does shows up while a test runs the event
    // loop, as wait_until does.
    start_wiring_timers(WiringStep::ZarrChooser, *window_, handles);
    // The PGM files are 4 × 3 and the series is three BMP files of 5 × 2, so the width alone tells
    // which of them was opened.
    for (const char* n : {"a", "b", "c"}) write_pgm(dir_ / (std::string(n) + ".pgm"), 4, 3, 40);
    fs::create_directories(dir_ / "series");
    for (int i = 0; i < 3; ++i) write_bmp(dir_ / "series" / ("s_" + std::to_string(i) + ".bmp"), 5, 2, 9);
  }
  // The order matters: finish the opens, let the animation stop, release the window and the
  // context, join the engine, and then run the events that the teardown itself posted.
  void TearDown() override {
    // Opens still in flight finish before the window goes, so that their completions find nothing.
    settle();
    // The loading badge's animation must have stopped, and every posted event run, before the window and
    // the application go: Qt's animation timer outlives them on this thread.
    pump(50);
    window_.reset();
    context_.reset();
    engine_.join();
    pump(20);
    // processEvents leaves objects waiting for deleteLater when no exec() loop is running, so
    // their event type is sent by name.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::app::testing::finish_test_events();
    // The error_code form does not throw, so a folder that cannot be removed does not fail the
    // test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the event loop until `done` holds (at most 20 s).
  bool wait_until(const std::function<bool()>& done) {
    // The condition is tested first, so one that already holds returns without running any event.
    // It is evaluated on this thread between batches of events, which lets it read the window
    // directly; the short sleep leaves time to the loading threads.
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > 20000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
    return true;
  }
  // Runs events for a fixed time, for work that has no condition to wait on.
  void pump(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // Every open started so far has finished.
  bool settle() {
    // The count goes up inside the request itself, so calling this straight after a request cannot
    // return too early. The test for a null window matters when SetUp failed before making one,
    // since TearDown runs even then.
    return wait_until([&] { return !window_ || window_->opens_in_progress() == 0; });
  }
  std::string status() const { return window_->status_message().toStdString(); }
  QStringList tabs() const { return window_->tab_titles(); }
  std::size_t document_count() { return context_->state->lock()->documents.size(); }
  // Reads the list from disk rather than from the window; a missing file gives an empty string.
  std::string recent_file() {
    std::ifstream in(dir_ / "config" / "quellvista" / "recent.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  QString path_text(const fs::path& p) const { return QString::fromStdString(p.string()); }

  fs::path dir_;
  std::shared_ptr<ui::AppWindow> window_;
  Engine engine_;
  // Optional because it can be built only once SetUp has a window; TearDown drops it before the
  // engine is joined.
  std::optional<AppContext> context_;
};

TEST_F(OpenCommands, ARecentPathOpensAsATabWithTheSummaryAndTheRecentList) {
  const fs::path a = dir_ / "a.pgm";
  window_->open_path_requested(path_text(a));
  // No event has run yet, so this text and the count below were set by the request itself.
  EXPECT_EQ(status(), "Loading " + a.string() + "…");
  EXPECT_EQ(window_->opens_in_progress(), 1);
  ASSERT_TRUE(settle());
  EXPECT_EQ(tabs(), QStringList{"a.pgm"});
  EXPECT_EQ(window_->window_title(), "a.pgm");
  EXPECT_EQ(status(), "4×3 · 8-bit · display 0–255");
  EXPECT_EQ(window_->image_width(), 4);
  EXPECT_EQ(window_->image_height(), 3);
  EXPECT_TRUE(window_->inspector_available());
  EXPECT_EQ(window_->recent_files(), QStringList{path_text(a)});
  // The file holds one path to a line, with a newline after the last.
  EXPECT_EQ(recent_file(), a.string() + "\n");

  // A second file goes to the front; opening the first again moves it back there, once.
  window_->open_path_requested(path_text(dir_ / "b.pgm"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(window_->recent_files(), (QStringList{path_text(dir_ / "b.pgm"), path_text(a)}));
  window_->open_path_requested(path_text(a));
  ASSERT_TRUE(settle());
  EXPECT_EQ(window_->recent_files(), (QStringList{path_text(a), path_text(dir_ / "b.pgm")}));
  // Opening a file again adds another tab, although the recent list holds its path once.
  EXPECT_EQ(tabs(), (QStringList{"a.pgm", "b.pgm", "a.pgm"}));
  EXPECT_EQ(window_->active_tab(), 2);
}

// Fixes how a reader's error becomes the status line. The label is cut from the front of the error
// and missing-file or permission errors are put in words. For a Zarr store the repeated tags go
// too, and zero-based plane numbers become one-based: C0 Z2 T0 reads as C1 Z3 T1.
TEST(OpenFailureText, NamesTheFileOnceWithTheReasonInWords) {
  struct Case {
    // What was asked for: a path, or a count such as "3 files", which never matches the front of
    // an error.
    std::string label;
    // The reader's own text, in which the path may be missing, present once or repeated.
    std::string error;
    std::string text;
  };
  // The label is cut only as a whole path followed by a colon: "/a/b" stays clear of an error that
  // starts with "/a/b.tif:". An error that is nothing but the path and a colon is kept, since
  // cutting it would leave no reason. In the same way "/a/d" becomes "it" at the end of a text or
  // before a space, but not inside "/a/d2".
  const Case cases[] = {
      {"/a/b.tif", "/a/b.tif: TIFF page 3: the file ends before its image data",
       "Could not open /a/b.tif: TIFF page 3: the file ends before its image data"},
      {"/a/b.tif", ij::io::IoError::os(ENOENT).text(), "Could not open /a/b.tif: no such file or folder"},
      {"/a/b.tif", ij::io::IoError::os(EACCES).within("/a/b.tif").text(),
       "Could not open /a/b.tif: permission denied"},
      {"/a/b.tif", ij::io::IoError::os(EIO).within("TIFF page 3").within("/a/b.tif").text(),
       "Could not open /a/b.tif: TIFF page 3: the disk reported an input/output error"},
      {"/a/b", "/a/b.tif: image error: bad", "Could not open /a/b: /a/b.tif: image error: bad"},
      {"3 files", "/x/1.tif: TIFF error: bad", "Could not open 3 files: /x/1.tif: TIFF error: bad"},
      {"/a/b.tif", "/a/b.tif: ", "Could not open /a/b.tif: /a/b.tif: "},
      // A folder's reason that names it again says "in it"; another folder's name is kept.
      {"/a/d", "no supported images found in /a/d (looked in subfolders too)",
       "Could not open /a/d: no supported images found in it (looked in subfolders too)"},
      {"/a/d", "no supported images found in /a/d2 (looked in subfolders too)",
       "Could not open /a/d: no supported images found in /a/d2 (looked in subfolders too)"},
      {"/a/d", "no supported images found in /a/d", "Could not open /a/d: no supported images found in it"},
      // The Zarr road's reasons: its tags and the store's paths go, the store named once at the head.
      {"/z/a.zarr",
       "Zarr: /z/a.zarr/zarr.json: Zarr: /z/a.zarr/zarr.json: [json.exception.parse_error.101] parse error "
       "at "
       "line 1, column 20: syntax error while parsing object key - unexpected end of input",
       "Could not open /z/a.zarr: zarr.json: not valid JSON (line 1, column 20)"},
      {"/z/a.zarr",
       "Zarr: /z/a.zarr: failed to load Zarr C0 Z2 T0: Zarr: Zarr Xy C0 fixed2 T0: Invalid shard chunk byte "
       "range",
       "Could not open /z/a.zarr: plane C1 Z3 T1: Invalid shard chunk byte range"},
      {"/z/a.zarr", "Zarr: /z/a.zarr: Zarr v3 node_type must be array or group",
       "Could not open /z/a.zarr: Zarr v3 node_type must be array or group"},
      {"/z/a.zarr", "Zarr: Folder scan exceeds 10,000 entries; choose a folder closer to the Zarr dataset",
       "Could not open /z/a.zarr: Folder scan exceeds 10,000 entries; choose a folder closer to the Zarr "
       "dataset"},
  };
  for (const Case& k : cases) EXPECT_EQ(open_failure_text(k.label, k.error), k.text) << k.error;
}

// A file that fails to read is named once in the status line, however the dispatch wrapped its error.
TEST_F(OpenCommands, AFileThatFailsToReadIsNamedOnce) {
  const fs::path bad = dir_ / "short.pgm";
  {
    // The scope closes the stream, so the header is on disk before the open reads it.
    std::ofstream out(bad, std::ios::binary);
    out << "P5\n4 3\n255\n";  // the header of 12 samples, and none of them
  }
  window_->open_path_requested(path_text(bad));
  ASSERT_TRUE(settle());
  const std::string text = status();
  // rfind with position 0 succeeds only at the very start, so this tests for a prefix.
  EXPECT_EQ(text.rfind("Could not open " + bad.string() + ": ", 0), 0u) << text;
  const std::string named = "Could not open " + bad.string();
  // The search begins after the first mention, so npos means that the path is not named again.
  EXPECT_EQ(text.find(bad.string(), named.size()), std::string::npos) << text;
  EXPECT_EQ(document_count(), 0u);
}

TEST_F(OpenCommands, AMissingPathReportsTheReadersMessageAndAddsNothing) {
  const fs::path gone = dir_ / "gone.tif";
  window_->open_path_requested(path_text(gone));
  ASSERT_TRUE(settle());
  const std::string expected = "Could not open " + gone.string() + ": ";
  EXPECT_EQ(status().substr(0, expected.size()), expected) << status();
  // The wording of the reason belongs to the reader; the test asks only that there is one.
  EXPECT_GT(status().size(), expected.size());
  EXPECT_EQ(document_count(), 0u);
  // A path enters the recent list when its open succeeds, not when it is requested.
  EXPECT_TRUE(window_->recent_files().isEmpty());
  EXPECT_EQ(window_->opens_in_progress(), 0);
}

TEST_F(OpenCommands, SeveralFilesFromThePanelAskAndEachAnswerOpensThem) {
  window_->open_file();
  EXPECT_TRUE(window_->open_panel_visible());
  EXPECT_EQ(window_->open_panel_mode(), int(ui::OpenPanelMode::Files));
  EXPECT_TRUE(window_->modal_open());
  // Stands in for the user's choice in the panel. Three plain images lead to a question, and
  // nothing loads until it is answered.
  window_->open_panel_result(strings({dir_ / "a.pgm", dir_ / "b.pgm", dir_ / "c.pgm"}));
  EXPECT_FALSE(window_->open_panel_visible());
  ASSERT_TRUE(window_->question_visible());
  EXPECT_EQ(window_->question_text().toStdString(), "3 images — how should they open?");
  EXPECT_EQ(window_->question_first_button(), "As Stack");
  EXPECT_EQ(window_->question_second_button(), "Separate Tabs");

  // Answers are numbered by button: 0 is the first, 1 the second and 2 is Cancel.
  window_->question_answered(1);
  EXPECT_FALSE(window_->question_visible());
  EXPECT_EQ(status(), "Loading 3 files…");
  ASSERT_TRUE(settle());
  EXPECT_EQ(tabs(), (QStringList{"a.pgm", "b.pgm", "c.pgm"}));
  EXPECT_EQ(window_->recent_files().size(), 3);

  window_->open_file();
  // The same three files again, this time as a stack: they add one tab, making four, and its depth
  // is 3.
  window_->open_panel_result(strings({dir_ / "a.pgm", dir_ / "b.pgm", dir_ / "c.pgm"}));
  window_->question_answered(0);
  EXPECT_EQ(status(), "Loading 3 files as stack…");
  ASSERT_TRUE(settle());
  ASSERT_EQ(tabs().size(), 4);
  EXPECT_EQ(window_->image_depth(), 3);

  // Cancel drops the question and opens nothing.
  window_->open_file();
  window_->open_panel_result(strings({dir_ / "a.pgm", dir_ / "b.pgm"}));
  window_->question_answered(2);
  EXPECT_FALSE(window_->question_visible());
  EXPECT_EQ(window_->opens_in_progress(), 0);
  EXPECT_EQ(tabs().size(), 4);
}

TEST_F(OpenCommands, OneFileFromThePanelOpensWithoutAQuestionAndACancelledPanelDoesNothing) {
  window_->open_file();
  // An empty list is how a cancelled panel answers; it closes the panel and leaves the status line
  // untouched.
  window_->open_panel_result({});
  EXPECT_FALSE(window_->open_panel_visible());
  EXPECT_EQ(window_->opens_in_progress(), 0);
  EXPECT_EQ(status(), "");

  window_->open_file();
  window_->open_panel_result(QStringList{QStringLiteral("file://") + path_text(dir_ / "c.pgm")});
  EXPECT_FALSE(window_->question_visible());
  EXPECT_EQ(status(), "Loading " + (dir_ / "c.pgm").string() + "…");
  ASSERT_TRUE(settle());
  EXPECT_EQ(tabs(), QStringList{"c.pgm"});
}

// The panels start in the folder of the last panel answer, else in the active document's folder, else in
// the home folder (an empty start folder); the ROI panel and the save panel start in the same place.
TEST_F(OpenCommands, ThePanelsStartInTheLastFolderUsedElseTheDocumentsFolder) {
  window_->open_file();
  EXPECT_EQ(window_->open_panel_folder(), "");
  // Cancelling records no folder, so the next panel still falls back to the folder of the active
  // document.
  window_->open_panel_result({});
  window_->open_path_requested(path_text(dir_ / "a.pgm"));
  ASSERT_TRUE(settle());
  window_->open_folder();
  EXPECT_EQ(window_->open_panel_folder(), path_text(dir_));
  window_->open_panel_result(strings({dir_ / "series"}));
  ASSERT_TRUE(settle());
  window_->open_file();
  EXPECT_EQ(window_->open_panel_folder(), path_text(dir_)) << "the folder the chosen folder lies in";
  // This file does not exist, but the folder is taken from the answer and not from a successful
  // open, so "series" is remembered all the same.
  window_->open_panel_result(strings({dir_ / "series" / "gone.pgm"}));
  ASSERT_TRUE(settle());
  open_roi_set(*window_, context_->state);
  EXPECT_EQ(window_->open_panel_folder(), path_text(dir_ / "series"));
  // Cancelling the ROI panel keeps the remembered folder, which the state then still reports.
  window_->open_panel_result({});
  EXPECT_EQ(context_->state->lock()->panel_start_folder(), dir_ / "series");
}

TEST_F(OpenCommands, AFolderFromThePanelOpensAsOneSequence) {
  window_->open_folder();
  EXPECT_TRUE(window_->open_panel_visible());
  EXPECT_EQ(window_->open_panel_mode(), int(ui::OpenPanelMode::Folder));
  window_->open_panel_result(strings({dir_ / "series"}));
  EXPECT_EQ(status(), "Loading " + (dir_ / "series").string() + "…");
  ASSERT_TRUE(settle());
  EXPECT_EQ(tabs(), QStringList{"series"});
  EXPECT_EQ(window_->image_depth(), 3);
  EXPECT_EQ(window_->image_width(), 5);
  // The recent list gets the folder, not the three files read from it.
  EXPECT_EQ(window_->recent_files(), QStringList{path_text(dir_ / "series")});
}

// A study folder whose localizer series cannot be built: the sound series opens, and the status line says
// which series did not, by its first file.
TEST_F(OpenCommands, AFolderWithABadSeriesOpensTheSoundOneAndSaysWhichFailed) {
  const fs::path study = dir_ / "study";
  fs::create_directories(study);
  // Builds one DICOM slice. The uid decides which series it belongs to and z sets its place along
  // the stack; the pixel buffer takes two bytes a sample, so it has to follow the row count.
  auto slice = [](std::string uid, std::uint16_t rows, double z) {
    ij::io::testing::DicomFixture f;
    f.series_uid = std::move(uid);
    f.rows = rows;
    f.position = std::array<double, 3>{0, 0, z};
    f.orientation = std::array<double, 6>{1, 0, 0, 0, 1, 0};
    f.pixels.assign(std::size_t{2} * rows * f.columns, 7);
    return f.bytes();
  };
  auto write = [&](const char* name, const std::string& bytes) {
    std::ofstream(study / name, std::ios::binary) << bytes;
  };
  write("ct0.dcm", slice("1.2.3", 4, 0));
  write("ct1.dcm", slice("1.2.3", 4, 1));
  // The two slices of this series have 4 and 3 rows, so they cannot form one stack, while the pair
  // above agrees in size and lies at z = 0 and 1.
  write("loc0.dcm", slice("1.2.9", 4, 0));
  write("loc1.dcm", slice("1.2.9", 3, 1));
  window_->open_folder();
  window_->open_panel_result(strings({study}));
  ASSERT_TRUE(settle());
  EXPECT_EQ(document_count(), 1u);
  EXPECT_EQ(window_->image_depth(), 2);
  // Searched for anywhere in the line, because the summary of the series that did open comes
  // before it.
  const std::string tail = " · 1 series not opened: " + (study / "loc0.dcm").string() + ": ";
  EXPECT_NE(status().find(tail), std::string::npos) << status();
}

TEST_F(OpenCommands, AFailingFileAmongGoodOnesFailsTheWholeOpen) {
  // The missing file stands between two good ones, so neither a file before the failure nor one
  // after it may leave a tab behind.
  const fs::path gone = dir_ / "gone.png";
  window_->open_file();
  window_->open_panel_result(strings({dir_ / "a.pgm", gone, dir_ / "b.pgm"}));
  window_->question_answered(1);
  ASSERT_TRUE(settle());
  EXPECT_EQ(status().rfind("Could not open 3 files: ", 0), 0u) << status();
  EXPECT_EQ(document_count(), 0u);
  EXPECT_TRUE(window_->recent_files().isEmpty());
}

TEST_F(OpenCommands, TwoOpensRunAtOnceAndBothComplete) {
  window_->open_path_requested(path_text(dir_ / "a.pgm"));
  // Requested before any event has run, so the first open cannot have completed yet and both are
  // counted.
  window_->open_path_requested(path_text(dir_ / "b.pgm"));
  EXPECT_EQ(window_->opens_in_progress(), 2);
  // Keeps the smallest count seen while polling; a completion that lowered the count twice would
  // take it below zero.
  int lowest = 2;
  ASSERT_TRUE(wait_until([&] {
    lowest = std::min(lowest, window_->opens_in_progress());
    return document_count() == 2;
  }));
  // Checked without settling first: by the time the second document is in the state, the count
  // must already be down to zero.
  EXPECT_EQ(window_->opens_in_progress(), 0);
  EXPECT_GE(lowest, 0);
  // The two loads may finish in either order, so the titles are sorted before they are compared.
  auto sorted = tabs();
  sorted.sort();
  EXPECT_EQ(sorted, (QStringList{"a.pgm", "b.pgm"}));
  EXPECT_EQ(window_->recent_files().size(), 2);
}

TEST_F(OpenCommands, SystemOpenEventsTakeThePathRoad) {
  auto handler = make_open_file_handler(window_, *context_);
  // One delivered path: a folder opens as a folder, without any test for emptiness.
  handler({dir_ / "series"});
  ASSERT_TRUE(settle());
  EXPECT_EQ(tabs(), QStringList{"series"});
  // An empty path and one file: the file opens directly.
  handler({fs::path(), dir_ / "a.pgm"});
  EXPECT_FALSE(window_->question_visible());
  ASSERT_TRUE(settle());
  EXPECT_EQ(tabs(), (QStringList{"series", "a.pgm"}));
  // Several: the question.
  handler({dir_ / "a.pgm", fs::path(), dir_ / "b.pgm"});
  ASSERT_TRUE(window_->question_visible());
  // Three paths were delivered, but the empty one is dropped before counting.
  EXPECT_EQ(window_->question_text().toStdString(), "2 images — how should they open?");
  // Cancelled, so that the dropped file below does not meet a question still on show.
  window_->question_answered(2);
  // Dropped files go the same way.
  window_->open_dropped_files(QStringList{QStringLiteral("file://") + path_text(dir_ / "c.pgm")});
  ASSERT_TRUE(settle());
  EXPECT_EQ(tabs().back(), "c.pgm");
}

TEST_F(OpenCommands, ASelectionHoldingADatasetOpensWithoutAQuestion) {
  write_ome_zarr(dir_ / "one.zarr", 1);
  window_->open_file();
  // The zarr.json inside a store stands for the whole dataset. With one in the selection there is
  // no choice between stack and tabs: both items load at once as separate documents.
  window_->open_panel_result(strings({dir_ / "a.pgm", dir_ / "one.zarr" / "zarr.json"}));
  EXPECT_FALSE(window_->question_visible());
  EXPECT_EQ(status(), "Loading 2 files…");
  ASSERT_TRUE(settle());
  EXPECT_EQ(document_count(), 2u) << status();
}

TEST_F(OpenCommands, AQuestionWaitsWhileAnotherIsShown) {
  window_->open_file();
  window_->open_panel_result(strings({dir_ / "a.pgm", dir_ / "b.pgm"}));
  ASSERT_TRUE(window_->question_visible());
  window_->open_file();  // refused while the question is shown
  EXPECT_FALSE(window_->open_panel_visible());
  // Unlike the panel, files delivered by the system are not refused while a question is shown;
  // their own question waits its turn and the first one keeps its text.
  make_open_file_handler(window_, *context_)({dir_ / "a.pgm", dir_ / "b.pgm", dir_ / "c.pgm"});
  EXPECT_EQ(window_->question_text().toStdString(), "2 images — how should they open?");
  window_->question_answered(2);
  // Answering does not bring up the waiting question in the same call, so for a moment none is
  // visible.
  EXPECT_FALSE(window_->question_visible());
  // The timer shows the waiting one within a period.
  ASSERT_TRUE(wait_until([&] { return window_->question_visible(); }));
  EXPECT_EQ(window_->question_text().toStdString(), "3 images — how should they open?");
  // Cancelled, so no load is started just before the teardown.
  window_->question_answered(2);
}

TEST_F(OpenCommands, AZarrStoreOfOneChannelOpensAtOnce) {
  write_ome_zarr(dir_ / "one.zarr", 1);
  // With a single channel there is nothing to choose, so the chooser is passed over.
  window_->open_path_requested(path_text(dir_ / "one.zarr"));
  ASSERT_TRUE(settle());
  EXPECT_FALSE(window_->zarr_dialog_visible());
  EXPECT_EQ(tabs(), QStringList{"one.zarr"}) << status();
}

TEST_F(OpenCommands, AZarrStoreOfFourChannelsAsksWhichToOpen) {
  const fs::path store = dir_ / "four.zarr";
  write_ome_zarr(store, 4);
  window_->open_path_requested(path_text(store));
  // The open counts as finished once the chooser is up: the count is zero although no document
  // exists yet.
  ASSERT_TRUE(settle());
  ASSERT_TRUE(window_->zarr_dialog_visible()) << status();
  EXPECT_FALSE(window_->modal_open()) << "the chooser does not make the window modal";
  EXPECT_EQ(window_->zarr_dialog_title().toStdString(), store.string());
  ASSERT_EQ(window_->zarr_channels().size(), 4);
  // Every channel starts out ticked.
  EXPECT_EQ(window_->zarr_selected_count(), 4);
  // A copy of the row as it is now; later checks ask the window for its rows again. Names count
  // from one while the row index counts from zero, and the store describes no channels, so the
  // detail is empty.
  const QVariantMap first = window_->zarr_channels()[0].toMap();
  EXPECT_EQ(first["name"].toString(), "C1");
  EXPECT_EQ(first["detail"].toString(), "");
  EXPECT_TRUE(first["selected"].toBool());

  // Row 1 is the second channel, C2.
  window_->set_zarr_channel_selected(1, false);
  EXPECT_EQ(window_->zarr_selected_count(), 3);
  EXPECT_FALSE(window_->zarr_channels()[1].toMap()["selected"].toBool());
  window_->set_zarr_channel_selected(9, false);  // outside the rows: ignored
  window_->set_zarr_channel_selected(-1, false);
  EXPECT_EQ(window_->zarr_selected_count(), 3);
  window_->select_all_zarr_channels(false);
  EXPECT_EQ(window_->zarr_selected_count(), 0);
  // Open with nothing ticked leaves the dialog as it is.
  window_->zarr_channels_result(true);
  EXPECT_TRUE(window_->zarr_dialog_visible());
  EXPECT_EQ(window_->opens_in_progress(), 0);

  window_->select_all_zarr_channels(true);
  EXPECT_EQ(window_->zarr_selected_count(), 4);
  // Unticks the first and the last row, which leaves two of the four channels for the load below.
  window_->set_zarr_channel_selected(0, false);
  window_->set_zarr_channel_selected(3, false);
  window_->zarr_channels_result(true);
  EXPECT_FALSE(window_->zarr_dialog_visible());
  // Accepting also empties the rows and the count, so nothing of this choice remains for a later
  // store.
  EXPECT_TRUE(window_->zarr_channels().isEmpty());
  EXPECT_EQ(window_->zarr_selected_count(), 0);
  EXPECT_EQ(status(), "Loading " + store.string() + "…");
  ASSERT_TRUE(settle());
  ASSERT_EQ(tabs(), QStringList{"four.zarr"}) << status();
  EXPECT_EQ(window_->channel_count(), 2);
}

TEST_F(OpenCommands, CancellingTheZarrChooserLoadsNothing) {
  // Two channels are already enough to bring up the chooser.
  write_ome_zarr(dir_ / "two.zarr", 2);
  window_->open_path_requested(path_text(dir_ / "two.zarr"));
  ASSERT_TRUE(settle());
  ASSERT_TRUE(window_->zarr_dialog_visible());
  window_->zarr_channels_result(false);
  EXPECT_FALSE(window_->zarr_dialog_visible());
  EXPECT_EQ(status(), "Zarr open canceled");
  EXPECT_EQ(document_count(), 0u);
  // Answers without a pending choice are ignored.
  window_->zarr_channels_result(true);
  // The rows went with the cancelled choice, so selecting all of them still counts zero.
  window_->select_all_zarr_channels(true);
  EXPECT_EQ(window_->zarr_selected_count(), 0);
  EXPECT_EQ(status(), "Zarr open canceled");
}

TEST_F(OpenCommands, AFolderOfTwoNameGroupsAsksHowToOpenIt) {
  const fs::path folder = dir_ / "groups";
  fs::create_directories(folder);
  // The part of each name before the underscore forms the group: two files under 470 and two under
  // 555.
  for (const char* name : {"470_a.bmp", "470_b.bmp", "555_a.bmp", "555_b.bmp"})
    write_bmp(folder / name, 3, 3, 5);
  window_->open_path_requested(path_text(folder));
  ASSERT_TRUE(settle());
  ASSERT_TRUE(window_->question_visible()) << status();
  EXPECT_EQ(window_->question_text().toStdString(), "Folder has 2 groups (470, 555) — open as:");
  // For this question the second button means channels, so each group becomes one channel of a
  // single document.
  window_->question_answered(1);
  EXPECT_EQ(status(), "Loading " + folder.string() + " as channels…");
  ASSERT_TRUE(settle());
  ASSERT_EQ(document_count(), 1u) << status();
  EXPECT_EQ(window_->channel_count(), 2);
}

// The folder-groups question through the real window: its Cancel cancels the open, and the status line no
// longer says the folder is loading.
class OpenInTheWindow : public testing::LiveWindow {};

TEST_F(OpenInTheWindow, CancelOnTheFolderGroupsQuestionEndsTheLoadingStatus) {
  // The same two name groups as in the test above, here under the live window's home folder.
  const fs::path folder = home_ / "groups";
  fs::create_directories(folder);
  for (const char* name : {"470_a.bmp", "470_b.bmp", "555_a.bmp", "555_b.bmp"})
    write_bmp(folder / name, 3, 3, 5);
  window().open_path_requested(QString::fromStdString(folder.string()));
  ASSERT_TRUE(wait_for([&] { return window().question_visible(); }))
      << window().status_message().toStdString();
  // While the question waits for its answer, the status line still says that the folder is
  // loading.
  EXPECT_TRUE(window().status_message().startsWith(QStringLiteral("Loading ")));
  QQuickItem* cancel = nullptr;
  ASSERT_TRUE(wait_for([&] {
    // The button may appear in the item tree later than the flag that announces the question, so
    // it is looked up again until found. The assignment inside the condition keeps the pointer for
    // the click.
    return (cancel = ui::testing::find_in(window().window()->contentItem(),
                                          QStringLiteral("question_cancel_button"))) != nullptr;
  }));
  // A real click covers the path from the button to the handler, which calling question_answered
  // would skip.
  click(cancel);
  ASSERT_TRUE(wait_for([&] { return !window().question_visible(); }));
  // Lets the cancelled open finish before the final text, the count and the state are read.
  settle();
  EXPECT_EQ(window().status_message().toStdString(), "Folder open canceled");
  EXPECT_EQ(window().opens_in_progress(), 0);
  EXPECT_EQ(context().state->lock()->documents.size(), 0u);
}

}  // namespace
}  // namespace app
