/*
 * Checks the text report about an image and the dialog that shows, copies and saves it. The report
 * tests build a document in memory, or import one, and compare the text with literal lines; the
 * lookup of the file size is passed in as a function, so most of them need no file on disk. The
 * dialog tests drive the connected window commands and use the same report function as the
 * reference. Posted work runs only when a test calls `run_posted`, so the save panel is checked
 * after that call.
 */
#include "app/commands/image/image_info.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <QClipboard>
#include <QGuiApplication>
#include <fstream>
#include <map>

#include "app/commands/file/save.hpp"
#include "app/tests/commands/process_window.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/format/export.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-io/tiff/writer.hpp"

namespace app {
namespace {

using ij::core::PixelType;

// 5 × 3 16-bit, 2 channels × 3 slices × 2 frames, named channels, the second hidden, at c 2 z 3 t 1.
ij::core::ImageDocument info_document() {
  auto document =
      testing::u16_document(5, 3, 2, 3, 2, [](auto c, auto z, auto, auto i) { return 10 * c + z + i; });
  // Pixel width, pixel height and voxel depth in that order. With 5 × 3 pixels and 3 slices they
  // give the physical size 5 · 0.25 = 1.250, 3 · 0.5 = 1.500 and 3 · 2 = 6.000.
  document.calibration = ij::core::Calibration{"µm", 0.25, 0.5, 2.0};
  document.displays[1].lut = ij::core::Lut::for_channel(1);
  document.displays[1].active = false;
  document.channel_names = std::vector<std::string>{"DAPI", "GFP"};
  // Positions count from 0 here and from 1 in the report, so c = 1, z = 2 and the untouched first
  // frame are shown as "c 2 z 3 t 1".
  document.c = 1;
  document.z = 2;
  document.selection = ij::core::RoiShape{ij::core::RoiShape::Rect{{1, 1, 3, 2}}};
  document.unsaved = true;
  return document;
}

// The lookup finds no size, so the report leaves out the "File size" line even when the document
// has a path.
std::string text_without_file(const ij::core::ImageDocument& document) {
  return image_info_text(document, [](const std::filesystem::path&) { return std::nullopt; });
}

// The whole report of a calibrated two-channel composite with a selection, line by line.
TEST(ImageInfoText, CalibratedCompositeWithSelection) {
  // The whole text is compared, so the order of the lines counts as well. The 12 planes are 2 · 3
  // · 2, and 12 planes of 15 two-byte pixels are 360 bytes, which rounds to 0.0 MB.
  EXPECT_EQ(text_without_file(info_document()),
            "Title: cells\n"
            "Path: (not saved)\n"
            "Size: 5 × 3 px, 16-bit\n"
            "Channels: 2   Slices: 3   Frames: 2   (12 planes)\n"
            "Decoded image size: 0.0 MB\n"
            "Pixel size: 0.25 × 0.5 µm   Voxel depth: 2 µm\n"
            "Physical size: 1.250 × 1.500 × 6.000 µm\n"
            "Channel 1 name: DAPI\n"
            "Channel 2 name: GFP\n"
            "Channel 1: display 0 – 1000, LUT Grays\n"
            "Channel 2: display 100 – 2000, LUT Green (hidden)\n"
            "Mode: composite\n"
            "Position: c 2 z 3 t 1\n"
            "Selection: Rectangle at (1.0, 1.0), 3.0 × 2.0\n"
            "Unsaved changes: yes\n");
}

// A single uncalibrated channel has no Mode line; a saved file shows its size in MB of 1,048,576 bytes;
// a stack whose planes load on demand says so; each selection kind has its name.
TEST(ImageInfoText, FileSizeVirtualStackAndSelectionKinds) {
  // The vector holds 1 << 20 = 1024 · 1024 values, one for each pixel. At one byte each they make
  // exactly the 1.0 MB expected as the decoded size.
  auto plane =
      ij::core::testing::shared_plane_of<std::uint8_t>(1024, 1024, std::vector<std::uint8_t>(1 << 20));
  auto document =
      *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(plane), "/data/a.tif");
  const std::string text =
      image_info_text(document, [](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
        // Checked inside the callback, so the test also fails if the size of some other path is
        // asked for.
        EXPECT_EQ(p, "/data/a.tif");
        // 1572864 / 1048576 = 1.5, printed with two decimals as 1.50 MB.
        return 1572864;
      });
  EXPECT_NE(text.find("Title: a.tif\nPath: /data/a.tif\nFile size: 1.50 MB\nSize: 1024 × 1024 px, 8-bit\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Decoded image size: 1.0 MB\nUncalibrated (pixels)\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Mode:"), std::string::npos);
  EXPECT_NE(text.find("Position: c 1 z 1 t 1\nUnsaved changes: no\n"), std::string::npos) << text;
  EXPECT_EQ(text_without_file(document).find("File size"), std::string::npos);

