/*
 * Commands run in two ways: some write the selection at once under the state lock, others take a
 * snapshot, post a job to the worker and install its result later through `apply_new_selection`.
 * Two checks guard late results: the window's generation number, raised by newer commands, and a
 * comparison of the snapshot with the active image and plane. The dialog commands keep their
 * snapshot in the shared state between opening and Apply or Cancel, and preview and apply both
 * read it from there. Refusals are gathered while the lock is held and shown once it is released.
 */
#include "app/commands/edit/selection.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/commands/edit/fill.hpp"
#include "app/commands/image/param_fields.hpp"
#include "app/core/completion.hpp"
#include "app/core/context_hooks.hpp"
#include "app/core/handlers.hpp"
#include "app/core/history.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/canvas.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/overlays.hpp"
#include "app/display/selection_panel.hpp"
#include "ij-ops/geometry.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ij::core::RoiShape;
using ij::ops::SelectionJobKind;
using ui::SelectionOperation;

// A worker result is accepted only while this number equals the one its job carried. With a job
// posted at 7, raising to 8 makes that job's result be discarded on arrival.
void raise_selection_generation(ui::AppWindow& window) {
  window.set_selection_generation(window.selection_generation() + 1);
}

// Drops the floating edit (an outline being drawn, a gesture, pasted pixels that float: those stay where
// they lie). Caller holds the lock.
void drop_selection_floating_edit(AppState& state) {
  state.floating_edit.clear();
  state.floating_preview_shown = false;
}

// The window side of a dropped floating edit: the pasted pixels no longer float.
void show_selection_edit_dropped(ui::AppWindow& window) {
  window.set_pasted_pixels_floating(false);
  window.set_floating_preview_visible(false);
}

// The active entry still is the image and plane the source was taken of. Caller holds the lock.
bool selection_source_matches(const AppState& state, const DocumentSnapshot& source) {
  // With no active image there is no match, so a caller that gets true may dereference
  // `active_entry()` under the same lock.
  const ImageEntry* entry = state.active_entry();
  if (!entry || !snapshot_matches_entry(source, *entry)) return false;
  const auto& a = entry->document;
  const auto& b = source.document;
  return a.c == b.c && a.z == b.z && a.t == b.t;
}

// The job gets its own `source` document to compute on, while the whole snapshot travels beside it
// for the check made when the result returns.
void post_selection_request(const AppContext& context, const DocumentSnapshot& snapshot,
                            ij::ops::SelectionJob job) {
  if (!context.post_selection_job) return report_empty_hook("post_selection_job");
  job.source = snapshot.document;
  context.post_selection_job(SelectionRequest{std::move(job), snapshot});
}

// Returns a copy. The temporary guard is gone when the call ends, so the caller can take the lock
// again and read the source without it.
std::optional<DocumentSnapshot> held_transform_source(const SharedAppState& state) {
  return state->lock()->selection_transform_source;
}

// Apply and Cancel both end here. The guard lives only for the first statement, so the window is
// written unlocked.
void close_selection_transform_dialog(ui::AppWindow& window, const SharedAppState& state) {
  state->lock()->selection_transform_source.reset();
  window.set_selection_preview_path(QString());
  window.set_transform_dialog_visible(false);
}

