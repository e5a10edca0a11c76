#pragma once
// Load into Memory: a stack whose planes are read from their file on demand is read whole, on a command
// thread that fans out over the data-parallel pool, into a stack of the same dimensions whose planes are
// all in memory. Its completion puts the new stack into every tab that still shows the old one and draws
// the active plane again from memory.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "app/core/completion.hpp"
#include "app/core/handlers.hpp"
#include "ij-core/stack.hpp"

namespace ui {
class AppWindow;
}

namespace app {

/// The handler rows of `load_into_memory`.
[[nodiscard]] std::span<const HandlerRow> memory_command_rows();

/// Width × height × C × Z × T × bytes per sample (1, 2, 4, or 3 for RGB); saturates at the largest value.
[[nodiscard]] std::uint64_t image_byte_size(const ij::core::Hyperstack& stack);

/// "1.25s", "850.00ms", "12.50µs": the duration with two decimals in the largest unit it reaches.
[[nodiscard]] std::string elapsed_text(std::chrono::nanoseconds elapsed);

/// What the load-into-memory thread hands back.
struct LoadIntoMemoryResult {
  std::expected<ij::core::SharedStack, ij::core::StackError> loaded;
  ij::core::SharedStack source;  // null when abandoned
  std::chrono::nanoseconds elapsed{0};
  bool report = false;
  bool abandoned = false;  // stopped because no image showed the stack any more
};

/// The thread's work: every plane of `source` through `load_planes_parallel`, then a stack of the same
/// dimensions and pixel type over the loaded planes, with a new identity; or the first plane error. With
/// `wanted`, asked before each plane starts (`load_planes_while`): once it answers false, no further plane
/// is read or computed and the result is abandoned, holding neither stack. Any thread.
[[nodiscard]] LoadIntoMemoryResult load_stack_into_memory(ij::core::SharedStack source, bool report,
                                                          const std::function<bool()>& wanted = {});

/// `load_into_memory`: the active image's stack is loaded with reporting on; a stack with no plane read from
/// a file is only reported as in memory; nothing without an image.
/// UI thread.
void load_into_memory(ui::AppWindow& window, const SharedContext& context);

/// Shows "Loading {} MB into memory…" (whole MiB) when `report`, then loads `stack` on a command thread;
/// the result comes back through `finish_load_into_memory` while the window and `context` live. The load
/// stops, starting no further plane, once no open image shows `stack` (it was closed, undone or replaced)
/// or the state has ended. UI thread.
void start_load_into_memory(ui::AppWindow& window, const SharedContext& context, ij::core::SharedStack stack,
                            bool report);

/// A computed stack (no plane read from a file) that is not yet wholly in memory and needs at most half the
/// plane-cache budget is loaded into memory in the background, without a report: a processing result as it
/// is installed, and again as an undo or redo brings it back (its first load stopped when it was undone).
/// UI thread.
void keep_computed_stack_in_memory(ui::AppWindow& window, const SharedContext& context,
                                   const ij::core::SharedStack& stack);

/// The completion: a failure shows "Load into Memory failed: {}" when reporting; a loaded stack replaces the
/// old one in every entry that holds it, and with reporting the status line shows the active image's
/// summary and "    loaded in {elapsed}". When the active entry held the old stack, playback is stopped and
/// the view goes on to the position it was headed for: a plane asked for on the old stack is asked for
/// again on the new one; at that position already (or in a view other than the plain plane) its plane is
/// drawn again (the answer asks for the redraw). UI thread.
[[nodiscard]] Refresh finish_load_into_memory(ui::AppWindow& window, const AppContext& context,
                                              LoadIntoMemoryResult result);

}  // namespace app
