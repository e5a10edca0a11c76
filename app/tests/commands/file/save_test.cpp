#include "app/commands/file/save.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QQuickItem>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "app/core/history.hpp"
#include "app/core/questions.hpp"
#include "app/core/running_writes.hpp"
#include "app/document/questions.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/command_window.hpp"
#include "app/tests/workspace/live_window.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-io/save/volume.hpp"
#include "ij-io/tiff/document.hpp"
#include "ij-io/tiff/reader.hpp"
#include "ij-io/zarr/ngff/collection.hpp"
#include "ui/tests/item_lookup.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

// Sample (x, y) of plane (c, z): 1000·c + 100·z + 10·y + x, 16-bit; 8-bit keeps it below 256.
std::uint16_t sample_at(std::uint64_t c, std::uint64_t z, std::uint64_t x, std::uint64_t y, bool eight_bit) {
  return eight_bit ? std::uint16_t(40 * c + 12 * z + 5 * y + x)
                   : std::uint16_t(1000 * c + 100 * z + 10 * y + x);
}

// A 5 × 4 image of C channels and Z slices, calibrated in µm, with its own LUTs and display ranges; the
// current plane is the last channel's last slice.
ij::core::ImageDocument sample_document(std::uint64_t channels, std::uint64_t slices, bool eight_bit,
                                        const std::string& name) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < slices; ++z)
    for (std::uint64_t c = 0; c < channels; ++c) {
      ij::core::SharedPlane plane;
      if (eight_bit) {
        std::vector<std::uint8_t> v;
        for (std::uint64_t y = 0; y < 4; ++y)
          for (std::uint64_t x = 0; x < 5; ++x) v.push_back(std::uint8_t(sample_at(c, z, x, y, true)));
        plane = ij::core::testing::shared_plane_of<std::uint8_t>(5, 4, v);
      } else {
        std::vector<std::uint16_t> v;
        for (std::uint64_t y = 0; y < 4; ++y)
          for (std::uint64_t x = 0; x < 5; ++x) v.push_back(sample_at(c, z, x, y, false));
        plane = ij::core::testing::shared_plane_of<std::uint16_t>(5, 4, v);
      }
      slots.push_back(ij::core::PlaneSlot::memory(std::move(plane)));
    }
  auto stack = ij::core::Hyperstack::create(std::move(slots), {5, 4, channels, slices, 1},
                                            eight_bit ? PixelType::U8 : PixelType::U16);
  auto document = *ij::core::ImageDocument::from_stack(*stack, std::nullopt);
  for (std::uint64_t c = 0; c < channels; ++c) {
    document.displays[c].lut = ij::core::Lut::for_channel(c);
    document.displays[c].min = 3.0 + double(c);
    document.displays[c].max = eight_bit ? 200.0 : 3000.0 + double(c);
  }
  document.calibration = ij::core::Calibration{"µm", 0.5, 0.25, 2.0};
  document.name = name;
  document.c = channels - 1;
  document.z = slices - 1;
  return document;
}

void expect_plane(const ij::core::ImageDocument& back, std::uint64_t bc, std::uint64_t bz, std::uint64_t c,
                  std::uint64_t z, bool eight_bit, const std::string& what) {
  auto plane = back.stack->plane_at_czt(bc, bz, 0);
  ASSERT_TRUE(plane) << what;
  for (std::uint64_t y = 0; y < 4; ++y)
    for (std::uint64_t x = 0; x < 5; ++x)
      ASSERT_EQ(ij::core::testing::pixel(**plane, x, y), double(sample_at(c, z, x, y, eight_bit)))
          << what << " C" << c << " Z" << z << " at " << x << "," << y;
}

class Saving : public testing::CommandWindow {
 protected:
  // Save As through the window's callback and the panel's answer; waits for the save thread's report.
  std::string save_as(std::uint8_t code, const fs::path& destination) {
    window_->set_status_message(QString());
    save_active_document(*window_, context_, code);
    run_posted();
    EXPECT_TRUE(window_->save_panel_visible());
    save_panel_result(*window_, context_,
                      QUrl::fromLocalFile(QString::fromStdString(destination.string())).toString());
    EXPECT_FALSE(window_->save_panel_visible());
    wait_until([&] {
      const QString s = window_->status_message();
      return s.startsWith("Saved ") || s.startsWith("Save failed: ");
    });
    return window_->status_message().toStdString();
  }
  const ImageEntry& entry(std::size_t i) { return context_->state->lock()->documents.at(i); }
};

