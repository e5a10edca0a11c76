/*
 * Carries one particle analysis from the dialog to the results table. Opening the dialog stores a
 * snapshot of the active image in the shared state, and running it checks the entries and moves
 * that snapshot into a `ParticleJob`. The job then travels by value through the processing-scope
 * step to a command thread, and comes back to the window in a completion. The completion compares
 * the job's images with the open documents again before it changes the table or the ROI list,
 * because both may have moved on meanwhile.
 */
#include "app/commands/analyze/particles.hpp"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "app/commands/analyze/measure.hpp"
#include "app/commands/analyze/roi_manager.hpp"
#include "app/commands/process/scope.hpp"
#include "app/commands/view/display.hpp"
#include "app/core/command_thread.hpp"
#include "app/core/completion.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/overlays.hpp"
#include "app/display/roi_overlay.hpp"
#include "app/document/measure_threads.hpp"
#include "app/document/results.hpp"
#include "app/document/tabs.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::ops::ResultColumn;

constexpr const char* particles_label = "Analyze Particles";
constexpr const char* particles_source_changed =
    "The source changed or closed. Cancel and reopen Analyze Particles.";
constexpr const char* particles_result_discarded =
    "The source or intensity image changed or closed; results were discarded. Run analysis again.";

// One number field of the dialog: finite and nonnegative, negative zero read as zero.
std::expected<double, std::string> particle_field(const QString& text, std::string_view name) {
  const std::optional<double> value = parse_typed_bound(text.toStdString());
  if (!value || *value < 0)
    return std::unexpected(fmt::format("{}: enter a finite, nonnegative number.", name));
  // Typed "-0" passes the test above, since -0.0 < 0 is false; adding 0.0 turns it into plain 0.0.
  return *value + 0.0;
}

// The values are matched by position, so their order must follow the fields of
// `ParticleMeasureFlags`. A swapped pair of switches would still compile and turn on the wrong
// columns.
ij::ops::ParticleMeasureFlags particle_flags(const MeasurementSettings& s) {
  return {s.modal,       s.center_of_mass, s.skewness,      s.kurtosis,
          s.fit_ellipse, s.feret,          s.area_fraction, s.shape};
}

// Searches the column list for the area and takes the first match; a measurement without one
// counts as 0 in the total of the report.
double particle_area(const ij::ops::Measurement& measurement) {
  for (const auto& [column, value] : measurement)
    if (column == ResultColumn::Area) return value;
  return 0.0;
}

constexpr HandlerRow particle_row_table[] = {
    {"cancel_analyze_particles", WiringStep::AnalysisDialogs,
     holding<&ui::AppWindow::on_cancel_analyze_particles, capture::state>(
         [](const SharedAppState& state) { cancel_analyze_particles(state); })},
    {"show_analyze_particles", WiringStep::AnalysisDialogs,
     with_state<&ui::AppWindow::on_show_analyze_particles>(
         [](ui::AppWindow& w, const SharedAppState& state) { show_analyze_particles(w, state); })},
    {"run_analyze_particles", WiringStep::AnalysisDialogs,
     with_context<&ui::AppWindow::on_run_analyze_particles>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           run_analyze_particles(w, context);
         })},
};

}  // namespace

std::expected<ij::ops::ParticleOptions, std::string> particle_options_from_window(
    const ui::AppWindow& window) {
  // Starts from the defaults of `ParticleOptions`; while the maximum is switched off, `max_size`
  // keeps its default, and the size comparison further down runs against that.
  ij::ops::ParticleOptions options;
  auto min_size = particle_field(window.particles_min_size_text(), "Minimum size");
  if (!min_size) return std::unexpected(min_size.error());
  options.min_size = *min_size;
  if (!window.particles_no_max_size()) {
    auto max_size = particle_field(window.particles_max_size_text(), "Maximum size");
    if (!max_size) return std::unexpected(max_size.error());
    options.max_size = *max_size;
  }
  auto circ_min = particle_field(window.particles_circularity_min_text(), "Minimum circularity");
  if (!circ_min) return std::unexpected(circ_min.error());
  auto circ_max = particle_field(window.particles_circularity_max_text(), "Maximum circularity");
  if (!circ_max) return std::unexpected(circ_max.error());
  // The comparisons wait until all the numbers are read, so an unreadable entry is reported before
  // a wrong order. Equal limits pass.
  if (options.min_size > options.max_size)
    return std::unexpected(std::string("Maximum size must be at least the minimum size."));
  // Testing only the upper value against 1 is enough: the lower one may not exceed it, and
  // `particle_field` has already refused negatives. 0.5 to 1 passes, while 0.8 to 0.5 and 0.5 to
  // 1.2 are refused.
  if (*circ_min > *circ_max || *circ_max > 1)
    return std::unexpected(
        std::string("Circularity must run from a lower to a higher value, between 0 and 1."));
  options.circularity_min = *circ_min;
  options.circularity_max = *circ_max;
  options.exclude_edges = window.particles_exclude_edges();
  options.include_holes = window.particles_include_holes();
  options.add_to_manager = window.particles_add_to_manager();
  options.show_masks = window.particles_show_masks();
  return options;
}

