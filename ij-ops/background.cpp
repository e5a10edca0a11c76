/*
 * Estimates a smooth background by rolling a ball under the image surface and either subtracts it
 * or returns it. Samples are copied to float, negated for a light background, optionally smoothed,
 * shrunk by block minima for larger radii, rolled over and enlarged again; the result is then
 * combined with the untouched original. The shrink factor chosen with the ball fixes the grid
 * sizes of the shrink, roll and enlarge steps, so they have to agree on it. The radius is checked
 * against the image size before working buffers are allocated. RGB planes go through the same path
 * one channel at a time.
 */
#include "ij-ops/background.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ij-core/numeric.hpp"
#include "ij-ops/huge_pages.hpp"
#include "ij-ops/limits.hpp"
#include "ij-ops/pixel_loop.hpp"

namespace ij::ops {
namespace {

using core::Rgb8;

// Starting value for the minima and, negated, for the maxima; also marks a shrunk block without a
// usable sample, which then cannot hold the ball down.
constexpr float largest = std::numeric_limits<float>::max();
constexpr std::uint64_t background_rows_per_task = 4;

// Turns the surface upside down in place, so that a light background can be handled by the same
// ball rolling from below.
void negate(std::span<float> v) {
  core::for_ranges(0, v.size(), 1 << 16, [&](core::IndexRange r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) v[i] = -v[i];
  });
}

// `r` and `half_width` are in shrunk pixels, not image pixels.
struct BallSize {
  std::uint64_t shrink_factor;
  double r;
  std::int64_t half_width;
};

// Shrink factor, shrunk radius and trimmed half-width; precondition: the radius is finite.
BallSize ball_size(double radius) {
  // Larger balls work on a coarser grid and lose more of their rim. Radius 20 gives s = 2, r = 10,
  // a trim of 240 / 100 = 2 and a half-width of 8; radius 200 gives s = 8, r = 25, a trim of 10
  // and a half-width of 15.
  std::uint64_t s = 8;
  std::int64_t trim_percent = 40;
  if (radius <= 10) {
    s = 1;
    trim_percent = 24;
  } else if (radius <= 30) {
    s = 2;
    trim_percent = 24;
  } else if (radius <= 100) {
    s = 4;
    trim_percent = 32;
  }
  // Zero and negative radii end up as a radius of 1 here, so they are accepted rather than
  // refused.
  const double r = std::max(radius / static_cast<double>(s), 1.0);
  // The product is cut to an integer before the integer division, so the trim is a whole number of
  // pixels rounded down. The cast saturates for huge radii.
  const std::int64_t trim = core::saturate_cast<std::int64_t>(static_cast<double>(trim_percent) * r) / 100;
  const auto h = core::saturate_round<std::int64_t>(r - static_cast<double>(trim));
  // At least 1, so the ball's square is 3 × 3 or larger.
  return {s, r, std::max<std::int64_t>(h, 1)};
}

std::string radius_not_finite(double radius) {
  return fmt::format("The rolling ball radius must be a finite number (got {})", radius);
}
std::string radius_too_large(double radius, std::uint64_t width, std::uint64_t height) {
  return fmt::format(
      "The rolling ball radius {} is too large for a {}×{} image: the ball would need more than {} MiB of "
      "working memory",
      radius, width, height, max_work_buffer_bytes >> 20);
}

// Bytes of a (a + 2h) × (b + 2h) float grid, or nothing when it overflows.
std::optional<std::uint64_t> grid_bytes(std::uint64_t a, std::uint64_t b, std::int64_t h) {
  const auto uh = static_cast<std::uint64_t>(h);
  // Each step is checked, because a wrapped product could look small and pass the memory limit.
  const auto ext = core::checked_mul(2, uh);
  if (!ext) return std::nullopt;
  const auto wa = core::checked_add(a, *ext), wb = core::checked_add(b, *ext);
  if (!wa || !wb) return std::nullopt;
  return core::checked_product({*wa, *wb, sizeof(float)});
}

template <class T>
T store_integer(float v) noexcept {
  return core::saturate_cast<T>(static_cast<double>(v));  // already floored and clamped; NaN gives 0
}

}  // namespace

