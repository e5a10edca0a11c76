/*
 * Replaces a stack whose planes are read or computed on demand with an equal one held wholly in
 * memory, while the UI keeps running. A load starts on the UI thread, from the window's callback
 * or for a computed stack, runs on a command thread and returns as a completion that swaps the
 * stacks. The old stack's pointer ties these steps together: the worker asks with it whether an
 * image still shows the stack, and the completion finds the entries to change with it. The state
 * is locked only for short stretches, so the active image is looked up again after each gap.
 */
#include "app/document/memory.hpp"

#include <fmt/format.h>

#include <QString>
#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/command_thread.hpp"
#include "app/core/image_summary.hpp"
#include "app/core/qt_text.hpp"
#include "app/display/canvas.hpp"
#include "app/display/navigation.hpp"
#include "app/display/playback.hpp"
#include "ij-core/cache.hpp"
#include "ij-core/numeric.hpp"
#include "ui/app_window.hpp"

namespace app {
namespace {

constexpr HandlerRow memory_row_table[] = {
    {"load_into_memory", WiringStep::Edit,
     with_context<&ui::AppWindow::on_load_into_memory>(
         [](ui::AppWindow& w, const std::shared_ptr<const AppContext>& context) {
           load_into_memory(w, context);
         })},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the whole run.
std::span<const HandlerRow> memory_command_rows() { return memory_row_table; }

std::uint64_t image_byte_size(const ij::core::Hyperstack& stack) {
  // An overflowing product becomes the largest value, which is above half of any cache budget, so
  // `keep_computed_stack_in_memory` never starts a load for it.
  return ij::core::checked_product({ij::core::bytes_per_pixel(stack.pixel_type()), stack.width(),
                                    stack.height(), stack.channels(), stack.slices(), stack.frames()})
      .value_or(UINT64_MAX);
}

std::string elapsed_text(std::chrono::nanoseconds elapsed) {
  const double ns = double(elapsed.count());
  // The unit is chosen before rounding, so 999999 ns stays below the millisecond limit and prints
  // as "1000.00µs".
  if (ns >= 1e9) return fmt::format("{:.2f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.2f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.2f}µs", ns / 1e3);
  return fmt::format("{:.2f}ns", ns);
}

LoadIntoMemoryResult load_stack_into_memory(ij::core::SharedStack source, bool report,
                                            const std::function<bool()>& wanted) {
  const auto start = std::chrono::steady_clock::now();
  // The error is a placeholder until the load ends. `source` is kept in the result because the
  // completion compares entries against it.
  LoadIntoMemoryResult result{std::unexpected(ij::core::StackError::empty()), source, {}, report};
  // Both branches give the same shape: an empty outer optional means the load was abandoned, while
  // the inner value holds either the planes or the first plane error.
  auto loads = wanted ? ij::core::load_planes_while(*source, 0, source->plane_count(), wanted)
                      : std::optional(ij::core::load_planes_parallel(*source, 0, source->plane_count()));
  if (!loads) {
    result.abandoned = true;
    result.source = nullptr;
    return result;
  }
  auto& planes = *loads;
  if (!planes) {
    result.loaded = std::unexpected(std::move(planes).error());
  } else {
    // The slots keep the order in which the planes were loaded, because `create` gets a flat list
    // plus the dimensions and has no other hint of which plane is which.
    std::vector<ij::core::PlaneSlot> slots;
    slots.reserve(planes->size());
    for (auto& plane : *planes) slots.push_back(ij::core::PlaneSlot::memory(std::move(plane)));
    result.loaded = ij::core::Hyperstack::create(std::move(slots), source->dims(), source->pixel_type());
  }
  result.elapsed = std::chrono::steady_clock::now() - start;
  return result;
}

void load_into_memory(ui::AppWindow& window, const SharedContext& context) {
  ij::core::SharedStack stack;
  std::string summary;
  {
    // The stack handle and the summary are copied out under the lock, since `entry` must not be
    // used once it is released.
    auto state = context->state->lock();
    const ImageEntry* entry = state->active_entry();
    if (!entry) return;
    stack = entry->document.stack;
    summary = image_summary_text(*entry);
  }
  // No plane depends on a file: a load would only copy the planes.
  if (!stack->is_lazy()) {
    window.set_status_message(to_qstring(summary_with_report(std::move(summary), "already in memory")));
    return;
  }
  start_load_into_memory(window, context, std::move(stack), true);
}

void start_load_into_memory(ui::AppWindow& window, const SharedContext& context, ij::core::SharedStack stack,
                            bool report) {
  // The shift drops the fraction: 1500000 bytes show as 1 MB, and anything below 1048576 bytes as
  // 0 MB.
  if (report)
    window.set_status_message(
        to_qstring(fmt::format("Loading {} MB into memory…", image_byte_size(*stack) >> 20)));
  // Asked before each plane: a stack no image shows any more is not worth reading or computing further.
  auto shown = [state = std::weak_ptr(context->state), raw = stack.get()] {
    const SharedAppState cell = state.lock();
    if (!cell) return false;
    auto locked = cell->lock();
    return std::any_of(locked->documents.begin(), locked->documents.end(),
                       [&](const ImageEntry& entry) { return entry.document.stack.get() == raw; });
  };
  // The context is captured weakly, so a long load does not keep it alive. The lambda is mutable
  // because the stack handle is moved out of it, which makes the body good for one run.
  spawn_command_thread("load into memory", [window = context->window, weak = std::weak_ptr(context),
                                            stack = std::move(stack), report, shown]() mutable {
    auto result =
        std::make_shared<LoadIntoMemoryResult>(load_stack_into_memory(std::move(stack), report, shown));
    // An abandoned load has nothing to hand back: its stack is released here, on the worker.
    if (result->abandoned) return;
    // No event loop to take it: the loaded stack is dropped.
    (void)post_completion(window, weak, Completion{{}, [weak, result](ui::AppWindow& w) {
                                                     const auto context = weak.lock();
                                                     if (!context) return Refresh::None;
                                                     return finish_load_into_memory(w, *context,
                                                                                    std::move(*result));
                                                   }});
  });
}

void keep_computed_stack_in_memory(ui::AppWindow& window, const SharedContext& context,
                                   const ij::core::SharedStack& stack) {
  // A stack that came out of a finished load has memory planes throughout and stops at the next
  // test, so passing it here again starts nothing.
  if (!stack || stack->is_lazy()) return;
  const auto& slots = stack->slots();
  if (std::all_of(slots.begin(), slots.end(), [](const ij::core::PlaneSlot& s) { return s.memory_plane(); }))
    return;
  // With a budget of 1000 bytes, a stack of 500 bytes is loaded and one of 501 is left to be
  // computed on demand.
  if (image_byte_size(*stack) <= ij::core::PlaneCache::instance().stats().budget_bytes / 2)
    start_load_into_memory(window, context, stack, false);
}

Refresh finish_load_into_memory(ui::AppWindow& window, const AppContext& context,
                                LoadIntoMemoryResult result) {
  std::optional<std::string> message;
  std::optional<std::uint64_t> active_identity;
  std::optional<std::array<std::uint64_t, 3>> target;
  {
    auto locked = context.state->lock();
    // After a failure no entry is touched and `active_identity` stays empty, so the function ends
    // below without a redraw.
    if (!result.loaded) {
      if (result.report)
        message = fmt::format("Load into Memory failed: {}", result.loaded.error().message());
    } else {
      const ImageEntry* active = locked->active_entry();
      if (active && active->document.stack == result.source) {
        active_identity = active->identity;
        // Taken before the swap: a plane request for the old stack no longer matches the entry after it.
        target = target_position(*locked, active->identity);
      }
      // Only the handle inside each entry changes, so `active` stays valid and the summary below
      // already describes the new stack. An entry that has moved on to another stack does not
      // match and keeps it.
      for (ImageEntry& entry : locked->documents)
        if (entry.document.stack == result.source) entry.document.stack = *result.loaded;
      if (result.report && active)
        message = summary_with_report(image_summary_text(*active),
                                      fmt::format("loaded in {}", elapsed_text(result.elapsed)));
    }
  }
  if (message) window.set_status_message(to_qstring(*message));
  if (!active_identity || !target) return Refresh::None;
  end_playback(window, context.cells);
  bool at_target = false;
  {
    auto locked = context.state->lock();
    const ImageEntry* active = locked->active_entry();
    // The lock was released while playback was stopped, so the active entry is fetched anew; if
    // another image is active by now, this one's position and redraw no longer matter.
    if (!active || active->identity != *active_identity) return Refresh::None;
    const auto& doc = active->document;
    // If the image shows {0, 4, 0} while the target is {0, 5, 0}, this is false and, in the plain
    // view, slice 5 is requested again below.
    at_target = std::array{doc.c, doc.z, doc.t} == *target;
  }
  // The plane on the canvas is drawn again, from memory now, with the Display tab's histogram.
  if (at_target || alternate_view_active(window))
    return window.brightness_contrast_visible() ? Refresh::RedrawWithHistogram : Refresh::Redraw;
  // On the way to another plane: the request is made again, on the in-memory stack.
  navigate_to_position(window, context, {(*target)[0], (*target)[1], (*target)[2]});
  return Refresh::None;
}

}  // namespace app
