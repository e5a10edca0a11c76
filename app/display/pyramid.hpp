#pragma once
// Pyramid levels and view resolution: which level of a document's pyramid a view is drawn from and, for
// sources that read regions, the plan of the viewport request (visible rectangle, level, output size).
// Pure functions of the entry, the document and the view; the caller holds the application-state lock
// while it reads the entry.

#include <cstdint>
#include <optional>
#include <utility>

#include "app/core/app_state.hpp"
#include "app/display/viewport_tiles.hpp"

namespace app {

/// How the canvas shows the image: pan and insets in logical pixels, zoom in logical pixels per image
/// pixel (positive), the calibration aspect (pixel height / width), the window's scale factor (device per
/// logical pixel, at least 0.01) and the canvas size (logical pixels, at least 1).
struct ViewGeometry {
  double pan_x = 0, pan_y = 0;
  double inset_x = 0, inset_y = 0;
  double zoom = 1;
  double aspect = 1;
  double scale_factor = 1;
  double canvas_width = 1, canvas_height = 1;
};

/// Equal within the tolerances of a redraw: zoom relatively 1e-5, aspect and scale factor 1e-5, sizes,
/// pans and insets a quarter pixel.
[[nodiscard]] bool same_view_geometry(const ViewGeometry& a, const ViewGeometry& b) noexcept;

/// One resolved pyramid level.
struct LevelInfo {
  ij::core::SharedStack stack;        ///< the level's stack (the document's for level 0)
  std::uint64_t c = 0, z = 0, t = 0;  ///< z mapped to the level's slices
  float extent_x = 0, extent_y = 0;   ///< level size × spacing, in image pixels
  std::uint64_t index = 0;            ///< the level resolved; 0 also as the fallback
  double spacing_x = 1.0, spacing_y = 1.0;
  bool is_level = false;  ///< a level of index 1 or more

  [[nodiscard]] LevelSource source() const { return {stack, c, z, t, spacing_x, spacing_y}; }
};

/// Why a view is rendered (the quality code of plane jobs).
namespace render_quality {
inline constexpr std::uint8_t navigation = 0;
inline constexpr std::uint8_t display_change = 1;
inline constexpr std::uint8_t settled = 2;
inline constexpr std::uint8_t detail_preview = 3;
inline constexpr std::uint8_t cached_tiles = 4;
inline constexpr std::uint8_t playback = 5;
}  // namespace render_quality

/// The most tiles of an automatic-resolution plan before a coarser level is taken.
inline constexpr std::uint64_t max_auto_plan_tiles = 128;
/// A level of at most this many pixels is drawn whole at quality 0 in automatic mode.
inline constexpr std::uint64_t max_whole_level_pixels = 1'000'000;
/// The longest output side drawn from the memory-resident level.
inline constexpr std::uint64_t max_retained_output_side = 4096;

/// The plan of one viewport render.
struct ViewportPlan {
  ViewportRequest request;
  ViewGeometry view;
  std::uint64_t level_index = 0;
  std::uint64_t final_level_index = 0;   ///< the same index, stored twice as the job header reads it
  ij::core::SharedStack retained_stack;  ///< set when the plan draws the resident preview's very level
  bool base_frame = false;               ///< quality 0 or 3: also the canvas's base frame
  bool whole_level = false;              ///< covers the whole image at the level's own resolution
  bool coarser_for_limit = false;        ///< made coarser than wanted to keep the tile count small
};

/// Level i of the document: spacing from the levels' scales when both state the same unit, else from the
/// pixel counts; an index out of range, or a slice beyond the level's, gives level 0. Never fails.
[[nodiscard]] LevelInfo pyramid_level_info(const ij::core::ImageDocument& document, std::uint64_t index);

/// The (lower, upper) range the canvas tints: the document's threshold while the inspector's overlay check
/// box is on, else none. The dark-background flag is the threshold's polarity only and plays no part.
[[nodiscard]] std::optional<std::pair<double, double>> threshold_tint(const ImageEntry& entry);

/// `pyramid_level_info`, with the retained copy's stack when the entry's resident overview holds that level.
[[nodiscard]] LevelInfo resolve_pyramid_level(const ImageEntry& entry,
                                              const ij::core::ImageDocument& document, std::uint64_t index);

/// The coarsest level whose pixels are drawn no larger than the tolerance (1.25 device pixels, or 1.25,
/// 2.5, 4.0 by scroll quality while scrolling) on either axis; the manual level outside automatic mode.
[[nodiscard]] std::uint64_t auto_pyramid_level(const ImageEntry& entry,
                                               const ij::core::ImageDocument& document,
                                               const ViewGeometry& view, bool scrolling);

/// The viewport plan of position (c, z, t) for `view` and the quality code, or none when the plane does
/// not read regions (then the caller renders the whole plane).
[[nodiscard]] std::optional<ViewportPlan> plan_viewport_render(const ImageEntry& entry, std::uint64_t c,
                                                               std::uint64_t z, std::uint64_t t,
                                                               const ViewGeometry& view,
                                                               std::uint8_t quality);

}  // namespace app
