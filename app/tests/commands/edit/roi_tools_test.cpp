/*
 * Drives the selection tools and floating pastes through the window's pointer callbacks and checks
 * what they leave behind. The fixture connects the preview, tool and history handlers and opens
 * one small image whose pixels reveal their origin. A test presses, moves and releases, then reads
 * the pixels, selection, undo steps and preview. Outlines of the polygon tool are built from
 * separate presses instead and end near their first point or by an explicit finish. The document
 * lives behind a lock, and the helpers hold it just for their own reads and changes.
 */
#include "app/commands/edit/roi_tools.hpp"

#include <gtest/gtest.h>

#include <QImage>
#include <QQuickItem>

#include "app/commands/edit/history.hpp"
#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/floating_preview.hpp"
#include "app/display/redraw.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;
using ij::core::PlaneBuffer;
using ij::core::RoiShape;

constexpr std::uint64_t image_width = 24, image_height = 12;

// A 24 × 12 8-bit image whose pixel (i, j) holds (i + 24 j) mod 256, so that pixels tell where they came
// from.
ImageDocument numbered_image() {
  std::vector<std::uint8_t> samples(image_width * image_height);
  // The cast wraps at 256, and the image has 288 pixels, so the last 32 repeat the first values:
  // pixel (16, 10) has k = 256 and holds 0.
  for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = std::uint8_t(k);
  auto plane = std::move(*PlaneBuffer::copy_of<std::uint8_t>(image_width, image_height, samples)).share();
  return *ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
}

// One uniform value makes the pasted block stand out from the numbered pixels around it.
ij::core::SharedPlane filled_plane(std::uint64_t w, std::uint64_t h, std::uint8_t value) {
  std::vector<std::uint8_t> samples(w * h, value);
  return std::move(*PlaneBuffer::copy_of<std::uint8_t>(w, h, samples)).share();
}

class RoiTools : public testing::CommandWindow {
 protected:
  void SetUp() override {
    start(true);
    // The three tables are connected together so that one gesture can be followed through
    // selection, preview and undo steps.
    for (const auto& connectors : {floating_preview_rows(), roi_tool_rows(), history_command_rows()})
      connect_handlers(connectors);
    add_tab(numbered_image());
  }
  // Returns a copy made under the lock, so the result does not change with later edits.
  ImageDocument document() { return context_->state->lock()->active_entry()->document; }
  std::vector<std::uint8_t> pixels() {
    // The plane's handle is kept in a variable because document() returns a temporary, and the
    // samples are read after that temporary is gone. The type is not tested, so this works for
    // 8-bit images only.
    const auto plane = *document().current_plane();
    const auto samples = plane->get_if<std::uint8_t>()->samples();
    return {samples.begin(), samples.end()};
  }
  void paste(ij::core::SharedPlane plane, std::optional<ij::core::RoiMask> mask, std::int64_t x,
             std::int64_t y) {
    auto state = context_->state->lock();
    // The position is signed, since a paste may lie partly off the image. A failed assertion
    // leaves only this helper, not the calling test.
    ASSERT_TRUE(float_pixels(*state, std::move(plane), std::move(mask), x, y, "Paste"));
  }
  void drag(float x0, float y0, float x1, float y1) {
    // The false means that Shift is not held. The whole travel arrives as a single move, so
    // rounding is applied once, to the total.
    window_->viewer_pointer_event(x0, y0, false);
    window_->viewer_pointer_moved(x1, y1);
    window_->viewer_pointer_released();
  }
};

// The expected plane: the numbered image with a w × h block of `value` at (x, y).
std::vector<std::uint8_t> numbered_with_block(std::uint64_t x, std::uint64_t y, std::uint64_t w,
                                              std::uint64_t h, std::uint8_t value) {
  // An empty block (w = h = 0) gives the plain numbered image, which the tests use as the expected
  // result after undoing a paste.
  std::vector<std::uint8_t> expected(image_width * image_height);
  for (std::uint64_t j = 0; j < image_height; ++j)
    for (std::uint64_t i = 0; i < image_width; ++i)
      expected[j * image_width + i] =
          (i >= x && i < x + w && j >= y && j < y + h) ? value : std::uint8_t(j * image_width + i);
  return expected;
}

