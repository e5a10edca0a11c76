#pragma once
// Analyze ▸ Analyze Particles: the dialog's opening for the active image, its entries turned into particle
// options, the processing-scope dialog that picks the region and planes, the particle thread, and its
// completion, which appends one results row per particle, adds the outlines to the ROI list, opens the
// mask image as a new tab and reports the counts in the status line.
//
// UI thread, except the analysis itself. The state is locked only while snapshots are taken or judged and
// while the table and the ROI list change; window properties are written after unlocking.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/app_state.hpp"
#include "app/core/handlers.hpp"
#include "ij-ops/particles.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// What the particle thread takes with it and what its completion judges the result by: the analysed
/// image, the intensity image (none: the analysed image supplies the intensities), the dialog's options
/// and the measurement settings at the start.
struct ParticleJob {
  DocumentSnapshot source;
  std::optional<DocumentSnapshot> intensity;
  ij::ops::ParticleOptions options;
  MeasurementSettings settings;
};

/// The options of the dialog's entries: the four numbers trimmed of spaces, tabs and line breaks and read
/// as finite, nonnegative decimals in the order minimum size, maximum size (positive infinity, unread,
/// while "No maximum size" is ticked), minimum and maximum circularity ("{field}: enter a finite,
/// nonnegative number."), the sizes in order ("Maximum size must be at least the minimum size."), the
/// circularities in order and at most 1 ("Circularity must run from a lower to a higher value, between 0
/// and 1."), then the four check boxes. Reads the window only.
[[nodiscard]] std::expected<ij::ops::ParticleOptions, std::string> particle_options_from_window(
    const ui::AppWindow& window);

/// `show_analyze_particles`: with an active image, its snapshot becomes the dialog's source (replacing an
/// earlier one), the unit shown is its calibration unit or "pixel", the message is cleared and the dialog
/// shown; nothing without an active image. The entries keep what was typed last.
void show_analyze_particles(ui::AppWindow& window, const SharedAppState& state);

/// `run_analyze_particles`: the entries' problem, a source that changed or closed ("The source changed or
/// closed. Cancel and reopen Analyze Particles.") or an unusable intensity image show in the dialog's
/// message and leave everything else; without a source nothing happens. Otherwise the source is taken
/// out, the dialog hidden and the processing-scope dialog opened for it, whose Apply starts the analysis.
void run_analyze_particles(ui::AppWindow& window, const SharedContext& context);

/// `cancel_analyze_particles`: forgets the dialog's source. The entries stay.
void cancel_analyze_particles(const SharedAppState& state);

/// Starts the particle thread for `job` over `scope`, with the status "Analyzing {title} · {n} planes…";
/// its result goes to `finish_particle_analysis` while the window exists.
void start_analyze_particles(ui::AppWindow& window, const SharedContext& context, ParticleJob job,
                             ij::ops::ProcessScope scope);

/// The analysis of `job` over `scope` as the particle thread runs it: the particles of every plane, and
/// with an intensity image their intensity columns measured on its plane at the same position (position
/// 0 on an axis of length 1). The first error is the result. Any thread.
[[nodiscard]] std::expected<ij::ops::ParticleRun, std::string> run_particle_job(
    const ParticleJob& job, const ij::ops::ProcessScope& scope);

/// The completion: an error shows "Analyze Particles: {error}"; a source or intensity image that changed
/// or closed discards everything ("The source or intensity image changed or closed; results were discarded.
/// Run analysis again."); otherwise one row per particle ("{label} · C{c} Z{z} T{t}" with the measurement
/// followed by Ch, Slice and Frame), the outlines added to the ROI list when asked, the table and the ROI
/// overlay published, the results shown, the mask image opened as a new tab and the summary "{title} · {n}
/// particles in {planes} planes · total area {area} · {percent}% of analyzed area" in the status line.
/// UI thread.
void finish_particle_analysis(ui::AppWindow& window, const AppContext& context, const ParticleJob& job,
                              std::expected<ij::ops::ParticleRun, std::string> result);

/// The handler rows of the dialog's three callbacks.
[[nodiscard]] std::span<const HandlerRow> particle_command_rows();

}  // namespace app
