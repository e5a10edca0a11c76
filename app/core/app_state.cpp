/*
 * Creates and compares the open images' entries and guards the session state that holds them. Work
 * starts from a copy made by `snapshot_document`; when its result comes back,
 * `locate_snapshot_document` looks the entry up by identity and `snapshot_matches_entry` decides
 * whether the result still applies. Identities and preview revisions come from two process-wide
 * atomic counters, so they can be drawn without the state lock. Unsaved changes are found by
 * comparing edit numbers and export metadata with the record kept at the last save, and undo
 * history is trimmed by step count, then by bytes.
 */
#include "app/core/app_state.hpp"

#include <algorithm>
#include <cmath>

#include "ij-core/cache.hpp"
#include "ij-core/invariant.hpp"
#include "ij-core/numeric.hpp"

namespace app {
namespace {

std::atomic<std::uint64_t> entry_identity_counter{1};

// Plain `==` is false for NaN against NaN, so a document with a NaN in its calibration or display
// range would otherwise look changed in every comparison.
bool same_number(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_calibration(const std::optional<ij::core::Calibration>& a,
                      const std::optional<ij::core::Calibration>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->unit == b->unit && same_number(a->pixel_width, b->pixel_width) &&
         same_number(a->pixel_height, b->pixel_height) && same_number(a->z_spacing, b->z_spacing);
}

bool same_displays(const std::vector<ij::core::ChannelDisplay>& a,
                   const std::vector<ij::core::ChannelDisplay>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_number(a[i].min, b[i].min) || !same_number(a[i].max, b[i].max)) return false;
    if (a[i].lut != b[i].lut || a[i].active != b[i].active) return false;
  }
  return true;
}

bool same_ranges(const std::vector<std::pair<double, double>>& a,
                 const std::vector<std::pair<double, double>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_number(a[i].first, b[i].first) || !same_number(a[i].second, b[i].second)) return false;
  return true;
}

// Bytes held by a whole-image snapshot of an in-memory stack; lazy stacks and selection steps hold none.
std::uint64_t step_bytes(const EditStep& step) {
  const auto* record = std::get_if<DocumentRecord>(&step.record);
  // `record` is null for a selection step, so this test must come before the stack is read.
  if (!record || !record->document.stack || record->document.stack->is_lazy()) return 0;
  const auto& s = *record->document.stack;
  // A 1000 x 1000 stack with 1 channel, 10 slices, 1 frame and 2 bytes per pixel counts as
  // 20,000,000 bytes. A product that overflows becomes the largest value, so it reads as too big
  // instead of wrapping to a small size.
  return ij::core::checked_product({s.width(), s.height(), s.channels(), s.slices(), s.frames(),
                                    ij::core::bytes_per_pixel(s.pixel_type())})
      .value_or(UINT64_MAX);
}

}  // namespace

// `fetch_add` returns the value before the addition: the first caller gets 1, and 0 stays the mark
// of an entry that was never given an identity.
std::uint64_t next_entry_identity() noexcept { return entry_identity_counter.fetch_add(1); }

namespace {
std::atomic<std::uint64_t> resident_revision_counter{1};
}  // namespace

std::uint64_t next_resident_revision() noexcept { return resident_revision_counter.fetch_add(1); }

void reset_resident_preview(ImageEntry& entry) {
  ResidentPreviewState& r = entry.resident_preview;
  // The flag has to be raised before the record is overwritten below; afterwards this entry has no
  // handle left to stop the running build.
  if (auto cancel = std::exchange(r.cancel, nullptr)) cancel->store(true);
  entry.resident_revision = next_resident_revision();
  entry.retained_overview.reset();
  r = ResidentPreviewState{};
  // Must follow the assignment above, which sets the mark back to false.
  r.considered = true;
}

void forget_resident_preview(ImageEntry& entry) {
  reset_resident_preview(entry);
  entry.resident_preview.considered = false;
}

ImageEntry ImageEntry::create(ij::core::ImageDocument document, std::uint64_t scroll_quality) {
  ImageEntry entry;
  // Reads `document` before the next statement moves it away. Both edit numbers start at 0, so an
  // opened document begins as unedited.
  if (!document.unsaved) entry.saved_state = ij::io::ExportMetadata::from_document(document);
  entry.document = std::move(document);
  entry.scroll_quality = scroll_quality;
  entry.identity = next_entry_identity();
  return entry;
}

