/*
 * Builds rearranged stacks whose planes are computed on demand, and one montage that is computed
 * at once. The stack functions check their input, create one provider per output plane and pass
 * the slots to `build` with the new dimensions; pixels are read when a provider's load runs. Every
 * function relies on the same plane order, channel fastest, then slice, then frame, so plane (c,
 * z, t) has index c + C * (z + Z * t). Slots must be pushed in that order and match the declared
 * dimensions. Providers hold the source stack by shared pointer, which keeps it alive as long as
 * the result.
 */
#include "ij-ops/stacks.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ij-core/composite.hpp"
#include "ij-core/numeric.hpp"
#include "ij-ops/geometry.hpp"
#include "ij-ops/limits.hpp"

namespace ij::ops {
namespace {

using core::PixelType;
using core::PlaneSlot;
using core::SharedPlane;
using core::SharedStack;

std::expected<SharedStack, OpError> build(std::vector<PlaneSlot> slots, core::StackDims dims,
                                          PixelType type) {
  auto s = core::Hyperstack::create(std::move(slots), dims, type);
  if (!s) return std::unexpected(OpError::stack(s.error()));
  return *s;
}

// Wraps a plane of another stack without touching its pixels; the slot shares ownership of that
// stack.
PlaneSlot ref(const SharedStack& s, std::uint64_t index) {
  return PlaneSlot::lazy(std::make_shared<StackPlaneRef>(s, index));
}

}  // namespace

// Hands on the source's own shared plane, so regrouping slices duplicates no pixels.
std::expected<SharedPlane, std::string> StackPlaneRef::load() const {
  auto p = source_->plane_at(index_);
  if (!p) return std::unexpected(p.error().message());
  return *p;
}

std::string StackPlaneRef::describe() const { return fmt::format("plane {}", index_ + 1); }

std::expected<SharedPlane, std::string> RgbComponentPlane::load() const {
  auto p = source_->plane_at(index_);
  if (!p) return std::unexpected(p.error().message());
  const auto* rgb = (*p)->get_if<core::Rgb8>();
  if (!rgb) return std::unexpected(std::string("not an RGB plane"));
  const auto src = rgb->samples();
  core::Samples<std::uint8_t> out(src.size());
  // Reads the pixels as packed byte triples, starting at the wanted component. For component 1,
  // pixel 2 comes from byte 3 * 2 + 1 = 7 of the plane.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(src.data()) + component_;
  for (std::size_t i = 0; i < src.size(); ++i) out[i] = bytes[3 * i];
  // The result is dereferenced unchecked because `out` was sized from the source plane's own
  // samples and so fits its width and height.
  return std::move(
             *core::PlaneBuffer::from_samples<std::uint8_t>(rgb->width(), rgb->height(), std::move(out)))
      .share();
}

std::string RgbComponentPlane::describe() const {
  static constexpr const char* names[3] = {"red", "green", "blue"};
  // The modulo keeps the lookup inside the three names whatever the component value.
  return fmt::format("{} of plane {}", names[component_ % 3], index_ + 1);
}

std::expected<SharedPlane, std::string> FlattenedRgbPlane::load() const {
  const std::uint64_t w = source_->width(), h = source_->height();
  std::vector<std::uint8_t> rgba(w * h * 4, 0);
  // Blending needs both the composite flag and more than one channel; a single-channel stack takes
  // the colour-table path even with the flag set.
  if (source_->channels() > 1 && composite_) {
    std::vector<SharedPlane> planes;
    for (std::uint64_t c = 0; c < source_->channels(); ++c) {
      auto p = source_->plane_at_czt(c, z_, t_);
      if (!p) return std::unexpected(p.error().message());
      planes.push_back(std::move(*p));
    }
    // The planes were collected in channel order, so entry c of `planes` belongs to entry c of
    // `displays_`.
    core::render_composite_rgba(planes, displays_, rgba);
  } else {
    auto p = source_->plane_at_czt(channel_, z_, t_);
    if (!p) return std::unexpected(p.error().message());
    // A channel beyond the list uses the last display: with 3 displays, channel 5 uses entry 2.
    // The list must not be empty, or size() - 1 would wrap; flatten_channels_to_rgb refuses that
    // case.
    const auto& d = displays_[std::min<std::size_t>(channel_, displays_.size() - 1)];
    core::render_lut_rgba(**p, d.lut.entries, d.min, d.max, rgba);
  }
  // The bar is drawn after rendering so that it lies on top of the image, and before the
  // conversion below drops the fourth byte of each pixel.
  if (overlay_) core::draw_scale_bar_rgba(rgba, w, h, 4, overlay_->bar, overlay_->calibration);
  core::Samples<core::Rgb8> out(w * h);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]};
  return std::move(*core::PlaneBuffer::from_samples<core::Rgb8>(w, h, std::move(out))).share();
}

