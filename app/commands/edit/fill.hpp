#pragma once
// Edit ▸ Clear, Clear Outside, Fill and Draw, and Edit ▸ Create Mask: painting the selection of the active
// image with the background colour (Clear, Clear Outside) or the foreground colour (Fill, Draw), and a new
// 8-bit mask image of the selection. A small plane in memory is painted at once on the UI thread as one
// undo step "Image edit"; anything larger, not in memory or over every plane goes to the processing
// thread of document/document_jobs, which replaces the image as one undo step named for the command.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "app/core/handlers.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/paint_value.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The fill command codes of `run_fill_command`.
enum class FillOperation : std::uint8_t { Clear = 0, ClearOutside = 1, Fill = 2, Draw = 3 };

/// The largest plane (width × height × bytes per pixel) painted on the UI thread.
inline constexpr std::uint64_t max_immediate_paint_bytes = 1u << 20;

/// The value that the colour paints into channel `c` of `document`: through that channel's LUT and display
/// range, the last display standing in for channels past the list (at least one display). Pure.
[[nodiscard]] ij::core::PaintValue channel_paint_value(const ij::core::ImageDocument& document,
                                                       std::uint64_t c, ij::core::Rgb8 colour);

/// `paint_selection`: outside the plane view only the plane-view status; nothing without an active image;
/// "Clear Outside needs a selection" / "Draw needs a selection" without one (Clear and Fill then paint the
/// whole plane). The colour becomes the value of the channel's display (`Lut::value_for_color`). The
/// current plane alone, when it is in memory and at most `max_immediate_paint_bytes`, is painted at once
/// and replaces the image as "Image edit"; otherwise one Paint per channel goes to the processing thread
/// over the current plane or, with `all_planes`, every plane. Returns the error text to show. UI thread.
[[nodiscard]] std::optional<std::string> paint_selection(ui::AppWindow& window, const SharedContext& context,
                                                         std::uint8_t operation, bool all_planes);

/// `run_fill_command`: nothing while a modal dialog is open; the plane-view test; nothing without an image;
/// Clear Outside and Draw without a selection give "{} needs a selection"; a document of several planes
/// asks "Process all {n} images?"; otherwise `paint_selection` of the current plane. UI thread.
void run_fill_command(ui::AppWindow& window, const SharedContext& context, std::uint8_t operation);

/// `create_mask`: the plane-view test; nothing without an image; "Create Mask: needs an area selection"
/// without an area selection; else a new tab "Mask": an 8-bit image of the source's size, 255 inside the
/// selection and 0 elsewhere, display range 0–255, the source's calibration. The source is not changed.
/// UI thread.
void create_selection_mask(ui::AppWindow& window, const AppContext& context);

/// The handler rows of `run_fill_command`.
[[nodiscard]] std::span<const HandlerRow> fill_command_rows();

}  // namespace app
