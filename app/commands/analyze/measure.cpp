/*
 * Measures the current plane of the active image on a command thread and keeps the choice of image
 * that supplies the intensities. A run copies the snapshots, settings, selection and label into a
 * job under one state lock, computes without that lock, and comes back to the window through a
 * posted completion. The completion compares the snapshots with the open documents before it
 * appends rows, so a stale result never reaches the table. The dialog half stores a list of image
 * identities when it opens, and a later pick is an index into that list. Both halves judge the
 * choice with the same resolver.
 */
#include "app/commands/analyze/measure.hpp"

#include <fmt/format.h>

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <memory>
#include <variant>

#include "app/core/command_thread.hpp"
#include "app/core/completion.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/document/measure_threads.hpp"
#include "app/document/results.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr const char* closed_intensity_text =
    "Intensity image is closed. Choose another image in Set Measurements.";

// Each row ties a callback name to a wiring step and a captureless lambda that forwards to the
// function below. Being captureless is what lets the table be constexpr.
constexpr HandlerRow measure_row_table[] = {
    {"measure", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_measure>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) { measure(w, context); })},
    {"show_set_measurements", WiringStep::Analysis,
     with_context<&ui::AppWindow::on_show_set_measurements>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           show_set_measurements(w, context);
         })},
    {"set_measurements_image", WiringStep::AnalysisDialogs,
     with_context<&ui::AppWindow::on_set_measurements_image>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context, int index) {
           set_measurements_image(w, context, index);
         })},
};

// The visitor is instantiated once per alternative of the shape, and `if constexpr` keeps the
// return that fits that type. `std::decay_t` strips the const reference first, as `is_same_v`
// would otherwise match nothing.
std::string selection_kind(const ij::core::RoiShape& shape) {
  using Shape = ij::core::RoiShape;
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Shape::Rect>) return "Rectangle";
        if constexpr (std::is_same_v<T, Shape::Oval>) return "Oval";
        if constexpr (std::is_same_v<T, Shape::Polygon>) return s.freehand ? "Freehand" : "Polygon";
        if constexpr (std::is_same_v<T, Shape::Compound>) return "Combined selection";
        if constexpr (std::is_same_v<T, Shape::Line>) return "Line";
        if constexpr (std::is_same_v<T, Shape::Points>) return "Points";
      },
      shape.value);
}

// The intensity choice's problem for the active entry; empty when it is usable or no image is active.
std::string intensity_message(const AppState& state) {
  const ImageEntry* entry = state.active_entry();
  if (!entry) return {};
  // Only the error is used here; a resolved snapshot is dropped. Going through the resolver keeps
  // the dialog's message equal to the refusal that Measure would give.
  auto resolved = resolve_intensity_image(state, *entry->document.stack, entry->identity);
  return resolved ? std::string() : std::move(resolved).error();
}

}  // namespace

std::expected<std::optional<DocumentSnapshot>, std::string> resolve_intensity_image(
    const AppState& state, const ij::core::Hyperstack& source, std::uint64_t source_identity) {
  // An empty optional is a success and means that the source supplies its own intensities. An
  // error means that a choice exists but cannot be used, so callers must keep the two apart.
  if (!state.intensity_image || *state.intensity_image == source_identity) return std::nullopt;
  const auto found = std::find_if(state.documents.begin(), state.documents.end(),
                                  [&](const ImageEntry& e) { return e.identity == *state.intensity_image; });
  if (found == state.documents.end()) return std::unexpected(std::string(closed_intensity_text));
  DocumentSnapshot snapshot = snapshot_document(*found);
  // The check returns a sentence when it refuses and nothing when the image fits, so a set
  // optional is the failure case.
  if (auto refused = check_intensity_image(source, *snapshot.document.stack))
    return std::unexpected(std::move(*refused));
  return snapshot;
}

