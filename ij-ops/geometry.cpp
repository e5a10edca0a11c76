/*
 * Resizes, rotates, shifts, crops and pads image planes, and maps selection outlines through
 * scale, rotation and offset. The kernels are templates over small readers and writers of one
 * channel: plane functions reach them through map_channels, which runs a kernel once per channel,
 * and grid functions wrap plain arrays of doubles. Geometry runs backwards, so each destination
 * pixel computes a source position and samples there, and integer outputs are rounded and clamped
 * by the writer. Functions that change the plane size check the byte budget before they allocate.
 * Selections are mapped forwards, point by point, about the centre of their bounds.
 */
#include "ij-ops/geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include "ij-core/numeric.hpp"
#include "ij-core/overloaded.hpp"
#include "ij-core/parallel_chunks.hpp"
#include "ij-ops/limits.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneBuffer;
using core::Rgb8;

// Readers and writers of one channel. The kernels below are templates over them, so the public grid
// functions and the typed plane paths run the same arithmetic: converting 8-bit, 16-bit and float samples
// to double is exact, so reading the plane directly equals reading its grid.
struct GridIn {
  // The pointer is borrowed and the index is not checked, so the grid must outlive the reader and
  // callers must keep i below width * height.
  const double* data;
  std::uint64_t width, height;
  double operator()(std::uint64_t i) const noexcept { return data[i]; }
};

template <class T>
struct PlaneIn {
  const T* data;
  std::uint64_t width, height;
  unsigned component;  // RGB only
  double operator()(std::uint64_t i) const noexcept {
    // The index counts pixels, not bytes: for RGB, pixel 4 and component 1 read byte 4 * 3 + 1 =
    // 13.
    if constexpr (std::is_same_v<T, Rgb8>)
      return reinterpret_cast<const std::uint8_t*>(data)[i * 3 + component];
    else
      return static_cast<double>(data[i]);
  }
};

struct GridOut {
  // Stores the value as it is, without the rounding or clamping that the integer cases of PlaneOut
  // apply.
  double* data;
  void operator()(std::uint64_t i, double v) const noexcept { data[i] = v; }
};

// ⌊v + 0.5⌋ limited to 0 … max; NaN gives 0. Truncation equals the floor once the value is positive.
template <class U, int Max>
U round_clamp(double v) noexcept {
  const double t = v + 0.5;
  // Written as a negated comparison so that NaN, which fails every ordering test, also returns
  // here.
  if (!(t > 0.0)) return 0;
  // Tested before the cast because converting a double outside the target range to an integer is
  // undefined. With Max = 255, 254.5 becomes 255.0 and returns 255, while 254.4 becomes 254.9 and
  // truncates to 254.
  if (t >= static_cast<double>(Max)) return static_cast<U>(Max);
  return static_cast<U>(t);
}

template <class T>
struct PlaneOut {
  T* data;
  unsigned component;
  void operator()(std::uint64_t i, double v) const noexcept {
    // Integer samples are rounded and clamped, floats are narrowed without limits, and the last
    // branch writes one byte of an RGB pixel, leaving the other two to the calls for the other
    // components.
    if constexpr (std::is_same_v<T, std::uint8_t>)
      data[i] = round_clamp<std::uint8_t, 255>(v);
    else if constexpr (std::is_same_v<T, std::uint16_t>)
      data[i] = round_clamp<std::uint16_t, 65535>(v);
    else if constexpr (std::is_same_v<T, float>)
      data[i] = static_cast<float>(v);
    else
      reinterpret_cast<std::uint8_t*>(data)[i * 3 + component] = round_clamp<std::uint8_t, 255>(v);
  }
};

template <class T>
constexpr unsigned channel_count = std::is_same_v<T, Rgb8> ? 3 : 1;

// The cubic convolution kernel with a = −0.5.
double cubic(double d) noexcept {
  const double t = std::fabs(d);
  // Halfway between two samples the four distances are 1.5, 0.5, 0.5 and 1.5, which give the
  // weights −0.0625, 0.5625, 0.5625 and −0.0625. They add up to 1, so a flat area keeps its value,
  // but the negative ones let a result pass beyond the range of its sources.
  if (t < 1.0) return (1.5 * t - 2.5) * t * t + 1.0;
  if (t < 2.0) return -0.5 * t * t * t + 2.5 * t * t - 4.0 * t + 2.0;
  return 0.0;
}

// Column or row 0 for negative positions, else the truncated position.
std::uint64_t truncated_index(double v) noexcept { return v > 0.0 ? static_cast<std::uint64_t>(v) : 0; }

template <class In>
double bilinear_at(const In& in, double x, double y) noexcept {
  // The position itself is not limited here. Callers must keep x from 0 to below the width and y
  // from 0 to below the height, or the first neighbour is read outside the data.
  const std::uint64_t x0 = truncated_index(x), y0 = truncated_index(y);
  // Limiting the second neighbour lets the last column or row, or a side of length 1, blend with
  // itself.
  const std::uint64_t x1 = std::min(x0 + 1, in.width - 1), y1 = std::min(y0 + 1, in.height - 1);
  const double fx = x - static_cast<double>(x0), fy = y - static_cast<double>(y0);
  const double p00 = in(y0 * in.width + x0), p10 = in(y0 * in.width + x1);
  const double p01 = in(y1 * in.width + x0), p11 = in(y1 * in.width + x1);
  const double top = p00 + (p10 - p00) * fx;
  const double bottom = p01 + (p11 - p01) * fx;
  return top + (bottom - top) * fy;
}

