// The single-plane writer: the row of the chosen format encodes (each encoder lives beside its decoder),
// and the export protocol publishes the file.
#include "ij-io/save/plane.hpp"

#include <fmt/format.h>

#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/format/row.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::PixelArray;

namespace {

constexpr std::size_t plane_writer_bytes = 8 << 10;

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
  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  if (plane->width() >> 32 != 0 || plane->height() >> 32 != 0)
    return std::unexpected(IoError::dimension_mismatch());
  const format::FormatRow* row = format::row_for_save_format(format);
  if (!row)
    return std::unexpected(
        IoError::message(fmt::format("Unknown single-plane format {}", static_cast<int>(format))));
  BufferedWriter writer(temp->fd(), plane_writer_bytes);
  if (auto r = row->encode(writer, *plane, container_path); !r) return r;
  if (auto r = writer.flush(); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

}  // namespace ij::io
