#pragma once
// What a volume file (DICOM series, NIfTI or MetaImage volume) said about itself, kept with the document for
// the image information text. The volume readers fill it; nothing in the core library interprets it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ij::core {

/// A 4 × 4 matrix of 64-bit floats in row-major order.
using Matrix4 = std::array<std::array<double, 4>, 4>;

/// Which NIfTI header fields gave the index-to-world affine.
enum class AffineSource : std::uint8_t { Sform = 0, Qform = 1, Pixdim = 2 };

/// The world coordinate convention of an affine.
enum class AxisConvention : std::uint8_t { Ras = 0, Lps = 1, Unknown = 2 };

/// NIfTI header values kept for display only.
struct NiftiHeaderInfo {
  bool qform_present = false;
  Matrix4 qform{};
  bool sform_present = false;
  Matrix4 sform{};
  std::string intent_name;
  std::array<double, 8> pixdim{};
  double scl_slope = 0.0;
  double scl_inter = 0.0;
  double intent_p1 = 0.0;
  double intent_p2 = 0.0;
  double intent_p3 = 0.0;
  std::int32_t qform_code = 0;
  std::int32_t sform_code = 0;
  std::int32_t xyzt_units = 0;
  std::int32_t intent_code = 0;
  std::uint16_t datatype = 0;
  AffineSource affine_source = AffineSource::Pixdim;
  std::uint8_t version = 1;  ///< 1 or 2
  friend bool operator==(const NiftiHeaderInfo&, const NiftiHeaderInfo&) = default;
};

/// DICOM values of the first frame of a series.
struct DicomSourceInfo {
  std::optional<double> rescale_slope;
  std::optional<double> rescale_intercept;
  std::optional<std::string> modality;
  std::optional<std::string> series_instance_uid;
  std::optional<std::string> frame_of_reference_uid;
  std::optional<std::string> rescale_type;
  friend bool operator==(const DicomSourceInfo&, const DicomSourceInfo&) = default;
};

/// MetaImage values kept for display only.
struct MetaImageSourceInfo {
  std::optional<std::string> anatomical_orientation;  ///< AnatomicalOrientation as written, such as "RAI"
  friend bool operator==(const MetaImageSourceInfo&, const MetaImageSourceInfo&) = default;
};

/// The voxel-centre-to-world affine; the last row is 0, 0, 0, 1.
struct SourceAffine {
  std::string unit;
  Matrix4 matrix{};
  AxisConvention convention = AxisConvention::Unknown;
  friend bool operator==(const SourceAffine&, const SourceAffine&) = default;
};

/// The time axis of the source: spacing between frames and the time of the first, in `unit`.
struct SourceTimeAxis {
  std::string unit;
  double spacing = 0.0;
  double offset = 0.0;
  friend bool operator==(const SourceTimeAxis&, const SourceTimeAxis&) = default;
};

/// The sample grid of the source as it was stored.
struct SourceGrid {
  std::uint64_t width = 0, height = 0, channels = 0, slices = 0, frames = 0;
  friend bool operator==(const SourceGrid&, const SourceGrid&) = default;
};

/// The document's record of the volume dataset it was read from. Shared immutably
/// (`shared_ptr<const SourceInfo>`); replacing a document's record drops the previous one.
struct SourceInfo {
  /// The format-specific part; the NIfTI part is boxed because it is large.
  std::variant<DicomSourceInfo, std::shared_ptr<const NiftiHeaderInfo>, MetaImageSourceInfo> kind;
  std::optional<SourceAffine> affine;
  std::optional<SourceTimeAxis> time_axis;
  SourceGrid grid;
};

}  // namespace ij::core