std::string FlattenedRgbPlane::describe() const { return fmt::format("RGB of z{} t{}", z_ + 1, t_ + 1); }

// Joins the stacks along Z, frame by frame, by building references to their planes.
std::expected<SharedStack, OpError> concatenate_stacks(std::span<const SharedStack> stacks) {
  // Must come before front(), which is undefined on an empty span.
  if (stacks.empty())
    return std::unexpected(
        OpError::unsupported("stacks must share size, type, channels and frames to concatenate"));
  const auto& first = *stacks.front();
  std::uint64_t z_total = 0;
  for (const auto& s : stacks) {
    if (s->width() != first.width() || s->height() != first.height() || s->channels() != first.channels() ||
        s->frames() != first.frames() || s->pixel_type() != first.pixel_type())
      return std::unexpected(
          OpError::unsupported("stacks must share size, type, channels and frames to concatenate"));
    // Slice counts are the one dimension allowed to differ, so they are summed instead of
    // compared.
    z_total += s->slices();
  }
  const std::uint64_t C = first.channels();
  std::vector<PlaneSlot> slots;
  // All stacks contribute their slices of frame t before frame t + 1 starts. Stacks of 3 and 5
  // slices give 8 slices per frame, and each source index uses that stack's own slice count: with
  // C = 2, channel 1, slice 1, frame 1 of the 3-slice stack is plane 1 + 2 * (1 + 3 * 1) = 9.
  for (std::uint64_t t = 0; t < first.frames(); ++t)
    for (const auto& s : stacks)
      for (std::uint64_t z = 0; z < s->slices(); ++z)
        for (std::uint64_t c = 0; c < C; ++c) slots.push_back(ref(s, c + C * (z + s->slices() * t)));
  return build(std::move(slots), {first.width(), first.height(), C, z_total, first.frames()},
               first.pixel_type());
}

std::expected<SharedStack, OpError> select_slices(const SharedStack& stack,
                                                  std::span<const std::uint64_t> z_indices) {
  const std::uint64_t Z = stack->slices(), C = stack->channels();
  // Indices are zero-based, although the message counts from 1. Order and repeats are accepted as
  // given: 4, 2, 2 yields three slices, the last two showing the same source slice.
  if (z_indices.empty() || std::any_of(z_indices.begin(), z_indices.end(), [Z](auto z) { return z >= Z; }))
    return std::unexpected(OpError::unsupported(fmt::format("slice range outside 1–{}", Z)));
  std::vector<PlaneSlot> slots;
  for (std::uint64_t t = 0; t < stack->frames(); ++t)
    for (const std::uint64_t z : z_indices)
      for (std::uint64_t c = 0; c < C; ++c) slots.push_back(ref(stack, c + C * (z + Z * t)));
  return build(std::move(slots), {stack->width(), stack->height(), C, z_indices.size(), stack->frames()},
               stack->pixel_type());
}

std::expected<SharedStack, OpError> rgb_to_channel_stack(const SharedStack& stack) {
  if (stack->pixel_type() != PixelType::Rgb)
    return std::unexpected(OpError::unsupported("RGB Stack needs an RGB image"));
  const std::uint64_t C = stack->channels(), Z = stack->slices();
  std::vector<PlaneSlot> slots;
  // The component loop is innermost, so source channel c becomes output channels 3c to 3c + 2.
  // With two RGB channels, the blue part of channel 1 is output channel 5.
  for (std::uint64_t t = 0; t < stack->frames(); ++t)
    for (std::uint64_t z = 0; z < Z; ++z)
      for (std::uint64_t c = 0; c < C; ++c)
        for (std::uint8_t k = 0; k < 3; ++k)
          slots.push_back(
              PlaneSlot::lazy(std::make_shared<RgbComponentPlane>(stack, c + C * (z + Z * t), k)));
  return build(std::move(slots), {stack->width(), stack->height(), 3 * C, Z, stack->frames()}, PixelType::U8);
}

