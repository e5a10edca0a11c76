#pragma once
// The open images as tabs: the one way for every command to add a tab (or replace the active image as an
// undoable edit), closing a tab, switching tabs, bringing the tab strip up to date, and quitting with the
// unsaved-work question. UI thread; the state is locked only while entries are read or written, never
// while a window property is written.

#include <cstdint>
#include <optional>
#include <span>

#include "app/core/app_context.hpp"
#include "ij-core/doc.hpp"

class QQuickWindow;

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// The undo label of a replaced image.
inline constexpr const char* image_edit_label = "Image edit";

/// Gives `document`, which takes the place of `replaced`, the channel, slice and frame shown (each clamped
/// to its stack) and, when the planes are of the same size, the selection: an edit of the image's planes
/// leaves the view where the user was.
void keep_view_of(ij::core::ImageDocument& document, const ij::core::ImageDocument& replaced);

/// Adds `document` as a new last tab that becomes active (`replace` false, or no tab to replace), or swaps
/// the active entry's document for it with the undo step "Image edit". Stops playback first; drops a pyramid
/// whose finest level is not the document's stack and a channel-name list of the wrong length; a replaced
/// or path-less document is flagged unsaved. The view of the tab being left is kept in its entry and the
/// gesture in progress is abandoned. Then the tabs and the whole window are refreshed; a `skipped` count
/// appends " · {n} file(s) skipped" to the status text. UI thread.
void add_document(ui::AppWindow& window, const AppContext& context, ij::core::ImageDocument document,
                  std::optional<std::uint64_t> skipped, bool replace);

/// Removes the tab at `index` (nothing past the last one). The active tab stays on the same document when
/// it is still open; when the active tab itself goes, the tab that takes its place becomes active, or the
/// new last tab when it was the last. The window shows the new active document, or its empty state when
/// no tab is left. UI thread.
void close_document(ui::AppWindow& window, const AppContext& context, std::uint64_t index);

/// Pushes the active entry's stored zoom and pans into the window; a new entry keeps the window's view
/// until its first frame fits it. UI thread; the state is locked only while the view is copied.
void restore_view_of_active(ui::AppWindow& window, const SharedAppState& state);

/// The active entry's stored view, to be shown again once the window shows the entry; none without an
/// active entry or while its first fit is due. Taken before the window takes the entry's other properties:
/// their change handlers store the window's view, still that of the image left, into the active entry.
/// Caller holds the lock.
[[nodiscard]] std::optional<ViewState> view_to_restore(const AppState& state);

/// Pushes `view` into the window and the active entry; none changes nothing. UI thread.
void restore_view(ui::AppWindow& window, const SharedAppState& state, const std::optional<ViewState>& view);

/// Recomputes every entry's unsaved flag and writes the tab titles ("• {title}" when unsaved), the active
/// index and the active image's identity (`active_tile`, the framed tile) into the window. UI thread.
void sync_tabs_to_window(ui::AppWindow& window, const SharedAppState& state);

/// Makes the tab at `index` active (a negative index counts as 0; an index past the last tab, or the active
/// tab itself, changes nothing). Stops playback when another tab is chosen; the view of the tab being left
/// is kept in its entry. UI thread.
void select_tab(ui::AppWindow& window, const AppContext& context, int index);

/// Closes the tab at `index` (a negative index counts as 0; past the last tab nothing): at once when its
/// document has no unsaved changes, else it is selected and the close question is asked. UI thread.
void close_tab(ui::AppWindow& window, const AppContext& context, int index);

/// Asks "Save changes to “{title}” before closing?" about the snapshot's tab: "Save…" hands it to the
/// context's `save_and_close`; "Don't Save" closes the tab while it is as asked about, and otherwise says
/// that it changed. UI thread.
void ask_close_unsaved(ui::AppWindow& window, const SharedAppState& state, DocumentSnapshot snapshot);

/// Asks the quit question and answers true when some work is unsaved (images, the ROI set, the results
/// table); false, asking nothing, when all is saved. UI thread.
[[nodiscard]] bool confirm_close_with_unsaved(ui::AppWindow& window, const SharedAppState& state);

/// Asks whether to quit once the saves and exports still writing have finished, and answers true; false,
/// asking nothing, when none is running. When the last of them ends while the question is still shown,
/// the question goes and the quit goes on (`handle` is the window's, for that later step). UI thread.
[[nodiscard]] bool ask_while_writing(ui::AppWindow& window, const std::weak_ptr<ui::AppWindow>& handle,
                                     const SharedAppState& state);

/// Ends the event loop unless running saves or unsaved work make it ask first. UI thread.
void quit_app(ui::AppWindow& window, const AppContext& context);

/// The answer "Quit When Finished": the program quits (asking about unsaved work as any quit does) when
/// the last running save or export has ended; meanwhile the status line says which are still written.
void quit_after_writes(ui::AppWindow& window, const std::shared_ptr<const AppContext>& context);

/// The next step of a quit waiting for writes; nothing when no quit waits. UI thread.
void continue_quit_after_writes(ui::AppWindow& window, const AppContext& context);

/// The window's close request asks as `quit_app` does: while the quit question is shown the window stays.
void install_close_request_handler(QQuickWindow& quick, const std::weak_ptr<ui::AppWindow>& window,
                                   const AppContext& context);

/// The handler rows of `select_tab`, `close_tab`, `quit_app` and `question_answered`.
[[nodiscard]] std::span<const HandlerRow> tab_command_rows();

}  // namespace app
