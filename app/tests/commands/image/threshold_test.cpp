#include "app/commands/image/threshold.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/commands/view/inspector.hpp"
#include "app/display/present.hpp"
#include "app/display/pyramid.hpp"
#include "app/document/questions.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/command_window.hpp"
#include "app/tests/workspace/hyperstack_fixture.hpp"
#include "ij-core/histogram.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/threshold.hpp"
#include "ij-io/format/export.hpp"
#include "ij-ops/ops.hpp"

namespace app {
namespace {

using ij::core::PixelType;

// A one-plane document of the samples, titled `name`.
template <class T>
ij::core::ImageDocument one_plane(std::uint64_t width, std::uint64_t height, std::vector<T> samples,
                                  const char* name = "cells") {
  auto document = *ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(
          ij::core::testing::shared_plane_of<T>(width, height, std::move(samples))),
      std::nullopt);
  document.name = name;
  return document;
}

// A 4 × 2 8-bit image of C channels and Z slices; sample i of plane (c, z) is 10·z + 60·c + 7·i.
ij::core::ImageDocument layered(std::uint64_t channels, std::uint64_t slices) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < slices; ++z)
    for (std::uint64_t c = 0; c < channels; ++c) {
      std::vector<std::uint8_t> v;
      for (std::uint64_t i = 0; i < 8; ++i) v.push_back(std::uint8_t(10 * z + 60 * c + 7 * i));
      slots.push_back(ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(4, 2, v)));
    }
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {4, 2, channels, slices, 1}, PixelType::U8);
  auto document = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  document.name = "stack";
  document.calibration = ij::core::Calibration{"µm", 0.5, 0.25, 2.0};
  return document;
}

std::vector<std::uint8_t> u8_plane(const ij::core::ImageDocument& d, std::uint64_t c, std::uint64_t z) {
  auto plane = d.stack->plane_at_czt(c, z, 0);
  EXPECT_TRUE(plane);
  return plane ? ij::core::testing::samples<std::uint8_t>(**plane) : std::vector<std::uint8_t>{};
}

class ThresholdCommands : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    context_->open_process_scope = [this](ui::AppWindow&, std::span<const ij::ops::Operation> operations,
                                          std::string_view label) {
      scope_operations_.assign(operations.begin(), operations.end());
      scope_label_ = std::string(label);
    };
    timer_ = std::make_shared<RerenderTimer>();
    WiringHandles h;
    h.window = window_;
    h.context = *context_;
    h.display_range_timer = timer_;
    for (const auto& connectors : {threshold_command_rows(), tab_command_rows(), inspector_command_rows()})
      for (const HandlerRow& c : connectors) c.connect(*window_, h);
  }
  void TearDown() override {
    timer_.reset();
    CommandWindow::TearDown();
  }
  ImageEntry entry(std::size_t i) { return context_->state->lock()->documents.at(i); }
  std::size_t tabs() { return context_->state->lock()->documents.size(); }
  std::optional<ij::core::ThresholdRange> threshold() { return entry(0).document.threshold; }
  void set_threshold(double lower, double upper) {
    context_->state->lock()->documents.at(0).document.threshold = ij::core::ThresholdRange{lower, upper};
  }
  bool wait_for_tabs(std::size_t n) {
    return wait_until([&] { return tabs() == n; });
  }

  std::shared_ptr<RerenderTimer> timer_;
  std::vector<ij::ops::Operation> scope_operations_;
  std::string scope_label_;
};

