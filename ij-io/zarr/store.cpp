/*
 * Reads keys from a directory tree through descriptors instead of path strings. Each file store
 * operation on a key goes through one walk that starts at the root descriptor, opens one component
 * at a time and ends with a checked regular file plus its version; reads then work by position on
 * that descriptor. Results have three outcomes: an error, nothing for a missing key, or the data.
 * The base class supplies slower defaults built on the virtual size, read and range calls, which
 * the file store overrides.
 */
#include "ij-io/zarr/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ij-io/io_error.hpp"
#include "ij-io/limits.hpp"

namespace ij::io::zarr {
namespace {

std::string system_text(int error_number) { return IoError::os(error_number).text(); }

Error os_error(std::string_view key, int error_number) {
  return {Error::Kind::Io, fmt::format("{}: {}", key, system_text(error_number))};
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source object, whose destructor closes it. The walk
  // in open_file relies on this to release each parent folder once its child is open.
  Descriptor& operator=(Descriptor&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// An opened key: a regular file, with its version; none when a component does not exist.
struct OpenedFile {
  Descriptor fd;
  std::uint64_t size = 0;
  KeyVersion version;
};

// Walks the key from the root: for "c/0/1" it opens c, then 0 inside c, then 1 inside 0, and only
// the last may be something other than a directory. A missing component at any depth gives none,
// while a malformed key is an error.
Result<std::optional<OpenedFile>> open_file(int root, std::string_view key) {
  // Keys are relative paths of plain components; anything else cannot name a file inside the store.
  if (key.empty() || key.front() == '/' || key.back() == '/')
    return std::unexpected(
        Error(Error::Kind::InvalidArgument, fmt::format("{}: not a key of the store", key)));
  Descriptor dir;
  int at = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string component(
        key.substr(start, slash == std::string_view::npos ? key.npos : slash - start));
    // An empty component comes from a doubled slash, as in "a//b". The check on ".." is what keeps
    // the walk below the root, since O_NOFOLLOW does not stop it from climbing.
    if (component.empty() || component == "." || component == "..")
      return std::unexpected(
          Error(Error::Kind::InvalidArgument, fmt::format("{}: not a key of the store", key)));
    const bool last = slash == std::string_view::npos;
    // O_NOFOLLOW covers only the final component of a path, which is why each one is opened by its
    // own call. O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so the file type
    // check below is reached.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (last ? 0 : O_DIRECTORY);
    const int fd = ::openat(at, component.c_str(), flags);
    if (fd < 0) {
      // Saved at once, because the fstatat below may overwrite errno.
      const int e = errno;
      if (e == ENOENT) return std::nullopt;
      struct stat st {};
      // ENOTDIR also arises when a plain file stands where a folder is needed, so the entry itself
      // is examined before the error is blamed on a link.
      if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return std::unexpected(
            Error(Error::Kind::Io, fmt::format("{}: symbolic links inside the store are not read", key)));
      return std::unexpected(os_error(key, e));
    }
    // Takes ownership before the checks, so every early return below closes the descriptor.
    Descriptor opened(fd);
    if (last) {
      struct stat st {};
      // Asks the open descriptor, not the name, so type, size and version all describe the very
      // file that will be read, even if the name is replaced meanwhile.
      if (::fstat(fd, &st) != 0) return std::unexpected(os_error(key, errno));
      if (!S_ISREG(st.st_mode))
        return std::unexpected(Error(Error::Kind::Io, fmt::format("{}: not a regular file", key)));
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // The time becomes a single nanosecond count: 2 s and 5 ns give 2,000,000,005.
      const KeyVersion version{
          size, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
      return OpenedFile{std::move(opened), size, version};
    }
    // After this swap, opened holds the previous folder and closes it at the end of the iteration;
    // at must then be taken from dir, which stays open for the next openat.
    dir = std::move(opened);
    at = dir.get();
    start = slash + 1;
  }
}

// Reads up to `length` bytes at `offset` into `out` (which holds at least `length`); the count read.
Result<std::uint64_t> read_at(const OpenedFile& file, std::string_view key, std::uint64_t offset,
                              std::uint64_t length, std::uint8_t* out) {
  std::uint64_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop continues from where it stopped. It
    // leaves the file position untouched, which lets threads share one descriptor.
    const ssize_t n = ::pread(file.fd.get(), out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(key, errno));
    }
    // End of file before length bytes, for example when the file was truncated after it was
    // opened; the caller gets the shorter count.
    if (n == 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

Result<std::vector<std::uint8_t>> read_at(const OpenedFile& file, std::string_view key, std::uint64_t offset,
                                          std::uint64_t length) {
  std::vector<std::uint8_t> out(length);
  auto done = read_at(file, key, offset, length, out.data());
  if (!done) return std::unexpected(std::move(done).error());
  out.resize(*done);
  return out;
}

Error too_large(std::string_view key, std::uint64_t size) {
  return {Error::Kind::Unsupported,
          fmt::format("{}: {} bytes exceed the 512 MiB limit of one read", key, size)};
}

// The whole of `key` into `buffer`, resized to it; false, leaving `buffer` alone, when `key` does not exist.
template <class Buffer>
Result<bool> read_whole(int root_fd, std::string_view key, Buffer& buffer) {
  auto file = open_file(root_fd, key);
  if (!file) return std::unexpected(std::move(file).error());
  if (!*file) return false;
  // Checked before the resize, so an oversized file costs no allocation.
  if ((*file)->size > max_zarr_stored_chunk_bytes) return std::unexpected(too_large(key, (*file)->size));
  buffer.resize((*file)->size);
  auto done = read_at(**file, key, 0, (*file)->size, buffer.data());
  if (!done) return std::unexpected(std::move(done).error());
  // Trims the buffer if the file shrank since it was opened. Bytes appended since then are not
  // read, as the size taken at opening bounds the read. After a read error the buffer has already
  // been resized and its contents mean nothing.
  buffer.resize(*done);
  return true;
}

// Up to `length` bytes of `file` from `offset`, the file's size bounding the buffer.
Result<std::vector<std::uint8_t>> read_range_of(const OpenedFile& file, std::string_view key,
                                                std::uint64_t offset, std::uint64_t length) {
  // Tests the requested length, not the clipped one, so an excessive request fails even on a small
  // file.
  if (length > max_zarr_stored_chunk_bytes) return std::unexpected(too_large(key, length));
  // With a size of 100, offset 90 and length 20 give 10 bytes. An offset at or past the end gives
  // 0, and testing that first keeps the unsigned subtraction from wrapping.
  const std::uint64_t available = offset >= file.size ? 0 : std::min(length, file.size - offset);
  return read_at(file, key, offset, available);
}

// A key of a file store, held open.
class OpenFileKey final : public OpenedKey {
 public:
  OpenFileKey(std::string key, OpenedFile file) : key_(std::move(key)), file_(std::move(file)) {}
  const KeyVersion& version() const noexcept override { return file_.version; }
  // Never gives none: the open descriptor keeps the file readable after its name is removed or
  // replaced.
  Result<std::optional<std::vector<std::uint8_t>>> read_range(std::uint64_t offset,
                                                              std::uint64_t length) const override {
    auto bytes = read_range_of(file_, key_, offset, length);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    return std::move(*bytes);
  }

 private:
  std::string key_;
  OpenedFile file_;
};

// A key of any store, read through the store each time.
class StoreKey final : public OpenedKey {
 public:
  StoreKey(const Store& store, std::string key, std::uint64_t size)
      : store_(store), key_(std::move(key)), version_{.size = size} {}
  const KeyVersion& version() const noexcept override { return version_; }
  Result<std::optional<std::vector<std::uint8_t>>> read_range(std::uint64_t offset,
                                                              std::uint64_t length) const override {
    // The key is looked up anew on each call, so the bytes may come from a later version than the
    // one recorded at opening.
    return store_.read_range(key_, offset, length);
  }

 private:
  const Store& store_;
  std::string key_;
  KeyVersion version_;
};

}  // namespace

Result<std::optional<std::vector<std::string>>> Store::list(std::string_view, std::size_t) const {
  return std::nullopt;
}

Result<std::shared_ptr<const OpenedKey>> Store::open_key(std::string_view key) const {
  // The explicit this is needed because the local variable hides the member function of the same
  // name.
  auto size = this->size(key);
  if (!size) return std::unexpected(std::move(size).error());
  if (!*size) return nullptr;
  return std::make_shared<const StoreKey>(*this, std::string(key), **size);
}

Result<bool> Store::read_into(std::string_view key, ByteBuffer& buffer) const {
  auto bytes = read(key);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (!*bytes) return false;
  // Goes through a temporary vector and copies; the file store's override reads straight into the
  // buffer instead.
  buffer.assign((*bytes)->begin(), (*bytes)->end());
  return true;
}

Result<std::shared_ptr<const FileStore>> FileStore::open(const std::filesystem::path& root) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(root.string(), errno));
  // The constructor is private, so make_shared could not call it. From here the store owns the
  // descriptor and closes it in its destructor.
  return std::shared_ptr<const FileStore>(new FileStore(root, fd));
}

FileStore::~FileStore() { ::close(root_fd_); }

Result<std::optional<std::uint64_t>> FileStore::size(std::string_view key) const {
  auto file = open_file(root_fd_, key);
  if (!file) return std::unexpected(std::move(file).error());
  if (!*file) return std::nullopt;
  return (*file)->size;
}

Result<std::optional<std::vector<std::uint8_t>>> FileStore::read(std::string_view key) const {
  std::vector<std::uint8_t> bytes;
  auto found = read_whole(root_fd_, key, bytes);
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return std::nullopt;
  return bytes;
}

Result<bool> FileStore::read_into(std::string_view key, ByteBuffer& buffer) const {
  return read_whole(root_fd_, key, buffer);
}

Result<std::optional<std::vector<std::uint8_t>>> FileStore::read_range(std::string_view key,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t length) const {
  // Refused before the key is opened, so an excessive length is an error even for a key that does
  // not exist.
  if (length > max_zarr_stored_chunk_bytes) return std::unexpected(too_large(key, length));
  auto file = open_file(root_fd_, key);
  if (!file) return std::unexpected(std::move(file).error());
  if (!*file) return std::nullopt;
  auto bytes = read_range_of(**file, key, offset, length);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return std::move(*bytes);
}

Result<std::shared_ptr<const OpenedKey>> FileStore::open_key(std::string_view key) const {
  auto file = open_file(root_fd_, key);
  if (!file) return std::unexpected(std::move(file).error());
  if (!*file) return nullptr;
  return std::make_shared<const OpenFileKey>(std::string(key), std::move(**file));
}

Result<std::optional<std::vector<std::string>>> FileStore::list(std::string_view prefix,
                                                                std::size_t max_entries) const {
  // The folder is opened component by component like a key's, without following links; the root is opened
  // anew, so that concurrent listings have their own read positions.
  int fd = ::openat(root_fd_, ".", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return std::unexpected(os_error(prefix, errno));
  // An empty prefix skips the loop and lists the root. Unlike in keys, one trailing slash is
  // accepted: "c/0/" ends after component 0, because start then equals the prefix size. A leading
  // slash yields an empty component and is refused.
  for (std::size_t start = 0; start < prefix.size();) {
    const std::size_t slash = std::min(prefix.find('/', start), prefix.size());
    const std::string component(prefix.substr(start, slash - start));
    start = slash + 1;
    if (component.empty() || component == "." || component == "..") {
      ::close(fd);
      return std::unexpected(
          Error(Error::Kind::InvalidArgument, fmt::format("{}: not a folder of the store", prefix)));
    }
    const int next = ::openat(fd, component.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY);
    // Kept before the close of the parent, which may change errno.
    const int e = errno;
    ::close(fd);
    if (next < 0) {
      // A missing folder is an empty list, not none, which would mean that the listing is
      // unavailable or too long.
      if (e == ENOENT) return std::vector<std::string>{};
      return std::unexpected(os_error(prefix, e));
    }
    fd = next;
  }
  // On success the stream owns the descriptor, and closedir releases both; on failure it still has
  // to be closed here.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(os_error(prefix, e));
  }
  std::vector<std::string> names;
  bool complete = true;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) {
        const int e = errno;
        ::closedir(dir);
        return std::unexpected(os_error(prefix, e));
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Tested when a further name turns up, so a folder with exactly max_entries names is returned
    // in full. With a limit of 2, a third name discards the list and gives none rather than a
    // partial result.
    if (names.size() == max_entries) {
      complete = false;
      break;
    }
    names.emplace_back(name);
  }
  ::closedir(dir);
  if (!complete) return std::nullopt;
  return names;
}

}  // namespace ij::io::zarr
