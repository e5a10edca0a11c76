#pragma once
// NIfTI-1 and NIfTI-2 volumes: single files (.nii, .nii.gz) and header/image pairs (.hdr with .img, each
// possibly gzip-compressed). The header is checked in full before anything large is allocated; planes and
// orthogonal sections are read lazily with positioned reads on one shared data file. A gzip payload is
// expanded once into a private temporary file.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "ij-core/doc.hpp"
#include "ij-core/sel_rect.hpp"
#include "ij-core/source_info.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/file/payload_file.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

/// How samples are stored: one of the volume sample types, or packed red, green, blue bytes.
enum class NiftiSampleKind : std::uint8_t { U8, I8, U16, I16, F32, Rgb24 };

/// Stored bytes per sample: 1, 1, 2, 2, 4, 3.
[[nodiscard]] std::uint64_t stored_bytes(NiftiSampleKind kind) noexcept;

/// The header fields the reader uses, after every check of the header itself.
struct NiftiHeader {
  int version = 1;  ///< 1 or 2
  bool big_endian = false;
  bool single_file = true;  ///< the layout the magic declares
  std::uint64_t header_bytes = 348;
  std::int64_t dim0 = 0;
  std::uint64_t width = 1, height = 1, slices = 1, frames = 1, channels = 1;
  std::uint16_t datatype = 0;
  NiftiSampleKind kind = NiftiSampleKind::U8;
  std::optional<std::pair<double, double>> scaling;  ///< (slope, intercept) when active
  std::uint64_t vox_offset = 0;
  ij::core::NiftiHeaderInfo info;
  double cal_min = 0.0, cal_max = 0.0, toffset = 0.0;
  ij::core::Matrix4 affine{};  ///< the selected index-to-world affine
  std::string spatial_unit;
  std::string temporal_unit;
};

/// 348 or 540 and the byte order, from the first four bytes; "header size must be 348 (NIfTI-1) or 540
/// (NIfTI-2)" (context NIfTI) otherwise.
[[nodiscard]] std::expected<std::pair<std::uint64_t, bool>, IoError> nifti_header_size(
    std::span<const std::uint8_t, 4> first);

/// Checks a whole header (348 or 540 bytes) field by field in the reader's order and derives the shape,
/// scaling, affine and units.
[[nodiscard]] std::expected<NiftiHeader, IoError> parse_nifti_header(std::span<const std::uint8_t> bytes);

/// The shared state of one opened volume; also the stack's section source.
class NiftiVolume final : public ij::core::VolumeSliceSource {
 public:
  NiftiVolume(const NiftiHeader& header, SharedFile data, std::filesystem::path opened_path);

  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> slice(
      ij::core::SliceAxis axis, std::uint64_t position, std::uint64_t c, std::uint64_t t,
      const ij::core::SelRect& rect) const override;

  std::optional<std::pair<double, double>> scaling;
  std::uint64_t width, height, channels, slices, frames;
  std::uint64_t vox_offset;
  NiftiSampleKind kind;
  bool big_endian;
  double cal_min, cal_max;
  SharedFile data;  ///< the .nii, the .img, or the unnamed expanded payload (gone with its last handle)
  std::filesystem::path path;

  /// The plane type of every plane and section.
  [[nodiscard]] ij::core::PixelType pixel_type() const noexcept;
};

/// One lazily read XY plane.
class NiftiPlaneSource final : public ij::core::PlaneProvider {
 public:
  NiftiPlaneSource(std::shared_ptr<const NiftiVolume> volume, std::uint64_t c, std::uint64_t z,
                   std::uint64_t t)
      : volume_(std::move(volume)), c_(c), z_(z), t_(t) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override;
  /// "{path} C{c} Z{z} T{t}"
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool supports_region_reads() const override { return true; }
  [[nodiscard]] ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override;

 private:
  std::shared_ptr<const NiftiVolume> volume_;
  std::uint64_t c_, z_, t_;
};

/// A rectangle (section coordinates) of the XY, XZ or YZ section through `position`, channel c, frame t,
/// with the header's intensity scaling applied. The caller keeps position, c, t and the rectangle inside.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> read_nifti_plane(const NiftiVolume& volume,
                                                                             ij::core::SliceAxis axis,
                                                                             std::uint64_t position,
                                                                             std::uint64_t c, std::uint64_t t,
                                                                             const ij::core::SelRect& rect);

/// The other file of a pair, with `wanted` "hdr" or "img": the stem with each candidate extension in turn
/// (the cased form first, compressed or not), the first regular file found.
[[nodiscard]] std::expected<std::filesystem::path, IoError> find_nifti_partner(
    const std::filesystem::path& path, std::string_view wanted);

/// Writes `prefix` and then the expanded `stream` into a new temporary payload file, allowing 64 KiB of
/// trailing data past `end`, and reopens it for reading.
[[nodiscard]] std::expected<SharedFile, IoError> expand_gzip_payload(InflateReader& stream,
                                                                     std::span<const std::uint8_t> prefix,
                                                                     std::uint64_t end);

/// Opens a NIfTI volume as a document with lazy planes, calibration and source record.
[[nodiscard]] std::expected<ij::core::ImageDocument, IoError> read_nifti(const std::filesystem::path& path);

}  // namespace ij::io