  using Shape = ij::core::RoiShape;
  // Each line gives the top left corner and the size of the bounding box. The polygon spans x 1 to
  // 4 and y 1 to 6.5, hence 3.0 × 5.5. The straight line runs from (5, 1) to (2, 3), so its corner
  // (2, 1) is neither end point. A single point has a box of size zero.
  const std::pair<Shape, const char*> shapes[] = {
      {Shape{Shape::Oval{{2, 3, 4, 5}}}, "Selection: Oval at (2.0, 3.0), 4.0 × 5.0\n"},
      {Shape{Shape::Polygon{{{1, 1}, {4, 1}, {2, 6.5}}, true}},
       "Selection: Freehand at (1.0, 1.0), 3.0 × 5.5\n"},
      {Shape{Shape::Line{5, 1, 2, 3}}, "Selection: Straight Line at (2.0, 1.0), 3.0 × 2.0\n"},
      {Shape{Shape::Points{{{7, 8}}}}, "Selection: Point at (7.0, 8.0), 0.0 × 0.0\n"},
  };
  for (const auto& [shape, line] : shapes) {
    document.selection = shape;
    EXPECT_NE(text_without_file(document).find(line), std::string::npos) << line;
  }
}

// The geometry of a NIfTI and of a DICOM source, with its affine and time axis, and the resolution levels.
TEST(ImageInfoText, VolumeSourceGeometryAndResolutions) {
  // The image has only 2 × 2 pixels, unlike the source grid set below, so the test can tell that
  // the geometry lines come from the source description and not from the current pixels.
  auto document = *ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(ij::core::testing::shared_plane_of<std::uint8_t>(2, 2, {1, 2, 3, 4})),
      std::nullopt);
  auto nifti = std::make_shared<ij::core::NiftiHeaderInfo>();
  nifti->version = 1;
  nifti->qform_code = 1;
  nifti->sform_code = 2;
  nifti->affine_source = ij::core::AffineSource::Sform;
  nifti->scl_slope = 2;
  nifti->scl_inter = -1.5;
  nifti->datatype = 512;
  nifti->xyzt_units = 10;
  nifti->pixdim = {1, 0.5, 0.5, 2, 0, 0, 0, 0};
  nifti->intent_code = 2;
  nifti->intent_name = "ttest";
  // Only the first of the three intent parameters is set; the others are expected as 0 in "[12, 0,
  // 0]".
  nifti->intent_p1 = 12;
  // The grid is ordered x, y, c, z, t, so {64, 48, 1, 20, 3} is reported as 64 × 48 × 20 with C=1
  // and T=3.
  ij::core::SourceInfo source{
      nifti,
      ij::core::SourceAffine{"mm",
                             {{{-0.5, 0, 0, 10}, {0, 0.5, 0, -4.25}, {0, 0, 2, 1}, {0, 0, 0, 1}}},
                             ij::core::AxisConvention::Ras},
      ij::core::SourceTimeAxis{"s", 1.5, 0.25},
      {64, 48, 1, 20, 3}};
  // The document gets its own copy, so the changes made to `source` further down do not reach it
  // until a new copy is assigned.
  document.source_info = std::make_shared<const ij::core::SourceInfo>(source);
  const std::string nifti_text = text_without_file(document);
  EXPECT_NE(nifti_text.find("Uncalibrated (pixels)\n"
                            "\n"
                            "Original source geometry (before image edits):\n"
                            "Source grid: 64 × 48 × 20, C=1 T=3\n"
                            "NIfTI-1: qform=1 sform=2, selected sform\n"
                            "Source intensity scaling: slope=2 intercept=-1.5\n"
                            "Source datatype: 512   Unit codes: 10\n"
                            "Source pixdim: [1, 0.5, 0.5, 2, 0, 0, 0, 0]\n"
                            "Source intent: 2 (ttest) [12, 0, 0]\n"
                            "Original voxel-center to world affine (sform, RAS):\n"
                            "  -0.500000  0.000000  0.000000  10.000000\n"
                            "  0.000000  0.500000  0.000000  -4.250000\n"
                            "  0.000000  0.000000  2.000000  1.000000\n"
                            "  0.000000  0.000000  0.000000  1.000000\n"
                            "Source time spacing: 1.5 s, offset: 0.25\n"
                            "XY/XZ/YZ use stored voxel axes; no anatomical reorientation. Measurements use "
                            "axis spacing, not the complete source affine.\n"
                            "Channel 1: display 0 – 255, LUT Grays\n"),
            std::string::npos)
      << nifti_text;

