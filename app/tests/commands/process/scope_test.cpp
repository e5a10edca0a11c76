#include "app/commands/process/scope.hpp"

#include <gtest/gtest.h>

#include "app/commands/process/process.hpp"
#include "app/display/canvas.hpp"
#include "app/display/render.hpp"
#include "app/tests/commands/process_window.hpp"
#include "ij-io/zarr/codecs/crc32c.hpp"
#include "ij-ops/ops.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::ops::FilterOp;
using ij::ops::MathOp;
using ij::ops::Operation;

Operation gaussian(double sigma) { return Operation{Operation::Filter{{FilterOp::Gaussian{sigma}}}}; }

// CRC-32C of plane (c, z, t)'s bytes.
std::uint32_t plane_crc(const ij::core::ImageDocument& doc, std::uint64_t c, std::uint64_t z,
                        std::uint64_t t) {
  auto plane = doc.stack->plane_at_czt(c, z, t);
  EXPECT_TRUE(plane);
  std::vector<std::uint8_t> bytes;
  if (plane)
    for (const std::byte b : (*plane)->bytes()) bytes.push_back(std::uint8_t(b));
  return ij::io::zarr::crc32c(bytes);
}

// CRC-32C of the current plane as the view presents it (through its channel's display).
std::uint32_t presented_crc(const ij::core::ImageDocument& doc) {
  auto image = render_document_plane(doc, doc.c, doc.z, doc.t);
  EXPECT_TRUE(image);
  if (!image) return 0;
  const QImage q = to_qimage(*image);
  std::vector<std::uint8_t> bytes(q.constBits(), q.constBits() + q.sizeInBytes());
  return ij::io::zarr::crc32c(bytes);
}

// Every Process command's operation with the value 3, and a few of other commands: the dialog shows a
// value only for those whose row names one (Despeckle's median is a Median's), with the operation's own
// number, and takes a new one within the row's range, rebuilt by the row.
TEST(ProcessScopeValue, EachProcessOperationShowsAndTakesTheValueItsRowDescribes) {
  struct Shown {
    std::uint8_t code;
    const char* label;  // null: no value
    double value;
  };
  const Shown shown[] = {{3, "Sigma (px)", 3}, {4, "Radius (px)", 3}, {5, "Radius (px)", 3},
                         {9, "Value", 3},      {10, "Value", 3},      {11, "Value", 3},
                         {12, "Value", 3},     {29, "Radius (px)", 1}};
  for (std::uint8_t code = 0; code < 30; ++code) {
    const Operation op = process_command_operation(code, 3.0).first;
    const auto label = operation_value_label(std::span(&op, 1));
    const Shown* expected = nullptr;
    for (const Shown& s : shown)
      if (s.code == code) expected = &s;
    ASSERT_EQ(label.has_value(), expected != nullptr) << int(code);
    if (!expected) {
      EXPECT_EQ(operations_with_value_text(std::span(&op, 1), "x").value(), std::vector{op}) << int(code);
      continue;
    }
    EXPECT_EQ(label->first, expected->label) << int(code);
    EXPECT_EQ(label->second, expected->value) << int(code);
  }
  struct Typed {
    Operation op;
    const char* text;
    std::optional<Operation> result;  // none: refused
  };
  const Operation despeckle = process_command_operation(29, 0).first;
  const Typed typed[] = {
      {gaussian(2), "0", std::nullopt},
      {gaussian(2), "-1", std::nullopt},
      {gaussian(2), "0.5", gaussian(0.5)},
      {despeckle, "4", Operation{Operation::Filter{{FilterOp::Median{4}}}}},
      {Operation{Operation::Filter{{FilterOp::Mean{2}}}}, "0", std::nullopt},
      {Operation{Operation::Math{{MathOp::Add{25}}}}, "0", Operation{Operation::Math{{MathOp::Add{0}}}}},
      {Operation{Operation::Math{{MathOp::Subtract{25}}}}, "-7",
       Operation{Operation::Math{{MathOp::Subtract{-7}}}}},
      {Operation{Operation::Math{{MathOp::Multiply{1.25}}}}, "0",
       Operation{Operation::Math{{MathOp::Multiply{0}}}}},
      {Operation{Operation::Math{{MathOp::Divide{1.25}}}}, "0", std::nullopt},
      {Operation{Operation::Math{{MathOp::Divide{1.25}}}}, "-2",
       Operation{Operation::Math{{MathOp::Divide{-2}}}}},
  };
  for (const Typed& t : typed) {
    const auto result = operations_with_value_text(std::span(&t.op, 1), t.text);
    ASSERT_EQ(result.has_value(), t.result.has_value()) << t.text;
    if (t.result)
      EXPECT_EQ(*result, std::vector{*t.result}) << t.text;
    else
      EXPECT_EQ(result.error(), "Use a positive filter size or a nonzero divisor.");
  }
  const Operation unsharp{Operation::Unsharp{1, 0.6}};
  EXPECT_FALSE(operation_value_label(std::span(&unsharp, 1))) << "no Process row makes it";
}

