/*
 * Carries the clipboard commands from the menu code to the finished result. A copy is described
 * under the state lock as a CopyRequest holding a snapshot, is rendered from that snapshot alone
 * by render_copy_image, and is completed by copy_image_to_pasteboard, which checks the source
 * again before it writes to either clipboard. Rendering runs in the calling thread for small
 * copies, or on the worker through post_copy once reserve_copy_worker has set it. Pasting reads
 * the program's own clipboard from the shared state; pasting as a new image falls back to the
 * system clipboard, whose data is decoded under size limits. The state lock is held in short
 * scopes and released before results are shown in the window.
 */
#include "app/commands/edit/clipboard.hpp"

#include <fmt/format.h>

#include <QBuffer>
#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <QTemporaryFile>
#include <algorithm>
#include <climits>
#include <utility>

#include "app/commands/edit/fill.hpp"
#include "app/core/completion.hpp"
#include "app/core/handlers.hpp"
#include "app/core/image_summary.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/floating_preview.hpp"
#include "app/display/overlays.hpp"
#include "app/document/document_jobs.hpp"
#include "app/document/tabs.hpp"
#include "ij-core/composite.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/selection.hpp"
#include "ij-io/tiff/document.hpp"
#include "ij-ops/paint.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ij::core::RoiShape;
using ij::core::SelRect;
using ui::ClipboardOperation;

void show_clipboard_text(ui::AppWindow& window, std::string_view text) {
  window.set_status_message(to_qstring(text));
}

// The rectangle Copy takes from an image of `width` × `height`, or the refusal.
std::expected<SelRect, std::string_view> clipboard_copy_region(const std::optional<RoiShape>& selection,
                                                               std::uint64_t width, std::uint64_t height) {
  if (!selection) return SelRect{0, 0, width, height};
  // Lines and points enclose no area, so they are refused before any bounds are computed.
  if (std::holds_alternative<RoiShape::Line>(selection->value) ||
      std::holds_alternative<RoiShape::Points>(selection->value))
    return std::unexpected(std::string_view("Copy needs an area selection"));
  const auto bounds = selection->pixel_bounds(width, height);
  // A selection with no bounds and one with an empty rectangle are refused alike, so a region
  // taken from a selection has at least one pixel in each direction.
  if (!bounds || bounds->w == 0 || bounds->h == 0)
    return std::unexpected(std::string_view("selection is outside the image"));
  return *bounds;
}

// The size tests of a copied rectangle, before anything is read.
std::optional<std::string_view> clipboard_size_refusal(const SelRect& region, std::uint64_t bytes_per_pixel) {
  const auto pixels = ij::core::checked_mul(region.w, region.h);
  if (!pixels) return "Clipboard dimensions overflow";
  // Both sizes are tested because a copy holds the raw pixels and an RGBA picture of them. With 1
  // byte per pixel, 5000×5000 is 25,000,000 raw bytes but 100,000,000 as RGBA, over the limit of
  // 67,108,864, and is refused; 4096×4096 gives exactly the limit as RGBA and passes.
  const auto bytes = ij::core::checked_mul(*pixels, bytes_per_pixel),
             rgba = ij::core::checked_mul(*pixels, 4);
  if (!bytes || *bytes > max_clipboard_bytes || !rgba || *rgba > max_clipboard_bytes)
    return "Copy exceeds the 64 MiB clipboard limit; select a smaller region";
  return std::nullopt;
}

// The picture as an image that owns the bytes without copying them.
QImage clipboard_picture_image(std::vector<std::uint8_t> rgba, std::uint64_t width, std::uint64_t height) {
  // The vector moves to the heap so that it can outlive this call. The QImage does not own
  // external memory itself; its cleanup function deletes the vector when the last image sharing
  // the buffer is gone.
  auto* owned = new std::vector<std::uint8_t>(std::move(rgba));
  // This may move the bytes, so it has to come before data() is taken for the image.
  owned->shrink_to_fit();
  // The row length is passed explicitly because the buffer is packed at 4 bytes per pixel. The
  // casts to int hold for a non-empty copied region, since the size check caps it at 16,777,216
  // pixels.
  return QImage(
      owned->data(), int(width), int(height), qsizetype(width * 4), QImage::Format_RGBA8888,
      [](void* bytes) { delete static_cast<std::vector<std::uint8_t>*>(bytes); }, owned);
}

