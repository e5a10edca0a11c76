#pragma once
// Resident memory previews: one coarse pyramid level of an image copied wholly into memory (the
// "overview"), so that navigation draws from it without reading tiles. A choice (made by the user or by the
// upkeep timer) becomes a `ResidentPreviewJob` after the per-image and the all-images budgets are checked;
// the long-lived build worker copies the level plane by plane and stores the copy in the entry, unless the
// entry was reset or changed meanwhile (cancel flag and revision). The state lives in each entry
// (`ResidentPreviewState`, guarded by the state lock).
//
// Lock order: the queue lock and the state lock are never held together.
//
// Reading a resident preview: under the state lock, `resident_level_of(entry)` gives the held copy (every
// plane in memory: `Hyperstack::resident_plane_at` answers without file access) with its level index and
// the level's spacing in image pixels, or none.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/app_state.hpp"
#include "ij-core/stack.hpp"

namespace app {

/// The most bytes one image's preview may hold: 256 MiB.
inline constexpr std::uint64_t max_resident_preview_bytes = 256ull << 20;
/// The most bytes all previews together may reserve: 1 GiB.
inline constexpr std::uint64_t max_resident_total_bytes = 1ull << 30;
/// The most planes a preview level may have.
inline constexpr std::uint64_t max_resident_preview_planes = 1'000'000;

/// One build: what it copies and how it is cancelled.
struct ResidentPreviewJob {
  PyramidLevelRef source;
  ij::core::SharedStack level_stack;
  std::uint64_t level = 0;
  std::uint64_t bytes = 0;
  std::uint64_t planes = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::uint64_t revision = 0;
};

/// The user's memory-preview choice as the preference remembers it; none in the cell: automatic.
struct MemoryPreviewChoice {
  bool enabled = false;
  std::uint64_t level = 0;
};

/// The preference cell shared by the chooser's handler and the upkeep timer. Any thread.
struct MemoryPreviewCell {
  std::mutex mutex;  ///< guards `choice`; a leaf lock
  std::optional<MemoryPreviewChoice> choice;
};

/// `bytes`, or "overview dimensions overflow" when the product that gave it overflowed.
[[nodiscard]] std::expected<std::uint64_t, std::string> overview_byte_size(bool no_overflow,
                                                                           std::uint64_t bytes);

/// The build of pyramid level `level` of the entry, checked against the level's shape (C and T as the
/// image's, width, height and Z not larger), one million planes and 256 MiB; the errors' texts are those the
/// chooser shows after "Memory preview unavailable: ". The cancel flag, progress and revision are filled by
/// `start_resident_preview`. Caller holds the state lock.
[[nodiscard]] std::expected<ResidentPreviewJob, std::string> make_resident_preview_job(
    const ImageEntry& entry, std::uint64_t level);

/// Whether `bytes` more for image `identity` keep every image's reservation within 1 GiB: "memory preview
/// reservation overflow" when the others' sum overflows, else the combined-limit message naming the others'
/// MiB. Caller holds the state lock.
[[nodiscard]] std::expected<void, std::string> check_resident_budget(std::span<const ImageEntry> entries,
                                                                     std::uint64_t identity,
                                                                     std::uint64_t bytes);

/// The bytes all entries reserve (saturating). Caller holds the state lock.
[[nodiscard]] std::uint64_t resident_reserved_bytes(std::span<const ImageEntry> entries);

/// Resets the entry's preview and records the build of `job` in it; completes `job` with a fresh cancel
/// flag, progress counter and the entry's new revision. Caller holds the state lock.
void start_resident_preview(ImageEntry& entry, ResidentPreviewJob& job);

/// True while the job is not cancelled and some open image still matches its source with its revision.
/// Caller holds the state lock.
[[nodiscard]] bool resident_job_matches(const ResidentPreviewJob& job, const AppState& state);

/// Whether a preview can be kept for the entry at all: its stack cuts sections itself, it has a pyramid of
/// at least one level and level 0 is its own stack.
[[nodiscard]] bool resident_preview_possible(const ImageEntry& entry);

/// The memory-preview chooser's content for an entry.
struct PreviewLevelChoice {
  std::vector<std::string> options;
  std::string description;
  int selected = 0;
  bool enabled = false;
  friend bool operator==(const PreviewLevelChoice&, const PreviewLevelChoice&) = default;
};

/// "Off", "Keep Level 2" (more than 2 levels), "Keep Level 3" (more than 3), the selection and the
/// description: the error, "Holding Level {} · {}", "Loading Level {} · {}/{} planes", or empty. Caller holds
/// the state lock.
[[nodiscard]] PreviewLevelChoice resident_preview_choices(const ImageEntry& entry);

/// The chooser without an active image: "Off" alone, disabled.
[[nodiscard]] PreviewLevelChoice no_resident_preview_choices();

/// A size as the chooser writes it: "{:.1} MiB" from 1 MiB on, else "{:.1} KiB".
[[nodiscard]] std::string resident_size_text(std::uint64_t bytes);

/// The held copy of an entry's preview level, for the display paths.
struct ResidentLevel {
  ij::core::SharedStack stack;  ///< every plane in memory
  std::uint64_t level = 0;
};

/// The entry's held preview when it still belongs to the entry's document; none while it is only being
/// built. Caller holds the state lock.
[[nodiscard]] std::optional<ResidentLevel> resident_level_of(const ImageEntry& entry);

/// The jobs waiting for the build worker, oldest first. The worker is woken through its job slot after
/// each push. Any thread.
class ResidentPreviewQueue {
 public:
  /// Removes every waiting job that is cancelled or is for the same image and appends `job`. Ignored once
  /// closed.
  void push(ResidentPreviewJob job);
  /// The oldest waiting job; none when there is none or the queue is closed.
  [[nodiscard]] std::optional<ResidentPreviewJob> take();
  /// Closes the queue: the worker ends and running builds see the close.
  void close();
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;  ///< guards `jobs_` and `closed_`; never held with the state lock
  std::deque<ResidentPreviewJob> jobs_;
  bool closed_ = false;
};

/// A plane of a held preview level: in memory, not lazy, not cached, reading regions from memory.
class ResidentPreviewSource final : public ij::core::PlaneProvider {
 public:
  explicit ResidentPreviewSource(ij::core::SharedPlane plane) : plane_(std::move(plane)) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override { return plane_; }
  [[nodiscard]] std::string describe() const override { return "resident memory preview"; }
  [[nodiscard]] bool is_lazy() const override { return false; }
  [[nodiscard]] bool cacheable() const override { return false; }
  [[nodiscard]] ij::core::SharedPlane resident_plane() const override { return plane_; }
  [[nodiscard]] bool supports_region_reads() const override { return true; }
  [[nodiscard]] ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override;

 private:
  ij::core::SharedPlane plane_;
};

/// Copies the job's level into memory: none when `cancelled` answers true (asked before and after every
/// plane and once more at the end), else the new stack or the error text. Any thread; may read files.
[[nodiscard]] std::expected<std::optional<ij::core::SharedStack>, std::string> build_resident_level(
    const ResidentPreviewJob& job, const std::function<bool()>& cancelled);

/// The build worker's body for one wake-up: takes the waiting jobs until none is left, the queue closes or
/// the state is gone, builds each and stores the result in the matching entry, then calls `stored` (outside
/// every lock). The worker's own thread.
void resident_preview_worker(ResidentPreviewQueue& queue, std::weak_ptr<AppStateCell> state,
                             const std::function<void()>& stored);

/// The upkeep decisions of one tick, under the state lock: resets previews whose source went away, then
/// (with `keep_overview`) decides for the active entry first and then the others in tab order, by the
/// chosen level when `choice` is set, else automatically (the first level from 1 up that fits both
/// budgets). Returns the jobs to queue, active image first.
[[nodiscard]] std::vector<ResidentPreviewJob> decide_resident_previews(
    AppState& state, bool keep_overview, const std::optional<MemoryPreviewChoice>& choice);

}  // namespace app
