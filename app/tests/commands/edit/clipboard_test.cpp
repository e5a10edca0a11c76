/*
 * Drives copy, cut, paste and the New Image dialog through the window's commands and compares the
 * samples left in the shared state with expected values. Helpers build documents with known pixels
 * and encoded PNG or TIFF bytes, and the fixture connects the handlers and starts the copy worker.
 * A test adds a tab, which becomes the active one, sets the selection straight in the state, runs
 * a command, then reads the status line, the clipboard content and the active tab. Small copies
 * are finished when the command returns, while large ones need the event loop to run before their
 * result shows.
 */
#include "app/commands/edit/clipboard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QMimeData>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "app/commands/edit/history.hpp"
#include "app/commands/file/new_image.hpp"
#include "app/commands/image/params.hpp"
#include "app/document/tabs.hpp"
#include "app/tests/commands/command_window.hpp"
#include "app/tests/plane_crc.hpp"
#include "ij-core/tests/plane_values.hpp"
#include "ij-core/tests/roi_shapes.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ij::core::RoiShape;
using ij::core::testing::oval;
using ij::core::testing::rect;
using ui::ClipboardOperation;

// Builds a one-plane document without calibration. The samples are in row order and must number
// width × height. The results are dereferenced unchecked, so bad input ends the test program
// instead of failing one test.
template <class T>
ij::core::ImageDocument clipboard_image(std::uint64_t width, std::uint64_t height,
                                        const std::vector<T>& samples) {
  auto plane = ij::core::testing::shared_plane_of<T>(width, height, samples);
  auto doc =
      *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)), std::nullopt);
  // The name differs from "Clipboard", so the title check on a pasted image cannot pass by a name
  // carried over from the source.
  doc.name = "source";
  return doc;
}

// A W × H 8-bit image whose pixel (i, j) holds (i + 7 j) mod 250 + 1, never 0.
ij::core::ImageDocument numbered_clipboard_image(std::uint64_t width, std::uint64_t height) {
  std::vector<std::uint8_t> v(width * height);
  // Pixel (3, 2) holds 3 + 14 + 1 = 18. The largest value is 250, so the cast to 8 bits loses
  // nothing. Moving one row down adds 7 and one column adds 1, so a block read from a slightly
  // wrong place shows up as different samples.
  for (std::uint64_t j = 0; j < height; ++j)
    for (std::uint64_t i = 0; i < width; ++i) v[j * width + i] = std::uint8_t((i + 7 * j) % 250 + 1);
  return clipboard_image<std::uint8_t>(width, height, v);
}

quint8 clip(ClipboardOperation op) { return quint8(op); }

// Appends one PNG chunk: the data length, the four type letters, the data, then a CRC. The CRC
// covers the type and the data but not the length, which is why those two are gathered in a buffer
// of their own first.
void append_png_chunk(std::vector<std::uint8_t>& out, const char* type,
                      const std::vector<std::uint8_t>& data) {
  // PNG numbers are big-endian, so the top byte goes out first: 8193 becomes 0, 0, 32, 1.
  const auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(v >> shift));
  };
  put32(std::uint32_t(data.size()));
  std::vector<std::uint8_t> chunk(type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : chunk) {
    crc ^= b;
    // The subtraction gives a mask of all ones when the lowest bit is set and zero otherwise, so
    // the polynomial is mixed in only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  out.insert(out.end(), chunk.begin(), chunk.end());
  // The CRC starts as all ones and is inverted at the end, as PNG defines it. A wrong value here
  // could get the chunk rejected as damaged before its claimed size is looked at.
  put32(crc ^ 0xFFFFFFFFu);
}

