#pragma once
// An open, read-only file shared by every reader of one document. All reads are positioned, so any number
// of threads may read the same file at once without a lock and without disturbing one another.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/io_error.hpp"

namespace ij::io {

class SharedFile {
 public:
  /// Opens `path` read-only and keeps a copy of the path. Fails with `Io` (the system's error).
  [[nodiscard]] static std::expected<SharedFile, IoError> open(const std::filesystem::path& path);

  /// The path the file was opened by.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return *path_; }
  /// The current size in bytes, from the file system. Fails with `Io`.
  [[nodiscard]] std::expected<std::uint64_t, IoError> size() const;
  /// Reads up to `out.size()` bytes at `offset`; fewer only at the end of the file. Any thread. Fails
  /// with `Io`.
  [[nodiscard]] std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                                            std::span<std::byte> out) const;

 private:
  struct Handle;
  SharedFile(std::shared_ptr<const std::filesystem::path> path, std::shared_ptr<const Handle> handle)
      : path_(std::move(path)), handle_(std::move(handle)) {}

  std::shared_ptr<const std::filesystem::path> path_;
  std::shared_ptr<const Handle> handle_;
};

/// The whole file, when it holds at most `limit_bytes` bytes. A larger file (also one that grows while it
/// is read) fails with `Context` `label` "Encoded input exceeds the {limit}-byte import limit"; the size is
/// tested before anything is read. Read errors are `Io`.
[[nodiscard]] std::expected<std::vector<std::byte>, IoError> read_bounded(const SharedFile& file,
                                                                          std::uint64_t limit_bytes,
                                                                          std::string_view label);

/// The ASCII-lower-cased text after the last dot of the last path component; empty when the name has no
/// dot, its only dot is its first character, or the component is missing or not a plain name.
[[nodiscard]] std::string lowercase_extension(const std::filesystem::path& path);

}  // namespace ij::io
