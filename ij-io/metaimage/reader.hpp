#pragma once
// MetaImage volumes: a text header of "key = value" lines (.mhd with a separate payload file, .mha with the
// payload after the header), raw or zlib-compressed samples. Only what can be shown unchanged is accepted:
// two to four dimensions and five element types; the origin and axis directions are kept as the volume's
// place in the world (as the ITK-based tools that write them read them: millimetres, LPS).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

/// The "key = value" lines of a header by lower-case key, and the header's length in bytes (through the
/// line feed of the `ElementDataFile` line, which ends every header).
struct MetaImageFields {
  std::map<std::string, std::string> values;
  std::uint64_t length = 0;
};

/// Reads the header lines from `bytes` (at most 1 MiB are looked at; 64 KiB per line) up to and with the
/// `ElementDataFile` line. Judges only the lines, not what they say. `Context` "MetaImage" refusals; `Io`
/// "stream did not contain valid UTF-8".
[[nodiscard]] std::expected<MetaImageFields, IoError> read_metaimage_fields(
    std::span<const std::uint8_t> bytes);

/// A header whose fields were checked against each other and against what can be shown unchanged: the one
/// description the reader opens. Keys are those of the MetaIO text format.
struct MetaImageHeader {
  std::uint64_t ndims = 0;              ///< NDims: 2 (XY), 3 (XYZ) or 4 (XYZT)
  std::uint64_t width = 0;              ///< DimSize[0]
  std::uint64_t height = 0;             ///< DimSize[1]
  std::uint64_t slices = 1;             ///< DimSize[2], 1 for two dimensions
  std::uint64_t frames = 1;             ///< DimSize[3], 1 for fewer than four
  std::uint64_t samples_per_pixel = 1;  ///< ElementNumberOfChannels: samples interleaved per pixel
  VolumeSampleType element_type = VolumeSampleType::U8;  ///< ElementType (MET_UCHAR ... MET_FLOAT)
  /// Three MET_UCHAR samples shown as one RGB channel (QuellvistaColor, true unless it says false).
  bool rgb = false;
  /// BinaryDataByteOrderMSB, else ElementByteOrderMSB, else false.
  bool big_endian = false;
  bool compressed = false;       ///< CompressedData: the payload is one zlib stream
  std::int64_t header_size = 0;  ///< HeaderSize: bytes before the payload; −1: the payload ends the file
  bool local = false;            ///< ElementDataFile LOCAL: the payload follows the header in this file
  std::string data_file;         ///< ElementDataFile otherwise, without surrounding quotes
  /// ElementSpacing (else ElementSize) of x, y and z; z is 1 for two dimensions. Finite and positive.
  std::optional<std::array<double, 3>> spacing;
  std::uint64_t plane_bytes = 0;    ///< width × height × samples × sample bytes, at most 256 MiB
  std::uint64_t payload_bytes = 0;  ///< plane_bytes × slices × frames
  std::uint64_t length = 0;         ///< the header's own bytes (see `MetaImageFields`)
  /// Offset (or Position, Origin) of x, y and z: the world position of the first voxel's centre; z is 0 for
  /// two dimensions. Finite.
  std::optional<std::array<double, 3>> offset;
  /// TransformMatrix (or Rotation, Orientation): the unit world direction of the x, y and z index axes.
  std::optional<std::array<std::array<double, 3>, 3>> directions;
  std::optional<std::string> anatomical_orientation;  ///< AnatomicalOrientation as written

  /// The channels of the document: 1 for RGB, else `samples_per_pixel`.
  [[nodiscard]] std::uint64_t channels() const noexcept { return rgb ? 1 : samples_per_pixel; }
};

/// The axis directions of a TransformMatrix of `ndims` × `ndims` values (one row per index axis; a 2-D
/// matrix gains z = (0, 0, 1), a 4-D one keeps its spatial block), each row made unit length; none when a
/// row is zero or the axes are (nearly) dependent.
[[nodiscard]] std::optional<std::array<std::array<double, 3>, 3>> metaimage_directions(
    std::span<const double> matrix, std::uint64_t ndims);

/// The voxel-centre-to-world affine of a header that gives an offset or directions (millimetres, LPS):
/// column i is direction i times spacing i, the translation is the offset.
[[nodiscard]] std::optional<ij::core::SourceAffine> metaimage_affine(const MetaImageHeader& header);

/// `read_metaimage_fields`, then the fields interpreted and checked: the object type, dimensions, element
/// type and channels, binary data, byte order, offset and directions, the volume
/// shape and plane limits, the data file (no lists or patterns), HeaderSize and spacing. Touches no file.
/// `Context` "MetaImage" refusals with the field's name. Pure; any thread.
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
