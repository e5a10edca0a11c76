/*
 * Declares the data that passes from reading a DICOM file to decoding its frames. Reading yields
 * one record per frame, and each record points at a shared, read-only description of its file,
 * which says where the pixels lie and how samples are laid out. Encapsulated pixels are located as
 * fragment ranges, while the decoding functions take the fragments' bytes, so a caller has to load
 * those ranges in between.
 */
#pragma once
// INTERIM: the declarations of the DICOM file layer as that layer announces them, so the series import and
// the frame decoder compile before the file layer lands in main. Deleted (and the includes switched to
// "ij-io/dicom/file.hpp" and "ij-io/dicom/codestream.hpp") as soon as it does.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ij-io/io_error.hpp"
#include "ij-io/shared_file.hpp"

namespace ij::io {

enum class DicomPhotometric : std::uint8_t { Monochrome1, Monochrome2, Rgb, YbrFull, YbrFull422 };

struct DicomSampleLayout {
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
  // Depends on `color` alone; `photometric` is not consulted, so the two have to be set
  // consistently.
  [[nodiscard]] std::uint64_t samples_per_pixel() const noexcept { return color ? 3 : 1; }
  // Whole bytes only: 16 allocated bits give 2, while a width that is not a multiple of 8 is
  // rounded down, so 12 gives 1 and 1 gives 0.
  [[nodiscard]] std::uint64_t bytes_per_sample() const noexcept { return bits_allocated / 8u; }
};

struct DicomFragment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using DicomFrameFragments = std::vector<DicomFragment>;

struct DicomNativePixels {
  std::uint64_t offset = 0;
  bool big_endian = false;
  bool swap_8bit_words = false;
};
// The outer vector has one entry per frame, and each entry lists that frame's fragments in
// codestream order, since DICOM lets one frame span several fragments.
struct DicomEncapsulatedPixels {
  std::vector<DicomFrameFragments> frames;
};
using DicomPixelLocation = std::variant<DicomNativePixels, DicomEncapsulatedPixels>;

// A forward declaration is enough here because `std::shared_ptr` can hold and release an
// incomplete type.
class DicomFrameTemplate;

struct DicomFileInfo {
  SharedFile file;
  DicomPixelLocation pixel_data{};
  std::shared_ptr<const DicomFrameTemplate> frame_template{};
  std::string transfer_syntax_uid{};
  // The optional strings keep an absent value apart from one that is present but empty.
  std::optional<std::string> series_instance_uid{};
  std::optional<std::string> frame_of_reference_uid{};
  std::optional<std::string> modality{};
  std::optional<std::string> rescale_type{};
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
  std::uint64_t frame_bytes = 0;
  [[nodiscard]] DicomSampleLayout layout() const noexcept;
};

struct DicomWindow {
  double lower = 0.0;
  double upper = 0.0;
};

struct DicomFrameInfo {
  // Frames of one file can share this object, so per-file facts need not be copied for each frame;
  // it is const because a change would show in all of them.
  std::shared_ptr<const DicomFileInfo> file{};
  std::uint64_t frame_index = 0;
  std::optional<std::array<double, 3>> image_position{};
  std::optional<std::array<double, 6>> image_orientation{};
  std::optional<std::array<double, 2>> pixel_spacing{};
  std::optional<double> slice_spacing{};
  std::optional<double> spacing_between_slices{};
  std::optional<std::uint64_t> temporal_index{};
  std::optional<std::string> stack_id{};
  std::optional<std::uint64_t> in_stack_position{};
  std::optional<DicomWindow> window{};
  bool timed = false;
  double frame_time = 0.0;
  double frame_delay = 0.0;
  // The defaults leave stored values unchanged. With slope 1 and intercept -1024, a stored 1000
  // stands for -24.
  double rescale_slope = 1.0;
  double rescale_intercept = 0.0;
};

inline constexpr std::uint64_t dicom_frame_budget = 1'000'000;

// The budget arrives by value, so a caller spreading one budget over several files subtracts the
// frames returned: after 300 frames, 1,000,000 becomes 999,700.
[[nodiscard]] std::expected<std::vector<DicomFrameInfo>, IoError> read_dicom_file(
    const std::filesystem::path& path, std::uint64_t remaining_frame_budget);
[[nodiscard]] std::expected<std::array<double, 3>, IoError> slice_normal(const std::array<double, 6>& orientation);

// Carries its own dimensions and sample format, so that a caller can compare what was decoded with
// the layout the file announced.
struct DicomDecodedFrame {
  std::vector<std::uint8_t> bytes;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint16_t samples_per_pixel = 0;
  std::uint16_t bits_allocated = 0;
};
[[nodiscard]] std::expected<DicomDecodedFrame, IoError> decode_dicom_frame_with_parser(
    const DicomFileInfo& file, std::span<const std::vector<std::uint8_t>> fragments);
[[nodiscard]] std::expected<void, IoError> preflight_dicom_codestream(
    std::span<const std::vector<std::uint8_t>> fragments, const DicomSampleLayout& layout,
    std::string_view transfer_syntax_uid);
// Returns bare bytes without dimensions, so the caller interprets them through the same `layout`
// it passed in.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> decode_dicom_rle(
    std::span<const std::vector<std::uint8_t>> fragments, const DicomSampleLayout& layout);

}  // namespace ij::io
