#pragma once
// The window side of the resident memory previews: the memory-preview chooser's handler, the 80 ms upkeep
// timer that decides and starts builds for the open images, the build worker's start, and what follows a
// stored build (the chooser refreshed, the view settled). The decisions themselves are in
// resident_preview.hpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "app/core/app_context.hpp"
#include "app/display/resident_preview.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;
struct TimerConnector;

/// What the chooser's handler and the upkeep timer share: the build queue, the preference cell, the
/// context bundle and the wake-up of the build worker. Owned by their closures; when the last one goes,
/// the queue closes and a running build stops before its next plane.
struct ResidentPreviewHandles {
  std::shared_ptr<ResidentPreviewQueue> queue = std::make_shared<ResidentPreviewQueue>();
  std::shared_ptr<MemoryPreviewCell> cell = std::make_shared<MemoryPreviewCell>();
  AppContext context;
  /// Wakes the build worker (posts into its slot); empty while no worker runs.
  std::function<void()> wake;
  ResidentPreviewHandles() = default;
  ResidentPreviewHandles(const ResidentPreviewHandles&) = delete;
  ResidentPreviewHandles& operator=(const ResidentPreviewHandles&) = delete;
  ~ResidentPreviewHandles() { queue->close(); }
};

/// Starts the build worker on `engine` and returns the handles its closures share. After every stored
/// build the worker posts to the UI thread a refresh of the chooser and `settle_navigation`. UI thread.
[[nodiscard]] std::shared_ptr<ResidentPreviewHandles> start_resident_preview_worker(
    Engine& engine, const AppContext& context);

/// Writes the chooser: the enabled flag when it differs, then the options (only when their texts differ),
/// the selected index and the description, each only when changed. UI thread, state unlocked.
void apply_resident_preview_choices(const PreviewLevelChoice& choice, ui::AppWindow& window);

/// After a change of the previews: nothing while playing; a pending navigation target other than the
/// shown position is navigated to; otherwise queued plane work is dropped and the view redrawn. UI thread.
void settle_navigation(ui::AppWindow& window, const AppContext& context);

/// The chooser's handler for choice `index` (0 Off, 1 Level 2, 2 Level 3): remembers the choice in the cell
/// and, with a preference folder, in its file (a failure is printed, the choice still holds); resets the
/// active image's preview and starts the chosen build within the budgets. Nothing while the 3-D view is
/// requested or without an active image; a refused choice only re-synchronises the chooser. UI thread.
void set_memory_preview_level(ui::AppWindow& window, ResidentPreviewHandles& handles,
                              const std::optional<std::filesystem::path>& preferences, int index);

/// One tick of the upkeep timer: the decisions of `decide_resident_previews` for the `overview_enabled`
/// preference and the cell's choice, the chooser of the active image, then the jobs queued (after the
/// state lock is released). UI thread.
void resident_preview_tick(ui::AppWindow& window, ResidentPreviewHandles& handles);

/// The chooser's callback.
[[nodiscard]] std::span<const HandlerRow> resident_preview_rows();
/// Timer 6.
[[nodiscard]] std::span<const TimerConnector> resident_preview_timers();

}  // namespace app
