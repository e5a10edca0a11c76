#pragma once
// One DICOM Part 10 file as frame records, without its pixel data: the image pixel module, the transfer
// syntax, multi-frame functional groups and classic multi-frame metadata are checked, and the bytes of every
// frame are located (native offsets or the encapsulated frame table). All frames of a file share one
// `DicomFileInfo`, which keeps the file open. References: DICOM PS3.3 C.7.6.3 (image pixel), C.7.6.16
// (multi-frame functional groups), C.11.2 (VOI LUT), PS3.5 8.2 (native and encapsulated pixel data).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ij-io/dicom/frame_table.hpp"
#include "ij-io/dicom/header.hpp"
#include "ij-io/dicom/sample_layout.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// Columns × rows × samples per pixel × bytes per sample, or the plain "Invalid or overflowing volume
/// dimensions" on overflow.
[[nodiscard]] std::expected<std::uint64_t, IoError> dicom_frame_bytes(const DicomSampleLayout& layout);

/// Uncompressed pixel data: frame k starts at `offset` + k × frame bytes.
struct DicomNativePixels {
  std::uint64_t offset = 0;      ///< file position of the first PixelData value byte
  bool big_endian = false;       ///< transfer syntax "1.2.840.10008.1.2.2"
  bool swap_8bit_words = false;  ///< big endian, 8 bits allocated, VR OW: bytes lie swapped in 16-bit words
  friend bool operator==(const DicomNativePixels&, const DicomNativePixels&) = default;
};

/// Encapsulated pixel data: the fragments of every frame, in frame order.
struct DicomEncapsulatedPixels {
  DicomFrameTable frames;
  friend bool operator==(const DicomEncapsulatedPixels&, const DicomEncapsulatedPixels&) = default;
};

/// Where the frames' bytes are.
using DicomPixelLocation = std::variant<DicomNativePixels, DicomEncapsulatedPixels>;

/// The file meta group and the image-pixel elements a single frame is decoded with (the parser's object,
/// opaque here). NumberOfFrames is "1"; there is no PixelData.
class DicomFrameTemplate;

/// One file; shared by its frame records. Immutable after `read_dicom_file` built it.
struct DicomFileInfo {
  SharedFile file;
  DicomPixelLocation pixel_data{};
  std::shared_ptr<const DicomFrameTemplate> frame_template{};
  std::string transfer_syntax_uid{};  ///< trailing spaces and NULs removed
  std::optional<std::string> series_instance_uid{};
  std::optional<std::string> frame_of_reference_uid{};
  std::optional<std::string> modality{};
  std::optional<std::string> rescale_type{};
  std::optional<std::string> series_description{};  ///< (0008,103E), empty values left out
  std::optional<std::string> series_number{};       ///< (0020,0011) as written, empty values left out
  std::uint64_t columns = 0;
  std::uint64_t rows = 0;
  std::uint16_t bits_allocated = 0;
  std::uint16_t bits_stored = 0;
  std::uint16_t high_bit = 0;
  bool is_signed = false;
  bool color = false;
  bool planar = false;
  bool monochrome1 = false;
  DicomPhotometric photometric = DicomPhotometric::Monochrome2;
  std::uint64_t number_of_frames = 1;
  std::uint64_t frame_bytes = 0;  ///< stored bytes of one native frame

  [[nodiscard]] DicomSampleLayout layout() const noexcept;
};

/// A display window; both ends finite.
struct DicomWindow {
  double lower = 0.0;
  double upper = 0.0;
  friend bool operator==(const DicomWindow&, const DicomWindow&) = default;
};

/// The values of a frame record that frames of one file share: all but its index, its position and its
/// temporal and in-stack numbers. A file without per-frame functional groups has one for all its frames; a
/// file with them one for each run of consecutive frames whose values agree.
struct DicomFrameValues {
  std::shared_ptr<const DicomFileInfo> file{};
  std::optional<std::array<double, 6>> image_orientation{};  ///< row, then column direction cosines
  std::optional<std::array<double, 2>> pixel_spacing{};      ///< file order: row spacing, column spacing
  std::optional<double> slice_spacing{};                     ///< SpacingBetweenSlices, else SliceThickness
  std::optional<double> spacing_between_slices{};
  std::optional<std::string> stack_id{};
  std::optional<DicomWindow> window{};
  bool timed = false;
  double frame_time = 0.0;   ///< milliseconds, when `timed`
  double frame_delay = 0.0;  ///< milliseconds, never negative
  double rescale_slope = 1.0;
  double rescale_intercept = 0.0;
  friend bool operator==(const DicomFrameValues&, const DicomFrameValues&) = default;
};

/// One frame of a file: 64 bytes, whatever the file holds, so that a file of a million frames costs tens
/// of megabytes; the values it shares with other frames are held once.
class DicomFrameInfo {
 public:
  /// Frame `frame_index` (below the one-million frame budget) with `values`, no position and no temporal
  /// or in-stack number.
  DicomFrameInfo(std::shared_ptr<const DicomFrameValues> values, std::uint32_t frame_index) noexcept
      : values_(std::move(values)), frame_index_(frame_index) {}

