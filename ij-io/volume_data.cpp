/*
 * Checks volume dimensions and turns raw sample bytes into plane buffers. The validators refuse
 * zero and overflowing products, and two of them also apply size limits. A complete byte buffer
 * goes straight to rgb_plane_from_bytes or plane_from_interleaved_samples. VolumePlaneTarget
 * provides the storage first: make points stored_ at the final plane's own bytes or at a scratch
 * buffer, the bytes have to be filled in, and finish then swaps them in place or converts the
 * scratch. Sample conversion runs through convert_records, which splits large planes into chunks.
 */
#include "ij-io/volume_data.hpp"

#include <bit>
#include <cassert>
#include <cstring>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/parallel_chunks.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {

std::expected<std::uint64_t, IoError> validate_plane_counts(std::uint64_t channels, std::uint64_t slices,
                                                            std::uint64_t frames) {
  // Tested before the product, so 300 channels report the channel limit even when another count is
  // zero or the product overflows.
  if (channels > max_channels) return std::unexpected(IoError::message("Volume exceeds 256 channels"));
  auto planes = ij::core::checked_product({channels, slices, frames});
  if (channels == 0 || slices == 0 || frames == 0 || !planes)
    return std::unexpected(invalid_volume_dimensions());
  if (*planes > max_planes) return std::unexpected(IoError::message("Volume exceeds one million planes"));
  return *planes;
}

// The result is the size of one single-channel plane, not of the volume: 512 × 512 at 2 bytes per
// sample gives 524,288.
std::expected<std::uint64_t, IoError> validate_volume_shape(const VolumeShape& shape,
                                                            std::uint64_t bytes_per_sample) {
  if (auto planes = validate_plane_counts(shape.channels, shape.slices, shape.frames); !planes)
    return std::unexpected(std::move(planes).error());
  auto bytes = ij::core::checked_product({shape.width, shape.height, bytes_per_sample});
  // A zero side gives a valid product of 0 that would pass the size limit, so it needs its own
  // test.
  if (shape.width == 0 || shape.height == 0 || !bytes) return std::unexpected(invalid_volume_dimensions());
  if (*bytes > max_plane_bytes) return std::unexpected(volume_plane_too_large());
  return *bytes;
}

// Multiplies step by step and stops at the first zero or overflow: {4, 5, 6} runs through 4, 20
// and 120. An empty list gives 1.
std::expected<std::uint64_t, IoError> checked_element_count(std::span<const std::uint64_t> dims) {
  std::uint64_t product = 1;
  for (std::uint64_t d : dims) {
    const auto next = ij::core::checked_mul(product, d);
    if (d == 0 || !next) return std::unexpected(invalid_volume_dimensions());
    product = *next;
  }
  return product;
}

std::expected<ij::core::PlaneBuffer, IoError> rgb_plane_from_bytes(std::uint64_t width, std::uint64_t height,
                                                                   std::vector<std::uint8_t> bytes) {
  // Taking the vector over into a local releases its memory on return, on the error paths too.
  const std::vector<std::uint8_t> consumed = std::move(bytes);
  auto needed = ij::core::checked_product({width, height, 3});
  // The size must match exactly, neither short nor with trailing bytes: 2 × 2 pixels need 12
  // bytes.
  if (!needed || *needed != consumed.size()) return std::unexpected(IoError::dimension_mismatch());
  auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::Rgb, width, height);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  std::memcpy(plane->bytes().data(), consumed.data(), consumed.size());
  return std::move(*plane);
}

