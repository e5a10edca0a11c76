#include "app/commands/process/process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/commands/image/threshold.hpp"
#include "app/display/redraw.hpp"
#include "app/tests/commands/process_window.hpp"
#include "ij-ops/background.hpp"
#include "ij-ops/binary.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::ops::MathOp;
using ij::ops::Operation;

class ProcessCommands : public testing::ProcessWindow {};

// Codes that take a value ask for it with the table's title and starting text; the others ask nothing.
TEST_F(ProcessCommands, ValueCodesAskWithTheirTitleAndDefault) {
  wire(true);
  add_tab(testing::one_plane(PixelType::U8));
  struct Case {
    std::uint8_t code;
    const char* title;  // null: no prompt
    const char* text;
  };
  const Case cases[] = {{0, nullptr, nullptr},
                        {14, nullptr, nullptr},
                        {29, nullptr, nullptr},
                        {3, "Gaussian Blur — sigma (px)", "2"},
                        {6, "Minimum — radius (px)", "1"},
                        {11, "Multiply — factor", "1.25"},
                        {13, "Gamma — exponent", "0.5"},
                        {22, "Min — values below become", "0"},
                        {26, "XOR — value", "255"}};
  for (const Case& c : cases) {
    window_->set_text_input_visible(false);
    window_->set_text_input_title(QStringLiteral("untouched"));
    window_->open_process_dialog(c.code);
    if (!c.title) {
      EXPECT_FALSE(window_->text_input_visible()) << int(c.code);
      EXPECT_EQ(window_->text_input_title(), QStringLiteral("untouched")) << int(c.code);
      continue;
    }
    EXPECT_TRUE(window_->text_input_visible()) << int(c.code);
    EXPECT_EQ(window_->text_input_title().toStdString(), c.title);
    EXPECT_EQ(window_->text_input_value().toStdString(), c.text);
    EXPECT_EQ(context_->state->lock()->open_text_input,
              (TextInputRequest{TextInputPurpose::ProcessValue, c.code}));
  }
  EXPECT_TRUE(requests_.empty()) << "asking runs nothing";
}

// Every Process code's prompt as its row of the Process table gives it: the label, " — ", what is asked;
// the starting text; none for the codes run at once or past the table.
TEST(ProcessValuePrompt, EveryCodeAsksAsItsRowSays) {
  const std::map<std::uint8_t, std::pair<const char*, const char*>> asking = {
      {3, {"Gaussian Blur — sigma (px)", "2"}},
      {4, {"Median — radius (px)", "2"}},
      {5, {"Mean — radius (px)", "2"}},
      {6, {"Minimum — radius (px)", "1"}},
      {7, {"Maximum — radius (px)", "1"}},
      {8, {"Variance — radius (px)", "1"}},
      {9, {"Add — value", "25"}},
      {10, {"Subtract — value", "25"}},
      {11, {"Multiply — factor", "1.25"}},
      {12, {"Divide — divisor", "1.25"}},
      {13, {"Gamma — exponent", "0.5"}},
      {21, {"Set — value", "0"}},
      {22, {"Min — values below become", "0"}},
      {23, {"Max — values above become", "255"}},
      {24, {"AND — value", "255"}},
      {25, {"OR — value", "255"}},
      {26, {"XOR — value", "255"}}};
  for (int code = 0; code < 256; ++code) {
    const auto prompt = process_value_prompt(std::uint8_t(code));
    const auto it = asking.find(std::uint8_t(code));
    ASSERT_EQ(prompt.has_value(), it != asking.end()) << code;
    if (!prompt) continue;
    EXPECT_EQ(prompt->title, it->second.first);
    EXPECT_EQ(prompt->default_text, it->second.second);
  }
}