// The 4 × 4 sum with weights already computed: rows outer, columns inner, in increasing order.
template <class In>
double bicubic_sum(const In& in, std::int64_t i0, std::int64_t j0, const double* wx,
                   const double* wy) noexcept {
  double sum = 0.0;
  for (int jj = 0; jj < 4; ++jj) {
    // Reads rows j0 − 1 to j0 + 2 and columns i0 − 1 to i0 + 2 unchecked, so callers must first
    // make sure that all sixteen samples exist.
    const std::uint64_t row = static_cast<std::uint64_t>(j0 - 1 + jj) * in.width;
    double line = 0.0;
    for (int ii = 0; ii < 4; ++ii) line += wx[ii] * in(row + static_cast<std::uint64_t>(i0 - 1 + ii));
    sum += wy[jj] * line;
  }
  return sum;
}

template <class In>
double bicubic_at(const In& in, double x, double y) noexcept {
  const double w = static_cast<double>(in.width), h = static_cast<double>(in.height);
  // Outside the one-pixel margin (and NaN) the value is 0; testing this first keeps the floor in range.
  if (!(x >= -1.0 && x < w && y >= -1.0 && y < h)) return 0.0;
  const auto i0 = static_cast<std::int64_t>(std::floor(x));
  const auto j0 = static_cast<std::int64_t>(std::floor(y));
  const auto iw = static_cast<std::int64_t>(in.width), ih = static_cast<std::int64_t>(in.height);
  // The full kernel needs one sample before the position and two after it. For a width of 10 this
  // admits i0 from 1 to 7, since 7 + 2 = 9 is the last column.
  if (i0 > 0 && j0 > 0 && i0 < iw - 2 && j0 < ih - 2) {
    double wx[4], wy[4];
    for (int k = 0; k < 4; ++k) {
      wx[k] = cubic(x - static_cast<double>(i0 - 1 + k));
      wy[k] = cubic(y - static_cast<double>(j0 - 1 + k));
    }
    return bicubic_sum(in, i0, j0, wx, wy);
  }
  // Near the edge the result is bilinear, at a position pulled into the image. For a width of 10,
  // x = −0.5 reads column 0, and x = 9.4 becomes 8.999, almost all of column 9. For a width of 1
  // the position becomes −0.001, which is harmless because both neighbours are column 0.
  double cx = std::max(x, 0.0), cy = std::max(y, 0.0);
  if (cx >= w - 1.0) cx = w - 1.001;
  if (cy >= h - 1.0) cy = h - 1.001;
  return bilinear_at(in, cx, cy);
}

// Raises to 0 and keeps below the last sample, so the bilinear neighbour to the right exists.
double clamp_for_bilinear(double v, std::uint64_t n) noexcept {
  v = std::max(v, 0.0);
  // With n = 10 a position of 9.4 becomes 8.999, so the neighbours are 8 and 9 with a fraction of
  // 0.999.
  if (v >= static_cast<double>(n) - 1.0) v = static_cast<double>(n) - 1.001;
  return v;
}

template <class Body>
void parallel_rows(std::uint64_t rows, Body&& body) {
  // Rows may be split among tasks in any way, so a body must write to its own row only and must
  // not rely on the order of the rows.
  core::for_ranges(0, rows, 1, [&](core::IndexRange r) {
    for (std::uint64_t y = r.begin(); y != r.end(); ++y) body(y);
  });
}

// One axis of the resampling map: the source position of each destination index.
std::vector<double> resample_positions(std::uint64_t n, std::uint64_t new_n, Interpolation interp) {
  const double scale = static_cast<double>(new_n) / static_cast<double>(n);
  double centre = static_cast<double>(new_n) / 2.0;
  // Moves the sampling a quarter of a source pixel towards 0, so position i becomes i / scale −
  // 0.25. Going from 4 to 8 samples gives −0.25, 0.25, 0.75 and so on up to 3.25; with None the
  // positions are 0, 0.5, 1 and so on. An axis that keeps its length is not shifted.
  if (interp != Interpolation::None && new_n != n) centre += scale / 4.0;
  std::vector<double> pos(new_n);
  for (std::uint64_t i = 0; i < new_n; ++i)
    pos[i] = (static_cast<double>(i) - centre) / scale + static_cast<double>(n) / 2.0;
  return pos;
}

