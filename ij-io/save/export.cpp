#include "ij-io/save/export.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/save/detail.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::Hyperstack;
using ij::core::PixelType;
using ij::core::PlaneBuffer;

namespace {

constexpr std::size_t raw_writer_bytes = 8 << 10;
constexpr std::size_t staging_bytes = 64 << 10;

// The fault a test asked for on this thread (see ScopedExportFault).
struct ExportFault {
  std::optional<ExportStep> step;
  int error_number = 0;
};
thread_local ExportFault export_fault;
// Set by ScopedNamedTempFiles: this thread's temporary files take the named form.
thread_local bool named_temp_files_forced = false;

[[nodiscard]] bool fault_at(ExportStep step) noexcept { return export_fault.step == step; }

IoError choose_destination_error() { return IoError::message("Choose an image destination"); }

// Six characters out of the 62 letters and digits, each uniform: bytes of 248 and more are rejected, so that
// 248 = 4 × 62 values map evenly.
std::expected<std::array<char, 6>, IoError> random_name_part() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<char, 6> out{};
  std::size_t filled = 0;
  while (filled < out.size()) {
    std::array<unsigned char, 16> random{};
    const ssize_t got = getrandom(random.data(), random.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    for (ssize_t i = 0; i < got && filled < out.size(); ++i)
      if (random[i] < 248) out[filled++] = alphabet[random[i] % 62];
  }
  return out;
}

std::expected<void, IoError> fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

// The folder whose entry a rename changes, for the flush after it.
fs::path parent_folder(const fs::path& destination) {
  fs::path parent = destination.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Component-wise prefix test: /data/a.zarr contains /data/a.zarr/x.tif but not /data/a.zarr2.
bool path_starts_with(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Copies one plane's samples into `out` as little-endian bytes.
template <class T>
void append_le(std::vector<std::byte>& out, const T& sample) {
  if constexpr (std::is_same_v<T, ij::core::Rgb8>) {
    out.push_back(std::byte{sample.r});
    out.push_back(std::byte{sample.g});
    out.push_back(std::byte{sample.b});
  } else {
    std::array<std::byte, sizeof(T)> b = std::bit_cast<std::array<std::byte, sizeof(T)>>(sample);
    if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
    out.insert(out.end(), b.begin(), b.end());
  }
}

std::expected<void, IoError> flush_staging(BufferedWriter& writer, std::vector<std::byte>& staging) {
  auto r = writer.write(std::span<const std::byte>(staging));
  staging.clear();
  return r;
}

// Stores one sample as little-endian bytes at `out` (RGB as R, G, B).
template <class T>
void store_le(std::byte* out, const T& sample) {
  auto b = std::bit_cast<std::array<std::byte, sizeof(T)>>(sample);
  if constexpr (std::endian::native == std::endian::big && !std::is_same_v<T, ij::core::Rgb8>)
    std::reverse(b.begin(), b.end());
  std::memcpy(out, b.data(), sizeof(T));
}

// One (z, t) step of a multi-channel raw write: the samples of one pixel of all channels together, gathered
// into the staging buffer and handed on whenever it holds 64 KiB or more.
template <class T>
std::expected<void, IoError> write_interleaved(BufferedWriter& writer,
                                               std::span<const ij::core::SharedPlane> planes,
                                               std::vector<std::byte>& staging) {
  std::vector<const T*> samples;
  samples.reserve(planes.size());
  for (const auto& plane : planes) samples.push_back(plane->get_if<T>()->samples().data());
  const std::size_t pixel_bytes = samples.size() * sizeof(T);
  if (staging.size() < staging_bytes + pixel_bytes) staging.resize(staging_bytes + pixel_bytes);
  const std::uint64_t count = planes.front()->width() * planes.front()->height();
  std::size_t used = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    for (const T* s : samples) {
      store_le(staging.data() + used, s[i]);
      used += sizeof(T);
    }
    if (used >= staging_bytes) {
      if (auto r = writer.write(std::span<const std::byte>(staging.data(), used)); !r) return r;
      used = 0;
    }
  }
  return writer.write(std::span<const std::byte>(staging.data(), used));
}

// The permission bits the published file takes: those of the file it replaces (followed through a link),
// without the set-ID and sticky bits, which new content must not inherit; else those of a new file.
std::uint32_t published_mode(const fs::path& destination, std::uint32_t new_file_mode) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  return new_file_mode;
}

std::expected<void, IoError> set_mode(int fd, std::uint32_t mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return std::unexpected(IoError::os(errno));
  return {};
}

}  // namespace

