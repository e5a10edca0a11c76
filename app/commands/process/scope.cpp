/*
 * Runs the dialog that asks which channels, slices, frames and area a command covers, from opening
 * it to handing the work to a job. Opening stores one pending request in the shared state, holding
 * a snapshot of the image, and fills the window's fields. Each edit, preview and confirmation
 * reads those fields back through `scope_from_dialog`, so they go by the same checks. Confirming
 * takes the request out of the state under the lock and passes it to the processing job, or to the
 * request's own `start` function when it measures instead of changing pixels. Presets keep a
 * request's operations and label for the session and reopen the dialog through the context's hook.
 */
#include "app/commands/process/scope.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "app/commands/view/display.hpp"
#include "app/core/command_thread.hpp"
#include "app/core/completion.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/canvas.hpp"
#include "app/display/render.hpp"
#include "app/document/document_jobs.hpp"
#include "app/document/measure_threads.hpp"
#include "ij-io/format/export.hpp"
#include "ij-ops/filters.hpp"
#include "ij-ops/process_operations.hpp"
#include "ij-ops/scope.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::ops::FilterOp;
using ij::ops::MathOp;
using ij::ops::Operation;
using ij::ops::OperationClass;

// Request numbers of the dialog and its preview, process-wide.
std::atomic<std::uint64_t> scope_request_counter{1};

// The next request number into `scope_request_id`; any open preview closes, so its late result is dropped.
std::uint64_t invalidate_scope_preview(ui::AppWindow& window) {
  // The full 64-bit number is returned and serves as a request's serial, while the window's int
  // property gets the low 31 bits, which keeps it from going negative. Relaxed order is enough
  // because only the uniqueness of the number matters; no other data is published through it.
  const std::uint64_t id = scope_request_counter.fetch_add(1, std::memory_order_relaxed);
  window.set_scope_request_id(int(id & 0x7fffffff));
  window.set_scope_preview_open(false);
  return id;
}

// Marks the request as not valid and shows the reason. The pending request stays in the state and
// the dialog stays open, so the user can correct the fields or cancel.
void report_scope_error(ui::AppWindow& window, std::string_view message) {
  window.set_scope_request_valid(false);
  window.set_scope_message(to_qstring(message));
}

// No selection counts as no area, and so does any shape outside these four. A compound counts as
// an area without a look at its parts.
bool is_area_selection(const std::optional<ij::core::RoiShape>& selection) {
  if (!selection) return false;
  using S = ij::core::RoiShape;
  return std::holds_alternative<S::Rect>(selection->value) ||
         std::holds_alternative<S::Oval>(selection->value) ||
         std::holds_alternative<S::Polygon>(selection->value) ||
         std::holds_alternative<S::Compound>(selection->value);
}

// The Process row whose value the dialog shows for `op`, or none.
const ij::ops::ProcessOperationRow* scope_value_row(const Operation& op) {
  // A row can exist and still have an empty label, which means the dialog shows no value field for
  // it. Callers therefore treat null as "nothing to type", not as an unknown operation.
  const ij::ops::ProcessOperationRow* row = ij::ops::process_operation_row_of(op);
  return row && !row->argument.scope_label.empty() ? row : nullptr;
}

// The operation rebuilt with the dialog's value by its Process row, or none when the value is not allowed
// for it.
std::optional<Operation> operation_from_value(const Operation& op, double value) {
  // The range test comes before the rebuild, so a value the row forbids never reaches the
  // operation. The caller turns the empty result into its own message.
  const ij::ops::ProcessOperationRow* row = scope_value_row(op);
  if (!row || !ij::ops::value_in_range(row->argument.range, value)) return std::nullopt;
  return ij::ops::process_operation_for_code(row->code, value, 0).first;
}