// Gamma, Log, Exp and Invert on a three-channel image take each channel's own display range as bounds;
// Gamma keeps the typed exponent; Square is copied unchanged.
TEST_F(ProcessCommands, BoundedMathTakesEachChannelsDisplayRange) {
  wire(true);
  add_tab(testing::u16_document(2, 2, 3, 1, 1, [](auto, auto, auto, auto i) { return i; }));
  window_->run_process_operation(14);
  window_->run_process_operation(15);
  window_->run_process_operation(16);
  window_->run_process_operation(17);
  window_->open_process_dialog(13);
  window_->set_text_input_value(QStringLiteral(" 0.75 "));
  window_->text_input_result(true);
  ASSERT_EQ(requests_.size(), 5u);
  const std::vector<std::string> labels = {"Log", "Exp", "Invert", "Square", "Gamma"};
  for (std::size_t r = 0; r < requests_.size(); ++r) {
    EXPECT_EQ(requests_[r].label, labels[r]);
    ASSERT_EQ(requests_[r].operations.size(), 3u) << labels[r];
  }
  for (std::uint64_t k = 0; k < 3; ++k) {
    const double lo = double(k * 100), hi = double((k + 1) * 1000);
    EXPECT_EQ(requests_[0].operations[k], (Operation{Operation::Math{{MathOp::Log{lo, hi}}}}));
    EXPECT_EQ(requests_[1].operations[k], (Operation{Operation::Math{{MathOp::Exp{lo, hi}}}}));
    EXPECT_EQ(requests_[2].operations[k], (Operation{Operation::Math{{MathOp::Invert{lo, hi}}}}));
    EXPECT_EQ(requests_[3].operations[k], (Operation{Operation::Math{{MathOp::Square{}}}}));
    EXPECT_EQ(requests_[4].operations[k], (Operation{Operation::Math{{MathOp::Gamma{0.75, lo, hi}}}}));
  }
}

// Reciprocal needs float pixels; the 3-D or resliced view refuses every command; without an image
// nothing happens.
TEST_F(ProcessCommands, RefusalsBeforeTheDialog) {
  wire(true);
  window_->run_process_operation(20);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(window_->status_message(), QString()) << "no image: silent";

  add_tab(testing::one_plane(PixelType::U8));
  window_->run_process_operation(20);
  EXPECT_EQ(window_->status_message().toStdString(), reciprocal_needs_float);
  EXPECT_TRUE(requests_.empty());

  add_tab(testing::one_plane(PixelType::F32));
  window_->set_status_message(QString());
  window_->run_process_operation(20);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].label, "Reciprocal");

  window_->set_resliced_view_active(true);
  window_->run_process_operation(0);
  EXPECT_EQ(window_->status_message(),
            QStringLiteral("Return to XY to edit, measure, or copy image pixels."));
  EXPECT_EQ(requests_.size(), 1u);
}

// The typed value: trimmed and parsed; a text that is no number only says so; Cancel only clears the
// prompt; the rename prompt renames the image.
TEST_F(ProcessCommands, TheTextInputAnswer) {
  wire(true);
  add_tab(testing::one_plane(PixelType::U8));
  struct Case {
    const char* typed;
    bool accepted;
    const char* status;           // expected status, empty for none
    std::optional<double> sigma;  // the request's sigma, none: no request
  };
  const Case cases[] = {{"abc", true, "Not a number: abc", std::nullopt},
                        {" 12px", true, "Not a number:  12px", std::nullopt},
                        {"3", false, "", std::nullopt},
                        {" 3.5 ", true, "", 3.5}};
  for (const Case& c : cases) {
    requests_.clear();
    window_->set_status_message(QString());
    window_->open_process_dialog(3);
    window_->set_text_input_value(QString::fromUtf8(c.typed));
    window_->text_input_result(c.accepted);
    EXPECT_FALSE(window_->text_input_visible()) << c.typed;
    EXPECT_EQ(context_->state->lock()->open_text_input.purpose, TextInputPurpose::None) << c.typed;
    EXPECT_EQ(window_->status_message().toStdString(), c.status) << c.typed;
    if (!c.sigma) {
      EXPECT_TRUE(requests_.empty()) << c.typed;
      continue;
    }
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].operations[0],
              (Operation{Operation::Filter{{ij::ops::FilterOp::Gaussian{*c.sigma}}}}));
  }
  // A second answer without a prompt does nothing.
  window_->text_input_result(true);
  EXPECT_TRUE(requests_.size() <= 1u);

  // The rename prompt, as Rename Image asks it.
  const auto ask_rename = [&](const char* typed) {
    context_->state->lock()->open_text_input = {TextInputPurpose::RenameImage};
    window_->set_text_input_value(QString::fromUtf8(typed));
  };
  ask_rename("  renamed ");
  window_->text_input_result(true);
  EXPECT_EQ(active().display_title(), "renamed");
  ask_rename("   ");
  window_->text_input_result(true);
  EXPECT_EQ(active().display_title(), "renamed") << "an empty name changes nothing";
}

