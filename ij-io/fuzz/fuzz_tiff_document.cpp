// libFuzzer target for a TIFF opened as a document: the directory chain, the first page's description
// (hyperstack keys, ImageJ metadata tags, OME-XML), the shaping of the stack and the eager or lazy reads.
// The input also goes, as text, through the metadata parsers on their own.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/tiff/document.hpp"
#include "ij-io/tiff/ome.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ij::io::parse_imagej_description(text, 2.0, std::nullopt);
  (void)ij::io::parse_ome_xml(text, "fuzz.ome.tif");
  if (size >= 8) {
    // The first eight bytes give the byte counts (two 32-bit halves), the rest is the metadata.
    const std::vector<std::uint64_t> counts = {std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8,
                                               std::uint64_t{data[2]} | std::uint64_t{data[3]} << 8,
                                               std::uint64_t{data[4]} | std::uint64_t{data[5]} << 8,
                                               std::uint64_t{data[6]} | std::uint64_t{data[7]} << 8};
    (void)ij::io::parse_imagej_metadata(counts, std::span(data + 8, size - 8), (data[0] & 1) != 0);
  }

  static const int fd = ::memfd_create("fuzz_tiff_document", MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  auto doc = ij::io::read_tiff_document("/proc/self/fd/" + std::to_string(fd));
  if (doc && doc->stack)
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(doc->stack->plane_count(), 4); ++i)
      (void)doc->stack->plane_at(i);
  return 0;
}
