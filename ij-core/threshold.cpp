/*
 * Picks a threshold for a plane from its histogram and turns it into a range of pixel values.
 * auto_threshold_plane counts the pixels, scaling 16-bit and float planes to 8 bits first, and
 * auto_threshold_range carries on from the counts. auto_threshold_bin settles lists with at most
 * two occupied bins itself and otherwise runs the chosen method, whose answer is the last bin of
 * the lower class, or -1 if it finds none. That bin is mapped back to a pixel value and extended
 * to one end of the type's range. Two methods write to the counts they are given and so work on
 * copies.
 */
#include "ij-core/threshold.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "ij-core/histogram.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/value_range.hpp"

namespace ij::core {
namespace {

using Counts = std::span<const std::int64_t>;

// The smallest relative difference of doubles: below it a running probability counts as 0.
constexpr double epsilon = 2.220446049250313e-16;
// Smoothings that Intermodes and Minimum try before they give up.
constexpr int max_smoothings = 10'000;

double as_double(std::int64_t v) { return static_cast<double>(v); }
double as_double(std::size_t v) { return static_cast<double>(v); }
// Bins are returned as signed numbers so that -1 can stand for "no threshold".
std::int64_t as_index(std::size_t i) { return static_cast<std::int64_t>(i); }

// Truncation toward zero that saturates, NaN giving 0.
std::int64_t truncated(double v) { return saturate_cast<std::int64_t>(v); }
// Rounds down for negative values too: -0.5 becomes -1 here but 0 in truncated.
std::int64_t floored(double v) { return saturate_cast<std::int64_t>(std::floor(v)); }

// Integer sums are formed in 128 bits so that no count list can overflow them.
__int128 integer_total(Counts h) {
  __int128 n = 0;
  for (std::int64_t v : h) n += v;
  return n;
}

// The sum is exact and rounded once at the end, instead of gathering a rounding error with each
// bin.
double total(Counts h) { return static_cast<double>(integer_total(h)); }

// Among equal counts the lowest bin wins. An empty list gives 0, which is not a valid index, so
// callers check for that first.
std::size_t first_largest(Counts h) {
  return static_cast<std::size_t>(std::max_element(h.begin(), h.end()) - h.begin());
}

// The mean bin of [begin, end): Σ k·h[k] / Σ h[k] in double precision (NaN when the bins are empty).
double mean_index(Counts h, std::size_t begin, std::size_t end) {
  double num = 0.0, den = 0.0;
  for (std::size_t k = begin; k < end; ++k) {
    num += as_double(k) * as_double(h[k]);
    den += as_double(h[k]);
  }
  return num / den;
}

// Prewitt and Mendelsohn's test: exactly two strict local maxima among the inner bins.
bool is_bimodal(const std::vector<double>& y) {
  // Only strict peaks count, so a flat top such as 0 5 5 0 is no mode. The scan stops at the third
  // peak.
  int modes = 0;
  for (std::size_t i = 1; i + 1 < y.size(); ++i)
    if (y[i - 1] < y[i] && y[i + 1] < y[i] && ++modes > 2) return false;
  return modes == 2;
}

// Three-point mean from the old values; the two ends divide their two-value sums by 3 as well.
void smooth(std::vector<double>& y, std::vector<double>& scratch) {
  // Needs at least two values, since both ends read a neighbour; bimodal_smoothing lets no list
  // shorter than three through.
  const std::size_t n = y.size();
  scratch.resize(n);
  scratch[0] = (y[0] + y[1]) / 3.0;
  for (std::size_t i = 1; i + 1 < n; ++i) scratch[i] = (y[i - 1] + y[i] + y[i + 1]) / 3.0;
  scratch[n - 1] = (y[n - 2] + y[n - 1]) / 3.0;
  // Swapping keeps both buffers allocated, so thousands of passes do not allocate anew.
  y.swap(scratch);
}

// Smooths h until it is bimodal; nothing when it has fewer than 3 bins or stays unimodal.
std::optional<std::vector<double>> bimodal_smoothing(Counts h) {
  if (h.size() < 3) return std::nullopt;
  std::vector<double> y(h.size()), scratch;
  for (std::size_t i = 0; i < h.size(); ++i) y[i] = as_double(h[i]);
  // The test comes before the smoothing, so counts that already have two peaks are returned as
  // they are.
  for (int done = 0; !is_bimodal(y); ++done) {
    if (done == max_smoothings) return std::nullopt;
    smooth(y, scratch);
  }
  return y;
}

// Entropy of a two-way split with shares mu and 1 - mu. At exactly 0 or 1 it would be 0 · log 0,
// which is NaN; threshold_huang filters out those values before calling.
double entropy_measure(double mu) { return -mu * std::log(mu) - (1.0 - mu) * std::log(1.0 - mu); }

}  // namespace

std::string_view display_name(AutoThresholdMethod method) noexcept {
  // Indexed by the enum's numeric value, so the names must stay in the order of the enumerators. A
  // missing name would compile and leave an empty string at the end.
  static constexpr std::array<std::string_view, auto_threshold_method_count> names = {
      "Default",    "Huang",        "Intermodes", "IsoData",  "IJ_IsoData", "Li",
      "MaxEntropy", "Mean",         "MinError",   "Minimum",  "Moments",    "Otsu",
      "Percentile", "RenyiEntropy", "Shanbhag",   "Triangle", "Yen"};
  return names[static_cast<std::size_t>(method)];
}

// An index outside the list is not an error: a negative one gives the first method and one too
// large gives the last.
AutoThresholdMethod auto_threshold_method_from_index(std::int64_t index) noexcept {
  return static_cast<AutoThresholdMethod>(
      std::clamp<std::int64_t>(index, 0, auto_threshold_method_count - 1));
}

std::vector<std::int64_t> histogram_to_vec(std::span<const std::int64_t> h) { return {h.begin(), h.end()}; }

std::vector<std::int64_t> histogram_to_vec(const PlaneHistogram& histogram) {
  return {histogram.counts.begin(), histogram.counts.end()};
}

// Turns counts into shares, with p1 the share up to and including a bin and p2 the share above it.
// For {0, 2, 2, 0} p1 is 0, 0.5, 1, 1 and p2 is 1, 0.5, 0, 0, so first and last are both 1. Splits
// between first and last leave something on either side. With a total of 0 the shares are NaN, the
// searches find nothing, and first and last keep the ends of the list.
NormalizedHistogram normalized_histogram(std::span<const std::int64_t> h) {
  const std::size_t n = h.size();
  const double count = total(h);
  NormalizedHistogram t;
  t.norm.resize(n);
  t.p1.resize(n);
  t.p2.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    t.norm[i] = as_double(h[i]) / count;
    t.p1[i] = i == 0 ? t.norm[0] : t.p1[i - 1] + t.norm[i];
    t.p2[i] = 1.0 - t.p1[i];
  }
  t.first = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (std::fabs(t.p1[i]) >= epsilon) {
      t.first = i;
      break;
    }
  t.last = n == 0 ? 0 : n - 1;
  // The decrement happens inside the condition, so the scan visits n - 1 down to t.first inclusive
  // without the unsigned index running below 0.
  for (std::size_t i = n; i-- > t.first;)
    if (std::fabs(t.p2[i]) >= epsilon) {
      t.last = i;
      break;
    }
  return t;
}

