/*
 * Runs the dialog that measures saved regions over ranges of channels, slices and frames. Opening
 * it stores one request in the state, with snapshots and copies of all that the run needs, so
 * later edits to the regions or settings do not reach it. One validator turns the window's fields
 * into a plan, both for the live summary and for the start of a run. The images are compared with
 * their snapshots before the run and again at its end. The shared cancel flag links window, state
 * and run, and its pointer also tells one opening from another.
 */
#include "app/commands/analyze/measure_across.hpp"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <memory>
#include <utility>

#include "app/commands/analyze/measure.hpp"
#include "app/core/qt_text.hpp"
#include "app/document/measure_threads.hpp"
#include "app/document/results.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// The 1-based inclusive range first … last within 1 … count, as a half-open 0-based range.
std::expected<ij::ops::IndexRange, std::string> measure_range(int first, int last, std::uint64_t count,
                                                              std::string_view label) {
  // The order of the tests protects the casts: `first` is at least 1 and `last` at least `first`,
  // so neither value is negative when it becomes unsigned. With a count of 5, 4 to 6 is refused.
  if (first < 1 || last < first || std::uint64_t(last) > count)
    return std::unexpected(fmt::format("{}: enter an ordered range from 1 to {}.", label, count));
  // Only the start is shifted, because a 1-based inclusive end equals a 0-based exclusive one: 2
  // to 4 becomes [1, 4), of length 3.
  return ij::ops::IndexRange{std::uint64_t(first - 1), std::uint64_t(last)};
}

// Returns a copy, so callers validate and build the run without holding the lock.
std::optional<MeasureAcrossRequest> pending_measure_request(const SharedAppState& state) {
  auto locked = state->lock();
  return locked->pending_measure_across;
}

// Leaves the busy mark alone; a caller that ends a run has to clear it itself.
void show_measure_failure(ui::AppWindow& window, std::string_view message) {
  window.set_measure_across_valid(false);
  window.set_measure_across_message(to_qstring(message));
}

// The context is over when its run ends: the Failed state measures nothing more until the next opening.
void drop_context_of(const SharedAppState& state, const MeasureAcrossRequest& request) {
  auto locked = state->lock();
  // Each opening creates its own flag, so equal pointers mean the same opening. A run that
  // outlived its dialog therefore cannot remove the context of a newer one.
  if (locked->pending_measure_across && locked->pending_measure_across->cancel == request.cancel)
    locked->pending_measure_across.reset();
}

}  // namespace

std::expected<MeasureAcrossPlan, std::string> measure_across_request_from_dialog(
    const ui::AppWindow& window, const MeasureAcrossRequest& request) {
  MeasureAcrossPlan plan;
  // Choice 1 is the region selected at the opening; any other value takes every saved region.
  if (window.measure_roi_choice() == 1) {
    // The index is tested against the copied list it will be used on, and an index out of range is
    // reported like a missing selection.
    if (!request.selected_roi || *request.selected_roi >= request.rois.size())
      return std::unexpected(std::string("Select a saved ROI, then reopen this dialog."));
    plan.regions.push_back(*request.selected_roi);
  } else {
    if (request.rois.empty()) return std::unexpected(std::string("Add regions to the ROI Manager first."));
    for (std::size_t i = 0; i < request.rois.size(); ++i) plan.regions.push_back(i);
  }
  // The ranges are checked against the snapshot's dimensions, which are those the run will
  // measure.
  const ij::core::StackDims dims = request.source.document.stack->dims();
  auto channels =
      measure_range(window.measure_first_channel(), window.measure_last_channel(), dims.channels, "Channels");
  if (!channels) return std::unexpected(channels.error());
  auto slices = measure_range(window.measure_first_z(), window.measure_last_z(), dims.slices, "Z slices");
  if (!slices) return std::unexpected(slices.error());
  auto frames = measure_range(window.measure_first_t(), window.measure_last_t(), dims.frames, "Time frames");
  if (!frames) return std::unexpected(frames.error());
  plan.scope.channels = *channels;
  plan.scope.slices = *slices;
  plan.scope.frames = *frames;
  // The window's switch decides here, not the flag in the stored settings, which only gave the
  // switch its first value. Switched off, the limit stays empty.
  if (window.measure_limit_to_threshold()) {
    if (!request.source.document.threshold)
      return std::unexpected(
          std::string("Set a threshold on the source image, or turn off threshold limiting."));
    plan.limit = request.source.document.threshold;
  }
  return plan;
}

