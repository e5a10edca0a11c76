// Volume upload and channel styles: every check runs before any GPU object is made; the samples go through
// one host staging buffer, a channel at a time, or stay on the host when frames are cast there.

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "de-zuzora/volume_renderer.hpp"
#include "de-zuzora/volume_renderer/detail.hpp"

namespace zuzora {

namespace {

static_assert(std::endian::native == std::endian::little, "the atlas words are written as host words");

/// Pieces of the parallel scan and conversion: a channel of more samples than this is split.
constexpr std::size_t piece_samples = 65'536;

RenderError invalid(const char* sentence) { return RenderError::invalid_input(sentence); }

bool disqualifies_atlas(float v) {
  // -0.0 and every negative value carry the sign bit; NaN fails the comparisons.
  return std::signbit(v) || !(v <= 65535.0f) || v != std::trunc(v);
}

// One early-exiting scan of all channels: true when every sample is a whole number 0..65535.
bool fits_byte_atlas(const std::vector<VolumeChannel>& channels) {
  std::atomic<bool> stop{false};
  tbb::parallel_for(std::size_t{0}, channels.size(), [&](std::size_t c) {
    const SharedSamples& samples = channels[c].samples;
    auto scan = [&](std::size_t begin, std::size_t end) {
      // The flag is read once per block so the test itself stays a tight loop.
      constexpr std::size_t block = 4096;
      for (std::size_t b = begin; b < end; b += block) {
        if (stop.load(std::memory_order_relaxed)) return;
        const std::size_t e = std::min(end, b + block);
        bool bad = false;
        for (std::size_t i = b; i < e; ++i) bad |= disqualifies_atlas(samples[i]);
        if (bad) {
          stop.store(true, std::memory_order_relaxed);
          return;
        }
      }
    };
    if (samples.size() <= piece_samples - 1) {
      scan(0, samples.size());
      return;
    }
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, samples.size(), piece_samples),
                      [&](const tbb::blocked_range<std::size_t>& r) { scan(r.begin(), r.end()); });
  });
  return !stop.load();
}

