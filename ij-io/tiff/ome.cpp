/*
 * Turns the text and binary metadata of a TIFF into plain values: stack dimensions, display mode,
 * ranges, lookup tables, calibration and the directory that holds each plane. Three parsers stand
 * side by side, one for "key=value" description lines, one for a binary tag of counted blocks and
 * one for OME-XML, and they share small number and byte helpers. Nothing here keeps state between
 * calls or opens a file. Input that cannot be used gives an empty optional or leaves a field at
 * its default, so a caller can fall back to another source. The OME path first maps file order to
 * directories, then rewrites that map with channels running fastest.
 */
#include "ij-io/tiff/ome.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <pugixml.hpp>

#include "ij-core/ascii.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/tiff/tags.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

using ij::core::Calibration;
using ij::core::Lut;
using ij::core::Rgb8;

namespace {

using ij::core::parse_decimal;

// A number past the double range counts as missing, as any other invalid value does here.
std::optional<double> finite_decimal(std::string_view text) {
  const auto v = ij::core::parse_decimal_real(text);
  return v && std::isfinite(*v) ? v : std::nullopt;
}

// The result is 64 bits wide so that each byte is widened before its shift and later offset sums
// do not wrap at 32 bits.
std::uint64_t load_u32(const std::uint8_t* p, bool little) {
  return little ? (std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
                   std::uint64_t{p[3]} << 24)
                : (std::uint64_t{p[3]} | std::uint64_t{p[2]} << 8 | std::uint64_t{p[1]} << 16 |
                   std::uint64_t{p[0]} << 24);
}

// Assembles the bits by value, so the result depends only on the file's byte order and not on the
// host's.
double load_f64(const std::uint8_t* p, bool little) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[little ? i : 7 - i]} << (8 * i);
  return std::bit_cast<double>(v);
}

// These are compared with the result of `load_u32`, which already applies the file's byte order,
// so one constant serves both little- and big-endian files.
constexpr std::uint64_t type_ranges = 0x72616E67;  // "rang"
constexpr std::uint64_t type_luts = 0x6C757473;    // "luts"

// --- OME-XML ---------------------------------------------------------------------------------------------

std::string_view local_name(const char* name) {
  std::string_view n = name;
  // Drops a namespace prefix, so "OME:Pixels" and "Pixels" compare equal whichever prefix the
  // writer chose.
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Walks the tree with a loop instead of recursion, so deeply nested input does not use up the call
// stack. `root` itself is not tested, and a null node means no match.
pugi::xml_node first_element_named(pugi::xml_node root, std::string_view name) {
  for (pugi::xml_node n = root.first_child(); n;) {
    if (n.type() == pugi::node_element && local_name(n.name()) == name) return n;
    // Depth first, in document order.
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != root) n = n.parent();
    // The climb has come back to the root, so the last subtree is finished and the search ends
    // without a match.
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return {};
}

// Looks at direct children only, in document order; elements nested deeper are not found.
std::vector<pugi::xml_node> children_named(pugi::xml_node parent, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : parent.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) out.push_back(c);
  return out;
}

// The attribute parsed strictly, its default when missing, nothing when present but invalid.
std::optional<std::uint64_t> xml_attribute_unsigned(pugi::xml_node element, const char* name,
                                                    std::uint64_t fallback) {
  const pugi::xml_attribute a = element.attribute(name);
  if (!a) return fallback;
  return parse_decimal(a.value());
}

std::optional<double> positive_attribute(pugi::xml_node element, const char* name) {
  const pugi::xml_attribute a = element.attribute(name);
  if (!a) return std::nullopt;
  auto v = finite_decimal(a.value());
  // Zero and negative sizes count as missing, since they cannot serve as a pixel size.
  if (!v || !(*v > 0)) return std::nullopt;
  return v;
}

double power_of_ten(int n) {
  double p = 1.0;
  for (int i = 0; i < n; ++i) p *= 10.0;
  return p;
}

// `value` in unit e_from expressed in unit e_to.
double convert_length(double value, int e_from, int e_to) {
  // Scales only by whole positive powers of ten, which a double holds exactly at the exponents
  // used here; a factor such as 0.001 would add rounding. For example, 2 mm in µm is 2 * 10^3 =
  // 2000, and 500 nm in µm is 500 / 10^3 = 0.5.
  return e_from >= e_to ? value * power_of_ten(e_from - e_to) : value / power_of_ten(e_to - e_from);
}

std::string_view unit_attribute(pugi::xml_node pixels, const char* name) {
  const pugi::xml_attribute a = pixels.attribute(name);
  // A missing unit means micrometres. The view points into the XML document and is valid only
  // while that document lives.
  return a ? std::string_view(a.value()) : std::string_view("\xC2\xB5m");
}