// Turns any QImage into packed RGBA. The size limit is applied before the conversion, which may
// allocate a second image.
std::expected<PasteboardImage, PasteboardRefusal> clipboard_image_rgba(QImage image) {
  if (image.isNull()) return std::unexpected(PasteboardRefusal::NoImage);
  const std::uint64_t w = std::uint64_t(image.width()), h = std::uint64_t(image.height());
  const auto bytes = ij::core::checked_product({w, h, 4});
  if (!bytes || *bytes > max_pasteboard_image_bytes) return std::unexpected(PasteboardRefusal::TooLarge);
  image.convertTo(QImage::Format_RGBA8888);
  // A conversion that fails for lack of memory leaves a null image; testing it here keeps the row
  // loop from reading through a null scan line.
  if (image.isNull() || std::uint64_t(image.width()) != w || std::uint64_t(image.height()) != h)
    return std::unexpected(PasteboardRefusal::InvalidSize);
  PasteboardImage out{w, h, std::vector<std::uint8_t>(*bytes)};
  // Rows are copied singly because a QImage has its own number of bytes per line, while the output
  // is packed: for w = 100, row 3 starts at byte 1200.
  for (std::uint64_t y = 0; y < h; ++y)
    std::copy_n(image.constScanLine(int(y)), w * 4, out.rgba.data() + y * w * 4);
  return out;
}

// TIFF data through the program's own TIFF reader (the one that opens files, with its checks of every size
// before it allocates), from a temporary file; the first page as shown through its display range.
std::expected<PasteboardImage, PasteboardRefusal> clipboard_tiff_rgba(std::span<const std::uint8_t> data) {
  // The file is deleted when this object is destroyed, so the object must outlive every read of
  // the document, including the plane_at call further down.
  QTemporaryFile file;
  // The reader opens the file by name and sees only what has left this object's buffer, hence the
  // flush. A short write counts as a failure, so a truncated TIFF is not handed on.
  if (data.empty() || !file.open() ||
      file.write(reinterpret_cast<const char*>(data.data()), qint64(data.size())) != qint64(data.size()) ||
      !file.flush())
    return std::unexpected(PasteboardRefusal::NoImage);
  auto document = ij::io::read_tiff_document(file.fileName().toStdString());
  // The first display is used below without a further test, so a document without one is refused
  // here.
  if (!document || document->displays.empty()) return std::unexpected(PasteboardRefusal::NoImage);
  const auto& stack = *document->stack;
  const auto bytes = ij::core::checked_product({stack.width(), stack.height(), 4});
  if (!bytes || *bytes > max_pasteboard_image_bytes) return std::unexpected(PasteboardRefusal::TooLarge);
  if (stack.width() > std::uint64_t(INT_MAX) || stack.height() > std::uint64_t(INT_MAX))
    return std::unexpected(PasteboardRefusal::InvalidSize);
  auto plane = stack.plane_at(0);
  if (!plane) return std::unexpected(PasteboardRefusal::NoImage);
  PasteboardImage out{stack.width(), stack.height(), std::vector<std::uint8_t>(*bytes)};
  const auto& display = document->displays[0];
  // Mapping the plane through its display range and LUT reduces it to 8 bits per channel; the
  // original sample values do not survive in the result.
  ij::core::render_lut_rgba(**plane, display.lut.entries, display.min, display.max, out.rgba);
  return out;
}

