/*
 * Paints values and pixels into image planes whose sample type is known only at run time. Visiting
 * a plane yields its concrete array, and its value type then selects the conversion templates,
 * which single-pixel writes, pastes and region painting share. Pasting and region painting change
 * a copy and return it, while put_pixel changes the caller's plane. Fills rasterise the region to
 * a mask and test it row by row in parallel. Outlines are instead reduced to points and segments
 * that a Pen plots one after another, skipping positions off the plane.
 */
#include "ij-ops/paint.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include "ij-core/numeric.hpp"
#include "ij-core/overloaded.hpp"
#include "ij-core/parallel_chunks.hpp"
#include "ij-ops/limits.hpp"

namespace ij::ops {
namespace {

using core::Rgb8;

// Gray input is clamped and truncated for integer samples, so 300.7 becomes 255 and 12.9 becomes
// 12 in an 8-bit plane. RGB repeats that 8-bit result in all three components.
template <class T>
T from_gray(double g) {
  if constexpr (std::is_same_v<T, Rgb8>) {
    const auto v = core::saturate_cast<std::uint8_t>(g);
    return Rgb8{v, v, v};
  } else if constexpr (std::is_same_v<T, float>) {
    return core::to_f32(g);
  } else {
    return core::saturate_cast<T>(g);
  }
}

template <class T>
T from_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // RGB targets keep the components untouched. Others take the mean in double before any
  // truncation: (10, 20, 40) gives 23.33, stored as 23 in an integer plane but with its fraction
  // in a float plane.
  if constexpr (std::is_same_v<T, Rgb8>)
    return Rgb8{r, g, b};
  else
    return from_gray<T>((double(r) + double(g) + double(b)) / 3.0);
}

// Converts one source sample to the target's sample type by the rules of `put_pixel`.
template <class T, class S>
T convert(const S& s) {
  if constexpr (std::is_same_v<S, Rgb8>)
    return from_rgb<T>(s.r, s.g, s.b);
  else
    return from_gray<T>(static_cast<double>(s));
}

// `value` as a sample of type T, by the rules of `put_pixel`.
template <class T>
T paint_sample(const core::PaintValue& value) {
  return std::visit(
      [](const auto& v) -> T {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, core::PaintValue::Gray>)
          return from_gray<T>(v.value);
        else
          return from_rgb<T>(v.r, v.g, v.b);
      },
      value.value);
}

// Rows of the source per task; each task writes only its own target rows.
constexpr std::uint64_t paint_rows_per_task = 32;

}  // namespace

void put_pixel(core::PlaneBuffer& plane, std::uint64_t x, std::uint64_t y, const core::PaintValue& value) {
  plane.visit([&](auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    array.at(x, y) = paint_sample<T>(value);
  });
}

core::PlaneBuffer paste_plane(const core::PlaneBuffer& target, const core::PlaneBuffer& source,
                              const core::RoiMask* source_mask, std::int64_t x, std::int64_t y) {
  core::PlaneBuffer result = target;
  // The overlap in target coordinates, computed in 128 bits so that no offset can overflow.
  using Wide = __int128;
  // The overlap is half-open on both axes. With x = -3, a source 10 wide and a target 5 wide, it
  // runs from 0 to min(5, 7) = 5, so sx0 is 3 and cols is 5.
  const Wide tx0 = std::max<Wide>(x, 0), ty0 = std::max<Wide>(y, 0);
  const Wide tx1 = std::min<Wide>(Wide(target.width()), Wide(x) + Wide(source.width()));
  const Wide ty1 = std::min<Wide>(Wide(target.height()), Wide(y) + Wide(source.height()));
  // This must come before the casts below, because a negative extent would wrap to a huge unsigned
  // count.
  if (tx0 >= tx1 || ty0 >= ty1) return result;
  const auto sx0 = static_cast<std::uint64_t>(tx0 - x), sy0 = static_cast<std::uint64_t>(ty0 - y);
  const auto cols = static_cast<std::uint64_t>(tx1 - tx0), rows = static_cast<std::uint64_t>(ty1 - ty0);
  const auto dx0 = static_cast<std::uint64_t>(tx0), dy0 = static_cast<std::uint64_t>(ty0);

  result.visit([&](auto& dst) {
    using T = typename std::decay_t<decltype(dst)>::value_type;
    source.visit([&](const auto& src) {
      using S = typename std::decay_t<decltype(src)>::value_type;
      core::for_ranges(0, rows, paint_rows_per_task, [&](core::IndexRange range) {
        for (std::uint64_t r = range.begin(); r != range.end(); ++r) {
          const auto in = src.row(sy0 + r).subspan(sx0, cols);
          const auto out = dst.row(dy0 + r).subspan(dx0, cols);
          // Equal types without a mask copy whole rows with no conversion. With a mask, even equal
          // types take the loop below, since each pixel needs its own test.
          if constexpr (std::is_same_v<T, S>) {
            if (!source_mask) {
              std::copy(in.begin(), in.end(), out.begin());
              continue;
            }
          }
          for (std::uint64_t c = 0; c < cols; ++c) {
            // The mask is in source coordinates, hence the sx0 and sy0 offsets. Uncovered pixels
            // keep the target's value.
            if (source_mask && !source_mask->covers(sx0 + c, sy0 + r)) continue;
            out[c] = convert<T>(in[c]);
          }
        }
      });
    });
  });
  return result;
}

