/*
 * Gathers small copied pieces and larger borrowed ones into a single ordered list, then sends that
 * list to the descriptor with `writev`. Copies live in a fixed buffer and borrowed bytes are held
 * by their owners, and both must stay untouched until a flush has written the list. A flush
 * empties the list, the owners and the buffer together.
 */
#include "ij-io/file/buffered_writer.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "ij-io/file/detail.hpp"

namespace ij::io {

namespace {

#ifdef IOV_MAX
// `writev` rejects a call with more pieces than this.
constexpr std::size_t max_pieces_per_write = IOV_MAX;
#else
constexpr std::size_t max_pieces_per_write = 16;  // the least any system allows
#endif

}  // namespace

std::expected<void, IoError> write_all_gathered(int fd, std::span<iovec> pieces) {
  if (auto fault = injected_fault(ExportStep::Write)) return std::unexpected(std::move(*fault));
  while (!pieces.empty() && pieces.front().iov_len == 0) pieces = pieces.subspan(1);
  // The front piece is never empty here: the loop above drops leading empty ones and the loop
  // below drops those it reaches. A result of 0 therefore means no progress, not that there was
  // nothing to write.
  while (!pieces.empty()) {
    const std::size_t count = std::min(pieces.size(), max_pieces_per_write);
    // Linux moves at most about 2 GiB per call and reports the rest as a short write.
    const ssize_t n = ::writev(fd, pieces.data(), static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (n == 0) return std::unexpected(IoError::io("failed to write whole buffer"));
    auto done = static_cast<std::size_t>(n);
    // Drops the pieces written in full, then trims the one cut short. With lengths 4, 0 and 6 and
    // 7 bytes written, the first two go and the third keeps its last 3 bytes.
    while (!pieces.empty() && done >= pieces.front().iov_len) {
      done -= pieces.front().iov_len;
      pieces = pieces.subspan(1);
    }
    if (done > 0) {
      pieces.front().iov_base = static_cast<std::byte*>(pieces.front().iov_base) + done;
      pieces.front().iov_len -= done;
    }
  }
  return {};
}

std::expected<void, IoError> write_all(int fd, std::span<const std::byte> bytes) {
  // The writer only reads through the piece; iovec has no const form.
  iovec whole{const_cast<std::byte*>(bytes.data()), bytes.size()};
  return write_all_gathered(fd, std::span<iovec>(&whole, 1));
}

BufferedWriter::BufferedWriter(int fd, std::size_t capacity)
    : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

std::expected<void, IoError> BufferedWriter::queue(std::span<const std::byte> bytes) {
  if (bytes.empty()) return {};
  // The writer only reads through the pieces; iovec has no const form.
  auto* start = const_cast<std::byte*>(bytes.data());
  // Successive small writes lie side by side in `buffer_`, so they extend one piece rather than
  // using up a slot each.
  if (!pieces_.empty() && static_cast<std::byte*>(pieces_.back().iov_base) + pieces_.back().iov_len == start)
    pieces_.back().iov_len += bytes.size();
  else
    pieces_.push_back({start, bytes.size()});
  if (pieces_.size() >= max_pieces_per_write) return flush();
  return {};
}

std::expected<void, IoError> BufferedWriter::write(std::span<const std::byte> bytes) {
  position_ += bytes.size();
  // Draining first keeps the file in order, and it frees the buffer before `used_` restarts at 0.
  // With capacity 100 and 80 used, a write of 30 flushes and is then buffered, while one of 200
  // flushes and goes straight out.
  if (used_ + bytes.size() > buffer_.size()) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= buffer_.size()) return write_all(fd_, bytes);
  }
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  const std::span<const std::byte> copy(buffer_.data() + used_, bytes.size());
  used_ += bytes.size();
  return queue(copy);
}

std::expected<void, IoError> BufferedWriter::write_shared(std::span<const std::byte> bytes,
                                                          std::shared_ptr<const void> owner) {
  position_ += bytes.size();
  if (bytes.empty()) return {};
  // The owner is stored before queueing because `queue` may flush at once, which releases the
  // owners and resets `shared_`; adding either afterwards would leave stale state behind.
  owners_.push_back(std::move(owner));
  shared_ += bytes.size();
  if (auto r = queue(bytes); !r) return r;
  if (shared_ >= buffer_.size()) return flush();
  return {};
}

std::expected<void, IoError> BufferedWriter::flush() {
  if (pieces_.empty()) return {};
  // `write_all_gathered` alters the pieces as it goes, so they cannot be sent again; the state is
  // reset whether or not the write succeeded.
  auto r = write_all_gathered(fd_, pieces_);
  pieces_.clear();
  owners_.clear();
  used_ = 0;
  shared_ = 0;
  return r;
}

}  // namespace ij::io
