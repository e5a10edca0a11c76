#include "ij-io/volume_data.hpp"

#include <cstring>

#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {

std::expected<std::uint64_t, IoError> validate_plane_counts(std::uint64_t channels, std::uint64_t slices,
                                                            std::uint64_t frames) {
  if (channels > max_channels) return std::unexpected(IoError::message("Volume exceeds 256 channels"));
  auto planes = ij::core::checked_product({channels, slices, frames});
  if (channels == 0 || slices == 0 || frames == 0 || !planes) return std::unexpected(invalid_volume_dimensions());
  if (*planes > max_planes) return std::unexpected(IoError::message("Volume exceeds one million planes"));
  return *planes;
}

std::expected<std::uint64_t, IoError> validate_volume_shape(const VolumeShape& shape,
                                                            std::uint64_t bytes_per_sample) {
  if (auto planes = validate_plane_counts(shape.channels, shape.slices, shape.frames); !planes)
    return std::unexpected(std::move(planes).error());
  auto bytes = ij::core::checked_product({shape.width, shape.height, bytes_per_sample});
  if (shape.width == 0 || shape.height == 0 || !bytes) return std::unexpected(invalid_volume_dimensions());
  if (*bytes > max_plane_bytes)
    return std::unexpected(volume_plane_too_large());
  return *bytes;
}

std::expected<std::uint64_t, IoError> checked_element_count(std::span<const std::uint64_t> dims) {
  std::uint64_t product = 1;
  for (std::uint64_t d : dims)
    if (d == 0 || __builtin_mul_overflow(product, d, &product)) return std::unexpected(invalid_volume_dimensions());
  return product;
}

std::expected<ij::core::PlaneBuffer, IoError> rgb_plane_from_bytes(std::uint64_t width, std::uint64_t height,
                                                                   std::vector<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> consumed = std::move(bytes);
  auto needed = ij::core::checked_product({width, height, 3});
  if (!needed || *needed != consumed.size()) return std::unexpected(IoError::dimension_mismatch());
  auto plane = ij::core::PlaneBuffer::for_overwrite(ij::core::PixelType::Rgb, width, height);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  std::memcpy(plane->bytes().data(), consumed.data(), consumed.size());
  return std::move(*plane);
}

}  // namespace ij::io