// ---- Painting regions -----------------------------------------------------------------------------------

namespace {

using Point = std::pair<double, double>;  // integer-valued pixel positions

// Segments longer than this many steps are plotted from the positions' direct formula over the part that
// can meet the plane, so that a far-off vertex cannot make a drawing run for ever.
constexpr double max_walked_steps = 1 << 24;

// Halves go towards positive infinity, also below zero: 2.5 gives 3 and -0.5 gives 0, where
// std::round would give -1.
double round_half_up(double v) { return std::floor(v + 0.5); }

// Holds a reference to the array, so it must not outlive it. Callers may pass positions off the
// plane, because plot drops them.
template <class T>
struct Pen {
  core::PixelArray<T>& array;
  T sample;

  void plot(double x, double y) {
    // Written as a negated "inside" test so that NaN, which fails every comparison, is skipped
    // too. It has to precede the casts to unsigned.
    if (!(x >= 0 && y >= 0 && x < static_cast<double>(array.width()) &&
          y < static_cast<double>(array.height())))
      return;
    array.at(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y)) = sample;
  }

  // n + 1 positions from (x0, y0), advanced by (sx, sy) each step, each rounded half up.
  void segment(Point from, Point to) {
    const auto [x0, y0] = from;
    const auto [x1, y1] = to;
    // Taking the longer axis as the step count moves each step at most one pixel per axis, which
    // leaves no gaps. From (0, 0) to (4, 2), n is 4 and the steps are (1, 0.5), plotting (0, 0),
    // (1, 1), (2, 1), (3, 2), (4, 2).
    const double n = std::max(std::fabs(x1 - x0), std::fabs(y1 - y0));
    if (!(n == n)) return;
    // Coinciding ends mark one pixel and avoid dividing by zero below.
    if (n == 0) return plot(x0, y0);
    const double sx = (x1 - x0) / n, sy = (y1 - y0) / n;
    if (n <= max_walked_steps) {
      double x = x0, y = y0;
      for (double k = 0; k <= n; ++k) {
        plot(round_half_up(x), round_half_up(y));
        x += sx;
        y += sy;
      }
      return;
    }
    // The steps whose positions lie within a pixel of the plane, on both axes.
    double lo = 0, hi = n;
    const auto clip = [&](double start, double step, double extent) {
      if (step == 0) {
        // This axis never moves, so it either admits all steps or none; hi = -1 empties the loop
        // because lo is at least 0.
        if (start < -1 || start > extent + 1) hi = -1;
        return;
      }
      // Solves start + k * step for the two margins. Start -50,000,000, step 1 and extent 100 give
      // k from 49,999,999 to 50,000,101, just 103 steps. A negative step reverses the two bounds,
      // hence the swap.
      double a = (-1 - start) / step, b = (extent + 1 - start) / step;
      if (a > b) std::swap(a, b);
      lo = std::max(lo, std::floor(a));
      hi = std::min(hi, std::ceil(b));
    };
    clip(x0, sx, static_cast<double>(array.width()));
    clip(y0, sy, static_cast<double>(array.height()));
    for (double k = lo; k <= hi; ++k) plot(round_half_up(x0 + k * sx), round_half_up(y0 + k * sy));
  }

  // The modulo joins the last point back to the first. A single point becomes a zero-length
  // segment, so one pixel, and an empty list draws nothing.
  void closed(const std::vector<Point>& points) {
    for (std::size_t i = 0; i < points.size(); ++i) segment(points[i], points[(i + 1) % points.size()]);
  }
};

std::vector<Point> rounded(const std::vector<core::RoiPoint>& points) {
  std::vector<Point> out;
  out.reserve(points.size());
  for (const auto& p : points) out.emplace_back(round_half_up(p.x), round_half_up(p.y));
  return out;
}

