/*
 * Words the question dialog from a question and the application state, and carries out the ROI
 * deletion. The two open questions are passed on to the `OpenQuestion` overload, while the quit
 * question lists what `unsaved_work_items` finds. The question about running writes reads the
 * process-wide record, which has its own lock, instead of the state.
 */
#include "app/core/questions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/core/running_writes.hpp"
#include "ij-core/numeric.hpp"

namespace app {
namespace {

// An empty table does not count as unsaved, even when its revision has moved on since the last
// save.
bool results_unsaved(const AppState& state) {
  return !state.result_table_rows.empty() && state.results_revision != state.results_saved_revision;
}

}  // namespace

std::string unsaved_work_items(const AppState& state) {
  std::string items;
  auto add = [&items](std::string item) {
    if (!items.empty()) items += ", ";
    items += item;
  };
  // Two changed images and a changed ROI set give "2 image(s), ROI set".
  const auto images = std::ranges::count_if(state.documents, document_has_unsaved_changes);
  if (images > 0) add(fmt::format("{} image(s)", images));
  if (roi_list_changed(state)) add("ROI set");
  if (results_unsaved(state)) add("Results table");
  return items;
}

QuestionTexts question_texts(const Question& question, const AppState& state) {
  struct Texts {
    const AppState& state;
    QuestionTexts operator()(const Question::OpenSeveral& q) const {
      return app::question_texts(OpenQuestion{q});
    }
    QuestionTexts operator()(const Question::FolderGroups& q) const {
      return app::question_texts(OpenQuestion{q});
    }
    QuestionTexts operator()(const Question::CloseUnsaved& q) const {
      return {fmt::format("Save changes to “{}” before closing?", q.snapshot.document.display_title()),
              "Save…", "Don't Save"};
    }
    QuestionTexts operator()(const Question::Quit&) const {
      return {fmt::format("Unsaved: {}. Cancel to save, or quit without saving?", unsaved_work_items(state)),
              "Quit Without Saving", ""};
    }
    QuestionTexts operator()(const Question::QuitAfterWrites&) const {
      // One copy serves the names and the verb, so a write that ends meanwhile cannot make them
      // disagree.
      const std::vector<std::string> writing = running_writes().destinations();
      return {fmt::format("Still writing {}. Quit when {} finished?", running_writes_text(writing),
                          writing.size() > 1 ? "they have" : "it has"),
              "Quit When Finished", ""};
    }
    QuestionTexts operator()(const Question::ClearResults&) const {
      return {"Clear unsaved results? Cancel to save the table first.", "Clear Results", ""};
    }
    QuestionTexts operator()(const Question::DeleteRois&) const {
      return {"Delete unsaved ROIs? Cancel to save the ROI set first.", "Delete", ""};
    }
    QuestionTexts operator()(const Question::ProcessAll&) const {
      std::uint64_t planes = 0;
      if (const ImageEntry* entry = state.active_entry()) {
        // 2 channels, 5 slices and 3 frames give 30 planes.
        const auto& s = *entry->document.stack;
        // Held at the largest count rather than wrapping: the text only reports it.
        planes = ij::core::checked_product({s.channels(), s.slices(), s.frames()}).value_or(UINT64_MAX);
      }
      return {fmt::format("Process all {} images?", planes), "This Slice Only",
              fmt::format("All {} Images", planes)};
    }
    QuestionTexts operator()(const Question::MaskFromChannel& q) const {
      const auto& d = q.source.document;
      // Channels are left out because the mask comes from one channel: 5 slices and 3 frames give
      // 15 planes.
      const std::uint64_t planes =
          ij::core::checked_mul(d.stack->slices(), d.stack->frames()).value_or(UINT64_MAX);
      return {fmt::format("Create mask from channel {} in a new tab?", d.c + 1), "Current slice",
              fmt::format("Whole stack ({} planes)", planes)};
    }
  };
  return std::visit(Texts{state}, question.value);
}

void delete_selected_roi(AppState& state) {
  auto& list = state.roi_list;
  if (!state.roi_selected) {
    list.clear();
    return;
  }
  // An index past the end deletes nothing; erasing there would be undefined.
  if (*state.roi_selected >= list.size()) return;
  const std::uint64_t index = *state.roi_selected;
  list.erase(list.begin() + std::ptrdiff_t(index));
  // The empty list is handled first because `size() - 1` would wrap around. With three ROIs and
  // index 2 selected, two remain and the selection becomes min(2, 1) = 1; with index 0 it stays 0
  // and now names the following ROI.
  if (list.empty())
    state.roi_selected.reset();
  else
    state.roi_selected = std::min<std::uint64_t>(index, list.size() - 1);
}

}  // namespace app
