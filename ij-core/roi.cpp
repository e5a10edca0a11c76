/*
 * Computes the extent, hit test, translation, perimeter and text forms of the six shape kinds held
 * in RoiShape's variant. Apart from pixel_bounds, which builds on bounds, each method is a
 * std::visit with one lambda per alternative, so a new kind needs a lambda in every visitor before
 * the code compiles. Rect and Oval hold whole unsigned pixels while the other kinds hold double
 * coordinates, which is why the two groups move and print differently. The methods leave the shape
 * unchanged; translated returns a new one.
 */
#include "ij-core/roi.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>

#include "ij-core/calibration.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/overloaded.hpp"

namespace ij::core {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Starts from an inverted box so that the first real coordinate replaces both limits. With no
// points, or only NaN on an axis, the infinities stay inverted, and pixel_span turns them into an
// empty result.
RoiBounds point_bounds(std::span<const RoiPoint> points) {
  RoiBounds b{inf, inf, -inf, -inf};
  // std::fmin/fmax return the other argument when one is NaN, which skips NaN coordinates.
  for (const RoiPoint& p : points) {
    b.min_x = std::fmin(b.min_x, p.x);
    b.min_y = std::fmin(b.min_y, p.y);
    b.max_x = std::fmax(b.max_x, p.x);
    b.max_y = std::fmax(b.max_y, p.y);
  }
  return b;
}

// One axis of the pixel bounds: [floor(lo), min(ceil(hi), size)), both at least 0, saturated.
std::optional<std::pair<std::uint64_t, std::uint64_t>> pixel_span(double lo, double hi, std::uint64_t size) {
  // Rounds outward so that partly covered pixels count: 2.3 to 5.1 in a size of 10 gives [2, 6),
  // and -3.5 to 2.2 gives [0, 3). The > 0.0 tests also send NaN to 0.
  const double first = std::floor(lo);
  const std::uint64_t start = first > 0.0 ? saturate_cast<std::uint64_t>(first) : 0;
  const double last = std::ceil(hi);
  const std::uint64_t end = std::min(last > 0.0 ? saturate_cast<std::uint64_t>(last) : 0, size);
  // Also taken when the extent lies wholly outside the image, so a returned span has at least one
  // pixel.
  if (start >= end) return std::nullopt;
  return std::pair{start, end};
}

// Even-odd crossing test of one closed contour; contours of fewer than 3 vertices contain nothing.
bool contour_contains(std::span<const RoiPoint> pts, double px, double py) {
  if (pts.size() < 3) return false;
  bool inside = false;
  // prev trails k by one and starts at the last vertex, so the closing edge is tested without the
  // first point being repeated in the list.
  for (std::size_t k = 0, prev = pts.size() - 1; k < pts.size(); prev = k++) {
    const RoiPoint& a = pts[k];
    const RoiPoint& b = pts[prev];
    // One end must be strictly above py and the other not, so a vertex shared by two edges is not
    // counted twice. Horizontal edges never pass, which keeps b.y - a.y below from being zero.
    if ((a.y > py) != (b.y > py)) {
      const double x = a.x + (py - a.y) * (b.x - a.x) / (b.y - a.y);
      // Counts only crossings to the right of the point. In a square from 0 to 4, the point (1, 2)
      // passes the edge at x = 4 but not the one at x = 0, and one toggle means inside.
      if (px < x) inside = !inside;
    }
  }
  return inside;
}

// Scales each axis before taking the root, because pixels need not be square: a step of 3 by 4
// with pw 1 and ph 0.5 measures sqrt(9 + 4), about 3.61.
double segment_length(double dx, double dy, double pw, double ph) {
  const double sx = dx * pw, sy = dy * ph;
  return std::sqrt(sx * sx + sy * sy);
}

double distance(double dx, double dy) { return std::sqrt(dx * dx + dy * dy); }

// The modulo adds the edge from the last vertex back to the first. Two points therefore count
// their segment twice, (0, 0) and (3, 4) giving 10, and a single point gives 0.
double closed_perimeter(std::span<const RoiPoint> pts, double pw, double ph) {
  double sum = 0.0;
  for (std::size_t k = 0; k < pts.size(); ++k) {
    const RoiPoint& a = pts[k];
    const RoiPoint& b = pts[(k + 1) % pts.size()];
    sum += segment_length(b.x - a.x, b.y - a.y, pw, ph);
  }
  return sum;
}

std::vector<RoiPoint> moved(const std::vector<RoiPoint>& pts, double dx, double dy) {
  std::vector<RoiPoint> out;
  out.reserve(pts.size());
  for (const RoiPoint& p : pts) out.push_back({p.x + dx, p.y + dy});
  return out;
}

// Moves the corner to a whole pixel and keeps the size. A corner pushed below zero stops at 0
// without shrinking the rectangle: x = 2 moved by -5 gives 0 with the same w. Since the result is
// rounded, repeated moves of 0.4 leave the corner in place, so small drags have to be summed
// before they are applied.
SelRect moved_rect(const SelRect& r, double dx, double dy) {
  const auto corner = [](std::uint64_t v, double d) -> std::uint64_t {
    const double moved = round_half_away(static_cast<double>(v) + d);
    return moved > 0.0 ? saturate_cast<std::uint64_t>(moved) : 0;
  };
  return {corner(r.x, dx), corner(r.y, dy), r.w, r.h};
}

// Shortest text that reads back to the same double, in positional notation (no exponent); whole values
// have no fraction part and a negative zero keeps its sign.
void append_number(std::string& out, double v) {
  // Positional notation of the largest doubles needs 309 digits before the point.
  std::array<char, 400> buf{};
  // The error code is not read because the buffer fits every double: the tiniest magnitudes take
  // fewer than 330 characters, nearly all of them zeros after the point.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  out.append(buf.data(), res.ptr);
}

void append_uint(std::string& out, std::uint64_t v) { out += std::to_string(v); }

// A float of the diagnostic form: shortest round-trip text that always shows it is a float.
void append_debug_float(std::string& out, double v) {
  // Handled first so that the output does not depend on the NaN's sign or on how to_chars spells
  // it.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  std::array<char, 64> buf{};
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  const std::string_view text(buf.data(), res.ptr);
  out += text;
  // A point, an exponent, or the letters of inf already mark the text as a float. Only bare digits
  // get the suffix: 3 becomes 3.0, while 1e+30 and inf stay as they are.
  if (text.find_first_of(".ein") == std::string_view::npos) out += ".0";
}

void append_debug_points(std::string& out, std::span<const RoiPoint> pts) {
  out += '[';
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    append_debug_float(out, pts[i].x);
    out += ", ";
    append_debug_float(out, pts[i].y);
    out += ')';
  }
  out += ']';
}

