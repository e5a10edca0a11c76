#include "app/document/document_jobs.hpp"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "app/commands/edit/history.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/command_window.hpp"
#include "ij-core/tests/plane_values.hpp"

namespace app {
namespace {

using ij::core::PixelType;

// A 4 × 2 8-bit image of C channels and Z slices; sample (x, y) of plane (c, z) is 10·z + 3·c + x + 4·y.
ij::core::ImageDocument small_document(std::uint64_t channels, std::uint64_t slices,
                                       const std::string& name) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < slices; ++z)
    for (std::uint64_t c = 0; c < channels; ++c) {
      std::vector<std::uint8_t> v;
      for (std::uint64_t i = 0; i < 8; ++i) v.push_back(std::uint8_t(10 * z + 3 * c + i));
      slots.push_back(ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(4, 2, v)));
    }
  auto stack = *ij::core::Hyperstack::create(std::move(slots), {4, 2, channels, slices, 1}, PixelType::U8);
  auto document = *ij::core::ImageDocument::from_stack(stack, std::nullopt);
  document.name = name;
  document.calibration = ij::core::Calibration{"µm", 0.5, 0.5, 2.0};
  return document;
}

std::vector<std::uint8_t> plane_samples(const ij::core::ImageDocument& d, std::uint64_t c, std::uint64_t z) {
  auto plane = d.stack->plane_at_czt(c, z, 0);
  EXPECT_TRUE(plane);
  return plane ? ij::core::testing::samples<std::uint8_t>(**plane) : std::vector<std::uint8_t>{};
}

class DocumentJobs : public testing::CommandWindow {
 protected:
  const ImageEntry& entry(std::size_t i) { return context_->state->lock()->documents.at(i); }
  std::size_t tab_count() { return context_->state->lock()->documents.size(); }
  static ij::ops::Operation flip() { return ij::ops::Operation{ij::ops::Operation::FlipH{}}; }
};

TEST(MaxProjectionLimits, AreTestedOnTheSizesAloneInTheirOrder) {
  struct Case {
    ij::core::StackDims dims;
    PixelType type;
    std::string refusal;  // empty: accepted
  };
  const std::string working = "This maximum projection exceeds the 256 MiB working limit per plane.";
  const std::string result =
      "This maximum projection exceeds the 1 GiB result limit across channels and time points.";
  const Case cases[] = {
      {{6000, 6000, 1, 4, 1}, PixelType::Rgb, working},    // 108,000,000 samples
      {{5793, 5793, 1, 4, 1}, PixelType::U8, working},     // 33,558,849 samples
      {{5792, 5792, 1, 4, 1}, PixelType::U8, ""},          // 33,547,264 samples
      {{1u << 20, 32, 32, 2, 1}, PixelType::U8, ""},       // exactly 1 GiB of result
      {{3'303'821, 1, 325, 2, 1}, PixelType::U8, result},  // 1 GiB + 1 byte
      {{1ull << 33, 1ull << 33, 1, 1, 1}, PixelType::U8, "MIP dimensions overflow"},
      {{1ull << 31, 1ull << 31, 1, 1, 1}, PixelType::Rgb, "MIP working size overflows"},
      {{4096, 4096, 1ull << 62, 1, 1}, PixelType::F32, "MIP result size overflows"},
  };
  for (const Case& c : cases) {
    const auto checked = check_max_projection_size(c.dims, c.type);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal) << c.dims.width << "×" << c.dims.height;
  }
}

TEST_F(DocumentJobs, MaximumProjectionOpensANewTabUnlessADialogIsOpen) {
  add_tab(small_document(2, 3, "cells.tif"));
  window_->set_preferences_visible(true);
  start_max_projection(*window_, context_);
  EXPECT_EQ(window_->status_message(), QString()) << "nothing while a modal dialog is open";
  window_->set_preferences_visible(false);
  start_max_projection(*window_, context_);
  EXPECT_EQ(window_->status_message().toStdString(), "Generating maximum projection · 3 slices…");
  ASSERT_TRUE(wait_until([&] { return tab_count() == 2; }));
  const ImageEntry& mip = entry(1);
  EXPECT_EQ(mip.document.display_title(), "MIP — cells.tif");
  EXPECT_EQ(mip.document.stack->dims(), (ij::core::StackDims{4, 2, 2, 1, 1}));
  EXPECT_EQ(plane_samples(mip.document, 1, 0), plane_samples(entry(0).document, 1, 2));
  EXPECT_EQ(mip.document.calibration, entry(0).document.calibration);
  EXPECT_FALSE(mip.document.path);
}