TEST_F(Saving, ThePanelProposesTheTitleWithTheFormatsExtension) {
  struct Case {
    std::string title;
    std::uint8_t code;
    const char* panel_title;
    const char* filter;
    QStringList extensions;
    const char* name;
  };
  const Case cases[] = {
      {"cells.ome.tif", 0, "Save TIFF — whole dataset", "TIFF", {"tif", "tiff"}, "cells.ome.tif"},
      {"cells.ome.tif", 10, "Save NIfTI — whole dataset", "NIfTI", {"nii", "nii.gz"}, "cells.ome.nii"},
      {"Untitled", 6, "Save OME-Zarr — whole dataset", "OME-Zarr", {"ome.zarr"}, "Untitled.ome.zarr"},
      {".hidden", 0, "Save TIFF — whole dataset", "TIFF", {"tif", "tiff"}, ".tif"},
      {"a.b", 4, "Save JPEG2000 — current plane", "JPEG2000", {"jp2", "j2k", "jpc"}, "a.jp2"},
      {"scan", 9, "Save MetaImage MHD + RAW — whole dataset", "MetaImage MHD + RAW", {"mhd"}, "scan.mhd"},
      {"scan", 2, "Save JPEG — current plane", "JPEG", {"jpg", "jpeg"}, "scan.jpg"},
  };
  for (const Case& c : cases) {
    {
      auto state = context_->state->lock();
      state->documents.clear();
    }
    add_tab(sample_document(1, 1, true, c.title));
    save_active_document(*window_, context_, c.code);
    run_posted();
    EXPECT_TRUE(window_->save_panel_visible()) << c.title;
    EXPECT_EQ(window_->save_panel_title().toStdString(), c.panel_title);
    EXPECT_EQ(window_->save_panel_filter_name().toStdString(), c.filter);
    EXPECT_EQ(window_->save_panel_extensions(), c.extensions);
    EXPECT_EQ(window_->save_panel_default_name().toStdString(), c.name);
    save_panel_result(*window_, context_, QString());  // cancelled: nothing happens
    EXPECT_FALSE(window_->save_panel_visible());
    EXPECT_EQ(window_->status_message(), QString());
  }
}

TEST_F(Saving, SaveAsWithoutAnImageOrWithAnUnknownCodeShowsNothing) {
  save_active_document(*window_, context_, 0);
  run_posted();
  EXPECT_FALSE(window_->save_panel_visible());
  add_tab(sample_document(1, 1, true, "a"));
  save_active_document(*window_, context_, 11);
  run_posted();
  EXPECT_FALSE(window_->save_panel_visible());
  EXPECT_EQ(window_->status_message(), QString());
}

