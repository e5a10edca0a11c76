/*
 * Cuts a rectangle out of an XY, XZ or YZ section of a stack, thins it to at most 2048 samples a
 * side and turns it into pane images. A job enters at `render_viewer_planes`, which runs
 * `render_pane` for the panes in parallel; each one reuses its cache or calls
 * `convert_volume_samples`, where `SampleFill` picks a read route and `NearestIndexRuns` maps
 * output indices to source offsets. The shared generation counter is polled along the way, so an
 * overtaken job ends early. `record_shown_panes` then keeps the samples drawn, and
 * `shown_sample_readout` answers pointer queries from them without another read.
 */
#include "app/viewer/viewer_sampling.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>

#include "app/display/pixel_readout.hpp"
#include "ij-core/composite.hpp"
#include "ij-core/numeric.hpp"

namespace app {
namespace {

namespace core = ij::core;

// Plain `==` is false for NaN against NaN. A display range holding NaN would then differ from its
// own copy, and `render_pane` would drop its cache on each job.
bool same_double(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

// A relaxed load is enough because the counter is only compared; no other data is read on the
// strength of its value. Any difference counts as overtaken, not just a larger number.
bool generation_moved(const std::atomic<std::uint64_t>& generation, std::uint64_t job) noexcept {
  return generation.load(std::memory_order_relaxed) != job;
}

// Width and height of section `axis` of `stack`, and the bound of its position.
struct SectionShape {
  std::uint64_t width = 0, height = 0, position_bound = 0;
};

// The position bound is the extent of the dimension the section does not show. A 640 × 480 stack
// of 30 slices gives {640, 480, 30} for XY, {640, 30, 480} for XZ and {480, 30, 640} for YZ.
SectionShape section_shape(const core::Hyperstack& stack, ViewAxis axis) noexcept {
  switch (axis) {
    case ViewAxis::XY:
      return {stack.width(), stack.height(), stack.slices()};
    case ViewAxis::XZ:
      return {stack.width(), stack.slices(), stack.height()};
    case ViewAxis::YZ:
      break;
  }
  return {stack.height(), stack.slices(), stack.width()};
}

// The sample plane being filled, typed once outside every loop.
template <core::Sample T>
class SampleFill {
 public:
  // `out` must measure min(rect.w, 2048) × min(rect.h, 2048), the output lengths of `columns_` and
  // `rows_`. Those two serve only for `source()`, so their block of 1 has no effect.
  SampleFill(core::PixelArray<T>& out, const core::Hyperstack& stack, std::uint64_t c, std::uint64_t t,
             ViewAxis axis, std::uint64_t position, const core::SelRect& rect,
             const std::atomic<std::uint64_t>& generation, std::uint64_t job)
      : out_(out),
        stack_(stack),
        c_(c),
        t_(t),
        axis_(axis),
        position_(position),
        rect_(rect),
        generation_(generation),
        job_(job),
        columns_(rect.w, 1),
        rows_(rect.h, 1) {
    // The column mapping is the same for each output row, so its floating-point work is done once
    // here; row offsets are computed when a row is reached.
    column_source_.resize(out.width());
    for (std::uint64_t k = 0; k < out.width(); ++k) column_source_[k] = columns_.source(k);
  }

  // Empty on success; else cancelled or an error text.
  [[nodiscard]] std::optional<SampleOutcome> run() {
    // The section source comes first, for all three axes. Only without one are XY planes read
    // directly, and only then are XZ and YZ sections put together slice by slice.
    if (stack_.source()) return through_section_source();
    if (axis_ == ViewAxis::XY) return from_xy_plane();
    return from_plane_rows();
  }

 private:
  [[nodiscard]] bool moved() const noexcept { return generation_moved(generation_, job_); }

  // Output rows [r0, r1) and columns [k0, k1) from `region`, whose (0, 0) is source offset (sx, sy) of
  // the rectangle.
  [[nodiscard]] bool copy_block(const core::PixelArray<T>& region, std::uint64_t r0, std::uint64_t r1,
                                std::uint64_t k0, std::uint64_t k1, std::uint64_t sx, std::uint64_t sy) {
    // Polling once per output row bounds the work after a cancellation to a single row of at most
    // 2048 samples. The rows already copied stay in `out_`, which the caller discards.
    for (std::uint64_t r = r0; r < r1; ++r) {
      if (moved()) return false;
      // The subtraction may wrap on purpose: `from_xy_plane` passes `sy` as 0 − rect.y. With
      // rect.y = 100 and source offset 5, 5 − (2^64 − 100) comes to 105, the absolute plane row. A
      // row past the region's height is skipped and keeps the zeros the output was created with.
      const std::uint64_t row = rows_.source(r) - sy;
      if (row >= region.height()) continue;
      const std::span<const T> src = region.row(row);
      std::span<T> dst = out_.row(r);
      for (std::uint64_t k = k0; k < k1; ++k) {
        const std::uint64_t col = column_source_[k] - sx;
        if (col < src.size()) dst[k] = src[col];
      }
    }
    return true;
  }

  // A null plane gives the same error text as a plane of another type. On success `array` refers
  // to the caller's plane, so that plane has to stay alive while the array is read.
  [[nodiscard]] std::optional<SampleOutcome> typed(const core::SharedPlane& plane,
                                                   const core::PixelArray<T>*& array) const {
    array = plane ? plane->template get_if<T>() : nullptr;
    if (!array) return SampleOutcome{volume_pixel_type_error()};
    return std::nullopt;
  }

  // The rectangle region of source offsets [first, last] along columns and rows.
  [[nodiscard]] core::SelRect region_of(std::uint64_t col_first, std::uint64_t col_last,
                                        std::uint64_t row_first, std::uint64_t row_last) const noexcept {
    // Both ends are inclusive, hence the + 1. With rect.x = 10, columns 1 to 511 become x = 11 and
    // width 511.
    return {rect_.x + col_first, rect_.y + row_first, col_last - col_first + 1, row_last - row_first + 1};
  }

  // Walks the row runs (blocks of `row_block`) and inside each the column runs, reading each pair's region
  // with `read` and copying the nearest samples out of it.
  template <class Read>
  std::optional<SampleOutcome> copy_by_regions(std::uint64_t row_block, const Read& read) {
    NearestIndexRuns row_runs(rect_.h, row_block);
    while (const auto rr = row_runs.next()) {
      // `next()` uses its runs up, so each row run needs fresh column runs.
      NearestIndexRuns col_runs(rect_.w, pane_read_block);
      while (const auto cr = col_runs.next()) {
        if (moved()) return SampleOutcome{SamplingCancelled{}};
        // Both runs stay within one block, so a region is at most 512 × `row_block` samples. It
        // starts at the first source offset needed rather than at the block's edge, which is why
        // `copy_block` gets `src_first` to subtract.
        auto region = read(region_of(cr->src_first, cr->src_last, rr->src_first, rr->src_last));
        if (!region) return SampleOutcome{region.error().message()};
        const core::PixelArray<T>* array = nullptr;
        if (auto bad = typed(*region, array)) return bad;
        if (!copy_block(*array, rr->out_start, rr->out_end, cr->out_start, cr->out_end, cr->src_first,
                        rr->src_first))
          return SampleOutcome{SamplingCancelled{}};
      }
    }
    return std::nullopt;
  }

  std::optional<SampleOutcome> through_section_source() {
    // A subsampled z extent reads one source row per output row.
    const std::uint64_t row_block =
        (axis_ == ViewAxis::XY || rect_.h <= max_pane_side) ? pane_read_block : std::uint64_t{1};
    // With a block of 1 each row run holds a single output row, as sources never repeat when
    // thinning. A z extent of 20000 thus reads 2048 single rows instead of blocks in which most
    // slices would go unused.
    return copy_by_regions(row_block, [&](const core::SelRect& region) {
      return stack_.orthogonal_slice(axis_, position_, c_, t_, region);
    });
  }

  // Slice z read whole into `plane` unless it holds the resident plane already; the failure, if any.
  std::optional<SampleOutcome> read_whole_plane(std::uint64_t z, core::SharedPlane& plane) {
    if (plane) return std::nullopt;
    auto loaded = stack_.plane_at_czt(c_, z, t_);
    if (!loaded) return SampleOutcome{loaded.error().message()};
    plane = std::move(*loaded);
    return std::nullopt;
  }

  std::optional<SampleOutcome> from_xy_plane() {
    const std::uint64_t z = position_;
    core::SharedPlane plane = stack_.resident_plane_at(c_, z, t_);
    // Region reads are worth it only when the plane is not in memory. Otherwise control falls
    // through to `read_whole_plane`, which does nothing if the resident plane was found.
    if (!plane && stack_.supports_region_reads(c_, z, t_))
      return copy_by_regions(pane_read_block, [&](const core::SelRect& region) {
        return stack_.plane_region_at_czt(c_, z, t_, region);
      });
    if (auto failed = read_whole_plane(z, plane)) return failed;
    const core::PixelArray<T>* array = nullptr;
    if (auto bad = typed(plane, array)) return bad;
    // The whole plane: offsets are absolute, so the block starts at the rectangle's origin.
    if (!copy_block(*array, 0, out_.height(), 0, out_.width(), std::uint64_t(0) - rect_.x,
                    std::uint64_t(0) - rect_.y))
      return SampleOutcome{SamplingCancelled{}};
    return std::nullopt;
  }

  // One output row of an XZ or YZ section from the XY plane at slice z: for XZ the plane's row `position`,
  // for YZ its column `position`.
  void copy_section_row(const core::PixelArray<T>& plane, std::uint64_t r) {
    // `position_` and `u` are absolute plane coordinates here, unlike the region-relative ones of
    // the strip route. Samples outside a plane smaller than expected are left at zero.
    std::span<T> dst = out_.row(r);
    for (std::uint64_t k = 0; k < out_.width(); ++k) {
      const std::uint64_t u = rect_.x + column_source_[k];
      if (axis_ == ViewAxis::XZ) {
        if (u < plane.width() && position_ < plane.height()) dst[k] = plane.at(u, position_);
      } else if (position_ < plane.width() && u < plane.height()) {
        dst[k] = plane.at(position_, u);
      }
    }
  }

  // Each output row of an XZ or YZ section lies in a different slice, so the choice between
  // resident plane, strips and whole plane is made anew per row. `plane` is local to the loop
  // body, so this function holds no more than one slice at a time.
  std::optional<SampleOutcome> from_plane_rows() {
    for (std::uint64_t r = 0; r < out_.height(); ++r) {
      if (moved()) return SampleOutcome{SamplingCancelled{}};
      const std::uint64_t z = rect_.y + rows_.source(r);
      core::SharedPlane plane = stack_.resident_plane_at(c_, z, t_);
      if (!plane && stack_.supports_region_reads(c_, z, t_)) {
        NearestIndexRuns col_runs(rect_.w, pane_read_block);
        while (const auto cr = col_runs.next()) {
          if (moved()) return SampleOutcome{SamplingCancelled{}};
          const std::uint64_t first = rect_.x + cr->src_first;
          const std::uint64_t count = cr->src_last - cr->src_first + 1;
          // For XZ at position 40 with rect.x = 100 and rect.w = 1000, the strips are {100, 40,
          // 512, 1} and {612, 40, 488, 1}. YZ turns them upright: {40, 100, 1, 512}, then {40,
          // 612, 1, 488}.
          const core::SelRect strip = axis_ == ViewAxis::XZ ? core::SelRect{first, position_, count, 1}
                                                            : core::SelRect{position_, first, 1, count};
          auto region = stack_.plane_region_at_czt(c_, z, t_, strip);
          if (!region) return SampleOutcome{region.error().message()};
          const core::PixelArray<T>* array = nullptr;
          if (auto bad = typed(*region, array)) return bad;
          std::span<T> dst = out_.row(r);
          for (std::uint64_t k = cr->out_start; k < cr->out_end; ++k) {
            // The strip is one sample thick and begins at `src_first`, so the index is relative to
            // it and the other coordinate is 0.
            const std::uint64_t i = column_source_[k] - cr->src_first;
            if (axis_ == ViewAxis::XZ) {
              if (i < array->width() && array->height() > 0) dst[k] = array->at(i, 0);
            } else if (i < array->height() && array->width() > 0) {
              dst[k] = array->at(0, i);
            }
          }
        }
        continue;
      }
      if (auto failed = read_whole_plane(z, plane)) return failed;
      const core::PixelArray<T>* array = nullptr;
      if (auto bad = typed(plane, array)) return bad;
      copy_section_row(*array, r);
    }
    return std::nullopt;
  }

  // `out_`, `stack_` and `generation_` are references, so the objects behind them must outlive the
  // fill; the rectangle is a copy.
  core::PixelArray<T>& out_;
  const core::Hyperstack& stack_;
  std::uint64_t c_, t_;
  ViewAxis axis_;
  std::uint64_t position_;
  core::SelRect rect_;
  const std::atomic<std::uint64_t>& generation_;
  std::uint64_t job_;
  NearestIndexRuns columns_, rows_;
  std::vector<std::uint64_t> column_source_;
};

// Adds the RGB bytes of `scratch` into `out`, each component saturating at 255; alpha is left alone.
void add_saturating(std::span<std::uint8_t> out, std::span<const std::uint8_t> scratch) noexcept {
  const std::size_t pixels = std::min(out.size(), scratch.size()) / 4;
  for (std::size_t p = 0; p < pixels; ++p) {
    for (std::size_t k = 0; k < 3; ++k) {
      // The sum is taken in `unsigned`, so 200 + 100 gives 300 and is cut to 255 instead of
      // wrapping to 44. As nothing is ever subtracted, the order in which channels are added does
      // not change the result.
      const unsigned sum = unsigned{out[p * 4 + k]} + scratch[p * 4 + k];
      out[p * 4 + k] = static_cast<std::uint8_t>(std::min(sum, 255u));
    }
  }
}

// Draws one pane into `image` (or reuses its cached image); none on success, else the job's end.
std::optional<ViewerPlanesOutcome> render_pane(ViewerPlaneCache& cache, const ViewerPlaneRequest& request,
                                               ViewAxis axis, const std::atomic<std::uint64_t>& generation,
                                               std::uint64_t job_generation, RgbaImage& shown,
                                               core::SharedPlane& shown_samples) {
  // Another stack, channel, frame, composite flag or display makes the cached pixels useless, so
  // they go before the new key is stored. The key is replaced even if the job is then cancelled,
  // while rectangle, position, image and samples change together only after a complete drawing.
  if (!cache.key || !same_plane_volume(cache.key->source, request.source)) {
    cache.image = {};
    cache.samples.reset();
    cache.rect.reset();
  }
  cache.key = request;
  if (generation_moved(generation, job_generation)) return ViewerPlanesStale{};
  const PlaneViewSource& source = request.source;
  const std::uint64_t position = pane_position(source, axis);
  // The position is compared per pane: when only z moves from 10 to 11, the XY pane is redrawn,
  // while XZ and YZ, which depend on y and x, hand out their cached images.
  if (cache.rect && *cache.rect == request.rect && cache.image.pixels && cache.position == position) {
    shown = cache.image;
    shown_samples = cache.samples;
    return std::nullopt;
  }
  const auto out_w = static_cast<std::uint32_t>(std::min(request.rect.w, max_pane_side));
  const auto out_h = static_cast<std::uint32_t>(std::min(request.rect.h, max_pane_side));
  RgbaImage image = new_rgba_buffer(out_w, out_h);
  const core::Hyperstack& stack = *source.stack;
  // A composite request on a one-channel stack takes the single-channel route, through the LUT,
  // and can keep its samples for the read-out.
  const bool composite = source.composite && stack.channels() > 1;
  std::vector<std::uint64_t> channels;
  if (composite) {
    for (std::uint64_t j = 0; j < stack.channels() && j < source.displays.size(); ++j)
      if (source.displays[j].active) channels.push_back(j);
  } else {
    channels.push_back(source.c);
  }
  RgbaImage scratch;
  core::SharedPlane kept;
  for (const std::uint64_t j : channels) {
    SampleOutcome samples =
        convert_volume_samples(stack, j, source.t, axis, position, request.rect, generation, job_generation);
    if (auto* text = std::get_if<std::string>(&samples)) return ViewerPlanesFailed{std::move(*text)};
    if (std::holds_alternative<SamplingCancelled>(samples)) return ViewerPlanesStale{};
    auto& plane = std::get<core::PlaneBuffer>(samples);
    if (j >= source.displays.size()) return ViewerPlanesFailed{volume_viewport_error()};
    const core::ChannelDisplay& display = source.displays[j];
    if (!composite) {
      // The samples must be drawn before `share()` moves them out of `plane`. Only level 0 keeps
      // them, since the read-out works in full-size coordinates.
      core::render_lut_rgba(plane, display.lut.entries, display.min, display.max, image.bytes());
      if (request.level == 0) kept = std::move(plane).share();
      continue;
    }
    // Allocated at the first active channel and reused by the later ones. `add_saturating` reads
    // all of its RGB bytes, so the composite render has to overwrite the previous channel's first.
    if (!scratch.pixels) scratch = new_rgba_buffer_for_overwrite(out_w, out_h);
    const core::SharedPlane shared = std::move(plane).share();
    // Channels are rendered one by one, so a single sample plane is held at a time instead of one
    // per active channel.
    core::render_composite_rgba(std::span(&shared, 1), std::span(&display, 1), scratch.bytes());
    add_saturating(image.bytes(), scratch.bytes());
  }
  const std::span<std::uint8_t> bytes = image.bytes();
  // Alpha is the fourth byte of each pixel. This pass also makes the image opaque when no channel
  // is active and nothing was added.
  for (std::size_t p = 3; p < bytes.size(); p += 4) bytes[p] = 255;
  // Last check before the cache is touched: a job found stale here leaves the earlier image with
  // its own rectangle and position.
  if (generation_moved(generation, job_generation)) return ViewerPlanesStale{};
  cache.rect = request.rect;
  cache.position = position;
  cache.image = image;
  cache.samples = kept;
  shown = std::move(image);
  shown_samples = std::move(kept);
  return std::nullopt;
}

}  // namespace

std::uint64_t pane_position(const PlaneViewSource& source, ViewAxis axis) noexcept {
  switch (axis) {
    case ViewAxis::XY:
      return source.z;
    case ViewAxis::XZ:
      return source.y;
    case ViewAxis::YZ:
      break;
  }
  return source.x;
}

bool channel_displays_equal(const std::vector<core::ChannelDisplay>& a,
                            const std::vector<core::ChannelDisplay>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_double(a[i].min, b[i].min) || !same_double(a[i].max, b[i].max) || a[i].lut != b[i].lut ||
        a[i].active != b[i].active)
      return false;
  }
  return true;
}

