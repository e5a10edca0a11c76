/*
 * Tests measurement over the planes of a stack: run directly, run on its own thread with results
 * handed back to the window's event loop, and the related slice profile and before/after preview.
 * The measuring and profile tests use synthetic stacks whose planes are each uniform, with a value
 * that encodes slice and channel, so an expected mean also proves which plane was read. A plane
 * can also raise an atomic flag when loaded; passing that same flag as the run's cancel token
 * makes cancellation happen at a known plane instead of depending on timing.
 */
#include "app/document/measure_threads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/roi_shapes.hpp"

namespace app {
namespace {

using ij::core::PixelType;
using ij::ops::ResultColumn;

// Plane (c, z) of a 4 × 4 8-bit image holds 10·z + c + 1 everywhere; the plane at `raise_at` raises
// `flag` when it is read (a user cancelling while the run is under way).
class PlaneValue final : public ij::core::PlaneProvider {
 public:
  // A null flag makes a plain plane that signals nothing. The pointer is not owned, so the atomic
  // has to outlive every stack built on it.
  PlaneValue(std::uint8_t value, std::atomic<bool>* flag) : value_(value), flag_(flag) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    if (flag_) flag_->store(true);
    return ij::core::testing::shared_plane_of<std::uint8_t>(4, 4, std::vector<std::uint8_t>(16, value_));
  }
  [[nodiscard]] std::string describe() const override { return "plane"; }
  [[nodiscard]] bool cacheable() const override { return false; }

 private:
  std::uint8_t value_;
  std::atomic<bool>* flag_;
};

// Slots are laid out with channel varying fastest, so plane (c, z) has index z · channels + c.
// `raise_at` is compared with the slot count before the push, which is that same index: with 2
// channels, 2 means channel 0 of slice 1, holding 11. Values are cast to 8 bits, so 10·z + c + 1
// has to stay at or below 255 to remain distinct.
ij::core::SharedStack stack_of(std::uint64_t channels, std::uint64_t slices,
                               std::atomic<bool>* flag = nullptr, std::uint64_t raise_at = 0) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < slices; ++z)
    for (std::uint64_t c = 0; c < channels; ++c)
      slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<PlaneValue>(
          std::uint8_t(10 * z + c + 1), slots.size() == raise_at ? flag : nullptr)));
  return *ij::core::Hyperstack::create(std::move(slots), {4, 4, channels, slices, 1}, PixelType::U8);
}

// Gives -1 when the row lacks the column. The tests expect only positive values, so a missing
// column fails the comparison instead of passing by accident.
double column(const ResultRow& row, ResultColumn c) {
  for (const auto& [code, value] : row.values)
    if (code == c) return value;
  return -1;
}

ij::ops::ProcessScope full_scope(const ij::core::SharedStack& s) {
  return ij::ops::ProcessScope::full(s->dims());
}