class ProcessScopeDialog : public testing::ProcessWindow {
 protected:
  // A 3-channel, 20-slice 16-bit image at channel 2, slice 5.
  void open_stack() {
    auto doc = testing::u16_document(8, 6, 3, 20, 1,
                                     [](auto c, auto z, auto, auto i) { return 1000 * c + 10 * z + i; });
    doc.c = 1;
    doc.z = 4;
    add_tab(std::move(doc));
  }
  void open_for(std::vector<Operation> operations, std::string_view label) {
    open_processing_scope(*window_, context_->state, operations, label);
  }
  std::string message() const { return window_->scope_message().toStdString(); }
};

// The worked example: Gaussian Blur on channel 2, slice 5 of a 3-channel, 20-slice image.
TEST_F(ProcessScopeDialog, GaussianBlurOnTheCurrentPlaneOfAStack) {
  wire();
  open_stack();
  window_->open_process_dialog(3);
  window_->text_input_result(true);  // the default "2"
  ASSERT_TRUE(window_->process_scope_visible());
  EXPECT_EQ(window_->scope_title(), QStringLiteral("Gaussian Blur · cells"));
  EXPECT_EQ(window_->scope_hint(),
            QStringLiteral("Draw an area selection to process only part of the image."));
  EXPECT_EQ(window_->scope_text_3(), QStringLiteral("Sigma (px)"));
  EXPECT_EQ(window_->scope_value_text(), QStringLiteral("2"));
  EXPECT_EQ(window_->scope_plane_text(), QStringLiteral("Current channel (2)"));
  EXPECT_EQ(window_->scope_action_label(), QStringLiteral("Apply"));
  EXPECT_EQ(window_->preset_name(), QStringLiteral("Gaussian Blur"));
  EXPECT_TRUE(window_->scope_no_source());
  EXPECT_FALSE(window_->scope_has_selection());
  EXPECT_FALSE(window_->scope_multi_channel());
  EXPECT_EQ(window_->scope_all_channels(), 0);
  EXPECT_EQ(window_->scope_area(), 0);
  EXPECT_EQ((std::array{window_->scope_first_z(), window_->scope_last_z(), window_->scope_z_count()}),
            (std::array{5, 5, 20}));
  EXPECT_EQ((std::array{window_->scope_first_t(), window_->scope_last_t(), window_->scope_t_count()}),
            (std::array{1, 1, 1}));
  EXPECT_TRUE(window_->scope_request_valid());
  EXPECT_EQ(message(),
            "Full image · 1 plane(s)\nChannels 2–2 · Z 5–5 · T 1–1\nUpdates this image; Undo is available.");
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->operations, std::vector<Operation>(3, gaussian(2)));

  // All channels and slices 3–12: 30 planes.
  window_->set_scope_all_channels(1);
  window_->set_scope_first_z(3);
  window_->set_scope_last_z(12);
  window_->process_scope_changed();
  EXPECT_EQ(
      message(),
      "Full image · 30 plane(s)\nChannels 1–3 · Z 3–12 · T 1–1\nUpdates this image; Undo is available.");
}

