/*
 * Turns a pixel mask into its Feret measurements in one chain: row scan, convex hull, rotating
 * calipers, then a list of result columns. The row scan yields corner points and the pixel count
 * together; the hull consumes the points, while the count travels on to the solidity. The calipers
 * rely on a strictly convex hull in traversal order with at least three vertices, which
 * feret_diameters checks before calling them.
 */
#include "ij-ops/feret.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ij-core/calibration.hpp"
#include "ij-core/numeric.hpp"

namespace ij::ops {
namespace {

using core::RoiPoint;

using core::degrees_per_radian;

// Twice the signed area of the triangle a, b, p: positive when p lies to the left of a → b (y up).
double turn(const RoiPoint& a, const RoiPoint& b, const RoiPoint& p) noexcept {
  return (p.y - a.y) * (b.x - a.x) - (p.x - a.x) * (b.y - a.y);
}

double squared_distance(const RoiPoint& a, const RoiPoint& b) noexcept {
  const double dx = b.x - a.x, dy = b.y - a.y;
  return dx * dx + dy * dy;
}

// The set pixels of the mask and the Feret point set, in one pass over the rows.
struct RowSpans {
  std::vector<RoiPoint> points;
  std::uint64_t pixels = 0;
};

RowSpans row_spans(const core::RoiMask& mask, double pw, double ph) {
  RowSpans out;
  for (std::uint64_t r = 0; r < mask.height; ++r) {
    const std::uint8_t* row = mask.data.data() + r * mask.width;
    const std::uint8_t* end = row + mask.width;
    const auto set = [](std::uint8_t b) { return b != 0; };
    const std::uint8_t* first = std::find_if(row, end, set);
    if (first == end) continue;
    // The reverse search stops at the last set pixel and base() gives the position one past it.
    // For a row 0 1 0 1 0, first is index 1 and last is index 4: a span 3 wide that adds only 2 to
    // the pixel count.
    const std::uint8_t* last =
        std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(first), set).base();
    out.pixels += std::uint64_t(std::count_if(first, last, set));
    const double j = double(first - row) * pw, e = double(last - row) * pw;
    const double top = double(r) * ph, bottom = double(r + 1) * ph;
    out.points.insert(out.points.end(), {{j, top}, {e, top}, {j, bottom}, {e, bottom}});
  }
  return out;
}

FeretDiameters calipers(const std::vector<RoiPoint>& h, std::uint64_t pixels, const core::RoiMask& mask,
                        double pw, double ph) {
  const std::size_t k = h.size();
  double best = 0.0;
  RoiPoint best_a = h[0], best_b = h[0];
  double width = std::numeric_limits<double>::infinity();
  // Vertex 1 ends edge 0, where the area is zero, so the climb starts at the foot of the rise.
  // Around a convex polygon the area rises to a peak and then falls, so this index only has to
  // move forward as the edges advance.
  std::size_t a = 1;  // the antipodal vertex, carried over from edge to edge
  for (std::size_t i = 0; i < k; ++i) {
    const std::size_t j = (i + 1) % k;
    const auto area = [&](const RoiPoint& q) { return std::fabs(turn(h[i], h[j], q)); };
    while (area(h[(a + 1) % k]) > area(h[a])) a = (a + 1) % k;
    // Twice the triangle's area divided by its base is its height, here the hull's extent
    // perpendicular to this edge.
    const double edge_width = area(h[a]) / std::sqrt(squared_distance(h[i], h[j]));
    if (edge_width < width) width = edge_width;  // a NaN width never compares less
    // The climb stops on a tie, as when the opposite edge is parallel, so both ends of that edge
    // are tried for the diameter.
    const std::size_t a2 = (a + 1) % k;
    for (const auto& [p, q] : {std::pair{i, a}, std::pair{i, a2}, std::pair{j, a}, std::pair{j, a2}}) {
      const double d2 = squared_distance(h[p], h[q]);
      if (d2 > best) {
        best = d2;
        best_a = h[p];
        best_b = h[q];
      }
    }
  }
  // Starting at the left end, or at the smaller y when x is equal, keeps the arc tangent below
  // within -90 to 90 degrees.
  const bool a_first = best_a.x < best_b.x || (best_a.x == best_b.x && best_a.y <= best_b.y);
  const RoiPoint start = a_first ? best_a : best_b;
  const RoiPoint end = a_first ? best_b : best_a;

  // Shoelace sum over the closed hull; its sign depends on the winding, hence the fabs below.
  double twice_area = 0.0;
  for (std::size_t m = 0; m < k; ++m) {
    const RoiPoint& p = h[m];
    const RoiPoint& q = h[(m + 1) % k];
    twice_area += p.x * q.y - p.y * q.x;
  }
  FeretDiameters out;
  out.feret = std::sqrt(best);
  out.min_feret = width;
  // Rows grow downwards, so the y difference is reversed. From (0, 0) to (3, 4) this gives about
  // -53.13, which becomes 126.87.
  out.angle = std::fmod(std::atan2(start.y - end.y, end.x - start.x) * degrees_per_radian, 180.0);
  if (out.angle < 0.0) out.angle += 180.0;
  // The mask's origin is in pixels and needs scaling; the start point is calibrated already.
  out.x = double(mask.x) * pw + start.x;
  out.y = double(mask.y) * ph + start.y;
  out.solidity = double(pixels) * pw * ph / (std::fabs(twice_area) / 2.0);
  return out;
}

}  // namespace