namespace {

// Stride 0 selects the run-time stride. The index k counts from the start of the plane for input
// and output alike, so runs over separate ranges write separate elements and can go in parallel.
template <typename Out, std::uint64_t Stride, typename Decode>
void convert_run(const std::byte* p, Out* out, std::uint64_t stride, std::uint64_t first, std::uint64_t last,
                 Decode decode) {
  // A stride known at compile time (one sample per record) lets the loop vectorise.
  const std::uint64_t step = Stride ? Stride : stride;
  for (std::uint64_t k = first; k < last; ++k) out[k] = decode(p + k * step);
}

// Converts every record's sample, in fixed chunks on the pool; small planes stay on the calling thread.
template <typename Out, typename Decode>
void convert_records(std::span<const std::byte> bytes, std::uint64_t stride, std::uint64_t skip, Out* out,
                     std::uint64_t pixels, Decode decode) {
  const std::byte* p = bytes.data() + skip;
  const auto run = [&](std::uint64_t first, std::uint64_t last) {
    // Only the byte distance counts here: four interleaved U8 channels take the same path as
    // single F32 samples.
    switch (stride) {
      case 1:
        return convert_run<Out, 1>(p, out, stride, first, last, decode);
      case 2:
        return convert_run<Out, 2>(p, out, stride, first, last, decode);
      case 4:
        return convert_run<Out, 4>(p, out, stride, first, last, decode);
      default:
        return convert_run<Out, 0>(p, out, stride, first, last, decode);
    }
  };
  constexpr std::uint64_t chunk = 65536;
  // The limit is 262,144 pixels, so a 512 × 512 plane is still converted on the calling thread and
  // a 512 × 513 plane goes to the pool.
  if (pixels <= 4 * chunk) return run(0, pixels);
  ij::core::for_chunks(pixels, chunk, run);
}

}  // namespace

std::expected<ij::core::PlaneBuffer, IoError> plane_from_interleaved_samples(
    VolumeSampleType type, std::uint64_t width, std::uint64_t height, std::span<const std::byte> bytes,
    bool big_endian, std::uint64_t interleave, std::uint64_t channel) {
  // A precondition for the caller; with NDEBUG defined nothing checks it, and a channel outside
  // the record would read the wrong samples.
  assert(interleave >= 1 && channel < interleave);
  const std::uint64_t size = volume_sample_bytes(type);
  auto needed = ij::core::checked_product({width, height, interleave, size});
  if (!needed) return std::unexpected(invalid_volume_dimensions());
  if (*needed != bytes.size()) return std::unexpected(IoError::dimension_mismatch());
  auto plane = ij::core::PlaneBuffer::for_overwrite(plane_pixel_type(type), width, height);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  // Cannot overflow: the checked product above contains width × height, and its other factors are
  // at least 1.
  const std::uint64_t pixels = width * height;
  const std::uint64_t stride = interleave * size;
  // With three U16 channels the stride is 6 bytes; channel 1 starts at byte 2, so its samples lie
  // at bytes 2, 8, 14 and so on.
  const std::uint64_t skip = channel * size;
  std::byte* raw = plane->bytes().data();
  using namespace ij::core;
  // The output type in each case must agree with plane_pixel_type(type), which sized the plane.
  // Byte order is decided here, once per plane, to keep that test out of the pixel loop.
  switch (type) {
    case VolumeSampleType::U8:
      convert_records(bytes, stride, skip, reinterpret_cast<std::uint8_t*>(raw), pixels,
                      [](const std::byte* p) { return std::to_integer<std::uint8_t>(*p); });
      break;
    case VolumeSampleType::I8:
      convert_records(bytes, stride, skip, reinterpret_cast<float*>(raw), pixels, [](const std::byte* p) {
        // The step through int8_t restores the sign: byte 0xFF becomes -1, not 255.
        return static_cast<float>(static_cast<std::int8_t>(std::to_integer<std::uint8_t>(*p)));
      });
      break;
    case VolumeSampleType::U16:
      if (big_endian)
        convert_records(bytes, stride, skip, reinterpret_cast<std::uint16_t*>(raw), pixels,
                        [](const std::byte* p) { return load_be16(p); });
      else
        convert_records(bytes, stride, skip, reinterpret_cast<std::uint16_t*>(raw), pixels,
                        [](const std::byte* p) { return load_le16(p); });
      break;
    case VolumeSampleType::I16:
      if (big_endian)
        convert_records(bytes, stride, skip, reinterpret_cast<float*>(raw), pixels, [](const std::byte* p) {
          // Bytes FF FE load as 0xFFFE and become -2; a float holds each 16-bit value exactly.
          return static_cast<float>(static_cast<std::int16_t>(load_be16(p)));
        });
      else
        convert_records(bytes, stride, skip, reinterpret_cast<float*>(raw), pixels, [](const std::byte* p) {
          return static_cast<float>(static_cast<std::int16_t>(load_le16(p)));
        });
      break;
    case VolumeSampleType::F32:
      // The four bytes are the float's bit pattern, not a number to convert: 3F 80 00 00 in
      // big-endian order is 1.0.
      if (big_endian)
        convert_records(bytes, stride, skip, reinterpret_cast<float*>(raw), pixels,
                        [](const std::byte* p) { return std::bit_cast<float>(load_be32(p)); });
      else
        convert_records(bytes, stride, skip, reinterpret_cast<float*>(raw), pixels,
                        [](const std::byte* p) { return std::bit_cast<float>(load_le32(p)); });
      break;
  }
  return std::move(*plane);
}