void append_debug_rect(std::string& out, const SelRect& r) {
  out += "SelRect { x: ";
  append_uint(out, r.x);
  out += ", y: ";
  append_uint(out, r.y);
  out += ", w: ";
  append_uint(out, r.w);
  out += ", h: ";
  append_uint(out, r.h);
  out += " }";
}

void append_pair(std::string& out, double x, double y) {
  append_number(out, x);
  out += ' ';
  append_number(out, y);
}

}  // namespace

// Gives the extent in unclipped image pixels, without calibration. A Polygon or Points without
// vertices returns the inverted infinities of point_bounds, so callers must not assume that min is
// below max.
RoiBounds RoiShape::bounds() const {
  return std::visit(
      Overloaded{
          [](const Rect& s) {
            const SelRect& r = s.rect;
            // Converts before adding, so x + w is a double sum and cannot wrap around 64 bits.
            return RoiBounds{double(r.x), double(r.y), double(r.x) + double(r.w), double(r.y) + double(r.h)};
          },
          [](const Oval& s) {
            const SelRect& r = s.rect;
            return RoiBounds{double(r.x), double(r.y), double(r.x) + double(r.w), double(r.y) + double(r.h)};
          },
          [](const Polygon& s) { return point_bounds(s.points); },
          [](const Points& s) { return point_bounds(s.points); },
          [](const Compound& s) {
            RoiBounds b{inf, inf, -inf, -inf};
            bool any = false;
            for (const auto& c : s.contours) {
              // Empty contours are left out of any, so a compound made only of them returns the
              // default RoiBounds instead of infinities.
              if (c.empty()) continue;
              any = true;
              const RoiBounds cb = point_bounds(c);
              b = {std::fmin(b.min_x, cb.min_x), std::fmin(b.min_y, cb.min_y), std::fmax(b.max_x, cb.max_x),
                   std::fmax(b.max_y, cb.max_y)};
            }
            return any ? b : RoiBounds{};
          },
          [](const Line& s) {
            // The end points may come in either order, hence the min and max on each axis.
            return RoiBounds{std::min(s.x1, s.x2), std::min(s.y1, s.y2), std::max(s.x1, s.x2),
                             std::max(s.y1, s.y2)};
          },
      },
      value);
}