void show_analyze_particles(ui::AppWindow& window, const SharedAppState& state) {
  if (window.modal_open()) return;
  std::string unit;
  {
    auto locked = state->lock();
    const ImageEntry* entry = locked->active_entry();
    if (!entry) return;
    locked->pending_particles = snapshot_document(*entry);
    const auto& calibration = entry->document.calibration;
    // A calibration whose unit is empty is shown as "pixel" too, just like a missing calibration.
    unit = calibration && !calibration->unit.empty() ? calibration->unit : "pixel";
  }
  window.set_particles_source_text(to_qstring(unit));
  window.set_particles_message(QString());
  window.set_analyze_particles_visible(true);
}

void run_analyze_particles(ui::AppWindow& window, const SharedContext& context) {
  auto options = particle_options_from_window(window);
  if (!options) {
    window.set_particles_message(to_qstring(options.error()));
    return;
  }
  ParticleJob job;
  job.options = *options;
  // Filled under the lock and shown after it is released; an empty text means the job was taken
  // over completely.
  std::string refused;
  {
    auto locked = context->state->lock();
    // No source is left after a cancel or after an earlier run took it, so a repeated call ends
    // here without a message.
    if (!locked->pending_particles) return;
    // This refers into the optional in the state, so every use of `pending` must come before the
    // move and reset below.
    const DocumentSnapshot& pending = *locked->pending_particles;
    const SnapshotLocation found = locate_snapshot_document(locked->documents, pending);
    if (found.state != SnapshotState::Unchanged) {
      refused = particles_source_changed;
    } else if (auto intensity = resolve_intensity_image(*locked, *pending.document.stack, pending.identity);
               !intensity) {
      refused = std::move(intensity).error();
    } else {
      // Only this branch consumes the source. A refusal leaves it pending, so the user can correct
      // the problem and run again from the same dialog.
      job.intensity = std::move(*intensity);
      job.settings = locked->measurement_settings;
      job.source = std::move(*locked->pending_particles);
      // Moving the value out does not empty an optional. Without the reset, a second run would
      // find a moved-from snapshot here.
      locked->pending_particles.reset();
    }
  }
  if (!refused.empty()) {
    window.set_particles_message(to_qstring(refused));
    return;
  }
  window.set_analyze_particles_visible(false);
  ProcessingRequest request;
  // Must be copied before the closure below takes `job`, which leaves the local one moved from.
  request.snapshot = job.source;
  request.label = particles_label;
  request.start = [job = std::move(job)](ui::AppWindow& w, const SharedContext& c, DocumentSnapshot snapshot,
                                         ij::ops::ProcessScope scope) mutable {
    // The snapshot handed over by the scope step replaces the captured one, so the thread analyses
    // it and the completion judges the result against it. The closure gives its job away here and
    // can therefore serve only one start.
    job.source = std::move(snapshot);
    start_analyze_particles(w, c, std::move(job), std::move(scope));
  };
  open_processing_scope_for(window, context->state, std::move(request));
}

void cancel_analyze_particles(const SharedAppState& state) {
  auto locked = state->lock();
  locked->pending_particles.reset();
}

// Finds the particles on the source image first and then, with an intensity image, rewrites their
// measurements in place. Outlines and masks therefore come from the source in both cases. It works
// on its arguments alone and takes no state lock.
std::expected<ij::ops::ParticleRun, std::string> run_particle_job(const ParticleJob& job,
                                                                  const ij::ops::ProcessScope& scope) {
  const ij::core::ImageDocument& source = job.source.document;
  auto run = ij::ops::analyze_particles({source, job.options, particle_flags(job.settings), scope});
  // An error and a run without a separate intensity image both leave here unchanged.
  if (!run || !job.intensity) return run;
  const ij::core::Hyperstack& other = *job.intensity->document.stack;
  if (auto refused = check_intensity_image(*source.stack, other)) return std::unexpected(std::move(*refused));
  const ij::core::Calibration* calibration = source.calibration ? &*source.calibration : nullptr;
  // Any one of these three settings makes the remeasuring include the moments.
  const bool moments = job.settings.center_of_mass || job.settings.skewness || job.settings.kurtosis;
  for (ij::ops::PlaneParticles& plane : run->planes) {
    auto intensity = intensity_plane_at(other, plane.channel, plane.slice, plane.frame);
    // One plane without a counterpart fails the whole run, including planes already remeasured.
    if (!intensity) return std::unexpected(std::move(intensity).error());
    for (ij::ops::ParticleRecord& record : plane.particles)
      ij::ops::remeasure_intensity(record.measurement, **intensity, record.mask, calibration,
                                   job.settings.modal, moments);
  }
  return run;
}