TEST_F(DocumentJobs, TheOtherProjectionsAreNamedForTheirMethod) {
  add_tab(small_document(1, 3, "cells.tif"));
  start_z_projection(*window_, context_, 2);
  EXPECT_EQ(window_->status_message().toStdString(), "Projecting 3 slices…");
  ASSERT_TRUE(wait_until([&] { return tab_count() == 2; }));
  EXPECT_EQ(entry(1).document.display_title(), "AVG_cells.tif");
  EXPECT_EQ(entry(1).document.stack->pixel_type(), PixelType::U8);
  EXPECT_EQ(plane_samples(entry(1).document, 0, 0), plane_samples(entry(0).document, 0, 1))
      << "the mean slice";
  start_z_projection(*window_, context_, 9);
  run_posted();
  EXPECT_EQ(tab_count(), 2u);
}

TEST_F(DocumentJobs, TheThresholdMaskOfOneChannel) {
  add_tab(small_document(2, 1, "two"));
  start_threshold_mask(*window_, context_, 1, 5, 7);
  EXPECT_EQ(window_->status_message(), QStringLiteral("Threshold…"));
  ASSERT_TRUE(wait_until([&] { return tab_count() == 2; }));
  EXPECT_EQ(entry(1).document.display_title(), "MASK_C2-two");
  // Channel 1 holds 3 … 10; 5, 6 and 7 are inside.
  EXPECT_EQ(plane_samples(entry(1).document, 0, 0),
            (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 0, 0, 0}));
}

// A processing result replaces the image it was made from, judged by the tab's identity and version.
TEST_F(DocumentJobs, AProcessingResultIsInstalledOnlyIntoTheVersionItWasMadeFrom) {
  add_tab(small_document(1, 2, "a"));
  add_tab(small_document(1, 2, "b"));
  auto snapshot_of = [&](std::size_t i) { return snapshot_document(entry(i)); };
  const auto full = ij::ops::ProcessScope::full(entry(0).document.stack->dims());

  // The tab that is not active: replaced, with "finished for".
  start_processing_job(*window_, context_, snapshot_of(0), {flip()}, full, "Flip");
  EXPECT_EQ(window_->status_message(), QStringLiteral("Flip…"));
  EXPECT_EQ(wait_for_status("Flip finished"), "Flip finished for a");
  EXPECT_EQ(plane_samples(entry(0).document, 0, 1),
            (std::vector<std::uint8_t>{13, 12, 11, 10, 17, 16, 15, 14}));
  EXPECT_EQ(entry(0).undo_steps.back().label, "Flip");

  // Edited meanwhile: dropped, the edit stays.
  start_processing_job(*window_, context_, snapshot_of(1), {flip()}, full, "Flip");
  {
    auto state = context_->state->lock();
    ++state->documents[1].version;
  }
  EXPECT_EQ(wait_for_status("Flip not"),
            "Flip not applied to b: image changed while processing; run the command again");
  EXPECT_EQ(plane_samples(entry(1).document, 0, 0), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));

  // Closed meanwhile: dropped, the other tab unchanged.
  const auto before = plane_samples(entry(0).document, 0, 0);
  start_processing_job(*window_, context_, snapshot_of(1), {flip()}, full, "Flip");
  close_document(*window_, *context_, 1);
  EXPECT_EQ(wait_for_status("Flip not"), "Flip not applied: b was closed");
  EXPECT_EQ(tab_count(), 1u);
  EXPECT_EQ(plane_samples(entry(0).document, 0, 0), before);

  // The active tab: replaced, and the window is synced instead of a "finished" sentence.
  start_processing_job(*window_, context_, snapshot_of(0), {flip()}, full, "Flip");
  ASSERT_TRUE(wait_until([&] { return entry(0).undo_steps.size() == 2; }));
  EXPECT_FALSE(window_->status_message().startsWith("Flip"));
  EXPECT_EQ(plane_samples(entry(0).document, 0, 0), (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}))
      << "flipped back";

  // A failing operation: "{label} failed: {error}".
  auto outside = full;
  outside.slices = {0, 9};
  start_processing_job(*window_, context_, snapshot_of(0), {flip()}, outside, "Flip");
  EXPECT_EQ(wait_for_status("Flip failed"), "Flip failed: Scope is outside the image dimensions");

  // Inside a selection, a plane that cannot be processed is named by its number.
  auto inside = full;
  inside.selection = ij::core::RoiShape{ij::core::RoiShape::Rect{{0, 0, 2, 2}}};
  const ij::ops::Operation wide{ij::ops::Operation::Filter{{ij::ops::FilterOp::Median{1e308}}}};
  start_processing_job(*window_, context_, snapshot_of(0), {wide}, inside, "Median");
  const std::string failed = wait_for_status("Median failed");
  EXPECT_TRUE(failed.starts_with("Median failed: plane 1: The filter radius 1e+308 is too large")) << failed;
}