TEST_F(RoiTools, AFloatingPasteDraggedByPressMoveReleaseLandsAtTheRoundedOffset) {
  paste(filled_plane(3, 2, 250), std::nullopt, 2, 3);
  // The paste is written into the plane at once, not when it is dropped.
  EXPECT_EQ(pixels(), numbered_with_block(2, 3, 3, 2, 250));
  // Pressed at (3, 4) inside the paste, moved by (5.6, 1.4): the paste moves by (6, 1) whole pixels.
  drag(3.0F, 4.0F, 8.6F, 5.4F);
  EXPECT_EQ(pixels(), numbered_with_block(8, 4, 3, 2, 250)) << "the old place shows the image again";
  // The selection travels with the paste: 2 + 6 = 8 and 3 + 1 = 4.
  EXPECT_EQ(document().selection, (RoiShape{RoiShape::Rect{{8, 4, 3, 2}}}));
  EXPECT_TRUE(window_->floating_preview_visible());
  EXPECT_EQ(window_->floating_preview_x(), 8.0F);
  EXPECT_EQ(window_->floating_preview_y(), 4.0F);
  // The preview consists of two images: one of the paste's own size, placed at (8, 4), and one of
  // the whole plane beneath it.
  EXPECT_EQ(window_->floating_preview_mask().size(), QSize(3, 2));
  EXPECT_EQ(window_->floating_preview_image().size(), QSize(24, 12));
  // The base image is the plane without the paste: gray level 2 + 24·3 = 74 where the paste began.
  EXPECT_EQ(window_->floating_preview_image().pixelColor(2, 3), QColor(74, 74, 74));
  EXPECT_EQ(window_->history_entries(), QStringList{"Paste"}) << "a drag makes no undo step";

  // A second drag from the new place; a press outside the paste starts no drag.
  drag(9.0F, 5.0F, 4.4F, 6.6F);  // (−4.6, 1.6) → (−5, 2)
  // Counted from the place reached by the first drag: 8 − 5 = 3 and 4 + 2 = 6.
  EXPECT_EQ(pixels(), numbered_with_block(3, 6, 3, 2, 250));
  drag(15.0F, 1.0F, 18.0F, 1.0F);
  EXPECT_EQ(pixels(), numbered_with_block(3, 6, 3, 2, 250));
  // The press outside leaves the pasted pixels where they are and acts as an ordinary selection
  // gesture, which is why a second step appears.
  EXPECT_EQ(window_->history_entries(), (QStringList{"Paste", "Selection"}));

  // Undo brings the pasted region back as the selection, then the image before the paste.
  window_->undo();
  EXPECT_EQ(document().selection, (RoiShape{RoiShape::Rect{{3, 6, 3, 2}}}));
  // The region returns as a plain selection and no longer as a floating paste, so there is no
  // preview.
  EXPECT_FALSE(window_->floating_preview_visible());
  window_->undo();
  EXPECT_EQ(pixels(), numbered_with_block(0, 0, 0, 0, 0));
  EXPECT_FALSE(window_->floating_preview_visible());
}

TEST_F(RoiTools, APasteDraggedPartlyOffTheImageIsClippedAndComesBack) {
  paste(filled_plane(3, 2, 250), std::nullopt, 2, 3);
  drag(3.0F, 4.0F, -1.0F, 4.0F);  // x = 2 − 4 = −2: one column stays on the image
  // The paste now covers columns −2 to 0, of which only column 0 is on the image.
  EXPECT_EQ(pixels(), numbered_with_block(0, 3, 1, 2, 250));
  // The paste keeps its own pixels while it is off the image.
  drag(0.5F, 4.0F, 6.5F, 4.0F);
  // The position is kept as −2 and not clamped to 0, so moving by 6 gives x = 4, and the two
  // hidden columns reappear.
  EXPECT_EQ(pixels(), numbered_with_block(4, 3, 3, 2, 250));
}

