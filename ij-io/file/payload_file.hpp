#pragma once
// Compressed volume payloads (gzip NIfTI files, zlib MetaImage payloads) are expanded once into a private,
// unnamed temporary file so that planes can later be read at random offsets. The file has no name on disk
// (O_TMPFILE, or mkstemp with an immediate unlink): nothing is left behind after a crash, no other user can
// open it, and it disappears when its last descriptor closes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// A new private temporary file in the system's temporary folder ($TMPDIR, else /tmp), written once,
/// sequentially, then reopened for reading.
class TempPayload {
 public:
  /// Creates the file (`Io` on failure).
  [[nodiscard]] static std::expected<TempPayload, IoError> create();
  TempPayload(TempPayload&& other) noexcept : fd_(std::exchange(other.fd_, -1)), written_(other.written_) {}
  TempPayload& operator=(TempPayload&&) = delete;
  ~TempPayload();

  /// Appends `bytes` (`Io` on failure).
  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::byte> bytes);
  [[nodiscard]] std::uint64_t written() const noexcept { return written_; }
  /// A read-only handle on the written bytes; the file lives as long as that handle.
  [[nodiscard]] std::expected<SharedFile, IoError> reopen_for_reading() const;

 private:
  explicit TempPayload(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t written_ = 0;
};

/// Reads a gzip or zlib stream from a file descriptor in 64 KiB pieces. The descriptor is borrowed.
class InflateReader {
 public:
  enum class Format : std::uint8_t { Gzip, Zlib };
  /// Starts at `offset` of the file (reads are positioned; the descriptor's own position is not used).
  [[nodiscard]] static std::expected<InflateReader, IoError> create(int fd, std::uint64_t offset,
                                                                    Format format);
  /// The same over a shared file, whose descriptor then stays open for the file's life (see
  /// `SharedFile::descriptor`). The file must outlive the reader.
  [[nodiscard]] static std::expected<InflateReader, IoError> create(const SharedFile& file,
                                                                    std::uint64_t offset, Format format);
  InflateReader(InflateReader&&) noexcept;
  InflateReader& operator=(InflateReader&&) = delete;
  ~InflateReader();

  /// Up to `out.size()` expanded bytes; 0 at the end of the stream. A damaged stream fails with the `Io`
  /// text "invalid compressed data: {zlib's message}" (`stream_error()` then holds zlib's message alone),
  /// a file that ends inside the stream with `truncated_stream()` true and the `Io` text "unexpected end of
  /// compressed stream".
  [[nodiscard]] std::expected<std::size_t, IoError> read(std::span<std::byte> out);
  /// True once the stream has ended.
  [[nodiscard]] bool finished() const noexcept;
  /// True when the stream ended exactly where the file ends: no input left over and nothing after it.
  [[nodiscard]] std::expected<bool, IoError> ends_at_file_end();
  [[nodiscard]] bool truncated_stream() const noexcept;
  [[nodiscard]] const std::string& stream_error() const noexcept;

 private:
  struct State;
  explicit InflateReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ij::io
