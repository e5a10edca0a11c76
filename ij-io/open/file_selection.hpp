#pragma once
// What each item of a user's selection becomes: Zarr datasets and folders open on their own; chosen files
// form one Z stack ("files as stack") or open each as its own document, with DICOM files gathered into one
// document per series. A failure of any item fails the whole request with that item's error: an open never
// returns part of a selection. File-open worker; per-file work runs on the data-parallel pool.

#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "ij-io/io_error.hpp"
#include "ij-io/open/outcome.hpp"

namespace ij::io {

/// Opens a selection. Zarr datasets (`open_zarr_selection`) and folders (`open_folder_as_tabs`) give their
/// own outcomes. With `stack_mode` and nothing else chosen, the files become one document: one Zarr store
/// alone opens as it is; DICOM files only must form one series ("These DICOM files contain multiple series;
/// open them as separate tabs"); other files give every plane of every file, read in parallel, as one Z
/// stack (the `Stack` mismatch error when sizes or types differ), at most `max_eager_read_bytes` of planes
/// in all, counted from the headers before a file is decoded: past it the `Message` "The selected files
/// exceed the {budget}-byte limit of planes read at once; open their folder as an image sequence instead".
/// Otherwise the result is `Batch`: the item outcomes, then one outcome for the files (DICOM series first).
[[nodiscard]] std::expected<OpenOutcome, IoError> open_file_selection(
    std::span<const std::filesystem::path> paths, bool stack_mode);

/// One folder: its volumes as separate documents; else, when its files fall into two or more name-prefix
/// groups, `ChannelGroups` (nothing opened); else the folder as one document with its skipped count.
[[nodiscard]] std::expected<OpenOutcome, IoError> open_folder_as_tabs(const std::filesystem::path& folder);

/// Each path replaced by the Zarr store it designates, sorted in natural order, consecutive duplicates
/// (compared component by component) removed.
[[nodiscard]] std::vector<std::filesystem::path> normalize_selection(
    std::vector<std::filesystem::path> paths);

}  // namespace ij::io
