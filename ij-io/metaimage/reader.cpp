/*
 * Opens a MetaImage file as an image document with lazy planes. read_metaimage reads the start of
 * the file, has it split into key and value pairs and checked into typed fields, then finds the
 * payload behind the header or in a second file. A compressed payload is first expanded into a
 * temporary file, so both kinds end as one shared volume of raw samples from a known offset. Each
 * plane slot holds that volume and its own layout, from which load works out where to read. The
 * size checks made while parsing are what later offset arithmetic relies on.
 */
#include "ij-io/metaimage/reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "ij-core/ascii.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/file/payload_file.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {
namespace {

namespace fs = std::filesystem;
using ij::core::ascii_lower;

IoError meta_error(std::string message) { return IoError::context("MetaImage", std::move(message)); }

using ij::core::parse_decimal;

// Takes one optional sign, then hands the digits to parse_decimal. The magnitude is unsigned, so
// each sign needs its own range test before the cast.
std::optional<std::int64_t> parse_signed(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = parse_decimal(text);
  // The sign is already removed here, so a plus still in front is a second one: "+5" gives 5,
  // "++5" is refused.
  if (!magnitude || (text.size() > 0 && text.front() == '+')) return std::nullopt;
  if (negative) {
    // A negative magnitude may be one larger than a positive one. For 2^63 the unsigned
    // subtraction 0 - 2^63 gives 2^63 again, which casts to INT64_MIN without signed overflow.
    if (*magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

bool is_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f';
}

// Splits at runs of ASCII white space, so leading, trailing and repeated blanks give no empty
// tokens. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// One bad token fails the whole list. Infinity and NaN are let through and blank text gives an
// empty list, so callers must test both the count and the values.
std::expected<std::vector<double>, IoError> numbers(std::string_view text) {
  std::vector<double> out;
  for (std::string_view token : tokens(text)) {
    const auto v = ij::core::parse_decimal_real(token, ij::core::NonFinite::Accepted);
    if (!v) return std::unexpected(meta_error("Invalid MetaImage numeric field"));
    out.push_back(*v);
  }
  return out;
}

// Lookup over the parsed header lines. It keeps a reference, so the map must outlive it, and keys
// must be asked for in lower case because read_metaimage_fields stores them that way.
class Fields {
 public:
  explicit Fields(const std::map<std::string, std::string>& f) : f_(f) {}
  [[nodiscard]] const std::string* get(const std::string& key) const {
    auto it = f_.find(key);
    return it == f_.end() ? nullptr : &it->second;
  }
  // The fallback stands only for a field that is absent. A field that is present with any other
  // text than 1, 0, true or false (in any case) is an error, so a typing mistake never turns
  // silently into the default.
  [[nodiscard]] std::expected<bool, IoError> boolean(const std::string& key, bool fallback) const {
    const std::string* v = get(key);
    if (v == nullptr) return fallback;
    const std::string lower = ascii_lower(*v);
    if (lower == "1" || lower == "true") return true;
    if (lower == "0" || lower == "false") return false;
    return std::unexpected(meta_error("Invalid " + key));
  }

 private:
  const std::map<std::string, std::string>& f_;
};

// Pairs an ElementType name with the sample type it is read as. Names are compared exactly, case
// included, and a type without a row is refused, so adding one here also makes the parser accept
// it.
struct ElementRow {
  std::string_view name;
  VolumeSampleType type;
};
constexpr ElementRow element_rows[] = {{"MET_UCHAR", VolumeSampleType::U8},
                                       {"MET_CHAR", VolumeSampleType::I8},
                                       {"MET_USHORT", VolumeSampleType::U16},
                                       {"MET_SHORT", VolumeSampleType::I16},
                                       {"MET_FLOAT", VolumeSampleType::F32}};

// The zlib stream of `payload` from `start`, expanded into an unnamed temporary file of exactly
// `payload_bytes` bytes, reopened for reading.
std::expected<SharedFile, IoError> expand_payload(const SharedFile& payload, std::uint64_t start,
                                                  std::uint64_t payload_bytes) {
  // Tested before the temporary file is created, so a header that declares too much costs no disk
  // space.
  if (payload_bytes > max_temp_payload_bytes)
    return std::unexpected(meta_error(
        "Compressed MetaImage exceeds the 16 GiB temporary-file limit; export an uncompressed volume"));
  auto temp = TempPayload::create();
  if (!temp) return std::unexpected(std::move(temp).error());
  auto reader = InflateReader::create(payload, start, InflateReader::Format::Zlib);
  if (!reader) return std::unexpected(std::move(reader).error());
  std::vector<std::byte> buffer(1 << 20);
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) {
      // A read failure has three sources, told apart in this order: the stream ended early, the
      // stream is corrupt, or the file itself could not be read. Only the last passes on the
      // reader's own error.
      if (reader->truncated_stream())
        return std::unexpected(meta_error("Truncated compressed MetaImage payload"));
      if (!reader->stream_error().empty())
        return std::unexpected(meta_error("Invalid compressed MetaImage: " + reader->stream_error()));
      return std::unexpected(std::move(n).error());
    }
    if (*n == 0) break;
    // Tested before the write, so the temporary file never grows past the declared size, however
    // far a small stream would expand.
    if (temp->written() + *n > payload_bytes)
      return std::unexpected(meta_error("Compressed MetaImage exceeds DimSize"));
    if (auto w = temp->write(std::span(buffer).first(*n)); !w) return std::unexpected(std::move(w).error());
  }
  auto at_end = reader->ends_at_file_end();
  if (!at_end) return std::unexpected(std::move(at_end).error());
  // Both conditions are needed: the count catches a stream that expands to too little, and the end
  // test catches bytes left in the file after the stream.
  if (temp->written() != payload_bytes || !*at_end)
    return std::unexpected(meta_error("Compressed MetaImage payload length does not match DimSize"));
  return temp->reopen_for_reading();
}

}  // namespace

