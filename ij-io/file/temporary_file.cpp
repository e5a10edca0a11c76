#include "ij-io/file/temporary_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "ij-io/file/detail.hpp"
#include "ij-io/limits.hpp"

namespace ij::io {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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
  if (auto fault = injected_fault(ExportStep::FileFlush)) return std::unexpected(std::move(*fault));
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
  if (!named_temp_files_forced()) {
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
    : path_(std::move(other.path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      published_(std::exchange(other.published_, true)) {}

TempStore& TempStore::operator=(TempStore&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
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
  // Closed last: while the folder is being removed, nobody else takes it for abandoned.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void TempStore::remove_writer_mark() noexcept {
  if (!path_.empty()) ::unlink((path_ / writer_lock_name).c_str());
}

namespace {

constexpr std::string_view temp_store_prefix = ".quellvista-zarr-";

// The start time of process `pid` in clock ticks since boot (field 22 of its stat line), or nothing when
// it does not run. The command name in field 2 may hold spaces and parentheses, so fields count from the
// last ')'.
std::optional<std::uint64_t> process_start_ticks(long pid) {
  const std::string stat_path = fmt::format("/proc/{}/stat", pid);
  FILE* stat = ::fopen(stat_path.c_str(), "re");
  if (!stat) return std::nullopt;
  std::array<char, 1024> line{};
  const std::size_t got = ::fread(line.data(), 1, line.size() - 1, stat);
  ::fclose(stat);
  const std::string_view text(line.data(), got);
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t at = close + 1;
  for (int field = 2; field < 22; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  std::uint64_t ticks = 0;
  if (std::from_chars(text.data() + at, text.data() + text.size(), ticks).ec != std::errc{})
    return std::nullopt;
  return ticks;
}

// Creates and locks the writer's mark inside the new store folder `store`; the descriptor, or errno.
std::expected<int, int> take_writer_mark(const fs::path& store) {
  const int fd =
      ::open((store / writer_lock_name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != ENOSYS) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  const long pid = static_cast<long>(::getpid());
  const std::string text = fmt::format("{} {}\n", pid, process_start_ticks(pid).value_or(0));
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  return fd;
}

// Whether the writer that made the mark `mark` is gone. The lock answers where the file system has locks:
// the kernel drops it with its process, however that process ended. Elsewhere the recorded process must no
// longer run with its recorded start time. The lock taken here goes with `fd`'s close.
bool writer_is_gone(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  std::array<char, 64> buffer{};
  const ssize_t got = ::pread(fd, buffer.data(), buffer.size() - 1, 0);
  if (got <= 0) return false;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  long pid = 0;
  std::uint64_t start = 0;
  const auto first = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (first.ec != std::errc{} || first.ptr == text.data() + text.size() || *first.ptr != ' ' || pid <= 0)
    return false;
  if (std::from_chars(first.ptr + 1, text.data() + text.size(), start).ec != std::errc{}) return false;
  const std::optional<std::uint64_t> running = process_start_ticks(pid);
  return !running || *running != start;
}

bool is_temp_store_name(std::string_view name) {
  if (name.size() != temp_store_prefix.size() + 6 || !name.starts_with(temp_store_prefix)) return false;
  return std::all_of(
      name.begin() + static_cast<std::ptrdiff_t>(temp_store_prefix.size()), name.end(),
      [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::size_t remove_abandoned_stores(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    if (!is_temp_store_name(entry.path().filename().string())) continue;
    if (entry.symlink_status(ec).type() != fs::file_type::directory || ec) continue;
    const int fd =
        ::open((entry.path() / writer_lock_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    // Removed while this lock is held, so that another cleaner waits rather than meets half a folder.
    if (writer_is_gone(fd)) {
      std::error_code ignored;
      if (fs::remove_all(entry.path(), ignored) != static_cast<std::uintmax_t>(-1) && !ignored) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::expected<TempStore, IoError> create_temp_store_beside(const fs::path& folder) {
  remove_abandoned_stores(folder);
  return create_uniquely_named<TempStore>(folder, temp_store_prefix, "",
                                          [](fs::path path) -> std::expected<TempStore, int> {
                                            if (::mkdir(path.c_str(), 0777) != 0)
                                              return std::unexpected(errno);
                                            auto mark = take_writer_mark(path);
                                            if (!mark) {
                                              ::rmdir(path.c_str());
                                              return std::unexpected(mark.error());
                                            }
                                            return TempStore(std::move(path), *mark);
                                          });
}

std::expected<void, IoError> sync_file(int fd) {
  if (auto fault = injected_fault(ExportStep::FileFlush)) return std::unexpected(std::move(*fault));
  return fsync_retrying(fd);
}

}  // namespace ij::io
