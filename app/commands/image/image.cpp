/*
 * Carries out the image commands on the open documents. The commands copy or build what they need
 * from the shared state under its lock and release it before they open a dialog, start a job, add
 * a document or write a status message. Conversion, transform and crop make one operation per
 * channel and pass the list to the processing-scope dialog, except that the transform of a single
 * plane starts its job at once. Duplicate, merge and split build new documents and hand them to
 * add_document.
 */
#include "app/commands/image/image.hpp"

#include <fmt/format.h>

#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/document/document_jobs.hpp"
#include "app/document/tabs.hpp"
#include "ij-ops/math.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::ops::Operation;

// The per-channel operations opened in the processing-scope dialog, after the plane-view check.
void open_scope(ui::AppWindow& window, const AppContext& context, std::span<const Operation> operations,
                std::string_view label) {
  if (!require_plane_view(window)) return;
  // The hook may be unset; the command then ends without effect.
  if (context.open_process_scope) context.open_process_scope(window, operations, label);
}

constexpr std::string_view transform_label = "Transform";

// The layout every merged image must share with the first: "{w}×{h} {type} ×{Z} slices ×{T} frames".
std::string merge_layout(const ij::core::Hyperstack& stack) {
  // The channel count is left out because merge_refusal checks it separately. This text is both
  // what is compared and what the refusal shows, so a field added here becomes a further condition
  // for merging.
  return fmt::format("{}\u00D7{} {} \u00D7{} slices \u00D7{} frames", stack.width(), stack.height(),
                     ij::core::display_name(stack.pixel_type()), stack.slices(), stack.frames());
}

}  // namespace

std::optional<std::string> merge_refusal(std::span<const ij::core::SharedStack> stacks,
                                         std::span<const std::string> titles) {
  // An empty list gives no reason to refuse; the minimum of two images is enforced by
  // merge_channels.
  if (stacks.empty()) return std::nullopt;
  const std::string expected = merge_layout(*stacks.front());
  // The loop includes the first image, although its layout matches itself, because its channel
  // count must be checked too. If the first image is 512 wide and the second 256, the loop stops
  // at k = 1 and the message names image 2.
  for (std::size_t k = 0; k < stacks.size(); ++k) {
    // Titles serve only the message, so a list shorter than the stacks yields an empty title
    // instead of a read past its end.
    const std::string title = k < titles.size() ? titles[k] : std::string();
    if (stacks[k]->channels() != 1)
      return fmt::format("image {} \"{}\" has {} channels; each image merged must have one channel", k + 1,
                         title, stacks[k]->channels());
    const std::string found = merge_layout(*stacks[k]);
    if (found != expected)
      return fmt::format("image {} \"{}\" is {}; each image merged must be {} like image 1", k + 1, title,
                         found, expected);
  }
  return std::nullopt;
}

std::string_view calculator_op_name(std::uint8_t code) {
  // The code is an index into the operation table; one past its end gives an empty name.
  return code < ij::ops::calculator_operation_names.size() ? ij::ops::calculator_operation_names[code]
                                                           : std::string_view();
}

std::optional<std::vector<Operation>> type_conversion_operations(
    std::uint8_t target, std::span<const ij::core::ChannelDisplay> displays) {
  // With other codes refused here, exactly one of the three tests in the loop holds for each
  // display, so the list has one operation per display.
  if (target > 2) return std::nullopt;
  std::vector<Operation> operations;
  operations.reserve(displays.size());
  for (const ij::core::ChannelDisplay& display : displays) {
    // The two integer targets carry the channel's display range, the float target carries none.
    // Displays of 0 to 255 and 100 to 4000 with target 0 give ConvertU8{0, 255} and ConvertU8{100,
    // 4000}, in that order.
    if (target == 0) operations.push_back(Operation{Operation::ConvertU8{display.min, display.max}});
    if (target == 1) operations.push_back(Operation{Operation::ConvertU16{display.min, display.max}});
    if (target == 2) operations.push_back(Operation{Operation::ConvertF32{}});
  }
  return operations;
}

void convert_image_type(ui::AppWindow& window, const AppContext& context, std::uint8_t target) {
  if (!require_plane_view(window)) return;
  std::optional<std::vector<Operation>> operations;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    // entry points into the guarded state, so the list is built while the lock is held. It
    // contains copies of the display ranges and can be used after the release.
    operations = type_conversion_operations(target, entry->document.displays);
  }
  if (operations) open_scope(window, context, *operations, "Convert");
}

