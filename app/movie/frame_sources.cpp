/*
 * Checks movie requests against a captured stack and renders single frames of it as RGBA bytes.
 * `validate_original_movie_request` works out how many planes or time frames the mode can walk,
 * then tests the range, the captured coordinates and the number of region reads.
 * `OriginalFramesSource::render_frame` repeats that check, lays out the sample grid, reads each
 * shown channel through `sample_movie_plane`, colours it and paints the threshold tint last. It
 * changes no member, so a frame does not depend on those rendered before it. Failures and
 * cancellation travel the same way, as text in a std::expected.
 */
#include "app/movie/frame_sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ij-core/composite.hpp"
#include "ij-core/numeric.hpp"

namespace app {
namespace {

using ij::core::PixelArray;
using ij::core::PlaneBuffer;

const char* movie_bad_dimensions_text =
    "Choose even output dimensions up to 4096, with at most 4 million pixels";
const char* movie_bad_capture_text = "The captured image coordinates or channel display are invalid";

// XY also serves as the fallback after the switch. The other axis switches here follow the same
// pattern, and all of them must agree on which dimension an axis walks, or the limits checked
// would not be those of the slices read.
ij::core::SliceAxis slice_axis_of(MovieAxis axis) {
  switch (axis) {
    case MovieAxis::XZ:
      return ij::core::SliceAxis::XZ;
    case MovieAxis::YZ:
      return ij::core::SliceAxis::YZ;
    case MovieAxis::XY:
      break;
  }
  return ij::core::SliceAxis::XY;
}

// The fixed plane of a ThroughTime movie and its extent: zpos of Z (XY), y of H (XZ), x of W (YZ).
std::pair<std::uint64_t, std::uint64_t> movie_fixed_plane(const MovieSourceCapture& capture, MovieAxis axis) {
  // The stack must not be null; `validate_original_movie_request` tests that before it calls this
  // or `movie_frame_grid`.
  const ij::core::Hyperstack& stack = *capture.stack;
  switch (axis) {
    case MovieAxis::XZ:
      return {capture.y, stack.height()};
    case MovieAxis::YZ:
      return {capture.x, stack.width()};
    case MovieAxis::XY:
      break;
  }
  return {capture.zpos, stack.slices()};
}

// Sample positions and runs of one frame along both output axes.
struct MovieFrameGrid {
  // `xs` and `ys` hold source coordinates, one per output column or row, while the runs hold
  // indices into these two vectors.
  std::vector<std::uint64_t> xs, ys;
  std::vector<TileRun> x_runs, y_runs;
};

std::expected<MovieFrameGrid, std::string> movie_frame_grid(const MovieSourceCapture& capture,
                                                            const MovieRequest& request) {
  const MovieFrameExtents extents = movie_frame_extents(*capture.stack, request.axis);
  MovieFrameGrid grid;
  grid.xs = nearest_sample_positions(extents.horizontal, request.width);
  grid.ys = nearest_sample_positions(extents.vertical, request.height);
  grid.x_runs = group_tile_runs(grid.xs);
  grid.y_runs = group_tile_runs(grid.ys);
  // Each pair of runs costs one region read per channel. A 70,000 × 70,000 plane sampled at 2000 ×
  // 2000 touches 137 tiles per axis, and 137 × 137 = 18,769 is over the limit of 16,384.
  const auto pairs = ij::core::checked_mul(grid.x_runs.size(), grid.y_runs.size());
  if (!pairs || *pairs > max_movie_tile_runs)
    return std::unexpected(
        std::string("This movie spans too many source tiles; choose a smaller output or dataset"));
  return grid;
}

// Adds `layer` into `out` component by component for red, green and blue, saturating at 255.
void add_saturating_rgb(std::span<std::uint8_t> out, std::span<const std::uint8_t> layer) {
  // Steps pixel by pixel and leaves the alpha byte alone. The sum is taken as unsigned because a
  // byte would wrap: 200 + 100 must give 255, not 44. `layer` must be at least as long as `out`.
  for (std::size_t i = 0; i < out.size(); i += 4)
    for (std::size_t k = 0; k < 3; ++k)
      out[i + k] = static_cast<std::uint8_t>(std::min<unsigned>(255u, unsigned{out[i + k]} + layer[i + k]));
}

}  // namespace

std::expected<void, std::string> check_movie_cancelled(const std::atomic<bool>& cancel) {
  if (cancel.load()) return std::unexpected(std::string("Movie export cancelled"));
  return {};
}

std::expected<std::uint64_t, std::string> validate_movie_request(const MovieRequest& request,
                                                                 std::uint64_t available) {
  // This test comes first so that the subtractions below cannot wrap. With nothing available every
  // request fails here. The message counts from 1, the request from 0.
  if (request.last < request.first || request.last >= available)
    return std::unexpected(fmt::format("Choose a frame range between 1 and {}", available));
  // The difference is one less than the frame count, hence `>=`: 0 to 99,999 is exactly 100,000
  // frames and passes.
  if (request.last - request.first >= max_movie_frames)
    return std::unexpected(fmt::format("A movie can contain at most {} frames", max_movie_frames));
  for (const std::uint32_t side : {request.width, request.height})
    if (side == 0 || side > 4096 || side % 2 != 0)
      return std::unexpected(std::string(movie_bad_dimensions_text));
  // Sides that pass alone can still fail together: 4096 × 976 is 3,997,696 pixels and passes, 4096
  // × 978 is 4,005,888 and does not.
  if (std::uint64_t{request.width} * request.height > 4'000'000)
    return std::unexpected(std::string(movie_bad_dimensions_text));
  if (request.fps < 1 || request.fps > 120)
    return std::unexpected(std::string("Choose 1–120 frames per second"));
  return request.last - request.first + 1;
}

MovieFrameExtents movie_frame_extents(const ij::core::Hyperstack& stack, MovieAxis axis) {
  switch (axis) {
    case MovieAxis::XZ:
      return {stack.width(), stack.slices()};
    case MovieAxis::YZ:
      return {stack.height(), stack.slices()};
    case MovieAxis::XY:
      break;
  }
  return {stack.width(), stack.height()};
}

// This is the dimension that `movie_frame_extents` leaves out: a stack of 640 × 480 with 30 slices
// gives 480 XZ frames of 640 × 30 source pixels.
std::uint64_t movie_planes_along(const ij::core::Hyperstack& stack, MovieAxis axis) {
  switch (axis) {
    case MovieAxis::XZ:
      return stack.height();
    case MovieAxis::YZ:
      return stack.width();
    case MovieAxis::XY:
      break;
  }
  return stack.slices();
}

std::expected<std::uint64_t, std::string> validate_original_movie_request(const MovieSourceCapture& capture,
                                                                          const MovieRequest& request) {
  if (request.mode == MovieMode::Turntable)
    return std::unexpected(std::string("Choose a captured 3D scene for a turntable movie"));
  if (!capture.stack) return std::unexpected(std::string(movie_bad_capture_text));
  const ij::core::Hyperstack& stack = *capture.stack;
  const std::uint64_t available =
      request.mode == MovieMode::ThroughPlanes ? movie_planes_along(stack, request.axis) : stack.frames();
  auto count = validate_movie_request(request, available);
  if (!count) return count;
  const auto [fixed, extent] = movie_fixed_plane(capture, request.axis);
  // Both modes need all of these in range, whichever coordinate they walk. One display per channel
  // is what lets `render_frame` index `displays` by channel number.
  if (capture.c >= stack.channels() || capture.t >= stack.frames() || fixed >= extent ||
      capture.displays.size() != stack.channels())
    return std::unexpected(std::string(movie_bad_capture_text));
  // The grid is built only for its limit on region reads and then dropped, so an oversized movie
  // is refused before any pixel is read.
  if (auto grid = movie_frame_grid(capture, request); !grid) return std::unexpected(std::move(grid.error()));
  return count;
}

// Samples at the centre of each output pixel. Extent 10 and count 4 give a scale of 2.5 and
// centres 1.25, 3.75, 6.25 and 8.75, so positions 1, 3, 6 and 8; extent 2 and count 4 repeat
// pixels as 0, 0, 1, 1. The positions never decrease, which the tile runs rely on.
std::vector<std::uint64_t> nearest_sample_positions(std::uint64_t extent, std::uint32_t count) {
  std::vector<std::uint64_t> positions(count);
  const double scale = static_cast<double>(extent) / static_cast<double>(count);
  const std::uint64_t top = extent == 0 ? 0 : extent - 1;
  for (std::uint32_t i = 0; i < count; ++i) {
    const double p = std::floor((static_cast<double>(i) + 0.5) * scale);
    // The cap of 1.8e19 lies just below 2^64; converting a larger double to a 64-bit integer would
    // be undefined.
    positions[i] = p <= 0.0 ? 0 : std::min(top, static_cast<std::uint64_t>(std::min(p, 1.8e19)));
  }
  return positions;
}

std::vector<TileRun> group_tile_runs(std::span<const std::uint64_t> positions) {
  std::vector<TileRun> runs;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    // Tiles start at multiples of 512. Positions 100, 400, 700, 1000 and 1100 lie in tiles 0, 0,
    // 1, 1 and 2 and give the runs [0, 2), [2, 4) and [4, 5). A new run starts empty and is
    // extended just below.
    if (runs.empty() || positions[i] / movie_tile_side != positions[runs.back().start] / movie_tile_side)
      runs.push_back({i, i});
    runs.back().end = i + 1;
  }
  return runs;
}