// ---- temporary files ----

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, {})),
      folder_(std::move(other.folder_)),
      prefix_(std::move(other.prefix_)),
      suffix_(std::move(other.suffix_)),
      new_file_mode_(other.new_file_mode_),
      keep_(std::exchange(other.keep_, true)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    folder_ = std::move(other.folder_);
    prefix_ = std::move(other.prefix_);
    suffix_ = std::move(other.suffix_);
    new_file_mode_ = other.new_file_mode_;
    keep_ = std::exchange(other.keep_, true);
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
  keep_ = true;
}

std::expected<void, IoError> TempFile::sync() {
  if (fault_at(ExportStep::FileFlush)) return std::unexpected(IoError::os(export_fault.error_number));
  return fsync_retrying(fd_);
}

std::expected<void, IoError> TempFile::take_mode_for(const fs::path& destination) {
  return set_mode(fd_, published_mode(destination, new_file_mode_));
}

std::expected<void, IoError> TempFile::close() {
  // Closing an unnamed file would delete it; callers that close keep using the content by its path.
  if (fd_ >= 0) {
    if (auto r = give_name(); !r) return r;
  }
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::os(errno));
  return {};
}

fs::path TempFile::keep() noexcept {
  keep_ = true;
  return path_;
}

namespace {

// Draws ".tmp"-style names in `folder` until `create` makes one that did not exist. `create` returns the
// created thing, or the errno of its failure; EEXIST (and the odd EADDRINUSE or EINTR) draws again.
template <class T, class Create>
std::expected<T, IoError> create_uniquely_named(const fs::path& folder, std::string_view prefix,
                                                std::string_view suffix, Create create) {
  std::error_code ec;
  fs::path base = folder.is_relative() ? fs::absolute(folder, ec) : folder;
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  for (int attempt = 0; attempt < max_temp_name_attempts; ++attempt) {
    auto part = random_name_part();
    if (!part) return std::unexpected(std::move(part).error());
    std::string name(prefix);
    name.append(part->data(), part->size());
    name.append(suffix);
    fs::path path = base / name;
    std::expected<T, int> made = create(std::move(path));
    if (made) return std::move(*made);
    if (made.error() == EEXIST || made.error() == EADDRINUSE || made.error() == EINTR) continue;
    return std::unexpected(IoError::os(made.error()));
  }
  return std::unexpected(IoError::io(fmt::format("too many temporary files exist in {}", base.string())));
}

// Links the unnamed file `fd` at `path`; 0 or the errno of the failure (EEXIST when the name is taken).
int link_unnamed(int fd, const fs::path& path) {
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // Without /proc the descriptor names the file itself, which the system allows only to privileged users.
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

// What a file system without unnamed files answers to O_TMPFILE (older kernels take it as O_DIRECTORY).
bool refuses_unnamed_files(int error) noexcept {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS;
}

// The permission bits a new file gets: 0666 minus the file-creation mask, read from /proc because umask(2)
// can only be read by changing it for every thread. Without /proc the usual mask 022 is assumed.
std::uint32_t new_file_mode_from_umask() {
  std::uint32_t mask = 022;
  if (FILE* status = ::fopen("/proc/self/status", "re")) {
    std::array<char, 256> line{};
    while (::fgets(line.data(), static_cast<int>(line.size()), status)) {
      const std::string_view text(line.data());
      if (!text.starts_with("Umask:")) continue;
      const std::size_t digits = text.find_first_of("01234567");
      if (digits != std::string_view::npos)
        std::from_chars(text.data() + digits, text.data() + text.size(), mask, 8);
      break;
    }
    ::fclose(status);
  }
  return 0666 & ~mask;
}

}  // namespace

std::expected<void, IoError> TempFile::give_name() {
  if (is_named()) return {};
  auto named = create_uniquely_named<fs::path>(folder_, prefix_, suffix_,
                                               [this](fs::path path) -> std::expected<fs::path, int> {
                                                 if (const int e = link_unnamed(fd_, path); e != 0)
                                                   return std::unexpected(e);
                                                 return path;
                                               });
  if (!named) return std::unexpected(std::move(named).error());
  path_ = std::move(*named);
  return {};
}

std::expected<TempFile, IoError> create_temp_file_beside(const fs::path& folder, std::string_view prefix,
                                                         std::string_view suffix) {
  std::error_code ec;
  fs::path base = folder.is_relative() ? fs::absolute(folder, ec) : folder;
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  if (!named_temp_files_forced) {
    // Created with the mode of any new file so that the kernel reports what the folder's mask or default
    // ACL gives; then owner-only until published. Nobody else can open it meanwhile: it has no name.
    const int fd = ::open(base.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(IoError::os(error));
      }
      return TempFile(fd, {}, std::move(base), prefix, suffix, st.st_mode & 0777);
    }
    if (!refuses_unnamed_files(errno)) return std::unexpected(IoError::os(errno));
  }
  const std::uint32_t new_mode = new_file_mode_from_umask();
  return create_uniquely_named<TempFile>(
      base, prefix, suffix, [&](fs::path path) -> std::expected<TempFile, int> {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return std::unexpected(errno);
        return TempFile(fd, std::move(path), base, prefix, suffix, new_mode);
      });
}