// Every format `save_volume` writes, saved through the command and opened again through the readers.
TEST_F(Saving, EveryFormatReopensWithItsPixelsAndWhatItHolds) {
  struct Case {
    std::uint8_t code;
    const char* file;
    bool eight_bit;
    std::uint64_t channels;  // DICOM secondary capture holds one
    bool whole;              // every plane; else only the current one
    bool calibration;        // the pixel size comes back
    bool ranges;             // the display ranges come back
    bool luts;               // the LUTs come back
  };
  const std::string plane = " (current plane; unsaved status kept; TIFF also saves display settings)";
  const std::string dataset = " (whole dataset; unsaved status kept; TIFF also saves display settings)";
  const Case cases[] = {
      {0, "all.tif", false, 2, true, true, true, true},
      {1, "plane.png", false, 2, false, false, false, false},
      {2, "plane.jpg", true, 2, false, false, false, false},
      {3, "plane.jls", false, 2, false, false, false, false},
      {4, "plane.jp2", false, 2, false, false, false, false},
      {5, "all.zarr", false, 2, true, true, false, false},
      {6, "all.ome.zarr", false, 2, true, true, true, false},
      {7, "all.dcm", false, 1, true, true, false, false},
      {8, "all.mha", false, 2, true, true, false, false},
      {9, "all.mhd", false, 2, true, true, false, false},
      {10, "all.nii", false, 2, true, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    {
      auto state = context_->state->lock();
      state->documents.clear();
    }
    const ij::core::ImageDocument original = sample_document(k.channels, 3, k.eight_bit, "sample");
    add_tab(original);
    const fs::path destination = folder_.path / k.file;
    const std::string note =
        k.code == 0   ? ""
        : k.code == 2 ? " (current plane; lossy; unsaved status kept; TIFF also saves display settings)"
        : k.whole     ? dataset
                      : plane;
    EXPECT_EQ(save_as(k.code, destination), "Saved " + destination.string() + note);
    auto back = ij::io::open_path(destination);
    if (k.code == 5 || k.code == 6) {
      auto all = ij::io::open_zarr_path(destination);
      ASSERT_TRUE(all) << all.error().text();
      ASSERT_EQ(all->size(), 1u);
      back = std::move(all->front());
    }
    ASSERT_TRUE(back) << back.error().text();
    const ij::core::StackDims& dims = back->stack->dims();
    if (k.whole) {
      EXPECT_EQ(dims, (ij::core::StackDims{5, 4, k.channels, 3, 1}));
      for (std::uint64_t c = 0; c < k.channels; ++c)
        for (std::uint64_t z = 0; z < 3; ++z) expect_plane(*back, c, z, c, z, k.eight_bit, k.file);
    } else {
      EXPECT_EQ(dims, (ij::core::StackDims{5, 4, 1, 1, 1}));
      if (k.code != 2) expect_plane(*back, 0, 0, 1, 2, k.eight_bit, k.file);  // JPEG is lossy
    }
    if (k.calibration) {
      ASSERT_TRUE(back->calibration);
      EXPECT_NEAR(back->calibration->pixel_width / back->calibration->pixel_height, 2.0, 1e-9);
      if (back->calibration->unit == "µm") {
        EXPECT_DOUBLE_EQ(back->calibration->pixel_width, 0.5);
        EXPECT_DOUBLE_EQ(back->calibration->z_spacing, 2.0);
      }
    }
    ASSERT_EQ(back->displays.size(), dims.channels);
    for (std::size_t c = 0; c < dims.channels && (k.ranges || k.luts); ++c) {
      if (k.luts) {
        EXPECT_EQ(back->displays[c].lut, original.displays[c].lut) << c;
      }
      if (k.ranges) {
        EXPECT_EQ(back->displays[c].min, original.displays[c].min) << c;
        EXPECT_EQ(back->displays[c].max, original.displays[c].max) << c;
      }
    }
    // Only a TIFF stands for the document; the others leave it unsaved, with its name.
    EXPECT_EQ(entry(0).document.name.has_value(), k.code != 0);
  }
}

// A TIFF save makes the file the document's: its path, its title, its saved state; the tab loses its mark.
TEST_F(Saving, ATiffSaveRecordsThePathTheTitleAndTheSavedState) {
  auto edited = sample_document(1, 2, true, "edited");
  edited.unsaved = true;
  add_tab(edited);
  sync_tabs_to_window(*window_, context_->state);
  EXPECT_EQ(window_->tab_titles(), QStringList{"• edited"});
  const fs::path destination = folder_.path / "kept.tif";
  EXPECT_EQ(save_as(0, destination), "Saved " + destination.string());
  EXPECT_EQ(entry(0).document.path, destination);
  EXPECT_FALSE(entry(0).document.name);
  EXPECT_FALSE(document_has_unsaved_changes(entry(0)));
  EXPECT_EQ(window_->tab_titles(), QStringList{"kept.tif"});
  EXPECT_EQ(window_->window_title(), QStringLiteral("kept.tif"));
}

// The save result judged against the entry as it is when the result arrives.
TEST_F(Saving, AResultForAnEditedOrClosedImageSaysWhatWasSaved) {
  const std::uint64_t identity = add_tab(sample_document(1, 1, true, "a"));
  DocumentSnapshot snapshot = snapshot_document(entry(0));
  const ij::io::SaveOutcome tiff{true, false, false};
  {
    auto state = context_->state->lock();
    mark_entry_edited(state->documents[0]);  // an edit after the save started
  }
  report_save_result(*window_, *context_, SaveResult{snapshot, "/x/a.tif", tiff, true});
  EXPECT_EQ(window_->status_message().toStdString(),
            "Saved /x/a.tif — saved the earlier version; newer changes remain open");
  ASSERT_EQ(context_->state->lock()->documents.size(), 1u) << "close-after never closes a newer version";
  EXPECT_EQ(entry(0).document.name, "a");
  EXPECT_TRUE(document_has_unsaved_changes(entry(0)));

  {
    auto state = context_->state->lock();
    state->documents.clear();
  }
  report_save_result(*window_, *context_, SaveResult{snapshot, "/x/a.tif", tiff, false});
  EXPECT_EQ(window_->status_message().toStdString(), "Saved /x/a.tif — source image is closed");

  report_save_result(
      *window_, *context_,
      SaveResult{snapshot, "/x/a.tif", std::unexpected(ij::io::IoError::message("disk full")), false});
  EXPECT_EQ(window_->status_message().toStdString(), "Save failed: disk full");
  // A system error reads as its reason, without its number.
  report_save_result(*window_, *context_,
                     SaveResult{snapshot, "/x/a.tif",
                                std::unexpected(ij::io::IoError::os(ENOSPC).within("/x/a.tif")), false});
  EXPECT_EQ(window_->status_message().toStdString(), "Save failed: /x/a.tif: the disk is full");
  (void)identity;
}

// The close question's "Save…": the TIFF save closes the tab once it succeeded, the very tab by identity.
TEST_F(Saving, SaveAndCloseClosesTheSavedTabOnly) {
  install_save_answers(*context_);
  add_tab(sample_document(1, 1, true, "other"));
  add_tab(sample_document(1, 1, true, "closing"));
  DocumentSnapshot snapshot = snapshot_document(entry(1));
  ask_close_unsaved(*window_, context_->state, snapshot);
  // A tab opened before the answer moves the saved one away from its index.
  {
    auto state = context_->state->lock();
    state->documents.insert(state->documents.begin(),
                            ImageEntry::create(sample_document(1, 1, true, "first"), 1));
    state->active_index = 2;
  }
  question_answered(*window_, context_, 0);
  run_posted();
  ASSERT_TRUE(window_->save_panel_visible());
  EXPECT_EQ(window_->save_panel_default_name(), QStringLiteral("closing.tif"));
  const fs::path destination = folder_.path / "closing.tif";
  save_panel_result(*window_, context_, QString::fromStdString(destination.string()));
  EXPECT_TRUE(wait_until([&] { return context_->state->lock()->documents.size() == 2; }));
  auto state = context_->state->lock();
  ASSERT_EQ(state->documents.size(), 2u);
  EXPECT_EQ(state->documents[0].document.name, "first");
  EXPECT_EQ(state->documents[1].document.name, "other");
  EXPECT_TRUE(fs::exists(destination));
}

// A TIFF save that ends while the close question is shown leaves nothing unsaved: Don't Save then closes
// the tab instead of reporting an image that changed; an edit meanwhile still keeps it open.
TEST_F(Saving, DontSaveClosesATabThatASaveFinishedWhileAsking) {
  connect_handlers(tab_command_rows());
  const ij::io::SaveOutcome tiff{true, false, false};
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited after the save" : "saved while asking");
    auto made = sample_document(1, 1, true, "a");
    made.unsaved = true;
    add_tab(made);
    const DocumentSnapshot asked = snapshot_document(entry(0));
    ASSERT_TRUE(asked.document.unsaved);
    window_->close_tab(0);
    ASSERT_TRUE(window_->question_visible());
    report_save_result(*window_, *context_, SaveResult{asked, "/x/a.tif", tiff, false});
    ASSERT_FALSE(document_has_unsaved_changes(entry(0)));
    if (edited) mark_entry_edited(context_->state->lock()->documents[0]);
    window_->set_status_message({});
    window_->question_answered(1);
    EXPECT_EQ(context_->state->lock()->documents.size(), edited ? 1u : 0u);
    EXPECT_EQ(
        window_->status_message().toStdString(),
        edited ? "Image changed while confirming close; close it again to review the newer changes" : "");
    context_->state->lock()->documents.clear();
  }
}