// The radius text of Subtract Background: trimmed and read as a number above 0; the three boxes become
// the options (presmoothing unless smoothing is disabled).
TEST(SubtractBackgroundOptions, RadiusTextAndBoxes) {
  struct Case {
    const char* typed;
    bool light, create, no_smoothing;
    std::optional<ij::ops::BackgroundOptions> options;
    const char* refusal;
  };
  const Case cases[] = {
      {" 25 ", false, false, false, ij::ops::BackgroundOptions{25, false, false, true}, ""},
      {"\t12.5\n", true, true, true, ij::ops::BackgroundOptions{12.5, true, true, false}, ""},
      {"1e2", false, true, false, ij::ops::BackgroundOptions{100, false, true, true}, ""},
      // An infinite radius is a number above 0; the scope dialog refuses the ball later.
      {"inf", false, false, false, ij::ops::BackgroundOptions{HUGE_VAL, false, false, true}, ""},
      {"abc", false, false, false, std::nullopt, "Subtract Background: not a radius: abc"},
      {" 5px", false, false, false, std::nullopt, "Subtract Background: not a radius:  5px"},
      {"", false, false, false, std::nullopt, "Subtract Background: not a radius: "},
      {"0", false, false, false, std::nullopt, "Subtract Background: radius must be positive"},
      {"-3", false, false, false, std::nullopt, "Subtract Background: radius must be positive"},
      {"nan", false, false, false, std::nullopt, "Subtract Background: radius must be positive"},
  };
  for (const Case& c : cases) {
    const auto got = background_options_from_dialog(c.typed, c.light, c.create, c.no_smoothing);
    if (c.options) {
      ASSERT_TRUE(got) << c.typed << ": " << got.error();
      EXPECT_EQ(*got, *c.options) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed;
      EXPECT_EQ(got.error(), c.refusal);
    }
  }
}

// OK of the dialog: one Subtract Background per channel into the processing-scope dialog; a refused
// radius only says so; without an image nothing happens; outside the plane view the usual refusal.
TEST_F(ProcessCommands, SubtractBackgroundGoesToTheScopeDialogPerChannel) {
  wire(true);
  window_->apply_subtract_background();
  EXPECT_TRUE(requests_.empty());
  add_tab(testing::u16_document(4, 4, 2, 1, 1, [](auto, auto, auto, auto i) { return i; }));
  window_->set_subtract_background_radius_text(QStringLiteral("abc"));
  window_->apply_subtract_background();
  EXPECT_EQ(window_->status_message(), QStringLiteral("Subtract Background: not a radius: abc"));
  EXPECT_TRUE(requests_.empty());

  window_->set_subtract_background_radius_text(QStringLiteral(" 25 "));
  window_->set_subtract_background_light(true);
  window_->set_subtract_background_no_smoothing(true);
  window_->apply_subtract_background();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].label, "Subtract Background");
  const Operation expected{Operation::SubtractBackground{{25, true, false, false}}};
  EXPECT_EQ(requests_[0].operations, std::vector<Operation>(2, expected));

  window_->set_resliced_view_active(true);
  window_->apply_subtract_background();
  EXPECT_EQ(window_->status_message(),
            QStringLiteral("Return to XY to edit, measure, or copy image pixels."));
  EXPECT_EQ(requests_.size(), 1u);
}

