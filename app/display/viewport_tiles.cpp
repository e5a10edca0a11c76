/*
 * Draws a view rectangle by planning tiles, turning each into RGBA and sampling it into one output
 * image. Planning splits the view at the chosen level's extent: level tiles cover the inside, base
 * tiles the strips to its right and below, and composing applies the same extent to each sample so
 * the two kinds do not overwrite each other. The tile cache is the state kept between requests;
 * rendering a tile looks up its planes there and stores what it had to read. Planning and
 * validation read both stacks directly, so level and base must both hold one.
 */
#include "app/display/viewport_tiles.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include "ij-core/composite.hpp"
#include "ij-core/numeric.hpp"

namespace app {

namespace {

using ij::core::saturate_cast;

// Must stay the base-2 logarithm of `viewport_tile_size`: tile columns and rows are found by this
// shift and turned back into pixels by multiplying with that size.
constexpr std::uint64_t tile_shift = 9;  // 512 = 1 << 9

using PlannedSet = std::set<std::tuple<bool, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>;

// Tile coordinates count pixels of the tile's own source, so spacing, stack and position must come
// from here and not from the request's level alone.
const LevelSource& source_of(const ViewportRequest& request, const SourceTile& tile) {
  return tile.from_base ? request.base : request.level;
}

using ij::core::finite_positive;

// Appends the tiles of one source that cover [x0, x1) × [y0, y1) in image pixels.
std::expected<void, std::string> source_tiles_for_viewport(TileList& tiles, PlannedSet& planned,
                                                           const LevelSource& source, bool from_base,
                                                           double x0, double y0, double x1, double y1) {
  // Written as negated comparisons so that NaN bounds also plan nothing. An empty strip is normal:
  // a view that starts beyond the level's extent has no level part.
  if (!(x0 < x1) || !(y0 < y1)) return {};
  const std::uint64_t width = source.stack->width();
  const std::uint64_t height = source.stack->height();
  // Rounds outwards to every source pixel the range touches. With spacing 4, the range 10 to 4100
  // becomes pixels 2 to 1025 (end exclusive), which is tile columns 0 to 2.
  const auto px0 = saturate_cast<std::uint64_t>(std::floor(x0 / source.spacing_x));
  const auto py0 = saturate_cast<std::uint64_t>(std::floor(y0 / source.spacing_y));
  const auto px1 = std::min(saturate_cast<std::uint64_t>(std::ceil(x1 / source.spacing_x)), width);
  const auto py1 = std::min(saturate_cast<std::uint64_t>(std::ceil(y1 / source.spacing_y)), height);
  if (px0 >= px1 || py0 >= py1) return {};
  // The end is exclusive, hence the minus 1: an end of 1024 gives last column 1023 >> 9 = 1.
  // Without it a source 1024 wide would get a third column of width 0.
  const std::uint64_t col0 = px0 >> tile_shift, col1 = (px1 - 1) >> tile_shift;
  const std::uint64_t row0 = py0 >> tile_shift, row1 = (py1 - 1) >> tile_shift;
  // Checked before the loops, so an oversized view is refused without building its list; the
  // checked product also catches overflow.
  const auto count = ij::core::checked_mul(col1 - col0 + 1, row1 - row0 + 1);
  if (!count || *count > max_viewport_tiles)
    return std::unexpected(std::string(viewport_messages::too_many_tiles));
  for (std::uint64_t row = row0; row <= row1; ++row) {
    for (std::uint64_t col = col0; col <= col1; ++col) {
      SourceTile tile;
      tile.x = col * viewport_tile_size;
      tile.y = row * viewport_tile_size;
      tile.width = std::min(width - tile.x, viewport_tile_size);
      tile.height = std::min(height - tile.y, viewport_tile_size);
      tile.from_base = from_base;
      // The right and bottom strips can need the same base tile. With a level ending at 1000 ×
      // 1000 and a view from 0 to 1024, both ask for the tile at 512, 512. Planning it once is
      // enough, because composing decides per sample, not per strip, what the tile writes.
      if (!planned.emplace(from_base, tile.x, tile.y, tile.width, tile.height).second) continue;
      // The earlier check sees one strip only; this one holds the limit over all strips together.
      if (tiles.size() >= max_viewport_tiles)
        return std::unexpected(std::string(viewport_messages::too_many_tiles));
      tiles.push_back(tile);
    }
  }
  return {};
}

// Measures from the centre of the tile's visible part, so a tile barely in view is judged by that
// sliver. For a view from 0 to 1000, a tile from 512 to 1024 is clipped to 512 to 1000, its centre
// is 756 and dx is 0.256. The result stays squared, which is enough for ordering.
double tile_distance(const SourceTile& tile, const LevelSource& source, const ViewRect& view) {
  const double sx = source.spacing_x, sy = source.spacing_y;
  const double left = std::max(double(tile.x) * sx, view.x);
  const double right = std::min(double(tile.x + tile.width) * sx, view.x + view.width);
  const double top = std::max(double(tile.y) * sy, view.y);
  const double bottom = std::min(double(tile.y + tile.height) * sy, view.y + view.height);
  const double dx = ((left + right) * 0.5 - (view.x + view.width * 0.5)) / view.width;
  const double dy = ((top + bottom) * 0.5 - (view.y + view.height * 0.5)) / view.height;
  return std::fma(dx, dx, dy * dy);
}

// `limit` itself is a valid result, since callers also use it as an exclusive end. A tile that
// starts left of or above the view gives a negative value and so index 0.
std::uint64_t clamped_index(double v, std::uint64_t limit) {
  if (!(v > 0.0)) return 0;  // also NaN
  return std::min(saturate_cast<std::uint64_t>(v), limit);
}

}  // namespace

// ---- Tile cache -----------------------------------------------------------------------------------------

ViewportTileCache::Key ViewportTileCache::key_of(const LevelSource& source, std::uint64_t channel,
                                                 const SourceTile& tile) {
  // The channel is passed separately because a composite reads channels other than `source.c`.
  // Spacing and `from_base` are left out: they do not change the decoded pixels, so level and base
  // share entries when they are the same stack.
  return {tile.x, tile.y, tile.width, tile.height, source.stack.get(), channel, source.z, source.t};
}

ij::core::SharedPlane ViewportTileCache::get(const LevelSource& source, std::uint64_t channel,
                                             const SourceTile& tile) {
  const auto it = entries_.find(key_of(source, channel, tile));
  if (it == entries_.end()) return nullptr;
  const auto stack = it->second.stack.lock();
  // The address of a dropped stack can be reused by a new one: the weak handle tells them apart.
  if (!stack || stack != source.stack) return nullptr;
  // The counter rises on each hit and each insert, so the smallest tick marks the least recently
  // used entry.
  it->second.tick = ++tick_;
  return it->second.plane;
}

// The plane must not be null, as its size is read here. The old entry of the same key goes first:
// its bytes would otherwise be counted twice, and `emplace` would keep the old plane instead of
// the new one.
void ViewportTileCache::insert(const LevelSource& source, std::uint64_t channel, const SourceTile& tile,
                               ij::core::SharedPlane plane) {
  const Key key = key_of(source, channel, tile);
  if (const auto it = entries_.find(key); it != entries_.end()) {
    used_bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  const std::uint64_t bytes = plane->byte_size();
  // Besides refusing planes that can never fit, this keeps `budget_bytes_ - bytes` in the loop
  // below from wrapping around.
  if (bytes > budget_bytes_) return;
  // Compares against the room left instead of adding, so the sum cannot overflow. A full 16-bit
  // tile takes 512 × 512 × 2 bytes = 0.5 MiB, so 64 of them fill the default 32 MiB and the next
  // one evicts one.
  while (!entries_.empty() && used_bytes_ > budget_bytes_ - bytes) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.tick < oldest->second.tick) oldest = it;
    used_bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
  entries_.emplace(key, Entry{source.stack, std::move(plane), bytes, ++tick_});
  used_bytes_ += bytes;
}

void ViewportTileCache::purge_dead() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Dead entries still count towards the budget until they are removed, and would push out live
    // planes. `erase` returns the next iterator, so only the other branch advances.
    if (it->second.stack.expired()) {
      used_bytes_ -= it->second.bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Planning -------------------------------------------------------------------------------------------

bool view_misses_image(const ViewportRequest& request) {
  const ViewRect& r = request.view_rect;
  // A non-finite rectangle is an error and not an empty view: answering false leaves it to
  // `plan_source_tiles`, which rejects it with the rectangle message.
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height))
    return false;
  if (!request.base.stack) return false;
  const double width = double(request.base.stack->width()), height = double(request.base.stack->height());
  // Touching an edge counts as a miss: on an image 1000 wide, x = 1000 misses, and so does x = -50
  // with width 50.
  return r.width <= 0 || r.height <= 0 || r.x >= width || r.y >= height || r.x + r.width <= 0 ||
         r.y + r.height <= 0;
}

