#pragma once
// Checks made on a compressed DICOM frame before a decoder sees it, and the decoder of the DICOM RLE
// transfer syntax (DICOM PS3.5 Annex G). Both work on fragments already read; neither touches the file.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "ij-io/dicom/sample_layout.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// Tests, within the first 1 MiB of the frame's codestream, that the JPEG / JPEG-LS frame header, the
/// JPEG 2000 SIZ segment or the RLE header agrees with `layout` (size, components, precision, sign, no
/// subsampling, at most 65,536 JPEG 2000 tiles), and that the JPEG 2000 coding parameters held there
/// stay within the decode budget (`jpeg2000_coding_within_budget`). A JPEG or JPEG-LS frame is then walked
/// whole, from its start to its end-of-image marker: every segment inside the frame, nothing between
/// segments, one frame header, at least one scan (at most 100 for the JPEG processes); a frame that fails
/// never reaches a decoder. `transfer_syntax_uid` has trailing
/// spaces and NULs removed. Other syntaxes pass untested. Refusals are `Context` "DICOM".
[[nodiscard]] std::expected<void, IoError> preflight_dicom_codestream(
    std::span<const std::vector<std::uint8_t>> fragments, const DicomSampleLayout& layout,
    std::string_view transfer_syntax_uid);

/// Decodes one RLE frame (after its preflight passed) into columns × rows × samples × bytes per sample
/// bytes, samples interleaved per pixel, 16-bit samples little-endian. YBR_FULL frames come out as RGB
/// (full-range conversion); YBR_FULL_422 is refused, RLE stores no subsampled chroma. `Context` "DICOM"
/// refusals; an overflowing size is the plain "Invalid or overflowing volume dimensions".
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> decode_dicom_rle(
    std::span<const std::vector<std::uint8_t>> fragments, const DicomSampleLayout& layout);

/// Converts interleaved full-range YCbCr 8-bit samples (YBR_FULL) to RGB in place.
void convert_ybr_full_to_rgb(std::span<std::uint8_t> interleaved) noexcept;

}  // namespace ij::io