std::expected<RollingBall, OpError> RollingBall::create(double radius) {
  if (!std::isfinite(radius)) return std::unexpected(OpError::unsupported(radius_not_finite(radius)));
  const BallSize size = ball_size(radius);
  // A 1 × 1 grid padded by the half-width is the ball's own square: a half-width of 8 needs 17 ×
  // 17 × 4 = 1156 bytes. Testing it first also keeps `side * side` below from overflowing.
  const auto bytes = grid_bytes(1, 1, size.half_width);
  if (!bytes || *bytes > max_work_buffer_bytes)
    return std::unexpected(OpError::unsupported(radius_too_large(radius, 1, 1)));
  RollingBall ball;
  ball.shrink_factor = size.shrink_factor;
  ball.half_width = size.half_width;
  const std::int64_t h = size.half_width, side = 2 * h + 1;
  ball.heights.resize(static_cast<std::uint64_t>(side * side));
  const double r2 = size.r * size.r;
  for (std::int64_t j = 0; j < side; ++j)
    for (std::int64_t i = 0; i < side; ++i) {
      // Height of a sphere above its centre plane. With r = 10 and half-width 8 the centre is 10
      // high, while a corner gives 100 − 64 − 64 = −28 and is stored as 0. Such cells still take
      // part in the rolling, as height 0.
      const double v = r2 - static_cast<double>((i - h) * (i - h)) - static_cast<double>((j - h) * (j - h));
      ball.heights[static_cast<std::uint64_t>(j * side + i)] =
          v > 0 ? static_cast<float>(std::sqrt(v)) : 0.0f;
    }
  return ball;
}

std::expected<void, OpError> check_background_radius(double radius, std::uint64_t width,
                                                     std::uint64_t height) {
  if (!std::isfinite(radius)) return std::unexpected(OpError::unsupported(radius_not_finite(radius)));
  const BallSize size = ball_size(radius);
  const std::uint64_t s = size.shrink_factor;
  // Size of the grid of ball centres in `roll_ball`: the shrunk image, rounded up, with a margin
  // of one half-width on every side.
  const auto bytes = grid_bytes((width + s - 1) / s, (height + s - 1) / s, size.half_width);
  // The ball's own square is checked too, since for an empty image it is the larger of the two.
  const auto ball = grid_bytes(1, 1, size.half_width);
  if (!bytes || *bytes > max_work_buffer_bytes || !ball || *ball > max_work_buffer_bytes)
    return std::unexpected(OpError::unsupported(radius_too_large(radius, width, height)));
  return {};
}

// Smooths with a 3-sample mean along rows, then along columns, in place. Beyond the border the
// edge sample is repeated. A mean that comes out as NaN leaves the sample as it was.
void presmooth_mean3x3(std::span<float> samples, std::uint64_t width, std::uint64_t height) {
  constexpr float third = 0.33333334f;
  if (width == 0 || height == 0) return;
  // Along rows: each mean reads the row as it was before the pass.
  for_rows(height, background_rows_per_task, [&](std::uint64_t y) {
    float* row = samples.data() + y * width;
    // Holds the left neighbour's value from before the pass, because `row[x - 1]` has been
    // overwritten by then. The row 3, 6, 9 becomes 4, 6, 8.
    float prev = row[0];
    for (std::uint64_t x = 0; x < width; ++x) {
      const float b = row[x];
      const float c = x + 1 < width ? row[x + 1] : b;
      const float m = (prev + b + c) * third;
      prev = b;
      // False only for NaN.
      if (m == m) row[x] = m;
    }
  });
  // Along columns, from a copy of the row-smoothed plane (the same as filtering each copied-out column).
  const std::vector<float> before(samples.begin(), samples.end());
  // Rows run in parallel and read their neighbours, so the input must be the copy and not
  // `samples`, which other tasks are writing.
  for_rows(height, background_rows_per_task, [&](std::uint64_t y) {
    const float* a = before.data() + (y == 0 ? 0 : y - 1) * width;
    const float* b = before.data() + y * width;
    const float* c = before.data() + (y + 1 < height ? y + 1 : y) * width;
    float* out = samples.data() + y * width;
    for (std::uint64_t x = 0; x < width; ++x) {
      const float m = (a[x] + b[x] + c[x]) * third;
      if (m == m) out[x] = m;
    }
  });
}

