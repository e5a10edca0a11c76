/*
 * Runs Fill, Draw, Clear, Clear Outside and Create Mask through the window and compares whole
 * planes with the expected samples. The fixture connects the handlers and sets white as foreground
 * and black as background; the tests put a document in the first tab, set its selection and run a
 * command. A small single plane is painted before the command returns, a stack first asks which
 * planes to paint, and large or many planes are painted by the processing thread, so those tests
 * wait for the undo step to appear. Undo is checked by a checksum over all planes.
 */
#include "app/commands/edit/fill.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/edit/history.hpp"
#include "app/commands/edit/selection.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/selection.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/roi_shapes.hpp"
#include "ij-io/zarr/codecs/crc32c.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::core::RoiShape;

// A W × H 8-bit image of C × Z planes; sample i of plane k is (k·50 + i) mod 200 + 20, never 0 nor 255.
ij::core::ImageDocument gray_image(std::uint64_t width, std::uint64_t height, std::uint64_t channels = 1,
                                   std::uint64_t slices = 1) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t k = 0; k < channels * slices; ++k) {
    std::vector<std::uint8_t> v(width * height);
    // Sample 0 is 20 in plane 0, 70 in plane 1 and 120 in plane 2, so planes mixed up by a command
    // are noticed. The values stay within 20 to 219, clear of both paint colours.
    for (std::uint64_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t((k * 50 + i) % 200 + 20);
    slots.push_back(
        ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(width, height, v)));
  }
  auto stack =
      *ij::core::Hyperstack::create(std::move(slots), {width, height, channels, slices, 1}, PixelType::U8);
  auto document = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  document.name = "cells";
  // Pixel width and height differ on purpose, so a mask that swapped them would fail its
  // calibration check.
  document.calibration = ij::core::Calibration{"µm", 0.5, 0.25, 1.0};
  return document;
}

// The CRC-32C of every plane's bytes in index order: what an undo must bring back exactly.
std::uint32_t stack_crc(const ij::core::ImageDocument& d) {
  // Joins the bytes of all planes in one buffer, so a change in a plane that is not shown alters
  // the result too.
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t i = 0; i < d.stack->plane_count(); ++i)
    for (const std::byte b : (*d.stack->plane_at(i))->bytes()) bytes.push_back(std::uint8_t(b));
  return ij::io::zarr::crc32c(bytes);
}

// Takes the plane by its index in the stack and not by what the tab currently shows. T must be the
// stack's pixel type.
template <class T>
std::vector<T> samples_of(const ij::core::ImageDocument& d, std::uint64_t index) {
  return ij::core::testing::samples<T>(**d.stack->plane_at(index));
}

using ij::core::testing::rect;

// The helpers work on the tab at a given index, and the selection goes to the first tab even after
// Create Mask has added another.
class FillCommands : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    WiringHandles h;
    h.window = window_;
    h.context = *context_;
    for (const auto& connectors :
         {fill_command_rows(), selection_command_rows(), tab_command_rows(), history_command_rows()})
      for (const HandlerRow& c : connectors) c.connect(*window_, h);
    // Taken after the handlers are connected and held to the end of the set-up. On 8-bit Grays
    // these colours paint 255 and 0, the two values that the test images never hold.
    auto state = context_->state->lock();
    state->foreground_color = {255, 255, 255};
    state->background_color = {0, 0, 0};
  }
  // Returns a copy, so a snapshot taken before a command still shows the old planes afterwards. An
  // index past the last tab throws and fails the test.
  ImageEntry entry(std::size_t i) { return context_->state->lock()->documents.at(i); }
  std::size_t tabs() { return context_->state->lock()->documents.size(); }
  void select(std::optional<RoiShape> shape) {
    context_->state->lock()->documents.at(0).document.selection = shape;
  }
};