// Radius 50 on a ramp with a bright disc, from the dialog's OK through the scope dialog's Apply: the
// image becomes exactly what the library's rolling ball makes of the plane, as one undo step.
TEST_F(ProcessCommands, SubtractBackgroundEqualsTheLibraryCall) {
  wire();
  constexpr std::uint64_t w = 96, h = 80;
  add_tab(testing::u16_document(w, h, 1, 1, 1, [](auto, auto, auto, std::uint64_t i) {
    const double x = double(i % w), y = double(i / w);
    const bool disc = (x - 40) * (x - 40) + (y - 30) * (y - 30) < 12 * 12;
    return std::uint16_t(200 + 5 * x + 3 * y + (disc ? 900 : 0));
  }));
  const ij::core::SharedPlane before = *active().stack->plane_at_czt(0, 0, 0);
  window_->set_subtract_background_radius_text(QStringLiteral("50"));
  window_->set_subtract_background_light(false);
  window_->set_subtract_background_create(false);
  window_->set_subtract_background_no_smoothing(false);
  window_->apply_subtract_background();
  ASSERT_TRUE(window_->process_scope_visible());
  window_->process_scope_result(true);
  ASSERT_TRUE(wait_until([&] { return window_->history_entries() == QStringList{"Subtract Background"}; }));
  const auto expected = ij::ops::subtract_background_rolling_ball(*before, {50, false, false, true});
  ASSERT_TRUE(expected);
  const auto after = ij::core::testing::samples<std::uint16_t>(**active().stack->plane_at_czt(0, 0, 0));
  EXPECT_EQ(after, ij::core::testing::samples<std::uint16_t>(*expected));
  EXPECT_NE(after, ij::core::testing::samples<std::uint16_t>(*before)) << "the ramp is taken away";
}

// The calculator's dialog defaults: image 1 the active tab, image 2 the next one (wrapping, or itself with
// one tab), the thirteen names; the operation and the float choice are left as they were.
TEST_F(ProcessCommands, ImageCalculatorOpensOnTheActiveAndTheNextTab) {
  wire(true);
  window_->show_image_calculator();
  EXPECT_FALSE(window_->calculator_visible()) << "no image: nothing";
  add_tab(testing::one_plane(PixelType::U8));
  window_->set_calculator_operation(6);
  window_->set_calculator_float_result(true);
  window_->show_image_calculator();
  EXPECT_TRUE(window_->calculator_visible());
  EXPECT_EQ(window_->calculator_image1(), 0);
  EXPECT_EQ(window_->calculator_image2(), 0);
  ASSERT_EQ(window_->calculator_operations().size(), 13);
  EXPECT_EQ(window_->calculator_operations().front(), QStringLiteral("Add"));
  EXPECT_EQ(window_->calculator_operations().back(), QStringLiteral("Transparent-zero"));
  EXPECT_EQ(window_->calculator_operation(), 6);
  EXPECT_TRUE(window_->calculator_float_result());
  add_tab(testing::one_plane(PixelType::U8));
  add_tab(testing::one_plane(PixelType::U8));
  const struct {
    std::uint64_t active;
    int image1, image2;
  } cases[] = {{1, 1, 2}, {2, 2, 0}};
  for (const auto& c : cases) {
    context_->state->lock()->active_index = c.active;
    window_->set_calculator_visible(false);  // closed, as its Cancel would: none opens over another
    window_->show_image_calculator();
    EXPECT_EQ(window_->calculator_image1(), c.image1);
    EXPECT_EQ(window_->calculator_image2(), c.image2);
  }
}