// The X unit becomes the unit of the whole calibration, and Y and Z are converted to it. With X in
// µm and a Z size of 500 in nm, `z_spacing` is 0.5. An unknown X unit gives no calibration at all,
// while an unusable Y falls back to the X size and an unusable Z to 1.0.
std::optional<Calibration> ome_physical_sizes(pugi::xml_node pixels, double size_x) {
  const std::string_view unit_x = unit_attribute(pixels, "PhysicalSizeXUnit");
  const auto ex = ome_length_exponent(unit_x);
  if (!ex) return std::nullopt;
  auto converted = [&](const char* size, const char* unit, double fallback) {
    const auto v = positive_attribute(pixels, size);
    const auto e = ome_length_exponent(unit_attribute(pixels, unit));
    return v && e ? convert_length(*v, *e, *ex) : fallback;
  };
  Calibration c;
  c.unit = ij::core::normalize_unit(unit_x);
  c.pixel_width = size_x;
  c.pixel_height = converted("PhysicalSizeY", "PhysicalSizeYUnit", size_x);
  c.z_spacing = converted("PhysicalSizeZ", "PhysicalSizeZUnit", 1.0);
  return c;
}

std::optional<OmeLayout::Colour> channel_colour(pugi::xml_node channel) {
  const pugi::xml_attribute a = channel.attribute("Color");
  if (!a) return std::nullopt;
  // A signed decimal integer: an optional sign, then digits only.
  std::string_view s = a.value();
  // `std::from_chars` accepts a minus sign but no plus sign, so a plus must be removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (s[0] == '-' && (s.size() == 1 || s[1] == '-' || s[1] == '+')))
    return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check rejects trailing characters, such as "255abc", which `from_chars` would
  // otherwise accept up to the first non-digit.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const auto rgba = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));  // the low 32 bits: 0xRRGGBBAA
  // The cast above wraps negative numbers, so -16776961 becomes 0xFF0000FF and gives r 255, g 0, b
  // 0. The lowest byte, alpha, is dropped.
  OmeLayout::Colour c{true, static_cast<std::uint8_t>(rgba >> 24), static_cast<std::uint8_t>(rgba >> 16),
                      static_cast<std::uint8_t>(rgba >> 8)};
  // Pure white is treated as no colour given.
  if (c.r == 255 && c.g == 255 && c.b == 255) return std::nullopt;
  return c;
}

// `ome_plane_position` reads characters 2 to 4 of the order without a check, so an order read from
// a file must match this list first.
constexpr std::array<std::string_view, 6> dimension_orders = {"XYCZT", "XYCTZ", "XYZCT",
                                                              "XYZTC", "XYTCZ", "XYTZC"};

}  // namespace

// Scans line by line and returns the first match as a view into `description`, which must outlive
// it. A key with nothing after the equals sign gives an empty view, unlike a missing key, which
// gives nothing.
std::optional<std::string_view> imagej_key_value(std::string_view description, std::string_view key) {
  std::string_view rest = description;
  while (true) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The length test keeps `line[key.size()]` in range, and the equals sign must follow at once,
    // so "min" does not match a line starting "minimum=".
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return ij::core::trim_unicode_space(line.substr(key.size() + 1));
    if (lf == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(lf + 1);
  }
}

std::optional<std::uint64_t> imagej_key_unsigned(std::string_view description, std::string_view key) {
  const auto v = imagej_key_value(description, key);
  if (!v) return std::nullopt;
  // A value that does not parse looks the same to the caller as a missing key.
  return parse_decimal(*v);
}

namespace {

// A resolution that gives a pixel size: positive and finite. A rational with a zero denominator reads as
// infinite or NaN, and counts as missing.
std::optional<double> usable_resolution(std::optional<double> resolution) {
  if (resolution && std::isfinite(*resolution) && *resolution > 0) return resolution;
  return std::nullopt;
}

}  // namespace

