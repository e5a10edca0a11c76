#pragma once
// Private to ij-io: the export fault-injection seam and the few system steps that the temporary files and
// the publication share. The export steps of file/ and the chunk writes of zarr/writer.cpp consult the seam
// before they call the system; only tests arm it, and no public header includes this one.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "ij-io/io_error.hpp"

namespace ij::io {

/// Steps of an export that tests can make fail on their own thread (`ScopedExportFault`).
/// `ChunkWrite` is the write of one chunk file of a Zarr store (metadata files are not affected).
enum class ExportStep : std::uint8_t { Write, FileFlush, Rename, FolderFlush, ChunkWrite };

/// Test seam: while alive, the given step of every export on the constructing thread fails with the system
/// error `error_number` (for example ENOSPC for `Write`), as if the operating system had refused it. Scopes
/// do not nest; the destructor clears the fault.
class ScopedExportFault {
 public:
  ScopedExportFault(ExportStep step, int error_number) noexcept;
  ~ScopedExportFault();
  ScopedExportFault(const ScopedExportFault&) = delete;
  ScopedExportFault& operator=(const ScopedExportFault&) = delete;
};

/// Test seam: while alive, temporary files made on the constructing thread take the named form, as on a
/// file system that refuses unnamed files. Independent of `ScopedExportFault`; scopes do not nest.
class ScopedNamedTempFiles {
 public:
  ScopedNamedTempFiles() noexcept;
  ~ScopedNamedTempFiles();
  ScopedNamedTempFiles(const ScopedNamedTempFiles&) = delete;
  ScopedNamedTempFiles& operator=(const ScopedNamedTempFiles&) = delete;
};

/// The fault armed on the calling thread. An export that hands steps to pool threads reads it once on its
/// own thread and applies it to those steps itself.
struct ArmedExportFault {
  ExportStep step;
  int error_number;
};
[[nodiscard]] std::optional<ArmedExportFault> armed_export_fault() noexcept;

/// The `Io` error of the fault armed for `step` on the calling thread, if that step is the armed one.
[[nodiscard]] std::optional<IoError> injected_fault(ExportStep step) noexcept;

/// Whether temporary files made on the calling thread must take the named form (`ScopedNamedTempFiles`).
[[nodiscard]] bool named_temp_files_forced() noexcept;

/// fsync of `fd`, retried when interrupted; `Io` error on failure.
[[nodiscard]] std::expected<void, IoError> fsync_retrying(int fd);

/// The folder whose entry a rename to `destination` changes ("." for a bare name), for the flush after it.
[[nodiscard]] std::filesystem::path parent_folder(const std::filesystem::path& destination);

/// The permission bits a file published over `destination` takes: those of the regular file it replaces
/// (followed through a link) without the set-ID and sticky bits, else `new_file_mode`.
[[nodiscard]] std::uint32_t published_mode(const std::filesystem::path& destination,
                                           std::uint32_t new_file_mode);

/// fchmod of `fd`; `Io` error on failure.
[[nodiscard]] std::expected<void, IoError> set_mode(int fd, std::uint32_t mode);

}  // namespace ij::io