TEST_F(RoiTools, ThePreviewIsReusedUntilTheDisplayChangesAndIsClearOutsideTheMask) {
  // A plus-shaped mask over a 3 × 3 paste.
  ij::core::RoiMask plus{{0, 1, 0, 1, 1, 1, 0, 1, 0}, 0, 0, 3, 3};
  // The mask is given row by row as 010, 111, 010. With the paste at (5, 2), the corner (5, 2) is
  // left out and the centre (6, 3) is covered.
  paste(filled_plane(3, 3, 200), plus, 5, 2);
  EXPECT_EQ(pixels()[2 * image_width + 5], 2 * image_width + 5)
      << "a corner outside the mask keeps the image";
  EXPECT_EQ(pixels()[3 * image_width + 6], 200);
  // A press and release without a move is enough to produce the preview, and it leaves the paste
  // in place.
  window_->viewer_pointer_event(6.5F, 3.5F, false);
  window_->viewer_pointer_released();
  // Holding this copy keeps its pixel buffer alive, so the address comparisons below are
  // meaningful: a newly rendered image cannot be given the same memory.
  const QImage first = window_->floating_preview_mask();
  ASSERT_EQ(first.size(), QSize(3, 3));
  // Each entry is a column, a row and the expected alpha: two corners are clear, while the centre
  // and two arms are opaque.
  for (const auto& [i, j, alpha] : {std::tuple{0, 0, 0}, {2, 2, 0}, {1, 0, 255}, {1, 1, 255}, {0, 1, 255}})
    EXPECT_EQ(first.pixelColor(i, j).alpha(), alpha) << i << "," << j;
  EXPECT_EQ(first.pixelColor(1, 1), QColor(200, 200, 200));

  window_->viewer_pointer_event(6.5F, 3.5F, false);
  window_->viewer_pointer_released();
  EXPECT_EQ(window_->floating_preview_mask().constBits(), first.constBits()) << "the same display: reused";

  // The range is changed directly in the document with no notice to the preview, so the next press
  // has to detect the difference by itself.
  context_->state->lock()->active_entry()->document.displays[0].max = 100.0;
  window_->viewer_pointer_event(6.5F, 3.5F, false);
  window_->viewer_pointer_released();
  const QImage rerendered = window_->floating_preview_mask();
  EXPECT_NE(rerendered.constBits(), first.constBits());
  EXPECT_EQ(rerendered.pixelColor(1, 1), QColor(255, 255, 255)) << "200 is above the new maximum";
  // 53 is the pixel's own value, 5 + 24·2, and was its gray level under the old range.
  EXPECT_NE(window_->floating_preview_image().pixelColor(5, 2), QColor(53, 53, 53))
      << "the plane below is drawn through the new range too";
}