// A value the user typed that the image cannot take: an operand beyond the largest 32-bit float would
// turn a 32-bit image's pixels into infinities, and a blur wider than the neighbourhoods the rank filters
// allow is refused as theirs are. Integer images saturate at their type's range, as the menu command does.
std::optional<std::string> typed_value_refusal(std::span<const Operation> operations,
                                               ij::core::PixelType type) {
  constexpr double float_max = std::numeric_limits<float>::max();
  for (const Operation& op : operations) {
    if (const auto* filter = std::get_if<Operation::Filter>(&op.value)) {
      const auto* g = std::get_if<FilterOp::Gaussian>(&filter->op.value);
      // A sigma equal to the limit passes. A sigma that is not finite is not judged here, because
      // the message speaks only of size.
      if (g && std::isfinite(g->sigma) && g->sigma > double(ij::ops::max_circle_kernel_radius))
        return fmt::format("Gaussian Blur: sigma {} px is too large; at most {} px", g->sigma,
                           ij::ops::max_circle_kernel_radius);
      continue;
    }
    // Operands are tested only against 32-bit float images; for other pixel types the loop moves
    // on.
    const auto* math = std::get_if<Operation::Math>(&op.value);
    if (!math || type != ij::core::PixelType::F32) continue;
    // Gamma keeps its number in `value` and other math operations in `operand`; a kind with
    // neither field gives nothing and passes. The `requires` test lets a new math kind with an
    // `operand` field be covered without a change here.
    const std::optional<double> operand = std::visit(
        [](const auto& m) -> std::optional<double> {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, MathOp::Gamma>)
            return m.value;
          else if constexpr (requires { m.operand; })
            return m.operand;
          else
            return std::nullopt;
        },
        math->op.value);
    // The operand is a double, so 1e39 is finite here and yet above the float maximum of about
    // 3.4e38, and is refused. The absolute value makes -1e39 fail in the same way.
    if (operand && std::isfinite(*operand) && std::abs(*operand) > float_max)
      return fmt::format("{} is outside the range of a 32-bit image (-3.4028235e38 to 3.4028235e38)",
                         *operand);
  }
  return std::nullopt;
}

// The pending request as it is now, or none.
std::optional<ProcessingRequest> pending_request(const SharedAppState& state) {
  // Returns a copy, so callers can read the request and update the window without holding the
  // lock. The copy can be outdated at once, which is why `process_scope_result` compares serials
  // before it acts.
  auto locked = state->lock();
  return locked->pending_processing;
}

ij::core::StackDims snapshot_dims(const ProcessingRequest& request) {
  return request.snapshot.document.stack->dims();
}

// Whether the snapshot's entry is still there unchanged. Takes the lock.
bool source_unchanged(const SharedAppState& state, const DocumentSnapshot& snapshot) {
  // The answer holds only while the lock is held, and it is released on return. It suits an early
  // message; a step that depends on the answer must repeat the lookup under its own lock.
  auto locked = state->lock();
  return locate_snapshot_document(locked->documents, snapshot).state == SnapshotState::Unchanged;
}

// ---- The preview worker

void start_preview_loader(const SharedContext& context, DocumentSnapshot snapshot,
                          std::vector<Operation> operations, ij::ops::ProcessScope scope, std::uint64_t id) {
  // The thread holds the context only weakly, so a running preview does not keep the context alive
  // after its owners let go. The snapshot, operations and scope are moved in, so the worker shares
  // no request data with the dialog.
  spawn_command_thread("processing preview", [window = context->window, weak = std::weak_ptr(context),
                                              snapshot = std::move(snapshot),
                                              operations = std::move(operations), scope = std::move(scope),
                                              id]() mutable {
    // The first chosen plane of the first chosen channel, before and after.
    auto result = std::make_shared<std::expected<PreviewPlanes, std::string>>(
        preview_planes(snapshot.document, std::move(operations), scope, scope.channels.start,
                       scope.slices.start, scope.frames.start));
    // Masked in the same way as the number in `scope_request_id`; otherwise the two could not
    // match once the counter passes 31 bits.
    const int shown_id = int(id & 0x7fffffff);
    (void)post_completion(
        window, Completion{[shown_id](ui::AppWindow& w) {
                             // Accepts the result only while its own preview is still the one
                             // shown. If preview 7 is loading and the user edits a field, the id
                             // becomes 8 and the preview closes, so the result of 7 is dropped.
                             return w.scope_preview_open() && w.scope_request_id() == shown_id;
                           },
                           [weak, result, snapshot = std::move(snapshot)](ui::AppWindow& w) {
                             const auto context = weak.lock();
                             if (!context) return Refresh::None;
                             // The source was tested before the worker started, but it can change
                             // while the planes are computed. The second test keeps pictures of an
                             // outdated image from being shown as current.
                             if (!source_unchanged(context->state, snapshot)) {
                               w.set_processing_preview_busy(false);
                               w.set_processing_preview_message(QStringLiteral(
                                   "Source changed or closed. Close this preview and cancel the command."));
                               return Refresh::None;
                             }
                             w.set_processing_preview_busy(false);
                             // A failed computation shows its error in place of the loading text,
                             // and the picture fields stay empty as `preview_process_scope` left
                             // them.
                             if (!*result) {
                               w.set_processing_preview_message(to_qstring(result->error()));
                               return Refresh::None;
                             }
                             w.set_processing_before_image(to_qimage((*result)->before));
                             w.set_processing_after_image(to_qimage((*result)->after));
                             // The pictures are there: the loading text no longer says what is shown.
                             w.set_processing_preview_message(QString());
                             return Refresh::None;
                           }});
  });
}