// Auto's worked values: an 8-bit plane of the values 10 and 200 splits at bin 199 whatever the method, and
// a 16-bit plane of 100 and 355 (binned over [100, 355]) at bin 254, the value 354. A dark background
// selects the values above the split, a light one those up to it; the sliders stay inside the plane.
TEST_F(ThresholdCommands, AutoGivesTheSplitOfTwoValuesOnEitherSide) {
  struct Case {
    PixelType type;
    bool dark;
    int method;
    double lower, upper, slider_lower, slider_upper;
  };
  const Case cases[] = {
      {PixelType::U8, false, 0, 0, 199, 10, 199},    {PixelType::U8, true, 0, 200, 255, 200, 200},
      {PixelType::U8, false, 11, 0, 199, 10, 199},   {PixelType::U8, true, 16, 200, 255, 200, 200},
      {PixelType::U16, false, 0, 0, 354, 100, 354},  {PixelType::U16, true, 0, 355, 65535, 355, 355},
      {PixelType::U16, false, 99, 0, 354, 100, 354}, {PixelType::U16, true, -3, 355, 65535, 355, 355},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << int(k.type) << " dark " << k.dark << " method " << k.method);
    context_->state->lock()->documents.clear();
    if (k.type == PixelType::U8)
      add_tab(one_plane<std::uint8_t>(4, 2, {10, 10, 10, 200, 200, 10, 200, 10}));
    else
      add_tab(one_plane<std::uint16_t>(4, 2, {100, 355, 355, 100, 100, 100, 355, 100}));
    window_->set_threshold_method(k.method);
    window_->set_threshold_dark_background(k.dark);
    window_->auto_threshold();
    ASSERT_TRUE(threshold());
    EXPECT_EQ(threshold()->lower, k.lower);
    EXPECT_EQ(threshold()->upper, k.upper);
    EXPECT_EQ(window_->threshold_lower(), float(k.slider_lower));
    EXPECT_EQ(window_->threshold_upper(), float(k.slider_upper));
    EXPECT_TRUE(window_->threshold_overlay());
    // The canvas tints exactly the stored range.
    EXPECT_EQ(threshold_tint(entry(0)), (std::pair{k.lower, k.upper}));
  }
}

// A float plane's open side reaches ±1e30; the bound fields show it in its fewest digits, like the other
// fields of the panel.
TEST_F(ThresholdCommands, FloatBoundsShowTheirShortestDecimals) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    context_->state->lock()->documents.clear();
    add_tab(one_plane<float>(4, 2, {0.5f, 0.5f, 0.5f, 2.5f, 2.5f, 0.5f, 2.5f, 0.5f}));
    window_->set_threshold_dark_background(dark);
    window_->auto_threshold();
    ASSERT_TRUE(threshold());
    EXPECT_EQ(window_->threshold_lower_text().toStdString(),
              dark ? ij::io::shortest_decimal(threshold()->lower) : "-1000000000000000000000000000000");
    EXPECT_EQ(window_->threshold_upper_text().toStdString(),
              dark ? "1000000000000000000000000000000" : ij::io::shortest_decimal(threshold()->upper));
  }
}

// On a plane of many values the chosen method decides: the stored upper bound of the light side is that
// method's bin of the plane's histogram.
TEST_F(ThresholdCommands, AutoUsesTheChosenMethodOnThePlaneHistogram) {
  std::vector<std::uint8_t> samples;
  for (int i = 0; i < 400; ++i)
    samples.push_back(std::uint8_t(i % 7 == 0 ? 180 + i % 40 : 20 + (i * 13) % 50));
  add_tab(one_plane<std::uint8_t>(20, 20, samples));
  const ij::core::PlaneHistogram histogram = ij::core::histogram(*entry(0).document.current_plane().value());
  const std::vector<std::int64_t> counts(histogram.counts.begin(), histogram.counts.end());
  window_->set_threshold_dark_background(false);
  for (const auto method : {ij::core::AutoThresholdMethod::Otsu, ij::core::AutoThresholdMethod::Mean,
                            ij::core::AutoThresholdMethod::Triangle}) {
    SCOPED_TRACE(int(method));
    window_->set_threshold_method(int(method));
    window_->auto_threshold();
    ASSERT_TRUE(threshold());
    EXPECT_EQ(threshold()->lower, 0);
    EXPECT_EQ(threshold()->upper, double(ij::core::threshold_by_method(method, counts)));
  }
}

