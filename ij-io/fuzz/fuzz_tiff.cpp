// libFuzzer target for the TIFF container reader: the directory chain, every page's tags, pixel type,
// colour map and plane (direct reads and libtiff decoding alike). Inputs go through a memory file so that
// the reader sees a real descriptor with positioned reads, as it does in use.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ij-io/tiff/reader.hpp"

namespace {

int memory_file() {
  static const int fd = ::memfd_create("fuzz_tiff", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memory_file();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  auto file = ij::io::SharedFile::open("/proc/self/fd/" + std::to_string(fd));
  if (!file) return 0;
  for (bool follow : {false, true}) {
    auto list = ij::io::read_tiff_directories(*file, follow);
    if (!list) continue;
    auto shared = std::make_shared<const ij::io::TiffDirectoryList>(std::move(*list));
    // A few pages are enough to reach every code path; more only repeats them.
    const std::uint64_t pages = std::min<std::uint64_t>(shared->directories.size(), 8);
    for (std::uint64_t i = 0; i < pages; ++i) {
      auto decoder = ij::io::open_tiff_decoder_at(shared, i);
      if (!decoder) continue;
      (void)decoder->ascii(270);
      (void)decoder->real_values(282);
      (void)ij::io::tiff_color_map(*decoder);
      (void)ij::io::tiff_page_info(*decoder);
      (void)ij::io::read_tiff_plane(*decoder, shared->is_little_endian());
    }
  }
  return 0;
}