// A PNG whose header claims `width` × `height` (RGBA, 8 bits) with an empty data chunk: a decoder that
// trusted it would allocate the claimed size.
std::vector<std::uint8_t> png_header_claiming(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> header;
  for (const std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(std::uint8_t(v >> shift));
  // Bit depth 8 and colour type 6 (RGBA), then compression, filter and interlace method 0. With
  // the two 4-byte sizes this makes the 13 bytes that a PNG header must have.
  for (const std::uint8_t b : {8, 6, 0, 0, 0}) header.push_back(b);
  append_png_chunk(out, "IHDR", header);
  append_png_chunk(out, "IDAT", {});
  append_png_chunk(out, "IEND", {});
  return out;
}

// A little-endian TIFF of `w` × `h` RGB pixels, uncompressed in one strip, as another program writes one.
std::vector<std::uint8_t> rgb_tiff(std::uint16_t w, std::uint16_t h, const std::vector<std::uint8_t>& rgb) {
  // The byte order mark, the TIFF number 42 and the offset of the first directory, which is 8
  // because the directory follows this header directly.
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put16 = [&](std::uint32_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
  };
  const auto put32 = [&](std::uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // The directory takes a 2-byte count, 10 entries of 12 bytes and a 4-byte link, so the bit
  // depths start at 8 + 2 + 120 + 4 = 134 and the pixels 6 bytes later, at 140. Adding a tag means
  // changing the entry count here, since both offsets follow from it.
  constexpr std::uint32_t entries = 10, bits_at = 8 + 2 + entries * 12 + 4, data_at = bits_at + 6;
  // Writes one 12-byte directory entry. A single 16-bit value may be written as 32 bits because in
  // little-endian order its bytes still come first in the value field.
  const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    put16(tag);
    put16(type);
    put32(count);
    put32(value);
  };
  put16(entries);
  // TIFF wants the entries in ascending tag order, so a new one has to go in at its place and not
  // at the end.
  entry(256, 3, 1, w);
  entry(257, 3, 1, h);
  // Three 16-bit depths need 6 bytes and do not fit the 4-byte value field, so this entry holds
  // the offset where they are stored.
  entry(258, 3, 3, bits_at);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 2);
  entry(273, 4, 1, data_at);
  entry(277, 3, 1, 3);
  entry(278, 3, 1, h);
  entry(279, 4, 1, std::uint32_t(rgb.size()));
  entry(284, 3, 1, 1);
  // A zero link says that no further directory follows. The three depths and the pixels must come
  // next in this order to land on the offsets computed above.
  put32(0);
  for (int k = 0; k < 3; ++k) put16(8);
  out.insert(out.end(), rgb.begin(), rgb.end());
  return out;
}

// Encodes the picture in memory. A failed save is recorded as a test failure but does not stop the
// caller, which then goes on with whatever bytes were written.
std::vector<std::uint8_t> encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format));
  return {bytes.begin(), bytes.end()};
}

// The base fixture makes the window and the context, and this one adds what the clipboard commands
// need. The helpers take the state lock for a single expression and return copies, so no lock is
// held while a window command runs.
class ClipboardCommands : public testing::CommandWindow {
 protected:
  void SetUp() override {
    CommandWindow::SetUp();
    // The base set-up has to come first because the worker is given its context. Copies too large
    // to finish inside the command are handed to this worker, and the base tear-down joins the
    // engine.
    start_copy_worker(engine_, *context_);
    for (const auto& connectors : {clipboard_command_rows(), history_command_rows(), tab_command_rows()})
      connect_handlers(connectors);
  }
  // A snapshot of the active tab: later commands do not replace the entry already returned. There
  // must be an active tab, since the pointer is dereferenced unchecked.
  ImageEntry active() { return *context_->state->lock()->active_entry(); }
  std::optional<ClipboardContent> clipboard() { return context_->state->lock()->clipboard; }
  // Writes the selection of the active tab directly, without going through a selection command, so
  // it leaves no status text or undo step behind. It needs an active tab too.
  void select(std::optional<RoiShape> shape) {
    context_->state->lock()->active_entry()->document.selection = std::move(shape);
  }
  // The samples of the active tab's current plane in row order, so pixel (x, y) of an image W wide
  // is at y · W + x. T has to be the pixel type of that plane.
  template <class T>
  std::vector<T> active_samples() {
    return ij::core::testing::samples<T>(**active().document.current_plane());
  }
  // `made` is "Clipboard" with the pixels, type and calibration of `source`.
  static void expect_copied_image(const ImageEntry& made, const ij::core::ImageDocument& source) {
    EXPECT_EQ(made.document.display_title(), "Clipboard");
    EXPECT_EQ(made.document.stack->pixel_type(), source.stack->pixel_type());
    EXPECT_EQ(testing::plane_crc(made.document), testing::plane_crc(source));
    EXPECT_EQ(made.document.calibration, source.calibration);
  }
};

