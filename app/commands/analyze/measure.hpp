#pragma once
// Analyze ▸ Measure and Set Measurements: the measurement of the active image's selection (the whole plane
// without one) at the current channel, slice and frame on a command thread, its completion that appends
// the rows to the results table unless the image changed meanwhile, and the dialog that chooses the
// measured quantities and the image that supplies the intensities.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/app_state.hpp"
#include "app/core/handlers.hpp"
#include "ij-ops/stats.hpp"

namespace ui {
class AppWindow;
}

namespace app {

struct MeasureJob;

/// The intensity image chosen in Set Measurements for a source entry: none when none is chosen or it is
/// the source itself; the chosen entry's snapshot when it passes `check_intensity_image`; else "Intensity
/// image is closed. Choose another image in Set Measurements." or the check's sentence. Caller holds the
/// state lock.
[[nodiscard]] std::expected<std::optional<DocumentSnapshot>, std::string> resolve_intensity_image(
    const AppState& state, const ij::core::Hyperstack& source, std::uint64_t source_identity);

/// The source's title, or "{source} · intensity: {intensity} C{c} Z{z} T{t}" with 1 on an axis of length 1
/// of the intensity image and the 1-based position otherwise.
[[nodiscard]] std::string measurement_label(const ij::core::ImageDocument& source,
                                            const DocumentSnapshot* intensity, std::uint64_t c,
                                            std::uint64_t z, std::uint64_t t);

/// "Whole image" without a selection; else the kind ("Rectangle", "Oval", "Polygon", "Freehand",
/// "Combined selection", "Line", "Points"), or "{name} ({kind})" for the first saved ROI of that shape at
/// the position (or without one), then " at ({x}, {y}), {w}×{h} px" with one decimal each.
[[nodiscard]] std::string selection_description(const std::optional<ij::core::RoiShape>& selection,
                                                const std::vector<ij::io::RoiRecord>& rois,
                                                const ij::core::PlanePosition& position);

/// The completion of a measurement: an error shows "Measure failed: {}"; a source or intensity image
/// that changed or closed drops the rows with "Measurement discarded: source or intensity image changed or
/// closed"; otherwise every row is appended under the job's settings with its label, the table is
/// published and the results panel shown. UI thread.
void finish_measure(ui::AppWindow& window, const SharedAppState& state, const MeasureJob& job,
                    std::expected<std::vector<ij::ops::Measurement>, std::string> result);

/// `measure`: in the plane view, with an active image, the selection is measured on a command thread
/// (`measure_current_plane`) and the result goes to `finish_measure`; an unusable intensity image shows
/// its sentence instead. UI thread.
void measure(ui::AppWindow& window, const SharedContext& context);

/// `show_set_measurements`: the nineteen rows with their state, the image list ("Source image", "{title}
/// · image {n}" per tab, "Closed intensity image — choose another" for a chosen image that closed), the
/// chosen position, what is wrong with the choice for the active image, and the dialog shown. UI thread.
void show_set_measurements(ui::AppWindow& window, const SharedContext& context);

/// `set_measurements_image`: the entry at `index` of the list last shown (negative: 0) becomes the
/// intensity image, and the dialog's message tells what is wrong with it for the active image. UI thread.
void set_measurements_image(ui::AppWindow& window, const SharedContext& context, int index);

/// The handler rows of `measure`, `show_set_measurements` and `set_measurements_image`.
[[nodiscard]] std::span<const HandlerRow> measure_command_rows();

}  // namespace app
