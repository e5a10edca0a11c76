#pragma once
// Image ▸ Show Info: the plain-text report about the active image (size, type, calibration, memory, the
// geometry of the volume file it came from, channels, position, selection, unsaved state), shown in the
// Image Info dialog, copied to the clipboard from there or saved as text (`save_image_info`,
// commands/file/save). UI thread; the state is locked only to copy the document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/doc.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The size of a regular file in bytes, or none when its metadata cannot be read or it is not a regular
/// file.
using FileSizeLookup = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

/// The file system's answer for `path` (`std::filesystem`, no exceptions).
[[nodiscard]] std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

/// The report of `document`, every line ending in a line break: title; path (or "(not saved)") and the
/// file size in MB of 1,048,576 bytes; size and type; C, Z, T and the plane count; the decoded size with
/// the virtual suffix for a stack read on demand; the calibration or "Uncalibrated (pixels)"; the volume
/// source's geometry (NIfTI header, DICOM identifiers and rescale, the voxel-to-world affine, the time
/// axis); the resolution levels; channel names and displays; the mode for C > 1; the 1-based position;
/// the selection's kind and box; the unsaved flag. Pure but for `file_size`.
[[nodiscard]] std::string image_info_text(const ij::core::ImageDocument& document,
                                          const FileSizeLookup& file_size = regular_file_size);

/// `show_image_info`: nothing while a modal dialog is open or without an active image; else the report of
/// the active document in `image_info_text` and the dialog shown.
void show_image_info(ui::AppWindow& window, const SharedAppState& state);

/// `copy_image_info`: only while the dialog is shown, the report as plain text on the system clipboard;
/// "Could not copy image information: {}" when there is no clipboard.
void copy_image_info(ui::AppWindow& window);

/// The handler rows of `show_image_info` and `copy_image_info`.
[[nodiscard]] std::span<const HandlerRow> image_info_rows();

}  // namespace app