// Precondition: the source is not empty and the sizes differ.
template <class In, class Out>
void resample(const In& in, std::uint64_t new_w, std::uint64_t new_h, Interpolation interp, const Out& out) {
  // Both axes are independent, so positions are worked out once per column and once per row. They
  // can fall slightly outside the source, and each case below has to limit them in its own way.
  const std::uint64_t w = in.width, h = in.height;
  const std::vector<double> xs = resample_positions(w, new_w, interp);
  const std::vector<double> ys = resample_positions(h, new_h, interp);
  switch (interp) {
    case Interpolation::None: {
      std::vector<std::uint64_t> cols(new_w);
      // Nearest sampling truncates instead of rounding: enlarging 4 columns to 8 gives the source
      // columns 0, 0, 1, 1, 2, 2, 3, 3.
      for (std::uint64_t i = 0; i < new_w; ++i) cols[i] = std::min(truncated_index(xs[i]), w - 1);
      parallel_rows(new_h, [&](std::uint64_t y) {
        const std::uint64_t row = std::min(truncated_index(ys[y]), h - 1) * w;
        for (std::uint64_t x = 0; x < new_w; ++x) out(y * new_w + x, in(row + cols[x]));
      });
      break;
    }
    case Interpolation::Bilinear: {
      struct Tap {
        std::uint64_t i0, i1;
        double f;
      };
      auto taps = [](const std::vector<double>& pos, std::uint64_t n) {
        std::vector<Tap> t(pos.size());
        for (std::size_t i = 0; i < pos.size(); ++i) {
          // Enlarging 4 samples to 8 puts the last position at 3.25, which is limited to 2.999 and
          // yields neighbours 2 and 3 with the fraction 0.999.
          const double p = clamp_for_bilinear(pos[i], n);
          const std::uint64_t i0 = truncated_index(p);
          t[i] = {i0, std::min(i0 + 1, n - 1), p - static_cast<double>(i0)};
        }
        return t;
      };
      const std::vector<Tap> tx = taps(xs, w), ty = taps(ys, h);
      // The horizontal step of a source row is the same for every destination row that reads it, so
      // each task keeps the last two such rows; the vertical step then runs along memory.
      core::for_ranges(0, new_h, 16, [&](core::IndexRange rows) {
        std::vector<double> line_a(new_w), line_b(new_w);
        // A marker that no source row can equal, so the first destination row of each task fills
        // both lines.
        constexpr std::uint64_t none = ~std::uint64_t{0};
        std::uint64_t row_a = none, row_b = none;
        auto horizontal = [&](std::uint64_t source_row, std::vector<double>& line) {
          const std::uint64_t base = source_row * w;
          for (std::uint64_t x = 0; x < new_w; ++x) {
            const Tap& c = tx[x];
            const double p0 = in(base + c.i0), p1 = in(base + c.i1);
            line[x] = p0 + (p1 - p0) * c.f;
          }
        };
        for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
          const Tap& r = ty[y];
          // The rows needed move forward with y, so the old lower row often becomes the new upper
          // one. Going from rows 0 and 1 to rows 1 and 2, the swap puts row 1 into line_a without
          // recomputing it, and only row 2 is then computed into line_b, over row 0.
          if (row_a != r.i0) {
            if (row_b == r.i0) {
              std::swap(line_a, line_b);
              std::swap(row_a, row_b);
            } else {
              horizontal(r.i0, line_a);
              row_a = r.i0;
            }
          }
          if (row_b != r.i1) {
            horizontal(r.i1, line_b);
            row_b = r.i1;
          }
          // Taken after the swap and the refills, because a swap exchanges the buffers behind the
          // two vectors.
          const double* top = line_a.data();
          const double* bottom = line_b.data();
          const std::uint64_t base = y * new_w;
          for (std::uint64_t x = 0; x < new_w; ++x) out(base + x, top[x] + (bottom[x] - top[x]) * r.f);
        }
      });
      break;
    }
    case Interpolation::Bicubic: {
      // Interior weights per column and per row; positions near the edge take the general sampler.
      struct Tap {
        std::int64_t i0;
        bool interior;
        double wt[4];
      };
      auto taps = [](const std::vector<double>& pos, std::uint64_t n) {
        std::vector<Tap> t(pos.size());
        for (std::size_t i = 0; i < pos.size(); ++i) {
          const double p = pos[i];
          Tap& tap = t[i];
          // Tested on the double before the floor is converted. For n = 5 the interior is 1 ≤ p <
          // 3, so the four samples from i0 − 1 to i0 + 2 stay within 0 to 4; with fewer than four
          // samples no position is interior.
          tap.interior = p >= 1.0 && p < static_cast<double>(n) - 2.0;
          tap.i0 = tap.interior ? static_cast<std::int64_t>(std::floor(p)) : 0;
          tap.interior = tap.interior && tap.i0 > 0 && tap.i0 < static_cast<std::int64_t>(n) - 2;
          // Filled for edge positions too, but those weights are not read, because the loop below
          // tests interior first.
          for (int k = 0; k < 4; ++k) tap.wt[k] = cubic(p - static_cast<double>(tap.i0 - 1 + k));
        }
        return t;
      };
      const std::vector<Tap> tx = taps(xs, w), ty = taps(ys, h);
      parallel_rows(new_h, [&](std::uint64_t y) {
        const Tap& r = ty[y];
        for (std::uint64_t x = 0; x < new_w; ++x) {
          const Tap& c = tx[x];
          // Both axes must be interior to use the table. Its limits and weights are those of
          // bicubic_at, so the two paths agree and the table only saves computing the weights
          // again for each pixel.
          const double v = r.interior && c.interior ? bicubic_sum(in, c.i0, r.i0, c.wt, r.wt)
                                                    : bicubic_at(in, xs[x], ys[y]);
          out(y * new_w + x, v);
        }
      });
      break;
    }
  }
}

OpError plane_too_large(std::uint64_t width, std::uint64_t height, PixelType type) {
  return OpError::unsupported(
      fmt::format("{} is larger than the 256 MiB plane limit", core::layout_text(width, height, type)));
}

std::expected<void, OpError> check_plane_budget(std::uint64_t width, std::uint64_t height, PixelType type) {
  // The checked product is empty on overflow, so sizes whose byte count would wrap around are
  // refused like other oversized planes. A plane of exactly max_plane_bytes is accepted.
  const auto bytes = core::checked_product({width, height, core::bytes_per_pixel(type)});
  if (!bytes || *bytes > max_plane_bytes) return std::unexpected(plane_too_large(width, height, type));
  return {};
}

