#include "ij-ops/particles.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "ij-core/calibration.hpp"
#include "ij-core/parallel_chunks.hpp"
#include "ij-ops/area_stats.hpp"

namespace ij::ops {
namespace {

using core::PlaneBuffer;
using core::RoiMask;
using core::RoiPoint;

constexpr double corner_correction = 2.0 - std::numbers::sqrt2;

struct Tracer {
  std::span<const std::uint8_t> mask;
  std::int64_t w, h;
  [[nodiscard]] bool inside(std::int64_t x, std::int64_t y) const {
    return x >= 0 && y >= 0 && x < w && y < h && mask[std::size_t(y * w + x)] != 0;
  }
  // The pixel ahead of vertex (x, y) in direction d: 0 up, 1 left, 2 down, 3 right.
  [[nodiscard]] bool ahead(std::int64_t x, std::int64_t y, int d) const {
    switch (d & 3) {
      case 0:
        return inside(x, y - 1);
      case 1:
        return inside(x - 1, y - 1);
      case 2:
        return inside(x - 1, y);
      default:
        return inside(x, y);
    }
  }
};

// The particle's pixels cut to the selection, and whether it touches an edge of the plane or selection.
bool touches_edge(const RoiMask& m, const RoiMask* selection, std::uint64_t w, std::uint64_t h) {
  if (m.x == 0 || m.y == 0 || m.x + m.width == w || m.y + m.height == h) return true;
  if (!selection) return false;
  for (std::uint64_t j = 0; j < m.height; ++j)
    for (std::uint64_t i = 0; i < m.width; ++i) {
      if (!m.data[j * m.width + i]) continue;
      const std::uint64_t x = m.x + i, y = m.y + j;
      if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) return true;
      if (!selection->covers(x - 1, y) || !selection->covers(x + 1, y) || !selection->covers(x, y - 1) ||
          !selection->covers(x, y + 1))
        return true;
    }
  return false;
}

// Runs of equal bytes along one row: [x0, x1).
struct PixelSpan {
  std::uint32_t x0, x1;
};

// The union-find forest of runs: every root is the least index of its set, so the root of a set of
// particle runs is its first run in raster order.
std::uint32_t run_root(std::span<std::uint32_t> parent, std::uint32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void join_runs(std::span<std::uint32_t> parent, std::uint32_t a, std::uint32_t b) {
  a = run_root(parent, a);
  b = run_root(parent, b);
  if (a < b)
    parent[b] = a;
  else if (b < a)
    parent[a] = b;
}

// Joins the runs of two consecutive rows (global indices `above0` and `below0` of their first runs) that
// touch: 8-connected for particle runs (`reach` 1), 4-connected for background runs (`reach` 0).
void join_rows(std::span<std::uint32_t> parent, std::span<const PixelSpan> above, std::uint32_t above0,
               std::span<const PixelSpan> below, std::uint32_t below0, std::uint32_t reach) {
  std::size_t i = 0, j = 0;
  while (i < above.size() && j < below.size()) {
    const PixelSpan& a = above[i];
    const PixelSpan& b = below[j];
    if (a.x0 < b.x1 + reach && b.x0 < a.x1 + reach)
      join_runs(parent, above0 + std::uint32_t(i), below0 + std::uint32_t(j));
    if (a.x1 < b.x1)
      ++i;
    else
      ++j;
  }
}

// The pixels where the raster scan of `candidates` starts a particle, in raster order: the first pixel of
// each 8-connected set of candidates that does not lie inside the outline of another. A set lies inside
// another's outline exactly when the background pixel above its first pixel belongs to a 4-connected
// stretch of background that does not reach the plane's border (a hole of the other set); the first
// pixel of a set on the top row is always outside. Runs of candidates and of background are found and
// joined in row bands on the pool, then joined across the band seams.
std::vector<std::uint64_t> particle_starts(std::span<const std::uint8_t> candidates, std::uint64_t w,
                                           std::uint64_t h) {
  if (w == 0 || h == 0) return {};
  constexpr std::uint64_t band_rows = 64;
  const std::uint64_t bands = (h + band_rows - 1) / band_rows;
  struct Band {
    std::vector<PixelSpan> fg, bg;
    std::vector<std::uint32_t> fg_row, bg_row;  // first run of each row in the band, then the end
  };
  std::vector<Band> band(bands);
  tbb::parallel_for(std::uint64_t{0}, bands, [&](std::uint64_t b) {
    Band& out = band[b];
    const std::uint64_t y1 = std::min(h, (b + 1) * band_rows);
    for (std::uint64_t y = b * band_rows; y < y1; ++y) {
      out.fg_row.push_back(std::uint32_t(out.fg.size()));
      out.bg_row.push_back(std::uint32_t(out.bg.size()));
      const std::uint8_t* row = candidates.data() + y * w;
      std::uint64_t x = 0;
      while (x < w) {
        const std::uint64_t start = x;
        // Background first: eight pixels at a time while none is a candidate.
        while (x + 8 <= w) {
          std::uint64_t c;
          std::memcpy(&c, row + x, 8);
          if (c) break;
          x += 8;
        }
        while (x < w && !row[x]) ++x;
        if (x > start) out.bg.push_back({std::uint32_t(start), std::uint32_t(x)});
        if (x == w) break;
        const std::uint64_t run = x;
        while (x < w && row[x]) ++x;
        out.fg.push_back({std::uint32_t(run), std::uint32_t(x)});
      }
    }
    out.fg_row.push_back(std::uint32_t(out.fg.size()));
    out.bg_row.push_back(std::uint32_t(out.bg.size()));
  });

  // Global run indices: band offsets, then every run's parent, joined inside each band on the pool.
  std::vector<std::uint32_t> fg0(bands + 1, 0), bg0(bands + 1, 0);
  for (std::uint64_t b = 0; b < bands; ++b) {
    fg0[b + 1] = fg0[b] + std::uint32_t(band[b].fg.size());
    bg0[b + 1] = bg0[b] + std::uint32_t(band[b].bg.size());
  }
  std::vector<std::uint32_t> fg_parent(fg0[bands]), bg_parent(bg0[bands]);
  auto row_runs = [&](const std::vector<PixelSpan>& runs, const std::vector<std::uint32_t>& rows,
                      std::uint64_t r) {
    return std::span<const PixelSpan>(runs).subspan(rows[r], rows[r + 1] - rows[r]);
  };
  tbb::parallel_for(std::uint64_t{0}, bands, [&](std::uint64_t b) {
    const Band& in = band[b];
    for (std::uint32_t i = 0; i < in.fg.size(); ++i) fg_parent[fg0[b] + i] = fg0[b] + i;
    for (std::uint32_t i = 0; i < in.bg.size(); ++i) bg_parent[bg0[b] + i] = bg0[b] + i;
    for (std::uint64_t r = 1; r + 1 < in.fg_row.size(); ++r) {
      join_rows(fg_parent, row_runs(in.fg, in.fg_row, r - 1), fg0[b] + in.fg_row[r - 1],
                row_runs(in.fg, in.fg_row, r), fg0[b] + in.fg_row[r], 1);
      join_rows(bg_parent, row_runs(in.bg, in.bg_row, r - 1), bg0[b] + in.bg_row[r - 1],
                row_runs(in.bg, in.bg_row, r), bg0[b] + in.bg_row[r], 0);
    }
  });
  for (std::uint64_t b = 1; b < bands; ++b) {
    const Band& up = band[b - 1];
    const Band& in = band[b];
    const std::uint64_t last = up.fg_row.size() - 2;
    join_rows(fg_parent, row_runs(up.fg, up.fg_row, last), fg0[b - 1] + up.fg_row[last],
              row_runs(in.fg, in.fg_row, 0), fg0[b], 1);
    join_rows(bg_parent, row_runs(up.bg, up.bg_row, last), bg0[b - 1] + up.bg_row[last],
              row_runs(in.bg, in.bg_row, 0), bg0[b], 0);
  }

  // Background reaching the border: any run on the top or bottom row or at either end of a row. Roots
  // precede their members, so one pass in index order carries each member's mark to its root.
  std::vector<std::uint8_t> outside(bg_parent.size(), 0);
  for (std::uint64_t b = 0; b < bands; ++b) {
    const Band& in = band[b];
    for (std::uint64_t r = 0; r + 1 < in.bg_row.size(); ++r) {
      const std::uint64_t y = b * band_rows + r;
      for (std::uint32_t i = in.bg_row[r]; i < in.bg_row[r + 1]; ++i)
        if (y == 0 || y + 1 == h || in.bg[i].x0 == 0 || in.bg[i].x1 == w)
          outside[run_root(bg_parent, bg0[b] + i)] = 1;
    }
  }

  std::vector<std::uint64_t> starts;
  for (std::uint64_t b = 0; b < bands; ++b) {
    const Band& in = band[b];
    for (std::uint64_t r = 0; r + 1 < in.fg_row.size(); ++r) {
      const std::uint64_t y = b * band_rows + r;
      for (std::uint32_t i = in.fg_row[r]; i < in.fg_row[r + 1]; ++i) {
        if (run_root(fg_parent, fg0[b] + i) != fg0[b] + i) continue;
        const std::uint32_t x = in.fg[i].x0;
        if (y > 0) {
          // The background run above (x, y): it exists, as a candidate there would join this set.
          const Band& ab = r == 0 ? band[b - 1] : in;
          const std::uint64_t ar = r == 0 ? ab.bg_row.size() - 2 : r - 1;
          const auto above = row_runs(ab.bg, ab.bg_row, ar);
          const auto it = std::upper_bound(above.begin(), above.end(), x,
                                           [](std::uint32_t v, const PixelSpan& run) { return v < run.x0; });
          const std::uint32_t k =
              (r == 0 ? bg0[b - 1] : bg0[b]) + ab.bg_row[ar] + std::uint32_t(it - above.begin()) - 1;
          if (!outside[run_root(bg_parent, k)]) continue;
        }
        starts.push_back(y * w + x);
      }
    }
  }
  return starts;
}
}  // namespace

bool is_binary_mask(const PlaneBuffer& plane) noexcept {
  const auto* a = plane.get_if<std::uint8_t>();
  if (!a) return false;
  const auto s = a->samples();
  return tbb::parallel_reduce(
      tbb::blocked_range<std::size_t>(0, s.size(), std::size_t{1} << 16), true,
      [&](const tbb::blocked_range<std::size_t>& r, bool binary) {
        if (!binary) return false;
        // 0 and 255 are the two bytes that, plus one, wrap to at most 1; the largest such value of a run
        // is a reduction that vectorizes, where a running "or" of comparisons does not.
        const std::uint8_t* p = s.data();
        std::uint8_t largest = 0;
        for (std::size_t i = r.begin(); i < r.end(); ++i)
          largest = std::max(largest, static_cast<std::uint8_t>(p[i] + 1));
        return largest <= 1;
      },
      [](bool a, bool b) { return a && b; });
}

std::vector<RoiPoint> trace_particle_outline(std::span<const std::uint8_t> candidates, std::uint64_t width,
                                             std::uint64_t height, std::uint64_t sx, std::uint64_t sy) {
  const Tracer tr{candidates, std::int64_t(width), std::int64_t(height)};
  const std::int64_t x0 = std::int64_t(sx), y0 = std::int64_t(sy) + 1;
  std::int64_t x = x0, y = y0;
  int d = 0;
  std::vector<RoiPoint> v;
  for (;;) {
    int nd = (d + 1) & 3;
    if (!tr.ahead(x, y, nd)) nd = tr.ahead(x, y, d) ? d : (d + 3) & 3;
    if (x == x0 && y == y0 && nd == 0 && !v.empty()) break;
    if (v.empty() || nd != d) v.push_back({double(x), double(y)});
    d = nd;
    static constexpr int dx[4] = {0, -1, 0, 1}, dy[4] = {-1, 0, 1, 0};
    x += dx[d];
    y += dy[d];
  }
  std::reverse(v.begin(), v.end());
  std::uint64_t ex = sx;
  while (ex < width && candidates[sy * width + ex]) ++ex;
  const auto first = std::find(v.begin(), v.end(), RoiPoint{double(ex), double(sy)});
  if (first != v.end()) std::rotate(v.begin(), first, v.end());
  return v;
}

double traced_perimeter(std::span<const RoiPoint> outline, double pw, double ph) noexcept {
  const std::size_t n = outline.size();
  if (n == 0) return 0.0;
  double sx = 0, sy = 0;
  std::uint64_t corners = 0;
  bool flag = false;
  for (std::size_t i = 0; i < n; ++i) {
    const RoiPoint& prev = outline[(i + n - 1) % n];
    const double dx = std::abs(outline[i].x - prev.x), dy = std::abs(outline[i].y - prev.y);
    sx += dx;
    sy += dy;
    if (dx + dy > 1 || !flag) {
      ++corners;
      flag = true;
    } else {
      flag = false;
    }
  }
  return pw * sx + ph * sy - double(corners) * corner_correction * (pw + ph) * 0.5;
}

std::vector<ParticleRecord> plane_particles(const PlaneBuffer& plane,
                                            std::span<const std::uint8_t> candidates,
                                            const RoiMask* selection, const core::Calibration* calibration,
                                            const ParticleOptions& options, const ParticleMeasureFlags& flags,
                                            const ThresholdLimit& limit) {
  const std::uint64_t w = plane.width(), h = plane.height();
  const double pw = calibration ? calibration->pixel_width : 1.0;
  const double ph = calibration ? calibration->pixel_height : 1.0;

  // Which pixels start a particle follows from the connectivity of the candidates and of the background
  // alone, so the particles are found, traced and filled on the pool, each in its own slot, in the order
  // of the raster scan.
  struct Found {
    core::RoiShape shape;
    RoiMask mask;
    bool filled = false;
  };
  const std::vector<std::uint64_t> starts = particle_starts(candidates, w, h);
  std::vector<Found> found(starts.size());
  core::for_ranges(0, starts.size(), 1, [&](core::IndexRange r) {
    for (std::size_t k = r.begin(); k < r.end(); ++k) {
      auto outline = trace_particle_outline(candidates, w, h, starts[k] % w, starts[k] / w);
      found[k].shape = core::RoiShape{core::RoiShape::Polygon{std::move(outline), false}};
      // A traced outline always has pixels inside; one that had none would be left out.
      if (auto filled = core::to_mask(found[k].shape, w, h)) {
        found[k].mask = std::move(*filled);
        found[k].filled = true;
      }
    }
  });

  const bool extended = flags.shape || flags.modal || flags.center_of_mass || flags.skewness ||
                        flags.kurtosis || flags.fit_ellipse || flags.feret || flags.area_fraction;
  const MeasureOptions opts{limit,
                            flags.modal,
                            flags.center_of_mass || flags.skewness || flags.kurtosis,
                            flags.fit_ellipse || flags.shape,
                            flags.feret,
                            flags.shape,
                            flags.area_fraction};
  std::vector<std::optional<ParticleRecord>> kept(found.size());
  core::for_ranges(0, found.size(), 1, [&](core::IndexRange r) {
    for (std::size_t k = r.begin(); k < r.end(); ++k) {
      if (!found[k].filled) continue;
      RoiMask& m = found[k].mask;
      for (std::uint64_t j = 0; j < m.height; ++j)
        for (std::uint64_t i = 0; i < m.width; ++i) {
          std::uint8_t& b = m.data[j * m.width + i];
          if (!b) continue;
          const std::size_t p = (m.y + j) * w + m.x + i;
          if (!options.include_holes && !candidates[p]) b = 0;
          if (selection && !selection->covers(m.x + i, m.y + j)) b = 0;
        }
      if (options.exclude_edges && touches_edge(m, selection, w, h)) continue;
      const BasicStats stats = plane_statistics(plane, m);
      const double area = double(stats.count) * pw * ph;
      const auto& points = std::get<core::RoiShape::Polygon>(found[k].shape.value).points;
      const double perimeter = traced_perimeter(points, pw, ph);
      const double circularity =
          perimeter > 0 ? std::min(1.0, 4.0 * std::numbers::pi * area / (perimeter * perimeter)) : 0.0;
      if (!(options.min_size <= area && area <= options.max_size && options.circularity_min <= circularity &&
            circularity <= options.circularity_max))
        continue;
      auto measurement = mask_pixel_statistics(plane, m, calibration, stats, true, perimeter);
      if (extended) {
        auto extra = extended_measurements(plane, m, calibration, opts, stats);
        measurement.insert(measurement.end(), extra.begin(), extra.end());
      }
      kept[k] = ParticleRecord{std::move(m), std::move(measurement), std::move(found[k].shape)};
    }
  });
  std::vector<ParticleRecord> records;
  records.reserve(found.size());
  for (auto& r : kept)
    if (r) records.push_back(std::move(*r));
  return records;
}

void remeasure_intensity(Measurement& measurement, const PlaneBuffer& plane, const RoiMask& mask,
                         const core::Calibration* calibration, bool mode, bool moments) {
  const BasicStats stats = plane_statistics(plane, mask);
  Measurement fresh = mask_pixel_statistics(plane, mask, calibration, stats, false, 0.0);
  MeasureOptions opts;
  opts.mode = mode;
  opts.moments = moments;
  const auto extra = extended_measurements(plane, mask, calibration, opts, stats);
  fresh.insert(fresh.end(), extra.begin(), extra.end());
  auto first_of = [](Measurement& m, ResultColumn c) {
    const auto it = std::find_if(m.begin(), m.end(), [c](const auto& p) { return p.first == c; });
    return it == m.end() ? nullptr : &it->second;
  };
  if (const double* area = first_of(measurement, ResultColumn::Area))
    if (double* intden = first_of(fresh, ResultColumn::IntDen)) *intden = *area * stats.mean;
  for (auto& [column, value] : measurement) {
    if (!is_intensity_column(column)) continue;
    if (const double* v = first_of(fresh, column)) value = *v;
  }
}

std::expected<ParticleRun, std::string> analyze_particles(const ParticleRequest& request) {
  const core::ImageDocument& doc = request.source;
  const core::Hyperstack& stack = *doc.stack;
  const ProcessScope& scope = request.scope;
  if (auto ok = validate_scope(scope, stack.dims()); !ok) return std::unexpected(ok.error().message());
  const std::uint64_t w = stack.width(), h = stack.height();
  std::optional<RoiMask> selection;
  if (scope.selection) selection = core::to_mask(*scope.selection, w, h);
  if (selection && selection->count() == 0) selection.reset();
  const double scope_pixels = selection ? double(selection->count()) : double(w) * double(h);
  const core::Calibration* calibration = doc.calibration ? &*doc.calibration : nullptr;
  const double pixel_area = calibration ? calibration->pixel_width * calibration->pixel_height : 1.0;

  ParticleRun run;
  std::vector<core::SharedPlane> mask_planes;
  for (std::uint64_t t = scope.frames.start; t < scope.frames.end; ++t)
    for (std::uint64_t z = scope.slices.start; z < scope.slices.end; ++z)
      for (std::uint64_t c = scope.channels.start; c < scope.channels.end; ++c) {
        auto plane = stack.plane_at_czt(c, z, t);
        if (!plane) return std::unexpected(plane.error().message());
        ThresholdLimit limit;
        // Plane-sized scratch from the sample storage, which is kept for reuse: a fresh zero-filled vector
        // costs more in page faults than the whole scan.
        core::Samples<std::uint8_t> candidates(w * h);
        if (doc.threshold) {
          limit = *doc.threshold;
          threshold_mask_into(**plane, doc.threshold->lower, doc.threshold->upper, candidates);
        } else if (is_binary_mask(**plane)) {
          threshold_mask_into(**plane, 255, 255, candidates);
        } else {
          return std::unexpected(
              fmt::format("C{} Z{} T{} needs a threshold (Threshold panel) or an 8-bit binary mask.", c + 1,
                          z + 1, t + 1));
        }
        if (selection)
          for (std::uint64_t y = 0; y < h; ++y)
            for (std::uint64_t x = 0; x < w; ++x)
              if (!selection->covers(x, y)) candidates[y * w + x] = 0;
        PlaneParticles found{plane_particles(**plane, candidates, selection ? &*selection : nullptr,
                                             calibration, request.options, request.flags, limit),
                             c, z, t};
        if (request.options.show_masks) {
          core::Samples<std::uint8_t> pixels(w * h, 0);
          for (const auto& r : found.particles)
            for (std::uint64_t j = 0; j < r.mask.height; ++j)
              for (std::uint64_t i = 0; i < r.mask.width; ++i)
                if (r.mask.data[j * r.mask.width + i]) pixels[(r.mask.y + j) * w + r.mask.x + i] = 255;
          mask_planes.push_back(
              std::move(*PlaneBuffer::from_samples<std::uint8_t>(w, h, std::move(pixels))).share());
        }
        run.planes.push_back(std::move(found));
      }
  const double planes =
      double(scope.channels.length()) * double(scope.slices.length()) * double(scope.frames.length());
  if (request.options.show_masks) {
    auto flat = core::Hyperstack::from_slices(std::move(mask_planes));
    if (!flat) return std::unexpected(flat.error().message());
    auto shaped = core::Hyperstack::reshape(*flat, scope.channels.length(), scope.slices.length(),
                                            scope.frames.length());
    if (!shaped) return std::unexpected(shaped.error().message());
    auto masks = core::ImageDocument::from_stack(*shaped, std::nullopt);
    if (!masks) return std::unexpected(masks.error().message());
    masks->name = fmt::format("Mask of {} [C{}–{}, Z{}–{}, T{}–{}]", doc.display_title(),
                              scope.channels.start + 1, scope.channels.end, scope.slices.start + 1,
                              scope.slices.end, scope.frames.start + 1, scope.frames.end);
    masks->calibration = doc.calibration;
    run.masks = std::move(*masks);
  }
  run.analysed_area = pixel_area * scope_pixels * planes;
  run.analysed_planes = planes;
  return run;
}

void particle_worker(const ParticleRequest& request, const std::function<void(ParticleResult)>& post) {
  post(ParticleResult{request.options, analyze_particles(request)});
}

}  // namespace ij::ops