// Runs `body(begin, end)` over `count` samples, on the pool in pieces when there are many.
template <class Body>
void for_pieces(std::size_t count, Body&& body) {
  if (count <= piece_samples - 1) {
    body(std::size_t{0}, count);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, piece_samples),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

// Brick maxima: for each 8×8×8 brick, the largest sample within one sample of it on every side (NaN
// ignored). A filtered sample at a grid position inside the brick, or up to half a step outside it, reads
// only samples of that cover, with the device's filter too, whose fixed-point coordinates may pick the
// neighbouring texel. For exact filtering by hand of samples that are not whole numbers, the maximum is
// raised by a small margin over the rounding of the scaled interpolation, so that a bound is never below a
// sample it covers.
constexpr std::uint64_t brick_side = cast::brick_side;
static_assert(cast::region_side == cast::brick_side * brick_side, "a region is brick_side bricks a side");

std::uint64_t bricks_along(std::uint64_t n) { return (n + brick_side - 1) / brick_side; }

// The samples [first, last] covered by brick b along an axis of n samples.
std::pair<std::uint64_t, std::uint64_t> brick_cover(std::uint64_t b, std::uint64_t n) {
  const std::uint64_t first = b * brick_side == 0 ? 0 : b * brick_side - 1;
  return {first, std::min(n - 1, b * brick_side + brick_side + 1)};
}

struct CoverMax {
  float max = -std::numeric_limits<float>::infinity();
  float magnitude = 0;  // largest finite magnitude

  // Selects only, no branches: the covers of a row are a tight loop.
  void add(float v) {
    max = v > max ? v : max;
    const float a = std::abs(v);
    const float finite = a != std::numeric_limits<float>::infinity() ? a : 0.0f;
    magnitude = finite > magnitude ? finite : magnitude;
  }
  void add(const CoverMax& o) {
    max = o.max > max ? o.max : max;
    magnitude = std::max(magnitude, o.magnitude);
  }
  [[nodiscard]] float bound(bool margin) const {
    if (!margin || !std::isfinite(max)) return max;
    const double raised = static_cast<double>(max) + std::ldexp(std::max(1.0, double(magnitude)), -20);
    return std::nextafter(static_cast<float>(raised), std::numeric_limits<float>::infinity());
  }
};

// The covers along x of one row of `x` samples, one per brick, into `covers`: brick b covers the samples
// [8b − 1, 8b + 9] within the row, the samples of its eight (its group) and one and two beyond.
void row_covers(const float* row, std::uint64_t x, CoverMax* covers) {
  const std::uint64_t bx = bricks_along(x);
  // The groups first, four lanes at a time where the processor has them. Lanes change only the order in
  // which equal values meet, and equal samples are the same number (signed zeros apart, which no bound can
  // tell apart: an atlas holds none and a margin is added to every other bound).
  std::uint64_t g = 0;
#if defined(__SSE2__)
  const __m128 no_sign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 infinity = _mm_set1_ps(std::numeric_limits<float>::infinity());
  const auto lanes_max = [](__m128 v) {
    v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(v);
  };
  for (; (g + 1) * brick_side <= x; ++g) {
    const __m128 a = _mm_loadu_ps(row + g * brick_side), b = _mm_loadu_ps(row + g * brick_side + 4);
    // max(new, kept): NaN never wins, as in `CoverMax::add`.
    const __m128 top = _mm_max_ps(b, _mm_max_ps(a, _mm_set1_ps(-std::numeric_limits<float>::infinity())));
    const __m128 ma = _mm_and_ps(a, no_sign), mb = _mm_and_ps(b, no_sign);
    // Finite magnitudes only; an infinity counts as 0 and NaN fails the comparison.
    const __m128 fa = _mm_and_ps(ma, _mm_cmpneq_ps(ma, infinity));
    const __m128 fb = _mm_and_ps(mb, _mm_cmpneq_ps(mb, infinity));
    const __m128 big = _mm_max_ps(fb, _mm_max_ps(fa, _mm_setzero_ps()));
    covers[g] = CoverMax{lanes_max(top), lanes_max(big)};
  }
#endif
  for (; g < bx; ++g) {
    CoverMax m;
    for (std::uint64_t i = g * brick_side; i < std::min(x, (g + 1) * brick_side); ++i) m.add(row[i]);
    covers[g] = m;
  }
  // Then each brick's neighbours: the sample before its group and the two after it.
  for (std::uint64_t b = bx; b-- > 0;) {
    CoverMax m;
    if (b > 0) m.add(row[b * brick_side - 1]);
    m.add(covers[b]);
    for (std::uint64_t i = (b + 1) * brick_side; i < std::min(x, (b + 1) * brick_side + 2); ++i)
      m.add(row[i]);
    covers[b] = m;
  }
}

// The atlas words of one row of `x` samples into `out`, each sample limited to 0..65535 first (NaN to 0,
// so that every conversion is defined); answers whether a sample disqualifies the atlas
// (`disqualifies_atlas`). A sample qualifies exactly when it has no sign bit and its word reads back as
// itself: NaN, fractions and values above 65535 do not.
bool row_words(const float* row, std::uint64_t x, std::uint16_t* out) {
  std::uint64_t i = 0;
  std::uint32_t bad = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), top = _mm_set1_ps(65535.0f);
  const __m128i half = _mm_set1_epi32(32768), flip = _mm_set1_epi16(static_cast<short>(0x8000));
  __m128i any = _mm_setzero_si128();
  const auto words = [&](__m128 v) {
    // min(v, 65535) where v > 0, else 0 (NaN too).
    const __m128 limited = _mm_and_ps(_mm_cmpgt_ps(v, zero), _mm_min_ps(v, top));
    const __m128i word = _mm_cvttps_epi32(limited);
    const __m128 back = _mm_cvtepi32_ps(word);
    any = _mm_or_si128(
        any, _mm_or_si128(_mm_srai_epi32(_mm_castps_si128(v), 31), _mm_castps_si128(_mm_cmpneq_ps(back, v))));
    return _mm_sub_epi32(word, half);
  };
  for (; i + 8 <= x; i += 8) {
    const __m128i lo = words(_mm_loadu_ps(row + i)), hi = words(_mm_loadu_ps(row + i + 4));
    // Words less 32768 pack exactly as signed values; the flip of the top bit restores them.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(_mm_packs_epi32(lo, hi), flip));
  }
  bad = static_cast<std::uint32_t>(_mm_movemask_epi8(any));
#endif
  for (; i < x; ++i) {
    const float v = row[i];
    const float limited = v > 0.0f ? (v < 65535.0f ? v : 65535.0f) : 0.0f;
    const auto word = static_cast<std::uint16_t>(static_cast<std::int32_t>(limited));
    out[i] = word;
    bad |= (std::bit_cast<std::uint32_t>(v) >> 31) | static_cast<std::uint32_t>(float(word) != v);
  }
  return bad != 0;
}