PlaneBuffer zero_plane(PixelType type, std::uint64_t width, std::uint64_t height) {
  // Callers checked the budget, so the size cannot overflow.
  return std::move(PlaneBuffer::zeros(type, width, height)).value();
}

// The samples start with no defined value, so whoever asks for such a plane has to write each one.
// The same rule on size holds as for zero_plane; a size taken from an existing plane also meets
// it.
PlaneBuffer uninitialised_plane(PixelType type, std::uint64_t width, std::uint64_t height) {
  return std::move(PlaneBuffer::for_overwrite(type, width, height)).value();
}

// Runs `per_channel(in, out)` once per channel of the plane, with readers and writers over the typed
// samples of the input and of a new plane of the same type and of the given size.
template <class F>
PlaneBuffer map_channels(const PlaneBuffer& plane, std::uint64_t width, std::uint64_t height,
                         F&& per_channel) {
  // per_channel must write all width * height samples of its channel, including those that are to
  // be 0.
  PlaneBuffer result = uninitialised_plane(plane.pixel_type(), width, height);
  plane.visit([&](const auto& src) {
    using T = typename std::decay_t<decltype(src)>::value_type;
    // The result has the pixel type of the source, so get_if finds the same sample type that visit
    // selected and the pointer is not null.
    T* dst = result.get_if<T>()->samples().data();
    for (unsigned c = 0; c < channel_count<T>; ++c)
      per_channel(PlaneIn<T>{src.samples().data(), src.width(), src.height(), c}, PlaneOut<T>{dst, c});
  });
  return result;
}

}  // namespace

// Gives one grid for a grey plane and three for RGB, in component order, with the samples
// converted to double but not scaled. channels_to_plane takes them back in the same order.
std::vector<ChannelGrid> plane_to_channels(const PlaneBuffer& plane) {
  std::vector<ChannelGrid> grids;
  plane.visit([&](const auto& src) {
    using T = typename std::decay_t<decltype(src)>::value_type;
    const std::uint64_t n = src.width() * src.height();
    for (unsigned c = 0; c < channel_count<T>; ++c) {
      ChannelGrid g{src.width(), src.height(), std::vector<double>(n)};
      const PlaneIn<T> in{src.samples().data(), src.width(), src.height(), c};
      for (std::uint64_t i = 0; i < n; ++i) g.samples[i] = in(i);
      grids.push_back(std::move(g));
    }
  });
  return grids;
}

std::expected<PlaneBuffer, OpError> channels_to_plane(PixelType type, std::uint64_t width,
                                                      std::uint64_t height,
                                                      std::span<const ChannelGrid> grids) {
  const std::size_t want = type == PixelType::Rgb ? 3 : 1;
  const auto n = core::checked_mul(width, height);
  // The count n is empty if width * height overflows. In that case fits is already false, and the
  // short circuit in the loop keeps *n from being read.
  bool fits = grids.size() == want && n;
  for (const ChannelGrid& g : grids)
    fits = fits && g.width == width && g.height == height && g.samples.size() == *n;
  if (!fits)
    return std::unexpected(OpError::incompatible(fmt::format(
        "{} channel grids do not make a {} plane", grids.size(), core::layout_text(width, height, type))));
  // No sample needs clearing first, as the loops below write each component of each pixel.
  auto plane = PlaneBuffer::for_overwrite(type, width, height);
  if (!plane) return std::unexpected(OpError::stack(plane.error()));
  plane->visit([&](auto& dst) {
    using T = typename std::decay_t<decltype(dst)>::value_type;
    for (unsigned c = 0; c < channel_count<T>; ++c) {
      const PlaneOut<T> out{dst.samples().data(), c};
      const double* src = grids[c].samples.data();
      for (std::uint64_t i = 0; i < n; ++i) out(i, src[i]);
    }
  });
  return std::move(*plane);
}

// The position is passed on unlimited: it must lie inside the grid, from 0 to below the width and
// height, and the grid must hold samples.
double sample_bilinear(const ChannelGrid& grid, double x, double y) noexcept {
  return bilinear_at(GridIn{grid.samples.data(), grid.width, grid.height}, x, y);
}

double sample_bicubic(const ChannelGrid& grid, double x, double y) noexcept {
  // Needed before bicubic_at, whose margin test alone would let x = −0.5 through for a width of 0
  // and go on to read a sample.
  if (grid.samples.empty()) return 0.0;
  return bicubic_at(GridIn{grid.samples.data(), grid.width, grid.height}, x, y);
}

ChannelGrid resample_channel(const ChannelGrid& grid, std::uint64_t new_width, std::uint64_t new_height,
                             Interpolation interp) {
  // An unchanged size returns an exact copy, without passing through the interpolation.
  if (new_width == grid.width && new_height == grid.height) return grid;
  ChannelGrid out{new_width, new_height, std::vector<double>(new_width * new_height, 0.0)};
  // Meets the precondition of resample. An empty source gives zeros of the requested size.
  if (grid.samples.empty() || out.samples.empty()) return out;
  resample(GridIn{grid.samples.data(), grid.width, grid.height}, new_width, new_height, interp,
           GridOut{out.samples.data()});
  return out;
}

