#pragma once
// What every codec of a 2-D format offers the format rows: a buffered byte source over positioned reads, the
// colour layouts a codec reports, and the small decoder interface each codec implements, with the size
// check every decode makes before it allocates. Private to ij-io.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io::raster {

/// A stream of bytes: an optional prefix held in memory, then a range of a shared file. Reads go through
/// an 8 KiB buffer of positioned reads, so the file's other readers are not disturbed. Not thread-safe:
/// one reader per decode.
class ByteReader {
 public:
  static constexpr std::size_t buffer_bytes = 8192;

  ByteReader(SharedFile file, std::uint64_t offset, std::uint64_t length,
             std::vector<std::uint8_t> prefix = {});

  /// Total length of the stream, prefix included.
  [[nodiscard]] std::uint64_t length() const noexcept { return prefix_.size() + length_; }
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  [[nodiscard]] bool at_end() const noexcept { return position_ >= length(); }
  /// Copies up to `n` bytes; fewer only at the end of the stream or after a read error.
  std::size_t read(void* out, std::size_t n);
  /// The next buffered bytes (at most 8 KiB), consumed; empty at the end or after a read error.
  std::span<const std::uint8_t> next_chunk();
  /// Moves to an absolute position (clamped to the end).
  void seek(std::uint64_t position);
  void skip(std::uint64_t n) { seek(n > length() - position_ ? length() : position_ + n); }
  /// The first read error, if one happened; the codecs see it as the end of the stream.
  [[nodiscard]] const std::optional<IoError>& io_error() const noexcept { return io_error_; }
  [[nodiscard]] const SharedFile& file() const noexcept { return file_; }
  [[nodiscard]] std::uint64_t file_offset() const noexcept { return offset_; }

 private:
  bool fill();

  SharedFile file_;
  std::uint64_t offset_;
  std::uint64_t length_;
  std::vector<std::uint8_t> prefix_;
  std::uint64_t position_ = 0;
  // buffer_ holds stream bytes [buffer_start_, buffer_start_ + buffer_size_).
  std::vector<std::uint8_t> buffer_;
  std::uint64_t buffer_start_ = 0;
  std::size_t buffer_size_ = 0;
  std::optional<IoError> io_error_;
};

/// The colour layouts the codecs deliver (indexed colour arrives expanded to RGB or RGBA).
enum class Layout : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

[[nodiscard]] constexpr std::uint64_t channels(Layout l) noexcept {
  constexpr std::uint64_t table[] = {1, 2, 3, 4, 1, 2, 3, 4, 3, 4};
  return table[static_cast<std::size_t>(l)];
}
[[nodiscard]] constexpr std::uint64_t bytes_per_channel(Layout l) noexcept {
  constexpr std::uint64_t table[] = {1, 1, 1, 1, 2, 2, 2, 2, 4, 4};
  return table[static_cast<std::size_t>(l)];
}

/// What a codec's header says.
struct RasterInfo {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  Layout layout = Layout::L8;
};

/// One decode of one image. `read_info` comes first and reads the header only; `read_pixels` then fills
/// `out` (width × height × channels × bytes per channel, rows top to bottom, 16-bit samples in host order).
class RasterDecoder {
 public:
  virtual ~RasterDecoder() = default;
  [[nodiscard]] virtual std::expected<RasterInfo, IoError> read_info() = 0;
  [[nodiscard]] virtual std::expected<void, IoError> read_pixels(std::span<std::uint8_t> out) = 0;
};

/// The `Image` error for an image whose decoded size is above the allocation limit.
[[nodiscard]] IoError allocation_limit_exceeded(std::uint64_t needed_bytes, std::uint64_t limit_bytes);
/// Width × height × channels × bytes per channel of `info`, or the allocation-limit error when it
/// overflows or exceeds `limit_bytes`; a zero width or height is an `Image` error too.
[[nodiscard]] std::expected<std::uint64_t, IoError> decoded_bytes(const RasterInfo& info,
                                                                  std::uint64_t limit_bytes);

}  // namespace ij::io::raster
