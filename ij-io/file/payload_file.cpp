/*
 * Provides the two ends of expanding a compressed payload: a temporary file without a name that
 * takes the expanded bytes, and a pull-style zlib reader that produces them. The reader fetches
 * compressed input with positioned reads and hands out whatever each step yields, so a caller
 * loops over `read` and passes the bytes to `TempPayload::write`. Once all is written, the file is
 * reopened for reading. End of stream, truncation and corruption are recorded in the reader's
 * state, where they can be queried after `read` returns.
 */
#include "ij-io/file/payload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

namespace ij::io {
namespace {

std::filesystem::path temp_folder() {
  const char* dir = std::getenv("TMPDIR");
  // Only an absolute path is accepted; an unset, empty or relative TMPDIR falls back to /tmp, so
  // the result does not depend on the working directory.
  if (dir != nullptr && *dir == '/') return dir;
  return "/tmp";
}

constexpr std::size_t input_piece = 64 * 1024;

}  // namespace

std::expected<TempPayload, IoError> TempPayload::create() {
  const std::filesystem::path folder = temp_folder();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without unnamed files: a named one, private, and unlinked before anything is written.
    std::string name = (folder / "quellvista-payload-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::os(errno));
    if (::fchmod(fd, 0600) != 0 || ::unlink(name.c_str()) != 0) {
      // The error is saved first because the cleanup calls may overwrite `errno`. The unlink is
      // needed when `fchmod` failed, as the one in the condition was then skipped.
      const int error = errno;
      ::unlink(name.c_str());
      ::close(fd);
      return std::unexpected(IoError::os(error));
    }
  }
  return TempPayload(fd);
}

TempPayload::~TempPayload() {
  // A moved-from object holds -1, so the descriptor is closed once, by its last holder.
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> TempPayload::write(std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  // Counted only when the whole span has been written; after a failure the file may hold more
  // bytes than `written_` says.
  written_ += bytes.size();
  return {};
}

std::expected<SharedFile, IoError> TempPayload::reopen_for_reading() const {
  // A fresh read-only open of the same inode; it keeps the unnamed file alive after this object is gone.
  return SharedFile::open("/proc/self/fd/" + std::to_string(fd_));
}

// Kept on the heap so that moving the reader leaves the `z_stream` where it is: zlib's internal
// state points back to it, and `next_in` points into `input`.
struct InflateReader::State {
  z_stream z{};
  bool initialised = false;
  int fd = -1;
  std::uint64_t offset = 0;  ///< next file byte to read
  bool file_ended = false;
  bool finished = false;
  bool truncated = false;
  std::string error;
  std::vector<Bytef> input = std::vector<Bytef>(input_piece);

  ~State() {
    // `inflateEnd` may run only after a successful `inflateInit2`, which is what `initialised`
    // records.
    if (initialised) inflateEnd(&z);
  }

  // Call only when `avail_in` is 0, since it overwrites the input buffer and any bytes left in it
  // would be lost.
  std::expected<void, IoError> refill() {
    for (;;) {
      const ssize_t n = ::pread(fd, input.data(), input.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::os(errno));
      }
      offset += static_cast<std::uint64_t>(n);
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
      if (n == 0) file_ended = true;
      return {};
    }
  }
};

InflateReader::InflateReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
InflateReader::InflateReader(InflateReader&&) noexcept = default;
InflateReader::~InflateReader() = default;

std::expected<InflateReader, IoError> InflateReader::create(int fd, std::uint64_t offset, Format format) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->offset = offset;
  // 15 selects the largest window, 32 KiB, with a zlib header; adding 16 makes zlib expect a gzip
  // header and trailer instead.
  if (inflateInit2(&state->z, format == Format::Gzip ? 15 + 16 : 15) != Z_OK)
    return std::unexpected(IoError::io("cannot start the deflate decoder"));
  state->initialised = true;
  return InflateReader(std::move(state));
}

std::expected<InflateReader, IoError> InflateReader::create(const SharedFile& file, std::uint64_t offset,
                                                            Format format) {
  auto fd = file.descriptor();
  if (!fd) return std::unexpected(std::move(fd).error());
  return create(*fd, offset, format);
}

// Returns as soon as some output exists, so a short count does not mean the end. An empty `out`
// also gives 0, which makes `finished()` the way to tell the two apart.
std::expected<std::size_t, IoError> InflateReader::read(std::span<std::byte> out) {
  State& s = *state_;
  if (s.finished || out.empty()) return 0;
  s.z.next_out = reinterpret_cast<Bytef*>(out.data());
  // zlib counts in `uInt`, so a larger span is filled only in part and the caller asks again for
  // the rest.
  s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
  const uInt asked = s.z.avail_out;
  // Repeats while nothing has been produced, because a step may consume only header bytes. Without
  // this, such a step would return 0 and look like the end of the stream.
  while (s.z.avail_out == asked) {
    if (s.z.avail_in == 0) {
      if (auto r = s.refill(); !r) return std::unexpected(std::move(r).error());
      if (s.file_ended) {
        s.truncated = true;
        return std::unexpected(IoError::io("unexpected end of compressed stream"));
      }
    }
    const int rc = inflate(&s.z, Z_NO_FLUSH);
    // The final step may also deliver bytes; they are returned now, and the next call gives 0.
    if (rc == Z_STREAM_END) {
      s.finished = true;
      break;
    }
    // Other codes, including `Z_BUF_ERROR`, are not fatal: the loop goes round and refills once
    // the input is used up. zlib may leave `msg` null, hence the fallback text.
    if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR) {
      s.error = s.z.msg != nullptr ? s.z.msg : "corrupt stream";
      return std::unexpected(IoError::io("invalid compressed data: " + s.error));
    }
  }
  return asked - s.z.avail_out;
}

bool InflateReader::finished() const noexcept { return state_->finished; }
bool InflateReader::truncated_stream() const noexcept { return state_->truncated; }
const std::string& InflateReader::stream_error() const noexcept { return state_->error; }

std::expected<bool, IoError> InflateReader::ends_at_file_end() {
  State& s = *state_;
  // Input left in the buffer already proves that bytes follow the stream.
  if (!s.finished || s.z.avail_in != 0) return false;
  std::array<std::byte, 1> probe{};
  for (;;) {
    // `offset` lies just past everything read so far, so with the buffer empty a one-byte read
    // there tells whether the file goes on. The offset is not advanced, so the check can be
    // repeated.
    const ssize_t n = ::pread(s.fd, probe.data(), 1, static_cast<off_t>(s.offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    return n == 0;
  }
}

}  // namespace ij::io
