#pragma once
// The application state: every open image (one `ImageEntry` per tab) and the shared settings of the
// session, in one value behind one mutex (`SharedAppState`). UI handlers lock it, copy out what they need
// and unlock before they touch the window, post jobs or spawn threads; workers lock it briefly to test
// whether their work is still current (`snapshot_matches_entry`) or to store a result.
//
// Lock order: the state's mutex may be held while a job slot's mutex or the plane cache's mutex is taken,
// never the reverse.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/core/floating_edit.hpp"
#include "app/core/open_request.hpp"
#include "app/core/results_table.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/overlay.hpp"
#include "ij-io/format/export.hpp"
#include "ij-io/roi/roi.hpp"
#include "ij-ops/ops.hpp"
#include "ij-ops/stats.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct AppContext;

/// What a save or export does once the save panel names the file: it carries the data the command took
/// when it started (never the context bundle, which the answer's handler hands in). UI thread.
using SavePanelContinuation = std::function<void(ui::AppWindow&, const std::shared_ptr<const AppContext>&,
                                                 const std::filesystem::path&)>;

/// What the asker of a question does with the answer: button 0 first, 1 second, 2 Cancel (any other code
/// counts as Cancel). It carries what it asked about, never the context bundle, which the question dialog's
/// handler hands in. UI thread.
using QuestionAnswer =
    std::function<void(ui::AppWindow&, const std::shared_ptr<const AppContext>&, std::uint8_t button)>;

/// Canvas zoom and pan of one tab, kept across tab switches.
struct ViewState {
  float content_offset_x = 0.0F;
  float content_offset_y = 0.0F;
  float zoom = 1.0F;
  float pan_x = 0.0F;  ///< pan of the comparison pane
  float pan_y = 0.0F;
  friend bool operator==(const ViewState&, const ViewState&) = default;
};

/// How an image shows in the side-by-side comparison and the tile overview: its zoom relative to the fitted
/// size (0.05 to 64), its pan in view pixels (picture centre from pane centre) and its share of the
/// comparison area's width, as a weight relative to the other images'.
struct TileView {
  float zoom = 1.0F;
  float pan_x = 0.0F;
  float pan_y = 0.0F;
  float weight = 1.0F;
  friend bool operator==(const TileView&, const TileView&) = default;
};

/// A selection as remembered for Undo: the shape (none: there was no selection) and the plane it was on.
struct SelectionRecord {
  std::optional<ij::core::RoiShape> selection;
  ij::core::PlanePosition position;
  friend bool operator==(const SelectionRecord&, const SelectionRecord&) = default;
};

/// A whole document as an undo record keeps it: the document and the edit number it had.
struct DocumentRecord {
  ij::core::ImageDocument document;
  std::uint64_t edit_number = 0;
};

/// One step of the undo or redo history: a label ("Selection" for selection steps, the command's own label
/// for image steps) and what applying it restores, either the whole document (the record kind 254 of the
/// history) or a selection with the plane it was current on.
struct EditStep {
  std::string label;
  std::variant<DocumentRecord, SelectionRecord> record;
};

/// The selection or outline being made and not yet part of the document: the outline's points while one is
/// drawn (none: no outline), the points undone from it, a floating shape (a pasted or moved region), and
/// the selection that a combining gesture set aside while the new shape is drawn.
struct FloatingEdit {
  std::optional<std::vector<ij::core::RoiPoint>> outline;
  std::vector<ij::core::RoiPoint> point_redo;
  std::optional<ij::core::RoiShape> floating_shape;
  std::optional<ij::core::RoiShape> set_aside;
  /// How the set-aside selection combines with the new shape when the gesture ends.
  ij::core::SelectionMode set_aside_mode = ij::core::SelectionMode::Replace;
  std::optional<SelectionGesture> gesture;
  std::optional<FloatingPixels> pixels;
  /// Empties every field.
  void clear() noexcept { *this = FloatingEdit{}; }
  /// True while an outline (even one without points) is being drawn.
  [[nodiscard]] bool drawing_outline() const noexcept { return outline.has_value(); }
};