std::expected<TileList, std::string> plan_source_tiles(const LevelSource& level, const LevelSource& base,
                                                       const ViewRect& view) {
  const double x = view.x, y = view.y, w = view.width, h = view.height;
  // The view must already be clipped to the base image; nothing is clipped here. A base spacing of
  // exactly 1 makes base pixels and image pixels the same, which the comparison with the stack's
  // size relies on.
  const bool rect_ok = base.spacing_x == 1.0 && base.spacing_y == 1.0 && std::isfinite(x) &&
                       std::isfinite(y) && std::isfinite(w) && std::isfinite(h) && x >= 0 && y >= 0 &&
                       w > 0 && h > 0 && std::isfinite(x + w) && std::isfinite(y + h) &&
                       x + w <= double(base.stack->width()) && y + h <= double(base.stack->height());
  if (!rect_ok) return std::unexpected(std::string(viewport_messages::rectangle));
  if (!finite_positive(level.spacing_x) || !finite_positive(level.spacing_y))
    return std::unexpected(std::string(viewport_messages::spacing));
  // The level's extent in image pixels can fall short of the base. A base 1001 wide with a level
  // of 500 pixels at spacing 2 is covered up to 1000, so the last image column has to come from
  // the base.
  const double ex = double(level.stack->width()) * level.spacing_x;
  const double ey = double(level.stack->height()) * level.spacing_y;
  if (!std::isfinite(ex) || !std::isfinite(ey))
    return std::unexpected(std::string(viewport_messages::extent));

  TileList tiles;
  PlannedSet planned;
  if (auto r = source_tiles_for_viewport(tiles, planned, level, false, x, y, std::min(x + w, ex),
                                         std::min(y + h, ey));
      !r)
    return std::unexpected(std::move(r).error());
  // The right strip takes the full height of the view, corner included. `max(x, ex)` handles a
  // view that lies wholly to the right of the level.
  if (x + w > ex)
    if (auto r = source_tiles_for_viewport(tiles, planned, base, true, std::max(x, ex), y, x + w, y + h); !r)
      return std::unexpected(std::move(r).error());
  // The bottom strip stops at ex: the bottom-right corner belongs to the right strip.
  if (y + h > ey)
    if (auto r = source_tiles_for_viewport(tiles, planned, base, true, x, std::max(y, ey),
                                           std::min(x + w, ex), y + h);
        !r)
      return std::unexpected(std::move(r).error());
  // Sorted only after all strips are collected, so margin tiles near the centre are read before
  // level tiles further out.
  order_tiles_by_distance(tiles, level, base, view);
  return tiles;
}

