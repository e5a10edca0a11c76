#include "ij-io/file/shared_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <mutex>

#include "ij-core/utf8.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {

// The descriptor of a shared file and its place in the process-wide descriptor budget. A series or folder
// of many files keeps one `SharedFile` per file for the document's life, far more than the process may
// hold open, so only the most recently used of them stay open: the budget closes the least recently used
// descriptor that no read is using, and the next read reopens the file by its resolved path and accepts it
// only with the fingerprint taken at the first open (the same device, inode, size and times).
//
// A read pins the descriptor by counting itself in `users` before it loads `fd`; the budget takes `fd`
// away (-1) before it looks at `users` and puts it back when a read has come, so a descriptor is never
// closed under a read, and a read that finds -1 reopens under the budget's lock.
struct SharedFile::Descriptor {
  mutable std::atomic<int> fd{-1};
  mutable std::atomic<int> users{0};
  mutable std::atomic<std::uint64_t> last_use{0};
  SourceFingerprint opened;  ///< taken right after the open, before any read
  // Guarded by the budget's lock.
  mutable bool pinned = false;                ///< never closed by the budget: a raw descriptor was handed out
  mutable std::size_t slot = no_slot;         ///< index in the budget's open list, or `no_slot`
  mutable std::filesystem::path reopen_path;  ///< where the file was when the budget closed it
  static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
  // The read-only mapping of `mapped()`, made once; a failure is kept and not retried.
  mutable std::once_flag map_once;
  mutable const std::byte* map_start = nullptr;
  mutable std::size_t map_length = 0;
  mutable int map_errno = 0;
  mutable std::once_flag fill_once;  ///< the page table filled for a reader of the whole mapping

  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  // The open descriptor for one read, reopened when the budget closed it; pair with `release`.
  [[nodiscard]] std::expected<int, IoError> acquire() const;
  void release() const noexcept { users.fetch_sub(1); }
  // Enters this open descriptor in the budget, closing others past it.
  void enter_budget() const;

 private:
  [[nodiscard]] std::expected<int, IoError> reopen() const;
};

namespace {

struct DescriptorBudget {
  std::mutex mutex;  ///< guards `open` and the descriptors' budget fields; no other lock is taken inside
  std::vector<const void*> open;  ///< the descriptors the budget holds open (as `Descriptor*`)
  std::atomic<std::uint64_t> clock{0};
};

DescriptorBudget& descriptor_budget() {
  // Never destroyed: shared files held by static objects are closed after every other static is gone.
  static DescriptorBudget* const budget = new DescriptorBudget;
  return *budget;
}

}  // namespace

std::size_t open_descriptor_budget() {
  // A quarter of the process's limit, so that the rest of the program (windows, pipes, pools, files being
  // written) keeps most of it.
  struct rlimit limit {};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    soft = limit.rlim_cur;
  else if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    soft = max_open_descriptor_budget * 4;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(soft / 4, min_open_descriptor_budget, max_open_descriptor_budget));
}

std::size_t open_shared_descriptors() {
  DescriptorBudget& budget = descriptor_budget();
  std::scoped_lock lock(budget.mutex);
  return budget.open.size();
}

namespace {

// The resolved path of an open descriptor, as the kernel reports it.
std::optional<std::filesystem::path> descriptor_path(int fd) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !resolved.is_absolute()) return std::nullopt;
  return resolved;
}

}  // namespace

SharedFile::Descriptor::~Descriptor() {
  {
    DescriptorBudget& budget = descriptor_budget();
    std::scoped_lock lock(budget.mutex);
    if (slot != no_slot) {
      budget.open[slot] = budget.open.back();
      static_cast<const Descriptor*>(budget.open[slot])->slot = slot;
      budget.open.pop_back();
    }
  }
  if (map_start) ::munmap(const_cast<std::byte*>(map_start), map_length);
  if (const int f = fd.load(); f >= 0) ::close(f);
}

