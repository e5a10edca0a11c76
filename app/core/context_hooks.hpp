#pragma once
// The hooks of the context bundle that are filled after the bundle is made, and the two guards against a
// hook that is empty where it should not be. A closure keeps the copy of the bundle it was given when it
// was installed; a hook filled in the original after that copy stays empty in the copy, so the closure's
// request would go nowhere. `HookAudit` notes every copy `build_workspace` hands out and names any that was
// made before a hook it lacks was filled; `report_empty_hook` is what a request that meets an empty hook
// calls instead of returning silently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct AppContext;

/// Bit `i` set when the `i`-th hook of `context_hook_names()` is empty in `context`.
[[nodiscard]] std::uint32_t empty_context_hooks(const AppContext& context);

/// The hooks `empty_context_hooks` looks at, by their field names, in bit order.
[[nodiscard]] std::vector<std::string_view> context_hook_names();

/// The copies of a bundle handed out while it is being filled. UI thread.
class HookAudit {
 public:
  /// Notes that `holder` (a callback's name, a worker or a state) took a copy of `context` now.
  void note(std::string_view holder, const AppContext& context);
  /// Once the bundle is complete (`context`): one line per copy that lacks a hook `context` has, naming
  /// the holder and the hooks ("wand_select_at lacks post_selection_job"), or none when every copy is
  /// as complete as `context`. A hook empty in `context` too is a worker this build did not start.
  [[nodiscard]] std::optional<std::string> faults(const AppContext& context) const;

 private:
  struct Copy {
    std::string holder;
    std::uint32_t empty = 0;
  };
  std::vector<Copy> copies_;
};

/// Called by a request that found the hook `hook` empty, before it gives up. Writes one line to the
/// standard error by default; a test program installs a handler that fails the test. Any thread.
void report_empty_hook(std::string_view hook);

/// Replaces what `report_empty_hook` does; null restores the default. Set before any request runs.
void set_empty_hook_handler(void (*handler)(std::string_view hook));

}  // namespace app
