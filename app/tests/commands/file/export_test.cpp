/*
 * Exports the displayed view through the save panel and checks the request, the suggested name,
 * the written file and the messages. export_as() runs the whole path: it asks for the export, runs
 * the posted work that opens the panel, answers with a file URL and waits for the report. Exported
 * pixels are compared with the canvas image the window shows, with the scale bar drawn on top.
 */
#include "app/commands/file/export.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>

#include "app/commands/file/save.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/redraw.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/format/image.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

// A 64 × 48 image of `channels` 8-bit channels, channel c a ramp shifted by 60·c.
ij::core::ImageDocument ramp_document(std::uint64_t channels, const std::string& name) {
  // One plane per channel, filled row by row. Sums wrap at 256: in channel 2 the last pixel (63,
  // 47) is 189 + 94 + 120 = 403, stored as 147. Each channel gets its own lookup table.
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t c = 0; c < channels; ++c) {
    std::vector<std::uint8_t> v;
    for (std::uint64_t y = 0; y < 48; ++y)
      for (std::uint64_t x = 0; x < 64; ++x) v.push_back(std::uint8_t((3 * x + 2 * y + 60 * c) % 256));
    slots.push_back(ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(64, 48, v)));
  }
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {64, 48, channels, 1, 1}, PixelType::U8);
  auto document = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  for (std::uint64_t c = 0; c < channels; ++c) document.displays[c].lut = ij::core::Lut::for_channel(c);
  document.name = name;
  return document;
}

ij::core::PlaneBuffer read_picture(const fs::path& path) {
  auto file = ij::io::SharedFile::open(path);
  EXPECT_TRUE(file);
  auto plane = ij::io::decode_image_2d(*file, path);
  EXPECT_TRUE(plane) << plane.error().text();
  // A file that does not decode has already been reported above. The 1 × 1 picture lets the caller
  // go on to its own checks, where its size does not match a real export.
  return plane ? std::move(*plane) : *ij::core::PlaneBuffer::zeros(PixelType::Rgb, 1, 1);
}

class Exporting : public testing::CommandWindow {
 protected:
  void SetUp() override { start(true); }
  // Export (as displayed) through the callback and the panel's answer; waits for the thread's report.
  std::string export_as(std::uint8_t format, const fs::path& destination) {
    // Cleared first because the wait below ends on a text starting with "Export", and the previous
    // export's report would end it too early. That prefix covers both "Exported" and "Export
    // failed".
    window_->set_status_message(QString());
    export_displayed_view(*window_, context_, format);
    // The panel is opened by work posted to the event loop, so it is not visible until that has
    // run.
    run_posted();
    EXPECT_TRUE(window_->save_panel_visible());
    save_panel_result(*window_, context_,
                      QUrl::fromLocalFile(QString::fromStdString(destination.string())).toString());
    wait_until([&] { return window_->status_message().startsWith("Export"); });
    return window_->status_message().toStdString();
  }
};

TEST_F(Exporting, TheRequestFollowsTheCompositeAndTheNameFollowsTheTitle) {
  add_tab(ramp_document(2, "cells.ome.tif"));
  auto view = capture_displayed_view(*context_->state);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->request.composite);
  EXPECT_EQ(view->request.channel_count, 2u);
  EXPECT_FALSE(view->request.want_histogram);
  EXPECT_FALSE(view->scale_bar);
  export_displayed_view(*window_, context_, 0);
  run_posted();
  // Only the last extension is replaced, so "cells.ome.tif" keeps its ".ome". A title without an
  // extension, such as "notes" below, simply gains one.
  EXPECT_EQ(window_->save_panel_default_name(), QStringLiteral("cells.ome.png"));
  EXPECT_EQ(window_->save_panel_filter_name(), QStringLiteral("PNG"));
  EXPECT_EQ(window_->save_panel_extensions(), QStringList{"png"});
  EXPECT_EQ(window_->save_panel_title(), QString());
  save_panel_result(*window_, context_, QString());

  {
    // The inner block releases the lock before the calls below work on the same state.
    auto state = context_->state->lock();
    state->documents.clear();
  }
  auto single = ramp_document(1, "notes");
  // Set on purpose although there is one channel: the request must go by the channel count and not
  // by this flag alone.
  single.composite = true;
  single.threshold = ij::core::ThresholdRange{10, 20};
  add_tab(single);
  view = capture_displayed_view(*context_->state);
  EXPECT_FALSE(view->request.composite) << "one channel is never a composite";
  EXPECT_EQ(view->request.threshold_overlay, (std::pair{10.0, 20.0}));
  export_displayed_view(*window_, context_, 1);
  run_posted();
  EXPECT_EQ(window_->save_panel_default_name(), QStringLiteral("notes.jpg"));
  EXPECT_EQ(window_->save_panel_filter_name(), QStringLiteral("JPEG"));
}

