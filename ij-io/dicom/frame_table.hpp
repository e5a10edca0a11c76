#pragma once
// Where the encoded bytes of every frame of an encapsulated DICOM PixelData value lie (DICOM PS3.5 A.4):
// the Basic Offset Table, else the Extended Offset Table, and the fragment item headers. No fragment data
// is read.

#include <cstdint>
#include <expected>
#include <vector>

#include "ij-io/dicom/header.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/file/shared_file.hpp"

namespace ij::io {

/// One fragment of encoded pixel data.
struct DicomFragment {
  std::uint64_t offset = 0;  ///< file position of the first data byte, after the 8-byte item header
  std::uint64_t length = 0;  ///< 1 … 268,435,456 bytes
  friend bool operator==(const DicomFragment&, const DicomFragment&) = default;
};

/// The fragments of one frame, in order; their bytes concatenated are the frame's codestream.
using DicomFrameFragments = std::vector<DicomFragment>;

/// One fragment list per frame, in frame order, for the encapsulated PixelData value starting at
/// `pixel_offset`. `number_of_frames` is 1 … 1,000,000; `data_set` supplies the Extended Offset Table.
/// Refusals are `Context` "DICOM", read failures `Io`. Positioned reads only; any thread.
[[nodiscard]] std::expected<std::vector<DicomFrameFragments>, IoError> build_frame_table(
    const SharedFile& file, std::uint64_t pixel_offset, std::uint64_t number_of_frames,
    const DicomDataSet& data_set);

}  // namespace ij::io