std::expected<VolumePlaneTarget, IoError> VolumePlaneTarget::make(VolumeSampleType type, std::uint64_t width,
                                                                  std::uint64_t height,
                                                                  std::uint64_t interleave,
                                                                  std::uint64_t channel, bool big_endian,
                                                                  bool rgb) {
  assert(interleave >= 1 && channel < interleave);
  auto bytes = ij::core::checked_product({width, height, interleave, volume_sample_bytes(type)});
  if (!bytes) return std::unexpected(invalid_volume_dimensions());
  VolumePlaneTarget t;
  t.type_ = type;
  t.width_ = width;
  t.height_ = height;
  t.interleave_ = interleave;
  t.channel_ = channel;
  t.big_endian_ = big_endian;
  const bool packed_rgb = rgb && type == VolumeSampleType::U8 && interleave == 3;
  // I8 and I16 are left out because their samples widen to float, so the stored bytes cannot serve
  // as the plane's bytes.
  const bool own_bytes = interleave == 1 && (type == VolumeSampleType::U8 || type == VolumeSampleType::U16 ||
                                             type == VolumeSampleType::F32);
  if (packed_rgb || own_bytes) {
    auto plane = ij::core::PlaneBuffer::for_overwrite(
        packed_rgb ? ij::core::PixelType::Rgb : plane_pixel_type(type), width, height);
    if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
    t.direct_ = std::move(*plane);
    // A view into the storage of direct_, so it can be set only after the plane has moved in, and
    // moving the target must leave that storage where it is.
    t.stored_ = t.direct_->bytes();
  } else if (rgb) {
    return std::unexpected(IoError::dimension_mismatch());
  } else {
    // Holds whole records, uninitialised: 512 × 512 pixels with three U16 channels take 1,572,864
    // bytes for a plane of 524,288. Every byte has to be filled before finish reads it.
    t.scratch_ = std::make_unique_for_overwrite<std::byte[]>(*bytes);
    t.stored_ = std::span(t.scratch_.get(), *bytes);
  }
  return t;
}

// Callable only on an rvalue, since it gives the plane away; afterwards stored_ must not be used.
std::expected<ij::core::PlaneBuffer, IoError> VolumePlaneTarget::finish() && {
  if (direct_) {
    const std::uint64_t size = volume_sample_bytes(type_);
    // Swaps within the plane itself, as stored_ views its bytes; single-byte samples, packed RGB
    // included, have no order to change.
    if (big_endian_ && size > 1) ij::core::byteswap_samples(stored_, size);
    return std::move(*direct_);
  }
  // The scratch size comes from the same four factors that the callee multiplies again, so its
  // size check matches.
  return plane_from_interleaved_samples(type_, width_, height_, stored_, big_endian_, interleave_, channel_);
}

}  // namespace ij::io