  // The two empty optionals are treated differently: a missing modality is printed as
  // "unspecified", while a missing frame of reference leaves its line out.
  source.kind = ij::core::DicomSourceInfo{2.5, -1024, std::nullopt, "1.2.3", std::nullopt, "HU"};
  // The label of the affine takes its axes from this field, so it has to change along with the
  // kind to give "(DICOM, LPS)".
  source.affine->convention = ij::core::AxisConvention::Lps;
  source.time_axis.reset();
  document.source_info = std::make_shared<const ij::core::SourceInfo>(source);
  const std::string dicom_text = text_without_file(document);
  EXPECT_NE(dicom_text.find("Source grid: 64 × 48 × 20, C=1 T=3\n"
                            "DICOM modality: unspecified\n"
                            "Series instance UID: 1.2.3\n"
                            "Source rescale: slope=2.5 intercept=-1024 HU\n"
                            "Original voxel-center to world affine (DICOM, LPS):\n"),
            std::string::npos)
      << dicom_text;
  EXPECT_EQ(dicom_text.find("Frame of reference UID"), std::string::npos);
  EXPECT_EQ(dicom_text.find("time spacing"), std::string::npos);

  auto pyramid = std::make_shared<ij::core::ZarrPyramid>();
  // The first level reuses the stack of the document, hence 2 × 2 × 1; the second is a single
  // pixel.
  pyramid->levels.push_back({"0", std::nullopt, document.stack});
  pyramid->levels.push_back(
      {"1", std::nullopt,
       ij::core::Hyperstack::from_plane(ij::core::testing::shared_plane_of<std::uint8_t>(1, 1, {7}))});
  document.pyramid = pyramid;
  // With the source description gone, the list of resolutions must still appear, so it depends on
  // the pyramid alone.
  document.source_info.reset();
  EXPECT_NE(text_without_file(document).find("\nSource resolutions: 2\n  0: 2 × 2 × 1\n  1: 1 × 1 × 1\n"),
            std::string::npos);
}

// Image Info of a DICOM series that pydicom wrote: the modality, identifiers and rescale as pydicom reads
// them back from the first file.
TEST(ImageInfoText, ADicomSeriesShowsWhatPydicomReads) {
  namespace fs = std::filesystem;
  testing::TempFolder folder;
  // The script is found beside this source file through `__FILE__`. Its error output is merged
  // into the pipe, so a Python traceback ends up in `output` and is shown when the exit check
  // fails.
  const std::string command = "/usr/bin/python3 " +
                              (fs::path(__FILE__).parent_path() / "image_info_dicom.py").string() + " " +
                              folder.path.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::map<std::string, std::string> tags;
  std::string output;
  char buffer[512];
  // fgets returns at most 511 characters at a time, so a key=value line has to fit in that to be
  // parsed whole.
  while (std::fgets(buffer, sizeof buffer, pipe)) {
    output += buffer;
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // The split is at the first equals sign, so a value may contain more of them. Lines without
    // one, such as warnings, stay in `output` but set no tag.
    if (const auto eq = line.find('='); eq != std::string::npos)
      tags[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // pclose waits for the script to end, so both slices are complete before they are imported. A
  // nonzero status stops the test here instead of failing later on absent files.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  const std::vector<fs::path> files = {folder.path / "slice_1.dcm", folder.path / "slice_2.dcm"};
  auto series = ij::io::import_dicom_series(files);
  ASSERT_TRUE(series) << series.error().text();
  ASSERT_EQ(series->size(), 1u);
  const std::string text = text_without_file(series->front());
  // Columns come before rows because the report puts the width first. The rescale numbers are
  // parsed and printed again in their shortest form, so a different spelling such as 1.0 for 1
  // does not matter. A tag the script did not print would be an empty string, and stod throws on
  // that.
  const std::string expected = fmt::format(
      "Source grid: {} × {} × 2, C=1 T=1\nDICOM modality: {}\nSeries instance UID: {}\n"
      "Frame of reference UID: {}\nSource rescale: slope={} intercept={} {}\n"
      "Original voxel-center to world affine (DICOM, LPS):\n",
      tags["columns"], tags["rows"], tags["modality"], tags["series"], tags["frame"],
      ij::io::shortest_decimal(std::stod(tags["slope"])),
      ij::io::shortest_decimal(std::stod(tags["intercept"])), tags["type"]);
  EXPECT_NE(text.find(expected), std::string::npos) << text << "\nexpected:\n" << expected;
}

// Connects the save commands as well as the info commands, because saving the report passes
// through the save panel. The base set-up runs first, so that the window exists before handlers
// are attached to it.
class ImageInfoCommands : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    connect_handlers(image_info_rows());
    connect_handlers(save_command_rows());
  }
};