std::expected<TempFile, IoError> create_temp_file_beside(const fs::path& folder) {
  return create_temp_file_beside(folder, ".tmp", "");
}

TempStore::TempStore(TempStore&& other) noexcept
    : path_(std::move(other.path_)), published_(std::exchange(other.published_, true)) {}

TempStore& TempStore::operator=(TempStore&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    published_ = std::exchange(other.published_, true);
  }
  return *this;
}

TempStore::~TempStore() { discard(); }

void TempStore::discard() noexcept {
  if (!published_ && !path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  published_ = true;
}

std::expected<TempStore, IoError> create_temp_store_beside(const fs::path& folder) {
  return create_uniquely_named<TempStore>(folder, ".quellvista-zarr-", "",
                                          [](fs::path path) -> std::expected<TempStore, int> {
                                            if (::mkdir(path.c_str(), 0777) != 0)
                                              return std::unexpected(errno);
                                            return TempStore(std::move(path));
                                          });
}

std::expected<void, IoError> sync_file(int fd) {
  if (fault_at(ExportStep::FileFlush)) return std::unexpected(IoError::os(export_fault.error_number));
  return fsync_retrying(fd);
}

std::optional<ArmedExportFault> armed_export_fault() noexcept {
  if (!export_fault.step) return std::nullopt;
  return ArmedExportFault{*export_fault.step, export_fault.error_number};
}

ScopedExportFault::ScopedExportFault(ExportStep step, int error_number) noexcept {
  export_fault = {step, error_number};
}

ScopedExportFault::~ScopedExportFault() { export_fault = {}; }

ScopedNamedTempFiles::ScopedNamedTempFiles() noexcept { named_temp_files_forced = true; }

ScopedNamedTempFiles::~ScopedNamedTempFiles() { named_temp_files_forced = false; }

// ---- destinations ----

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

// ---- writing ----

std::expected<void, IoError> write_all(int fd, std::span<const std::byte> bytes) {
  if (fault_at(ExportStep::Write)) return std::unexpected(IoError::os(export_fault.error_number));
  while (!bytes.empty()) {
    // Linux moves at most about 2 GiB per call; larger pieces go in several.
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), std::size_t{1} << 30);
    const ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (n == 0) return std::unexpected(IoError::io("failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

BufferedWriter::BufferedWriter(int fd, std::size_t capacity)
    : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

std::expected<void, IoError> BufferedWriter::write(std::span<const std::byte> bytes) {
  position_ += bytes.size();
  if (used_ + bytes.size() <= buffer_.size()) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (bytes.size() >= buffer_.size()) return write_all(fd_, bytes);
  std::memcpy(buffer_.data(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return {};
}

std::expected<void, IoError> BufferedWriter::flush() {
  if (used_ == 0) return {};
  auto r = write_all(fd_, std::span<const std::byte>(buffer_.data(), used_));
  used_ = 0;
  return r;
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
  if (fault_at(ExportStep::Rename)) return std::unexpected(IoError::os(export_fault.error_number));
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
  if (fault_at(ExportStep::Rename)) return std::unexpected(IoError::os(export_fault.error_number));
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
  if (fault_at(ExportStep::FolderFlush)) return std::unexpected(IoError::os(export_fault.error_number));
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

std::expected<void, IoError> write_plane_samples(BufferedWriter& writer, const PlaneBuffer& plane) {
  // Planes are stored row by row without padding in host order; on little-endian hosts that already is the
  // byte sequence of the file, so the plane goes to the writer in one piece.
  if constexpr (std::endian::native == std::endian::little) {
    return writer.write(plane.bytes());
  } else {
    return plane.visit([&](const auto& array) -> std::expected<void, IoError> {
      std::vector<std::byte> staging;
      staging.reserve(staging_bytes + 8);
      for (const auto& s : array.samples()) {
        append_le(staging, s);
        if (staging.size() >= staging_bytes) {
          if (auto r = flush_staging(writer, staging); !r) return r;
        }
      }
      return flush_staging(writer, staging);
    });
  }
}

std::expected<void, IoError> write_raw_planes(int fd, const Hyperstack& stack) {
  const std::uint64_t channels = stack.channels(), slices = stack.slices(), frames = stack.frames();
  if (slices == 0 || frames == 0) return {};
  if (channels > 1 && stack.pixel_type() == PixelType::Rgb)
    return std::unexpected(IoError::dimension_mismatch());
  BufferedWriter writer(fd, raw_writer_bytes);
  std::vector<std::byte> staging;
  std::vector<ij::core::SharedPlane> planes(channels);
  for (std::uint64_t t = 0; t < frames; ++t) {
    for (std::uint64_t z = 0; z < slices; ++z) {
      if (channels == 1) {
        auto plane = stack.plane_at(z + slices * t);
        if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
        if (auto r = write_plane_samples(writer, **plane); !r) return r;
        continue;
      }
      for (std::uint64_t c = 0; c < channels; ++c) {
        auto plane = stack.plane_at(c + channels * (z + slices * t));
        if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
        planes[c] = std::move(*plane);
      }
      auto r = planes.front()->visit([&](const auto& array) {
        using T = typename std::decay_t<decltype(array)>::value_type;
        return write_interleaved<T>(writer, planes, staging);
      });
      if (!r) return r;
    }
  }
  return writer.flush();
}

std::expected<void, IoError> write_raw_planes(int fd, const ij::core::ImageDocument& document) {
  return write_raw_planes(fd, *document.stack);
}

std::expected<void, IoError> write_header_and_planes_atomically(const fs::path& destination,
                                                                std::span<const std::byte> header,
                                                                const ij::core::ImageDocument& document) {
  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  if (auto r = write_all(temp->fd(), header); !r) return r;
  if (auto r = write_raw_planes(temp->fd(), document); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

// ---- metadata ----

ExportMetadata ExportMetadata::from_document(const ij::core::ImageDocument& document) {
  ExportMetadata m;
  const Hyperstack& stack = *document.stack;
  m.dimensions = ExportDimensions{stack.channels(), stack.slices(), stack.frames()};
  m.display_ranges.reserve(document.displays.size());
  m.luts.reserve(document.displays.size());
  for (const auto& display : document.displays) {
    m.display_ranges.emplace_back(display.min, display.max);
    m.luts.push_back(display.lut);
  }
  m.calibration = document.calibration;
  if (stack.channels() < 2)
    m.display_mode = DisplayMode::Unspecified;
  else
    m.display_mode = document.composite ? DisplayMode::Composite : DisplayMode::NotComposite;
  return m;
}

// ---- units ----

std::expected<MillimetreSpacing, IoError> export_unit(const ij::core::Calibration& calibration) {
  struct Factor {
    std::string_view unit;
    double to_millimetres;
  };
  static constexpr Factor factors[] = {
      {"m", 1000},      {"meter", 1000},         {"cm", 10},    {"centimeter", 10},
      {"mm", 1},        {"millimeter", 1},       {"µm", 0.001}, {"micrometer", 0.001},
      {"nm", 0.000001}, {"nanometer", 0.000001},
  };
  const std::string unit = ij::core::normalize_unit(calibration.unit);
  const Factor* found = nullptr;
  for (const Factor& f : factors)
    if (f.unit == unit) found = &f;
  if (!found) {
    if (unit.empty() || unit == "pixel" || unit == "pixels")
      return std::unexpected(IoError::unsupported_pixel_format(
          "This format requires physical calibration units (m, cm, mm, µm or nm); use TIFF or Zarr for "
          "pixel units"));
    return std::unexpected(IoError::unsupported_pixel_format("Cannot represent calibration unit " + unit));
  }
  const MillimetreSpacing mm{calibration.pixel_width * found->to_millimetres,
                             calibration.pixel_height * found->to_millimetres,
                             calibration.z_spacing * found->to_millimetres};
  for (double v : {mm.pixel_width, mm.pixel_height, mm.z_spacing})
    if (!std::isfinite(v) || !(v > 0.0))
      return std::unexpected(IoError::message("Calibration spacing must be finite and positive"));
  return mm;
}

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::array<char, 400> buffer{};
  const auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed);
  return std::string(buffer.data(), r.ptr);
}

bool contains_line_break(std::string_view text) noexcept {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

IoError raw_sidecar_name_error() { return IoError::message("RAW sidecar filename must be UTF-8"); }

}  // namespace ij::io