ImageJMetadata parse_imagej_description(std::string_view description, std::optional<double> x_resolution,
                                        std::optional<double> y_resolution) {
  ImageJMetadata m;
  x_resolution = usable_resolution(x_resolution);
  y_resolution = usable_resolution(y_resolution);
  const auto c = imagej_key_unsigned(description, "channels");
  const auto z = imagej_key_unsigned(description, "slices");
  const auto t = imagej_key_unsigned(description, "frames");
  // One of the three keys is enough to declare a stack, and the others count as 1: "slices=5"
  // alone gives 1 channel, 5 slices, 1 frame.
  if (c || z || t) m.dims = HyperstackDims{c.value_or(1), z.value_or(1), t.value_or(1)};

  // An unrecognised mode leaves the field at its default.
  if (const auto mode = imagej_key_value(description, "mode")) {
    if (*mode == "composite")
      m.mode = DisplayMode::Composite;
    else if (*mode == "color" || *mode == "grayscale" || *mode == "gray")
      m.mode = DisplayMode::NotComposite;
  }

  if (const auto unit_text = imagej_key_value(description, "unit")) {
    const std::string unit = ij::core::normalize_unit(*unit_text);
    // Without a real unit the resolution says nothing about physical size, so a unit of "pixel"
    // leaves the image uncalibrated.
    if (x_resolution && *x_resolution > 0 && !unit.empty() && unit != "pixel" && unit != "pixels") {
      // A missing, zero or negative YResolution would give an infinite or negative pixel height: take X.
      const double yres = y_resolution && *y_resolution > 0 ? *y_resolution : *x_resolution;
      double spacing = 1.0;
      if (const auto s = imagej_key_value(description, "spacing"))
        if (const auto v = finite_decimal(*s)) spacing = *v;
      // Resolutions are pixels per unit, hence the reciprocals: 4 pixels per unit gives a pixel
      // width of 0.25.
      m.calibration = Calibration{unit, 1.0 / *x_resolution, 1.0 / yres, spacing};
    }
  }

  const auto min_text = imagej_key_value(description, "min");
  const auto max_text = imagej_key_value(description, "max");
  // A range needs both ends; one alone is ignored.
  if (min_text && max_text) {
    const auto lo = finite_decimal(*min_text), hi = finite_decimal(*max_text);
    if (lo && hi) m.ranges.push_back({*lo, *hi});
  }
  return m;
}

// `counts[0]` is the byte size of the header and each later count is the size of one data block,
// in order. The header holds the 4-byte magic and then 8 bytes per entry: a type and its number of
// blocks. Any inconsistency gives up the whole tag, including ranges and tables already collected.
std::optional<ImageJTagContents> parse_imagej_metadata(std::span<const std::uint64_t> counts,
                                                       std::span<const std::uint8_t> bytes, bool little) {
  if (counts.empty() || counts[0] < 12 || bytes.size() < 4 || load_u32(bytes.data(), little) != imagej_magic)
    return std::nullopt;
  ImageJTagContents out;
  // A header of 28 bytes gives (28 - 4) / 8 = 3 entries.
  const std::uint64_t entries = (counts[0] - 4) / 8;
  // `d` is the byte offset of the current block and `b` its index in `counts`. The two must
  // advance together, or every later block is read from the wrong place.
  std::uint64_t d = counts[0];
  std::uint64_t b = 1;
  for (std::uint64_t i = 0; i < entries; ++i) {
    // Entry `i` ends at byte 12 + 8 * i, and the header size claimed by `counts[0]` may be larger
    // than the data present.
    if (12 + 8 * i > bytes.size()) return std::nullopt;
    const std::uint64_t type = load_u32(bytes.data() + 4 + 8 * i, little);
    const std::uint64_t blocks = load_u32(bytes.data() + 8 + 8 * i, little);
    if (blocks == 0) continue;
    if (type != type_ranges && type != type_luts) {
      // Unknown blocks are skipped together; the byte counts must still cover them all.
      if (b > counts.size() || blocks > counts.size() - b) return std::nullopt;
      for (std::uint64_t k = 0; k < blocks; ++k)
        if (const auto next = ij::core::checked_add(d, counts[b + k]))
          d = *next;
        else
          return std::nullopt;
      b += blocks;
      continue;
    }
    for (std::uint64_t k = 0; k < blocks; ++k) {
      if (b >= counts.size()) return std::nullopt;
      const std::uint64_t length = counts[b];
      if (type == type_ranges) {
        // Each range is two doubles, so 40 bytes hold two pairs; the 8 left over are not read, but
        // `d` still moves past them.
        for (std::uint64_t pair = 0; pair < length / 16; ++pair) {
          const std::uint64_t at = d + 16 * pair;
          // `at < d` catches a sum that wrapped round, which the range check alone could mistake
          // for a valid small offset.
          if (at < d || !ij::core::range_within(at, 16, bytes.size())) return std::nullopt;
          out.ranges.push_back(
              {load_f64(bytes.data() + at, little), load_f64(bytes.data() + at + 8, little)});
        }
      } else if (length == 768) {
        if (!ij::core::range_within(d, 768, bytes.size())) return std::nullopt;
        std::array<Rgb8, 256> entries{};
        // The table is stored as 256 reds, then 256 greens, then 256 blues, not as RGB triples.
        for (std::size_t e = 0; e < 256; ++e)
          entries[e] = {bytes[d + e], bytes[d + 256 + e], bytes[d + 512 + e]};
        if (auto lut = Lut::from_entries(entries)) out.luts.push_back(std::move(*lut));
      }
      // Runs for tables of other lengths too, so a skipped block does not shift those after it.
      if (const auto next = ij::core::checked_add(d, length))
        d = *next;
      else
        return std::nullopt;
      ++b;
    }
  }
  return out;
}

