#pragma once
// The file formats as data: one row per format, defined in that format's own folder and listed once in
// format/rows.cpp. The probe, the decoder choice, the open dispatch and the single-plane writer all walk
// these rows, so a format is added by one new file and one entry in the list. Private to ij-io.
//
// A 2-D row reads its files in one of two ways:
// - a codec row (`codec` set) decodes from a byte stream; such rows are chosen by their signature in the
//   first 16 bytes, and by extension only where no signature matches (the probe; the decoder only for
//   rows without a signature). Probe and decode are derived from the codec's header and pixel reads.
// - a file row (`probe` and `decode` set) reads the file itself and checks its own header; such rows are
//   chosen by extension alone, before any codec row is considered.
// A volume row (NIfTI, DICOM, MetaImage, Zarr) opens documents only: it claims its paths by extension or
// by its own test of the classified path, and refuses to be read as the planes of a multi-file stack with
// a sentence that says how to open it instead.

#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/format/image_probe.hpp"
#include "ij-io/format/raster_decoder.hpp"
#include "ij-io/format/single_plane_format.hpp"
#include "ij-io/io_error.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {
class BufferedWriter;
struct ClassifiedPath;
}  // namespace ij::io

namespace ij::io::format {

/// True when `head` (the first bytes of the file, at most 16) starts with the format's signature.
using SignatureTest = bool (*)(std::span<const std::uint8_t> head);
/// A codec decoder over `reader`, allowed to allocate at most `alloc_limit` bytes.
using MakeDecoder = std::unique_ptr<raster::RasterDecoder> (*)(raster::ByteReader& reader,
                                                               std::uint64_t alloc_limit);
/// What a full decode would give, from the file's header alone.
using ProbeFile = std::expected<ImageProbe, IoError> (*)(const SharedFile& file);
/// The file's (first) plane.
using DecodeFile = std::expected<ij::core::PlaneBuffer, IoError> (*)(const SharedFile& file);
/// Every plane of the file, in file order.
using ReadPlanes =
    std::expected<std::vector<ij::core::SharedPlane>, IoError> (*)(const std::filesystem::path& path);
/// The file as a document with its own metadata.
using OpenDocument = std::expected<ij::core::ImageDocument, IoError> (*)(const std::filesystem::path& path);
/// Every image the path holds, one document each (a Zarr store).
using OpenDocuments =
    std::expected<std::vector<ij::core::ImageDocument>, IoError> (*)(const std::filesystem::path& path);
/// Whether a classified path belongs to the row beyond its extensions (a file-name form, a signature).
using ClaimsPath = bool (*)(const ClassifiedPath& path);
/// Encodes one plane into `writer`; `container_path` is the destination's name, for formats whose
/// container follows the extension. Refuses pixel types the format cannot hold.
using EncodePlane = std::expected<void, IoError> (*)(BufferedWriter& writer,
                                                     const ij::core::PlaneBuffer& plane,
                                                     const std::filesystem::path& container_path);

struct FormatRow {
  std::string_view name;                           ///< as messages name it ("PNG", "JPEG2000")
  std::span<const std::string_view> extensions{};  ///< lower-case, without the dot
  SignatureTest signature = nullptr;               ///< codec rows; null when the format has no signature
  MakeDecoder codec = nullptr;                     ///< set for codec rows
  ProbeFile probe = nullptr;                       ///< set for file rows
  DecodeFile decode = nullptr;                     ///< set for file rows
  ReadPlanes read_planes = nullptr;    ///< file rows of several planes; else the one decoded plane
  OpenDocument open = nullptr;         ///< file rows with a document reader; else a stack of planes
  OpenDocuments open_all = nullptr;    ///< rows whose path holds several images; their errors name the path
  std::string_view several_refusal{};  ///< with `open_all`: why a one-document open refuses several images
  ClaimsPath claims = nullptr;         ///< volume rows claiming paths beyond their extensions
  std::string_view planes_refusal{};   ///< volume rows: why their files are not read as stack planes
  std::optional<SinglePlaneFormat> save_format{};  ///< the save code of the writer, when there is one
  EncodePlane encode = nullptr;                    ///< set with `save_format`
};

/// Every row, in the order signatures are tested.
[[nodiscard]] std::span<const FormatRow* const> format_rows() noexcept;

/// The file row (one with its own probe and decode) that claims `extension` (lower-case, no dot), or null.
[[nodiscard]] const FormatRow* file_row_for_extension(std::string_view extension) noexcept;

/// The row the open dispatch uses for a classified path: the first row, in list order, whose `claims`
/// accepts it or, for rows that are not codecs, whose extensions hold its extension. Null when none does:
/// the file is then decoded as a 2-D image by its signature. May read the file (a row's own test).
[[nodiscard]] const FormatRow* row_for_path(const ClassifiedPath& path) noexcept;

/// The first codec row whose signature `head` starts with, or null.
[[nodiscard]] const FormatRow* codec_row_for_signature(std::span<const std::uint8_t> head) noexcept;

/// The codec row that claims `extension`, or null.
[[nodiscard]] const FormatRow* codec_row_for_extension(std::string_view extension) noexcept;

/// The row that writes `format`, or null.
[[nodiscard]] const FormatRow* row_for_save_format(SinglePlaneFormat format) noexcept;

/// Whether `head` starts with `signature` (written as a `sv` literal, so that zero bytes count).
[[nodiscard]] inline bool starts_with(std::span<const std::uint8_t> head,
                                      std::string_view signature) noexcept {
  return head.size() >= signature.size() && std::memcmp(head.data(), signature.data(), signature.size()) == 0;
}

// The rows, each defined in its format's folder.
extern const FormatRow zarr_row;
extern const FormatRow nifti_row;
extern const FormatRow dicom_row;
extern const FormatRow metaimage_row;
extern const FormatRow tiff_row;
extern const FormatRow jpeg_ls_row;
extern const FormatRow jpeg2000_row;
extern const FormatRow png_row;
extern const FormatRow jpeg_row;
extern const FormatRow gif_row;
extern const FormatRow bmp_row;
extern const FormatRow ico_row;
extern const FormatRow tga_row;
extern const FormatRow dds_row;
extern const FormatRow hdr_row;
extern const FormatRow openexr_row;
extern const FormatRow pnm_row;

}  // namespace ij::io::format
