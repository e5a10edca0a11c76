#pragma once
// MetaImage volumes: a text header of "key = value" lines (.mhd with a separate payload file, .mha with the
// payload after the header), raw or zlib-compressed samples. Only what can be shown unchanged is accepted:
// two to four dimensions, five element types, identity orientation and zero origin.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

/// The header's fields by lower-case key, and the header's length in bytes (through the line feed of the
/// `elementdatafile` line).
struct MetaImageHeader {
  std::map<std::string, std::string> fields;
  std::uint64_t length = 0;
};

/// Parses header lines from `bytes` (at most 1 MiB are looked at; 64 KiB per line).
[[nodiscard]] std::expected<MetaImageHeader, IoError> parse_metaimage_header(
    std::span<const std::uint8_t> bytes);

/// The shared payload of one opened volume.
struct MetaImageVolume {
  SharedFile file;              ///< the payload file, the header itself, or the unnamed expanded payload
  std::uint64_t first_plane;    ///< byte offset of plane 0 in `file`
  std::filesystem::path label;  ///< the path named in plane descriptions
};

/// One lazily read plane: file plane p, channel c of an interleaved payload.
class MetaImagePlaneSource final : public ij::core::PlaneProvider {
 public:
  struct Layout {
    std::uint64_t plane, channel, samples_per_pixel, width, height;
    VolumeSampleType type;
    bool big_endian, rgb;
  };
  MetaImagePlaneSource(std::shared_ptr<const MetaImageVolume> volume, Layout layout)
      : volume_(std::move(volume)), layout_(layout) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override;
  /// "{path} plane {p}"
  [[nodiscard]] std::string describe() const override;

 private:
  std::shared_ptr<const MetaImageVolume> volume_;
  Layout layout_;
};

/// Opens a MetaImage volume (.mhd or .mha) as a document with lazy planes.
[[nodiscard]] std::expected<ij::core::ImageDocument, IoError> read_metaimage(
    const std::filesystem::path& path);

}  // namespace ij::io
