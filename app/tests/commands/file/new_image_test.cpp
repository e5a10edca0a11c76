/*
 * Creates images from the window's five integer parameter fields and checks pixels, display
 * ranges, tabs and refusals. Some tests call create_new_image straight on the fields and look at
 * the document it returns; others press OK through parameter_dialog_done and read the shared
 * state, the hint and the status line. The dialog road works only after the handler rows are
 * connected, and opening the dialog resets the fields, so a test writes its own values after
 * opening and before OK. Locks on the state are held in a closed scope or taken last, after the
 * handler calls.
 */
#include "app/commands/file/new_image.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <algorithm>

#include "app/commands/image/params.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ui/menu/command_table.hpp"

namespace app {
namespace {

using ij::core::PixelType;

class NewImage : public testing::CommandWindow {
 protected:
  // The tests fix the codes: type 0 is 8-bit, 1 is 16-bit, 2 is 32-bit float and 3 is RGB; content
  // 0 is black, 1 white, 2 a ramp and 3 the clipboard image. Nothing is checked here, so a test
  // can also write values out of range.
  void fields(int type, int content, int width, int height, int slices) {
    window_->set_param_int_1(type);
    window_->set_param_int_2(content);
    window_->set_param_int_3(width);
    window_->set_param_int_4(height);
    window_->set_param_int_5(slices);
  }
  // The lock lasts for this one expression; the tests call this before they take a lock of their
  // own.
  std::size_t tab_count() { return context_->state->lock()->documents.size(); }
};

// The contents of each type: white's value, the ramp along x in every row, the display range of the type.
TEST_F(NewImage, ContentsAndDisplayRanges) {
  // At a width of 256 the 16-bit step is 65536 / 256 = 256, so the last column holds 255 × 256 =
  // 65280.
  fields(1, 2, 256, 3, 1);
  auto ramp16 = create_new_image(*window_);
  ASSERT_TRUE(ramp16);
  const auto ramp = ij::core::testing::samples<std::uint16_t>(**ramp16->stack->plane_at(0));
  for (std::uint64_t y = 0; y < 3; ++y)
    for (std::uint64_t x = 0; x < 256; ++x) ASSERT_EQ(ramp[y * 256 + x], x * 256) << x << "," << y;
  // The range is that of the type, not the largest sample, which is 65280 here.
  EXPECT_EQ(ramp16->displays[0].max, 65535);

  // The float ramp is x / width, so it stops at 0.75 and never reaches 1. Quarters are exact in
  // binary, which allows a comparison without a tolerance.
  fields(2, 2, 4, 2, 1);
  auto ramp_f = create_new_image(*window_);
  ASSERT_TRUE(ramp_f);
  EXPECT_EQ(ij::core::testing::samples<float>(**ramp_f->stack->plane_at(0)),
            (std::vector<float>{0, 0.25f, 0.5f, 0.75f, 0, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(ramp_f->displays[0].max, 1.0);

  // Samples are cut down, not rounded: 2 × 256 / 3 is 170.67 and gives 170.
  fields(0, 2, 3, 1, 1);
  EXPECT_EQ(ij::core::testing::samples<std::uint8_t>(**create_new_image(*window_)->stack->plane_at(0)),
            (std::vector<std::uint8_t>{0, 85, 170}));
  fields(3, 2, 3, 1, 1);
  EXPECT_EQ(ij::core::testing::samples<ij::core::Rgb8>(**create_new_image(*window_)->stack->plane_at(0)),
            (std::vector<ij::core::Rgb8>{{0, 0, 0}, {85, 85, 85}, {170, 170, 170}}));

  struct White {
    int type;
    double value, max;
  };
  for (const White w : {White{0, 255, 255}, White{1, 65535, 65535}, White{2, 1.0, 1.0}}) {
    fields(w.type, 1, 3, 2, 1);
    auto document = create_new_image(*window_);
    ASSERT_TRUE(document);
    // In a 3 × 2 plane (2, 1) is the last pixel, so a fill that stopped early would show here.
    const auto value = (*document->stack->plane_at(0))->pixel_value(2, 1);
    EXPECT_EQ(std::get<ij::core::PixelValue::Gray>(value.value).value, w.value);
    EXPECT_EQ(document->displays[0].min, 0);
    EXPECT_EQ(document->displays[0].max, w.max);
  }
  // A constant plane has no spread of values, so a range taken from its samples would be empty; it
  // has to come from the type.
  fields(1, 0, 3, 2, 1);
  auto black = create_new_image(*window_);
  ASSERT_TRUE(black);
  EXPECT_EQ(black->displays[0].max, 65535) << "a black 16-bit image shows over the whole range";
  EXPECT_EQ(black->display_title(), "Untitled");
  EXPECT_FALSE(black->path);
}

// All slices share one plane: 100000 slices of 512 × 512 cost one plane.
TEST_F(NewImage, SlicesShareOnePlane) {
  // With a plane for each slice this would need 100000 × 262144 bytes, about 26 GB.
  fields(0, 1, 512, 512, 100000);
  auto document = create_new_image(*window_);
  ASSERT_TRUE(document);
  const auto first = *document->stack->plane_at(0), last = *document->stack->plane_at(99999);
  // Compares the addresses, since equal contents would not prove sharing.
  EXPECT_EQ(first.get(), last.get());
}

// File ▸ New ▸ Image… (Ctrl+N) opens the dialog with its defaults, with no image open; its primary button
// opens the image as a saved new tab, and a second opening starts from the defaults again.
TEST_F(NewImage, CtrlNOpensTheDialogAndCreatesTheImage) {
  connect_handlers(param_command_rows());
  connect_handlers(new_image_rows());
  // The clipboard belongs to the application, not to the fixture; an image left on it could make
  // the dialog offer it.
  QGuiApplication::clipboard()->clear();
  const ui::CommandRow* row = ui::find_command_row("file.new.image");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->keys, "Ctrl+N");
  ASSERT_TRUE(row->run);
  // A row without an enabled function counts as enabled.
  EXPECT_TRUE(!row->enabled || row->enabled(*window_));

  // Run at both openings, so the same defaults must hold with no tab open and with one.
  const auto expect_defaults = [&] {
    EXPECT_TRUE(window_->param_dialog_visible());
    EXPECT_EQ(window_->param_dialog_kind(), quint8(ui::ParamDialogKind::NewImage));
    EXPECT_EQ(window_->param_label_4().toStdString(), "New Image");
    EXPECT_EQ(window_->param_int_1(), 0);
    EXPECT_EQ(window_->param_int_2(), 0);
    EXPECT_EQ(window_->param_int_3(), 512);
    EXPECT_EQ(window_->param_int_4(), 512);
    EXPECT_EQ(window_->param_int_5(), 1);
    EXPECT_FALSE(window_->param_clipboard_available());
    EXPECT_FALSE(window_->param_show_fields()) << "no interpolation choice";
    EXPECT_TRUE(window_->param_title().isEmpty()) << "no check box";
    EXPECT_TRUE(window_->param_hint().isEmpty());
  };
  row->run(*window_);
  expect_defaults();
  window_->parameter_dialog_done(true);
  EXPECT_FALSE(window_->param_dialog_visible());
  ASSERT_EQ(tab_count(), 1u);
  {
    // The scope releases the lock before the window is asked for its tabs and the command runs
    // again.
    auto state = context_->state->lock();
    const ImageEntry& entry = state->documents[0];
    EXPECT_EQ(entry.document.stack->dims(), (ij::core::StackDims{512, 512, 1, 1, 1}));
    EXPECT_EQ(entry.document.stack->pixel_type(), PixelType::U8);
    const auto black = ij::core::testing::samples<std::uint8_t>(**entry.document.stack->plane_at(0));
    EXPECT_TRUE(std::ranges::all_of(black, [](std::uint8_t v) { return v == 0; }));
    EXPECT_FALSE(document_has_unsaved_changes(entry)) << "closing it asks nothing";
  }
  EXPECT_EQ(window_->tab_titles(), QStringList{"Untitled"});

  // Now with an image open: a 16-bit ramp of three slices, 300 × 7.
  row->run(*window_);
  expect_defaults();
  // Written after the opening, which would otherwise replace these values with the defaults.
  fields(1, 2, 300, 7, 3);
  window_->parameter_dialog_done(true);
  ASSERT_EQ(tab_count(), 2u);
  auto state = context_->state->lock();
  EXPECT_EQ(state->active_index, 1u);
  const ij::core::ImageDocument& made = state->documents[1].document;
  // Slices are the fourth dimension, after width, height and a single channel.
  EXPECT_EQ(made.stack->dims(), (ij::core::StackDims{300, 7, 1, 3, 1}));
  EXPECT_EQ(made.stack->pixel_type(), PixelType::U16);
  EXPECT_EQ(made.displays[0].max, 65535);
  for (std::uint64_t z = 0; z < 3; ++z) {
    const auto ramp = ij::core::testing::samples<std::uint16_t>(**made.stack->plane_at(z));
    // 300 does not divide 65536, so the division is cut to whole numbers: x = 1 gives 218 and x =
    // 299 gives 65317.
    for (std::uint64_t y = 0; y < 7; ++y)
      for (std::uint64_t x = 0; x < 300; ++x)
        ASSERT_EQ(ramp[y * 300 + x], x * 65536 / 300) << x << "," << y << "," << z;
  }
}

// The checks in their order, each before anything is allocated (the 256 MiB plane is the bound): a refusal
// keeps the dialog open with its text and the fields as they were and creates nothing; the next OK works.
TEST_F(NewImage, RefusalsInTheirOrder) {
  connect_handlers(param_command_rows());
  connect_handlers(new_image_rows());
  QGuiApplication::clipboard()->clear();
  window_->open_parameter_dialog(quint8(ui::ParamDialogKind::NewImage));
  const std::string dimensions = "Choose dimensions from 1 to 65536 and slices from 1 to 100000";
  const std::string plane = "The image plane exceeds the 256 MiB limit";
  struct Case {
    int type, content, width, height, slices;
    std::string refusal;  // empty: accepted
  };
  // Rows with several faults fix the order: the first has a bad type and also bad sizes, and the
  // type is reported; 0 × -5 reports the negative size before the range. The plane rows sit just
  // over 268435456 bytes: 65536 × 4097 × 1, 16385 × 4096 × 4 for float and 65536 × 1366 × 3 for
  // RGB. 65536 × 4096 meets the limit exactly and passes.
  const Case cases[] = {
      {4, 0, -1, 0, 0, "Choose a pixel type"},
      {-1, 0, 10, 10, 1, "Choose a pixel type"},
      {0, 4, 10, 10, 1, "Choose initial image content"},
      {0, -1, 10, 10, 1, "Choose initial image content"},
      {0, 3, 10, 10, 1, "Reopen New Image to capture a clipboard image"},
      {0, 0, 10, 10, -1, "Sizes must be positive"},
      {0, 0, 0, -5, 1, "Sizes must be positive"},
      {0, 0, 10, 10, 0, dimensions},
      {0, 0, 10, 0, 1, dimensions},
      {0, 0, 65537, 1, 1, dimensions},
      {0, 0, 1, 1, 100001, dimensions},
      {0, 0, 65536, 4097, 1, plane},
      {2, 0, 16385, 4096, 1, plane},
      {3, 0, 65536, 1366, 1, plane},
      {2, 0, 65536, 65536, 100000, plane},
      {0, 0, 65536, 4096, 1, ""},
      {0, 0, 1, 1, 100000, ""},
  };
  for (const Case& c : cases) {
    fields(c.type, c.content, c.width, c.height, c.slices);
    // Accepted sizes go straight to create_new_image, so no tab is added and the dialog stays open
    // for the OK after the loop.
    if (c.refusal.empty()) {
      auto document = create_new_image(*window_);
      ASSERT_TRUE(document) << document.error();
      EXPECT_EQ(document->stack->dims(), (ij::core::StackDims{std::uint64_t(c.width), std::uint64_t(c.height),
                                                              1, std::uint64_t(c.slices), 1}));
      continue;
    }
    // The dialog is still open from the refusal before, so each case is another OK on the same
    // dialog.
    window_->parameter_dialog_done(true);
    EXPECT_TRUE(window_->param_dialog_visible()) << c.refusal;
    EXPECT_EQ(window_->param_hint().toStdString(), c.refusal) << c.width << "×" << c.height;
    EXPECT_EQ(window_->status_message().toStdString(), c.refusal);
    EXPECT_EQ(window_->param_int_3(), c.width) << "the fields stay as they were";
    EXPECT_EQ(window_->param_int_5(), c.slices);
  }
  EXPECT_EQ(tab_count(), 0u);
  fields(3, 1, 5, 4, 2);
  window_->parameter_dialog_done(true);
  EXPECT_FALSE(window_->param_dialog_visible());
  ASSERT_EQ(tab_count(), 1u);
  auto state = context_->state->lock();
  const ij::core::ImageDocument& made = state->documents[0].document;
  EXPECT_EQ(made.stack->dims(), (ij::core::StackDims{5, 4, 1, 2, 1}));
  // The last pixel of the second slice, so both the fill and the slice count are covered.
  EXPECT_EQ(std::get<ij::core::PixelValue::Rgb>((*made.stack->plane_at(1))->pixel_value(4, 3).value),
            (ij::core::PixelValue::Rgb{255, 255, 255}));
}

// Picking Clipboard refills the fields from the captured image only; other picks change nothing.
TEST_F(NewImage, TheContentChoice) {
  connect_handlers(new_image_rows());
  // Values that differ from both the defaults and the captured image, so that a refill is visible.
  fields(0, 0, 40, 30, 2);
  window_->new_image_content_changed(3);
  EXPECT_EQ(window_->param_int_3(), 40) << "no captured image: nothing changes";
  {
    auto state = context_->state->lock();
    // Puts a 7 × 9 float image where the handler looks for the captured one, without using the
    // real clipboard.
    state->new_image_clipboard = *ij::core::ImageDocument::from_stack(
        ij::core::Hyperstack::from_plane(
            std::move(*ij::core::PlaneBuffer::zeros(PixelType::F32, 7, 9)).share()),
        std::nullopt);
  }
  // A captured image is present now, yet picking white must still leave the sizes alone.
  window_->new_image_content_changed(1);
  EXPECT_EQ(window_->param_int_3(), 40);
  window_->new_image_content_changed(3);
  EXPECT_EQ(window_->param_int_3(), 7);
  EXPECT_EQ(window_->param_int_4(), 9);
  // The slices drop from 2 to 1 to match the captured plane, the type becomes 2 for its float
  // samples, and the handler itself records the choice 3.
  EXPECT_EQ(window_->param_int_5(), 1);
  EXPECT_EQ(window_->param_int_1(), 2);
  EXPECT_EQ(window_->param_int_2(), 3);
}

}  // namespace
}  // namespace app
