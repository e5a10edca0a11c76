/*
 * Paints the selection with the foreground or background colour and makes mask images from
 * selections. run_fill_command checks the request and, for an image with several planes, asks
 * whether all are meant; paint_selection then does the work. It takes a snapshot under the state
 * lock and either paints a small plane in memory directly or starts a processing job with one
 * paint operation per channel. channel_paint_value turns a colour into a channel's raw value for
 * both ways, and cutting to the clipboard uses it too.
 */
#include "app/commands/edit/fill.hpp"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/overlays.hpp"
#include "app/document/document_jobs.hpp"
#include "app/document/questions.hpp"
#include "app/document/tabs.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/numeric.hpp"
#include "ij-ops/ops.hpp"
#include "ij-ops/paint.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

// Both tables are indexed by the raw operation code, so their entries must follow the order of
// FillOperation. The public functions refuse codes above Draw before they index them.
constexpr const char* fill_labels[] = {"Clear", "Clear Outside", "Fill", "Draw"};

// Where each command paints.
constexpr ij::ops::PaintMode fill_modes[] = {ij::ops::PaintMode::Fill, ij::ops::PaintMode::FillOutside,
                                             ij::ops::PaintMode::Fill, ij::ops::PaintMode::Draw};

// The other two commands go on without a selection and pass the empty one to the paint operation.
bool needs_selection(std::uint8_t operation) {
  return operation == std::uint8_t(FillOperation::ClearOutside) ||
         operation == std::uint8_t(FillOperation::Draw);
}

std::string needs_selection_text(std::uint8_t operation) {
  return fmt::format("{} needs a selection", fill_labels[operation]);
}

void show_text(ui::AppWindow& window, const std::string& text) {
  window.set_status_message(to_qstring(text));
}

constexpr HandlerRow fill_row_table[] = {
    {"run_fill_command", WiringStep::Edit,
     with_context<&ui::AppWindow::on_run_fill_command>(
         [](ui::AppWindow& w, const SharedContext& c, quint8 op) { run_fill_command(w, c, op); })},
};

}  // namespace

// Looks the colour up in the channel's LUT and display range, so the same colour can give
// different raw values in different channels. The document must have at least one display: with
// none, size() - 1 would wrap around, and callers test for that first.
ij::core::PaintValue channel_paint_value(const ij::core::ImageDocument& document, std::uint64_t c,
                                         ij::core::Rgb8 colour) {
  const auto& display = document.displays[std::min<std::size_t>(c, document.displays.size() - 1)];
  return ij::core::Lut::value_for_color(colour, document.stack->pixel_type(), display.lut.entries,
                                        display.min, display.max);
}

// Returns text only for an error to be shown. An empty result covers success and a started job,
// but also the cases where nothing was done, such as no open image.
std::optional<std::string> paint_selection(ui::AppWindow& window, const SharedContext& context,
                                           std::uint8_t operation, bool all_planes) {
  if (operation > std::uint8_t(FillOperation::Draw) || !require_plane_view(window)) return std::nullopt;
  std::optional<DocumentSnapshot> snapshot;
  ij::core::Rgb8 colour{};
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return std::nullopt;
    // The codes below Fill are the two clearing commands, which paint with the background colour.
    colour =
        operation < std::uint8_t(FillOperation::Fill) ? state->background_color : state->foreground_color;
    snapshot = snapshot_document(*entry);
  }
  // This refers into the snapshot, as does the stack below, so neither may be used after the
  // snapshot is moved into the processing job.
  const ij::core::ImageDocument& document = snapshot->document;
  if (needs_selection(operation) && !document.selection) return needs_selection_text(operation);
  if (document.displays.empty()) return std::nullopt;
  const ij::ops::PaintMode mode = fill_modes[operation];
  const ij::core::Hyperstack& stack = *document.stack;
  const std::uint64_t bytes = stack.width() * stack.height() * ij::core::bytes_per_pixel(stack.pixel_type());
  const ij::core::SharedPlane resident = stack.resident_plane_at(document.c, document.z, document.t);

  if (!all_planes && resident && bytes <= max_immediate_paint_bytes) {
    // Channels vary fastest, then slices, then frames. With 2 channels and 5 slices, c = 1, z = 3,
    // t = 1 gives 1 + 2 * (3 + 5 * 1) = 17.
    const std::uint64_t index = document.c + stack.channels() * (document.z + stack.slices() * document.t);
    auto plane = stack.plane_at(index);
    if (!plane) return plane.error().message();
    const ij::core::PaintValue value = channel_paint_value(document, document.c, colour);
    ij::core::PlaneBuffer painted = ij::ops::paint_roi(**plane, document.selection, value, mode);
    auto replaced =
        ij::core::Hyperstack::with_plane_replaced(document.stack, index, std::move(painted).share());
    if (!replaced) return replaced.error().message();
    ij::core::ImageDocument edited = document;
    edited.stack = std::move(*replaced);
    add_document(window, *context, std::move(edited), std::nullopt, true);
    return std::nullopt;
  }

  std::vector<ij::ops::Operation> operations;
  operations.reserve(stack.channels());
  // Every channel gets its own operation, even when the scope below is narrowed to one, because
  // the raw value depends on the channel's display.
  for (std::uint64_t c = 0; c < stack.channels(); ++c)
    operations.push_back(ij::ops::Operation{
        ij::ops::Operation::Paint{document.selection, channel_paint_value(document, c, colour), mode}});
  ij::ops::ProcessScope scope = ij::ops::ProcessScope::full(stack.dims());
  if (!all_planes) {
    // The ranges are half open, so each one covers just the current index.
    scope.channels = {document.c, document.c + 1};
    scope.slices = {document.z, document.z + 1};
    scope.frames = {document.t, document.t + 1};
  }
  // The Paint operation carries the selection itself: a scope limited to it would put back every pixel
  // outside, which is what Clear Outside and the outline of Draw paint.
  start_processing_job(window, context, std::move(*snapshot), std::move(operations), std::move(scope),
                       fill_labels[operation]);
  return std::nullopt;
}