// A plane not in memory is never read: Auto changes nothing, and the panel's start values come from the
// channel's display range.
TEST_F(ThresholdCommands, PlaneNotInMemoryIsNotRead) {
  auto log = std::make_shared<testing::LoadLog>();
  add_tab(testing::logged_hyperstack(8, 4, 2, 1, 1, log));
  (void)log->taken();
  window_->auto_threshold();
  EXPECT_FALSE(threshold());
  prepare_threshold_panel(*window_, *context_);
  EXPECT_TRUE(log->taken().empty());
  const auto display = entry(0).document.displays[0];
  EXPECT_EQ(window_->threshold_histogram_min(), float(display.min));
  EXPECT_EQ(window_->threshold_histogram_max(), float(display.max));
  EXPECT_EQ(window_->threshold_lower(), float(display.min));
  EXPECT_FALSE(window_->threshold_overlay());
}

// The panel's start values: the data range of the loaded plane, or the stored threshold inside it.
TEST_F(ThresholdCommands, PanelStartsFromThePlaneOrTheThreshold) {
  std::vector<std::uint8_t> samples{12, 240, 100, 50, 60, 70, 80, 90};
  add_tab(one_plane<std::uint8_t>(4, 2, samples));
  prepare_threshold_panel(*window_, *context_);
  EXPECT_EQ(window_->threshold_histogram_min(), 12.0F);
  EXPECT_EQ(window_->threshold_histogram_max(), 240.0F);
  EXPECT_EQ(window_->threshold_lower(), 12.0F);
  EXPECT_EQ(window_->threshold_upper(), 240.0F);
  EXPECT_EQ(window_->threshold_lower_text(), QStringLiteral("12"));
  EXPECT_EQ(window_->threshold_upper_text(), QStringLiteral("240"));
  EXPECT_FALSE(window_->threshold_overlay());
  EXPECT_TRUE(window_->threshold_visible());
  const QStringList names = window_->threshold_method_names();
  ASSERT_EQ(names.size(), 17);
  EXPECT_EQ(names.front(), QStringLiteral("Default"));
  EXPECT_EQ(names[4], QStringLiteral("IJ_IsoData"));
  EXPECT_EQ(names.back(), QStringLiteral("Yen"));

  samples[0] = 0;
  samples[1] = 255;
  context_->state->lock()->documents.clear();
  add_tab(one_plane<std::uint8_t>(4, 2, samples));
  set_threshold(100.5, 180);
  window_->set_threshold_range_message(QStringLiteral("old"));
  window_->set_inspector_tab(2);  // the Mask tab prepares the panel too
  EXPECT_EQ(window_->threshold_histogram_min(), 0.0F);
  EXPECT_EQ(window_->threshold_histogram_max(), 255.0F);
  EXPECT_EQ(window_->threshold_lower(), 100.5F);
  EXPECT_EQ(window_->threshold_upper_text(), QStringLiteral("180"));
  EXPECT_EQ(window_->threshold_lower_text(), QStringLiteral("100.5"));
  EXPECT_TRUE(window_->threshold_range_message().isEmpty());
  EXPECT_TRUE(window_->threshold_overlay());
}

// The sliders send their values in slider order; the threshold is stored ordered, a NaN giving way.
TEST_F(ThresholdCommands, SliderPairIsStoredInOrder) {
  add_tab(one_plane<std::uint8_t>(4, 2, {0, 1, 2, 3, 4, 5, 6, 255}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float first, second;
    double lower, upper;
  };
  const Case cases[] = {{200, 50, 50, 200}, {50, 200, 50, 200}, {7, 7, 7, 7}, {nan, 5, 5, 5}, {5, nan, 5, 5}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.first << ", " << k.second);
    window_->set_threshold_range(k.first, k.second);
    ASSERT_TRUE(threshold());
    EXPECT_EQ(threshold()->lower, k.lower);
    EXPECT_EQ(threshold()->upper, k.upper);
    EXPECT_EQ(window_->threshold_lower(), float(k.lower));
    EXPECT_EQ(window_->threshold_upper_text(), QString::number(k.upper));
  }
}