// Each command on a 6 × 4 plane with the rectangle (1, 1, 3, 2): exactly the pixels of its mode change, to
// the background (Clear, Clear Outside) or foreground (Fill, Draw) colour; one undo step "Image edit"
// brings back every byte.
TEST_F(FillCommands, EachCommandPaintsExactlyItsPixelsAndUndoRestoresThem) {
  const auto inside = [](std::uint64_t x, std::uint64_t y) { return x >= 1 && x < 4 && y >= 1 && y < 3; };
  // Draw follows the rectangle's corner coordinates (1, 1) and (4, 3), so its right column and
  // bottom row lie one pixel beyond the area that Fill paints. That makes 10 pixels, against the 6
  // inside.
  const auto outline = [](std::uint64_t x, std::uint64_t y) {
    const bool columns = (x == 1 || x == 4) && y >= 1 && y <= 3;
    const bool rows = (y == 1 || y == 3) && x >= 1 && x <= 4;
    return columns || rows;
  };
  struct Case {
    FillOperation operation;
    std::function<bool(std::uint64_t, std::uint64_t)> painted;
    std::uint8_t value;
  };
  const Case cases[] = {
      {FillOperation::Clear, inside, 0},
      {FillOperation::ClearOutside, [&](auto x, auto y) { return !inside(x, y); }, 0},
      {FillOperation::Fill, inside, 255},
      {FillOperation::Draw, outline, 255},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(int(k.operation));
    // Starts each case with no tabs, so that the image added next is the first one, which the
    // helpers read, and has no earlier undo steps.
    context_->state->lock()->documents.clear();
    add_tab(gray_image(6, 4));
    select(rect(1, 1, 3, 2));
    const std::vector<std::uint8_t> before = samples_of<std::uint8_t>(entry(0).document, 0);
    const std::uint32_t crc = stack_crc(entry(0).document);
    window_->run_fill_command(quint8(k.operation));
    const ImageEntry painted = entry(0);
    const std::vector<std::uint8_t> after = samples_of<std::uint8_t>(painted.document, 0);
    for (std::uint64_t y = 0; y < 4; ++y)
      for (std::uint64_t x = 0; x < 6; ++x)
        EXPECT_EQ(after[y * 6 + x], k.painted(x, y) ? k.value : before[y * 6 + x]) << x << ", " << y;
    // Has to stop the test when the list is empty, since the next check reads its last element.
    ASSERT_EQ(painted.undo_steps.size(), 1u);
    EXPECT_EQ(painted.undo_steps.back().label, "Image edit");
    EXPECT_TRUE(painted.document.unsaved);
    window_->undo();
    EXPECT_EQ(stack_crc(entry(0).document), crc);
  }
}

// Clear and Fill without a selection paint the whole plane; Clear Outside and Draw refuse.
TEST_F(FillCommands, WithoutASelection) {
  add_tab(gray_image(5, 3));
  const std::uint32_t crc = stack_crc(entry(0).document);
  // Both operations are refused with their own text and must leave neither a changed byte nor an
  // undo step.
  for (const auto& [operation, text] :
       {std::pair{FillOperation::ClearOutside, "Clear Outside needs a selection"},
        std::pair{FillOperation::Draw, "Draw needs a selection"}}) {
    window_->run_fill_command(quint8(operation));
    EXPECT_EQ(window_->status_message().toStdString(), text);
    EXPECT_EQ(stack_crc(entry(0).document), crc);
    EXPECT_TRUE(entry(0).undo_steps.empty());
  }
  window_->run_fill_command(quint8(FillOperation::Fill));
  EXPECT_EQ(samples_of<std::uint8_t>(entry(0).document, 0), std::vector<std::uint8_t>(15, 255));
  // A middle gray tells Clear's background apart from the white that Fill has just painted.
  context_->state->lock()->background_color = {0x80, 0x80, 0x80};
  window_->run_fill_command(quint8(FillOperation::Clear));
  // Gray 80 80 80 is index 128 of the Grays table.
  EXPECT_EQ(samples_of<std::uint8_t>(entry(0).document, 0), std::vector<std::uint8_t>(15, 128));
}