bool calibrations_equal(const std::optional<core::Calibration>& a,
                        const std::optional<core::Calibration>& b) noexcept {
  // If either is absent, they are equal only when both are; past this line both can be
  // dereferenced.
  if (!a || !b) return !a && !b;
  return a->unit == b->unit && same_double(a->pixel_width, b->pixel_width) &&
         same_double(a->pixel_height, b->pixel_height) && same_double(a->z_spacing, b->z_spacing);
}

bool same_plane_volume(const PlaneViewSource& a, const PlaneViewSource& b) noexcept {
  // Slice, row and column are left out because `render_pane` compares the pane's position itself,
  // and calibration because it does not affect the pixels.
  return a.stack == b.stack && a.c == b.c && a.t == b.t && a.composite == b.composite &&
         channel_displays_equal(a.displays, b.displays);
}

// Raising `n` and `block` to at least 1 keeps `n_ - 1` from wrapping and the divisions by `m_` and
// `b_` from dividing by zero.
NearestIndexRuns::NearestIndexRuns(std::uint64_t n, std::uint64_t block) noexcept
    : n_(std::max<std::uint64_t>(n, 1)),
      m_(std::min(n_, max_pane_side)),
      b_(std::max<std::uint64_t>(block, 1)) {}

// Takes the source sample under the centre of output `i`. For n = 4096 and m = 2048, output 0
// gives floor(0.5 × 2) = 1 and output 255 gives 511; up to n = 2048 the result is `i` itself.
std::uint64_t NearestIndexRuns::source(std::uint64_t i) const noexcept {
  const double s =
      std::floor((static_cast<double>(i) + 0.5) * static_cast<double>(n_) / static_cast<double>(m_));
  const std::uint64_t offset = s > 0.0 ? static_cast<std::uint64_t>(s) : 0;
  // Very large lengths are rounded when converted to double, so the result is held to the last
  // valid offset.
  return std::min(n_ - 1, offset);
}

