/*
 * Turns a single-channel image document into one multi-frame DICOM file. Shape, size and
 * calibration are checked first, then the metadata is collected in a nested map of elements,
 * serialized into one header in memory, and written ahead of the planes, which are loaded and
 * streamed one at a time. Header and planes go to a temporary file that is published at its
 * destination as the last step, so a failure on the way publishes nothing. Element lengths, the
 * pixel length and the per-frame entries are fixed before the first plane is read, so the streamed
 * planes must match them exactly.
 */
#include "ij-io/dicom/writer.hpp"

#include <errno.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <span>
#include <variant>
#include <vector>

#include "ij-core/bytes.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/dicom/detail.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/format/export.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::PixelType;

namespace {

// 16-bit samples go out as their bytes lie in memory, and the declared transfer syntax requires
// little endian; a big-endian host would swap every sample.
static_assert(std::endian::native == std::endian::little, "DICOM export writes host-order samples");

constexpr std::size_t pixel_writer_bytes = 8 << 10;
// 64 KiB of two-byte samples, that is 32,768 per chunk.
constexpr std::size_t float_staging_samples = (64 << 10) / 2;

// Names the encoding that serialize_element produces, so the two must change together.
constexpr std::string_view explicit_vr_little_endian = "1.2.840.10008.1.2.1";
// This program's implementation class UID (a fixed "2.25." UUID UID) and version name.
constexpr std::string_view implementation_class_uid = "2.25.173958221651330615834178523647413095";
// The SH representation it is stored under allows at most 16 characters.
constexpr std::string_view implementation_version = "QUELLVISTA_1";

// ---- the in-memory dataset ------------------------------------------------------------------------

struct DicomElement;
using DicomItem = std::map<std::uint32_t, DicomElement>;  // ordered by tag, as the file needs

// One data element without its tag, which is the key in the enclosing item. The vr decides which
// of the two containers is serialized; the other stays empty.
struct DicomElement {
  std::array<char, 2> vr{};
  std::vector<std::byte> value;  // for every VR but SQ
  // Each entry is a complete nested dataset, which makes the structure recursive.
  std::vector<DicomItem> items;  // for SQ
};

// The group takes the high half, so integer order is the ascending tag order DICOM demands:
// (0028,0010) becomes 0x00280010 and sorts before (0028,0011).
constexpr std::uint32_t tag_of(std::uint16_t group, std::uint16_t element) {
  return (std::uint32_t{group} << 16) | element;
}

// The VRs whose explicit-VR header has two reserved bytes and a 32-bit length.
bool has_long_length(std::array<char, 2> vr) {
  static constexpr std::array<std::string_view, 12> long_vrs{"OB", "OD", "OF", "OL", "OV", "OW",
                                                             "SQ", "SV", "UC", "UN", "UR", "UT"};
  // The two characters have no terminating NUL, so the length is given explicitly.
  const std::string_view v(vr.data(), 2);
  return std::find(long_vrs.begin(), long_vrs.end(), v) != long_vrs.end();
}

// Stores a text element, replacing one already held under the same tag. Empty text gives an
// element that is present with length zero, which is how DICOM marks a required but unknown value.
void dicom_put_string(DicomItem& item, std::uint16_t group, std::uint16_t element, std::string_view vr,
                      std::string_view text) {
  DicomElement e;
  e.vr = {vr[0], vr[1]};
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  e.value.assign(bytes.begin(), bytes.end());
  // Values have even length: UIDs are padded with NUL, other texts with a space.
  if (e.value.size() % 2 != 0) e.value.push_back(vr == "UI" ? std::byte{0} : std::byte{' '});
  item[tag_of(group, element)] = std::move(e);
}

void dicom_put_u16_group28(DicomItem& item, std::uint16_t element, std::uint16_t value) {
  DicomElement e;
  e.vr = {'U', 'S'};
  e.value.resize(2);
  ij::core::store_le16(e.value.data(), value);
  item[tag_of(0x0028, element)] = std::move(e);
}

void dicom_put_u32_group20(DicomItem& item, std::uint16_t element, std::uint32_t value) {
  DicomElement e;
  e.vr = {'U', 'L'};
  e.value.resize(4);
  ij::core::store_le32(e.value.data(), value);
  item[tag_of(0x0020, element)] = std::move(e);
}

// (0028,0009) points at the Per-Frame Functional Groups Sequence (5200,9230).
void dicom_put_frame_increment_pointer(DicomItem& item) {
  // An AT value is two separate 16-bit numbers, group first, so the bytes are 00 52 30 92. Storing
  // the tag as one 32-bit little-endian number would put the element first.
  DicomElement e;
  e.vr = {'A', 'T'};
  e.value.resize(4);
  ij::core::store_le16(e.value.data(), 0x5200);
  ij::core::store_le16(e.value.data() + 2, 0x9230);
  item[tag_of(0x0028, 0x0009)] = std::move(e);
}

// Stores a sequence and takes over its items; an empty vector still yields a sequence, one with no
// items.
void dicom_put_element(DicomItem& item, std::uint16_t group, std::uint16_t element,
                       std::vector<DicomItem> items) {
  DicomElement e;
  e.vr = {'S', 'Q'};
  e.items = std::move(items);
  item[tag_of(group, element)] = std::move(e);
}

// Writes group before element, each little endian on its own: (7FE0,0010) becomes E0 7F 10 00.
void append_tag(std::vector<std::byte>& out, std::uint32_t tag) {
  ij::core::append_le(out, static_cast<std::uint16_t>(tag >> 16));
  ij::core::append_le(out, static_cast<std::uint16_t>(tag & 0xFFFF));
}

void serialize(const DicomItem& item, std::vector<std::byte>& out);

// Writes tag, VR, length and value. It recurses through serialize for the items of a sequence, so
// nesting depth follows the dataset.
void serialize_element(std::uint32_t tag, const DicomElement& e, std::vector<std::byte>& out) {
  append_tag(out, tag);
  out.push_back(std::byte(e.vr[0]));
  out.push_back(std::byte(e.vr[1]));
  if (e.vr == std::array<char, 2>{'S', 'Q'}) {
    // Undefined lengths, closed by delimitation items: the sizes need not be known in advance.
    ij::core::append_le(out, std::uint16_t{0});
    ij::core::append_le(out, std::uint32_t{0xFFFFFFFF});
    for (const DicomItem& child : e.items) {
      // Item and delimiter tags carry no VR, only a 32-bit length straight after the tag, so they
      // bypass the normal element header.
      append_tag(out, tag_of(0xFFFE, 0xE000));
      ij::core::append_le(out, std::uint32_t{0xFFFFFFFF});
      serialize(child, out);
      append_tag(out, tag_of(0xFFFE, 0xE00D));
      ij::core::append_le(out, std::uint32_t{0});
    }
    // Closes the sequence itself, after the last item has been closed by its own delimiter; a
    // reader of undefined lengths finds the end only through these marks.
    append_tag(out, tag_of(0xFFFE, 0xE0DD));
    ij::core::append_le(out, std::uint32_t{0});
    return;
  }
  if (has_long_length(e.vr)) {
    ij::core::append_le(out, std::uint16_t{0});
    ij::core::append_le(out, static_cast<std::uint32_t>(e.value.size()));
  } else {
    // The short form has just 16 bits for the length, so values under these VRs must stay below
    // 65,536 bytes.
    ij::core::append_le(out, static_cast<std::uint16_t>(e.value.size()));
  }
  out.insert(out.end(), e.value.begin(), e.value.end());
}

// Iterating the map gives ascending tags whatever order the elements were inserted in.
void serialize(const DicomItem& item, std::vector<std::byte>& out) {
  for (const auto& [tag, element] : item) serialize_element(tag, element, out);
}

// Preamble, "DICM", the file meta group (with its group length) and the dataset.
std::vector<std::byte> build_file_header(const DicomItem& dataset, std::string_view sop_class,
                                         std::string_view sop_instance) {
  DicomItem meta;
  DicomElement version;
  version.vr = {'O', 'B'};
  version.value = {std::byte{0}, std::byte{1}};
  meta[tag_of(0x0002, 0x0001)] = std::move(version);
  dicom_put_string(meta, 0x0002, 0x0002, "UI", sop_class);
  dicom_put_string(meta, 0x0002, 0x0003, "UI", sop_instance);
  dicom_put_string(meta, 0x0002, 0x0010, "UI", explicit_vr_little_endian);
  dicom_put_string(meta, 0x0002, 0x0012, "UI", implementation_class_uid);
  dicom_put_string(meta, 0x0002, 0x0013, "SH", implementation_version);
  // The group length counts the bytes that follow it up to the end of group 0002, so the other
  // meta elements are serialized on their own first and measured.
  std::vector<std::byte> meta_bytes;
  serialize(meta, meta_bytes);

  std::vector<std::byte> out(128, std::byte{0});
  for (char ch : std::string_view("DICM")) out.push_back(std::byte(ch));
  // Written by hand because it must precede the group it measures: UL has the short header, hence
  // a 16-bit length of 4 before the 32-bit count.
  append_tag(out, tag_of(0x0002, 0x0000));
  out.push_back(std::byte{'U'});
  out.push_back(std::byte{'L'});
  ij::core::append_le(out, std::uint16_t{4});
  ij::core::append_le(out, static_cast<std::uint32_t>(meta_bytes.size()));
  out.insert(out.end(), meta_bytes.begin(), meta_bytes.end());
  serialize(dataset, out);
  return out;
}

// ---- pixel data -----------------------------------------------------------------------------------

struct PixelLayout {
  std::string_view sop_class;
  std::uint16_t bits;
  std::uint16_t samples_per_pixel;
  std::string_view photometric;
  // Multiplied by width, height and frames to give the length of Pixel Data, so RGB counts 3 here
  // and float counts the 2 bytes it is stored in, not its 4 in memory.
  std::uint64_t bytes_per_sample;  // per pixel, in the Pixel Data
};

// Float shares the 16-bit layout, since write_float_frame converts it to unsigned 16-bit values.
PixelLayout layout_of(PixelType type) {
  switch (type) {
    case PixelType::U8:
      return {"1.2.840.10008.5.1.4.1.1.7.2", 8, 1, "MONOCHROME2", 1};
    case PixelType::U16:
      return {"1.2.840.10008.5.1.4.1.1.7.3", 16, 1, "MONOCHROME2", 2};
    case PixelType::F32:
      return {"1.2.840.10008.5.1.4.1.1.7.3", 16, 1, "MONOCHROME2", 2};
    case PixelType::Rgb:
      return {"1.2.840.10008.5.1.4.1.1.7.4", 8, 3, "RGB", 3};
  }
  return {};
}

IoError float_sample_error() {
  return dicom_error(
      "DICOM float samples must be finite integers from -32768 to 32767, without negative zero; use TIFF, "
      "Zarr, MetaImage or NIfTI to retain arbitrary float values");
}

// A float frame as unsigned 16-bit values v + 32768, through a staging buffer.
std::expected<void, IoError> write_float_frame(BufferedWriter& writer, const ij::core::PlaneBuffer& plane) {
  // The caller has already checked that the plane is F32, so the pointer is used without a test.
  const auto* array = plane.get_if<float>();
  const auto samples = array->samples();
  // Small planes get a buffer of just their size. An empty plane gives an empty buffer, and the
  // loop below does not run.
  std::vector<std::uint16_t> staging(std::min<std::size_t>(samples.size(), float_staging_samples));
  for (std::size_t start = 0; start < samples.size(); start += staging.size()) {
    const std::size_t n = std::min(staging.size(), samples.size() - start);
    for (std::size_t i = 0; i < n; ++i) {
      const float v = samples[start + i];
      // The negated range test also catches NaN, for which both comparisons are false. Negative
      // zero is refused because an integer cannot carry its sign.
      if (!(v >= -32768.0f && v <= 32767.0f) || std::trunc(v) != v || (v == 0.0f && std::signbit(v)))
        return std::unexpected(float_sample_error());
      // The range check above makes the conversion exact: -32768 becomes 0, -1 becomes 32767 and
      // 32767 becomes 65535. Rescale Intercept -32768 undoes the shift on reading.
      staging[i] = static_cast<std::uint16_t>(static_cast<std::int32_t>(v) + 32768);
    }
    if (auto r = writer.write(std::as_bytes(std::span(staging.data(), n))); !r) return r;
  }
  return {};
}

struct PixelDescription {
  std::uint16_t bits;
  // Includes the pad byte, if one is needed.
  std::uint64_t length;  // L: even
  std::uint64_t frames;
};

// The header, then the Pixel Data element streamed frame by frame, then publication.
std::expected<void, IoError> write_dicom_atomically(const fs::path& destination,
                                                    std::span<const std::byte> header,
                                                    const PixelDescription& pixels,
                                                    const ij::core::Hyperstack& stack) {
  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  BufferedWriter writer(temp->fd(), pixel_writer_bytes);
  if (auto r = writer.write(header); !r) return r;
  std::vector<std::byte> element;
  append_tag(element, tag_of(0x7FE0, 0x0010));
  element.push_back(std::byte{'O'});
  // OW for 16-bit samples, OB for 8-bit ones; both use the long header with two reserved bytes
  // written next.
  element.push_back(pixels.bits == 16 ? std::byte{'W'} : std::byte{'B'});
  ij::core::append_le(element, std::uint16_t{0});
  // The caller has limited the length, so the cast loses nothing.
  ij::core::append_le(element, static_cast<std::uint32_t>(pixels.length));
  if (auto r = writer.write(element); !r) return r;
  std::uint64_t written = 0;
  for (std::uint64_t k = 0; k < pixels.frames; ++k) {
    // Plane k must be the one that entry k of the per-frame sequence describes, slices running
    // fastest.
    auto plane = stack.plane_at(k);
    if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
    auto r = (*plane)->pixel_type() == PixelType::F32 ? write_float_frame(writer, **plane)
                                                      : write_plane_samples(writer, **plane);
    if (!r) return r;
  }
  // What remains after header and element header is pixel bytes. A 3 × 3 8-bit image of one frame
  // writes 9 against a length of 10, so one zero byte follows.
  written = writer.position() - header.size() - element.size();
  if (written < pixels.length) {
    const std::byte pad{0};
    if (auto r = writer.write(std::span(&pad, 1)); !r) return r;
  }
  // Bytes still in the buffer must reach the file before it is published.
  if (auto r = writer.flush(); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

}  // namespace

std::expected<std::string, IoError> make_dicom_uid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
  // continues from what is already filled.
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          dicom_error(std::string("Could not draw a unique identifier: ") + std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  unsigned __int128 value = 0;
  // The first byte is the most significant, so the UUID is read as one big-endian 128-bit integer.
  for (unsigned char b : bytes) value = (value << 8) | b;
  std::string digits;
  // Digits come out lowest first and are reversed below.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return "2.25." + digits;
}

std::string dicom_decimal_string(double value) {
  // Plain notation where it fits (0.0005 rather than 5e-04), else the shortest form, else fewer digits.
  std::array<char, 400> buffer{};
  // The buffer holds the fixed notation of very large and very small doubles, which can pass 300
  // characters; the 16-character limit of DS is applied afterwards.
  auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (r.ec == std::errc{} && r.ptr - buffer.data() <= 16) return std::string(buffer.data(), r.ptr);
  r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  if (r.ptr - buffer.data() <= 16) return std::string(buffer.data(), r.ptr);
  // Drops one significant digit at a time until the text fits: 1/3 needs 18 characters in full and
  // is returned with 14 digits as "0.33333333333333".
  for (int precision = 16; precision >= 1; --precision) {
    r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::general,
                      precision);
    if (r.ptr - buffer.data() <= 16) return std::string(buffer.data(), r.ptr);
  }
  return std::string(buffer.data(), r.ptr);
}

// Checks that need no pixel values come before the file is opened; unsuitable float samples are
// found only while their frame is being written.
std::expected<void, IoError> write_dicom_secondary_capture(const fs::path& destination,
                                                           const ij::core::ImageDocument& document) {
  const ij::core::Hyperstack& stack = *document.stack;
  const std::uint64_t w = stack.width(), h = stack.height(), c = stack.channels(), z = stack.slices(),
                      t = stack.frames();
  const PixelType type = stack.pixel_type();
  if (c != 1)
    return std::unexpected(dicom_error(
        "DICOM secondary capture supports one grayscale or RGB channel; use TIFF or Zarr for multichannel "
        "datasets"));
  // Must come before the product below, which relies on the checked extents.
  if (auto r = validate_volume_shape({w, h, c, z, t}, ij::core::bytes_per_pixel(type)); !r)
    return std::unexpected(std::move(r).error());
  const std::uint64_t frames = z * t;  // validated: at most a million
  // Rows and columns are stored as 16-bit US values, which sets the limit on the sides.
  if (w > max_dicom_side || h > max_dicom_side || frames > max_dicom_export_frames)
    return std::unexpected(dicom_error(
        "DICOM dimensions exceed 65535 or frame metadata exceeds the supported 100,000-frame limit"));
  const PixelLayout layout = layout_of(type);
  // w · h · frames is at most 65535 · 65535 · 100,000: no overflow.
  const auto checked_length = ij::core::checked_mul(w * h * frames, layout.bytes_per_sample);
  // The pad byte counts towards the limit, since the stored length includes it.
  if (!checked_length || *checked_length + (*checked_length % 2) > max_dicom_pixel_data_bytes)
    return std::unexpected(
        dicom_error("Native DICOM PixelData must fit its 32-bit value length; use Zarr for larger datasets"));
  std::uint64_t length = *checked_length;
  length += length % 2;
  // Stays empty for an uncalibrated document, which then gets neither a frame of reference nor
  // Pixel Measures.
  std::optional<MillimetreSpacing> spacing;
  if (document.calibration) {
    auto mm = export_unit(*document.calibration);
    if (!mm) return std::unexpected(std::move(mm).error());
    spacing = *mm;
  }

  // In order: SOP instance, study, series and frame of reference; the last is drawn only when
  // there is a spacing.
  std::array<std::string, 4> uids;
  for (std::size_t k = 0; k < (spacing ? 4u : 3u); ++k) {
    auto uid = make_dicom_uid();
    if (!uid) return std::unexpected(std::move(uid).error());
    uids[k] = std::move(*uid);
  }
  // Goes into both the dataset and the file meta group, where the two must agree.
  const std::string& sop_instance = uids[0];

  DicomItem ds;
  dicom_put_string(ds, 0x0008, 0x0008, "CS", "DERIVED\\SECONDARY");
  dicom_put_string(ds, 0x0008, 0x0016, "UI", layout.sop_class);
  dicom_put_string(ds, 0x0008, 0x0018, "UI", sop_instance);
  // These dates and times, like the patient fields below, are present but empty.
  for (std::uint16_t e : {0x0020, 0x0023}) dicom_put_string(ds, 0x0008, e, "DA", "");
  for (std::uint16_t e : {0x0030, 0x0033}) dicom_put_string(ds, 0x0008, e, "TM", "");
  dicom_put_string(ds, 0x0008, 0x0050, "SH", "");
  dicom_put_string(ds, 0x0008, 0x0060, "CS", "OT");
  dicom_put_string(ds, 0x0008, 0x0064, "CS", "WSD");
  dicom_put_string(ds, 0x0008, 0x0070, "LO", "Quellvista");
  dicom_put_string(ds, 0x0008, 0x0090, "PN", "");
  dicom_put_string(ds, 0x0008, 0x103E, "LO", "Quellvista derived current grid");
  dicom_put_string(ds, 0x0008, 0x2111, "ST",
                   "Current pixel grid; original patient identity and anatomical coordinates omitted");
  dicom_put_string(ds, 0x0010, 0x0010, "PN", "");
  dicom_put_string(ds, 0x0010, 0x0020, "LO", "");
  dicom_put_string(ds, 0x0010, 0x0030, "DA", "");
  dicom_put_string(ds, 0x0010, 0x0040, "CS", "");
  dicom_put_string(ds, 0x0020, 0x000D, "UI", uids[1]);
  dicom_put_string(ds, 0x0020, 0x000E, "UI", uids[2]);
  dicom_put_string(ds, 0x0020, 0x0010, "SH", "");
  dicom_put_string(ds, 0x0020, 0x0011, "IS", "1");
  dicom_put_string(ds, 0x0020, 0x0013, "IS", "1");
  dicom_put_string(ds, 0x0020, 0x0020, "CS", "");
  if (spacing) {
    dicom_put_string(ds, 0x0020, 0x0052, "UI", uids[3]);
    dicom_put_string(ds, 0x0020, 0x1040, "LO", "");
  }
  dicom_put_u16_group28(ds, 0x0002, layout.samples_per_pixel);
  dicom_put_string(ds, 0x0028, 0x0004, "CS", layout.photometric);
  // Zero means interleaved samples, R G B per pixel; the element applies only to colour.
  if (type == PixelType::Rgb) dicom_put_u16_group28(ds, 0x0006, 0);
  dicom_put_string(ds, 0x0028, 0x0008, "IS", std::to_string(frames));
  dicom_put_frame_increment_pointer(ds);
  // Rows is the height and Columns the width.
  dicom_put_u16_group28(ds, 0x0010, static_cast<std::uint16_t>(h));
  dicom_put_u16_group28(ds, 0x0011, static_cast<std::uint16_t>(w));
  dicom_put_u16_group28(ds, 0x0100, layout.bits);
  dicom_put_u16_group28(ds, 0x0101, layout.bits);
  dicom_put_u16_group28(ds, 0x0102, static_cast<std::uint16_t>(layout.bits - 1));
  // Zero declares unsigned samples, which holds for float too because of its shift by 32768.
  dicom_put_u16_group28(ds, 0x0103, 0);
  dicom_put_string(ds, 0x0028, 0x0301, "CS", "YES");
  if (type != PixelType::Rgb) {
    dicom_put_string(ds, 0x0028, 0x1052, "DS", type == PixelType::F32 ? "-32768" : "0");
    dicom_put_string(ds, 0x0028, 0x1053, "DS", "1");
    dicom_put_string(ds, 0x0028, 0x1054, "LO", "US");
    dicom_put_string(ds, 0x2050, 0x0020, "CS", "IDENTITY");
  }
  // Without a spacing this stays an empty item, and the shared sequence is still written with it.
  DicomItem shared;
  if (spacing) {
    DicomItem measures;
    const std::string thickness = dicom_decimal_string(spacing->z_spacing);
    dicom_put_string(measures, 0x0018, 0x0050, "DS", thickness);
    dicom_put_string(measures, 0x0018, 0x0088, "DS", thickness);
    // DICOM puts the distance between rows first, so height precedes width: 0.5 high and 0.25 wide
    // gives "0.5\0.25".
    dicom_put_string(
        measures, 0x0028, 0x0030, "DS",
        dicom_decimal_string(spacing->pixel_height) + "\\" + dicom_decimal_string(spacing->pixel_width));
    dicom_put_element(shared, 0x0028, 0x9110, {std::move(measures)});
  }
  dicom_put_element(ds, 0x5200, 0x9229, {std::move(shared)});
  std::vector<DicomItem> per_frame(frames);
  for (std::uint64_t k = 0; k < frames; ++k) {
    DicomItem content;
    // The same stack ID on every frame puts them all in one stack.
    dicom_put_string(content, 0x0020, 0x9056, "SH", "1");
    // Both indices count from 1, with slices running fastest: with z = 5, frame k = 7 is position
    // 3 in the stack at temporal index 2.
    dicom_put_u32_group20(content, 0x9057, static_cast<std::uint32_t>(k % z + 1));
    dicom_put_u32_group20(content, 0x9128, static_cast<std::uint32_t>(k / z + 1));
    dicom_put_element(per_frame[k], 0x0020, 0x9111, {std::move(content)});
  }
  dicom_put_element(ds, 0x5200, 0x9230, std::move(per_frame));

  const std::vector<std::byte> header = build_file_header(ds, layout.sop_class, sop_instance);
  // The header grows with the number of frames and is complete in memory here, so its size is
  // checked before a temporary file exists.
  if (header.size() > max_dicom_export_header_bytes)
    return std::unexpected(dicom_error("DICOM frame metadata exceeds 16 MiB"));
  return write_dicom_atomically(destination, header, {layout.bits, length, frames}, stack);
}

}  // namespace ij::io
