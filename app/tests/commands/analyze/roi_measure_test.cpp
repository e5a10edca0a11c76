#include "app/commands/analyze/roi_measure.hpp"

#include <gtest/gtest.h>

#include <QStringList>
#include <set>
#include <string_view>

#include "app/core/image_summary.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/roi_shapes.hpp"

namespace app {
namespace {

using ij::core::testing::rect;
using ij::core::testing::shared_plane_of;

// A 4 × 4 8-bit image named "grid" of `slices` slices; slice z holds 100·z + 4·y + x.
ij::core::ImageDocument grid_document(std::uint64_t slices) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < slices; ++z) {
    std::vector<std::uint8_t> values;
    for (int i = 0; i < 16; ++i) values.push_back(std::uint8_t(100 * z + i));
    slots.push_back(ij::core::PlaneSlot::memory(shared_plane_of<std::uint8_t>(4, 4, values)));
  }
  auto stack = ij::core::Hyperstack::create(std::move(slots), {4, 4, 1, slices, 1}, ij::core::PixelType::U8);
  EXPECT_TRUE(stack);
  auto doc = ij::core::ImageDocument::from_stack(*stack, std::nullopt);
  EXPECT_TRUE(doc);
  doc->name = "grid";
  return std::move(*doc);
}

class RoiMeasure : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    WiringHandles handles;
    handles.window = window_;
    handles.context = *context_;
    for (const HandlerModule& module : handler_modules())
      for (const HandlerRow& connector : module.rows())
        if (connector.callback == std::string_view("measure_rois")) connector.connect(*window_, handles);
  }
  void set_rois(std::vector<ij::io::RoiRecord> rois) { context_->state->lock()->roi_list = std::move(rois); }
  QStringList shown_row(int row) const { return window_->results_rows().value(row).toStringList(); }
  QStringList shown_columns() const {
    QStringList titles;
    for (const QVariant& c : window_->results_columns()) titles << c.toString();
    return titles;
  }
  // Waits until the status line leaves "Measuring…".
  void wait_for_result() {
    wait_until([&] { return !window_->status_message().startsWith(QStringLiteral("Measuring")); });
  }
};

// A: (0, 0) 2 × 2 holds 0, 1, 4, 5; B: (2, 2) 2 × 2 holds 10, 11, 14, 15.
TEST_F(RoiMeasure, EveryRoiGivesOneRowLabelledWithTheImageAndItsName) {
  add_tab(grid_document(1));
  set_rois({{std::nullopt, "A", rect(0, 0, 2, 2)},
            {std::nullopt, "B", rect(2, 2, 2, 2)},
            {std::nullopt, "whole", rect(0, 0, 4, 4)}});
  window_->measure_rois();
  EXPECT_EQ(window_->status_message(), QStringLiteral("Measuring 3 ROIs…"));
  wait_for_result();
  EXPECT_EQ(shown_columns(), (QStringList{" ", "Label", "Area", "Mean", "Min", "Max"}));
  ASSERT_EQ(window_->results_rows().size(), 3);
  EXPECT_EQ(shown_row(0), (QStringList{"1", "grid:A", "4", "2.500", "0", "5"}));
  EXPECT_EQ(shown_row(1), (QStringList{"2", "grid:B", "4", "12.500", "10", "15"}));
  EXPECT_EQ(shown_row(2), (QStringList{"3", "grid:whole", "16", "7.500", "0", "15"}));
  EXPECT_TRUE(window_->results_visible());
  auto state = context_->state->lock();
  EXPECT_EQ(window_->status_message().toStdString(), image_summary_text(*state->active_entry()));
}

// The current slice is 1 (values 100-115). "own" sits on slice 3 (values 200-215); "past" names slice 8
// of a 3-slice image and "none" has no plane, so both are measured on the current slice.
TEST_F(RoiMeasure, ARoiIsMeasuredOnItsOwnSliceWhenTheImageHasIt) {
  add_tab(grid_document(3));
  context_->state->lock()->active_entry()->document.z = 1;
  set_rois({{ij::core::PlanePosition{0, 2, 0}, "own", rect(0, 0, 2, 2)},
            {ij::core::PlanePosition{0, 7, 0}, "past", rect(0, 0, 2, 2)},
            {std::nullopt, "none", rect(0, 0, 2, 2)}});
  window_->measure_rois();
  wait_for_result();
  ASSERT_EQ(window_->results_rows().size(), 3);
  // No channel, slice or frame columns are added.
  EXPECT_EQ(shown_columns(), (QStringList{" ", "Label", "Area", "Mean", "Min", "Max"}));
  EXPECT_EQ(shown_row(0), (QStringList{"1", "grid:own", "4", "202.500", "200", "205"}));
  EXPECT_EQ(shown_row(1), (QStringList{"2", "grid:past", "4", "102.500", "100", "105"}));
  EXPECT_EQ(shown_row(2), (QStringList{"3", "grid:none", "4", "102.500", "100", "105"}));
}

TEST_F(RoiMeasure, AnImageChangedWhileMeasuringDropsTheRows) {
  add_tab(grid_document(1));
  set_rois({{std::nullopt, "A", rect(0, 0, 2, 2)}});
  window_->measure_rois();
  // The completion runs on the event loop, which has not turned yet: the edit comes first.
  ++context_->state->lock()->active_entry()->version;
  wait_for_result();
  EXPECT_EQ(window_->status_message(),
            QStringLiteral("Measurement discarded: source or intensity image changed or closed"));
  EXPECT_TRUE(window_->results_rows().isEmpty());
  EXPECT_TRUE(context_->state->lock()->result_table_rows.empty());
}

TEST_F(RoiMeasure, AClosedImageDropsTheRowsToo) {
  add_tab(grid_document(1));
  set_rois({{std::nullopt, "A", rect(0, 0, 2, 2)}});
  window_->measure_rois();
  context_->state->lock()->documents.clear();
  wait_for_result();
  EXPECT_EQ(window_->status_message(),
            QStringLiteral("Measurement discarded: source or intensity image changed or closed"));
  EXPECT_TRUE(context_->state->lock()->result_table_rows.empty());
}

TEST_F(RoiMeasure, NothingHappensWithoutAnImageOrWithoutRois) {
  window_->set_status_message(QStringLiteral("before"));
  set_rois({{std::nullopt, "A", rect(0, 0, 2, 2)}});
  window_->measure_rois();
  EXPECT_EQ(window_->status_message(), QStringLiteral("before"));
  set_rois({});
  add_tab(grid_document(1));
  window_->measure_rois();
  EXPECT_EQ(window_->status_message(), QStringLiteral("before"));
}

// The walk itself: the first error ends it and is kept, rows measured before it are not yielded again.
TEST(RoiMeasureWalk, APlaneThatCannotBeReadEndsTheWalkWithItsText) {
  RoiMeasureJob job;
  job.source.document = grid_document(1);
  job.rois = {{std::nullopt, "A", rect(0, 0, 2, 2)}, {std::nullopt, "B", rect(0, 0, 2, 2)}};
  // A current position past the image (and no position of its own) cannot be read.
  job.current = {0, 5, 0};
  MeasureAcross walk(job);
  EXPECT_EQ(walk.next(), std::nullopt);
  ASSERT_TRUE(walk.error);
  const auto expected = job.source.document.stack->plane_at_czt(0, 5, 0);
  ASSERT_FALSE(expected);
  EXPECT_EQ(*walk.error, expected.error().message());
  EXPECT_EQ(walk.next(), std::nullopt);
  const auto result = measure_saved_rois(job);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), expected.error().message());
}

}  // namespace
}  // namespace app