/// A reference to one pyramid level of an entry, as the memory-resident overview keeps it: weak handles to
/// the entry's stack and to the level's stack, the identity and version it was made for, the level index.
struct PyramidLevelRef {
  std::uint64_t identity = 0;
  std::uint64_t version = 0;
  std::weak_ptr<const ij::core::Hyperstack> stack;
  std::weak_ptr<const ij::core::Hyperstack> level_stack;
  std::uint64_t level = 0;
};

/// The memory-resident overview of one entry besides its source reference (`ImageEntry::retained_overview`)
/// and revision (`ImageEntry::resident_revision`): the chosen level while it is built or held, the held copy
/// with every plane in memory, the running build's cancel flag and progress, the bytes it reserves against
/// the budget of all images, and the upkeep timer's marks. Guarded by the state lock; the two atomics are
/// shared with the build worker.
struct ResidentPreviewState {
  /// A level was chosen (building or held).
  bool level_chosen = false;
  std::uint64_t chosen_level = 0;
  /// Why the last choice or build failed; shown by the memory-preview chooser.
  std::optional<std::string> error;
  /// The held level: every plane in memory, shared read-only with the display workers.
  std::shared_ptr<const ij::core::Hyperstack> retained_stack;
  std::uint64_t retained_level = 0;
  std::uint64_t retained_bytes = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;
  std::uint64_t total_planes = 0;
  std::uint64_t reserved_bytes = 0;
  /// The automatic decision: the active entry's identity and the total reservation when it was taken.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> decision;
  /// The entry needs no further decision by the upkeep timer.
  bool considered = false;
};

/// One tab. Build through `ImageEntry::create` so that the identity is fresh.
struct ImageEntry {
  ij::core::ImageDocument document;
  /// What the document looked like when last saved (or when opened); none for an image created unsaved.
  std::optional<ij::io::ExportMetadata> saved_state;
  std::uint64_t saved_edit_number = 0;
  std::vector<EditStep> undo_steps;  ///< oldest first
  std::vector<EditStep> redo_steps;
  std::uint64_t scroll_quality = 1;  ///< copy of the preference, read by the level choice
  ViewState view_state;
  TileView tile_view;
  bool fit_pending = true;
  bool auto_resolution = true;
  bool dark_background = true;
  bool threshold_overlay_shown = true;  ///< the threshold, when set, tints the view
  std::optional<ij::core::RoiShape> published_selection;
  std::optional<SelectionRecord> previous_selection;  ///< none: nothing held for Undo
  /// The pyramid level the memory-resident overview keeps for this entry; none while it keeps none.
  std::optional<PyramidLevelRef> retained_overview;
  /// Raised at every reset of the memory-resident overview; render results carry the value they saw.
  std::uint64_t resident_revision = 0;
  ResidentPreviewState resident_preview;
  std::uint64_t identity = 0;
  std::uint64_t version = 0;  ///< raised by every change of the pixels in place
  std::uint64_t edit_number = 0;
  std::uint64_t next_edit_number = 1;

  /// A new tab for `document` with the next identity of the process (1, 2, 3, ... never reused). An opened
  /// document (not flagged unsaved) is recorded as saved; a document created unsaved has no saved state.
  /// Any thread.
  [[nodiscard]] static ImageEntry create(ij::core::ImageDocument document, std::uint64_t scroll_quality);
};

/// The next value of the process-wide entry identity counter (starts at 1). Any thread.
[[nodiscard]] std::uint64_t next_entry_identity() noexcept;

/// The next value of the process-wide resident-preview revision counter. Any thread.
[[nodiscard]] std::uint64_t next_resident_revision() noexcept;

/// Forgets the entry's resident overview: raises the running build's cancel flag, drops the held level and
/// the source reference, renews the revision (so results of older builds mismatch) and marks the entry
/// considered. Caller holds the state lock.
void reset_resident_preview(ImageEntry& entry);

