#pragma once
// The Process menu's filter and math commands (Smooth through Despeckle). A command becomes one operation
// per channel of the active image and opens the processing-scope dialog through the context's
// `open_process_scope` hook; the commands that take a value ask for it first in the text-input dialog,
// whose answer (`text_input_result`) also finishes the image rename. UI thread; the state is locked only
// to copy the channel displays or to take the pending prompt.

#include <cstdint>
#include <optional>
#include <span>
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

/// The text-input dialog of a value-taking code: its title and starting text; none for a code that asks
/// for nothing.
struct ValuePrompt {
  std::string_view title;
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

/// The handler rows of the Process commands and of the text-input answer.
[[nodiscard]] std::span<const HandlerRow> process_command_rows();

}  // namespace app