// Refusals in the order sizes, plane counts, types; a stale position does nothing; a five-plane stack with
// a single plane gives five planes, each against that plane; 32-bit float whatever the inputs.
TEST_F(ProcessCommands, ImageCalculatorRefusalsAndShapes) {
  wire(true);
  add_tab(testing::u16_document(4, 3, 1, 5, 1, [](auto, auto z, auto, auto i) { return 10 * z + i; }));  // 0
  add_tab(testing::u16_document(4, 3, 1, 3, 1, [](auto, auto, auto, auto i) { return i; }));             // 1
  add_tab(testing::u16_document(5, 3, 1, 1, 1, [](auto, auto, auto, auto i) { return i; }));             // 2
  add_tab(testing::u16_document(4, 3, 1, 1, 1, [](auto, auto, auto, auto) { return 2; }));               // 3
  auto u8 = testing::one_plane(PixelType::U8);
  add_tab(std::move(u8));  // 4: 2 × 2
  const auto run = [&](int first, int second, bool float_result) {
    window_->set_status_message(QString());
    window_->set_calculator_image1(first);
    window_->set_calculator_image2(second);
    window_->set_calculator_float_result(float_result);
    window_->apply_image_calculator();
    return window_->status_message().toStdString();
  };
  EXPECT_EQ(run(0, 2, false), "Image Calculator: images differ in size (4×3 vs 5×3)");
  EXPECT_EQ(
      run(0, 1, false),
      "Image Calculator: stacks differ in size (5 vs 3 planes); the second image must be a single plane or "
      "match");
  EXPECT_EQ(run(0, 9, false), "") << "a stale position does nothing";
  EXPECT_EQ(context_->state->lock()->documents.size(), 5u);

  window_->set_calculator_operation(20);  // acts as Transparent-zero
  const std::string status = run(0, 3, false);
  EXPECT_TRUE(status.starts_with("cells Transparent-zero cells    ")) << status;
  const ij::core::ImageDocument result = active();
  EXPECT_EQ(result.display_title(), "Result of cells");
  ASSERT_EQ(result.stack->slices(), 5u);
  EXPECT_EQ(result.stack->pixel_type(), PixelType::U16);
  for (std::uint64_t z = 0; z < 5; ++z)
    EXPECT_EQ(ij::core::testing::samples<std::uint16_t>(**result.stack->plane_at_czt(0, z, 0)),
              std::vector<std::uint16_t>(12, 2));

  // 8-bit against 16-bit: refused, then a float result with the option (sizes agree for the two 2 × 2).
  add_tab(testing::u16_document(2, 2, 1, 1, 1, [](auto, auto, auto, auto i) { return 1000 + i; }));  // 6
  EXPECT_EQ(run(4, 6, false),
            "Image Calculator: images differ in type (8-bit vs 16-bit): use the 32-bit result option");
  window_->set_calculator_operation(0);
  run(4, 6, true);
  const ij::core::ImageDocument sum = active();
  EXPECT_EQ(sum.stack->pixel_type(), PixelType::F32);
  EXPECT_EQ(ij::core::testing::samples<float>(**sum.stack->plane_at_czt(0, 0, 0)),
            (std::vector<float>{1001, 1003, 1005, 1007}));
}

class ProcessCommandsDrawn : public testing::ProcessWindow {
 protected:
  void SetUp() override {
    start(true);
    window_->set_canvas_width(800);
    window_->set_canvas_height(600);
  }
};

// The result opens in a tab of its own and is drawn after the calculator reported: the report on the
// status line outlives that drawing.
TEST_F(ProcessCommandsDrawn, TheCalculatorReportStaysWhileTheResultIsDrawn) {
  wire(true);
  add_tab(testing::u16_document(4, 3, 1, 2, 1, [](auto, auto z, auto, auto i) { return 10 * z + i; }));
  window_->set_calculator_operation(1);
  window_->set_calculator_image1(0);
  window_->set_calculator_image2(0);
  window_->apply_image_calculator();
  const std::string status = window_->status_message().toStdString();
  EXPECT_TRUE(status.starts_with("cells Subtract cells    4×3 · 16-bit")) << status;
  // The shown window draws the new tab once it is laid out; this window is not shown.
  request_redraw(*context_, false);
  ASSERT_TRUE(wait_until([&] {
    return window_->secondary_frame_image().size() == QSize(4, 3) ||
           window_->frame_image().size() == QSize(4, 3);
  })) << "the result was drawn";
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->status_message().toStdString(), status);
}