TEST_F(DocumentJobs, AnInstalledResultTakesTheTabsPositionClampedToItsSize) {
  auto ten = small_document(1, 10, "ten");
  ten.z = 4;
  add_tab(ten);
  const DocumentSnapshot snapshot = snapshot_document(entry(0));
  EXPECT_TRUE(apply_job_result(*window_, *context_, small_document(1, 3, "three"), snapshot, "Crop"));
  EXPECT_EQ(entry(0).document.z, 2u);
  EXPECT_EQ(entry(0).document.stack->slices(), 3u);
}

// With the keep flag a small result computed on demand is loaded into memory afterwards, silently.
TEST_F(DocumentJobs, AKeptSmallResultIsLoadedIntoMemoryWithoutAReport) {
  add_tab(small_document(1, 2, "a"));
  const auto full = ij::ops::ProcessScope::full(entry(0).document.stack->dims());
  start_processing_job(*window_, context_, snapshot_document(entry(0)),
                       {ij::ops::Operation{ij::ops::Operation::Threshold{2, 5}}}, full, "Threshold");
  // The processed stack computes its planes on demand; the loaded one holds them all in memory.
  auto all_in_memory = [&] {
    if (entry(0).undo_steps.empty()) return false;
    for (const ij::core::PlaneSlot& slot : entry(0).document.stack->slots())
      if (!slot.memory_plane()) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(all_in_memory));
  EXPECT_EQ(plane_samples(entry(0).document, 0, 1), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(plane_samples(entry(0).document, 0, 0),
            (std::vector<std::uint8_t>{0, 0, 255, 255, 255, 255, 0, 0}));
  EXPECT_FALSE(window_->status_message().contains("loaded in"));
}

// A Gaussian over slices 2-5 of six: once the result is in memory (its planes computed ahead of any
// reader, a save reading them one after another meanwhile), every plane in the scope equals the filter
// applied to that source plane alone, byte for byte, and the others are the source's own planes.
TEST_F(DocumentJobs, AStackResultEqualsTheOperationAppliedPlaneByPlane) {
  constexpr std::uint64_t w = 67, h = 41, slices = 6;
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < slices; ++z) {
    std::vector<std::uint8_t> v(w * h);
    for (std::uint64_t i = 0; i < v.size(); ++i) v[i] = std::uint8_t(((i + z) * 2654435761u) >> 13);
    slots.push_back(ij::core::PlaneSlot::memory(ij::core::testing::shared_plane_of<std::uint8_t>(w, h, v)));
  }
  const auto source = *ij::core::Hyperstack::create(std::move(slots), {w, h, 1, slices, 1}, PixelType::U8);
  add_tab(*ij::core::ImageDocument::from_stack(source, std::nullopt));
  const ij::ops::Operation gaussian{ij::ops::Operation::Filter{{ij::ops::FilterOp::Gaussian{2}}}};
  auto scope = ij::ops::ProcessScope::full(source->dims());
  scope.slices = {1, 5};
  start_processing_job(*window_, context_, snapshot_document(entry(0)), {gaussian}, scope, "Gaussian Blur");
  ASSERT_TRUE(wait_until([&] { return !entry(0).undo_steps.empty(); }));
  std::vector<std::vector<std::uint8_t>> read;
  for (std::uint64_t z = 0; z < slices; ++z) read.push_back(plane_samples(entry(0).document, 0, z));
  auto all_in_memory = [&] {
    for (const ij::core::PlaneSlot& slot : entry(0).document.stack->slots())
      if (!slot.memory_plane()) return false;
    return true;
  };
  ASSERT_TRUE(wait_until(all_in_memory));
  for (std::uint64_t z = 0; z < slices; ++z) {
    const auto& plane = **source->plane_at(z);
    std::vector<std::uint8_t> expected = ij::core::testing::samples<std::uint8_t>(plane);
    if (scope.slices.contains(z)) {
      auto blurred = ij::ops::apply_operation(gaussian, plane, z);
      ASSERT_TRUE(blurred);
      expected = ij::core::testing::samples<std::uint8_t>(*blurred);
      EXPECT_NE(expected, ij::core::testing::samples<std::uint8_t>(plane)) << "slice " << z;
    }
    EXPECT_EQ(read[z], expected) << "slice " << z << " as read while the result was computed";
    EXPECT_EQ(plane_samples(entry(0).document, 0, z), expected) << "slice " << z << " in memory";
  }
}

