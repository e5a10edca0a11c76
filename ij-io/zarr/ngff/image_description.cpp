/*
 * Opens the resolution levels of a found image, checks that they fit together as one pyramid, and
 * works out how each channel is shown and named. describe_zarr_image picks the metadata object,
 * lets read_levels open the datasets in their listed order, and then takes the first level as the
 * measure for the channels. compare_levels sees each later level next to its predecessor and the
 * first one, so the order of the list matters. Channels start from default_display and are
 * overwritten by read_omero_channel; without "omero" the defaults stay and a flag asks for
 * measured ranges.
 */
#include "ij-io/zarr/ngff/image_description.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "ij-core/lut.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/volume_data.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io {
namespace {

using nlohmann::json;

// Relative tolerances of the level comparisons: levels written by different tools round their scales
// differently in the last bits.
const double scale_tolerance = std::ldexp(1.0, -49);
const double extent_tolerance = std::ldexp(1.0, -48);

using zarr::detail::member;

ij::core::PixelType pixel_kind(const ZarrArray& level) {
  return level.rgb ? ij::core::PixelType::Rgb : plane_pixel_type(level.sample_type);
}

// The tolerance grows with the larger of the two magnitudes. Just above 1.0, 2^-49 is eight steps
// of a double, enough for rounding but not for a real difference in scale.
bool nearly_equal(double a, double b) {
  return a == b || std::fabs(a - b) <= std::max(std::fabs(a), std::fabs(b)) * scale_tolerance;
}

// The starting display of every channel: active, grey, with a range chosen by pixel type. Types
// not named in the switch, RGB among them, keep 0 to 255.
ij::core::ChannelDisplay default_display(const ZarrArray& first) {
  ij::core::ChannelDisplay d{ij::core::Lut::grays(), 0.0, 255.0, true};
  switch (pixel_kind(first)) {
    case ij::core::PixelType::U16:
      d.max = 65535.0;
      break;
    case ij::core::PixelType::F32:
      d.max = 1.0;
      break;
    default:
      break;
  }
  return d;
}

// Level n against the level before it and the first level.
std::expected<void, IoError> compare_levels(const ZarrArray& level, const ZarrArray& previous,
                                            const ZarrArray& first) {
  // Only neighbours are compared, but the previous level passed the same test, so the axes equal
  // the first level's as well. The extent check below relies on this when it indexes first.shape
  // with a position found in this level.
  if (level.axis_names != previous.axis_names || level.data_type_name != previous.data_type_name ||
      pixel_kind(level) != pixel_kind(previous))
    return std::unexpected(zarr_error("NGFF resolution levels must have the same axes and data type"));
  const bool both_scaled = level.scales && previous.scales;
  for (std::size_t i = 0; i < level.axis_names.size(); ++i) {
    const std::string& axis = level.axis_names[i];
    if (axis == "c" || axis == "t") {
      if (level.shape[i] != previous.shape[i])
        return std::unexpected(
            zarr_error("NGFF resolution levels must preserve channel and time dimensions"));
      if (both_scaled && !nearly_equal(previous.scales->axis_scales[i], level.scales->axis_scales[i]))
        return std::unexpected(
            zarr_error("NGFF resolution levels must preserve channel and time coordinate scales"));
    } else if (level.shape[i] > previous.shape[i]) {
      return std::unexpected(
          zarr_error("NGFF datasets must be ordered from highest to lowest spatial resolution"));
    }
  }

  if (level.scales.has_value() != previous.scales.has_value() ||
      (both_scaled && level.scales->unit != previous.scales->unit))
    return std::unexpected(zarr_error("NGFF resolution levels must use consistent spatial calibration"));
  if (both_scaled) {
    const CoordinateScales& p = *previous.scales;
    const CoordinateScales& q = *level.scales;
    // Equal spacing passes, so z may keep its spacing while x and y grow from level to level. A
    // decrease counts only when it exceeds the rounding tolerance.
    for (const auto& [a, b] :
         {std::pair{p.pixel_width, q.pixel_width}, std::pair{p.pixel_height, q.pixel_height},
          std::pair{p.z_spacing, q.z_spacing}})
      if (a > b && std::fabs(a - b) > std::max(std::fabs(a), std::fabs(b)) * scale_tolerance)
        return std::unexpected(zarr_error("NGFF resolution voxel spacing must not decrease"));
  }

  // Every level spans the first level's physical extent to within less than one of its own voxels.
  if (!first.scales || !level.scales || level.axis_names.empty()) return {};
  const auto spacing = [](const CoordinateScales& s, std::string_view axis) {
    return axis == "x" ? s.pixel_width : axis == "y" ? s.pixel_height : s.z_spacing;
  };
  for (const std::string_view axis : {"x", "y", "z"}) {
    const auto at = std::find(level.axis_names.begin(), level.axis_names.end(), axis);
    if (at == level.axis_names.end()) continue;
    const auto i = static_cast<std::size_t>(at - level.axis_names.begin());
    const double s0 = spacing(*first.scales, axis);
    const double s = spacing(*level.scales, axis);
    const double e0 = s0 * static_cast<double>(first.shape[i]);
    const double e = static_cast<double>(level.shape[i]) * s;
    if (!std::isfinite(e0) || !std::isfinite(e))
      return std::unexpected(zarr_error("NGFF spatial extent overflow"));
    // With 101 pixels of 0.5 the first extent is 50.5. A next level of 50 or 51 voxels of 1.0
    // differs by 0.5 and passes; 49 voxels differ by 1.5 and are refused. The tolerance is added
    // to the difference, so a gap of one full voxel fails even if rounding makes it look slightly
    // smaller.
    if (std::fabs(e - e0) + std::max(e0, e) * extent_tolerance >= s)
      return std::unexpected(zarr_error(
          fmt::format("NGFF resolution {} extent {}", axis,
                      e < e0 ? "does not cover the original image (more than a rounded edge voxel is missing)"
                             : "adds more than a final padded voxel")));
  }
  return {};
}

// Returns at least one level or an error. Without "multiscales" the image folder itself is the
// array, and its document from the scan is handed on to be used for the single level. Otherwise
// the datasets are opened in order and the first failure ends the whole image.
std::expected<std::vector<ZarrArray>, IoError> read_levels(const FoundImage& image, const json& ngff) {
  const json* multiscales = member(ngff, "multiscales");
  if (!multiscales) {
    auto level =
        read_zarr_metadata(image.path, nullptr, nullptr, zarr_array_budget_bytes, image.array_document);
    if (!level) return std::unexpected(std::move(level).error());
    std::vector<ZarrArray> levels;
    levels.push_back(std::move(*level));
    return levels;
  }

  if (!multiscales->is_array()) return std::unexpected(zarr_error("Invalid NGFF multiscales metadata"));
  if (multiscales->empty())
    return std::unexpected(zarr_error("NGFF multiscales must contain at least one representation"));
  // Further representations in the list are ignored; all levels come from the first one.
  const json& multiscale = multiscales->front();
  if (!multiscale.is_object()) return std::unexpected(zarr_error("Invalid NGFF multiscale representation"));
  const json* datasets = member(multiscale, "datasets");
  if (!datasets || !datasets->is_array() || datasets->empty())
    return std::unexpected(zarr_error("NGFF image has no datasets"));
  if (const json* axes = member(multiscale, "axes"); axes && !axes->is_array())
    return std::unexpected(zarr_error("Invalid NGFF axes metadata"));
  if (datasets->size() > max_zarr_levels)
    return std::unexpected(zarr_error("NGFF image exceeds 64 resolution levels"));

  // The levels share the budget of a single array, so four datasets get a quarter each. The list
  // was checked to be non-empty above, which keeps this division valid.
  const std::uint64_t budget = zarr_array_budget_bytes / datasets->size();
  std::vector<ZarrArray> levels;
  std::set<std::filesystem::path> seen;
  for (const json& dataset : *datasets) {
    const json* path = member(dataset, "path");
    if (!path || !path->is_string()) return std::unexpected(zarr_error("NGFF dataset is missing its path"));
    const std::string& text = path->get_ref<const std::string&>();
    auto dir = resolve_child_path(image.path, text);
    if (!dir) return std::unexpected(std::move(dir).error());
    std::error_code ec;
    // The canonical path makes two references that reach the same folder, for example through a
    // link, count as duplicates even when their texts differ. A folder that does not exist fails
    // here with the system's error.
    auto canonical = std::filesystem::canonical(*dir, ec);
    if (ec) return std::unexpected(IoError::from_error_code(ec));
    if (!seen.insert(std::move(canonical)).second)
      return std::unexpected(zarr_error(fmt::format("Duplicate NGFF resolution path: {}", text)));
    const auto wrapped = [&](const IoError& e) {
      return zarr_error(fmt::format("NGFF resolution {}: {}", text, e.text()));
    };
    auto level = read_zarr_metadata(image.path, &multiscale, &dataset, budget);
    if (!level) return std::unexpected(wrapped(level.error()));
    if (!levels.empty())
      if (auto r = compare_levels(*level, levels.back(), levels.front()); !r)
        return std::unexpected(wrapped(r.error()));
    // Added only after the comparison, so that levels.back() was still the previous level there.
    levels.push_back(std::move(*level));
  }
  return levels;
}

bool is_hex_colour(const std::string& s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
         });
}