// Clips each axis on its own and gives nothing as soon as one is empty. The result stays inside
// the image: x = 8 and w = 5 in a width of 10 become x = 8 and w = 2.
std::optional<SelRect> RoiShape::pixel_bounds(std::uint64_t width, std::uint64_t height) const {
  const RoiBounds b = bounds();
  const auto xs = pixel_span(b.min_x, b.max_x, width);
  if (!xs) return std::nullopt;
  const auto ys = pixel_span(b.min_y, b.max_y, height);
  if (!ys) return std::nullopt;
  return SelRect{xs->first, ys->first, xs->second - xs->first, ys->second - ys->first};
}

// Works in image pixels without calibration. Only Line and Points use tolerance, as they have no
// area; the other kinds test the exact outline.
bool RoiShape::contains(double px, double py, double tolerance) const {
  return std::visit(Overloaded{
                        [&](const Rect& s) {
                          const SelRect& r = s.rect;
                          // Half-open on both axes, so rectangles that share an edge never both
                          // claim a point: x = 2 and w = 3 covers 2 <= px < 5.
                          return double(r.x) <= px && px < double(r.x) + double(r.w) && double(r.y) <= py &&
                                 py < double(r.y) + double(r.h);
                        },
                        [&](const Oval& s) {
                          const double rx = double(s.rect.w) / 2.0, ry = double(s.rect.h) / 2.0;
                          // Maps the ellipse to a unit circle. A zero width or height divides by
                          // zero, and the resulting infinity or NaN fails the comparison, so a
                          // flat oval contains nothing.
                          const double u = (px - (double(s.rect.x) + rx)) / rx;
                          const double v = (py - (double(s.rect.y) + ry)) / ry;
                          return u * u + v * v <= 1.0;
                        },
                        [&](const Polygon& s) { return contour_contains(s.points, px, py); },
                        [&](const Compound& s) {
                          bool inside = false;
                          // The exclusive or applies the even-odd rule across contours: a point
                          // inside an outer ring and its hole toggles twice and is outside, and an
                          // island within the hole toggles a third time and is inside again.
                          for (const auto& c : s.contours) inside ^= contour_contains(c, px, py);
                          return inside;
                        },
                        [&](const Line& s) {
                          const double dx = s.x2 - s.x1, dy = s.y2 - s.y1;
                          const double len2 = dx * dx + dy * dy;
                          // t is the position of the nearest point along the line, 0 at the start
                          // and 1 at the end. A zero-length line uses its start point, which
                          // avoids dividing by zero.
                          double t = len2 > 0.0 ? ((px - s.x1) * dx + (py - s.y1) * dy) / len2 : 0.0;
                          // Without the clamp, points past the ends would be measured against the
                          // infinite line. For (0, 0) to (10, 0) and the point (12, 1), t drops
                          // from 1.2 to 1 and the distance is about 2.24, not 1.
                          t = std::clamp(t, 0.0, 1.0);
                          return distance(px - (s.x1 + t * dx), py - (s.y1 + t * dy)) <= tolerance;
                        },
                        [&](const Points& s) {
                          return std::any_of(s.points.begin(), s.points.end(), [&](const RoiPoint& p) {
                            return distance(px - p.x, py - p.y) <= tolerance;
                          });
                        },
                    },
                    value);
}

