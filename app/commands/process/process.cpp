/*
 * Runs the Process menu's commands on the active image: filters and math, background subtraction,
 * binary operations and the image calculator. All but the calculator build a list with one
 * operation per channel and pass it to the processing-scope hook; they differ in whether each
 * channel gets its own display bounds or an identical copy. The calculator instead builds a new
 * document from two open images. Commands that need typed text leave a request in the shared
 * state, which the dialog's answer consumes. Each handler copies what it needs under a short lock
 * and then works without it.
 */
#include "app/commands/process/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app/commands/analyze/roi_manager.hpp"
#include "app/commands/image/param_fields.hpp"
#include "app/commands/image/threshold.hpp"
#include "app/commands/view/display.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/document_sync.hpp"
#include "app/display/overlays.hpp"
#include "app/document/tabs.hpp"
#include "ij-core/threshold.hpp"
#include "ij-ops/math.hpp"
#include "ij-ops/particles.hpp"
#include "ij-ops/process_operations.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::ops::MathOp;
using ij::ops::Operation;

// Nanoseconds since the epoch, so two runs of a noise command normally get different seeds; a
// count of zero or less becomes 1.
std::uint64_t noise_seed() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns > 0 ? std::uint64_t(ns) : 1;
}

// From the per-channel step on: the operations, the two refusals and the dialog.
void open_scope_for_operation(ui::AppWindow& window, const AppContext& context, const Operation& op,
                              std::string_view label) {
  std::vector<Operation> operations;
  bool float_pixels = false;
  {
    // The lock covers only the reads from the entry. With no active image the command ends
    // silently.
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    float_pixels = entry->document.stack->pixel_type() == ij::core::PixelType::F32;
    operations = expand_operation_per_channel(op, entry->document.displays);
  }
  const auto* math = std::get_if<Operation::Math>(&op.value);
  // The math alternative is looked up in the original `op`, as the per-channel expansion never
  // changes which operation it is.
  if (math && std::holds_alternative<MathOp::Reciprocal>(math->op.value) && !float_pixels) {
    window.set_status_message(to_qstring(reciprocal_needs_float));
    return;
  }
  if (!require_plane_view(window)) return;
  // The hook is an optional callable; when it is not set, nothing is run.
  if (context.open_process_scope) context.open_process_scope(window, operations, label);
}

void rename_active_image(ui::AppWindow& window, const AppContext& context, const QString& typed) {
  const std::string name = typed.trimmed().toStdString();
  // Checked after trimming, so a name of only spaces leaves the old name in place.
  if (name.empty()) return;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    entry->document.name = name;
    entry->document.unsaved = document_has_unsaved_changes(*entry);
  }
  // Both calls come after the lock's block because they are handed the state or context
  // themselves. The tabs and the document view each show data of the renamed entry.
  sync_tabs_to_window(window, context.state);
  sync_active_document_to_window(window, context);
}

}  // namespace

std::optional<ValuePrompt> process_value_prompt(std::uint8_t code) {
  const auto rows = ij::ops::process_operation_rows();
  // The code is used directly as the row index, so the range test must come before `asks_value` is
  // read.
  if (code >= rows.size() || !rows[code].asks_value) return std::nullopt;
  const ij::ops::ProcessOperationRow& row = rows[code];
  return ValuePrompt{fmt::format("{} — {}", row.label, row.argument.prompt), row.argument.default_text};
}

std::pair<Operation, std::string_view> process_command_operation(std::uint8_t code, double value) {
  return ij::ops::process_operation_for_code(code, value, noise_seed());
}

// The result has exactly one operation per display, in channel order; with no displays it is
// empty.
std::vector<Operation> expand_operation_per_channel(const Operation& op,
                                                    std::span<const ij::core::ChannelDisplay> displays) {
  std::vector<Operation> operations;
  operations.reserve(displays.size());
  for (const ij::core::ChannelDisplay& display : displays) {
    Operation copy = op;
    if (auto* math = std::get_if<Operation::Math>(&copy.value)) {
      const double lo = display.min, hi = display.max;
      // Only the bounds are replaced. An Invert on channels shown at 0 to 255 and 50 to 1000
      // becomes {0, 255} and {50, 1000}, while Gamma carries its exponent over.
      if (auto* g = std::get_if<MathOp::Gamma>(&math->op.value)) *g = {g->value, lo, hi};
      if (auto* l = std::get_if<MathOp::Log>(&math->op.value)) *l = {lo, hi};
      if (auto* e = std::get_if<MathOp::Exp>(&math->op.value)) *e = {lo, hi};
      if (auto* i = std::get_if<MathOp::Invert>(&math->op.value)) *i = {lo, hi};
    }
    operations.push_back(std::move(copy));
  }
  return operations;
}

