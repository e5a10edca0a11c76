#pragma once
// Private to ij-io: the export fault-injection seam. The export steps of save/export.cpp and the chunk
// writes of zarr/writer.cpp consult it before they call the system; only tests arm it, and no public header
// includes this one.

#include <cstdint>
#include <optional>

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

}  // namespace ij::io
