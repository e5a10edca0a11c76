#pragma once
// Viewport tile requests: the visible rectangle of a plane whose source reads regions is drawn from source
// tiles of at most 512 × 512 pixels of one pyramid level (at most 1024 per request), read nearest the view
// centre first, turned into RGBA through the channel LUTs and sampled into an output image of at most
// 4,000,000 pixels. Decoded tile planes are kept in a small LRU `ViewportTileCache`.
//
// Coordinates: image pixels are pixels of level 0; source pixels are pixels of the level a tile is read
// from. A request and its cache are used by one thread at a time; the cache has no lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/display/render.hpp"
#include "ij-core/buffer.hpp"
#include "ij-core/channel_display.hpp"
#include "ij-core/stack.hpp"

namespace app {

/// The most output pixels of one viewport request.
inline constexpr std::uint64_t max_viewport_output_pixels = 4'000'000;
/// The most source tiles of one viewport request.
inline constexpr std::uint64_t max_viewport_tiles = 1024;
/// The side of a source tile, in source pixels.
inline constexpr std::uint64_t viewport_tile_size = 512;
/// The byte budget of a tile cache (decoded planes, not RGBA).
inline constexpr std::uint64_t viewport_tile_cache_budget_bytes = 32ULL << 20;

/// One pyramid level as a request reads it: the level's stack, the plane position inside it (c is the
/// current channel) and the size of one source pixel in image pixels.
struct LevelSource {
  ij::core::SharedStack stack;
  std::uint64_t c = 0, z = 0, t = 0;
  double spacing_x = 1.0;
  double spacing_y = 1.0;
};

/// A rectangle in image pixels.
struct ViewRect {
  double x = 0, y = 0, width = 0, height = 0;
};

/// The visible part of a plane, the level it is drawn from and the output size.
struct ViewportRequest {
  std::optional<std::pair<double, double>> threshold_overlay;  ///< (lower, upper) of the current channel
  std::vector<ij::core::ChannelDisplay> displays;              ///< one per channel
  LevelSource level;                                           ///< the chosen level
  LevelSource base;                                            ///< level 0, spacing exactly 1.0
  ViewRect view_rect;
  std::uint64_t output_width = 0;
  std::uint64_t output_height = 0;
  bool composite = false;      ///< shown as a composite and more than one channel
  bool resident_only = false;  ///< draw only tiles whose planes are cached
};

/// One source tile: starts at multiples of 512 source pixels; 512 wide and high except at the source's
/// right and bottom edges. `from_base` tiles fill the margins a coarser level leaves uncovered.
struct SourceTile {
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
  bool from_base = false;
  friend bool operator==(const SourceTile&, const SourceTile&) = default;
};

/// The message texts of viewport requests.
namespace viewport_messages {
inline constexpr const char* rectangle =
    "Viewport rectangle must be finite, nonempty, and inside original image coordinates";
inline constexpr const char* spacing = "Viewport source pixel spacing must be finite and positive";
inline constexpr const char* extent = "Viewport source extent overflow";
inline constexpr const char* too_many_tiles =
    "Viewport requires too many source tiles; zoom in or choose a coarser manual resolution";
inline constexpr const char* output = "Viewport output must be nonempty and at most four million pixels";
inline constexpr const char* sampling_step = "Viewport sampling step is too small";
inline constexpr const char* position = "Viewport channels or C/Z/T position do not match the source";
inline constexpr const char* region_io =
    "Viewport tiles require native region I/O; this source requires ordinary plane rendering";
inline constexpr const char* evicted = "Resident viewport tile was evicted during rendering";
}  // namespace viewport_messages

/// Decoded tile planes keyed by tile rectangle, stack identity (the stack object itself) and plane
/// position, least recently used first out. Entries hold the stack weakly: a dropped stack's entries are
/// misses and are removed by `purge_dead`. Sizes count decoded bytes (width × height × bytes per pixel).
class ViewportTileCache {
 public:
  explicit ViewportTileCache(std::uint64_t budget_bytes = viewport_tile_cache_budget_bytes)
      : budget_bytes_(budget_bytes) {}

  /// The cached plane of `tile` for channel `channel` of `source`; a hit counts as a use.
  [[nodiscard]] ij::core::SharedPlane get(const LevelSource& source, std::uint64_t channel,
                                          const SourceTile& tile);
  /// Stores the plane, replacing one of the same key and evicting the least recently used entries until it
  /// fits. A plane larger than the whole budget is not stored.
  void insert(const LevelSource& source, std::uint64_t channel, const SourceTile& tile,
              ij::core::SharedPlane plane);
  /// Removes every entry whose stack has been dropped.
  void purge_dead();