TEST_F(RoiTools, APolygonDrawnAndClosedAtItsFirstPointBecomesTheSelection) {
  window_->set_current_tool(int(ui::Tool::Polygon));
  window_->set_canvas_zoom(2.0F);  // hit tolerance 2 image pixels
  for (const auto& [x, y] : {std::pair{2.0F, 2.0F}, {2.0F, 2.0F}, {12.0F, 2.0F}})
    window_->viewer_pointer_event(x, y, false);
  EXPECT_EQ(window_->floating_region_path(), "M 2 2 L 12 2 ") << "the repeated press adds no vertex";
  // Near the first point with only two points: a third vertex, not the end.
  window_->viewer_pointer_event(3.0F, 3.0F, false);
  window_->viewer_pointer_event(12.0F, 8.0F, false);
  // The press at (3, 3) is about 1.41 pixels from the start, within the tolerance of 2, but an
  // outline of two points cannot close yet.
  EXPECT_EQ(window_->floating_region_path(), "M 2 2 L 12 2 L 3 3 L 12 8 ");
  // Just outside the tolerance, then within it: closes.
  window_->viewer_pointer_event(4.5F, 2.0F, false);
  // (4.5, 2) is 2.5 pixels from the start and adds a vertex. (3.5, 2.5) is about 1.58 away, so it
  // closes the outline and is not itself added as a vertex.
  window_->viewer_pointer_event(3.5F, 2.5F, false);
  const RoiShape drawn{RoiShape::Polygon{{{2, 2}, {12, 2}, {3, 3}, {12, 8}, {4.5, 2}}, false}};
  EXPECT_EQ(document().selection, drawn);
  EXPECT_EQ(window_->floating_region_path(), "");
  // The whole outline makes a single undo step, recorded when it closes and not at each press.
  EXPECT_EQ(window_->history_entries(), QStringList{"Selection"});
  EXPECT_FALSE(window_->selection_outline_path().isEmpty());
  window_->undo();
  EXPECT_EQ(document().selection, std::nullopt);
}

TEST_F(RoiTools, FinishingAnOutlineMakesItTheSelectionOnlyWithThreeDistinctPoints) {
  window_->set_current_tool(int(ui::Tool::Polygon));
  for (const auto& [x, y] : {std::pair{1.0F, 1.0F}, {9.0F, 1.0F}, {9.0F, 1.0F}})
    window_->viewer_pointer_event(x, y, false);
  // The repeated press was dropped, so only two points remain and the outline is discarded without
  // an undo step.
  window_->finish_outline_drawing();
  EXPECT_EQ(document().selection, std::nullopt) << "two distinct points make no polygon";
  EXPECT_TRUE(window_->history_entries().isEmpty());
  for (const auto& [x, y] : {std::pair{1.0F, 1.0F}, {9.0F, 1.0F}, {9.0F, 7.0F}})
    window_->viewer_pointer_event(x, y, false);
  window_->finish_outline_drawing();
  // Just the three new vertices appear, so nothing of the discarded outline was carried over.
  EXPECT_EQ(document().selection, (RoiShape{RoiShape::Polygon{{{1, 1}, {9, 1}, {9, 7}}, false}}));
  EXPECT_EQ(window_->history_entries(), QStringList{"Selection"});
}

TEST_F(RoiTools, AnOutlineDrawnInAddModeIsCombinedWithTheSelectionBefore) {
  // Set directly in the document, so it makes no undo step of its own.
  context_->state->lock()->active_entry()->document.selection = RoiShape{RoiShape::Rect{{0, 0, 2, 2}}};
  window_->set_current_tool(int(ui::Tool::Polygon));
  // The last corner (4, 4) lies 4 image pixels from the first one (4, 0), so the tolerance has to
  // be smaller than that; zooming in shrinks it.
  window_->set_canvas_zoom(4.0F);  // the last corner is not taken for the first point
  window_->set_selection_mode(1);
  for (const auto& [x, y] : {std::pair{4.0F, 0.0F}, {8.0F, 0.0F}, {8.0F, 4.0F}, {4.0F, 4.0F}})
    window_->viewer_pointer_event(x, y, false);
  window_->finish_outline_drawing();
  const auto selection = document().selection;
  ASSERT_TRUE(selection && std::holds_alternative<RoiShape::Compound>(selection->value));
  // The result is a compound shape, so it is turned into a mask to compare the pixels it covers.
  // The squares occupy columns 0–1 and 4–7 and share no pixel, so their areas simply add up.
  const auto mask = *ij::core::to_mask(*selection, image_width, image_height);
  EXPECT_EQ(mask.count(), 4u + 16u) << "the old 2 × 2 square and the new 4 × 4 one";
  EXPECT_TRUE(mask.covers(1, 1));
  EXPECT_TRUE(mask.covers(7, 3));
}

