#include <algorithm>
#include <array>

#include "ij-io/format/classify.hpp"
#include "ij-io/format/row.hpp"

namespace ij::io::format {

namespace {

// The list of formats. Paths are claimed and signatures tested in this order; no two signatures overlap.
// The volume rows come first: a NIfTI name or a DICOM signature wins over a 2-D extension.
constexpr std::array<const FormatRow*, 17> rows = {
    &zarr_row,     &nifti_row, &dicom_row, &metaimage_row, &tiff_row, &jpeg_ls_row,
    &jpeg2000_row, &png_row,   &jpeg_row,  &gif_row,       &bmp_row,  &ico_row,
    &tga_row,      &dds_row,   &hdr_row,   &openexr_row,   &pnm_row,
};

bool claims(const FormatRow& row, std::string_view extension) {
  return std::find(row.extensions.begin(), row.extensions.end(), extension) != row.extensions.end();
}

}  // namespace

std::span<const FormatRow* const> format_rows() noexcept { return rows; }

const FormatRow* file_row_for_extension(std::string_view extension) noexcept {
  for (const FormatRow* row : rows)
    if (row->probe && claims(*row, extension)) return row;
  return nullptr;
}

const FormatRow* row_for_path(const ClassifiedPath& path) noexcept {
  for (const FormatRow* row : rows)
    if ((row->claims && row->claims(path)) || (!row->codec && claims(*row, path.extension))) return row;
  return nullptr;
}

const FormatRow* codec_row_for_signature(std::span<const std::uint8_t> head) noexcept {
  for (const FormatRow* row : rows)
    if (row->codec && row->signature && row->signature(head)) return row;
  return nullptr;
}

const FormatRow* codec_row_for_extension(std::string_view extension) noexcept {
  for (const FormatRow* row : rows)
    if (row->codec && claims(*row, extension)) return row;
  return nullptr;
}

const FormatRow* row_for_save_format(SinglePlaneFormat format) noexcept {
  for (const FormatRow* row : rows)
    if (row->encode && row->save_format == format) return row;
  return nullptr;
}

}  // namespace ij::io::format