std::optional<Calibration> resolution_unit_calibration(std::optional<double> resolution_unit,
                                                       std::optional<double> x_resolution,
                                                       std::optional<double> y_resolution) {
  x_resolution = usable_resolution(x_resolution);
  y_resolution = usable_resolution(y_resolution);
  // Only unit 3, the centimetre in TIFF, is used, which is why the sizes below divide 10000 µm:
  // 20000 pixels per cm gives 0.5 µm.
  if (!resolution_unit || *resolution_unit != 3 || !x_resolution || !(*x_resolution > 0)) return std::nullopt;
  const double yres = y_resolution && *y_resolution > 0 ? *y_resolution : *x_resolution;
  return Calibration{"\xC2\xB5m", 10000.0 / *x_resolution, 10000.0 / yres, 1.0};
}

std::optional<int> ome_length_exponent(std::string_view unit) {
  struct Entry {
    std::string_view unit;
    int exponent;
  };
  // Exponents are powers of ten relative to the metre. Matching is by exact bytes, so the micro
  // sign and Greek mu, like the two encodings of Å, need separate entries.
  static constexpr Entry table[] = {
      {"m", 0},          {"cm", -2},     {"mm", -3}, {"um", -6},        {"\xC2\xB5m", -6},
      {"\xCE\xBCm", -6}, {"micron", -6}, {"nm", -9}, {"\xC3\x85", -10}, {"\xE2\x84\xAB", -10},
      {"pm", -12},
  };
  for (const Entry& e : table)
    if (e.unit == unit) return e.exponent;
  return std::nullopt;
}

// The letter at position 2 of the order varies fastest and the one at position 4 slowest. For
// "XYZCT" with 3 channels and 5 slices, c 1, z 2, t 0 gives 2 + 5 * (1 + 3 * 0) = 7. Indices must
// lie below their sizes for the result to stay below the plane count.
std::uint64_t ome_plane_position(std::string_view order, std::uint64_t c, std::uint64_t z, std::uint64_t t,
                                 std::uint64_t channels, std::uint64_t slices, std::uint64_t frames) {
  auto index = [&](char d) { return d == 'C' ? c : d == 'Z' ? z : t; };
  auto size = [&](char d) { return d == 'C' ? channels : d == 'Z' ? slices : frames; };
  return index(order[2]) + size(order[2]) * (index(order[3]) + size(order[3]) * index(order[4]));
}