/// `reset_resident_preview` for a changed document: the entry is left to be decided anew by the upkeep
/// timer. Caller holds the state lock.
void forget_resident_preview(ImageEntry& entry);

/// A document as it was when work on it started: a copy whose planes are shared, with its unsaved flag set
/// from `document_has_unsaved_changes`, and the entry's identity and version.
struct DocumentSnapshot {
  ij::core::ImageDocument document;
  std::uint64_t identity = 0;
  std::uint64_t version = 0;
};

/// The question shown in the question dialog, of nine kinds, and its asker's answer. The two open-road
/// kinds come from the prompt queue; the others are asked at once by their commands. Each kind keeps what
/// its texts name; the answer keeps what it acts on, so it can tell that this changed meanwhile.
struct Question {
  using OpenSeveral = OpenQuestion::OpenSeveral;
  using FolderGroups = OpenQuestion::FolderGroups;
  /// "Save changes to “{title}” before closing?": "Save…" or "Don't Save".
  struct CloseUnsaved {
    DocumentSnapshot snapshot;
  };
  /// "Unsaved: {items}. Cancel to save, or quit without saving?": "Quit Without Saving".
  struct Quit {};
  /// "Still writing {destinations}. Quit when it has finished?": "Quit When Finished" (the saves and exports
  /// still running when the program was asked to quit).
  struct QuitAfterWrites {};
  /// "Clear unsaved results? Cancel to save the table first.": "Clear Results".
  struct ClearResults {
    std::uint64_t results_revision = 0;
  };
  /// "Delete unsaved ROIs? Cancel to save the ROI set first.": "Delete".
  struct DeleteRois {
    std::vector<ij::io::RoiRecord> rois;
    std::optional<std::uint64_t> selected;
  };
  /// "Process all {n} images?": "This Slice Only" or "All {n} Images"; the fill command's code.
  struct ProcessAll {
    std::uint8_t fill_operation = 0;
  };
  /// "Create mask from channel {c} in a new tab?": "Current slice" or "Whole stack ({n} planes)".
  struct MaskFromChannel {
    DocumentSnapshot source;
  };
  std::variant<OpenSeveral, FolderGroups, CloseUnsaved, Quit, ClearResults, DeleteRois, ProcessAll,
               MaskFromChannel, QuitAfterWrites>
      value;
  /// Set by `ask_question`; empty, the answer only closes the dialog.
  QuestionAnswer answer = {};
};

/// A snapshot with a copy of the ROI list it was taken with and whether a selection was present.
struct SnapshotWithRois {
  ij::core::ImageDocument document;
  std::uint64_t identity = 0;
  std::uint64_t version = 0;
  std::vector<ij::io::RoiRecord> rois;
  bool has_selection = false;
};

/// The navigation target not yet shown: the newest slice, channel or frame asked for, with the entry as
/// it was when asked.
struct PendingPlaneRequest {
  DocumentSnapshot snapshot;
  std::uint64_t request_id = 0;
  std::uint64_t level_index = 0;
  std::uint64_t shown_c = 0, shown_z = 0, shown_t = 0;
  std::uint64_t target_c = 0, target_z = 0, target_t = 0;
  bool dark_background = true;
};

/// A processing command waiting in the processing-scope dialog: the active entry as it was when the
/// dialog opened, one operation per channel and the command's label. `serial` tells one request from the
/// request that replaced it.
struct ProcessingRequest {
  DocumentSnapshot snapshot;
  std::vector<ij::ops::Operation> operations;
  std::string label;
  std::uint64_t serial = 0;
  /// Set for a request that measures instead of changing pixels (Analyze Particles): the operation list is
  /// empty and Apply hands the snapshot and the chosen scope to it in place of the processing job.
  std::function<void(ui::AppWindow&, const std::shared_ptr<const AppContext>&, DocumentSnapshot,
                     ij::ops::ProcessScope)>
      start;
};