std::expected<PlaneBuffer, std::string> sample_movie_plane(
    const ij::core::Hyperstack& stack, MovieAxis axis, std::uint64_t position, std::uint64_t channel,
    std::uint64_t frame, std::span<const std::uint64_t> xs, std::span<const std::uint64_t> ys,
    std::span<const TileRun> x_runs, std::span<const TileRun> y_runs, const std::atomic<bool>& cancel) {
  auto plane = PlaneBuffer::zeros(stack.pixel_type(), xs.size(), ys.size());
  if (!plane) return std::unexpected(plane.error().message());
  for (const TileRun& yr : y_runs) {
    for (const TileRun& xr : x_runs) {
      // Polled before every region read, so a cancel waits for one read at most and not for the
      // whole plane.
      if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
      // As positions ascend, the first and last of a run bound its region. Positions 100 to 400
      // ask for 301 columns, and no side can exceed 512.
      const std::uint64_t x0 = xs[xr.start], x1 = xs[xr.end - 1];
      const std::uint64_t y0 = ys[yr.start], y1 = ys[yr.end - 1];
      auto region = stack.orthogonal_slice(slice_axis_of(axis), position, channel, frame,
                                           ij::core::SelRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1});
      if (!region) return std::unexpected(region.error().message());
      const PlaneBuffer& source = **region;
      // The copy below fetches the region with the output's pixel type; a different type would
      // make `get_if` return null.
      if (source.pixel_type() != stack.pixel_type())
        return std::unexpected(std::string("Movie source pixel type changed"));
      const bool fits = source.width() > x1 - x0 && source.height() > y1 - y0;
      if (!fits) return std::unexpected(std::string("Movie source region is smaller than asked"));
      plane->visit([&]<class T>(PixelArray<T>& out) {
        const PixelArray<T>& in = *source.get_if<T>();
        for (std::size_t oy = yr.start; oy < yr.end; ++oy) {
          // The region's own coordinates start at 0, so its origin is subtracted from each source
          // position.
          const auto row = in.row(ys[oy] - y0);
          auto dst = out.row(oy);
          for (std::size_t ox = xr.start; ox < xr.end; ++ox) dst[ox] = row[xs[ox] - x0];
        }
      });
    }
  }
  return std::move(*plane);
}

