#pragma once
// The 256-bin histogram of one whole plane, the input of the display-range, threshold and contrast code.
// Every pixel type yields 256 bins, so callers never need to know how many values a type has; only 8-bit
// and RGB planes have bins exactly one value wide. 16-bit and float planes are binned over the range of
// values actually present.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ij::core {

class PlaneBuffer;

/// The number of bins of every plane histogram.
inline constexpr std::size_t histogram_bins = 256;

/// The histogram of one plane: 256 counts and the value range they cover. A plain value.
struct PlaneHistogram {
  /// Entry i is the number of pixels in bin i (saturated at 2^32 − 1, which no plane within the
  /// per-plane budget reaches).
  std::array<std::uint32_t, histogram_bins> counts{};
  /// The value at the lower edge of bin 0.
  double lower = 0.0;
  /// The upper end of the range; the value `upper` itself falls into bin 255.
  double upper = 1.0;
  /// True when bin i holds exactly the value i (8-bit and RGB planes, range [0, 255]).
  bool unit_bins = false;

  /// 1 when `unit_bins`, else (upper − lower)/256; bin i covers [lower + i·width, lower + (i + 1)·width)
  /// and the top value lies in bin 255.
  [[nodiscard]] double bin_width() const noexcept {
    return unit_bins ? 1.0 : (upper - lower) / static_cast<double>(histogram_bins);
  }

  friend bool operator==(const PlaneHistogram&, const PlaneHistogram&) = default;
};

/// The histogram of a whole plane. By type:
/// - 8-bit: bin = the value; range [0, 255], unit bins.
/// - RGB: bin = ⌊(red + green + blue)/3⌋; range [0, 255], unit bins.
/// - 16-bit: bins span [lo, hi] of the values present (scale 256/(hi − lo), the top value clamped into bin
///   255); one value v gives range [v, v + 1] with every pixel in bin 0.
/// - float: bins span [min, max] of the non-NaN values (infinities count), [min, min + 1] when all equal;
///   NaN pixels are in no bin; a NaN or negative bin position counts as bin 0.
/// A 16-bit plane without pixels, or a float plane without a non-NaN pixel, gives 256 empty bins over
/// [0, 1], not unit bins; an empty 8-bit or RGB plane gives 256 empty unit bins.
/// Pure, never fails. Large planes are counted on the shared TBB pool in chunks of 262,144 pixels; the
/// result does not depend on the split. Any thread may call it.
[[nodiscard]] PlaneHistogram histogram(const PlaneBuffer& plane);

}  // namespace ij::core
