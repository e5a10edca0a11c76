// libFuzzer target: a JP2 file or codestream decoded to a plane by OpenJPEG, after the header checks that
// bound the decoded samples, the tile grid and the coding structures. A plane it returns must be the size
// and type the header check announced.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ij-io/jpeg2000/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto plane = ij::io::decode_jpeg2000(bytes);
  if (!plane) return 0;
  const auto header = ij::io::read_jpeg2000_header(bytes);
  if (!header || plane->width() != header->width || plane->height() != header->height ||
      plane->pixel_type() != header->pixel_type)
    __builtin_trap();
  return 0;
}