void run_process_operation(ui::AppWindow& window, const AppContext& context, std::uint8_t code) {
  // The 0.0 is a placeholder for commands that take no value; those that do come through
  // `text_input_result`.
  const auto [op, label] = process_command_operation(code, 0.0);
  open_scope_for_operation(window, context, op, label);
}

void open_process_dialog(ui::AppWindow& window, const SharedAppState& state, std::uint8_t code) {
  const auto prompt = process_value_prompt(code);
  if (!prompt) return;
  {
    auto locked = state->lock();
    // Purpose and code are stored together, because the code means something only for
    // `ProcessValue`.
    locked->open_text_input = {TextInputPurpose::ProcessValue, code};
  }
  window.set_text_input_title(to_qstring(prompt->title));
  window.set_text_input_value(to_qstring(prompt->default_text));
  window.set_text_input_visible(true);
}

void text_input_result(ui::AppWindow& window, const AppContext& context, bool accepted) {
  window.set_text_input_visible(false);
  TextInputRequest request;
  {
    auto state = context.state->lock();
    // The request is reset even when the answer is a cancel, so a repeated answer finds the
    // default request and not the old command.
    request = std::exchange(state->open_text_input, TextInputRequest{});
  }
  if (!accepted) return;
  const QString typed = window.text_input_value();
  switch (request.purpose) {
    case TextInputPurpose::None:
      return;
    case TextInputPurpose::RenameImage:
      rename_active_image(window, context, typed);
      return;
    case TextInputPurpose::RenameRoi:
      rename_selected_roi(window, context.state, typed);
      return;
    case TextInputPurpose::ProcessValue:
      // Only this purpose goes on to the number parsing below; the renames use the text as typed
      // and have returned.
      break;
  }
  const std::string text = typed.toStdString();
  const std::optional<double> value = parse_typed_bound(text);
  if (!value) {
    window.set_status_message(to_qstring(fmt::format("Not a number: {}", text)));
    return;
  }
  const auto [op, label] = process_command_operation(request.process_code, *value);
  open_scope_for_operation(window, context, op, label);
}

// For operations that do not depend on a channel's display range: every channel gets an identical
// copy. The count comes from the stack, not from the display list that
// `expand_operation_per_channel` uses.
void run_operation_on_channels(ui::AppWindow& window, const AppContext& context, const Operation& op,
                               std::string_view label) {
  std::uint64_t channels = 0;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    channels = entry->document.stack->channels();
  }
  if (!require_plane_view(window)) return;
  const std::vector<Operation> operations(channels, op);
  if (context.open_process_scope) context.open_process_scope(window, operations, label);
}

std::expected<ij::ops::BackgroundOptions, std::string> background_options_from_dialog(
    std::string_view radius_text, bool light_background, bool create_background, bool no_smoothing) {
  // "nan" and "inf" are numbers here: NaN is not positive, and an infinite ball is the scope's to refuse.
  const std::optional<double> radius = parse_field_number(radius_text);
  if (!radius) return std::unexpected(fmt::format("Subtract Background: not a radius: {}", radius_text));
  if (!(*radius > 0)) return std::unexpected(std::string("Subtract Background: radius must be positive"));
  // The dialog asks for "no smoothing" while the option says whether to smooth, hence the
  // negation.
  return ij::ops::BackgroundOptions{*radius, light_background, create_background, !no_smoothing};
}

void apply_subtract_background(ui::AppWindow& window, const AppContext& context) {
  // The temporary strings live until the end of this full expression, so the radius view stays
  // valid during the call. The error owns its text and can be used afterwards.
  const auto options = background_options_from_dialog(
      window.subtract_background_radius_text().toStdString(), window.subtract_background_light(),
      window.subtract_background_create(), window.subtract_background_no_smoothing());
  if (!options) {
    window.set_status_message(to_qstring(options.error()));
    return;
  }
  run_operation_on_channels(window, context, Operation{Operation::SubtractBackground{*options}},
                            "Subtract Background");
}

void show_image_calculator(ui::AppWindow& window, const AppContext& context) {
  if (window.modal_open()) return;
  std::size_t count = 0, active = 0;
  {
    auto state = context.state->lock();
    count = state->documents.size();
    active = state->active_index;
  }
  // Also protects the modulo below from a count of zero.
  if (count == 0) return;
  QStringList names;
  for (const std::string_view name : ij::ops::calculator_operation_names) names.push_back(to_qstring(name));
  window.set_calculator_operations(names);
  window.set_calculator_image1(int(active));
  // Proposes the next image and wraps around: with 3 images and the last one active (2), the
  // second choice is 0. With a single image both choices are that image.
  window.set_calculator_image2(int((active + 1) % count));
  window.set_calculator_visible(true);
}

