#pragma once
// File ▸ Export (as displayed) PNG… and JPEG…: what the canvas shows of the current plane (LUT, display
// range, composite and threshold tint) with the document's scale bar burnt in, written as an 8-bit RGB
// picture. The command captures the render request on the UI thread and shows the save panel; the
// rendered-image save thread renders, draws the bar, encodes by the chosen file's extension and publishes
// the file beside-then-over the destination; its completion reports "Exported {}" or "Export failed: {}".
// Later edits of the document do not change an export in progress, so no staleness test is made.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "app/display/render.hpp"
#include "ij-core/calibration.hpp"
#include "ij-core/overlay.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The scale bar to burn into an exported view, with the calibration its length is in.
struct ExportScaleBar {
  ij::core::ScaleBar bar;
  std::optional<ij::core::Calibration> calibration;
};

/// What the export of the displayed view captures on the UI thread.
struct DisplayedView {
  PlaneRenderRequest request;
  std::string title;  ///< the document's title; empty when the image closed between the two reads
  std::optional<ExportScaleBar> scale_bar;
};

/// The displayed view of the active entry: the request of its current plane (the document's stack and
/// displays, composite when C ≥ 2 and the document is composite, the threshold tint the canvas draws, no
/// histogram, generation 0), then its title and scale bar; none without an active entry. Takes the state
/// lock twice, briefly.
[[nodiscard]] std::optional<DisplayedView> capture_displayed_view(AppStateCell& state);

/// The picture the export writes: the rendered view as RGB (alpha dropped) with the scale bar drawn into
/// it. Errors: the render's text, "nothing rendered", "buffer size". Any thread.
[[nodiscard]] std::expected<ij::core::SharedPlane, std::string> render_displayed_picture(
    PlaneRenderRequest request, const std::optional<ExportScaleBar>& scale_bar);

/// The rendered-image save thread's work: the picture, written by `save_rgb_picture`; the error text on
/// failure. Any thread.
[[nodiscard]] std::expected<void, std::string> export_displayed_picture(
    PlaneRenderRequest request, const std::optional<ExportScaleBar>& scale_bar,
    const std::filesystem::path& destination);

/// `export_displayed_view` (0 PNG, 1 JPEG): outside the plane view the plane-view sentence; without an
/// active entry nothing; otherwise the save panel with the one filter ("PNG" "png" or "JPEG" "jpg") and
/// the default name "{stem}.{ext}", then the export on a thread of its own.
void export_displayed_view(ui::AppWindow& window, const SharedContext& context, std::uint8_t format);

/// Starts the rendered-image save thread; its completion writes "Exported {path}" or "Export failed: {}"
/// while the window lives.
void start_rendered_image_export(const std::weak_ptr<ui::AppWindow>& window, DisplayedView view,
                                 std::filesystem::path destination);

/// The handler rows of `export_displayed_view`.
[[nodiscard]] std::span<const HandlerRow> export_command_rows();

}  // namespace app