// ---- Connectors

constexpr HandlerRow scope_row_table[] = {
    {"preview_process_scope", WiringStep::Scope,
     with_context<&ui::AppWindow::on_preview_process_scope>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           // The shared pointer itself is passed on, not a plain reference, because the preview
           // worker makes its weak pointer from it.
           preview_process_scope(w, context);
         })},
    {"save_processing_preset", WiringStep::Scope,
     with_state<&ui::AppWindow::on_save_processing_preset>(
         [](ui::AppWindow& w, const SharedAppState& state) { save_processing_preset(w, state); })},
    {"apply_session_preset", WiringStep::Scope,
     with_context<&ui::AppWindow::on_apply_session_preset>(
         [](ui::AppWindow& w, const AppContext& context, int index) {
           apply_session_preset(w, context, index);
         })},
    {"process_scope_result", WiringStep::Scope,
     with_context<&ui::AppWindow::on_process_scope_result>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context, bool apply) {
           process_scope_result(w, context, apply);
         })},
    {"process_scope_changed", WiringStep::Scope,
     with_state<&ui::AppWindow::on_process_scope_changed>(
         [](ui::AppWindow& w, const SharedAppState& state) { refresh_scope_summary(w, state); })},
    {"cancel_process_scope", WiringStep::Scope,
     with_state<&ui::AppWindow::on_cancel_process_scope>(
         [](ui::AppWindow& w, const SharedAppState& state) { cancel_process_scope(w, state); })},
};

}  // namespace

// Gives the label and current value for the dialog's value field. Only the first operation is
// looked at, since the list holds one copy per channel and one typed value serves them all. An
// empty list, as in a measuring request, has no value.
std::optional<std::pair<std::string_view, double>> operation_value_label(
    std::span<const Operation> operations) {
  if (operations.empty()) return std::nullopt;
  const ij::ops::ProcessOperationRow* row = scope_value_row(operations.front());
  const std::optional<double> value = ij::ops::process_operation_value(operations.front());
  if (!row || !value) return std::nullopt;
  return std::pair{row->argument.scope_label, *value};
}

// Puts the typed value into every operation of a copy of the list, leaving the request itself as
// it was. It is all or nothing: one operation that refuses the value fails the whole call.
std::expected<std::vector<Operation>, std::string> operations_with_value_text(
    std::span<const Operation> operations, std::string_view text) {
  std::vector<Operation> result(operations.begin(), operations.end());
  // When no value field is shown the text is ignored, so even unreadable text cannot block such a
  // command.
  if (!operation_value_label(operations)) return result;
  const std::optional<double> value = parse_typed_bound(text);
  if (!value) return std::unexpected(std::string("Enter a finite processing value."));
  for (Operation& op : result) {
    auto rebuilt = operation_from_value(op, *value);
    if (!rebuilt) return std::unexpected(std::string("Use a positive filter size or a nonzero divisor."));
    op = std::move(*rebuilt);
  }
  return result;
}

