/*
 * Turns Process menu codes into image operations and hands them to the processing-scope dialog.
 * Commands without a value go there directly; the others first store their code in the shared
 * state and show the text-input dialog, whose answer takes that code back and continues on the
 * same path. The same dialog also serves the image and ROI renames, so the stored code decides
 * what an answer means. State locks are confined to short blocks that end before the window is
 * updated.
 */
#include "app/commands/process.hpp"

#include <fmt/format.h>

#include <chrono>

#include "app/commands/display.hpp"
#include "app/commands/roi_manager.hpp"
#include "app/commands/tabs.hpp"
#include "app/core/document_sync.hpp"
#include "ij-ops/process_operations.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

using ij::ops::MathOp;
using ij::ops::Operation;

struct ProcessPromptRow {
  std::uint8_t code;
  ValuePrompt prompt;
};

// A code listed here asks for a value; the default is text because it goes straight into the input
// field. Lookup is by the `code` member, so the gap between 13 and 21 does no harm.
constexpr ProcessPromptRow process_prompts[] = {
    {3, {"Gaussian Blur — sigma (px)", "2"}},
    {4, {"Median — radius (px)", "2"}},
    {5, {"Mean — radius (px)", "2"}},
    {6, {"Minimum — radius (px)", "1"}},
    {7, {"Maximum — radius (px)", "1"}},
    {8, {"Variance — radius (px)", "1"}},
    {9, {"Add — value", "25"}},
    {10, {"Subtract — value", "25"}},
    {11, {"Multiply — factor", "1.25"}},
    {12, {"Divide — divisor", "1.25"}},
    {13, {"Gamma — exponent", "0.5"}},
    {21, {"Set — value", "0"}},
    {22, {"Min — values below become", "0"}},
    {23, {"Max — values above become", "255"}},
    {24, {"AND — value", "255"}},
    {25, {"OR — value", "255"}},
    {26, {"XOR — value", "255"}},
};

// Splits the codes a pending dialog can hold: up to 29 the answer is parsed as a number, above it
// is compared with the rename codes. A rename code at or below this limit would never be reached.
constexpr std::uint8_t last_process_code = 29;

QString process_qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

std::uint64_t noise_seed() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock at or before the epoch gives seed 1, which also keeps a negative count from wrapping
  // to a huge unsigned value.
  return ns > 0 ? std::uint64_t(ns) : 1;
}

// From the per-channel step on: the operations, the two refusals and the dialog.
void open_scope_for_operation(ui::AppWindow& window, const AppContext& context, const Operation& op,
                              std::string_view label) {
  std::vector<Operation> operations;
  bool float_pixels = false;
  {
    // Everything needed later is copied out here, so the lock is released before the window and
    // the dialog hook are called.
    auto state = context.state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    float_pixels = entry->document.stack->pixel_type() == ij::core::PixelType::F32;
    operations = expand_operation_per_channel(op, entry->document.displays);
  }
  const auto* math = std::get_if<Operation::Math>(&op.value);
  // The pixel type is checked only for Reciprocal, and before the scope dialog opens, so a refused
  // command leaves just the status message.
  if (math && std::holds_alternative<MathOp::Reciprocal>(math->op.value) && !float_pixels) {
    window.set_status_message(process_qtext(reciprocal_needs_float));
    return;
  }
  if (!require_plane_view(window)) return;
  if (context.open_process_scope) context.open_process_scope(window, operations, label);
}

void rename_active_image(ui::AppWindow& window, const AppContext& context, const QString& typed) {
  const std::string name = typed.trimmed().toStdString();
  if (name.empty()) return;
  {
    auto state = context.state->lock();
    ImageEntry* entry = state->active_entry();
    if (!entry) return;
    entry->document.name = name;
    // Recomputed after the name is stored, so that the check sees the entry as renamed.
    entry->document.unsaved = document_has_unsaved_changes(*entry);
  }
  sync_tabs_to_window(window, context.state);
  sync_active_document_to_window(window, context);
}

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
};

}  // namespace

// Returns nothing for a code without a row, such as 14, and `open_process_dialog` then leaves the
// state and the window alone.
std::optional<ValuePrompt> process_value_prompt(std::uint8_t code) {
  for (const ProcessPromptRow& row : process_prompts)
    if (row.code == code) return row.prompt;
  return std::nullopt;
}

std::pair<Operation, std::string_view> process_command_operation(std::uint8_t code, double value) {
  return ij::ops::process_operation_for_code(code, value, noise_seed());
}

std::vector<Operation> expand_operation_per_channel(const Operation& op,
                                                    std::span<const ij::core::ChannelDisplay> displays) {
  std::vector<Operation> operations;
  operations.reserve(displays.size());
  for (const ij::core::ChannelDisplay& display : displays) {
    Operation copy = op;
    if (auto* math = std::get_if<Operation::Math>(&copy.value)) {
      const double lo = display.min, hi = display.max;
      // The bounds differ by channel: Gamma with exponent 0.5 on displays 0 to 255 and 100 to 4000
      // becomes {0.5, 0, 255} and {0.5, 100, 4000}. Operations other than these four are copied
      // unchanged.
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
  const auto [op, label] = process_command_operation(code, 0.0);
  open_scope_for_operation(window, context, op, label);
}

void open_process_dialog(ui::AppWindow& window, const SharedAppState& state, std::uint8_t code) {
  const auto prompt = process_value_prompt(code);
  if (!prompt) return;
  {
    auto locked = state->lock();
    // Stored before the dialog is shown, since the answer handler receives only accepted or not
    // and must find the command here.
    locked->open_text_input = code;
  }
  window.set_text_input_title(process_qtext(prompt->title));
  window.set_text_input_value(process_qtext(prompt->default_text));
  window.set_text_input_visible(true);
}

void text_input_result(ui::AppWindow& window, const AppContext& context, bool accepted) {
  window.set_text_input_visible(false);
  std::uint8_t code = no_dialog;
  {
    auto state = context.state->lock();
    // Taken and cleared in one step under the lock, also on cancel, so a stale code cannot be
    // applied to a later answer.
    code = std::exchange(state->open_text_input, no_dialog);
  }
  if (code == no_dialog || !accepted) return;
  const QString typed = window.text_input_value();
  // For code 9 and the text "25", the text parses to 25.0, the operation is built with that value
  // and then expanded per channel. Text that does not parse ends the command, and as the dialog is
  // already hidden, it has to be opened again.
  if (code <= last_process_code) {
    const std::string text = typed.toStdString();
    const std::optional<double> value = parse_typed_bound(text);
    if (!value) {
      window.set_status_message(QString::fromStdString(fmt::format("Not a number: {}", text)));
      return;
    }
    const auto [op, label] = process_command_operation(code, *value);
    open_scope_for_operation(window, context, op, label);
    return;
  }
  if (code == rename_image_input) rename_active_image(window, context, typed);
  if (code == rename_roi_input) rename_selected_roi(window, context.state, typed);
}

std::span<const HandlerRow> process_command_rows() { return process_row_table; }

}  // namespace app
