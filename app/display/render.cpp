#include "app/display/render.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ij-core/buffer.hpp"
#include "ij-core/composite.hpp"
#include "ij-core/invariant.hpp"

namespace app {

bool RgbaImage::has_visible_pixel() const noexcept {
  const std::uint8_t* p = pixels.get();
  if (!p) return false;
  const std::size_t n = std::size_t{width} * height;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i * 4 + 3] != 0) return true;
  return false;
}

namespace {

[[noreturn]] void out_of_memory() { ij::core::invariant_failure("new_rgba_buffer: out of memory"); }

// Large images take their storage where large planes do, which keeps released storage for the next image
// of its size; smaller ones come cheaply from the heap.
bool large(std::size_t size) { return size >= ij::core::large_sample_bytes; }

void release_pixels(std::uint8_t* pixels, std::size_t size) {
  // Kept for an image of the same size only: while slices are stepped, the plane reads of half an image's
  // size would otherwise cut up the storage of the image just replaced, and every next image would fault
  // in fresh pages.
  if (large(size))
    ij::core::release_large_samples(pixels, size, ij::core::KeptReuse::same_size);
  else
    std::free(pixels);
}

// Storage of `size` bytes whose contents are unspecified.
std::uint8_t* allocate_pixels(std::size_t size) {
  void* pixels = nullptr;
  if (large(size)) {
    try {
      pixels = ij::core::allocate_large_samples(size);
    } catch (const std::bad_alloc&) {
      out_of_memory();
    }
  } else {
    pixels = std::malloc(size);
  }
  if (!pixels) out_of_memory();
  return static_cast<std::uint8_t*>(pixels);
}

RgbaImage image_over(std::uint32_t width, std::uint32_t height, std::uint8_t* pixels, std::size_t size) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels =
      std::shared_ptr<std::uint8_t[]>(pixels, [size](std::uint8_t* p) { release_pixels(p, size); });
  return image;
}

std::size_t byte_size_of(std::uint32_t width, std::uint32_t height) {
  return std::max<std::size_t>(std::size_t{width} * height * 4, 1);
}

}  // namespace

RgbaImage new_rgba_buffer(std::uint32_t width, std::uint32_t height) {
  const std::size_t size = byte_size_of(width, height);
  if (!large(size)) {
    auto* pixels = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (!pixels) out_of_memory();
    return image_over(width, height, pixels, size);
  }
  // Large storage may be reused and hold old pixels: cleared on the pool, which also touches fresh pages
  // there rather than serially.
  std::uint8_t* pixels = allocate_pixels(size);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, size, 1 << 18),
                    [&](const auto& range) { std::memset(pixels + range.begin(), 0, range.size()); });
  return image_over(width, height, pixels, size);
}

RgbaImage new_rgba_buffer_for_overwrite(std::uint32_t width, std::uint32_t height) {
  const std::size_t size = byte_size_of(width, height);
  return image_over(width, height, allocate_pixels(size), size);
}

