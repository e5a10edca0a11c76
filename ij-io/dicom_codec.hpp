#pragma once
// Private to ij-io: decoding one encapsulated JPEG, JPEG-LS or JPEG 2000 frame through GDCM. The GDCM types
// stay in dicom_codec.cpp.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/dicom_file_interim.hpp"

namespace ij::io::detail {

/// What the decoder delivered for one frame: interleaved samples, 16-bit samples little-endian.
struct DecodedDicomFrame {
  std::vector<std::uint8_t> bytes;
  std::uint64_t rows = 0, columns = 0;
  std::uint64_t samples_per_pixel = 0, bits_allocated = 0;
};

/// Decodes the frame whose codestream is the concatenation of `fragments`, for the transfer syntax `uid`,
/// as one frame of an image with the given layout and photometric interpretation. Colour frames come back
/// as interleaved RGB. Fails with the decoder's description.
[[nodiscard]] std::expected<DecodedDicomFrame, std::string> decode_encapsulated_frame(
    std::string_view uid, const DicomSampleLayout& layout, std::string_view photometric,
    std::span<const std::vector<std::uint8_t>> fragments);

}  // namespace ij::io::detail