// The selection as typed into the coordinate editor, or the refusal. Caller holds the lock.
std::expected<RoiShape, std::string_view> typed_selection_shape(const RoiShape& current, const double (&v)[4],
                                                                std::uint64_t width, std::uint64_t height) {
  // `update_selection_coordinates` passes NaN for a text that is no number, so such a field is
  // refused here too.
  for (const double value : v)
    if (!std::isfinite(value) || value < 0) return std::unexpected(coordinates_refused);
  const double w = double(width), h = double(height);
  if (std::holds_alternative<RoiShape::Line>(current.value)) {
    // The far edges are included and fractions are allowed: in a 100 x 50 image a line from (0, 0)
    // to (100, 50) passes, while (3, 3) to (3.5, 3) is refused because its length is 0.5.
    if (v[0] > w || v[2] > w || v[1] > h || v[3] > h || std::hypot(v[2] - v[0], v[3] - v[1]) < 1.0)
      return std::unexpected(line_refused);
    return RoiShape{RoiShape::Line{v[0], v[1], v[2], v[3]}};
  }
  const bool oval = std::holds_alternative<RoiShape::Oval>(current.value);
  // The kind of the current selection decides how the four numbers are read; a shape that is
  // neither line, oval nor rectangle has no four-number form here.
  if (!oval && !std::holds_alternative<RoiShape::Rect>(current.value))
    return std::unexpected(use_the_handles);
  for (const double value : v)
    if (value != std::floor(value)) return std::unexpected(box_refused);
  // Whole and below 2^64 from here on; the sums are taken in floating point so they cannot wrap.
  if (v[2] < 1 || v[3] < 1 || v[0] + v[2] > w || v[1] + v[3] > h) return std::unexpected(box_refused);
  // The box may touch the far edge: at width 100, x 90 with width 10 gives 100 and passes, width
  // 11 gives 101 and was refused above.
  const ij::core::SelRect rect{std::uint64_t(v[0]), std::uint64_t(v[1]), std::uint64_t(v[2]),
                               std::uint64_t(v[3])};
  return oval ? RoiShape{RoiShape::Oval{rect}} : RoiShape{RoiShape::Rect{rect}};
}

// A compound without contours is how an empty result is recognised; any other kind of shape counts
// as not empty.
bool is_selection_emptied(const RoiShape& shape) {
  const auto* compound = std::get_if<RoiShape::Compound>(&shape.value);
  return compound && compound->contours.empty();
}

}  // namespace

void select_all(ui::AppWindow& window, const SharedAppState& state) {
  if (window.modal_open() || alternate_view_active(window)) return;
  // Raised before the change, so a worker job still running cannot replace the new selection when
  // it finishes.
  raise_selection_generation(window);
  {
    auto guard = state->lock();
    // Dropped even without an active image, which keeps the state in step with the window flags
    // cleared after the lock.
    drop_selection_floating_edit(*guard);
    if (ImageEntry* entry = guard->active_entry()) {
      const auto& stack = *entry->document.stack;
      set_selection_recorded(*entry, RoiShape{RoiShape::Rect{{0, 0, stack.width(), stack.height()}}});
    }
  }
  show_selection_edit_dropped(window);
  refresh_selection_panel(window, state);
}

void select_none(ui::AppWindow& window, const SharedAppState& state) {
  if (window.modal_open() || alternate_view_active(window)) return;
  raise_selection_generation(window);
  {
    auto guard = state->lock();
    drop_selection_floating_edit(*guard);
    // `std::nullopt` stands for no selection, and it goes through the same recording call as a new
    // shape.
    if (ImageEntry* entry = guard->active_entry()) set_selection_recorded(*entry, std::nullopt);
  }
  show_selection_edit_dropped(window);
  refresh_selection_panel(window, state);
}