// Turns the window's fields into a checked scope and operations, and changes neither the window
// nor the state. The image facts come from the request's snapshot, not from the active image, so
// switching tabs does not shift the meaning of the fields. The first problem found is the one
// reported.
std::expected<ChosenScope, std::string> scope_from_dialog(const ui::AppWindow& window,
                                                          const ProcessingRequest& request) {
  const ij::core::StackDims dims = snapshot_dims(request);
  const ij::core::ImageDocument& doc = request.snapshot.document;
  ChosenScope chosen;
  ij::ops::ProcessScope& scope = chosen.scope;
  // Index ranges count from 0 and leave out their end. With the third channel current, `doc.c` is
  // 2 and the range is {2, 3}, one channel long.
  scope.channels = window.scope_all_channels() == 1 ? ij::ops::IndexRange{0, dims.channels}
                                                    : ij::ops::IndexRange{doc.c, doc.c + 1};
  if (window.scope_area() == 1) {
    // Tested again although the dialog offers the choice only with an area selection, so that a
    // scope is never built from a selection without an area.
    if (!is_area_selection(doc.selection))
      return std::unexpected(std::string("Draw an area selection first."));
    scope.selection = doc.selection;
  }
  const auto range = [](int first, int last, std::uint64_t count,
                        std::string_view what) -> std::expected<ij::ops::IndexRange, std::string> {
    // The fields count from 1 and include the last number. With a count of 10, first 2 and last 5
    // give {1, 5}, which is four planes; first 0, last 11 or first 6 with last 5 are refused.
    // Testing `first` and the order before the casts keeps negative numbers from turning into huge
    // unsigned ones.
    if (first < 1 || last < first || std::uint64_t(last) > count)
      return std::unexpected(
          fmt::format("{}: choose a start and end between 1 and {}, in order.", what, count));
    return ij::ops::IndexRange{std::uint64_t(first - 1), std::uint64_t(last)};
  };
  auto slices = range(window.scope_first_z(), window.scope_last_z(), dims.slices, "Z slices");
  if (!slices) return std::unexpected(slices.error());
  auto frames = range(window.scope_first_t(), window.scope_last_t(), dims.frames, "Time frames");
  if (!frames) return std::unexpected(frames.error());
  scope.slices = *slices;
  scope.frames = *frames;
  if (request.start) {
    // A measuring request has no operations and no value; only the scope itself is checked.
    if (auto ok = ij::ops::validate_scope(scope, dims); !ok) return std::unexpected(ok.error().message());
    return chosen;
  }
  auto operations = operations_with_value_text(request.operations, window.scope_value_text().toStdString());
  if (!operations) return std::unexpected(operations.error());
  if (auto ok = ij::ops::validate_channel_operations(scope, dims, *operations); !ok)
    return std::unexpected(ok.error().message());
  // Comes last because it needs the rebuilt operations together with the image's pixel type.
  // Saving a preset does not run this test, so a saved value meets it when the dialog checks the
  // preset against an image.
  if (auto refused = typed_value_refusal(*operations, doc.stack->pixel_type()))
    return std::unexpected(std::move(*refused));
  chosen.operations = std::move(*operations);
  return chosen;
}

void open_processing_scope(ui::AppWindow& window, const SharedAppState& state,
                           std::span<const Operation> operations, std::string_view label) {
  ProcessingRequest request;
  {
    // The lock covers only the lookup and the snapshot. Without an active image no dialog opens,
    // and a request that is already pending is left alone.
    auto locked = state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return;
    request.snapshot = snapshot_document(*entry);
  }
  request.operations.assign(operations.begin(), operations.end());
  request.label = std::string(label);
  open_processing_scope_for(window, state, std::move(request));
}

