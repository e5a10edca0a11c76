#include "app/commands/analyze/measure_across.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using ij::core::RoiShape;
using ij::core::SelRect;

// A plane that waits while its gate is shut, so that a test can act while a run is under way.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int waiting = 0;
  void set(bool is_open) {
    {
      std::scoped_lock lock(mutex);
      open = is_open;
    }
    changed.notify_all();
  }
  int waiters() {
    std::scoped_lock lock(mutex);
    return waiting;
  }
};

class GatedPlane final : public ij::core::PlaneProvider {
 public:
  GatedPlane(std::shared_ptr<Gate> gate, ij::core::SharedPlane plane)
      : gate_(std::move(gate)), plane_(std::move(plane)) {}
  std::expected<ij::core::SharedPlane, std::string> load() const override {
    std::unique_lock lock(gate_->mutex);
    ++gate_->waiting;
    gate_->changed.wait(lock, [&] { return gate_->open; });
    --gate_->waiting;
    return plane_;
  }
  std::string describe() const override { return "gated plane"; }
  bool cacheable() const override { return false; }

 private:
  std::shared_ptr<Gate> gate_;
  ij::core::SharedPlane plane_;
};

class MeasureAcross : public testing::CommandWindow {
 protected:
  // A 6 × 4 8-bit C × Z × T image whose every pixel of plane (c, z, t) holds 100c + 10z + t + 1; with a
  // gate, every plane waits on it.
  void open_image(std::uint64_t c, std::uint64_t z, std::uint64_t t, std::shared_ptr<Gate> gate = nullptr) {
    std::vector<ij::core::PlaneSlot> slots;
    for (std::uint64_t tt = 0; tt < t; ++tt)
      for (std::uint64_t zz = 0; zz < z; ++zz)
        for (std::uint64_t cc = 0; cc < c; ++cc) {
          auto plane = ij::core::testing::shared_plane_of<std::uint8_t>(
              6, 4, std::vector<std::uint8_t>(24, std::uint8_t(100 * cc + 10 * zz + tt + 1)));
          slots.push_back(gate ? ij::core::PlaneSlot::lazy(std::make_shared<const GatedPlane>(gate, plane))
                               : ij::core::PlaneSlot::memory(plane));
        }
    auto stack = *ij::core::Hyperstack::create(std::move(slots), {6, 4, c, z, t}, ij::core::PixelType::U8);
    auto document = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
    document.name = "cells";
    add_tab(std::move(document));
    connect_handlers(measure_across_rows());
  }
  void save_regions(std::size_t count, std::optional<std::uint64_t> selected = std::nullopt) {
    auto state = context_->state->lock();
    for (std::size_t i = 0; i < count; ++i)
      state->roi_list.push_back(
          {std::nullopt, "r" + std::to_string(i + 1), RoiShape{RoiShape::Rect{SelRect{i, 0, 2, 2}}}});
    state->roi_selected = selected;
  }
  std::string message() const { return window_->measure_across_message().toStdString(); }
  std::shared_ptr<std::atomic<bool>> flag() {
    return context_->state->lock()->pending_measure_across->cancel;
  }
};