/// The Measure-across dialog's measuring context, from its opening until Cancel, the end of a run or the
/// next opening: the source as it was, copies of the saved regions and of the selected one's index, the
/// intensity image (none: the source), the line width (at least 1) and the settings. `cancel` is shared
/// with a run started from it; raising it makes that run add nothing.
struct MeasureAcrossRequest {
  DocumentSnapshot source;
  std::vector<ij::io::RoiRecord> rois;
  std::optional<std::uint64_t> selected_roi;
  std::optional<DocumentSnapshot> intensity;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint32_t line_width = 1;
  MeasurementSettings settings;
};

/// A processing command saved for the rest of the run under a name.
struct ProcessingPreset {
  std::string name;
  std::vector<ij::ops::Operation> operations;  ///< one per channel of the image it was made on
  std::string label;
};

/// What Copy and Cut keep inside the program: the copied rectangle of the current plane in the image's own
/// pixel type, the copied channel's display (LUT, range, active flag), the calibration, and the selection
/// moved to the rectangle's origin (none for a rectangle or no selection).
struct ClipboardContent {
  ij::core::ChannelDisplay display;
  std::optional<ij::core::Calibration> calibration;
  std::optional<ij::core::RoiShape> shape;
  ij::core::SharedPlane plane;
  std::string title;
};

/// No parameter or text-input dialog is open.
inline constexpr std::uint8_t no_dialog = 255;
/// What the open text-input dialog asks for.
enum class TextInputPurpose : std::uint8_t {
  None,          ///< no text-input dialog is open
  ProcessValue,  ///< the value of the Process command `TextInputRequest::process_code`
  RenameImage,   ///< a new title for the active image
  RenameRoi,     ///< a new name for the selected ROI
};

/// The open text-input dialog: what it asks for and, for a Process command's value, the command's code.
struct TextInputRequest {
  TextInputPurpose purpose = TextInputPurpose::None;
  std::uint8_t process_code = 0;
  friend bool operator==(const TextInputRequest&, const TextInputRequest&) = default;
};

/// The three stored preferences (`preferences.txt`).
struct Preferences {
  std::uint64_t zarr_cache_mib = 512;
  std::uint8_t scroll_quality = 1;  ///< 0 sharper, 1 balanced, 2 faster previews while scrolling
  bool overview_enabled = true;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

/// Everything the user has open. Guarded as a whole by the mutex of `SharedAppState`. Records that belong
/// to individual commands (the 3-D view, gestures, dialogs in progress, the clipboard) are added by those
/// commands.
struct AppState {
  std::optional<std::uint64_t> roi_selected;
  std::vector<ij::io::RoiRecord> roi_list;
  std::vector<ij::io::RoiRecord> roi_list_saved;
  bool show_all_rois = false;
  std::optional<DocumentSnapshot> param_dialog_source;
  std::vector<ImageEntry> documents;  ///< tab order
  std::optional<PendingPlaneRequest> pending_plane_request;
  /// A region is being dragged and its floating preview is shown above the image.
  bool floating_preview_shown = false;
  std::vector<ij::ops::ResultColumn> result_column_codes;
  std::vector<ResultsRow> result_table_rows;
  std::uint64_t results_revision = 0;
  std::uint64_t results_saved_revision = 0;
  MeasurementSettings measurement_settings;
  std::vector<std::uint64_t> measurement_image_choices;  ///< document identities; 0: the source image
  /// The document whose pixels supply the intensities of every measurement; none: the measured image.
  std::optional<std::uint64_t> intensity_image;
  /// Prompts of the open road waiting their turn, oldest first: the open questions and the Zarr channel
  /// chooser are shown one at a time.
  std::deque<PendingPrompt> pending_opens;
  /// The channel prompt shown in the Zarr channel chooser.
  std::optional<ChannelPrompt> pending_channel_prompt;
  /// The question shown in the question dialog; at most one.
  std::optional<Question> pending_question;
  /// The program quits once the saves and exports still running have ended (the user chose to wait).
  bool quit_after_writes = false;
  /// What the save panel on show continues with; empty while no save panel is shown.
  SavePanelContinuation pending_save_panel;
  /// The folder of the last answer of any file panel; empty before the first.
  std::filesystem::path last_panel_folder;
  FloatingEdit floating_edit;
  std::uint64_t zarr_cache_mib = 512;
  std::uint8_t scroll_quality = 1;
  bool overview_enabled = true;
  /// Not clamped: readers treat any value not below `documents.size()` as "no image".
  std::uint64_t active_index = 0;
  ij::core::Rgb8 foreground_color{255, 255, 255};
  ij::core::Rgb8 background_color{0, 0, 0};
  std::uint8_t open_param_dialog = no_dialog;
  TextInputRequest open_text_input;
  /// The request of the processing-scope dialog on show; none while it is closed.
  std::optional<ProcessingRequest> pending_processing;
  /// Saved for the run only, in the order saved; names are unique.
  std::vector<ProcessingPreset> processing_presets;
  /// The image the Analyze Particles dialog was opened for; none while the dialog holds no source.
  std::optional<DocumentSnapshot> pending_particles;
  /// The clipboard image captured when the New Image dialog opened; none without one.
  std::optional<ij::core::ImageDocument> new_image_clipboard;
  /// The image the open selection dialog (transform, enlarge / shrink, band) works on; none while closed.
  std::optional<DocumentSnapshot> selection_transform_source;
  /// The last successful Copy or Cut; kept for the life of the process.
  std::optional<ClipboardContent> clipboard;
  /// The Measure-across dialog's context; none while the dialog holds none.
  std::optional<MeasureAcrossRequest> pending_measure_across;