// A save that fails leaves the file it would replace untouched and reports the writer's sentence.
TEST_F(Saving, AFailingSaveKeepsThePreviousFile) {
  // A plane that cannot be read: the TIFF writer fails after it started its temporary file.
  class FailingPlane final : public ij::core::PlaneProvider {
   public:
    [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
      return std::unexpected(std::string("disk gone"));
    }
    [[nodiscard]] std::string describe() const override { return "failing plane"; }
  };
  std::vector<ij::core::PlaneSlot> slots;
  slots.push_back(ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(1, 1, {7})));
  slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<FailingPlane>()));
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {1, 1, 1, 2, 1}, PixelType::U8);
  auto unsaved = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  unsaved.unsaved = true;
  add_tab(unsaved);
  const fs::path destination = folder_.path / "old.tif";
  std::ofstream(destination) << "previous";
  const std::string status = save_as(0, destination);
  EXPECT_TRUE(status.starts_with("Save failed: ")) << status;
  EXPECT_NE(status.find("disk gone"), std::string::npos) << status;
  std::ifstream in(destination);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "previous");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path), fs::directory_iterator()), 1)
      << "no temporary file is left";
  EXPECT_TRUE(document_has_unsaved_changes(entry(0)));

  // A folder that cannot be written (not for a superuser, who writes anywhere).
  if (::geteuid() != 0) {
    const fs::path locked = folder_.path / "locked";
    fs::create_directory(locked);
    std::ofstream(locked / "a.tif") << "previous";
    ::chmod(locked.c_str(), 0555);
    {
      auto state = context_->state->lock();
      state->documents.clear();
    }
    add_tab(sample_document(1, 1, true, "a"));
    const std::string refused = save_as(0, locked / "a.tif");
    ::chmod(locked.c_str(), 0755);
    EXPECT_TRUE(refused.starts_with("Save failed: ")) << refused;
    std::ifstream old(locked / "a.tif");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "previous");
  }
}

