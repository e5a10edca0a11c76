#pragma once
// One chosen path to the reader that understands it: by its kind on disk (folder, Zarr store), its
// lower-cased extension, its file name (NIfTI forms) and, for DICOM, the signature at offset 128. Also finds
// the MetaImage header of a RAW payload, and reads the planes of one 2-D file for multi-file stacks, where
// volume files are refused with a sentence that says how to open them instead. File-open worker, or a
// thread of the data-parallel pool when several files open at once.

#include <expected>
#include <filesystem>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/doc.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// The single-path open: a RAW payload through its header, a Zarr store, a folder (its volumes, else its
/// image sequence), or `open_path`. Any reader's error unchanged.
[[nodiscard]] std::expected<std::vector<ij::core::ImageDocument>, IoError> open_input_path(
    const std::filesystem::path& path);

/// One document from a file (or a Zarr store of exactly one image, else "This Zarr store contains multiple
/// images; open it as separate tabs"): NIfTI, DICOM, MetaImage, TIFF, or a one-slice stack of any other 2-D
/// file. Folders are not routed here.
[[nodiscard]] std::expected<ij::core::ImageDocument, IoError> open_path(const std::filesystem::path& path);

/// The MetaImage header whose ElementDataFile line names this RAW payload: "{header}.quellvista-*.raw" is
/// tried as written by the exporter, else the same name with the extension "mhd". Every failure is the
/// message "A RAW payload needs its matching .mhd header; open the header when names differ. Dimensions
/// and pixel type cannot be guessed". Opens no image.
[[nodiscard]] std::expected<std::filesystem::path, IoError> find_raw_header(const std::filesystem::path& raw);

/// The planes of one 2-D file: every page of a TIFF in chain order, else one decoded plane. Zarr, NIfTI,
/// DICOM and MetaImage paths are refused with the message that says how to open them.
[[nodiscard]] std::expected<std::vector<ij::core::SharedPlane>, IoError> read_image_planes(
    const std::filesystem::path& path);

}  // namespace ij::io