// Runs Copy with no selection, a rectangle, an oval and a polygon that leaves the image. The
// copied region is the bounding rectangle cut to the image. A shape is kept beside the samples
// only when it is not just that rectangle.
TEST_F(ClipboardCommands, CopyTakesTheSelectionsBoundingRectangle) {
  add_tab(numbered_clipboard_image(20, 10));
  struct Case {
    std::optional<RoiShape> selection;
    ij::core::SelRect region;
    // The shape is moved so that the region's corner becomes (0, 0), but it is not cut. The
    // polygon starting at (15, 5) loses 15 and 5 from each vertex, so (30, 20) becomes (15, 15)
    // although the copied region is only 5 × 5.
    std::optional<RoiShape> shape;
  };
  const Case cases[] = {
      {std::nullopt, {0, 0, 20, 10}, std::nullopt},
      {rect(3, 2, 5, 4), {3, 2, 5, 4}, std::nullopt},
      {oval(4, 1, 6, 8), {4, 1, 6, 8}, oval(0, 0, 6, 8)},
      // Partly outside: clipped to the image.
      {RoiShape{RoiShape::Polygon{{{15, 5}, {30, 5}, {30, 20}}, false}},
       {15, 5, 5, 5},
       RoiShape{RoiShape::Polygon{{{0, 0}, {15, 0}, {15, 15}}, false}}},
  };
  const auto source = active_samples<std::uint8_t>();
  for (const Case& c : cases) {
    select(c.selection);
    window_->run_clipboard_command(clip(ClipboardOperation::Copy));
    const auto& r = c.region;
    // Read right after the command without running the event loop: copies this small are done
    // before the command returns.
    EXPECT_EQ(window_->status_message().toStdString(), fmt::format("Copied {}×{}", r.w, r.h));
    const auto content = clipboard();
    ASSERT_TRUE(content);
    // The source is 20 wide. For the rectangle (3, 2, 5, 4) the first expected sample is source[2
    // · 20 + 3], which is 3 + 14 + 1 = 18.
    std::vector<std::uint8_t> expected;
    for (std::uint64_t j = r.y; j < r.y + r.h; ++j)
      for (std::uint64_t i = r.x; i < r.x + r.w; ++i) expected.push_back(source[j * 20 + i]);
    EXPECT_EQ(ij::core::testing::samples<std::uint8_t>(*content->plane), expected);
    EXPECT_EQ(content->shape, c.shape);
    // The system clipboard holds the picture as shown: gray through Grays, opaque.
    const QImage picture = QGuiApplication::clipboard()->image();
    ASSERT_EQ(picture.size(), QSize(int(r.w), int(r.h)));
    EXPECT_EQ(picture.pixelColor(0, 0), QColor(expected[0], expected[0], expected[0]));
  }
  // A line keeps the clipboard as it was.
  select(RoiShape{RoiShape::Line{1, 1, 5, 5}});
  // Cut goes through the same area check as Copy, hence the text naming Copy. The width of 5 below
  // is that of the last polygon copy, and the empty history shows that nothing was painted.
  window_->run_clipboard_command(clip(ClipboardOperation::Cut));
  EXPECT_EQ(window_->status_message().toStdString(), "Copy needs an area selection");
  EXPECT_EQ(clipboard()->plane->width(), 5u);
  EXPECT_EQ(window_->history_entries(), QStringList{});
}

// The program's own clipboard keeps the raw 16-bit samples, while the system clipboard gets an
// 8-bit picture scaled by the channel's display range.
TEST_F(ClipboardCommands, A16BitCopyKeepsItsSamplesAndShowsThemThroughTheDisplay) {
  std::vector<std::uint16_t> v = {0, 1000, 2000, 4000};
  auto doc = clipboard_image<std::uint16_t>(2, 2, v);
  doc.displays[0].min = 0;
  doc.displays[0].max = 4000;
  add_tab(doc);
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  EXPECT_EQ(ij::core::testing::samples<std::uint16_t>(*clipboard()->plane), v);
  const QImage picture = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888);
  EXPECT_EQ(qRed(picture.pixel(0, 0)), 0);
  EXPECT_EQ(qRed(picture.pixel(1, 1)), 255);
  // Pixel (0, 1) is the third sample, 2000. Over the range 0 to 4000 it maps to 127.5, and the
  // picture holds 127, so the fraction is dropped.
  EXPECT_EQ(qRed(picture.pixel(0, 1)), 127);
}

// The limit counts the picture at 4 bytes a pixel and not the samples: 4097 × 4097 × 4 =
// 67,141,636 bytes is above 64 MiB = 67,108,864, and 4096 × 4096 × 4 is exactly that.
TEST_F(ClipboardCommands, OversizedRegionsAreRefusedBeforeAnythingIsRead) {
  // 4097 × 4097 8-bit: 16.8 MB of data but a picture above 64 MiB.
  add_tab(clipboard_image<std::uint8_t>(4097, 4097, std::vector<std::uint8_t>(4097 * 4097, 1)));
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  EXPECT_EQ(window_->status_message().toStdString(),
            "Copy exceeds the 64 MiB clipboard limit; select a smaller region");
  // The refused copy leaves no content behind, and its message is there as soon as the command
  // returns.
  EXPECT_FALSE(clipboard());
  select(rect(0, 0, 4096, 4096));
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  // This copy is accepted but large, so its result arrives through the event loop and has to be
  // waited for.
  EXPECT_EQ(wait_for_status(QStringLiteral("Copied")), "Copied 4096×4096") << "the limit itself passes";
}

