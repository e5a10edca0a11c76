// The export fault seam of file/detail.hpp: the state a test arms lives on the test's own thread, so tests
// that run side by side never see each other's faults, and an unarmed export pays one thread-local read.

#include <utility>

#include "ij-io/file/detail.hpp"

namespace ij::io {

namespace {

// The fault a test asked for on this thread (see ScopedExportFault).
struct ExportFault {
  std::optional<ExportStep> step;
  int error_number = 0;
};
thread_local ExportFault export_fault;
// Set by ScopedNamedTempFiles: this thread's temporary files take the named form.
thread_local bool named_temp_files_on_thread = false;

}  // namespace

std::optional<IoError> injected_fault(ExportStep step) noexcept {
  if (export_fault.step != step) return std::nullopt;
  return IoError::os(export_fault.error_number);
}

bool named_temp_files_forced() noexcept { return named_temp_files_on_thread; }

std::optional<ArmedExportFault> armed_export_fault() noexcept {
  if (!export_fault.step) return std::nullopt;
  return ArmedExportFault{*export_fault.step, export_fault.error_number};
}

ScopedExportFault::ScopedExportFault(ExportStep step, int error_number) noexcept {
  export_fault = {step, error_number};
}

ScopedExportFault::~ScopedExportFault() { export_fault = {}; }

ScopedNamedTempFiles::ScopedNamedTempFiles() noexcept { named_temp_files_on_thread = true; }

ScopedNamedTempFiles::~ScopedNamedTempFiles() { named_temp_files_on_thread = false; }

}  // namespace ij::io