// Shrinks one axis by weighted averaging and leaves the other as it is. Each result is a sum over
// all the sources under the kernel, with the kernel widened by the reduction ratio, so fine detail
// is averaged instead of skipped.
core::Samples<float> downsample_axis(std::span<const float> samples, std::uint64_t width,
                                     std::uint64_t height, std::uint64_t new_length, Axis axis,
                                     Interpolation interp) {
  const std::uint64_t n = axis == Axis::X ? width : height;
  const std::uint64_t other = axis == Axis::X ? height : width;
  core::Samples<float> out(new_length * other);  // every sample is written below
  if (n == 0 || new_length == 0 || other == 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    return out;
  }

  // The weight table, built once: for each destination, its source indices (edge indices repeated are
  // merged, their weights added) in increasing order, normalised to sum 1.
  constexpr double kernel_width[] = {1.0, 2.0, 4.0};
  // Widths are in destination pixels, and the table is indexed by the enumerator, so None,
  // Bilinear and Bicubic must keep the values 0, 1 and 2.
  const double half = kernel_width[static_cast<std::size_t>(interp)] / 2.0;
  const double ratio = static_cast<double>(n) / static_cast<double>(new_length);
  struct Tap {
    std::uint64_t source;
    float weight;
  };
  // Destination c owns the taps from first[c] up to, but not including, first[c + 1]; the extra
  // entry closes the last range.
  std::vector<std::uint64_t> first(new_length + 1, 0);
  std::vector<Tap> taps;
  const auto last = static_cast<std::int64_t>(n) - 1;
  for (std::uint64_t c = 0; c < new_length; ++c) {
    const double cd = static_cast<double>(c);
    // Source centres within half a kernel of the destination centre take part; the 1e-8 leaves out
    // those exactly on the border. Reducing 8 to 4 with Bilinear, destination 0 covers (−1.5,
    // 2.5), so lo = −1 and hi = 2.
    const auto lo = static_cast<std::int64_t>(std::ceil((cd - half + 0.5) * ratio - 0.5 + 1e-8));
    const auto hi = static_cast<std::int64_t>(std::floor((cd + half + 0.5) * ratio - 0.5 - 1e-8));
    const std::size_t begin = taps.size();
    for (std::int64_t i = lo; i <= hi; ++i) {
      // The distance is measured in destination pixels. In the 8 to 4 case, sources −1, 0, 1 and 2
      // lie 0.75, 0.25, 0.25 and 0.75 away and weigh 0.25, 0.75, 0.75 and 0.25.
      const double d = cd - ((static_cast<double>(i) + 0.5) / ratio - 0.5);
      float wgt = 1.0f;
      if (interp == Interpolation::Bilinear) wgt = static_cast<float>(1.0 - std::fabs(d));
      if (interp == Interpolation::Bicubic) wgt = static_cast<float>(cubic(d));
      const auto source = static_cast<std::uint64_t>(std::clamp<std::int64_t>(i, 0, last));
      // Clamped indices do not decrease, so equal ones are neighbours and comparing with the last
      // tap is enough. The test against begin keeps a weight from being added to the previous
      // destination. In the example −1 joins 0, leaving weights 1, 0.75 and 0.25.
      if (taps.size() > begin && taps.back().source == source)
        taps.back().weight += wgt;
      else
        taps.push_back({source, wgt});
    }
    float sum = 0.0f;
    for (std::size_t k = begin; k < taps.size(); ++k) sum += taps[k].weight;
    // Dividing by the sum keeps flat areas unchanged; the example ends with 0.5, 0.375 and 0.125.
    // A sum of 0 is left alone to avoid dividing by it.
    if (sum != 0.0f)
      for (std::size_t k = begin; k < taps.size(); ++k) taps[k].weight /= sum;
    first[c + 1] = taps.size();
  }

  if (axis == Axis::X) {
    parallel_rows(height, [&](std::uint64_t y) {
      const float* line = samples.data() + y * width;
      float* dst = out.data() + y * new_length;
      for (std::uint64_t c = 0; c < new_length; ++c) {
        float acc = 0.0f;
        // Summed in single precision in tap order; another order or a wider accumulator could
        // change the last bits of the result.
        for (std::uint64_t k = first[c]; k < first[c + 1]; ++k) acc += taps[k].weight * line[taps[k].source];
        dst[c] = acc;
      }
    });
  } else {
    // Whole rows at a time, so the inner loop runs along memory; each column still adds its sources in
    // increasing order.
    parallel_rows(new_length, [&](std::uint64_t c) {
      float* dst = out.data() + c * width;
      // The row is built up by addition, so it must start at 0.
      std::fill_n(dst, width, 0.0f);
      for (std::uint64_t k = first[c]; k < first[c + 1]; ++k) {
        const float wgt = taps[k].weight;
        const float* line = samples.data() + taps[k].source * width;
        for (std::uint64_t x = 0; x < width; ++x) dst[x] += wgt * line[x];
      }
    });
  }
  return out;
}