std::expected<SharedStack, OpError> flatten_channels_to_rgb(const SharedStack& stack,
                                                            std::span<const core::ChannelDisplay> displays,
                                                            bool composite, std::uint64_t channel,
                                                            const std::optional<FlattenOverlay>& overlay) {
  if (displays.empty()) return std::unexpected(OpError::unsupported("flattening needs a channel display"));
  std::vector<PlaneSlot> slots;
  // The providers load after this call has returned, when the caller's span may be gone, so the
  // displays are copied.
  const std::vector<core::ChannelDisplay> copy(displays.begin(), displays.end());
  // Channels collapse into one, so there is a single plane for each slice and frame.
  for (std::uint64_t t = 0; t < stack->frames(); ++t)
    for (std::uint64_t z = 0; z < stack->slices(); ++z)
      slots.push_back(PlaneSlot::lazy(
          std::make_shared<FlattenedRgbPlane>(copy, overlay, stack, channel, z, t, composite)));
  return build(std::move(slots), {stack->width(), stack->height(), 1, stack->slices(), stack->frames()},
               PixelType::Rgb);
}

std::expected<std::uint64_t, OpError> reslice_depth(std::uint64_t width, std::uint64_t height,
                                                    std::uint64_t channels, std::uint64_t slices,
                                                    std::uint64_t frames, bool axis_yz, double z_scale) {
  (void)channels;
  (void)frames;
  // Length of the section's horizontal side: a YZ section runs along the image height, an XZ
  // section along its width.
  const std::uint64_t line = axis_yz ? height : width;
  if (slices == 0 || line == 0) return std::unexpected(OpError::unsupported("reslice source is empty"));
  const auto bad_spacing = [] {
    return std::unexpected(OpError::unsupported("reslice spacing must be positive and finite"));
  };
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(z_scale > 0) || !std::isfinite(z_scale)) return bad_spacing();
  const double depth = core::round_half_away(double(slices) * z_scale);
  // The limit is 2 to the power 64; converting a double that large to std::uint64_t is undefined,
  // so it must be refused before the cast.
  if (!(depth < 18446744073709551616.0)) return bad_spacing();
  // A strong reduction still leaves one row: 3 slices at scale 0.1 give 0.3, which rounds to 0 and
  // is raised to 1.
  const std::uint64_t d = std::max<std::uint64_t>(1, std::uint64_t(depth));
  // Both the unscaled section and the resized one have to fit, hence the larger of the two row
  // counts, at 4 bytes per pixel for any type. A line of 1024 with 100 slices at scale 2 counts as
  // 1024 * 200 * 4 = 819200 bytes.
  const auto bytes = core::checked_mul(line, std::max(slices, d)).and_then([](std::uint64_t v) {
    return core::checked_mul(v, 4);
  });
  if (!bytes || *bytes > max_plane_bytes)
    return std::unexpected(OpError::unsupported("resliced plane exceeds 256 MiB"));
  return d;
}