// Fills the dialog for a request prepared by the caller, either a pixel operation or a measuring
// request with `start` set and no operations. The fields must be filled and the request stored
// before the summary is refreshed, because the summary reads both. The dialog is shown last, when
// its contents are complete.
void open_processing_scope_for(ui::AppWindow& window, const SharedAppState& state,
                               ProcessingRequest request) {
  // These views and the document reference point into `request`, so they must not be used after it
  // is moved into the state below.
  const std::span<const Operation> operations = request.operations;
  const std::string_view label = request.label;
  const ij::core::ImageDocument& doc = request.snapshot.document;
  const ij::core::StackDims dims = doc.stack->dims();
  // One geometry or type operation forces the whole stack, while a selection is allowed only if
  // each operation supports it. An empty list keeps these starting values, so a measuring request
  // may use a selection.
  bool full_only = false, selectable = true;
  for (const Operation& op : operations) {
    const OperationClass kind = ij::ops::operation_row(op).op_class;
    full_only = full_only || kind == OperationClass::GeometryOrType;
    selectable = selectable && kind == OperationClass::SelectionCapable;
  }
  const bool area_selection = is_area_selection(doc.selection);

  const auto value = operation_value_label(operations);
  // `scope_text_3` is the label of the value field. It and the text are emptied for an operation
  // without a value, so that nothing from an earlier command remains.
  window.set_scope_text_3(value ? to_qstring(value->first) : QString());
  window.set_scope_value_text(value ? to_qstring(ij::io::shortest_decimal(value->second)) : QString());
  // The serial must be set before the request is stored, since it is how `process_scope_result`
  // tells this request from a later one. The window's own id moves on with each edit, but the
  // serial stays.
  request.serial = invalidate_scope_preview(window);

  const bool analysis = bool(request.start);
  window.set_scope_no_source(!analysis);
  window.set_preset_name(to_qstring(label));
  window.set_scope_action_label(analysis ? QStringLiteral("Analyze") : QStringLiteral("Apply"));
  window.set_scope_title(to_qstring(fmt::format("{} · {}", label, doc.display_title())));
  const bool selection_allowed = !full_only && selectable && area_selection;
  // Set when the command has to cover every channel and plane, which happens with geometry and
  // pixel-type changes.
  window.set_scope_multi_channel(full_only);
  window.set_scope_has_selection(selection_allowed);
  // An area selection, when usable, is chosen from the start, so the command is limited to it
  // unless the user picks the full image.
  window.set_scope_area(selection_allowed ? 1 : 0);
  window.set_scope_all_channels(full_only ? 1 : 0);
  window.set_scope_z_count(int(dims.slices));
  window.set_scope_t_count(int(dims.frames));
  // The dialog starts on the current plane: with `doc.z` at 4 both slice fields show 5. A command
  // that must cover the whole stack starts at 1 and ends at the slice count.
  window.set_scope_first_z(full_only ? 1 : int(doc.z + 1));
  window.set_scope_last_z(full_only ? int(dims.slices) : int(doc.z + 1));
  window.set_scope_first_t(full_only ? 1 : int(doc.t + 1));
  window.set_scope_last_t(full_only ? int(dims.frames) : int(doc.t + 1));
  window.set_scope_plane_text(to_qstring(fmt::format("Current channel ({})", doc.c + 1)));
  // The order of the cases matters. A geometry or type change also makes `selectable` false, so it
  // must be tested first to get its own explanation.
  const char* hint =
      analysis      ? "Analyze each plane independently using the source threshold (or binary masks). "
                      "Selection clips objects; edge exclusion includes the selection boundary."
      : full_only   ? "Geometry and pixel-type changes affect every plane so the image remains consistent."
      : !selectable ? "This operation supports full images only. Choose the channels and planes to process."
      : area_selection
          ? "Only pixels inside the selection will change. Filters can read neighboring pixels outside it."
          : "Draw an area selection to process only part of the image.";
  window.set_scope_hint(to_qstring(hint));
  {
    auto locked = state->lock();
    locked->pending_processing = std::move(request);
  }
  refresh_scope_summary(window, state);
  window.set_scope_busy(false);
  window.set_process_scope_visible(true);
}

