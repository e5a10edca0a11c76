// The TIFF row (TIFF 6.0; the directory chain and page decoding live in reader.cpp, the document reader in
// document.cpp): a header probe and a one-plane decode that read the first directory only, every page
// for multi-file stacks, and the document open.

#include "ij-io/format/row.hpp"

#include <memory>

#include "ij-io/tiff/document.hpp"
#include "ij-io/tiff/reader.hpp"

namespace ij::io::format {

namespace {

// The first directory, without following the chain.
std::expected<std::shared_ptr<const TiffDirectoryList>, IoError> first_directory(const SharedFile& file) {
  auto list = read_tiff_directories(file, /*follow_chain=*/false);
  if (!list) return std::unexpected(std::move(list).error());
  return std::make_shared<const TiffDirectoryList>(std::move(*list));
}

std::expected<ImageProbe, IoError> probe_tiff(const SharedFile& file) {
  auto list = first_directory(file);
  if (!list) return std::unexpected(std::move(list).error());
  auto decoder = open_tiff_decoder_at(std::move(*list), 0);
  if (!decoder) return std::unexpected(std::move(decoder).error());
  auto type = tiff_pixel_type(*decoder);
  if (!type) return std::unexpected(std::move(type).error());
  return ImageProbe{decoder->width(), decoder->height(), *type};
}

std::expected<ij::core::PlaneBuffer, IoError> decode_first_tiff_page(const SharedFile& file) {
  auto list = first_directory(file);
  if (!list) return std::unexpected(std::move(list).error());
  const bool little = (*list)->is_little_endian();
  auto decoder = open_tiff_decoder_at(std::move(*list), 0);
  if (!decoder) return std::unexpected(std::move(decoder).error());
  return read_tiff_plane(*decoder, little);
}

std::expected<std::vector<ij::core::SharedPlane>, IoError> read_tiff_pages(
    const std::filesystem::path& path) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  auto list = read_tiff_directories(std::move(*file), /*follow_chain=*/true);
  if (!list) return std::unexpected(std::move(list).error());
  return read_tiff_planes_from(std::make_shared<const TiffDirectoryList>(std::move(*list)));
}

constexpr std::string_view tiff_extensions[] = {"tif", "tiff"};

}  // namespace

constinit const FormatRow tiff_row{.name = "TIFF",
                                   .extensions = tiff_extensions,
                                   .probe = probe_tiff,
                                   .decode = decode_first_tiff_page,
                                   .read_planes = read_tiff_pages,
                                   .open = read_tiff_document};

}  // namespace ij::io::format