std::vector<RoiPoint> feret_points(const core::RoiMask& mask, double pw, double ph) {
  return row_spans(mask, pw, ph).points;
}

std::vector<RoiPoint> convex_hull(std::vector<RoiPoint> points) {
  std::sort(points.begin(), points.end(),
            [](const RoiPoint& p, const RoiPoint& q) { return p.x != q.x ? p.x < q.x : p.y < q.y; });
  points.erase(std::unique(points.begin(), points.end()), points.end());
  if (points.size() <= 2) return points;
  std::vector<RoiPoint> hull;
  hull.reserve(points.size() + 1);
  for (const RoiPoint& p : points) {
    while (hull.size() >= 2 && turn(hull[hull.size() - 2], hull.back(), p) <= 0.0) hull.pop_back();
    hull.push_back(p);
  }
  // The upper chain may only remove the points it appended itself.
  const std::size_t lower = hull.size();
  // The last point already ends the lower chain, so the walk back begins one before it and
  // finishes on the first point.
  for (std::size_t i = points.size() - 1; i-- > 0;) {
    const RoiPoint& p = points[i];
    while (hull.size() > lower && turn(hull[hull.size() - 2], hull.back(), p) <= 0.0) hull.pop_back();
    hull.push_back(p);
  }
  hull.pop_back();  // the closing repeat of the first point
  return hull;
}

FeretDiameters feret_diameters(const core::RoiMask& mask, const core::Calibration* calibration) {
  const double pw = calibration ? calibration->pixel_width : 1.0;
  const double ph = calibration ? calibration->pixel_height : 1.0;
  RowSpans spans = row_spans(mask, pw, ph);
  // A mask without set pixels gives no points; any set pixel gives at least four.
  if (spans.points.size() < 2) return {};
  // Two or fewer distinct (or only collinear) points leave no hull of three vertices.
  const std::vector<RoiPoint> hull = convex_hull(std::move(spans.points));
  if (hull.size() <= 2) return {};
  return calipers(hull, spans.pixels, mask, pw, ph);
}

Measurement feret_block(const core::RoiMask& mask, const core::Calibration* calibration) {
  const FeretDiameters f = feret_diameters(mask, calibration);
  return {{ResultColumn::Feret, f.feret},      {ResultColumn::MinFeret, f.min_feret},
          {ResultColumn::FeretAngle, f.angle}, {ResultColumn::FeretX, f.x},
          {ResultColumn::FeretY, f.y},         {ResultColumn::Solidity, f.solidity}};
}

}  // namespace ij::ops
