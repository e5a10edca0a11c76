#pragma once
// The seventeen automatic threshold methods and the contract by which the threshold panel's Auto action
// uses them. Each method takes a histogram of n bins (256 from the application) and returns one bin index,
// the last bin of the lower class; a negative result means that no threshold was found. The methods work on
// counts only and are pure, except the two that take a mutable list, change it while they work and leave it
// as it was. Counts must be non-negative (other lists give some answer, with no undefined behaviour).
// Every method then returns −1 or a bin in [0, n − 1] and finishes in a bounded number of steps; integer
// sums are formed in 128 bits. Any thread may call any function here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/threshold_range.hpp"

namespace ij::core {

struct PlaneHistogram;

/// The methods in the order of the panel's list; the code is the list index.
enum class AutoThresholdMethod : std::uint8_t {
  Default = 0,
  Huang = 1,
  Intermodes = 2,
  IsoData = 3,
  IJ_IsoData = 4,
  Li = 5,
  MaxEntropy = 6,
  Mean = 7,
  MinError = 8,
  Minimum = 9,
  Moments = 10,
  Otsu = 11,
  Percentile = 12,
  RenyiEntropy = 13,
  Shanbhag = 14,
  Triangle = 15,
  Yen = 16,
};

/// The number of methods.
inline constexpr std::size_t auto_threshold_method_count = 17;

/// The method's display name, the same as its enumerator's ("Default", …, "IJ_IsoData", …, "Yen").
[[nodiscard]] std::string_view display_name(AutoThresholdMethod method) noexcept;

/// The method of a list index from the panel, clamped to 0–16.
[[nodiscard]] AutoThresholdMethod auto_threshold_method_from_index(std::int64_t index) noexcept;

/// The per-bin tables that the entropy methods share, for a histogram h of n bins with total N:
/// norm[i] = h[i]/N, p1 the running sum of norm (p1[i] includes i), p2[i] = 1 − p1[i], and the entropy
/// range: `first` the first i with |p1[i]| ≥ 2^−52 (0 if none), `last` the last i ≥ first with
/// |p2[i]| ≥ 2^−52 (n − 1 if none). With N = 0 the tables hold NaN.
struct NormalizedHistogram {
  std::vector<double> norm;
  std::vector<double> p1;
  std::vector<double> p2;
  std::size_t first = 0;
  std::size_t last = 0;
};

/// An owned copy of the counts, for the methods that change the list they are given.
[[nodiscard]] std::vector<std::int64_t> histogram_to_vec(std::span<const std::int64_t> h);

/// The counts of a plane histogram as the signed 64-bit list that the methods take.
[[nodiscard]] std::vector<std::int64_t> histogram_to_vec(const PlaneHistogram& histogram);

/// The shared tables of `h` (see `NormalizedHistogram`).
[[nodiscard]] NormalizedHistogram normalized_histogram(std::span<const std::int64_t> h);

/// The Kapur entropy of the split after bin `it` (0 ≤ it < n): the Shannon entropies of the occupied bins
/// at or below `it`, normalised by p1[it], and above it, normalised by p2[it], added.
[[nodiscard]] double max_entropy_helper(std::span<const std::int64_t> h, const NormalizedHistogram& tables,
                                        std::size_t it);

/// The Renyi-entropy split for one alpha (0.5 or 2): the first t in [first, last] with the largest
/// positive entropy, 0 when there is none.
[[nodiscard]] std::int64_t renyi_threshold(const NormalizedHistogram& tables, double alpha);

/// IJ_IsoData with the largest count damped to 1.5 times the second largest when it is more than twice it.
[[nodiscard]] std::int64_t threshold_default(std::span<const std::int64_t> h);
/// Huang and Wang's fuzzy entropy with Shannon's function; −1 if no split has a finite measure.
[[nodiscard]] std::int64_t threshold_huang(std::span<const std::int64_t> h);
/// Prewitt and Mendelsohn: smooths until bimodal, then the middle of the two maxima; −1 when fewer than
/// 3 bins or still not bimodal after 10,000 smoothings.
[[nodiscard]] std::int64_t threshold_intermodes(std::span<const std::int64_t> h);
/// Ridler and Calvard's iterative selection; −1 when no bin up to n − 2 is its classes' mean.
[[nodiscard]] std::int64_t threshold_isodata(std::span<const std::int64_t> h);
/// The iterative intermeans variant that ignores the first and last bins; 128 (n/2) with fewer than two
/// occupied bins between them. Sets h[0] and h[n − 1] to 0 while it works and restores them.
[[nodiscard]] std::int64_t threshold_ij_isodata(std::span<std::int64_t> h);
/// Li's minimum cross entropy, iterative form.
[[nodiscard]] std::int64_t threshold_li(std::span<const std::int64_t> h);
/// Kapur, Sahoo and Wong's maximum entropy; −1 when no split has a positive entropy.
[[nodiscard]] std::int64_t threshold_max_entropy(std::span<const std::int64_t> h);
/// The mean bin index (integer division); −1 when the counts add up to 0 or less.
[[nodiscard]] std::int64_t threshold_mean(std::span<const std::int64_t> h);
/// Kittler and Illingworth's minimum error, iterated from the Mean threshold. The iteration stops on a
/// repeated threshold, a negative discriminant or a NaN step; a threshold that cycles through several
/// values gives the smallest of the cycle, a step past the last bin gives n − 1, and a negative threshold
/// gives −1.
[[nodiscard]] std::int64_t threshold_min_error(std::span<const std::int64_t> h);
/// Prewitt and Mendelsohn: smooths until bimodal, then the first minimum between; −1 when fewer than 3
/// bins, not bimodal after 10,000 smoothings or no minimum found.
[[nodiscard]] std::int64_t threshold_minimum(std::span<const std::int64_t> h);
/// Tsai's moment preservation; −1 when the moments give no split.
[[nodiscard]] std::int64_t threshold_moments(std::span<const std::int64_t> h);
/// Otsu's largest between-class variance, the first bin on ties; −1 when no variance is positive.
[[nodiscard]] std::int64_t threshold_otsu(std::span<const std::int64_t> h);
/// Doyle's percentile with the fraction 0.5; −1 when the counts add up to 0.
[[nodiscard]] std::int64_t threshold_percentile(std::span<const std::int64_t> h);
/// Kapur, Sahoo and Wong with Renyi entropies of orders 0.5, 1 and 2, combined by weights.
[[nodiscard]] std::int64_t threshold_renyi_entropy(std::span<const std::int64_t> h);
/// Shanbhag's fuzzy entropy; −1 when no split has a finite measure.
[[nodiscard]] std::int64_t threshold_shanbhag(std::span<const std::int64_t> h);
/// Zack's triangle method. Reverses the list while it works when the longer tail lies above the peak and
/// leaves it in its former order. A split at the very end of such a tail gives n − 1.
[[nodiscard]] std::int64_t threshold_triangle(std::span<std::int64_t> h);
/// Yen's maximum correlation; −1 when no criterion is positive.
[[nodiscard]] std::int64_t threshold_yen(std::span<const std::int64_t> h);

/// Runs one method on `h`, on a copy for the two methods that change their list.
[[nodiscard]] std::int64_t threshold_by_method(AutoThresholdMethod method, std::span<const std::int64_t> h);

/// The Auto action's bin: with fewer than two bins or no occupied bin 0; with one occupied bin a, a − 1
/// (0 when a is 0); with two occupied bins a < b, b − 1; otherwise the method's result, negative results
/// becoming 0 (and, defensively, results past the last bin n − 1).
[[nodiscard]] std::int64_t auto_threshold_bin(AutoThresholdMethod method, std::span<const std::int64_t> h);

/// The pixel value of bin t of a histogram taken over [min, max] (the plane's `min_max`):
/// 8-bit and RGB: t. 16-bit: min + t/255 × (max − min) rounded halves away from zero, when max > min, else
/// min. Float: min + t/255 × (max − min) when max > min, else min.
[[nodiscard]] double threshold_bin_value(PixelType type, std::int64_t t, double min, double max) noexcept;

/// The range that a threshold value v selects: [v, top] with a dark background (bright objects), else
/// [bottom, v]; (bottom, top) is (0, 255) for 8-bit and RGB, (0, 65535) for 16-bit and (−1e30, 1e30) for
/// float planes.
[[nodiscard]] ThresholdRange threshold_side_range(PixelType type, double v, bool dark_background) noexcept;

/// The whole Auto action after the plane has been measured. With the method's bin t (the last bin of the
/// lower class), a dark background selects [value(t + 1), top] (lowered to top when past it) and a light
/// one [bottom, value(t)]. `histogram` is the plane's histogram for 8-bit
/// and RGB planes and the histogram of the plane scaled to 8 bits over [min, max] (`to_u8_range`) for
/// 16-bit and float planes; (min, max) is the plane's `min_max`; `method_index` comes from the panel and is
/// clamped to 0–16.
[[nodiscard]] ThresholdRange auto_threshold_range(PixelType type, const PlaneHistogram& histogram, double min,
                                                  double max, std::int64_t method_index,
                                                  bool dark_background);

/// The Auto action on one plane: `min_max` of the plane, the histogram of the plane itself (8-bit, RGB) or of
/// its 8-bit version over [min, max] (16-bit, float), then `auto_threshold_range`.
[[nodiscard]] ThresholdRange auto_threshold_plane(const PlaneBuffer& plane, std::int64_t method_index,
                                                  bool dark_background);

}  // namespace ij::core