// Adds the entropies of the two classes made by splitting after bin it, each scaled by its own
// share. For {1, 1, 1, 1} split after bin 1 each class gives log 2, together about 1.386. Empty
// bins are skipped because 0 · log 0 is NaN.
double max_entropy_helper(std::span<const std::int64_t> h, const NormalizedHistogram& t, std::size_t it) {
  double below = 0.0, above = 0.0;
  for (std::size_t k = 0; k <= it; ++k)
    if (h[k] != 0) {
      const double x = t.norm[k] / t.p1[it];
      below -= x * std::log(x);
    }
  for (std::size_t k = it + 1; k < h.size(); ++k)
    if (h[k] != 0) {
      const double x = t.norm[k] / t.p2[it];
      above -= x * std::log(x);
    }
  return below + above;
}

std::int64_t renyi_threshold(const NormalizedHistogram& t, double alpha) {
  const std::size_t n = t.norm.size();
  const double term = 1.0 / (1.0 - alpha);
  auto power_sum = [&](std::size_t begin, std::size_t end, double scale) {
    double sum = 0.0;
    for (std::size_t k = begin; k < end; ++k) {
      if (alpha == 0.5)
        sum += std::sqrt(t.norm[k] / scale);
      else if (alpha == 2.0)
        sum += t.norm[k] * t.norm[k] / (scale * scale);
      else
        sum += std::pow(t.norm[k] / scale, alpha);
    }
    return sum;
  };
  double best = 0.0;
  std::int64_t split = 0;
  // An empty list still has first = last = 0, so without this the loop would read bin 0.
  if (n == 0) return split;
  for (std::size_t it = t.first; it <= t.last; ++it) {
    const double product = power_sum(0, it + 1, t.p1[it]) * power_sum(it + 1, n, t.p2[it]);
    // A product of 0 or NaN counts as entropy 0 and so cannot win. If no split wins the answer is
    // bin 0, not -1, which lets threshold_renyi_entropy use it as an index.
    const double e = product > 0.0 ? term * std::log(product) : 0.0;
    if (e > best) {
      best = e;
      split = as_index(it);
    }
  }
  return split;
}