// Builds a ramp from black to the given 0xRRGGBB colour, or from the colour to black when
// inverted. Adding 127 before dividing by 255 rounds to the nearest value: for r = 128 and v =
// 127, 16256 / 255 is about 63.75 and gives 64. The largest case, 255 × 255, still gives 255 and
// fits a byte.
ij::core::Lut colour_lut(std::uint32_t rgb, bool inverted) {
  ij::core::LutEntries entries{};
  const std::uint32_t r = (rgb >> 16) & 0xff, g = (rgb >> 8) & 0xff, b = rgb & 0xff;
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint32_t v = inverted ? 255 - i : i;
    entries[i] = {static_cast<std::uint8_t>((r * v + 127) / 255),
                  static_cast<std::uint8_t>((g * v + 127) / 255),
                  static_cast<std::uint8_t>((b * v + 127) / 255)};
  }
  return *ij::core::Lut::from_entries(entries);
}

// The name is filled in even without a label, so labelled is what tells a given name from the
// default one.
struct ParsedChannel {
  std::string name;
  bool labelled = false;  // a non-empty "label" string
};

// One "omero" channel entry into `display`.
std::expected<ParsedChannel, IoError> read_omero_channel(const json& entry, std::size_t k,
                                                         ij::core::ChannelDisplay& display) {
  // The default counts from one: channel 0 is "C1". An empty label keeps it and does not count as
  // a label.
  ParsedChannel out{fmt::format("C{}", k + 1)};
  if (const json* label = member(entry, "label")) {
    if (!label->is_string()) return std::unexpected(zarr_error("Invalid NGFF channel label"));
    if (!label->get_ref<const std::string&>().empty()) {
      out.name = label->get<std::string>();
      out.labelled = true;
    }
  }
  // Unlike the colour and the window, which are required, this member may be missing; the display
  // then keeps the state it came with.
  if (const json* active = member(entry, "active")) {
    if (!active->is_boolean()) return std::unexpected(zarr_error("Invalid NGFF channel active state"));
    display.active = active->get<bool>();
  }
  const json* colour = member(entry, "color");
  if (!colour || !colour->is_string() || !is_hex_colour(colour->get_ref<const std::string&>()))
    return std::unexpected(zarr_error("NGFF channel color must be six hexadecimal RGB digits"));
  // The digit check above guarantees that stoul can parse the text and that the value fits in 24
  // bits.
  const auto rgb = static_cast<std::uint32_t>(std::stoul(colour->get<std::string>(), nullptr, 16));
  bool inverted = false;
  if (const json* inv = member(entry, "inverted")) {
    if (!inv->is_boolean()) return std::unexpected(zarr_error("Invalid NGFF channel inverted state"));
    inverted = inv->get<bool>();
  }
  display.lut = colour_lut(rgb, inverted);
  const json* window = member(entry, "window");
  const json* start = window ? member(*window, "start") : nullptr;
  const json* end = window ? member(*window, "end") : nullptr;
  // Equal start and end are accepted, so the display range can have zero width.
  if (!start || !end || !start->is_number() || !end->is_number() || !std::isfinite(start->get<double>()) ||
      !std::isfinite(end->get<double>()) || end->get<double>() < start->get<double>())
    return std::unexpected(zarr_error("NGFF channel window needs finite start <= end"));
  display.min = start->get<double>();
  display.max = end->get<double>();
  return out;
}

}  // namespace