// The formats other programs put pictures on the clipboard in, in the order they are tried, with the
// reader format of each.
struct ClipboardPasteFormat {
  const char* mime_type;
  const char* reader_format;
};
// The order is a preference: read_pasteboard_image takes the first entry that is offered and
// decodes, so PNG wins over BMP when both are present. Several BMP names lead to the same decoder.
constexpr ClipboardPasteFormat clipboard_paste_formats[] = {
    {"image/png", "png"},          {"image/tiff", "tiff"},
    {"image/bmp", "bmp"},          {"image/x-bmp", "bmp"},
    {"image/x-win-bitmap", "bmp"}, {"application/x-qt-windows-mime;value=\"DIB\"", "bmp"},
};

// The selection's position in the clipboard's pixels, and the mask it makes there.
std::optional<ij::core::RoiMask> clipboard_paste_mask(const ClipboardContent& content) {
  // render_copy_image leaves the shape unset for rectangles and whole images, and without a mask
  // the full rectangle is pasted. A shape is already relative to the copied plane's corner, so the
  // mask takes that plane's size.
  if (!content.shape) return std::nullopt;
  return ij::core::to_mask(*content.shape, content.plane->width(), content.plane->height());
}

// Floats the copied plane centred on the current selection, or on the image when nothing is
// selected. The inputs are copied out under one lock and the pixels are floated under a second
// one, so the messages between them are shown unlocked.
void clipboard_paste(ui::AppWindow& window, const SharedContext& context) {
  std::optional<ClipboardContent> content;
  std::optional<RoiShape> selection;
  std::uint64_t width = 0, height = 0;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    content = state->clipboard;
    selection = entry->document.selection;
    width = entry->document.stack->width();
    height = entry->document.stack->height();
  }
  if (!content) return show_clipboard_text(window, "the clipboard is empty (copy a selection first)");
  double cx = double(width) / 2.0, cy = double(height) / 2.0;
  if (selection) {
    const auto b = selection->bounds();
    cx = (b.min_x + b.max_x) / 2.0;
    cy = (b.min_y + b.max_y) / 2.0;
  }
  // The corner is the centre less half the copied size. In a 100×80 image without a selection, a
  // 30×20 copy lands at x = 50 - 15 = 35 and y = 40 - 10 = 30. A copy 200 wide gives x = -50, so
  // the corner may lie outside the image.
  const auto x = ij::core::saturate_round<std::int64_t>(cx - double(content->plane->width()) / 2.0);
  const auto y = ij::core::saturate_round<std::int64_t>(cy - double(content->plane->height()) / 2.0);
  std::expected<void, std::string> pasted;
  {
    auto state = context->state->lock();
    pasted = float_pixels(*state, content->plane, clipboard_paste_mask(*content), x, y, image_edit_label);
  }
  if (!pasted) return show_clipboard_text(window, pasted.error());
  sync_tabs_to_window(window, context->state);
  sync_active_document_to_window(window, *context);
  window.set_pasted_pixels_floating(true);
  // The hint is appended to the status text as it stands now, so this has to follow the two sync
  // calls.
  window.set_status_message(to_qstring(summary_with_report(
      window.status_message().toStdString(), "drag the pasted region to move it; click outside to commit")));
}

std::expected<ij::core::ImageDocument, std::string> clipboard_document_of(ij::core::SharedPlane plane) {
  auto document =
      ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  if (!document) return std::unexpected(document.error().message());
  return std::move(*document);
}

// The picture as one RGB plane, alpha dropped.
std::expected<ij::core::ImageDocument, std::string> picture_rgb_document(const PasteboardImage& picture) {
  std::vector<ij::core::Rgb8> pixels(picture.rgba.size() / 4);
  // Pixel i begins at byte 4 * i of the picture, and the fourth byte of each group is skipped.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = {picture.rgba[4 * i], picture.rgba[4 * i + 1], picture.rgba[4 * i + 2]};
  auto plane = ij::core::PlaneBuffer::copy_of<ij::core::Rgb8>(picture.width, picture.height, pixels);
  if (!plane) return std::unexpected(plane.error().message());
  return clipboard_document_of(std::move(*plane).share());
}