// Sources never decrease, so outputs sharing a block are neighbours and one forward scan finds
// them. With n = 4096 and a block of 512, the first run is outputs [0, 256) from sources 1 to 511,
// the second [256, 512) from 513 to 1023. A run holds at least one output, so `q_` advances on
// each call.
std::optional<NearestIndexRuns::Run> NearestIndexRuns::next() noexcept {
  if (q_ >= m_) return std::nullopt;
  const std::uint64_t first = source(q_);
  const std::uint64_t block = first / b_;
  std::uint64_t r = q_ + 1;
  while (r < m_ && source(r) / b_ == block) ++r;
  const Run run{q_, r, first, source(r - 1)};
  q_ = r;
  return run;
}

std::string volume_viewport_error() {
  return "Volume position or viewport is outside the source dimensions.";
}
std::string volume_pixel_type_error() { return "Inconsistent volume pixel types."; }

SampleOutcome convert_volume_samples(const core::Hyperstack& stack, std::uint64_t c, std::uint64_t t,
                                     ViewAxis axis, std::uint64_t position, const core::SelRect& rect,
                                     const std::atomic<std::uint64_t>& generation,
                                     std::uint64_t job_generation) {
  const SectionShape shape = section_shape(stack, axis);
  // The ends are added with an overflow check; a plain sum could wrap to a small number and pass
  // the bounds test below. A rectangle at x = 600 of width 100 ends at 700 and is refused on a
  // section 640 wide.
  const auto x_end = ij::core::checked_add(rect.x, rect.w), y_end = ij::core::checked_add(rect.y, rect.h);
  if (c >= stack.channels() || t >= stack.frames() || position >= shape.position_bound || rect.w == 0 ||
      rect.h == 0 || !x_end || *x_end > shape.width || !y_end || *y_end > shape.height)
    return volume_viewport_error();
  if (generation_moved(generation, job_generation)) return SamplingCancelled{};

  // Starting from zeros matters because the copy loops skip samples that a returned plane or
  // region does not cover.
  auto plane = core::PlaneBuffer::zeros(stack.pixel_type(), std::min(rect.w, max_pane_side),
                                        std::min(rect.h, max_pane_side));
  if (!plane) return plane.error().message();
  // `visit` supplies the array in its real sample type, so one `SampleFill` type serves the whole
  // job and the inner loops need no type test.
  std::optional<SampleOutcome> failure = plane->visit([&]<class T>(core::PixelArray<T>& out) {
    SampleFill<typename core::PixelArray<T>::value_type> fill(out, stack, c, t, axis, position, rect,
                                                              generation, job_generation);
    return fill.run();
  });
  if (failure) return std::move(*failure);
  return std::move(*plane);
}