// What the host's words counted from an offset need to know of a run of samples: its least and largest
// sample and whether every one is a whole number of magnitude at most 2^24 (NaN and the infinities are
// not), the test of `detail::whole_number_offsets`.
struct WholeSpan {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool whole = true;

  void add(const WholeSpan& o) {
    lo = o.lo < lo ? o.lo : lo;
    hi = o.hi > hi ? o.hi : hi;
    whole = whole && o.whole;
  }
};

WholeSpan row_whole_span(const float* row, std::uint64_t x) {
  constexpr float largest_exact = 16777216.0f;  // 2^24
  WholeSpan span;
  std::uint64_t i = 0;
  bool bad = false;
#if defined(__SSE2__)
  const __m128 no_sign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), limit = _mm_set1_ps(largest_exact);
  __m128 lo = _mm_set1_ps(span.lo), hi = _mm_set1_ps(span.hi), any = _mm_setzero_ps();
  for (; i + 4 <= x; i += 4) {
    const __m128 v = _mm_loadu_ps(row + i);
    // Within 2^24 the conversion to integers truncates exactly; beyond it (or for NaN) the sample fails
    // the first test anyway, and its extremes no longer matter.
    const __m128 within = _mm_cmple_ps(_mm_and_ps(v, no_sign), limit);
    const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
    any = _mm_or_ps(any, _mm_or_ps(_mm_andnot_ps(within, _mm_castsi128_ps(_mm_set1_epi32(-1))),
                                   _mm_cmpneq_ps(truncated, v)));
    lo = _mm_min_ps(lo, v);
    hi = _mm_max_ps(hi, v);
  }
  bad = _mm_movemask_ps(any) != 0;
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, lo);
  for (float v : lanes) span.lo = v < span.lo ? v : span.lo;
  _mm_store_ps(lanes, hi);
  for (float v : lanes) span.hi = v > span.hi ? v : span.hi;
#endif
  for (; i < x; ++i) {
    const float v = row[i];
    bad = bad || !(std::fabs(v) <= largest_exact) || v != std::trunc(v);
    span.lo = v < span.lo ? v : span.lo;
    span.hi = v > span.hi ? v : span.hi;
  }
  span.whole = !bad;
  return span;
}

