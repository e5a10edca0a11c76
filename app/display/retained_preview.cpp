/*
 * Draws a view from planes already held in memory. The worker puts a job through a chain of tests,
 * samples each channel it has to draw with `sample_retained_region`, colours the samples and
 * gathers them in one RGBA image. It publishes a single final result, an image or an error text,
 * or ends silently when the job cannot be served or is outdated. The sampler knows nothing of the
 * application state: it gets the currency test as a callback.
 */
#include "app/display/retained_preview.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "ij-core/composite.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/stack.hpp"

namespace app {
namespace {

constexpr const char* too_large_text = "Retained preview output exceeds the four-million-pixel limit";
constexpr const char* outside_level_text =
    "Retained preview must stay inside an in-memory level's physical coverage";
constexpr const char* buffer_gone_text = "Retained preview buffer is no longer available";
constexpr const char* buffer_size_text = "Retained preview buffer dimensions no longer match its level";
constexpr const char* allocation_text = "Unable to allocate retained preview";

// The source index of output position `k` of `count` over [start, start + length) at `spacing`, clamped
// to the level's `extent` pixels. Negative values and NaN become 0.
std::uint64_t source_index(std::uint64_t k, std::uint64_t count, double start, double length, double spacing,
                           std::uint64_t extent) {
  // The half pixel takes the centre of the output pixel. With start 10, length 100, count 50 and
  // spacing 4, k = 0 gives (1 + 10) / 4 = 2.75, so pixel 2, and k = 49 gives 109 / 4 = 27.25, so
  // pixel 27.
  const double v = std::floor(((double(k) + 0.5) * length / double(count) + start) / spacing);
  // Written as a negated comparison so that NaN, which fails every comparison, also ends here.
  if (!(v > 0)) return 0;
  // The range is tested before the cast, because converting a double beyond the integer's range is
  // undefined. `extent` must be at least 1, as the subtraction is unsigned.
  return std::min(extent - 1, v >= double(extent) ? extent - 1 : std::uint64_t(v));
}

}  // namespace

std::expected<std::optional<ij::core::PlaneBuffer>, std::string> sample_retained_region(
    const ij::core::PlaneBuffer& plane, const ViewportRequest& request,
    const std::function<bool()>& still_current) {
  // The output size is not limited here; the worker has bounded the product of both sides before
  // it calls.
  const std::uint64_t out_w = request.output_width, out_h = request.output_height;
  const ViewRect& view = request.view_rect;
  const double sx = request.level.spacing_x, sy = request.level.spacing_y;
  // The columns are the same for every row: computed once.
  std::vector<std::uint64_t> columns;
  try {
    columns.resize(out_w);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(allocation_text));
  }
  for (std::uint64_t k = 0; k < out_w; ++k)
    columns[k] = source_index(k, out_w, view.x, view.width, sx, plane.width());
  // The visitor is instantiated for the plane's own sample type, so the result keeps raw values
  // and the display range and threshold can be applied to them afterwards.
  return plane.visit(
      [&](const auto& source) -> std::expected<std::optional<ij::core::PlaneBuffer>, std::string> {
        using T = std::decay_t<decltype(source.samples()[0])>;
        ij::core::Samples<T> samples;
        try {
          samples.resize(out_w * out_h);
        } catch (const std::bad_alloc&) {
          return std::unexpected(std::string(allocation_text));
        }
        for (std::uint64_t j = 0; j < out_h; ++j) {
          // An empty optional inside a successful result means cancelled, which keeps it apart
          // from an error the user should see.
          if (!still_current()) return std::optional<ij::core::PlaneBuffer>{};
          const auto row = source.row(source_index(j, out_h, view.y, view.height, sy, plane.height()));
          T* out = samples.data() + j * out_w;
          for (std::uint64_t k = 0; k < out_w; ++k) out[k] = row[columns[k]];
        }
        auto made = ij::core::PlaneBuffer::from_samples<T>(out_w, out_h, std::move(samples));
        if (!made) return std::unexpected(made.error().message());
        return std::optional<ij::core::PlaneBuffer>(std::move(*made));
      });
}

