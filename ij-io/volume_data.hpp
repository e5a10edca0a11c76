#pragma once
// Shape checks and plane conversions shared by the volume readers (NIfTI, MetaImage, Zarr) and the TIFF
// and codec readers. Nothing here holds state or touches files; every size is checked before anything
// is allocated.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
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
    case VolumeSampleType::I8:
      return 1;
    case VolumeSampleType::U16:
    case VolumeSampleType::I16:
      return 2;
    case VolumeSampleType::F32:
      return 4;
  }
  return 1;
}

/// The plane type a sample type opens as: U8 8-bit, U16 16-bit, the signed types and F32 32-bit float
/// (signed integers are kept exactly, never offset into an unsigned range).
[[nodiscard]] constexpr ij::core::PixelType plane_pixel_type(VolumeSampleType t) noexcept {
  switch (t) {
    case VolumeSampleType::U8:
      return ij::core::PixelType::U8;
    case VolumeSampleType::U16:
      return ij::core::PixelType::U16;
    default:
      return ij::core::PixelType::F32;
  }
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
[[nodiscard]] std::expected<std::uint64_t, IoError> checked_element_count(
    std::span<const std::uint64_t> dims);
[[nodiscard]] inline std::expected<std::uint64_t, IoError> checked_element_count(
    std::initializer_list<std::uint64_t> dims) {
  return checked_element_count(std::span<const std::uint64_t>(dims.begin(), dims.size()));
}

/// An RGB plane from packed red, green, blue triples, rows top to bottom; `DimensionMismatch` when the
/// buffer is not exactly width × height × 3 bytes. The buffer is consumed either way.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> rgb_plane_from_bytes(
    std::uint64_t width, std::uint64_t height, std::vector<std::uint8_t> bytes);

/// One plane of width × height pixels from `bytes`, which must hold exactly width × height records of
/// `interleave` samples each (`DimensionMismatch` otherwise; an overflowing size gives "Invalid or
/// overflowing volume dimensions"). Sample `channel` of record k becomes pixel k, row-major; 16- and 32-bit
/// samples are most significant byte first when `big_endian`. Requires 1 ≤ interleave and channel <
/// interleave.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> plane_from_interleaved_samples(
    VolumeSampleType type, std::uint64_t width, std::uint64_t height, std::span<const std::byte> bytes,
    bool big_endian, std::uint64_t interleave, std::uint64_t channel);

/// Where the stored samples of one plane are read to, before they become the plane. When they already are
/// the plane's bytes up to byte order (unsigned 8- or 16-bit or float samples, one per record, or packed
/// RGB triples) they are read straight into the plane: one buffer, never zero-filled, no copy. Otherwise
/// they are read into a scratch buffer, not zero-filled either, and converted by
/// `plane_from_interleaved_samples`. Made and used by one thread.
class VolumePlaneTarget {
 public:
  /// A target for width × height records of `interleave` samples of which `channel` is kept, or, with
  /// `rgb` (three unsigned 8-bit samples per record), the records as RGB pixels. Sizes are checked: an
  /// overflow gives "Invalid or overflowing volume dimensions".
  [[nodiscard]] static std::expected<VolumePlaneTarget, IoError> make(
      VolumeSampleType type, std::uint64_t width, std::uint64_t height, std::uint64_t interleave,
      std::uint64_t channel, bool big_endian, bool rgb);
  /// The stored bytes of the plane, to be filled whole.
  [[nodiscard]] std::span<std::byte> stored() noexcept { return stored_; }
  /// The plane, once `stored` is filled.
  [[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> finish() &&;

 private:
  VolumePlaneTarget() = default;
  VolumeSampleType type_ = VolumeSampleType::U8;
  std::uint64_t width_ = 0, height_ = 0, interleave_ = 1, channel_ = 0;
  bool big_endian_ = false;
  std::optional<ij::core::PlaneBuffer> direct_;
  std::unique_ptr<std::byte[]> scratch_;
  std::span<std::byte> stored_;
};

}  // namespace ij::io