// The program's own clipboard takes precedence, because it has the raw pixel values; the system
// clipboard is read only when that one is empty.
void clipboard_paste_as_new_image(ui::AppWindow& window, const SharedContext& context) {
  // The lock is a temporary that ends with this statement, so it is not held while the system
  // clipboard is read and decoded.
  std::optional<ClipboardContent> content = context->state->lock()->clipboard;
  std::expected<ij::core::ImageDocument, std::string> document = std::unexpected(std::string());
  if (content) {
    document = clipboard_document_of(content->plane);
    if (document) {
      // The copied display replaces the one from_stack made, so the new image looks as the source
      // did when it was copied.
      document->displays[0] = content->display;
      document->calibration = content->calibration;
    }
  } else {
    auto picture = read_pasteboard_image();
    if (!picture) return show_clipboard_text(window, pasteboard_refusal_text(picture.error()));
    document = picture_rgb_document(*picture);
  }
  if (!document) return show_clipboard_text(window, document.error());
  document->name = "Clipboard";
  add_document(window, *context, std::move(*document), std::nullopt, false);
}

// Decides under the lock what to copy and where to render it, then acts once the lock is released.
// Refusals are kept as string views, which is sound because the messages are string literals.
void clipboard_copy(ui::AppWindow& window, const SharedContext& context, bool cut) {
  CopyRequest request;
  // The request gets the value the counter has after the increment. If it was 4, both become 5,
  // and the worker's result is accepted only while the counter still reads 5.
  request.sequence = context->copy_counter->fetch_add(1) + 1;
  request.reply_to = context;
  bool immediate = false;
  std::optional<std::string_view> refusal;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const auto& doc = entry->document;
    const auto& stack = *doc.stack;
    const std::uint64_t bpp = ij::core::bytes_per_pixel(stack.pixel_type());
    auto region = clipboard_copy_region(doc.selection, stack.width(), stack.height());
    if (!region) {
      refusal = region.error();
    } else if (auto too_large = clipboard_size_refusal(*region, bpp)) {
      refusal = too_large;
    } else {
      request.region = *region;
      if (cut) request.cut_colour = state->background_color;
      // Taken under the same lock as the region, so the rectangle and the pixels belong to the
      // same state of the image.
      request.snapshot = snapshot_document(*entry);
      // A plane in memory has a size below 2^64 bytes, so these products cannot overflow.
      const bool plane_small = !cut || stack.width() * stack.height() * bpp <= max_immediate_copy_bytes;
      // Rendering at once is limited to pixels already in memory, so the interface does not wait
      // for a file. A 512×512 region needs exactly 1,048,576 RGBA bytes and still qualifies;
      // 513×512 does not.
      immediate = !stack.is_lazy() && stack.resident_plane_at(doc.c, doc.z, doc.t) &&
                  !stack.supports_region_reads(doc.c, doc.z, doc.t) &&
                  region->w * region->h * 4 <= max_immediate_copy_bytes && plane_small;
    }
  }
  if (refusal) return show_clipboard_text(window, *refusal);
  // Until a worker has been reserved post_copy is empty, and a copy of any accepted size is then
  // rendered right here.
  if (immediate || !context->post_copy) {
    auto result = render_copy_image(request);
    copy_image_to_pasteboard(window, *context, request, std::move(result));
    return;
  }
  show_clipboard_text(window, cut ? "Cutting…" : "Copying…");
  context->post_copy(std::move(request));
}

}  // namespace

