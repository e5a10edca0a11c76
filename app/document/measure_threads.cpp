/*
 * Measures regions on image planes and prepares the data for Z profiles and before/after previews.
 * For many planes, start_measure_run runs measure_across_planes on a command thread and posts
 * progress and then one final result to the window, with a shared cancel flag read on both sides.
 * For a single plane, measure_current_plane goes through measure_selection_on_plane. Both paths
 * can take their intensity values from a second image by way of intensity_plane_at and
 * remeasure_rows_on_intensity, while geometry still comes from the measured image. Failures come
 * back as error text, and the rows gathered until then are discarded.
 */
#include "app/document/measure_threads.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "app/core/command_thread.hpp"
#include "app/core/completion.hpp"
#include "ij-core/selection.hpp"
#include "ij-ops/area_stats.hpp"
#include "ij-ops/particles.hpp"
#include "ij-ops/scope.hpp"

namespace app {

// Tells whether a measurement still describes the open documents. The source and, if one was used,
// the intensity image must both be found unchanged, so a closed image makes the answer false just
// as an edited one does.
bool measured_images_unchanged(std::span<const ImageEntry> documents, const DocumentSnapshot& source,
                               const std::optional<DocumentSnapshot>& intensity) {
  return locate_snapshot_document(documents, source).state == SnapshotState::Unchanged &&
         (!intensity || locate_snapshot_document(documents, *intensity).state == SnapshotState::Unchanged);
}
namespace {

using ij::ops::ResultColumn;

// Both cancellation points return this text, so a cancelled run arrives at the receiver as an
// error and not as a short list of rows.
std::string cancelled_text() { return "Cancelled"; }

}  // namespace

// Visits frames, then slices, then channels, and within a plane the regions in list order, which
// is also the order of the rows. The run is all or nothing: a cancel, an unreadable plane or a
// region without a measurement ends it with an error.
std::expected<std::vector<ResultRow>, std::string> measure_across_planes(
    const ij::core::Hyperstack& source, const std::vector<MeasureRegion>& regions,
    const ij::ops::ProcessScope& scope, const RegionMeasurement& measurement, const std::atomic<bool>& cancel,
    const std::function<void(MeasureProgress)>& progress) {
  using clock = std::chrono::steady_clock;
  auto last_report = clock::now();
  ij::ops::ProcessScope ranges = scope;
  // The regions bring their own shapes, so a selection in the scope plays no part here and only
  // the ranges are validated. This has to happen before the ranges are multiplied and walked.
  ranges.selection.reset();
  if (auto valid = ij::ops::validate_scope(ranges, source.dims()); !valid)
    return std::unexpected(valid.error().message());
  // Progress counts planes, not regions: 5 slices, 2 frames and 3 channels make 30, however many
  // regions are measured on each.
  const MeasureProgress total{0, scope.slices.length() * scope.frames.length() * scope.channels.length()};
  std::uint64_t done = 0;
  std::vector<ResultRow> rows;
  const ij::core::Calibration* calibration = measurement.calibration ? &*measurement.calibration : nullptr;
  for (std::uint64_t t = scope.frames.start; t < scope.frames.end; ++t)
    for (std::uint64_t z = scope.slices.start; z < scope.slices.end; ++z)
      for (std::uint64_t c = scope.channels.start; c < scope.channels.end; ++c) {
        // Relaxed order is enough because the flag guards no other data. It is read again for each
        // region, so a long region list does not delay a cancel until the next plane.
        if (cancel.load(std::memory_order_relaxed)) return std::unexpected(cancelled_text());
        auto plane = source.plane_at_czt(c, z, t);
        if (!plane)
          return std::unexpected(
              fmt::format("C{} Z{} T{}: {}", c + 1, z + 1, t + 1, plane.error().message()));
        // Stays null without an intensity image, which the region loop tests. It is fetched once
        // per plane, ahead of that loop, and shared by all regions.
        ij::core::SharedPlane intensity_plane;
        if (measurement.intensity) {
          auto other = intensity_plane_at(*measurement.intensity, c, z, t);
          if (!other)
            return std::unexpected(fmt::format("C{} Z{} T{}: {}", c + 1, z + 1, t + 1, other.error()));
          intensity_plane = std::move(*other);
        }
        // The callback, when set, names each plane; otherwise all rows carry the one fixed label.
        const std::string label =
            measurement.plane_label ? measurement.plane_label(c, z, t) : measurement.label;
        for (std::size_t r = 0; r < regions.size(); ++r) {
          if (cancel.load(std::memory_order_relaxed)) return std::unexpected(cancelled_text());
          const MeasureRegion& region = regions[r];
          std::vector<ij::ops::Measurement> measured =
              ij::ops::measure_roi(**plane, &region.shape, calibration, measurement.limit,
                                   measurement.line_width, measurement.options);
          // A region that yields nothing stops the whole run instead of being skipped, and the
          // text names the region and plane to look at.
          if (measured.empty())
            return std::unexpected(fmt::format("ROI '{}' has no measurable region at C{} Z{} T{}.",
                                               region.name, c + 1, z + 1, t + 1));
          // Has to run before the loop below moves the measurements out of the vector.
          if (intensity_plane)
            remeasure_rows_on_intensity(measured, **plane, *intensity_plane, &region.shape, calibration,
                                        measurement.limit, measurement.line_width, measurement.options);
          const bool points = std::holds_alternative<ij::core::RoiShape::Points>(region.shape.value);
          for (std::size_t k = 0; k < measured.size(); ++k) {
            ij::ops::Measurement values = std::move(measured[k]);
            // Indices start at 0 and the columns at 1. The second point of the third region on the
            // first channel, fourth slice and first frame gets Roi 3, Ch 1, Slice 4, Frame 1 and
            // Point 2. The axis columns are added even when an axis has length 1, unlike in
            // measure_current_plane.
            values.emplace_back(ResultColumn::Roi, double(r + 1));
            values.emplace_back(ResultColumn::Ch, double(c + 1));
            values.emplace_back(ResultColumn::Slice, double(z + 1));
            values.emplace_back(ResultColumn::Frame, double(t + 1));
            if (points) values.emplace_back(ResultColumn::Point, double(k + 1));
            rows.push_back({fmt::format("{} · {} · C{} Z{} T{}", label, region.name, c + 1, z + 1, t + 1),
                            std::move(values)});
          }
        }
        ++done;
        const auto now = clock::now();
        // Reports are spaced by the interval, but the last plane is reported regardless, so the
        // display reaches the full count.
        if (done == total.total || now - last_report >= measure_progress_interval) {
          if (progress) progress({done, total.total});
          last_report = now;
        }
      }
  return rows;
}

std::expected<std::vector<double>, std::string> z_axis_profile(const ij::core::SharedStack& stack,
                                                               std::uint64_t c, std::uint64_t t,
                                                               const std::optional<ij::core::RoiMask>& mask) {
  // Without a mask the mean is taken over the full plane. The range runs from slice 0 to the slice
  // count, so the profile holds one value per slice.
  ij::ops::SliceMeans means{
      stack,       c,
      t,           mask ? *mask : ij::core::RoiMask::full(stack->width(), stack->height()),
      0,           stack->slices(),
      std::nullopt};
  std::vector<double> profile;
  while (const std::optional<double> mean = means.next()) profile.push_back(*mean);
  // The loop ends on an empty value, whether the slices ran out or one failed. Only this test
  // tells a complete profile from one cut short.
  if (means.error) return std::unexpected(means.error->message());
  return profile;
}

std::expected<PreviewPlanes, std::string> preview_planes(const ij::core::ImageDocument& document,
                                                         std::vector<ij::ops::Operation> operations,
                                                         const ij::ops::ProcessScope& scope, std::uint64_t c,
                                                         std::uint64_t z, std::uint64_t t) {
  // Rendered before any processing, so a plane that cannot be shown fails early. The processed
  // document is a separate value, and the same position is then rendered from it.
  auto before = render_document_plane(document, c, z, t);
  if (!before) return std::unexpected(std::move(before).error());
  auto processed = ij::ops::apply_operation_to_document(document, std::move(operations), scope);
  if (!processed) return std::unexpected(std::move(processed).error());
  auto after = render_document_plane(*processed, c, z, t);
  if (!after) return std::unexpected(std::move(after).error());
  return PreviewPlanes{std::move(*before), std::move(*after)};
}

void start_measure_run(
    const std::weak_ptr<ui::AppWindow>& window, ij::core::SharedStack source,
    std::vector<MeasureRegion> regions, ij::ops::ProcessScope scope, RegionMeasurement measurement,
    CancelFlag cancel, std::function<void(ui::AppWindow&, MeasureProgress)> on_progress,
    std::function<void(ui::AppWindow&, std::expected<std::vector<ResultRow>, std::string>)> on_result) {
  spawn_command_thread("measure run", [window, source = std::move(source), regions = std::move(regions),
                                       scope = std::move(scope), measurement = std::move(measurement),
                                       cancel = std::move(cancel), on_progress = std::move(on_progress),
                                       on_result = std::move(on_result)]() mutable {
    // Capturing by reference works because measure_across_planes calls this only while the
    // thread's closure is alive. The completion can run later, so it holds its own copies of the
    // flag and the callback.
    auto report = [&](MeasureProgress progress) {
      (void)post_completion(window, Completion{{}, [cancel, on_progress, progress](ui::AppWindow& w) {
                                                 // Nothing is written once the run was cancelled.
                                                 if (!cancel->load()) on_progress(w, progress);
                                                 return Refresh::None;
                                               }});
    };
    // The rows sit behind a shared pointer so that the completion can move them out once. The
    // result is posted after the measuring has returned, hence after the last progress report, and
    // it is posted for errors and cancelled runs too.
    auto rows = std::make_shared<std::expected<std::vector<ResultRow>, std::string>>(
        measure_across_planes(*source, regions, scope, measurement, *cancel, report));
    (void)post_completion(window, Completion{{}, [on_result = std::move(on_result), rows](ui::AppWindow& w) {
                                               on_result(w, std::move(*rows));
                                               return Refresh::None;
                                             }});
  });
}

// Several settings can switch on one calculation: skewness alone enables the moments, and shape
// alone enables both the ellipse fit and the shape values.
ij::ops::MeasureOptions measure_options(const MeasurementSettings& s, const ij::ops::ThresholdLimit& limit) {
  ij::ops::MeasureOptions options;
  options.limit = limit;
  options.mode = s.modal;
  options.moments = s.center_of_mass || s.skewness || s.kurtosis;
  options.ellipse = s.fit_ellipse || s.shape;
  options.feret = s.feret;
  options.shape = s.shape;
  options.area_fraction = s.area_fraction;
  return options;
}

// Returns the refusal text, or nothing when the images fit. Width and height must be equal because
// the same mask is laid over both planes pixel by pixel.
std::optional<std::string> check_intensity_image(const ij::core::Hyperstack& source,
                                                 const ij::core::Hyperstack& intensity) {
  if (intensity.width() != source.width() || intensity.height() != source.height())
    return "Intensity image must have the same width and height. No registration or resizing is applied.";
  // For a source of 3 channels, 20 slices and 1 frame, an intensity image of 1 × 20 × 1 or 3 × 1 ×
  // 1 is accepted, while one with 10 slices is refused.
  const auto axis_fits = [](std::uint64_t length, std::uint64_t source_length) {
    return length == source_length || length == 1;
  };
  if (!axis_fits(intensity.channels(), source.channels()) ||
      !axis_fits(intensity.slices(), source.slices()) || !axis_fits(intensity.frames(), source.frames()))
    return "Intensity image C/Z/T axes must match the source or have length 1 (repeated across that axis).";
  return std::nullopt;
}

std::expected<std::vector<ij::ops::Measurement>, std::string> measure_selection_on_plane(
    const MeasureJob& job, const ij::core::PlaneBuffer& plane) {
  const ij::ops::MeasureOptions options = measure_options(job.settings, job.limit);
  const ij::core::Calibration* calibration =
      job.source.document.calibration ? &*job.source.document.calibration : nullptr;
  // A null selection stands for the whole plane.
  const ij::core::RoiShape* selection = job.selection ? &*job.selection : nullptr;
  std::vector<ij::ops::Measurement> rows =
      ij::ops::measure_roi(plane, selection, calibration, job.limit, job.line_width, options);
  if (!job.intensity) return rows;

  const ij::core::Hyperstack& source = *job.source.document.stack;
  const ij::core::Hyperstack& intensity = *job.intensity->document.stack;
  // Comes before the plane is fetched, so that unequal axes or plane sizes give this explanation
  // and never reach the remeasuring.
  if (auto refused = check_intensity_image(source, intensity)) return std::unexpected(std::move(*refused));
  auto other = intensity_plane_at(intensity, job.c, job.z, job.t);
  if (!other) return std::unexpected(std::move(other).error());
  remeasure_rows_on_intensity(rows, plane, **other, selection, calibration, job.limit, job.line_width,
                              options);
  return rows;
}

std::expected<ij::core::SharedPlane, std::string> intensity_plane_at(const ij::core::Hyperstack& intensity,
                                                                     std::uint64_t c, std::uint64_t z,
                                                                     std::uint64_t t) {
  // An axis of length 1 is read at index 0 for every source position: with 1 channel, 20 slices
  // and 1 frame, a request for c 2, z 7, t 3 reads plane 0, 7, 0. On longer axes the index is
  // passed on unchanged.
  auto plane = intensity.plane_at_czt(intensity.channels() == 1 ? 0 : c, intensity.slices() == 1 ? 0 : z,
                                      intensity.frames() == 1 ? 0 : t);
  if (!plane) return std::unexpected(plane.error().message());
  return *plane;
}

void remeasure_rows_on_intensity(std::vector<ij::ops::Measurement>& rows, const ij::core::PlaneBuffer& plane,
                                 const ij::core::PlaneBuffer& intensity_plane,
                                 const ij::core::RoiShape* selection,
                                 const ij::core::Calibration* calibration,
                                 const ij::ops::ThresholdLimit& limit, std::uint32_t line_width,
                                 const ij::ops::MeasureOptions& options) {
  const bool line_or_points =
      selection && (std::holds_alternative<ij::core::RoiShape::Line>(selection->value) ||
                    std::holds_alternative<ij::core::RoiShape::Points>(selection->value));
  // Lines and points are measured afresh on the intensity image instead of through an area mask,
  // and `limit` is not used on this path.
  if (line_or_points) {
    const std::vector<ij::ops::Measurement> matching =
        ij::ops::roi_statistics(intensity_plane, selection, calibration, std::nullopt, line_width);
    // Rows are paired by index, so both calls must list the points in the same order. Only
    // intensity columns are overwritten; lengths and coordinates keep the values of the measured
    // image, as does a column the second measurement lacks.
    for (std::size_t i = 0; i < rows.size() && i < matching.size(); ++i)
      for (auto& [column, value] : rows[i]) {
        if (!ij::ops::is_intensity_column(column)) continue;
        for (const auto& [other_column, other_value] : matching[i])
          if (other_column == column) value = other_value;
      }
    return;
  }
  std::optional<ij::core::RoiMask> mask;
  // With no selection, or with a shape that has no mask, the full plane is used.
  // measure_current_plane turns away area selections without a mask before they get this far.
  if (selection) mask = ij::core::to_mask(*selection, plane.width(), plane.height());
  if (!mask) mask = ij::core::RoiMask::full(plane.width(), plane.height());
  // The limit is tested on the measured image, the values read from the intensity image.
  const ij::core::RoiMask limited = ij::ops::apply_threshold_limit(std::move(*mask), plane, limit);
  // If a pixel reads 50 in the measured image and 900 in the intensity image, and the limit keeps
  // 50, it stays in the mask and contributes 900.
  for (ij::ops::Measurement& row : rows)
    ij::ops::remeasure_intensity(row, intensity_plane, limited, calibration, options.mode, options.moments);
}

std::expected<std::vector<ij::ops::Measurement>, std::string> measure_current_plane(const MeasureJob& job) {
  const ij::core::Hyperstack& stack = *job.source.document.stack;
  auto plane = stack.plane_at_czt(job.c, job.z, job.t);
  if (!plane) return std::unexpected(plane.error().message());
  // A region that covers no pixel of the image is said so, never an empty row.
  const auto nothing_to_measure = [&] {
    return std::unexpected(fmt::format("the selection covers no pixel of the image at C{} Z{} T{}", job.c + 1,
                                       job.z + 1, job.t + 1));
  };
  if (job.selection) {
    const std::optional<ij::core::RoiMask> mask =
        ij::core::to_mask(*job.selection, stack.width(), stack.height());
    // Lines and points are exempt from the mask test; for them the check for empty rows after the
    // measurement decides.
    const bool area = !std::holds_alternative<ij::core::RoiShape::Line>(job.selection->value) &&
                      !std::holds_alternative<ij::core::RoiShape::Points>(job.selection->value);
    if (area && (!mask || mask->count() == 0)) return nothing_to_measure();
  }
  auto rows = measure_selection_on_plane(job, **plane);
  if (!rows) return rows;
  if (rows->empty()) return nothing_to_measure();
  // Only axes longer than 1 get a column: in a stack of 1 channel, 20 slices and 1 frame, index 4
  // adds just Slice 5.
  for (ij::ops::Measurement& row : *rows) {
    if (stack.channels() > 1) row.emplace_back(ResultColumn::Ch, double(job.c + 1));
    if (stack.slices() > 1) row.emplace_back(ResultColumn::Slice, double(job.z + 1));
    if (stack.frames() > 1) row.emplace_back(ResultColumn::Frame, double(job.t + 1));
  }
  return rows;
}

// The warning holds because measure_across_planes returns an error on cancel and drops its rows; 3
// of 30 planes reads "Measured 3/30 planes."
std::string measure_progress_text(MeasureProgress progress) {
  return fmt::format("Measured {}/{} planes. Cancel discards the entire run.", progress.done, progress.total);
}

}  // namespace app