// Worked cases of the rectangle, oval, line and freehand tools: a press, moves, a release.
TEST_F(RoiTools, ShapeGesturesGiveTheirSelections) {
  struct Case {
    const char* what;
    ui::Tool tool;
    bool shift;
    std::vector<std::pair<float, float>> points;  // press, then moves
    std::optional<RoiShape> expected;
  };
  // Rectangles grow outwards to whole pixels: 10.2 to 20.6 becomes 10 to 21, width 11, and 5.7 to
  // 8.1 becomes 5 to 9, height 4. With Shift the longer side counts, here 4 against 1, but the
  // square must fit: from (2, 2) there are 22 columns and 10 rows left, so the side is 10. The
  // short line is about 0.71 pixels long. In the two-point freehand case the last move travels
  // only 0.2 pixels and adds no point.
  const Case cases[] = {
      {"rectangle on whole pixels",
       ui::Tool::Select,
       false,
       {{10.2F, 5.7F}, {20.6F, 8.1F}},
       RoiShape{RoiShape::Rect{{10, 5, 11, 4}}}},
      {"clamped at the right edge",
       ui::Tool::Select,
       false,
       {{15, 2}, {40, 6}},
       RoiShape{RoiShape::Rect{{15, 2, 9, 4}}}},
      {"Shift: a square", ui::Tool::Select, true, {{2, 2}, {6, 3}}, RoiShape{RoiShape::Rect{{2, 2, 4, 4}}}},
      {"Shift: limited by the room",
       ui::Tool::Oval,
       true,
       {{2, 2}, {30, 3}},
       RoiShape{RoiShape::Oval{{2, 2, 10, 10}}}},
      {"a click clears the selection", ui::Tool::Select, false, {{5, 5}}, std::nullopt},
      {"line", ui::Tool::Line, false, {{1, 1}, {4, 5}}, RoiShape{RoiShape::Line{1, 1, 4, 5}}},
      {"a line under one pixel disappears", ui::Tool::Line, false, {{1, 1}, {1.5F, 1.5F}}, std::nullopt},
      {"freehand with two points disappears",
       ui::Tool::Freehand,
       false,
       {{1, 1}, {5, 1}, {5.2F, 1}},
       std::nullopt},
      {"freehand",
       ui::Tool::Freehand,
       false,
       {{1, 1}, {5, 1}, {5, 4}},
       RoiShape{RoiShape::Polygon{{{1, 1}, {5, 1}, {5, 4}}, true}}},
  };
  for (const Case& c : cases) {
    // Starting with a selection makes an expected nullopt mean that the gesture cleared it. The
    // single pixel at (0, 9) lies away from the presses below, so none of them grabs it.
    context_->state->lock()->active_entry()->document.selection = RoiShape{RoiShape::Rect{{0, 9, 1, 1}}};
    window_->set_current_tool(int(c.tool));
    window_->viewer_pointer_event(c.points[0].first, c.points[0].second, c.shift);
    // Point 0 was the press; the click case has no further points and goes straight to the
    // release.
    for (std::size_t i = 1; i < c.points.size(); ++i)
      window_->viewer_pointer_moved(c.points[i].first, c.points[i].second);
    window_->viewer_pointer_released();
    EXPECT_EQ(document().selection, c.expected) << c.what;
  }
}