// Works only from the request and takes no lock, which is what lets the worker call it while the
// interface goes on editing. The snapshot itself is left unchanged.
std::expected<CopyResult, std::string> render_copy_image(const CopyRequest& request) {
  const auto& doc = request.snapshot.document;
  const auto& stack = *doc.stack;
  const SelRect& r = request.region;
  auto plane = stack.plane_region_at_czt(doc.c, doc.z, doc.t, r);
  if (!plane) return std::unexpected(plane.error().message());
  CopyResult result;
  result.width = r.w;
  result.height = r.h;
  result.content.plane = *plane;
  result.content.title = doc.display_title();
  // A rectangle needs no shape, since the copied plane is that rectangle. Other shapes are moved
  // into the plane's coordinates: with a region starting at (40, 25), the image point (42, 30)
  // becomes (2, 5).
  if (doc.selection && !std::holds_alternative<RoiShape::Rect>(doc.selection->value))
    result.content.shape = doc.selection->translated(-double(r.x), -double(r.y));
  // The channel index is clamped to the last display, so channel 5 of an image with 3 displays
  // uses display 2. Without displays the default one in the result stays.
  if (!doc.displays.empty())
    result.content.display = doc.displays[std::min<std::size_t>(doc.c, doc.displays.size() - 1)];
  result.content.calibration = doc.calibration;
  result.rgba.resize(r.w * r.h * 4);
  const auto& display = result.content.display;
  // The picture is drawn through the very display stored with the content.
  // clipboard_picture_document depends on this: it renders the content again and compares the
  // bytes.
  ij::core::render_lut_rgba(**plane, display.lut.entries, display.min, display.max, result.rgba);
  if (request.cut_colour && !doc.displays.empty()) {
    const std::uint64_t index = stack.dims().plane_index(doc.c, doc.z, doc.t);
    // The selection is in image coordinates, so the paint needs the full plane and not the copied
    // rectangle.
    auto whole = stack.plane_at(index);
    if (!whole) return std::unexpected(whole.error().message());
    const RoiShape area =
        doc.selection.value_or(RoiShape{RoiShape::Rect{{0, 0, stack.width(), stack.height()}}});
    ij::core::PlaneBuffer painted = ij::ops::paint_roi(
        **whole, area, channel_paint_value(doc, doc.c, *request.cut_colour), ij::ops::PaintMode::Fill);
    // The result is a separate stack, so the snapshot still holds the plane as it was before the
    // cut.
    auto replaced = ij::core::Hyperstack::with_plane_replaced(doc.stack, index, std::move(painted).share());
    if (!replaced) return std::unexpected(replaced.error().message());
    ij::core::ImageDocument cut = doc;
    cut.stack = std::move(*replaced);
    result.cut_document = std::move(cut);
  }
  return result;
}

// Completes a copy in a fixed order: check the source, apply the cut, then fill the clipboards. A
// failure at any earlier step leaves both clipboards as they were.
void copy_image_to_pasteboard(ui::AppWindow& window, const AppContext& context, const CopyRequest& request,
                              std::expected<CopyResult, std::string> result) {
  if (!result) return show_clipboard_text(window, fmt::format("Copy failed: {}", result.error()));
  SnapshotState found = SnapshotState::Closed;
  {
    auto state = context.state->lock();
    found = locate_snapshot_document(state->documents, request.snapshot).state;
  }
  // The image may have been edited or closed while the worker was rendering, and a cut based on
  // the old pixels would overwrite those edits.
  if (found != SnapshotState::Unchanged)
    return show_clipboard_text(window, "Copy cancelled: the source image changed or was closed");
  if (result->cut_document &&
      !apply_job_result(window, context, std::move(*result->cut_document), request.snapshot, "Cut"))
    return;
  if (QClipboard* clipboard = QGuiApplication::clipboard())
    clipboard->setImage(clipboard_picture_image(std::move(result->rgba), result->width, result->height));
  std::string summary;
  {
    auto state = context.state->lock();
    state->clipboard = std::move(result->content);
    // For a cut this is read after the new document was applied, so the summary describes the
    // image as it is now.
    if (const ImageEntry* entry = state->active_entry()) summary = image_summary_text(*entry);
  }
  const std::string text =
      fmt::format("{} {}×{}", request.cut_colour ? "Cut" : "Copied", result->width, result->height);
  // The cut image is drawn again after this, which would put the summary back over the text.
  if (request.cut_colour) return hold_status_message(window, std::move(summary), text);
  show_clipboard_text(window, text);
}

