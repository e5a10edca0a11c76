/*
 * Runs the commands that rebuild an image from the planes of open stacks. run_stack_command copies
 * the active document and the stacks of the open tabs under the state lock, releases it, and
 * passes the copy to stack_command, which picks the operation by its code. Results reach the tabs
 * through add_stack_result, which locks again and reads the active document anew, or straight
 * through add_document where the new document needs displays, calibration or names of its own.
 * Failures travel back as text in std::expected and end in the status line. convert_hyperstack
 * takes a separate path that only regroups planes, and the handler table at the end ties the
 * window callbacks to these functions.
 */
#include "app/commands/image/stacks.hpp"

#include <fmt/format.h>

#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "app/commands/image/params.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/document/document_jobs.hpp"
#include "app/document/tabs.hpp"
#include "ij-core/doc.hpp"
#include "ij-ops/stacks.hpp"
#include "ui/app_window.hpp"
#include "ui/codes.hpp"

namespace app {
namespace {

using ij::core::ImageDocument;
using ij::core::SharedStack;
using ui::StackOperation;

// What the stack commands read of the active entry, and of the other open images.
struct StackCommandInput {
  ImageDocument active;
  // Includes the active image's own stack, so a size of 1 means that no other image is open.
  std::vector<SharedStack> open_stacks;  // tab order
};

// Copies everything a command needs while the lock is held, so the operations can run without it.
// Empty when there is no active entry, which the caller reports as "no image".
std::optional<StackCommandInput> stack_command_input(const AppContext& context) {
  auto state = context.state->lock();
  const ImageEntry* entry = state->active_entry();
  if (!entry) return std::nullopt;
  StackCommandInput input{entry->document, {}};
  for (const ImageEntry& open : state->documents) input.open_stacks.push_back(open.document.stack);
  return input;
}

// The reslice of the active document: its fields kept, but for what no longer fits a turned stack.
ImageDocument resliced_document(const ImageDocument& source, SharedStack stack, bool axis_yz) {
  // Starting from a full copy carries over every field that is not overwritten below; a field tied
  // to the old plane geometry has to be reset here as well.
  ImageDocument document = source;
  // The slice count comes from the source, because document.stack is replaced on the next line and
  // the calibration below still needs the old depth.
  const std::uint64_t old_slices = source.stack->slices();
  document.stack = std::move(stack);
  document.name = fmt::format("Reslice {} of {}", axis_yz ? "YZ" : "XZ", source.display_title());
  // Threshold, selection and pyramid belong to the planes of the old orientation, and the old z
  // may lie past the end of the new slices, so all of them start afresh.
  document.threshold.reset();
  document.selection.reset();
  document.pyramid.reset();
  document.level = 0;
  document.z = 0;
  document.unsaved = true;
  // Rows of the new image run along the old z axis. The total depth is kept and spread over the
  // new height: 10 slices at spacing 2.0 that became 40 rows give a pixel height of 2.0 * 10 / 40
  // = 0.5.
  if (document.calibration) {
    const ij::core::Calibration old = *source.calibration;
    auto& cal = *document.calibration;
    cal.pixel_width = axis_yz ? old.pixel_height : old.pixel_width;
    cal.pixel_height = old.z_spacing * double(old_slices) / double(document.stack->height());
    // The new slices step along the axis that is no longer in the image: y for XZ, x for YZ.
    cal.z_spacing = axis_yz ? old.pixel_width : old.pixel_height;
  }
  return document;
}

// One document per plane, all loaded before any tab opens, so that a failure opens none.
std::expected<std::vector<ImageDocument>, std::string> plane_documents(const ImageDocument& source) {
  // Planes are walked by flat index over channels, slices and frames alike, so a stack of 2
  // channels and 5 slices yields 10 documents.
  const ij::core::Hyperstack& stack = *source.stack;
  std::vector<ImageDocument> documents;
  documents.reserve(stack.plane_count());
  const std::string title = source.display_title();
  for (std::uint64_t i = 0; i < stack.plane_count(); ++i) {
    auto plane = stack.plane_at(i);
    // The first plane that cannot be loaded ends the whole command, and the documents built so far
    // are dropped with the vector.
    if (!plane) return std::unexpected(plane.error().message());
    auto document =
        ImageDocument::from_stack(ij::core::Hyperstack::from_plane(std::move(*plane)), std::nullopt);
    if (!document) return std::unexpected(document.error().message());
    // Numbers start at 1 and are padded to four digits, so plane 0 of "cells" becomes
    // "cells-0001"; larger numbers simply grow wider.
    document->name = fmt::format("{}-{:04}", title, i + 1);
    document->calibration = source.calibration;
    // Channels vary fastest in the flat plane order, so the remainder gives the channel: with 3
    // channels, plane 4 takes the colours of channel 1. Only the lookup table is copied; the
    // display range stays the one from_stack chose for this plane.
    document->displays[0].lut = source.displays.at(i % stack.channels()).lut;
    documents.push_back(std::move(*document));
  }
  return documents;
}

// Gathers the single-plane images that match the active one in size and pixel type, in the order
// of the open documents, and joins them into one new stack.
std::expected<void, std::string> images_to_stack(ui::AppWindow& window, const AppContext& context,
                                                 const ImageDocument& active) {
  const ij::core::Hyperstack& reference = *active.stack;
  std::vector<SharedStack> matching;
  {
    // Only the shared stacks are collected under the lock; their planes are read after this block
    // has released it.
    auto state = context.state->lock();
    for (const ImageEntry& entry : state->documents) {
      const ij::core::Hyperstack& stack = *entry.document.stack;
      // The active image is the reference but gets no special place: if it has several planes
      // itself, it sets the size and type to match and is left out of the result.
      if (stack.plane_count() == 1 && stack.width() == reference.width() &&
          stack.height() == reference.height() && stack.pixel_type() == reference.pixel_type())
        matching.push_back(entry.document.stack);
    }
  }
  if (matching.size() < 2)
    return std::unexpected(fmt::format("Images to Stack needs at least two single-plane {}×{} {} images",
                                       reference.width(), reference.height(),
                                       ij::core::display_name(reference.pixel_type())));
  std::vector<ij::core::SharedPlane> planes;
  for (const SharedStack& stack : matching) {
    auto plane = stack->plane_at(0);
    if (!plane)
      return std::unexpected(fmt::format("images must share size and type: {}", plane.error().message()));
    // The planes keep the order of the matching images, so that order becomes the slice order.
    planes.push_back(std::move(*plane));
  }
  auto stack = ij::core::Hyperstack::from_slices(std::move(planes));
  if (!stack)
    return std::unexpected(fmt::format("images must share size and type: {}", stack.error().message()));
  // Opens a new tab with displays computed from the data, since the joined images may each have
  // had different ones.
  return add_stack_result(window, context, std::move(*stack), "Stack", false, false);
}

// Each case checks its own precondition, runs the operation on the snapshot in input, and returns
// the error text or hands over the result. No case adds a document before its operation has
// succeeded.
std::expected<void, std::string> stack_command(ui::AppWindow& window, const AppContext& context,
                                               StackOperation code, const StackCommandInput& input) {
  const ImageDocument& active = input.active;
  const SharedStack& stack = active.stack;
  const std::string title = active.display_title();
  const auto failed = [](const ij::ops::OpError& error) { return std::unexpected(error.message()); };
  switch (code) {
    case StackOperation::Concatenate: {
      if (input.open_stacks.size() < 2) return std::unexpected("Concatenate needs at least two open images");
      auto joined = ij::ops::concatenate_stacks(input.open_stacks);
      if (!joined) return failed(joined.error());
      // Displays are requested from the active image, but add_stack_result takes them only if the
      // joined stack has as many channels.
      return add_stack_result(window, context, std::move(*joined), "Concatenated", false, true);
    }
    case StackOperation::ResliceXz:
    case StackOperation::ResliceYz: {
      if (stack->slices() < 2) return std::unexpected("Reslice needs a Z-stack");
      const bool axis_yz = code == StackOperation::ResliceYz;
      // Without a calibration, slices count as far apart as pixels. Otherwise this is the slice
      // spacing in units of the pixel size that stays horizontal: spacing 2.0 over a pixel width
      // of 0.5 gives 4.0 for XZ.
      double z_scale = 1.0;
      if (active.calibration)
        z_scale = active.calibration->z_spacing /
                  (axis_yz ? active.calibration->pixel_height : active.calibration->pixel_width);
      auto resliced = ij::ops::reslice_stack(stack, axis_yz, z_scale);
      if (!resliced) return failed(resliced.error());
      add_document(window, context, resliced_document(active, std::move(*resliced), axis_yz), std::nullopt,
                   false);
      return {};
    }
    case StackOperation::Reverse: {
      std::vector<std::uint64_t> order(stack->slices());
      // Counting up through the reverse iterators fills the vector from its end, so 4 slices give
      // the order 3, 2, 1, 0.
      std::iota(order.rbegin(), order.rend(), std::uint64_t(0));
      auto reversed = ij::ops::select_slices(stack, order);
      if (!reversed) return failed(reversed.error());
      // Replaces the active image under its own title and keeps its displays, because reversing
      // slices leaves the channels as they were.
      return add_stack_result(window, context, std::move(*reversed), title, true, true);
    }
    case StackOperation::RgbColor: {
      std::optional<ij::ops::FlattenOverlay> overlay;
      // A scale bar is drawn into the pixels only when the active image has one; the calibration
      // goes along with it and may be absent.
      if (active.scale_bar) overlay = ij::ops::FlattenOverlay{*active.scale_bar, active.calibration};
      auto flat =
          ij::ops::flatten_channels_to_rgb(stack, active.displays, active.composite, active.c, overlay);
      if (!flat) return failed(flat.error());
      // The channel displays went into the flattened pixels, so they are not carried over to the
      // new tab.
      return add_stack_result(window, context, std::move(*flat), fmt::format("{} (RGB)", title), false,
                              false);
    }
    case StackOperation::RgbStack: {
      auto split = ij::ops::rgb_to_channel_stack(stack);
      if (!split) return failed(split.error());
      // The default channel colours instead of ranges computed from the data's first planes: the three
      // components are shown in red, green and blue over the full 8-bit range.
      std::vector<ij::core::ChannelDisplay> displays;
      for (std::uint64_t c = 0; c < (*split)->channels(); ++c)
        displays.push_back({ij::core::Lut::for_channel(c), 0.0, 255.0, true});
      // Built here rather than through add_stack_result, which could supply only the active
      // image's displays or computed ones, not the fixed set above.
      auto document = ImageDocument::create(std::move(*split), std::nullopt, std::move(displays));
      if (!document) return std::unexpected(document.error().message());
      document->name = title;
      document->calibration = active.calibration;
      keep_view_of(*document, active);
      add_document(window, context, std::move(*document), std::nullopt, true);
      return {};
    }
    case StackOperation::StackToImages: {
      // Counts all planes, not slices, so an image with one slice and two channels is accepted
      // here although Reslice would refuse it.
      if (stack->plane_count() < 2) return std::unexpected("Stack to Images needs a stack");
      auto documents = plane_documents(active);
      if (!documents) return std::unexpected(std::move(documents).error());
      for (ImageDocument& document : *documents)
        add_document(window, context, std::move(document), std::nullopt, false);
      return {};
    }
    case StackOperation::ImagesToStack:
      return images_to_stack(window, context, active);
  }
  // Reached only by a code without a case above; it reports success and changes nothing.
  return {};
}

}  // namespace

// Reads what the result inherits from whichever document is active at the time of this call,
// builds the new document outside the lock, then adds it. On failure the open documents stay as
// they are.
std::expected<void, std::string> add_stack_result(ui::AppWindow& window, const AppContext& context,
                                                  SharedStack stack, std::string title, bool replace,
                                                  bool keep_displays) {
  std::optional<ij::core::Calibration> calibration;
  std::vector<ij::core::ChannelDisplay> displays;
  bool composite = false;
  std::optional<ImageDocument> replaced;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return std::unexpected("no image");
    calibration = entry->document.calibration;
    displays = entry->document.displays;
    composite = entry->document.composite;
    // The full copy is needed only as the source of the view, so it is made just for a
    // replacement.
    if (replace) replaced = entry->document;
  }
  // Kept displays are taken whole, so no range is computed from planes that may have to be read.
  const bool keep = keep_displays && displays.size() == stack->channels();
  // The channel counts were compared beforehand because this statement moves both the stack and
  // the displays away.
  auto document = keep ? ImageDocument::create(std::move(stack), std::nullopt, std::move(displays))
                       : ImageDocument::from_stack(std::move(stack), std::nullopt);
  if (!document) return std::unexpected(document.error().message());
  // The composite flag goes only with kept displays; computed ones keep the flag from_stack set.
  if (keep) document->composite = composite;
  document->name = std::move(title);
  document->calibration = std::move(calibration);
  if (replaced) keep_view_of(*document, *replaced);
  add_document(window, context, std::move(*document), std::nullopt, replace);
  return {};
}