// Runs the intermeans iteration after capping a dominant peak. With a mode of 1000 and a runner-up
// of 100 the mode is cut to 150. When only one bin is occupied the runner-up is 0 and the mode
// stays as it is, since the cap would erase it.
std::int64_t threshold_default(std::span<const std::int64_t> h) {
  if (h.empty()) return -1;
  std::vector<std::int64_t> copy = histogram_to_vec(h);
  const std::size_t mode = first_largest(h);
  std::int64_t second = 0;
  for (std::size_t i = 0; i < copy.size(); ++i)
    if (i != mode) second = std::max(second, copy[i]);
  // A mode more than twice the runner-up would drag the intermeans towards itself.
  if (second > 0 && __int128{copy[mode]} > 2 * __int128{second})
    copy[mode] = truncated(as_double(second) * 1.5);
  return threshold_ij_isodata(copy);
}

// Moves a split upwards until it meets the midpoint of the mean bins on either side. The counts
// are changed during the run and restored before returning, so nothing else may read them
// meanwhile.
std::int64_t threshold_ij_isodata(std::span<std::int64_t> h) {
  const std::size_t n = h.size();
  if (n == 0) return -1;
  // The end bins usually hold clipped pixels; they take no part.
  const std::int64_t saved_first = h[0], saved_last = h[n - 1];
  h[0] = 0;
  h[n - 1] = 0;
  const Counts c(h.data(), n);
  std::size_t lo = 0;
  while (lo < n && c[lo] == 0) ++lo;
  std::size_t hi = n;
  while (hi > 0 && c[hi - 1] == 0) --hi;
  // The middle of the list is the answer when fewer than two inner bins are occupied.
  std::int64_t result = as_index(n / 2);
  // The test of lo must come first: with no occupied bin hi is 0 and hi - 1 would wrap around.
  if (lo < n && lo < hi - 1) {
    // From here hi is the last occupied bin itself, not one past it. Bins lo and hi are both
    // occupied and stay on opposite sides of the split, so neither mean divides by zero.
    hi -= 1;
    std::size_t j = lo;
    double r = 0.0;
    for (;;) {
      const double m1 = mean_index(c, lo, j + 1);
      const double m2 = mean_index(c, j + 1, hi + 1);
      r = (m1 + m2) / 2.0;
      // With only bins 1 and 6 occupied, equally, the midpoint is 3.5. The split moves from 1 to 2
      // because 3.5 is at least 3, stops there because 3.5 is below 4, and the result is
      // floor(4.0) = 4.
      if (r >= as_double(j + 2) && j + 1 < hi - 1)
        ++j;
      else
        break;
    }
    result = floored(r + 0.5);
  }
  h[0] = saved_first;
  h[n - 1] = saved_last;
  return result;
}

// Chooses the split with the least fuzziness: each pixel belongs to its class the more fully the
// nearer its bin lies to the class mean, and the summed entropy of these memberships is made
// smallest.
std::int64_t threshold_huang(std::span<const std::int64_t> h) {
  const std::size_t n = h.size();
  if (n == 0) return -1;
  std::size_t first = 0;
  while (first < n && h[first] == 0) ++first;
  // If nothing is occupied, first and last fall back to the two ends of the list.
  if (first == n) first = 0;
  std::size_t last = n - 1;
  while (last > first && h[last] == 0) --last;
  if (h[last] == 0) last = n - 1;
  const double term = 1.0 / (as_double(last) - as_double(first));

  std::vector<double> mu0(n, 0.0), mu1(n, 0.0);
  double num = 0.0, den = 0.0;
  for (std::size_t i = first; i < n; ++i) {
    num += as_double(i) * as_double(h[i]);
    den += as_double(h[i]);
    mu0[i] = num / den;
  }
  num = den = 0.0;
  // Filled from the top down, with mu1[i - 1] the mean of bins i and above, which is the upper
  // class for a split after i - 1. Stopping at i = 1 keeps that index from wrapping.
  for (std::size_t i = last; i >= 1; --i) {
    num += as_double(i) * as_double(h[i]);
    den += as_double(h[i]);
    mu1[i - 1] = num / den;
  }

  auto measure = [&](std::size_t k, double mean) {
    const double mu = 1.0 / (1.0 + term * std::fabs(as_double(k) - mean));
    // Near 0 and 1 the entropy tends to 0 while its logarithms run off, so 0 is returned directly.
    // A bin 5 away from the mean with a term of 1/10 has membership 1 / 1.5 = 0.667 and entropy
    // 0.637.
    if (mu < 1e-6 || mu > 0.999999) return 0.0;
    return as_double(h[k]) * entropy_measure(mu);
  };
  double best = std::numeric_limits<double>::max();
  std::int64_t split = -1;
  for (std::size_t t = 0; t < n; ++t) {
    double e = 0.0;
    for (std::size_t k = 0; k <= t; ++k) e += measure(k, mu0[t]);
    for (std::size_t k = t + 1; k < n; ++k) e += measure(k, mu1[t]);
    // The strict comparison keeps the lowest of several equal splits.
    if (e < best) {
      best = e;
      split = as_index(t);
    }
  }
  return split;
}