// The colour is painted through the channel's display: white on a 16-bit Grays channel shown over
// 100 … 1100 paints 1100.
TEST_F(FillCommands, SixteenBitFillPaintsTheDisplayedValueOfTheColour) {
  auto document = *ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(
          ij::core::testing::shared_plane_of<std::uint16_t>(3, 2, {5, 500, 5000, 50000, 7, 9})),
      std::nullopt);
  // White is the top of the display range, so it paints 1100 and not the type's 65535. The samples
  // outside the selection keep their values, even 50000, which lies above the range.
  document.displays[0].min = 100;
  document.displays[0].max = 1100;
  add_tab(std::move(document));
  select(rect(1, 0, 2, 1));
  window_->run_fill_command(quint8(FillOperation::Fill));
  EXPECT_EQ(samples_of<std::uint16_t>(entry(0).document, 0),
            (std::vector<std::uint16_t>{5, 1100, 1100, 50000, 7, 9}));
}

// Several planes ask "Process all 3 images?"; "This Slice Only" paints the current plane at once, "All 3
// Images" every plane on the processing thread, as one undo step named for the command.
TEST_F(FillCommands, StackAsksAndPaintsTheAnsweredPlanes) {
  add_tab(gray_image(4, 4, 1, 3));
  // Makes the middle plane the current one, so that painting the first plane by mistake cannot
  // pass.
  context_->state->lock()->documents.at(0).document.z = 1;
  select(rect(0, 0, 2, 2));
  const ij::core::ImageDocument source = entry(0).document;
  const std::uint32_t crc = stack_crc(source);
  window_->run_fill_command(quint8(FillOperation::Fill));
  EXPECT_EQ(window_->question_text(), QStringLiteral("Process all 3 images?"));
  EXPECT_EQ(window_->question_first_button(), QStringLiteral("This Slice Only"));
  EXPECT_EQ(window_->question_second_button(), QStringLiteral("All 3 Images"));
  EXPECT_EQ(stack_crc(entry(0).document), crc) << "nothing before the answer";

  // Answer 0 is the first button, This Slice Only. The check after it needs no wait, because one
  // small plane is painted inside the call.
  window_->question_answered(0);
  ImageEntry now = entry(0);
  EXPECT_EQ(samples_of<std::uint8_t>(now.document, 0), samples_of<std::uint8_t>(source, 0));
  EXPECT_EQ(samples_of<std::uint8_t>(now.document, 2), samples_of<std::uint8_t>(source, 2));
  // In a plane 4 wide, sample 5 is pixel (1, 1), inside the selection, and sample 2 is pixel (2,
  // 0), just right of it.
  EXPECT_EQ(samples_of<std::uint8_t>(now.document, 1)[5], 255);
  EXPECT_EQ(samples_of<std::uint8_t>(now.document, 1)[2], samples_of<std::uint8_t>(source, 1)[2]);
  // Returns to the untouched stack before the second answer is tried. The wait below takes a
  // filled undo list as the sign that the work is done, so the list must be empty again by then.
  window_->undo();
  ASSERT_EQ(stack_crc(entry(0).document), crc);

  window_->run_fill_command(quint8(FillOperation::Fill));
  window_->question_answered(1);
  EXPECT_EQ(window_->status_message(), QStringLiteral("Fill…"));
  ASSERT_TRUE(wait_until([&] { return !entry(0).undo_steps.empty(); }));
  now = entry(0);
  for (std::uint64_t k = 0; k < 3; ++k) {
    std::vector<std::uint8_t> expected = samples_of<std::uint8_t>(source, k);
    // The 2 × 2 selection in a plane 4 wide: samples 0 and 1 of the first row, 4 and 5 of the
    // second.
    for (const std::size_t i : {0u, 1u, 4u, 5u}) expected[i] = 255;
    EXPECT_EQ(samples_of<std::uint8_t>(now.document, k), expected) << k;
  }
  EXPECT_EQ(now.undo_steps.back().label, "Fill");
  window_->undo();
  EXPECT_EQ(stack_crc(entry(0).document), crc);
}

