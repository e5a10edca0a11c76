// libFuzzer target: a JPEG-LS stream decoded to a plane, entropy-coded data included. The decoder's own
// budgets (the frame header's plane limit, the scan terminator check) are what keep every input cheap; a
// plane it returns must be the size and type its frame header declares.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ij-io/jpegls/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto plane = ij::io::decode_jpeg_ls(bytes);
  if (!plane) return 0;
  const auto header = ij::io::read_jls_frame_header(bytes);
  if (!header || plane->width() != header->width || plane->height() != header->height ||
      plane->pixel_type() != (header->precision > 8 ? ij::core::PixelType::U16 : ij::core::PixelType::U8))
    __builtin_trap();
  return 0;
}