std::int64_t threshold_intermodes(std::span<const std::int64_t> h) {
  const auto y = bimodal_smoothing(h);
  if (!y) return -1;
  std::int64_t modes[2] = {0, 0};
  int found = 0;
  for (std::size_t i = 1; i + 1 < y->size() && found < 2; ++i)
    if ((*y)[i - 1] < (*y)[i] && (*y)[i + 1] < (*y)[i]) modes[found++] = as_index(i);
  // The smoothed list has exactly two peaks, so both entries are filled. The half is rounded down:
  // peaks at 40 and 101 give 70.
  return (modes[0] + modes[1]) / 2;
}

std::int64_t threshold_minimum(std::span<const std::int64_t> h) {
  // The highest occupied bin of the original counts bounds the search. Smoothing spreads counts
  // beyond it, and a dip out there would mean nothing.
  std::size_t top = 0;
  for (std::size_t i = h.size(); i-- > 0;)
    if (h[i] > 0) {
      top = i;
      break;
    }
  const auto y = bimodal_smoothing(h);
  if (!y) return -1;
  // Returns the first bin that is lower than the one before it and not higher than the next, so a
  // flat valley answers with its left edge.
  for (std::size_t i = 1; i < top; ++i)
    if ((*y)[i - 1] > (*y)[i] && (*y)[i + 1] >= (*y)[i]) return as_index(i);
  return -1;
}

std::int64_t threshold_isodata(std::span<const std::int64_t> h) {
  const std::int64_t n = as_index(h.size());
  // The scan for an occupied bin starts at 1, so g begins just above the first one found and the
  // lower class has something in it.
  std::int64_t g = 0;
  for (std::int64_t i = 1; i < n; ++i)
    if (h[i] > 0) {
      g = i + 1;
      break;
    }
  // Limits the range to the list, so a start past the end simply gives an empty class.
  auto class_sums = [&](std::int64_t begin, std::int64_t end, __int128& count, __int128& moment) {
    count = moment = 0;
    for (std::int64_t k = std::max<std::int64_t>(begin, 0); k < std::min(end, n); ++k) {
      count += h[k];
      moment += __int128{k} * h[k];
    }
  };
  for (;;) {
    // Bin g belongs to neither class.
    __int128 lower_count, lower_moment, upper_count, upper_moment;
    class_sums(0, g, lower_count, lower_moment);
    class_sums(g + 1, n, upper_count, upper_moment);
    if (lower_count > 0 && upper_count > 0) {
      // The division is between integers, so class means are cut to whole bins before being
      // averaged. Keeping the fraction would change which g matches.
      const auto l = static_cast<double>(lower_moment / lower_count);
      const auto u = static_cast<double>(upper_moment / upper_count);
      // Accepts the first g equal to the rounded midpoint of both means. For {0, 4, 0, 4, 0} g
      // starts at 2, the means are 1 and 3, and 2 is returned.
      if (g == floored((l + u) * 0.5 + 0.5)) return g;
    }
    // Also reached when a class is empty. As g rises with each round, the loop must end.
    ++g;
    if (g > n - 2) return -1;
  }
}

std::int64_t threshold_li(std::span<const std::int64_t> h) {
  const std::size_t n = h.size();
  if (n == 0) return -1;
  // An empty class has a mean of NaN, which is replaced by 0.
  auto mean_or_zero = [&](std::size_t begin, std::size_t end) {
    const double m = mean_index(h, begin, end);
    return std::isnan(m) ? 0.0 : m;
  };
  double next = mean_index(h, 0, n);
  for (;;) {
    const double old = next;
    const std::int64_t t = truncated(old + 0.5);
    const double below =
        t < 0 ? 0.0 : mean_or_zero(0, std::min<std::size_t>(static_cast<std::size_t>(t), n - 1) + 1);
    const double above = t >= as_index(n) - 1
                             ? 0.0
                             : mean_or_zero(static_cast<std::size_t>(std::max<std::int64_t>(t + 1, 0)), n);
    // The next threshold is the logarithmic mean of both class means: 2 and 8 give -6 / -1.386 =
    // 4.33, rounded to 4. If only the lower mean is 0, its logarithm is minus infinity and the
    // quotient becomes 0.
    const double temp = (below - above) / (std::log(below) - std::log(above));
    // Rounds half away from zero; a NaN quotient becomes 0.
    next = as_double(temp < -epsilon ? truncated(temp - 0.5) : truncated(temp + 0.5));
    if (std::fabs(next - old) <= 0.5) return t;
  }
}

std::int64_t threshold_max_entropy(std::span<const std::int64_t> h) {
  if (h.empty()) return -1;
  const NormalizedHistogram t = normalized_histogram(h);
  // Starts just above 0, so a split whose entropy is exactly 0 does not count and the answer can
  // remain -1.
  double best = std::numeric_limits<double>::denorm_min();
  std::int64_t split = -1;
  for (std::size_t it = t.first; it <= t.last; ++it) {
    const double e = max_entropy_helper(h, t, it);
    if (e > best) {
      best = e;
      split = as_index(it);
    }
  }
  return split;
}