// Rect and Oval go through moved_rect, so they land on whole pixels and stop at 0. The other kinds
// keep fractional offsets and may move to negative coordinates.
RoiShape RoiShape::translated(double dx, double dy) const {
  return std::visit(Overloaded{
                        [&](const Rect& s) { return RoiShape{Rect{moved_rect(s.rect, dx, dy)}}; },
                        [&](const Oval& s) { return RoiShape{Oval{moved_rect(s.rect, dx, dy)}}; },
                        [&](const Polygon& s) {
                          return RoiShape{Polygon{moved(s.points, dx, dy), s.freehand}};
                        },
                        [&](const Compound& s) {
                          Compound out;
                          out.contours.reserve(s.contours.size());
                          for (const auto& c : s.contours) out.contours.push_back(moved(c, dx, dy));
                          return RoiShape{std::move(out)};
                        },
                        [&](const Line& s) {
                          return RoiShape{Line{s.x1 + dx, s.y1 + dy, s.x2 + dx, s.y2 + dy}};
                        },
                        [&](const Points& s) { return RoiShape{Points{moved(s.points, dx, dy)}}; },
                    },
                    value);
}

// Returns the perimeter of closed shapes, the end-to-end length of a Line and 0 for Points. A null
// calibration measures in pixels.
double RoiShape::length(const Calibration* calibration) const {
  const double pw = calibration ? calibration->pixel_width : 1.0;
  const double ph = calibration ? calibration->pixel_height : 1.0;
  return std::visit(Overloaded{
                        [&](const Rect& s) { return 2.0 * (double(s.rect.w) * pw + double(s.rect.h) * ph); },
                        [&](const Oval& s) {
                          // Ramanujan's second approximation of the ellipse perimeter.
                          const double a = double(s.rect.w) * pw / 2.0, b = double(s.rect.h) * ph / 2.0;
                          // Zero for a circle, where the formula reduces to pi * (a + b). With w =
                          // 6, h = 2 and no calibration, a is 3, b is 1 and t is 0.5, giving about
                          // 13.36.
                          const double t = (a - b) / (a + b);
                          return std::numbers::pi * (a + b) *
                                 (1.0 + 3.0 * t * t / (10.0 + std::sqrt(4.0 - 3.0 * t * t)));
                        },
                        [&](const Polygon& s) { return closed_perimeter(s.points, pw, ph); },
                        [&](const Compound& s) {
                          double sum = 0.0;
                          for (const auto& c : s.contours) sum += closed_perimeter(c, pw, ph);
                          return sum;
                        },
                        [&](const Line& s) { return segment_length(s.x2 - s.x1, s.y2 - s.y1, pw, ph); },
                        [&](const Points&) { return 0.0; },
                    },
                    value);
}