// Cut copies the samples before it paints the region in the background colour. Undo brings the
// plane back and leaves the clipboard alone.
TEST_F(ClipboardCommands, CutPaintsTheCurrentPlaneAndUndoBringsItBack) {
  add_tab(numbered_clipboard_image(8, 6));
  // Black paints 0, a value the numbered image never holds, so each painted pixel differs from its
  // source.
  context_->state->lock()->background_color = {0, 0, 0};
  const std::uint32_t before = testing::plane_crc(active().document);
  const auto source = active_samples<std::uint8_t>();
  select(rect(2, 1, 3, 2));
  window_->run_clipboard_command(clip(ClipboardOperation::Cut));
  EXPECT_EQ(window_->status_message().toStdString(), "Cut 3×2");
  EXPECT_EQ(window_->history_entries(), QStringList{"Cut"});
  const auto cut = active_samples<std::uint8_t>();
  for (std::uint64_t j = 0; j < 6; ++j)
    for (std::uint64_t i = 0; i < 8; ++i)
      EXPECT_EQ(cut[j * 8 + i], (i >= 2 && i < 5 && j >= 1 && j < 3) ? 0 : source[j * 8 + i])
          << i << "," << j;
  // The rows of the 3 × 2 region start at 1 · 8 + 2 = 10 and 2 · 8 + 2 = 18 in the source. Finding
  // those samples on the clipboard shows that it was filled before the paint and that undo did not
  // empty it.
  window_->undo();
  EXPECT_EQ(testing::plane_crc(active().document), before);
  EXPECT_EQ(
      ij::core::testing::samples<std::uint8_t>(*clipboard()->plane),
      (std::vector<std::uint8_t>{source[10], source[11], source[12], source[18], source[19], source[20]}));
  // Without a selection the whole plane goes.
  select(std::nullopt);
  window_->run_clipboard_command(clip(ClipboardOperation::Cut));
  EXPECT_EQ(active_samples<std::uint8_t>(), std::vector<std::uint8_t>(48, 0));
}

// The pasted block is centred, becomes the selection and stays movable. The pixels are in the
// plane at once, as one undo step, so undo can take them out while they still float.
TEST_F(ClipboardCommands, PasteCentresTheClipboardAndFloatsItUntilUndo) {
  add_tab(numbered_clipboard_image(9, 7));
  select(rect(0, 0, 2, 2));
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  const std::uint32_t before = testing::plane_crc(active().document);
  const auto source = active_samples<std::uint8_t>();
  // The selection used for copying is removed first, so that the paste is placed by the centre of
  // the image.
  select(std::nullopt);
  window_->run_clipboard_command(clip(ClipboardOperation::Paste));
  // Centre (4.5, 3.5) − (1, 1) = (3.5, 2.5): halves away from zero give (4, 3).
  EXPECT_EQ(active().document.selection, rect(4, 3, 2, 2));
  EXPECT_TRUE(window_->pasted_pixels_floating());
  EXPECT_TRUE(window_->status_message().endsWith(
      QStringLiteral("    drag the pasted region to move it; click outside to commit")));
  const auto pasted = active_samples<std::uint8_t>();
  // The block's corner (4, 3) gets source pixel (0, 0), and (5, 4) gets source pixel (1, 1), which
  // is index 10 in an image 9 wide. The image's own corner, outside the block, stays as it was.
  EXPECT_EQ(pasted[3 * 9 + 4], source[0]);
  EXPECT_EQ(pasted[4 * 9 + 5], source[10]);
  EXPECT_EQ(pasted[0], source[0]);
  EXPECT_EQ(window_->history_entries(), QStringList{"Image edit"});
  window_->undo();
  EXPECT_EQ(testing::plane_crc(active().document), before);
}

// Four pixels of each type that meet every clamp of the conversion: negative, fractional, above 255 and
// above 65535, NaN, and RGB whose component mean is fractional.
struct PastedPixels {
  const char* name;
  ij::core::SharedPlane plane;
  std::array<double, 4> gray;  // the value a gray target reads; RGB: (r + g + b)/3
  // Set only for the RGB row. It is the expected result when the target is RGB as well, where the
  // components must arrive unchanged and not as their mean.
  std::optional<std::array<ij::core::Rgb8, 4>> rgb;
};

