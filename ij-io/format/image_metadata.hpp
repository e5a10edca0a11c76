#pragma once
// What a reader's metadata says about the document it builds: the C×Z×T shape, the display mode, the
// calibration, the channel ranges and LUTs. TIFF's hyperstack description fills it, and the other readers
// that carry such metadata; the common reader tail applies it.

#include <cstdint>
#include <optional>
#include <vector>

#include "ij-core/calibration.hpp"
#include "ij-core/lut.hpp"
#include "ij-io/display_mode.hpp"

namespace ij::io {

/// Channels, slices and frames.
struct HyperstackDims {
  std::uint64_t channels = 1;
  std::uint64_t slices = 1;
  std::uint64_t frames = 1;
  friend bool operator==(const HyperstackDims&, const HyperstackDims&) = default;
};

/// One display range.
struct DisplayRange {
  double min = 0.0;
  double max = 0.0;
  friend bool operator==(const DisplayRange&, const DisplayRange&) = default;
};

/// What a hyperstack description and the metadata tags say.
struct ImageJMetadata {
  std::optional<HyperstackDims> dims;  ///< present when "channels", "slices" or "frames" had a valid value
  DisplayMode mode = DisplayMode::Unspecified;
  std::optional<ij::core::Calibration> calibration;
  std::vector<DisplayRange> ranges;  ///< from "min"/"max", replaced by the "rang" blocks when there are any
  std::vector<ij::core::Lut> luts;   ///< from the "luts" blocks
};

}  // namespace ij::io