// Show Info fills the text from the active image and shows the dialog; nothing without an image or while
// another dialog is open; Copy and Save act only while the dialog is shown.
TEST_F(ImageInfoCommands, ShowCopyAndSave) {
  window_->show_image_info();
  EXPECT_FALSE(window_->image_info_visible());
  add_tab(info_document());
  // Stands in for another open dialog; with an image now present, it is the only thing left that
  // can hold Show Info back.
  window_->set_text_input_visible(true);
  window_->show_image_info();
  EXPECT_FALSE(window_->image_info_visible());
  window_->set_text_input_visible(false);

  // A known text on the clipboard shows whether the copy did anything while the dialog was closed.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  window_->copy_image_info();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before")) << "closed dialog";
  window_->save_image_info();
  // Runs the posted work before looking, since a panel that was merely queued would otherwise go
  // unnoticed.
  run_posted();
  EXPECT_FALSE(window_->save_panel_visible());

  window_->show_image_info();
  ASSERT_TRUE(window_->image_info_visible());
  // A fresh document gives the same text, because an image that was never saved has no file size
  // on which the two lookups could differ.
  EXPECT_EQ(window_->image_info_text().toStdString(), text_without_file(info_document()));
  window_->copy_image_info();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), window_->image_info_text());
  EXPECT_TRUE(window_->image_info_visible());
  window_->save_image_info();
  run_posted();
  EXPECT_EQ(window_->save_panel_default_name(), QStringLiteral("ImageInfo.txt"));
  const auto path = folder_.path / "info.txt";
  // Plays the part of the user picking a path in the panel, which leads to the file being written.
  save_panel_result(*window_, std::make_shared<const AppContext>(*context_),
                    QString::fromStdString(path.string()));
  std::ifstream in(path);
  // The file must hold exactly the dialog text, with nothing added; a file that was not written
  // reads as empty and fails here.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), window_->image_info_text().toStdString());
  EXPECT_TRUE(window_->image_info_visible());
}

// A plane read from a file only when it is asked for.
class FilePlane final : public ij::core::PlaneProvider {
 public:
  // Returns 64 · 32 zero values; the test looks at sizes and the suffix, so the content of the
  // pixels has no effect.
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    return ij::core::testing::shared_plane_of<std::uint16_t>(64, 32, std::vector<std::uint16_t>(64 * 32));
  }
  [[nodiscard]] std::string describe() const override { return "file plane"; }
};

// A 16-bit stack opened from a TIFF: its path and file size; a stack whose planes load on demand carries
// the virtual suffix.
TEST_F(ImageInfoCommands, ATiffStackAndAStackReadOnDemand) {
  const auto path = folder_.path / "stack.tif";
  auto source = testing::u16_document(64, 32, 1, 40, 1, [](auto, auto z, auto, auto i) { return z * 7 + i; });
  ASSERT_TRUE(ij::io::write_tiff_hyperstack(path, source));
  auto opened = ij::io::open_path(path);
  ASSERT_TRUE(opened) << opened.error().text();
  add_tab(std::move(*opened));
  window_->show_image_info();
  const std::string text = window_->image_info_text().toStdString();
  const auto size = std::filesystem::file_size(path);
  // The expected size is computed from the real file, so the test does not depend on how many
  // bytes the writer produces.
  EXPECT_NE(
      text.find(fmt::format("Path: {}\nFile size: {:.2f} MB\n", path.string(), double(size) / 1048576.0)),
      std::string::npos)
      << text;
  // 64 · 32 pixels of two bytes over 40 planes are 163,840 bytes, about 0.16 MB and shown as 0.2.
  // The line break straight after "MB" also proves that this stack has no virtual suffix.
  EXPECT_NE(text.find("Size: 64 × 32 px, 16-bit\nChannels: 1   Slices: 40   Frames: 1   (40 planes)\n"
                      "Decoded image size: 0.2 MB\n"),
            std::string::npos)
      << text;

  std::vector<ij::core::PlaneSlot> slots;
  // One slot for each plane: the dimensions passed to `create` below ask for 1 · 40 · 1 = 40 of
  // them.
  for (int i = 0; i < 40; ++i) slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<FilePlane>()));
  auto lazy = *ij::core::Hyperstack::create(std::move(slots), {64, 32, 1, 40, 1}, PixelType::U16);
  auto document = *ij::core::ImageDocument::create(lazy, path, {ij::core::ChannelDisplay{}});
  // The size is the same 0.2 MB as for the opened TIFF, since dimensions and pixel type agree;
  // only the suffix tells the two stacks apart.
  EXPECT_NE(text_without_file(document).find("Decoded image size: 0.2 MB (virtual: planes load from disk)\n"),
            std::string::npos);
}

}  // namespace
}  // namespace app
