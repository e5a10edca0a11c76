#pragma once
// The processing-scope dialog that every pixel-changing command passes through: it is opened for a list
// of operations (one per channel of the active image) and a label, keeps that request in the state as
// `pending_processing`, turns the dialog's choices (area, channels, Z and T ranges, the editable value)
// into a validated `ProcessScope` after every change, previews the first chosen plane before and after,
// saves the command as a preset for the rest of the run, and on Apply hands the request to the processing
// job, whose result replaces the image as one undo step.
//
// UI thread. The state is locked only to copy or store the request; between two lock periods the request
// is judged again by its snapshot (`locate_snapshot_document`) and its serial number. Every refresh,
// preview and close takes a new number from one process-wide counter into `scope_request_id`, so that a
// preview result made for an older number is dropped.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-ops/ops.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The message of Apply when the image behind the request was closed or changed.
inline constexpr std::string_view scope_source_changed =
    "The source image changed or closed. Cancel and run the command again.";

/// The scope the dialog's choices give, with the operations carrying the dialog's value.
struct ChosenScope {
  ij::ops::ProcessScope scope;
  std::vector<ij::ops::Operation> operations;
};

/// The editable value of a list: its label and number from the first operation alone, as the Process
/// table's row of its kind names it (ij-ops/process_operations.def: "Sigma (px)" for a Gaussian filter,
/// "Radius (px)" for a median or mean filter, "Value" for Add, Subtract, Multiply and Divide); none for
/// any other first operation or an empty list. Pure.
[[nodiscard]] std::optional<std::pair<std::string_view, double>> operation_value_label(
    std::span<const ij::ops::Operation> operations);

/// The operations with the dialog's value text put in: unchanged when the first has no editable value;
/// else the trimmed text must be a finite decimal ("Enter a finite processing value.") in the range of
/// each operation's row — a filter size above 0, any operand of Add, Subtract and Multiply, a nonzero
/// divisor ("Use a positive filter size or a nonzero divisor."). Pure.
[[nodiscard]] std::expected<std::vector<ij::ops::Operation>, std::string> operations_with_value_text(
    std::span<const ij::ops::Operation> operations, std::string_view text);

/// The scope of the dialog's choices for `request`: the snapshot's current channel or all channels, the
/// whole image or its area selection ("Draw an area selection first."), the 1-based inclusive slice and
/// frame ranges ("Z slices: …" / "Time frames: choose a start and end between 1 and {n}, in order."), then
/// the value text and the library's checks of the scope and the operations, whose texts come back as they
/// are. Reads the window only.
[[nodiscard]] std::expected<ChosenScope, std::string> scope_from_dialog(const ui::AppWindow& window,
                                                                        const ProcessingRequest& request);

/// Opens the dialog for the active entry: snapshot, texts and defaults (every channel and plane for a
/// geometry or pixel-type change, else the current channel, slice and frame; "Selection only" chosen when
/// the operations allow it and the image has an area selection), the request stored in place of any
/// pending one, the summary refreshed and the dialog shown. Nothing without an active entry.
void open_processing_scope(ui::AppWindow& window, const SharedAppState& state,
                           std::span<const ij::ops::Operation> operations, std::string_view label);

/// Opens the dialog for `request` as `open_processing_scope` does, for the request's own snapshot (a
/// command that checked its source earlier, such as Analyze Particles, passes that one in).
void open_processing_scope_for(ui::AppWindow& window, const SharedAppState& state, ProcessingRequest request);

/// The hook every processing command opens the dialog through (`AppContext::open_process_scope`).
[[nodiscard]] std::function<void(ui::AppWindow&, std::span<const ij::ops::Operation>, std::string_view)>
process_scope_hook(SharedAppState state);

/// `process_scope_changed`: a new request number, the preview closed, and the summary or the error of the
/// dialog's choices in `scope_message` with `scope_request_valid`.
void refresh_scope_summary(ui::AppWindow& window, const SharedAppState& state);

/// `cancel_process_scope` (and Cancel of `process_scope_result`): any preview closes, the request is dropped
/// and the dialog hidden.
void cancel_process_scope(ui::AppWindow& window, const SharedAppState& state);

/// `process_scope_result`: Cancel drops the request and hides the dialog; Apply checks that the image is
/// still the one the dialog opened for and that the choices are valid (the dialog stays with the message
/// otherwise), takes the request out, hides the dialog and starts the processing job.
void process_scope_result(ui::AppWindow& window, const SharedContext& context, bool apply);

/// `preview_process_scope`: renders the first chosen plane of the first chosen channel before and after the
/// operations on a command thread; the pictures are shown only while that preview is still the current one.
void preview_process_scope(ui::AppWindow& window, const SharedContext& context);

/// `save_processing_preset`: the pending request with the dialog's value under the trimmed `preset_name`,
/// replacing a preset of the same name and placed last.
void save_processing_preset(ui::AppWindow& window, const SharedAppState& state);

/// `apply_session_preset`: opens the dialog for preset `index` when no dialog is open and the active image
/// has the preset's channel count ("This preset requires the original channel count." otherwise).
void apply_session_preset(ui::AppWindow& window, const AppContext& context, int index);

/// The handler rows of the scope dialog's callbacks.
[[nodiscard]] std::span<const HandlerRow> scope_command_rows();

}  // namespace app
