#pragma once
// Rendering whole planes of a stack into RGBA display images: one channel through its LUT and display
// range, or the composite of the active channels, then the threshold tint, and optionally the current
// channel's histogram. Pure work on the calling thread (the pixel loops run on the data-parallel pool); it
// never touches the UI or locks the application state, so callers build the request from a copy of the
// document.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ij-core/channel_display.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/histogram.hpp"
#include "ij-core/stack.hpp"

namespace app {

/// A shared display image of 8-bit RGBA pixels (4 bytes per pixel, rows top to bottom, no padding). Copies
/// share the pixels; the UI wraps them without copying, and a worker may keep filling an image that the UI
/// already shows.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::shared_ptr<std::uint8_t[]> pixels;

  [[nodiscard]] std::size_t byte_size() const noexcept { return std::size_t{width} * height * 4; }
  [[nodiscard]] std::span<std::uint8_t> bytes() const noexcept { return {pixels.get(), byte_size()}; }
  /// True when some pixel has a non-zero alpha.
  [[nodiscard]] bool has_visible_pixel() const noexcept;
};

/// A width × height image with every byte 0 (transparent black); a large one is cleared on the
/// data-parallel pool. Any thread.
[[nodiscard]] RgbaImage new_rgba_buffer(std::uint32_t width, std::uint32_t height);

/// A width × height image whose bytes are unspecified, for a renderer that overwrites every pixel before
/// the image is shared. Large images take their storage as large planes do (`allocate_large_samples`), so
/// a plane redrawn again and again (a slider moving, a slice stepping) reuses the storage of the image it
/// replaces and pays neither the page faults of fresh memory nor returning it. Any thread.
[[nodiscard]] RgbaImage new_rgba_buffer_for_overwrite(std::uint32_t width, std::uint32_t height);

/// The size of the histogram drawing of the display controls.
inline constexpr std::uint32_t histogram_image_width = 256;
inline constexpr std::uint32_t histogram_image_height = 96;

/// The 256 × 96 drawing of histogram `counts`: dark (27, 27, 27) everywhere, each column a light (200, 200,
/// 200) bar from the bottom, bar height = column count × 96 / the largest column count (integer). More
/// counts than columns (a table of every 16-bit value) are summed down to the columns, column j taking
/// counts [j·n/256, (j + 1)·n/256), so the whole value range is drawn; all-zero counts draw no bars.
[[nodiscard]] RgbaImage render_histogram_rgba(std::span<const std::uint32_t> counts);

/// A position in a document's own stack.
struct PlanePosition3 {
  std::uint64_t c = 0, z = 0, t = 0;
  friend bool operator==(const PlanePosition3&, const PlanePosition3&) = default;
};

/// The one whole-plane render request. `displays` is never empty.
struct PlaneRenderRequest {
  std::optional<std::pair<double, double>> threshold_overlay;  ///< (lower, upper), tinted inclusive
  std::vector<ij::core::ChannelDisplay> displays;              ///< one per channel, an owned copy
  ij::core::SharedStack stack;        ///< the document's stack or one pyramid level of it
  std::uint64_t c = 0, z = 0, t = 0;  ///< position inside `stack`; c is the current channel
  std::uint64_t channel_count = 1;    ///< C of `stack`
  std::uint64_t generation = 0;       ///< copied unchanged into the output
  bool composite = false;
  bool want_histogram = false;
};

/// What `render_plane_rgba` produced: an image exactly when there is no error.
struct PlaneRenderOutput {
  std::optional<ij::core::PlaneHistogram> histogram;
  std::optional<std::string> error;
  std::uint64_t generation = 0;
  std::optional<RgbaImage> image;
};

/// The channels whose planes a rendering at current channel `c` reads, in order. A composite (`composite`
/// and C ≥ 2) reads its active channels (up to the shorter of C and `displays`) and also its current
/// channel min(C − 1, c) when `current_values` (a threshold tint or a histogram reads that channel's
/// values); an inactive channel adds nothing to the picture, so its plane is never read. Otherwise channel
/// c alone. The prefetch and the reduced copies read ahead by the same rule.
[[nodiscard]] std::vector<std::uint64_t> rendered_channels(bool composite,
                                                           std::span<const ij::core::ChannelDisplay> displays,
                                                           std::uint64_t channel_count, std::uint64_t c,
                                                           bool current_values);
/// `rendered_channels` of a request: its current channel's values are needed for its threshold tint or
/// histogram.
[[nodiscard]] std::vector<std::uint64_t> rendered_channels(const PlaneRenderRequest& request);

/// Renders the request's plane (composite when `composite` and C ≥ 2; a current channel beyond the stack's
/// channels uses the last one), tints the threshold range over it and takes the histogram of the current
/// channel's plane when asked. It reads the planes of `rendered_channels` only; the image has the stack's
/// size. A plane that fails to load gives its `StackError` text and no image. Consumes the request. Any
/// thread; holds no lock but the plane cache's, briefly.
[[nodiscard]] PlaneRenderOutput render_plane_rgba(PlaneRenderRequest request);

/// Plane (c, z, t) of `document` rendered as a single-channel display shows it: channel c through its own
/// display, no threshold tint, no histogram. The image, or the load error's text.
[[nodiscard]] std::expected<RgbaImage, std::string> render_document_plane(
    const ij::core::ImageDocument& document, std::uint64_t c, std::uint64_t z, std::uint64_t t);

}  // namespace app
