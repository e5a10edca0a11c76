/*
 * Turns a view of an image into a concrete render request, working from the entry, the document
 * and the geometry passed in, with no state of its own. Level lookup is layered: the plain lookup
 * falls back to level 0, a second step swaps in the memory-held copy, and the automatic choice
 * scans the levels by their drawn pixel size. The planner then runs in a fixed order, because each
 * step uses the one before: level, visible rectangle, coarsening by tile count, output size,
 * request. A fallback is signalled by the returned index differing from the one asked for, so
 * callers must compare the two.
 */
#include "app/display/pyramid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ij-core/numeric.hpp"

namespace app {

namespace {

using ij::core::finite_positive;

// The retained overview of the entry when its copy is held (not while it is built) and it still names one
// of the entry's levels.
const PyramidLevelRef* retained_level(const ImageEntry& entry) {
  // The pointer returned at the end points into `entry`, so it is good only while the entry's
  // overview stays unchanged.
  if (!entry.resident_preview.retained_stack) return nullptr;
  if (!entry.retained_overview || !source_ref_matches_entry(*entry.retained_overview, entry)) return nullptr;
  if (entry.retained_overview->level_stack.expired()) return nullptr;
  return &*entry.retained_overview;
}

std::size_t level_count(const ij::core::ImageDocument& document) {
  return document.pyramid ? document.pyramid->levels.size() : 0;
}

}  // namespace

// Zoom is compared relative to the larger value, so at zoom 2 a difference of up to 2e-5 still
// counts as equal. A NaN in any field makes the views differ, since every comparison with it is
// false.
bool same_view_geometry(const ViewGeometry& a, const ViewGeometry& b) noexcept {
  const auto near = [](double x, double y, double tolerance) { return std::abs(x - y) < tolerance; };
  return std::abs(a.zoom - b.zoom) <= 1e-5 * std::max(std::abs(a.zoom), std::abs(b.zoom)) &&
         near(a.aspect, b.aspect, 1e-5) && near(a.scale_factor, b.scale_factor, 1e-5) &&
         near(a.canvas_width, b.canvas_width, 0.25) && near(a.canvas_height, b.canvas_height, 0.25) &&
         near(a.pan_x, b.pan_x, 0.25) && near(a.pan_y, b.pan_y, 0.25) && near(a.inset_x, b.inset_x, 0.25) &&
         near(a.inset_y, b.inset_y, 0.25);
}

LevelInfo pyramid_level_info(const ij::core::ImageDocument& document, std::uint64_t index) {
  const auto& stack = document.stack;
  if (document.pyramid && index >= 1 && index < document.pyramid->levels.size()) {
    const auto& levels = document.pyramid->levels;
    const auto& level = levels[index];
    const auto& cal0 = levels.front().calibration;
    const auto& cali = level.calibration;
    // Calibrated sizes can be divided by each other only when both levels name the same non-empty
    // unit; otherwise the pixel and slice counts give the ratios.
    const bool same_unit =
        cal0 && cali && !cal0->unit.empty() && !cali->unit.empty() && cal0->unit == cali->unit;
    const double slice_ratio = double(level.stack->slices()) / double(stack->slices());
    double z_ratio = same_unit ? cal0->z_spacing / cali->z_spacing : slice_ratio;
    // A zero or missing spacing can make the quotient zero, infinite or NaN, so the slice counts
    // take over.
    if (!finite_positive(z_ratio)) z_ratio = slice_ratio;
    double sx = same_unit ? cali->pixel_width / cal0->pixel_width
                          : double(stack->width()) / double(level.stack->width());
    double sy = same_unit ? cali->pixel_height / cal0->pixel_height
                          : double(stack->height()) / double(level.stack->height());
    if (!finite_positive(sx)) sx = 1.0;
    if (!finite_positive(sy)) sy = 1.0;
    // Maps the centre of the slice, not its edge: slice 5 of 10 on a level with 5 slices gives
    // floor(5.5 × 0.5) = 2.
    const auto level_z =
        ij::core::saturate_cast<std::uint64_t>(std::floor((double(document.z) + 0.5) * z_ratio));
    if (level_z < level.stack->slices())
      return LevelInfo{level.stack,
                       document.c,
                       level_z,
                       document.t,
                       float(double(level.stack->width()) * sx),
                       float(double(level.stack->height()) * sy),
                       index,
                       sx,
                       sy,
                       true};
  }
  // Level 0 is also the answer for a request that could not be met; its index 0 is what tells the
  // caller so.
  return LevelInfo{stack, document.c, document.z, document.t, float(stack->width()), float(stack->height()),
                   0,     1.0,        1.0,        false};
}

std::optional<std::pair<double, double>> threshold_tint(const ImageEntry& entry) {
  const auto& threshold = entry.document.threshold;
  if (!threshold || !entry.threshold_overlay_shown) return std::nullopt;
  return std::pair{threshold->lower, threshold->upper};
}

LevelInfo resolve_pyramid_level(const ImageEntry& entry, const ij::core::ImageDocument& document,
                                std::uint64_t index) {
  // Only the stack is exchanged below; position, spacing and index stay those of the pyramid
  // level. The comparison uses the resolved index, so a request that fell back to level 0 does not
  // pick up the copy of a coarser level.
  LevelInfo info = pyramid_level_info(document, index);
  // The held copy in memory stands in for the level it was made from.
  if (const PyramidLevelRef* retained = retained_level(entry); retained && retained->level == info.index)
    info.stack = entry.resident_preview.retained_stack;
  return info;
}

std::uint64_t auto_pyramid_level(const ImageEntry& entry, const ij::core::ImageDocument& document,
                                 const ViewGeometry& view, bool scrolling) {
  // The manual level is passed on unchecked; the planner steps down from it if it does not
  // resolve.
  if (!entry.auto_resolution) return document.level;
  const std::size_t levels = level_count(document);
  if (levels < 2) return 0;
  constexpr double tolerances[] = {1.25, 2.5, 4.0};
  const double tolerance = scrolling ? tolerances[std::min<std::uint64_t>(entry.scroll_quality, 2)] : 1.25;
  std::uint64_t best = 0;
  for (std::uint64_t i = 1; i < levels; ++i) {
    const LevelInfo info = pyramid_level_info(document, i);
    // Device pixels covered by one level pixel. At zoom 0.25 and scale factor 1, spacing 4 gives
    // 1.0 and passes the 1.25 tolerance, while spacing 8 gives 2.0 and fails.
    const double px = info.spacing_x * view.zoom * view.scale_factor;
    const double py = info.spacing_y * view.zoom * view.scale_factor * view.aspect;
    // The index test keeps out levels that fell back to level 0, whose spacing of 1 would pass too
    // easily. The scan goes on after a miss, so the last level that fits wins.
    if (info.index == i && px <= tolerance && py <= tolerance) best = i;
  }
  return best;
}

std::optional<ViewportPlan> plan_viewport_render(const ImageEntry& entry, std::uint64_t c, std::uint64_t z,
                                                 std::uint64_t t, const ViewGeometry& view,
                                                 std::uint8_t quality) {
  // A copy, so that the requested position can differ from the one the entry currently shows
  // without touching the entry.
  ij::core::ImageDocument doc = entry.document;
  doc.c = c;
  doc.z = z;
  doc.t = t;
  const LevelSource base{doc.stack, c, z, t, 1.0, 1.0};
  if (!doc.stack->supports_region_reads(c, z, t)) return std::nullopt;
  const std::size_t levels = level_count(doc);
  const bool has_pyramid = doc.pyramid != nullptr;
  const auto resolves = [&](std::uint64_t i) { return resolve_pyramid_level(entry, doc, i).index == i; };

  // 1. The level.
  const PyramidLevelRef* retained = retained_level(entry);
  bool uses_retained = false;
  std::uint64_t level = 0;
  // Picks the automatic level but no finer than a floor, capped at the coarsest level. With
  // automatic level 0 and floor 2 it tries level 2, then 1, and keeps 0 if neither resolves.
  const auto floor_path = [&] {
    const std::uint64_t a = auto_pyramid_level(entry, doc, view, false);
    if (!has_pyramid) return a;
    const std::uint64_t floor = std::min<std::uint64_t>(quality == render_quality::detail_preview ? 1 : 2,
                                                        levels == 0 ? 0 : levels - 1);
    if (a >= floor) return a;
    for (std::uint64_t i = floor; i > a; --i)
      if (resolves(i)) return i;
    return a;
  };
  // The order of these branches matters: a held overview wins for navigation whatever the zoom,
  // and playback is pinned to level 0 before the automatic settings are looked at.
  if (quality == render_quality::navigation && retained) {
    level = retained->level;
    uses_retained = true;
  } else if (quality == render_quality::playback) {
    level = 0;
  } else if (entry.auto_resolution && entry.scroll_quality != 0) {
    level = quality == render_quality::settled ? auto_pyramid_level(entry, doc, view, false) : floor_path();
  } else if (retained && quality == render_quality::detail_preview) {
    level = floor_path();
  } else {
    level = auto_pyramid_level(entry, doc, view, quality != render_quality::settled);
  }

  // 2. The visible rectangle: the canvas plus 32 logical pixels on every side.
  const auto axis = [](double size, double s, double canvas, double inset, double pan) {
    // An image smaller than the canvas is centred, which leaves this margin on each side; a larger
    // one has none.
    const double margin = std::max((std::max(canvas - inset, 1.0) - s * size) * 0.5, 0.0);
    // Canvas positions become image pixels. With size 1000, zoom 2, canvas 800 and pan -400 the
    // range is (400 - 32) / 2 = 184 to (800 + 400 + 32) / 2 = 616.
    const double start = std::clamp((-pan - margin - 32.0) / s, 0.0, size);
    const double end = std::clamp((canvas - pan - margin + 32.0) / s, 0.0, size);
    // At least one pixel long, but cut at the image edge, so a start at the very end gives length
    // 0.
    return std::pair{start, std::min(std::max(end - start, 1.0), size - start)};
  };
  const double width = double(doc.stack->width()), height = double(doc.stack->height());
  const auto [x0, w0] = axis(width, view.zoom, view.canvas_width, view.inset_x, view.pan_x);
  const auto [y0, h0] = axis(height, view.zoom * view.aspect, view.canvas_height, view.inset_y, view.pan_y);
  ViewRect rect{x0, y0, w0, h0};
  bool whole_level = false;

  if (quality == render_quality::navigation && entry.auto_resolution && has_pyramid) {
    const LevelInfo info = resolve_pyramid_level(entry, doc, level);
    // The index test makes sure the size measured belongs to the chosen level and not to the level
    // 0 fallback.
    if (info.index == level && info.stack->width() * info.stack->height() <= max_whole_level_pixels) {
      rect = {0, 0, width, height};
      whole_level = true;
    }
  }
  while (level >= 1 && !resolves(level)) --level;
  LevelInfo info = resolve_pyramid_level(entry, doc, level);
  // Kept from before the coarsening loop, to tell afterwards whether the tile limit moved the
  // level.
  const std::uint64_t resolved_index = info.index;
  // The held overview is drawn in full, with its extent clipped to the image because level size
  // times spacing can overshoot it.
  if (uses_retained && info.index == retained->level) {
    rect = {0, 0, std::min(double(info.stack->width()) * info.spacing_x, width),
            std::min(double(info.stack->height()) * info.spacing_y, height)};
    whole_level = true;
  }
  // The earlier check covered the base plane only; the chosen level has its own stack and may
  // answer differently.
  if (!info.stack->supports_region_reads(info.c, info.z, info.t)) return std::nullopt;

  // 3. Coarser levels while an automatic plan needs too many tiles.
  if (entry.auto_resolution && !whole_level && quality != render_quality::playback && has_pyramid) {
    for (;;) {
      const auto tiles = plan_source_tiles(info.source(), base, rect);
      if (tiles && tiles->size() <= max_auto_plan_tiles) break;
      // No coarser level is left, so the plan is kept even if it exceeds the tile limit.
      if (info.index + 1 >= levels) break;
      LevelInfo next = resolve_pyramid_level(entry, doc, info.index + 1);
      // An unresolvable next level comes back as index 0; stopping here keeps the index strictly
      // rising and the loop finite.
      if (next.index <= info.index) break;
      info = std::move(next);
    }
  }

  // 4. The output size.
  double sx = 0, sy = 0;
  if (whole_level) {
    // One scale for both axes, taken from the coarser spacing: 4096 image pixels at spacing 4 give
    // 1024 output pixels.
    sx = sy = 1.0 / std::max(info.spacing_x, info.spacing_y);
  } else {
    sx = view.zoom * view.scale_factor;
    sy = sx * view.aspect;
  }
  ij::core::SharedStack retained_stack;
  if (uses_retained && info.index == retained->level) {
    if (entry.resident_preview.retained_stack == info.stack) retained_stack = info.stack;
  }
  double w = std::max(std::ceil(sx * rect.width), 1.0);
  double h = std::max(std::ceil(sy * rect.height), 1.0);
  // The square root spreads the reduction over both sides: an output of four times the pixel limit
  // gets factor 0.5. The cap of 1 prevents enlarging.
  double f = std::min(1.0, std::sqrt(double(max_viewport_output_pixels) / (w * h)));
  if (retained_stack) f = std::min(f, double(max_retained_output_side) / std::max(w, h));
  auto out_w = std::max<std::uint64_t>(ij::core::saturate_cast<std::uint64_t>(std::floor(w * f)), 1);
  auto out_h = std::max<std::uint64_t>(ij::core::saturate_cast<std::uint64_t>(std::floor(h * f)), 1);
  const auto pixels = ij::core::checked_mul(out_w, out_h);
  // Raising a side to 1 can break the limit again for very thin outputs. With limit L, a 4L × 1
  // output becomes 2L × 1 after scaling, and the longer side is then cut to L.
  if (!pixels || *pixels > max_viewport_output_pixels) {
    const std::uint64_t q = std::max<std::uint64_t>(max_viewport_output_pixels / std::min(out_w, out_h), 1);
    if (out_w < out_h)
      out_h = q;
    else
      out_w = q;
  }

  // 5. The request and the plan.
  ViewportPlan plan;
  auto& request = plan.request;
  request.threshold_overlay = threshold_tint(entry);
  request.displays = doc.displays;
  request.level = info.source();
  request.base = base;
  request.view_rect = rect;
  request.output_width = out_w;
  request.output_height = out_h;
  request.composite = doc.composite && doc.displays.size() > 1;
  request.resident_only = quality == render_quality::cached_tiles;
  plan.view = view;
  plan.level_index = plan.final_level_index = info.index;
  plan.retained_stack = std::move(retained_stack);
  plan.base_frame = quality == render_quality::navigation || quality == render_quality::detail_preview;
  plan.whole_level = whole_level;
  plan.coarser_for_limit = info.index > resolved_index;
  return plan;
}

}  // namespace app