// Saving into the file that an open document still reads lazily: the save completes, the open document
// keeps reading its own pixels (the file it opened), and no change of its source is reported.
TEST_F(Saving, SavingOverAFileThatADocumentReadsLazilyKeepsThatDocumentWhole) {
  const fs::path shared = folder_.path / "shared.tif";
  ASSERT_TRUE(ij::io::save_volume(shared, sample_document(1, 3, false, "first"), ij::io::SaveFormat::Tiff));
  // The pages as a TIFF too large to read at open is read: each page on demand from the file it opened.
  auto file = ij::io::SharedFile::open(shared);
  ASSERT_TRUE(file);
  auto list = ij::io::read_tiff_directories(*file, true);
  ASSERT_TRUE(list) << list.error().text();
  auto pages = std::make_shared<const ij::io::TiffDirectoryList>(std::move(*list));
  ASSERT_EQ(pages->directories.size(), 3u);
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t i = 0; i < 3; ++i)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<ij::io::TiffPagePlane>(pages, i)));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {5, 4, 1, 3, 1}, PixelType::U16);
  ASSERT_TRUE(stack);
  auto lazy = ij::core::ImageDocument::from_stack(*stack, shared);
  ASSERT_TRUE(lazy);
  ASSERT_TRUE(lazy->stack->is_lazy());
  add_tab(*lazy);
  // Another image saved over it, then the lazy document itself saved into its own file.
  add_tab(sample_document(2, 3, false, "second"));
  EXPECT_EQ(save_as(0, shared), "Saved " + shared.string());
  for (std::uint64_t z = 0; z < 3; ++z)
    expect_plane(entry(0).document, 0, z, 0, z, false, "the lazy document");
  {
    auto state = context_->state->lock();
    state->active_index = 0;
  }
  EXPECT_EQ(save_as(0, shared), "Saved " + shared.string());
  auto back = ij::io::open_path(shared);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->stack->dims(), (ij::core::StackDims{5, 4, 1, 3, 1}));
  for (std::uint64_t z = 0; z < 3; ++z) {
    expect_plane(*back, 0, z, 0, z, false, "the file");
    expect_plane(entry(0).document, 0, z, 0, z, false, "the lazy document after its own save");
  }
}

