#include "app/commands/process.hpp"

#include <gtest/gtest.h>

#include "app/tests/commands/process_window.hpp"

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
    EXPECT_EQ(context_->state->lock()->open_text_input, c.code);
  }
  EXPECT_TRUE(requests_.empty()) << "asking runs nothing";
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
  EXPECT_EQ(window_->status_message(), QStringLiteral("Return to XY to edit, measure, or copy image pixels."));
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
    const char* status;        // expected status, empty for none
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
    EXPECT_EQ(context_->state->lock()->open_text_input, no_dialog) << c.typed;
    EXPECT_EQ(window_->status_message().toStdString(), c.status) << c.typed;
    if (!c.sigma) {
      EXPECT_TRUE(requests_.empty()) << c.typed;
      continue;
    }
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].operations[0], (Operation{Operation::Filter{{ij::ops::FilterOp::Gaussian{*c.sigma}}}}));
  }
  // A second answer without a prompt does nothing.
  window_->text_input_result(true);
  EXPECT_TRUE(requests_.size() <= 1u);

  // The rename prompt, as Rename Image asks it.
  const auto ask_rename = [&](const char* typed) {
    context_->state->lock()->open_text_input = rename_image_input;
    window_->set_text_input_value(QString::fromUtf8(typed));
  };
  ask_rename("  renamed ");
  window_->text_input_result(true);
  EXPECT_EQ(active().display_title(), "renamed");
  ask_rename("   ");
  window_->text_input_result(true);
  EXPECT_EQ(active().display_title(), "renamed") << "an empty name changes nothing";
}

}  // namespace
}  // namespace app
