#pragma once
// The parameter dialog of the image commands: filling it per kind when it opens (Scale through
// Hyperstack, and Set Scale), applying it (the pixel kinds through the processing scope, the stack kinds as
// new or replaced images, the calibration, scale bar, colours and line width in place), and the Rotate
// dialog's live preview. A refused value shows the message in the dialog, which reopens with the user's
// entries. UI thread; the state is locked only to copy what a step reads or to store what it changes.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "app/commands/image/param_fields.hpp"
#include "app/commands/image/rotation_preview.hpp"
#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// `open_parameter_dialog`: nothing while a modal dialog is shown; the kinds that edit pixels or stacks
/// need the plane view; without an image only Colors and Line Width open. Fills the title, fields, check
/// boxes and interpolation of `kind`, records it as the open dialog and shows it; Rotate also keeps the
/// active image as the preview source and raises `update_parameter_preview` for the first preview. New
/// Image and Set Scale are not filled here and show nothing.
void open_parameter_dialog(ui::AppWindow& window, const AppContext& context, std::uint8_t kind);

/// `show_set_scale`: unless a modal dialog is shown and with an active image, the Set Scale dialog with the
/// line selection's length in pixels (0 without a line), the known distance it spans in the calibration (0
/// uncalibrated) and the unit ("µm" uncalibrated).
void show_set_scale(ui::AppWindow& window, const SharedAppState& state);

/// `parameter_dialog_done`: hides the dialog and takes the open kind; Cancel drops the Rotate source;
/// OK validates and applies the kind, or shows the refusal in the dialog (`param_hint` and the status
/// line) and reopens it with the entries kept.
void parameter_dialog_done(ui::AppWindow& window, const SharedContext& context, bool accepted);

/// `set_parameter_angle`: the angle with one decimal into field 1, then the preview request.
void set_parameter_angle(ui::AppWindow& window, const AppContext& context, float angle);

/// `update_parameter_preview` over the rotation-preview slot of the bundle's cells; nothing before that
/// worker starts. UI thread.
void request_rotation_preview(ui::AppWindow& window, const AppContext& context);

/// `update_parameter_preview`: for the Rotate dialog only, a new generation; the typed angle ("Enter a
/// finite angle." when it is no finite number) clamped into the slider; a job for the preview worker with
/// the source kept when the dialog opened.
void update_parameter_preview(ui::AppWindow& window, const SharedAppState& state,
                              const RotationPreviewSlot& slot);

/// The preview worker's result on the UI thread: shown only while its generation is the newest and the
/// Rotate dialog is shown; a changed or closed source says "Source changed or closed. Reopen Rotate.".
void present_rotation_preview(ui::AppWindow& window, const SharedAppState& state,
                              RotationPreviewResult result);

/// The message of every refusal: into `param_hint` and the status line, the kind recorded as open again
/// and the dialog shown.
void show_param_dialog_error(ui::AppWindow& window, const SharedAppState& state, std::uint8_t kind,
                             const std::string& message);

/// The active image made from the chosen slices (Make Substack, in a new tab; with "Delete slices from
/// original" the image loses them as one undoable edit) or the montage of its slices (Make Montage, in a
/// new tab, its pixel size divided by the scale). Nothing or the refusal.
[[nodiscard]] std::expected<void, std::string> build_substack_or_montage(ui::AppWindow& window,
                                                                         const AppContext& context,
                                                                         std::uint8_t kind);

/// The active image's planes read as `channels` × `slices` × `frames`, replacing it as one undoable edit;
/// the plane shown and the selection stay. A failure goes to the status line as "Hyperstack: {error}".
void apply_hyperstack_shape(ui::AppWindow& window, const AppContext& context, std::uint64_t channels,
                            std::uint64_t slices, std::uint64_t frames);

/// The handler rows of `open_parameter_dialog`, `show_set_scale`, `parameter_dialog_done`,
/// `set_parameter_angle` and `update_parameter_preview` (which holds the rotation-preview slot).
[[nodiscard]] std::span<const HandlerRow> param_command_rows();

}  // namespace app