void order_tiles_by_distance(TileList& tiles, const LevelSource& level, const LevelSource& base,
                             const ViewRect& view) {
  // Each distance is computed once, with the spacing of the tile's own source, rather than again
  // in every comparison.
  std::vector<std::pair<double, SourceTile>> keyed;
  keyed.reserve(tiles.size());
  for (const auto& tile : tiles)
    keyed.emplace_back(tile_distance(tile, tile.from_base ? base : level, view), tile);
  // Equal distances are common, for example four tiles meeting at the view centre; the position
  // then decides, so the same view gives the same order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (ij::core::total_order_less(a.first, b.first)) return true;
    if (ij::core::total_order_less(b.first, a.first)) return false;
    if (a.second.y != b.second.y) return a.second.y < b.second.y;
    if (a.second.x != b.second.x) return a.second.x < b.second.x;
    return !a.second.from_base && b.second.from_base;
  });
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] = keyed[i].second;
}

// ---- Validation -----------------------------------------------------------------------------------------

std::vector<std::uint64_t> request_channels(const ViewportRequest& request, std::uint64_t current) {
  std::vector<std::uint64_t> channels;
  // The list is empty for a composite with no active channel and no threshold;
  // `render_source_tile` then paints black. A composite flag with a single display falls through
  // to the current channel.
  if (request.composite && request.displays.size() > 1) {
    for (std::uint64_t ch = 0; ch < request.displays.size(); ++ch)
      if (request.displays[ch].active || (request.threshold_overlay && ch == current)) channels.push_back(ch);
    return channels;
  }
  channels.push_back(current);
  return channels;
}