void run_selection_command(ui::AppWindow& window, const AppContext& context, std::uint8_t operation) {
  if (window.modal_open() || !require_plane_view(window)) return;
  // Checked before the cast. The test relies on `TransformSelection` being the highest enumerator;
  // a new operation placed after it would be ignored here.
  if (operation > std::uint8_t(SelectionOperation::TransformSelection)) return;
  const auto op = SelectionOperation(operation);
  // Must come before the job reads the number further down, or the job would carry an outdated
  // generation and its own result would be dropped.
  raise_selection_generation(window);
  std::optional<DocumentSnapshot> snapshot;
  // Outcome of the locked block: a refusal text, a finished restore, or a snapshot. The window is
  // updated from these once the lock is released.
  std::string_view refusal;
  bool restored = false;
  {
    auto guard = context.state->lock();
    // Done before the selection is read and the snapshot taken, so both reflect the image after
    // the commit.
    commit_floating_selection(*guard);
    ImageEntry* entry = guard->active_entry();
    if (!entry) return;
    const auto& selection = entry->document.selection;
    if (op == SelectionOperation::RestoreSelection) {
      if (entry->published_selection) {
        // Copied first, because the recording call changes the very entry that holds this value.
        std::optional<RoiShape> previous = entry->published_selection;
        set_selection_recorded(*entry, std::move(previous));
        restored = true;
      } else {
        refusal = no_previous_selection;
      }
    } else if (!selection) {
      refusal = select_region_first;
    } else if (op != SelectionOperation::TransformSelection && !is_area_shape(*selection)) {
      // Transform is the one remaining operation that also accepts a selection without area, such
      // as a line.
      refusal = needs_area_selection;
    } else {
      snapshot = snapshot_document(*entry);
    }
  }
  if (!refusal.empty()) {
    window.set_status_message(to_qstring(refusal));
    return;
  }
  if (restored) {
    show_selection_edit_dropped(window);
    refresh_selection_panel(window, context.state);
    return;
  }
  // Inverse has no parameters, so it skips the dialog. The snapshot is set here, since each path
  // without one has already returned.
  if (op == SelectionOperation::MakeInverse) {
    ij::ops::SelectionJob job;
    job.kind = SelectionJobKind::Inverse;
    job.generation = window.selection_generation();
    post_selection_request(context, *snapshot, std::move(job));
    window.set_status_message(QStringLiteral("Inverting selection…"));
    return;
  }
  context.state->lock()->selection_transform_source = std::move(snapshot);
  window.set_transform_dialog_mode(operation);
  window.set_transform_message(QString());
  // Scale 1, angle 0 and move 0 leave the shape where it is, so the first preview traces the
  // current selection.
  window.set_transform_angle_text(QStringLiteral("0"));
  window.set_transform_scale_x_text(QStringLiteral("1"));
  window.set_transform_scale_y_text(QStringLiteral("1"));
  window.set_transform_move_x_text(QStringLiteral("0"));
  window.set_transform_move_y_text(QStringLiteral("0"));
  window.set_transform_radius_text(QStringLiteral("5"));
  window.set_transform_preview_on(true);
  window.set_selection_preview_path(QString());
  window.set_transform_dialog_visible(true);
  // The held source, the mode and the visible flag must all be set before this call: the preview
  // returns without drawing when any of them is missing.
  if (op == SelectionOperation::TransformSelection) preview_selection_transform(window, context.state);
}

std::expected<RoiShape, std::string> selection_transform_from_dialog(const ui::AppWindow& window,
                                                                     const DocumentSnapshot& source) {
  const auto& selection = source.document.selection;
  if (!selection) return std::unexpected(std::string(select_region_first));
  // Held in the order of `texts`: scale x, scale y, angle, move x, move y.
  double values[5];
  const QString texts[5] = {window.transform_scale_x_text(), window.transform_scale_y_text(),
                            window.transform_angle_text(), window.transform_move_x_text(),
                            window.transform_move_y_text()};
  for (int i = 0; i < 5; ++i) {
    const auto value = parse_field_number(texts[i].toStdString());
    if (!value) return std::unexpected(std::string("Enter a number in every field."));
    values[i] = *value;
  }
  // The angle goes first here, unlike in `values`. Fields 2, 1, 90, 5, 0 become angle 90, scale 2
  // by 1, move 5 by 0.
  auto shape = ij::ops::transform_roi(*selection, values[2], values[0], values[1], values[3], values[4]);
  if (!shape) return std::unexpected(shape.error().message());
  return std::move(*shape);
}

void preview_selection_transform(ui::AppWindow& window, const SharedAppState& state) {
  // Calls made while the dialog is closed or shows another page do nothing, so a field's change
  // callback need not check the page.
  if (!window.transform_dialog_visible() ||
      window.transform_dialog_mode() != quint8(SelectionOperation::TransformSelection))
    return;
  std::optional<DocumentSnapshot> source;
  bool matches = false;
  {
    auto guard = state->lock();
    // Copied out so that parsing the fields and transforming the shape run without the lock.
    source = guard->selection_transform_source;
    matches = source && selection_source_matches(*guard, *source);
  }
  if (!source) return;
  // The plane counts as well as the image: after moving to another slice the outline is removed
  // rather than drawn over the wrong plane.
  if (!matches) {
    window.set_selection_preview_path(QString());
    window.set_transform_message(to_qstring(source_changed_reopen));
    return;
  }
  auto shape = selection_transform_from_dialog(window, *source);
  if (!shape) {
    window.set_selection_preview_path(QString());
    window.set_transform_message(to_qstring(shape.error()));
    return;
  }
  const float zoom = window.canvas_zoom();
  // The mark size is divided by the zoom: 2.5 at zoom 2, 10 at zoom 0.5, and at most 5000 because
  // of the lower bound. NaN is handled apart since `std::max` would return it unchanged when it is
  // the first argument.
  const double mark = 5.0 / (std::isnan(zoom) ? 0.001 : double(std::max(zoom, 0.001F)));
  // With the preview switched off the fields are still checked, so their error messages keep
  // appearing; only the path is left empty.
  window.set_selection_preview_path(window.transform_preview_on() ? to_qstring(shape->to_path_commands(mark))
                                                                  : QString());
  window.set_transform_message(QString());
}

