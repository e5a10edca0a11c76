/*
 * Combines the scale transforms of one resolution level into a factor per array dimension and a
 * spacing for x, y and z. read_coordinate_transformations starts from ones, which apply_transforms
 * multiplies in place, first for the dataset and then for the multiscale entry. A flag shared by
 * both calls tells whether a scale was met; without one the result is empty, not an error. Units
 * are looked up only after that, and the products are tested again because valid factors can
 * overflow together.
 */
#include "ij-io/zarr/ngff/coordinate_transformations.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "ij-io/zarr/detail.hpp"

namespace ij::io {
namespace {

// One accepted spelling of a unit. The factor converts a length to micrometres, so 325 nm becomes
// 325 × 0.001 = 0.325; a row that is not physical leaves the number as it is.
struct UnitRow {
  std::string_view text;
  bool physical;
  double factor;
};

constexpr UnitRow unit_rows[] = {
    {"m", true, 1e6},    {"meter", true, 1e6},      {"cm", true, 1e4},   {"centimeter", true, 1e4},
    {"mm", true, 1e3},   {"millimeter", true, 1e3}, {"um", true, 1},     {"\u00b5m", true, 1},
    {"micron", true, 1}, {"micrometer", true, 1},   {"nm", true, 0.001}, {"nanometer", true, 0.001},
    {"pixel", false, 1},
};

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Multiplies the transforms of one entry into scales and sets seen once a scale was applied. A
// source that is not an object or lacks the member changes nothing. An error can leave scales
// partly multiplied, so the caller must drop them.
std::expected<void, IoError> apply_transforms(const nlohmann::json& source,
                                              std::span<const std::string> names, std::size_t rank, bool rgb,
                                              std::vector<double>& scales, bool& seen) {
  if (!source.is_object()) return {};
  const auto it = source.find("coordinateTransformations");
  if (it == source.end()) return {};
  if (!it->is_array()) return std::unexpected(zarr_error("Invalid NGFF coordinate transformations"));
  for (const auto& t : *it) {
    // An entry that is no object or has no type gives a null here, which matches neither name and
    // ends in the unsupported error.
    const auto type = t.is_object() ? t.value("type", nlohmann::json()) : nlohmann::json();
    if (type == "scale") {
      const auto scale = t.value("scale", nlohmann::json());
      if (!scale.is_array()) return std::unexpected(zarr_error("Invalid NGFF scale"));
      std::vector<std::size_t> targets;
      if (scale.size() == rank) {
        for (std::size_t k = 0; k < rank; ++k) targets.push_back(k);
      } else if (scale.size() == 3 && rank == 4 && rgb) {
        // For the axes c, z, y, x the targets are 1, 2, 3, so the first of the three values goes
        // to z and the factor of c stays untouched.
        for (std::size_t k = 0; k < rank; ++k)
          if (names[k] != "c") targets.push_back(k);
      } else {
        return std::unexpected(zarr_error(
            fmt::format("NGFF scale has {} values for axes [{}]", scale.size(), fmt::join(names, ", "))));
      }
      for (std::size_t k = 0; k < scale.size(); ++k) {
        if (!scale[k].is_number()) return std::unexpected(zarr_error("Invalid NGFF scale"));
        const double v = scale[k].get<double>();
        if (!positive_finite(v)) return std::unexpected(zarr_error("NGFF scale must be positive and finite"));
        scales[targets[k]] *= v;
      }
      seen = true;
    } else if (type == "translation") {
      const auto translation = t.value("translation", nlohmann::json());
      if (!translation.is_array()) return std::unexpected(zarr_error("Invalid NGFF translation"));
      // The length must match too: a list of zeros that is too short is refused like a shifted
      // origin.
      bool zero = translation.size() == rank;
      for (const auto& v : translation) zero = zero && v.is_number() && v.get<double>() == 0.0;
      if (!zero) return std::unexpected(zarr_error("Nonzero NGFF origins are not supported yet"));
    } else {
      return std::unexpected(zarr_error("Unsupported NGFF coordinate transform"));
    }
  }
  return {};
}

}  // namespace

std::expected<std::optional<CoordinateScales>, IoError> read_coordinate_transformations(
    const nlohmann::json* multiscale, const nlohmann::json* dataset, const nlohmann::json* ngff_axes,
    std::span<const std::string> axis_names, std::size_t rank, bool rgb) {
  std::vector<double> scales(rank, 1.0);
  bool seen = false;
  for (const nlohmann::json* source : {dataset, multiscale})
    if (source)
      if (auto r = apply_transforms(*source, axis_names, rank, rgb, scales, seen); !r)
        return std::unexpected(std::move(r).error());
  if (!seen) return std::nullopt;
  // Two factors of 1e200 multiply to infinity and two of 1e-200 to zero, although each passed its
  // own test.
  for (const double s : scales)
    if (!positive_finite(s)) return std::unexpected(zarr_error("NGFF coordinate scale overflow"));

  CoordinateScales out;
  std::optional<bool> physical;
  double spacing[3] = {1.0, 1.0, 1.0};
  const char* letters[3] = {"x", "y", "z"};
  for (int l = 0; l < 3; ++l) {
    std::size_t i = 0;
    while (i < axis_names.size() && axis_names[i] != letters[l]) ++i;
    // An axis the array lacks keeps the spacing 1.0 and takes no part in the unit check.
    if (i == axis_names.size() || i >= rank) continue;
    // An axis without a unit string counts as pixels, so it is refused beside an axis in a
    // physical unit.
    std::string unit = "pixel";
    if (ngff_axes && ngff_axes->is_array() && i < ngff_axes->size()) {
      const auto& entry = (*ngff_axes)[i];
      if (entry.is_object() && entry.contains("unit") && entry["unit"].is_string())
        unit = entry["unit"].get<std::string>();
    }
    const UnitRow* row = nullptr;
    for (const auto& r : unit_rows)
      if (r.text == unit) row = &r;
    if (!row) return std::unexpected(zarr_error(fmt::format("Unsupported NGFF spatial unit: {}", unit)));
    if (physical && *physical != row->physical)
      return std::unexpected(zarr_error("NGFF spatial axes mix physical and uncalibrated units"));
    physical = row->physical;
    spacing[l] = row->factor * scales[i];
    if (!positive_finite(spacing[l])) return std::unexpected(zarr_error("NGFF spacing overflow"));
  }
  out.unit = physical.value_or(false) ? "\u00b5m" : "pixel";
  out.pixel_width = spacing[0];
  out.pixel_height = spacing[1];
  out.z_spacing = spacing[2];
  out.axis_scales = std::move(scales);
  return out;
}

}  // namespace ij::io
