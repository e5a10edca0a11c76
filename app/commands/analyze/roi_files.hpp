#pragma once
// The ROIs tab's Open… and Save…: an ImageJ ROI file (".roi", one region) or a ROI set (a ZIP archive of
// such records) read and appended to the ROI Manager's list, and the list written as a ROI set, or its
// first region as a single ROI file. The panels are the window's open and save panels; the files are
// hostile input and are read under the bounds below. A save goes through a temporary file renamed over
// the destination, so a failed save leaves the previous file whole. UI thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/app_state.hpp"
#include "app/core/handlers.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The largest single ROI file that Open… reads (16 MiB); larger files are refused before reading.
inline constexpr std::uint64_t max_roi_file_bytes = 16ull << 20;

/// The saved copy of the list becomes `written` when the list still equals it (same records in order);
/// otherwise it stays. Caller holds the state lock.
void mark_rois_saved(AppState& state, std::span<const ij::io::RoiRecord> written);

/// `open_roi_set`: the open panel for one ImageJ ROI file or ROI set ("zip", "roi"); its answer comes back
/// to `open_roi_set_file`. Nothing while a modal dialog is open.
void open_roi_set(ui::AppWindow& window, const SharedAppState& state);

/// Reads `path`: a file whose lower-cased extension is "roi" as one record (at most `max_roi_file_bytes`),
/// anything else as a ROI set within the default set limits. On success the records join the end of the
/// list (a list empty before counts as saved afterwards), the list is shown and the status reads "Opened
/// {n} ROIs" with " ({k} unsupported skipped)" when entries were skipped; on failure the list stays as it
/// was and the status reads "Could not open ROIs: {error}".
void open_roi_set_file(ui::AppWindow& window, const SharedAppState& state, const std::filesystem::path& path);

/// `save_roi_set`: with ROIs in the list, the save panel ("{name}.roi" with "roi" and "zip" for one ROI,
/// else "RoiSet.zip" with "zip"); its answer writes the list as it was when Save… was pressed
/// (`save_roi_set_file`). Nothing for an empty list.
void save_roi_set(ui::AppWindow& window, const SharedContext& context);

/// Writes `records` to `path` (a single ROI file for the extension "roi", else a ROI set) and reports
/// "Saved {n} ROIs to {path}", marking the list saved when it still equals `records`; on failure "Save
/// failed: {error}" and the previous file and the saved state are left alone.
void save_roi_set_file(ui::AppWindow& window, const SharedAppState& state,
                       const std::vector<ij::io::RoiRecord>& records, const std::filesystem::path& path);

/// The handler rows of `open_roi_set` and `save_roi_set`.
[[nodiscard]] std::span<const HandlerRow> roi_file_rows();

}  // namespace app