  [[nodiscard]] std::uint64_t used_bytes() const noexcept { return used_bytes_; }
  [[nodiscard]] std::uint64_t budget_bytes() const noexcept { return budget_bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, const void*,
                         std::uint64_t, std::uint64_t, std::uint64_t>;
  struct Entry {
    std::weak_ptr<const ij::core::Hyperstack> stack;
    ij::core::SharedPlane plane;
    std::uint64_t bytes = 0;
    std::uint64_t tick = 0;
  };
  static Key key_of(const LevelSource& source, std::uint64_t channel, const SourceTile& tile);
  std::map<Key, Entry> entries_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t budget_bytes_;
  std::uint64_t tick_ = 0;
};

using TileList = std::vector<SourceTile>;

/// True when the request's view rectangle is finite but empty where it meets the image: the view lies
/// beside or below the base image (x or y at its far edge, or a width or height of 0 or less), so there is
/// nothing of the image to draw. Pure.
[[nodiscard]] bool view_misses_image(const ViewportRequest& request);

/// The tiles of `level` (and of `base` for the right and bottom margins a coarser level leaves) that cover
/// `view`, ordered by `order_tiles_by_distance`; or the rectangle, spacing, extent or tile-count message.
[[nodiscard]] std::expected<TileList, std::string> plan_source_tiles(const LevelSource& level,
                                                                     const LevelSource& base,
                                                                     const ViewRect& view);

/// Stable sort of `tiles` by the distance of each tile's visible centre from the view centre (each axis
/// normalised by the view's size), then tile y, tile x, then level tiles before margin tiles.
void order_tiles_by_distance(TileList& tiles, const LevelSource& level, const LevelSource& base,
                             const ViewRect& view);

/// Checks output size, sampling step, channel count and position, and region reads, in that order.
[[nodiscard]] std::expected<void, std::string> validate_viewport_request(const ViewportRequest& request);

/// The channels a tile draws: the active channels of a composite (plus `current` when a threshold is
/// tinted), else `current` alone.
[[nodiscard]] std::vector<std::uint64_t> request_channels(const ViewportRequest& request,
                                                          std::uint64_t current);

/// The RGBA bytes of one rendered tile (width × height × 4). Not zeroed on allocation: the renderer writes
/// every byte.
using TileBytes = std::vector<std::uint8_t, ij::core::DefaultInitAllocator<std::uint8_t>>;

/// Answers true when the work in progress is no longer wanted.
using CancelCheck = std::function<bool()>;

/// One tile rendered to width × height × 4 RGBA bytes (opaque). Reads missing planes when `allow_read`,
/// else fails with the evicted-tile message. With `cancelled` set and answering true before a channel, the
/// result is none (cancelled).
[[nodiscard]] std::expected<std::optional<TileBytes>, std::string> render_source_tile(
    ViewportTileCache& cache, const ViewportRequest& request, const SourceTile& tile, bool allow_read,
    const CancelCheck& cancelled = {});

/// Copies tile pixels into `output` by nearest sampling at output pixel centres; level tiles write only
/// samples inside the level's extent, margin tiles only samples outside it.
void compose_tile_into_view(RgbaImage& output, const TileBytes& tile_bytes, const SourceTile& tile,
                            const ViewportRequest& request);

/// Receives the output image as it stands while tiles arrive.
using PartialSink = std::function<void(const RgbaImage&)>;

/// The tiles of a rendered request whose regions could not be read: how many, where the first lies (its
/// top-left corner in original image pixels) and the read error's text.
struct UnreadTiles {
  std::uint64_t count = 0;
  double x = 0.0, y = 0.0;
  std::string reason;
};

/// Plans, validates and renders the request in two passes: tiles already cached first, then the missing
/// ones (partials after missing tile 1, 4 and every 8th). The output image, none when cancelled, or the
/// first error's message. A tile whose region cannot be read stays transparent (what lies below shows
/// through) and the others are still drawn; with `unread` they are counted there. Only when no tile could
/// be drawn is the read error the result. A failure leaves the cache valid.
[[nodiscard]] std::expected<std::optional<RgbaImage>, std::string> render_viewport_request(
    const ViewportRequest& request, ViewportTileCache& cache, const PartialSink& partial = {},
    const CancelCheck& cancelled = {}, UnreadTiles* unread = nullptr);

/// What the view says about tiles it could not read, in image coordinates: "The image tile at x 2560,
/// y 512 could not be read; the rest of the view is shown", or for several "3 image tiles could not be
/// read, the first at x 2560, y 512; the rest of the view is shown".
[[nodiscard]] std::string unread_tiles_text(const UnreadTiles& unread);

}  // namespace app
