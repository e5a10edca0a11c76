#pragma once
// The volume and dataset readers that the openers of selections, folders and sequences reach through one
// door each: a DICOM selection, and the Zarr collection scan and image open, wired in one place
// (open/routes.cpp). A single file reaches its reader through the format rows instead.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// The images and channel rows a Zarr collection scan found (owned by the Zarr reader).
struct ZarrCollection;
using SharedZarrCollection = std::shared_ptr<ZarrCollection>;

/// One document per DICOM series among `paths` (1 to 100,000 files). The reader's errors unchanged.
[[nodiscard]] std::expected<std::vector<ij::core::ImageDocument>, IoError> import_dicom_files(
    std::span<const std::filesystem::path> paths);

/// The Zarr collection a path designates or holds (a store, a metadata file inside one, a folder holding
/// stores), or nothing when the path is no Zarr dataset.
[[nodiscard]] std::expected<std::optional<SharedZarrCollection>, IoError> scan_zarr_path(
    const std::filesystem::path& path);

/// The number of openable entries (channel rows) of a collection.
[[nodiscard]] std::uint64_t zarr_entry_count(const ZarrCollection& collection);

/// The documents of the selected entries, one flag per entry.
[[nodiscard]] std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_entries(
    const SharedZarrCollection& collection, std::vector<bool> selected);

}  // namespace ij::io
