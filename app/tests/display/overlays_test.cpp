/*
 * Checks how the state of an image reaches the window: the status line, selection editor, handles
 * and outlines, scale bar, lookup-table controls and display range. The tests of canvas overlays
 * change one document in memory, push it through the fixture's sync and read the window's
 * properties back. The lookup-table and display-range tests call their own sync functions
 * directly. Window properties persist from one sync to the next within a test, and several
 * expectations rest on that, since an earlier message, field text or slider bound decides the
 * result. The last test needs no window and compares path strings.
 */
#include "app/display/overlays.hpp"

#include <gtest/gtest.h>

#include "app/core/image_summary.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"
#include "ij-core/overlay.hpp"
#include "ij-ops/stats.hpp"

namespace app {
namespace {

using ij::core::RoiPoint;
using ij::core::RoiShape;

// A 512 × 512 16-bit stack of 3 channels, 10 slices and 5 frames whose slots share one in-memory plane.
ij::core::ImageDocument memory_hyperstack() {
  auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::U16, 512, 512);
  const ij::core::SharedPlane shared = std::move(*plane).share();
  // One slot for each channel, slice and frame: 3 × 10 × 5 = 150. The count has to follow the
  // dimensions given to the hyperstack below.
  std::vector<ij::core::PlaneSlot> slots(150, ij::core::PlaneSlot::memory(shared));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {512, 512, 3, 10, 5}, ij::core::PixelType::U16);
  std::vector<ij::core::ChannelDisplay> displays(3);
  for (auto& d : displays) {
    d.lut = ij::core::Lut::grays();
    d.min = 0;
    d.max = 4095;
  }
  auto doc = *ij::core::ImageDocument::create(*stack, std::nullopt, std::move(displays));
  // Positions count from 0 while the status line counts from 1, so c = 1 and z = 4 read as "c 2/3"
  // and "z 5/10". The frame is left at its default, which reads as "t 1/5".
  doc.composite = false;
  doc.c = 1;
  doc.z = 4;
  return doc;
}

class Overlays : public testing::HeadlessWindow {
 protected:
  // Each call replaces the document's selection, so passing nullopt clears it. The zoom goes both
  // to the window and to the summary builder, because handle and outline sizes depend on it. The
  // line width is read from the window at this moment, so a changed width shows from the next sync
  // on.
  void sync(const std::optional<RoiShape>& selection, float zoom = 1) {
    doc_.selection = selection;
    window_->set_canvas_zoom(zoom);
    sync_canvas_overlays(build_selection_summary(doc_, window_->line_width(), zoom), *window_);
  }
  ij::core::ImageDocument doc_ = memory_hyperstack();
};

TEST_F(Overlays, StatusLineOfTheWorkedExample) {
  EXPECT_EQ(image_summary_text(doc_), "512×512 · 16-bit · c 2/3 · z 5/10 · t 1/5 · display 0–4095");
  doc_.composite = true;
  sync(std::nullopt);
  EXPECT_EQ(window_->status_message().toStdString(),
            "512×512 · 16-bit · c 2/3 (composite) · z 5/10 · t 1/5 · display 0–4095");
}

// A line's length on the status line: in pixels, and on a calibrated image also in its unit, the length
// that Measure reports.
TEST_F(Overlays, StatusLineNamesALineInPixelsAndInTheImageUnit) {
  // The ends differ by 30 and 40 pixels, so the length is √(900 + 1600) = 50 px. At 0.7 mm per
  // pixel on both axes that becomes 35.0 mm.
  const RoiShape line{RoiShape::Line{10, 10, 40, 50}};
  sync(line);
  EXPECT_TRUE(window_->status_message().endsWith(QStringLiteral(" · line 50.0 px")))
      << window_->status_message().toStdString();
  doc_.calibration = ij::core::Calibration{"mm", 0.7, 0.7, 1.0};
  sync(line);
  EXPECT_TRUE(window_->status_message().endsWith(QStringLiteral(" · line 50.0 px (35.0 mm)")))
      << window_->status_message().toStdString();
}

