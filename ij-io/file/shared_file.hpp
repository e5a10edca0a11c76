#pragma once
// Input files that outlive the open: `SharedFile` keeps one read-only descriptor open for every lazy plane
// that reads it (positioned reads only, so any number of threads read at once), and the process-wide
// `OpenSourceRegistry` tracks the files of image sequences, which stay closed between reads and are
// checked against a fingerprint of their identity and times at every read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ij-io/io_error.hpp"

namespace ij::io {

/// A time as seconds and nanoseconds (below 1,000,000,000).
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
};

/// What identifies one version of a file: any change of size, device, inode or either time (a touch, a
/// replacement by a copy with the same size and times but a new inode) makes a different fingerprint.
struct SourceFingerprint {
  std::uint64_t size = 0;
  std::int32_t device = 0;
  std::uint64_t inode = 0;
  std::optional<FileTime> modified;  ///< absent when the system reports no valid time
  std::optional<FileTime> created;   ///< birth time; absent when not valid
  friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

/// An open read-only file with the path it was opened by. Copies share the descriptor, which is closed
/// when the last copy goes. Every read is positioned (`pread`); there is no shared seek offset, so all
/// member functions may be called from any number of threads at once.
///
/// The descriptors of all shared files together stay within `open_descriptor_budget()`: past it the least
/// recently used idle ones are closed, and a later read reopens the file where it then lies and goes on only
/// when its fingerprint is the one taken at the first open; a file that is gone or replaced meanwhile fails
/// that read with `source_file_changed()`. A long series of files thus opens under any descriptor limit.
class SharedFile {
 public:
  /// Opens `path` read-only and keeps a copy of the path. Fails with the system's `Io` error.
  [[nodiscard]] static std::expected<SharedFile, IoError> open(const std::filesystem::path& path);

  /// Opens `path` read-only only when it lies inside `folder` ("." when empty) once every link is resolved:
  /// a relative `path` is resolved from the folder's descriptor (`openat2` with RESOLVE_BENEATH, so no link
  /// or ".." can lead out and nothing changes between the check and the open); an absolute one must name a
  /// place inside the folder (as given or resolved). Only regular files open. A path that leaves the folder
  /// fails with `payload_outside_folder(label, path)`, another file type with `payload_not_regular(label,
  /// path)`; the system's errors are `Io`. `label` names what the file is for ("ElementDataFile").
  [[nodiscard]] static std::expected<SharedFile, IoError> open_inside(const std::filesystem::path& folder,
                                                                      const std::filesystem::path& path,
                                                                      std::string_view label);