// An oval selection preselects "Selection only"; a geometry change takes every channel and plane and
// refuses a partial range with the library's text.
TEST_F(ProcessScopeDialog, SelectionAndGeometryDefaults) {
  wire();
  open_stack();
  context_->state->lock()->active_entry()->document.selection =
      ij::core::RoiShape{ij::core::RoiShape::Oval{{1, 1, 4, 3}}};
  open_for(std::vector<Operation>(3, gaussian(2)), "Gaussian Blur");
  EXPECT_TRUE(window_->scope_has_selection());
  EXPECT_EQ(window_->scope_area(), 1);
  EXPECT_EQ(
      window_->scope_hint(),
      QStringLiteral(
          "Only pixels inside the selection will change. Filters can read neighboring pixels outside it."));
  EXPECT_EQ(message().substr(0, message().find('\n')), "Selection only · 1 plane(s)");

  const Operation resize{Operation::Resize{4, 3, ij::ops::Interpolation::Bilinear, true}};
  open_for(std::vector<Operation>(3, resize), "Scale");
  EXPECT_TRUE(window_->scope_multi_channel());
  EXPECT_FALSE(window_->scope_has_selection());
  EXPECT_EQ(window_->scope_area(), 0);
  EXPECT_EQ(window_->scope_all_channels(), 1);
  EXPECT_EQ((std::array{window_->scope_first_z(), window_->scope_last_z()}), (std::array{1, 20}));
  EXPECT_EQ(
      window_->scope_hint(),
      QStringLiteral("Geometry and pixel-type changes affect every plane so the image remains consistent."));
  EXPECT_TRUE(window_->scope_request_valid());
  EXPECT_EQ(window_->scope_text_3(), QString());
  window_->set_scope_last_z(10);
  window_->process_scope_changed();
  EXPECT_FALSE(window_->scope_request_valid());
  EXPECT_EQ(message(), "Geometry and pixel-type changes require the full image and every plane");
}

// The edited value and the ranges, each checked on every change.
TEST_F(ProcessScopeDialog, EditedValuesAndRanges) {
  wire();
  open_stack();
  struct Case {
    Operation op;
    const char* value;
    int first_z, last_z;
    int area;
    const char* error;  // null: valid
  };
  const Operation median{Operation::Filter{{FilterOp::Median{2}}}};
  const Operation divide{Operation::Math{{MathOp::Divide{1.25}}}};
  const Case cases[] = {
      {median, "0", 5, 5, 0, "Use a positive filter size or a nonzero divisor."},
      {median, "abc", 5, 5, 0, "Enter a finite processing value."},
      {median, "inf", 5, 5, 0, "Enter a finite processing value."},
      {median, " 3 ", 5, 5, 0, nullptr},
      {divide, "0", 5, 5, 0, "Use a positive filter size or a nonzero divisor."},
      {divide, "-2", 5, 5, 0, nullptr},
      {divide, "-2", 3, 2, 0, "Z slices: choose a start and end between 1 and 20, in order."},
      {divide, "-2", 0, 2, 0, "Z slices: choose a start and end between 1 and 20, in order."},
      {divide, "-2", 19, 21, 0, "Z slices: choose a start and end between 1 and 20, in order."},
      {divide, "-2", 5, 5, 1, "Draw an area selection first."},
  };
  for (const Case& c : cases) {
    open_for(std::vector<Operation>(3, c.op), "Command");
    window_->set_scope_value_text(QString::fromUtf8(c.value));
    window_->set_scope_first_z(c.first_z);
    window_->set_scope_last_z(c.last_z);
    window_->set_scope_area(c.area);
    window_->process_scope_changed();
    EXPECT_EQ(window_->scope_request_valid(), c.error == nullptr)
        << c.value << " " << c.first_z << "-" << c.last_z;
    if (c.error) {
      EXPECT_EQ(message(), c.error);
    }
  }
  window_->set_scope_area(0);
  window_->set_scope_first_t(2);
  window_->process_scope_changed();
  EXPECT_EQ(message(), "Time frames: choose a start and end between 1 and 1, in order.");
}

