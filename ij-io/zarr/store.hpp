#pragma once
// Stores of the Zarr layer: where an array's keys ("zarr.json", "c/0/1", "0.1") are sized and read. The file
// store reads only regular files inside its root: every key component is opened without following symbolic
// links and without blocking, so a key that is a link (even to a file inside the store), a FIFO or a
// device is refused, never read as data or waited on.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-io/zarr/error.hpp"

namespace ij::io::zarr {

/// Bytes read for one use and then reused: not zero-filled when resized, so a kept buffer costs neither
/// page faults nor clearing on the next read.
using ByteBuffer = ij::core::Samples<std::uint8_t>;

/// Read access to keys. Implementations are safe to call from many threads at once and read by position.
class Store {
 public:
  virtual ~Store() = default;
  /// The byte count of `key`, or none when it does not exist.
  [[nodiscard]] virtual Result<std::optional<std::uint64_t>> size(std::string_view key) const = 0;
  /// All bytes of `key` (at most 512 MiB), or none when it does not exist.
  [[nodiscard]] virtual Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view key) const = 0;
  /// All bytes of `key` into `buffer`, which is resized to them; false, leaving `buffer` alone, when it does
  /// not exist. Limits and errors as `read`.
  [[nodiscard]] virtual Result<bool> read_into(std::string_view key, ByteBuffer& buffer) const;
  /// Up to `length` bytes of `key` from `offset` (fewer when the key ends first), or none when it does not
  /// exist. `length` is at most 512 MiB.
  [[nodiscard]] virtual Result<std::optional<std::vector<std::uint8_t>>> read_range(
      std::string_view key, std::uint64_t offset, std::uint64_t length) const = 0;
};

/// A store over a directory of the file system.
class FileStore final : public Store {
 public:
  /// A store rooted at `root`, which must be a directory reachable now (symbolic links on the way to it are
  /// followed; inside it none are). `Io` with the system's text otherwise.
  [[nodiscard]] static Result<std::shared_ptr<const FileStore>> open(const std::filesystem::path& root);
  ~FileStore() override;
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }

  Result<std::optional<std::uint64_t>> size(std::string_view key) const override;
  Result<std::optional<std::vector<std::uint8_t>>> read(std::string_view key) const override;
  Result<bool> read_into(std::string_view key, ByteBuffer& buffer) const override;
  Result<std::optional<std::vector<std::uint8_t>>> read_range(std::string_view key, std::uint64_t offset,
                                                              std::uint64_t length) const override;

 private:
  FileStore(std::filesystem::path root, int fd) : root_(std::move(root)), root_fd_(fd) {}

  std::filesystem::path root_;
  int root_fd_;  // the root directory, opened once; keys are opened relative to it
};

}  // namespace ij::io::zarr
