#pragma once
// Sequential writing to an open file descriptor: whole writes that survive signals and short writes, and a
// buffer in front of them for writers that hand over many small pieces.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ij-io/io_error.hpp"

namespace ij::io {

/// Writes everything handed to it to a file descriptor sequentially through a buffer of `capacity` bytes;
/// pieces at least as large as the buffer go to the file directly once the buffer is drained. A write
/// interrupted by a signal is retried; a write of 0 bytes or a system failure is an `Io` error, after which
/// the writer must not be used again. The owner must call `flush` before closing the file. One thread.
class BufferedWriter {
 public:
  /// `fd` must stay open for the writer's lifetime; `capacity` ≥ 1.
  BufferedWriter(int fd, std::size_t capacity);

  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::byte> bytes);
  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) {
    return write(std::as_bytes(bytes));
  }
  /// Hands the buffered bytes to the file.
  [[nodiscard]] std::expected<void, IoError> flush();
  /// Bytes handed to the writer so far (buffered or written).
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  /// Bytes handed to the writer that are still in its buffer.
  [[nodiscard]] std::size_t buffered() const noexcept { return used_; }

 private:
  int fd_;
  std::vector<std::byte> buffer_;
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
};

/// Writes all of `bytes` at the file's current offset (retrying interrupted and short writes); `Io` error
/// on failure or on a write of 0 bytes.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::span<const std::byte> bytes);

}  // namespace ij::io