std::string measurement_label(const ij::core::ImageDocument& source, const DocumentSnapshot* intensity,
                              std::uint64_t c, std::uint64_t z, std::uint64_t t) {
  if (!intensity) return source.display_title();
  const ij::core::Hyperstack& other = *intensity->document.stack;
  // The indices are 0-based and the label is 1-based. With c = 2, z = 0, t = 4 and an intensity
  // image of one channel but several slices and frames, the text ends in "C1 Z1 T5".
  return fmt::format("{} · intensity: {} C{} Z{} T{}", source.display_title(),
                     intensity->document.display_title(), other.channels() == 1 ? 1 : c + 1,
                     other.slices() == 1 ? 1 : z + 1, other.frames() == 1 ? 1 : t + 1);
}

std::string selection_description(const std::optional<ij::core::RoiShape>& selection,
                                  const std::vector<ij::io::RoiRecord>& rois,
                                  const ij::core::PlanePosition& position) {
  if (!selection) return "Whole image";
  const std::string kind = selection_kind(*selection);
  std::string text = kind;
  for (const ij::io::RoiRecord& roi : rois) {
    // A saved region without a position matches on every plane; one with a position matches only
    // on its own. The shape must be equal, not merely overlapping.
    if (roi.shape != *selection || (roi.position && *roi.position != position)) continue;
    // A region named like its kind adds nothing, which avoids "Oval (Oval)". The loop still ends
    // at this first match, so a later region of the same shape does not lend its name.
    if (roi.name != kind) text = fmt::format("{} ({})", roi.name, kind);
    break;
  }
  const ij::core::RoiBounds b = selection->bounds();
  // Width and height are differences of the bounds: corners (10, 20) and (40, 60) give "at (10.0,
  // 20.0), 30.0×40.0 px".
  return fmt::format("{} at ({:.1f}, {:.1f}), {:.1f}×{:.1f} px", text, b.min_x, b.min_y, b.max_x - b.min_x,
                     b.max_y - b.min_y);
}

void finish_measure(ui::AppWindow& window, const SharedAppState& state, const MeasureJob& job,
                    std::expected<std::vector<ij::ops::Measurement>, std::string> result) {
  if (!result) {
    window.set_status_message(to_qstring(fmt::format("Measure failed: {}", result.error())));
    return;
  }
  std::optional<ResultsTableModel> model;
  {
    auto locked = state->lock();
    // The comparison and the appending share one lock, so no document can change under that lock
    // between the two.
    if (measured_images_unchanged(locked->documents, job.source, job.intensity)) {
      for (const ij::ops::Measurement& row : *result)
        add_result_row(locked->result_column_codes, locked->result_table_rows, job.label, row, job.settings);
      // The revision rises once per measurement, not once per row.
      ++locked->results_revision;
      model = results_table_model(*locked);
    }
  }
  // The model is filled only in the branch that appended rows, so an empty one means that the
  // images no longer match.
  if (!model) {
    window.set_status_message(
        QStringLiteral("Measurement discarded: source or intensity image changed or closed"));
    return;
  }
  publish_results_table(window, *model);
  window.set_results_visible(true);
}

