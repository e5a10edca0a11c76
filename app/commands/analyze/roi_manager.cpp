/*
 * Edits the ROI list and `roi_selected`, the optional index of its chosen row. Each command
 * changes them inside a short lock scope, carries what it learned out in locals, and touches the
 * window after the lock is released. Delete and Rename can span a dialog during which the list may
 * change, so their answers check the state again before editing. Choosing a row copies its shape
 * to the active image, so later edits to the selection do not alter the list.
 */
#include "app/commands/analyze/roi_manager.hpp"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <cstdint>
#include <optional>

#include "app/commands/analyze/roi_measure.hpp"
#include "app/core/history.hpp"
#include "app/core/qt_text.hpp"
#include "app/core/questions.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/navigation.hpp"
#include "app/display/roi_overlay.hpp"
#include "app/display/selection_panel.hpp"
#include "app/document/questions.hpp"
#include "ij-core/numeric.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// `measure_rois` is wired here with the tab's other commands, though its work is done by the
// measuring code.
constexpr HandlerRow roi_manager_row_table[] = {
    {"add_roi", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_add_roi>(
         [](ui::AppWindow& w, const AppContext& c) { add_roi(w, c.state); })},
    {"delete_roi", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_delete_roi>(
         [](ui::AppWindow& w, const AppContext& c) { delete_roi(w, c); })},
    {"rename_roi", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_rename_roi>(
         [](ui::AppWindow& w, const AppContext& c) { rename_roi(w, c.state); })},
    {"select_roi", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_select_roi>(
         [](ui::AppWindow& w, const AppContext& c, int index) { select_roi(w, c, index); })},
    {"set_show_all_rois", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_set_show_all_rois>(
         [](ui::AppWindow& w, const AppContext& c, bool on) { set_show_all_rois(w, c.state, on); })},
    {"measure_rois", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_measure_rois>(
         [](ui::AppWindow& w, const AppContext& c) { measure_rois(w, c); })},
};

// The name part of a number: at least four digits, a sign in front of negative ones.
std::string roi_name_number(std::int64_t value) { return fmt::format("{:04}", value); }

}  // namespace

std::string add_roi_to_manager(AppState& state, ij::core::RoiShape shape,
                               const ij::core::PlanePosition& position, const ij::core::StackDims& dims) {
  // The bounds are read here because `shape` is moved into the record further down.
  const ij::core::RoiBounds b = shape.bounds();
  // Bounds from 10 to 21 have their centre at 15.5, which gives 15.
  const auto x = ij::core::saturate_cast<std::int64_t>((b.min_x + b.max_x) / 2.0);
  const auto y = ij::core::saturate_cast<std::int64_t>((b.min_y + b.max_y) / 2.0);
  // A plane count that overflows counts as many planes; a position past the stack saturates the number.
  const std::uint64_t planes = dims.plane_count().value_or(UINT64_MAX);
  // y comes before x in the name. With C = 2, Z = 5 and the position c = 1, z = 2, t = 1, the
  // plane number is (1 · 5 + 2) · 2 + 1 + 1 = 16, so a centre of x = 45, y = 120 gives
  // "0016-0120-0045".
  std::string base;
  if (planes < 2) {
    base = fmt::format("{}-{}", roi_name_number(y), roi_name_number(x));
  } else {
    // ((t · Z + z) · C + c) + 1, held at the largest count rather than wrapping: the name only shows it.
    std::optional<std::uint64_t> index = ij::core::checked_mul(dims.slices, position.t);
    // Each step runs only if the one before it fitted, so after an overflow the index stays empty
    // to the end.
    if (index) index = ij::core::checked_add(*index, position.z);
    if (index) index = ij::core::checked_mul(*index, dims.channels);
    if (index) index = ij::core::checked_add(*index, position.c);
    if (index) index = ij::core::checked_add(*index, 1);
    const std::uint64_t plane = index.value_or(UINT64_MAX);
    base = fmt::format("{:04}-{}-{}", plane, roi_name_number(y), roi_name_number(x));
  }
  const auto taken = [&](const std::string& name) {
    return std::any_of(state.roi_list.begin(), state.roi_list.end(),
                       [&](const ij::io::RoiRecord& r) { return r.name == name; });
  };
  std::string name = base;
  // The suffix always goes on `base`, not on the last name tried: after "0120-0045" and
  // "0120-0045-1" comes "0120-0045-2". The list is finite, so a free name is found, and a number
  // freed by a deletion or rename is used again.
  for (std::uint64_t n = 1; taken(name); ++n) name = fmt::format("{}-{}", base, n);
  ij::io::RoiRecord record;
  if (planes > 1) record.position = position;
  record.name = name;
  record.shape = std::move(shape);
  state.roi_list.push_back(std::move(record));
  state.roi_selected = state.roi_list.size() - 1;
  return name;
}