// Three regions on 2 channels × 4 slices × 2 frames: 48 rows, frame outermost, then slice, channel and
// region, each with its position columns and label; the dialog closes and the status names the image.
TEST_F(MeasureAcross, EveryRegionOnEveryChosenPlane) {
  open_image(2, 4, 2);
  save_regions(3);
  window_->show_measure_across();
  ASSERT_TRUE(window_->measure_across_visible());
  EXPECT_EQ(window_->measure_source_name(), QStringLiteral("Source: cells"));
  EXPECT_EQ(window_->measure_last_channel(), 2);
  EXPECT_EQ(window_->measure_last_z(), 4);
  EXPECT_EQ(window_->measure_last_t(), 2);
  EXPECT_TRUE(window_->measure_across_valid());
  EXPECT_EQ(message(), "3 ROI(s) × 16 plane(s).\nAppends labeled results; source pixels stay unchanged.");

  window_->measure_across_result(true);
  EXPECT_TRUE(window_->measure_across_busy());
  EXPECT_EQ(message(), "Measuring… Cancel discards the entire run.");
  window_->measure_across_result(true);  // a second press while busy starts nothing
  ASSERT_TRUE(wait_until([&] { return !window_->measure_across_visible(); }));
  EXPECT_FALSE(window_->measure_across_busy());
  EXPECT_TRUE(window_->results_visible());
  EXPECT_EQ(window_->status_message(), QStringLiteral("cells: added 48 ROI measurements."));
  EXPECT_FALSE(context_->state->lock()->pending_measure_across) << "the run ended its context";

  const auto state = context_->state->lock();
  ASSERT_EQ(state->result_table_rows.size(), 48u);
  EXPECT_EQ(state->result_table_rows[0].label, "cells · r1 · C1 Z1 T1");
  EXPECT_EQ(state->result_table_rows[1].label, "cells · r2 · C1 Z1 T1");
  EXPECT_EQ(state->result_table_rows[3].label, "cells · r1 · C2 Z1 T1");
  EXPECT_EQ(state->result_table_rows[6].label, "cells · r1 · C1 Z2 T1");
  EXPECT_EQ(state->result_table_rows[47].label, "cells · r3 · C2 Z4 T2");
  const auto& columns = state->result_column_codes;
  for (const auto column :
       {ij::ops::ResultColumn::Mean, ij::ops::ResultColumn::Roi, ij::ops::ResultColumn::Ch,
        ij::ops::ResultColumn::Slice, ij::ops::ResultColumn::Frame})
    EXPECT_NE(std::find(columns.begin(), columns.end(), column), columns.end()) << int(column);
  EXPECT_EQ(window_->results_rows().size(), 48);
}

// With an intensity image chosen in Set Measurements, each plane's means come from the intensity image's
// plane at the same position, and each label names that position; the areas stay the source's.
TEST_F(MeasureAcross, AnIntensityImageSuppliesEachPlanesMeans) {
  open_image(1, 2, 1);
  std::vector<ij::core::SharedPlane> planes;
  for (std::uint8_t v : {40, 90})
    planes.push_back(
        ij::core::testing::shared_plane_of<std::uint8_t>(6, 4, std::vector<std::uint8_t>(24, v)));
  auto other = *ij::core::ImageDocument::from_stack(*ij::core::Hyperstack::from_slices(planes), std::nullopt);
  other.name = "other";
  const std::uint64_t intensity = add_tab(std::move(other));
  {
    auto state = context_->state->lock();
    state->intensity_image = intensity;
    state->active_index = 0;
  }
  save_regions(1);
  window_->show_measure_across();
  ASSERT_TRUE(window_->measure_across_visible()) << window_->status_message().toStdString();
  window_->measure_across_result(true);
  ASSERT_TRUE(wait_until([&] { return !window_->measure_across_visible(); }));
  const auto state = context_->state->lock();
  ASSERT_EQ(state->result_table_rows.size(), 2u);
  EXPECT_EQ(state->result_table_rows[0].label, "cells · intensity: other C1 Z1 T1 · r1 · C1 Z1 T1");
  EXPECT_EQ(state->result_table_rows[1].label, "cells · intensity: other C1 Z2 T1 · r1 · C1 Z2 T1");
  const auto& columns = state->result_column_codes;
  const auto mean =
      std::size_t(std::find(columns.begin(), columns.end(), ij::ops::ResultColumn::Mean) - columns.begin());
  const auto area =
      std::size_t(std::find(columns.begin(), columns.end(), ij::ops::ResultColumn::Area) - columns.begin());
  ASSERT_LT(mean, columns.size());
  ASSERT_LT(area, columns.size());
  EXPECT_EQ(state->result_table_rows[0].cells[mean], 40.0);
  EXPECT_EQ(state->result_table_rows[1].cells[mean], 90.0);
  EXPECT_EQ(state->result_table_rows[1].cells[area], 4.0);
}

