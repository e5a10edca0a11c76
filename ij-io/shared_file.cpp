/*
 * Wraps a POSIX file descriptor for positioned reads and loads small files whole on top of that.
 * Copies of a SharedFile point at one Handle, so the descriptor stays open until the last copy is
 * gone. A failed system call is reported from errno at once, before another call can overwrite it.
 */
#include "ij-io/shared_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ij::io {

// Not copyable, because a second owner of the same number would close it twice.
struct SharedFile::Handle {
  int fd = -1;
  explicit Handle(int f) : fd(f) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { ::close(fd); }
};

std::expected<SharedFile, IoError> SharedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  auto handle = std::make_shared<const Handle>(fd);
  return SharedFile(std::make_shared<const std::filesystem::path>(path), std::move(handle));
}

std::expected<std::uint64_t, IoError> SharedFile::size() const {
  struct stat st {};
  if (::fstat(handle_->fd, &st) != 0) return std::unexpected(IoError::os(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, IoError> SharedFile::read_at(std::uint64_t offset,
                                                        std::span<std::byte> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    // off_t is signed, so a larger offset would turn negative in the cast; it counts as past the
    // end instead.
    if (offset + done > static_cast<std::uint64_t>(INT64_MAX)) break;
    const ssize_t n =
        ::pread(handle_->fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before any data was moved, so the same range is asked for
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::vector<std::byte>, IoError> read_bounded(const SharedFile& file, std::uint64_t limit_bytes,
                                                            std::string_view label) {
  const auto too_large = [&] {
    return IoError::context(label,
                            fmt::format("Encoded input exceeds the {}-byte import limit", limit_bytes));
  };
  auto size = file.size();
  if (!size) return std::unexpected(std::move(size).error());
  if (*size > limit_bytes) return std::unexpected(too_large());
  // One byte more than the limit is the most ever read, so a file that grew since its size was taken is
  // caught without reading all of it.
  std::vector<std::byte> bytes(static_cast<std::size_t>(*size) + 1);
  std::size_t filled = 0;
  while (true) {
    auto n = file.read_at(filled, std::span(bytes).subspan(filled));
    if (!n) return std::unexpected(std::move(n).error());
    filled += *n;
    if (filled < bytes.size()) break;  // a short read is the end of the file
    if (filled > limit_bytes) return std::unexpected(too_large());
    // Reached only with a full buffer and filled at or below the limit, so the size always grows.
    // With limit 100 and a size first taken as 40, the buffer goes 41, 82, 101; filling 101 bytes
    // is the failure above.
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit_bytes + 1, 2 * bytes.size())));
  }
  bytes.resize(filled);
  return bytes;
}

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  const std::string text = name.native();
  if (text.empty() || text == "." || text == "..") return {};
  const std::size_t dot = text.rfind('.');
  // "Scan.TIF" gives "tif" and "a.tar.gz" gives "gz", while ".profile" gives nothing.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = text.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace ij::io
