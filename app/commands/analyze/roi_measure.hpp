#pragma once
// The ROIs tab's Measure: every saved region measured once on the active image, on a command thread over
// a snapshot, each at its own plane when it has one inside the image and at the current plane otherwise.
// The rows come back as one result; the completion appends them unless the source or the intensity image
// changed or closed meanwhile.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/app_state.hpp"
#include "app/document/measure_threads.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// What the ROI measurement takes to its thread: the source and the intensity image (none: the source
/// supplies the intensities), the settings, the threshold limit, the line width (at least 1), the current
/// position and a copy of the ROI list.
struct RoiMeasureJob {
  DocumentSnapshot source;
  std::optional<DocumentSnapshot> intensity;
  MeasurementSettings settings;
  ij::ops::ThresholdLimit limit;
  std::uint32_t line_width = 1;
  ij::core::PlanePosition current;
  std::vector<ij::io::RoiRecord> rois;
};

/// Walks the ROIs of a job in list order. Each `next` measures one ROI at its own position when that lies
/// inside the source (c < C, z < Z, t < T), else at the job's current position, and yields its rows, each
/// labelled "{measurement label}:{ROI name}"; a region that covers nothing yields no rows. After the last
/// ROI, or at the first error (a plane that cannot be read, a measuring error), it yields nothing and
/// `error` holds the error's text. Any thread; the job must outlive the walk.
class MeasureAcross {
 public:
  explicit MeasureAcross(const RoiMeasureJob& job) : job_(job) {}
  [[nodiscard]] std::optional<std::vector<ResultRow>> next();
  std::optional<std::string> error;

 private:
  const RoiMeasureJob& job_;
  std::size_t index_ = 0;
};

/// The thread's work: the rows of `MeasureAcross` in the order produced, or its error. Any thread.
[[nodiscard]] std::expected<std::vector<ResultRow>, std::string> measure_saved_rois(const RoiMeasureJob& job);

/// The completion: an error shows "Measure failed: {}"; a source or intensity image that changed or closed
/// drops the rows with "Measurement discarded: source or intensity image changed or closed"; otherwise the
/// rows are appended under the job's settings, the table published and shown, and the status line shows
/// the active image's summary. UI thread.
void finish_roi_measure(ui::AppWindow& window, const SharedAppState& state, const RoiMeasureJob& job,
                        std::expected<std::vector<ResultRow>, std::string> result);

/// `measure_rois`: in the plane view, with an active image and at least one ROI, shows "Measuring {} ROIs…"
/// and measures them on a command thread (`measure_saved_rois`) whose result goes to `finish_roi_measure`;
/// an unusable intensity image shows its sentence instead. UI thread.
void measure_rois(ui::AppWindow& window, const AppContext& context);

}  // namespace app
