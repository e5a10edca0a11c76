#pragma once
// The command threads that produce a new or changed image: maximum projection, the other Z projections,
// the threshold mask and the processing of an image within a scope. Each follows one protocol. Its
// starter (UI thread) copies what the work needs under the state lock, writes the running status and
// spawns a detached thread (`spawn_command_thread`); the thread works only on its copies and posts one
// `DocumentJobResult`; `finish_document_job` judges it on the UI thread: an error is reported, a new
// image opens in a new tab, and a result made from a snapshot replaces that tab's image only while the
// tab is still the version the work started from (`apply_job_result`), never by position. Loading into
// memory, the fourth kind, is document/memory.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "ij-core/doc.hpp"
#include "ij-ops/ops.hpp"
#include "ij-ops/project.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// What an image-producing command thread posts back.
struct DocumentJobResult {
  std::expected<ij::core::ImageDocument, std::string> result;  ///< the finished image, or the error text
  /// Present when the result replaces the image of the tab it was taken from; absent for a new image.
  std::optional<DocumentSnapshot> snapshot;
  std::string label;  ///< names the command in status texts and in the undo step
  /// After the install: load a result whose planes are computed on demand into memory when it is small.
  bool keep = false;
};

/// Runs `work` on a command thread named `name` and posts its result to `finish_document_job` while the
/// window and `context` live. UI thread (the work runs on its own thread and touches only its captures).
void start_document_job(const SharedContext& context, std::string_view name,
                        std::function<DocumentJobResult()> work);

/// The receiving side (UI thread): "{label} failed: {error}"; a new image through `add_document` (the keep
/// flag as its replace argument); a snapshot's result through `apply_job_result`. After an image was added
/// or installed with the keep flag on, a stack that is not lazy and needs at most half the plane-cache
/// budget is loaded into memory without a report.
void finish_document_job(ui::AppWindow& window, const SharedContext& context, DocumentJobResult job);

/// Installs `document` into the snapshot's tab, found by identity: a closed tab gives "{label} not
/// applied: {title} was closed", a changed one "{label} not applied to {title}: image changed while
/// processing; run the command again", and the result is dropped (false). Otherwise the result takes the
/// tab's position clamped to its own size and replaces the image as the undo step `label`; the tabs are
/// synced, then the whole window when it is the active tab, else the tiles (when shown) and "{label}
/// finished for {title}". UI thread.
bool apply_job_result(ui::AppWindow& window, const AppContext& context, ij::core::ImageDocument document,
                      const DocumentSnapshot& snapshot, std::string_view label);

/// The size tests of the maximum projection, in order, before any plane is read: "MIP dimensions
/// overflow", "MIP working size overflows", the 256 MiB working limit per plane (33,554,432 working
/// samples, three per RGB pixel), "MIP result size overflows", the 1 GiB result limit across C × T.
[[nodiscard]] std::expected<void, std::string> check_max_projection_size(const ij::core::StackDims& dims,
                                                                         ij::core::PixelType type);

/// `max_projection_worker`: the size tests, the maximum over Z of every channel and frame, and a new
/// document "MIP — {title}" with the source's displays, channel names, calibration, composite flag,
/// channel and frame (slice 0), no path. Any thread.
[[nodiscard]] std::expected<ij::core::ImageDocument, std::string> max_projection_document(
    const ij::core::ImageDocument& source);

/// `stack_command_worker`: Z projection by `method` (1-5) of the source's stack, named "{MIN|AVG|SUM|STD|
/// MED}_{title}", with the source's LUTs, active flags, composite flag and calibration. Any thread.
[[nodiscard]] std::expected<ij::core::ImageDocument, std::string> z_projection_document(
    const ij::core::ImageDocument& source, ij::ops::ZProjectMethod method);

/// `apply_threshold_worker`: channel `c` of `stack` thresholded to an 8-bit mask between the bounds,
/// named "MASK_C{c + 1}-{title}". Any thread.
[[nodiscard]] std::expected<ij::core::ImageDocument, std::string> threshold_mask_document(
    const ij::core::SharedStack& stack, std::uint64_t c, double lower, double upper, std::string_view title);

/// Generate MIP (`generate_mip`): nothing while a modal dialog is open or without an active image; else
/// "Generating maximum projection · {Z} slices…" and the projection into a new tab.
void start_max_projection(ui::AppWindow& window, const SharedContext& context);

/// Z Project (`run_z_project`): method 0 is `start_max_projection`; 1-5, after the plane-view check, write
/// "Projecting {Z} slices…" and project into a new tab; other methods do nothing.
void start_z_projection(ui::AppWindow& window, const SharedContext& context, std::uint8_t method);

/// The threshold panel's Create mask… on an image of several channels: "Threshold…" and the mask of
/// channel `c` between the bounds into a new tab (label "Threshold").
void start_threshold_mask(ui::AppWindow& window, const SharedContext& context, std::uint64_t c, double lower,
                          double upper);

/// Applies `operations` to the snapshot's document within `scope` on a command thread: "{label}…", then
/// the result replaces the snapshot's image through `apply_job_result`, keep flag on.
void start_processing_job(ui::AppWindow& window, const SharedContext& context, DocumentSnapshot snapshot,
                          std::vector<ij::ops::Operation> operations, ij::ops::ProcessScope scope,
                          std::string label);

}  // namespace app
