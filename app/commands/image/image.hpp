#pragma once
// The Image menu's commands on the pixels of the active image: Type (8-bit, 16-bit, 32-bit), the four
// transforms, Crop, Duplicate, and Color ▸ Merge Channels and Split Channels. Type, the transforms of a
// stack and Crop pass through the processing-scope dialog with one operation per channel; a transform of a
// single-plane image runs at once; Duplicate, Merge and Split add new tabs. UI thread; the state is locked
// only to copy what a command needs.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/doc.hpp"
#include "ij-ops/ops.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The refusal of Crop without a usable selection.
inline constexpr std::string_view crop_needs_selection = "Crop: no selection (use a selection tool first)";

/// The display names of the image calculator's operations, codes 0-12: "Add" … "Transparent-zero"; empty
/// past the table.
[[nodiscard]] std::string_view calculator_op_name(std::uint8_t code);

/// The type conversion to `target` (0 8-bit, 1 16-bit, 2 32-bit float) of every channel: 8- and 16-bit
/// scale each channel's display minimum…maximum onto the type; none for another target. Pure.
[[nodiscard]] std::optional<std::vector<ij::ops::Operation>> type_conversion_operations(
    std::uint8_t target, std::span<const ij::core::ChannelDisplay> displays);

/// `convert_image_type`: the plane-view check, then the conversion's operations under "Convert" in the
/// processing-scope dialog. Nothing without an active image or for an unknown target.
void convert_image_type(ui::AppWindow& window, const AppContext& context, std::uint8_t target);

/// `transform_image`: nothing while a modal dialog is open; then the plane-view check; Flip Horizontally,
/// Flip Vertically, Rotate 90 Right or Left (codes 0-3) under "Transform", one per channel: a single-plane
/// image is processed at once, any other opens the processing-scope dialog.
void transform_image(ui::AppWindow& window, const SharedContext& context, std::uint8_t op);

/// `crop_image`: the plane-view check; the selection's pixel bounds within the image as `Crop` under
/// "Crop" in the processing-scope dialog, or `crop_needs_selection` without a selection touching the image.
void crop_image(ui::AppWindow& window, const AppContext& context);

/// The single-plane copy of `plane`, a plane of `source`: a new document with the current channel's display,
/// the calibration and the name "{title}-1", no path. The pixels are shared, never copied: planes do not
/// change once made, so an edit of either image builds a plane of its own. Any thread.
[[nodiscard]] std::expected<ij::core::ImageDocument, std::string> duplicate_plane_document(
    ij::core::SharedPlane plane, const ij::core::ImageDocument& source);

/// `duplicate_image`: the plane-view check; the current plane as a new single-plane tab "{title}-1" with
/// the current channel's display and the calibration. "Duplicate failed: {error}" when it cannot be built.
void duplicate_image(ui::AppWindow& window, const AppContext& context);

/// Why `stacks` (the open images in tab order, titled `titles`) cannot be merged, naming the first image
/// that fails: "image {n} \"{title}\" has {C} channels; each image merged must have one channel", or
/// "image {n} \"{title}\" is {layout}; each image merged must be {layout of image 1} like image 1" (layout
/// "{w}×{h} {type} ×{Z} slices ×{T} frames"). None when they fit. Pure.
[[nodiscard]] std::optional<std::string> merge_refusal(std::span<const ij::core::SharedStack> stacks,
                                                       std::span<const std::string> titles);

/// `merge_channels`: every open image, in tab order, as one channel of a new tab "Composite" (channel j
/// with the j-th default channel colour) with the first image's calibration. "Merge Channels: {message}"
/// for fewer than two images or inputs that do not fit (`merge_refusal`).
void merge_channels(ui::AppWindow& window, const AppContext& context);

/// Channel `c` of `source` as a document of its own: its planes, its LUT and range (shown), the name
/// "C{c + 1}-{title}" and the calibration; the `StackError` text on failure.
[[nodiscard]] std::expected<ij::core::ImageDocument, std::string> split_channel_document(
    const ij::core::ImageDocument& source, std::uint64_t c);

/// `split_channels`: one new tab per channel of the active image, in channel order; "Split Channels: no
/// image", "Split Channels: Split Channels needs a multi-channel image" or "Split Channels: {error}".
void split_channels(ui::AppWindow& window, const AppContext& context);

/// The handler rows of the commands above.
[[nodiscard]] std::span<const HandlerRow> image_command_rows();

}  // namespace app
