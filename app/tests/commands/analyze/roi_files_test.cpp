#include "app/commands/analyze/roi_files.hpp"

#include <gtest/gtest.h>

#include <QStringList>
#include <QUrl>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string_view>

#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/roi_shapes.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/roi/roi.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using ij::core::testing::oval;
using ij::core::testing::polygon;
using ij::core::testing::rect;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Three regions, two of them named alike, one tied to a plane.
std::vector<ij::io::RoiRecord> sample_rois() {
  return {{std::nullopt, "A", rect(3, 4, 10, 20)},
          {ij::core::PlanePosition{1, 2, 0}, "A", oval(5, 6, 7, 8)},
          {std::nullopt, "B", polygon({{1, 1}, {9, 2}, {4, 8}})}};
}

class RoiFiles : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    const std::set<std::string_view> wanted = {"open_roi_set", "save_roi_set", "save_panel_result",
                                               "open_panel_result"};
    std::size_t connected = 0;
    for (const HandlerModule& module : handler_modules())
      for (const HandlerRow& connector : module.rows())
        if (wanted.contains(connector.callback)) {
          connector.connect(*window_, handles);
          ++connected;
        }
    ASSERT_EQ(connected, wanted.size());
  }
  void set_rois(std::vector<ij::io::RoiRecord> rois) {
    auto state = context_->state->lock();
    state->roi_list = std::move(rois);
    state->roi_selected.reset();
  }
  std::vector<ij::io::RoiRecord> rois() { return context_->state->lock()->roi_list; }
  bool unsaved() { return roi_list_changed(*context_->state->lock()); }
  // Save… with the panel answered by `path`; returns the status line.
  std::string save_to(const fs::path& path) {
    window_->save_roi_set();
    run_posted();
    EXPECT_TRUE(window_->save_panel_visible());
    window_->save_panel_result(QUrl::fromLocalFile(QString::fromStdString(path.string())).toString());
    return window_->status_message().toStdString();
  }
  // Open… with the panel answered by `path`; returns the status line.
  std::string open_from(const fs::path& path) {
    window_->open_roi_set();
    EXPECT_TRUE(window_->open_panel_visible());
    EXPECT_EQ(window_->open_panel_mode(), int(ui::OpenPanelMode::RoiSet));
    window_->open_panel_result({QUrl::fromLocalFile(QString::fromStdString(path.string())).toString()});
    return window_->status_message().toStdString();
  }
};

TEST_F(RoiFiles, ASavedSetOpensAgainEqualAndCountsAsSaved) {
  set_rois(sample_rois());
  const fs::path path = folder_.path / "RoiSet.zip";
  EXPECT_EQ(save_to(path), "Saved 3 ROIs to " + path.string());
  EXPECT_FALSE(unsaved());
  // The panel offered the archive.
  EXPECT_EQ(window_->save_panel_default_name(), QStringLiteral("RoiSet.zip"));
  EXPECT_EQ(window_->save_panel_filter_name(), QStringLiteral("ImageJ ROIs"));
  EXPECT_EQ(window_->save_panel_extensions(), QStringList{"zip"});

  set_rois({});
  window_->set_rois_visible(false);
  EXPECT_EQ(open_from(path), "Opened 3 ROIs");
  EXPECT_EQ(rois(), sample_rois());
  EXPECT_FALSE(unsaved());
  EXPECT_TRUE(window_->rois_visible());
  EXPECT_EQ(window_->roi_names(), (QStringList{"A", "A", "B"}));

  // Opened into a list that holds ROIs already, the set joins its end and the list is unsaved.
  EXPECT_EQ(open_from(path), "Opened 3 ROIs");
  ASSERT_EQ(rois().size(), 6u);
  EXPECT_EQ(rois()[5], sample_rois()[2]);
  EXPECT_TRUE(unsaved());
}

// Python's ZIP reader checks the entry names, order, method, time and mode, and repacks the records with a
// folder entry and a text file beside them; the repacked archive opens to the same regions.
TEST_F(RoiFiles, TheArchiveReadsInPythonsZipReaderAndItsRepackOpensEqual) {
  auto list = sample_rois();
  list.push_back({std::nullopt, "A", rect(0, 0, 1, 1)});
  set_rois(list);
  const fs::path path = folder_.path / "four.zip";
  ASSERT_EQ(save_to(path), "Saved 4 ROIs to " + path.string());
  const fs::path repacked = folder_.path / "repacked.zip";
  const fs::path script = fs::path(__FILE__).parent_path() / "roi_set_interop.py";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + path.string() +
                              " 'A.roi|A-2.roi|B.roi|A-3.roi' " + repacked.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_NE(output.find("the peer agrees"), std::string::npos) << output;

  set_rois({});
  EXPECT_EQ(open_from(repacked), "Opened 4 ROIs");
  EXPECT_EQ(rois(), list);
}