// Gives one row per pixel type. Each serves both as the source of a paste and, through its plane's
// type, as the kind of target, so a new row is tried against all the others without further code.
std::vector<PastedPixels> pasted_pixels_of_each_type() {
  using ij::core::Rgb8;
  using ij::core::testing::shared_plane_of;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::array<Rgb8, 4> rgb = {Rgb8{30, 60, 90}, Rgb8{255, 0, 0}, Rgb8{1, 1, 2}, Rgb8{250, 251, 253}};
  std::array<double, 4> means{};
  // The means are 60, 85, 4/3 and 754/3 = 251.33. The last two are fractional, so they tell
  // truncation apart from a float target that keeps the fraction.
  for (int k = 0; k < 4; ++k) means[k] = (double(rgb[k].r) + double(rgb[k].g) + double(rgb[k].b)) / 3.0;
  return {
      {"8-bit", shared_plane_of<std::uint8_t>(2, 2, {0, 7, 200, 255}), {0, 7, 200, 255}, std::nullopt},
      {"16-bit",
       shared_plane_of<std::uint16_t>(2, 2, {0, 300, 1000, 65535}),
       {0, 300, 1000, 65535},
       std::nullopt},
      {"32-bit",
       shared_plane_of<float>(2, 2, {-5.5f, 0.75f, 300.7f, nan}),
       {-5.5f, 0.75f, 300.7f, nan},
       std::nullopt},
      {"RGB", shared_plane_of<Rgb8>(2, 2, {rgb.begin(), rgb.end()}), means, rgb},
  };
}

ij::core::ImageDocument document_of(ij::core::SharedPlane plane) {
  return *ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(plane)),
                                              std::nullopt);
}

// Gray into an integer type: clamped to [0, top] and truncated toward zero, NaN as 0.
double clamped_truncated(double v, double top) { return v != v ? 0.0 : std::trunc(std::clamp(v, 0.0, top)); }

// Pastes a 2 × 2 image of each type into a 4 × 4 blank of each type and checks all 16 pixels of
// the target. Every pair adds two tabs, and the trace names the pair in a failure.
TEST_F(ClipboardCommands, PasteConvertsBetweenEveryPairOfPixelTypes) {
  using ij::core::Rgb8;
  const auto kinds = pasted_pixels_of_each_type();
  for (const PastedPixels& from : kinds) {
    for (const PastedPixels& into : kinds) {
      SCOPED_TRACE(std::string(from.name) + " into " + into.name);
      // The new tab becomes the active one, so Copy takes this source. The target added next takes
      // its place before Paste runs.
      add_tab(document_of(from.plane));
      window_->run_clipboard_command(clip(ClipboardOperation::Copy));
      // A 4 × 4 target of zeros of the target's type; the 2 × 2 paste lands centred at (1, 1).
      auto blank = *ij::core::PlaneBuffer::zeros(into.plane->pixel_type(), 4, 4);
      add_tab(document_of(std::move(blank).share()));
      window_->run_clipboard_command(clip(ClipboardOperation::Paste));
      // Stops here if the paste was refused; otherwise the checks below would report the untouched
      // zeros of the target pixel by pixel and hide the message that tells why.
      ASSERT_TRUE(window_->pasted_pixels_floating()) << window_->status_message().toStdString();
      const auto plane = *active().document.current_plane();
      for (int at = 0; at < 16; ++at) {
        // Outside the pasted block the target keeps its zeros.
        const std::uint64_t x = at % 4, y = at / 4;
        // Maps the target pixel back to the source sample: (2, 1) is sample 1 and (1, 2) is sample
        // 2. Outside the block k is 0 but is not used, since the expected gray is 0 there.
        const bool inside = x >= 1 && x <= 2 && y >= 1 && y <= 2;
        const int k = inside ? int((y - 1) * 2 + (x - 1)) : 0;
        const double g = inside ? from.gray[k] : 0.0;
        switch (plane->pixel_type()) {
          case ij::core::PixelType::U8:
            // In 8 bits 300.7 and 1000 become 255, −5.5 and NaN become 0, and the RGB mean 251.33
            // becomes 251.
            EXPECT_EQ(plane->get_if<std::uint8_t>()->at(x, y), clamped_truncated(g, 255)) << x << "," << y;
            break;
          case ij::core::PixelType::U16:
            // In 16 bits 300.7 fits and only loses its fraction, giving 300.
            EXPECT_EQ(plane->get_if<std::uint16_t>()->at(x, y), clamped_truncated(g, 65535)) << x << "," << y;
            break;
          case ij::core::PixelType::F32: {
            const float v = plane->get_if<float>()->at(x, y);
            // Only NaN differs from itself. It needs its own check because an equality test fails
            // even when both sides are NaN.
            if (g != g)
              EXPECT_TRUE(std::isnan(v)) << x << "," << y;
            else
              EXPECT_EQ(v, float(g)) << x << "," << y;
            break;
          }
          case ij::core::PixelType::Rgb: {
            const Rgb8 v = plane->get_if<Rgb8>()->at(x, y);
            // A gray source puts the same clamped value into all three components, so 300.7 gives
            // (255, 255, 255). An RGB source keeps its own components.
            const auto c = std::uint8_t(clamped_truncated(g, 255));
            const Rgb8 want = inside && from.rgb ? (*from.rgb)[k] : Rgb8{c, c, c};
            EXPECT_EQ(std::tie(v.r, v.g, v.b), std::tie(want.r, want.g, want.b)) << x << "," << y;
            break;
          }
        }
      }
    }
  }
}