void refresh_measure_across_summary(ui::AppWindow& window, const SharedAppState& state) {
  // During a run the message field shows progress, and a new summary would overwrite it.
  if (window.measure_across_busy()) return;
  const auto request = pending_measure_request(state);
  if (!request) return;
  const auto plan = measure_across_request_from_dialog(window, *request);
  if (!plan) {
    show_measure_failure(window, plan.error());
    return;
  }
  const ij::ops::ProcessScope& s = plan->scope;
  window.set_measure_across_valid(true);
  // The plane count is the product of the three lengths: three channels, two slices and one frame
  // give 6 planes, so two regions read "2 ROI(s) × 6 plane(s)".
  window.set_measure_across_message(to_qstring(
      fmt::format("{} ROI(s) × {} plane(s).\nAppends labeled results; source pixels stay unchanged.",
                  plan->regions.size(), s.channels.length() * s.slices.length() * s.frames.length())));
}

void show_measure_across(ui::AppWindow& window, const AppContext& context) {
  if (window.modal_open()) return;
  // Read once at the opening and kept in the request, so changing the line width while the dialog
  // is up does not alter the run. Zero and negative widths become 1.
  const std::uint32_t line_width = window.line_width() < 1 ? 1 : std::uint32_t(window.line_width());
  std::string refused;
  MeasureAcrossRequest request;
  {
    auto locked = context.state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return;
    if (locked->roi_list.empty()) {
      refused = "Add regions to the ROI Manager first.";
    } else if (auto intensity = resolve_intensity_image(*locked, *entry->document.stack, entry->identity);
               !intensity) {
      refused = std::move(intensity).error();
    } else {
      request.source = snapshot_document(*entry);
      request.rois = locked->roi_list;
      request.selected_roi = locked->roi_selected;
      // `intensity` was declared in the condition of the preceding branch and is still in scope
      // here, where it is known to hold a value.
      request.intensity = std::move(*intensity);
      request.cancel = std::make_shared<std::atomic<bool>>(false);
      request.line_width = line_width;
      request.settings = locked->measurement_settings;
      // The previous context goes without raising its flag: a run of it still ends as it would.
      locked->pending_measure_across = request;
    }
  }
  if (!refused.empty()) {
    window.set_status_message(to_qstring(refused));
    return;
  }
  const ij::core::StackDims dims = request.source.document.stack->dims();
  window.set_measure_source_name(
      to_qstring(fmt::format("Source: {}", request.source.document.display_title())));
  window.set_measure_channel_count(int(dims.channels));
  window.set_measure_z_count(int(dims.slices));
  window.set_measure_t_count(int(dims.frames));
  // The fields start at the full range of each axis. They have to be filled before the summary is
  // refreshed, which reads them back from the window.
  window.set_measure_first_channel(1);
  window.set_measure_last_channel(int(dims.channels));
  window.set_measure_first_z(1);
  window.set_measure_last_z(int(dims.slices));
  window.set_measure_first_t(1);
  window.set_measure_last_t(int(dims.frames));
  window.set_measure_roi_choice(0);
  // Uses the same bounds test as the validator, so the single-region choice is offered only when
  // it would be accepted.
  window.set_measure_has_selected_roi(request.selected_roi && *request.selected_roi < request.rois.size());
  window.set_measure_limit_to_threshold(request.settings.limit_to_threshold);
  // The mark must be cleared before the refresh below, which returns at once while busy; a mark
  // left by an earlier run would leave the new dialog without its summary.
  window.set_measure_across_busy(false);
  refresh_measure_across_summary(window, context.state);
  window.set_measure_across_visible(true);
}