// One channel's covers of every brick row of every slice: rows folded along x, then along y, index
// (k·BY + by)·BX + bx for slice k. `row_read(k, j, row)` sees every row as it is read, on the pool.
template <class RowRead>
std::vector<CoverMax> slice_covers(std::span<const float> samples, std::uint64_t x, std::uint64_t y,
                                   std::uint64_t z, RowRead&& row_read) {
  const std::uint64_t bx = bricks_along(x), by = bricks_along(y);
  std::vector<CoverMax> slices(z * by * bx);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, z),
                    [&](const tbb::blocked_range<std::uint64_t>& zs) {
                      std::vector<CoverMax> rows(y * bx);
                      for (std::uint64_t k = zs.begin(); k < zs.end(); ++k) {
                        const float* slice = samples.data() + k * x * y;
                        for (std::uint64_t j = 0; j < y; ++j) {
                          const float* row = slice + j * x;
                          row_read(k, j, row);
                          row_covers(row, x, rows.data() + j * bx);
                        }
                        for (std::uint64_t b = 0; b < by; ++b) {
                          const auto [first, last] = brick_cover(b, y);
                          CoverMax* target = slices.data() + (k * by + b) * bx;
                          for (std::uint64_t i = 0; i < bx; ++i) target[i] = CoverMax{};
                          for (std::uint64_t j = first; j <= last; ++j)
                            for (std::uint64_t i = 0; i < bx; ++i) target[i].add(rows[j * bx + i]);
                        }
                      }
                    });
  return slices;
}

// The brick maxima from the slices' covers, folded along z, index (bz·BY + by)·BX + bx, into `out`.
void brick_bounds(const std::vector<CoverMax>& slices, std::uint64_t x, std::uint64_t y, std::uint64_t z,
                  bool margin, float* out) {
  const std::uint64_t bx = bricks_along(x), by = bricks_along(y), bz = bricks_along(z);
  tbb::parallel_for(std::uint64_t{0}, bz, [&](std::uint64_t b) {
    const auto [first, last] = brick_cover(b, z);
    for (std::uint64_t i = 0; i < by * bx; ++i) {
      CoverMax m;
      for (std::uint64_t k = first; k <= last; ++k) m.add(slices[k * by * bx + i]);
      out[b * by * bx + i] = m.bound(margin);
    }
  });
}

// One channel's brick maxima, index (bz·BY + by)·BX + bx, appended to `out`.
void channel_brick_maxima(std::span<const float> samples, std::uint64_t x, std::uint64_t y, std::uint64_t z,
                          bool margin, float* out) {
  brick_bounds(slice_covers(samples, x, y, z, [](std::uint64_t, std::uint64_t, const float*) {}), x, y, z,
               margin, out);
}

// The regions of 8×8×8 bricks: each the largest bound of its bricks, index (rz·RY + ry)·RX + rx.
void region_maxima(const float* bricks, const std::array<std::uint64_t, 3>& grid, float* out) {
  const std::uint64_t rx = bricks_along(grid[0]), ry = bricks_along(grid[1]), rz = bricks_along(grid[2]);
  std::fill(out, out + rx * ry * rz, -std::numeric_limits<float>::infinity());
  for (std::uint64_t k = 0; k < grid[2]; ++k)
    for (std::uint64_t j = 0; j < grid[1]; ++j)
      for (std::uint64_t i = 0; i < grid[0]; ++i) {
        float& m = out[((k / brick_side) * ry + j / brick_side) * rx + i / brick_side];
        const float b = bricks[(k * grid[1] + j) * grid[0] + i];
        m = b > m ? b : m;
      }
}