// Writes SVG path data in image pixels. mark is half the arm length of the cross drawn for each
// point and has no effect on other kinds.
std::string RoiShape::to_path_commands(double mark) const {
  std::string out;
  std::visit(Overloaded{
                 [&](const Rect& s) {
                   const SelRect& r = s.rect;
                   out += "M ";
                   append_uint(out, r.x);
                   out += ' ';
                   append_uint(out, r.y);
                   out += " h ";
                   append_uint(out, r.w);
                   out += " v ";
                   append_uint(out, r.h);
                   out += " h ";
                   // Converted before negating, because negating the unsigned width would wrap.
                   // The rectangle 1, 2, 3, 4 becomes "M 1 2 h 3 v 4 h -3 Z".
                   append_number(out, -double(r.w));
                   out += " Z";
                 },
                 [&](const Oval& s) {
                   const double rx = double(s.rect.w) / 2.0, ry = double(s.rect.h) / 2.0;
                   const double cx = double(s.rect.x) + rx, cy = double(s.rect.y) + ry;
                   // The outline needs two half arcs, since an SVG arc that ends where it starts
                   // draws nothing. An oval at 0, 0 of size 4 by 2 starts at "M 0 1", arcs to 4 1
                   // and then back to 0 1.
                   const auto arc_to = [&](double x) {
                     out += " A ";
                     append_pair(out, rx, ry);
                     out += " 0 1 0 ";
                     append_pair(out, x, cy);
                   };
                   out += "M ";
                   append_pair(out, cx - rx, cy);
                   arc_to(cx + rx);
                   arc_to(cx - rx);
                   out += " Z";
                 },
                 [&](const Polygon& s) {
                   for (std::size_t i = 0; i < s.points.size(); ++i) {
                     out += i == 0 ? "M " : "L ";
                     append_pair(out, s.points[i].x, s.points[i].y);
                     out += ' ';
                   }
                   if (!s.points.empty()) out += 'Z';
                 },
                 [&](const Compound& s) {
                   // Each contour closes itself with its own Z. The path data carries no fill
                   // rule, so a renderer has to fill with even-odd for holes to agree with
                   // contains.
                   for (const auto& c : s.contours) {
                     if (c.empty()) continue;
                     for (std::size_t i = 0; i < c.size(); ++i) {
                       out += i == 0 ? "M " : "L ";
                       append_pair(out, c[i].x, c[i].y);
                       out += ' ';
                     }
                     out += "Z ";
                   }
                 },
                 [&](const Line& s) {
                   out += "M ";
                   append_pair(out, s.x1, s.y1);
                   out += " L ";
                   append_pair(out, s.x2, s.y2);
                 },
                 [&](const Points& s) {
                   // Each point becomes two separate strokes: (5, 5) with mark 2 gives "M 3 5 L 7
                   // 5 M 5 3 L 5 7 ".
                   for (const RoiPoint& p : s.points) {
                     out += "M ";
                     append_pair(out, p.x - mark, p.y);
                     out += " L ";
                     append_pair(out, p.x + mark, p.y);
                     out += " M ";
                     append_pair(out, p.x, p.y - mark);
                     out += " L ";
                     append_pair(out, p.x, p.y + mark);
                     out += ' ';
                   }
                 },
             },
             value);
  return out;
}

// Builds a one-line text naming the kind and its fields. Rectangle fields print as plain integers
// and coordinates as floats, so a line starting at zero reads "Line { x1: 0.0, y1: 0.0" and so on.
std::string RoiShape::debug_text() const {
  std::string out;
  std::visit(Overloaded{
                 [&](const Rect& s) {
                   out += "Rect(";
                   append_debug_rect(out, s.rect);
                   out += ')';
                 },
                 [&](const Oval& s) {
                   out += "Oval(";
                   append_debug_rect(out, s.rect);
                   out += ')';
                 },
                 [&](const Polygon& s) {
                   out += "Polygon { points: ";
                   append_debug_points(out, s.points);
                   out += s.freehand ? ", freehand: true }" : ", freehand: false }";
                 },
                 [&](const Compound& s) {
                   out += "Compound { contours: [";
                   for (std::size_t i = 0; i < s.contours.size(); ++i) {
                     if (i) out += ", ";
                     append_debug_points(out, s.contours[i]);
                   }
                   out += "] }";
                 },
                 [&](const Line& s) {
                   out += "Line { x1: ";
                   append_debug_float(out, s.x1);
                   out += ", y1: ";
                   append_debug_float(out, s.y1);
                   out += ", x2: ";
                   append_debug_float(out, s.x2);
                   out += ", y2: ";
                   append_debug_float(out, s.y2);
                   out += " }";
                 },
                 [&](const Points& s) {
                   out += "Points(";
                   append_debug_points(out, s.points);
                   out += ')';
                 },
             },
             value);
  return out;
}

}  // namespace ij::core
