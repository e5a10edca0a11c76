#include "ij-io/open/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "ij-core/stack.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/format/classify.hpp"
#include "ij-io/format/image.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/metaimage/reader.hpp"
#include "ij-io/open/folder_volumes.hpp"
#include "ij-io/open/routes.hpp"
#include "ij-io/open/sequence.hpp"

namespace ij::io {
namespace {

using ij::core::ImageDocument;

IoError raw_needs_header() {
  return IoError::message(
      "A RAW payload needs its matching .mhd header; open the header when names differ. Dimensions and pixel "
      "type cannot be guessed");
}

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

std::expected<std::vector<ij::core::SharedPlane>, IoError> one_plane(
    std::expected<ij::core::PlaneBuffer, IoError> p) {
  if (!p) return std::unexpected(std::move(p).error());
  return std::vector<ij::core::SharedPlane>{std::make_shared<const ij::core::PlaneBuffer>(std::move(*p))};
}

// Every reader's failure is passed on with the file in front, so that a message names the file it is about
// ("image.tif: TIFF page 3: the file ends before its image data"); the reader's own text follows unchanged.
// The dispatch's refusals of a path kind are not reading errors and stay as they are.
template <class T>
std::expected<T, IoError> naming_file(const std::filesystem::path& path, std::expected<T, IoError> read) {
  if (!read) return std::unexpected(std::move(read).error().within(path.string()));
  return read;
}

// The planes of a classified path for a multi-file stack: volume rows refuse, a row with pages reads them
// all, anything else is one decoded 2-D plane.
std::expected<std::vector<ij::core::SharedPlane>, IoError> read_planes(const ClassifiedPath& classified,
                                                                       const format::FormatRow* row) {
  const std::filesystem::path& path = classified.path;
  if (row && !row->planes_refusal.empty())
    return std::unexpected(IoError::message(std::string(row->planes_refusal)));
  if (row && row->read_planes) return naming_file(path, row->read_planes(path));
  auto file = SharedFile::open(path);
  if (!file)
    return naming_file<std::vector<ij::core::SharedPlane>>(path, std::unexpected(std::move(file).error()));
  return naming_file(path, one_plane(decode_image_2d(*file, path)));
}

// One document from a classified path and its row: the one image of a store, the row's document reader,
// else a one-slice stack of the file's planes.
std::expected<ImageDocument, IoError> open_document(const ClassifiedPath& classified,
                                                    const format::FormatRow* row) {
  if (row && row->open_all) {
    auto documents = row->open_all(classified.target);
    if (!documents) return std::unexpected(std::move(documents).error());
    if (documents->size() != 1) return std::unexpected(IoError::message(std::string(row->several_refusal)));
    return std::move(documents->front());
  }
  if (row && row->open) return naming_file(classified.path, row->open(classified.target));
  auto planes = read_planes(classified, row);
  if (!planes) return std::unexpected(std::move(planes).error());
  auto stack = ij::core::Hyperstack::from_slices(std::move(*planes));
  if (!stack) return std::unexpected(IoError::stack(std::move(stack).error()));
  auto document = ImageDocument::from_stack(std::move(*stack), classified.path);
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  return std::move(*document);
}

}  // namespace

std::expected<std::filesystem::path, IoError> find_raw_header(const std::filesystem::path& raw) {
  const auto candidate = raw_header_candidate(raw);
  if (!candidate) return std::unexpected(raw_needs_header());
  auto file = SharedFile::open(*candidate);
  if (!file) return std::unexpected(raw_needs_header());
  auto bytes = file->read_bounded(max_raw_header_bytes, "MetaImage");
  if (!bytes) return std::unexpected(raw_needs_header());
  // The header as the MetaImage reader parses it, so that a header it would refuse names no payload; the
  // whole text must be UTF-8, not only the lines up to the data file.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (!ij::core::is_valid_utf8(text)) return std::unexpected(raw_needs_header());
  const auto header = read_metaimage_fields(*bytes);
  if (!header) return std::unexpected(raw_needs_header());
  const auto named = header->values.find("elementdatafile");
  if (named == header->values.end()) return std::unexpected(raw_needs_header());
  const std::filesystem::path folder =
      candidate->has_parent_path() ? candidate->parent_path() : std::filesystem::path(".");
  std::error_code ec_named, ec_raw;
  const auto named_canonical = std::filesystem::canonical(folder / named->second, ec_named);
  const auto raw_canonical = std::filesystem::canonical(raw, ec_raw);
  if (ec_named || ec_raw || named_canonical != raw_canonical) return std::unexpected(raw_needs_header());
  return *candidate;
}

std::expected<std::vector<ImageDocument>, IoError> open_input_path(const std::filesystem::path& path) {
  const ClassifiedPath classified = classify_path(path);
  switch (classified.kind) {
    case PathKind::RawPayload: {
      auto header = find_raw_header(path);
      if (!header) return std::unexpected(std::move(header).error());
      return open_input_path(*header);
    }
    case PathKind::Folder: {
      auto files = list_folder_sorted(path);
      if (!files) return std::unexpected(std::move(files).error());
      auto found = open_folder_volumes(path, *files);
      if (!found) return std::unexpected(std::move(found).error());
      auto volumes = folder_volumes_or_error(std::move(*found));
      if (!volumes) return std::unexpected(std::move(volumes).error());
      if (*volumes) return std::move(**volumes);
      auto folder = open_image_folder(path, *files);
      if (!folder) return std::unexpected(std::move(folder).error());
      std::vector<ImageDocument> documents;
      documents.push_back(std::move(folder->document));
      return documents;
    }
    case PathKind::ZarrStore:
    case PathKind::File:
      break;
  }
  const format::FormatRow* row = format::row_for_path(classified);
  if (row && row->open_all) return row->open_all(classified.target);
  auto document = open_document(classified, row);
  if (!document) return std::unexpected(std::move(document).error());
  std::vector<ImageDocument> documents;
  documents.push_back(std::move(*document));
  return documents;
}

std::expected<ImageDocument, IoError> open_path(const std::filesystem::path& path) {
  const ClassifiedPath classified = classify_path(path);
  if (classified.kind == PathKind::RawPayload) {
    auto header = find_raw_header(path);
    if (!header) return std::unexpected(std::move(header).error());
    return open_path(*header);
  }
  return open_document(classified, format::row_for_path(classified));
}

std::expected<std::vector<ij::core::SharedPlane>, IoError> read_image_planes(
    const std::filesystem::path& path) {
  const ClassifiedPath classified = classify_path(path);
  return read_planes(classified, format::row_for_path(classified));
}

}  // namespace ij::io
