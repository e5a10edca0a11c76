// libFuzzer target: the JPEG-LS frame-header scan must never read outside its input, and whatever it
// finds must be a header that lies inside the input.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ij-io/jpegls/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto header = ij::io::read_jls_frame_header(bytes);
  // A header needs at least SOI and nine bytes of SOF55.
  if (header && size < 11) __builtin_trap();
  return 0;
}