ImageEntry* AppState::active_entry() noexcept {
  // The pointer leads into the vector, so adding or removing a document can invalidate it.
  return active_index < documents.size() ? &documents[active_index] : nullptr;
}

const ImageEntry* AppState::active_entry() const noexcept {
  return active_index < documents.size() ? &documents[active_index] : nullptr;
}

std::filesystem::path AppState::panel_start_folder() const {
  if (!last_panel_folder.empty()) return last_panel_folder;
  const ImageEntry* entry = active_entry();
  if (entry && entry->document.path) return entry->document.path->parent_path();
  return {};
}

void AppState::remember_panel_answer(const std::filesystem::path& chosen) {
  if (chosen.empty()) return;
  // A chosen folder ends in a separator in some answers; its own parent is the folder the user was in.
  const std::filesystem::path plain = chosen.has_filename() ? chosen : chosen.parent_path();
  // For "/data/run/" `plain` is "/data/run" and "/data" is stored; for "/data/run/a.tif" it is
  // "/data/run".
  last_panel_folder = plain.parent_path();
}

ImageEntry* AppState::find_entry(std::uint64_t identity) noexcept {
  const auto it = std::ranges::find(documents, identity, &ImageEntry::identity);
  return it == documents.end() ? nullptr : &*it;
}

Preferences AppState::preferences() const noexcept {
  return Preferences{zarr_cache_mib, scroll_quality, overview_enabled};
}

void AppState::set_preferences(const Preferences& preferences) {
  zarr_cache_mib = preferences.zarr_cache_mib;
  scroll_quality = preferences.scroll_quality;
  overview_enabled = preferences.overview_enabled;
  // Each entry holds its own copy of the quality, so without this loop the open images would keep
  // the old one.
  for (auto& entry : documents) entry.scroll_quality = preferences.scroll_quality;
}

AppStateCell::Guard AppStateCell::lock() {
  // Relaxed order is enough: only this thread ever stores its own id, and a thread always sees its
  // own writes. Any other value, stale or not, compares unequal.
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    ij::core::invariant_failure("the application state was locked twice on one thread");
  }
  // The guard records the owner once the mutex is held and clears it in its destructor body,
  // before the lock member releases the mutex.
  return Guard(std::unique_lock(mutex_), this);
}

std::optional<AppStateCell::Guard> AppStateCell::try_lock() {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  // Moving a guard leaves the source without the lock, so destroying the source does not clear the
  // owner.
  return Guard(std::move(lock), this);
}

DocumentSnapshot snapshot_document(const ImageEntry& entry) {
  DocumentSnapshot snapshot{entry.document, entry.identity, entry.version};
  // Computed afresh because the flag stored in the entry may lag behind later edits. Only the copy
  // is updated.
  snapshot.document.unsaved = document_has_unsaved_changes(entry);
  return snapshot;
}

SnapshotWithRois snapshot_document_with_rois(const DocumentSnapshot& snapshot,
                                             const std::vector<ij::io::RoiRecord>& rois) {
  return SnapshotWithRois{snapshot.document, snapshot.identity, snapshot.version, rois,
                          snapshot.document.selection.has_value()};
}

// The shown channel, slice, frame and level are not compared, so moving through the stack does not
// make a snapshot stale; `request_matches_entry` adds those tests.
bool snapshot_matches_entry(const DocumentSnapshot& snapshot, const ImageEntry& entry) {
  const auto& a = snapshot.document;
  const auto& b = entry.document;
  // std::filesystem::path compares element by element, so "a//b" equals "a/b".
  return snapshot.identity == entry.identity && snapshot.version == entry.version && a.path == b.path &&
         a.name == b.name && same_calibration(a.calibration, b.calibration) && a.selection == b.selection &&
         a.scale_bar == b.scale_bar && a.threshold == b.threshold && a.composite == b.composite &&
         same_displays(a.displays, b.displays);
}

SnapshotLocation locate_snapshot_document(std::span<const ImageEntry> entries,
                                          const DocumentSnapshot& snapshot) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].identity != snapshot.identity) continue;
    return {snapshot_matches_entry(snapshot, entries[i]) ? SnapshotState::Unchanged : SnapshotState::Changed,
            i};
  }
  // This index is one past the end, so callers must check the state before using it.
  return {SnapshotState::Closed, entries.size()};
}

