#pragma once
// The fuzz input as a file, so that readers go through a real descriptor: one memory file per process,
// rewritten for each input, opened once as a `SharedFile`.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "ij-io/file/shared_file.hpp"

namespace ij::io::fuzz {

/// The input in the process's memory file; null when it cannot be written or opened.
inline const SharedFile* input_file(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("fuzz_input", MFD_CLOEXEC);
  static std::optional<SharedFile> file;
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return nullptr;
  if (!file) {
    auto opened = SharedFile::open("/proc/self/fd/" + std::to_string(fd));
    if (!opened) return nullptr;
    file.emplace(std::move(*opened));
  }
  return &*file;
}

}  // namespace ij::io::fuzz
