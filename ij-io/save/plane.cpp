// The single-plane writer: the row of the chosen format encodes (each encoder lives beside its decoder),
// and the export protocol publishes the file.
#include "ij-io/save/plane.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ij-core/doc.hpp"
#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/raster/detail.hpp"
#include "ij-io/tiff/writer.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::PixelArray;

namespace {

constexpr std::size_t plane_writer_bytes = 8 << 10;
// Rendered views are exported a little more compressed than saved planes.
constexpr int rendered_jpeg_quality = 85;

// `encode` takes the writer and returns an expected whose error is passed on unchanged. Publishing
// comes last, so a failure in an earlier step returns before the destination is replaced.
std::expected<void, IoError> encode_and_publish(const fs::path& destination,
                                                const ij::core::PlaneBuffer& plane, auto encode) {
  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  // The shift leaves something only for a side of more than 32 bits: 4294967295 gives 0 and
  // passes, 4294967296 gives 1 and is refused. An error from begin_export is reported ahead of
  // this one.
  if (plane.width() >> 32 != 0 || plane.height() >> 32 != 0)
    return std::unexpected(IoError::dimension_mismatch());
  BufferedWriter writer(temp->fd(), plane_writer_bytes);
  if (auto r = encode(writer); !r) return r;
  // The writer may still hold the tail of the file, so publishing without this flush could replace
  // the destination with a short file.
  if (auto r = writer.flush(); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

}  // namespace

std::vector<std::uint8_t> collect_plane_bytes(const PixelArray<std::uint8_t>& plane) {
  const auto s = plane.samples();
  return {s.begin(), s.end()};
}

std::vector<std::uint16_t> collect_plane_samples(const PixelArray<std::uint16_t>& plane) {
  const auto s = plane.samples();
  return {s.begin(), s.end()};
}

std::expected<void, IoError> save_single_plane(const fs::path& destination,
                                               const ij::core::SharedPlane& plane, SinglePlaneFormat format,
                                               const fs::path& container_path) {
  const format::FormatRow* row = format::row_for_save_format(format);
  if (!row)
    return std::unexpected(
        IoError::message(fmt::format("Unknown single-plane format {}", static_cast<int>(format))));
  return encode_and_publish(destination, *plane, [&](BufferedWriter& writer) {
    return row->encode(writer, *plane, container_path);
  });
}

// Has to accept the same extensions as save_rgb_picture: the four names handled there directly,
// then the same row test. True means that a writer exists; its encoder can still refuse the
// pixels.
bool writes_rgb_picture(const fs::path& destination) {
  const std::string ext = lowercase_extension(destination);
  if (ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff") return true;
  return std::ranges::any_of(format::format_rows(), [&](const format::FormatRow* row) {
    return row->save_format && row->encode &&
           std::ranges::find(row->extensions, ext) != row->extensions.end();
  });
}

std::expected<void, IoError> save_rgb_picture(const fs::path& destination, const ij::core::SharedPlane& rgb) {
  const std::string ext = lowercase_extension(destination);
  if (ext == "jpg" || ext == "jpeg")
    return encode_and_publish(destination, *rgb, [&](BufferedWriter& writer) {
      return raster::encode_jpeg_at_quality(writer, *rgb, rendered_jpeg_quality);
    });
  if (ext == "tif" || ext == "tiff") {
    // The TIFF writer takes a document, so the plane is wrapped in a stack of its own. This branch
    // passes the destination on and bypasses encode_and_publish.
    auto document = ij::core::ImageDocument::from_stack(ij::core::Hyperstack::from_plane(rgb), std::nullopt);
    if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
    return write_tiff_hyperstack(destination, *document);
  }
  // The first matching row in table order wins. Rows lacking a save format or an encoder are
  // passed over, so an extension known only to them ends in the error below.
  for (const format::FormatRow* row : format::format_rows()) {
    if (!row->save_format || !row->encode || std::ranges::find(row->extensions, ext) == row->extensions.end())
      continue;
    // The destination doubles as the container path, so its own extension can steer the encoder.
    return encode_and_publish(destination, *rgb,
                              [&](BufferedWriter& writer) { return row->encode(writer, *rgb, destination); });
  }
  return std::unexpected(
      IoError::image(fmt::format("no image format can be written for the file extension \"{}\"", ext)));
}

}  // namespace ij::io