// The nested loops rebuild the expected order, with region varying fastest: row (z · 2 + c) · 4 +
// r. Row 10, for instance, is z = 1, c = 0, r = 2, so its mean is 11 and its label "cells · c · C1
// Z2 T1". Since planes are uniform, rectangles and the oval share one mean, and the region column
// and label tell them apart.
TEST(MeasureRun, RowsComeFrameBySliceByChannelByRegion) {
  const auto stack = stack_of(2, 3);
  const std::vector<MeasureRegion> regions = {{"a", ij::core::testing::rect(0, 0, 2, 2)},
                                              {"b", ij::core::testing::rect(2, 2, 2, 2)},
                                              {"c", ij::core::testing::oval(0, 0, 4, 4)},
                                              {"d", ij::core::testing::rect(1, 1, 1, 3)}};
  std::vector<MeasureProgress> reports;
  std::atomic<bool> cancel = false;
  const auto rows = measure_across_planes(*stack, regions, full_scope(stack),
                                          {{}, {}, 1, std::nullopt, "cells", nullptr, {}}, cancel,
                                          [&](MeasureProgress p) { reports.push_back(p); });
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 24u) << "6 planes × 4 regions";
  std::size_t i = 0;
  for (std::uint64_t z = 0; z < 3; ++z)
    for (std::uint64_t c = 0; c < 2; ++c)
      for (std::uint64_t r = 0; r < 4; ++r, ++i) {
        const ResultRow& row = (*rows)[i];
        EXPECT_EQ(column(row, ResultColumn::Roi), double(r + 1));
        EXPECT_EQ(column(row, ResultColumn::Ch), double(c + 1));
        EXPECT_EQ(column(row, ResultColumn::Slice), double(z + 1));
        EXPECT_EQ(column(row, ResultColumn::Frame), 1.0);
        EXPECT_EQ(column(row, ResultColumn::Mean), double(10 * z + c + 1));
        EXPECT_EQ(row.label, fmt::format("cells · {} · C{} Z{} T1", regions[r].name, c + 1, z + 1));
      }
  ASSERT_FALSE(reports.empty());
  // Progress counts planes, not rows: 6 here although 24 rows were produced.
  EXPECT_EQ(reports.back().done, 6u);
  EXPECT_EQ(reports.back().total, 6u);
  EXPECT_EQ(measure_progress_text(reports.back()), "Measured 6/6 planes. Cancel discards the entire run.");

  // A Points region gives one row per point, numbered.
  const std::vector<MeasureRegion> points = {
      {"p", {ij::core::RoiShape::Points{{{0.5, 0.5}, {2.5, 1.5}, {3.5, 3.5}}}}}};
  auto scope = full_scope(stack);
  // Scope ranges are zero-based and exclude their end, so {1, 2} selects index 1 alone, which the
  // rows report as slice 2. With one channel as well, three points give exactly three rows.
  scope.slices = {1, 2};
  scope.channels = {1, 2};
  const auto point_rows =
      measure_across_planes(*stack, points, scope, {{}, {}, 1, std::nullopt, "x", nullptr, {}}, cancel, {});
  ASSERT_TRUE(point_rows) << point_rows.error();
  ASSERT_EQ(point_rows->size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(column((*point_rows)[k], ResultColumn::Point), double(k + 1));
    EXPECT_EQ(column((*point_rows)[k], ResultColumn::Slice), 2.0);
  }
}

TEST(MeasureRun, AnErrorOrACancelDiscardsTheWholeRun) {
  std::atomic<bool> flag = false;
  // Raised while plane 2 is read: the run ends at the next region, with no rows.
  const auto stack = stack_of(2, 3, &flag, 2);
  const std::vector<MeasureRegion> regions = {{"a", ij::core::testing::rect(0, 0, 2, 2)}};
  // The flag raised by the plane is also the cancel token, so the run cancels itself partway
  // through.
  auto cancelled = measure_across_planes(*stack, regions, full_scope(stack), {}, flag, {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Cancelled");

  // A separate token is needed from here on, because `flag` stays true after the cancelled run and
  // would end the later ones too.
  std::atomic<bool> off = false;
  // The rectangle starts at (10, 10), wholly outside the 4 × 4 plane, so no pixel is left to
  // measure.
  const std::vector<MeasureRegion> outside = {{"far", ij::core::testing::rect(10, 10, 2, 2)}};
  auto empty = measure_across_planes(*stack_of(1, 1), outside, full_scope(stack_of(1, 1)), {}, off, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "ROI 'far' has no measurable region at C1 Z1 T1.");

  auto scope = full_scope(stack);
  // The end of 4 is past the three slices, which refuses the run as a whole instead of clamping
  // it.
  scope.slices = {0, 4};
  auto beyond = measure_across_planes(*stack, regions, scope, {}, off, {});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "Scope is outside the image dimensions");
}

TEST(ZAxisProfile, OneMeanPerSliceUnderTheMask) {
  const auto stack = stack_of(2, 3);
  // Channel index 1 holds 10·z + 2, hence 2, 12, 22; the masked call below reads channel 0, hence
  // 1, 11, 21.
  EXPECT_EQ(z_axis_profile(stack, 1, 0, std::nullopt), (std::vector<double>{2, 12, 22}));
  ij::core::RoiMask mask = ij::core::RoiMask::full(2, 2);
  EXPECT_EQ(z_axis_profile(stack, 0, 0, mask), (std::vector<double>{1, 11, 21}));
}

TEST(ProcessingPreview, BeforeAndAfterOfOnePlane) {
  std::vector<ij::core::PlaneSlot> slots;
  slots.push_back(ij::core::PlaneSlot::memory(
      ij::core::testing::shared_plane_of<std::uint8_t>(2, 1, std::vector<std::uint8_t>{0, 255})));
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {2, 1, 1, 1, 1}, PixelType::U8);
  const auto document = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  auto planes = preview_planes(document, {ij::ops::Operation{ij::ops::Operation::FlipH{}}},
                               ij::ops::ProcessScope::full(stack->dims()), 0, 0, 0);
  ASSERT_TRUE(planes) << planes.error();
  const auto before = planes->before.bytes();
  const auto after = planes->after.bytes();
  // Two pixels at four bytes each, so byte 0 belongs to the left pixel and byte 4 to the right
  // one.
  ASSERT_EQ(before.size(), 8u);
  EXPECT_EQ(before[0], 0);
  EXPECT_EQ(before[4], 255);
  EXPECT_EQ(after[0], 255) << "flipped";
  EXPECT_EQ(after[4], 0);
  // Index 3 does not exist in a stack of a single plane, so an error is expected instead of a
  // preview.
  auto refused = preview_planes(document, {ij::ops::Operation{ij::ops::Operation::FlipH{}}},
                                ij::ops::ProcessScope::full(stack->dims()), 0, 3, 0);
  EXPECT_FALSE(refused);
}

