#pragma once
// Sequential writing to an open file descriptor: whole writes that survive signals and short writes, and a
// buffer in front of them for writers that hand over many small pieces. Bytes that live on elsewhere (the
// samples of a plane) can be handed over by reference, so that they reach the file without being copied.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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
  /// Hands over `bytes` without copying them: they go to the file, in order with everything else, by one
  /// gathered write together with the pieces around them, at the latest once the pieces held reach the
  /// buffer's capacity. `owner` keeps the bytes alive and unchanged until then.
  [[nodiscard]] std::expected<void, IoError> write_shared(std::span<const std::byte> bytes,
                                                          std::shared_ptr<const void> owner);
  /// Hands the buffered bytes to the file.
  [[nodiscard]] std::expected<void, IoError> flush();
  /// Bytes handed to the writer so far (buffered or written).
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  /// Bytes handed to the writer that have not reached the file yet.
  [[nodiscard]] std::uint64_t buffered() const noexcept { return used_ + shared_; }

 private:
  // Pieces waiting for the file, in order: stretches of `buffer_` and bytes held by reference.
  [[nodiscard]] std::expected<void, IoError> queue(std::span<const std::byte> bytes);

  int fd_;
  std::vector<std::byte> buffer_;
  std::size_t used_ = 0;  ///< bytes of `buffer_` in use
  std::uint64_t position_ = 0;
  std::uint64_t shared_ = 0;  ///< bytes of `pieces_` held by reference
  std::vector<iovec> pieces_;
  std::vector<std::shared_ptr<const void>> owners_;
};

/// Writes all of `bytes` at the file's current offset (retrying interrupted and short writes); `Io` error
/// on failure or on a write of 0 bytes.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::span<const std::byte> bytes);

/// Writes all of the pieces in order at the file's current offset, as few gathered writes as the system
/// allows (retrying interrupted and short ones); `Io` error on failure or on a write of 0 bytes. The pieces
/// are consumed (changed) on the way.
[[nodiscard]] std::expected<void, IoError> write_all_gathered(int fd, std::span<iovec> pieces);

}  // namespace ij::io