std::expected<ij::core::ImageDocument, std::string> clipboard_picture_document(
    const std::optional<ClipboardContent>& copy, const PasteboardImage& picture) {
  // The empty error text means that no document has been attempted yet; the test before the
  // fallback relies on it.
  std::expected<ij::core::ImageDocument, std::string> document = std::unexpected(std::string());
  if (copy && copy->plane->width() == picture.width && copy->plane->height() == picture.height &&
      picture.rgba.size() == picture.width * picture.height * 4) {
    // The copy is at most 64 MiB of RGBA as shown, so rendering it again is bounded.
    std::vector<std::uint8_t> shown(picture.rgba.size());
    ij::core::render_lut_rgba(*copy->plane, copy->display.lut.entries, copy->display.min, copy->display.max,
                              shown);
    // Equality of every byte is taken as proof that the picture came from this copy. The copied
    // plane then replaces the 8-bit picture, so a 16-bit image keeps its values.
    if (shown == picture.rgba) {
      document = clipboard_document_of(copy->plane);
      if (document) {
        document->displays[0] = copy->display;
        document->calibration = copy->calibration;
      }
    }
  }
  // Only the empty placeholder leads to the RGB fallback. An error with text from building the
  // copied plane's document is returned to the caller instead.
  if (!document && document.error().empty()) document = picture_rgb_document(picture);
  if (document) document->name = "Clipboard";
  return document;
}

std::string_view pasteboard_refusal_text(PasteboardRefusal refusal) {
  switch (refusal) {
    case PasteboardRefusal::TooLarge:
      return "Clipboard image exceeds the 256 MiB image limit";
    case PasteboardRefusal::InvalidSize:
      return "Clipboard image has invalid dimensions or pixel data";
    default:
      return "no image on the clipboard";
  }
}

std::expected<PasteboardImage, PasteboardRefusal> decode_pasteboard_data(std::string_view mime_type,
                                                                         std::span<const std::uint8_t> data) {
  // TIFF branches off before the table lookup, so it goes through the program's reader and not
  // through QImageReader.
  if (mime_type == "image/tiff") return clipboard_tiff_rgba(data);
  const ClipboardPasteFormat* format = nullptr;
  for (const ClipboardPasteFormat& f : clipboard_paste_formats)
    if (mime_type == f.mime_type) format = &f;
  if (!format || data.empty()) return std::unexpected(PasteboardRefusal::NoImage);
  // fromRawData does not copy, so the caller's data must stay valid until this function returns;
  // the decoded image has its own pixels.
  QByteArray bytes =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) return std::unexpected(PasteboardRefusal::NoImage);
  QImageReader reader(&buffer, format->reader_format);
  // The header's size is judged before a pixel is decoded; the reader's own limit backs it up.
  const QSize size = reader.size();
  if (!size.isValid()) return std::unexpected(PasteboardRefusal::NoImage);
  if (size.width() <= 0 || size.height() <= 0) return std::unexpected(PasteboardRefusal::InvalidSize);
  const auto bytes_needed =
      ij::core::checked_product({std::uint64_t(size.width()), std::uint64_t(size.height()), 4});
  if (!bytes_needed || *bytes_needed > max_pasteboard_image_bytes)
    return std::unexpected(PasteboardRefusal::TooLarge);
  // The limit is in MiB: 268,435,456 >> 20 is 256, doubled to 512. That leaves room for pictures
  // that decode to 8 bytes per pixel, such as 16-bit RGBA, and fit the limit at 4. It must be set
  // before read().
  reader.setAllocationLimit(int(max_pasteboard_image_bytes >> 20) * 2);
  QImage image = reader.read();
  if (image.isNull()) return std::unexpected(PasteboardRefusal::NoImage);
  // A decoded size that differs from the header's would make the checks above meaningless, so it
  // is refused.
  if (image.size() != size) return std::unexpected(PasteboardRefusal::InvalidSize);
  return clipboard_image_rgba(std::move(image));
}