std::expected<PlaneBuffer, OpError> resize_plane(const PlaneBuffer& plane, std::uint64_t width,
                                                 std::uint64_t height, Interpolation interp, bool average) {
  const PixelType type = plane.pixel_type();
  // Checked before anything else, so an oversized request fails even if the plane already has that
  // size.
  if (auto ok = check_plane_budget(width, height, type); !ok) return std::unexpected(ok.error());
  const std::uint64_t w = plane.width(), h = plane.height();
  if (w == width && h == height) return plane;
  // There is nothing to sample or to write, and the kernels below need sizes above 0 on both
  // sides.
  if (w == 0 || h == 0 || width == 0 || height == 0) return zero_plane(type, width, height);

  // Averaging matters when at least one side shrinks; a pure enlargement takes the plain path even
  // when average is set.
  if (!average || (width >= w && height >= h))
    return map_channels(plane, width, height,
                        [&](const auto& in, const auto& out) { resample(in, width, height, interp, out); });

  // Channel by channel in single precision straight from the typed samples (the conversion is exact for
  // 8-bit and 16-bit samples and the identity for floats, as through a grid).
  return map_channels(plane, width, height, [&](const auto& in, const auto& out) {
    core::Samples<float> f(w * h);
    parallel_rows(h, [&](std::uint64_t y) {
      for (std::uint64_t x = 0; x < w; ++x) f[y * w + x] = static_cast<float>(in(y * w + x));
    });
    // The size that f has at the moment. Each reduction updates its own side, and the second one
    // must be given the width left by the first.
    std::uint64_t cur_w = w, cur_h = h;
    if (width < w) {
      // The function reads the old buffer through a span and returns a new one, so f is replaced
      // after the reading is done.
      f = downsample_axis(f, w, h, width, Axis::X, interp);
      cur_w = width;
    }
    if (height < h) {
      f = downsample_axis(f, cur_w, h, height, Axis::Y, interp);
      cur_h = height;
    }
    if (cur_w == width && cur_h == height) {
      parallel_rows(height, [&](std::uint64_t y) {
        for (std::uint64_t x = 0; x < width; ++x) out(y * width + x, static_cast<double>(f[y * width + x]));
      });
      return;
    }
    // The other axis grows: resample the reduced grid and round each sample to single precision.
    const ChannelGrid reduced{cur_w, cur_h, std::vector<double>(f.begin(), f.end())};
    // Resizing 100 × 50 to 40 × 80 first averages down to 40 × 50 and then interpolates here to 40
    // × 80.
    const ChannelGrid grown = resample_channel(reduced, width, height, interp);
    for (std::uint64_t i = 0; i < width * height; ++i)
      out(i, static_cast<double>(static_cast<float>(grown.samples[i])));
  });
}

std::expected<PlaneBuffer, OpError> rotate_plane(const PlaneBuffer& plane, Interpolation interp,
                                                 double angle_degrees) {
  if (!std::isfinite(angle_degrees))
    return std::unexpected(OpError::unsupported("The rotation angle must be a finite number."));
  const std::uint64_t w = plane.width(), h = plane.height();
  if (w == 0 || h == 0) return plane;
  // The centre is in pixel indices, where a width of 4 covers 0 to 3 and so has its centre at 1.5.
  const double xc = (static_cast<double>(w) - 1.0) / 2.0, yc = (static_cast<double>(h) - 1.0) / 2.0;
  // Converts to radians and flips the sign, because the formula leads from destination to source.
  // With 90 degrees on a 3 × 3 plane, destination (2, 1) reads source (1, 0): the top goes to the
  // right, which is clockwise with row 0 on top.
  const double phi = angle_degrees / -57.29577951308232;
  const double ca = std::cos(phi), sa = std::sin(phi);
  // The products of each column and row are computed once; every sum keeps the order of the full formula.
  std::vector<double> x_ca(w), x_sa(w), y_sa(h), y_ca(h);
  for (std::uint64_t x = 0; x < w; ++x) {
    x_ca[x] = (static_cast<double>(x) - xc) * ca;
    x_sa[x] = (static_cast<double>(x) - xc) * sa;
  }
  for (std::uint64_t y = 0; y < h; ++y) {
    y_sa[y] = (static_cast<double>(y) - yc) * sa;
    y_ca[y] = (static_cast<double>(y) - yc) * ca;
  }
  const double wd = static_cast<double>(w), hd = static_cast<double>(h);
  return map_channels(plane, w, h, [&](const auto& in, const auto& out) {
    parallel_rows(h, [&](std::uint64_t y) {
      for (std::uint64_t x = 0; x < w; ++x) {
        // Applies the rotation about the centre and then moves back to pixel indices. The position
        // may lie outside the source, in which case the pixel becomes 0.
        const double xs = x_ca[x] - y_sa[y] + xc;
        const double ys = x_sa[x] + y_ca[y] + yc;
        double v = 0.0;
        if (interp == Interpolation::Bicubic) {
          v = bicubic_at(in, xs, ys);
        } else if (xs >= -0.01 && xs < wd && ys >= -0.01 && ys < hd) {
          // The limit of −0.01 still accepts positions that rounding in the sine and cosine has
          // pushed just below 0; the clamp raises them to 0.
          if (interp == Interpolation::Bilinear) {
            v = bilinear_at(in, clamp_for_bilinear(xs, w), clamp_for_bilinear(ys, h));
          } else {
            // Adding 0.5 makes the value positive, so the cast rounds to the nearest column. For a
            // width of 4, xs = 3.7 gives 4, which the minimum brings back to 3.
            const std::uint64_t col = std::min(w - 1, static_cast<std::uint64_t>(xs + 0.5));
            const std::uint64_t row = std::min(h - 1, static_cast<std::uint64_t>(ys + 0.5));
            v = in(row * w + col);
          }
        }
        out(y * w + x, v);
      }
    });
  });
}

