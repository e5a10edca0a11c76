#pragma once
// INTERIM: the per-file and per-frame records of the DICOM file layer, as that layer describes them, so the
// series import and the frame decoder can be built and tested before the file layer lands. Deleted (and
// the includes switched) as soon as the real header is in main.

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "ij-io/io_error.hpp"
#include "ij-io/shared_file.hpp"

namespace ij::io {

struct DicomWindow {
  double lower = 0.0;
  double upper = 0.0;
};

struct DicomFragment {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct DicomPixelLocation {
  struct Native {
    std::uint64_t offset = 0;
    bool big_endian = false;
    bool swap_8bit_words = false;
  };
  struct Encapsulated {
    std::vector<std::vector<DicomFragment>> frames;
  };
  std::variant<Native, Encapsulated> value;
};

struct DicomSampleLayout {
  std::uint64_t columns = 0, rows = 0;
  std::uint16_t bits_allocated = 8, bits_stored = 8, high_bit = 7;
  bool is_signed = false, color = false, planar = false, monochrome1 = false;
  friend bool operator==(const DicomSampleLayout&, const DicomSampleLayout&) = default;
};

struct DicomFileInfo {
  SharedFile file;
  DicomPixelLocation pixel_data;
  std::string transfer_syntax_uid;
  std::string photometric;
  std::optional<std::string> series_instance_uid, frame_of_reference_uid, modality, rescale_type;
  DicomSampleLayout layout;
};

struct DicomFrameInfo {
  std::shared_ptr<const DicomFileInfo> file;
  std::uint64_t frame_index = 0;
  std::optional<std::array<double, 3>> image_position;
  std::optional<std::array<double, 6>> image_orientation;
  std::optional<std::array<double, 2>> pixel_spacing;
  std::optional<double> slice_spacing;
  std::optional<double> spacing_between_slices;
  std::optional<std::uint64_t> temporal_index;
  std::optional<std::string> stack_id;
  std::optional<std::uint64_t> in_stack_position;
  std::optional<DicomWindow> window;
  bool timed = false;
  double frame_time = 0.0;
  double frame_delay = 0.0;
  double rescale_slope = 1.0;
  double rescale_intercept = 0.0;
};

inline std::expected<std::array<double, 3>, IoError> slice_normal(const std::array<double, 6>& o) {
  const double rr = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
  const double cc = o[3] * o[3] + o[4] * o[4] + o[5] * o[5];
  const double rc = o[0] * o[3] + o[1] * o[4] + o[2] * o[5];
  if (!(std::abs(rr - 1) <= 1e-4) || !(std::abs(cc - 1) <= 1e-4) || !(std::abs(rc) <= 1e-4))
    return std::unexpected(
        IoError::context("DICOM", "DICOM ImageOrientationPatient must contain orthonormal direction cosines"));
  std::array<double, 3> n{o[1] * o[5] - o[2] * o[4], o[2] * o[3] - o[0] * o[5], o[0] * o[4] - o[1] * o[3]};
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (double& v : n) v /= len;
  return n;
}

std::expected<std::vector<DicomFrameInfo>, IoError> read_dicom_file(const std::filesystem::path& path,
                                                                std::uint64_t remaining_frame_budget);
std::expected<void, IoError> preflight_dicom_codestream(std::span<const std::vector<std::uint8_t>> fragments,
                                                        const DicomSampleLayout& layout, std::string_view uid);
std::expected<std::vector<std::uint8_t>, IoError> decode_dicom_rle(
    std::span<const std::vector<std::uint8_t>> fragments, const DicomSampleLayout& layout);

}  // namespace ij::io