// A 10 × 10 clipboard is pasted into a 4 × 3 image. The block's corner falls outside the image at
// negative coordinates, and only the part that overlaps is written and selected.
TEST_F(ClipboardCommands, APasteLargerThanTheImageIsClippedToIt) {
  add_tab(numbered_clipboard_image(10, 10));
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  const auto big = active_samples<std::uint8_t>();
  add_tab(clipboard_image<std::uint8_t>(4, 3, std::vector<std::uint8_t>(12, 0)));
  window_->run_clipboard_command(clip(ClipboardOperation::Paste));
  // At (2 − 5, 1.5 − 5) = (−3, −4 after rounding −3.5): the visible part is the whole small image.
  EXPECT_EQ(active().document.selection, rect(0, 0, 4, 3));
  const auto shown = active_samples<std::uint8_t>();
  // With the corner at (−3, −4), target pixel (0, 0) shows clipboard pixel (3, 4), which is index
  // 43 in the 10-wide source.
  for (std::uint64_t j = 0; j < 3; ++j)
    for (std::uint64_t i = 0; i < 4; ++i)
      EXPECT_EQ(shown[j * 4 + i], big[(j + 4) * 10 + i + 3]) << i << "," << j;
}

TEST_F(ClipboardCommands, PasteWithNothingCopiedAndPasteAsNewImageFromTheProgramsClipboard) {
  add_tab(numbered_clipboard_image(6, 4));
  window_->run_clipboard_command(clip(ClipboardOperation::Paste));
  EXPECT_EQ(window_->status_message().toStdString(), "the clipboard is empty (copy a selection first)");
  auto doc = clipboard_image<std::uint16_t>(3, 2, {1, 2, 3, 400, 500, 600});
  // The calibration must travel with the copied pixels; the check on the new image compares it
  // with this one.
  doc.calibration = ij::core::Calibration{"µm", 0.5, 0.5, 1.0};
  add_tab(doc);
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  // Another program's picture on the system clipboard since does not matter.
  QGuiApplication::clipboard()->setImage(QImage(7, 7, QImage::Format_RGBA8888));
  // The program's own copy is preferred here even though the system clipboard has changed since.
  // New Image, tested further down, takes the newer picture instead.
  window_->run_clipboard_command(clip(ClipboardOperation::PasteAsNewImage));
  const ImageEntry made = active();
  expect_copied_image(made, doc);
  // The two tabs added above and the new one, which has become the active tab.
  EXPECT_EQ(context_->state->lock()->documents.size(), 3u);
}

// The real clipboard: a picture another program put there (with transparent pixels) opens as RGB with the
// colour values kept; copied pixels pasted into another image arrive exactly.
TEST_F(ClipboardCommands, TheSystemClipboardCarriesPicturesBothWays) {
  // The system clipboard outlives a single test, so a picture left by an earlier one has to go
  // before the empty case can be tested. The program's own clipboard is empty because the context
  // is new.
  QGuiApplication::clipboard()->clear();
  add_tab(numbered_clipboard_image(5, 5));
  window_->run_clipboard_command(clip(ClipboardOperation::PasteAsNewImage));
  EXPECT_EQ(window_->status_message().toStdString(), "no image on the clipboard");

  QImage picture(3, 2, QImage::Format_RGBA8888);
  const std::array<QColor, 6> colours = {QColor(10, 20, 30, 255),    QColor(200, 100, 50, 0),
                                         QColor(1, 2, 3, 128),       QColor(0, 0, 0, 255),
                                         QColor(255, 255, 255, 255), QColor(9, 8, 7, 0)};
  for (int k = 0; k < 6; ++k) picture.setPixelColor(k % 3, k / 3, colours[std::size_t(k)]);
  // The clipboard takes ownership of this object when it is set, so it is not deleted here.
  auto* mime = new QMimeData;
  // PNG stores colours not multiplied by alpha, so even the pixels with alpha 0 carry their red,
  // green and blue to the reader. The comparison below depends on that.
  const auto png = encoded(picture, "PNG");
  mime->setData(QStringLiteral("image/png"),
                QByteArray(reinterpret_cast<const char*>(png.data()), qsizetype(png.size())));
  QGuiApplication::clipboard()->setMimeData(mime);
  window_->run_clipboard_command(clip(ClipboardOperation::PasteAsNewImage));
  const ImageEntry made = active();
  ASSERT_EQ(made.document.stack->pixel_type(), ij::core::PixelType::Rgb);
  const auto rgb = ij::core::testing::samples<ij::core::Rgb8>(**made.document.current_plane());
  for (int k = 0; k < 6; ++k) {
    const QColor& c = colours[std::size_t(k)];
    EXPECT_EQ(rgb[std::size_t(k)],
              (ij::core::Rgb8{std::uint8_t(c.red()), std::uint8_t(c.green()), std::uint8_t(c.blue())}))
        << k;
  }

  // Copy in one image, paste into another.
  select(std::nullopt);
  add_tab(numbered_clipboard_image(4, 4));
  select(rect(1, 1, 2, 2));
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  const auto copied = active_samples<std::uint8_t>();
  add_tab(clipboard_image<std::uint8_t>(6, 6, std::vector<std::uint8_t>(36, 0)));
  window_->run_clipboard_command(clip(ClipboardOperation::Paste));
  const auto target = active_samples<std::uint8_t>();
  // The 2 × 2 block lands at (3 − 1, 3 − 1) = (2, 2) of the 6 × 6 image. Its first sample is pixel
  // (1, 1) of the 4 × 4 source, the corner of the copied selection.
  EXPECT_EQ(target[2 * 6 + 2], copied[1 * 4 + 1]);
  EXPECT_EQ(target[3 * 6 + 3], copied[2 * 4 + 2]);
  EXPECT_EQ(target[0], 0);
}