TEST_F(RoiFiles, OneRoiIsOfferedAsARoiFileAndAZipNameStillGetsAnArchive) {
  const std::vector<ij::io::RoiRecord> one = {{std::nullopt, "R", rect(1, 2, 3, 4)}};
  set_rois(one);
  const fs::path single = folder_.path / "R.roi";
  EXPECT_EQ(save_to(single), "Saved 1 ROIs to " + single.string());
  EXPECT_EQ(window_->save_panel_default_name(), QStringLiteral("R.roi"));
  EXPECT_EQ(window_->save_panel_extensions(), (QStringList{"roi", "zip"}));
  const std::string bytes = file_bytes(single);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), "Iout");

  const fs::path archive = folder_.path / "R.ZIP";
  EXPECT_EQ(save_to(archive), "Saved 1 ROIs to " + archive.string());
  ij::io::RoiSetLimits limits = ij::io::default_roi_set_limits();
  const auto set = ij::io::read_roi_set(archive, limits);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->records, one);

  set_rois({});
  EXPECT_EQ(open_from(single), "Opened 1 ROIs");
  EXPECT_EQ(rois(), one);
}

TEST_F(RoiFiles, HostileRoiFilesAreRefusedWithTheReadersMessage) {
  set_rois({{std::nullopt, "kept", rect(0, 0, 2, 2)}});
  const fs::path not_roi = folder_.path / "forged.roi";
  std::string forged(128, '\0');
  forged.replace(0, 4, "Iuot");
  write_file(not_roi, forged);
  const auto reason = ij::io::read_roi(std::as_bytes(std::span(forged.data(), forged.size())), "forged.roi");
  ASSERT_FALSE(reason);

  // One byte past the 16 MiB a single ROI file may have: refused before it is read.
  const fs::path huge = folder_.path / "huge.roi";
  write_file(huge, "Iout");
  fs::resize_file(huge, max_roi_file_bytes + 1);

  const fs::path bad_zip = folder_.path / "bad.zip";
  write_file(bad_zip, "PK\x03\x04 this is no archive");
  ij::io::RoiSetLimits limits = ij::io::default_roi_set_limits();
  const auto zip_reason = ij::io::read_roi_set(bad_zip, limits);
  ASSERT_FALSE(zip_reason);

  // An empty file is no ROI set (not an empty one), and an angle is refused in words.
  const fs::path empty_zip = folder_.path / "empty.zip";
  write_file(empty_zip, "");
  const fs::path angle = folder_.path / "angle.roi";
  std::string angle_bytes(64, '\0');
  angle_bytes.replace(0, 4, "Iout");
  angle_bytes[5] = char(228);
  angle_bytes[6] = char(9);
  write_file(angle, angle_bytes);

  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {not_roi, reason.error().text()},
      {huge, ij::io::encoded_input_too_large("ROI", max_roi_file_bytes).text()},
      {bad_zip, zip_reason.error().text()},
      {empty_zip, "the file is empty, not a ROI set"},
      {angle, "angle ROIs are not supported"},
  };
  for (const auto& k : cases) {
    // The file is named once, before the reason.
    EXPECT_EQ(open_from(k.path), "Could not open ROIs: " + k.path.string() + ": " + k.error) << k.path;
    EXPECT_EQ(rois().size(), 1u);
    EXPECT_EQ(rois()[0].name, "kept");
  }
}

// A region the format cannot hold fails the save; the file there before stays whole and the list unsaved.
TEST_F(RoiFiles, AFailedSaveLeavesThePreviousFileAndTheUnsavedList) {
  const fs::path path = folder_.path / "RoiSet.zip";
  set_rois(sample_rois());
  ASSERT_EQ(save_to(path), "Saved 3 ROIs to " + path.string());
  const std::string before = file_bytes(path);

  std::vector<ij::io::RoiRecord> too_wide = sample_rois();
  too_wide.push_back({std::nullopt, "far", rect(70000, 0, 4, 4)});
  set_rois(too_wide);
  const auto refusal = ij::io::write_roi(too_wide.back());
  ASSERT_FALSE(refusal);
  EXPECT_EQ(save_to(path), "Save failed: " + refusal.error().text());
  EXPECT_EQ(file_bytes(path), before);
  EXPECT_TRUE(unsaved());
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(folder_.path)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

// The save writes the list as it was at Save…; a list changed while the panel was open stays unsaved.
TEST_F(RoiFiles, AListChangedWhileThePanelWasOpenStaysUnsaved) {
  set_rois(sample_rois());
  window_->save_roi_set();
  run_posted();
  context_->state->lock()->roi_list.pop_back();
  const fs::path path = folder_.path / "RoiSet.zip";
  window_->save_panel_result(QUrl::fromLocalFile(QString::fromStdString(path.string())).toString());
  EXPECT_EQ(window_->status_message().toStdString(), "Saved 3 ROIs to " + path.string());
  EXPECT_TRUE(unsaved());
  ij::io::RoiSetLimits limits = ij::io::default_roi_set_limits();
  const auto set = ij::io::read_roi_set(path, limits);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->records, sample_rois());
}

TEST_F(RoiFiles, SaveWithAnEmptyListShowsNoPanel) {
  window_->save_roi_set();
  run_posted();
  EXPECT_FALSE(window_->save_panel_visible());
}

}  // namespace
}  // namespace app
