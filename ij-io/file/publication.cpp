#include "ij-io/file/publication.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/file/detail.hpp"
#include "ij-io/file/shared_file.hpp"

namespace ij::io {

namespace fs = std::filesystem;

namespace {

IoError choose_destination_error() { return IoError::message("Choose an image destination"); }

// Component-wise prefix test: /data/a.zarr contains /data/a.zarr/x.tif but not /data/a.zarr2.
bool path_starts_with(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::expected<fs::path, IoError> resolve_export_destination(const fs::path& destination) {
  const fs::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(choose_destination_error());

  std::error_code ec;
  const fs::path parent = fs::canonical(parent_folder(destination), ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  fs::path joined = parent / name;

  const fs::file_status status = fs::symlink_status(joined, ec);
  if (status.type() == fs::file_type::not_found) return joined;
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // A link at the destination is itself what gets replaced; following it would overwrite its target.
  if (status.type() == fs::file_type::symlink) return joined;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return canonical;
}

std::expected<void, IoError> ensure_outside_open_zarr_stores(const RegistryLock& lock,
                                                             const fs::path& resolved) {
  for (const auto& root : open_zarr_roots(lock))
    if (path_starts_with(resolved, *root))
      return std::unexpected(IoError::message(
          "The destination is inside a Zarr store used by an open document; save outside that store"));
  return {};
}

std::expected<void, IoError> check_export_destination(const fs::path& destination) {
  auto resolved = resolve_export_destination(destination);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  RegistryLock lock;
  return ensure_outside_open_zarr_stores(lock, *resolved);
}

std::expected<void, IoError> preserve_source_copy(const RegistryLock&, SourceFileEntry& entry) {
  if (entry.private_copy()) return {};
  auto source = open_checked_source(entry);
  if (!source) return std::unexpected(std::move(source).error());
  std::error_code ec;
  const fs::path temp_folder = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  auto copy = create_temp_file_beside(temp_folder);
  if (!copy) return std::unexpected(std::move(copy).error());
  std::array<std::byte, 8192> block;
  std::uint64_t offset = 0;
  for (;;) {
    auto got = source->read_at(offset, block);  // retries interrupted reads itself
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) break;
    if (auto r = write_all(copy->fd(), std::span<const std::byte>(block.data(), *got)); !r) return r;
    offset += *got;
  }
  if (auto r = copy->close(); !r) return r;
  // Only exports set copies, and they hold the registry lock, so the entry cannot have gained one meanwhile.
  if (!entry.set_private_copy(copy->path())) return {};
  copy->keep();
  return {};
}

std::expected<TempFile, IoError> begin_export(const fs::path& destination) {
  if (auto r = check_export_destination(destination); !r) return std::unexpected(std::move(r).error());
  return create_temp_file_beside(parent_folder(destination));
}

namespace {

// The last checks of a publication, under the registry lock: the destination resolved and tested again,
// and an open document that reads it lazily given its private copy first.
std::expected<fs::path, IoError> recheck_under_lock(const RegistryLock& lock, const fs::path& destination) {
  auto resolved = resolve_export_destination(destination);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  if (auto r = ensure_outside_open_zarr_stores(lock, *resolved); !r) return std::unexpected(r.error());
  prune_source_registry(lock);
  if (auto handle = find_open_source_file(lock, *resolved)) {
    if (auto entry = handle->lock()) {
      if (auto r = preserve_source_copy(lock, *entry); !r) return std::unexpected(r.error());
    }
  }
  return resolved;
}

// Removing the last name of a large file frees its blocks and cached pages inside that call: about half a
// second for 1 GiB here. A reference to the replaced file, held across the rename, moves that work out of
// the registry lock to its release, which for a large file runs on the releasing worker so the save need
// not wait for it either.
constexpr std::int64_t min_released_on_worker_bytes = 64 << 20;

// The one worker that closes replaced large files. It is started by the first release that needs it (never
// from a destructor) and joined, after closing what is still queued, when the program's statics go.
class FileReleaser {
 public:
  static FileReleaser& instance() {
    static FileReleaser releaser;
    return releaser;
  }
  FileReleaser(const FileReleaser&) = delete;
  FileReleaser& operator=(const FileReleaser&) = delete;
  ~FileReleaser() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (worker_.joinable()) worker_.join();
    for (const int fd : queue_) ::close(fd);
  }

  // Closes `fd` on the worker; here when no worker can be started.
  void release(int fd) noexcept {
    {
      std::scoped_lock lock(mutex_);
      if (!worker_.joinable() && !stopping_) {
        try {
          worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
        }
      }
      if (worker_.joinable()) {
        try {
          queue_.push_back(fd);
          fd = -1;
        } catch (const std::bad_alloc&) {
        }
      }
    }
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    wake_.notify_one();
  }

 private:
  FileReleaser() = default;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      const int fd = queue_.back();
      queue_.pop_back();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }

  // Guards `queue_`, `stopping_` and the start of `worker_`; taken after the registry lock is released.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<int> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

class ReplacedFile {
 public:
  ReplacedFile() = default;
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;
  // A reference still held (the save failed before its release) is closed here; the file keeps a name then,
  // so closing it is cheap.
  ~ReplacedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Takes a reference to what `destination` names now, if anything.
  void hold(const fs::path& destination) noexcept {
    fd_ = ::open(destination.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  // Lets the replaced file go: a large file whose last name is gone on the releasing worker, else here.
  void release() noexcept {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0 &&
        st.st_size >= min_released_on_worker_bytes)
      FileReleaser::instance().release(fd);
    else
      ::close(fd);
  }

 private:
  int fd_ = -1;
};

std::expected<void, IoError> rename_file_under_lock(const RegistryLock& lock, TempFile& temp,
                                                    const fs::path& destination, std::uint32_t mode,
                                                    std::uint32_t new_file_mode, ReplacedFile& replaced) {
  if (auto r = recheck_under_lock(lock, destination); !r) return std::unexpected(r.error());
  // The final mode, unless the file took it before the sync and the destination has not changed since.
  if (const std::uint32_t now = published_mode(destination, new_file_mode); now != mode) {
    if (auto r = set_mode(temp.fd(), now); !r) return r;
  }
  if (auto r = temp.give_name(); !r) return r;
  if (auto fault = injected_fault(ExportStep::Rename)) return std::unexpected(std::move(*fault));
  replaced.hold(destination);
  if (::rename(temp.path().c_str(), destination.c_str()) != 0) return std::unexpected(IoError::os(errno));
  temp.keep();
  return {};
}

// Moves `from` to `to` only while nothing exists at `to`. File systems without RENAME_NOREPLACE get an
// exclusively created empty folder as the placeholder: rename(2) replaces only an empty folder, so whatever
// another program puts there meanwhile makes the rename fail (ENOTEMPTY) instead of being replaced.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::mkdir(to.c_str(), 0700) != 0) return errno;
  if (::rename(from.c_str(), to.c_str()) == 0) return 0;
  const int error = errno;
  ::rmdir(to.c_str());
  return error;
}

std::expected<void, IoError> rename_store_under_lock(const RegistryLock& lock, const fs::path& store,
                                                     const fs::path& destination) {
  auto resolved = recheck_under_lock(lock, destination);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found)
    return std::unexpected(store_destination_appeared_error());
  if (auto fault = injected_fault(ExportStep::Rename)) return std::unexpected(std::move(*fault));
  if (const int error = rename_without_replacing(store, destination); error != 0) {
    if (error == EEXIST || error == ENOTEMPTY) return std::unexpected(store_destination_appeared_error());
    return std::unexpected(IoError::os(error));
  }
  return {};
}

// The parent folder of `destination`, opened before a rename so that nothing can fail between the rename
// and its flush but the flush. A folder that may be written but not read cannot be opened for its flush;
// the export still goes ahead there, without the flush.
struct FolderHandle {
  int fd = -1;
  FolderHandle() = default;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, IoError> open_parent_folder(const fs::path& destination, FolderHandle& folder) {
  folder.fd = ::open(parent_folder(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.fd < 0 && errno != EACCES && errno != EPERM) return std::unexpected(IoError::os(errno));
  return {};
}

std::expected<void, IoError> flush_folder(const FolderHandle& folder) {
  if (auto fault = injected_fault(ExportStep::FolderFlush)) return std::unexpected(std::move(*fault));
  if (folder.fd < 0) return {};
  return fsync_retrying(folder.fd);
}

}  // namespace

std::expected<void, IoError> publish_temp_file(TempFile temp, const fs::path& destination) {
  // An unnamed file can take its final mode before the sync, which then carries it with the data. A named
  // one stays owner-only until just before the rename; the folder flush after it makes the mode durable.
  std::uint32_t mode = 0600;
  if (!temp.is_named()) {
    mode = published_mode(destination, temp.new_file_mode_);
    if (auto r = set_mode(temp.fd(), mode); !r) return r;
  }
  if (auto r = temp.sync(); !r) return r;
  FolderHandle folder;
  if (auto r = open_parent_folder(destination, folder); !r) return r;
  std::expected<void, IoError> renamed;
  ReplacedFile replaced;  // released after the lock
  {
    RegistryLock lock;
    renamed = rename_file_under_lock(lock, temp, destination, mode, temp.new_file_mode_, replaced);
  }
  if (!renamed) return renamed;
  replaced.release();
  // An unnamed file is named only under the lock, so its descriptor stays open until here.
  if (auto r = temp.close(); !r) return r;
  return flush_folder(folder);
}

std::expected<void, IoError> publish_temp_store(TempStore store, const fs::path& destination) {
  FolderHandle folder;
  if (auto r = open_parent_folder(destination, folder); !r) return r;
  // The mark goes before the rename, so that the published store carries none; the lock stays held until
  // `store` goes, so no cleaner takes the folder for abandoned meanwhile (one without a mark it leaves).
  store.remove_writer_mark();
  std::expected<void, IoError> renamed;
  {
    RegistryLock lock;
    renamed = rename_store_under_lock(lock, store.path(), destination);
  }
  if (!renamed) return renamed;  // the store is removed when `store` goes
  store.published_ = true;
  return flush_folder(folder);
}

IoError store_destination_appeared_error() {
  return IoError::message("Zarr destination appeared while saving; choose a new folder");
}

std::expected<void, IoError> write_bytes_atomically(const fs::path& destination,
                                                    std::span<const std::byte> bytes) {
  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  if (auto r = write_all(temp->fd(), bytes); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

}  // namespace ij::io
