// MetaImage export (the ITK MetaIO text header): "key = value" lines, then raw little-endian samples in
// the same file (".mha", ElementDataFile = LOCAL) or in a payload file beside the header (".mhd").

#include "ij-io/metaimage/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/format/export.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::PixelType;

namespace {

constexpr std::string_view payload_infix = ".quellvista-";
constexpr std::string_view payload_suffix = ".raw";
/// An earlier header is read back (to find its payload) only up to the reader's own header limit.
constexpr std::size_t max_previous_header_bytes = 1 << 20;

std::string_view element_type(PixelType type) {
  switch (type) {
    case PixelType::U8:
    case PixelType::Rgb:
      return "MET_UCHAR";
    case PixelType::U16:
      return "MET_USHORT";
    case PixelType::F32:
      return "MET_FLOAT";
  }
  return "";
}

std::string joined(std::span<const std::string> values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ' ';
    out += v;
  }
  return out;
}

// True for a name this writer gives its payloads: "{header name}.quellvista-" six letters or digits ".raw".
bool is_own_payload_name(std::string_view name) {
  const std::size_t tail = payload_infix.size() + 6 + payload_suffix.size();
  if (name.size() <= tail || name.find('/') != std::string_view::npos) return false;
  const std::string_view end = name.substr(name.size() - tail);
  if (!end.starts_with(payload_infix) || !end.ends_with(payload_suffix)) return false;
  for (char ch : end.substr(payload_infix.size(), 6))
    if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
  return true;
}

// The payload that a header already at `destination` names, when it is one of ours in the same folder.
std::optional<std::string> previous_own_payload(const fs::path& destination) {
  const int fd = ::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(max_previous_header_bytes, '\0');
  ssize_t got = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  static constexpr std::string_view key = "ElementDataFile = ";
  std::size_t line = 0;
  while (line < text.size()) {
    std::size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    const std::string_view l(text.data() + line, end - line);
    if (l.starts_with(key)) {
      std::string name(l.substr(key.size()));
      if (is_own_payload_name(name)) return name;
      return std::nullopt;
    }
    line = end + 1;
  }
  return std::nullopt;
}

std::expected<void, IoError> write_detached(const fs::path& destination,
                                            const ij::core::ImageDocument& document, std::string header) {
  const std::string file_name = destination.filename().string();
  if (contains_line_break(file_name))
    return std::unexpected(IoError::message("MHD file names must not contain line breaks"));
  // The reader takes such payload names as file lists or patterns; it could not open the result.
  if (file_name.starts_with("LIST") || file_name.find('%') != std::string::npos)
    return std::unexpected(IoError::message(
        "MetaImage MHD names must not begin with \"LIST\" or contain \"%\"; choose another name"));
  if (auto r = check_export_destination(destination); !r) return r;
  const std::string base =
      file_name.empty() || !ij::core::is_valid_utf8(file_name) ? std::string("volume.mhd") : file_name;
  fs::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  auto payload = create_temp_file_beside(folder, base + std::string(payload_infix), payload_suffix);
  if (!payload) return std::unexpected(std::move(payload).error());
  if (auto r = write_raw_planes(payload->fd(), document); !r) return r;
  // The payload is readable by whoever may read the header published beside it.
  if (auto r = payload->take_mode_for(destination); !r) return r;
  if (auto r = payload->sync(); !r) return r;
  if (auto r = payload->close(); !r) return r;
  const std::string payload_name = payload->path().filename().string();
  if (!ij::core::is_valid_utf8(payload_name)) return std::unexpected(raw_sidecar_name_error());
  header += "ElementDataFile = " + payload_name + "\n";

  const std::optional<std::string> previous = previous_own_payload(destination);
  if (auto r = write_bytes_atomically(destination, std::as_bytes(std::span(header))); !r)
    return r;  // the payload goes with `payload`
  payload->keep();
  // The replaced header's own payload is now referenced by nothing.
  if (previous && *previous != payload_name) ::unlink((folder / *previous).c_str());
  return {};
}