void run_fill_command(ui::AppWindow& window, const SharedContext& context, std::uint8_t operation) {
  if (operation > std::uint8_t(FillOperation::Draw) || window.modal_open() || !require_plane_view(window))
    return;
  bool has_selection = false;
  std::uint64_t planes = 0;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    has_selection = entry->document.selection.has_value();
    const auto& stack = *entry->document.stack;
    // If the product overflows, the count becomes the largest value and the image is treated as
    // having several planes.
    planes =
        ij::core::checked_product({stack.channels(), stack.slices(), stack.frames()}).value_or(UINT64_MAX);
  }
  // Checked before the question, so the user is not asked about planes for a command that cannot
  // run.
  if (needs_selection(operation) && !has_selection) return show_text(window, needs_selection_text(operation));
  if (planes > 1)
    return ask_question(
        window, context->state, {Question::ProcessAll{operation}},
        [operation](ui::AppWindow& window, const SharedContext& context, std::uint8_t button) {
          // Button 0 paints the current plane, button 1 all planes, and any higher one does
          // nothing. paint_selection reads the state afresh, since it may have changed while the
          // question was open.
          if (button > 1) return;
          if (auto error = paint_selection(window, context, operation, button == 1))
            show_text(window, *error);
        });
  if (auto error = paint_selection(window, context, operation, false)) show_text(window, *error);
}

// Builds a new 8-bit image of the same width and height, 255 inside the selection and 0 elsewhere.
// The source image is only read.
void create_selection_mask(ui::AppWindow& window, const AppContext& context) {
  if (!require_plane_view(window)) return;
  std::optional<ij::core::RoiShape> selection;
  std::optional<ij::core::Calibration> calibration;
  std::uint64_t width = 0, height = 0;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    selection = entry->document.selection;
    calibration = entry->document.calibration;
    width = entry->document.stack->width();
    height = entry->document.stack->height();
  }
  if (!selection || !is_area_shape(*selection))
    return show_text(window, "Create Mask: needs an area selection");
  auto blank = ij::core::PlaneBuffer::zeros(ij::core::PixelType::U8, width, height);
  if (!blank) return show_text(window, fmt::format("Create Mask: {}", blank.error().message()));
  ij::core::PlaneBuffer mask = ij::ops::paint_roi(
      *blank, selection, ij::core::PaintValue{ij::core::PaintValue::Gray{255.0}}, ij::ops::PaintMode::Fill);
  auto document = ij::core::ImageDocument::from_stack(
      ij::core::Hyperstack::from_plane(std::move(mask).share()), std::nullopt);
  if (!document) return show_text(window, fmt::format("Create Mask: {}", document.error().message()));
  // The range is fixed at 0 to 255, so the two mask values fall on the two ends of the LUT
  // whatever range from_stack chose.
  document->displays.front().min = 0.0;
  document->displays.front().max = 255.0;
  document->name = "Mask";
  document->calibration = std::move(calibration);
  add_document(window, context, std::move(*document), std::nullopt, false);
}

std::span<const HandlerRow> fill_command_rows() { return fill_row_table; }

}  // namespace app