void run_stack_command(ui::AppWindow& window, const AppContext& context, std::uint8_t code) {
  // Must precede the cast to the enumeration below. The bound takes ImagesToStack as the highest
  // code, so an operation numbered after it would be ignored until this line changes.
  if (code > std::uint8_t(StackOperation::ImagesToStack)) return;
  if (!require_plane_view(window)) return;
  const std::optional<StackCommandInput> input = stack_command_input(context);
  if (!input) {
    window.set_status_message(QStringLiteral("no image"));
    return;
  }
  if (auto done = stack_command(window, context, StackOperation(code), *input); !done)
    window.set_status_message(to_qstring(done.error()));
}

void convert_hyperstack(ui::AppWindow& window, const AppContext& context, std::uint8_t operation) {
  if (!require_plane_view(window)) return;
  if (operation == std::uint8_t(ui::HyperstackOperation::StackToHyperstack)) {
    open_parameter_dialog(window, context, quint8(ui::ParamDialogKind::Hyperstack));
    return;
  }
  if (operation != std::uint8_t(ui::HyperstackOperation::HyperstackToStack)) return;
  std::uint64_t planes = 0;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    // The count is copied so that the lock is released before the shape is applied. An image of 2
    // channels, 5 slices and 3 frames has 30 planes and becomes 1 channel, 30 slices, 1 frame.
    planes = entry->document.stack->plane_count();
  }
  apply_hyperstack_shape(window, context, 1, planes, 1);
}

