#include "ij-io/file/buffered_writer.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ij-io/file/detail.hpp"

namespace ij::io {

std::expected<void, IoError> write_all(int fd, std::span<const std::byte> bytes) {
  if (auto fault = injected_fault(ExportStep::Write)) return std::unexpected(std::move(*fault));
  while (!bytes.empty()) {
    // Linux moves at most about 2 GiB per call; larger pieces go in several.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (n == 0) return std::unexpected(IoError::io("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

BufferedWriter::BufferedWriter(int fd, std::size_t capacity)
    : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

std::expected<void, IoError> BufferedWriter::write(std::span<const std::byte> bytes) {
  position_ += bytes.size();
  if (used_ + bytes.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= buffer_.size()) return write_all(fd_, bytes);
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

std::expected<void, IoError> BufferedWriter::flush() {
  if (used_ == 0) return {};
  auto r = write_all(fd_, std::span<const std::byte>(buffer_.data(), used_));
  used_ = 0;
  return r;
}

}  // namespace ij::io