std::expected<SharedPlane, std::string> ReslicedPlane::load() const {
  const core::Hyperstack& s = *source_;
  const std::uint64_t positions = axis_yz_ ? s.width() : s.height();
  if (c_ >= s.channels() || t_ >= s.frames() || position_ >= positions)
    return std::unexpected(std::string("reslice coordinate is out of bounds"));
  // The same function sized the stack in reslice_stack, so the plane's height agrees with the
  // declared one. It also refuses an empty line or Z, which keeps the division by `w` below from
  // meeting a zero line.
  const auto depth =
      reslice_depth(s.width(), s.height(), s.channels(), s.slices(), s.frames(), axis_yz_, z_scale_);
  if (!depth) return std::unexpected(depth.error().message());
  const std::uint64_t line = axis_yz_ ? s.height() : s.width(), Z = s.slices();
  const std::uint64_t b = core::bytes_per_pixel(s.pixel_type());
  const auto axis = axis_yz_ ? core::SliceAxis::YZ : core::SliceAxis::XZ;
  // Splits the section into tiles that respect the byte limit of one region read. If the limit
  // were 1000 bytes, a 2-byte line of 600 pixels would give w = 500 and rows_fit = 1, so each row
  // would be read as 500 and then 100 pixels.
  const std::uint64_t w = std::min(line, core::max_region_bytes / b);
  const std::uint64_t rows_fit = core::max_region_bytes / (b * w);
  const std::uint64_t S = std::min(Z, rows_fit);
  SharedPlane section;
  // The whole section fits one read, so its plane is used directly with no assembly buffer.
  if (w == line && Z <= rows_fit) {
    auto r = s.orthogonal_slice(axis, position_, c_, t_, {0, 0, line, Z});
    if (!r) return std::unexpected(r.error().message());
    section = std::move(*r);
  } else {
    auto whole = core::PlaneBuffer::zeros(s.pixel_type(), line, Z);
    if (!whole) return std::unexpected(whole.error().message());
    auto out = whole->bytes();
    for (std::uint64_t z0 = 0; z0 < Z; z0 += S)
      for (std::uint64_t x0 = 0; x0 < line; x0 += w) {
        // Tiles at the right and bottom edges are clipped to what remains of the section.
        const core::SelRect rect{x0, z0, std::min(w, line - x0), std::min(S, Z - z0)};
        auto tile = s.orthogonal_slice(axis, position_, c_, t_, rect);
        if (!tile) return std::unexpected(tile.error().message());
        const auto in = (*tile)->bytes();
        for (std::uint64_t r = 0; r < rect.h; ++r)
          std::copy_n(in.begin() + std::ptrdiff_t(r * rect.w * b), rect.w * b,
                      out.begin() + std::ptrdiff_t(((z0 + r) * line + x0) * b));
      }
    section = std::move(*whole).share();
  }
  // Interpolation is needed only when the spacing changes the row count; just the Z direction is
  // stretched, the line length stays.
  if (*depth == Z) return section;
  auto resized = resize_plane(*section, line, *depth, Interpolation::Bilinear, false);
  if (!resized) return std::unexpected(resized.error().message());
  return std::move(*resized).share();
}

std::string ReslicedPlane::describe() const {
  return fmt::format("reslice C{} T{} at {}", c_, t_, position_);
}

std::expected<SharedStack, OpError> reslice_stack(const SharedStack& stack, bool axis_yz, double z_scale) {
  const core::Hyperstack& s = *stack;
  if (s.slices() < 2) return std::unexpected(OpError::unsupported("Reslice needs a Z-stack"));
  const auto depth =
      reslice_depth(s.width(), s.height(), s.channels(), s.slices(), s.frames(), axis_yz, z_scale);
  if (!depth) return std::unexpected(depth.error());
  const std::uint64_t positions = axis_yz ? s.width() : s.height();
  // The product is checked for overflow and capped before it sizes the reserve below. A 1024-wide
  // stack with 2 channels and 3 frames, cut along YZ, gives 6144 planes.
  const auto planes = core::checked_mul(s.channels(), s.frames()).and_then([&](std::uint64_t v) {
    return core::checked_mul(v, positions);
  });
  if (!planes || *planes > 1'000'000)
    return std::unexpected(OpError::unsupported("reslice exceeds one million output planes"));
  std::vector<PlaneSlot> slots;
  slots.reserve(*planes);
  for (std::uint64_t t = 0; t < s.frames(); ++t)
    for (std::uint64_t p = 0; p < positions; ++p)
      for (std::uint64_t c = 0; c < s.channels(); ++c)
        slots.push_back(PlaneSlot::lazy(std::make_shared<ReslicedPlane>(stack, c, t, p, z_scale, axis_yz)));
  const std::uint64_t line = axis_yz ? s.height() : s.width();
  // The axis that was cut across becomes the new slice axis, and the old slices, scaled to
  // `depth`, become the rows.
  return build(std::move(slots), {line, *depth, s.channels(), positions, s.frames()}, s.pixel_type());
}

