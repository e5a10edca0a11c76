#include "app/commands/image/stacks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>

#include "app/commands/image/params.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/process_window.hpp"
#include "app/tests/counting_plane.hpp"
#include "app/tests/plane_crc.hpp"
#include "ui/codes.hpp"
#include "ui/menu/command_table.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::core::StackDims;
using ui::StackOperation;

// W × H 8-bit planes of C × Z × T; sample i of plane (c, z, t) is 50c + 10z + 5t + i; named `name`.
ij::core::ImageDocument u8_document(std::uint64_t w, std::uint64_t h, std::uint64_t c, std::uint64_t z,
                                    std::uint64_t t, const std::string& name) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t tt = 0; tt < t; ++tt)
    for (std::uint64_t zz = 0; zz < z; ++zz)
      for (std::uint64_t cc = 0; cc < c; ++cc) {
        std::vector<std::uint8_t> v(w * h);
        for (std::uint64_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(50 * cc + 10 * zz + 5 * tt + i);
        slots.push_back(
            ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(w, h, v)));
      }
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {w, h, c, z, t}, PixelType::U8);
  auto document = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  for (std::uint64_t k = 0; k < c; ++k) {
    document.displays[k].lut = ij::core::Lut::for_channel(k);
    document.displays[k].min = double(k);
    document.displays[k].max = double(200 + k);
  }
  document.name = name;
  return document;
}

std::vector<std::uint8_t> u8_plane(const ij::core::ImageDocument& d, std::uint64_t c, std::uint64_t z,
                                   std::uint64_t t) {
  return ij::core::testing::samples<std::uint8_t>(**d.stack->plane_at_czt(c, z, t));
}

class StackCommands : public testing::ProcessWindow {
 protected:
  void SetUp() override {
    ProcessWindow::SetUp();
    wire();
    connect_handlers(stack_command_rows());
    connect_handlers(tab_command_rows());
  }
  void run(StackOperation code) { window_->run_stack_command(quint8(code)); }
  std::size_t tab_count() { return context_->state->lock()->documents.size(); }
  ij::core::ImageDocument tab(std::size_t i) { return context_->state->lock()->documents.at(i).document; }
  std::string status() const { return window_->status_message().toStdString(); }
};

// The refusals, each leaving the open images as they were.
TEST_F(StackCommands, RefusalsChangeNothing) {
  run(StackOperation::Reverse);
  EXPECT_EQ(status(), "no image");
  add_tab(u8_document(3, 2, 1, 1, 1, "one"));
  struct Case {
    StackOperation code;
    const char* message;
  };
  const Case cases[] = {
      {StackOperation::Concatenate, "Concatenate needs at least two open images"},
      {StackOperation::ResliceXz, "Reslice needs a Z-stack"},
      {StackOperation::ResliceYz, "Reslice needs a Z-stack"},
      {StackOperation::StackToImages, "Stack to Images needs a stack"},
      {StackOperation::ImagesToStack, "Images to Stack needs at least two single-plane 3×2 8-bit images"},
      {StackOperation::RgbStack, "RGB Stack needs an RGB image"},
  };
  for (const Case& c : cases) {
    window_->set_status_message(QString());
    run(c.code);
    EXPECT_EQ(status(), c.message);
    EXPECT_EQ(tab_count(), 1u);
    EXPECT_TRUE(window_->history_entries().isEmpty());
  }
  // Another size: Concatenate reports the operation's text; Images to Stack still counts only one match.
  add_tab(u8_document(4, 2, 1, 1, 1, "other"));
  run(StackOperation::Concatenate);
  EXPECT_EQ(status(), "stacks must share size, type, channels and frames to concatenate");
  run(StackOperation::ImagesToStack);
  EXPECT_EQ(status(), "Images to Stack needs at least two single-plane 4×2 8-bit images");
  EXPECT_EQ(tab_count(), 2u);

  window_->set_resliced_view_active(true);
  window_->set_status_message(QString());
  run(StackOperation::Reverse);
  EXPECT_EQ(status(), "Return to XY to edit, measure, or copy image pixels.");
}