// The summary follows each change; the first error shows, in the order of the checks; nothing changes the
// message while a run is busy.
TEST_F(MeasureAcross, ValidationOfTheChoices) {
  open_image(3, 10, 1);
  save_regions(3);
  window_->show_measure_across();
  struct Case {
    int roi_choice, first_c, last_c, first_z, last_z;
    bool limit;
    const char* expected;
  };
  const Case cases[] = {
      {0, 1, 3, 1, 10, false,
       "3 ROI(s) × 30 plane(s).\nAppends labeled results; source pixels stay unchanged."},
      {0, 1, 2, 1, 5, false,
       "3 ROI(s) × 10 plane(s).\nAppends labeled results; source pixels stay unchanged."},
      {0, 3, 2, 1, 10, false, "Channels: enter an ordered range from 1 to 3."},
      {0, 1, 3, 4, 3, true, "Z slices: enter an ordered range from 1 to 10."},
      {0, 1, 3, 1, 10, true, "Set a threshold on the source image, or turn off threshold limiting."},
      {1, 1, 3, 1, 10, false, "Select a saved ROI, then reopen this dialog."},
  };
  for (const Case& c : cases) {
    window_->set_measure_roi_choice(c.roi_choice);
    window_->set_measure_first_channel(c.first_c);
    window_->set_measure_last_channel(c.last_c);
    window_->set_measure_first_z(c.first_z);
    window_->set_measure_last_z(c.last_z);
    window_->set_measure_limit_to_threshold(c.limit);
    window_->measure_across_changed();
    EXPECT_EQ(message(), c.expected);
    EXPECT_EQ(window_->measure_across_valid(), std::string(c.expected).find("ROI(s)") != std::string::npos);
  }
  window_->set_measure_across_busy(true);
  window_->set_measure_roi_choice(0);
  window_->measure_across_changed();
  EXPECT_EQ(message(), "Select a saved ROI, then reopen this dialog.") << "left alone while busy";

  // Opening without saved regions only says so.
  window_->measure_across_result(false);
  context_->state->lock()->roi_list.clear();
  window_->set_status_message(QString());
  window_->show_measure_across();
  EXPECT_FALSE(window_->measure_across_visible());
  EXPECT_EQ(window_->status_message(), QStringLiteral("Add regions to the ROI Manager first."));
}

// Cancel during a run: the dialog closes at once and no row is ever added.
TEST_F(MeasureAcross, CancelAddsNothing) {
  auto gate = std::make_shared<Gate>();
  open_image(1, 3, 1, gate);
  save_regions(2);
  window_->show_measure_across();
  const auto cancel = flag();
  gate->set(false);
  window_->measure_across_result(true);
  ASSERT_TRUE(wait_until([&] { return gate->waiters() == 1; }));
  window_->measure_across_result(false);
  EXPECT_FALSE(window_->measure_across_visible());
  EXPECT_FALSE(window_->measure_across_busy());
  gate->set(true);
  // The run and its end are over once nothing but this test holds the flag.
  ASSERT_TRUE(wait_until([&] { return cancel.use_count() == 1; }));
  EXPECT_TRUE(cancel->load());
  EXPECT_TRUE(context_->state->lock()->result_table_rows.empty());
  EXPECT_FALSE(window_->measure_across_visible());
}

// The source closed while the run went: the rows are discarded with the sentence, the dialog stays and
// Measure is off.
TEST_F(MeasureAcross, ClosingTheSourceDiscardsTheRun) {
  auto gate = std::make_shared<Gate>();
  open_image(1, 2, 1, gate);
  save_regions(1);
  window_->show_measure_across();
  gate->set(false);
  window_->measure_across_result(true);
  ASSERT_TRUE(wait_until([&] { return gate->waiters() == 1; }));
  {
    auto state = context_->state->lock();
    state->documents.clear();
  }
  gate->set(true);
  ASSERT_TRUE(wait_until([&] { return !window_->measure_across_busy(); }));
  EXPECT_EQ(message(), measure_across_discarded);
  EXPECT_FALSE(window_->measure_across_valid());
  EXPECT_TRUE(window_->measure_across_visible());
  EXPECT_TRUE(context_->state->lock()->result_table_rows.empty());

  // The context is over: Measure does nothing more until the dialog opens again.
  window_->measure_across_result(true);
  EXPECT_FALSE(window_->measure_across_busy());
}

// Measure on a source that changed since the opening refuses in the dialog, before any run.
TEST_F(MeasureAcross, AChangedSourceIsRefusedBeforeTheRun) {
  open_image(1, 2, 1);
  save_regions(1);
  window_->show_measure_across();
  {
    auto state = context_->state->lock();
    ++state->documents[0].version;
  }
  window_->measure_across_result(true);
  EXPECT_FALSE(window_->measure_across_busy());
  EXPECT_EQ(message(), measure_across_source_changed);
}

}  // namespace
}  // namespace app