void transform_image(ui::AppWindow& window, const SharedContext& context, std::uint8_t op) {
  // Codes above 3 are refused because op indexes the four-entry array below. The array's order
  // therefore defines the codes: 0 is FlipH, 1 FlipV, 2 Rot90Cw and 3 Rot90Ccw.
  if (window.modal_open() || op > 3) return;
  if (!require_plane_view(window)) return;
  static const Operation transforms[] = {Operation{Operation::FlipH{}}, Operation{Operation::FlipV{}},
                                         Operation{Operation::Rot90Cw{}}, Operation{Operation::Rot90Ccw{}}};
  std::optional<DocumentSnapshot> snapshot;
  {
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    snapshot = snapshot_document(*entry);
  }
  // Copied out first, because the snapshot is moved into the job call while the dimensions are
  // still needed there for the scope.
  const ij::core::StackDims dims = snapshot->document.stack->dims();
  std::vector<Operation> operations(dims.channels, transforms[op]);
  // A single plane leaves no scope to choose, so the job runs over the full dimensions without the
  // dialog.
  if (snapshot->document.stack->plane_count() == 1) {
    start_processing_job(window, context, std::move(*snapshot), std::move(operations),
                         ij::ops::ProcessScope::full(dims), std::string(transform_label));
    return;
  }
  if (context->open_process_scope) context->open_process_scope(window, operations, transform_label);
}

void crop_image(ui::AppWindow& window, const AppContext& context) {
  if (!require_plane_view(window)) return;
  std::optional<ij::core::SelRect> bounds;
  std::uint64_t channels = 0;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const auto& document = entry->document;
    // The channel count and the selection bounds are read under one lock, so they describe the
    // same state of the document.
    channels = document.stack->channels();
    if (document.selection)
      bounds = document.selection->pixel_bounds(document.stack->width(), document.stack->height());
  }
  // A missing selection and one whose bounds have no area are treated alike, so no Crop with zero
  // width or height is built.
  if (!bounds || bounds->w == 0 || bounds->h == 0) {
    window.set_status_message(to_qstring(crop_needs_selection));
    return;
  }
  // The same rectangle is repeated for each channel: bounds at x 10, y 20, 100 wide and 50 high on
  // three channels give three times Crop{10, 20, 100, 50}.
  const std::vector<Operation> operations(
      channels, Operation{Operation::Crop{bounds->x, bounds->y, bounds->w, bounds->h}});
  if (context.open_process_scope) context.open_process_scope(window, operations, "Crop");
}

// The new document takes the display of the source's current channel, with the index held to the
// last display: c = 5 with 3 displays uses index 2. The source must have at least one display,
// since for an empty list the subtraction wraps around and at() throws.
std::expected<ij::core::ImageDocument, std::string> duplicate_plane_document(
    ij::core::SharedPlane plane, const ij::core::ImageDocument& source) {
  // The copied display is the new document's own, so no range is computed from the data.
  const ij::core::ChannelDisplay& display =
      source.displays.at(std::min<std::size_t>(source.c, source.displays.size() - 1));
  auto document = ij::core::ImageDocument::create(ij::core::Hyperstack::from_plane(std::move(plane)),
                                                  std::nullopt, {display});
  if (!document) return std::unexpected(fmt::format("Duplicate failed: {}", document.error().message()));
  // A source with the display title "cells" becomes "cells-1".
  document->name = source.display_title() + "-1";
  document->calibration = source.calibration;
  // create reports a different error type from this function's string, so the document is moved
  // out of its result and wrapped anew.
  return std::move(*document);
}

void duplicate_image(ui::AppWindow& window, const AppContext& context) {
  if (!require_plane_view(window)) return;
  ij::core::SharedPlane plane;
  std::optional<ij::core::ImageDocument> source;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    // If the current plane cannot be obtained, the command ends without a status message.
    auto current = entry->document.current_plane();
    if (!current) return;
    plane = std::move(*current);
    // A copy is needed because entry may be used only while the lock is held, and the new document
    // is built after it is released.
    source = entry->document;
  }
  auto document = duplicate_plane_document(std::move(plane), *source);
  if (!document) {
    window.set_status_message(to_qstring(document.error()));
    return;
  }
  add_document(window, context, std::move(*document), std::nullopt, false);
}

