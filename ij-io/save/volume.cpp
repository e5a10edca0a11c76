/*
 * Saves a document by using the format's code as an index into a table, checking the destination's
 * name against that row and then calling one writer. The checks run in a fixed order, code range,
 * file name, destination, and the first failure is the one reported. The four single-plane formats
 * pull the current plane out of the stack first, while the others hand the whole document to their
 * writer.
 */
#include "ij-io/save/volume.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "ij-core/doc.hpp"
#include "ij-io/dicom/writer.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/metaimage/writer.hpp"
#include "ij-io/nifti/writer.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/save/plane.hpp"
#include "ij-io/tiff/writer.hpp"
#include "ij-io/volume_data.hpp"
#include "ij-io/zarr/writer.hpp"

namespace ij::io {

namespace fs = std::filesystem;

namespace {

// One row of the format table: the accepted extensions and the two words of the wrong-name message.
struct FormatRow {
  // Lower case, without the dot. Unused slots stay empty views, which name_suits skips.
  std::array<std::string_view, 3> extensions;
  std::string_view name;
  std::string_view extension;
};

// Indexed by the numeric value of SaveFormat, so the row order must follow the enum. Both Zarr
// rows accept plain zarr: scan.zarr suits OME-Zarr too, although the message suggests ome.zarr.
// The NIfTI row lists no extensions because is_nifti_name tests its names.
constexpr std::array<FormatRow, 11> format_rows{{
    {{"tif", "tiff"}, "TIFF", "tif"},
    {{"png"}, "PNG", "png"},
    {{"jpg", "jpeg"}, "JPEG", "jpg"},
    {{"jls"}, "JPEG-LS", "jls"},
    {{"jp2", "j2k", "jpc"}, "JPEG2000", "jp2"},
    {{"zarr"}, "Zarr", "zarr"},
    {{"zarr"}, "OME-Zarr", "ome.zarr"},
    {{"dcm", "dicom"}, "DICOM", "dcm"},
    {{"mha"}, "MetaImage MHA", "mha"},
    {{"mhd"}, "MetaImage MHD + RAW", "mhd"},
    {{}, "NIfTI", "nii"},
}};

// Tests the end of the whole file name, because the last extension of scan.nii.gz is only gz.
bool is_nifti_name(const fs::path& destination) {
  const std::string lower = lowercase_file_name(destination);
  return lower.ends_with(".nii") || lower.ends_with(".nii.gz");
}

bool name_suits(const fs::path& destination, SaveFormat format, const FormatRow& row) {
  if (format == SaveFormat::Nifti) return is_nifti_name(destination);
  const std::string extension = lowercase_extension(destination);
  if (extension.empty()) return false;
  for (std::string_view accepted : row.extensions)
    if (!accepted.empty() && accepted == extension) return true;
  return false;
}

std::expected<void, IoError> save_current_plane(const fs::path& destination,
                                                const ij::core::ImageDocument& document, SaveFormat format) {
  auto plane = document.stack->plane_at_czt(document.c, document.z, document.t);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  const ij::core::PlaneBuffer& p = **plane;
  if (auto r =
          validate_volume_shape({p.width(), p.height(), 1, 1, 1}, ij::core::bytes_per_pixel(p.pixel_type()));
      !r)
    return std::unexpected(std::move(r).error());
  // The cast keeps the number, so codes 1 to 4 must mean the same format in both enums. The
  // destination is also the container path, so its extension picks the JPEG 2000 container.
  return save_single_plane(destination, *plane, static_cast<SinglePlaneFormat>(format), destination);
}

}  // namespace

std::expected<SaveOutcome, IoError> save_volume(const fs::path& destination,
                                                const ij::core::ImageDocument& document, SaveFormat format) {
  const auto code = static_cast<std::size_t>(format);
  // Guards the table index below: codes 0 to 10 pass, 11 is refused.
  if (code >= format_rows.size())
    return std::unexpected(IoError::message(fmt::format("Unknown save format {}", code)));
  const FormatRow& row = format_rows[code];
  if (!name_suits(destination, format, row))
    return std::unexpected(
        IoError::message(fmt::format("Choose a .{} destination for {}", row.extension, row.name)));
  if (auto r = check_export_destination(destination); !r) return std::unexpected(std::move(r).error());

  // Starts out as success, so a format without a case below would be reported as saved. A new enum
  // value needs both a table row and a case.
  std::expected<void, IoError> written;
  switch (format) {
    case SaveFormat::Tiff:
      written = write_tiff_hyperstack(destination, document);
      break;
    case SaveFormat::Png:
    case SaveFormat::Jpeg:
    case SaveFormat::JpegLs:
    case SaveFormat::Jpeg2000:
      written = save_current_plane(destination, document, format);
      break;
    case SaveFormat::Zarr:
    case SaveFormat::OmeZarr:
      written = write_zarr(destination, document, format == SaveFormat::OmeZarr);
      break;
    case SaveFormat::Dicom:
      written = write_dicom_secondary_capture(destination, document);
      break;
    case SaveFormat::Mha:
      written = write_metaimage_volume(destination, document, false);
      break;
    case SaveFormat::MhdRaw:
      written = write_metaimage_volume(destination, document, true);
      break;
    case SaveFormat::Nifti:
      written = write_nifti_volume(destination, document);
      break;
  }
  if (!written) return std::unexpected(std::move(written).error());
  // For example, Jpeg has code 2, which sets single_plane and wrote_jpeg and leaves wrote_tiff
  // false.
  return SaveOutcome{.wrote_tiff = format == SaveFormat::Tiff,
                     .single_plane = code >= 1 && code <= 4,
                     .wrote_jpeg = format == SaveFormat::Jpeg};
}

}  // namespace ij::io
