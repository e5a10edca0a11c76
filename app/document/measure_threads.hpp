#pragma once
// The command threads that return measurement rows or preview images instead of a new image: the
// measurement run across channels, slices and frames of the saved regions (cancellable, with progress),
// the Z-axis profile and the before/after preview of the processing-scope dialog. Each is the work of one
// detached thread (`spawn_command_thread`) over copies taken by its starter; the results go back as one
// closure that the starter gives, which judges them (snapshot, request number) on the UI thread. The work
// functions here are plain and run on any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/app_state.hpp"
#include "app/display/render.hpp"
#include "ij-core/calibration.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/roi.hpp"
#include "ij-ops/ops.hpp"
#include "ij-ops/stats.hpp"

namespace app {

/// One row of the results table: its label and its (column, value) pairs.
struct ResultRow {
  std::string label;
  ij::ops::Measurement values;
  friend bool operator==(const ResultRow&, const ResultRow&) = default;
};

/// A saved region as the measurement takes it.
struct MeasureRegion {
  std::string name;
  ij::core::RoiShape shape;
};

/// How every region is measured: the measurement's options, the threshold limit, the line width, the
/// calibration of the source and the text that starts each row's label.
struct RegionMeasurement {
  ij::ops::MeasureOptions options;
  ij::ops::ThresholdLimit limit;
  std::uint32_t line_width = 1;
  std::optional<ij::core::Calibration> calibration;
  std::string label;
  /// The image whose pixels give the intensity columns (it passed `check_intensity_image`); none: the
  /// measured image.
  ij::core::SharedStack intensity;
  /// The start of the labels of plane (c, z, t) when it depends on the plane (an intensity image names its
  /// own position); none: `label` for every plane.
  std::function<std::string(std::uint64_t c, std::uint64_t z, std::uint64_t t)> plane_label;
};

/// The shared cancel flag of a measurement run: raised only by the UI, read by the worker before each
/// plane and each region.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

/// Planes measured so far and in all, as the progress of a run reports them.
struct MeasureProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

/// The least time between two progress reports of a run (the last one is always reported).
inline constexpr std::chrono::milliseconds measure_progress_interval{100};

/// Whether the measured image and, when there is one, the intensity image are still the ones the work
/// started from; a measurement whose images changed or closed adds no rows. Caller holds the state lock.
[[nodiscard]] bool measured_images_unchanged(std::span<const ImageEntry> documents,
                                             const DocumentSnapshot& source,
                                             const std::optional<DocumentSnapshot>& intensity);

/// The measurement run: `validate_scope` of `scope` (its selection unused) against the stack, then for
/// frames t, slices z, channels c of the scope's half-open ranges (frame outermost) plane (c, z, t), each
/// loaded once and measured for every region in list order with `measure_roi`. Every row gets `Roi`
/// (1-based region number), `Ch`, `Slice`, `Frame` (1-based) and, for a Points region, `Point`, and the
/// label "{label} · {name} · C{c} Z{z} T{t}". With an intensity image its plane at the same position
/// (position 0 on an axis of length 1) gives the intensity columns, as `remeasure_rows_on_intensity` does.
/// `progress` is called after a plane when all are done or at least `measure_progress_interval` passed since
/// the last call (or the start). Errors end the run and discard every row: "Cancelled" (the flag, read before
/// each plane and region), the scope's text, "C{} Z{} T{}: {}" for a plane that fails to load, "ROI '{}' has
/// no measurable region at C{} Z{} T{}.".
[[nodiscard]] std::expected<std::vector<ResultRow>, std::string> measure_across_planes(
    const ij::core::Hyperstack& source, const std::vector<MeasureRegion>& regions,
    const ij::ops::ProcessScope& scope, const RegionMeasurement& measurement, const std::atomic<bool>& cancel,
    const std::function<void(MeasureProgress)>& progress);

/// The Z-axis profile: the mean under `mask` (none: the whole plane) of every slice of channel c and frame
/// t, in slice order; the first plane error ends it with its text.
[[nodiscard]] std::expected<std::vector<double>, std::string> z_axis_profile(
    const ij::core::SharedStack& stack, std::uint64_t c, std::uint64_t t,
    const std::optional<ij::core::RoiMask>& mask);

/// The before and after images of the processing-scope preview.
struct PreviewPlanes {
  RgbaImage before;
  RgbaImage after;
};

/// The preview's work: plane (c, z, t) of the document as it is, then of the document processed with
/// `operations` within `scope`; either render's or the operation's error text.
[[nodiscard]] std::expected<PreviewPlanes, std::string> preview_planes(
    const ij::core::ImageDocument& document, std::vector<ij::ops::Operation> operations,
    const ij::ops::ProcessScope& scope, std::uint64_t c, std::uint64_t z, std::uint64_t t);

/// Starts a measurement run on its own thread over a copy of `source`. Progress goes to `on_progress` and
/// the result to `on_result`, both posted to the UI thread while the window lives; a report that arrives
/// after the flag was raised is dropped by `on_progress`'s caller-side test (the flag is handed back).
void start_measure_run(
    const std::weak_ptr<ui::AppWindow>& window, ij::core::SharedStack source,
    std::vector<MeasureRegion> regions, ij::ops::ProcessScope scope, RegionMeasurement measurement,
    CancelFlag cancel, std::function<void(ui::AppWindow&, MeasureProgress)> on_progress,
    std::function<void(ui::AppWindow&, std::expected<std::vector<ResultRow>, std::string>)> on_result);

/// What Analyze ▸ Measure takes to its thread: the measured document and the intensity image (none: the
/// measured image supplies the intensities), the settings at the click, the threshold limit (the entry's
/// threshold while "Limit to threshold" is on), the selection (none: the whole plane), the zero-based
/// position, the line width and the label of its rows.
struct MeasureJob {
  DocumentSnapshot source;
  std::optional<DocumentSnapshot> intensity;
  MeasurementSettings settings;
  ij::ops::ThresholdLimit limit;
  std::optional<ij::core::RoiShape> selection;
  std::uint64_t c = 0, z = 0, t = 0;
  std::uint32_t line_width = 1;
  std::string label;
};

/// The options of the region measurement that `settings` ask for, with `limit` for "%Area".
[[nodiscard]] ij::ops::MeasureOptions measure_options(const MeasurementSettings& settings,
                                                      const ij::ops::ThresholdLimit& limit);

/// The intensity image must have the source's width and height, and each of C, Z, T equal to the
/// source's or 1; the first rule broken gives its sentence.
[[nodiscard]] std::optional<std::string> check_intensity_image(const ij::core::Hyperstack& source,
                                                               const ij::core::Hyperstack& intensity);

/// Replaces the intensity columns of `rows`, measured over `selection` (none: the whole plane) on `plane`,
/// with those of `intensity_plane`: lines and points take the matching rows of its statistics, areas its
/// values under the selection's mask limited by `limit` on `plane` (the limit is tested on the measured
/// image). Any thread.
void remeasure_rows_on_intensity(std::vector<ij::ops::Measurement>& rows, const ij::core::PlaneBuffer& plane,
                                 const ij::core::PlaneBuffer& intensity_plane,
                                 const ij::core::RoiShape* selection,
                                 const ij::core::Calibration* calibration,
                                 const ij::ops::ThresholdLimit& limit, std::uint32_t line_width,
                                 const ij::ops::MeasureOptions& options);

/// The plane of `intensity` at the source position (c, z, t), position 0 on an axis of length 1; a read
/// error's text.
[[nodiscard]] std::expected<ij::core::SharedPlane, std::string> intensity_plane_at(
    const ij::core::Hyperstack& intensity, std::uint64_t c, std::uint64_t z, std::uint64_t t);

/// The rows of the job's selection on `plane` (the source's plane at the job's position): the region
/// measurement with the source's calibration; with an intensity image its intensity columns come from the
/// intensity image's plane at the same position (position 0 on an axis of length 1), over the selection's
/// mask limited by the threshold on the source plane (lines and points: the matching rows of their
/// statistics). Errors: the intensity check's sentence, a plane read's text. Any thread.
[[nodiscard]] std::expected<std::vector<ij::ops::Measurement>, std::string> measure_selection_on_plane(
    const MeasureJob& job, const ij::core::PlaneBuffer& plane);

/// The measure thread's work: the source plane at the job's position, its rows, and (Ch, c + 1),
/// (Slice, z + 1), (Frame, t + 1) appended to each row for the axes longer than 1. Any thread.
[[nodiscard]] std::expected<std::vector<ij::ops::Measurement>, std::string> measure_current_plane(
    const MeasureJob& job);

/// "Measured {done}/{total} planes. Cancel discards the entire run."
[[nodiscard]] std::string measure_progress_text(MeasureProgress progress);

}  // namespace app
