#pragma once
// 3-D sample arrays for the volume renderer and the turntable movie: a compact grid of 32-bit float samples
// of chosen channels at one frame, reduced from any stack (planes in memory, cached, resident or read
// lazily from files) by keeping the largest source value each grid cell covers. Values are the raw pixel
// values; display ranges and LUTs are applied later by the renderer.
//
// The work runs on a small pool of its own (at most four threads), separate from the process-wide
// data-parallel pool, so preparing a volume never starves the display workers; only the first fill of a
// fresh grid with NaN (the kernel's clearing of its pages) is spread over the data-parallel pool beside it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ij-core/stack.hpp"

namespace ij::core {

/// One finished array of samples, shared and immutable.
using SampleArray = std::shared_ptr<const Samples<float>>;

/// The answer of `sample_volume`: for each requested channel in request order one array (8-bit, 16-bit
/// and float stacks) or three, red, green and blue (RGB stacks). Each holds tx·ty·tz samples, cell (x, y, z)
/// at x + tx·(y + ty·z); a cell that received no value (only NaN in its footprint) is a quiet NaN.
struct VolumeSamples {
  std::vector<SampleArray> arrays;
};

/// The grid size asked for, per axis.
struct VolumeGrid {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t z = 0;
};

/// The largest extent of the grid on each axis.
inline constexpr std::uint64_t max_volume_grid_extent = 4096;
/// The most bytes the arrays of one request may take.
inline constexpr std::uint64_t max_volume_sample_bytes = 256ull << 20;

/// Answers true when the work is no longer wanted. Called from several threads of the pool at once.
using CancelTest = std::function<bool()>;

/// "Invalid volume sample dimensions or C/T position"
[[nodiscard]] std::string volume_sample_dimensions_error();
/// "Volume samples exceed the 256 MiB display limit"
[[nodiscard]] std::string volume_sample_budget_error();
/// "Cancelled"
[[nodiscard]] std::string volume_sample_cancelled_error();

/// Samples `channels` (in the order given) of frame `t` of `stack` onto a grid of `grid` cells. Target cell
/// k of an axis of source size N and grid size n covers source cells floor(k·N/n) … ceil((k+1)·N/n) − 1
/// and holds the largest non-NaN value among them on all three axes; at the source's size the grid is the
/// volume itself. Limits, tested before anything is allocated or read: 1 ≤ grid.x ≤ min(4096, W),
/// 1 ≤ grid.y ≤ min(4096, H), 1 ≤ grid.z ≤ min(4096, Z), t < T, every channel < C; then the channels'
/// arrays within 256 MiB (12 bytes per cell for RGB, 4 otherwise).
/// Errors (texts): `volume_sample_dimensions_error`, `volume_sample_budget_error`,
/// `volume_sample_cancelled_error` when `cancel` answers true at a check (per channel, batch, slice, tile and
/// merge), or the display text of the `StackError` of a plane that cannot be read. No partial answer.
/// Blocks the calling thread while the dedicated pool does the work (in place when called on that pool).
/// Planes that region reads can serve are read in 512 × 512 tiles, never whole. Any thread; an empty
/// `cancel` never cancels.
[[nodiscard]] std::expected<VolumeSamples, std::string> sample_volume(const Hyperstack& stack,
                                                                      std::span<const std::uint64_t> channels,
                                                                      std::uint64_t t, VolumeGrid grid,
                                                                      const CancelTest& cancel);

/// The thread count of the dedicated pool: min(processors online, 4), 1 when the count is unknown.
[[nodiscard]] int volume_pool_threads() noexcept;

}  // namespace ij::core
