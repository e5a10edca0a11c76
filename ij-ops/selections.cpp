#include "ij-ops/selections.hpp"

#include <cmath>
#include <deque>
#include <vector>

#include "ij-core/selection.hpp"
#include "ij-ops/watershed.hpp"

namespace ij::ops {
namespace {

using core::PlaneBuffer;
using core::RoiMask;
using core::RoiShape;

// The one number per pixel the wand compares: gray values, or the RGB channel mean.
struct PixelReader {
  const PlaneBuffer& plane;
  [[nodiscard]] double operator()(std::uint64_t x, std::uint64_t y) const {
    return plane.visit([&]<class T>(const core::PixelArray<T>& a) -> double {
      if constexpr (std::is_same_v<T, core::Rgb8>) {
        const auto p = a.at(x, y);
        return (double(p.r) + double(p.g) + double(p.b)) / 3.0;
      } else {
        return double(a.at(x, y));
      }
    });
  }
};

RoiShape traced(std::vector<std::uint8_t> map, std::uint64_t w, std::uint64_t h) {
  return core::trace_mask_boundaries(RoiMask{std::move(map), 0, 0, w, h});
}

std::expected<RoiShape, std::string> wand(const SelectionJob& job) {
  const auto& doc = job.source;
  auto plane = doc.current_plane();
  if (!plane) return std::unexpected(plane.error().message());
  const PlaneBuffer& p = **plane;
  const std::uint64_t w = p.width(), h = p.height();
  if (job.x >= w || job.y >= h) return std::unexpected(std::string("Click inside the image."));
  if (!std::isfinite(job.tolerance) || job.tolerance < 0)
    return std::unexpected(std::string("Tolerance must be finite and nonnegative."));
  const PixelReader value{p};
  const double v = value(job.x, job.y);
  double lower = v - job.tolerance, upper = v + job.tolerance;
  if (doc.threshold && job.use_threshold) {
    lower = doc.threshold->lower;
    upper = doc.threshold->upper;
  }
  if (!std::isfinite(v) || v < lower || v > upper)
    return std::unexpected(std::string("The clicked pixel is outside the threshold or has no finite value."));
  std::vector<std::uint8_t> visited(w * h, 0), selected(w * h, 0);
  std::deque<std::pair<std::uint64_t, std::uint64_t>> queue;
  visited[job.y * w + job.x] = selected[job.y * w + job.x] = 1;
  queue.emplace_back(job.x, job.y);
  auto visit = [&](std::int64_t x, std::int64_t y) {
    if (x < 0 || y < 0 || std::uint64_t(x) >= w || std::uint64_t(y) >= h) return;
    const std::size_t i = std::size_t(y) * w + std::size_t(x);
    if (visited[i]) return;
    visited[i] = 1;
    const double u = value(std::uint64_t(x), std::uint64_t(y));
    if (std::isfinite(u) && lower <= u && u <= upper) {
      selected[i] = 1;
      queue.emplace_back(x, y);
    }
  };
  while (!queue.empty()) {
    const auto [px, py] = queue.front();
    queue.pop_front();
    const std::int64_t x = std::int64_t(px), y = std::int64_t(py);
    for (std::int64_t row = y - 1; row <= y + 1; ++row) {
      const bool own_row = row == y;
      if (own_row || job.eight_connected) visit(x - 1, row);
      if (!own_row) visit(x, row);
      if (own_row || job.eight_connected) visit(x + 1, row);
    }
  }
  RoiShape shape = traced(std::move(selected), w, h);
  if (job.mode != 0 && doc.selection)
    return core::combine_rois(*doc.selection, shape, core::SelectionMode(job.mode), w, h);
  return shape;
}

std::expected<RoiShape, std::string> inverse(const SelectionJob& job) {
  const auto& s = *job.source.stack;
  const auto mask =
      job.source.selection ? core::to_mask(*job.source.selection, s.width(), s.height()) : std::nullopt;
  if (!mask) return std::unexpected(std::string("Select an area first."));
  std::vector<std::uint8_t> map(s.width() * s.height(), 1);
  for (std::uint64_t j = 0; j < mask->height; ++j)
    for (std::uint64_t i = 0; i < mask->width; ++i)
      if (mask->data[j * mask->width + i]) map[(mask->y + j) * s.width() + mask->x + i] = 0;
  return traced(std::move(map), s.width(), s.height());
}

std::expected<RoiShape, std::string> enlarge(const SelectionJob& job) {
  if (!job.source.selection) return std::unexpected(std::string("Select an area first."));
  const double r = job.radius;
  const bool band = job.mode == 1;
  if (!std::isfinite(r) || (band && r <= 0))
    return std::unexpected(std::string("Enter a finite radius (positive for a band)."));
  const std::uint64_t w = job.source.stack->width(), h = job.source.stack->height();
  const auto mask = core::to_mask(*job.source.selection, w, h);
  if (!mask) return std::unexpected(std::string("Select an area first."));
  if (r == 0 || mask->count() == 0) return *job.source.selection;  // a copy is a deep copy
  const std::uint64_t pw = w + 2, ph = h + 2;
  std::vector<std::uint8_t> padded(pw * ph, r > 0 ? 255 : 0);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const bool in = mask->covers(x, y);
      padded[(y + 1) * pw + x + 1] = (r > 0) == in ? 0 : 255;
    }
  const auto d = euclidean_distance_map(padded, pw, ph);
  std::vector<std::uint8_t> map(w * h, 0);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      const double dist = d[(y + 1) * pw + x + 1];
      const bool in = mask->covers(x, y);
      map[y * w + x] = band ? (dist <= r && !in) : r > 0 ? dist <= r : dist > -r;
    }
  return traced(std::move(map), w, h);
}

}  // namespace

std::expected<RoiShape, std::string> run_selection_job(const SelectionJob& job) {
  switch (job.kind) {
    case SelectionJobKind::Wand:
      return wand(job);
    case SelectionJobKind::Inverse:
      return inverse(job);
    default:
      return enlarge(job);
  }
}

}  // namespace ij::ops
