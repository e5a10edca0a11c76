#include "ij-io/open/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ij-core/stack.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/open/folder_volumes.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/metaimage/reader.hpp"
#include "ij-io/nifti/reader.hpp"
#include "ij-io/open/routes.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/format/image.hpp"
#include "ij-io/open/sequence.hpp"
#include "ij-io/file/shared_file.hpp"

namespace ij::io {
namespace {

using ij::core::ImageDocument;

IoError raw_needs_header() {
  return IoError::message(
      "A RAW payload needs its matching .mhd header; open the header when names differ. Dimensions and pixel "
      "type cannot be guessed");
}

IoError zarr_multiple_images() {
  return IoError::message("This Zarr store contains multiple images; open it as separate tabs");
}

bool is_metaimage_extension(std::string_view ext) { return ext == "mhd" || ext == "mha"; }

std::optional<std::filesystem::path> raw_header_candidate(const std::filesystem::path& raw) {
  const std::string name = raw.filename().string();
  const std::string text = ij::core::is_valid_utf8(name) ? name : std::string();
  constexpr std::string_view marker = ".quellvista-";
  if (const std::size_t at = text.rfind(marker); at != std::string::npos) {
    std::filesystem::path candidate = raw;
    candidate.replace_filename(text.substr(0, at));
    return candidate;
  }
  std::filesystem::path candidate = raw;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  candidate.replace_filename(name.substr(0, dot + 1) + "mhd");
  return candidate;
}

std::string_view trim(std::string_view text) { return ij::core::trim_unicode_space(text); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> element_data_file(std::string_view text) {
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (equals_ignoring_ascii_case(trim(line.substr(0, eq)), "ElementDataFile"))
      return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::expected<std::vector<ij::core::SharedPlane>, IoError> one_plane(
    std::expected<ij::core::PlaneBuffer, IoError> p) {
  if (!p) return std::unexpected(std::move(p).error());
  return std::vector<ij::core::SharedPlane>{std::make_shared<const ij::core::PlaneBuffer>(std::move(*p))};
}

// Every reader's failure is passed on with the file in front, so that a message names the file it is about
// ("image.tif: TIFF page 3: failed to fill whole buffer"); the reader's own text follows unchanged. The
// dispatch's refusals of a path kind are not reading errors and stay as they are.
template <class T>
std::expected<T, IoError> naming_file(const std::filesystem::path& path, std::expected<T, IoError> read) {
  if (!read) return std::unexpected(std::move(read).error().within(path.string()));
  return read;
}

}  // namespace

std::expected<std::filesystem::path, IoError> find_raw_header(const std::filesystem::path& raw) {
  const auto candidate = raw_header_candidate(raw);
  if (!candidate) return std::unexpected(raw_needs_header());
  auto file = SharedFile::open(*candidate);
  if (!file) return std::unexpected(raw_needs_header());
  auto bytes = file->read_bounded(max_raw_header_bytes, "MetaImage");
  if (!bytes) return std::unexpected(raw_needs_header());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!ij::core::is_valid_utf8(text)) return std::unexpected(raw_needs_header());
  const auto named = element_data_file(text);
  if (!named) return std::unexpected(raw_needs_header());
  const std::filesystem::path folder =
      candidate->has_parent_path() ? candidate->parent_path() : std::filesystem::path(".");
  std::error_code ec_named, ec_raw;
  const auto named_canonical = std::filesystem::canonical(folder / *named, ec_named);
  const auto raw_canonical = std::filesystem::canonical(raw, ec_raw);
  if (ec_named || ec_raw || named_canonical != raw_canonical) return std::unexpected(raw_needs_header());
  return *candidate;
}

std::expected<std::vector<ImageDocument>, IoError> open_zarr_path(const std::filesystem::path& path) {
  auto collection = scan_zarr_path(path);
  if (!collection) return std::unexpected(std::move(collection).error());
  if (!*collection) return std::unexpected(IoError::context("Zarr", "Path contains no Zarr stores"));
  const SharedZarrCollection& found = **collection;
  return open_zarr_entries(found, std::vector<bool>(zarr_entry_count(*found), true));
}

std::expected<std::vector<ImageDocument>, IoError> open_input_path(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  if (ext == "raw") {
    auto header = find_raw_header(path);
    if (!header) return std::unexpected(std::move(header).error());
    return open_input_path(*header);
  }
  if (auto store = designated_zarr_store(path)) return open_zarr_path(*store);

  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::is_directory(status)) {
    auto files = list_folder_sorted(path);
    if (!files) return std::unexpected(std::move(files).error());
    auto volumes = open_folder_volumes(path, *files);
    if (!volumes) return std::unexpected(std::move(volumes).error());
    if (*volumes) return std::move(**volumes);
    auto folder = open_image_folder(path, *files);
    if (!folder) return std::unexpected(std::move(folder).error());
    std::vector<ImageDocument> documents;
    documents.push_back(std::move(folder->document));
    return documents;
  }
  auto document = open_path(path);
  if (!document) return std::unexpected(std::move(document).error());
  std::vector<ImageDocument> documents;
  documents.push_back(std::move(*document));
  return documents;
}

std::expected<ImageDocument, IoError> open_path(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  if (ext == "raw") {
    auto header = find_raw_header(path);
    if (!header) return std::unexpected(std::move(header).error());
    return open_path(*header);
  }
  if (auto store = designated_zarr_store(path)) {
    auto documents = open_zarr_path(*store);
    if (!documents) return std::unexpected(std::move(documents).error());
    if (documents->size() != 1) return std::unexpected(zarr_multiple_images());
    return std::move(documents->front());
  }
  if (is_nifti_path(path)) return naming_file(path, read_nifti(path));
  if (is_dicom_path(path)) return naming_file(path, open_dicom_file(path));
  if (is_metaimage_extension(ext)) return naming_file(path, read_metaimage(path));
  if (const auto* row = format::file_row_for_extension(ext); row && row->open)
    return naming_file(path, row->open(path));

  auto planes = read_image_planes(path);
  if (!planes) return std::unexpected(std::move(planes).error());
  auto stack = ij::core::Hyperstack::from_slices(std::move(*planes));
  if (!stack) return std::unexpected(IoError::stack(std::move(stack).error()));
  auto document = ImageDocument::from_stack(std::move(*stack), path);
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  return std::move(*document);
}

std::expected<std::vector<ij::core::SharedPlane>, IoError> read_image_planes(
    const std::filesystem::path& path) {
  if (designated_zarr_store(path))
    return std::unexpected(IoError::message(
        "Open Zarr datasets as separate tabs to preserve channels, time and resolution levels"));
  if (is_nifti_path(path))
    return std::unexpected(
        IoError::message("Open NIfTI volumes as separate tabs to preserve channels, time, calibration and "
                         "source orientation"));
  if (is_dicom_path(path))
    return std::unexpected(
        IoError::message("Open DICOM files as a series to preserve spatial order, time and calibration"));
  const std::string ext = lowercase_extension(path);
  if (is_metaimage_extension(ext))
    return std::unexpected(IoError::message(
        "Open MetaImage volumes as separate tabs to preserve channels, time and calibration"));
  if (const auto* row = format::file_row_for_extension(ext); row && row->read_planes)
    return naming_file(path, row->read_planes(path));
  auto file = SharedFile::open(path);
  if (!file)
    return naming_file<std::vector<ij::core::SharedPlane>>(path, std::unexpected(std::move(file).error()));
  return naming_file(path, one_plane(decode_image_2d(*file, path)));
}

}  // namespace ij::io
