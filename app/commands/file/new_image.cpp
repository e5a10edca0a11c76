/*
 * Builds a new image from the dialog's numeric fields, or takes over a picture captured from the
 * system clipboard. Opening the dialog resets the fields and stores the capture in the shared
 * state, where it waits until the dialog finishes, is cancelled or is opened again.
 * `finish_new_image` then either moves the capture out or calls `create_new_image`, which
 * validates, fills one plane and repeats its handle for the slices. The fields live in the window
 * and the capture in the locked state, so most functions here touch both and hold the lock only
 * briefly.
 */
#include "app/commands/file/new_image.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "app/commands/edit/clipboard.hpp"
#include "app/core/qt_text.hpp"
#include "app/document/tabs.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::core::PixelType;

// The values are the dialog's content codes: `create_new_image` checks 0 … 2 and casts straight to
// this type. The clipboard's code 3 has no fill and is handled in `finish_new_image` before that
// point.
enum class Fill : std::uint8_t { Black = 0, White = 1, HorizontalRamp = 2 };

// The value of the ramp at column x of a w-wide plane, floor(x / w × levels) within 0 … levels − 1.
std::uint32_t ramp_level(std::uint64_t x, std::uint64_t w, double levels) {
  // For w = 4 and 256 levels the columns give 0, 64, 128 and 192. When the plane is wider than the
  // number of levels, neighbouring columns share a value: at w = 512, x = 510 and x = 511 both
  // give 255.
  const double v = std::floor(double(x) / double(w) * levels);
  return std::uint32_t(std::clamp(v, 0.0, levels - 1.0));
}

// One row of the new plane; every row is the same.
template <class T>
std::vector<T> first_row(std::uint64_t width, Fill fill) {
  // The sample type picks the branch at compile time. Integer ramps go through `ramp_level`, while
  // the float ramp is x / width and stops short of 1.0: width 4 gives 0, 0.25, 0.5 and 0.75. The
  // last branch is the RGB one and repeats one 8-bit value in the three channels.
  std::vector<T> row(width);
  for (std::uint64_t x = 0; x < width; ++x) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      row[x] = fill == Fill::White   ? 255
               : fill == Fill::Black ? 0
                                     : std::uint8_t(ramp_level(x, width, 256.0));
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
      row[x] = fill == Fill::White   ? 65535
               : fill == Fill::Black ? 0
                                     : std::uint16_t(ramp_level(x, width, 65536.0));
    } else if constexpr (std::is_same_v<T, float>) {
      row[x] = fill == Fill::White ? 1.0f : fill == Fill::Black ? 0.0f : float(double(x) / double(width));
    } else {
      const auto v = std::uint8_t(fill == Fill::White   ? 255
                                  : fill == Fill::Black ? 0
                                                        : ramp_level(x, width, 256.0));
      row[x] = ij::core::Rgb8{v, v, v};
    }
  }
  return row;
}

std::expected<ij::core::SharedPlane, std::string> new_plane(PixelType type, std::uint64_t width,
                                                            std::uint64_t height, Fill fill) {
  // Black needs no fill pass because the zeroed buffer is already the result. The other fills take
  // a buffer whose contents are not to be relied on, so the loop below has to cover each row.
  auto plane = fill == Fill::Black ? ij::core::PlaneBuffer::zeros(type, width, height)
                                   : ij::core::PlaneBuffer::for_overwrite(type, width, height);
  if (!plane) return std::unexpected(plane.error().message());
  if (fill != Fill::Black)
    plane->visit([&](auto& array) {
      using T = std::remove_cvref_t<decltype(array.samples()[0])>;
      // Computed once and then only read by the parallel tasks, which copy it into different rows.
      // The sample type comes from the array the visit hands over, so it matches the plane's pixel
      // type.
      const std::vector<T> row = first_row<T>(width, fill);
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, height), [&](const auto& rows) {
        for (std::uint64_t y = rows.begin(); y != rows.end(); ++y)
          std::ranges::copy(row, array.row(y).begin());
      });
    });
  return std::move(*plane).share();
}