// The header lines that place the volume in the world, from the affine of the file it was read from: only
// while the grid is still the source's (a crop or resize would move every voxel), the affine is in
// millimetres with a known axis convention (RAS is turned into the LPS of MetaImage readers), and, for a
// plane, its axes lie in the world's x-y plane. Empty otherwise.
std::string world_place_lines(const ij::core::ImageDocument& document, std::size_t ndims) {
  const auto& source = document.source_info;
  if (!source || !source->affine) return {};
  const ij::core::SourceAffine& affine = *source->affine;
  const ij::core::Hyperstack& stack = *document.stack;
  if (affine.unit != "mm" || affine.convention == ij::core::AxisConvention::Unknown) return {};
  if (source->grid.width != stack.width() || source->grid.height != stack.height() ||
      source->grid.slices != stack.slices())
    return {};
  const double flip = affine.convention == ij::core::AxisConvention::Ras ? -1.0 : 1.0;
  const auto world = [&](std::size_t row, std::size_t column) {
    return (row < 2 ? flip : 1.0) * affine.matrix[row][column] + 0.0;  // + 0: no "-0" in the header
  };
  std::array<std::array<double, 3>, 3> directions{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const double length = std::hypot(world(0, axis), world(1, axis), world(2, axis));
    if (!std::isfinite(length) || length == 0) return {};
    for (std::size_t row = 0; row < 3; ++row) directions[axis][row] = world(row, axis) / length + 0.0;
  }
  const std::size_t spatial = std::min<std::size_t>(ndims, 3);
  if (spatial == 2 && (std::abs(directions[0][2]) > 1e-9 || std::abs(directions[1][2]) > 1e-9)) return {};
  std::vector<std::string> offset, matrix;
  for (std::size_t row = 0; row < ndims; ++row)
    offset.push_back(row < spatial ? shortest_decimal(world(row, 3)) : "0");
  for (std::size_t axis = 0; axis < ndims; ++axis)
    for (std::size_t row = 0; row < ndims; ++row)
      matrix.push_back(axis < spatial && row < spatial ? shortest_decimal(directions[axis][row])
                                                       : (axis == row ? "1" : "0"));
  std::string lines = "Offset = " + joined(offset) + "\nTransformMatrix = " + joined(matrix) + "\n";
  // The letters of axis-aligned directions, as ITK writes them ("RAI" for the identity).
  std::string letters;
  for (std::size_t axis = 0; axis < spatial; ++axis)
    for (std::size_t row = 0; row < 3; ++row) {
      const double v = directions[axis][row];
      if (std::abs(std::abs(v) - 1) < 1e-9) letters += v > 0 ? "RAI"[row] : "LPS"[row];
    }
  if (letters.size() == spatial) lines += "AnatomicalOrientation = " + letters + "\n";
  return lines;
}

}  // namespace

std::expected<void, IoError> write_metaimage_volume(const fs::path& destination,
                                                    const ij::core::ImageDocument& document,
                                                    bool detached_payload) {
  const ij::core::Hyperstack& stack = *document.stack;
  const std::uint64_t w = stack.width(), h = stack.height(), c = stack.channels(), z = stack.slices(),
                      t = stack.frames();
  const PixelType type = stack.pixel_type();
  const bool rgb = type == PixelType::Rgb;
  if (rgb && c != 1)
    return std::unexpected(IoError::unsupported_pixel_format(
        "MetaImage RGB requires one color channel; use TIFF for multichannel RGB"));
  if (auto r = validate_volume_shape({w, h, c, z, t}, ij::core::bytes_per_pixel(type)); !r)
    return std::unexpected(std::move(r).error());
  const auto position_product =
      ij::core::checked_product({w, h, rgb ? 3 : c, rgb ? 1 : ij::core::bytes_per_pixel(type)});
  if (!position_product) return std::unexpected(invalid_volume_dimensions());
  const std::uint64_t position_bytes = *position_product;
  if (position_bytes > max_metaimage_interleaved_plane_bytes)
    return std::unexpected(IoError::message("Interleaved MetaImage plane exceeds 256 MiB"));
  if (w * h > max_metaimage_plane_pixels)
    return std::unexpected(IoError::message(
        "MetaImage planes above 67,108,864 pixels cannot be opened again; use TIFF, NIfTI or Zarr"));

  std::optional<MillimetreSpacing> spacing;
  if (document.calibration) {
    auto mm = export_unit(*document.calibration);
    if (!mm) return std::unexpected(std::move(mm).error());
    spacing = *mm;
  }

  const std::size_t ndims = t > 1 ? 4 : z > 1 ? 3 : 2;
  const std::array<std::string, 4> sizes{std::to_string(w), std::to_string(h), std::to_string(z),
                                         std::to_string(t)};
  std::string header = "ObjectType = Image\n";
  header += "NDims = " + std::to_string(ndims) + "\n";
  header += "BinaryData = True\nBinaryDataByteOrderMSB = False\nCompressedData = False\n";
  header += "DimSize = " + joined(std::span(sizes).first(ndims)) + "\n";
  header += "ElementType = " + std::string(element_type(type)) + "\n";
  header += "ElementNumberOfChannels = " + std::to_string(rgb ? 3 : c) + "\n";
  header += std::string("QuellvistaColor = ") + (rgb ? "true" : "false") + "\n";
  if (spacing) {
    const std::array<std::string, 4> values{shortest_decimal(spacing->pixel_width),
                                            shortest_decimal(spacing->pixel_height),
                                            shortest_decimal(spacing->z_spacing), "1"};
    header += "ElementSpacing = " + joined(std::span(values).first(ndims)) + "\n";
  }
  header += world_place_lines(document, ndims);
  if (detached_payload) return write_detached(destination, document, std::move(header));
  header += "ElementDataFile = LOCAL\n";
  return write_header_and_planes_atomically(destination, std::as_bytes(std::span(header)), document);
}

}  // namespace ij::io