// Writes every channel's samples into the volume's chosen device store through one host staging buffer, a
// channel at a time; the failure is the device's description.
std::expected<void, std::string> write_device_samples(VolumeRenderer::Impl& r, const detail::Volume& next,
                                                      const std::vector<VolumeChannel>& channels) {
  const bool atlas = next.storage == SampleStorage::ByteAtlas;
  const std::uint64_t voxels = std::uint64_t{next.x} * next.y * next.z;
  const std::uint64_t channel_bytes = voxels * (atlas ? 2 : 4);
  auto staging = detail::make_buffer(r.device, channel_bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                                     detail::MemoryUse::HostWrite);
  if (!staging) return std::unexpected(std::move(staging).error());
  const auto fail = [](VkResult e) { return std::unexpected(detail::describe(e)); };

  VkImage target = atlas                                          ? next.byte_atlas->handle
                   : next.storage == SampleStorage::ScalarTexture ? next.scalar_texture->handle
                                                                  : VK_NULL_HANDLE;
  for (std::uint64_t channel = 0; channel < channels.size(); ++channel) {
    const SharedSamples& samples = channels[channel].samples;
    if (atlas) {
      auto* words = static_cast<std::uint16_t*>((*staging)->mapped);
      for_pieces(samples.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
          words[i] = static_cast<std::uint16_t>(std::clamp(samples[i], 0.0f, 65535.0f));
      });
    } else {
      auto* bytes = static_cast<std::byte*>((*staging)->mapped);
      for_pieces(samples.size(), [&](std::size_t begin, std::size_t end) {
        std::memcpy(bytes + begin * 4, samples.data() + begin, (end - begin) * 4);
      });
    }
    detail::flush(**staging);
    if (VkResult e = r.begin_commands(); e != VK_SUCCESS) return fail(e);
    if (channel == 0) {
      // The stores not chosen are never read but must be in the layout their bindings name.
      for (const auto& image : {next.scalar_texture, next.byte_atlas}) {
        const bool is_target = image->handle == target;
        detail::image_barrier(
            r.commands, image->handle, VK_IMAGE_LAYOUT_UNDEFINED,
            is_target ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 0,
            is_target ? VK_ACCESS_TRANSFER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT,
            VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            is_target ? VK_PIPELINE_STAGE_TRANSFER_BIT : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
      }
    }
    if (target != VK_NULL_HANDLE) {
      VkBufferImageCopy region{};
      region.bufferRowLength = next.x;
      region.bufferImageHeight = next.y;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageOffset = {0, 0, static_cast<std::int32_t>(channel * next.z)};
      region.imageExtent = {next.x, next.y, next.z};
      vkCmdCopyBufferToImage(r.commands, (*staging)->buffer, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                             &region);
      if (channel + 1 == channels.size())
        detail::image_barrier(r.commands, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                              VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                              VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
    } else {
      const VkBufferCopy region{0, channel * voxels * 4, voxels * 4};
      vkCmdCopyBuffer(r.commands, (*staging)->buffer, next.raw_samples->buffer, 1, &region);
      VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      vkCmdPipelineBarrier(r.commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                           0, 1, &barrier, 0, nullptr, 0, nullptr);
    }
    if (VkResult e = r.submit_commands(); e != VK_SUCCESS) return fail(e);
    // The staging buffer is refilled for the next channel only after the copy has read it.
    if (VkResult e = r.wait_commands(UINT64_MAX); e != VK_SUCCESS) return fail(e);
  }
  return {};
}

}  // namespace

std::expected<Style, RenderError> build_channel_style(float window_min, float window_max,
                                                      const std::array<std::uint8_t, 768>& lut) {
  if (!std::isfinite(window_min) || !std::isfinite(window_max))
    return std::unexpected(invalid("3D display limits must be finite."));
  // The surface colour is the LUT's most saturated bright entry: the largest chroma times luminance, then
  // the larger luminance, then the later entry.
  std::uint32_t best_product = 0;
  std::uint32_t best_luminance = 0;
  std::size_t best = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    const std::uint32_t r = lut[3 * i], g = lut[3 * i + 1], b = lut[3 * i + 2];
    const std::uint32_t luminance = 54 * r + 183 * g + 19 * b;
    const std::uint32_t chroma = std::max({r, g, b}) - std::min({r, g, b});
    const std::uint32_t product = chroma * luminance;
    if (i == 0 || product > best_product || (product == best_product && luminance >= best_luminance)) {
      best_product = product;
      best_luminance = luminance;
      best = i;
    }
  }
  Style style;
  const std::uint32_t colour = lut[3 * best] + 256u * lut[3 * best + 1] + 65536u * lut[3 * best + 2];
  style.range = {window_min, window_max, static_cast<float>(colour), 0.0f};
  for (std::size_t i = 0; i < 256; ++i)
    style.lut[i] = lut[3 * i] + 256u * lut[3 * i + 1] + 65536u * lut[3 * i + 2] + 0xFF000000u;
  return style;
}