void measure_across_result(ui::AppWindow& window, const AppContext& context, bool run) {
  if (!run) {
    {
      auto locked = context.state->lock();
      // `std::exchange` empties the stored context and hands it over in one step. Raising its flag
      // makes the run's end return before it touches the table or the window.
      if (auto taken = std::exchange(locked->pending_measure_across, std::nullopt); taken && taken->cancel)
        taken->cancel->store(true);
    }
    window.set_measure_across_visible(false);
    window.set_measure_across_busy(false);
    return;
  }
  // Only one run can be started from the dialog at a time; a second Measure is ignored until the
  // mark is cleared.
  if (window.measure_across_busy()) return;
  const auto request = pending_measure_request(context.state);
  if (!request) return;
  // The fields are validated again because the run needs the plan itself, and the summary kept
  // only a verdict and a text.
  auto plan = measure_across_request_from_dialog(window, *request);
  if (!plan) {
    show_measure_failure(window, plan.error());
    return;
  }
  bool unchanged = false;
  {
    auto locked = context.state->lock();
    // Spares a run whose rows would be discarded at the end. The same comparison is repeated
    // there, as the images may still change in between.
    unchanged = measured_images_unchanged(locked->documents, request->source, request->intensity);
  }
  if (!unchanged) {
    show_measure_failure(window, measure_across_source_changed);
    return;
  }
  RegionMeasurement measurement;
  measurement.limit = plan->limit;
  // The options are derived from the limit, so the limit has to be assigned first.
  measurement.options = measure_options(request->settings, measurement.limit);
  measurement.line_width = request->line_width;
  measurement.calibration = request->source.document.calibration;
  measurement.label = request->source.document.display_title();
  if (request->intensity) {
    measurement.intensity = request->intensity->document.stack;
    // The label names the intensity image's plane, which follows the measured one.
    measurement.plane_label = [source = request->source, intensity = *request->intensity](
                                  std::uint64_t c, std::uint64_t z, std::uint64_t t) {
      return measurement_label(source.document, &intensity, c, z, t);
    };
  }
  std::vector<MeasureRegion> regions;
  // Only name and shape are passed on. A position saved with a region is left out, so the region
  // is measured on every plane of the scope.
  for (const std::size_t i : plan->regions)
    regions.push_back({request->rois[i].name, request->rois[i].shape});
  // Busy is set before the run starts, so a change of a field can no longer replace the progress
  // text.
  window.set_measure_across_busy(true);
  window.set_measure_across_message(QStringLiteral("Measuring… Cancel discards the entire run."));
  start_measure_run(
      context.window, request->source.document.stack, std::move(regions), std::move(plan->scope),
      std::move(measurement), request->cancel,
      [](ui::AppWindow& w, MeasureProgress progress) {
        w.set_measure_across_message(to_qstring(measure_progress_text(progress)));
      },
      [context, request = *request](ui::AppWindow& w,
                                    std::expected<std::vector<ResultRow>, std::string> rows) {
        // The captured request carries the snapshots and the flag of this very run, even if the
        // state holds another context by then.
        finish_measure_across(w, context, request, std::move(rows));
      });
}

void finish_measure_across(ui::AppWindow& window, const AppContext& context,
                           const MeasureAcrossRequest& request,
                           std::expected<std::vector<ResultRow>, std::string> result) {
  // Cancelled before the end arrived: the dialog is gone and nothing is said.
  if (request.cancel->load()) return;
  // This call takes the state lock itself, so it stays outside the locked block below.
  drop_context_of(context.state, request);
  std::string message;
  std::optional<ResultsTableModel> model;
  std::size_t added = 0;
  {
    auto locked = context.state->lock();
    if (!result) {
      message = result.error();
    } else if (request.cancel->load()) {
      message = measure_across_cancelled;
    } else if (!measured_images_unchanged(locked->documents, request.source, request.intensity)) {
      message = measure_across_discarded;
    } else {
      // The positions are what this run is about, so their columns always appear.
      MeasurementSettings settings = request.settings;
      settings.stack_position = true;
      for (const ResultRow& row : *result)
        add_result_row(locked->result_column_codes, locked->result_table_rows, row.label, row.values,
                       settings);
      // Raised once for the whole batch, under the same lock as the rows it announces.
      ++locked->results_revision;
      added = result->size();
      model = results_table_model(*locked);
    }
  }
  // Cleared on success and failure alike, and before the failure is shown.
  window.set_measure_across_busy(false);
  // Each refusing branch leaves the model empty and sets the message, and the dialog then stays
  // open to show it. A run without rows still has a model and counts as a success.
  if (!model) {
    show_measure_failure(window, message);
    return;
  }
  publish_results_table(window, *model);
  window.set_results_visible(true);
  window.set_measure_across_visible(false);
  window.set_status_message(to_qstring(
      fmt::format("{}: added {} ROI measurements.", request.source.document.display_title(), added)));
}

// ---- Registration

namespace {

constexpr HandlerRow measure_across_row_table[] = {
    {"show_measure_across", WiringStep::AnalysisDialogs,
     with_context<&ui::AppWindow::on_show_measure_across>(
         [](ui::AppWindow& w, const AppContext& c) { show_measure_across(w, c); })},
    {"measure_across_result", WiringStep::AnalysisDialogs,
     with_context<&ui::AppWindow::on_measure_across_result>(
         [](ui::AppWindow& w, const AppContext& c, bool run) { measure_across_result(w, c, run); })},
    {"measure_across_changed", WiringStep::AnalysisDialogs,
     with_state<&ui::AppWindow::on_measure_across_changed>(
         [](ui::AppWindow& w, const SharedAppState& state) { refresh_measure_across_summary(w, state); })},
};

}  // namespace

// The span refers to a table with static storage, so it may be kept after the call.
std::span<const HandlerRow> measure_across_rows() { return measure_across_row_table; }

}  // namespace app