// What the reader could not use of a damaged file stays at the end of the line, after the selection, for
// as long as the image is shown.
TEST_F(Overlays, StatusLineEndsWithWhatTheReaderCouldNotUse) {
  // Two notes show that they are joined in their order, each after its own separator.
  doc_.read_notes = {"channels, slices and frames not read: the file ends inside its OME-XML", "second"};
  sync(RoiShape{RoiShape::Rect{{5, 7, 10, 20}}});
  EXPECT_EQ(
      window_->status_message().toStdString(),
      "512×512 · 16-bit · c 2/3 · z 5/10 · t 1/5 · display 0–4095 · Rectangle 10×20 at (5, 7) · channels, "
      "slices and frames not read: the file ends inside its OME-XML · second");
}

// A report that a command put after the summary of the image as shown stays; any other text, and a report
// on another state of the image, give way to the summary.
TEST_F(Overlays, StatusLineKeepsAReportOnTheImageAsShown) {
  const std::string summary = image_summary_text(doc_);
  // The slice is changed just long enough to get the summary of another state, then put back so
  // that the document matches the first summary again.
  doc_.z = 5;
  const std::string next_slice = image_summary_text(doc_);
  doc_.z = 4;
  EXPECT_EQ(summary_with_report(summary, "already in memory"), summary + "    already in memory");
  // A report is kept when the line is the current summary, four spaces and some text. Four spaces
  // with nothing after them, or a single space before the text, do not count as a report.
  const struct {
    std::string shown, after;
  } cases[] = {
      {summary_with_report(summary, "loaded in 850.00ms"),
       summary_with_report(summary, "loaded in 850.00ms")},
      {summary_with_report(next_slice, "loaded in 850.00ms"), summary},
      {"Exported /tmp/a.png", summary},
      {summary + "    ", summary},
      {summary + " loaded", summary},
      {"", summary},
  };
  for (const auto& c : cases) {
    // The old text must be in the window before the sync, which looks at it to decide whether it
    // stays.
    window_->set_status_message(QString::fromStdString(c.shown));
    sync(std::nullopt);
    EXPECT_EQ(window_->status_message().toStdString(), c.after) << c.shown;
  }
}

// A message a command holds on the image it changed (Cut's) stays through the redraws of that image, and
// gives way to the summary once the image shows another state or the line says something else.
TEST_F(Overlays, AHeldMessageStaysThroughRedrawsOfTheSameImage) {
  const std::string summary = image_summary_text(doc_);
  // The held text does not contain the summary, so the summary is passed along to tie the message
  // to this state of the image. The second sync shows that a redraw does not use up the hold.
  hold_status_message(*window_, summary, "Cut 10×8");
  sync(std::nullopt);
  sync(std::nullopt);
  EXPECT_EQ(window_->status_message().toStdString(), "Cut 10×8");
  doc_.z = 5;
  sync(std::nullopt);
  EXPECT_EQ(window_->status_message().toStdString(), image_summary_text(doc_)) << "another slice";
  doc_.z = 4;
  // The message has to be held again, since the sync on the other slice replaced it.
  hold_status_message(*window_, summary, "Cut 10×8");
  // The image still matches the held summary here, so it is the changed text alone that ends the
  // hold.
  window_->set_status_message(QStringLiteral("Exported /tmp/a.png"));
  sync(std::nullopt);
  EXPECT_EQ(window_->status_message().toStdString(), summary) << "a later text is not held";
  // Held on no summary: through the redraws of any state of the image.
  hold_status_message(*window_, {}, "Quitting when a.tif is written…");
  doc_.z = 6;
  sync(std::nullopt);
  EXPECT_EQ(window_->status_message().toStdString(), "Quitting when a.tif is written…");
}