// Reduces each s × s block to its minimum, so that a low sample still holds the ball down after
// shrinking. NaN samples are passed over.
std::vector<float> shrink_by_minimum(std::span<const float> samples, std::uint64_t width,
                                     std::uint64_t height, std::uint64_t s) {
  // Rounded up, so leftover columns and rows get a block of their own: width 10 with s = 4 gives 3
  // blocks, the last covering columns 8 and 9.
  const std::uint64_t sw = (width + s - 1) / s, sh = (height + s - 1) / s;
  std::vector<float> out(sw * sh);
  for_rows(sh, background_rows_per_task, [&](std::uint64_t ys) {
    const std::uint64_t y_end = std::min(height, ys * s + s);
    for (std::uint64_t xs = 0; xs < sw; ++xs) {
      const std::uint64_t x_end = std::min(width, xs * s + s);
      float m = std::numeric_limits<float>::infinity();
      bool found = false;
      for (std::uint64_t y = ys * s; y < y_end; ++y)
        for (std::uint64_t x = xs * s; x < x_end; ++x) {
          const float v = samples[y * width + x];
          if (v != v) continue;
          found = true;
          if (v < m) m = v;
        }
      // `found` tells a block of NaN from one holding infinities; the latter keeps its infinite
      // minimum.
      out[ys * sw + xs] = found ? m : largest;
    }
  });
  return out;
}

std::vector<float> roll_ball(std::span<const float> samples, std::uint64_t width, std::uint64_t height,
                             const RollingBall& ball) {
  // The centre grid reaches one half-width beyond the image on each side, because a ball centred
  // outside can still touch samples inside.
  const auto h = static_cast<std::uint64_t>(ball.half_width);
  const std::uint64_t side = 2 * h + 1, zw = width + 2 * h, zh = height + 2 * h;
  const float* b = ball.heights.data();
  // Pass 1: the lowest height of the ball at every centre position, held up by the samples it covers.
  // Row zy of the grid is the centre row cy = zy − h; ball row j meets sample row cy − h + j.
  std::vector<float> z(zw * zh);
  for_rows(zh, background_rows_per_task, [&](std::uint64_t zy) {
    float* zrow = z.data() + zy * zw;
    std::fill(zrow, zrow + zw, largest);
    for (std::uint64_t j = 0; j < side; ++j) {
      const std::uint64_t yy = zy + j;  // sample row + 2h
      // Ball rows that hang over the top or bottom edge meet no sample. The first test must come
      // before the subtraction, which would wrap in unsigned arithmetic.
      if (yy < 2 * h || yy - 2 * h >= height) continue;
      const float* vrow = samples.data() + (yy - 2 * h) * width;
      for (std::uint64_t i = 0; i < side; ++i) {
        const float bh = b[j * side + i];
        // Aligns ball column `i` with the samples, so grid column x + 2h − i is the centre. With h
        // = 1, sample 5 under the ball's middle column 1 belongs to grid column 6, which is 5 + h.
        float* zp = zrow + (2 * h - i);
        for (std::uint64_t x = 0; x < width; ++x) {
          // The ball may rise until one of its cells touches a sample, so the lowest difference is
          // its height at this centre.
          const float d = vrow[x] - bh;
          zp[x] = d < zp[x] ? d : zp[x];  // a NaN difference never replaces
        }
      }
    }
  });
  // Pass 2: the highest ball surface over every sample.
  std::vector<float> out(width * height);
  for_rows(height, background_rows_per_task, [&](std::uint64_t y) {
    float* acc = out.data() + y * width;
    // Starts below any finite ball surface, so the first finite sum replaces it.
    std::fill(acc, acc + width, -largest);
    for (std::uint64_t dyi = 0; dyi < side; ++dyi) {  // dy = dyi − h
      const float* zrow = z.data() + (y + dyi) * zw;
      for (std::uint64_t dxi = 0; dxi < side; ++dxi) {  // dx = dxi − h
        // The index is mirrored because this loop walks over centres around a sample, whereas pass
        // 1 walked over samples around a centre. On a flat plane of 10 with a ball of radius 1,
        // centres sit at 9 and the surface returns to 10; a lone spike of 50 there gets a
        // background of 11.
        const float bh = b[(side - 1 - dyi) * side + (side - 1 - dxi)];
        const float* zp = zrow + dxi;
        for (std::uint64_t x = 0; x < width; ++x) {
          const float s = zp[x] + bh;
          acc[x] = s > acc[x] ? s : acc[x];  // NaN sums never replace
        }
      }
    }
  });
  return out;
}