// New Image captures the clipboard as it opens: the program's own copy keeps its pixel type and values,
// another program's picture comes as RGB, a picture past the limit is refused in the hint line; Cancel
// releases the capture and withdraws the Clipboard entry.
TEST_F(ClipboardCommands, NewImageCapturesTheClipboardAsItOpens) {
  // The dialog needs these two groups of handlers besides those the fixture connects. They must be
  // in place before the dialog is opened.
  connect_handlers(param_command_rows());
  connect_handlers(new_image_rows());
  const auto open_new_image = [&] { window_->open_parameter_dialog(quint8(ui::ParamDialogKind::NewImage)); };
  const auto captured = [&] { return context_->state->lock()->new_image_clipboard.has_value(); };
  auto doc = clipboard_image<std::uint16_t>(3, 2, {1, 2, 3, 400, 500, 600});
  doc.calibration = ij::core::Calibration{"µm", 0.5, 0.5, 1.0};
  add_tab(doc);
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  ASSERT_TRUE(clipboard());
  open_new_image();
  EXPECT_TRUE(window_->param_dialog_visible());
  EXPECT_TRUE(window_->param_clipboard_available());
  // The dialog takes over the size of the captured 3 × 2 image. Further down, after a refused
  // picture, the same width field shows 512.
  EXPECT_EQ(window_->param_int_3(), 3);
  EXPECT_EQ(window_->param_int_4(), 2);
  EXPECT_EQ(window_->param_int_5(), 1);
  EXPECT_EQ(window_->param_int_1(), 1) << "16-bit, as copied";
  EXPECT_EQ(window_->param_int_2(), 3);
  window_->parameter_dialog_done(true);
  EXPECT_FALSE(window_->param_dialog_visible());
  EXPECT_FALSE(window_->param_clipboard_available());
  // Confirming uses up the capture, so the dialog holds no pixels after it closes.
  EXPECT_FALSE(captured());
  const ImageEntry made = active();
  expect_copied_image(made, doc);
  EXPECT_TRUE(document_has_unsaved_changes(made)) << "an image from the clipboard stays unsaved";
  EXPECT_EQ(context_->state->lock()->documents.size(), 2u);

  // Another program's picture, though the program's own copy is still held.
  QImage picture(4, 1, QImage::Format_RGBA8888);
  picture.fill(QColor(9, 99, 199));
  auto* mime = new QMimeData;
  const auto png = encoded(picture, "PNG");
  mime->setData(QStringLiteral("image/png"),
                QByteArray(reinterpret_cast<const char*>(png.data()), qsizetype(png.size())));
  QGuiApplication::clipboard()->setMimeData(mime);
  open_new_image();
  EXPECT_TRUE(window_->param_clipboard_available());
  EXPECT_EQ(window_->param_int_1(), 3) << "RGB";
  EXPECT_EQ(window_->param_int_3(), 4);
  {
    // The lock lives in a block of its own so that it is released before the dialog is closed,
    // which changes this same state.
    auto state = context_->state->lock();
    ASSERT_TRUE(state->new_image_clipboard);
    EXPECT_EQ(ij::core::testing::samples<ij::core::Rgb8>(**state->new_image_clipboard->current_plane()),
              std::vector<ij::core::Rgb8>(4, ij::core::Rgb8{9, 99, 199}));
  }
  window_->parameter_dialog_done(false);
  EXPECT_FALSE(window_->param_dialog_visible());
  EXPECT_FALSE(window_->param_clipboard_available());
  EXPECT_FALSE(captured());

  // 8193 × 8193 × 4 = 268,500,996 bytes is just above 256 MiB = 268,435,456, which 8192 × 8192
  // would meet exactly.
  const auto hostile_png = png_header_claiming(8193, 8193);
  auto* hostile = new QMimeData;
  hostile->setData(QStringLiteral("image/png"), QByteArray(reinterpret_cast<const char*>(hostile_png.data()),
                                                           qsizetype(hostile_png.size())));
  QGuiApplication::clipboard()->setMimeData(hostile);
  open_new_image();
  // A refused picture does not keep the dialog from opening. It shows the reason and offers an
  // image without the clipboard.
  EXPECT_TRUE(window_->param_dialog_visible());
  EXPECT_EQ(window_->param_hint().toStdString(), "Clipboard image exceeds the 256 MiB image limit");
  EXPECT_FALSE(window_->param_clipboard_available());
  EXPECT_FALSE(captured());
  EXPECT_EQ(window_->param_int_2(), 0);
  EXPECT_EQ(window_->param_int_3(), 512);
}