std::optional<OmeLayout> parse_ome_xml(std::string_view description,
                                       std::optional<std::string_view> file_name) {
  if (description.size() > max_ome_xml_bytes) return std::nullopt;
  pugi::xml_document doc;
  // The default options expand only the predefined and numeric character references; no DTD, no
  // external entities.
  const unsigned options = pugi::parse_default & ~pugi::parse_doctype;
  if (!doc.load_buffer(description.data(), description.size(), options, pugi::encoding_utf8))
    return std::nullopt;

  // Only the first Pixels element in document order is used; further images in the same XML are
  // ignored.
  const pugi::xml_node pixels = first_element_named(doc, "Pixels");
  if (!pixels) return std::nullopt;
  const auto size_c = xml_attribute_unsigned(pixels, "SizeC", 1);
  const auto size_z = xml_attribute_unsigned(pixels, "SizeZ", 1);
  const auto size_t_ = xml_attribute_unsigned(pixels, "SizeT", 1);
  if (!size_c || !size_z || !size_t_) return std::nullopt;

  const auto channels = children_named(pixels, "Channel");
  const auto samples = channels.empty() ? std::optional<std::uint64_t>(1)
                                        : xml_attribute_unsigned(channels.front(), "SamplesPerPixel", 1);
  // The zero test on `samples` must come before the remainder, which would otherwise divide by
  // zero.
  if (!samples || *size_c == 0 || *samples == 0 || *size_c % *samples != 0) return std::nullopt;
  OmeLayout layout;
  // SizeC counts samples, so an RGB image with SizeC 3 and SamplesPerPixel 3 is one channel.
  layout.channels = *size_c / *samples;
  layout.slices = *size_z;
  layout.frames = *size_t_;
  const auto n = validate_plane_counts(layout.channels, layout.slices, layout.frames);
  // Fewer Channel elements than channels are accepted, but more contradict the declared size.
  if (!n || channels.size() > layout.channels) return std::nullopt;

  std::string_view order = "XYCZT";
  if (const pugi::xml_attribute a = pixels.attribute("DimensionOrder")) {
    order = a.value();
    if (std::find(dimension_orders.begin(), dimension_orders.end(), order) == dimension_orders.end())
      return std::nullopt;
  }

  // `map` goes from a plane's position in file order to its directory index. It starts as the
  // identity, so planes that no TiffData element covers keep the directory of their own position.
  std::vector<std::uint64_t> map(*n);
  for (std::uint64_t p = 0; p < *n; ++p) map[p] = p;
  const auto tiff_data = children_named(pixels, "TiffData");
  std::uint64_t total = 0;
  for (const pugi::xml_node td : tiff_data) {
    for (const pugi::xml_node uuid : children_named(td, "UUID"))
      if (const pugi::xml_attribute f = uuid.attribute("FileName"); f && file_name && *file_name != f.value())
        return std::nullopt;  // the planes lie in another file
    // A lone TiffData without IFD describes the whole file, so its missing PlaneCount means all
    // planes; in other cases it means one.
    const bool only_one_without_ifd = !td.attribute("IFD") && tiff_data.size() == 1;
    const auto ifd = xml_attribute_unsigned(td, "IFD", 0);
    const auto count = xml_attribute_unsigned(td, "PlaneCount", only_one_without_ifd ? *n : 1);
    const auto first_c = xml_attribute_unsigned(td, "FirstC", 0);
    const auto first_z = xml_attribute_unsigned(td, "FirstZ", 0);
    const auto first_t = xml_attribute_unsigned(td, "FirstT", 0);
    if (!ifd || !count || !first_c || !first_z || !first_t) return std::nullopt;
    if (*count < 1 || *first_c >= layout.channels || *first_z >= layout.slices || *first_t >= layout.frames)
      return std::nullopt;
    const std::uint64_t start = ome_plane_position(order, *first_c, *first_z, *first_t, layout.channels,
                                                   layout.slices, layout.frames);
    // The limits are compared by subtraction so that huge attribute values cannot overflow a sum.
    // `start` is below `*n` after the checks above and `total` never exceeds it, and testing
    // `*count` against the directory limit first keeps the last subtraction from wrapping.
    if (*count > *n - start || *count > *n - total || *count > max_tiff_directories ||
        *ifd > max_tiff_directories - *count)
      return std::nullopt;
    total += *count;
    // A block covers consecutive directories: IFD 4 and PlaneCount 3 at start 2 set map[2], map[3]
    // and map[4] to 4, 5 and 6. Where blocks overlap, the later one wins.
    for (std::uint64_t l = 0; l < *count; ++l) map[start + l] = *ifd + l;
  }

  // The result lists directories with channels fastest, then slices, then frames, whatever order
  // the file uses, so users of `planes` need not know DimensionOrder.
  layout.planes.reserve(*n);
  for (std::uint64_t t = 0; t < layout.frames; ++t)
    for (std::uint64_t z = 0; z < layout.slices; ++z)
      for (std::uint64_t c = 0; c < layout.channels; ++c)
        layout.planes.push_back(
            map[ome_plane_position(order, c, z, t, layout.channels, layout.slices, layout.frames)]);

  // Without a valid X size there is no calibration, even if Y or Z is given.
  if (const auto size_x = positive_attribute(pixels, "PhysicalSizeX"))
    layout.calibration = ome_physical_sizes(pixels, *size_x);
  // A channel without a usable colour still adds a default entry, so entry `i` belongs to Channel
  // element `i`. The list can be shorter than `layout.channels`.
  for (const pugi::xml_node ch : channels)
    layout.colours.push_back(channel_colour(ch).value_or(OmeLayout::Colour{}));
  return layout;
}

// Builds a linear ramp from black at index 0 to exactly the given colour at 255, rounding down:
// for r 200, index 128 gives 25600 / 255 = 100.
Lut channel_color_lut(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::array<Rgb8, 256> entries{};
  for (unsigned k = 0; k < 256; ++k)
    entries[k] = {static_cast<std::uint8_t>(k * r / 255), static_cast<std::uint8_t>(k * g / 255),
                  static_cast<std::uint8_t>(k * b / 255)};
  return *Lut::from_entries(entries);
}

}  // namespace ij::io