// For each full-size position, gives the shrunk sample `index` and its weight; the next shrunk
// sample receives 1 − weight.
InterpolationTable interpolation_table(std::uint64_t full_length, std::uint64_t shrunk_length,
                                       std::uint64_t shrink_factor) {
  InterpolationTable t;
  t.index.resize(full_length);
  t.weight.resize(full_length);
  // With a single shrunk sample there is nothing to interpolate, so index 0 takes the full weight.
  if (shrunk_length <= 1) {
    std::fill(t.weight.begin(), t.weight.end(), 1.0f);
    return t;
  }
  const auto s = static_cast<std::int64_t>(shrink_factor);
  // The last index that still has a right neighbour.
  const auto top = static_cast<std::int64_t>(shrunk_length) - 2;
  for (std::uint64_t i = 0; i < full_length; ++i) {
    const auto si = static_cast<std::int64_t>(i);
    // Picks the shrunk sample whose block centre lies at or before this position, clamped at both
    // ends. With s = 4, position 6 gives k = 1 and the weight 1.5 − 6.5 / 4 + 1 = 0.875.
    const std::int64_t k = std::clamp<std::int64_t>((si - s / 2) / s, 0, top);
    t.index[i] = static_cast<std::uint64_t>(k);
    // Before the first and beyond the last block centre the weight leaves [0, 1], which extends
    // the line instead of flattening it: position 0 with s = 4 has weight 1.375, and its neighbour
    // −0.375.
    t.weight[i] =
        (static_cast<float>(k) + 0.5f) - (static_cast<float>(i) + 0.5f) / static_cast<float>(s) + 1.0f;
  }
  return t;
}

std::vector<float> enlarge_background(std::span<const float> shrunk, std::uint64_t width,
                                      std::uint64_t height, std::uint64_t s) {
  const std::uint64_t sw = (width + s - 1) / s, sh = (height + s - 1) / s;
  const InterpolationTable tx = interpolation_table(width, sw, s);
  const InterpolationTable ty = interpolation_table(height, sh, s);
  // Rows are widened first and stretched downwards afterwards, so the intermediate plane has full
  // width but shrunk height.
  std::vector<float> lines(sh * width);
  for_rows(sh, background_rows_per_task, [&](std::uint64_t ys) {
    const float* src = shrunk.data() + ys * sw;
    float* line = lines.data() + ys * width;
    for (std::uint64_t x = 0; x < width; ++x) {
      // The limit on `k1` matters when there is a single shrunk column, where both indices are 0.
      const std::uint64_t k = tx.index[x], k1 = std::min(k + 1, sw - 1);
      const float w = tx.weight[x];
      line[x] = (1.0f - w) * src[k1] + src[k] * w;
    }
  });
  std::vector<float> out(width * height);
  for_rows(height, background_rows_per_task, [&](std::uint64_t y) {
    const std::uint64_t k = ty.index[y], k1 = std::min(k + 1, sh - 1);
    const float w = ty.weight[y];
    const float* a = lines.data() + k * width;
    const float* b = lines.data() + k1 * width;
    float* o = out.data() + y * width;
    for (std::uint64_t x = 0; x < width; ++x) o[x] = b[x] * (1.0f - w) + a[x] * w;
  });
  return out;
}

std::vector<float> roll_ball_over_plane(std::vector<float> samples, std::uint64_t width, std::uint64_t height,
                                        const RollingBall& ball, bool light_background, bool presmooth) {
  // `samples` is this function's own copy. Negation and smoothing shape the background alone and
  // do not reach the caller's original, from which it is later subtracted.
  if (light_background) negate(samples);
  if (presmooth) presmooth_mean3x3(samples, width, height);
  const std::uint64_t s = ball.shrink_factor;
  std::vector<float> background;
  if (s >= 2) {
    const std::vector<float> small = shrink_by_minimum(samples, width, height, s);
    const std::vector<float> rolled = roll_ball(small, (width + s - 1) / s, (height + s - 1) / s, ball);
    background = enlarge_background(rolled, width, height, s);
  } else {
    background = roll_ball(samples, width, height, ball);
  }
  // Brings the background back to the original scale; must mirror the negation at the start.
  if (light_background) negate(background);
  return background;
}

