/*
 * Measures a list of regions on every plane of a frame, slice and channel range, away from the UI
 * thread, and brings the rows back through posted completions. The run's entry point moves its
 * inputs into a command thread, which walks the planes synchronously and posts throttled progress,
 * then one final result. A shared cancel flag is polled during the walk, and a cancelled or failed
 * run returns an error instead of partial rows. The z-axis profile and the before/after preview
 * are separate synchronous helpers that start no thread of their own.
 */
#include "app/commands/measure_threads.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "app/core/command_thread.hpp"
#include "app/workspace/completion.hpp"
#include "ij-ops/scope.hpp"

namespace app {
namespace {

using ij::ops::ResultColumn;

std::string cancelled_text() { return "Cancelled"; }

}  // namespace

// Rows come out with the frame outermost, then slice, channel, region and, innermost, the
// measurements of one region. Rows gathered so far are dropped on the first error, because each
// early return carries only a message.
std::expected<std::vector<ResultRow>, std::string> measure_across_planes(
    const ij::core::Hyperstack& source, const std::vector<MeasureRegion>& regions,
    const ij::ops::ProcessScope& scope, const RegionMeasurement& measurement, const std::atomic<bool>& cancel,
    const std::function<void(MeasureProgress)>& progress) {
  using clock = std::chrono::steady_clock;
  auto last_report = clock::now();
  // Only the ranges of the scope matter here, since the regions decide what is measured. The
  // selection is cleared on a copy so that validation does not depend on it.
  ij::ops::ProcessScope ranges = scope;
  ranges.selection.reset();
  if (auto valid = ij::ops::validate_scope(ranges, source.dims()); !valid)
    return std::unexpected(valid.error().message());
  // The total counts planes, not rows: 5 slices, 2 frames and 3 channels give 30, however many
  // regions are measured on each.
  const MeasureProgress total{0, scope.slices.length() * scope.frames.length() * scope.channels.length()};
  std::uint64_t done = 0;
  std::vector<ResultRow> rows;
  // Points into `measurement`, which outlives the loop; it is null when no calibration was given.
  const ij::core::Calibration* calibration = measurement.calibration ? &*measurement.calibration : nullptr;
  for (std::uint64_t t = scope.frames.start; t < scope.frames.end; ++t)
    for (std::uint64_t z = scope.slices.start; z < scope.slices.end; ++z)
      for (std::uint64_t c = scope.channels.start; c < scope.channels.end; ++c) {
        // Checked before the plane is fetched and again before each region, so a cancel takes
        // effect after at most one region's measurement. Relaxed order is enough because the flag
        // publishes no other data to this loop.
        if (cancel.load(std::memory_order_relaxed)) return std::unexpected(cancelled_text());
        auto plane = source.plane_at_czt(c, z, t);
        // Indices are zero-based inside and one-based in messages and result columns, so c=0, z=4,
        // t=0 reads "C1 Z5 T1".
        if (!plane)
          return std::unexpected(
              fmt::format("C{} Z{} T{}: {}", c + 1, z + 1, t + 1, plane.error().message()));
        for (std::size_t r = 0; r < regions.size(); ++r) {
          if (cancel.load(std::memory_order_relaxed)) return std::unexpected(cancelled_text());
          const MeasureRegion& region = regions[r];
          std::vector<ij::ops::Measurement> measured =
              ij::ops::measure_roi(**plane, &region.shape, calibration, measurement.limit,
                                   measurement.line_width, measurement.options);
          // One region without a result ends the whole run; it is not skipped, so a successful run
          // has at least one row per region and plane.
          if (measured.empty())
            return std::unexpected(fmt::format("ROI '{}' has no measurable region at C{} Z{} T{}.",
                                               region.name, c + 1, z + 1, t + 1));
          const bool points = std::holds_alternative<ij::core::RoiShape::Points>(region.shape.value);
          for (std::size_t k = 0; k < measured.size(); ++k) {
            ij::ops::Measurement values = std::move(measured[k]);
            // The number is the region's position in `regions` plus one, so reordering the list
            // changes this column.
            values.emplace_back(ResultColumn::Roi, double(r + 1));
            values.emplace_back(ResultColumn::Ch, double(c + 1));
            values.emplace_back(ResultColumn::Slice, double(z + 1));
            values.emplace_back(ResultColumn::Frame, double(t + 1));
            // A points region can give several measurements on one plane, and this column tells
            // their otherwise identically labelled rows apart.
            if (points) values.emplace_back(ResultColumn::Point, double(k + 1));
            rows.push_back(
                {fmt::format("{} · {} · C{} Z{} T{}", measurement.label, region.name, c + 1, z + 1, t + 1),
                 std::move(values)});
          }
        }
        ++done;
        const auto now = clock::now();
        // The last plane reports even inside the interval, so a finished run ends on a full count
        // such as 30/30.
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
  // Without a mask the mean covers the full plane. The range 0 to `slices()` takes in the whole z
  // axis for the one channel and frame.
  ij::ops::SliceMeans means{
      stack,       c,
      t,           mask ? *mask : ij::core::RoiMask::full(stack->width(), stack->height()),
      0,           stack->slices(),
      std::nullopt};
  // The loop tests whether a mean is present, not its value, so a mean of 0.0 does not stop it. It
  // also stops on a failure, which is why `error` must be checked before the profile is returned.
  std::vector<double> profile;
  while (const std::optional<double> mean = means.next()) profile.push_back(*mean);
  if (means.error) return std::unexpected(means.error->message());
  return profile;
}

// Both pictures are rendered at the same c, z and t, the first from the given document and the
// second from the processed one. A failure at any of the three steps is returned as its message.
std::expected<PreviewPlanes, std::string> preview_planes(const ij::core::ImageDocument& document,
                                                         std::vector<ij::ops::Operation> operations,
                                                         const ij::ops::ProcessScope& scope, std::uint64_t c,
                                                         std::uint64_t z, std::uint64_t t) {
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
  // The thread owns its inputs through these moves, as the caller may return before it runs. The
  // lambda is mutable so that `on_result` can be moved out at the end.
  spawn_command_thread("measure run", [window, source = std::move(source), regions = std::move(regions),
                                       scope = std::move(scope), measurement = std::move(measurement),
                                       cancel = std::move(cancel), on_progress = std::move(on_progress),
                                       on_result = std::move(on_result)]() mutable {
    // Capturing by reference works because the measurement calls this on the same thread while the
    // captures are alive. The completion it posts may run after the thread has ended, so it takes
    // copies.
    auto report = [&](MeasureProgress progress) {
      (void)post_completion(window, Completion{{}, [cancel, on_progress, progress](ui::AppWindow& w) {
                                                 // Nothing is written once the run was cancelled.
                                                 if (!cancel->load()) on_progress(w, progress);
                                                 return Refresh::None;
                                               }});
    };
    // The completion shares the rows through a pointer, so copying its callable does not copy
    // them.
    auto rows = std::make_shared<std::expected<std::vector<ResultRow>, std::string>>(
        measure_across_planes(*source, regions, scope, measurement, *cancel, report));
    (void)post_completion(window, Completion{{}, [on_result = std::move(on_result), rows](ui::AppWindow& w) {
                                               // Unlike progress, the result is delivered after a
                                               // cancel too, as the "Cancelled" error. The rows are
                                               // moved out, so this completion can deliver them
                                               // only once.
                                               on_result(w, std::move(*rows));
                                               return Refresh::None;
                                             }});
  });
}

std::string measure_progress_text(MeasureProgress progress) {
  return fmt::format("Measured {}/{} planes. Cancel discards the entire run.", progress.done, progress.total);
}

}  // namespace app
