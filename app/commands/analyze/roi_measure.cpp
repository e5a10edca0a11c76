/*
 * Measures the whole ROI list against one image without holding up the window. `measure_rois`
 * gathers a self-contained job under the state lock and starts a thread; there
 * `measure_saved_rois` drains a `MeasureAcross` walk, and a completion hands the outcome to
 * `finish_roi_measure` on the UI thread. The result is all or nothing: one failing ROI discards
 * the rows of those before it.
 */
#include "app/commands/analyze/roi_measure.hpp"

#include <fmt/format.h>

#include <QString>
#include <memory>

#include "app/commands/analyze/measure.hpp"
#include "app/core/command_thread.hpp"
#include "app/core/completion.hpp"
#include "app/core/image_summary.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/document/results.hpp"
#include "ui/app_window.hpp"

namespace app {

std::optional<std::vector<ResultRow>> MeasureAcross::next() {
  // Testing `error` first keeps the walk ended: a call after a failure does not go on to the next
  // ROI.
  if (error || index_ >= job_.rois.size()) return std::nullopt;
  const ij::io::RoiRecord& roi = job_.rois[index_++];
  const ij::core::Hyperstack& stack = *job_.source.document.stack;
  // On an image of five slices, a ROI saved at slice index 7 is measured on the current plane
  // instead.
  ij::core::PlanePosition at = job_.current;
  if (roi.position && stack.dims().contains(roi.position->c, roi.position->z, roi.position->t))
    at = *roi.position;
  auto plane = stack.plane_at_czt(at.c, at.z, at.t);
  if (!plane) {
    error = plane.error().message();
    return std::nullopt;
  }
  MeasureJob step;
  step.source = job_.source;
  step.intensity = job_.intensity;
  step.settings = job_.settings;
  step.limit = job_.limit;
  step.selection = roi.shape;
  step.c = at.c;
  step.z = at.z;
  step.t = at.t;
  step.line_width = job_.line_width;
  auto measured = measure_selection_on_plane(step, **plane);
  if (!measured) {
    error = std::move(measured).error();
    return std::nullopt;
  }
  const std::string label = fmt::format(
      "{}:{}",
      measurement_label(job_.source.document, job_.intensity ? &*job_.intensity : nullptr, at.c, at.z, at.t),
      roi.name);
  std::vector<ResultRow> rows;
  rows.reserve(measured->size());
  for (ij::ops::Measurement& values : *measured) rows.push_back({label, std::move(values)});
  // May be an empty vector, which still counts as a value, so the caller's loop goes on to the
  // next ROI; only `nullopt` ends it.
  return rows;
}

std::expected<std::vector<ResultRow>, std::string> measure_saved_rois(const RoiMeasureJob& job) {
  MeasureAcross walk(job);
  std::vector<ResultRow> rows;
  while (auto more = walk.next())
    for (ResultRow& row : *more) rows.push_back(std::move(row));
  if (walk.error) return std::unexpected(std::move(*walk.error));
  return rows;
}

void finish_roi_measure(ui::AppWindow& window, const SharedAppState& state, const RoiMeasureJob& job,
                        std::expected<std::vector<ResultRow>, std::string> result) {
  if (!result) {
    window.set_status_message(to_qstring(fmt::format("Measure failed: {}", result.error())));
    return;
  }
  std::optional<ResultsTableModel> model;
  std::string summary;
  {
    auto locked = state->lock();
    // The check and the append share one lock, so no image can change between them. The table
    // model and the summary are also built here and shown after unlocking.
    if (measured_images_unchanged(locked->documents, job.source, job.intensity)) {
      for (const ResultRow& row : *result)
        add_result_row(locked->result_column_codes, locked->result_table_rows, row.label, row.values,
                       job.settings);
      ++locked->results_revision;
      model = results_table_model(*locked);
      if (const ImageEntry* entry = locked->active_entry()) summary = image_summary_text(*entry);
    }
  }
  // The model is empty only when the check above failed, and then no row was added.
  if (!model) {
    window.set_status_message(
        QStringLiteral("Measurement discarded: source or intensity image changed or closed"));
    return;
  }
  publish_results_table(window, *model);
  window.set_results_visible(true);
  window.set_status_message(to_qstring(summary));
}

void measure_rois(ui::AppWindow& window, const AppContext& context) {
  if (!require_plane_view(window)) return;
  RoiMeasureJob job;
  std::string refused;
  {
    auto locked = context.state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry || locked->roi_list.empty()) return;
    job.source = snapshot_document(*entry);
    auto intensity = resolve_intensity_image(*locked, *entry->document.stack, entry->identity);
    if (!intensity)
      refused = std::move(intensity).error();
    else
      job.intensity = std::move(*intensity);
    job.settings = locked->measurement_settings;
    // Without this setting `job.limit` keeps its default value.
    if (job.settings.limit_to_threshold) job.limit = entry->document.threshold;
    job.current = {entry->document.c, entry->document.z, entry->document.t};
    job.rois = locked->roi_list;
  }
  if (!refused.empty()) {
    window.set_status_message(to_qstring(refused));
    return;
  }
  // Clamped before the cast: a width of -1 would otherwise become 4294967295. The window is read
  // here, on the UI thread, and not by the worker.
  job.line_width = window.line_width() < 1 ? 1 : std::uint32_t(window.line_width());
  window.set_status_message(to_qstring(fmt::format("Measuring {} ROIs…", job.rois.size())));
  spawn_command_thread("ROI measure", [weak = context.window, state = context.state,
                                       job = std::move(job)]() mutable {
    // Measuring ends before `job` is moved into the completion. The rows sit behind a pointer
    // because the completion's lambda is not mutable: its captures are const, but what the pointer
    // refers to can still be moved from.
    auto rows = std::make_shared<std::expected<std::vector<ResultRow>, std::string>>(measure_saved_rois(job));
    (void)post_completion(weak, Completion{{}, [state, job = std::move(job), rows](ui::AppWindow& w) {
                                             finish_roi_measure(w, state, job, std::move(*rows));
                                             return Refresh::None;
                                           }});
  });
}

}  // namespace app
