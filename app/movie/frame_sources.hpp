#pragma once
// What a movie is asked to be, what is captured of the tab when the Export Movie dialog opens, the checks
// a request must pass, and the frames of original pixels.
//
// `OriginalFramesSource` walks the planes along one axis, or the time frames at a fixed plane, and colours
// each frame the way the tab shows it (LUT and display range, or the channel composite, plus the threshold
// tint). It reads only the source pixels a frame shows: the output's nearest-neighbour sample positions
// are grouped into runs that stay inside one 512-wide source tile per axis, and each pair of runs is one
// region read. Sources are used by the export job's thread alone.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/movie/mp4_writer.hpp"
#include "ij-core/buffer.hpp"
#include "ij-core/calibration.hpp"
#include "ij-core/channel_display.hpp"
#include "ij-core/stack.hpp"

namespace app {

enum class MovieAxis : std::uint8_t { XY = 0, XZ = 1, YZ = 2 };
enum class MovieMode : std::uint8_t { ThroughPlanes = 0, ThroughTime = 1, Turntable = 2 };

/// One movie asked for. Frames are first … last (0-based, inclusive) of the range the mode walks.
struct MovieRequest {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
  MovieAxis axis = MovieAxis::XY;
  MovieMode mode = MovieMode::ThroughPlanes;
};

/// The tab as it was when the dialog opened; the sources keep their own copy.
struct MovieSourceCapture {
  bool tint = false;  ///< the document has a threshold and the tab's dark-background flag is set
  double lower = 0.0, upper = 0.0;
  std::vector<ij::core::ChannelDisplay> displays;
  std::optional<ij::core::Calibration> calibration;
  ij::core::SharedStack stack;
  std::uint64_t c = 0, z = 0, t = 0;
  std::uint64_t x = 0, y = 0, zpos = 0;  ///< the crosshair
  bool composite = false;                ///< shown as a composite and at least 2 channels
};

/// The most frames one movie holds.
inline constexpr std::uint64_t max_movie_frames = 100'000;
/// The most region reads (x runs × y runs) one frame may take.
inline constexpr std::uint64_t max_movie_tile_runs = 16'384;
/// The side of the source tiles a region read stays within.
inline constexpr std::uint64_t movie_tile_side = 512;

/// Frames of one movie, pulled in order by the export job.
class MovieFrameSource {
 public:
  virtual ~MovieFrameSource() = default;
  /// last − first + 1, fixed at construction.
  [[nodiscard]] virtual std::uint64_t frame_count() const = 0;
  /// Frame `index` as width × height × 4 RGBA bytes, rows top to bottom.
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, std::string> render_frame(
      std::uint64_t index, const std::atomic<bool>& cancel) = 0;
};

/// "Movie export cancelled" when the flag is set.
[[nodiscard]] std::expected<void, std::string> check_movie_cancelled(const std::atomic<bool>& cancel);

/// The frame count of `request` over `available` items, or the first rule it breaks.
[[nodiscard]] std::expected<std::uint64_t, std::string> validate_movie_request(const MovieRequest& request,
                                                                               std::uint64_t available);

/// Frame extents (horizontal, vertical) of `axis` over the stack: W × H, W × Z, H × Z.
struct MovieFrameExtents {
  std::uint64_t horizontal = 0;
  std::uint64_t vertical = 0;
};
[[nodiscard]] MovieFrameExtents movie_frame_extents(const ij::core::Hyperstack& stack, MovieAxis axis);
/// Planes along `axis`: Z for XY, H for XZ, W for YZ.
[[nodiscard]] std::uint64_t movie_planes_along(const ij::core::Hyperstack& stack, MovieAxis axis);

/// The frame count of an original-pixels movie, or the first check that fails.
[[nodiscard]] std::expected<std::uint64_t, std::string> validate_original_movie_request(
    const MovieSourceCapture& capture, const MovieRequest& request);

/// Position i = floor((i + 0.5) × extent / count), clamped to extent − 1.
[[nodiscard]] std::vector<std::uint64_t> nearest_sample_positions(std::uint64_t extent, std::uint32_t count);

/// A run [start, end) of output indices whose positions share one 512-wide tile.
struct TileRun {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const TileRun&, const TileRun&) = default;
};
[[nodiscard]] std::vector<TileRun> group_tile_runs(std::span<const std::uint64_t> positions);

/// The plane of the stack's type of xs.size() × ys.size() pixels sampled at the given positions of the
/// section through `position` along `axis`, one region read per pair of runs.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, std::string> sample_movie_plane(
    const ij::core::Hyperstack& stack, MovieAxis axis, std::uint64_t position, std::uint64_t channel,
    std::uint64_t frame, std::span<const std::uint64_t> xs, std::span<const std::uint64_t> ys,
    std::span<const TileRun> x_runs, std::span<const TileRun> y_runs, const std::atomic<bool>& cancel);

/// Frames of the original pixels, coloured as the tab shows them.
class OriginalFramesSource final : public MovieFrameSource {
 public:
  OriginalFramesSource(MovieSourceCapture capture, MovieRequest request, std::uint64_t frame_count)
      : capture_(std::move(capture)), request_(request), frame_count_(frame_count) {}
  [[nodiscard]] std::uint64_t frame_count() const override { return frame_count_; }
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> render_frame(
      std::uint64_t index, const std::atomic<bool>& cancel) override;

 private:
  MovieSourceCapture capture_;
  MovieRequest request_;
  std::uint64_t frame_count_;
};

}  // namespace app