// Turns the ndims × ndims matrix into three unit rows, one per index axis. Lengths are divided
// out, so voxel size comes from the spacing alone. For two dimensions {0, 2, -1, 0} gives (0, 1,
// 0) and (-1, 0, 0), and the third row keeps its initial (0, 0, 1). Returns nothing for a wrong
// size, a zero or non-finite row, or rows that are nearly dependent.
std::optional<std::array<std::array<double, 3>, 3>> metaimage_directions(std::span<const double> matrix,
                                                                         std::uint64_t ndims) {
  if (ndims < 2 || ndims > 4 || matrix.size() != ndims * ndims) return std::nullopt;
  std::array<std::array<double, 3>, 3> rows{{{0, 0, 0}, {0, 0, 0}, {0, 0, 1}}};
  const std::uint64_t spatial = std::min<std::uint64_t>(ndims, 3);
  for (std::uint64_t i = 0; i < spatial; ++i) {
    // The stride is ndims, not 3: with four dimensions row 1 starts at element 4, and its time
    // column, element 7, is skipped.
    for (std::uint64_t j = 0; j < 3; ++j) rows[i][j] = j < spatial ? matrix[i * ndims + j] : 0.0;
    const double length = std::hypot(rows[i][0], rows[i][1], rows[i][2]);
    if (!std::isfinite(length) || length == 0) return std::nullopt;
    for (double& v : rows[i]) v /= length;
  }
  const auto& a = rows;
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  // With unit rows the determinant is the volume they span, near zero when they almost lie in one
  // plane. The absolute value keeps mirrored axes, and the negated comparison also refuses NaN.
  if (!(std::abs(det) > 1e-6)) return std::nullopt;
  return rows;
}