// The output size is tested first because the steps below divide by it. The negated step tests
// also reject NaN.
std::expected<void, std::string> validate_viewport_request(const ViewportRequest& request) {
  const auto pixels = ij::core::checked_mul(request.output_width, request.output_height);
  if (request.output_width == 0 || request.output_height == 0 || !pixels ||
      *pixels > max_viewport_output_pixels)
    return std::unexpected(std::string(viewport_messages::output));
  const double step_x = request.view_rect.width / double(request.output_width);
  const double step_y = request.view_rect.height / double(request.output_height);
  if (!(step_x > 0.0) || !(step_y > 0.0))
    return std::unexpected(std::string(viewport_messages::sampling_step));
  // The base is checked as strictly as the level, since margin tiles read from it with the same
  // displays.
  for (const LevelSource* source : {&request.level, &request.base}) {
    const auto& stack = *source->stack;
    if (request.displays.size() != stack.channels() || source->c >= stack.channels() ||
        source->z >= stack.slices() || source->t >= stack.frames())
      return std::unexpected(std::string(viewport_messages::position));
    // Tests each channel that will be drawn, so a source without region reads is refused before
    // any tile is read.
    for (const std::uint64_t ch : request_channels(request, source->c))
      if (!stack.supports_region_reads(ch, source->z, source->t))
        return std::unexpected(std::string(viewport_messages::region_io));
  }
  return {};
}

// ---- Rendering ------------------------------------------------------------------------------------------