// Every operation on two small 16-bit fixtures, as integers and as a 32-bit result, against NumPy.
TEST_F(ProcessCommands, ImageCalculatorMatchesNumPy) {
  wire(true);
  constexpr std::uint64_t w = 4, h = 3;
  const std::vector<std::uint16_t> a = {0, 1, 7, 100, 65535, 40000, 3, 12, 65535, 500, 9, 0};
  const std::vector<std::uint16_t> b = {0, 3, 2, 0, 10, 40000, 65535, 5, 65535, 250, 0, 9};
  add_tab(testing::u16_document(w, h, 1, 1, 1, [&](auto, auto, auto, auto i) { return a[i]; }));
  add_tab(testing::u16_document(w, h, 1, 1, 1, [&](auto, auto, auto, auto i) { return b[i]; }));
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("calculator-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto write = [&](const char* name, const std::vector<std::uint16_t>& v) {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size() * 2));
  };
  write("a.raw", a);
  write("b.raw", b);
  const std::filesystem::path script = std::filesystem::path(__FILE__).parent_path() / "calculator_numpy.py";
  const std::string command = "/usr/bin/python3 " + script.string() + " " + folder.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ASSERT_EQ(::pclose(pipe), 0) << output;

  const auto read = [&](const std::string& name, std::size_t bytes) {
    std::vector<char> data(bytes);
    std::ifstream(folder / name, std::ios::binary).read(data.data(), std::streamsize(bytes));
    return data;
  };
  for (int code = 0; code < 13; ++code) {
    for (const bool float_result : {false, true}) {
      SCOPED_TRACE(std::to_string(code) + (float_result ? " float" : " 16-bit"));
      context_->state->lock()->active_index = 0;
      window_->set_calculator_image1(0);
      window_->set_calculator_image2(1);
      window_->set_calculator_operation(code);
      window_->set_calculator_float_result(float_result);
      window_->apply_image_calculator();
      const ij::core::SharedPlane plane = *active().stack->plane_at_czt(0, 0, 0);
      const std::string name = (float_result ? "f32_" : "u16_") + std::to_string(code) + ".raw";
      if (float_result) {
        const std::vector<char> raw = read(name, w * h * 4);
        std::vector<float> expected(w * h);
        std::memcpy(expected.data(), raw.data(), raw.size());
        const std::vector<float> got = ij::core::testing::samples<float>(*plane);
        for (std::size_t i = 0; i < expected.size(); ++i)
          if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(got[i])) << i;
          else
            EXPECT_EQ(got[i], expected[i]) << i;
      } else {
        const std::vector<char> raw = read(name, w * h * 2);
        std::vector<std::uint16_t> expected(w * h);
        std::memcpy(expected.data(), raw.data(), raw.size());
        EXPECT_EQ(ij::core::testing::samples<std::uint16_t>(*plane), expected);
      }
    }
  }
  std::filesystem::remove_all(folder);
}