// Threshold… shows the panel on the Mask tab; shown again, it removes the threshold and its tint.
TEST_F(ThresholdCommands, ToggleShowsThePanelAndThenRemovesTheThreshold) {
  add_tab(one_plane<std::uint8_t>(4, 2, {0, 1, 2, 3, 4, 5, 6, 255}));
  window_->toggle_threshold();
  EXPECT_TRUE(window_->threshold_visible());
  EXPECT_EQ(window_->inspector_tab(), 2);
  window_->set_threshold_range(3, 6);
  EXPECT_TRUE(threshold_tint(entry(0)));
  window_->toggle_threshold();
  EXPECT_FALSE(window_->threshold_visible());
  EXPECT_FALSE(window_->threshold_overlay());
  EXPECT_FALSE(threshold());
  EXPECT_FALSE(threshold_tint(entry(0)));
}

TEST_F(ThresholdCommands, DarkBackgroundIsTheEntrysPolarity) {
  add_tab(one_plane<std::uint8_t>(4, 2, {0, 1, 2, 3, 4, 5, 6, 255}));
  window_->set_dark_background(false);
  EXPECT_FALSE(entry(0).dark_background);
  EXPECT_FALSE(window_->dark_background());
  window_->set_dark_background(true);
  EXPECT_TRUE(entry(0).dark_background);
  EXPECT_TRUE(window_->dark_background());
}

// Make mask on one slice of three channels: only the current channel's plane, no question; a new 8-bit
// tab "MASK_C2-stack" of 0 and 255 with the source's calibration; the source keeps its threshold.
TEST_F(ThresholdCommands, MakeMaskOfOneSliceThresholdsTheCurrentChannel) {
  add_tab(layered(3, 1));
  context_->state->lock()->documents.at(0).document.c = 1;
  set_threshold(70, 95);
  window_->make_mask();
  EXPECT_TRUE(window_->question_text().isEmpty());
  EXPECT_EQ(window_->status_message(), QStringLiteral("Create mask…"));
  ASSERT_TRUE(wait_for_tabs(2));
  const ij::core::ImageDocument mask = entry(1).document;
  EXPECT_EQ(mask.display_title(), "MASK_C2-stack");
  EXPECT_EQ(mask.stack->pixel_type(), PixelType::U8);
  EXPECT_EQ(mask.stack->dims(), (ij::core::StackDims{4, 2, 1, 1, 1}));
  // Channel 1 holds 60, 67, ..., 109: 70 ≤ v ≤ 95 for 74, 81, 88, 95.
  EXPECT_EQ(u8_plane(mask, 0, 0), (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 0, 0}));
  EXPECT_EQ(mask.displays[0].min, 0);
  EXPECT_EQ(mask.displays[0].max, 255);
  ASSERT_TRUE(mask.calibration);
  EXPECT_EQ(mask.calibration->pixel_height, 0.25);
  EXPECT_TRUE(entry(0).document.threshold);
  EXPECT_EQ(context_->state->lock()->active_index, 1u);
}