TEST_F(Overlays, SelectionKindsBoundsAndHandles) {
  // Without a selection the sync leaves the editor's text fields as they were, so this text must
  // survive it.
  window_->set_selection_x_text(QStringLiteral("kept"));
  sync(std::nullopt);
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("No selection"));
  EXPECT_FALSE(window_->has_selection());
  EXPECT_EQ(window_->selection_editor_layout(), 0);
  EXPECT_EQ(window_->selection_handles_path(), QString());
  EXPECT_EQ(window_->selection_x_text(), QStringLiteral("kept"));

  const RoiShape rect{RoiShape::Rect{{5, 7, 10, 20}}};
  // A handle's side is 6 / zoom image pixels, so it keeps its size on screen. At zoom 2 that is 3,
  // and the square on corner (5, 7) starts 1.5 before it, at (3.5, 5.5). The opposite corner is (5
  // + 10, 7 + 20) = (15, 27), whose square starts at (13.5, 25.5).
  sync(rect, 2);
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Rectangle"));
  EXPECT_TRUE(window_->has_selection());
  EXPECT_TRUE(window_->selection_is_area());
  EXPECT_EQ(window_->selection_editor_layout(), 1);
  EXPECT_EQ((QStringList{window_->selection_x_text(), window_->selection_y_text(),
                         window_->selection_width_text(), window_->selection_height_text()}),
            (QStringList{"5", "7", "10", "20"}));
  // Squares of side 3 image pixels at zoom 2, centred on the four corners.
  EXPECT_EQ(window_->selection_handles_path().toStdString(),
            "M 3.5 5.5 h 3 v 3 h -3 Z M 13.5 5.5 h 3 v 3 h -3 Z M 13.5 25.5 h 3 v 3 h -3 Z "
            "M 3.5 25.5 h 3 v 3 h -3 Z ");
  // The value passed for the outline is 5 / zoom: 2.5 here and 5 in the checks at zoom 1 below.
  EXPECT_EQ(window_->selection_outline_path().toStdString(), rect.to_path_commands(2.5) + " ");

  // A zoom of 0 counts as 0.001: large but finite squares.
  sync(rect, 0);
  // The side is 6 / 0.001 = 6000, so the first square starts 3000 before the corner: 5 − 3000 =
  // −2995 and 7 − 3000 = −2993.
  EXPECT_TRUE(
      window_->selection_handles_path().startsWith(QStringLiteral("M -2995 -2993 h 6000 v 6000 h -6000 Z ")));

  const RoiShape line{RoiShape::Line{1, 2, 30, 40}};
  sync(line);
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Straight Line"));
  EXPECT_FALSE(window_->selection_is_area());
  EXPECT_EQ(window_->selection_editor_layout(), 2);
  // For a line the four fields hold its two end points, so the width and height fields carry the
  // second point's x and y.
  EXPECT_EQ((QStringList{window_->selection_x_text(), window_->selection_y_text(),
                         window_->selection_width_text(), window_->selection_height_text()}),
            (QStringList{"1", "2", "30", "40"}));
  // Each square begins with one "M", so counting that letter counts the handles: one at each end
  // of the line.
  EXPECT_EQ(window_->selection_handles_path().count(QLatin1Char('M')), 2);
  // A line 3 pixels wide also outlines its band.
  window_->set_line_width(3);
  sync(line);
  const auto band = ij::ops::line_band_polygon(std::get<RoiShape::Line>(line.value), 3);
  EXPECT_EQ(window_->selection_outline_path().toStdString(),
            line.to_path_commands(5) + " " + band.to_path_commands(5) + " ");

  const std::vector<RoiPoint> triangle{{0, 0}, {8, 0}, {4, 6.5}};
  // The flag after the points tells the two kinds apart. When true the shape is named "Freehand"
  // and gets no handles; when false it is a "Polygon" with a handle on each of its three vertices.
  // The height is the extent of the points, 6.5 − 0, and keeps its fraction.
  sync(RoiShape{RoiShape::Polygon{triangle, true}});
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Freehand"));
  EXPECT_TRUE(window_->selection_is_area());
  EXPECT_EQ(window_->selection_editor_layout(), 0);
  EXPECT_EQ(window_->selection_handles_path(), QString());
  EXPECT_EQ(window_->selection_height_text(), QStringLiteral("6.5"));
  sync(RoiShape{RoiShape::Polygon{triangle, false}});
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Polygon"));
  EXPECT_EQ(window_->selection_handles_path().count(QLatin1Char('M')), 3);

  sync(RoiShape{RoiShape::Points{{{3, 4}, {5, 6}}}});
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Point"));
  EXPECT_FALSE(window_->selection_is_area());
  EXPECT_EQ(window_->selection_handles_path(), QString());
  // A compound without any polygon is still a selection, but has a name of its own.
  sync(RoiShape{RoiShape::Compound{}});
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Empty selection"));
  sync(RoiShape{RoiShape::Compound{{triangle}}});
  EXPECT_EQ(window_->selection_kind_name(), QStringLiteral("Combined selection"));
}