bool source_ref_matches_entry(const PyramidLevelRef& reference, const ImageEntry& entry) {
  if (reference.identity != entry.identity || reference.version != entry.version) return false;
  // Locking gives null once the stack is gone, and otherwise keeps it alive during the comparison.
  const auto stack = reference.stack.lock();
  if (!stack || stack != entry.document.stack) return false;
  const auto& pyramid = entry.document.pyramid;
  // Keeps the level index in range for the lookup below.
  if (!pyramid || pyramid->levels.empty() || reference.level >= pyramid->levels.size()) return false;
  const auto level_stack = reference.level_stack.lock();
  return level_stack && level_stack == pyramid->levels[reference.level].stack;
}

bool request_matches_entry(const PendingPlaneRequest& request, const ImageEntry& entry) {
  const auto& doc = entry.document;
  return snapshot_matches_entry(request.snapshot, entry) && request.snapshot.document.stack == doc.stack &&
         entry.dark_background == request.dark_background && doc.c == request.shown_c &&
         doc.z == request.shown_z && doc.t == request.shown_t && doc.level == request.level_index;
}

std::optional<std::array<std::uint64_t, 3>> target_position(AppState& state, std::uint64_t identity) {
  const ImageEntry* entry = state.find_entry(identity);
  if (!entry) return std::nullopt;
  // With slice 4 shown and slice 7 already asked for, the answer is 7. A request that no longer
  // matches is ignored and the shown position is used.
  if (state.pending_plane_request && request_matches_entry(*state.pending_plane_request, *entry)) {
    const auto& r = *state.pending_plane_request;
    return std::array{r.target_c, r.target_z, r.target_t};
  }
  return std::array{entry->document.c, entry->document.z, entry->document.t};
}

bool document_has_unsaved_changes(const ImageEntry& entry) {
  // Any difference counts, lower numbers included. Testing this first avoids building the metadata
  // for an edited document.
  if (!entry.saved_state || entry.saved_edit_number != entry.edit_number) return true;
  const auto& saved = *entry.saved_state;
  const auto now = ij::io::ExportMetadata::from_document(entry.document);
  if (saved.dimensions != now.dimensions || saved.display_mode != now.display_mode) return true;
  if (saved.luts.size() != now.luts.size()) return true;
  for (std::size_t i = 0; i < saved.luts.size(); ++i)
    if (saved.luts[i] != now.luts[i]) return true;
  return !same_calibration(saved.calibration, now.calibration) ||
         !same_ranges(saved.display_ranges, now.display_ranges);
}

void mark_document_saved(ImageEntry& entry) {
  entry.saved_state = ij::io::ExportMetadata::from_document(entry.document);
  entry.saved_edit_number = entry.edit_number;
  // Comes last because it compares against the two fields just stored.
  entry.document.unsaved = document_has_unsaved_changes(entry);
}

void trim_edit_history(ImageEntry& entry, std::uint64_t budget_bytes) {
  auto& steps = entry.undo_steps;
  // With 23 steps the 3 at the front, the oldest, go.
  if (steps.size() > max_undo_steps)
    steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() - max_undo_steps));
  // Stopping below two steps keeps the newest one even when it alone exceeds the budget.
  while (steps.size() >= 2) {
    std::uint64_t total = 0;
    for (const auto& step : steps) {
      const std::uint64_t bytes = step_bytes(step);
      // Adds with a ceiling, so a step counted as the largest value cannot wrap the total back
      // under the budget.
      total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
    }
    if (total <= budget_bytes) return;
    // With a budget of 100 and steps of 60, 50 and 30 the total is 140; dropping the 60 leaves 80
    // and the loop returns. The oldest step goes even if it holds no bytes, so the remaining
    // history has no gaps.
    steps.erase(steps.begin());
  }
}

void trim_edit_history(ImageEntry& entry) {
  trim_edit_history(entry, ij::core::PlaneCache::instance().stats().budget_bytes / 4);
}

bool roi_list_changed(const AppState& state) {
  // Holds even when the saved copy has regions, so deleting every ROI leaves nothing reported as
  // changed.
  if (state.roi_list.empty()) return false;
  return state.roi_list != state.roi_list_saved;
}

std::optional<CalculatorOperand> calculator_operand(const AppState& state, std::int32_t index) {
  // Clamped before the cast, since -1 would otherwise become a huge index. With no documents open,
  // position 0 already fails the next test.
  const auto position = static_cast<std::uint64_t>(std::max(index, 0));
  if (position >= state.documents.size()) return std::nullopt;
  const auto& document = state.documents[position].document;
  return CalculatorOperand{document.display_title(), document.stack, document.calibration};
}

}  // namespace app
