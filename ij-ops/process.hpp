#pragma once
// Intensity processes on whole planes: type conversion, burning a display range into the pixel values,
// and threshold masks. Each is one pass over the typed pixels into a new plane of the input's width and
// height, runs on the data-parallel pool, never fails, and gives the same pixels however the work is split.
// Bounds are values on the source pixel scale (a display range or a threshold setting).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-ops/op_error.hpp"

namespace ij::ops {

/// To 8-bit through the display range min..max: integer types scale by 256 / (range + 1) (16-bit bounds
/// truncated first), float by 255 / (max − min), rounded half up, clamped to 0..255, NaN giving 0; RGB
/// becomes ⌊(R + G + B) / 3⌋ whatever the range.
[[nodiscard]] core::PlaneBuffer convert_to_u8(const core::PlaneBuffer& plane, double min, double max);

/// To 16-bit: 8-bit and 16-bit values unchanged; float values round((v − min) · 65535 / max(max − min,
/// 2^-52)) halves away from zero, clamped to 0..65535, NaN giving 0; RGB trunc((R + G + B) / 3).
[[nodiscard]] core::PlaneBuffer convert_to_u16(const core::PlaneBuffer& plane, double min, double max);

/// To 32-bit float: integer values exactly, float copied, RGB (R + G + B) / 3 in double precision.
[[nodiscard]] core::PlaneBuffer convert_to_f32(const core::PlaneBuffer& plane);

/// The display range min..max burnt into the values, keeping the type: with r = max(max − min, smallest
/// normal double), 8-bit clamp(⌊(v − min) · 256 / r⌋, 0, 255), 16-bit clamp(⌊(v − min) · 65536 / r⌋, 0,
/// 65535), RGB each component by the 8-bit rule, float an unchanged copy.
[[nodiscard]] core::PlaneBuffer apply_display_range(const core::PlaneBuffer& plane, double min, double max);

/// An 8-bit mask: 255 where lo ≤ x ≤ hi (x the value, or (R + G + B) / 3 for RGB), else 0; NaN gives 0.
[[nodiscard]] core::PlaneBuffer threshold_plane(const core::PlaneBuffer& plane, double lo, double hi);

// ---- Contrast stretching and equalization ---------------------------------------------------------------

/// The display limits that leave `saturated` percent of the pixels saturated, half at each end: the lower
/// edges of the first bin from below and from above whose running count exceeds total · saturated / 200
/// (truncated). Bins: one per value for 8-bit, 16-bit and RGB (the component mean, floored), 256 bins over
/// [min, max] for float. Nothing when the upper bin is not above the lower one (a constant plane).
[[nodiscard]] std::optional<std::pair<double, double>> saturation_limits(const core::PlaneBuffer& plane,
                                                                         double saturated);

/// The equalization table of m + 1 entries from `counts` (n ≥ m + 1 bins): a square-root-weighted
/// cumulative histogram in which entry i counts bin 0 and bin i once and the bins between twice, scaled
/// so that entry m is m; entry 0 is 0.
[[nodiscard]] std::vector<std::uint32_t> equalization_lut(std::span<const std::uint64_t> counts,
                                                          std::size_t n, std::uint32_t m);

/// Stretches the plane between its `saturation_limits`: integer types (RGB per component) through a table,
/// full range 0..255 or 0..65535 with truncation; float to 0..1, NaN giving 0. A copy when there are no
/// limits.
[[nodiscard]] core::PlaneBuffer normalize_plane(const core::PlaneBuffer& plane, double saturated);

/// Histogram equalization of 8-bit and 16-bit planes through `equalization_lut` over every possible value;
/// float and RGB planes are copied.
[[nodiscard]] core::PlaneBuffer equalize_plane(const core::PlaneBuffer& plane);

// ---- Convolution, outliers, NaN removal and noise --------------------------------------------------------
// Per-channel rules of the float-channel pipeline: a channel is width × height 32-bit floats, row-major.
// Neighbourhoods repeat the nearest edge pixel past the plane.

/// The kw × kh convolution of a channel (kernel row-major, odd sizes, applied as written: kernel row 0
/// meets the row above the pixel). Products are single precision, summed in double in kernel order, and
/// scaled by 1 / sum of the kernel when `normalize` is set and the sum is not 0. Rows run on the pool.
[[nodiscard]] std::vector<float> convolve_channel(std::span<const float> channel, std::uint64_t width,
                                                  std::uint64_t height, std::span<const float> kernel,
                                                  std::uint64_t kw, std::uint64_t kh, bool normalize);
/// The same into `out` (width × height values, not overlapping `channel`).
void convolve_channel_into(std::span<const float> channel, std::uint64_t width, std::uint64_t height,
                           std::span<const float> kernel, std::uint64_t kw, std::uint64_t kh, bool normalize,
                           std::span<float> out);
/// The instruction sets the convolution's inner loop is built for. The best one the processor runs is used;
/// every path gives the same bits.
enum class ConvolvePath { Baseline, Avx2, Avx512 };
/// The paths this processor runs.
[[nodiscard]] std::vector<ConvolvePath> convolve_paths();
/// `convolve_channel_into` on a chosen path (one the processor does not run falls back to the baseline).
void convolve_channel_into(std::span<const float> channel, std::uint64_t width, std::uint64_t height,
                           std::span<const float> kernel, std::uint64_t kw, std::uint64_t kh, bool normalize,
                           std::span<float> out, ConvolvePath path);

/// Source row y of a channel, `width` values written to `dst`.
using ConvolveRowLoad = std::function<void(std::uint64_t y, float* dst)>;
/// Output row y of a channel, `width` values; the row is valid only during the call.
using ConvolveRowStore = std::function<void(std::uint64_t y, const float* row)>;
/// `convolve_channel` with the channel's rows produced by `load` and the results handed to `store`, so that
/// typed planes convert row by row instead of through whole float copies; the values are the same. Both run
/// on pool threads at once, for different rows; `load` may be called more than once for a row, `store` is
/// called once for each.
void convolve_rows(std::uint64_t width, std::uint64_t height, std::span<const float> kernel, std::uint64_t kw,
                   std::uint64_t kh, bool normalize, const ConvolveRowLoad& load,
                   const ConvolveRowStore& store);

/// Replaces, in place, the values that lie more than `threshold` above (`bright`) or below their median:
/// `channel` takes `median` there. Comparisons are strict, in single precision, false with NaN.
void replace_outliers(std::span<float> channel, std::span<const float> median, float threshold, bool bright);

/// Each NaN pixel of a float plane takes the median of the non-NaN values of its circular neighbourhood of
/// max(radius, 0.5) (for an even count, the middle value nearest the row's last non-NaN value, or that
/// value itself when it lies between); it stays NaN when there are none. Other types are copied. Fails
/// only when the radius is too large for the neighbourhood list.
[[nodiscard]] std::expected<core::PlaneBuffer, OpError> remove_nans(const core::PlaneBuffer& plane,
                                                                    double radius);

/// The SplitMix64 generator of the random operations: one state per call, seeded by the operation's seed
/// and the plane index, so a recomputed plane gets the same numbers and planes differ.
class SplitMix64 {
 public:
  static constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15ull;