// The run on its own thread: progress and the result come back on the event loop; once the flag is raised
// no progress is written any more.
class MeasureRunThread : public testing::CommandWindow {};

TEST_F(MeasureRunThread, ResultsAndProgressArriveOnTheEventLoop) {
  const auto stack = stack_of(2, 3);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<MeasureProgress> progress;
  // What the result closure received.
  bool arrived = false;
  std::vector<ResultRow> rows;
  std::string error;
  // The closures write to the test's locals by reference without a lock, which relies on both
  // being called on the event loop that `wait_until` runs.
  auto on_result = [&](ui::AppWindow&, std::expected<std::vector<ResultRow>, std::string> result) {
    arrived = true;
    if (result)
      rows = std::move(*result);
    else
      error = result.error();
  };
  auto on_progress = [&](ui::AppWindow&, MeasureProgress p) { progress.push_back(p); };
  start_measure_run(window_, stack, {{"a", ij::core::testing::rect(0, 0, 4, 4)}}, full_scope(stack),
                    {{}, {}, 1, std::nullopt, "s", nullptr, {}}, cancel, on_progress, on_result);
  ASSERT_TRUE(wait_until([&] { return arrived; }));
  EXPECT_EQ(error, "");
  EXPECT_EQ(rows.size(), 6u);
  ASSERT_FALSE(progress.empty());
  // Only the result was waited for, so this also requires the final progress report to be
  // delivered no later than the result.
  EXPECT_EQ(progress.back().done, 6u);

  // Cancelled while the first plane is read: no rows, and no progress is written once the flag is up.
  progress.clear();
  // Cleared so that the empty checks at the end speak of the second run alone.
  rows.clear();
  arrived = false;
  // The plane gets a raw pointer to the token handed to the run; the test's own shared pointer
  // keeps it alive.
  const auto raising = stack_of(2, 3, cancel.get(), 0);
  start_measure_run(window_, raising, {{"a", ij::core::testing::rect(0, 0, 4, 4)}}, full_scope(raising), {},
                    cancel, on_progress, on_result);
  ASSERT_TRUE(wait_until([&] { return arrived; }));
  EXPECT_EQ(error, "Cancelled");
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(progress.empty());
}

}  // namespace
}  // namespace app