void apply_image_calculator(ui::AppWindow& window, const AppContext& context) {
  const int last_code = int(ij::ops::calculator_operation_names.size()) - 1;
  // An out-of-range selection is pulled to the nearest valid code, for example -1 to 0. The code
  // serves both as the enum value and as the index into the names, so the order of the names must
  // match `CalculatorOp`.
  const int code = std::clamp(window.calculator_operation(), 0, last_code);
  const auto op = ij::ops::CalculatorOp(code);
  const bool float_result = window.calculator_float_result();
  const std::size_t first = std::size_t(std::max(window.calculator_image1(), 0));
  const std::size_t second = std::size_t(std::max(window.calculator_image2(), 0));
  // Shared handles keep both stacks alive after the lock is released, even if a tab is closed
  // meanwhile.
  ij::core::SharedStack image1, image2;
  std::string title1, title2;
  std::optional<ij::core::Calibration> calibration;
  {
    auto state = context.state->lock();
    // The indices were chosen when the dialog opened and the document list may have shrunk since,
    // so they are checked again under the same lock that reads the entries.
    if (first >= state->documents.size() || second >= state->documents.size()) return;
    const ij::core::ImageDocument& doc1 = state->documents[first].document;
    const ij::core::ImageDocument& doc2 = state->documents[second].document;
    image1 = doc1.stack;
    image2 = doc2.stack;
    title1 = doc1.display_title();
    title2 = doc2.display_title();
    calibration = doc1.calibration;
  }
  // Returns nothing, which lets each check below report and leave in one statement.
  const auto refuse = [&](std::string_view why) {
    window.set_status_message(to_qstring(fmt::format("Image Calculator: {}", why)));
  };
  if (image1->width() != image2->width() || image1->height() != image2->height())
    return refuse(fmt::format("images differ in size ({}×{} vs {}×{})", image1->width(), image1->height(),
                              image2->width(), image2->height()));
  const std::uint64_t planes1 = image1->plane_count(), planes2 = image2->plane_count();
  // The first image sets the plane count. With 10 planes there, a second image of 1 or 10 planes
  // is accepted and one of 5 is refused; 1 plane against 10 is refused too.
  if (planes2 != 1 && planes2 != planes1)
    return refuse(fmt::format(
        "stacks differ in size ({} vs {} planes); the second image must be a single plane or match", planes1,
        planes2));
  // With a 32-bit result the two types may differ; otherwise the result takes the first image's
  // type, so both must agree.
  if (!float_result && image1->pixel_type() != image2->pixel_type())
    return refuse(fmt::format("images differ in type ({} vs {}): use the 32-bit result option",
                              ij::core::display_name(image1->pixel_type()),
                              ij::core::display_name(image2->pixel_type())));
  const ij::core::PixelType type = float_result ? ij::core::PixelType::F32 : image1->pixel_type();
  std::vector<ij::core::PlaneSlot> slots;
  slots.reserve(planes1);
  // Each slot is lazy and described by a calculator plane that pairs plane i of the first image
  // with plane i of the second, or with plane 0 when the second has only one.
  for (std::uint64_t i = 0; i < planes1; ++i)
    slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<const ij::ops::CalculatorPlane>(
        i, planes2 == 1 ? 0 : i, image1, image2, op, float_result)));
  // Uses the first image's dimensions, which fit because exactly `planes1` slots were made.
  auto stack = ij::core::Hyperstack::create(std::move(slots), image1->dims(), type);
  if (!stack) return refuse(stack.error().message());
  auto document = ij::core::ImageDocument::from_stack(*stack, std::nullopt);
  if (!document) return refuse(document.error().message());
  document->name = fmt::format("Result of {}", title1);
  document->calibration = calibration;
  // Must come before the status is held: the report below appends the status message as it stands
  // after the document was added.
  add_document(window, context, std::move(*document), std::nullopt, false);
  // The result is drawn after this; its summary would otherwise replace the report at once.
  hold_status_on_active_image(window, context.state,
                              fmt::format("{} {} {}    {}", title1, ij::ops::calculator_operation_names[code],
                                          title2, window.status_message().toStdString()));
}