std::int64_t threshold_mean(std::span<const std::int64_t> h) {
  const __int128 count = integer_total(h);
  // Covers both an empty list and one with only zeros, neither of which has a mean.
  if (count <= 0) return -1;
  __int128 moment = 0;
  for (std::size_t k = 0; k < h.size(); ++k) moment += __int128{as_index(k)} * h[k];
  // Integer division drops the fraction: {0, 1, 2} has moment 5 and count 3, giving bin 1.
  return static_cast<std::int64_t>(moment / count);
}

// Fits a normal curve to each side of the threshold and moves the threshold to where the two
// weighted curves cross, repeating until it settles.
std::int64_t threshold_min_error(std::span<const std::int64_t> h) {
  const std::int64_t n = as_index(h.size());
  if (n == 0) return -1;
  // Running sums of h[k], k·h[k] and k²·h[k]; A(j) is a[max(j, 0)].
  std::vector<double> a(h.size()), b(h.size()), c(h.size());
  double sa = 0.0, sb = 0.0, sc = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    const double v = as_double(h[k]), kd = as_double(k);
    sa += v;
    sb += kd * v;
    sc += kd * kd * v;
    a[k] = sa;
    b[k] = sb;
    c[k] = sc;
  }
  const double an = sa, bn = sb, cn = sc;

  // The iteration can cycle between thresholds or step past the last bin. Every negative threshold
  // gives the same sums, so n + 1 states exist (key n stands for all of them); the visit index of each
  // finds a cycle within n + 2 steps.
  auto key = [n](std::int64_t t) { return static_cast<std::size_t>(t < 0 ? n : t); };
  auto result = [n](std::int64_t t) { return t < 0 ? std::int64_t{-1} : std::min(t, n - 1); };
  std::vector<std::int64_t> visited_at(h.size() + 1, -1);
  std::vector<std::int64_t> path;
  std::int64_t t = threshold_mean(h);
  for (;;) {
    visited_at[key(t)] = as_index(path.size());
    path.push_back(t);
    // A negative threshold uses the sums of bin 0, since the arrays have no entry below that.
    const std::size_t j = static_cast<std::size_t>(std::max<std::int64_t>(t, 0));
    // Running sums give both classes without another pass: mu and nu are their means, p and q
    // their shares, sigma2 and tau2 their variances.
    const double mu = b[j] / a[j];
    const double nu = (bn - b[j]) / (an - a[j]);
    const double p = a[j] / an;
    const double q = (an - a[j]) / an;
    const double sigma2 = c[j] / a[j] - mu * mu;
    const double tau2 = (cn - c[j]) / (an - a[j]) - nu * nu;
    // These are the coefficients of w0·x² - 2·w1·x + w2 = 0, whose solution is the crossing point.
    const double w0 = 1.0 / sigma2 - 1.0 / tau2;
    const double w1 = mu / sigma2 - nu / tau2;
    const double w2 = (mu * mu / sigma2 - nu * nu / tau2) + std::log10(sigma2 * q * q / (p * tau2 * p));
    const double s = w1 * w1 - w2 * w0;
    // No real solution means that the curves do not cross, and the current threshold stands.
    if (s < 0.0) return result(t);
    const double temp = (w1 + std::sqrt(s)) / w0;
    // NaN arises, for instance, when a class is empty and its mean is 0 / 0.
    if (std::isnan(temp)) return result(t);
    const std::int64_t next = floored(temp);
    if (next == t) return result(t);
    // Must come before the lookup below, because visited_at has no entry for bins past the end.
    if (next >= n) return n - 1;
    // A threshold seen before means the steps from there on repeat forever. The smallest one in
    // the cycle is returned, so the answer does not depend on where the cycle was entered.
    if (const std::int64_t seen = visited_at[key(next)]; seen >= 0)
      return result(*std::min_element(path.begin() + seen, path.end()));
    t = next;
  }
}

// Finds the two-level image that has the same first three moments as the histogram, then the bin
// at which the share of its darker level has been passed.
std::int64_t threshold_moments(std::span<const std::int64_t> h) {
  const double count = total(h);
  std::vector<double> p(h.size());
  double m1 = 0.0, m2 = 0.0, m3 = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    const double kd = as_double(k);
    p[k] = as_double(h[k]) / count;
    m1 += kd * p[k];
    m2 += kd * kd * p[k];
    m3 += kd * kd * kd * p[k];
  }
  const double cd = m2 - m1 * m1;
  const double c0 = (m1 * m3 - m2 * m2) / cd;
  const double c1 = (m1 * m2 - m3) / cd;
  const double root = std::sqrt(c1 * c1 - 4.0 * c0);
  // The levels z0 and z1 are the roots of z² + c1·z + c0, and p0 is the share of z0. Equal counts
  // in bins 0 and 3 give levels 0 and 3 and a share of 0.5.
  const double z0 = 0.5 * (-c1 - root);
  const double z1 = 0.5 * (-c1 + root);
  const double p0 = (z1 - m1) / (z1 - z0);
  double sum = 0.0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    sum += p[k];
    // If all pixels share one bin, cd is 0 and p0 becomes NaN. No sum exceeds NaN, so the answer
    // is -1.
    if (sum > p0) return as_index(k);
  }
  return -1;
}