std::function<void(ui::AppWindow&, std::span<const Operation>, std::string_view)> process_scope_hook(
    SharedAppState state) {
  return [state = std::move(state)](ui::AppWindow& window, std::span<const Operation> operations,
                                    std::string_view label) {
    open_processing_scope(window, state, operations, label);
  };
}

// Runs when the dialog opens and after each change in it. Any open preview is closed first, since
// it showed the earlier choice; then the fields are checked and either the summary or the reason
// for the refusal appears.
void refresh_scope_summary(ui::AppWindow& window, const SharedAppState& state) {
  invalidate_scope_preview(window);
  const auto request = pending_request(state);
  if (!request) return;
  const auto chosen = scope_from_dialog(window, *request);
  if (!chosen) {
    report_scope_error(window, chosen.error());
    return;
  }
  const ij::ops::ProcessScope& s = chosen->scope;
  // The product counts planes over all three ranges: 2 channels, 5 slices and 3 frames give 30.
  const std::uint64_t planes = s.channels.length() * s.slices.length() * s.frames.length();
  window.set_scope_request_valid(true);
  // Each start gets 1 added, but the ends do not: an end that is left out of a range counted from
  // 0 equals the last included number counted from 1. The range {1, 5} prints as 2–5.
  window.set_scope_message(to_qstring(
      fmt::format("{} · {} plane(s)\nChannels {}–{} · Z {}–{} · T {}–{}\n{}",
                  s.selection ? "Selection only" : "Full image", planes, s.channels.start + 1, s.channels.end,
                  s.slices.start + 1, s.slices.end, s.frames.start + 1, s.frames.end,
                  request->start ? "Appends measurements to Results; source pixels are unchanged."
                                 : "Updates this image; Undo is available.")));
}

// Dropping the request makes a later confirmation do nothing, and the new request number discards
// a preview that is still loading.
void cancel_process_scope(ui::AppWindow& window, const SharedAppState& state) {
  invalidate_scope_preview(window);
  {
    auto locked = state->lock();
    locked->pending_processing.reset();
  }
  window.set_process_scope_visible(false);
}

// Carries out the dialog's answer. The request is checked on a copy without the lock, then
// confirmed and taken in one locked step, so that nothing can change between the last test and the
// taking. After a refusal the request stays pending and the dialog open.
void process_scope_result(ui::AppWindow& window, const SharedContext& context, bool apply) {
  if (!apply) return cancel_process_scope(window, context->state);
  invalidate_scope_preview(window);
  const auto request = pending_request(context->state);
  if (!request) return;
  // An early test, so that a changed source is reported before any complaint about the fields.
  if (!source_unchanged(context->state, request->snapshot)) {
    report_scope_error(window, scope_source_changed);
    return;
  }
  auto chosen = scope_from_dialog(window, *request);
  if (!chosen) {
    report_scope_error(window, chosen.error());
    return;
  }
  // The second look: another command may have replaced the request, or the image moved on meanwhile.
  std::optional<ProcessingRequest> taken;
  bool changed = false;
  {
    auto locked = context->state->lock();
    // A missing request or another serial means that this one was cancelled or replaced in the
    // meantime. It returns without a message, because the dialog's text would then belong to the
    // other request.
    if (!locked->pending_processing || locked->pending_processing->serial != request->serial) return;
    // Only the flag is set here; the message is shown after the lock is released.
    if (locate_snapshot_document(locked->documents, request->snapshot).state != SnapshotState::Unchanged)
      changed = true;
    else
      taken = std::exchange(locked->pending_processing, std::nullopt);
  }
  if (changed) {
    report_scope_error(window, scope_source_changed);
    return;
  }
  window.set_scope_busy(true);
  window.set_process_scope_visible(false);
  // A measuring request has its own way to run and gets only the snapshot and scope, since its
  // operations are empty.
  if (taken->start) {
    taken->start(window, context, std::move(taken->snapshot), std::move(chosen->scope));
    return;
  }
  start_processing_job(window, context, std::move(taken->snapshot), std::move(chosen->operations),
                       std::move(chosen->scope), std::move(taken->label));
}