std::expected<std::optional<TileBytes>, std::string> render_source_tile(ViewportTileCache& cache,
                                                                        const ViewportRequest& request,
                                                                        const SourceTile& tile,
                                                                        bool allow_read,
                                                                        const CancelCheck& cancelled) {
  const LevelSource& source = source_of(request, tile);
  const std::size_t pixels = std::size_t(tile.width) * tile.height;
  const auto channels = request_channels(request, source.c);
  // Must agree with the size test in `request_channels`: a tile that is not a composite then has
  // exactly one channel, and its LUT render is not overwritten by another.
  const bool composite = request.composite && request.displays.size() >= 2;
  TileBytes out(pixels * 4);
  // Without a channel the tile is opaque black; a LUT render and the composite overwrite every pixel.
  if (channels.empty()) {
    for (std::size_t i = 0; i < out.size(); i += 4) {
      out[i] = out[i + 1] = out[i + 2] = 0;
      out[i + 3] = 255;
    }
    return out;
  }
  // A composite's planes by channel, added in one pass once all are read.
  std::vector<ij::core::SharedPlane> composite_planes(composite ? request.displays.size() : 0);
  // Holds a share of the plane, as `composite_planes` does: inserting a later channel may evict
  // this one from the cache, but its pixels are needed until the end.
  ij::core::SharedPlane overlay_plane;
  for (const std::uint64_t ch : channels) {
    // An empty optional inside a successful result means cancelled, which callers must tell apart
    // from an error.
    if (cancelled && cancelled()) return std::optional<TileBytes>{};
    ij::core::SharedPlane plane = cache.get(source, ch, tile);
    if (!plane) {
      if (!allow_read) return std::unexpected(std::string(viewport_messages::evicted));
      auto read = source.stack->plane_region_at_czt(
          ch, source.z, source.t, ij::core::SelRect{tile.x, tile.y, tile.width, tile.height});
      if (!read)
        return std::unexpected(fmt::format("Viewport tile C{} Z{} T{} at {},{}: {}", ch, source.z, source.t,
                                           tile.x, tile.y, read.error().message()));
      // The local handle keeps the plane usable even when the cache declines to store it for its
      // size.
      plane = std::move(*read);
      cache.insert(source, ch, tile, plane);
    }
    const auto& display = request.displays.at(ch);
    if (!composite)
      ij::core::render_lut_rgba(*plane, display.lut.entries, display.min, display.max, out);
    else
      composite_planes.at(ch) = plane;
    // In a composite, an inactive current channel is in the list just so that its plane is
    // available here.
    if (request.threshold_overlay && ch == source.c) overlay_plane = plane;
  }
  if (composite) ij::core::render_composite_rgba(composite_planes, request.displays, out);
  // Comes last because it tints finished colours; the LUT render or composite would overwrite it.
  if (request.threshold_overlay && overlay_plane)
    ij::core::paint_threshold_overlay(*overlay_plane, out, request.threshold_overlay->first,
                                      request.threshold_overlay->second);
  return out;
}

