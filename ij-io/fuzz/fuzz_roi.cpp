// libFuzzer target for ROI records and ROI-set archives. Each input is decoded as one record, re-encoded
// when it decodes (the encoder must accept or refuse it cleanly), and opened as an archive through a memory
// file, so that the archive reader sees a real descriptor with positioned reads, as it does in use.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ij-io/roi/roi.hpp"

namespace {

int memory_file() {
  static const int fd = ::memfd_create("fuzz_roi", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::span(reinterpret_cast<const std::byte*>(data), size);
  if (auto record = ij::io::read_roi(bytes, "fuzz.roi")) {
    if (auto encoded = ij::io::write_roi(*record)) (void)ij::io::read_roi(*encoded, "again.roi");
  }

  const int fd = memory_file();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  // Small budgets, so that the aggregate limits are reached as well.
  ij::io::RoiSetLimits limits{1 << 20, 1 << 20, 64};
  (void)ij::io::read_roi_set("/proc/self/fd/" + std::to_string(fd), limits);
  return 0;
}
