#include "ij-core/doc.hpp"

#include <tbb/parallel_for.h>

#include <atomic>
#include <optional>
#include <string_view>

#include "ij-core/utf8.hpp"

namespace ij::core {

namespace {

// The last component of `path` when it names a file or folder: trailing separators and "." components
// are passed over; nothing for the root, an empty path or a path ending in "..".
std::optional<std::string_view> final_name(std::string_view p) {
  while (true) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (p == ".") return std::nullopt;
    if (p.ends_with("/.")) {
      p.remove_suffix(2);
      continue;
    }
    break;
  }
  if (p.empty()) return std::nullopt;
  const auto slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::expected<ImageDocument, StackError> ImageDocument::create(SharedStack stack,
                                                               std::optional<std::filesystem::path> path,
                                                               std::vector<ChannelDisplay> displays) {
  const std::uint64_t channels = stack->channels();
  if (displays.size() != channels)
    return std::unexpected(StackError::display_count(channels, displays.size()));
  ImageDocument doc;
  doc.displays = std::move(displays);
  doc.path = std::move(path);
  doc.stack = std::move(stack);
  doc.composite = channels > 1;
  return doc;
}

std::expected<ImageDocument, StackError> ImageDocument::from_stack(SharedStack stack,
                                                                   std::optional<std::filesystem::path> path,
                                                                   FirstPlanes kept) {
  // Each channel's first plane is read (and cached) once, the channels side by side on the pool: a file of
  // many channels would otherwise be read one plane after another. The result is the one of channel order:
  // the first failing channel's error; channels after a known failure are not read.
  const std::uint64_t channels = stack->channels();
  std::vector<std::optional<std::expected<ChannelDisplay, StackError>>> found(channels);
  std::atomic<std::uint64_t> first_failure = channels;
  tbb::parallel_for(std::uint64_t{0}, channels, [&](std::uint64_t c) {
    if (c > first_failure.load(std::memory_order_relaxed)) return;
    found[c] = ChannelDisplay::for_channel(*stack, c);
    // Let go at once, so that only the planes being measured are held side by side.
    if (kept == FirstPlanes::first_kept && c > 0)
      stack->forget_cached_plane(stack->dims().plane_index(c, 0, 0));
    if (*found[c]) return;
    std::uint64_t seen = first_failure.load(std::memory_order_relaxed);
    while (c < seen && !first_failure.compare_exchange_weak(seen, c, std::memory_order_relaxed)) {
    }
  });
  std::vector<ChannelDisplay> displays;
  displays.reserve(channels);
  for (auto& d : found) {
    if (!*d) return std::unexpected(std::move(*d).error());
    displays.push_back(std::move(**d));
  }
  return create(std::move(stack), std::move(path), std::move(displays));
}

std::string ImageDocument::display_title() const {
  if (name) return *name;
  if (path) {
    const std::string& native = path->native();
    if (const auto last = final_name(native)) return utf8_lossy(*last);
  }
  return "Untitled";
}

std::expected<SharedPlane, StackError> ImageDocument::current_plane() const {
  return stack->plane_at_czt(c, z, t);
}

ChannelDisplayRange ImageDocument::current_channel_display_range() const {
  const ChannelDisplay& d = displays[c];
  return {threshold, d.min, d.max};
}

void ImageDocument::copy_channel_luts(std::span<const ChannelDisplay> from, bool composite_flag) {
  if (from.size() != displays.size()) return;
  for (std::size_t i = 0; i < from.size(); ++i) {
    displays[i].lut = from[i].lut;
    displays[i].active = from[i].active;
  }
  composite = composite_flag;
}

}  // namespace ij::core
