/*
 * Checks how one reduced level of a pyramid is copied into memory and dropped again. The fixture
 * opens a computed image in a tab and starts a worker; a choice in the menu or a timer tick asks
 * for a level, and the finished copy shows up in the window's label once the event loop has run.
 * Window and worker share the application state behind a lock, so the checks hold that lock only
 * briefly.
 */
#include "app/display/resident_preview_upkeep.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/display/document_sync.hpp"
#include "app/display/pyramid.hpp"
#include "app/tests/commands/command_window.hpp"
#include "app/tests/display/synthetic_pyramid.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// Refuses every section it is asked for. It is attached only so that level 0 has a section source.
class NoSectionsHere final : public ij::core::VolumeSliceSource {
 public:
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> slice(
      ij::core::SliceAxis, std::uint64_t, std::uint64_t, std::uint64_t,
      const ij::core::SelRect&) const override {
    return std::unexpected(std::string("no sections"));
  }
};

// A document over a synthetic 8192² pyramid of five levels (factors 1 to 16), level 0 cutting sections.
ij::core::ImageDocument sectioned_pyramid(std::shared_ptr<std::atomic<std::uint64_t>> reads) {
  auto document = testing::synthetic_pyramid_document(8192, 8192, 5, 1, std::move(reads));
  // The pyramid is copied so that its first level can be replaced. The new level 0 keeps the
  // slots, dimensions and pixel type and gains the source.
  auto pyramid = std::make_shared<ij::core::ZarrPyramid>(*document.pyramid);
  const auto& first = pyramid->levels.front().stack;
  pyramid->levels.front().stack = *ij::core::Hyperstack::with_source(
      first->slots(), first->dims(), first->pixel_type(), std::make_shared<NoSectionsHere>());
  // Built anew on the replaced stack, so the document and its pyramid share the same level 0
  // object.
  auto rebuilt =
      *ij::core::ImageDocument::create(pyramid->levels.front().stack, std::nullopt, document.displays);
  rebuilt.pyramid = std::move(pyramid);
  return rebuilt;
}

class ResidentPreviewUpkeep : public testing::CommandWindow {
 protected:
  void SetUp() override {
    start(false);
    add_tab(sectioned_pyramid(reads_));
    handles_ = start_resident_preview_worker(engine_, *context_);
  }
  void TearDown() override {
    handles_.reset();  // closes the queue and the worker's slot before the engine joins
    CommandWindow::TearDown();
  }
  // Runs the event loop until the chooser's description is `text` (the worker posts the refresh).
  bool wait_for_label(const QString& text) {
    return wait_until([&] { return window_->memory_preview_label() == text; });
  }

  // Shared by the planes of all levels; a region read or a whole-plane load adds one.
  std::shared_ptr<std::atomic<std::uint64_t>> reads_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ResidentPreviewHandles> handles_;
};

