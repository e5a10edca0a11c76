#pragma once
// Opening files and folders from every road in: File ▸ Open… and Open Folder… (the open panel), the recent
// files, the command line and the desktop's open-file events (`open_system_files`), and files dropped on the
// window. Each becomes an `OpenRequest` for `open_paths`, which shows "Loading {label}…", counts the open in
// progress and starts the file-open worker; the worker's result comes back to the UI thread, where it adds
// tabs (and records the recent files), reports "Could not open {label}: {error}", or queues a prompt (the
// open questions, the Zarr channel chooser) that is shown when no modal dialog is open.
//
// The handlers hold the bundle through `OpenContext`; the worker and the tasks posted to the event loop
// hold it weakly, so an open still running when the window closes cannot keep the workers alive.
// Everything here runs on the UI thread except the worker.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "app/core/open_request.hpp"
#include "app/document/open_worker.hpp"

class QTimer;

namespace ui {
class AppWindow;
}

namespace app {

struct HandlerRow;

/// The bundle the open handlers share; owned by the window's handlers, held weakly by work in flight.
using OpenContext = SharedContext;

/// Starts an open: "Loading {label}…" in the status line, the count of opens in progress raised (held at
/// the largest int), then the open task posted to the event loop, which classifies a `Path` and starts the
/// worker. Returns at once. A task that cannot be posted stops the program with "event loop running".
void open_paths(ui::AppWindow& window, const OpenContext& context, OpenRequest request);

/// Shows the open panel of `mode` (an `OpenPanelMode` code), starting in the state's panel start folder;
/// nothing while a modal dialog is shown. Its answer comes back through `open_panel_result`.
void show_open_panel(ui::AppWindow& window, const SharedAppState& state, int mode);

/// Raises the count of opens in progress by one, held at the largest int.
void raise_opens_in_progress(ui::AppWindow& window);

/// Starts the file-open worker for a classified request; its completion runs `finish_open` on the UI thread
/// while the window and the handlers' bundle still exist, and is dropped otherwise.
void start_open_request(const std::weak_ptr<ui::AppWindow>& window, const OpenContext& context,
                        OpenRequest request, std::string label, SharedPathList paths);

/// "Could not open {label}: {error}", naming the file once: a reader's error that begins with the label
/// and ": " (the file it concerns, put in front by the open dispatch) is shown without that copy, a reason
/// that says " in {label}" says " in it", and system errors read as their reasons in words
/// (`system_errors_in_words`). Pure.
[[nodiscard]] std::string open_failure_text(std::string_view label, std::string_view error);

/// The UI-thread side of a finished open: the count of opens in progress goes down (never below 0); an error
/// shows `open_failure_text`; an outcome is applied. Nothing when the window is gone.
void finish_open(const std::weak_ptr<ui::AppWindow>& window, const OpenContext& context,
                 const std::string& label, const SharedPathList& paths, OpenResult result);

/// Applies a successful outcome: documents become tabs (`add_opened_document`) in order, a folder's channel
/// groups ask how to open it, a Zarr collection of several channels queues the channel chooser, a batch is
/// applied element by element.
void apply_open_outcome(ui::AppWindow& window, const OpenContext& context, ij::io::OpenOutcome outcome,
                        const SharedPathList& paths);

/// Records the document's path at the front of the recent files (when it has one) and shows the list,
/// then adds the document as a new tab with the skipped count passed on.
void add_opened_document(ui::AppWindow& window, const AppContext& context, ij::core::ImageDocument document,
                         std::optional<std::uint64_t> skipped);

/// The Zarr channel chooser's Open (true) or Cancel (false), after the chooser has taken its prompt
/// (`take_channel_prompt`): Open raises the opens in progress, shows "Loading {label}…" and starts the
/// worker for the ticked rows; Cancel shows "Zarr open canceled". Nothing without a prompt taken.
void zarr_channels_result(ui::AppWindow& window, const OpenContext& context, bool open);

/// Queues a question and shows the next prompt when its turn comes.
void enqueue_prompt(ui::AppWindow& window, const OpenContext& context, OpenQuestion question);

/// Shows the next waiting prompt unless a modal dialog or the channel chooser is open. A multi-file
/// question whose paths hold a dataset is never asked: the paths open as `Files`.
void process_prompt_queue(ui::AppWindow& window, const OpenContext& context);

/// The open-file handler: paths the desktop hands over, the command-line file and dropped files. One path
/// opens as `Path`; of several, the empty ones are removed and one left opens as `File`, more ask how to
/// open them.
void open_system_files(ui::AppWindow& window, const OpenContext& context,
                       std::vector<std::filesystem::path> paths);

/// The handler of the file open-event queue, for `OpenFileHandlerSlot`: `open_system_files` while the
/// window exists.
[[nodiscard]] std::function<void(std::vector<std::filesystem::path>)> make_open_file_handler(
    std::weak_ptr<ui::AppWindow> window, const AppContext& context);

/// The handler rows of the open callbacks (`open_file`, `open_folder`, `open_path_requested`,
/// `open_panel_result`, `open_dropped_files`, and the Zarr channel chooser's `zarr_channels_result`,
/// `select_all_zarr_channels`, `set_zarr_channel_selected`).
[[nodiscard]] std::span<const HandlerRow> open_command_rows();

/// The tick of timer 1, the open-request timer (80 ms, in the wiring's timer table): it shows the next
/// waiting prompt (`process_prompt_queue`) while the window exists.
[[nodiscard]] std::span<const TimerConnector> open_command_timers();

}  // namespace app
