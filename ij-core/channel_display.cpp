#include "ij-core/channel_display.hpp"

#include "ij-core/stack.hpp"
#include "ij-core/value_range.hpp"

namespace ij::core {

std::expected<ChannelDisplay, StackError> ChannelDisplay::for_channel(const Hyperstack& stack,
                                                                      std::uint64_t c) {
  auto plane = stack.plane_at_czt(c, 0, 0);
  if (!plane) return std::unexpected(std::move(plane).error());
  ChannelDisplay d{Lut::grays(), 0.0, 255.0, true};
  const PixelType type = (*plane)->pixel_type();
  if (type == PixelType::U16 || type == PixelType::F32) {
    const auto [lo, hi] = min_max(**plane);
    d.min = lo;
    // Also taken when a bound is NaN: the range must never be empty.
    d.max = hi > lo ? hi : lo + 1.0;
  }
  return d;
}

}  // namespace ij::core