void compose_tile_into_view(RgbaImage& output, const TileBytes& tile_bytes, const SourceTile& tile,
                            const ViewportRequest& request) {
  const ViewRect& view = request.view_rect;
  const std::uint64_t out_w = request.output_width, out_h = request.output_height;
  const double step_x = view.width / double(out_w);
  const double step_y = view.height / double(out_h);
  const LevelSource& source = source_of(request, tile);
  const double sx = source.spacing_x, sy = source.spacing_y;
  const double ex = double(request.level.stack->width()) * request.level.spacing_x;
  const double ey = double(request.level.stack->height()) * request.level.spacing_y;

  // Finds the first output column whose centre is at or past the tile's edge. With the view at 0,
  // step 2 and an edge at 512, ceil(256 - 0.5) = 256, whose centre is 513; column 255 samples 511.
  // A neighbour's start uses the same formula as this tile's end, so their ranges meet.
  const std::uint64_t c0 = clamped_index(std::ceil((double(tile.x) * sx - view.x) / step_x - 0.5), out_w);
  const std::uint64_t c1 =
      clamped_index(std::ceil((double(tile.x + tile.width) * sx - view.x) / step_x - 0.5), out_w);
  const std::uint64_t r0 = clamped_index(std::ceil((double(tile.y) * sy - view.y) / step_y - 0.5), out_h);
  const std::uint64_t r1 =
      clamped_index(std::ceil((double(tile.y + tile.height) * sy - view.y) / step_y - 0.5), out_h);
  // When zoomed far out, a narrow edge tile can fall between two sample centres and contributes
  // nothing.
  if (c0 >= c1 || r0 >= r1) return;

  // Per candidate column: the tile column it samples, or `none` outside the tile. X grows with the column,
  // so the columns inside the tile form one run, and the columns inside the level (X < ex) a prefix of the
  // candidates: each row writes one run of columns, chosen by whether its Y lies inside the level.
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> column(c1 - c0, none);
  // Starts as an inverted range, so a tile that no column samples is caught by the test after the
  // loop.
  std::uint64_t tile_begin = c1, tile_end = c0;  // the run of columns inside the tile
  std::uint64_t inside_end = c0;                 // columns below this one lie inside the level
  for (std::uint64_t c = c0; c < c1; ++c) {
    const double X = view.x + (double(c) + 0.5) * step_x;
    if (X < ex) inside_end = c + 1;
    const auto px = saturate_cast<std::uint64_t>(std::floor(X / sx));
    // The candidate range and this index are computed by different roundings, so a border column
    // may land just outside the tile; it must not be used as an index.
    if (px >= tile.x && px < tile.x + tile.width) {
      column[c - c0] = px - tile.x;
      tile_begin = std::min(tile_begin, c);
      tile_end = c + 1;
    }
  }
  if (tile_begin >= tile_end) return;
  // A level tile writes samples inside the level; a margin tile those outside it (in X or in Y).
  const auto run_for = [&](bool outside_y) -> std::pair<std::uint64_t, std::uint64_t> {
    // Example with step 1, view at 0 and a level ending at x = 1000: the base tile from 512 to
    // 1024 writes columns 1000 to 1023 in rows inside the level, and 512 to 1023 in rows below it.
    // Level tiles do the opposite and write nothing below the level.
    if (!tile.from_base) {
      if (outside_y) return {0, 0};
      return {tile_begin, std::min(tile_end, inside_end)};
    }
    if (outside_y) return {tile_begin, tile_end};
    return {std::max(tile_begin, inside_end), tile_end};
  };
  // Index 0 is for rows inside the level and 1 for rows beyond it; the row loop indexes with
  // `outside_y`.
  const auto runs = std::array{run_for(false), run_for(true)};
  // Nearest sampling at one output pixel per source pixel copies whole rows.
  const auto contiguous = [&](std::pair<std::uint64_t, std::uint64_t> run) {
    // Source columns 5, 6, 7 can be copied as a block; 0, 2, 4 (zoomed out) or 0, 0, 1 (zoomed in)
    // cannot. An empty run passes, and the row loop skips it before copying.
    for (std::uint64_t c = run.first + 1; c < run.second; ++c)
      if (column[c - c0] != column[c - 1 - c0] + 1) return false;
    return true;
  };
  const std::array<bool, 2> copy_rows{contiguous(runs[0]), contiguous(runs[1])};
  // Whole RGBA pixels are moved as 32-bit units, so the output must hold output width × height
  // pixels and the tile bytes width × height pixels.
  auto* out = reinterpret_cast<std::uint32_t*>(output.pixels.get());
  const auto* in = reinterpret_cast<const std::uint32_t*>(tile_bytes.data());
  // Each row writes only its own slice of the output, and the column map and runs are only read,
  // so the threads need no lock.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(r0, r1, 32), [&](const auto& rows) {
    for (std::uint64_t r = rows.begin(); r != rows.end(); ++r) {
      const double Y = view.y + (double(r) + 0.5) * step_y;
      const bool outside_y = Y >= ey;
      const auto py = saturate_cast<std::uint64_t>(std::floor(Y / sy));
      if (py < tile.y || py >= tile.y + tile.height) continue;
      const auto [begin, end] = runs[outside_y];
      if (begin >= end) continue;
      const std::uint32_t* src = in + (py - tile.y) * tile.width;
      std::uint32_t* dst = out + r * out_w;
      if (copy_rows[outside_y]) {
        std::memcpy(dst + begin, src + column[begin - c0], (end - begin) * 4);
      } else {
        const std::uint64_t* map = column.data() + (begin - c0);
        for (std::uint64_t c = begin; c < end; ++c) dst[c] = src[map[c - begin]];
      }
    }
  });
}