void merge_channels(ui::AppWindow& window, const AppContext& context) {
  const auto report = [&](std::string_view message) {
    window.set_status_message(to_qstring(fmt::format("Merge Channels: {}", message)));
  };
  std::vector<ij::core::SharedStack> stacks;
  std::vector<std::string> titles;
  std::optional<ij::core::Calibration> calibration;
  {
    auto state = context.state->lock();
    // The stacks are merged in the order of the open documents, and the first of them also
    // supplies the reference layout and the calibration.
    for (const ImageEntry& entry : state->documents) {
      stacks.push_back(entry.document.stack);
      titles.push_back(entry.document.display_title());
    }
    if (!state->documents.empty()) calibration = state->documents.front().document.calibration;
  }
  // Tested before merge_refusal, which has no objection to a lone single-channel image.
  if (stacks.size() < 2) return report("Merge Channels needs at least two open images");
  if (auto unfit = merge_refusal(stacks, titles)) return report(*unfit);
  auto merged = ij::core::Hyperstack::merge_channels(stacks);
  if (!merged) return report(merged.error().message());
  auto document = ij::core::ImageDocument::from_stack(std::move(*merged), std::nullopt);
  if (!document) return report(document.error().message());
  // Lookup tables are assigned by channel index, so the tables of the merged images are not
  // carried over into the composite.
  for (std::size_t j = 0; j < document->displays.size(); ++j)
    document->displays[j].lut = ij::core::Lut::for_channel(j);
  document->name = "Composite";
  // The channels share the first image's geometry, so they share its scale too.
  document->calibration = std::move(calibration);
  add_document(window, context, std::move(*document), std::nullopt, false);
}

std::expected<ij::core::ImageDocument, std::string> split_channel_document(
    const ij::core::ImageDocument& source, std::uint64_t c) {
  auto stack = ij::core::Hyperstack::channel_stack(source.stack, c);
  if (!stack) return std::unexpected(stack.error().message());
  // The source channel's display is taken over whole, so nothing is computed from the data.
  ij::core::ChannelDisplay display = source.displays.at(c);
  // A channel switched off in the source would otherwise stay off as the only channel of its new
  // document.
  display.active = true;
  auto document = ij::core::ImageDocument::create(std::move(*stack), std::nullopt, {std::move(display)});
  if (!document) return std::unexpected(document.error().message());
  // Names count channels from 1 while c counts from 0: c = 0 of a source titled "cells" becomes
  // "C1-cells".
  document->name = fmt::format("C{}-{}", c + 1, source.display_title());
  document->calibration = source.calibration;
  return std::move(*document);
}

void split_channels(ui::AppWindow& window, const AppContext& context) {
  std::vector<ij::core::ImageDocument> documents;
  std::string message;
  {
    // The documents are built while the lock is held, because split_channel_document reads the
    // entry by reference.
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) {
      message = "no image";
    } else if (entry->document.stack->channels() < 2) {
      message = "Split Channels needs a multi-channel image";
    } else {
      for (std::uint64_t c = 0; c < entry->document.stack->channels(); ++c) {
        auto document = split_channel_document(entry->document, c);
        if (!document) {
          // Splitting is all or nothing. If the third channel fails, two documents are already in
          // the list, but the message set here makes the function return below before any of them
          // is added.
          message = std::move(document).error();
          break;
        }
        documents.push_back(std::move(*document));
      }
    }
  }
  if (!message.empty()) {
    window.set_status_message(to_qstring(fmt::format("Split Channels: {}", message)));
    return;
  }
  // Runs after the lock is released and in channel order, so channel 1 is added first.
  for (ij::core::ImageDocument& document : documents)
    add_document(window, context, std::move(document), std::nullopt, false);
}

namespace {

using Shared = std::shared_ptr<const AppContext>;

// The lambdas only forward their arguments and check nothing. convert_image_type ignores target
// codes above 2 and transform_image ignores op codes above 3, so the checks also hold for callers
// that do not come through this table.
constexpr HandlerRow image_row_table[] = {
    {"convert_image_type", WiringStep::Edit,
     with_context<&ui::AppWindow::on_convert_image_type>(
         [](ui::AppWindow& w, const AppContext& c, quint8 target) { convert_image_type(w, c, target); })},
    // The bundle is shared: the single-plane transform's job holds it weakly.
    {"transform_image", WiringStep::Edit,
     with_context<&ui::AppWindow::on_transform_image>(
         [](ui::AppWindow& w, const Shared& c, quint8 op) { transform_image(w, c, op); })},
    {"crop_image", WiringStep::Edit,
     with_context<&ui::AppWindow::on_crop_image>(
         [](ui::AppWindow& w, const AppContext& c) { crop_image(w, c); })},
    {"duplicate_image", WiringStep::Edit,
     with_context<&ui::AppWindow::on_duplicate_image>(
         [](ui::AppWindow& w, const AppContext& c) { duplicate_image(w, c); })},
    {"merge_channels", WiringStep::Edit,
     with_context<&ui::AppWindow::on_merge_channels>(
         [](ui::AppWindow& w, const AppContext& c) { merge_channels(w, c); })},
    {"split_channels", WiringStep::Edit,
     with_context<&ui::AppWindow::on_split_channels>(
         [](ui::AppWindow& w, const AppContext& c) { split_channels(w, c); })},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const HandlerRow> image_command_rows() { return image_row_table; }

}  // namespace app