// A finite value that the image's type cannot hold is refused, never written as an infinity: operands of
// a 32-bit image beyond the largest float, and a blur wider than the rank filters' neighbourhoods. An
// integer image saturates at its type's range, so the same value is taken there.
TEST_F(ProcessScopeDialog, TypedValuesBeyondTheImagesTypeAreRefused) {
  wire();
  const char* range = " is outside the range of a 32-bit image (-3.4028235e38 to 3.4028235e38)";
  struct Case {
    PixelType type;
    Operation op;
    const char* value;  // into the dialog's value field, when the operation has one
    std::string error;  // empty: valid
  };
  const auto math = [](auto m) { return Operation{Operation::Math{{m}}}; };
  const Case cases[] = {
      {PixelType::F32, math(MathOp::Set{1e39}), "", std::string("1e+39") + range},
      {PixelType::F32, math(MathOp::Min{-1e39}), "", std::string("-1e+39") + range},
      {PixelType::F32, math(MathOp::Max{1e300}), "", std::string("1e+300") + range},
      {PixelType::F32, math(MathOp::Gamma{1e308, 0, 0}), "", std::string("1e+308") + range},
      {PixelType::F32, math(MathOp::Multiply{2}), "1e308", std::string("1e+308") + range},
      {PixelType::F32, math(MathOp::Add{2}), "-1e39", std::string("-1e+39") + range},
      {PixelType::F32, math(MathOp::Add{2}), "3e38", ""},
      {PixelType::F32, math(MathOp::Set{3.4e38}), "", ""},
      {PixelType::U8, math(MathOp::Set{1e39}), "", ""},
      {PixelType::U8, gaussian(2), "1e308",
       "Gaussian Blur: sigma 1e+308 px is too large; at most 1048576 px"},
      {PixelType::F32, gaussian(2), "1048577",
       "Gaussian Blur: sigma 1048577 px is too large; at most 1048576 px"},
      {PixelType::F32, gaussian(2), "5000", ""},
  };
  for (const Case& c : cases) {
    add_tab(testing::one_plane(c.type));
    open_for({c.op}, "Command");
    if (*c.value) window_->set_scope_value_text(QString::fromUtf8(c.value));
    window_->process_scope_changed();
    EXPECT_EQ(window_->scope_request_valid(), c.error.empty()) << c.value << " " << message();
    if (!c.error.empty()) {
      EXPECT_EQ(message(), c.error);
    }
    window_->process_scope_result(false);
  }
}

// Apply after the image closed keeps the dialog with the message; Cancel then closes it and drops the
// request.
TEST_F(ProcessScopeDialog, ApplyAfterTheSourceClosedKeepsTheDialog) {
  wire();
  open_stack();
  open_for(std::vector<Operation>(3, gaussian(2)), "Gaussian Blur");
  context_->state->lock()->documents.clear();
  window_->process_scope_result(true);
  EXPECT_TRUE(window_->process_scope_visible());
  EXPECT_FALSE(window_->scope_request_valid());
  EXPECT_EQ(message(), std::string(scope_source_changed));
  EXPECT_TRUE(pending());
  window_->process_scope_result(false);
  EXPECT_FALSE(window_->process_scope_visible());
  EXPECT_FALSE(pending());
}

// A processing request opens with its buttons free and "Apply"; the cancel callback drops the request and
// closes the dialog like Cancel; Apply holds the buttons until the dialog goes.
TEST_F(ProcessScopeDialog, CancelCallbackAndBusyButtons) {
  wire();
  open_stack();
  window_->set_scope_busy(true);
  open_for(std::vector<Operation>(3, gaussian(2)), "Gaussian Blur");
  EXPECT_FALSE(window_->scope_busy());
  EXPECT_TRUE(window_->scope_no_source());
  EXPECT_EQ(window_->scope_action_label(), QStringLiteral("Apply"));
  window_->cancel_process_scope();
  EXPECT_FALSE(window_->process_scope_visible());
  EXPECT_FALSE(pending());
  open_for(std::vector<Operation>(3, gaussian(2)), "Gaussian Blur");
  window_->process_scope_result(true);
  EXPECT_FALSE(window_->process_scope_visible());
  EXPECT_TRUE(window_->scope_busy());
  ASSERT_TRUE(wait_until([&] { return window_->history_entries() == QStringList{"Gaussian Blur"}; }));
}

// A preset saved twice under one name is one preset, now last; an empty name is refused; a preset for
// another channel count is refused; a preset reopens the dialog with its saved value.
TEST_F(ProcessScopeDialog, SessionPresets) {
  wire();
  open_stack();
  open_for(std::vector<Operation>(3, gaussian(2)), "Gaussian Blur");
  window_->set_preset_name(QStringLiteral("  "));
  window_->save_processing_preset();
  EXPECT_EQ(window_->processing_preview_message(), QStringLiteral("Enter a name for the preset."));
  for (const char* name : {"soft", "other", "soft"}) {
    window_->set_preset_name(QString::fromUtf8(name));
    window_->set_scope_value_text(QStringLiteral("4"));
    window_->save_processing_preset();
  }
  EXPECT_EQ(window_->preset_names(), (QStringList{"other", "soft"}));
  EXPECT_EQ(window_->processing_preview_message(),
            QStringLiteral(
                "Preset saved for this session. Reuse it from the Tool inspector; choose scope each time."));
  {
    auto state = context_->state->lock();
    ASSERT_EQ(state->processing_presets.size(), 2u);
    EXPECT_EQ(state->processing_presets[1].operations, std::vector<Operation>(3, gaussian(4)));
  }
  window_->process_scope_result(false);

  window_->apply_session_preset(1);
  ASSERT_TRUE(window_->process_scope_visible());
  EXPECT_EQ(window_->scope_value_text(), QStringLiteral("4"));
  window_->apply_session_preset(0);
  EXPECT_EQ(window_->scope_title(), QStringLiteral("Gaussian Blur · cells"))
      << "ignored while a dialog is open";
  window_->process_scope_result(false);

  add_tab(testing::one_plane(PixelType::U8));
  window_->apply_session_preset(1);
  EXPECT_FALSE(window_->process_scope_visible());
  EXPECT_EQ(window_->status_message(), QStringLiteral("This preset requires the original channel count."));
  window_->set_status_message(QString());
  window_->apply_session_preset(2);
  EXPECT_EQ(window_->status_message(), QString()) << "past the list";
}

