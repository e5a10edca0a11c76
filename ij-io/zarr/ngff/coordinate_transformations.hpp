#pragma once
// Physical calibration of an OME-NGFF resolution level (OME-NGFF 0.4/0.5, "coordinateTransformations" and
// "axes"): scale transforms of the dataset entry and of the multiscale entry multiply per dimension; only
// zero translations are accepted; spatial units are converted to micrometres.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-io/io_error.hpp"

namespace ij::io {

/// The calibration of one level and the combined scale factor of every array dimension.
struct CoordinateScales {
  std::string unit;  // "µm" or "pixel"
  double pixel_width = 1.0;
  double pixel_height = 1.0;
  double z_spacing = 1.0;
  std::vector<double> axis_scales;
  friend bool operator==(const CoordinateScales&, const CoordinateScales&) = default;
};

/// Reads the "coordinateTransformations" of `dataset`, then of `multiscale` (each optional; null pointers
/// when absent), for an array of `axis_names` (one-letter, one per dimension). `ngff_axes` is the NGFF
/// "axes" list when the names came from it (its entries' "unit" members give the spatial units); without it
/// every axis is in pixels. `rgb`: a three-value scale then applies to the dimensions other than "c" of a
/// 4-D array. None when no "scale" transform applies. Errors have the context "Zarr" (texts as listed in
/// the header of each check in the source).
[[nodiscard]] std::expected<std::optional<CoordinateScales>, IoError> read_coordinate_transformations(
    const nlohmann::json* multiscale, const nlohmann::json* dataset, const nlohmann::json* ngff_axes,
    std::span<const std::string> axis_names, std::size_t rank, bool rgb);

}  // namespace ij::io
