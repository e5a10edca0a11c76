// libFuzzer target: the JPEG 2000 header checks (SIZ, tile grid, components, JP2 boxes) must refuse or
// accept any input without reading outside it, and an accepted header must describe a plane within the
// 256 MiB decode budget.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ij-core/numeric.hpp"
#include "ij-io/jpeg2000/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  const auto header = ij::io::read_jpeg2000_header(bytes);
  if (header) {
    const auto samples = ij::core::checked_mul(header->width, header->height);
    if (header->width == 0 || header->height == 0 || !samples || *samples > (256ull << 20) / 4)
      __builtin_trap();
  }
  for (std::uint64_t offset = 0; offset < size && offset < 64; offset += 4) {
    const auto box = ij::io::read_jp2_box(bytes, offset);
    if (box && (box->content_start > box->box_end || box->box_end > size)) __builtin_trap();
  }
  return 0;
}