namespace {

using Shared = std::shared_ptr<const AppContext>;

// The two projections receive the shared pointer to the context, since their work continues on
// command threads after the callback returns; the other rows finish within the call and take a
// plain reference.
constexpr HandlerRow stack_row_table[] = {
    {"generate_mip", WiringStep::History,
     with_context<&ui::AppWindow::on_generate_mip>(
         [](ui::AppWindow& w, const Shared& c) { start_max_projection(w, c); })},
    {"run_z_project", WiringStep::Edit,
     with_context<&ui::AppWindow::on_run_z_project>(
         [](ui::AppWindow& w, const Shared& c, quint8 method) { start_z_projection(w, c, method); })},
    {"run_stack_command", WiringStep::Edit,
     with_context<&ui::AppWindow::on_run_stack_command>(
         [](ui::AppWindow& w, const AppContext& c, quint8 code) { run_stack_command(w, c, code); })},
    {"convert_hyperstack", WiringStep::Edit,
     with_context<&ui::AppWindow::on_convert_hyperstack>(
         [](ui::AppWindow& w, const AppContext& c, quint8 op) { convert_hyperstack(w, c, op); })},
};

}  // namespace

// The span points into a table with static storage, so callers may keep it for the life of the
// program.
std::span<const HandlerRow> stack_command_rows() { return stack_row_table; }

}  // namespace app