TEST_F(Overlays, ScaleBarShownAndHiddenKeepingItsPlace) {
  doc_.scale_bar = ij::core::ScaleBar::default_for(512, 512, std::nullopt);
  doc_.scale_bar->color = {255, 200, 0};
  sync(std::nullopt);
  // Measured with the same size and missing calibration as the document, so the window must show
  // exactly these values. The literal "100 px" further down pins the label independently of this
  // call.
  const auto layout = ij::core::measure_scale_bar(*doc_.scale_bar, 512, 512, std::nullopt);
  EXPECT_TRUE(window_->scale_bar_visible());
  EXPECT_EQ(window_->scale_bar_x(), float(layout.bar_x));
  EXPECT_EQ(window_->scale_bar_y(), float(layout.bar_y));
  EXPECT_EQ(window_->scale_bar_width(), float(layout.bar_width));
  EXPECT_EQ(window_->scale_bar_height(), float(layout.bar_height));
  // The property named thickness carries the vertical position of the label.
  EXPECT_EQ(window_->scale_bar_thickness(), float(layout.label_y)) << "the label's top edge";
  EXPECT_EQ(window_->scale_bar_label().toStdString(), layout.label);
  EXPECT_EQ(window_->scale_bar_color(), QColor(255, 200, 0));
  EXPECT_EQ(window_->scale_bar_label().toStdString(), "100 px");

  // Removing the bar clears its visibility but leaves the position and label from the last sync,
  // so those values describe a bar on the image only while it is visible.
  doc_.scale_bar.reset();
  sync(std::nullopt);
  EXPECT_FALSE(window_->scale_bar_visible());
  EXPECT_EQ(window_->scale_bar_x(), float(layout.bar_x));
  EXPECT_EQ(window_->scale_bar_label().toStdString(), layout.label);
}

TEST_F(Overlays, LookupTableControls) {
  // The controls follow the current channel, which is index 1 in this document.
  doc_.displays[1].lut = *ij::core::Lut::by_name("Fire");
  sync_lut_to_window(*window_, &doc_);
  EXPECT_EQ(window_->lut_names().size(), 12);
  EXPECT_EQ(window_->lut_index(), 2);
  EXPECT_EQ(window_->lut_name(), QStringLiteral("Fire"));
  EXPECT_TRUE(window_->lut_applicable());
  const QImage strip = window_->lut_strip();
  // The strip has one column for each of the 256 table entries. Column 200 must therefore show
  // entry 200, down to the bottom row, 13.
  ASSERT_EQ(strip.size(), QSize(256, 14));
  const auto fire = doc_.displays[1].lut.entries[200];
  EXPECT_EQ(strip.pixel(200, 13), qRgba(fire.r, fire.g, fire.b, 255));
  sync_lut_to_window(*window_, &doc_);
  // Equal cache keys mean that the window still holds the same QImage data, not a rebuilt strip
  // with equal pixels.
  EXPECT_EQ(window_->lut_strip().cacheKey(), strip.cacheKey()) << "the same colours keep the strip";

  // Only the name changes. A name outside the 12 listed ones is added at the end, so the list
  // grows to 13 and the index becomes 12.
  doc_.displays[1].lut.name = "Custom";
  sync_lut_to_window(*window_, &doc_);
  ASSERT_EQ(window_->lut_names().size(), 13);
  EXPECT_EQ(window_->lut_names().back(), QStringLiteral("Custom"));
  EXPECT_EQ(window_->lut_index(), 12);

  // With no document the controls fall back to "Grays" at index 0 and are marked not applicable.
  // The strip is rebuilt because the colours differ from Fire's.
  sync_lut_to_window(*window_, nullptr);
  EXPECT_EQ(window_->lut_name(), QStringLiteral("Grays"));
  EXPECT_EQ(window_->lut_index(), 0);
  EXPECT_FALSE(window_->lut_applicable());
  EXPECT_NE(window_->lut_strip().cacheKey(), strip.cacheKey());
}