  /// The active entry, or null when `active_index` is not below the number of documents.
  [[nodiscard]] ImageEntry* active_entry() noexcept;
  [[nodiscard]] const ImageEntry* active_entry() const noexcept;
  /// The entry with this identity, or null.
  [[nodiscard]] ImageEntry* find_entry(std::uint64_t identity) noexcept;
  /// The folder a file panel starts in: the folder of the last panel answer, else the folder of the active
  /// document's file, else empty (the panel then starts in the home folder).
  [[nodiscard]] std::filesystem::path panel_start_folder() const;
  /// Records the folder that holds `chosen`, a panel's answer, as the next panels' start.
  void remember_panel_answer(const std::filesystem::path& chosen);
  [[nodiscard]] Preferences preferences() const noexcept;
  /// Stores the three preferences and copies the scroll quality into every open entry.
  void set_preferences(const Preferences& preferences);
};

/// The state with its mutex. Holders share it through `SharedAppState`.
class AppStateCell {
 public:
  /// Exclusive access to the fields; dropping it unlocks.
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock()) cell_->owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    AppState* operator->() const noexcept { return &cell_->state_; }
    AppState& operator*() const noexcept { return cell_->state_; }

   private:
    friend class AppStateCell;
    Guard(std::unique_lock<std::mutex> lock, AppStateCell* cell) : lock_(std::move(lock)), cell_(cell) {
      cell_->owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    std::unique_lock<std::mutex> lock_;
    AppStateCell* cell_;
  };

  /// Blocks until the state is free. A thread that failed while holding it leaves the fields as they were;
  /// the next locker goes on with them.
  [[nodiscard]] Guard lock();
  /// The guard at once, or none when another thread holds the lock ("busy").
  [[nodiscard]] std::optional<Guard> try_lock();

 private:
  std::mutex mutex_;  // guards state_; outermost of the state, job-slot and plane-cache locks
  // The thread holding the lock, so that a second lock on the same thread (a window property set under
  // the lock whose change handler locks again) stops the program with a message instead of hanging it.
  std::atomic<std::thread::id> owner_;
  AppState state_;
};

using SharedAppState = std::shared_ptr<AppStateCell>;

