#pragma once
// The one way for every command to add a tab (or replace the active image as an undoable edit) and to bring
// the tab strip up to date. UI thread; the state is locked only while entries are read or written.

#include <cstdint>
#include <optional>

#include "app/core/app_context.hpp"
#include "ij-core/doc.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The undo label of a replaced image.
inline constexpr const char* image_edit_label = "Image edit";

/// Adds `document` as a new last tab that becomes active (`replace` false, or no tab to replace), or swaps
/// the active entry's document for it with the undo step "Image edit". Stops playback first; drops a pyramid
/// whose finest level is not the document's stack and a channel-name list of the wrong length; a replaced
/// or path-less document is flagged unsaved. The view of the tab being left is kept in its entry. Then the
/// tabs and the whole window are refreshed; a `skipped` count appends " · {n} file(s) skipped" to the
/// status text. UI thread.
void add_document(ui::AppWindow& window, const AppContext& context, ij::core::ImageDocument document,
                  std::optional<std::uint64_t> skipped, bool replace);

/// Recomputes every entry's unsaved flag and writes the tab titles ("• {title}" when unsaved) and the active
/// index into the window. UI thread.
void sync_tabs_to_window(ui::AppWindow& window, const SharedAppState& state);

}  // namespace app