TEST_F(Saving, TheImageInfoTextGoesToATxtFileOnly) {
  window_->set_image_info_text(QStringLiteral("Channels: 2\nµm"));
  window_->set_image_info_visible(true);
  save_image_info(*window_, context_);
  run_posted();
  EXPECT_EQ(window_->save_panel_default_name(), QStringLiteral("ImageInfo.txt"));
  EXPECT_EQ(window_->save_panel_filter_name(), QStringLiteral("Text"));
  EXPECT_EQ(window_->save_panel_title(), QString());
  const fs::path upper = folder_.path / "INFO.TXT";
  save_panel_result(*window_, context_, QString::fromStdString(upper.string()));
  EXPECT_EQ(window_->status_message().toStdString(), "Saved " + upper.string());
  std::ifstream in(upper);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Channels: 2\nµm");

  save_image_info(*window_, context_);
  run_posted();
  save_panel_result(*window_, context_, QString::fromStdString((folder_.path / "info.csv").string()));
  EXPECT_EQ(window_->status_message().toStdString(),
            "Could not save image information: Choose a .txt file for the report.");
  EXPECT_FALSE(fs::exists(folder_.path / "info.csv"));
}

TEST_F(Saving, TheResultsCsvMarksTheTableSavedOnlyForTheVersionWritten) {
  {
    auto state = context_->state->lock();
    state->result_column_codes = {ij::ops::ResultColumn::Area, ij::ops::ResultColumn::Mean};
    state->result_table_rows = {{"cells · Whole image", {12.0, 0.1}}, {"a,\"b\"", {std::nullopt, 2.5}}};
    state->results_revision = 4;
  }
  save_results_csv(*window_, context_);
  run_posted();
  EXPECT_EQ(window_->save_panel_default_name(), QStringLiteral("Results.csv"));
  const fs::path csv = folder_.path / "Results.csv";
  save_panel_result(*window_, context_, QString::fromStdString(csv.string()));
  EXPECT_EQ(window_->status_message().toStdString(), "Saved " + csv.string());
  std::ifstream in(csv);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            " ,Label,Area,Mean\n1,cells · Whole image,12,0.1\n2,\"a,\"\"b\"\"\",,2.5\n");
  EXPECT_EQ(context_->state->lock()->results_saved_revision, 4u);

  save_results_csv(*window_, context_);
  run_posted();
  context_->state->lock()->results_revision = 5;  // a row added while the panel was open
  save_panel_result(*window_, context_, QString::fromStdString(csv.string()));
  EXPECT_EQ(window_->status_message().toStdString(), "Saved " + csv.string());
  EXPECT_EQ(context_->state->lock()->results_saved_revision, 4u);

  // A destination that cannot be written: the sentence, and the table stays as it was.
  save_results_csv(*window_, context_);
  run_posted();
  save_panel_result(*window_, context_, QString::fromStdString((folder_.path / "none" / "r.csv").string()));
  EXPECT_TRUE(window_->status_message().startsWith("Save failed: "))
      << window_->status_message().toStdString();
}

// Files saved here open in the Debian peers: tifffile (pixels, ImageJ hyperstack axes, calibration),
// Pillow (PNG, JPEG), nibabel (NIfTI) and pydicom (DICOM).
TEST_F(Saving, FilesSavedHereOpenInThePeers) {
  struct Case {
    std::uint8_t code;
    const char* file;
    bool eight_bit;
  };
  for (const Case k : {Case{0, "peer.tif", false}, Case{1, "peer.png", false}, Case{2, "peer.jpg", true},
                       Case{10, "peer.nii", false}, Case{7, "peer.dcm", false}}) {
    {
      auto state = context_->state->lock();
      state->documents.clear();
    }
    add_tab(sample_document(k.code == 7 ? 1 : 2, 3, k.eight_bit, "peer"));
    const std::string status = save_as(k.code, folder_.path / k.file);
    ASSERT_TRUE(status.starts_with("Saved ")) << status;
  }
  const fs::path script = fs::path(__FILE__).parent_path() / "save_interop.py";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + folder_.path.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("all peers agree"), std::string::npos) << output;
}