std::int64_t threshold_otsu(std::span<const std::int64_t> h) {
  const std::size_t n = h.size();
  const double scale = 1.0 / total(h);
  std::vector<double> omega(n), mu(n);
  double w = 0.0, m = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    const double p = scale * as_double(h[k]);
    w += p;
    m += as_double(k) * p;
    omega[k] = w;
    mu[k] = m;
  }
  const double mu_total = m;
  double best = 0.0;
  std::int64_t split = -1;
  for (std::size_t k = 0; k < n; ++k) {
    const double d = mu_total * omega[k] - mu[k];
    // Variance between the classes, from running sums alone. For {2, 0, 2} bins 0 and 1 both score
    // 1 and the strict test keeps bin 0. At bin 2 the upper class is empty and 0 / 0 gives NaN.
    const double variance = d * d / (omega[k] * (1.0 - omega[k]));
    if (variance > best) {  // false for NaN
      best = variance;
      split = as_index(k);
    }
  }
  return split;
}

std::int64_t threshold_percentile(std::span<const std::int64_t> h) {
  const double count = total(h);
  double best = 1.0;
  std::int64_t split = -1;
  __int128 running = 0;
  for (std::size_t k = 0; k < h.size(); ++k) {
    running += h[k];
    // Picks the bin whose cumulative share comes nearest to one half: {1, 1, 4} has distances
    // 0.33, 0.17 and 0.5, so bin 1 wins. A total of 0 gives NaN throughout and leaves -1.
    const double distance = std::fabs(static_cast<double>(running) / count - 0.5);
    if (distance < best) {
      best = distance;
      split = as_index(k);
    }
  }
  return split;
}

std::int64_t threshold_renyi_entropy(std::span<const std::int64_t> h) {
  if (h.empty()) return -1;
  const NormalizedHistogram t = normalized_histogram(h);
  double best = 0.0;
  // Starts at 0 and not -1, because the value later serves as an index.
  std::int64_t t2 = 0;
  for (std::size_t it = t.first; it <= t.last; ++it) {
    const double e = max_entropy_helper(h, t, it);
    if (e > best) {
      best = e;
      t2 = as_index(it);
    }
  }
  std::int64_t t1 = renyi_threshold(t, 0.5);
  std::int64_t t3 = renyi_threshold(t, 2.0);
  // From here the three thresholds are told apart only by size; which entropy gave which no longer
  // matters.
  std::int64_t sorted[3] = {t1, t2, t3};
  std::sort(std::begin(sorted), std::end(sorted));
  t1 = sorted[0];
  t2 = sorted[1];
  t3 = sorted[2];
  double beta1, beta2, beta3;
  const bool low_close = std::abs(t1 - t2) <= 5, high_close = std::abs(t2 - t3) <= 5;
  // Thresholds within 5 bins of each other count as agreeing. In each of the four cases the betas
  // add up to 4, which keeps the final weights at a sum of 1.
  if (low_close) {
    beta1 = high_close ? 1.0 : 0.0;
    beta2 = high_close ? 2.0 : 1.0;
    beta3 = high_close ? 1.0 : 3.0;
  } else {
    beta1 = high_close ? 3.0 : 1.0;
    beta2 = high_close ? 1.0 : 2.0;
    beta3 = high_close ? 0.0 : 1.0;
  }
  const auto i1 = static_cast<std::size_t>(t1), i3 = static_cast<std::size_t>(t3);
  const double omega = t.p1[i3] - t.p1[i1];
  // A weighted mean of the three thresholds: the share up to t1 goes to the lowest, the share
  // above t3 to the highest, and the share between them is divided by the betas.
  return truncated(as_double(t1) * (t.p1[i1] + 0.25 * omega * beta1) + 0.25 * as_double(t2) * omega * beta2 +
                   as_double(t3) * (t.p2[i3] + 0.25 * omega * beta3));
}

std::int64_t threshold_shanbhag(std::span<const std::int64_t> h) {
  const std::size_t n = h.size();
  if (n == 0) return -1;
  const NormalizedHistogram t = normalized_histogram(h);
  double best = std::numeric_limits<double>::max();
  std::int64_t split = -1;
  for (std::size_t it = t.first; it <= t.last; ++it) {
    // With this factor the logarithms below take arguments of at least 0.5, since p1 before the
    // split is no larger than p1 at it. The same holds for p2 above the split.
    const double a = 0.5 / t.p1[it];
    double below = 0.0;
    for (std::size_t k = 1; k <= it; ++k) below -= t.norm[k] * std::log(1.0 - a * t.p1[k - 1]);
    below = a * below;
    const double b = 0.5 / t.p2[it];
    double above = 0.0;
    for (std::size_t k = it + 1; k < n; ++k) above -= t.norm[k] * std::log(1.0 - b * t.p2[k]);
    above = b * above;
    // The best split is the one where both classes carry the most nearly equal information.
    const double e = std::fabs(below - above);
    if (e < best) {
      best = e;
      split = as_index(it);
    }
  }
  return split;
}

