#include "ij-io/open_routes.hpp"

#include "ij-io/paths.hpp"
#include "ij-io/zarr/collection.hpp"

namespace ij::io {

// ---- DICOM: the series import is wired here when it lands ------------------------------------------------
// Until then every DICOM path is refused with the text below, and no other route is affected.

namespace {

IoError dicom_unavailable() {
  return IoError::context("DICOM", "DICOM import is not available in this build");
}

}  // namespace

std::expected<ij::core::ImageDocument, IoError> open_dicom_file(const std::filesystem::path&) {
  return std::unexpected(dicom_unavailable());
}

std::expected<std::vector<ij::core::ImageDocument>, IoError> import_dicom_files(
    std::span<const std::filesystem::path>) {
  return std::unexpected(dicom_unavailable());
}

// ---- Zarr -----------------------------------------------------------------------------------------------

std::expected<std::optional<SharedZarrCollection>, IoError> scan_zarr_path(const std::filesystem::path& path) {
  auto collection = open_zarr_collection(path);
  if (!collection) return std::unexpected(std::move(collection).error());
  if (!*collection) return std::optional<SharedZarrCollection>{};
  return std::optional<SharedZarrCollection>{std::make_shared<ZarrCollection>(std::move(**collection))};
}

std::uint64_t zarr_entry_count(const ZarrCollection& collection) { return collection.channel_rows.size(); }

std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_entries(const SharedZarrCollection& collection,
                                                                               std::vector<bool> selected) {
  return open_zarr_image(*collection, selected);
}

}  // namespace ij::io
