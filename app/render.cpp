/*
 * Renders one plane of an image stack to RGBA, either through a single channel's lookup table or
 * as a composite of all channels. `render_document_plane` fills a request from a document and
 * hands it to `render_plane_rgba`, which fetches the planes, allocates the image, colours it, and
 * then adds the optional threshold overlay and histogram. Stack errors come back in the output,
 * while an empty display list or lack of memory ends the program.
 */
#include "app/render.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ij-core/composite.hpp"

namespace app {

// Looks at alpha only and stops at the first pixel that is not fully transparent. An image without
// a buffer or with zero area has none.
bool RgbaImage::has_visible_pixel() const noexcept {
  const std::uint8_t* p = pixels.get();
  if (!p) return false;
  const std::size_t n = std::size_t{width} * height;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i * 4 + 3] != 0) return true;
  return false;
}

RgbaImage new_rgba_buffer(std::uint32_t width, std::uint32_t height) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  // calloc hands out large blocks as fresh zero pages without writing them, so the renderer that fills
  // the image touches each page once, on the pool, instead of after a serial memset.
  auto* bytes = static_cast<std::uint8_t*>(std::calloc(std::max<std::size_t>(image.byte_size(), 1), 1));
  // At least one byte is requested even for an empty image, so null here means that memory ran out
  // and not that the size was zero.
  if (!bytes) {
    std::fputs("new_rgba_buffer: out of memory\n", stderr);
    std::abort();
  }
  // The memory comes from `calloc`, so it must go back through `free`, not the default `delete[]`.
  image.pixels = std::shared_ptr<std::uint8_t[]>(bytes, [](std::uint8_t* p) { std::free(p); });
  return image;
}

namespace {

// Keeps the request's generation, so a failed result can be matched to its request just like a
// good one.
PlaneRenderOutput failed(std::uint64_t generation, const ij::core::StackError& error) {
  PlaneRenderOutput out;
  out.error = error.message();
  out.generation = generation;
  return out;
}

RgbaImage image_for(const ij::core::PlaneBuffer& plane) {
  // Stack layouts are bounded far below 2^32 pixels per side by every reader.
  return new_rgba_buffer(static_cast<std::uint32_t>(plane.width()), static_cast<std::uint32_t>(plane.height()));
}

}  // namespace

PlaneRenderOutput render_plane_rgba(PlaneRenderRequest request) {
  // An empty list would make `size() - 1` wrap in the single-channel branch and index far outside
  // it.
  if (request.displays.empty()) {
    std::fputs("render_plane_rgba: empty display list\n", stderr);
    std::abort();
  }
  PlaneRenderOutput out;
  out.generation = request.generation;
  ij::core::SharedPlane current;
  // A composite of a single channel takes the other branch and is drawn with that channel's own
  // display.
  if (request.composite && request.channel_count >= 2) {
    std::vector<ij::core::SharedPlane> planes;
    planes.reserve(request.channel_count);
    for (std::uint64_t ch = 0; ch < request.channel_count; ++ch) {
      auto plane = request.stack->plane_at_czt(ch, request.z, request.t);
      // One unreadable channel fails the whole composite; no partial image is returned.
      if (!plane) return failed(request.generation, plane.error());
      planes.push_back(std::move(*plane));
    }
    RgbaImage image = image_for(*planes.front());
    ij::core::render_composite_rgba(planes, request.displays, image.bytes());
    // The overlay and the histogram work on one channel even in a composite. The index is limited
    // to the last channel: with 3 channels, `c` = 5 picks plane 2.
    current = planes[std::min(request.channel_count - 1, request.c)];
    out.image = std::move(image);
  } else {
    auto plane = request.stack->plane_at_czt(request.c, request.z, request.t);
    if (!plane) return failed(request.generation, plane.error());
    current = std::move(*plane);
    RgbaImage image = image_for(*current);
    // With fewer displays than channels, the last display serves the rest: 2 displays and `c` = 3
    // give display 1.
    const auto& display = request.displays[std::min<std::uint64_t>(request.displays.size() - 1, request.c)];
    ij::core::render_lut_rgba(*current, display.lut.entries, display.min, display.max, image.bytes());
    out.image = std::move(image);
  }
  if (request.threshold_overlay)
    ij::core::paint_threshold_overlay(*current, out.image->bytes(), request.threshold_overlay->first,
                                      request.threshold_overlay->second);
  // Counts the plane's own samples, not the coloured pixels, so the overlay painted before does
  // not affect it.
  if (request.want_histogram) out.histogram = ij::core::histogram(*current);
  return out;
}

std::expected<RgbaImage, std::string> render_document_plane(const ij::core::ImageDocument& document,
                                                            std::uint64_t c, std::uint64_t z, std::uint64_t t) {
  PlaneRenderRequest request;
  request.displays = document.displays;
  request.stack = document.stack;
  request.c = c;
  request.z = z;
  request.t = t;
  request.channel_count = document.stack->channels();
  PlaneRenderOutput out = render_plane_rgba(std::move(request));
  if (out.error) return std::unexpected(std::move(*out.error));
  // Every path of `render_plane_rgba` that returns without an error has set the image.
  return std::move(*out.image);
}

}  // namespace app
