#include "ij-io/open/routes.hpp"

#include "ij-io/dicom/file.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/zarr/ngff/collection.hpp"

namespace ij::io {

// ---- DICOM ----------------------------------------------------------------------------------------------

std::expected<ij::core::ImageDocument, IoError> open_dicom_file(const std::filesystem::path& path) {
  auto frames = read_dicom_file(path, dicom_frame_budget);
  if (!frames) return std::unexpected(std::move(frames).error());
  return build_dicom_series(std::move(*frames), std::nullopt);
}

std::expected<std::vector<ij::core::ImageDocument>, IoError> import_dicom_files(
    std::span<const std::filesystem::path> paths) {
  return import_dicom_series(paths);
}

// ---- Zarr -----------------------------------------------------------------------------------------------

std::expected<std::optional<SharedZarrCollection>, IoError> scan_zarr_path(
    const std::filesystem::path& path) {
  auto collection = open_zarr_collection(path);
  if (!collection) return std::unexpected(std::move(collection).error());
  if (!*collection) return std::optional<SharedZarrCollection>{};
  return std::optional<SharedZarrCollection>{std::make_shared<ZarrCollection>(std::move(**collection))};
}

std::uint64_t zarr_entry_count(const ZarrCollection& collection) { return collection.channel_rows.size(); }

std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_entries(
    const SharedZarrCollection& collection, std::vector<bool> selected) {
  return open_zarr_image(*collection, selected);
}

}  // namespace ij::io
