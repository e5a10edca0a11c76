/*
 * Supplies the codecs with bytes and checks how large a decoded image may be. read and next_chunk
 * both draw on fill, which keeps one window of the stream in buffer_ and moves it when position_
 * leaves it; seek changes only position_. An I/O error is kept in io_error_, after which fill
 * gives nothing more, so callers must ask io_error to tell a failure from a normal end.
 */
#include "ij-io/format/raster_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ij-core/numeric.hpp"

namespace ij::io::raster {

ByteReader::ByteReader(SharedFile file, std::uint64_t offset, std::uint64_t length,
                       std::vector<std::uint8_t> prefix)
    : file_(std::move(file)), offset_(offset), length_(length), prefix_(std::move(prefix)) {}

// Makes the byte at position_ available in the buffer. With a 100-byte prefix and position 0, it
// copies 100 bytes from the prefix and then asks the file for up to 8,092 more.
bool ByteReader::fill() {
  if (io_error_ || at_end()) return false;
  if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_size_) return true;
  if (buffer_.empty()) buffer_.resize(buffer_bytes);
  buffer_start_ = position_;
  buffer_size_ = 0;
  // The prefix is served from memory; the file part by one positioned read per buffer.
  std::uint64_t at = position_;
  while (buffer_size_ < buffer_bytes && at < length()) {
    if (at < prefix_.size()) {
      const std::size_t n = std::min<std::size_t>(buffer_bytes - buffer_size_, prefix_.size() - at);
      std::memcpy(buffer_.data() + buffer_size_, prefix_.data() + at, n);
      buffer_size_ += n;
      at += n;
      continue;
    }
    const std::uint64_t in_file = at - prefix_.size();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes - buffer_size_, length_ - in_file));
    auto n = file_.read_at(offset_ + in_file,
                           std::as_writable_bytes(std::span(buffer_.data() + buffer_size_, want)));
    if (!n) {
      io_error_ = std::move(n).error();
      break;
    }
    buffer_size_ += *n;
    at += *n;
    if (*n < want) {
      // The file is shorter than it was when the stream was laid out: the stream ends here.
      length_ = at - prefix_.size();
      break;
    }
  }
  // After an error, even the bytes gathered before it in this call are withheld.
  return buffer_size_ > 0 && !io_error_;
}

std::size_t ByteReader::read(void* out, std::size_t n) {
  auto* dst = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < n && fill()) {
    const std::size_t in_buffer = static_cast<std::size_t>(buffer_start_ + buffer_size_ - position_);
    // At position 8,000 of a full first buffer, a request for 500 bytes takes 192, refills, and
    // takes 308.
    const std::size_t take = std::min(n - done, in_buffer);
    std::memcpy(dst + done, buffer_.data() + (position_ - buffer_start_), take);
    done += take;
    position_ += take;
  }
  return done;
}

// The span points into buffer_, so it holds good only until a later call refills the buffer.
std::span<const std::uint8_t> ByteReader::next_chunk() {
  if (!fill()) return {};
  const std::size_t begin = static_cast<std::size_t>(position_ - buffer_start_);
  const std::size_t n = buffer_size_ - begin;
  position_ += n;
  return std::span<const std::uint8_t>(buffer_.data() + begin, n);
}

void ByteReader::seek(std::uint64_t position) { position_ = std::min(position, length()); }

IoError allocation_limit_exceeded(std::uint64_t needed_bytes, std::uint64_t limit_bytes) {
  return IoError::image(
      fmt::format("Memory limit exceeded: the decoded image needs {} bytes, above the {}-byte limit",
                  needed_bytes, limit_bytes));
}

std::expected<std::uint64_t, IoError> decoded_bytes(const RasterInfo& info, std::uint64_t limit_bytes) {
  // A zero side would give a product of 0 and slip under the limit, so it is caught first.
  if (info.width == 0 || info.height == 0)
    return std::unexpected(IoError::image(
        fmt::format("the image is {}×{} pixels, which holds no pixels", info.width, info.height)));
  auto bytes = ij::core::checked_product(
      {info.width, info.height, channels(info.layout), bytes_per_channel(info.layout)});
  if (!bytes)
    return std::unexpected(IoError::image("Memory limit exceeded: the decoded image size overflows 64 bits"));
  if (*bytes > limit_bytes) return std::unexpected(allocation_limit_exceeded(*bytes, limit_bytes));
  return *bytes;
}

}  // namespace ij::io::raster
