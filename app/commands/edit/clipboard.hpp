#pragma once
// Copy, Cut, Paste and Paste as New Image. Copy and Cut take the selection's bounding rectangle of the
// current plane: the raw pixels, with the copied channel's display, the calibration and the selection's
// shape, go to the program's own clipboard (`AppState::clipboard`); a picture of them as shown (display
// range and LUT) goes to the system clipboard. Cut also paints the selection (the whole plane without one)
// with the background colour, as the undo step "Cut". Small copies of planes in memory are made at once;
// the others on the long-lived copy worker, whose result counts only while no newer Copy or Cut was
// issued. Paste floats the clipboard over the current plane until it is committed; Paste as New Image
// opens the clipboard, or else the system clipboard's picture, as a new image "Clipboard".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_context.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/sel_rect.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// A copied region may hold at most this many bytes of pixels, and its RGBA picture as many.
inline constexpr std::uint64_t max_clipboard_bytes = std::uint64_t(64) << 20;
/// Copies whose picture needs at most this many bytes (and, for Cut, whose plane holds at most as many) are
/// made at once on the UI thread when their plane is in memory.
inline constexpr std::uint64_t max_immediate_copy_bytes = std::uint64_t(1) << 20;
/// The largest picture taken from the system clipboard, in RGBA bytes.
inline constexpr std::uint64_t max_pasteboard_image_bytes = std::uint64_t(256) << 20;

/// One Copy or Cut: the image as it was, the rectangle (inside the image), the value of the copy counter
/// it raised, and for Cut the background colour. `reply_to` is the handlers' bundle, held weakly, through
/// which the worker's result is completed.
struct CopyRequest {
  DocumentSnapshot snapshot;
  ij::core::SelRect region;
  std::uint64_t sequence = 0;
  std::optional<ij::core::Rgb8> cut_colour;
  std::weak_ptr<const AppContext> reply_to;
};

/// What a copy produced: for Cut the document with the selection painted, the clipboard content, and the
/// picture (width × height × 4 bytes, rows top to bottom, RGBA, alpha 255).
struct CopyResult {
  std::optional<ij::core::ImageDocument> cut_document;
  ClipboardContent content;
  std::vector<std::uint8_t> rgba;
  std::uint64_t width = 0, height = 0;
};

/// Renders a request: the rectangle of the current plane, its picture through the current channel's
/// display, and for Cut the painted document. Fails with the plane's error text. Any thread.
[[nodiscard]] std::expected<CopyResult, std::string> render_copy_image(const CopyRequest& request);

/// The completion of a copy on the UI thread: "Copy failed: {}" for an error, "Copy cancelled: the source
/// image changed or was closed" when the image moved on, else (Cut first replaces the image as "Cut") the
/// picture goes to the system clipboard, the content to the program's clipboard, and the status reads
/// "Copied {w}×{h}" or "Cut {w}×{h}".
void copy_image_to_pasteboard(ui::AppWindow& window, const AppContext& context, const CopyRequest& request,
                              std::expected<CopyResult, std::string> result);

/// A picture read from the system clipboard: 8-bit RGBA, rows top to bottom, alpha not premultiplied.
struct PasteboardImage {
  std::uint64_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

/// Why the system clipboard gave no picture.
enum class PasteboardRefusal : std::uint8_t {
  NoImage,      ///< nothing that decodes as a picture
  TooLarge,     ///< "Clipboard image exceeds the 256 MiB image limit"
  InvalidSize,  ///< "Clipboard image has invalid dimensions or pixel data"
};

/// The text of a refusal.
[[nodiscard]] std::string_view pasteboard_refusal_text(PasteboardRefusal refusal);

/// The picture on the system clipboard, from PNG, TIFF or BMP (DIB) data, else from an image another part
/// of this process put there. The size in the data's header is checked (sides within a signed 32-bit
/// integer, at most `max_pasteboard_image_bytes` of RGBA) before any pixel is decoded. UI thread.
[[nodiscard]] std::expected<PasteboardImage, PasteboardRefusal> read_pasteboard_image();

/// `read_pasteboard_image` of the bytes `data` in the format named by `mime_type` ("image/png",
/// "image/tiff", "image/bmp", ...), as from another program. Any thread.
[[nodiscard]] std::expected<PasteboardImage, PasteboardRefusal> decode_pasteboard_data(
    std::string_view mime_type, std::span<const std::uint8_t> data);

/// The image New Image offers as its Clipboard content, named "Clipboard": when `copy` (the program's own
/// clipboard) has the picture's size and the picture equals `copy` as shown through its display, the
/// copied plane itself (its pixel type and values) with that display and calibration; otherwise an RGB
/// image of the picture. Fails with the image model's text. Any thread.
[[nodiscard]] std::expected<ij::core::ImageDocument, std::string> clipboard_picture_document(
    const std::optional<ClipboardContent>& copy, const PasteboardImage& picture);

/// One `ClipboardOperation` (0 Copy, 1 Cut, 2 Paste, 3 Paste as New Image; codes above 3 act as Copy).
/// Nothing while a modal dialog is open; refused outside the plane view. UI thread.
void run_clipboard_command(ui::AppWindow& window, const SharedContext& context, std::uint8_t operation);

/// Starts the copy worker and stores its sender in `context.post_copy`.
void start_copy_worker(Engine& engine, AppContext& context);

/// The handler row of `run_clipboard_command`.
[[nodiscard]] std::span<const HandlerRow> clipboard_command_rows();

}  // namespace app
