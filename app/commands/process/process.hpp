#pragma once
// The Process menu's filter and math commands (Smooth through Despeckle). A command becomes one operation
// per channel of the active image and opens the processing-scope dialog through the context's
// `open_process_scope` hook; the commands that take a value ask for it first in the text-input dialog,
// whose answer (`text_input_result`) also finishes the image rename. UI thread; the state is locked only
// to copy the channel displays or to take the pending prompt.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/doc.hpp"
#include "ij-ops/ops.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The refusal of Reciprocal on an image that is not 32-bit float.
inline constexpr std::string_view reciprocal_needs_float =
    "Reciprocal needs a 32-bit image (Image ▸ Type ▸ 32-bit)";

/// The text-input dialog of a value-taking code, from its row of the Process table: its title and
/// starting text; none for a code that asks for nothing.
struct ValuePrompt {
  std::string title;
  std::string_view default_text;
};
[[nodiscard]] std::optional<ValuePrompt> process_value_prompt(std::uint8_t code);

/// The command's operation and label with `value`; the two noise commands are seeded from the clock
/// (nanoseconds since 1970, 1 before that). A code past the table gives Smooth.
[[nodiscard]] std::pair<ij::ops::Operation, std::string_view> process_command_operation(std::uint8_t code,
                                                                                        double value);

/// One copy of `op` per channel; Gamma, Log, Exp and Invert take each channel's display minimum and
/// maximum as their bounds (Gamma keeps its exponent). Pure.
[[nodiscard]] std::vector<ij::ops::Operation> expand_operation_per_channel(
    const ij::ops::Operation& op, std::span<const ij::core::ChannelDisplay> displays);

/// `run_process_operation`: the command with value 0, one operation per channel, the Reciprocal and plane-
/// view refusals, then the processing-scope dialog.
void run_process_operation(ui::AppWindow& window, const AppContext& context, std::uint8_t code);

/// `open_process_dialog`: asks for the value of a value-taking code in the text-input dialog; other codes
/// do nothing.
void open_process_dialog(ui::AppWindow& window, const SharedAppState& state, std::uint8_t code);

/// `text_input_result`: hides the dialog and takes the pending prompt; when confirmed, a Process code runs
/// its command with the typed number ("Not a number: {text}" otherwise) and the rename prompt renames the
/// active image (an empty name changes nothing), the ROI rename prompt the selected ROI
/// (`rename_selected_roi`).
void text_input_result(ui::AppWindow& window, const AppContext& context, bool accepted);

/// `run_operation_on_channels`: one copy of `op` per channel of the active image, then the plane-view test
/// and the processing-scope dialog under `label`. Nothing without an active image. UI thread.
void run_operation_on_channels(ui::AppWindow& window, const AppContext& context, const ij::ops::Operation& op,
                               std::string_view label);

/// The Subtract Background dialog's choices as options: the radius text without surrounding white space
/// read as a decimal number ("Subtract Background: not a radius: {text}" with the text as typed), which
/// must be above 0 ("Subtract Background: radius must be positive"; "nan" is not); presmoothing unless
/// smoothing is disabled. Pure.
[[nodiscard]] std::expected<ij::ops::BackgroundOptions, std::string> background_options_from_dialog(
    std::string_view radius_text, bool light_background, bool create_background, bool no_smoothing);

/// `apply_subtract_background`, the dialog's OK (the dialog has already closed): the options from the
/// window's `subtract_background_*` properties, a refusal in `status_message`, else Subtract Background
/// on every channel through the processing-scope dialog. UI thread.
void apply_subtract_background(ui::AppWindow& window, const AppContext& context);

/// `show_image_calculator`: with an image open, the thirteen operation names, image 1 the active tab and
/// image 2 the next one (wrapping), and the dialog shown; the operation and the 32-bit choice stay as they
/// were. UI thread.
void show_image_calculator(ui::AppWindow& window, const AppContext& context);

/// `apply_image_calculator`: the two tabs chosen (a negative position reads as 0; a position past the last
/// tab does nothing) combined by the chosen operation (clamped to the thirteen) into a new tab "Result of
/// {title 1}" with image 1's calibration, whose planes are computed when read; image 2 is a single plane
/// or has image 1's plane count. Refusals in `status_message` after "Image Calculator: ": sizes, plane
/// counts, then pixel types without the 32-bit result. UI thread.
void apply_image_calculator(ui::AppWindow& window, const AppContext& context);

/// The message of a binary command on a plane that is not an 8-bit 0/255 mask.
inline constexpr std::string_view binary_needs_mask =
    "Binary commands need a mask (8-bit, 0/255): use Threshold ▸ Apply or Convert to Mask";

/// The operation of Binary codes 1-8 (Erode … Watershed, one iteration and count 1); none for code 0 and
/// codes past 8, which are Convert to Mask. Pure.
[[nodiscard]] std::optional<ij::ops::Operation> binary_command_operation(std::uint8_t code);

/// `run_binary_operation`: with the current plane in memory (otherwise nothing), codes 1-8 on a mask go
/// to the processing-scope dialog as "Binary" (`binary_needs_mask` otherwise); Convert to Mask (0 and
/// codes past 8) is the threshold panel's `threshold_create_mask` when the image has a threshold, else the
/// plane's automatic threshold labelled "Convert to Mask" unless the plane already is a mask. UI thread.
void run_binary_operation(ui::AppWindow& window, const SharedContext& context, std::uint8_t code);

/// The handler rows of the Process commands and of the text-input answer.
[[nodiscard]] std::span<const HandlerRow> process_command_rows();

}  // namespace app