// Concatenate joins every open image's slices in tab order, with the active image's displays.
TEST_F(StackCommands, ConcatenateJoinsEveryOpenImage) {
  add_tab(u8_document(3, 2, 2, 2, 1, "a"));
  auto second = u8_document(3, 2, 2, 3, 1, "b");
  second.calibration = ij::core::Calibration{"mm", 2, 2, 3};
  add_tab(second);
  run(StackOperation::Concatenate);
  ASSERT_EQ(tab_count(), 3u);
  const auto joined = tab(2);
  EXPECT_EQ(joined.display_title(), "Concatenated");
  EXPECT_EQ(joined.stack->dims(), (StackDims{3, 2, 2, 5, 1}));
  EXPECT_EQ(u8_plane(joined, 1, 1, 0), u8_plane(tab(0), 1, 1, 0));
  EXPECT_EQ(u8_plane(joined, 1, 4, 0), u8_plane(second, 1, 2, 0));
  EXPECT_EQ(joined.displays, second.displays);
  EXPECT_EQ(joined.calibration, second.calibration);
}

// Reverse on a 5-slice stack keeps the title and displays, is one undoable edit and reads no plane of a
// stack read on demand.
TEST_F(StackCommands, ReverseIsOneUndoableEdit) {
  auto document = u8_document(3, 2, 2, 5, 1, "cells");
  add_tab(document);
  const std::uint32_t before = testing::plane_crc(document);
  run(StackOperation::Reverse);
  ASSERT_EQ(tab_count(), 1u);
  const auto reversed = tab(0);
  EXPECT_EQ(reversed.display_title(), "cells");
  EXPECT_EQ(reversed.displays, document.displays);
  for (std::uint64_t z = 0; z < 5; ++z)
    EXPECT_EQ(u8_plane(reversed, 1, z, 0), u8_plane(document, 1, 4 - z, 0));
  EXPECT_EQ(window_->history_entries(), QStringList{"Image edit"});
  window_->undo();
  EXPECT_EQ(testing::plane_crc(tab(0)), before);

  auto loads = std::make_shared<std::atomic<int>>(0);
  std::vector<ij::core::PlaneSlot> slots;
  for (int i = 0; i < 4; ++i)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<testing::CountingPlane>(loads)));
  auto lazy = *ij::core::Hyperstack::create(std::move(slots), {2, 2, 1, 4, 1}, PixelType::U8);
  add_tab(*ij::core::ImageDocument::create(lazy, std::nullopt, {ij::core::ChannelDisplay{}}));
  run(StackOperation::Reverse);
  EXPECT_TRUE(tab(1).stack->is_lazy());
  EXPECT_EQ(tab(1).stack->slices(), 4u);
  // The window shows the current plane; nothing else is read.
  EXPECT_LE(loads->load(), 1);
}

// Reslice XZ and YZ of an uncalibrated stack: plane (c, p, t) holds row (column) p of every slice, slice
// 0 at the top; the title names the axis; threshold and selection go, the new image opens at slice 1.
TEST_F(StackCommands, ResliceTurnsTheStackOnItsSide) {
  auto document = u8_document(5, 3, 2, 4, 2, "cells");
  document.selection = ij::core::RoiShape{ij::core::RoiShape::Rect{{0, 0, 2, 2}}};
  document.threshold = ij::core::ThresholdRange{10, 20};
  document.z = 2;
  add_tab(document);
  run(StackOperation::ResliceXz);
  window_->select_tab(0);
  run(StackOperation::ResliceYz);
  ASSERT_EQ(tab_count(), 3u);
  const auto xz = tab(1), yz = tab(2);
  EXPECT_EQ(xz.display_title(), "Reslice XZ of cells");
  EXPECT_EQ(yz.display_title(), "Reslice YZ of cells");
  EXPECT_EQ(xz.stack->dims(), (StackDims{5, 4, 2, 3, 2}));
  EXPECT_EQ(yz.stack->dims(), (StackDims{3, 4, 2, 5, 2}));
  for (const auto* d : {&xz, &yz}) {
    EXPECT_EQ(d->z, 0u);
    EXPECT_FALSE(d->selection);
    EXPECT_FALSE(d->threshold);
    EXPECT_FALSE(d->calibration);
  }
  const std::uint8_t base = 50 * 1 + 5 * 1;  // channel 2, frame 2
  std::vector<std::uint8_t> xz_row2, yz_col4;
  for (std::uint8_t z = 0; z < 4; ++z) {
    for (std::uint8_t x = 0; x < 5; ++x) xz_row2.push_back(std::uint8_t(base + 10 * z + x + 5 * 2));
    for (std::uint8_t y = 0; y < 3; ++y) yz_col4.push_back(std::uint8_t(base + 10 * z + 4 + 5 * y));
  }
  EXPECT_EQ(u8_plane(xz, 1, 2, 1), xz_row2);
  EXPECT_EQ(u8_plane(yz, 1, 4, 1), yz_col4);
}