  /// The path the file was opened by, for messages and for choosing decoders.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// The descriptor, valid while this object lives, for readers that stream through it (an inflater).
  /// Never seek on it. It is exempt from the descriptor budget from then on (reopened first if the budget
  /// had closed it: the reopen's errors as for `read_at`).
  [[nodiscard]] std::expected<int, IoError> descriptor() const;
  /// The current file size in bytes from the file system (`Io` on failure).
  [[nodiscard]] std::expected<std::uint64_t, IoError> size() const;
  /// Reads up to `out.size()` bytes at `offset`; fewer only at the end of the file. `Io` on a system error.
  [[nodiscard]] std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                                            std::span<std::byte> out) const;
  /// Reads the bytes from `offset` on into `pieces`, each filled before the next (`preadv`), so that the
  /// parts of one span of the file land where they belong in one call; a piece may be scratch for bytes not
  /// wanted, and several pieces may share it. Returns the bytes read, fewer only at the end of the file;
  /// `Io` on a system error.
  [[nodiscard]] std::expected<std::size_t, IoError> read_pieces_at(
      std::uint64_t offset, std::span<const std::span<std::byte>> pieces) const;
  /// Fills `out` from `offset`, or fails with `Io`: the system's error, or `IoError::short_read(what)`
  /// when the file ends first.
  [[nodiscard]] std::expected<void, IoError> read_exact_at(
      std::uint64_t offset, std::span<std::byte> out,
      IoError::ShortRead what = IoError::ShortRead::Data) const;
  /// The whole file, at most `limit_bytes`: a larger file fails with `encoded_input_too_large(label, limit)`
  /// (`Context`), also when it grows while being read. `Io` on read errors.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_bounded(std::uint64_t limit_bytes,
                                                                               std::string_view label) const;
  /// The fingerprint of the open handle's file as the system reports it now (`Io` on failure).
  [[nodiscard]] std::expected<SourceFingerprint, IoError> fingerprint() const;
  /// The fingerprint taken when the file was opened.
  [[nodiscard]] const SourceFingerprint& opened_fingerprint() const noexcept;
  /// Whether the open file is still the version that was opened: `source_file_changed()` when it was
  /// rewritten, truncated, extended or touched since (one status read, no data read); `Io` when its status
  /// cannot be read. Lazy readers call it before and after each read, so that a plane is never made of
  /// another version's bytes. Any thread.
  [[nodiscard]] std::expected<void, IoError> check_unchanged() const;

  /// How much of a mapping a reader will touch: all of it, so that its page table is best filled at once,
  /// or a few scattered parts (the directories of a file), whose pages are better faulted in as they are met.
  enum class MapUse : std::uint8_t { whole, parts };

  /// The whole file as it was opened, mapped read-only once (on first call) and kept until the last copy
  /// goes: a reader that picks a few samples out of every row of a large file (a column through all slices)
  /// touches only the cache lines it needs instead of copying every row. With `MapUse::whole` the page
  /// table is filled at once (once per file) when the file is at most a quarter of the memory. `Io` when the
  /// file is empty, does not map, or changed since it was opened; the caller checks `check_unchanged`
  /// around its reads as for positioned reads, since a file truncated while mapped cannot be read at all.
  /// Any thread.
  [[nodiscard]] std::expected<std::span<const std::byte>, IoError> mapped(MapUse use = MapUse::whole) const;

  /// Runs `copy(context)`, which reads from a span of `mapped()`, so that a file cut shorter by another
  /// program meanwhile ends the copy early with "the file changed on disk since it was opened" instead of a
  /// bus error that would end the process. `copy` is plain code that owns nothing (it is left without
  /// unwinding when the file is gone) and only reads the mapping and writes its own output. Any thread.
  [[nodiscard]] static std::expected<void, IoError> copy_from_mapping(void (*copy)(void* context),
                                                                      void* context);

 private:
  struct Descriptor;
  [[nodiscard]] static std::expected<SharedFile, IoError> adopt(int fd, const std::filesystem::path& path);
  SharedFile(std::filesystem::path path, std::shared_ptr<const Descriptor> fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  std::shared_ptr<const Descriptor> fd_;
};

/// How many descriptors shared files keep open at most (idle ones; reads in progress may pass it): a quarter
/// of the process's soft descriptor limit, read now, within `min_open_descriptor_budget` …
/// `max_open_descriptor_budget`. Any thread.
[[nodiscard]] std::size_t open_descriptor_budget();
/// How many descriptors shared files hold open now (for tests and diagnostics). Any thread.
[[nodiscard]] std::size_t open_shared_descriptors();

/// `Message` "{label} {path} lies outside the folder of the file that names it; a payload must lie beside
/// its header": a payload or member named by a file (or met in an opened folder) resolves to a place outside
/// that folder.
[[nodiscard]] IoError payload_outside_folder(std::string_view label, const std::filesystem::path& path);
/// `Message` "{label} {path} must name a regular file".
[[nodiscard]] IoError payload_not_regular(std::string_view label, const std::filesystem::path& path);

/// `Io` "the file changed on disk since it was opened": a lazily read file was rewritten after its open.
[[nodiscard]] IoError source_file_changed();

