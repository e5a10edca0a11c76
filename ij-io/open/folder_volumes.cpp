/*
 * Gathers the volumes stored in a folder so that openers can tell a volume folder from a plain
 * image sequence. A recursive walk collects DICOM paths into one list, which is sorted and turned
 * into documents by series. NIfTI and MetaImage files are then taken from the caller's own listing
 * and appended after them. An empty optional means no volume was found; DICOM series that failed
 * travel beside the documents, and a caller unable to report them turns the first into an error.
 */
#include "ij-io/open/folder_volumes.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "ij-core/ascii.hpp"
#include "ij-io/dicom/series.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/metaimage/reader.hpp"
#include "ij-io/nifti/reader.hpp"
#include "ij-io/open/routes.hpp"
#include "ij-io/paths.hpp"

namespace ij::io {
namespace {

IoError too_many_dicom_files() {
  return IoError::context("DICOM", "DICOM folder exceeds the 100,000-file import limit");
}

// The key that makes a header and its image file one volume; none for single-file forms.
std::optional<std::pair<std::filesystem::path, std::string>> nifti_pair_key(
    const std::filesystem::path& path) {
  // Scan.HDR and scan.img.gz in one folder both give the name "scan" and so share a key. The
  // parent path keeps equal names from different subfolders apart.
  std::string name = ij::core::ascii_lower(path.filename().string());
  for (std::string_view ending : {".hdr.gz", ".img.gz", ".hdr", ".img"})
    if (name.ends_with(ending)) {
      name.resize(name.size() - ending.size());
      return std::pair{path.parent_path(), std::move(name)};
    }
  return std::nullopt;
}

}  // namespace

std::expected<void, IoError> collect_dicom_files(const std::filesystem::path& folder, int depth,
                                                 std::vector<std::filesystem::path>& list,
                                                 std::uint64_t max_files) {
  if (is_zarr_store_dir(folder)) return {};
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // after it reports the error. Without that check a listing cut short would pass for a complete
  // one.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    const std::filesystem::path path = folder / it->path().filename();
    // The entry's own type: a link is neither folder nor file here.
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    if (std::filesystem::is_directory(status)) {
      // With depth 1 the direct subfolders are searched with depth 0, and the folders inside those
      // are not entered.
      if (depth > 0) {
        auto nested = collect_dicom_files(path, depth - 1, list, max_files);
        if (!nested) return nested;
      }
    } else if (std::filesystem::is_regular_file(status) && is_dicom_path(path)) {
      list.push_back(path);
      // The list is shared by the whole recursion, so the limit covers all subfolders together.
      // With max_files 2, the third match fails.
      if (list.size() > max_files) return std::unexpected(too_many_dicom_files());
    }
  }
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  return {};
}

std::expected<std::optional<FolderVolumes>, IoError> open_folder_volumes(
    const std::filesystem::path& folder, std::span<const std::filesystem::path> files) {
  std::vector<std::filesystem::path> dicom;
  if (auto found = collect_dicom_files(folder, dicom_folder_search_depth, dicom); !found)
    return std::unexpected(std::move(found).error());

  FolderVolumes volumes;
  std::vector<ij::core::ImageDocument>& documents = volumes.documents;
  // Directory order is unspecified; sorting makes the result independent of it.
  if (!dicom.empty()) {
    // path's operator< compares component by component, each by its bytes.
    std::sort(dicom.begin(), dicom.end());
    auto series = import_sound_dicom_series(dicom);
    if (!series) return std::unexpected(std::move(series).error());
    documents = std::move(series->documents);
    volumes.failures = std::move(series->failures);
  }

  std::set<std::pair<std::filesystem::path, std::string>> pairs_seen;
  for (const std::filesystem::path& file : files) {
    const bool nifti = is_nifti_path(file);
    const std::string ext = lowercase_extension(file);
    if (!nifti && ext != "mhd" && ext != "mha") continue;
    // The second member of a header/image pair finds its key already in the set and is passed
    // over.
    if (auto key = nifti ? nifti_pair_key(file) : std::nullopt;
        key && !pairs_seen.insert(std::move(*key)).second)
      continue;
    auto document = nifti ? read_nifti(file) : read_metaimage(file);
    // One unreadable NIfTI or MetaImage file ends the open, unlike a DICOM series listed among the
    // failures.
    if (!document) return std::unexpected(std::move(document).error());
    documents.push_back(std::move(*document));
  }
  if (documents.empty()) return std::optional<FolderVolumes>{};
  return std::optional{std::move(volumes)};
}

std::expected<std::optional<std::vector<ij::core::ImageDocument>>, IoError> folder_volumes_or_error(
    std::optional<FolderVolumes> volumes) {
  if (!volumes) return std::optional<std::vector<ij::core::ImageDocument>>{};
  if (!volumes->failures.empty()) return std::unexpected(IoError::message(volumes->failures.front()));
  return std::optional{std::move(volumes->documents)};
}

}  // namespace ij::io
