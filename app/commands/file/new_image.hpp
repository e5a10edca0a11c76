#pragma once
// File ▸ New ▸ Image…: the fields of the New Image parameter dialog (pixel type, initial content, width,
// height, slices in `param_int_1` … `param_int_5`), the image they describe, and the dialog's content
// choice. All slices of a new image share one plane, so a deep stack costs one plane of memory; an edit of
// one slice replaces that slice's plane only. UI thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/doc.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The limits of the fields: width and height 1 … 65536, slices 1 … 100000, one plane at most 256 MiB.
inline constexpr std::int64_t max_new_image_side = 65536;
inline constexpr std::int64_t max_new_image_slices = 100000;
inline constexpr std::uint64_t max_new_image_plane_bytes = 256ull << 20;

/// The content code of the captured clipboard image.
inline constexpr int new_image_clipboard_content = 3;

/// The New Image of the dialog's fields, checked in this order before anything is allocated: "Choose a
/// pixel type" (type outside 0-3), "Choose initial image content" (content outside 0-2), "Sizes must be
/// positive" (the first negative of width, height, slices), "Choose dimensions from 1 to 65536 and slices
/// from 1 to 100000", "The image plane exceeds the 256 MiB limit". Black, white (255, 65535, 1.0) or the
/// horizontal ramp; display range 0 … the type's maximum (1.0 for float); named "Untitled", no path.
/// Reads the five fields only.
[[nodiscard]] std::expected<ij::core::ImageDocument, std::string> create_new_image(
    const ui::AppWindow& window);

/// The fields for a clipboard image: its width and height, 1 slice, its pixel type, content Clipboard.
void prefill_new_image_from_stack(ui::AppWindow& window, const ij::core::Hyperstack& stack);

/// The fields as the dialog opens without a clipboard image: 512 × 512, 1 slice, 8-bit, Black, no
/// Clipboard entry.
void reset_new_image_fields(ui::AppWindow& window);

/// The dialog's opening: the fields reset, then the system clipboard's picture captured
/// (`AppState::new_image_clipboard`, replaced at every opening). A captured picture offers the Clipboard
/// entry and fills the fields from it; a refused one leaves its text in `param_hint` and captures nothing.
/// UI thread; the clipboard is read without the lock.
void open_new_image_fields(ui::AppWindow& window, const SharedAppState& state);

/// The dialog's primary button: with the content Clipboard the captured image ("Reopen New Image to
/// capture a clipboard image" without one), which stays unsaved; otherwise `create_new_image`, marked
/// saved so that closing it asks nothing. On success the captured image is released, the Clipboard entry
/// withdrawn and the image opens as a new tab; a refusal changes nothing and is returned for the dialog's
/// hint line.
[[nodiscard]] std::expected<void, std::string> finish_new_image(ui::AppWindow& window,
                                                                const AppContext& context);

/// The dialog's Cancel: the captured image is released and the Clipboard entry withdrawn.
void cancel_new_image(ui::AppWindow& window, const SharedAppState& state);

/// `new_image_content_changed`: picking Clipboard (3) refills the fields from the image captured when the
/// dialog opened (`AppState::new_image_clipboard`), when there is one; any other content changes nothing.
void new_image_content_changed(ui::AppWindow& window, const SharedAppState& state, int content);

/// The handler row of `new_image_content_changed`.
[[nodiscard]] std::span<const HandlerRow> new_image_rows();

}  // namespace app