void start_analyze_particles(ui::AppWindow& window, const SharedContext& context, ParticleJob job,
                             ij::ops::ProcessScope scope) {
  // The product of the three range lengths, so 2 channels, 5 slices and 3 frames give 30 planes.
  // It is taken here because `scope` is moved into the thread below.
  const std::uint64_t planes = scope.channels.length() * scope.slices.length() * scope.frames.length();
  window.set_status_message(
      to_qstring(fmt::format("Analyzing {} · {} planes…", job.source.document.display_title(), planes)));
  spawn_command_thread("particle analysis", [window = context->window, weak = std::weak_ptr(context),
                                             job = std::move(job), scope = std::move(scope)]() mutable {
    // The job is read here before the completion takes it over. The shared pointer lets copies of
    // the completion closure share one result instead of duplicating it.
    auto result =
        std::make_shared<std::expected<ij::ops::ParticleRun, std::string>>(run_particle_job(job, scope));
    (void)post_completion(window, Completion{{}, [weak, result, job = std::move(job)](ui::AppWindow& w) {
                                               // The weak pointer does not keep the context alive
                                               // for a long analysis; once the context is gone, the
                                               // result is dropped.
                                               if (const auto c = weak.lock())
                                                 finish_particle_analysis(w, *c, job, std::move(*result));
                                               return Refresh::None;
                                             }});
  });
}

void finish_particle_analysis(ui::AppWindow& window, const AppContext& context, const ParticleJob& job,
                              std::expected<ij::ops::ParticleRun, std::string> result) {
  if (!result) {
    window.set_status_message(to_qstring(fmt::format("Analyze Particles: {}", result.error())));
    return;
  }
  const float zoom = window.canvas_zoom();
  const bool add_to_manager = job.options.add_to_manager;
  const DocumentSnapshot* intensity = job.intensity ? &*job.intensity : nullptr;
  // Doubles as the verdict: it stays empty when the images no longer match, and nothing is
  // published then.
  std::optional<ResultsTableModel> model;
  RoiOverlayView rois;
  std::size_t particles = 0;
  double area = 0.0;
  {
    auto locked = context.state->lock();
    // The check and the changes below share one lock, so no document can change or close between
    // them.
    if (measured_images_unchanged(locked->documents, job.source, job.intensity)) {
      const ij::core::StackDims dims = job.source.document.stack->dims();
      for (const ij::ops::PlaneParticles& plane : result->planes) {
        // Positions are counted from 0 inside and from 1 in the label: channel 0, slice 4, frame 0
        // reads "C1 Z5 T1".
        const std::string label = fmt::format(
            "{} · C{} Z{} T{}",
            measurement_label(job.source.document, intensity, plane.channel, plane.slice, plane.frame),
            plane.channel + 1, plane.slice + 1, plane.frame + 1);
        for (const ij::ops::ParticleRecord& record : plane.particles) {
          // Works on a copy, so the position columns are added to the row but not to the
          // particle's own record.
          ij::ops::Measurement items = record.measurement;
          items.emplace_back(ResultColumn::Ch, double(plane.channel + 1));
          items.emplace_back(ResultColumn::Slice, double(plane.slice + 1));
          items.emplace_back(ResultColumn::Frame, double(plane.frame + 1));
          add_result_row(locked->result_column_codes, locked->result_table_rows, label, items, job.settings);
          if (add_to_manager)
            add_roi_to_manager(*locked, record.outline, {plane.channel, plane.slice, plane.frame}, dims);
          area += particle_area(record.measurement);
          ++particles;
        }
      }
      // Raised once per accepted run, also when no particle was found, and before the table model
      // is built.
      ++locked->results_revision;
      model = results_table_model(*locked);
      rois = roi_overlay_view(*locked, zoom);
    }
  }
  if (!model) {
    window.set_status_message(to_qstring(particles_result_discarded));
    return;
  }
  publish_results_table(window, *model);
  sync_roi_overlay(rois, window);
  window.set_results_visible(true);
  // A run without particles added no outlines, so it does not open the ROI list.
  if (add_to_manager && particles > 0) window.set_rois_visible(true);
  // The percentage relates the summed particle areas to the analysed area: 12.5 out of 250 gives
  // 5.00%.
  std::string report =
      fmt::format("{} · {} particles in {} planes · total area {:.3f} · {:.2f}% of analyzed area",
                  job.source.document.display_title(), particles, result->planes.size(), area,
                  area * 100.0 / result->analysed_area);
  if (!result->masks) {
    window.set_status_message(to_qstring(report));
    return;
  }
  add_document(window, context, std::move(*result->masks), std::nullopt, false);
  // The mask image is drawn after this; its summary would otherwise replace the report at once.
  hold_status_on_active_image(window, context.state, std::move(report));
}

// The span points into a table with static storage, so it stays valid after the call.
std::span<const HandlerRow> particle_command_rows() { return particle_row_table; }

}  // namespace app