// Several slices ask first; "Whole stack" gives a mask of every slice whose planes are computed when read,
// at the source's slice; "Current slice" one plane of the current slice.
TEST_F(ThresholdCommands, MakeMaskOfAStackAsksAndFollowsTheAnswer) {
  add_tab(layered(1, 10));
  context_->state->lock()->documents.at(0).document.z = 4;
  set_threshold(45, 80);
  window_->make_mask();
  EXPECT_EQ(window_->question_text(), QStringLiteral("Create mask from channel 1 in a new tab?"));
  EXPECT_EQ(window_->question_first_button(), QStringLiteral("Current slice"));
  EXPECT_EQ(window_->question_second_button(), QStringLiteral("Whole stack (10 planes)"));
  window_->question_answered(1);
  ASSERT_TRUE(wait_for_tabs(2));
  const ij::core::ImageDocument whole = entry(1).document;
  EXPECT_EQ(whole.display_title(), "MASK_C1-stack");
  EXPECT_EQ(whole.stack->dims(), (ij::core::StackDims{4, 2, 1, 10, 1}));
  EXPECT_EQ(whole.z, 4u);
  EXPECT_FALSE(whole.stack->resident_plane_at(0, 9, 0)) << "planes are made when read";
  for (std::uint64_t z : {0u, 4u, 9u}) {
    std::vector<std::uint8_t> expected;
    for (int i = 0; i < 8; ++i) {
      const int v = 10 * int(z) + 7 * i;
      expected.push_back(v >= 45 && v <= 80 ? 255 : 0);
    }
    EXPECT_EQ(u8_plane(whole, 0, z), expected) << z;
  }

  context_->state->lock()->active_index = 0;
  window_->make_mask();
  window_->question_answered(0);
  ASSERT_TRUE(wait_for_tabs(3));
  const ij::core::ImageDocument current = entry(2).document;
  EXPECT_EQ(current.stack->dims(), (ij::core::StackDims{4, 2, 1, 1, 1}));
  EXPECT_EQ(u8_plane(current, 0, 0), u8_plane(whole, 0, 4));
}

// Make mask does nothing without a threshold; a source changed before the answer, or a job without a
// threshold, reports instead of making an image.
TEST_F(ThresholdCommands, MaskRefusals) {
  add_tab(layered(1, 3));
  window_->make_mask();
  EXPECT_TRUE(window_->question_text().isEmpty());
  EXPECT_TRUE(window_->status_message().isEmpty());

  set_threshold(10, 20);
  window_->make_mask();
  ASSERT_FALSE(window_->question_text().isEmpty());
  {
    auto state = context_->state->lock();
    ++state->documents.at(0).version;
  }
  window_->question_answered(1);
  EXPECT_EQ(window_->status_message(),
            QStringLiteral("Mask source changed or closed. Create the mask again."));

  const auto refused = threshold_mask_of(layered(1, 1), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose a threshold range first.");
  run_posted();
  EXPECT_EQ(tabs(), 1u);
}

// Create mask… clears the threshold first; one channel goes to the processing-scope dialog with one
// Threshold, several channels make the mask of the current channel at once.
TEST_F(ThresholdCommands, CreateMaskAppliesTheThreshold) {
  add_tab(layered(1, 2));
  window_->threshold_create_mask();
  EXPECT_TRUE(scope_label_.empty()) << "nothing without a threshold";

  window_->toggle_threshold();
  set_threshold(20, 40);
  window_->threshold_create_mask();
  EXPECT_FALSE(threshold());
  EXPECT_FALSE(window_->threshold_visible());
  EXPECT_FALSE(window_->threshold_overlay());
  EXPECT_EQ(scope_label_, "Threshold");
  ASSERT_EQ(scope_operations_.size(), 1u);
  EXPECT_EQ(scope_operations_[0], (ij::ops::Operation{ij::ops::Operation::Threshold{20, 40}}));

  context_->state->lock()->documents.clear();
  add_tab(layered(2, 2));
  context_->state->lock()->documents.at(0).document.c = 1;
  set_threshold(70, 100);
  window_->threshold_create_mask();
  EXPECT_FALSE(threshold());
  ASSERT_TRUE(wait_for_tabs(2));
  const ij::core::ImageDocument mask = entry(1).document;
  EXPECT_EQ(mask.display_title(), "MASK_C2-stack");
  EXPECT_EQ(mask.stack->dims(), (ij::core::StackDims{4, 2, 1, 2, 1}));
  EXPECT_EQ(u8_plane(mask, 0, 1), (std::vector<std::uint8_t>{255, 255, 255, 255, 255, 0, 0, 0}));
}

}  // namespace
}  // namespace app
