#include "app/commands/image/image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>

#include "app/tests/commands/process_window.hpp"
#include "app/tests/plane_crc.hpp"
#include "ij-io/open/dispatch.hpp"
#include "ij-io/tiff/writer.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::core::Rgb8;
using ij::ops::Operation;

constexpr const char* return_to_xy = "Return to XY to edit, measure, or copy image pixels.";

// A one-plane W × H document of samples `values`, shown over min … max, named "cells".
template <class T>
ij::core::ImageDocument plane_document(std::uint64_t w, std::uint64_t h, std::vector<T> values, double min,
                                       double max) {
  auto plane = ij::core::testing::shared_plane_of<T>(w, h, std::move(values));
  auto document = *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(plane), std::nullopt);
  document.displays[0].min = min;
  document.displays[0].max = max;
  document.name = "cells";
  return document;
}

// 5 × 3, 2 channels, 3 slices, 2 frames; sample i of plane (c, z, t) is 1000c + 100z + 10t + i.
ij::core::ImageDocument hyperstack() {
  auto document = testing::u16_document(
      5, 3, 2, 3, 2, [](auto c, auto z, auto t, auto i) { return 1000 * c + 100 * z + 10 * t + i; });
  document.calibration = ij::core::Calibration{"µm", 0.25, 0.5, 2.0};
  document.displays[1].lut = ij::core::Lut::for_channel(1);
  return document;
}

std::vector<std::uint16_t> u16_plane(const ij::core::ImageDocument& d, std::uint64_t c, std::uint64_t z,
                                     std::uint64_t t) {
  return ij::core::testing::samples<std::uint16_t>(**d.stack->plane_at_czt(c, z, t));
}

class ImageCommands : public testing::ProcessWindow {
 protected:
  void wire_image(bool record = false) {
    wire(record);
    connect_handlers(image_command_rows());
  }
  std::size_t tab_count() { return context_->state->lock()->documents.size(); }
  void drop_first_tab() {
    auto state = context_->state->lock();
    state->documents.erase(state->documents.begin());
    state->active_index = state->documents.size() - 1;
  }
  ij::core::ImageDocument tab(std::size_t i) { return context_->state->lock()->documents.at(i).document; }
  std::string status() const { return window_->status_message().toStdString(); }
  // Applies the scope dialog's defaults and waits for the one undo step `label`.
  bool apply_scope(const QString& label) {
    if (!window_->process_scope_visible()) return false;
    window_->process_scope_result(true);
    return wait_until([&] { return window_->history_entries() == QStringList{label}; });
  }
};

