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

/// What tells one version of a key from another: its size and, in a file store, the file's device, inode
/// and modification time. A key rewritten or replaced since it was opened has another version.
struct KeyVersion {
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  friend bool operator==(const KeyVersion&, const KeyVersion&) = default;
};

/// One key opened for a run of ranged reads (the inner chunks of a shard): a file store keeps the file
/// open, so each read is one positioned read of the version that was opened. Safe to read from many
/// threads at once. Must not outlive the store that opened it.
class OpenedKey {
 public:
  virtual ~OpenedKey() = default;
  /// The version (and byte count) of the key when it was opened.
  [[nodiscard]] virtual const KeyVersion& version() const noexcept = 0;
  /// Up to `length` bytes from `offset` (fewer when the key ends first), or none when the key no longer
  /// exists (only a store that does not hold keys open can tell); `length` is at most 512 MiB.
  [[nodiscard]] virtual Result<std::optional<std::vector<std::uint8_t>>> read_range(
      std::uint64_t offset, std::uint64_t length) const = 0;
};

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
  /// `key` opened for ranged reads, or null when it does not exist. By default each read of the handle is
  /// a `read_range` of the store and its version holds only the size.
  [[nodiscard]] virtual Result<std::shared_ptr<const OpenedKey>> open_key(std::string_view key) const;
  /// The names of the keys and folders directly in the folder `prefix` (a key path, "" for the root), in
  /// no order; empty when the folder does not exist; none when the store cannot list (the default) or the
  /// folder holds more than `max_entries` names, of which at most that many are read.
  [[nodiscard]] virtual Result<std::optional<std::vector<std::string>>> list(std::string_view prefix,
                                                                             std::size_t max_entries) const;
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
  /// The key's file stays open in the handle (one descriptor per handle, closed with it).
  Result<std::shared_ptr<const OpenedKey>> open_key(std::string_view key) const override;
  /// Reads the folder's entries once; folders on the way are opened as keys' folders are.
  Result<std::optional<std::vector<std::string>>> list(std::string_view prefix,
                                                       std::size_t max_entries) const override;

 private:
  FileStore(std::filesystem::path root, int fd) : root_(std::move(root)), root_fd_(fd) {}

  std::filesystem::path root_;
  int root_fd_;  // the root directory, opened once; keys are opened relative to it
};

}  // namespace ij::io::zarr