std::int64_t threshold_triangle(std::span<std::int64_t> h) {
  const std::int64_t n = as_index(h.size());
  if (n == 0) return -1;
  std::int64_t lo = 0;
  for (std::int64_t i = 0; i < n; ++i)
    if (h[i] > 0) {
      // One bin before the first occupied one, where the list allows, so the line starts at the
      // foot of the tail.
      lo = std::max<std::int64_t>(i - 1, 0);
      break;
    }
  std::int64_t hi = n > 1 ? 1 : 0;
  for (std::int64_t i = n - 1; i >= 1; --i)
    if (h[i] > 0) {
      hi = i < n - 1 ? i + 1 : i;
      break;
    }
  std::int64_t peak = as_index(first_largest(h));

  // The line is always drawn along the longer tail; with it above the peak, work on the mirrored list.
  const bool reversed = peak - lo < hi - peak;
  if (reversed) {
    std::reverse(h.begin(), h.end());
    // The upper end of the original list becomes the lower end of the mirrored one.
    lo = n - 1 - hi;
    peak = n - 1 - peak;
  }
  // Returns after the mirroring go through here so that the caller's counts regain their order.
  auto finish = [&](std::int64_t result) {
    if (reversed) std::reverse(h.begin(), h.end());
    return result;
  };
  if (lo == peak) return finish(reversed ? n - 1 - hi : lo);

  // The vector (nx, ny) is perpendicular to the line that rises to the peak, signed so that bins
  // below the line have a positive distance.
  double nx = as_double(h[peak]);
  double ny = as_double(lo - peak);
  const double d = std::sqrt(nx * nx + ny * ny);
  nx /= d;
  ny /= d;
  const double c = nx * as_double(lo) + ny * as_double(h[lo]);
  std::int64_t split = lo;
  double best = 0.0;
  // For {0, 1, 2, 10, 0} the line runs from bin 0 to bin 3. Bin 2 lies farthest below it, so split
  // is 2 and the answer 1. The mirrored list {0, 10, 2, 1, 0} also has split 2 and returns 5 - 2 =
  // 3.
  for (std::int64_t i = lo + 1; i <= peak; ++i) {
    const double dist = nx * as_double(i) + ny * as_double(h[i]) - c;
    if (dist > best) {
      split = i;
      best = dist;
    }
  }
  // A tail that never falls below the line leaves the split at its far end; mirrored back that would be
  // bin n, one past the last.
  return finish(reversed ? std::min(n - split, n - 1) : split - 1);
}

std::int64_t threshold_yen(std::span<const std::int64_t> h) {
  const std::size_t n = h.size();
  if (n == 0) return -1;
  const NormalizedHistogram t = normalized_histogram(h);
  std::vector<double> q1(n), q2(n);
  double running = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    running += t.norm[k] * t.norm[k];
    q1[k] = running;
  }
  q2[n - 1] = 0.0;
  // q2[k] sums the squared shares above bin k, so nothing lies above the last bin and its entry is
  // 0.
  for (std::size_t k = n - 1; k-- > 0;) q2[k] = q2[k + 1] + t.norm[k + 1] * t.norm[k + 1];
  // Treats the logarithm of 0 as 0, so a split with an empty class scores no infinite value.
  auto log_or_zero = [](double x) { return x > 0.0 ? std::log(x) : 0.0; };
  double best = std::numeric_limits<double>::denorm_min();
  std::int64_t split = -1;
  for (std::size_t k = 0; k < n; ++k) {
    // For {1, 1, 1, 1} split after bin 1 this is 2·log 0.25 - log(0.125 · 0.125), about 1.386.
    const double criterion = 2.0 * log_or_zero(t.p1[k] * (1.0 - t.p1[k])) - log_or_zero(q1[k] * q2[k]);
    if (criterion > best) {
      best = criterion;
      split = as_index(k);
    }
  }
  return split;
}