namespace {

PlaneRenderOutput failed(std::uint64_t generation, const ij::core::StackError& error) {
  PlaneRenderOutput out;
  out.error = error.message();
  out.generation = generation;
  return out;
}

// The LUT and composite renderers overwrite every pixel, so the image need not start zeroed.
// Stack layouts are bounded far below 2^32 pixels per side by every reader.
RgbaImage image_for(std::uint64_t width, std::uint64_t height) {
  return new_rgba_buffer_for_overwrite(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

}  // namespace

std::vector<std::uint64_t> rendered_channels(bool composite,
                                             std::span<const ij::core::ChannelDisplay> displays,
                                             std::uint64_t channel_count, std::uint64_t c,
                                             bool current_values) {
  if (!composite || channel_count < 2) return {c};
  const std::uint64_t current = std::min(channel_count - 1, c);
  const std::uint64_t shown = std::min<std::uint64_t>(channel_count, displays.size());
  std::vector<std::uint64_t> channels;
  for (std::uint64_t ch = 0; ch < channel_count; ++ch)
    if ((ch < shown && displays[ch].active) || (current_values && ch == current)) channels.push_back(ch);
  return channels;
}

std::vector<std::uint64_t> rendered_channels(const PlaneRenderRequest& request) {
  return rendered_channels(request.composite, request.displays, request.channel_count, request.c,
                           request.threshold_overlay.has_value() || request.want_histogram);
}

PlaneRenderOutput render_plane_rgba(PlaneRenderRequest request) {
  if (request.displays.empty()) {
    ij::core::invariant_failure("render_plane_rgba: empty display list");
  }
  PlaneRenderOutput out;
  out.generation = request.generation;
  ij::core::SharedPlane current;
  if (request.composite && request.channel_count >= 2) {
    // Inactive channels stay null: the composite skips them, so they are never read.
    std::vector<ij::core::SharedPlane> planes(request.channel_count);
    for (const std::uint64_t ch : rendered_channels(request)) {
      auto plane = request.stack->plane_at_czt(ch, request.z, request.t);
      if (!plane) return failed(request.generation, plane.error());
      planes[ch] = std::move(*plane);
    }
    // A composite of no active channel reads no plane: its size is the stack's, which every loaded
    // plane has.
    RgbaImage image = image_for(request.stack->width(), request.stack->height());
    ij::core::render_composite_rgba(planes, request.displays, image.bytes());
    current = planes[std::min(request.channel_count - 1, request.c)];
    out.image = std::move(image);
  } else {
    auto plane = request.stack->plane_at_czt(request.c, request.z, request.t);
    if (!plane) return failed(request.generation, plane.error());
    current = std::move(*plane);
    RgbaImage image = image_for(current->width(), current->height());
    const auto& display = request.displays[std::min<std::uint64_t>(request.displays.size() - 1, request.c)];
    ij::core::render_lut_rgba(*current, display.lut.entries, display.min, display.max, image.bytes());
    out.image = std::move(image);
  }
  // The current plane is present whenever the tint or the histogram asks for it (`rendered_channels`).
  if (request.threshold_overlay)
    ij::core::paint_threshold_overlay(*current, out.image->bytes(), request.threshold_overlay->first,
                                      request.threshold_overlay->second);
  if (request.want_histogram) out.histogram = ij::core::histogram(*current);
  return out;
}

RgbaImage render_histogram_rgba(std::span<const std::uint32_t> counts) {
  constexpr std::uint32_t W = histogram_image_width, H = histogram_image_height;
  std::array<std::uint64_t, W> columns{};
  const std::size_t n = counts.size();
  if (n <= W) {
    std::copy(counts.begin(), counts.end(), columns.begin());
  } else {
    for (std::size_t j = 0; j < W; ++j)
      for (std::size_t i = j * n / W; i < (j + 1) * n / W; ++i) columns[j] += counts[i];
  }
  const std::uint64_t peak = std::max<std::uint64_t>(*std::max_element(columns.begin(), columns.end()), 1);
  RgbaImage image = new_rgba_buffer_for_overwrite(W, H);
  auto* px = reinterpret_cast<std::uint32_t*>(image.pixels.get());
  constexpr std::uint32_t dark = 0xFF1B1B1B, light = 0xFFC8C8C8;  // RGBA bytes in little-endian words
  for (std::uint32_t x = 0; x < W; ++x) {
    const std::uint64_t bar = columns[x] * H / peak;  // at most 65,536 counts below 2^32: no overflow
    for (std::uint32_t y = 0; y < H; ++y) px[std::size_t{y} * W + x] = H - y <= bar ? light : dark;
  }
  return image;
}

std::expected<RgbaImage, std::string> render_document_plane(const ij::core::ImageDocument& document,
                                                            std::uint64_t c, std::uint64_t z,
                                                            std::uint64_t t) {
  PlaneRenderRequest request;
  request.displays = document.displays;
  request.stack = document.stack;
  request.c = c;
  request.z = z;
  request.t = t;
  request.channel_count = document.stack->channels();
  PlaneRenderOutput out = render_plane_rgba(std::move(request));
  if (out.error) return std::unexpected(std::move(*out.error));
  return std::move(*out.image);
}

}  // namespace app
