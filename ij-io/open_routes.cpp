#include "ij-io/open_routes.hpp"

#include "ij-io/paths.hpp"
#include "ij-io/zarr/collection.hpp"

namespace ij::io {

// ---- Readers not yet part of this build ------------------------------------------------------------------
// The DICOM series import and the Zarr collection scan and image open are wired here when they land; until
// then every DICOM path and every path that designates a Zarr store is refused with the texts below, and no
// other route is affected.

namespace {

IoError dicom_unavailable() {
  return IoError::context("DICOM", "DICOM import is not available in this build");
}

IoError zarr_unavailable() {
  return IoError::context("Zarr", "Zarr datasets cannot be opened in this build");
}

}  // namespace

std::expected<ij::core::ImageDocument, IoError> open_dicom_file(const std::filesystem::path&) {
  return std::unexpected(dicom_unavailable());
}

std::expected<std::vector<ij::core::ImageDocument>, IoError> import_dicom_files(
    std::span<const std::filesystem::path>) {
  return std::unexpected(dicom_unavailable());
}

std::expected<std::optional<SharedZarrCollection>, IoError> scan_zarr_path(const std::filesystem::path& path) {
  if (designated_zarr_store(path)) return std::unexpected(zarr_unavailable());
  return std::optional<SharedZarrCollection>{};
}

std::uint64_t zarr_entry_count(const ZarrCollection& collection) { return collection.channel_rows.size(); }

std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_entries(const SharedZarrCollection&,
                                                                               std::vector<bool>) {
  return std::unexpected(zarr_unavailable());
}

}  // namespace ij::io
