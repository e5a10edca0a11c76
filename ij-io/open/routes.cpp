/*
 * Forwards DICOM and Zarr requests to their readers, so that callers depend on these few functions
 * and not on the reader headers.
 */
#include "ij-io/open/routes.hpp"

#include "ij-io/dicom/series.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/zarr/ngff/collection.hpp"

namespace ij::io {

// ---- DICOM ----------------------------------------------------------------------------------------------

std::expected<std::vector<ij::core::ImageDocument>, IoError> import_dicom_files(
    std::span<const std::filesystem::path> paths) {
  return import_dicom_series(paths);
}

// ---- Zarr -----------------------------------------------------------------------------------------------

std::expected<std::optional<SharedZarrCollection>, IoError> scan_zarr_path(
    const std::filesystem::path& path) {
  auto collection = open_zarr_collection(path);
  if (!collection) return std::unexpected(std::move(collection).error());
  // The scan has three results: an error, no dataset, or a collection. An empty optional is the
  // normal answer for an ordinary folder.
  if (!*collection) return std::optional<SharedZarrCollection>{};
  return std::optional<SharedZarrCollection>{std::make_shared<ZarrCollection>(std::move(**collection))};
}

// The header only declares ZarrCollection, so callers that include it alone need this function to
// get the count.
std::uint64_t zarr_entry_count(const ZarrCollection& collection) { return collection.channel_rows.size(); }

std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_entries(
    const SharedZarrCollection& collection, std::vector<bool> selected) {
  return open_zarr_image(*collection, selected);
}

}  // namespace ij::io