// Each binary command on a small mask through the scope dialog's Apply, with its exact output; a plane
// that is not an 8-bit 0/255 mask is refused; Convert to Mask thresholds automatically, and does nothing
// on a mask.
TEST_F(ProcessCommands, BinaryCommandsOnAMask) {
  wire();
  constexpr std::uint64_t w = 7, h = 7;
  // A 3 × 3 square with a hole in its middle, and a lone pixel.
  std::vector<std::uint8_t> mask(w * h, 0);
  for (std::uint64_t y = 1; y <= 3; ++y)
    for (std::uint64_t x = 1; x <= 3; ++x) mask[y * w + x] = 255;
  mask[2 * w + 2] = 0;
  mask[5 * w + 5] = 255;
  const auto mask_document = [&](std::vector<std::uint8_t> values) {
    auto doc = *ij::core::ImageDocument::from_stack(
        ij::core::Hyperstack::from_plane(ij::core::testing::shared_plane_of<std::uint8_t>(w, h, values)),
        std::nullopt);
    doc.name = "mask";
    return doc;
  };
  const auto square = [&](std::uint64_t x0, std::uint64_t y0, std::uint64_t x1, std::uint64_t y1) {
    std::vector<std::uint8_t> v(w * h, 0);
    for (std::uint64_t y = y0; y <= y1; ++y)
      for (std::uint64_t x = x0; x <= x1; ++x) v[y * w + x] = 255;
    return v;
  };
  std::vector<std::uint8_t> filled = square(1, 1, 3, 3);
  filled[5 * w + 5] = 255;
  std::vector<std::uint8_t> dilated = square(0, 0, 4, 4);
  for (std::uint64_t y = 4; y <= 6; ++y)
    for (std::uint64_t x = 4; x <= 6; ++x) dilated[y * w + x] = 255;
  struct Case {
    std::uint8_t code;
    std::vector<std::uint8_t> expected;
  };
  // Erosion with count 1 clears every pixel that touches background; dilation fills every pixel next to
  // the mask; Fill Holes closes the hole; Outline keeps the ring and the lone pixel, which are all border.
  const Case cases[] = {{1, std::vector<std::uint8_t>(w * h, 0)}, {2, dilated}, {6, filled}, {5, mask}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    add_tab(mask_document(mask));
    window_->set_history_entries({});
    window_->run_binary_operation(c.code);
    ASSERT_TRUE(window_->process_scope_visible());
    EXPECT_EQ(pending()->label, "Binary");
    window_->process_scope_result(true);
    ASSERT_TRUE(wait_until([&] { return window_->history_entries() == QStringList{"Binary"}; }));
    EXPECT_EQ(ij::core::testing::samples<std::uint8_t>(**active().stack->plane_at_czt(0, 0, 0)), c.expected);
  }

  // Not a mask: 128 among the values, or 16-bit pixels holding only 0 and 255.
  std::vector<std::uint8_t> grey = mask;
  grey[0] = 128;
  add_tab(mask_document(grey));
  window_->set_process_scope_visible(false);
  window_->run_binary_operation(1);
  EXPECT_FALSE(window_->process_scope_visible());
  EXPECT_EQ(window_->status_message().toStdString(), binary_needs_mask);
  add_tab(testing::u16_document(2, 2, 1, 1, 1, [](auto, auto, auto, auto i) { return i % 2 ? 255 : 0; }));
  window_->set_status_message(QString());
  window_->run_binary_operation(3);
  EXPECT_EQ(window_->status_message().toStdString(), binary_needs_mask);

  // Convert to Mask: an automatic threshold of the grey plane; nothing on a plane that is a mask already.
  add_tab(mask_document(grey));
  window_->run_binary_operation(0);
  ASSERT_TRUE(window_->process_scope_visible());
  EXPECT_EQ(pending()->label, "Convert to Mask");
  ASSERT_EQ(pending()->operations.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Operation::Threshold>(pending()->operations[0].value));
  window_->process_scope_result(false);
  add_tab(mask_document(mask));
  window_->run_binary_operation(0);
  EXPECT_FALSE(window_->process_scope_visible()) << "already a mask";
  window_->run_binary_operation(9);
  EXPECT_FALSE(window_->process_scope_visible()) << "codes past 8 are Convert to Mask";

  // With a threshold set, Convert to Mask is the threshold panel's "Create mask…": the threshold goes and
  // the one channel's Threshold opens the scope dialog.
  connect_handlers(threshold_command_rows());
  auto thresholded = mask_document(grey);
  thresholded.threshold = ij::core::ThresholdRange{100, 200};
  add_tab(std::move(thresholded));
  window_->run_binary_operation(0);
  ASSERT_TRUE(window_->process_scope_visible());
  EXPECT_EQ(pending()->label, "Threshold");
  EXPECT_EQ(pending()->operations, (std::vector<Operation>{Operation{Operation::Threshold{100, 200}}}));
  EXPECT_FALSE(active().threshold) << "the threshold is applied, not kept";
}

}  // namespace
}  // namespace app