// Shows one plane before and after the operations, computed on a worker from the request's
// snapshot. The request stays pending, so the user can still apply, edit or cancel afterwards.
void preview_process_scope(ui::AppWindow& window, const SharedContext& context) {
  const auto request = pending_request(context->state);
  // An analysis changes no pixels, so there is nothing to preview.
  if (!request || request->start) return;
  if (!source_unchanged(context->state, request->snapshot)) {
    window.set_processing_preview_message(
        QStringLiteral("Source changed or closed. Cancel and reopen the command."));
    return;
  }
  auto chosen = scope_from_dialog(window, *request);
  if (!chosen) return;  // the summary already shows why
  // The new number must be taken before the preview is marked open, because taking it closes the
  // preview. The worker gets this same number, which ties its result to this preview.
  const std::uint64_t id = invalidate_scope_preview(window);
  const ij::ops::ProcessScope& s = chosen->scope;
  // The old pictures are cleared so that they are not shown under the new loading text.
  window.set_processing_before_image(QImage());
  window.set_processing_after_image(QImage());
  window.set_processing_preview_busy(true);
  window.set_processing_preview_message(
      to_qstring(fmt::format("Loading C{} Z{} T{} · first selected plane, single channel",
                             s.channels.start + 1, s.slices.start + 1, s.frames.start + 1)));
  window.set_scope_preview_open(true);
  start_preview_loader(context, request->snapshot, std::move(chosen->operations), chosen->scope, id);
}

// Keeps the operations with the typed value and the label, but not the channels, planes or area.
// The list lives in the shared state only.
void save_processing_preset(ui::AppWindow& window, const SharedAppState& state) {
  const auto request = pending_request(state);
  // A measuring request changes no pixels, so there is nothing to keep as a preset.
  if (!request || request->start) return;
  // Surrounding spaces are cut before the empty test, so a name of spaces alone is refused and " A
  // " replaces a preset called "A".
  const std::string name = window.preset_name().trimmed().toStdString();
  if (name.empty()) {
    window.set_processing_preview_message(QStringLiteral("Enter a name for the preset."));
    return;
  }
  auto operations = operations_with_value_text(request->operations, window.scope_value_text().toStdString());
  if (!operations) return;
  QStringList names;
  {
    auto locked = state->lock();
    auto& presets = locked->processing_presets;
    // A preset with the same name is removed and the new one goes to the end: saving A again in
    // the list A, B gives B, A. The window's names are rebuilt from the same list in the same
    // order, because `apply_session_preset` finds a preset by its position.
    std::erase_if(presets, [&](const ProcessingPreset& p) { return p.name == name; });
    presets.push_back(ProcessingPreset{name, std::move(*operations), request->label});
    for (const ProcessingPreset& p : presets) names.push_back(to_qstring(p.name));
  }
  window.set_preset_names(names);
  window.set_processing_preview_message(QStringLiteral(
      "Preset saved for this session. Reuse it from the Tool inspector; choose scope each time."));
}

// Opens the scope dialog with a saved preset for the active image; no pixels change until the user
// confirms there.
void apply_session_preset(ui::AppWindow& window, const AppContext& context, int index) {
  if (window.modal_open() || index < 0) return;
  std::optional<ProcessingPreset> preset;
  std::uint64_t channels = 0;
  {
    auto locked = context.state->lock();
    if (std::size_t(index) >= locked->processing_presets.size()) return;
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return;
    // The preset is copied and the channel count read under one lock, so both belong to the same
    // moment and can be used after it is released.
    preset = locked->processing_presets[std::size_t(index)];
    channels = entry->document.stack->dims().channels;
  }
  // A preset holds one operation per channel of the image it was saved from. One saved from a
  // three-channel image has three operations and is refused for a single-channel image.
  if (preset->operations.size() != channels) {
    window.set_status_message(QStringLiteral("This preset requires the original channel count."));
    return;
  }
  if (context.open_process_scope) context.open_process_scope(window, preset->operations, preset->label);
}

std::span<const HandlerRow> scope_command_rows() { return scope_row_table; }

}  // namespace app