// A plane computed on demand (no file behind it) whose loads off the UI thread wait while `open` is false,
// counted. (Without display workers the window draws the shown plane on the UI thread.)
class GatedPlane final : public ij::core::PlaneProvider {
 public:
  GatedPlane(const std::atomic<bool>& open, std::atomic<int>& loads) : open_(open), loads_(loads) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override {
    using namespace std::chrono_literals;
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
      ++loads_;
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!open_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    return ij::core::testing::shared_plane_of<std::uint8_t>(4, 2, {0, 40, 80, 120, 160, 200, 240, 255});
  }
  [[nodiscard]] std::string describe() const override { return "gated plane"; }
  [[nodiscard]] bool is_lazy() const override { return false; }

 private:
  const std::atomic<bool>& open_;
  std::atomic<int>& loads_;
};

// An Undo while a Gaussian's result is being copied into memory stops the copy; a Redo brings the result
// back and copies it into memory again, as the apply did, rather than leaving every plane to be computed
// when it is shown.
TEST_F(DocumentJobs, ARedoneResultIsCopiedIntoMemoryAsTheAppliedOneWas) {
  connect_handlers(history_command_rows());
  const auto planes = std::uint64_t(4 * tbb::this_task_arena::max_concurrency() + 8);
  std::atomic<bool> open{false};
  std::atomic<int> loads{0};
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t z = 0; z < planes; ++z)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<GatedPlane>(open, loads)));
  const auto source = *ij::core::Hyperstack::create(std::move(slots), {4, 2, 1, planes, 1}, PixelType::U8);
  add_tab(*ij::core::ImageDocument::from_stack(source, std::nullopt));
  const ij::ops::Operation gaussian{ij::ops::Operation::Filter{{ij::ops::FilterOp::Gaussian{1}}}};
  start_processing_job(*window_, context_, snapshot_document(entry(0)), {gaussian},
                       ij::ops::ProcessScope::full(source->dims()), "Gaussian Blur");
  // Installed, and its copy into memory under way (held at the source's planes).
  ASSERT_TRUE(wait_until([&] { return !entry(0).undo_steps.empty() && loads > 0; }));
  const std::weak_ptr<const ij::core::Hyperstack> result = entry(0).document.stack;
  window_->undo();
  ASSERT_EQ(entry(0).document.stack, source);
  open = true;
  // The copy stops: then only the redo step holds the result.
  ASSERT_TRUE(wait_until([&] { return result.use_count() == 1; }));
  window_->redo();
  ASSERT_EQ(entry(0).document.stack, result.lock());
  const auto in_memory = [&] {
    const auto& redone = entry(0).document.stack->slots();
    return std::uint64_t(std::ranges::count_if(redone, [](const auto& slot) { return slot.memory_plane(); }));
  };
  EXPECT_TRUE(wait_until([&] { return in_memory() == planes; })) << in_memory() << " of " << planes;
  EXPECT_FALSE(window_->status_message().contains("loaded in"));
}

}  // namespace
}  // namespace app