// The scaling rules on worked values: 16 → 8-bit through the display range (256 / (range + 1)) and over
// the full 16-bit range, float → 16-bit through 0 … 1 with clamping, RGB → 8-bit as the component mean.
// Each conversion is one undo step that brings the pixels back.
TEST_F(ImageCommands, TypeConversionsScaleByTheDisplayRange) {
  wire_image();
  struct Case {
    const char* name;
    ij::core::ImageDocument document;
    std::uint8_t target;
    PixelType type;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"16 to 8 over 100-1100",
       plane_document<std::uint16_t>(3, 2, {50, 100, 600, 1100, 2000, 355}, 100, 1100),
       0,
       PixelType::U8,
       {0, 0, 128, 255, 255, 65}},
      {"16 to 8 over the full range",
       plane_document<std::uint16_t>(3, 2, {0, 600, 32768, 65535, 255, 256}, 0, 65535),
       0,
       PixelType::U8,
       {0, 2, 128, 255, 1, 1}},
      {"float to 16 over 0-1",
       plane_document<float>(3, 2, {0.5f, 2.0f, -1.0f, 0.25f, 1.0f, 0.0f}, 0, 1),
       1,
       PixelType::U16,
       {32768, 65535, 0, 16384, 65535, 0}},
      {"RGB to 8",
       plane_document<Rgb8>(
           3, 2, {{30, 60, 90}, {255, 255, 254}, {1, 1, 0}, {0, 0, 0}, {10, 20, 31}, {255, 0, 0}}, 0, 255),
       0,
       PixelType::U8,
       {60, 254, 0, 0, 20, 85}},
      {"8 to float",
       plane_document<std::uint8_t>(3, 2, {0, 1, 2, 3, 254, 255}, 0, 255),
       2,
       PixelType::F32,
       {0, 1, 2, 3, 254, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_tab(c.document);
    const std::uint32_t before = testing::plane_crc(active());
    window_->convert_image_type(c.target);
    ASSERT_TRUE(apply_scope(QStringLiteral("Convert")));
    const auto plane = *active().stack->plane_at(0);
    ASSERT_EQ(plane->pixel_type(), c.type);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(std::get<ij::core::PixelValue::Gray>(plane->pixel_value(i % 3, i / 3).value).value,
                c.expected[i])
          << "sample " << i;
    window_->undo();
    EXPECT_EQ(testing::plane_crc(active()), before);
    EXPECT_EQ(active().stack->pixel_type(), c.document.stack->pixel_type());
  }
}

// Each channel converts through its own display range; an unknown target, a resliced view and no image
// ask for nothing.
TEST_F(ImageCommands, ConversionOperationsPerChannel) {
  wire_image(true);
  window_->convert_image_type(0);
  EXPECT_TRUE(requests_.empty());
  add_tab(hyperstack());
  window_->convert_image_type(3);
  EXPECT_TRUE(requests_.empty());
  window_->convert_image_type(0);
  window_->convert_image_type(1);
  window_->convert_image_type(2);
  ASSERT_EQ(requests_.size(), 3u);
  for (const auto& r : requests_) EXPECT_EQ(r.label, "Convert");
  EXPECT_EQ(requests_[0].operations, (std::vector<Operation>{Operation{Operation::ConvertU8{0, 1000}},
                                                             Operation{Operation::ConvertU8{100, 2000}}}));
  EXPECT_EQ(requests_[1].operations, (std::vector<Operation>{Operation{Operation::ConvertU16{0, 1000}},
                                                             Operation{Operation::ConvertU16{100, 2000}}}));
  EXPECT_EQ(requests_[2].operations, std::vector<Operation>(2, Operation{Operation::ConvertF32{}}));
  window_->set_resliced_view_active(true);
  window_->convert_image_type(0);
  EXPECT_EQ(status(), return_to_xy);
  EXPECT_EQ(requests_.size(), 3u);
}

// On a single plane the four transforms run at once, each one undo step: a 3 × 2 plane 1 2 3 / 4 5 6.
TEST_F(ImageCommands, TransformsOfASinglePlaneRunAtOnce) {
  wire_image();
  struct Case {
    std::uint8_t op;
    std::uint64_t w, h;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {{0, 3, 2, {3, 2, 1, 6, 5, 4}},
                        {1, 3, 2, {4, 5, 6, 1, 2, 3}},
                        {2, 2, 3, {4, 1, 5, 2, 6, 3}},
                        {3, 2, 3, {3, 6, 2, 5, 1, 4}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.op));
    auto document = plane_document<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 6}, 0, 255);
    document.calibration = ij::core::Calibration{"mm", 1.0, 1.0, 1.0};
    add_tab(document);
    const std::uint32_t before = testing::plane_crc(active());
    window_->transform_image(c.op);
    EXPECT_FALSE(window_->process_scope_visible());
    ASSERT_TRUE(wait_until([&] { return window_->history_entries() == QStringList{"Transform"}; }));
    const auto after = active();
    EXPECT_EQ(after.stack->width(), c.w);
    EXPECT_EQ(ij::core::testing::samples<std::uint8_t>(**after.stack->plane_at(0)), c.expected);
    EXPECT_EQ(after.display_title(), "cells");
    window_->undo();
    EXPECT_EQ(testing::plane_crc(active()), before);
  }
}

// A stack opens the scope dialog with one transform per channel; a modal dialog or the 3-D view stops it.
TEST_F(ImageCommands, TransformsOfAStackGoThroughTheScopeDialog) {
  wire_image(true);
  add_tab(hyperstack());
  window_->transform_image(2);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].label, "Transform");
  EXPECT_EQ(requests_[0].operations, std::vector<Operation>(2, Operation{Operation::Rot90Cw{}}));
  window_->set_text_input_visible(true);
  window_->transform_image(0);
  window_->set_text_input_visible(false);
  window_->set_volume_view_shown(true);
  window_->transform_image(0);
  EXPECT_EQ(status(), return_to_xy);
  EXPECT_EQ(requests_.size(), 1u);
}

// Crop takes the selection's pixel bounds clamped to the image, per channel; without a selection touching
// the image it says so.
TEST_F(ImageCommands, CropTakesTheClampedSelectionBounds) {
  wire_image(true);
  auto document = hyperstack();
  add_tab(document);
  window_->crop_image();
  EXPECT_EQ(status(), crop_needs_selection);
  {
    auto state = context_->state->lock();
    state->active_entry()->document.selection = ij::core::RoiShape{ij::core::RoiShape::Line{7, 1, 9, 2}};
  }
  window_->crop_image();
  EXPECT_EQ(status(), crop_needs_selection) << "a selection beside the image";
  EXPECT_TRUE(requests_.empty());
  {
    auto state = context_->state->lock();
    state->active_entry()->document.selection = ij::core::RoiShape{ij::core::RoiShape::Oval{{2, 1, 10, 10}}};
  }
  window_->crop_image();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].label, "Crop");
  EXPECT_EQ(requests_[0].operations, std::vector<Operation>(2, Operation{Operation::Crop{2, 1, 3, 2}}));
}