void SharedFile::Descriptor::enter_budget() const {
  DescriptorBudget& budget = descriptor_budget();
  const std::size_t allowed = open_descriptor_budget();
  std::scoped_lock lock(budget.mutex);
  if (slot == no_slot) {
    slot = budget.open.size();
    budget.open.push_back(this);
  }
  last_use.store(budget.clock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  // Close the least recently used idle descriptors past the budget; ones in use or pinned are passed over,
  // so the list may stay over the budget while many reads run at once.
  if (budget.open.size() <= allowed) return;
  // Down to three quarters at once, so that opening file after file of a long series sorts the list once
  // per quarter of the budget, not once per file.
  const std::size_t target = allowed - allowed / 4;
  std::vector<const Descriptor*> candidates;
  for (const void* entry : budget.open) {
    const auto* d = static_cast<const Descriptor*>(entry);
    if (d != this && !d->pinned) candidates.push_back(d);
  }
  std::sort(candidates.begin(), candidates.end(), [](const Descriptor* a, const Descriptor* b) {
    return a->last_use.load(std::memory_order_relaxed) < b->last_use.load(std::memory_order_relaxed);
  });
  for (const Descriptor* d : candidates) {
    if (budget.open.size() <= target) break;
    const int f = d->fd.exchange(-1);
    if (f < 0) continue;
    // An unlinked file (an expanded payload, a file deleted since) cannot be opened again by a name.
    struct stat st {};
    std::optional<std::filesystem::path> where;
    if (::fstat(f, &st) == 0 && st.st_nlink > 0) where = descriptor_path(f);
    if (d->users.load() != 0 || !where) {
      d->fd.store(f);  // in use, or nothing to reopen it by: it stays open
      if (!where) d->pinned = true;
      continue;
    }
    d->reopen_path = std::move(*where);
    ::close(f);
    budget.open[d->slot] = budget.open.back();
    static_cast<const Descriptor*>(budget.open[d->slot])->slot = d->slot;
    budget.open.pop_back();
    d->slot = no_slot;
  }
}

std::expected<int, IoError> SharedFile::Descriptor::acquire() const {
  users.fetch_add(1);
  if (const int f = fd.load(); f >= 0) {
    // The clock moves only when a descriptor enters the budget, so reads touch no shared counter; files
    // read since the last open tie as the most recent, which is all the closing order needs.
    last_use.store(descriptor_budget().clock.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return f;
  }
  auto reopened = reopen();
  if (!reopened) release();
  return reopened;
}

namespace {
std::expected<SourceFingerprint, IoError> fingerprint_of_descriptor(int fd);
}  // namespace

std::expected<int, IoError> SharedFile::Descriptor::reopen() const {
  std::filesystem::path where;
  {
    std::scoped_lock lock(descriptor_budget().mutex);
    if (const int f = fd.load(); f >= 0) return f;  // the budget put it back, or another read reopened it
    where = reopen_path;
  }
  // A file that is gone from where it was, or another file in its place, is a changed file: the document
  // must not go on with other bytes than the ones it was opened with.
  const int f = ::open(where.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (f < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::unexpected(source_file_changed());
    return std::unexpected(IoError::os(errno));
  }
  const int flags = ::fcntl(f, F_GETFL);
  if (flags < 0 || ::fcntl(f, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(f);
    return std::unexpected(IoError::os(error));
  }
  auto now = fingerprint_of_descriptor(f);
  if (!now || *now != opened) {
    ::close(f);
    if (!now) return std::unexpected(std::move(now).error());
    return std::unexpected(source_file_changed());
  }
  int expected = -1;
  if (!fd.compare_exchange_strong(expected, f)) {
    ::close(f);  // another read reopened it first
    return expected;
  }
  enter_budget();
  return f;
}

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
  return adopt(fd, path);
}

namespace {

// `relative` when it stays inside its base lexically: no ".." first, not empty.
std::optional<std::filesystem::path> inside_relative(const std::filesystem::path& path,
                                                     const std::filesystem::path& base) {
  const std::filesystem::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

bool lies_inside(const std::filesystem::path& resolved, const std::filesystem::path& folder) {
  const auto [f, r] = std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
  return f == folder.end() && r != resolved.end();
}

}  // namespace

std::expected<SharedFile, IoError> SharedFile::open_inside(const std::filesystem::path& folder,
                                                           const std::filesystem::path& path,
                                                           std::string_view label) {
  const std::filesystem::path base = folder.empty() ? std::filesystem::path(".") : folder;
  const int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(IoError::os(errno));
  struct DirGuard {
    int fd;
    ~DirGuard() { ::close(fd); }
  } dir_guard{dir};
  const std::optional<std::filesystem::path> dir_resolved = descriptor_path(dir);
  std::optional<std::filesystem::path> rel;
  if (path.is_absolute()) {
    std::error_code ec;
    rel = inside_relative(path, std::filesystem::absolute(base, ec));
    if (!rel && dir_resolved) rel = inside_relative(path, *dir_resolved);
  } else if (inside_relative(path, ".")) {
    rel = path;
  }
  if (!rel || rel->empty()) return std::unexpected(payload_outside_folder(label, path));

  // The kernel resolves every component beneath the folder's descriptor and refuses any step out of it
  // (EXDEV), absolute links included; without openat2 the descriptor's own resolved path is checked.
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, dir, rel->c_str(), &how, sizeof how));
  if (fd < 0 && errno == EXDEV) return std::unexpected(payload_outside_folder(label, path));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    fd = ::openat(dir, rel->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      const std::optional<std::filesystem::path> resolved = descriptor_path(fd);
      if (!dir_resolved || !resolved || !lies_inside(*resolved, *dir_resolved)) {
        ::close(fd);
        return std::unexpected(payload_outside_folder(label, path));
      }
    }
  }
  if (fd < 0) return std::unexpected(IoError::os(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(payload_not_regular(label, path));
  }
  return adopt(fd, path);
}

std::expected<SharedFile, IoError> SharedFile::adopt(int fd, const std::filesystem::path& path) {
  auto descriptor = std::make_shared<Descriptor>(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(IoError::os(errno));
  auto opened = fingerprint_of_descriptor(fd);
  if (!opened) return std::unexpected(std::move(opened).error());
  descriptor->opened = *opened;
  descriptor->enter_budget();
  return SharedFile(path, std::move(descriptor));
}

namespace {

// One read's hold on a shared descriptor.
template <class D>
class DescriptorUse {
 public:
  explicit DescriptorUse(const D& d) : d_(d), fd_(d.acquire()) {}
  ~DescriptorUse() {
    if (fd_) d_.release();
  }
  DescriptorUse(const DescriptorUse&) = delete;
  DescriptorUse& operator=(const DescriptorUse&) = delete;
  [[nodiscard]] const std::expected<int, IoError>& fd() const noexcept { return fd_; }

 private:
  const D& d_;
  std::expected<int, IoError> fd_;
};

}  // namespace

std::expected<int, IoError> SharedFile::descriptor() const {
  DescriptorUse use(*fd_);
  if (!use.fd()) return use.fd();
  std::scoped_lock lock(descriptor_budget().mutex);
  fd_->pinned = true;
  return use.fd();
}

std::expected<std::uint64_t, IoError> SharedFile::size() const {
  DescriptorUse use(*fd_);
  if (!use.fd()) return std::unexpected(use.fd().error());
  struct stat st {};
  if (::fstat(*use.fd(), &st) != 0) return std::unexpected(IoError::os(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::size_t, IoError> SharedFile::read_at(std::uint64_t offset,
                                                        std::span<std::byte> out) const {
  DescriptorUse use(*fd_);
  if (!use.fd()) return std::unexpected(use.fd().error());
  const int fd = *use.fd();
  std::size_t done = 0;
  while (done < out.size()) {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX) - done) break;  // past any possible file end
    const std::size_t want = std::min<std::size_t>(out.size() - done, max_read_per_call);
    const ssize_t got = ::pread(fd, out.data() + done, want, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::expected<std::size_t, IoError> SharedFile::read_pieces_at(
    std::uint64_t offset, std::span<const std::span<std::byte>> pieces) const {
  DescriptorUse use(*fd_);
  if (!use.fd()) return std::unexpected(use.fd().error());
  const int fd = *use.fd();
  // At most IOV_MAX pieces and `max_read_per_call` bytes per call; a short read resumes inside the piece
  // it stopped in. `piece` is the first piece with room left, `into_piece` the bytes it holds already.
  std::array<iovec, IOV_MAX> vectors;
  std::size_t done = 0, piece = 0, into_piece = 0;
  const auto settle = [&] {
    while (piece < pieces.size() && into_piece == pieces[piece].size()) ++piece, into_piece = 0;
  };
  settle();
  while (piece < pieces.size()) {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX) - done) break;  // past any possible file end
    std::size_t count = 0, want = 0;
    for (std::size_t k = piece; k < pieces.size() && count < vectors.size() && want < max_read_per_call;
         ++k) {
      const std::size_t skip = k == piece ? into_piece : 0;
      const std::size_t length = std::min<std::size_t>(pieces[k].size() - skip, max_read_per_call - want);
      if (length == 0) continue;
      vectors[count++] = iovec{pieces[k].data() + skip, length};
      want += length;
    }
    const ssize_t got =
        ::preadv(fd, vectors.data(), static_cast<int>(count), static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::os(errno));
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
    for (std::size_t left = static_cast<std::size_t>(got); left > 0;) {
      const std::size_t take = std::min(left, pieces[piece].size() - into_piece);
      into_piece += take;
      left -= take;
      settle();
    }
  }
  return done;
}

std::expected<void, IoError> SharedFile::read_exact_at(std::uint64_t offset, std::span<std::byte> out,
                                                       IoError::ShortRead what) const {
  auto got = read_at(offset, out);
  if (!got) return std::unexpected(std::move(got).error());
  if (*got != out.size()) return std::unexpected(IoError::short_read(what));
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
  DescriptorUse use(*fd_);
  if (!use.fd()) return std::unexpected(use.fd().error());
  return fingerprint_of_descriptor(*use.fd());
}

const SourceFingerprint& SharedFile::opened_fingerprint() const noexcept { return fd_->opened; }

std::expected<void, IoError> SharedFile::check_unchanged() const {
  DescriptorUse use(*fd_);
  if (!use.fd()) return std::unexpected(use.fd().error());
  auto now = fingerprint_of_descriptor(*use.fd());
  if (!now) return std::unexpected(std::move(now).error());
  if (*now != fd_->opened) return std::unexpected(source_file_changed());
  return {};
}

namespace {

// A page of a mapped file that was cut shorter cannot be read: the kernel raises SIGBUS at the load. While a
// thread copies out of a mapping, the handler leaves the copy through that thread's jump buffer; a bus
// error anywhere else goes on to the handler that was there before, or ends the process as it would have.
thread_local sigjmp_buf* mapping_copy_guard = nullptr;
struct sigaction previous_bus_action {};

void on_bus_error(int signal, siginfo_t* info, void* context) {
  if (sigjmp_buf* guard = mapping_copy_guard) siglongjmp(*guard, 1);
  if (previous_bus_action.sa_flags & SA_SIGINFO) {
    previous_bus_action.sa_sigaction(signal, info, context);
    return;
  }
  if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
    previous_bus_action.sa_handler(signal);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

bool install_bus_error_handler() {
  struct sigaction action {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGBUS, &action, &previous_bus_action) == 0;
}

// Kept apart so that no object with a destructor lives in the frame the handler jumps back into.
// The jump back restores the thread's signal mask: a handler that runs ours (a sanitizer's runtime, a crash
// reporter) may have blocked every signal for its duration, whatever SA_NODEFER asked, and a thread left
// with that mask would be ended by its next bus error instead of recovering.
[[gnu::noinline]] bool run_guarded_copy(void (*copy)(void*), void* context) noexcept {
  sigjmp_buf guard;
  sigjmp_buf* const outer = mapping_copy_guard;
  if (sigsetjmp(guard, 1) != 0) {
    mapping_copy_guard = outer;
    return false;
  }
  mapping_copy_guard = &guard;
  copy(context);
  mapping_copy_guard = outer;
  return true;
}

}  // namespace

std::expected<void, IoError> SharedFile::copy_from_mapping(void (*copy)(void* context), void* context) {
  static const bool installed = install_bus_error_handler();
  if (!installed) return std::unexpected(IoError::os(EINVAL));
  if (!run_guarded_copy(copy, context)) return std::unexpected(source_file_changed());
  return {};
}

std::expected<std::span<const std::byte>, IoError> SharedFile::mapped(MapUse use) const {
  const Descriptor& d = *fd_;
  std::call_once(d.map_once, [&d] {
    const std::uint64_t size = d.opened.size;
    if (size == 0 || size > SIZE_MAX) {
      d.map_errno = EINVAL;
      return;
    }
    DescriptorUse held(d);
    if (!held.fd()) {
      d.map_errno = EBADF;
      return;
    }
    void* start = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, *held.fd(), 0);
    if (start == MAP_FAILED) {
      d.map_errno = errno;
      return;
    }
    d.map_start = static_cast<const std::byte*>(start);
    d.map_length = static_cast<std::size_t>(size);
  });
  if (!d.map_start) return std::unexpected(IoError::os(d.map_errno));
  if (use == MapUse::whole)
    std::call_once(d.fill_once, [&d] {
      // Filling the page table at once costs a few milliseconds per gigabyte of cached file; faulting the
      // pages in one by one as a column walks through them costs seconds. Filling also reads the whole
      // file, so a file too large to stay cached beside everything else is faulted in as it is read. Advice
      // only: where the kernel cannot fill it, the pages fault in as before.
      const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
      if (pages > 0 && page > 0 &&
          d.map_length <= static_cast<std::uint64_t>(pages) / 4 * static_cast<std::uint64_t>(page))
        (void)::madvise(const_cast<std::byte*>(d.map_start), d.map_length, MADV_POPULATE_READ);
    });
  if (auto r = check_unchanged(); !r) return std::unexpected(std::move(r).error());
  return std::span(d.map_start, d.map_length);
}

IoError payload_outside_folder(std::string_view label, const std::filesystem::path& path) {
  return IoError::message(fmt::format(
      "{} {} lies outside the folder of the file that names it; a payload must lie beside its header", label,
      ij::core::utf8_lossy(path.string())));
}

IoError payload_not_regular(std::string_view label, const std::filesystem::path& path) {
  return IoError::message(
      fmt::format("{} {} must name a regular file", label, ij::core::utf8_lossy(path.string())));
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
  // The fingerprint must belong to the file at the canonical path: a link swapped into the path after it
  // was resolved would otherwise make a file elsewhere the registered version.
  auto fd = file->descriptor();
  if (!fd) return std::unexpected(std::move(fd).error());
  if (descriptor_path(*fd) != canonical) return std::unexpected(source_changed(canonical));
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