double display_maximum(PixelType type) {
  switch (type) {
    case PixelType::U16:
      return 65535.0;
    case PixelType::F32:
      return 1.0;
    case PixelType::U8:
    case PixelType::Rgb:
      return 255.0;
  }
  // Reached only by a value outside the enumerators; the callers' type code has been checked to
  // lie in 0 … 3.
  return 255.0;
}

}  // namespace

// The checks run from the cheapest to the allocation, and the first failure decides the text. A
// width of -1 is answered with "Sizes must be positive", while 0 passes that test and gets the
// text with the allowed ranges.
std::expected<ij::core::ImageDocument, std::string> create_new_image(const ui::AppWindow& window) {
  const int type_code = window.param_int_1();
  if (type_code < 0 || type_code > 3) return std::unexpected("Choose a pixel type");
  const int content = window.param_int_2();
  if (content < 0 || content > 2) return std::unexpected("Choose initial image content");
  const std::int64_t width = window.param_int_3(), height = window.param_int_4(),
                     slices = window.param_int_5();
  if (width < 0 || height < 0 || slices < 0) return std::unexpected("Sizes must be positive");
  if (width == 0 || height == 0 || slices == 0 || width > max_new_image_side || height > max_new_image_side ||
      slices > max_new_image_slices)
    return std::unexpected("Choose dimensions from 1 to 65536 and slices from 1 to 100000");
  const auto type = PixelType(type_code);
  // Both sides are at most 2^16, so the product of three factors fits 64 bits.
  if (std::uint64_t(width) * std::uint64_t(height) * ij::core::bytes_per_pixel(type) >
      max_new_image_plane_bytes)
    return std::unexpected("The image plane exceeds the 256 MiB limit");

  auto plane = new_plane(type, std::uint64_t(width), std::uint64_t(height), Fill(content));
  if (!plane) return std::unexpected(std::move(plane).error());
  // The vector repeats one shared handle, not the pixels. The planes first enter as channels and
  // the reshape turns them into slices of a single channel: 5 planes become 1 × 5 × 1, which is
  // why one `ChannelDisplay` is enough below.
  std::vector<ij::core::SharedPlane> planes(std::size_t(slices), *plane);
  auto channels = ij::core::Hyperstack::from_channel_planes(std::move(planes));
  if (!channels) return std::unexpected(channels.error().message());
  auto stack = ij::core::Hyperstack::reshape(*channels, 1, std::uint64_t(slices), 1);
  if (!stack) return std::unexpected(stack.error().message());
  // The range of the type, whatever the data holds: a black image is not shown over 0 … 1.
  ij::core::ChannelDisplay display{ij::core::Lut::grays(), 0.0, display_maximum(type), true};
  auto document = ij::core::ImageDocument::create(std::move(*stack), std::nullopt, {std::move(display)});
  if (!document) return std::unexpected(document.error().message());
  document->name = "Untitled";
  return std::move(*document);
}

void prefill_new_image_from_stack(ui::AppWindow& window, const ij::core::Hyperstack& stack) {
  // Stack sizes are 64-bit and the fields are `int`, so larger values are capped at INT32_MAX
  // instead of wrapping to a negative number.
  const auto side = [](std::uint64_t v) { return int(std::min<std::uint64_t>(v, std::uint64_t(INT32_MAX))); };
  window.set_param_int_3(side(stack.width()));
  window.set_param_int_4(side(stack.height()));
  window.set_param_int_5(1);
  window.set_param_int_1(int(stack.pixel_type()));
  window.set_param_int_2(new_image_clipboard_content);
}

void reset_new_image_fields(ui::AppWindow& window) {
  window.set_param_int_1(0);
  window.set_param_int_2(0);
  window.set_param_int_3(512);
  window.set_param_int_4(512);
  window.set_param_int_5(1);
  window.set_param_clipboard_available(false);
}