// Through the real dialog: every plane cropped, the calibration kept, Undo restores.
TEST_F(ImageCommands, CropAppliesToEveryPlane) {
  wire_image();
  auto document = hyperstack();
  document.selection = ij::core::RoiShape{ij::core::RoiShape::Rect{{1, 1, 3, 2}}};
  add_tab(document);
  const std::uint32_t before = testing::plane_crc(active());
  window_->crop_image();
  ASSERT_TRUE(apply_scope(QStringLiteral("Crop")));
  const auto after = active();
  EXPECT_EQ(after.stack->dims(), (ij::core::StackDims{3, 2, 2, 3, 2}));
  for (std::uint64_t c = 0; c < 2; ++c)
    for (std::uint64_t z = 0; z < 3; ++z)
      for (std::uint64_t t = 0; t < 2; ++t) {
        const std::uint16_t base = std::uint16_t(1000 * c + 100 * z + 10 * t);
        EXPECT_EQ(u16_plane(after, c, z, t),
                  (std::vector<std::uint16_t>{std::uint16_t(base + 6), std::uint16_t(base + 7),
                                              std::uint16_t(base + 8), std::uint16_t(base + 11),
                                              std::uint16_t(base + 12), std::uint16_t(base + 13)}));
      }
  EXPECT_EQ(after.calibration, document.calibration);
  window_->undo();
  EXPECT_EQ(testing::plane_crc(active()), before);
}

// Duplicate: the current plane of channel 2, slice 3, frame 2 as a new single-plane tab with that
// channel's display and the calibration, named after the source with "-1".
TEST_F(ImageCommands, DuplicateTakesTheCurrentPlaneAndItsDisplay) {
  wire_image();
  auto document = hyperstack();
  document.c = 1;
  document.z = 2;
  document.t = 1;
  add_tab(document);
  window_->duplicate_image();
  ASSERT_EQ(tab_count(), 2u);
  const auto copy = tab(1);
  EXPECT_EQ(copy.stack->dims(), (ij::core::StackDims{5, 3, 1, 1, 1}));
  EXPECT_EQ(u16_plane(copy, 0, 0, 0), u16_plane(document, 1, 2, 1));
  ASSERT_EQ(copy.displays.size(), 1u);
  EXPECT_EQ(copy.displays[0], document.displays[1]);
  EXPECT_EQ(copy.display_title(), "cells-1");
  EXPECT_EQ(copy.calibration, document.calibration);
  EXPECT_FALSE(copy.path);
  EXPECT_EQ(context_->state->lock()->active_index, 1u);

  window_->set_resliced_view_active(true);
  window_->duplicate_image();
  EXPECT_EQ(status(), return_to_xy);
  EXPECT_EQ(tab_count(), 2u);
}

// Merge: every open image becomes a channel, in tab order, with the default channel colours; fewer than
// two images or unfit inputs are refused with the library's text after "Merge Channels: ".
TEST_F(ImageCommands, MergeChannelsOfEveryOpenImage) {
  wire_image();
  window_->merge_channels();
  EXPECT_EQ(status(), "Merge Channels: Merge Channels needs at least two open images");
  add_tab(plane_document<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 6}, 0, 255));
  window_->merge_channels();
  EXPECT_EQ(status(), "Merge Channels: Merge Channels needs at least two open images");
  add_tab(plane_document<std::uint8_t>(3, 2, {9, 8, 7, 6, 5, 4}, 0, 255));
  window_->merge_channels();
  ASSERT_EQ(tab_count(), 3u);
  const auto merged = tab(2);
  EXPECT_EQ(merged.display_title(), "Composite");
  EXPECT_EQ(merged.stack->dims(), (ij::core::StackDims{3, 2, 2, 1, 1}));
  EXPECT_EQ(ij::core::testing::samples<std::uint8_t>(**merged.stack->plane_at(1)),
            (std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4}));
  EXPECT_EQ(merged.displays[0].lut, ij::core::Lut::for_channel(0));
  EXPECT_EQ(merged.displays[1].lut, ij::core::Lut::for_channel(1));
  EXPECT_TRUE(merged.composite);

  // The composite itself has two channels: it does not fit.
  window_->merge_channels();
  EXPECT_EQ(tab_count(), 3u);
  EXPECT_TRUE(status().starts_with("Merge Channels: ")) << status();
  EXPECT_NE(status(), "Merge Channels: Merge Channels needs at least two open images");
}

