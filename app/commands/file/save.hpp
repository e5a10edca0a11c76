#pragma once
// Saving: File ▸ Save As in every format `save_volume` writes, the close question's "Save…", the Image Info
// text and the results table as CSV. Each save shows the save panel through a task posted to the event
// loop; the panel's answer continues the command with what it took when it started (a snapshot, a text),
// never with the document as it is by then. Whole documents and single planes are written on a save thread
// of their own; its result comes back to `report_save_result`, which marks the document saved only when
// the written file stands for it and the entry is still the version that was written. Texts are written on
// the UI thread through a temporary file renamed over the destination, like images, so a failed save never
// destroys the previous file. UI thread unless noted.

#include <QString>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/save/volume.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The save panel's vocabulary of one save format.
struct SaveFormatInfo {
  std::string_view filter_name;                  ///< "TIFF", "NIfTI", ...
  std::span<const std::string_view> extensions;  ///< the filter's extensions; the first names the default
  bool whole_dataset = true;                     ///< false for the single-plane formats (codes 1-4)
};

/// The vocabulary of save code `code` (0 TIFF … 10 NIfTI); none for any other code.
[[nodiscard]] std::optional<SaveFormatInfo> save_format_info(std::uint8_t code);

/// "Save {filter} — whole dataset" or "Save {filter} — current plane".
[[nodiscard]] std::string save_panel_title(const SaveFormatInfo& info);

/// The title up to (not including) its last "."; the whole title when it has none ("cells.ome.tif" gives
/// "cells.ome", ".hidden" gives "").
[[nodiscard]] std::string file_stem(std::string_view title);

/// What the save panel shows.
struct SavePanelRequest {
  std::string title;  ///< empty: no title
  std::string filter_name;
  std::vector<std::string> extensions;
  std::string default_name;
};

/// Posts the task that shows the save panel and, when it answers with a file, runs `then` with it; a
/// cancelled panel or a window gone by then ends the command silently. A task that the event loop does
/// not take stops the program ("event loop running").
void post_save_panel(const SharedContext& context, SavePanelRequest request, SavePanelContinuation then);

/// The save panel's answer (`save_panel_result`): hides the panel, takes the pending continuation and runs
/// it with the chosen file; an empty answer (cancelled) drops it.
void save_panel_result(ui::AppWindow& window, const SharedContext& context, const QString& answer);

/// `save_as_tiff` (code 0) and `save_as` (codes 1-10): the active document's snapshot goes to
/// `save_document_as`; without an active entry, or for an unknown code, nothing happens.
void save_active_document(ui::AppWindow& window, const SharedContext& context, std::uint8_t code);

/// Offers the snapshot's document for saving as `code` under the default name "{stem}.{ext}".
/// `close_after` closes its tab once a TIFF save of that very version succeeded.
void save_document_as(ui::AppWindow& window, const SharedContext& context, DocumentSnapshot snapshot,
                      bool close_after, std::uint8_t code);

/// What the save thread hands back.
struct SaveResult {
  DocumentSnapshot snapshot;
  std::string path;  ///< the destination in display form
  std::expected<ij::io::SaveOutcome, ij::io::IoError> outcome;
  bool close_after = false;
};

/// Shows "Saving {path}…" and writes the snapshot with `save_volume` on a save thread of its own; the
/// result comes back to `report_save_result` while the window and the context live.
void start_save_worker(ui::AppWindow& window, const SharedContext& context, DocumentSnapshot snapshot,
                       std::filesystem::path destination, ij::io::SaveFormat format, bool close_after);

/// The save thread's result on the UI thread: "Save failed: {}"; for a TIFF (the written file stands for
/// the document) the entry that still matches the snapshot takes the path, loses its name and is marked
/// saved, and "Saved {path}{note}" says whether newer changes remain open or the image was closed; the tab
/// is closed when asked and still that version. Any other format keeps the unsaved state and says so.
void report_save_result(ui::AppWindow& window, const AppContext& context, SaveResult result);

/// Writes `text` as the whole content of `destination` through a temporary file in its folder renamed
/// over it (`write_bytes_atomically`): the previous file stays whole on any failure. Any thread.
[[nodiscard]] std::expected<void, ij::io::IoError> write_text_atomically(
    const std::filesystem::path& destination, std::string_view text);

/// `save_image_info`: only while the Image Info dialog is shown, the panel for its text ("ImageInfo.txt"),
/// then the
/// ".txt" test and the atomic write; "Saved {path}" or "Could not save image information: {}".
void save_image_info(ui::AppWindow& window, const SharedContext& context);

/// The results table as CSV: a header line of " " and the column headers, then one line per row with its
/// 1-based number and its values in the shortest form that reads back (empty where the row has none);
/// fields with a comma, a quote or a line break are quoted. Caller holds the lock.
[[nodiscard]] std::string results_csv_text(const AppState& state);

/// `save_results_csv`: the panel for the table's CSV ("Results.csv") made now, then the atomic write;
/// "Saved {path}" and the table marked saved when it is still the version written, or "Save failed: {}".
void save_results_csv(ui::AppWindow& window, const SharedContext& context);

/// Fills the close question's "Save…" answer into the bundle: a TIFF save of the snapshot that closes its
/// tab after it. Call before the bundle is copied into the handlers.
void install_save_answers(AppContext& context);

/// The handler rows of `save_as_tiff`, `save_as`, `save_panel_result`, `save_image_info` and
/// `save_results_csv`.
[[nodiscard]] std::span<const HandlerRow> save_command_rows();

}  // namespace app