// Maps voxel indices to millimetres. Nothing is returned when the header gives neither position
// nor directions; if one is given, the other falls back to zero offset or identity, and missing
// spacing to 1.
std::optional<ij::core::SourceAffine> metaimage_affine(const MetaImageHeader& header) {
  if (!header.offset && !header.directions) return std::nullopt;
  const std::array<double, 3> spacing = header.spacing.value_or(std::array{1.0, 1.0, 1.0});
  const std::array<std::array<double, 3>, 3> directions =
      header.directions.value_or(std::array<std::array<double, 3>, 3>{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});
  const std::array<double, 3> offset = header.offset.value_or(std::array{0.0, 0.0, 0.0});
  ij::core::SourceAffine affine{"mm", {}, ij::core::AxisConvention::Lps};
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t axis = 0; axis < 3; ++axis)
      affine.matrix[row][axis] = directions[axis][row] * spacing[axis];
    affine.matrix[row][3] = offset[row];
  }
  affine.matrix[3] = {0, 0, 0, 1};
  return affine;
}

// Collects the lines up to and including ElementDataFile, which ends the header. Bytes after that
// line are never examined, since they may be pixels. Reaching the end of the input without that
// line is the same error as passing a size limit.
std::expected<MetaImageFields, IoError> read_metaimage_fields(std::span<const std::uint8_t> bytes) {
  MetaImageFields header;
  std::uint64_t at = 0;
  const IoError oversized = meta_error("Invalid or oversized MetaImage header");
  for (;;) {
    if (at >= bytes.size()) return std::unexpected(oversized);
    // The line feed must come within the line limit (which counts it).
    const std::uint64_t window = std::min<std::uint64_t>(bytes.size() - at, max_metaimage_line_bytes);
    const auto* first = bytes.data() + at;
    const auto* feed = std::find(first, first + window, std::uint8_t{'\n'});
    if (feed == first + window) return std::unexpected(oversized);
    const std::uint64_t end = at + static_cast<std::uint64_t>(feed - first);
    const std::uint64_t next = end + 1;
    if (next > max_metaimage_header_bytes) return std::unexpected(oversized);
    const std::string_view line(reinterpret_cast<const char*>(bytes.data() + at), end - at);
    at = next;
    if (!ij::core::is_valid_utf8(line))
      return std::unexpected(IoError::io("stream did not contain valid UTF-8"));
    const std::string_view trimmed = ij::core::trim_unicode_space(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    // Only the first equals sign separates, so a value such as a file name may contain more of
    // them.
    const auto eq = trimmed.find('=');
    if (eq == std::string_view::npos) return std::unexpected(meta_error("Malformed MetaImage header field"));
    std::string key = ascii_lower(ij::core::trim_unicode_space(trimmed.substr(0, eq)));
    std::string value(ij::core::trim_unicode_space(trimmed.substr(eq + 1)));
    if (header.values.contains(key)) return std::unexpected(meta_error("Duplicate MetaImage field: " + key));
    // Decided before the key is moved into the map, after which its text can no longer be relied
    // on.
    const bool last = key == "elementdatafile";
    header.values.emplace(std::move(key), std::move(value));
    if (last) {
      // Now the offset just past the line feed of ElementDataFile, which is where a local payload
      // begins.
      header.length = at;
      return header;
    }
  }
}

// Checks the fields in a fixed order, so a header with several faults reports the first one met
// here. Sizes are derived only after shape, channel count and element type are known.
std::expected<MetaImageHeader, IoError> parse_metaimage_header(std::span<const std::uint8_t> bytes) {
  auto lines = read_metaimage_fields(bytes);
  if (!lines) return std::unexpected(std::move(lines).error());
  const Fields f(lines->values);
  MetaImageHeader h;
  h.length = lines->length;

  if (const std::string* v = f.get("objecttype"); v != nullptr && ascii_lower(*v) != "image")
    return std::unexpected(meta_error("MetaImage ObjectType must be Image"));
  const std::string* ndims_text = f.get("ndims");
  auto ndims = parse_decimal(ndims_text ? *ndims_text : "");
  if (!ndims) return std::unexpected(meta_error("Invalid NDims"));
  if (*ndims < 2 || *ndims > 4)
    return std::unexpected(meta_error("MetaImage supports XY, XYZ or XYZT dimensions"));
  h.ndims = *ndims;
  const std::string* dimsize = f.get("dimsize");
  if (dimsize == nullptr) return std::unexpected(meta_error("Missing dimsize"));
  std::vector<std::uint64_t> dims;
  for (std::string_view token : tokens(*dimsize)) {
    auto v = parse_decimal(token);
    if (!v) return std::unexpected(meta_error("Invalid dimsize"));
    dims.push_back(*v);
  }
  if (dims.size() != h.ndims) return std::unexpected(meta_error("NDims and DimSize disagree"));
  h.width = dims[0];
  h.height = dims[1];
  // Dimensions the header does not have count as 1, so a two-dimensional image is one slice in one
  // frame and later products need no special case.
  h.slices = h.ndims >= 3 ? dims[2] : 1;
  h.frames = h.ndims == 4 ? dims[3] : 1;
  if (const std::string* v = f.get("elementnumberofchannels")) {
    auto n = parse_decimal(*v);
    if (!n) return std::unexpected(meta_error("Invalid ElementNumberOfChannels"));
    h.samples_per_pixel = *n;
  }
  const std::string* element = f.get("elementtype");
  const ElementRow* row = nullptr;
  for (const ElementRow& r : element_rows)
    if (element != nullptr && *element == r.name) row = &r;
  if (row == nullptr)
    return std::unexpected(
        meta_error("MetaImage type " + (element ? *element : std::string()) +
                   " is not supported losslessly (use UCHAR, CHAR, USHORT, SHORT or FLOAT)"));
  h.element_type = row->type;
  auto binary = f.boolean("binarydata", true);
  if (!binary) return std::unexpected(std::move(binary).error());
  if (!*binary) return std::unexpected(meta_error("ASCII MetaImage payloads are not supported"));
  auto element_msb = f.boolean("elementbyteordermsb", false);
  if (!element_msb) return std::unexpected(std::move(element_msb).error());
  // The more specific field wins and the general one is its default: with ElementByteOrderMSB true
  // and BinaryDataByteOrderMSB false the samples are little-endian. The general field must still
  // be valid even when overruled.
  auto big_endian = f.boolean("binarydatabyteordermsb", *element_msb);
  if (!big_endian) return std::unexpected(std::move(big_endian).error());
  h.big_endian = *big_endian;
  // The world position of the first voxel's centre: Offset, Position and Origin name the same field.
  std::optional<std::vector<double>> offset;
  // Several of these names may appear together, but their numbers must then be equal, since there
  // is no rule to prefer one. The validity test comes first because the list may hold an error
  // instead of values.
  for (const char* key : {"offset", "position", "origin"}) {
    const std::string* v = f.get(key);
    if (v == nullptr) continue;
    auto list = numbers(*v);
    const bool valid = list && list->size() == h.ndims &&
                       std::ranges::all_of(*list, [](double d) { return std::isfinite(d); });
    if (!valid || (offset && *offset != *list))
      return std::unexpected(
          meta_error(std::string("Nonzero or invalid MetaImage ") + key + " is not supported yet"));
    offset = std::move(*list);
  }
  // A centre of rotation belongs to a transform, not to an image's grid.
  if (const std::string* v = f.get("centerofrotation")) {
    auto list = numbers(*v);
    if (!list || list->size() != h.ndims || !std::ranges::all_of(*list, [](double d) { return d == 0; }))
      return std::unexpected(
          meta_error("Nonzero or invalid MetaImage centerofrotation is not supported yet"));
  }
  // The direction of each index axis, one row of the matrix per axis (TransformMatrix, Rotation and
  // Orientation name the same field). A time axis must stay a time axis.
  std::optional<std::vector<double>> directions;
  for (const char* key : {"transformmatrix", "rotation", "orientation"}) {
    const std::string* v = f.get(key);
    if (v == nullptr) continue;
    auto list = numbers(*v);
    bool valid = list && list->size() == h.ndims * h.ndims &&
                 std::ranges::all_of(*list, [](double d) { return std::isfinite(d); });
    // With four dimensions the last row and column must be those of the identity: elements 3, 7,
    // 11, 12, 13 and 14 are 0 and element 15 is 1. Anything else would mix time with space.
    for (std::size_t k = 0; valid && h.ndims == 4 && k < 16; ++k)
      if (k / 4 == 3 || k % 4 == 3) valid = (*list)[k] == (k == 15 ? 1.0 : 0.0);
    if (valid && directions) valid = *directions == *list;
    if (valid) {
      directions = std::move(*list);
      h.directions = metaimage_directions(*directions, h.ndims);
      valid = h.directions.has_value();
    }
    if (!valid)
      return std::unexpected(meta_error("Non-identity MetaImage TransformMatrix is not supported yet"));
  }
  // A plane image gets z = 0. The time component of a four-dimensional offset is checked above but
  // not kept.
  if (offset) h.offset = std::array{(*offset)[0], (*offset)[1], h.ndims >= 3 ? (*offset)[2] : 0.0};
  if (const std::string* v = f.get("anatomicalorientation")) h.anatomical_orientation = *v;
  // Three 8-bit samples per pixel are taken as colour unless the header's own flag says false, in
  // which case they stay separate channels. The flag is not looked at for other layouts.
  if (h.samples_per_pixel == 3 && h.element_type == VolumeSampleType::U8) {
    auto color = f.boolean("quellvistacolor", true);
    if (!color) return std::unexpected(std::move(color).error());
    h.rgb = *color;
  }
  if (auto shape = validate_volume_shape({h.width, h.height, h.channels(), h.slices, h.frames}, 4); !shape)
    return std::unexpected(std::move(shape).error());
  // Bytes of one XY position with its samples interleaved. A 512 × 512 image with one 16-bit
  // sample takes 524,288 bytes, and 100 slices of it make a payload of 52,428,800. Both products
  // are checked, so later code can multiply a valid plane index by the plane size without
  // overflow.
  auto plane_bytes =
      checked_element_count({h.width, h.height, h.samples_per_pixel, volume_sample_bytes(h.element_type)});
  if (!plane_bytes) return std::unexpected(std::move(plane_bytes).error());
  if (*plane_bytes > max_metaimage_plane_bytes)
    return std::unexpected(meta_error("Interleaved MetaImage plane exceeds 256 MiB"));
  h.plane_bytes = *plane_bytes;
  auto payload_bytes = checked_element_count({h.plane_bytes, h.slices, h.frames});
  if (!payload_bytes) return std::unexpected(std::move(payload_bytes).error());
  h.payload_bytes = *payload_bytes;

  // The lookup cannot fail, because read_metaimage_fields succeeds only after storing this key.
  const std::string& data_file = lines->values.at("elementdatafile");
  if (data_file.starts_with("LIST") || data_file.find('%') != std::string::npos)
    return std::unexpected(meta_error("MetaImage LIST/pattern payloads are not supported yet"));
  h.local = ascii_lower(data_file) == "local";
  if (!h.local) {
    std::string_view name = data_file;
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    h.data_file = name;
  }
  if (const std::string* v = f.get("headersize")) {
    auto n = parse_signed(*v);
    if (!n) return std::unexpected(meta_error("Invalid HeaderSize"));
    h.header_size = *n;
  }
  auto compressed = f.boolean("compresseddata", false);
  if (!compressed) return std::unexpected(std::move(compressed).error());
  h.compressed = *compressed;
  // -1 means the payload is the last payload_bytes bytes of its file. That needs a stored size
  // equal to the expanded one, which compression breaks. Refusing other negative values here is
  // also what makes the later unsigned cast of header_size valid.
  if (h.header_size < 0 && (h.header_size != -1 || h.compressed || h.local))
    return std::unexpected(meta_error("HeaderSize=-1 requires an uncompressed detached payload"));

  // ElementSize is only a substitute; when both fields exist it is not even checked. Spacing must
  // be positive and finite for each dimension, time included, though only the first three values
  // are kept.
  const std::string* spacing = f.get("elementspacing");
  if (spacing == nullptr) spacing = f.get("elementsize");
  if (spacing != nullptr) {
    auto list = numbers(*spacing);
    const bool valid = list && list->size() == h.ndims &&
                       std::ranges::all_of(*list, [](double d) { return std::isfinite(d) && d > 0; });
    if (!valid) return std::unexpected(meta_error("Invalid MetaImage ElementSpacing"));
    h.spacing = std::array{(*list)[0], (*list)[1], h.ndims >= 3 ? (*list)[2] : 1.0};
  }
  return h;
}

// Reads one plane on demand. The channel does not enter the offset, because all channels of a
// position share one interleaved block; the target is told which channel it is for.
std::expected<ij::core::SharedPlane, std::string> MetaImagePlaneSource::load() const {
  const Layout& l = layout_;
  auto size =
      ij::core::checked_product({l.width, l.height, l.samples_per_pixel, volume_sample_bytes(l.type)});
  if (!size) return std::unexpected(invalid_volume_dimensions().text());
  // The product needs no check of its own: the plane index is below slices × frames, and the
  // parser has already checked that whole payload size. Only adding the start of the payload could
  // still overflow.
  auto offset = ij::core::checked_add(volume_->first_plane, l.plane * *size);
  if (!offset) return std::unexpected(invalid_volume_dimensions().text());
  // Samples that are the plane's own bytes are read straight into it.
  auto target =
      VolumePlaneTarget::make(l.type, l.width, l.height, l.samples_per_pixel, l.channel, l.big_endian, l.rgb);
  if (!target) return std::unexpected(target.error().text());
  // Checked before and after the read: a plane never mixes two versions of a file rewritten in place.
  if (auto r = volume_->file.check_unchanged(); !r) return std::unexpected(r.error().text());
  if (auto r = volume_->file.read_exact_at(*offset, target->stored(), IoError::ShortRead::ImageData); !r)
    return std::unexpected(r.error().text());
  if (auto r = volume_->file.check_unchanged(); !r) return std::unexpected(r.error().text());
  // Runs only after the second check, so bytes from a file that changed during the read never
  // become a plane.
  auto plane = std::move(*target).finish();
  if (!plane) return std::unexpected(plane.error().text());
  return std::make_shared<const ij::core::PlaneBuffer>(std::move(*plane));
}

std::string MetaImagePlaneSource::describe() const {
  return volume_->label.string() + " plane " + std::to_string(layout_.plane);
}

// Parses the header, locates and measures the payload, then builds the slots. The payload's length
// is settled here, so a wrong DimSize fails on opening and not at some later plane.
std::expected<ij::core::ImageDocument, IoError> read_metaimage(const fs::path& path) {
  auto header_file = SharedFile::open(path);
  if (!header_file) return std::unexpected(std::move(header_file).error());
  std::vector<std::uint8_t> head(max_metaimage_header_bytes);
  auto got = header_file->read_at(0, std::as_writable_bytes(std::span(head)));
  if (!got) return std::unexpected(std::move(got).error());
  // The file may be shorter than the buffer; without the cut the parser would take the zero
  // filling for header text. With a local payload the rest of the buffer may hold pixels, which
  // the parser does not reach.
  head.resize(*got);
  auto parsed = parse_metaimage_header(head);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  const MetaImageHeader& h = *parsed;

  std::optional<SharedFile> payload_file;
  if (h.local) {
    payload_file = *header_file;
  } else {
    // Resolved from the header's folder and refused when any link or ".." leads out of it: a header must
    // not turn another file the user can read (its last bytes, with HeaderSize = -1) into pixels.
    auto opened = SharedFile::open_inside(path.parent_path(), h.data_file, "ElementDataFile");
    if (!opened)
      return std::unexpected(opened.error().kind() == IoError::Kind::Message
                                 ? meta_error(opened.error().text())
                                 : std::move(opened).error());
    payload_file = std::move(*opened);
  }
  auto file_length = payload_file->size();
  if (!file_length) return std::unexpected(std::move(file_length).error());
  std::uint64_t start = 0;
  if (h.header_size == -1) {
    if (*file_length < h.payload_bytes) return std::unexpected(meta_error("Truncated MetaImage payload"));
    start = *file_length - h.payload_bytes;
  } else {
    // HeaderSize counts from the end of the text header in a local file and from byte 0 in a
    // detached one. With a 300-byte header and HeaderSize 16, the payload starts at 316 or at 16.
    auto s = ij::core::checked_add(static_cast<std::uint64_t>(h.header_size), h.local ? h.length : 0);
    if (!s) return std::unexpected(meta_error("MetaImage payload length does not match DimSize"));
    start = *s;
  }

  std::shared_ptr<const MetaImageVolume> volume;
  if (!h.compressed) {
    // The first test keeps the unsigned subtraction from wrapping. The length must match exactly,
    // so extra bytes at the end are refused as well as missing ones.
    if (start > *file_length || *file_length - start != h.payload_bytes)
      return std::unexpected(meta_error("MetaImage payload length does not match DimSize"));
    volume =
        std::make_shared<const MetaImageVolume>(MetaImageVolume{*payload_file, start, payload_file->path()});
  } else {
    auto expanded = expand_payload(*payload_file, start, h.payload_bytes);
    if (!expanded) return std::unexpected(std::move(expanded).error());
    // The expanded file has no name; planes are described by the payload they came from.
    volume = std::make_shared<const MetaImageVolume>(MetaImageVolume{*expanded, 0, payload_file->path()});
  }

  const std::uint64_t channels = h.channels();
  std::vector<ij::core::PlaneSlot> slots;
  // Slots run with the channel fastest, then slice, then frame, and p numbers the positions as
  // they lie in the file. With 2 channels, position 2 and channel 1 land in slot 2 × 2 + 1 = 5.
  slots.reserve(channels * h.slices * h.frames);
  for (std::uint64_t p = 0; p < h.slices * h.frames; ++p)
    for (std::uint64_t c = 0; c < channels; ++c)
      slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<const MetaImagePlaneSource>(
          volume, MetaImagePlaneSource::Layout{p, c, h.samples_per_pixel, h.width, h.height, h.element_type,
                                               h.big_endian, h.rgb})));
  const ij::core::PixelType type = h.rgb ? ij::core::PixelType::Rgb : plane_pixel_type(h.element_type);
  auto stack =
      ij::core::Hyperstack::create(std::move(slots), {h.width, h.height, channels, h.slices, h.frames}, type);
  if (!stack) return std::unexpected(IoError::stack(std::move(stack).error()));
  auto document = ij::core::ImageDocument::from_stack(std::move(*stack), path);
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  // Set only when the header states a spacing; the default of 1 that metaimage_affine uses is not
  // passed off as a measured size.
  if (h.spacing)
    document->calibration = ij::core::Calibration{"mm", (*h.spacing)[0], (*h.spacing)[1], (*h.spacing)[2]};
  // The anatomical orientation is recorded only together with an affine, so a header with neither
  // position nor directions leaves no source info here.
  if (auto affine = metaimage_affine(h)) {
    ij::core::SourceInfo source;
    source.kind = ij::core::MetaImageSourceInfo{h.anatomical_orientation};
    source.affine = std::move(*affine);
    source.grid = {h.width, h.height, channels, h.slices, h.frames};
    document->source_info = std::make_shared<const ij::core::SourceInfo>(std::move(source));
  }
  return std::move(*document);
}

}  // namespace ij::io