// The selection is copied into the list, so the image keeps its own. `added` carries the outcome
// past the lock scope, where the message or the refresh follows.
void add_roi(ui::AppWindow& window, const SharedAppState& state) {
  if (!require_plane_view(window)) return;
  bool added = false;
  {
    auto locked = state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return;
    const ij::core::ImageDocument& document = entry->document;
    if (document.selection) {
      (void)add_roi_to_manager(*locked, *document.selection, {document.c, document.z, document.t},
                               document.stack->dims());
      added = true;
    }
  }
  if (!added) {
    window.set_status_message(QStringLiteral("ROI Manager: make a selection first"));
    return;
  }
  refresh_roi_overlay(window, state);
  window.set_rois_visible(true);
}

void delete_roi(ui::AppWindow& window, const AppContext& context) {
  // Filled only for an unsaved list, with the list and row as they are now, so that the answer can
  // be checked against them. The question is put after the lock is released.
  std::optional<Question::DeleteRois> ask;
  {
    auto state = context.state->lock();
    if (roi_list_changed(*state))
      ask = Question::DeleteRois{state->roi_list, state->roi_selected};
    else
      delete_selected_roi(*state);
  }
  if (ask) return ask_delete_rois(window, context.state, std::move(*ask));
  refresh_roi_overlay(window, context.state);
}

void ask_delete_rois(ui::AppWindow& window, const SharedAppState& state, Question::DeleteRois asked) {
  // Copied, not moved: the callback below needs `asked` as well, to compare with the state when
  // the answer comes.
  Question question{asked};
  ask_question(
      window, state, std::move(question),
      [asked = std::move(asked)](ui::AppWindow& window, const SharedContext& context, std::uint8_t button) {
        if (button != 0) return;
        bool deleted = false;
        {
          auto state = context->state->lock();
          // The selection is compared too because it decides what gets deleted. If row 2 was
          // chosen when asking and row 0 is chosen now, nothing is deleted although the list is
          // equal.
          if (state->roi_list == asked.rois && state->roi_selected == asked.selected) {
            delete_selected_roi(*state);
            deleted = true;
          }
        }
        if (deleted)
          refresh_roi_overlay(window, context->state);
        else
          window.set_status_message(QStringLiteral("ROI set changed; review it before deleting again."));
      });
}

void rename_roi(ui::AppWindow& window, const SharedAppState& state) {
  std::string name;
  {
    auto locked = state->lock();
    // An index past the end of the list is treated like no selection.
    if (!locked->roi_selected || *locked->roi_selected >= locked->roi_list.size()) return;
    name = locked->roi_list[*locked->roi_selected].name;
    // Notes that the shared text dialog is now open for a rename, before it is shown.
    locked->open_text_input = {TextInputPurpose::RenameRoi};
  }
  window.set_text_input_title(QStringLiteral("Rename ROI"));
  window.set_text_input_value(to_qstring(name));
  window.set_text_input_visible(true);
}

void rename_selected_roi(ui::AppWindow& window, const SharedAppState& state, const QString& typed) {
  const std::string name = typed.trimmed().toStdString();
  {
    auto locked = state->lock();
    // Checked again because the list was unlocked while the dialog was open. The name goes to
    // whichever ROI is selected now, and it may repeat another one's name, as only Add looks for a
    // free name.
    if (name.empty() || !locked->roi_selected || *locked->roi_selected >= locked->roi_list.size()) return;
    locked->roi_list[*locked->roi_selected].name = name;
  }
  refresh_roi_overlay(window, state);
}

void select_roi(ui::AppWindow& window, const AppContext& context, int index) {
  if (!require_plane_view(window)) return;
  // Tested before the cast below, which would turn -1 into a huge unsigned number.
  if (index < 0) return;
  bool selected = false;
  std::optional<ij::core::PlanePosition> go_to;
  {
    auto state = context.state->lock();
    if (std::uint64_t(index) >= state->roi_list.size()) return;
    // The row is chosen even without an active image; in that case only the overlay is refreshed
    // afterwards.
    state->roi_selected = std::uint64_t(index);
    state->floating_edit.clear();
    if (ImageEntry* entry = state->active_entry()) {
      const ij::io::RoiRecord& roi = state->roi_list[std::size_t(index)];
      set_selection_recorded(*entry, roi.shape);
      const auto& p = roi.position;
      // A ROI saved on slice index 7 still gives its shape to an image of five slices, but the
      // view stays where it is.
      if (p && entry->document.stack->dims().contains(p->c, p->z, p->t)) go_to = *p;
      selected = true;
    }
  }
  refresh_roi_overlay(window, context.state);
  if (!selected) return;
  window.set_selection_generation(window.selection_generation() + 1);
  refresh_selection_panel(window, context.state);
  // The position was copied out under the lock, so the moves below need no reference into the
  // list.
  if (!go_to) return;
  set_channel_position(window, context, float(go_to->c));
  go_to_frame(window, context, go_to->t);
  go_to_slice(window, context, go_to->z);
}

void set_show_all_rois(ui::AppWindow& window, const SharedAppState& state, bool on) {
  // The lock is released at the end of this statement, before the overlay refresh, which must run
  // unlocked.
  state->lock()->show_all_rois = on;
  refresh_roi_overlay(window, state);
}

std::span<const HandlerRow> roi_manager_rows() { return roi_manager_row_table; }

}  // namespace app
