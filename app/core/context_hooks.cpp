/*
 * Reduces the hooks of a context bundle to a bit mask and compares such masks to find copies taken
 * too early. One constant table ties a name and an emptiness test to each bit, and the mask, the
 * name list and the audit text all walk it in the same order. HookAudit stores a mask at each note
 * and judges them in faults, so faults gives a useful answer only after the last hook is filled.
 * The handler for empty hooks is a separate process-wide atomic pointer.
 */
#include "app/core/context_hooks.hpp"

#include <atomic>
#include <cstdio>
#include <functional>

#include "app/core/app_context.hpp"

namespace app {
namespace {

// Every hook of the bundle that a module fills after `create_model_and_engine` or that a display worker
// start fills; the order is the bit order.
struct HookRow {
  std::string_view name;
  bool (*empty)(const AppContext&);
};

// The member pointer is a template argument, so the lambda captures nothing and converts to the
// plain function pointer a row stores.
template <auto Member>
constexpr HookRow hook(std::string_view name) {
  return {name, [](const AppContext& c) { return !(c.*Member); }};
}

// A row's index is its bit: post_plane_render is bit 0, post_retained_preview bit 1. A hook
// without a row goes unnoticed by the audit.
constexpr HookRow hook_rows[] = {
    hook<&AppContext::post_plane_render>("post_plane_render"),
    hook<&AppContext::post_retained_preview>("post_retained_preview"),
    hook<&AppContext::post_prefetch>("post_prefetch"),
    hook<&AppContext::post_viewport_tiles>("post_viewport_tiles"),
    hook<&AppContext::post_plane_request>("post_plane_request"),
    hook<&AppContext::drop_plane_request>("drop_plane_request"),
    hook<&AppContext::post_histogram>("post_histogram"),
    hook<&AppContext::render_presenter>("render_presenter"),
    hook<&AppContext::post_selection_job>("post_selection_job"),
    hook<&AppContext::post_copy>("post_copy"),
    hook<&AppContext::save_and_close>("save_and_close"),
    hook<&AppContext::open_process_scope>("open_process_scope"),
    hook<&AppContext::volume_view_mode>("volume_view_mode"),
    hook<&AppContext::cells>("cells"),
};
// The mask has 32 bits, and shifting 1u by 32 or more would be undefined.
static_assert(std::size(hook_rows) <= 32);

std::atomic<void (*)(std::string_view)> empty_hook_handler{nullptr};

}  // namespace

std::uint32_t empty_context_hooks(const AppContext& context) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < std::size(hook_rows); ++i)
    if (hook_rows[i].empty(context)) bits |= 1u << i;
  return bits;
}

std::vector<std::string_view> context_hook_names() {
  std::vector<std::string_view> names;
  for (const HookRow& row : hook_rows) names.push_back(row.name);
  return names;
}

void HookAudit::note(std::string_view holder, const AppContext& context) {
  // Stores the mask, not the bundle, and its own copy of the name, so neither argument has to
  // outlive the call.
  copies_.push_back({std::string(holder), empty_context_hooks(context)});
}

std::optional<std::string> HookAudit::faults(const AppContext& context) const {
  const std::uint32_t empty_at_end = empty_context_hooks(context);
  std::string text;
  for (const Copy& copy : copies_) {
    // Keeps the hooks empty in the copy but filled at the end: copy 0b101 and end 0b100 leave
    // 0b001, reported as post_plane_render.
    const std::uint32_t lacking = copy.empty & ~empty_at_end;
    if (lacking == 0) continue;
    if (!text.empty()) text += '\n';
    text += copy.holder + " lacks";
    for (std::size_t i = 0; i < std::size(hook_rows); ++i)
      if (lacking & (1u << i)) text += " " + std::string(hook_rows[i].name);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

void report_empty_hook(std::string_view hook) {
  // One load serves both the null test and the call, so a handler reset in between cannot lead to
  // a null call.
  if (auto* handler = empty_hook_handler.load()) return handler(hook);
  // A string_view need not end in a null character, so the length is passed as the precision.
  std::fprintf(stderr, "quellvista: a request found the hook %.*s empty and was dropped\n",
               static_cast<int>(hook.size()), hook.data());
}

void set_empty_hook_handler(void (*handler)(std::string_view hook)) { empty_hook_handler.store(handler); }

}  // namespace app
