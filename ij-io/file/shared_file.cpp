#include "ij-io/file/shared_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {

struct SharedFile::Descriptor {
  int fd = -1;
  SourceFingerprint opened;  ///< taken right after the open, before any read
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd); }
};

namespace {

struct RegistryState {
  std::mutex mutex;  ///< the registry lock: first in the lock order, before any entry's lock
  std::unordered_map<std::string, std::weak_ptr<SourceFileEntry>> sources;
  std::vector<std::weak_ptr<const std::filesystem::path>> zarr_roots;
};

RegistryState& registry() {
  static RegistryState state;  // created on first use; never destroyed before exit
  return state;
}

IoError source_changed(const std::filesystem::path& path) {
  return IoError::io(
      fmt::format("Source image changed while open; import the folder again: {}", path.string()));
}

std::optional<FileTime> valid_time(const struct statx_timestamp& t) {
  if (t.tv_nsec >= 1'000'000'000u) return std::nullopt;
  return FileTime{t.tv_sec, t.tv_nsec};
}

std::expected<SourceFingerprint, IoError> fingerprint_of_descriptor(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return std::unexpected(IoError::os(errno));
  SourceFingerprint f;
  f.size = st.stx_size;
  f.device = static_cast<std::int32_t>(makedev(st.stx_dev_major, st.stx_dev_minor));
  f.inode = st.stx_ino;
  if (st.stx_mask & STATX_MTIME) f.modified = valid_time(st.stx_mtime);
  if (st.stx_mask & STATX_BTIME) f.created = valid_time(st.stx_btime);
  return f;
}

void drop_dead_roots(std::vector<std::weak_ptr<const std::filesystem::path>>& roots) {
  std::erase_if(roots, [](const auto& w) { return w.expired(); });
}

}  // namespace

std::expected<SharedFile, IoError> SharedFile::open(const std::filesystem::path& path) {
  // Opened without blocking, so that a FIFO named as an image cannot stall the opener until a writer
  // appears; blocking mode is restored at once, and positioned reads of such a file then fail.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::os(errno));
  auto descriptor = std::make_shared<Descriptor>(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(IoError::os(errno));
  auto opened = fingerprint_of_descriptor(fd);
  if (!opened) return std::unexpected(std::move(opened).error());
  descriptor->opened = *opened;
  return SharedFile(path, std::move(descriptor));
}

int SharedFile::descriptor() const noexcept { return fd_->fd; }

std::expected<std::uint64_t, IoError> SharedFile::size() const {
  struct stat st {};
  if (::fstat(fd_->fd, &st) != 0) return std::unexpected(IoError::os(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, IoError> SharedFile::read_at(std::uint64_t offset,
                                                        std::span<std::byte> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX) - done) break;  // past any possible file end
    const std::size_t want = std::min<std::size_t>(out.size() - done, max_read_per_call);
    const ssize_t got = ::pread(fd_->fd, out.data() + done, want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<void, IoError> SharedFile::read_exact_at(std::uint64_t offset, std::span<std::byte> out) const {
  auto got = read_at(offset, out);
  if (!got) return std::unexpected(std::move(got).error());
  if (*got != out.size()) return std::unexpected(IoError::io("failed to fill whole buffer"));
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> SharedFile::read_bounded(std::uint64_t limit_bytes,
                                                                           std::string_view label) const {
  auto file_size = size();
  if (!file_size) return std::unexpected(std::move(file_size).error());
  if (*file_size > limit_bytes) return std::unexpected(encoded_input_too_large(label, limit_bytes));
  // Read one byte more than the limit allows, so a file that grew since its size was taken is caught.
  const std::uint64_t cap = limit_bytes + 1;
  std::vector<std::uint8_t> bytes(std::min(cap, *file_size + 1));
  std::uint64_t done = 0;
  for (;;) {
    auto got = read_at(done, std::as_writable_bytes(std::span(bytes).subspan(done)));
    if (!got) return std::unexpected(std::move(got).error());
    done += *got;
    if (done < bytes.size() || bytes.size() == cap) break;
    bytes.resize(std::min(cap, bytes.size() * 2));
  }
  if (done > limit_bytes) return std::unexpected(encoded_input_too_large(label, limit_bytes));
  bytes.resize(done);
  return bytes;
}

std::expected<SourceFingerprint, IoError> SharedFile::fingerprint() const {
  return fingerprint_of_descriptor(fd_->fd);
}

const SourceFingerprint& SharedFile::opened_fingerprint() const noexcept { return fd_->opened; }

std::expected<void, IoError> SharedFile::check_unchanged() const {
  auto now = fingerprint_of_descriptor(fd_->fd);
  if (!now) return std::unexpected(std::move(now).error());
  if (*now != fd_->opened) return std::unexpected(source_file_changed());
  return {};
}

IoError source_file_changed() { return IoError::io("the file changed on disk since it was opened"); }

SourceFileEntry::~SourceFileEntry() {
  if (private_copy_) {
    std::error_code ignored;
    std::filesystem::remove(*private_copy_, ignored);
  }
}

std::optional<std::filesystem::path> SourceFileEntry::private_copy() const {
  std::scoped_lock lock(mutex_);
  return private_copy_;
}

bool SourceFileEntry::set_private_copy(std::filesystem::path copy) {
  std::scoped_lock lock(mutex_);
  if (private_copy_) return false;
  private_copy_ = std::move(copy);
  return true;
}

std::expected<SharedFile, IoError> SourceFileEntry::open_for_read() const {
  std::scoped_lock lock(mutex_);
  if (private_copy_) return SharedFile::open(*private_copy_);
  return open_checked_source(*this);
}

std::expected<SharedFile, IoError> open_checked_source(const SourceFileEntry& entry) {
  auto file = SharedFile::open(entry.path());
  if (!file) return std::unexpected(std::move(file).error());
  if (file->opened_fingerprint() != entry.fingerprint()) return std::unexpected(source_changed(entry.path()));
  return std::move(*file);
}

RegistryLock::RegistryLock() : lock_(registry().mutex) {}

namespace {

// A file's canonical path and the fingerprint read through a handle on it, found without the registry
// lock: an export that replaces the file meanwhile either comes before the fingerprint (which is then the
// new file's) or finds the entry and copies the file first; a later change fails the first read.
struct SourceIdentity {
  std::filesystem::path canonical;
  SourceFingerprint fingerprint;
};

std::expected<SourceFingerprint, IoError> fingerprint_of(const std::filesystem::path& canonical) {
  auto file = SharedFile::open(canonical);
  if (!file) return std::unexpected(std::move(file).error());
  return file->opened_fingerprint();
}  // the file closes here: sequence files stay closed between reads

std::expected<SourceIdentity, IoError> identify_source(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  auto fingerprint = fingerprint_of(canonical);
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  return SourceIdentity{std::move(canonical), *fingerprint};
}

// The same for a file whose folder is already canonical: the file's own name is canonical too unless it
// is a link, which the open refuses (ELOOP) and the whole path is then resolved. Saves the walk of every
// folder of the path per file, the most of a large sequence's registration.
std::expected<SourceIdentity, IoError> identify_source_in(const std::filesystem::path& canonical_folder,
                                                          const std::filesystem::path& path) {
  std::filesystem::path joined = canonical_folder / path.filename();
  const int fd = ::open(joined.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ELOOP) return identify_source(path);
    return std::unexpected(IoError::os(errno));
  }
  auto fingerprint = fingerprint_of_descriptor(fd);
  ::close(fd);
  if (!fingerprint) return std::unexpected(std::move(fingerprint).error());
  return SourceIdentity{std::move(joined), *fingerprint};
}

// Reuses the live entry of the path when its fingerprint is equal and it has no private copy, else makes
// a new entry that takes the map's slot.
std::shared_ptr<SourceFileEntry> enter_source(const RegistryLock&, SourceIdentity identity) {
  auto& sources = registry().sources;
  std::string key = identity.canonical.string();
  if (auto it = sources.find(key); it != sources.end()) {
    if (auto existing = it->second.lock()) {
      const bool copied = existing->private_copy().has_value();
      if (existing->fingerprint() == identity.fingerprint && !copied) return existing;
    }
  }
  auto entry = std::make_shared<SourceFileEntry>(std::move(identity.canonical), identity.fingerprint);
  sources[std::move(key)] = entry;
  return entry;
}

}  // namespace

std::expected<std::shared_ptr<SourceFileEntry>, IoError> register_source_file(
    const std::filesystem::path& path) {
  auto identity = identify_source(path);
  if (!identity) return std::unexpected(std::move(identity).error());
  RegistryLock lock;
  return enter_source(lock, std::move(*identity));
}

std::expected<std::vector<std::shared_ptr<SourceFileEntry>>, IoError> register_source_files(
    std::span<const std::filesystem::path> paths) {
  // Each distinct folder is resolved once; the listing gives a folder's files one after another.
  std::vector<std::optional<std::filesystem::path>> folders(paths.size());
  {
    std::filesystem::path last_folder, last_canonical;
    bool have_last = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::filesystem::path name = paths[i].filename();
      if (name.empty() || name == "." || name == "..") continue;
      const std::filesystem::path folder = paths[i].parent_path().empty() ? "." : paths[i].parent_path();
      if (!have_last || folder != last_folder) {
        std::error_code ec;
        last_canonical = std::filesystem::canonical(folder, ec);
        if (ec) last_canonical.clear();  // each file of it then reports its own error
        last_folder = folder;
        have_last = true;
      }
      if (!last_canonical.empty()) folders[i] = last_canonical;
    }
  }
  std::vector<std::optional<std::expected<SourceIdentity, IoError>>> identities(paths.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size(), 64), [&](const auto& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i)
      identities[i] = folders[i] ? identify_source_in(*folders[i], paths[i]) : identify_source(paths[i]);
  });
  std::vector<std::shared_ptr<SourceFileEntry>> entries;
  entries.reserve(paths.size());
  for (auto& identity : identities)
    if (!*identity) return std::unexpected(std::move(*identity).error());
  RegistryLock lock;
  for (auto& identity : identities) entries.push_back(enter_source(lock, std::move(**identity)));
  return entries;
}

std::optional<std::weak_ptr<SourceFileEntry>> find_open_source_file(
    const RegistryLock&, const std::filesystem::path& canonical_path) {
  auto& sources = registry().sources;
  auto it = sources.find(canonical_path.string());
  if (it == sources.end()) return std::nullopt;
  return it->second;
}

void prune_source_registry() {
  RegistryLock lock;
  prune_source_registry(lock);
}

void prune_source_registry(const RegistryLock&) {
  std::erase_if(registry().sources, [](const auto& kv) { return kv.second.expired(); });
}

std::size_t source_registry_size(const RegistryLock&) { return registry().sources.size(); }

void register_zarr_root(const RegistryLock&, const std::shared_ptr<const std::filesystem::path>& root) {
  auto& roots = registry().zarr_roots;
  drop_dead_roots(roots);
  roots.push_back(root);
}

std::vector<std::shared_ptr<const std::filesystem::path>> open_zarr_roots(const RegistryLock&) {
  auto& roots = registry().zarr_roots;
  drop_dead_roots(roots);
  std::vector<std::shared_ptr<const std::filesystem::path>> live;
  for (const auto& w : roots)
    if (auto s = w.lock()) live.push_back(std::move(s));
  return live;
}

}  // namespace ij::io