  explicit constexpr SplitMix64(std::uint64_t state) noexcept : state_(state) {}
  /// state = seed XOR (plane index × golden gamma), wrapping.
  [[nodiscard]] static constexpr SplitMix64 for_plane(std::uint64_t seed,
                                                      std::uint64_t plane_index) noexcept {
    return SplitMix64(seed ^ (plane_index * golden_gamma));
  }
  /// Advances the state and returns the mixed 64-bit value.
  constexpr std::uint64_t next() noexcept {
    state_ += golden_gamma;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  /// A uniform number in [0, 1): the top 53 bits of `next()` × 2^-53.
  constexpr double next_uniform() noexcept { return static_cast<double>(next() >> 11) * 0x1p-53; }

 private:
  std::uint64_t state_;
};

/// Adds Gaussian noise of standard deviation `sd` to every value in order, two draws per value (Box–Muller,
/// cosine branch).
void add_gaussian_noise(std::span<float> channel, double sd, SplitMix64& random);

/// Sets each value, with one draw u each, to `bright` when u < fraction / 2, to 0 when u < fraction.
void add_salt_and_pepper(std::span<float> channel, double fraction, float bright, SplitMix64& random);

/// The salt value of a plane: the type's maximum for integer types and RGB, the largest non-NaN value of a
/// float plane (the lowest float when there is none).
[[nodiscard]] float salt_value(const core::PlaneBuffer& plane);

}  // namespace ij::ops