// With a calibration the depth is stretched by z spacing over the pixel size, and the new calibration
// follows the turned axes: XZ of 0.25 × 0.5 µm pixels 2 µm apart over 4 slices.
TEST_F(StackCommands, ResliceKeepsTheCalibrationOfTheTurnedAxes) {
  auto document = u8_document(5, 3, 1, 4, 1, "cells");
  document.calibration = ij::core::Calibration{"µm", 0.25, 0.5, 2.0};
  add_tab(document);
  run(StackOperation::ResliceXz);
  window_->select_tab(0);
  run(StackOperation::ResliceYz);
  ASSERT_EQ(tab_count(), 3u);
  const auto xz = tab(1), yz = tab(2);
  EXPECT_EQ(xz.stack->dims(), (StackDims{5, 32, 1, 3, 1}));  // 4 × 2 / 0.25
  EXPECT_EQ(xz.calibration, (ij::core::Calibration{"µm", 0.25, 0.25, 0.5}));
  EXPECT_EQ(yz.stack->dims(), (StackDims{3, 16, 1, 5, 1}));  // 4 × 2 / 0.5
  EXPECT_EQ(yz.calibration, (ij::core::Calibration{"µm", 0.5, 0.5, 0.25}));
}

// RGB Color renders what is shown into a new RGB tab; RGB Stack turns it back into three 8-bit channels in
// place, red, green and blue, as one undoable edit.
TEST_F(StackCommands, RgbColorAndRgbStack) {
  auto document = u8_document(3, 2, 1, 2, 1, "cells");
  document.displays[0] = {ij::core::Lut::grays(), 0, 255, true};
  document.calibration = ij::core::Calibration{"mm", 2, 3, 4};
  add_tab(document);
  run(StackOperation::RgbColor);
  ASSERT_EQ(tab_count(), 2u);
  auto rgb = tab(1);
  EXPECT_EQ(rgb.display_title(), "cells (RGB)");
  EXPECT_EQ(rgb.stack->pixel_type(), PixelType::Rgb);
  EXPECT_EQ(rgb.stack->dims(), (StackDims{3, 2, 1, 2, 1}));
  EXPECT_EQ(rgb.calibration, document.calibration);
  const auto flat = ij::core::testing::samples<ij::core::Rgb8>(**rgb.stack->plane_at_czt(0, 1, 0));
  ASSERT_EQ(flat.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    const auto v = std::uint8_t(10 + i);
    EXPECT_EQ(flat[i], (ij::core::Rgb8{v, v, v}));
  }

  const std::uint32_t before = testing::plane_crc(rgb);
  run(StackOperation::RgbStack);
  ASSERT_EQ(tab_count(), 2u);
  const auto split = tab(1);
  EXPECT_EQ(split.display_title(), "cells (RGB)");
  EXPECT_EQ(split.stack->dims(), (StackDims{3, 2, 3, 2, 1}));
  EXPECT_EQ(split.calibration, document.calibration);
  for (std::uint64_t c = 0; c < 3; ++c) {
    EXPECT_EQ(split.displays[c].lut, ij::core::Lut::for_channel(c));
    EXPECT_EQ(u8_plane(split, c, 1, 0), u8_plane(document, 0, 1, 0));
  }
  EXPECT_EQ(window_->history_entries(), QStringList{"Image edit"});
  window_->undo();
  EXPECT_EQ(testing::plane_crc(tab(1)), before);
}