void combine_with_background(std::span<const float> original, std::span<const float> background, double top,
                             bool light_background, bool create_background, std::span<float> out) {
  const auto m = static_cast<float>(top);
  // The 0.5 turns the later `floor` into rounding. For a light background the top value is added,
  // so pixels equal to the background become white: in 8 bits, 120 over a background of 200 gives
  // −80 + 255.5, stored as 175.
  const float offset = light_background ? m + 0.5f : 0.5f;
  core::for_ranges(0, out.size(), 1 << 16, [&](core::IndexRange r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) {
      const float o = original[i], b = background[i];
      // A top of 0 marks float data, which gets no offset, rounding or clamping.
      if (top == 0) {
        out[i] = create_background ? b : o - b;
        continue;
      }
      const float v = create_background ? b + 0.5f : o - b + offset;
      out[i] = std::floor(std::clamp(v, 0.0f, m));  // NaN stays NaN, stored as 0
    }
  });
}

std::expected<core::PlaneBuffer, OpError> subtract_background_rolling_ball(const core::PlaneBuffer& plane,
                                                                           const BackgroundOptions& options) {
  const std::uint64_t w = plane.width(), h = plane.height();
  // Checked before the early return for empty planes, so a bad radius is an error there as well.
  if (auto ok = check_background_radius(options.radius, w, h); !ok)
    return std::unexpected(std::move(ok).error());
  if (w == 0 || h == 0) return plane;
  auto ball_or = RollingBall::create(options.radius);
  if (!ball_or) return std::unexpected(std::move(ball_or).error());
  const RollingBall& ball = *ball_or;

  // One channel: its background, then the combination into `result`.
  const auto channel_result = [&](const std::vector<float>& original, double top) {
    // `original` is passed by value and so copied; the combination below still needs it unchanged.
    std::vector<float> background =
        roll_ball_over_plane(original, w, h, ball, options.light_background, options.presmooth);
    std::vector<float> result(original.size());
    combine_with_background(original, background, top, options.light_background, options.create_background,
                            result);
    return result;
  };
  // `top` is the largest value of the sample type, or 0 for float, as `combine_with_background`
  // expects.
  const auto gray = [&]<class T>(const core::PixelArray<T>& a, double top) {
    const auto s = a.samples();
    std::vector<float> original(s.begin(), s.end());
    const std::vector<float> result = channel_result(original, top);
    core::Samples<T> out(s.size());
    advise_huge_pages(out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if constexpr (std::is_same_v<T, float>)
        out[i] = result[i];
      else
        out[i] = store_integer<T>(result[i]);
    }
    return core::PlaneBuffer::from_samples<T>(w, h, std::move(out)).value();
  };
  if (const auto* a = plane.get_if<std::uint8_t>()) return gray(*a, 255);
  if (const auto* a = plane.get_if<std::uint16_t>()) return gray(*a, 65535);
  if (const auto* a = plane.get_if<float>()) return gray(*a, 0);
  // The three gray types have returned above, so the pointer is dereferenced without a test.
  const auto& rgb = *plane.get_if<Rgb8>();
  const auto s = rgb.samples();
  core::Samples<Rgb8> out(s.size());
  // Every channel gets a background of its own. A pass writes one component of `out`, so the
  // pixels are complete after the third.
  for (int c = 0; c < 3; ++c) {
    std::vector<float> original(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) original[i] = c == 0 ? s[i].r : c == 1 ? s[i].g : s[i].b;
    const std::vector<float> result = channel_result(original, 255);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto v = store_integer<std::uint8_t>(result[i]);
      (c == 0 ? out[i].r : c == 1 ? out[i].g : out[i].b) = v;
    }
  }
  return core::PlaneBuffer::from_samples<Rgb8>(w, h, std::move(out)).value();
}

}  // namespace ij::ops