/// One registered image-sequence file: its canonical path, the fingerprint taken at registration, and the
/// private copy an export gives it before replacing the file. Shared by the planes that read the file;
/// the registry holds only a weak handle. The private copy is deleted from disk with the entry.
class SourceFileEntry {
 public:
  SourceFileEntry(std::filesystem::path canonical_path, SourceFingerprint fingerprint)
      : path_(std::move(canonical_path)), fingerprint_(fingerprint) {}
  SourceFileEntry(const SourceFileEntry&) = delete;
  SourceFileEntry& operator=(const SourceFileEntry&) = delete;
  ~SourceFileEntry();

  /// The canonical path of the registered file.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const SourceFingerprint& fingerprint() const noexcept { return fingerprint_; }
  /// The private copy, when one was set. Takes the entry's lock.
  [[nodiscard]] std::optional<std::filesystem::path> private_copy() const;
  /// Sets the private copy, once: false (and nothing changed) when one is already set. The entry then
  /// owns the file and deletes it when dropped. Takes the entry's lock; the caller holds the registry lock.
  bool set_private_copy(std::filesystem::path copy);
  /// What a plane of this file reads: the private copy when set (no check), else the registered file
  /// after `open_checked_source`. Holds the entry's lock only while it opens and checks, never longer.
  [[nodiscard]] std::expected<SharedFile, IoError> open_for_read() const;

 private:
  std::filesystem::path path_;
  SourceFingerprint fingerprint_;
  mutable std::mutex mutex_;  ///< guards private_copy_; taken after the registry lock, never before
  std::optional<std::filesystem::path> private_copy_;
};

/// Opens the entry's registered path and compares its fingerprint; a changed file fails with the `Io`
/// text "Source image changed while open; import the folder again: {path}". The caller holds the entry's
/// lock (or knows no private copy can appear meanwhile).
[[nodiscard]] std::expected<SharedFile, IoError> open_checked_source(const SourceFileEntry& entry);

/// Proof that the caller holds the process-wide registry lock; functions that need the lock take one.
/// Held only for lookups, registration and the final checks and rename of an export, never across TBB work.
class RegistryLock {
 public:
  RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

/// The registration half of opening a sequence file: canonicalises `path`, reads its fingerprint through
/// an open handle, then under the registry lock reuses the live entry of that path when its fingerprint is
/// equal and it has no private copy, else makes a new entry that takes the map's slot. `Io` errors when the
/// path cannot be canonicalised, opened or examined. Takes the registry lock itself.
[[nodiscard]] std::expected<std::shared_ptr<SourceFileEntry>, IoError> register_source_file(
    const std::filesystem::path& path);

/// `register_source_file` for many files at once (the files of one sequence), entries in the order of
/// `paths`: each distinct folder is canonicalised once, the files are opened and examined in parallel on
/// the data-parallel pool, and the registry lock is taken only to enter them. The first failing file's
/// `Io` error (in order) fails the whole call. Any thread not holding the registry lock.
[[nodiscard]] std::expected<std::vector<std::shared_ptr<SourceFileEntry>>, IoError> register_source_files(
    std::span<const std::filesystem::path> paths);

/// The stored weak handle for a canonical path, or nothing (a hash lookup). The entry may be dead.
[[nodiscard]] std::optional<std::weak_ptr<SourceFileEntry>> find_open_source_file(
    const RegistryLock& lock, const std::filesystem::path& canonical_path);

/// Removes dead entries from the source map. Takes the registry lock itself.
void prune_source_registry();
/// The same with the lock already held.
void prune_source_registry(const RegistryLock& lock);

/// Number of keys in the source map, dead ones included (for tests and diagnostics).
[[nodiscard]] std::size_t source_registry_size(const RegistryLock& lock);

/// Appends a weak handle to the canonical root of an opened Zarr store, after dropping dead handles.
void register_zarr_root(const RegistryLock& lock, const std::shared_ptr<const std::filesystem::path>& root);

/// The roots of the Zarr stores still open, after dropping dead handles.
[[nodiscard]] std::vector<std::shared_ptr<const std::filesystem::path>> open_zarr_roots(
    const RegistryLock& lock);

}  // namespace ij::io