// The reset comes first because the prefill later overwrites what it set. The copied
// `ClipboardContent` is taken in a single locked statement, which leaves the pasteboard read
// outside the lock. A clipboard without an image is the normal case and leaves no hint.
void open_new_image_fields(ui::AppWindow& window, const SharedAppState& state) {
  reset_new_image_fields(window);
  std::optional<ClipboardContent> copy = state->lock()->clipboard;
  std::optional<ij::core::ImageDocument> captured;
  if (auto picture = read_pasteboard_image()) {
    auto document = clipboard_picture_document(copy, *picture);
    if (document) {
      captured = std::move(*document);
    } else {
      window.set_param_hint(QString::fromStdString(document.error()));
    }
  } else if (picture.error() != PasteboardRefusal::NoImage) {
    const std::string_view text = pasteboard_refusal_text(picture.error());
    window.set_param_hint(QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
  // The stack handle is taken before `captured` is moved into the state, since the local is not to
  // be read afterwards. The store also happens when nothing was captured: the empty value then
  // replaces a picture left from an earlier opening.
  ij::core::SharedStack stack = captured ? captured->stack : nullptr;
  state->lock()->new_image_clipboard = std::move(captured);
  if (!stack) return;
  window.set_param_clipboard_available(true);
  prefill_new_image_from_stack(window, *stack);
}

std::expected<void, std::string> finish_new_image(ui::AppWindow& window, const AppContext& context) {
  const bool from_clipboard = window.param_int_2() == new_image_clipboard_content;
  std::expected<ij::core::ImageDocument, std::string> document = std::unexpected(std::string());
  if (from_clipboard) {
    auto state = context.state->lock();
    if (!state->new_image_clipboard)
      return std::unexpected(std::string("Reopen New Image to capture a clipboard image"));
    // Moving out of the optional leaves it engaged with an emptied document, so the reset has to
    // follow under the same lock. The lock ends with this branch, before `add_document` gets the
    // context.
    document = std::move(*state->new_image_clipboard);
    state->new_image_clipboard.reset();
  } else {
    document = create_new_image(window);
    if (!document) return std::unexpected(std::move(document).error());
    // Dropped only once the image has been created; after a refusal the dialog can still switch
    // back to the clipboard picture.
    context.state->lock()->new_image_clipboard.reset();
  }
  window.set_param_clipboard_available(false);
  add_document(window, context, std::move(*document), std::nullopt, false);
  if (!from_clipboard) {
    // Relies on `add_document` having made the new image the active entry. The tabs are
    // synchronised after the mark, so they are built from the updated state.
    auto state = context.state->lock();
    if (ImageEntry* entry = state->active_entry()) mark_document_saved(*entry);
  }
  sync_tabs_to_window(window, context.state);
  return {};
}

void cancel_new_image(ui::AppWindow& window, const SharedAppState& state) {
  state->lock()->new_image_clipboard.reset();
  window.set_param_clipboard_available(false);
}

void new_image_content_changed(ui::AppWindow& window, const SharedAppState& state, int content) {
  if (content != new_image_clipboard_content) return;
  // The shared handle keeps the stack alive after the lock is released, so the window's setters
  // run without the lock held.
  ij::core::SharedStack stack;
  {
    auto locked = state->lock();
    if (locked->new_image_clipboard) stack = locked->new_image_clipboard->stack;
  }
  if (stack) prefill_new_image_from_stack(window, *stack);
}

namespace {

constexpr HandlerRow new_image_row_table[] = {
    {"new_image_content_changed", WiringStep::History,
     with_state<&ui::AppWindow::on_new_image_content_changed>(
         [](ui::AppWindow& w, const SharedAppState& state, int content) {
           new_image_content_changed(w, state, content);
         })},
};

}  // namespace

std::span<const HandlerRow> new_image_rows() { return new_image_row_table; }

}  // namespace app