// A plane that cannot be read until the test opens its gate: a save of it blocks as one on a slow disk does.
struct WriteGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

class GatedSlice final : public ij::core::PlaneProvider {
 public:
  explicit GatedSlice(std::shared_ptr<WriteGate> gate) : gate_(std::move(gate)) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait(lock, [&] { return gate_->open; });
    return ij::core::testing::shared_plane_of<std::uint8_t>(4, 3, std::vector<std::uint8_t>(12, 77));
  }
  [[nodiscard]] std::string describe() const override { return "gated slice"; }
  [[nodiscard]] bool cacheable() const override { return false; }

 private:
  std::shared_ptr<WriteGate> gate_;
};

// Quitting (Ctrl+Q, or the window's close) while a save is still writing asks, and "Quit When Finished"
// keeps the program running until the file is written; the program then ends with the file in place.
class QuitWhileSaving : public testing::LiveWindow {
 protected:
  void TearDown() override {
    gate_->release();  // whatever the test did, no thread stays blocked on the plane
    wait_for([] { return running_writes().destinations().empty(); });
    LiveWindow::TearDown();
  }
  // Runs the event loop until it ends (true with status 0) or the hang guard ends it.
  bool loop_ends_after(const std::function<void()>& action) {
    bool timed_out = false;
    QTimer::singleShot(0, action);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timed_out = true;
      QCoreApplication::exit(1);
    });
    guard.start(60'000);
    return QCoreApplication::exec() == 0 && !timed_out;
  }
  QQuickItem* item(const char* name) {
    return ui::testing::find_in(window().window()->contentItem(), QString::fromLatin1(name));
  }
  void click(QQuickItem* target) {
    const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
    QTest::mouseClick(window().window(), Qt::LeftButton, {}, centre.toPoint());
  }
  // Adds a two-slice image named `name` whose second slice waits for a fresh gate, and saves it by keys
  // and the save panel to the home folder; answers the destination once the save is writing.
  fs::path start_gated_save(const std::string& name) {
    gate_ = std::make_shared<WriteGate>();
    std::vector<ij::core::PlaneSlot> slots;
    slots.push_back(ij::core::PlaneSlot::memory(
        ij::core::testing::shared_plane_of<std::uint8_t>(4, 3, std::vector<std::uint8_t>(12, 9))));
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<GatedSlice>(gate_)));
    auto stack = ij::core::Hyperstack::create(std::move(slots), {4, 3, 1, 2, 1}, PixelType::U8);
    EXPECT_TRUE(stack);
    auto document = *ij::core::ImageDocument::from_stack(*stack, std::nullopt);
    document.name = name;
    add(std::move(document));
    const fs::path destination = home_ / name;
    QTest::keyClick(window().window(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(wait_for([&] { return window().save_panel_visible(); }));
    window().save_panel_result(QUrl::fromLocalFile(QString::fromStdString(destination.string())).toString());
    EXPECT_TRUE(wait_for([&] { return !running_writes().destinations().empty(); }));
    return destination;
  }
  std::shared_ptr<WriteGate> gate_ = std::make_shared<WriteGate>();
};

