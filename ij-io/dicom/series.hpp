#pragma once
// DICOM series import: a selection of DICOM files becomes one document per series (SeriesInstanceUID),
// its frames in patient order (position along the slice normal, from ImagePositionPatient and
// ImageOrientationPatient, DICOM PS3.3 C.7.6.2) or by StackID/InStackPositionNumber (C.7.6.16.2.2), its
// time points by temporal index, with calibration in mm and the LPS affine in the source record. The import
// refuses to guess: irregular or tilted grids, mixed formats and ambiguous orders are errors. No pixel data
// is read here; the planes are frame sources over a shared `DicomSeries`.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-core/source_info.hpp"
#include "ij-io/dicom/file.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// What the ordering reads of one frame, in series (input) order.
struct DicomFrameGeometry {
  std::optional<std::array<double, 3>> image_position;
  std::optional<std::array<double, 6>> image_orientation;
  std::optional<std::array<double, 2>> pixel_spacing;
  std::optional<std::uint64_t> temporal_index;
  std::optional<std::string> stack_id;
  std::optional<std::uint64_t> in_stack_position;
  /// The frame's file has the sample layout and frame of reference of the first frame's file.
  bool file_matches_first = true;
};

/// The frames of one series in stack order.
struct DicomSeriesOrder {
  std::vector<std::size_t> order;   ///< input positions; entry z + Z·t is plane (z, t)
  std::uint64_t slices = 0;         ///< Z
  std::uint64_t time_points = 0;    ///< T
  std::optional<double> z_spacing;  ///< along the normal, when a time point has two or more slices
  std::optional<std::array<double, 3>> normal;  ///< the unit slice normal (geometry mode)
};

/// Checks one series' frames for one regular grid and orders them: consistency with the first frame,
/// consecutive temporal indices, then each time point sorted along the slice normal (geometry mode) or by
/// in-stack position (stack mode), with the spacing, tilt and shared-grid checks. The gantry-tilt test
/// uses the mean spacing (last − first) / (n − 1) along the normal and tests the in-plane displacement of
/// each slice from the first on its own, so long regular series do not drift out of tolerance.
[[nodiscard]] std::expected<DicomSeriesOrder, IoError> order_dicom_frames(
    std::span<const DicomFrameGeometry> frames);

/// The display range of a series without a window: the stored-value range (unsigned 0 … 2^bits − 1,
/// signed −2^(bits−1) … 2^(bits−1) − 1) through slope and intercept, smaller value first.
[[nodiscard]] std::pair<double, double> dicom_stored_value_range(bool is_signed, std::uint16_t bits_stored,
                                                                 double slope, double intercept) noexcept;

/// The pixel-centre (column, row, slice) to patient (LPS) matrix: columns row direction × column spacing,
/// column direction × row spacing, normal × z spacing, translation the first slice's position.
[[nodiscard]] ij::core::Matrix4 dicom_patient_affine(const std::array<double, 6>& orientation,
                                                     const std::array<double, 2>& pixel_spacing,
                                                     const std::array<double, 3>& normal, double z_spacing,
                                                     const std::array<double, 3>& position) noexcept;

/// One document from the frames of one series (in reading order), named `name` when given.
[[nodiscard]] std::expected<ij::core::ImageDocument, IoError> build_dicom_series(
    std::vector<DicomFrameInfo> frames, std::optional<std::string> name);

/// One DICOM file as a document: its frames (at most `dicom_frame_budget`) built as one series with no
/// document name. The reader's errors unchanged.
[[nodiscard]] std::expected<ij::core::ImageDocument, IoError> open_dicom_file(
    const std::filesystem::path& path);

/// Reads every selected file (one to 100,000, sharing a budget of one million frames), groups the frames by
/// series and builds one document per series, in byte order of the series keys: one series is named
/// "DICOM series", several by their description and number ("CT Axial · series 2", "DICOM series {n}"
/// without either, told apart by their place when two would share a name). The first failure fails
/// the whole import; among several files it is a `Message` with the file's path in front ("{path}: {error}"),
/// and files that hold no image (`is_dicom_no_image`) are passed over unless no file holds one.
[[nodiscard]] std::expected<std::vector<ij::core::ImageDocument>, IoError> import_dicom_series(
    std::span<const std::filesystem::path> paths);

/// The series that opened and the texts of those that did not ("{first file}: {error}"), in series order.
struct DicomImport {
  std::vector<ij::core::ImageDocument> documents;
  std::vector<std::string> failures;
};

/// As `import_dicom_series`, but a series that cannot be built (a localizer of another shape beside a CT,
/// one irregular slice) costs only itself: the others open and it is listed among the failures. A file
/// that cannot be read still fails the whole import, since the series it belongs to is unknown and would
/// open without it; so does a failure of the only series.
[[nodiscard]] std::expected<DicomImport, IoError> import_sound_dicom_series(
    std::span<const std::filesystem::path> paths);

}  // namespace ij::io