// An empty result is not an error: `run_binary_operation` takes a code outside 1 to 8 as the
// request to convert to a mask.
std::optional<Operation> binary_command_operation(std::uint8_t code) {
  using ij::ops::BinaryOp;
  const auto binary = [](BinaryOp op) { return Operation{Operation::Binary{std::move(op)}}; };
  switch (code) {
    case 1:
      return binary({BinaryOp::Erode{1, 1}});
    case 2:
      return binary({BinaryOp::Dilate{1, 1}});
    case 3:
      return binary({BinaryOp::Open{1, 1}});
    case 4:
      return binary({BinaryOp::Close{1, 1}});
    case 5:
      return binary({BinaryOp::Outline{}});
    case 6:
      return binary({BinaryOp::FillHoles{}});
    case 7:
      return binary({BinaryOp::Skeletonize{}});
    case 8:
      return binary({BinaryOp::Watershed{}});
    default:
      return std::nullopt;
  }
}

void run_binary_operation(ui::AppWindow& window, const SharedContext& shared, std::uint8_t code) {
  const AppContext& context = *shared;
  ij::core::SharedPlane plane;
  bool has_threshold = false;
  {
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    const ij::core::ImageDocument& doc = entry->document;
    // Takes only a plane already in memory, so the UI thread does not wait for a read. The shared
    // handle lets the pixels be examined after the lock is released.
    plane = doc.stack->resident_plane_at(doc.c, doc.z, doc.t);
    has_threshold = doc.threshold.has_value();
  }
  // A plane still loading or read on demand: the command can be repeated once it is shown.
  if (!plane) return;
  // Judged on the displayed plane alone; the other planes of the stack are not looked at.
  const bool mask = ij::ops::is_binary_mask(*plane);
  if (const auto op = binary_command_operation(code)) {
    if (!mask) {
      window.set_status_message(to_qstring(binary_needs_mask));
      return;
    }
    run_operation_on_channels(window, context, *op, "Binary");
    return;
  }
  // A threshold already set on the document takes precedence over the automatic one. This test
  // also precedes the mask test, so a mask with a threshold is still converted.
  if (has_threshold) {
    threshold_create_mask(window, shared);
    return;
  }
  // With no threshold set, an image that is already a mask needs no conversion.
  if (mask) return;
  // The threshold panel's method and background choice, as its Auto button uses them.
  const ij::core::ThresholdRange range =
      ij::core::auto_threshold_plane(*plane, window.threshold_method(), window.threshold_dark_background());
  // The range computed from the displayed plane is applied unchanged to every channel, and to
  // whichever planes the scope covers.
  run_operation_on_channels(window, context, Operation{Operation::Threshold{range.lower, range.upper}},
                            "Convert to Mask");
}

// ---- Registration

namespace {

// Each row binds a window signal to one of the functions above. The wrapper fixes what the lambda
// receives; the binary command takes the shared context itself, because `threshold_create_mask`
// needs it.
constexpr HandlerRow process_row_table[] = {
    {"run_process_operation", WiringStep::Edit,
     with_context<&ui::AppWindow::on_run_process_operation>(
         [](ui::AppWindow& w, const AppContext& c, quint8 code) { run_process_operation(w, c, code); })},
    {"open_process_dialog", WiringStep::Edit,
     with_state<&ui::AppWindow::on_open_process_dialog>(
         [](ui::AppWindow& w, const SharedAppState& state, quint8 code) {
           open_process_dialog(w, state, code);
         })},
    {"text_input_result", WiringStep::Dialogs,
     with_context<&ui::AppWindow::on_text_input_result>(
         [](ui::AppWindow& w, const AppContext& c, bool accepted) { text_input_result(w, c, accepted); })},
    {"apply_subtract_background", WiringStep::Edit,
     with_context<&ui::AppWindow::on_apply_subtract_background>(
         [](ui::AppWindow& w, const AppContext& c) { apply_subtract_background(w, c); })},
    {"show_image_calculator", WiringStep::Edit,
     with_context<&ui::AppWindow::on_show_image_calculator>(
         [](ui::AppWindow& w, const AppContext& c) { show_image_calculator(w, c); })},
    {"apply_image_calculator", WiringStep::Edit,
     with_context<&ui::AppWindow::on_apply_image_calculator>(
         [](ui::AppWindow& w, const AppContext& c) { apply_image_calculator(w, c); })},
    {"run_binary_operation", WiringStep::Edit,
     with_context<&ui::AppWindow::on_run_binary_operation>(
         [](ui::AppWindow& w, const SharedContext& c, quint8 code) { run_binary_operation(w, c, code); })},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const HandlerRow> process_command_rows() { return process_row_table; }

}  // namespace app
