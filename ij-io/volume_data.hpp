#pragma once
// Shape checks and plane conversions shared by the volume readers (NIfTI, MetaImage, Zarr) and the TIFF
// and codec readers. Nothing here holds state or touches files; every size is checked before anything
// is allocated.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>

#include "ij-core/buffer.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// The stored sample type of a volume payload: unsigned 8-bit, signed 8-bit, unsigned 16-bit, signed
/// 16-bit, IEEE 754 single precision.
enum class VolumeSampleType : std::uint8_t { U8, I8, U16, I16, F32 };

/// Bytes per sample: 1, 1, 2, 2, 4.
[[nodiscard]] constexpr std::uint64_t volume_sample_bytes(VolumeSampleType type) noexcept {
  switch (type) {
    case VolumeSampleType::U8:
    case VolumeSampleType::I8: return 1;
    case VolumeSampleType::U16:
    case VolumeSampleType::I16: return 2;
    case VolumeSampleType::F32: return 4;
  }
  return 1;
}

/// Width, height, channels, slices and frames of a volume.
struct VolumeShape {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::uint64_t slices = 0;
  std::uint64_t frames = 0;
};

/// C·Z·T, or a `Message` error: "Volume exceeds 256 channels" (C > 256, tested first), "Invalid or
/// overflowing volume dimensions" (a count of 0 or an overflow), "Volume exceeds one million planes".
[[nodiscard]] std::expected<std::uint64_t, IoError> validate_plane_counts(std::uint64_t channels,
                                                                          std::uint64_t slices,
                                                                          std::uint64_t frames);

/// The byte count of one XY plane, after `validate_plane_counts`; then "Invalid or overflowing volume
/// dimensions" for a zero width or height or an overflowing width × height × bytes per sample, and "An XY
/// plane exceeds the 256 MiB import limit" above 268,435,456 bytes (all `Message`).
[[nodiscard]] std::expected<std::uint64_t, IoError> validate_volume_shape(const VolumeShape& shape,
                                                                          std::uint64_t bytes_per_sample);

/// The product of the dimensions (1 for none); a zero factor or an overflowing product gives the `Message`
/// "Invalid or overflowing volume dimensions".
[[nodiscard]] std::expected<std::uint64_t, IoError> checked_element_count(std::span<const std::uint64_t> dims);
[[nodiscard]] inline std::expected<std::uint64_t, IoError> checked_element_count(
    std::initializer_list<std::uint64_t> dims) {
  return checked_element_count(std::span<const std::uint64_t>(dims.begin(), dims.size()));
}

/// An RGB plane from packed red, green, blue triples, rows top to bottom; `DimensionMismatch` when the
/// buffer is not exactly width × height × 3 bytes. The buffer is consumed either way.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> rgb_plane_from_bytes(std::uint64_t width,
                                                                                 std::uint64_t height,
                                                                                 std::vector<std::uint8_t> bytes);

}  // namespace ij::io