// Stack to Images on 2 channels × 3 slices: six tabs -0001 … -0006, the LUTs alternating.
TEST_F(StackCommands, StackToImagesOpensOneTabPerPlane) {
  auto document = u8_document(3, 2, 2, 3, 1, "cells");
  document.calibration = ij::core::Calibration{"mm", 2, 3, 4};
  add_tab(document);
  run(StackOperation::StackToImages);
  ASSERT_EQ(tab_count(), 7u);
  for (std::uint64_t i = 0; i < 6; ++i) {
    const auto plane = tab(1 + i);
    EXPECT_EQ(plane.display_title(), fmt::format("cells-{:04}", i + 1));
    EXPECT_EQ(plane.stack->plane_count(), 1u);
    EXPECT_EQ(u8_plane(plane, 0, 0, 0), u8_plane(document, i % 2, i / 2, 0));
    EXPECT_EQ(plane.displays[0].lut, ij::core::Lut::for_channel(i % 2));
    EXPECT_EQ(plane.calibration, document.calibration);
  }
}

// Images to Stack takes the single-plane images of the active image's size and type, in tab order.
TEST_F(StackCommands, ImagesToStackTakesTheMatchingImages) {
  add_tab(u8_document(3, 2, 1, 1, 1, "a"));
  add_tab(u8_document(4, 2, 1, 1, 1, "other size"));
  add_tab(u8_document(3, 2, 1, 2, 1, "a stack"));
  auto b = u8_document(3, 2, 1, 1, 1, "b");
  b.calibration = ij::core::Calibration{"mm", 2, 3, 4};
  add_tab(b);
  run(StackOperation::ImagesToStack);
  ASSERT_EQ(tab_count(), 5u);
  const auto stack = tab(4);
  EXPECT_EQ(stack.display_title(), "Stack");
  EXPECT_EQ(stack.stack->dims(), (StackDims{3, 2, 1, 2, 1}));
  EXPECT_EQ(u8_plane(stack, 0, 0, 0), u8_plane(tab(0), 0, 0, 0));
  EXPECT_EQ(u8_plane(stack, 0, 1, 0), u8_plane(b, 0, 0, 0));
  EXPECT_EQ(stack.calibration, b.calibration);
}

// Hyperstack to Stack: every plane as one slice, in plane order, undoable; Stack to Hyperstack opens the
// Hyperstack dialog.
TEST_F(StackCommands, HyperstackShapes) {
  auto document = u8_document(3, 2, 2, 3, 2, "cells");
  add_tab(document);
  window_->convert_hyperstack(1);
  const auto flat = tab(0);
  EXPECT_EQ(flat.stack->dims(), (StackDims{3, 2, 1, 12, 1}));
  EXPECT_EQ(flat.display_title(), "cells");
  EXPECT_EQ(u8_plane(flat, 0, 7, 0), u8_plane(document, 1, 0, 1));
  EXPECT_EQ(window_->history_entries(), QStringList{"Image edit"});
  window_->undo();
  EXPECT_EQ(tab(0).stack->dims(), (StackDims{3, 2, 2, 3, 2}));

  // Image ▸ Hyperstacks ▸ Stack to Hyperstack… through its dialog: the counts of the image, then OK with
  // new counts reads the same planes in their order.
  connect_handlers(param_command_rows());
  const ui::CommandRow* row = ui::find_command_row("image.hyperstacks.to_hyperstack");
  ASSERT_TRUE(row && row->run);
  row->run(*window_);
  EXPECT_TRUE(window_->param_dialog_visible());
  EXPECT_EQ(window_->param_dialog_kind(), quint8(ui::ParamDialogKind::Hyperstack));
  EXPECT_EQ(window_->param_label_4().toStdString(), "Hyperstack · 12 planes");
  EXPECT_EQ(window_->param_int_3(), 2);
  EXPECT_EQ(window_->param_int_4(), 3);
  EXPECT_EQ(window_->param_int_5(), 2);
  window_->set_param_int_3(3);
  window_->set_param_int_4(4);
  window_->set_param_int_5(1);
  window_->parameter_dialog_done(true);
  EXPECT_FALSE(window_->param_dialog_visible());
  const auto shaped = tab(0);
  EXPECT_EQ(shaped.stack->dims(), (StackDims{3, 2, 3, 4, 1}));
  EXPECT_EQ(shaped.display_title(), "cells");
  for (std::uint64_t i = 0; i < 12; ++i)
    EXPECT_EQ(shaped.stack->plane_at(i)->get(), document.stack->plane_at(i)->get()) << i;
  EXPECT_EQ(tab_count(), 1u);
}