std::expected<PlaneBuffer, OpError> translate_plane(const PlaneBuffer& plane, Interpolation interp, double dx,
                                                    double dy) {
  if (!std::isfinite(dx) || !std::isfinite(dy))
    return std::unexpected(OpError::unsupported("The translation offsets must be finite numbers."));
  const std::uint64_t w = plane.width(), h = plane.height();
  if (w == 0 || h == 0) return plane;
  const double wd = static_cast<double>(w), hd = static_cast<double>(h);

  // Whole offsets copy the samples exactly whatever the interpolation. None uses this path for
  // fractional offsets too and drops the fraction towards 0, so both 1.7 and −1.7 move by one
  // pixel.
  if ((dx == std::trunc(dx) && dy == std::trunc(dy)) || interp == Interpolation::None) {
    // Shifts of a plane's size or more leave nothing, so the offsets are limited before they are converted.
    const auto tx = static_cast<std::int64_t>(std::clamp(std::trunc(dx), -wd, wd));
    const auto ty = static_cast<std::int64_t>(std::clamp(std::trunc(dy), -hd, hd));
    PlaneBuffer result = zero_plane(plane.pixel_type(), w, h);
    const auto iw = static_cast<std::int64_t>(w), ih = static_cast<std::int64_t>(h);
    // The destination columns that have a source. With a width of 10, a shift of 3 fills columns 3
    // to 9 from 0 to 6, and a shift of −3 fills 0 to 6 from 3 to 9.
    const std::int64_t x_from = std::max<std::int64_t>(0, tx), x_to = std::min(iw, iw + tx);
    if (x_from >= x_to) return result;
    plane.visit([&](const auto& src) {
      using T = typename std::decay_t<decltype(src)>::value_type;
      auto& dst = *result.get_if<T>();
      parallel_rows(h, [&](std::uint64_t y) {
        const std::int64_t sy = static_cast<std::int64_t>(y) - ty;
        // Leaves just this row, which stays 0 because the result was created zeroed.
        if (sy < 0 || sy >= ih) return;
        const auto from = src.row(static_cast<std::uint64_t>(sy));
        std::copy(from.begin() + (x_from - tx), from.begin() + (x_to - tx), dst.row(y).begin() + x_from);
      });
    });
    return result;
  }

  return map_channels(plane, w, h, [&](const auto& in, const auto& out) {
    parallel_rows(h, [&](std::uint64_t y) {
      const double sy = static_cast<double>(y) - dy;
      for (std::uint64_t x = 0; x < w; ++x) {
        const double sx = static_cast<double>(x) - dx;
        // Positions without a source stay 0. Bilinear demands a real neighbour to the right and
        // below and does not repeat the edge, whereas bicubic_at also gives values within its
        // one-pixel margin.
        double v = 0.0;
        if (interp == Interpolation::Bicubic)
          v = bicubic_at(in, sx, sy);
        else if (sx >= 0.0 && sx < wd - 1.0 && sy >= 0.0 && sy < hd - 1.0)
          v = bilinear_at(in, sx, sy);
        out(y * w + x, v);
      }
    });
  });
}

// Places the plane on a canvas of the given size with its top left pixel at (x, y). Negative
// positions cut off the left or top, and whatever the plane does not cover stays 0.
std::expected<PlaneBuffer, OpError> canvas_plane(const PlaneBuffer& plane, std::uint64_t width,
                                                 std::uint64_t height, std::int64_t x, std::int64_t y) {
  if (auto ok = check_plane_budget(width, height, plane.pixel_type()); !ok)
    return std::unexpected(ok.error());
  PlaneBuffer result = zero_plane(plane.pixel_type(), width, height);
  // Both sides are below 2^28 pixels, so positions limited to that range keep every sum exact.
  constexpr std::int64_t reach = std::int64_t{1} << 40;
  x = std::clamp(x, -reach, reach);
  y = std::clamp(y, -reach, reach);
  const auto w = static_cast<std::int64_t>(plane.width()), h = static_cast<std::int64_t>(plane.height());
  const auto cw = static_cast<std::int64_t>(width), ch = static_cast<std::int64_t>(height);
  // The part common to canvas and plane, in canvas coordinates. A plane 10 wide at x = −2 on a
  // canvas 6 wide fills columns 0 to 5 from source columns 2 to 7.
  const std::int64_t i_from = std::max<std::int64_t>(0, x), i_to = std::min(cw, x + w);
  const std::int64_t j_from = std::max<std::int64_t>(0, y), j_to = std::min(ch, y + h);
  // Without overlap the zeroed canvas is the answer, and the iterator offsets below would be
  // invalid.
  if (i_from >= i_to || j_from >= j_to) return result;
  plane.visit([&](const auto& src) {
    using T = typename std::decay_t<decltype(src)>::value_type;
    auto& dst = *result.get_if<T>();
    for (std::int64_t j = j_from; j < j_to; ++j) {
      const auto from = src.row(static_cast<std::uint64_t>(j - y));
      std::copy(from.begin() + (i_from - x), from.begin() + (i_to - x),
                dst.row(static_cast<std::uint64_t>(j)).begin() + i_from);
    }
  });
  return result;
}

OpError roi_transform_parameters_error() {
  return OpError::invalid_selection(
      "Use finite values, positive scales up to 1000, and offsets within ±1 billion pixels.");
}

OpError empty_selection_error() { return OpError::invalid_selection("The selection is empty."); }

