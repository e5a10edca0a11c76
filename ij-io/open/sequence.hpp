#pragma once
// Folders of image files opened as one image: every supported file becomes one lazily read plane, in
// natural order (img2 before img10). Files can also be grouped into channels by the prefix of their names
// (470_001.tif, 555_001.tif) and merged into one multi-channel image. Each plane's file is registered with
// the source registry and checked against its fingerprint at every read; no file stays open between reads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/open/outcome.hpp"

namespace ij::io {

/// The plane of one sequence file. Holds no open file: every `load` opens the registered file (checking
/// that it has not changed) or its private copy, decodes by the extension of `path` (TIFF: first directory
/// only; JPEG-LS and JPEG 2000: the whole file, at most 512 MiB; else the raster codecs) and closes it.
/// Immutable; `load` may run on any thread, several at once.
class SequenceFilePlane final : public ij::core::PlaneProvider {
 public:
  /// Registers `path` (`register_source_file`) and makes its provider; the path is kept as listed.
  [[nodiscard]] static std::expected<std::shared_ptr<const SequenceFilePlane>, IoError> create(
      const std::filesystem::path& path);

  SequenceFilePlane(std::filesystem::path path, std::shared_ptr<SourceFileEntry> source)
      : path_(std::move(path)), source_(std::move(source)) {}

  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override;
  /// The path in display form.
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return true; }
  [[nodiscard]] bool cacheable() const override { return true; }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const std::shared_ptr<SourceFileEntry>& source() const noexcept { return source_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<SourceFileEntry> source_;
};

/// Appends the supported files of `folder` to `list` (links followed): NIfTI names, the listed image,
/// volume and Zarr-metadata extensions, and any other file that carries the DICOM magic; then searches the
/// subfolders in listing order while `depth` > 0, dropping their errors. Zarr store folders are neither
/// listed nor searched; entries whose metadata cannot be read are ignored. `Io` when `folder` cannot be
/// listed.
[[nodiscard]] std::expected<void, IoError> probe_folder(const std::filesystem::path& folder, int depth,
                                                        std::vector<std::filesystem::path>& list);

/// `probe_folder` three levels deep, then `sort_natural`.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, IoError> list_folder_sorted(
    const std::filesystem::path& folder);

/// A document and the number of listed files that were not used.
struct FolderDocument {
  ij::core::ImageDocument document;
  std::uint64_t skipped = 0;
};

/// `files` (a folder's listing) as a one-channel Z stack of lazy planes: the first readable file sets the
/// width, height and pixel type, files of another layout or that cannot be probed are skipped and counted.
/// Running out of file handles (system errors 23, 24) ends the open with that error. Errors: "no supported
/// images found in {} (looked in subfolders too)", "could not read any of the {} image file(s) in {}",
/// registration `Io` errors, `Stack`. File-open worker.
[[nodiscard]] std::expected<FolderDocument, IoError> open_image_folder(
    const std::filesystem::path& folder, std::span<const std::filesystem::path> files);

/// The folder as one document: its one volume, or its image sequence when it holds none. Two or more
/// volumes fail with "This folder contains multiple medical volumes or DICOM series; open them as separate
/// tabs".
[[nodiscard]] std::expected<FolderDocument, IoError> open_folder_as_document(
    const std::filesystem::path& folder);

/// The folder's listing grouped by file-name prefix (the stem up to its first "_"), keyed by the prefix
/// lower-cased in ASCII; groups in order of first appearance, files in natural order.
struct PrefixGroup {
  std::string key;
  std::vector<std::filesystem::path> files;
};
[[nodiscard]] std::expected<std::vector<PrefixGroup>, IoError> group_files_by_prefix(
    const std::filesystem::path& folder);
/// The same grouping of a listing already made by `list_folder_sorted`.
[[nodiscard]] std::vector<PrefixGroup> group_listed_files(std::vector<std::filesystem::path> files);

/// Opens a Zarr dataset (through `open_zarr_selection`), a folder as one document, or, with `as_channels`,
/// the folder's prefix groups as the channels of one image (each group cut to the shortest group's length;
/// the rest counted as skipped). Fewer than two usable groups fail with "{} needs at least two matching
/// channel groups (e.g. 470_*, 555_*)".
[[nodiscard]] std::expected<OpenOutcome, IoError> open_image_sequence(const std::filesystem::path& path,
                                                                      bool as_channels);

}  // namespace ij::io