// A plane past 1 MiB goes to the processing thread even alone: 2048 × 2048 16-bit, Clear Outside of a
// rectangle.
TEST_F(FillCommands, LargePlaneIsPaintedByTheProcessingThread) {
  // 2048 × 2048 samples of 2 bytes are 8 MiB, well past the limit for painting at once.
  auto plane = ij::core::PlaneBuffer::zeros(PixelType::U16, 2048, 2048);
  ASSERT_TRUE(plane);
  auto document = *ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(std::move(*plane).share()), std::nullopt);
  document.name = "large";
  document.displays[0].min = 0;
  document.displays[0].max = 4000;
  add_tab(std::move(document));
  select(rect(10, 20, 100, 50));
  context_->state->lock()->background_color = {255, 255, 255};
  window_->run_fill_command(quint8(FillOperation::ClearOutside));
  EXPECT_EQ(window_->status_message(), QStringLiteral("Clear Outside…"));
  // The command has returned with only its progress text shown; the undo step comes later, through
  // the event loop.
  EXPECT_TRUE(entry(0).undo_steps.empty());
  ASSERT_TRUE(wait_until([&] { return !entry(0).undo_steps.empty(); }));
  const auto samples = samples_of<std::uint16_t>(entry(0).document, 0);
  EXPECT_EQ(samples[0], 4000);
  // The rectangle covers x from 10 to 109 and y from 20 to 69. Its first and last pixels keep 0,
  // and the pixel one row below the last is painted with 4000, the top of the display range.
  EXPECT_EQ(samples[20 * 2048 + 10], 0);
  EXPECT_EQ(samples[69 * 2048 + 109], 0);
  EXPECT_EQ(samples[70 * 2048 + 109], 4000);
  EXPECT_EQ(entry(0).undo_steps.back().label, "Clear Outside");
}

// Create Mask with an oval on 100 × 80: a new 8-bit tab "Mask" of that size, 255 exactly where the oval
// covers a pixel, with the source's calibration; the source is unchanged and has no undo step.
TEST_F(FillCommands, CreateMaskOfAnOval) {
  add_tab(gray_image(100, 80));
  const RoiShape oval{RoiShape::Oval{{20, 10, 50, 40}}};
  select(oval);
  const std::uint32_t crc = stack_crc(entry(0).document);
  window_->create_mask();
  ASSERT_EQ(tabs(), 2u);
  const ij::core::ImageDocument mask = entry(1).document;
  EXPECT_EQ(mask.display_title(), "Mask");
  EXPECT_EQ(mask.stack->dims(), (ij::core::StackDims{100, 80, 1, 1, 1}));
  EXPECT_EQ(mask.stack->pixel_type(), PixelType::U8);
  EXPECT_EQ(mask.displays[0].min, 0);
  EXPECT_EQ(mask.displays[0].max, 255);
  ASSERT_TRUE(mask.calibration);
  EXPECT_EQ(mask.calibration->pixel_height, 0.25);
  // The expected pixels come from the library's own rasteriser for the same oval. The count
  // gathered in the loop is then compared with the area of the ellipse, so that an empty or full
  // mask cannot pass.
  const auto covered = ij::core::to_mask(oval, 100, 80);
  ASSERT_TRUE(covered);
  const auto samples = samples_of<std::uint8_t>(mask, 0);
  std::size_t inside = 0;
  for (std::uint64_t y = 0; y < 80; ++y)
    for (std::uint64_t x = 0; x < 100; ++x) {
      const bool in = covered->covers(x, y);
      inside += in;
      ASSERT_EQ(samples[y * 100 + x], in ? 255 : 0) << x << ", " << y;
    }
  // Close to π·25·20 pixels.
  EXPECT_NEAR(double(inside), 1570.8, 40.0);
  EXPECT_EQ(stack_crc(entry(0).document), crc);
  EXPECT_TRUE(entry(0).undo_steps.empty());
}

TEST_F(FillCommands, CreateMaskNeedsAnAreaSelection) {
  add_tab(gray_image(10, 10));
  // No selection at all and a line, which encloses no area, must both be refused.
  for (const std::optional<RoiShape>& shape :
       {std::optional<RoiShape>{}, std::optional<RoiShape>{RoiShape{RoiShape::Line{1, 1, 8, 8}}}}) {
    select(shape);
    // Clears the text first, so that the second case cannot pass on the message left by the first.
    window_->set_status_message({});
    window_->create_mask();
    EXPECT_EQ(window_->status_message(), QStringLiteral("Create Mask: needs an area selection"));
    EXPECT_EQ(tabs(), 1u);
  }
}

}  // namespace
}  // namespace app