std::expected<core::RoiShape, OpError> transform_roi(const core::RoiShape& roi, double angle_degrees,
                                                     double scale_x, double scale_y, double dx, double dy) {
  using core::RoiPoint;
  using core::RoiShape;
  const bool finite = std::isfinite(angle_degrees) && std::isfinite(scale_x) && std::isfinite(scale_y) &&
                      std::isfinite(dx) && std::isfinite(dy);
  if (!finite || !(scale_x > 0.0 && scale_x <= 1000.0) || !(scale_y > 0.0 && scale_y <= 1000.0) ||
      std::fabs(dx) > 1e9 || std::fabs(dy) > 1e9)
    return std::unexpected(roi_transform_parameters_error());
  // Whole turns reduce to 0, so 360 degrees with no other change returns the selection with its
  // shape type intact instead of turning a rectangle into a polygon.
  const double angle = std::fmod(angle_degrees, 360.0);
  if (angle == 0.0 && scale_x == 1.0 && scale_y == 1.0 && dx == 0.0 && dy == 0.0) return roi;

  // Bounds that are not finite are taken to mean that there are no points, and no centre could be
  // computed from them.
  const core::RoiBounds b = roi.bounds();
  if (!std::isfinite(b.min_x) || !std::isfinite(b.min_y) || !std::isfinite(b.max_x) ||
      !std::isfinite(b.max_y))
    return std::unexpected(empty_selection_error());
  const double cx = (b.min_x + b.max_x) / 2.0, cy = (b.min_y + b.max_y) / 2.0;
  const double theta = angle * 0.017453292519943295;
  const double c = std::cos(theta), s = std::sin(theta);
  // The order is scale, then rotate, then shift. With the centre at (5, 5), scale_x = 2, 90
  // degrees and dx = 1, the point (7, 5) is stretched to 4 right of the centre, turned to 4 below
  // it and moved to (6, 9). Positive angles turn the same way as in rotate_plane.
  auto map = [&](double x, double y) {
    const double a = (x - cx) * scale_x;
    const double bb = (y - cy) * scale_y;
    return RoiPoint{a * c + cx - bb * s + dx, bb * c + (a * s + cy) + dy};
  };
  auto map_all = [&](const std::vector<RoiPoint>& points) {
    std::vector<RoiPoint> out;
    out.reserve(points.size());
    for (const RoiPoint& p : points) out.push_back(map(p.x, p.y));
    return out;
  };
  return std::visit(
      core::Overloaded{
          [&](const RoiShape::Rect& r) {
            // A turned rectangle no longer fits the rectangle type, so it becomes a polygon of its
            // four corners in order around the outline. The far corners are at x + w and y + h,
            // summed as doubles.
            const auto x = static_cast<double>(r.rect.x), y = static_cast<double>(r.rect.y);
            const double x2 = x + static_cast<double>(r.rect.w), y2 = y + static_cast<double>(r.rect.h);
            return RoiShape{RoiShape::Polygon{{map(x, y), map(x2, y), map(x2, y2), map(x, y2)}, false}};
          },
          [&](const RoiShape::Oval& o) {
            const auto ow = static_cast<double>(o.rect.w), oh = static_cast<double>(o.rect.h);
            // The count grows with the square root of the larger scaled radius, which holds the
            // gap between chord and arc at about 0.1 pixel. A diameter of 1000 gives π * √(500 /
            // 0.2), about 157.1, so 158 points.
            const double raw =
                std::ceil(std::numbers::pi * std::sqrt(std::max(ow * scale_x, oh * scale_y) * 0.5 / 0.2));
            // The limit of 1e6 keeps the cast in range. Small ovals still get 64 points: a
            // diameter of 100 asks for 50.
            const std::uint64_t n = std::clamp<std::uint64_t>(
                raw > 0.0 ? static_cast<std::uint64_t>(std::min(raw, 1e6)) : 0, 64, 8192);
            std::vector<RoiPoint> points;
            points.reserve(n);
            for (std::uint64_t k = 0; k < n; ++k) {
              // The angle stops one step short of the full circle, so the first point is not
              // repeated at the end. The half axes are unscaled here because map applies the
              // scale.
              const double phi = static_cast<double>(k) * 6.283185307179586 / static_cast<double>(n);
              points.push_back(map(cx + (ow / 2.0) * std::cos(phi), cy + (oh / 2.0) * std::sin(phi)));
            }
            return RoiShape{RoiShape::Polygon{std::move(points), true}};
          },
          [&](const RoiShape::Polygon& p) {
            return RoiShape{RoiShape::Polygon{map_all(p.points), p.freehand}};
          },
          [&](const RoiShape::Compound& p) {
            // Contours keep their number, order and point order, and all turn about the shared
            // centre, so holes stay in place relative to their outlines.
            RoiShape::Compound out;
            for (const auto& contour : p.contours) out.contours.push_back(map_all(contour));
            return RoiShape{std::move(out)};
          },
          [&](const RoiShape::Line& l) {
            // Mapping the two ends is enough, since scaling, rotating and shifting keep a straight
            // line straight.
            const RoiPoint a = map(l.x1, l.y1), e = map(l.x2, l.y2);
            return RoiShape{RoiShape::Line{a.x, a.y, e.x, e.y}};
          },
          [&](const RoiShape::Points& p) { return RoiShape{RoiShape::Points{map_all(p.points)}}; },
      },
      roi.value);
}

}  // namespace ij::ops