ViewerPlanesOutcome render_viewer_planes(PaneCaches& caches, const PaneRequests& requests,
                                         const std::atomic<std::uint64_t>& generation,
                                         std::uint64_t job_generation) {
  // The panes share nothing but the read-only stack, so they are drawn at once on the pool; the outcome is
  // the first failure or staleness in pane order, as if they had been drawn one after another.
  std::array<std::optional<ViewerPlanesOutcome>, 3> ends;
  ViewerPlanes result;
  // Each body touches only element `i` of `caches`, `ends` and `result`, so no lock is needed. The
  // cast relies on the axis codes matching the pane order. `parallel_for` returns after all three
  // bodies are done, so `ends` is complete when it is read.
  tbb::parallel_for(std::size_t{0}, std::size_t{3}, [&](std::size_t i) {
    if (requests[i]) {
      ends[i] = render_pane(caches[i], *requests[i], static_cast<ViewAxis>(i), generation, job_generation,
                            result.images[i], result.samples[i]);
      result.sample_rects[i] = requests[i]->rect;
    }
  });
  // If XY went stale and XZ failed, the job reports stale. One pane's end also discards the images
  // of the others, though their caches remain filled for the next job.
  for (std::optional<ViewerPlanesOutcome>& end : ends)
    if (end) return std::move(*end);
  return result;
}