void transform_selection_result(ui::AppWindow& window, const AppContext& context, bool apply) {
  const std::optional<DocumentSnapshot> source = held_transform_source(context.state);
  // A dialog shown without an image held (opened by anything but the selection command) has nothing to
  // apply; it still closes, so that it can never be left on screen.
  if (!source) return close_selection_transform_dialog(window, context.state);
  if (apply) {
    bool matches = false;
    {
      auto guard = context.state->lock();
      const ImageEntry* entry = guard->active_entry();
      // Compares the image alone. For the plane, `apply_new_selection` makes its own comparison
      // when the shape is installed.
      matches = entry && snapshot_matches_entry(*source, *entry);
    }
    if (!matches) {
      window.set_transform_message(to_qstring(source_changed_reopen));
      return;
    }
    const quint8 mode = window.transform_dialog_mode();
    if (mode == quint8(SelectionOperation::TransformSelection)) {
      // Computed afresh from the fields, so Apply does not depend on the preview being on or up to
      // date.
      auto shape = selection_transform_from_dialog(window, *source);
      if (!shape) {
        window.set_transform_message(to_qstring(shape.error()));
        return;
      }
      apply_new_selection(window, context.state, *source, std::move(*shape), false);
    } else {
      const bool band = mode == quint8(SelectionOperation::MakeBand);
      // A text that is no number becomes NaN and is caught by the finite test below, sharing one
      // message with a radius out of range.
      const double radius = parse_field_number(window.transform_radius_text().toStdString()).value_or(NAN);
      // Zero and negative radii are refused for a band only: -5 passes for Enlarge / Shrink but
      // not for Make Band.
      if (!std::isfinite(radius) || std::abs(radius) > max_selection_radius || (band && !(radius > 0))) {
        window.set_transform_message(to_qstring(radius_refused));
        return;
      }
      ij::ops::SelectionJob job;
      job.kind = SelectionJobKind::Enlarge;
      // Band and enlarge share one job kind; this value tells them apart.
      job.mode = band ? 1 : 0;
      job.radius = radius;
      // The number is read at Apply, so a command that raises it afterwards makes this result
      // stale.
      job.generation = window.selection_generation();
      post_selection_request(context, *source, std::move(job));
      window.set_status_message(QStringLiteral("Updating selection…"));
    }
  }
  // Reached by Cancel and by an Apply that was not refused. A posted job does not need the dialog,
  // as it carries its own snapshot.
  close_selection_transform_dialog(window, context.state);
}