// The outline of an oval's rasterised rows: down the right edges, then up the left edges.
std::vector<Point> oval_outline(const core::RoiShape& shape) {
  const core::RoiBounds b = shape.bounds();
  // The oval is rasterised near the origin, so the mask's size depends on the oval and not on its
  // position. The extra 1 makes room for the fractional offset: from 2.6 to 7.4, the shifted oval
  // ends at 5.4 and w is 6.
  const double gx = std::floor(b.min_x), gy = std::floor(b.min_y);
  const double w = std::ceil(b.max_x - b.min_x) + 1, h = std::ceil(b.max_y - b.min_y) + 1;
  // The negated test also catches a NaN size. An empty result makes closed draw nothing.
  if (!(w * h <= static_cast<double>(max_work_buffer_bytes))) return {};
  const auto mask =
      core::to_mask(shape.translated(-gx, -gy), static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h));
  if (!mask) return {};
  struct Span {
    double y, left, right;
  };
  std::vector<Span> spans;
  for (std::uint64_t j = 0; j < mask->height; ++j) {
    const std::uint8_t* row = mask->data.data() + j * mask->width;
    // A first equal to the width marks a row without covered pixels, which is skipped below.
    std::uint64_t first = mask->width, last = 0;
    for (std::uint64_t i = 0; i < mask->width; ++i)
      if (row[i]) {
        first = std::min(first, i);
        last = i;
      }
    if (first == mask->width) continue;
    spans.push_back({static_cast<double>(mask->y + j), static_cast<double>(mask->x + first),
                     static_cast<double>(mask->x + last + 1)});
  }
  std::vector<Point> points;
  // Restores the offset removed before rasterising and drops a point equal to the one before it,
  // as happens where neighbouring rows share an edge.
  const auto add = [&](double x, double y) {
    const Point p{x + gx, y + gy};
    if (points.empty() || points.back() != p) points.push_back(p);
  };
  // Covered columns 1-2, 0-3 and 1-2 in three rows give right edges 3, 4, 3 and left edges 1, 0,
  // 1. The path steps outwards and back between rows, and closed adds the top side.
  for (const auto& s : spans) {
    add(s.right, s.y);
    add(s.right, s.y + 1);
  }
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    add(it->left, it->y + 1);
    add(it->left, it->y);
  }
  return points;
}

template <class T>
void draw_outline(Pen<T>& canvas, const core::RoiShape& shape) {
  std::visit(core::Overloaded{
                 [&](const core::RoiShape::Rect& r) {
                   const double x = static_cast<double>(r.rect.x), y = static_cast<double>(r.rect.y);
                   const double x2 = x + static_cast<double>(r.rect.w),
                                y2 = y + static_cast<double>(r.rect.h);
                   // The far sides lie on x + w and y + h, so a rectangle at x = 2 with w = 4
                   // marks columns 2 to 6.
                   canvas.closed({{x, y}, {x2, y}, {x2, y2}, {x, y2}});
                 },
                 [&](const core::RoiShape::Oval&) { canvas.closed(oval_outline(shape)); },
                 [&](const core::RoiShape::Polygon& p) { canvas.closed(rounded(p.points)); },
                 [&](const core::RoiShape::Compound& c) {
                   // Contours are closed one by one, so no stroke connects them.
                   for (const auto& contour : c.contours) canvas.closed(rounded(contour));
                 },
                 [&](const core::RoiShape::Line& l) {
                   canvas.segment({round_half_up(l.x1), round_half_up(l.y1)},
                                  {round_half_up(l.x2), round_half_up(l.y2)});
                 },
                 [&](const core::RoiShape::Points& p) {
                   // Points are floored, not rounded, to mark the pixel that contains them: 3.7
                   // marks column 3.
                   for (const auto& q : p.points) canvas.plot(std::floor(q.x), std::floor(q.y));
                 },
             },
             shape.value);
}

// Sets every pixel whose coverage by `mask` (none: no pixel covered) equals `inside`, rows in parallel.
template <class T>
void fill_by_mask(core::PixelArray<T>& array, const core::RoiMask* mask, bool inside, T sample) {
  const std::uint64_t width = array.width();
  core::for_ranges(0, array.height(), paint_rows_per_task, [&](core::IndexRange range) {
    for (std::uint64_t y = range.begin(); y != range.end(); ++y) {
      auto row = array.row(y);
      for (std::uint64_t x = 0; x < width; ++x) {
        // Without a mask nothing counts as covered, so inside = false paints the whole plane.
        const bool covered = mask && mask->covers(x, y);
        if (covered == inside) row[x] = sample;
      }
    }
  });
}

}  // namespace

core::PlaneBuffer paint_roi(const core::PlaneBuffer& plane, const std::optional<core::RoiShape>& roi,
                            const core::PaintValue& value, PaintMode mode) {
  core::PlaneBuffer result = plane;
  result.visit([&](auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    const T sample = paint_sample<T>(value);
    if (!roi) {
      if (mode == PaintMode::Fill) std::fill(array.samples().begin(), array.samples().end(), sample);
      return;
    }
    // Drawing comes before the mask is built, since lines and points have an outline but no
    // inside.
    if (mode == PaintMode::Draw) {
      Pen<T> canvas{array, sample};
      draw_outline(canvas, *roi);
      return;
    }
    const auto mask = core::to_mask(*roi, array.width(), array.height());
    if (mode == PaintMode::Fill) {
      // No mask means no pixel inside, so Fill leaves the copy unchanged, while the outside branch
      // passes null and paints everything.
      if (mask) fill_by_mask(array, &*mask, true, sample);
    } else {
      fill_by_mask(array, mask ? &*mask : nullptr, false, sample);
    }
  });
  return result;
}

}  // namespace ij::ops