std::expected<std::optional<RgbaImage>, std::string> render_viewport_request(const ViewportRequest& request,
                                                                             ViewportTileCache& cache,
                                                                             const PartialSink& partial,
                                                                             const CancelCheck& cancelled,
                                                                             UnreadTiles* unread) {
  // Runs before validation, so a bad rectangle is reported ahead of a bad output size.
  auto tiles = plan_source_tiles(request.level, request.base, request.view_rect);
  if (!tiles) return std::unexpected(std::move(tiles).error());
  if (auto valid = validate_viewport_request(request); !valid)
    return std::unexpected(std::move(valid).error());
  // Done before reading, so planes of dropped stacks do not take up budget the new tiles need.
  cache.purge_dead();
  // Validation bounds the output to four million pixels, so both sides fit 32 bits.
  RgbaImage output =
      new_rgba_buffer(std::uint32_t(request.output_width), std::uint32_t(request.output_height));
  const auto is_cancelled = [&] { return cancelled && cancelled(); };

  TileList missing;
  bool composed = false;
  for (const auto& tile : *tiles) {
    if (is_cancelled()) return std::optional<RgbaImage>{};
    const LevelSource& source = source_of(request, tile);
    bool resident = true;
    // Goes through all channels even after a miss, which marks the cached ones as recently used
    // before the second pass inserts new planes.
    for (const std::uint64_t ch : request_channels(request, source.c))
      if (!cache.get(source, ch, tile)) resident = false;
    if (!resident) {
      missing.push_back(tile);
      continue;
    }
    // Reading is off, so nothing is inserted during this pass and the planes just found are not
    // evicted by it.
    auto bytes = render_source_tile(cache, request, tile, false, cancelled);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    if (!*bytes) return std::optional<RgbaImage>{};
    compose_tile_into_view(output, **bytes, tile, request);
    composed = true;
  }
  // A resident-only request ends here with whatever was cached, possibly an untouched output, and
  // does not report the tiles left out.
  if (request.resident_only || missing.empty()) return output;
  // Shows the cached part before the slow reads start, but not an image no tile has been drawn
  // into.
  if (composed && partial) partial(output);
  std::uint64_t count = 0;
  UnreadTiles gaps;
  std::optional<std::string> first_error;
  for (const auto& tile : missing) {
    if (is_cancelled()) return std::optional<RgbaImage>{};
    auto bytes = render_source_tile(cache, request, tile, true, cancelled);
    if (!bytes) {
      // With reading allowed only a region read fails: one damaged chunk must not hide the others.
      if (gaps.count++ == 0) {
        const LevelSource& source = source_of(request, tile);
        gaps.x = double(tile.x) * source.spacing_x;
        gaps.y = double(tile.y) * source.spacing_y;
        first_error = std::move(bytes).error();
      }
      continue;
    }
    // Asked again after the read, which may have taken long enough for the request to be replaced.
    if (!*bytes || is_cancelled()) return std::optional<RgbaImage>{};
    compose_tile_into_view(output, **bytes, tile, request);
    composed = true;
    ++count;
    // `count` covers drawn tiles only, not failed ones. With 20 drawn tiles, partials follow tiles
    // 1, 4, 8 and 16, and the return value carries the rest.
    if (partial && (count == 1 || count == 4 || count % 8 == 0)) partial(output);
  }
  if (first_error) {
    // `composed` also covers the first pass, so one cached tile is enough to return an image
    // instead of the error.
    if (!composed) return std::unexpected(std::move(*first_error));
    gaps.reason = std::move(*first_error);
    // Written only when a read failed; a caller that reuses the object must reset it between
    // requests.
    if (unread) *unread = std::move(gaps);
  }
  return output;
}

std::string unread_tiles_text(const UnreadTiles& unread) {
  // Tiles start on whole source pixels; a level's spacing may place them between image pixels.
  const std::string at = fmt::format("x {}, y {}", saturate_cast<std::uint64_t>(std::floor(unread.x)),
                                     saturate_cast<std::uint64_t>(std::floor(unread.y)));
  // A count of 0 would get the plural text, so this is meaningful only once a read has failed.
  if (unread.count == 1)
    return "The image tile at " + at + " could not be read; the rest of the view is shown";
  return fmt::format("{} image tiles could not be read, the first at {}; the rest of the view is shown",
                     unread.count, at);
}

}  // namespace app
