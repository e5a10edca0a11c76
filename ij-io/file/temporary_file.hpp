#pragma once
// Temporary files and folders beside a destination, the first half of every export (the other half is
// file/publication.hpp). A temporary file is created unnamed where the file system allows it, so that a
// process killed while writing leaves nothing behind; whatever is dropped unpublished is removed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ij-io/io_error.hpp"

namespace ij::io {

class TempStore;

/// An open read-write file created by `create_temp_file_beside`. Where the file system allows it the file
/// is created unnamed, so that a process killed while writing leaves nothing behind; it gets its name in
/// its folder only when it is published, closed or explicitly named (`give_name`). Dropping it closes the
/// file and unlinks its name, if it has one, unless the file was published (renamed) or kept. The file is
/// read-write for its owner only until it is published. Move-only; one thread at a time.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// The open descriptor (read-write), valid until the file is closed or dropped.
  [[nodiscard]] int fd() const noexcept { return fd_; }
  /// The absolute path of the file; empty while the file is unnamed.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// True once the file has a name in its folder.
  [[nodiscard]] bool is_named() const noexcept { return !path_.empty(); }
  /// Gives an unnamed file its name in its folder: the prefix, six random letters or digits and the suffix
  /// of its creation, drawn again while taken (as at creation). Nothing when it is named already. `Io`
  /// errors; the file stays unnamed then.
  [[nodiscard]] std::expected<void, IoError> give_name();
  /// Forces the file's data to stable storage (fsync, retried when interrupted). `Io` error on failure.
  [[nodiscard]] std::expected<void, IoError> sync();
  /// Gives the file the permission bits it takes when published over `destination` (see
  /// `publish_temp_file`); for a file that is kept beside `destination` instead of replacing it (the
  /// payload of a MetaImage header), called before its sync. `Io` error on failure.
  [[nodiscard]] std::expected<void, IoError> take_mode_for(const std::filesystem::path& destination);
  /// Gives an unnamed file its name (`give_name`), then closes the descriptor; the path stays and is still
  /// unlinked on drop. `Io` error when naming or close fails.
  [[nodiscard]] std::expected<void, IoError> close();
  /// Keeps the file on disk when dropped and returns its path (the caller now owns the file). An unnamed
  /// file has nothing to keep: name it first.
  std::filesystem::path keep() noexcept;

 private:
  friend std::expected<TempFile, IoError> create_temp_file_beside(const std::filesystem::path& folder,
                                                                  std::string_view prefix,
                                                                  std::string_view suffix);
  friend std::expected<void, IoError> publish_temp_file(TempFile temp,
                                                        const std::filesystem::path& destination);
  TempFile(int fd, std::filesystem::path path, std::filesystem::path folder, std::string_view prefix,
           std::string_view suffix, std::uint32_t new_file_mode)
      : fd_(fd),
        path_(std::move(path)),
        folder_(std::move(folder)),
        prefix_(prefix),
        suffix_(suffix),
        new_file_mode_(new_file_mode) {}
  // Closes the file and unlinks it unless kept; afterwards the object holds nothing to remove.
  void discard() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;    ///< empty while unnamed
  std::filesystem::path folder_;  ///< absolute; where the name goes
  std::string prefix_, suffix_;
  std::uint32_t new_file_mode_ = 0600;  ///< permission bits a new file gets in `folder_`
  bool keep_ = false;
};

/// A new temporary file in `folder` (made absolute against the current folder when relative), named ".tmp"
/// and six letters or digits drawn uniformly from the system's entropy source once it has a name,
/// read-write for the owner only. It is created unnamed (`O_TMPFILE`) where the file system allows it,
/// else created exclusively under such a name; taken names are retried, 65,536 attempts in all; then the
/// `Io` error "too many temporary files exist in {folder}". Any other failure is returned at once as `Io`.
/// Any thread.
[[nodiscard]] std::expected<TempFile, IoError> create_temp_file_beside(const std::filesystem::path& folder);

/// The same with the name `prefix`, six random letters or digits and `suffix` (for example a MetaImage
/// payload "scan.mhd.quellvista-" … ".raw"). The prefix and suffix must not contain a separator.
[[nodiscard]] std::expected<TempFile, IoError> create_temp_file_beside(const std::filesystem::path& folder,
                                                                       std::string_view prefix,
                                                                       std::string_view suffix);

/// A temporary folder (a store being built) owned by one export. Dropping it removes the folder with all
/// its contents unless it was published. While it is being built it holds the writer's mark: the file
/// `writer_lock_name` inside it, locked with `flock` for the store's life and holding the process id and
/// the process start time (clock ticks since boot) as "{pid} {start}\n". A store whose writer was killed
/// keeps its mark file with no lock on it, and the next store made in that folder removes it. The mark is
/// unlinked just before the store is published, so a published store carries none. Move-only; one thread
/// at a time.
class TempStore {
 public:
  TempStore(TempStore&& other) noexcept;
  TempStore& operator=(TempStore&& other) noexcept;
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;
  ~TempStore();

  /// The absolute path of the folder.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend std::expected<TempStore, IoError> create_temp_store_beside(const std::filesystem::path& folder);
  friend std::expected<void, IoError> publish_temp_store(TempStore store,
                                                         const std::filesystem::path& destination);
  TempStore(std::filesystem::path path, int lock_fd) noexcept : path_(std::move(path)), lock_fd_(lock_fd) {}
  // Removes the folder and everything in it (errors ignored) unless published, then lets go of the mark.
  void discard() noexcept;
  // Unlinks the mark file before the rename that publishes the store; the lock stays held until `discard`.
  void remove_writer_mark() noexcept;

  std::filesystem::path path_;
  int lock_fd_ = -1;  ///< the mark file, locked while this store lives
  bool published_ = false;
};

/// The name of the writer's mark inside a store being built.
inline constexpr std::string_view writer_lock_name = ".quellvista-writer";

/// A new, empty temporary folder in `folder` (made absolute against the current folder when relative),
/// named ".quellvista-zarr-" and six random letters or digits, created with permissions 0777 before the
/// process's file-creation mask, with the writer's mark inside. Taken names are retried as for
/// `create_temp_file_beside` (65,536 attempts, then "too many temporary files exist in {folder}"). First
/// removes `remove_abandoned_stores(folder)`. `Io` errors. Any thread.
[[nodiscard]] std::expected<TempStore, IoError> create_temp_store_beside(const std::filesystem::path& folder);

/// Removes the temporary stores in `folder` whose writer is gone: real folders (not links) named
/// ".quellvista-zarr-" and six letters or digits that hold a writer's mark nobody has locked (on a file
/// system without `flock`, whose recorded process is no longer running with its recorded start time).
/// Stores without a mark (being made this moment, or published) and stores of a live writer stay. Returns
/// how many were removed; errors leave a store in place. Any thread.
std::size_t remove_abandoned_stores(const std::filesystem::path& folder);

/// Forces the data of the open file or folder `fd` to stable storage (fsync, retried when interrupted).
/// `Io` error on failure. Any thread.
[[nodiscard]] std::expected<void, IoError> sync_file(int fd);

}  // namespace ij::io