bool shown_panes_match(const ShownViewerPanes& record, const PlaneViewSource& request,
                       std::optional<std::uint8_t> axis) noexcept {
  return record.axis == axis && same_plane_volume(record.request, request) &&
         calibrations_equal(record.request.calibration, request.calibration);
}

ShownViewerPanes record_shown_panes(const std::optional<ShownViewerPanes>& previous,
                                    const PlaneViewSource& request, std::optional<std::uint8_t> axis,
                                    std::shared_ptr<const DocumentSnapshot> snapshot,
                                    const std::array<bool, 3>& drawn, const ViewerPlanes* planes) {
  ShownViewerPanes record;
  // Without a match the new record starts empty, so panes not drawn now have no position and give
  // no read-out. With one, drawing only XY replaces pane 0 and carries panes 1 and 2 over.
  if (previous && shown_panes_match(*previous, request, axis)) {
    record.positions = previous->positions;
    record.samples = previous->samples;
    record.sample_rects = previous->sample_rects;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!drawn[i]) continue;
    record.positions[i] = pane_position(request, static_cast<ViewAxis>(i));
    // Without `planes` the old samples are cleared rather than carried over, as they belong to the
    // image just replaced.
    record.samples[i] = planes ? planes->samples[i] : nullptr;
    record.sample_rects[i] = planes ? planes->sample_rects[i] : core::SelRect{};
  }
  record.request = request;
  record.snapshot = std::move(snapshot);
  record.axis = axis;
  return record;
}