void wand_select_at(ui::AppWindow& window, const AppContext& context, float x, float y) {
  if (window.modal_open() || !require_plane_view(window)) return;
  // Every click that passes the guard makes earlier pending results stale, so of several quick
  // clicks only the last can install its selection.
  raise_selection_generation(window);
  std::optional<DocumentSnapshot> snapshot;
  bool use_threshold = false;
  {
    auto guard = context.state->lock();
    commit_floating_selection(*guard);
    const ImageEntry* entry = guard->active_entry();
    if (!entry) return;
    const auto& stack = *entry->document.stack;
    // Written so that a NaN coordinate counts as outside.
    if (!(x >= 0 && y >= 0 && double(x) < double(stack.width()) && double(y) < double(stack.height())))
      return;
    // Both the user's choice and a threshold on the document are needed; otherwise the wand falls
    // back to the tolerance.
    use_threshold = window.wand_use_threshold() && entry->document.threshold.has_value();
    snapshot = snapshot_document(*entry);
  }
  double tolerance = 0.0;
  // The tolerance text is not read in threshold mode, so an invalid entry there does not block the
  // click.
  if (!use_threshold) {
    const auto value = parse_field_number(window.wand_tolerance_text().toStdString());
    if (!value || !std::isfinite(*value) || *value < 0) {
      // Two refusals: one for text that is no number, one for a number that is negative or not
      // finite.
      window.set_selection_editor_message(to_qstring(value ? tolerance_refused : enter_numeric_tolerance));
      return;
    }
    tolerance = *value;
  }
  const int mode = window.selection_mode();
  ij::ops::SelectionJob job;
  job.kind = SelectionJobKind::Wand;
  // A mode outside 0 to 3 is replaced by 0 before it is narrowed to a byte.
  job.mode = mode >= 0 && mode <= 3 ? std::uint8_t(mode) : 0;
  job.eight_connected = window.wand_connectivity() == 1;
  job.use_threshold = use_threshold;
  // The conversion drops the fraction to get the pixel under the pointer, 12.9 becoming 12. The
  // earlier bounds check ensures the value is nonnegative and inside the image.
  job.x = std::uint64_t(x);
  job.y = std::uint64_t(y);
  job.tolerance = tolerance;
  job.generation = window.selection_generation();
  post_selection_request(context, *snapshot, std::move(job));
  window.set_selection_editor_message(QString());
  window.set_status_message(QStringLiteral("Selecting connected pixels…"));
}

void update_selection_coordinates(ui::AppWindow& window, const SharedAppState& state) {
  double values[4];
  const QString texts[4] = {window.selection_x_text(), window.selection_y_text(),
                            window.selection_width_text(), window.selection_height_text()};
  // NaN marks an unreadable field, leaving `typed_selection_shape` to refuse all bad numbers in
  // one place.
  for (int i = 0; i < 4; ++i) values[i] = parse_field_number(texts[i].toStdString()).value_or(NAN);
  std::string_view refusal;
  {
    auto guard = state->lock();
    ImageEntry* entry = guard->active_entry();
    if (!entry || !entry->document.selection) return;
    const auto& stack = *entry->document.stack;
    auto shape = typed_selection_shape(*entry->document.selection, values, stack.width(), stack.height());
    if (!shape) {
      refusal = shape.error();
    } else {
      // Only valid input reaches this; a refusal leaves an outline being drawn or a floating paste
      // untouched.
      drop_selection_floating_edit(*guard);
      set_selection_recorded(*entry, std::move(*shape));
    }
  }
  if (!refusal.empty()) {
    window.set_selection_editor_message(to_qstring(refusal));
    return;
  }
  show_selection_edit_dropped(window);
  refresh_selection_panel(window, state);
}

void apply_new_selection(ui::AppWindow& window, const SharedAppState& state, const DocumentSnapshot& source,
                         std::expected<RoiShape, std::string> result, bool show_status) {
  // Read before locking, as the lock is not held across window access.
  const bool volume_shown = window.volume_view_shown();
  std::optional<std::string> error;
  bool emptied = false;
  {
    auto guard = state->lock();
    // A changed source is tested before the job's own error, so a failure computed for another
    // image or plane is reported as a changed source.
    if (volume_shown || !selection_source_matches(*guard, source)) {
      error = std::string(selection_source_changed);
    } else if (!result) {
      error = std::move(result).error();
    } else {
      // Must be read before the shape is moved into the entry below.
      emptied = is_selection_emptied(*result);
      drop_selection_floating_edit(*guard);
      // The match above has already shown that there is an active entry, and the lock has been
      // held since.
      set_selection_recorded(*guard->active_entry(), std::move(*result));
    }
  }
  if (error) {
    window.set_status_message(to_qstring(*error));
    if (show_status) window.set_selection_editor_message(to_qstring(*error));
    return;
  }
  show_selection_edit_dropped(window);
  refresh_selection_panel(window, state);
  if (show_status) window.set_status_message(to_qstring(emptied ? no_pixels_remain : selection_updated));
}

std::shared_ptr<JobSlot<SelectionRequest>> reserve_selection_worker(AppContext& context) {
  auto [slot, sender] = JobSlot<SelectionRequest>::create();
  // The hook owns the sender, so posting needs no reference to the slot or the worker.
  context.post_selection_job = [sender = std::move(sender)](SelectionRequest request) {
    sender.post(std::move(request));
  };
  // The move is explicit because a structured binding is not moved implicitly on return.
  return std::move(slot);
}