void measure(ui::AppWindow& window, const SharedContext& context) {
  if (!require_plane_view(window)) return;
  // Lines narrower than 2 pixels are sampled along their length.
  const std::uint32_t line_width = window.line_width() < 2 ? 1 : std::uint32_t(window.line_width());
  MeasureJob job;
  std::string refused;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    job.source = snapshot_document(*entry);
    auto intensity = resolve_intensity_image(*state, *entry->document.stack, entry->identity);
    if (!intensity)
      refused = std::move(intensity).error();
    else
      job.intensity = std::move(*intensity);
    // The settings are copied into the job, so changes made in the dialog during the run affect
    // neither the computation nor the columns of its rows.
    job.settings = state->measurement_settings;
    // With limiting on but no threshold set, the limit stays empty and the measurement still goes
    // ahead; the multi-plane dialog refuses in that case.
    if (job.settings.limit_to_threshold) job.limit = entry->document.threshold;
    job.selection = entry->document.selection;
    job.c = entry->document.c;
    job.z = entry->document.z;
    job.t = entry->document.t;
    job.label = fmt::format(
        "{} · {}",
        measurement_label(entry->document, job.intensity ? &*job.intensity : nullptr, job.c, job.z, job.t),
        selection_description(job.selection, state->roi_list, {job.c, job.z, job.t}));
  }
  // The refusal is collected under the lock and shown here, after the lock is released.
  if (!refused.empty()) {
    window.set_status_message(to_qstring(refused));
    return;
  }
  job.line_width = line_width;
  spawn_command_thread(
      "measure", [weak = context->window, state = context->state, job = std::move(job)]() mutable {
        // The result sits behind a shared pointer because the completion lambda is not mutable:
        // its captures are const, but the pointed-to result can still be moved out.
        auto rows = std::make_shared<std::expected<std::vector<ij::ops::Measurement>, std::string>>(
            measure_current_plane(job));
        (void)post_completion(weak, Completion{{}, [state, job = std::move(job), rows](ui::AppWindow& w) {
                                                 finish_measure(w, state, job, std::move(*rows));
                                                 return Refresh::None;
                                               }});
      });
}

void show_set_measurements(ui::AppWindow& window, const SharedContext& context) {
  QVariantList items;
  QStringList images;
  int selected = 0;
  std::string message;
  {
    auto state = context->state->lock();
    for (const MeasurementChoice& choice : measurement_choices()) {
      QVariantMap item;
      item.insert(QStringLiteral("label"), to_qstring(choice.label));
      // `choice.field` is a pointer to member, so one loop reads each flag without naming it.
      item.insert(QStringLiteral("on"), state->measurement_settings.*choice.field);
      items.append(item);
    }
    // Identity 0 stands for the source image: entry identities start at 1.
    std::vector<std::uint64_t> choices = {0};
    // `images` and `choices` grow in step, so a position in the shown list is also the position of
    // its identity. Open images with identities 4 and 7 give choices {0, 4, 7}; a chosen 9 that
    // has closed is appended as a fourth.
    images.append(QStringLiteral("Source image"));
    for (std::size_t i = 0; i < state->documents.size(); ++i) {
      const ImageEntry& entry = state->documents[i];
      images.append(to_qstring(fmt::format("{} · image {}", entry.document.display_title(), i + 1)));
      choices.push_back(entry.identity);
    }
    if (state->intensity_image && !state->find_entry(*state->intensity_image)) {
      images.append(QStringLiteral("Closed intensity image — choose another"));
      choices.push_back(*state->intensity_image);
    }
    if (state->intensity_image) {
      // The search skips the source entry at the front, yet the index is counted from the
      // beginning: with {0, 4, 7} and 7 chosen, `selected` is 2.
      const auto at = std::find(choices.begin() + 1, choices.end(), *state->intensity_image);
      if (at != choices.end()) selected = int(at - choices.begin());
    }
    // The list is kept so that a pick made after images were opened or closed still maps to the
    // identity that was shown in that row.
    state->measurement_image_choices = std::move(choices);
    message = intensity_message(*state);
  }
  window.set_measurement_items(items);
  window.set_measurement_images(images);
  window.set_measurement_image_index(selected);
  window.set_measurement_image_message(to_qstring(message));
  window.set_set_measurements_visible(true);
}

void set_measurements_image(ui::AppWindow& window, const SharedContext& context, int index) {
  std::string message;
  {
    auto state = context->state->lock();
    const std::size_t at = index < 0 ? 0 : std::size_t(index);
    // An index past the end leaves the earlier choice in place, and the message is still refreshed
    // below.
    if (at < state->measurement_image_choices.size()) {
      const std::uint64_t choice = state->measurement_image_choices[at];
      state->intensity_image = choice == 0 ? std::nullopt : std::optional<std::uint64_t>(choice);
    }
    message = intensity_message(*state);
  }
  window.set_measurement_image_message(to_qstring(message));
}

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const HandlerRow> measure_command_rows() { return measure_row_table; }

}  // namespace app