std::expected<void, RenderError> upload_volume_texture(VolumeRenderer& renderer, VolumeInput volume) {
  // The input is consumed whether or not the upload succeeds.
  const VolumeInput input = std::move(volume);
  VolumeRenderer::Impl& r = *renderer.impl_;
  const std::uint64_t x = input.x, y = input.y, z = input.z, c = input.channels.size();

  auto in_range = [](std::uint64_t v) { return v >= 1 && v <= max_volume_extent; };
  if (!in_range(x) || !in_range(y) || !in_range(z) || c < 1 || c > max_volume_channels)
    return std::unexpected(invalid("3D dimensions must be 1–4096 with 1–256 channels."));
  for (float s : input.spacing)
    if (!std::isfinite(s) || !(s > 0.0f))
      return std::unexpected(invalid("3D voxel spacing must be finite and positive."));
  // Each factor is at most 4096 and the channel count at most 256, so the product fits in 64 bits.
  const std::uint64_t voxels = x * y * z;
  if (c * voxels > max_volume_samples)
    return std::unexpected(invalid("3D preview exceeds the 256 MiB source-data limit."));
  for (const VolumeChannel& channel : input.channels)
    if (!channel.samples || channel.samples.size() != voxels)
      return std::unexpected(invalid("3D samples must match XYZ dimensions exactly."));
  const std::array<float, 3> extent{input.spacing[0] * static_cast<float>(x),
                                    input.spacing[1] * static_cast<float>(y),
                                    input.spacing[2] * static_cast<float>(z)};
  const float largest = std::max({extent[0], extent[1], extent[2]});
  if (!std::isfinite(extent[0]) || !std::isfinite(extent[1]) || !std::isfinite(extent[2]) ||
      !(std::min({extent[0], extent[1], extent[2]}) > 0.0f))
    return std::unexpected(invalid("Calibrated 3D extent is invalid."));
  const std::array<float, 3> grid{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
  bool aspect_ok = true;
  for (int a = 0; a < 3; ++a) {
    const float quotient = extent[a] / largest;
    aspect_ok = aspect_ok && quotient > 0.0f && std::isfinite(grid[a] / quotient);
  }
  if (!aspect_ok)
    return std::unexpected(invalid("Calibrated 3D aspect cannot be represented by this GPU preview."));

  const DeviceLimits& limits = r.device->limits;
  const bool texture_storage =
      x <= limits.max_texture_3d && y <= limits.max_texture_3d && c * z <= limits.max_texture_3d;
  const std::uint64_t sample_bytes = c * voxels * 4;
  if (sample_bytes > limits.max_buffer_bytes ||
      (!texture_storage && sample_bytes > limits.max_storage_binding_bytes))
    return std::unexpected(RenderError::buffer_limit());

  std::vector<Style> styles;
  styles.reserve(c);
  for (const VolumeChannel& channel : input.channels) {
    auto style = build_channel_style(channel.window_min, channel.window_max, channel.lut);
    if (!style) return std::unexpected(std::move(style).error());
    styles.push_back(*style);
  }
  // Frames cast on the host read the samples there; the device's stores then stay placeholders.
  const bool host = r.host_casting;
  const std::array<std::uint64_t, 3> brick_grid{bricks_along(x), bricks_along(y), bricks_along(z)};
  const std::uint64_t bricks = brick_grid[0] * brick_grid[1] * brick_grid[2];
  const std::uint64_t regions =
      bricks_along(brick_grid[0]) * bricks_along(brick_grid[1]) * bricks_along(brick_grid[2]);
  std::vector<float> bounds(c * (bricks + regions));
  // For the host, one pass over the samples decides the atlas, converts them to its words while it is
  // still possible and gathers the bricks' covers; the device's way scans for the atlas first and gathers
  // the covers after.
  detail::WordStore host_words;
  bool atlas = false;
  // Per channel the offset of words counted from it, decided with the atlas; empty when the samples do not
  // fit such words; absent when not decided yet.
  std::optional<std::vector<float>> offsets_found;
  if (host && texture_storage) {
    host_words = detail::WordStore(c * (x + 1) * y * z);
    std::atomic<bool> disqualified{false};
    std::vector<std::vector<CoverMax>> covers(c);
    // The same pass gathers, per channel and slice, what words counted from an offset need (when the
    // atlas is not chosen), so that no further scan decides them; each slice is one task's.
    std::vector<WholeSpan> slice_spans(c * z);
    std::atomic<bool> not_whole{false};
    tbb::parallel_for(std::uint64_t{0}, c, [&](std::uint64_t channel) {
      covers[channel] = slice_covers(input.channels[channel].samples.values(), x, y, z,
                                     [&](std::uint64_t k, std::uint64_t j, const float* row) {
                                       if (!not_whole.load(std::memory_order_relaxed)) {
                                         const WholeSpan span = row_whole_span(row, x);
                                         slice_spans[channel * z + k].add(span);
                                         if (!span.whole) not_whole.store(true, std::memory_order_relaxed);
                                       }
                                       if (disqualified.load(std::memory_order_relaxed)) return;
                                       std::uint16_t* out =
                                           host_words.data() + ((channel * z + k) * y + j) * (x + 1);
                                       // Only an atlas keeps the words.
                                       const bool bad = row_words(row, x, out);
                                       out[x] = out[x - 1];
                                       if (bad) disqualified.store(true, std::memory_order_relaxed);
                                     });
    });
    atlas = !disqualified.load();
    if (!atlas) host_words = {};
    if (!atlas) {
      // As `detail::whole_number_offsets` decides: every sample whole and each channel within 65,535.
      offsets_found = std::vector<float>(c, 0.0f);
      bool fit = !not_whole.load();
      for (std::uint64_t channel = 0; channel < c && fit; ++channel) {
        WholeSpan all;
        for (std::uint64_t k = 0; k < z; ++k) all.add(slice_spans[channel * z + k]);
        fit = all.whole && all.hi - all.lo <= 65535.0f;
        (*offsets_found)[channel] = all.lo;
      }
      if (!fit) offsets_found = std::vector<float>{};
    }
    tbb::parallel_for(std::uint64_t{0}, c, [&](std::uint64_t channel) {
      brick_bounds(covers[channel], x, y, z, !atlas, bounds.data() + channel * bricks);
      region_maxima(bounds.data() + channel * bricks, brick_grid,
                    bounds.data() + c * bricks + channel * regions);
    });
  } else {
    atlas = texture_storage && fits_byte_atlas(input.channels);
    tbb::parallel_for(std::uint64_t{0}, c, [&](std::uint64_t channel) {
      channel_brick_maxima(input.channels[channel].samples.values(), x, y, z, !atlas,
                           bounds.data() + channel * bricks);
      region_maxima(bounds.data() + channel * bricks, brick_grid,
                    bounds.data() + c * bricks + channel * regions);
    });
  }

  // Everything is checked; from here every failure is the device's.
  auto fail = [](const std::string& detail) {
    return std::unexpected(RenderError::context("Cannot upload 3D volume", detail));
  };
  if (VkResult settled = r.wait_commands(UINT64_MAX); settled != VK_SUCCESS)
    return fail(detail::describe(settled));
  detail::Volume next;
  next.x = static_cast<std::uint32_t>(x);
  next.y = static_cast<std::uint32_t>(y);
  next.z = static_cast<std::uint32_t>(z);
  next.c = static_cast<std::uint32_t>(c);
  next.spacing = input.spacing;
  next.storage = atlas             ? SampleStorage::ByteAtlas
                 : texture_storage ? SampleStorage::ScalarTexture
                                   : SampleStorage::Buffer;
  const VkExtent3D full{next.x, next.y, next.c * next.z};
  const VkExtent3D placeholder{1, 1, 1};
  const auto device_store = [&](SampleStorage kind) { return !host && next.storage == kind; };
  constexpr VkImageUsageFlags texture_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  auto scalar =
      detail::make_image(r.device, VK_IMAGE_TYPE_3D, VK_FORMAT_R32_SFLOAT,
                         device_store(SampleStorage::ScalarTexture) ? full : placeholder, texture_usage);
  if (!scalar) return fail(scalar.error());
  next.scalar_texture = std::move(*scalar);
  auto raw = detail::make_buffer(r.device, device_store(SampleStorage::Buffer) ? sample_bytes : 4,
                                 VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                 detail::MemoryUse::DeviceLocal);
  if (!raw) return fail(raw.error());
  next.raw_samples = std::move(*raw);
  auto packed =
      detail::make_image(r.device, VK_IMAGE_TYPE_3D, VK_FORMAT_R8G8_UNORM,
                         device_store(SampleStorage::ByteAtlas) ? full : placeholder, texture_usage);
  if (!packed) return fail(packed.error());
  next.byte_atlas = std::move(*packed);
  auto styles_buffer = detail::make_buffer(r.device, c * sizeof(Style), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                           detail::MemoryUse::HostWrite);
  if (!styles_buffer) return fail(styles_buffer.error());
  next.styles_buffer = std::move(*styles_buffer);
  std::memcpy(next.styles_buffer->mapped, styles.data(), c * sizeof(Style));
  detail::flush(*next.styles_buffer);
  next.styles = std::move(styles);
  auto maxima = detail::make_buffer(r.device, host ? 4 : bounds.size() * 4,
                                    VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, detail::MemoryUse::HostWrite);
  if (!maxima) return fail(maxima.error());
  next.brick_maxima = std::move(*maxima);

  if (host) {
    detail::HostVolume samples;
    samples.x = next.x, samples.y = next.y, samples.z = next.z, samples.c = next.c;
    // Whole numbers outside 0..65535 (a rescaled CT's) are cast from words too, counted from their least.
    std::optional<std::vector<float>> offsets =
        atlas           ? std::optional<std::vector<float>>(std::vector<float>(c, 0.0f))
        : offsets_found ? (offsets_found->empty() ? std::nullopt : std::move(offsets_found))
                        : detail::whole_number_offsets(input.channels);
    samples.words_chosen = offsets.has_value();
    if (offsets) {
      samples.words = atlas ? std::move(host_words)
                            : detail::padded_words(input.channels, *offsets, next.x, next.y, next.z);
      samples.word_offsets = std::move(*offsets);
    }
    if (!atlas)
      for (const VolumeChannel& channel : input.channels) samples.floats.push_back(channel.samples);
    samples.bounds = std::move(bounds);
    next.host = std::move(samples);
  } else {
    std::memcpy(next.brick_maxima->mapped, bounds.data(), bounds.size() * 4);
    detail::flush(*next.brick_maxima);
    if (auto written = write_device_samples(r, next, input.channels); !written) return fail(written.error());
  }

  ++r.upload_count;
  next.generation = r.upload_count;
  r.shared.reset();
  r.volume = std::move(next);
  return {};
}

std::expected<void, RenderError> set_channel_style(VolumeRenderer& renderer, std::uint64_t channel,
                                                   const Style& style) {
  VolumeRenderer::Impl& r = *renderer.impl_;
  if (!r.volume) return std::unexpected(RenderError::no_volume());
  if (channel >= r.volume->styles.size()) return std::unexpected(RenderError::channel_out_of_bounds());
  r.volume->styles[channel] = style;
  // Frames are waited for, so no frame reads the buffer while it changes.
  std::memcpy(static_cast<std::byte*>(r.volume->styles_buffer->mapped) + channel * sizeof(Style), &style,
              sizeof(Style));
  detail::flush(*r.volume->styles_buffer);
  return {};
}

}  // namespace zuzora
