#pragma once
// The sample layout of one DICOM frame: what the file reader finds in the image pixel module and what the
// frame checks and decoders work from. References: DICOM PS3.3 C.7.6.3 (image pixel module).

#include <cstdint>

namespace ij::io {

/// The photometric interpretations the reader accepts.
enum class DicomPhotometric : std::uint8_t { Monochrome1, Monochrome2, Rgb, YbrFull, YbrFull422 };

/// The sample layout of one frame, as the frame decoding operations use it.
struct DicomSampleLayout {
  std::uint64_t columns = 0;         ///< frame width
  std::uint64_t rows = 0;            ///< frame height
  std::uint16_t bits_allocated = 0;  ///< 8 or 16
  std::uint16_t bits_stored = 0;
  std::uint16_t high_bit = 0;
  bool is_signed = false;  ///< PixelRepresentation 1
  bool color = false;      ///< three samples per pixel (RGB, YBR_FULL, YBR_FULL_422)
  bool planar = false;     ///< PlanarConfiguration 1
  bool monochrome1 = false;
  DicomPhotometric photometric = DicomPhotometric::Monochrome2;

  [[nodiscard]] std::uint64_t samples_per_pixel() const noexcept { return color ? 3 : 1; }
  [[nodiscard]] std::uint64_t bytes_per_sample() const noexcept { return bits_allocated / 8u; }
};

}  // namespace ij::io