// Calls the decoder directly with bytes and a type name. A header that claims too much must give
// TooLarge and not NoImage: these files hold no pixel data, so that answer can only come from the
// claimed size.
TEST_F(ClipboardCommands, HostilePicturesAreJudgedByTheirHeaderBeforeDecoding) {
  struct Case {
    const char* mime;
    std::vector<std::uint8_t> bytes;
    // Empty when the bytes must decode, to a 4 × 3 picture whose first pixel is (1, 2, 3).
    std::optional<PasteboardRefusal> refusal;
  };
  QImage small(4, 3, QImage::Format_RGB32);
  small.fill(QColor(1, 2, 3));
  const Case cases[] = {
      {"image/png", png_header_claiming(100000, 100000), PasteboardRefusal::TooLarge},
      {"image/png", png_header_claiming(8193, 8193), PasteboardRefusal::TooLarge},
      {"image/png", {0x89, 'P', 'N', 'G'}, PasteboardRefusal::NoImage},
      {"text/plain", {'h', 'i'}, PasteboardRefusal::NoImage},
      {"image/png", encoded(small, "PNG"), std::nullopt},
      {"image/bmp", encoded(small, "BMP"), std::nullopt},
      {"image/tiff",
       rgb_tiff(4, 3, std::vector<std::uint8_t>{1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3,
                                                1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}),
       std::nullopt},
      {"image/tiff", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, PasteboardRefusal::NoImage},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_pasteboard_data(c.mime, c.bytes);
    if (c.refusal) {
      // Must stop the test on a decoded picture, because there is no error to read in that case.
      ASSERT_FALSE(decoded) << c.mime;
      EXPECT_EQ(decoded.error(), *c.refusal) << c.mime;
    } else {
      ASSERT_TRUE(decoded) << c.mime;
      EXPECT_EQ(decoded->width, 4u);
      EXPECT_EQ(decoded->height, 3u);
      // The result has four bytes a pixel. The sources have no transparency, so the fourth is 255.
      EXPECT_EQ(std::vector<std::uint8_t>(decoded->rgba.begin(), decoded->rgba.begin() + 4),
                (std::vector<std::uint8_t>{1, 2, 3, 255}));
    }
  }
  EXPECT_EQ(pasteboard_refusal_text(PasteboardRefusal::TooLarge),
            "Clipboard image exceeds the 256 MiB image limit");
}

// Two large copies are started one after the other, and the first result must not replace the
// second. Then the source is closed while a third copy is under way.
TEST_F(ClipboardCommands, LargeCopiesRunOnTheWorkerAndOnlyTheNewestCounts) {
  add_tab(numbered_clipboard_image(1024, 512));
  select(rect(0, 0, 1024, 512));
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  EXPECT_EQ(window_->status_message().toStdString(), "Copying…");
  select(rect(0, 0, 600, 500));
  // Issued before the event loop has run, so the first copy cannot have delivered its result yet
  // and is already out of date when it does.
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  EXPECT_EQ(wait_for_status(QStringLiteral("Copied")), "Copied 600×500");
  // Let any older result arrive: it is dropped.
  run_posted();
  EXPECT_EQ(clipboard()->plane->width(), 600u);
  EXPECT_EQ(window_->status_message().toStdString(), "Copied 600×500");
  // Closing the image before the worker is done cancels the copy.
  window_->run_clipboard_command(clip(ClipboardOperation::Copy));
  // The tabs go away before events are processed again. The result can therefore only be delivered
  // after its source is gone, even if the worker has already finished.
  context_->state->lock()->documents.clear();
  EXPECT_EQ(wait_for_status(QStringLiteral("Copy cancelled")),
            "Copy cancelled: the source image changed or was closed");
}

}  // namespace
}  // namespace app