// The commands that put a restructured stack in place of the image leave the user on the plane they
// were looking at (the same position, or for a reshape the same plane) with the selection, and the
// window's rows say so; Undo goes back to the position before.
TEST_F(StackCommands, ReplacingTheStackKeepsThePlaneShown) {
  connect_handlers(param_command_rows());
  struct Case {
    const char* name;
    std::function<void(ui::AppWindow&)> command;
    StackDims dims;
    std::uint64_t c, z, t;     // the position afterwards
    std::uint64_t sc, sz, st;  // the source plane shown there
    bool shown = true;         // the changed image stays the active tab
  };
  const Case cases[] = {
      {"Reverse",
       [](ui::AppWindow& w) { w.run_stack_command(quint8(StackOperation::Reverse)); },
       {3, 2, 2, 3, 2},
       1,
       2,
       1,
       1,
       0,
       1},
      {"Hyperstack to Stack",
       [](ui::AppWindow& w) { w.convert_hyperstack(1); },
       {3, 2, 1, 12, 1},
       0,
       11,
       0,
       1,
       2,
       1},
      {"Stack to Hyperstack",
       [](ui::AppWindow& w) {
         w.open_parameter_dialog(quint8(ui::ParamDialogKind::Hyperstack));
         w.set_param_int_3(3), w.set_param_int_4(4), w.set_param_int_5(1);
         w.parameter_dialog_done(true);
       },
       {3, 2, 3, 4, 1},
       2,
       3,
       0,
       1,
       2,
       1},
      // The slices left behind by Make Substack's "Delete slices from original"; the substack opens.
      {"Make Substack, deleting",
       [](ui::AppWindow& w) {
         w.open_parameter_dialog(quint8(ui::ParamDialogKind::Substack));
         w.set_param_value_1(QStringLiteral("1"));
         w.set_param_flag_1(true);
         w.parameter_dialog_done(true);
       },
       {3, 2, 2, 2, 2},
       1,
       1,
       1,
       1,
       2,
       1,
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    context_->state->lock()->documents.clear();
    auto document = u8_document(3, 2, 2, 3, 2, "cells");
    document.c = 1, document.z = 2, document.t = 1;
    document.selection = ij::core::RoiShape{ij::core::RoiShape::Rect{{0, 0, 2, 1}}};
    add_tab(document);
    k.command(*window_);
    const auto after = tab(0);
    ASSERT_EQ(after.stack->dims(), k.dims);
    EXPECT_EQ((std::array{after.c, after.z, after.t}), (std::array{k.c, k.z, k.t}));
    EXPECT_EQ(u8_plane(after, k.c, k.z, k.t), u8_plane(document, k.sc, k.sz, k.st));
    EXPECT_EQ(after.selection, document.selection);
    if (!k.shown) continue;
    EXPECT_EQ((std::array{window_->channel_index(), window_->z_index(), window_->t_index()}),
              (std::array{int(k.c), int(k.z), int(k.t)}));
    window_->undo();
    EXPECT_EQ((std::array{window_->channel_index(), window_->z_index(), window_->t_index()}),
              (std::array{1, 2, 1}));
  }
}

// Z projections other than Max refuse outside the plane view.
TEST_F(StackCommands, ZProjectOutsideThePlaneView) {
  add_tab(u8_document(3, 2, 1, 3, 1, "cells"));
  window_->set_volume_view_shown(true);
  window_->run_z_project(2);
  EXPECT_EQ(status(), "Return to XY to edit, measure, or copy image pixels.");
  window_->set_volume_view_shown(false);
  window_->run_z_project(2);
  ASSERT_TRUE(wait_until([&] { return tab_count() == 2; }));
  EXPECT_EQ(tab(1).display_title(), "AVG_cells");
}

}  // namespace
}  // namespace app