// The preview shows the first chosen plane before and after; a result that arrives after the dialog moved
// on (a refresh took a new request number) is dropped.
TEST_F(ProcessScopeDialog, PreviewAndALateResult) {
  wire();
  open_stack();
  open_for(std::vector<Operation>(3, gaussian(2)), "Gaussian Blur");
  window_->preview_process_scope();
  EXPECT_TRUE(window_->scope_preview_open());
  EXPECT_EQ(window_->processing_preview_message(),
            QStringLiteral("Loading C2 Z5 T1 · first selected plane, single channel"));
  ASSERT_TRUE(wait_until([&] { return !window_->processing_before_image().isNull(); }));
  EXPECT_FALSE(window_->processing_preview_busy());
  EXPECT_EQ(window_->processing_after_image().size(), QSize(8, 6));
  EXPECT_NE(window_->processing_before_image(), window_->processing_after_image());
  EXPECT_EQ(window_->processing_preview_message(), QString()) << "the loading text outlives the pictures";

  // Late: the refresh closes the preview before the worker's result is delivered.
  window_->preview_process_scope();
  const int late_id = window_->scope_request_id();
  window_->process_scope_changed();
  EXPECT_NE(window_->scope_request_id(), late_id);
  EXPECT_FALSE(window_->scope_preview_open());
  window_->set_scope_preview_open(true);  // even a preview shown again does not take the old result
  QElapsedTimer settling;                 // time for the late result to arrive and be judged
  settling.start();
  while (settling.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(window_->processing_before_image().isNull());
  EXPECT_TRUE(window_->processing_preview_busy());

  // Changed source before Preview.
  window_->set_scope_preview_open(false);
  context_->state->lock()->active_entry()->version += 1;
  window_->preview_process_scope();
  EXPECT_EQ(window_->processing_preview_message(),
            QStringLiteral("Source changed or closed. Cancel and reopen the command."));
  EXPECT_FALSE(window_->scope_preview_open());
}

// Two previews in quick succession: only the later one is shown, whichever thread finishes first.
TEST_F(ProcessScopeDialog, OnlyTheLaterOfTwoPreviewsIsShown) {
  wire();
  open_stack();
  open_for(std::vector<Operation>(3, gaussian(2)), "Gaussian Blur");
  const auto preview_with = [&](const char* sigma) {
    window_->set_processing_before_image(QImage());
    window_->set_processing_after_image(QImage());
    window_->set_scope_value_text(QString::fromUtf8(sigma));
    window_->preview_process_scope();
  };
  const auto settled_after = [&] {
    EXPECT_TRUE(wait_until([&] { return !window_->processing_after_image().isNull(); }));
    QElapsedTimer settling;  // time for a dropped result to arrive too
    settling.start();
    while (settling.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return window_->processing_after_image();
  };
  preview_with("1");
  const QImage sigma_1 = settled_after();
  preview_with("4");
  const QImage sigma_4 = settled_after();
  ASSERT_NE(sigma_1, sigma_4);

  preview_with("4");
  preview_with("1");
  EXPECT_EQ(settled_after(), sigma_1);
  preview_with("1");
  preview_with("4");
  EXPECT_EQ(settled_after(), sigma_4);
}

// A source that changes while its preview is made: the preview says so and shows no pictures.
TEST_F(ProcessScopeDialog, PreviewOfASourceThatChangedMeanwhile) {
  wire();
  open_stack();
  open_for(std::vector<Operation>(3, gaussian(2)), "Gaussian Blur");
  window_->preview_process_scope();
  // The result is judged on this thread, so it cannot arrive before the change.
  context_->state->lock()->active_entry()->version += 1;
  ASSERT_TRUE(wait_until([&] { return !window_->processing_preview_busy(); }));
  EXPECT_EQ(window_->processing_preview_message(),
            QStringLiteral("Source changed or closed. Close this preview and cancel the command."));
  EXPECT_TRUE(window_->processing_before_image().isNull());
  EXPECT_TRUE(window_->processing_after_image().isNull());

  // Closed: the same words.
  window_->set_scope_preview_open(false);
  context_->state->lock()->active_entry()->version -= 1;
  window_->preview_process_scope();
  context_->state->lock()->documents.clear();
  ASSERT_TRUE(wait_until([&] { return !window_->processing_preview_busy(); }));
  EXPECT_EQ(window_->processing_preview_message(),
            QStringLiteral("Source changed or closed. Close this preview and cancel the command."));
  EXPECT_TRUE(window_->processing_after_image().isNull());
}

// End to end: Process ▸ Gaussian Blur… with sigma 2 on a 16-bit image through the dialog changes the pixels
// as the library's filter does, and Undo gives back the very same pixels.
TEST_F(ProcessScopeDialog, GaussianBlurAppliesAndUndoRestores) {
  wire();
  add_tab(testing::u16_document(16, 12, 1, 1, 1, [](auto, auto, auto, auto i) { return (i * 7919) % 4096; }));
  const ij::core::ImageDocument before = active();
  const std::uint32_t pixels_before = plane_crc(before, 0, 0, 0), shown_before = presented_crc(before);

  window_->open_process_dialog(3);
  window_->text_input_result(true);
  ASSERT_TRUE(window_->process_scope_visible());
  window_->process_scope_result(true);
  EXPECT_FALSE(window_->process_scope_visible());
  EXPECT_EQ(window_->status_message(), QStringLiteral("Gaussian Blur…"));
  // The active tab's result brings the whole window up to date, status line included.
  ASSERT_TRUE(wait_until([&] { return window_->history_entries() == QStringList{"Gaussian Blur"}; }));
  EXPECT_EQ(window_->status_message().toStdString(), "16×12 · 16-bit · display 0–1000");
  EXPECT_FALSE(pending());

  const ij::core::ImageDocument after = active();
  const auto expected = ij::ops::apply_operation(gaussian(2), **before.stack->plane_at_czt(0, 0, 0), 0);
  ASSERT_TRUE(expected);
  EXPECT_EQ(ij::core::testing::samples<std::uint16_t>(**after.stack->plane_at_czt(0, 0, 0)),
            ij::core::testing::samples<std::uint16_t>(*expected));
  EXPECT_NE(plane_crc(after, 0, 0, 0), pixels_before);
  EXPECT_NE(presented_crc(after), shown_before);

  window_->undo();
  EXPECT_EQ(plane_crc(active(), 0, 0, 0), pixels_before);
  EXPECT_EQ(presented_crc(active()), shown_before);
}

// The Display tab's Apply burns each channel's display range into its pixels through the dialog:
// with the range 100–200 a 16-bit 150 becomes 32768, 99 becomes 0 and 200 becomes 65535.
TEST_F(ProcessScopeDialog, DisplayApplyGoesThroughTheDialog) {
  wire();
  const std::uint16_t values[] = {99, 150, 200, 1000};
  auto doc = testing::u16_document(2, 2, 1, 1, 1, [&](auto, auto, auto, auto i) { return values[i]; });
  doc.displays[0].min = 100;
  doc.displays[0].max = 200;
  add_tab(std::move(doc));
  window_->apply_display_range_to_pixels();
  ASSERT_TRUE(window_->process_scope_visible());
  EXPECT_EQ(window_->scope_title(), QStringLiteral("Apply · cells"));
  EXPECT_EQ(window_->scope_text_3(), QString()) << "no editable value";
  window_->process_scope_result(true);
  ASSERT_TRUE(wait_until([&] { return window_->history_entries() == QStringList{"Apply"}; }));
  EXPECT_EQ(ij::core::testing::samples<std::uint16_t>(**active().stack->plane_at_czt(0, 0, 0)),
            (std::vector<std::uint16_t>{0, 32768, 65535, 65535}));
}

}  // namespace
}  // namespace app