/// The entry's document with its current unsaved flag, its identity and version. Caller holds the lock.
[[nodiscard]] DocumentSnapshot snapshot_document(const ImageEntry& entry);
/// The fields of `snapshot`, a copy of `rois` and whether the snapshot's document has a selection.
[[nodiscard]] SnapshotWithRois snapshot_document_with_rois(const DocumentSnapshot& snapshot,
                                                           const std::vector<ij::io::RoiRecord>& rois);

/// Whether `entry` is still the document the snapshot was taken of, in the same state: identity, version,
/// path (component by component), name, calibration (NaN equals NaN), selection, scale bar, threshold
/// (exact, NaN never matches), composite flag and each channel's display range (NaN equals NaN), LUT and
/// active flag, tested in that order. Pixels are seen through the version only. Never fails.
[[nodiscard]] bool snapshot_matches_entry(const DocumentSnapshot& snapshot, const ImageEntry& entry);

/// What became of the entry a snapshot was taken of.
enum class SnapshotState : std::uint8_t {
  Unchanged = 0,  ///< the entry is there and `snapshot_matches_entry`
  Changed = 1,    ///< the entry is there but its document moved on
  Closed = 2,     ///< no entry has the snapshot's identity
};

/// Where `locate_snapshot_document` found the snapshot's entry: its state and its index in tab order (the
/// number of entries when closed).
struct SnapshotLocation {
  SnapshotState state = SnapshotState::Closed;
  std::size_t index = 0;
};

/// Finds the entry with the snapshot's identity among `entries` (tab order) and tells whether it is
/// unchanged, changed or closed. Every background result is judged by it before it is applied. Caller holds
/// the state lock.
[[nodiscard]] SnapshotLocation locate_snapshot_document(std::span<const ImageEntry> entries,
                                                        const DocumentSnapshot& snapshot);

/// Whether `reference` still names a pyramid level of `entry`: the same identity and version, the very
/// stack object of the entry's document, and a level at the recorded index whose stack is the very object
/// referred to. A document without pyramid levels never matches.
[[nodiscard]] bool source_ref_matches_entry(const PyramidLevelRef& reference, const ImageEntry& entry);

/// Whether the pending request still belongs to `entry` as it was: the snapshot matches, the very same
/// stack, the same dark-background flag, the entry still at the shown position and the same level index.
[[nodiscard]] bool request_matches_entry(const PendingPlaneRequest& request, const ImageEntry& entry);

/// The position of the entry with this identity, or the pending request's target when that request matches
/// the entry; none when no entry has the identity. Caller holds the lock.
[[nodiscard]] std::optional<std::array<std::uint64_t, 3>> target_position(AppState& state,
                                                                          std::uint64_t identity);

/// True when the entry was never saved, was edited since, or its counts, composite flag, LUTs, calibration
/// or display ranges differ from the saved record.
[[nodiscard]] bool document_has_unsaved_changes(const ImageEntry& entry);

/// Records the document as saved now and refreshes its unsaved flag.
void mark_document_saved(ImageEntry& entry);

/// The most undo steps kept.
inline constexpr std::size_t max_undo_steps = 20;

/// Trims the undo history after a push: at most `max_undo_steps`, and the oldest dropped while whole-image
/// snapshots of in-memory stacks hold more than `budget_bytes`; the newest step is never dropped for size.
void trim_edit_history(ImageEntry& entry, std::uint64_t budget_bytes);
/// `trim_edit_history` with a quarter of the process plane cache's budget.
void trim_edit_history(ImageEntry& entry);

/// Whether the ROI Manager's list differs from the copy taken when it was last saved or opened; an empty
/// list is never "changed".
[[nodiscard]] bool roi_list_changed(const AppState& state);

/// An image offered as an operand of the image calculator.
struct CalculatorOperand {
  std::string title;
  ij::core::SharedStack stack;
  std::optional<ij::core::Calibration> calibration;
};

/// The open image at `index` (a negative index counts as 0), or none past the last one.
[[nodiscard]] std::optional<CalculatorOperand> calculator_operand(const AppState& state, std::int32_t index);

}  // namespace app