std::expected<core::PlaneBuffer, OpError> make_montage(const SharedStack& stack, std::uint64_t columns,
                                                       std::uint64_t rows, std::uint64_t max_slices,
                                                       std::uint64_t border, double scale) {
  const core::Hyperstack& s = *stack;
  const auto tw = core::saturate_cast<std::uint64_t>(double(s.width()) * scale);
  const auto th = core::saturate_cast<std::uint64_t>(double(s.height()) * scale);
  // Refusing zero columns and rows here also keeps n - 1 in `extent` from wrapping around.
  if (columns == 0 || rows == 0 || tw == 0 || th == 0)
    return std::unexpected(OpError::unsupported("montage tiles would be empty"));
  // columns × tw + (columns − 1) × border, and likewise for the rows, within the plane budget.
  auto extent = [border](std::uint64_t n, std::uint64_t tile) {
    // Three columns of 100 pixels with a border of 2 give 300 + 4 = 304; any overflow makes the
    // whole result empty.
    return core::checked_mul(n, tile).and_then([&](std::uint64_t a) {
      return core::checked_mul(n - 1, border).and_then([a](std::uint64_t b) {
        return core::checked_add(a, b);
      });
    });
  };
  const auto mw = extent(columns, tw), mh = extent(rows, th);
  const auto bytes = mw && mh ? core::checked_mul(*mw, *mh).and_then([&](std::uint64_t v) {
    return core::checked_mul(v, core::bytes_per_pixel(s.pixel_type()));
  })
                              : std::nullopt;
  if (!bytes || *bytes > max_plane_bytes)
    return std::unexpected(OpError::unsupported("montage exceeds 256 MiB"));
  // Starts zero-filled, so grid cells left without a slice stay at zero between the white borders.
  auto out = core::PlaneBuffer::zeros(s.pixel_type(), *mw, *mh);
  if (!out) return std::unexpected(OpError::stack(out.error()));
  const std::uint64_t W = *mw, H = *mh;
  // columns * rows cannot overflow here: tiles are at least one pixel each way, so the product is
  // no larger than the montage's pixel count, which was checked above.
  const std::uint64_t n = std::min({s.slices(), max_slices, columns * rows});
  // A return inside the visitor leaves only the lambda, so a failure is carried out through this
  // variable and tested after the visit.
  std::expected<void, OpError> status;
  out->visit([&]<class T>(core::PixelArray<T>& dst) {
    T white{};
    if constexpr (std::is_same_v<T, core::Rgb8>)
      white = {255, 255, 255};
    else if constexpr (std::is_same_v<T, float>)
      white = 1.0f;
    else
      white = std::numeric_limits<T>::max();
    for (std::uint64_t y = 0; y < H; ++y) {
      auto row = dst.row(y);
      // With tiles 100 high and a border of 2, rows 100 and 101 are border and row 102 starts the
      // next tile. With border 0 the remainder never reaches the tile height, so nothing is
      // painted.
      const bool border_row = y % (th + border) >= th;
      for (std::uint64_t x = 0; x < W; ++x)
        if (border_row || x % (tw + border) >= tw) row[x] = white;
    }
    for (std::uint64_t k = 0; k < n; ++k) {
      // Multiplying by the channel count picks channel 0 of slice k, and k stays below the slice
      // count, so only the first frame is used.
      auto plane = s.plane_at(k * s.channels());
      if (!plane) {
        status = std::unexpected(OpError::stack(plane.error()));
        return;
      }
      std::optional<core::PlaneBuffer> resized;
      if (tw != s.width() || th != s.height()) {
        auto r = resize_plane(**plane, tw, th, Interpolation::Bilinear, true);
        if (!r) {
          status = std::unexpected(r.error());
          return;
        }
        resized = std::move(*r);
      }
      // Points at the resized copy if there is one, otherwise at the source plane, which `plane`
      // keeps alive during the copy. T is the montage's pixel type, so the tile must have that
      // type too.
      const auto& tile = *(resized ? &*resized : plane->get())->template get_if<T>();
      // Tiles fill the grid row by row: with 4 columns, 100 by 100 tiles and a border of 2, slice
      // 5 goes to column 1, row 1, at (102, 102).
      const std::uint64_t x0 = (k % columns) * (tw + border), y0 = (k / columns) * (th + border);
      for (std::uint64_t y = 0; y < th; ++y)
        std::ranges::copy(tile.row(y), dst.row(y0 + y).begin() + std::ptrdiff_t(x0));
    }
  });
  if (!status) return std::unexpected(status.error());
  return std::move(*out);
}

}  // namespace ij::ops
