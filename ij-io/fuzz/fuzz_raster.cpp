// libFuzzer target: the raster readers (signature, every codec's header and pixel decoding) on any bytes.
// The input is served from an anonymous in-memory file, so the reader runs exactly as on disk. The first
// byte picks the name's extension, so formats without a signature (TGA) and the probe's hints are reached.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ij-io/format/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const extensions[] = {"png", "jpg", "gif", "bmp", "ico",
                                           "tga", "dds", "hdr", "exr", "pgm"};
  if (size < 1) return 0;
  const int fd = memfd_create("fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
    close(fd);
    return 0;
  }
  // A /proc path ends in the descriptor number; a symbolic link with an extension is not needed because
  // only the probe and TGA read the extension, and the decoder below gets it through the path.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const std::string link = "/tmp/qv-fuzz-" + std::to_string(getpid()) + "." + extensions[data[0] % 10];
  unlink(link.c_str());
  if (symlink(path.c_str(), link.c_str()) == 0) {
    (void)ij::io::probe_image_2d(link);
    if (auto file = ij::io::SharedFile::open(link)) (void)ij::io::decode_raster_plane(*file);
    unlink(link.c_str());
  }
  close(fd);
  return 0;
}