std::expected<PasteboardImage, PasteboardRefusal> read_pasteboard_image() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  const QMimeData* mime = clipboard ? clipboard->mimeData() : nullptr;
  if (!mime) return std::unexpected(PasteboardRefusal::NoImage);
  const QStringList formats = mime->formats();
  for (const ClipboardPasteFormat& f : clipboard_paste_formats) {
    if (!formats.contains(QString::fromLatin1(f.mime_type))) continue;
    const QByteArray data = mime->data(QString::fromLatin1(f.mime_type));
    auto picture = decode_pasteboard_data(
        f.mime_type, {reinterpret_cast<const std::uint8_t*>(data.constData()), std::size_t(data.size())});
    // Only NoImage moves on to the next format. A picture that is too large or has a bad size ends
    // the search, so the user sees that reason and not a plain "no image".
    if (picture || picture.error() != PasteboardRefusal::NoImage) return picture;
  }
  // A picture put there by this process (or converted by the platform) is an image already.
  if (mime->hasImage()) return clipboard_image_rgba(qvariant_cast<QImage>(mime->imageData()));
  return std::unexpected(PasteboardRefusal::NoImage);
}

void run_clipboard_command(ui::AppWindow& window, const SharedContext& context, std::uint8_t operation) {
  // The modal test comes first, so require_plane_view is not even called while a dialog is open.
  if (window.modal_open() || !require_plane_view(window)) return;
  switch (operation) {
    case std::uint8_t(ClipboardOperation::Cut):
      return clipboard_copy(window, context, true);
    case std::uint8_t(ClipboardOperation::Paste):
      return clipboard_paste(window, context);
    case std::uint8_t(ClipboardOperation::PasteAsNewImage):
      return clipboard_paste_as_new_image(window, context);
    default:
      return clipboard_copy(window, context, false);
  }
}

// Setting post_copy is separate from starting the worker. From this call on, larger copies are
// posted to the slot, so the returned slot has to be given to start_copy_worker, which consumes
// them.
std::shared_ptr<JobSlot<CopyRequest>> reserve_copy_worker(AppContext& context) {
  auto [slot, sender] = JobSlot<CopyRequest>::create();
  context.post_copy = [sender = std::move(sender)](CopyRequest request) { sender.post(std::move(request)); };
  return std::move(slot);
}

void start_copy_worker(Engine& engine, const AppContext& context,
                       std::shared_ptr<JobSlot<CopyRequest>> slot) {
  // The worker holds the window weakly, so it does not keep it alive; the counter is shared and
  // can be read without the context.
  const std::weak_ptr<ui::AppWindow> window = context.window;
  const SharedCounter counter = context.copy_counter;
  engine.start_on_slot<CopyRequest>("copy", std::move(slot), [window, counter](CopyRequest request) {
    auto result = render_copy_image(request);
    // Taken out before the request is moved into the completion. The braces below are evaluated
    // left to right, so the first lambda also reads the sequence before the second one moves the
    // request; swapping them would break that.
    const std::weak_ptr<const AppContext> reply_to = request.reply_to;
    (void)post_completion(
        window,
        Completion{
            [counter, sequence = request.sequence](ui::AppWindow&) { return counter->load() == sequence; },
            [reply_to, request = std::move(request), result = std::move(result)](ui::AppWindow& w) mutable {
              // If the context is gone by the time the completion runs, the result is dropped
              // without a message.
              if (const auto context = reply_to.lock())
                copy_image_to_pasteboard(w, *context, request, std::move(result));
              return Refresh::None;
            }});
  });
}

void start_copy_worker(Engine& engine, AppContext& context) {
  auto slot = reserve_copy_worker(context);
  start_copy_worker(engine, context, std::move(slot));
}

// ---- Registration: one row per callback, beside the handlers.
namespace {

constexpr HandlerRow clipboard_command_row_table[] = {
    {"run_clipboard_command", WiringStep::Edit,
     with_context<&ui::AppWindow::on_run_clipboard_command>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& c, quint8 operation) {
           run_clipboard_command(w, c, operation);
         })},
};

}  // namespace

std::span<const HandlerRow> clipboard_command_rows() { return clipboard_command_row_table; }

}  // namespace app