TEST_F(QuitWhileSaving, TheProgramWaitsForTheSaveAndEndsWithTheFileWritten) {
  const std::function<void()> quits[] = {
      [&] { QTest::keyClick(window().window(), Qt::Key_Q, Qt::ControlModifier); },
      [&] { window().window()->close(); }};
  int round = 0;
  for (const auto& quit : quits) {
    SCOPED_TRACE(round == 0 ? "Ctrl+Q" : "the window's close");
    gate_ = std::make_shared<WriteGate>();
    std::vector<ij::core::PlaneSlot> slots;
    slots.push_back(ij::core::PlaneSlot::memory(
        ij::core::testing::shared_plane_of<std::uint8_t>(4, 3, std::vector<std::uint8_t>(12, 9))));
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<GatedSlice>(gate_)));
    auto stack = ij::core::Hyperstack::create(std::move(slots), {4, 3, 1, 2, 1}, PixelType::U8);
    ASSERT_TRUE(stack);
    auto document = *ij::core::ImageDocument::from_stack(*stack, std::nullopt);
    document.name = fmt::format("slow{}.tif", round);
    add(std::move(document));
    const fs::path destination = home_ / fmt::format("slow{}.tif", round);
    ++round;

    QTest::keyClick(window().window(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(wait_for([&] { return window().save_panel_visible(); }));
    window().save_panel_result(QUrl::fromLocalFile(QString::fromStdString(destination.string())).toString());
    ASSERT_TRUE(wait_for([&] { return !running_writes().destinations().empty(); }));

    EXPECT_TRUE(loop_ends_after([&] {
      quit();
      ASSERT_TRUE(window().question_visible()) << "the quit did not wait for the save";
      EXPECT_EQ(window().question_text().toStdString(),
                "Still writing " + destination.string() + ". Quit when it has finished?");
      // The dialog is made and laid out on the event loop: its button is clicked once it is on screen.
      QQuickItem* wait = nullptr;
      ASSERT_TRUE(wait_for([&] {
        wait = item("question_first_button");
        return wait && wait->isVisible() && wait->width() > 0 && wait->window() &&
               QRectF(QPointF(), wait->window()->size())
                   .contains(wait->mapToScene(QPointF(wait->width() / 2, wait->height() / 2)));
      }));
      click(wait);
      ASSERT_TRUE(wait_for([&] { return !window().question_visible(); }));
      EXPECT_EQ(window().status_message().toStdString(),
                "Quitting when " + destination.string() + " is written…");
      EXPECT_FALSE(fs::exists(destination));
      EXPECT_TRUE(window().window()->isVisible());
      // The disk "catches up" only once the loop runs on: a quit that did not wait has ended it by then.
      QTimer::singleShot(0, [gate = gate_] { gate->release(); });
    }));
    // The loop ended once the save was done: the file is there, whole.
    auto back = ij::io::open_input_path(destination);
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front().stack->slices(), 2u);
    auto slice = back->front().stack->plane_at_czt(0, 1, 0);
    ASSERT_TRUE(slice);
    EXPECT_EQ(ij::core::testing::pixel(**slice, 3, 2), 77.0);
    EXPECT_FALSE(context().state->lock()->quit_after_writes);
    // Nothing is written now: the program quits at once (the document was saved).
    if (round == 1) {
      EXPECT_TRUE(loop_ends_after([&] { window().quit_app(); }));
      EXPECT_FALSE(window().question_visible());
    }
  }
}

// The save ends while its question is still shown, unanswered: the question, which no longer asks about
// anything, goes and the quit goes on. With nothing else unsaved the program ends with the file written;
// with another image unsaved, the quit question about it comes instead.
TEST_F(QuitWhileSaving, TheQuestionGoesWhenTheSaveEndsWhileItIsShown) {
  for (const bool draft : {false, true}) {
    SCOPED_TRACE(draft ? "another image unsaved" : "nothing else unsaved");
    if (draft) add(testing::gray8_stack(4, 3, std::vector<std::uint8_t>(12, 1), 1, "draft"));
    const fs::path destination = start_gated_save(draft ? "slow1.tif" : "slow0.tif");
    EXPECT_TRUE(loop_ends_after([&] {
      QTest::keyClick(window().window(), Qt::Key_Q, Qt::ControlModifier);
      ASSERT_TRUE(window().question_visible());
      ASSERT_EQ(window().question_text().toStdString(),
                "Still writing " + destination.string() + ". Quit when it has finished?");
      gate_->release();
      if (!draft) return;
      ASSERT_TRUE(wait_for([&] {
        return window().question_visible() &&
               window().question_text() ==
                   QStringLiteral("Unsaved: 1 image(s). Cancel to save, or quit without saving?");
      })) << window().question_text().toStdString();
      QQuickItem* quit = nullptr;
      ASSERT_TRUE(wait_for([&] {
        quit = item("question_first_button");
        return quit && quit->isVisible() && quit->width() > 0;
      }));
      click(quit);
    }));
    EXPECT_TRUE(fs::exists(destination));
    EXPECT_FALSE(window().question_visible());
  }
}

}  // namespace
}  // namespace app