std::expected<ZarrImageRef, IoError> describe_zarr_image(const FoundImage& image) {
  const json* ome = member(*image.attributes, "ome");
  // The NGFF members sit either under "ome" or directly among the node's attributes; the nested
  // object wins when both exist.
  const json& ngff = ome ? *ome : *image.attributes;

  ZarrImageRef out;
  out.path = image.path;
  out.metadata_stamps = image.metadata_stamps;
  out.label = image.label;
  out.name = image.name;
  auto levels = read_levels(image, ngff);
  if (!levels) return std::unexpected(std::move(levels).error());
  out.levels = std::move(*levels);

  const ZarrArray& first = out.levels.front();
  // One display per channel of the first level. This is also the starting point for the "omero"
  // entries, which replace only what they state.
  out.channel_displays.assign(first.channels, default_display(first));
  const json* omero = member(ngff, "omero");
  if (!omero) {
    out.derive_display_ranges = true;
    return out;
  }

  const json* channels = member(*omero, "channels");
  if (!channels || !channels->is_array())
    return std::unexpected(zarr_error("NGFF omero metadata must list channels"));
  // An RGB image lists its three components as three channels.
  const bool rgb_mode = first.rgb && first.channels == 1 && channels->size() == 3;
  // An RGB image is one channel here, so three copies of its display are made to receive the three
  // entries. An RGB image that lists a single entry takes the ordinary path instead.
  std::vector<ij::core::ChannelDisplay> working =
      rgb_mode ? std::vector<ij::core::ChannelDisplay>(3, out.channel_displays.front())
               : out.channel_displays;
  if (channels->size() != working.size())
    return std::unexpected(zarr_error("NGFF omero channels must match the image channel dimension"));
  std::vector<std::string> names;
  bool any_label = false;
  for (std::size_t k = 0; k < working.size(); ++k) {
    auto parsed = read_omero_channel((*channels)[k], k, working[k]);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    names.push_back(std::move(parsed->name));
    any_label = any_label || parsed->labelled;
  }
  // The three component entries were fully checked, but only their active states are kept: the
  // single channel is active if any component is. Its lookup table and its range of 0 to 255 stay
  // at the defaults.
  if (rgb_mode) {
    out.channel_displays.front().active =
        std::any_of(working.begin(), working.end(), [](const auto& d) { return d.active; });
    out.channel_names = std::vector<std::string>{"RGB"};
  } else {
    out.channel_displays = std::move(working);
    // One label is enough to keep the whole list: labels "A" and "" give the names "A" and "C2".
    if (any_label) out.channel_names = std::move(names);
  }
  return out;
}

// An index past the end of the stored names falls through to the defaults instead of failing.
std::string zarr_channel_label(const ZarrImageRef& image, std::size_t c) {
  if (image.channel_names && c < image.channel_names->size()) return (*image.channel_names)[c];
  if (!image.levels.empty() && image.levels.front().rgb) return "RGB";
  return fmt::format("C{}", c + 1);
}

}  // namespace ij::io