void start_selection_worker(Engine& engine, const AppContext& context,
                            std::shared_ptr<JobSlot<SelectionRequest>> slot) {
  // Weak pointers keep the long-lived worker from holding the window or the state alive after they
  // are closed.
  const std::weak_ptr<ui::AppWindow> window = context.window;
  const std::weak_ptr<AppStateCell> weak_state = context.state;
  engine.start_on_slot<SelectionRequest>(
      "selection", std::move(slot), [window, weak_state](SelectionRequest request) {
        // Runs on the worker with nothing but the request's own data; the window and state are
        // touched only in the completion.
        auto shape = ij::ops::run_selection_job(request.job);
        // Copied into the completion's test, which compares it with the window's number at
        // delivery, not at the time the job ended.
        const std::int32_t generation = request.job.generation;
        (void)post_completion(
            window,
            Completion{[generation](ui::AppWindow& w) { return w.selection_generation() == generation; },
                       [weak_state, snapshot = std::move(request.snapshot),
                        shape = std::move(shape)](ui::AppWindow& w) mutable {
                         // This `lock()` is the weak pointer's: if the state is gone, the result
                         // is dropped silently.
                         if (const auto state = weak_state.lock())
                           apply_new_selection(w, state, snapshot, std::move(shape), true);
                         // No further refresh is requested, since `apply_new_selection` updates
                         // the panel itself.
                         return Refresh::None;
                       }});
      });
}

void start_selection_worker(Engine& engine, AppContext& context) {
  // The slot comes first, so the hook is already filled when the worker starts.
  auto slot = reserve_selection_worker(context);
  start_selection_worker(engine, context, std::move(slot));
}

// ---- Registration: one row per callback, beside the handlers.
namespace {

// Each row pairs a handler name and wiring step with the window callback it connects. Handlers
// that post jobs take the whole context; the rest need only the state.
constexpr HandlerRow selection_command_row_table[] = {
    {"create_mask", WiringStep::Edit,
     with_context<&ui::AppWindow::on_create_mask>(
         [](ui::AppWindow& w, const AppContext& c) { create_selection_mask(w, c); })},
    {"select_all", WiringStep::Edit,
     with_state<&ui::AppWindow::on_select_all>(
         [](ui::AppWindow& w, const SharedAppState& state) { select_all(w, state); })},
    {"select_none", WiringStep::Edit,
     with_state<&ui::AppWindow::on_select_none>(
         [](ui::AppWindow& w, const SharedAppState& state) { select_none(w, state); })},
    {"update_selection_coordinates", WiringStep::AnalysisDialogs,
     with_state<&ui::AppWindow::on_update_selection_coordinates>(
         [](ui::AppWindow& w, const SharedAppState& state) { update_selection_coordinates(w, state); })},
    {"wand_select_at", WiringStep::Selection,
     with_context<&ui::AppWindow::on_wand_select_at>(
         [](ui::AppWindow& w, const AppContext& c, float x, float y) { wand_select_at(w, c, x, y); })},
    {"run_selection_command", WiringStep::Selection,
     with_context<&ui::AppWindow::on_run_selection_command>(
         [](ui::AppWindow& w, const AppContext& c, quint8 operation) {
           run_selection_command(w, c, operation);
         })},
    {"preview_selection_transform", WiringStep::Selection,
     with_state<&ui::AppWindow::on_preview_selection_transform>(
         [](ui::AppWindow& w, const SharedAppState& state) { preview_selection_transform(w, state); })},
    {"transform_selection_result", WiringStep::Selection,
     with_context<&ui::AppWindow::on_transform_selection_result>(
         [](ui::AppWindow& w, const AppContext& c, bool apply) { transform_selection_result(w, c, apply); })},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const HandlerRow> selection_command_rows() { return selection_command_row_table; }

void install_wand_hook(WindowCells& cells) {
  cells.wand_select_at = [](ui::AppWindow& window, const AppContext& context, float x, float y) {
    wand_select_at(window, context, x, y);
  };
}

}  // namespace app