// Passes on the raw answer, including -1; auto_threshold_bin brings it into range.
std::int64_t threshold_by_method(AutoThresholdMethod method, std::span<const std::int64_t> h) {
  switch (method) {
    case AutoThresholdMethod::Default:
      return threshold_default(h);
    case AutoThresholdMethod::Huang:
      return threshold_huang(h);
    case AutoThresholdMethod::Intermodes:
      return threshold_intermodes(h);
    case AutoThresholdMethod::IsoData:
      return threshold_isodata(h);
    case AutoThresholdMethod::IJ_IsoData: {
      std::vector<std::int64_t> copy = histogram_to_vec(h);
      return threshold_ij_isodata(copy);
    }
    case AutoThresholdMethod::Li:
      return threshold_li(h);
    case AutoThresholdMethod::MaxEntropy:
      return threshold_max_entropy(h);
    case AutoThresholdMethod::Mean:
      return threshold_mean(h);
    case AutoThresholdMethod::MinError:
      return threshold_min_error(h);
    case AutoThresholdMethod::Minimum:
      return threshold_minimum(h);
    case AutoThresholdMethod::Moments:
      return threshold_moments(h);
    case AutoThresholdMethod::Otsu:
      return threshold_otsu(h);
    case AutoThresholdMethod::Percentile:
      return threshold_percentile(h);
    case AutoThresholdMethod::RenyiEntropy:
      return threshold_renyi_entropy(h);
    case AutoThresholdMethod::Shanbhag:
      return threshold_shanbhag(h);
    case AutoThresholdMethod::Triangle: {
      std::vector<std::int64_t> copy = histogram_to_vec(h);
      return threshold_triangle(copy);
    }
    case AutoThresholdMethod::Yen:
      return threshold_yen(h);
  }
  // Reached only by a value that matches no enumerator.
  return -1;
}

std::int64_t auto_threshold_bin(AutoThresholdMethod method, std::span<const std::int64_t> h) {
  if (h.size() < 2) return 0;
  std::int64_t occupied[2] = {0, 0};
  std::size_t found = 0;
  // Stops at the third occupied bin, which is enough to know that a method has to decide.
  for (std::size_t i = 0; i < h.size() && found <= 2; ++i)
    if (h[i] > 0) {
      if (found < 2) occupied[found] = as_index(i);
      ++found;
    }
  if (found == 0) return 0;
  // One occupied bin lies entirely above the threshold: pixels all in bin 7 give 6, or 0 when the
  // bin is 0 itself.
  if (found == 1) return std::max<std::int64_t>(occupied[0] - 1, 0);
  // Only two levels need no method: bins 10 and 200 give 199, so the bright side starts exactly at
  // 200.
  if (found == 2) return occupied[1] - 1;
  return std::clamp<std::int64_t>(threshold_by_method(method, h), 0, as_index(h.size()) - 1);
}

double threshold_bin_value(PixelType type, std::int64_t t, double min, double max) noexcept {
  // Bin 0 maps to min and bin 255 to max. For min 1000 and max 1510, bin 100 becomes 1000 + 200 =
  // 1200.
  const double offset = as_double(t) / 255.0 * (max - min);
  switch (type) {
    case PixelType::U8:
    case PixelType::Rgb:
      return as_double(t);
    case PixelType::U16:
      return max > min ? round_half_away(min + offset) : min;
    case PixelType::F32:
      return max > min ? min + offset : min;
  }
  return as_double(t);
}

// The threshold is one end of the range and the type's limit the other. Float planes have no fixed
// limits, so ±1e30 serves as the open end.
ThresholdRange threshold_side_range(PixelType type, double v, bool dark_background) noexcept {
  double bottom = 0.0, top = 255.0;
  if (type == PixelType::U16) top = 65535.0;
  if (type == PixelType::F32) {
    bottom = -1e30;
    top = 1e30;
  }
  return dark_background ? ThresholdRange{v, top} : ThresholdRange{bottom, v};
}

ThresholdRange auto_threshold_range(PixelType type, const PlaneHistogram& histogram, double min, double max,
                                    std::int64_t method_index, bool dark_background) {
  const std::vector<std::int64_t> counts = histogram_to_vec(histogram);
  const std::int64_t t = auto_threshold_bin(auto_threshold_method_from_index(method_index), counts);
  // t is the last bin of the lower class: bright objects on a dark background start at the next bin.
  if (!dark_background) return threshold_side_range(type, threshold_bin_value(type, t, min, max), false);
  ThresholdRange range = threshold_side_range(type, threshold_bin_value(type, t + 1, min, max), true);
  // Bin 256 can also overshoot on 16 bits: with min 0 and max 65535 it maps to 65792, which is cut
  // to 65535.
  range.lower = std::min(range.lower, range.upper);  // t = 255 on an 8-bit plane: the top value alone
  return range;
}

ThresholdRange auto_threshold_plane(const PlaneBuffer& plane, std::int64_t method_index,
                                    bool dark_background) {
  // The same min and max must serve the scaling to 8 bits and the way back, or the bin would map
  // to the wrong pixel value.
  const auto [min, max] = min_max(plane);
  const PixelType type = plane.pixel_type();
  const bool scaled = type == PixelType::U16 || type == PixelType::F32;
  // 8-bit and RGB planes are counted directly, so their bin number already is the value.
  const PlaneHistogram counts = scaled ? histogram(to_u8_range(plane, min, max)) : histogram(plane);
  return auto_threshold_range(type, counts, min, max, method_index, dark_background);
}

}  // namespace ij::core