// The refusal names the first image that does not fit and why; the channels of a split merge back into
// one image with their scale.
TEST_F(ImageCommands, MergeChannelsSaysWhichImageFailsAndKeepsTheScale) {
  wire_image();
  add_tab(hyperstack());
  add_tab(plane_document<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 6}, 0, 255));
  window_->merge_channels();
  EXPECT_EQ(status(),
            "Merge Channels: image 1 \"cells\" has 2 channels; each image merged must have one channel");
  EXPECT_EQ(tab_count(), 2u);
  drop_first_tab();
  add_tab(plane_document<std::uint16_t>(3, 2, {1, 2, 3, 4, 5, 6}, 0, 255));
  window_->merge_channels();
  EXPECT_EQ(status(),
            "Merge Channels: image 2 \"cells\" is 3\u00D72 16-bit \u00D71 slices \u00D71 frames; each image "
            "merged must be 3\u00D72 8-bit \u00D71 slices \u00D71 frames like image 1");

  context_->state->lock()->documents.clear();
  add_tab(hyperstack());
  window_->split_channels();
  drop_first_tab();
  ASSERT_EQ(tab_count(), 2u);
  window_->merge_channels();
  ASSERT_EQ(tab_count(), 3u) << status();
  const auto merged = tab(2);
  EXPECT_EQ(merged.stack->dims(), (ij::core::StackDims{5, 3, 2, 3, 2}));
  EXPECT_EQ(merged.calibration, hyperstack().calibration);
  EXPECT_EQ(u16_plane(merged, 1, 2, 1), u16_plane(hyperstack(), 1, 2, 1));
}

// Split: one tab per channel named C{n}-{title} with that channel's planes, display and the calibration.
TEST_F(ImageCommands, SplitChannelsOpensOneTabPerChannel) {
  wire_image();
  window_->split_channels();
  EXPECT_EQ(status(), "Split Channels: no image");
  add_tab(plane_document<std::uint8_t>(3, 2, {1, 2, 3, 4, 5, 6}, 0, 255));
  window_->split_channels();
  EXPECT_EQ(status(), "Split Channels: Split Channels needs a multi-channel image");
  EXPECT_EQ(tab_count(), 1u);

  auto document = hyperstack();
  document.displays[0].active = false;
  add_tab(document);
  window_->split_channels();
  ASSERT_EQ(tab_count(), 4u);
  for (std::uint64_t c = 0; c < 2; ++c) {
    const auto part = tab(2 + c);
    EXPECT_EQ(part.display_title(), fmt::format("C{}-cells", c + 1));
    EXPECT_EQ(part.stack->dims(), (ij::core::StackDims{5, 3, 1, 3, 2}));
    for (std::uint64_t z = 0; z < 3; ++z)
      for (std::uint64_t t = 0; t < 2; ++t) EXPECT_EQ(u16_plane(part, 0, z, t), u16_plane(document, c, z, t));
    EXPECT_EQ(part.displays[0].lut, document.displays[c].lut);
    EXPECT_EQ(part.displays[0].min, document.displays[c].min);
    EXPECT_EQ(part.displays[0].max, document.displays[c].max);
    EXPECT_TRUE(part.displays[0].active);
    EXPECT_EQ(part.calibration, document.calibration);
  }
}

// Output of `command` with its exit status.
std::pair<int, std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  return {::pclose(pipe), output};
}

// Split Channels of a 3-channel TIFF hyperstack: each channel's document saved as TIFF reads in tifffile
// equal to that channel of the source file.
TEST_F(ImageCommands, SplitChannelsOfATiffHyperstackReadBackInTifffile) {
  wire_image();
  namespace fs = std::filesystem;
  const fs::path source = folder_.path / "source.tif";
  ASSERT_TRUE(ij::io::write_tiff_hyperstack(
      source, testing::u16_document(7, 5, 3, 4, 1,
                                    [](auto c, auto z, auto, auto i) { return 3000 * c + 50 * z + i * 7; })));
  auto opened = ij::io::open_path(source);
  ASSERT_TRUE(opened) << opened.error().text();
  add_tab(std::move(*opened));
  window_->split_channels();
  ASSERT_EQ(tab_count(), 4u);
  std::string command = "/usr/bin/python3 " +
                        (fs::path(__FILE__).parent_path() / "split_channels_interop.py").string() + " " +
                        source.string();
  for (std::size_t c = 0; c < 3; ++c) {
    const fs::path saved = folder_.path / fmt::format("C{}.tif", c + 1);
    ASSERT_TRUE(ij::io::write_tiff_hyperstack(saved, tab(1 + c)));
    command += " " + saved.string();
  }
  const auto [status, output] = run_command(command);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("checked 3 channels"), std::string::npos) << output;
}

TEST(CalculatorOperations, NamesByCode) {
  EXPECT_EQ(calculator_op_name(0), "Add");
  EXPECT_EQ(calculator_op_name(4), "AND");
  EXPECT_EQ(calculator_op_name(12), "Transparent-zero");
  EXPECT_EQ(calculator_op_name(13), "");
}

}  // namespace
}  // namespace app
