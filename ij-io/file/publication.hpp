#pragma once
// Publishing exported files. Every export writes its content into a new temporary file in the destination's
// folder, forces it to stable storage, and only then, under the lock of the process-wide registry of open
// sources, checks the destination again, gives an open image sequence that reads the destination a private
// copy of it, and renames the temporary file over the destination. A failed export therefore never
// replaces a file, never lands inside a Zarr store that an open document reads, and documents that read
// the old file lazily keep seeing the old content.
//
// Lifecycle of one file export: `begin_export` (destination check, temporary file) → the writer's own
// content through a `BufferedWriter` → `publish_temp_file` (sync, lock, final checks, rename, folder flush).
// A `TempFile` that is dropped before it was published unlinks itself. A folder export (a Zarr store) goes
// `check_export_destination` → `create_temp_store_beside` → its files → `publish_temp_store`, which never
// replaces anything at the destination; a `TempStore` dropped unpublished is removed with its contents.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>

#include "ij-io/file/temporary_file.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

class RegistryLock;
class SourceFileEntry;

/// The path that `destination` denotes on disk: the canonical parent folder joined with the file name; an
/// existing symbolic link is returned as itself (the link gets replaced, its target is untouched); any other
/// existing entry is canonicalised. Errors: `Message` "Choose an image destination" when the path has no
/// plain file name (empty, ".", "..", a root, a trailing separator); `Io` when the parent folder cannot be
/// canonicalised or the entry cannot be examined. Any thread.
[[nodiscard]] std::expected<std::filesystem::path, IoError> resolve_export_destination(
    const std::filesystem::path& destination);

/// `resolve_export_destination`, then, under the registry lock, the open Zarr store check on the result.
/// Any thread.
[[nodiscard]] std::expected<void, IoError> check_export_destination(const std::filesystem::path& destination);

/// Fails with the `Message` error "The destination is inside a Zarr store used by an open document; save
/// outside that store" when `resolved` lies inside (component by component) the root of a Zarr store that an
/// open document reads. Dead store handles are dropped first. The caller holds the registry lock.
[[nodiscard]] std::expected<void, IoError> ensure_outside_open_zarr_stores(
    const RegistryLock& lock, const std::filesystem::path& resolved);

/// Gives `entry` its private copy before an export replaces its file: nothing when it already has one;
/// otherwise the registered file must be unchanged (`open_checked_source`, else its "Source image changed
/// while open; ..." error) and is copied in 8 KiB blocks into a new temporary file of the system's temporary
/// folder, which the entry then owns. On failure the partial copy is deleted and the `Io` error returned.
/// The caller holds the registry lock (taken before the entry's own lock).
[[nodiscard]] std::expected<void, IoError> preserve_source_copy(const RegistryLock& lock,
                                                                SourceFileEntry& entry);

/// `check_export_destination`, then `create_temp_file_beside` on the destination's parent folder (an empty
/// parent is "."): the first two steps of every export. Any thread.
[[nodiscard]] std::expected<TempFile, IoError> begin_export(const std::filesystem::path& destination);

/// Publishes a completely written temporary file over `destination`: gives it the mode of the file it
/// replaces (its permission bits, without set-user-ID, set-group-ID and sticky bits) or, for a new file,
/// the mode a new file gets in that folder (0666 minus the file-creation mask), forces it to stable
/// storage, takes the registry lock, resolves the destination again and checks it against the open Zarr
/// stores, gives an open source file at the destination its private copy, names an unnamed file beside
/// the destination, renames it to `destination` exactly as given, releases the lock, closes the file and
/// forces the folder to stable storage. On any failure before the rename the temporary file is removed and
/// the destination is untouched. A failure of the last steps (close, folder flush) is returned as an `Io`
/// error although the new content is in place. The caller has flushed its own buffered writer. Any
/// thread; the lock is held only for the checks, the naming and the rename.
[[nodiscard]] std::expected<void, IoError> publish_temp_file(TempFile temp,
                                                             const std::filesystem::path& destination);

/// Publishes a completely written temporary store folder as `destination`, which must not exist: under the
/// registry lock the destination is resolved again and checked against the open Zarr stores, an open
/// source file at it gets its private copy, and the folder is renamed to `destination` exactly as given
/// without replacing anything (`renameat2` with `RENAME_NOREPLACE`), so a file or folder that appeared there
/// meanwhile, even an empty one, is kept and the export fails with the `Message` "Zarr destination appeared
/// while saving; choose a new folder". Then the parent folder is forced to stable storage (its failure is
/// returned although the store is in place). The files inside the store are the writer's to sync. On any
/// failure before the rename the store folder is removed with all its contents. Any thread.
[[nodiscard]] std::expected<void, IoError> publish_temp_store(TempStore store,
                                                              const std::filesystem::path& destination);

/// The `Message` "Zarr destination appeared while saving; choose a new folder".
[[nodiscard]] IoError store_destination_appeared_error();

/// Publishes `bytes` as the whole content of `destination` by the protocol above. Errors: those of
/// `check_export_destination`, `create_temp_file_beside` and `publish_temp_file`; write failures as `Io`.
/// Any thread.
[[nodiscard]] std::expected<void, IoError> write_bytes_atomically(const std::filesystem::path& destination,
                                                                  std::span<const std::byte> bytes);

}  // namespace ij::io