TEST_F(RoiTools, DraggingInsideOrAtAHandleMovesOrReshapesTheSelection) {
  const RoiShape box{RoiShape::Rect{{2, 1, 12, 8}}};
  context_->state->lock()->active_entry()->document.selection = box;
  window_->set_current_tool(int(ui::Tool::Select));
  // Inside, far from the handles: moved by whole pixels, and the anchor follows only what really moved,
  // so travel below half a pixel is kept for the next move.
  window_->viewer_pointer_event(8.0F, 5.0F, false);
  struct Step {
    float x;
    std::uint64_t left;
  };
  // From the press at 8.0, travel of 0.4 rounds to 0 and the anchor stays. At 8.8 the 0.8 rounds
  // to 1, so the box moves to 3 and the anchor to 9.0. At 9.2 only 0.2 has gathered, and at 10.6
  // the 1.6 rounds to 2, giving 5.
  for (const Step step : {Step{8.4F, 2}, Step{8.8F, 3}, Step{9.2F, 3}, Step{10.6F, 5}}) {
    window_->viewer_pointer_moved(step.x, 5.0F);
    EXPECT_EQ(document().selection, (RoiShape{RoiShape::Rect{{step.left, 1, 12, 8}}})) << step.x;
  }
  window_->viewer_pointer_released();
  // The bottom-right handle at (17, 9); the top-left corner stays and the box stops at the image's edge.
  window_->viewer_pointer_event(17.0F, 9.0F, false);
  window_->viewer_pointer_moved(19.0F, 9.5F);
  window_->viewer_pointer_released();
  // The right edge goes to 19, so the width is 19 − 5 = 14. The bottom at 9.5 is taken up to 10,
  // so the height is 10 − 1 = 9.
  EXPECT_EQ(document().selection, (RoiShape{RoiShape::Rect{{5, 1, 14, 9}}}));
  // One step per gesture, although the first one consisted of four moves.
  EXPECT_EQ(window_->history_entries(), (QStringList{"Selection", "Selection"}));
  window_->undo();
  window_->undo();
  EXPECT_EQ(document().selection, box);
}

TEST_F(RoiTools, ScreenshotsOfAFloatingPasteAndADrawnOutline) {
  QQuickWindow* quick = window_->window();
  ASSERT_NE(quick, nullptr);
  quick->resize(900, 600);
  // The plane is shown first, as it is before anyone pastes.
  sync_active_document_to_window(*window_, *context_);
  // The plane reaches the window some time after the sync call, so the test waits for its width
  // before zooming and pasting.
  ASSERT_TRUE(wait_until([&] { return window_->image_width() == int(image_width); }));
  window_->set_canvas_zoom(24.0F);
  paste(filled_plane(5, 4, 255), std::nullopt, 3, 2);
  drag(4.0F, 3.0F, 10.0F, 5.0F);
  ASSERT_TRUE(window_->floating_preview_visible());
  const QImage floating = quick->grabWindow();
  ASSERT_FALSE(floating.isNull());
  // The pictures are meant to be looked at: the test checks that they can be grabbed and saved,
  // not what they show.
  EXPECT_TRUE(floating.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/floating_paste_dragged.png")));

  window_->undo();
  request_redraw(*context_, false);
  // The redraw is posted, not done at once, so it has to be run here before the next picture is
  // taken.
  run_posted();
  ASSERT_FALSE(window_->floating_preview_visible());
  window_->set_current_tool(int(ui::Tool::Polygon));
  for (const auto& [x, y] : {std::pair{2.0F, 2.0F}, {15.0F, 3.0F}, {12.0F, 8.0F}})
    window_->viewer_pointer_event(x, y, false);
  // Taken while the outline is still open, before finish_outline_drawing() turns its three points
  // into the selection.
  const QImage drawing = quick->grabWindow();
  EXPECT_TRUE(drawing.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/outline_being_drawn.png")));
  window_->finish_outline_drawing();
  const QImage finished = quick->grabWindow();
  EXPECT_TRUE(finished.save(QStringLiteral(QV_TEST_OUTPUT_DIR "/outline_finished_selection.png")));
  // The drawn path is emptied and the selection's own outline takes its place.
  EXPECT_EQ(window_->floating_region_path(), "");
  EXPECT_FALSE(window_->selection_outline_path().isEmpty());
}

}  // namespace
}  // namespace app