// The exported picture is the canvas image as presented, pixel for pixel, with the scale bar burnt in
// exactly where and how the bar's drawing puts it.
TEST_F(Exporting, ThePictureIsThePresentedCanvasWithTheScaleBar) {
  auto document = ramp_document(3, "composite");
  document.calibration = ij::core::Calibration{"µm", 0.5, 0.5, 1.0};
  // The default bar is worked out from the calibration, so that has to be set first.
  document.scale_bar = ij::core::ScaleBar::default_for(64, 48, document.calibration);
  add_tab(document);
  window_->set_canvas_width(800);
  window_->set_canvas_height(600);
  sync_active_document_to_window(*window_, *context_);
  request_redraw(*context_, false);
  // The settled picture of the whole plane at its own resolution.
  auto presented = [&] {
    // The picture may be in either of the window's two frames, so the one with the plane's own
    // size is taken. Until one of them has it, the wait below goes on.
    const QImage image = window_->secondary_frame_image();
    return image.size() == QSize(64, 48) ? image : window_->frame_image();
  };
  ASSERT_TRUE(wait_until([&] { return presented().size() == QSize(64, 48); })) << "the canvas was drawn";
  const QImage shown = presented().convertToFormat(QImage::Format_RGBA8888);

  const fs::path destination = folder_.path / "view.png";
  EXPECT_EQ(export_as(0, destination), "Exported " + destination.string());
  const ij::core::PlaneBuffer picture = read_picture(destination);
  ASSERT_EQ(picture.pixel_type(), PixelType::Rgb);
  ASSERT_EQ(picture.width(), 64u);
  std::vector<std::uint8_t> expected;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const QRgb p = shown.pixel(x, y);
      expected.insert(expected.end(),
                      {std::uint8_t(qRed(p)), std::uint8_t(qGreen(p)), std::uint8_t(qBlue(p))});
    }
  // The bar is drawn onto three bytes per pixel, since the expected picture was built without
  // alpha to match the RGB file.
  ij::core::draw_scale_bar_rgba(expected, 64, 48, 3, *document.scale_bar, document.calibration);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(picture.bytes().data());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes));
  // The bar is there: the picture differs from the canvas alone.
  std::size_t changed = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const QRgb p = shown.pixel(x, y);
      const std::uint8_t* q = bytes + 3 * (std::size_t(y) * 64 + std::size_t(x));
      changed += q[0] != qRed(p) || q[1] != qGreen(p) || q[2] != qBlue(p);
    }
  EXPECT_GT(changed, 20u);
}

TEST_F(Exporting, TheExtensionPicksTheEncoderAndAFailureLeavesTheOldFile) {
  add_tab(ramp_document(1, "gray"));
  // The upper-case extension must be recognised too. The three bytes checked below are those a
  // JPEG file starts with.
  const fs::path jpeg = folder_.path / "view.JPG";
  EXPECT_EQ(export_as(1, jpeg), "Exported " + jpeg.string());
  std::ifstream in(jpeg, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");
  // Format 0 suggests PNG, yet a .tif name is accepted and written: a known extension takes
  // precedence over the format chosen.
  const fs::path tiff = folder_.path / "view.tif";
  EXPECT_EQ(export_as(0, tiff), "Exported " + tiff.string());
  EXPECT_EQ(read_picture(tiff).pixel_type(), PixelType::Rgb);

  const fs::path bare = folder_.path / "view";
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // the export is tried.
  std::ofstream(bare) << "previous";
  // Without a known extension there is no encoder to pick, so the export stops and names the one
  // that fits the chosen format. Nothing is created, and an existing file keeps its content.
  EXPECT_EQ(export_as(0, bare), "Export failed: Choose a .png destination for PNG");
  EXPECT_EQ(export_as(1, folder_.path / "view.xyz"), "Export failed: Choose a .jpg destination for JPEG");
  EXPECT_FALSE(fs::exists(folder_.path / "view.xyz"));
  std::ifstream old(bare);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "previous");
}

TEST_F(Exporting, OutsideThePlaneViewNothingIsAsked) {
  add_tab(ramp_document(1, "gray"));
  // With a resliced view active the command stops before the panel opens and explains itself in
  // the status line.
  window_->set_resliced_view_active(true);
  export_displayed_view(*window_, context_, 0);
  run_posted();
  EXPECT_FALSE(window_->save_panel_visible());
  EXPECT_EQ(window_->status_message(),
            QStringLiteral("Return to XY to edit, measure, or copy image pixels."));
}

}  // namespace
}  // namespace app