std::optional<std::string> shown_sample_readout(const ShownViewerPanes& record, std::size_t pane,
                                                std::uint64_t u, std::uint64_t v) {
  if (pane > 2 || !record.samples[pane] || !record.positions[pane] || !record.request.stack)
    return std::nullopt;
  const core::SelRect& rect = record.sample_rects[pane];
  // The lower bounds are tested first so that the unsigned subtractions cannot wrap.
  if (u < rect.x || v < rect.y || u - rect.x >= rect.w || v - rect.y >= rect.h) return std::nullopt;
  // The output sample nearest to the point: its own index while the section was not thinned.
  const auto index = [](std::uint64_t offset, std::uint64_t n) {
    // Goes the opposite way to `NearestIndexRuns::source`. For n = 4096 and m = 2048, offset 101
    // gives 101 × 2048 / 4096 = 50.5, so output 50, which was sampled from source 101.
    const std::uint64_t m = std::min(n, max_pane_side);
    if (m == n) return offset;
    return std::min(m - 1, static_cast<std::uint64_t>(static_cast<double>(offset) * static_cast<double>(m) /
                                                      static_cast<double>(n)));
  };
  const std::uint64_t k = index(u - rect.x, rect.w), r = index(v - rect.y, rect.h);
  const std::uint64_t d = *record.positions[pane];
  // Turns pane coordinates into volume coordinates: in pane 2, u = 30 and v = 4 at position 7 mean
  // x = 7, y = 30, z = 4. These serve as labels only; the value is looked up with `k` and `r`.
  const std::uint64_t x = pane == 2 ? d : u;
  const std::uint64_t y = pane == 0 ? v : pane == 1 ? d : u;
  const std::uint64_t z = pane == 0 ? d : v;
  std::string text = format_pixel_readout(*record.samples[pane], k, r, x, y);
  if (text.empty()) return std::nullopt;
  // z goes in just ahead of the value, turning "x=7 y=30  value=5" into "x=7 y=30 z=4  value=5". A
  // text without that separator is returned unchanged.
  const std::size_t at = text.find("  value=");
  if (at != std::string::npos) text.insert(at, " z=" + std::to_string(z));
  return text;
}

}  // namespace app