  [[nodiscard]] const DicomFrameValues& values() const noexcept { return *values_; }
  [[nodiscard]] const std::shared_ptr<const DicomFileInfo>& file() const noexcept { return values_->file; }
  [[nodiscard]] std::uint64_t frame_index() const noexcept { return frame_index_; }
  [[nodiscard]] std::optional<std::array<double, 3>> image_position() const noexcept {
    return has_position_ ? std::optional(position_) : std::nullopt;
  }
  [[nodiscard]] const std::optional<std::array<double, 6>>& image_orientation() const noexcept {
    return values_->image_orientation;
  }
  [[nodiscard]] const std::optional<std::array<double, 2>>& pixel_spacing() const noexcept {
    return values_->pixel_spacing;
  }
  [[nodiscard]] std::optional<double> slice_spacing() const noexcept { return values_->slice_spacing; }
  [[nodiscard]] std::optional<double> spacing_between_slices() const noexcept {
    return values_->spacing_between_slices;
  }
  /// Positive when present.
  [[nodiscard]] std::optional<std::uint64_t> temporal_index() const noexcept {
    return temporal_index_ ? std::optional(temporal_index_) : std::nullopt;
  }
  [[nodiscard]] const std::optional<std::string>& stack_id() const noexcept { return values_->stack_id; }
  /// Positive when present.
  [[nodiscard]] std::optional<std::uint64_t> in_stack_position() const noexcept {
    return in_stack_position_ ? std::optional(in_stack_position_) : std::nullopt;
  }
  [[nodiscard]] const std::optional<DicomWindow>& window() const noexcept { return values_->window; }
  [[nodiscard]] bool timed() const noexcept { return values_->timed; }
  [[nodiscard]] double frame_time() const noexcept { return values_->frame_time; }
  [[nodiscard]] double frame_delay() const noexcept { return values_->frame_delay; }
  [[nodiscard]] double rescale_slope() const noexcept { return values_->rescale_slope; }
  [[nodiscard]] double rescale_intercept() const noexcept { return values_->rescale_intercept; }

  void set_image_position(const std::array<double, 3>& position) noexcept {
    position_ = position;
    has_position_ = true;
  }
  /// `index` ≥ 1.
  void set_temporal_index(std::uint64_t index) noexcept { temporal_index_ = index; }
  /// `position` ≥ 1.
  void set_in_stack_position(std::uint64_t position) noexcept { in_stack_position_ = position; }

 private:
  std::shared_ptr<const DicomFrameValues> values_;
  std::array<double, 3> position_{};
  std::uint64_t temporal_index_ = 0;     ///< 0: none (the file's indices are positive)
  std::uint64_t in_stack_position_ = 0;  ///< 0: none (likewise)
  std::uint32_t frame_index_ = 0;
  bool has_position_ = false;
};

/// Reads the header of the file at `path` and returns one record per frame, in frame order, without
/// reading pixel data. More than `remaining_frame_budget` frames is refused. Refusals are `Context`
/// "DICOM" (or the plain "Invalid or overflowing volume dimensions"), file failures `Io`.
[[nodiscard]] std::expected<std::vector<DicomFrameInfo>, IoError> read_dicom_file(
    const std::filesystem::path& path, std::uint64_t remaining_frame_budget);
/// The same over a file already open.
[[nodiscard]] std::expected<std::vector<DicomFrameInfo>, IoError> read_dicom_file(
    const SharedFile& file, std::uint64_t remaining_frame_budget);

/// The unit slice normal (row × column) of six ImageOrientationPatient values; refuses direction cosines
/// that are not orthonormal within 1e-4.
[[nodiscard]] std::expected<std::array<double, 3>, IoError> slice_normal(
    const std::array<double, 6>& orientation);

/// A frame as the parser's decoder returned it: interleaved samples, 16-bit samples little-endian.
struct DicomDecodedFrame {
  std::vector<std::uint8_t> bytes;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint16_t samples_per_pixel = 0;
  std::uint16_t bits_allocated = 0;
};

/// Decodes one encapsulated frame (JPEG, JPEG-LS, JPEG 2000) through the DICOM parser: a copy of the file's
/// frame template receives the fragments as an encapsulated PixelData value and frame 0 is decoded. Colour
/// the decoder leaves in YBR_FULL is converted to RGB; other non-RGB colour output is refused. Decoder
/// failures are "DICOM compressed frame decode failed: {decoder text}". Any thread.
[[nodiscard]] std::expected<DicomDecodedFrame, IoError> decode_dicom_frame_with_parser(
    const DicomFileInfo& file, std::span<const std::vector<std::uint8_t>> fragments);

}  // namespace ij::io