TEST_F(Overlays, DisplayRangeWidensTheSlidersAndShowsTheThreshold) {
  window_->set_data_min(0);
  window_->set_data_max(255);
  window_->set_display_range_message(QStringLiteral("old"));
  // The slider bounds start at 0 to 255 and widen to take in −5 and 300.5. The sync also clears
  // the old message.
  sync_display_range_to_window({std::nullopt, -5, 300.5}, *window_);
  EXPECT_EQ(window_->display_min_text(), QStringLiteral("-5"));
  EXPECT_EQ(window_->display_max_text(), QStringLiteral("300.5"));
  EXPECT_EQ(window_->data_min(), -5.0F);
  EXPECT_EQ(window_->data_max(), 300.5F);
  EXPECT_EQ(window_->display_range_message(), QString());
  EXPECT_FALSE(window_->threshold_overlay());

  // Bounds widen but do not shrink: a maximum of 100 lies inside the present range, so 300.5
  // stays. The threshold's upper end of 2000 sets the histogram's maximum without moving the
  // slider bounds.
  sync_display_range_to_window({ij::core::ThresholdRange{10, 2000}, std::nan(""), 100}, *window_);
  EXPECT_EQ(window_->data_min(), -5.0F) << "a NaN minimum keeps the bound";
  EXPECT_EQ(window_->data_max(), 300.5F);
  EXPECT_TRUE(window_->threshold_overlay());
  EXPECT_EQ(window_->threshold_lower_text(), QStringLiteral("10"));
  EXPECT_EQ(window_->threshold_upper_text(), QStringLiteral("2000"));
  EXPECT_EQ(window_->threshold_histogram_max(), 2000.0F);
}

TEST(FloatingOutlinePath, PointsThenTheLivePoint) {
  FloatingEdit edit;
  EXPECT_EQ(floating_outline_path(edit, std::nullopt), "") << "no outline";
  // An outline that exists but is empty differs from none at all, yet both give an empty path
  // until there is a live point.
  edit.outline.emplace();
  EXPECT_EQ(floating_outline_path(edit, std::nullopt), "") << "an outline without points";
  EXPECT_EQ(floating_outline_path(edit, RoiPoint{1, 2}), "M 1 2 ");
  edit.outline->push_back({3, 4});
  // A single point draws a short segment.
  EXPECT_EQ(floating_outline_path(edit, std::nullopt), "M 3 4 L 3.01 4");
  // The live point takes the place of the short segment, as the path now has two points to join.
  EXPECT_EQ(floating_outline_path(edit, RoiPoint{5.25, 6}), "M 3 4 L 5.25 6 ");
  edit.outline->push_back({10, 4.5});
  // The live point of the call above is gone: it is drawn after the stored points but not added to
  // them.
  EXPECT_EQ(floating_outline_path(edit, std::nullopt), "M 3 4 L 10 4.5 ");
  EXPECT_EQ(floating_outline_path(edit, RoiPoint{0.1, 0.2}), "M 3 4 L 10 4.5 L 0.1 0.2 ");
}

}  // namespace
}  // namespace app