TEST_F(ResidentPreviewUpkeep, ChoosingALevelBuildsItAndRemembersTheChoice) {
  // Showing the image offers the levels it can keep.
  sync_active_document_to_window(*window_, *context_);
  EXPECT_EQ(window_->memory_preview_choices(), (QStringList{"Off", "Keep Level 2", "Keep Level 3"}));
  EXPECT_FALSE(window_->resident_preview_on());

  // The argument is a position in the chooser, not a level: position 1 is "Keep Level 2".
  set_memory_preview_level(*window_, *handles_, folder_.path, 1);
  EXPECT_TRUE(window_->memory_preview_enabled());
  EXPECT_EQ(window_->memory_preview_choices(), (QStringList{"Off", "Keep Level 2", "Keep Level 3"}));
  EXPECT_EQ(window_->memory_preview_index(), 1);
  // Level 2 has factor 4: 8192 / 4 = 2048, and 2048 × 2048 samples of 2 bytes make 8 MiB.
  ASSERT_TRUE(wait_for_label(QStringLiteral("Holding Level 2 · 8.0 MiB")))
      << window_->memory_preview_label().toStdString();
  EXPECT_EQ(reads_->load(), 1u) << "level 2 copied with one plane load";
  std::ifstream file(folder_.path / "memory-preview-level.txt");
  std::stringstream text;
  text << file.rdbuf();
  // The file holds the level number, 2, although the chosen position was 1.
  EXPECT_EQ(text.str(), "2\n");
  {
    // The block ends the lock before the window is synchronised from the same context; `entry`
    // refers into the locked state and must not outlive it.
    auto state = context_->state->lock();
    const ImageEntry& entry = state->documents.front();
    const auto held = resident_level_of(entry);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->level, 2u);
    // The display path resolves level 2 to the copy in memory.
    EXPECT_EQ(resolve_pyramid_level(entry, entry.document, 2).stack, held->stack);
  }
  sync_active_document_to_window(*window_, *context_);
  EXPECT_TRUE(window_->resident_preview_on());

  // Off drops the copy at once and is remembered as 0.
  set_memory_preview_level(*window_, *handles_, folder_.path, 0);
  EXPECT_EQ(window_->memory_preview_index(), 0);
  // Checked without waiting for the event loop, so the label must be cleared within the call
  // itself.
  EXPECT_EQ(window_->memory_preview_label(), QString());
  EXPECT_FALSE(resident_level_of(context_->state->lock()->documents.front()));
  std::ifstream off(folder_.path / "memory-preview-level.txt");
  std::stringstream off_text;
  off_text << off.rdbuf();
  // Exactly one line: the new choice replaces the earlier "2" and is not appended to it.
  EXPECT_EQ(off_text.str(), "0\n");
}

TEST_F(ResidentPreviewUpkeep, TheTimerKeepsAnOverviewAutomaticallyAndForgetsAChangedDocument) {
  resident_preview_tick(*window_, *handles_);
  // One channel and one slice make one plane. The event loop has not run since the tick, so no
  // progress from the worker can show yet.
  EXPECT_EQ(window_->memory_preview_label(), QStringLiteral("Loading Level 1 · 0/1 planes"));
  // Level 1 is 4096 × 4096 samples of 2 bytes, 32 MiB.
  ASSERT_TRUE(wait_for_label(QStringLiteral("Holding Level 1 · 32.0 MiB")))
      << window_->memory_preview_label().toStdString();
  EXPECT_EQ(window_->memory_preview_index(), 0) << "an automatic level 1 is not one of the chooser's";

  // The pixels change in place: the next tick forgets the copy and decides anew.
  context_->state->lock()->documents.front().version += 1;
  resident_preview_tick(*window_, *handles_);
  EXPECT_EQ(window_->memory_preview_label(), QStringLiteral("Loading Level 1 · 0/1 planes"));
  ASSERT_TRUE(wait_for_label(QStringLiteral("Holding Level 1 · 32.0 MiB")))
      << window_->memory_preview_label().toStdString();

  // With the preference off nothing more is started.
  context_->state->lock()->overview_enabled = false;
  // The new version makes the held copy stale, so the empty label shows both that it was forgotten
  // and that no other was begun.
  context_->state->lock()->documents.front().version += 1;
  resident_preview_tick(*window_, *handles_);
  EXPECT_EQ(window_->memory_preview_label(), QString());
  EXPECT_EQ(handles_->queue->waiting(), 0u);
}

TEST_F(ResidentPreviewUpkeep, WithoutAnImageOnlyOffIsOffered) {
  context_->state->lock()->documents.clear();
  // Stale values, set so that the tick has something to correct.
  window_->set_memory_preview_choices({"Off", "Keep Level 2"});
  window_->set_memory_preview_enabled(true);
  resident_preview_tick(*window_, *handles_);
  EXPECT_EQ(window_->memory_preview_choices(), QStringList{"Off"});
  EXPECT_FALSE(window_->memory_preview_enabled());
  set_memory_preview_level(*window_, *handles_, folder_.path, 1);
  EXPECT_FALSE(std::filesystem::exists(folder_.path / "memory-preview-level.txt")) << "nothing to choose for";
}

}  // namespace
}  // namespace app