std::expected<std::vector<std::uint8_t>, std::string> OriginalFramesSource::render_frame(
    std::uint64_t index, const std::atomic<bool>& cancel) {
  if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
  auto count = validate_original_movie_request(capture_, request_);
  if (!count) return std::unexpected(std::move(count.error()));
  if (index >= *count) return std::unexpected(std::string("Movie frame index is out of bounds"));
  const bool through_planes = request_.mode == MovieMode::ThroughPlanes;
  // One of plane and time moves with `index` while the other stays as captured: with `first` 4,
  // index 2 shows plane 6 or time frame 6.
  const std::uint64_t position =
      through_planes ? request_.first + index : movie_fixed_plane(capture_, request_.axis).first;
  const std::uint64_t frame = through_planes ? capture_.t : request_.first + index;
  auto grid = movie_frame_grid(capture_, request_);
  if (!grid) return std::unexpected(std::move(grid.error()));

  const ij::core::Hyperstack& stack = *capture_.stack;
  std::vector<std::uint8_t> out(std::size_t{request_.width} * request_.height * 4, 0);
  std::vector<std::uint64_t> channels;
  // A composite takes the active channels only. With none active the loop below does nothing, and
  // the frame stays black apart from the tint.
  if (capture_.composite) {
    for (std::size_t k = 0; k < capture_.displays.size(); ++k)
      if (capture_.displays[k].active) channels.push_back(k);
  } else {
    channels.push_back(capture_.c);
  }
  auto sample = [&](std::uint64_t channel) {
    return sample_movie_plane(stack, request_.axis, position, channel, frame, grid->xs, grid->ys,
                              grid->x_runs, grid->y_runs, cancel);
  };
  std::optional<PlaneBuffer> tint_plane;
  std::vector<std::uint8_t> layer;
  for (const std::uint64_t channel : channels) {
    auto plane = sample(channel);
    if (!plane) return std::unexpected(std::move(plane.error()));
    if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
    const ij::core::ChannelDisplay& display = capture_.displays[channel];
    if (capture_.composite) {
      layer.assign(out.size(), 0);
      // The plane is copied here because the original may still be needed for the tint.
      const ij::core::SharedPlane shared = std::make_shared<const PlaneBuffer>(*plane);
      ij::core::render_composite_rgba(std::span(&shared, 1), std::span(&display, 1), layer);
      add_saturating_rgb(out, layer);
      // Keeps the samples of channel `c`, so the tint needs no second round of reads.
      if (capture_.tint && channel == capture_.c) tint_plane = std::move(*plane);
    } else {
      ij::core::render_lut_rgba(*plane, display.lut.entries, display.min, display.max, out);
      if (capture_.tint) ij::core::paint_threshold_overlay(*plane, out, capture_.lower, capture_.upper);
    }
  }
  if (capture_.composite) {
    // The channel sums never touched alpha, which is still 0 from the first fill.
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    if (capture_.tint) {
      // Channel `c` may be switched off in the composite and was then not sampled above, yet the
      // threshold applies to its values.
      if (!tint_plane) {
        auto plane = sample(capture_.c);
        if (!plane) return std::unexpected(std::move(plane.error()));
        tint_plane = std::move(*plane);
      }
      // The tint goes over the finished mix; painted earlier, it would have later channels added
      // to its colour.
      ij::core::paint_threshold_overlay(*tint_plane, out, capture_.lower, capture_.upper);
    }
  }
  if (auto c = check_movie_cancelled(cancel); !c) return std::unexpected(std::move(c.error()));
  return out;
}

}  // namespace app
