#pragma once
// How one channel of a document is shown.

#include <cstdint>
#include <expected>

#include "ij-core/lut.hpp"
#include "ij-core/stack_error.hpp"

namespace ij::core {

class Hyperstack;

/// How one channel is shown: its colour table, its display range [min, max] and whether it takes part in
/// composite display.
struct ChannelDisplay {
  Lut lut;
  double min = 0.0;
  double max = 255.0;
  bool active = true;
  friend bool operator==(const ChannelDisplay&, const ChannelDisplay&) = default;

  /// The default display of channel c: "Grays", active, range 0–255 for 8-bit and RGB stacks, else the
  /// minimum and maximum of plane (c, 0, 0), with max raised to min + 1 when it is not above min. Reads
  /// (or computes) that plane. Errors: `OutOfPosition` (c, 0, 0) when c ≥ C or the stack has no slice or
  /// frame; the plane's load errors.
  [[nodiscard]] static std::expected<ChannelDisplay, StackError> for_channel(const Hyperstack& stack,
                                                                             std::uint64_t c);
};

}  // namespace ij::core