void RetainedPreviewWorker::operator()(PlaneJob job) {
  if (!retained_preview_can_serve(job)) return;
  // This header is both what the currency tests compare and what the published result carries.
  const RenderHeader header = result_header_from_job(job, false, true);
  {
    auto state = publisher_.state->lock();
    if (!job_still_current(header, *state)) return;
  }
  const ViewportRequest& request = job.viewport->request;
  const LevelSource& level = request.level;
  // The one way out for images and errors alike. Sequence 1 with `final` set says that nothing
  // more follows for this job; an error leaves the placement unset.
  const auto publish = [&](std::optional<RgbaImage> image, std::optional<std::string> error) {
    RenderResult result;
    result.header = header;
    result.error = std::move(error);
    if (image) {
      const ViewRect& r = request.view_rect;
      result.placement = {float(r.x), float(r.y), float(r.width), float(r.height)};
      result.image = std::move(image);
    }
    result.sequence = 1;
    result.final = true;
    publisher_.mailbox->publish(std::move(result), publisher_.post_wake);
  };
  const auto fail = [&](const char* text) { publish(std::nullopt, std::string(text)); };

  // An overflowing product and an empty output are refused with the same text as one that is too
  // large. 2000 by 2000 just passes, 2001 by 2000 does not.
  const auto pixels = ij::core::checked_mul(request.output_width, request.output_height);
  if (!pixels || *pixels == 0 || *pixels > max_retained_preview_pixels) return fail(too_large_text);
  const ij::core::Hyperstack& stack = *level.stack;
  // `retained_preview_can_serve` tested the rectangle against the level; the rest is tested here.
  if (stack.is_lazy() || level.c >= stack.channels() || level.z >= stack.slices() ||
      level.t >= stack.frames() || request.displays.size() != stack.channels())
    return fail(outside_level_text);
  const auto outdated = [&] { return render_job_outdated(header, *publisher_.state); };
  if (outdated()) return;

  // A composite of a single channel is drawn through its LUT instead. With three channels and c =
  // 1, the loop covers 0 to 2 for a composite and only 1 otherwise.
  const bool composite = request.composite && stack.channels() >= 2;
  const std::uint64_t first = composite ? 0 : level.c, end = composite ? stack.channels() : level.c + 1;
  RgbaImage image =
      new_rgba_buffer(std::uint32_t(request.output_width), std::uint32_t(request.output_height));
  // Alpha is made opaque first, since the composite sum below touches only the three colour bytes.
  for (std::size_t i = 3; i < image.byte_size(); i += 4) image.pixels[i] = 255;
  std::optional<RgbaImage> scratch;
  if (composite)
    scratch = new_rgba_buffer(std::uint32_t(request.output_width), std::uint32_t(request.output_height));
  ij::core::SharedPlane current_sample;
  for (std::uint64_t ch = first; ch < end; ++ch) {
    if (outdated()) return;
    const ij::core::ChannelDisplay& display = request.displays[ch];
    // The threshold needs the current channel's samples even when that channel is switched off in
    // the composite; it is then sampled but not added.
    const bool tinted_current = ch == level.c && request.threshold_overlay;
    if (composite && !display.active && !tinted_current) continue;
    const ij::core::SharedPlane plane = stack.resident_plane_at(ch, level.z, level.t);
    if (!plane) return fail(buffer_gone_text);
    // The request's spacing describes the level at the stack's size, so a plane of another size
    // would be sampled at wrong positions.
    if (plane->width() != stack.width() || plane->height() != stack.height()) return fail(buffer_size_text);
    auto sample = sample_retained_region(*plane, request, [&] { return !outdated(); });
    if (!sample) return publish(std::nullopt, std::move(sample).error());
    if (!*sample) return;  // cancelled
    const ij::core::SharedPlane shared = std::move(**sample).share();
    if (!composite) {
      ij::core::render_lut_rgba(*shared, display.lut.entries, display.min, display.max, image.bytes());
    } else if (display.active) {
      // Channels are rendered one at a time and added with saturation, 200 + 100 giving 255, so
      // the samples of all channels need not be in memory together.
      ij::core::render_composite_rgba({&shared, 1}, {&display, 1}, scratch->bytes());
      const auto add = scratch->bytes();
      auto out = image.bytes();
      for (std::size_t i = 0; i < out.size(); i += 4)
        for (std::size_t k = 0; k < 3; ++k) out[i + k] = std::uint8_t(std::min(255, out[i + k] + add[i + k]));
    }
    if (tinted_current) current_sample = shared;
  }
  // Painted after the loop, so that no later channel is added on top of the tint.
  if (request.threshold_overlay && current_sample)
    ij::core::paint_threshold_overlay(*current_sample, image.bytes(), request.threshold_overlay->first,
                                      request.threshold_overlay->second);
  if (outdated()) return;
  publish(std::move(image), std::nullopt);
}

}  // namespace app
