// The ImageJ ROI record, version 228 as written (218 and later read): a 64-byte header, the coordinate
// data, a 64-byte second header and the name in UTF-16BE, all big-endian. ROI sets are ZIP archives (PKWARE
// APPNOTE 6.3, sections 4.3.14 to 4.3.16 for the ZIP64 end record and locator), opened with libzip.

#include "ij-io/roi/roi.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numbers>
#include <set>
#include <type_traits>
#include <utility>

#include "ij-core/ascii.hpp"
#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {
namespace {

using core::RoiPoint;
using core::RoiShape;

// ---------------------------------------------------------------------------------------------------------
// The record layout.

constexpr std::size_t header_size = 64;         // first header; coordinate data follows
constexpr std::size_t second_header_size = 64;  // position and name
constexpr std::uint16_t written_version = 228;
constexpr std::uint16_t min_subpixel_version = 222;
constexpr std::uint16_t min_second_header_version = 218;
constexpr std::uint16_t subpixel_option = 0x0080;

// Offsets in the first header. 0: "Iout"; 4: u16 version; 6: the shape type (TypeCode);
// 8, 10, 12, 14: i16 top, left, bottom, right of the integer bounds; 16: u16 point count; 18 to 33: f32 x1,
// y1, x2, y2 of a straight line; 36: u32 length of a composite path in f32 values; 50: u16 options
// (`subpixel_option` among them); 56: u32 the one-based slice when no second header gives a position;
// 60: u32 offset of the second header. With the subpixel option, f32 x and then y coordinates follow the
// i16 offsets from left and top.
constexpr std::size_t at_version = 4, at_type = 6, at_top = 8, at_left = 10, at_bottom = 12, at_right = 14,
                      at_count = 16, at_x1 = 18, at_y1 = 22, at_x2 = 26, at_y2 = 30, at_path_length = 36,
                      at_options = 50, at_slice = 56, at_second_header = 60;
// Offsets in the second header: 4, 8, 12: u32 one-based channel, slice and frame (0: none); 16: u32 offset
// of the name from the record start; 20: u32 its length in UTF-16 units.
constexpr std::size_t at_channel2 = 4, at_slice2 = 8, at_frame2 = 12, at_name_offset = 16,
                      at_name_length = 20;

enum TypeCode : std::uint8_t {
  type_polygon = 0,
  type_rect = 1,
  type_oval = 2,
  type_line = 3,
  type_polyline = 4,
  type_freeline = 5,
  type_freehand = 7,
  type_traced = 8,
  type_angle = 9,
  type_point = 10,
};

// Composite path commands (values of the f32 path).
constexpr float path_move = 0, path_line = 1, path_quad = 2, path_cubic = 3, path_close = 4;

IoError not_a_roi(std::string_view reason) {
  return IoError::message(fmt::format("not an ImageJ ROI: {}", reason));
}
IoError does_not_fit(std::string_view label, std::int64_t value) {
  return IoError::unsupported_pixel_format(
      fmt::format("{} {} does not fit the ImageJ ROI format", label, value));
}

// Big-endian field access on a buffer whose size the caller has checked.
using ij::core::load_be16;
using ij::core::load_be32;
using ij::core::load_le16;
using ij::core::load_le32;
using ij::core::load_le64;

float be_f32(std::span<const std::byte> b, std::size_t at) { return std::bit_cast<float>(load_be32(b, at)); }

// Big-endian stores into a buffer sized for the whole record.
void put16(std::span<std::byte> b, std::size_t at, std::uint16_t v) {
  assert(ij::core::range_within(at, 2, b.size()));
  ij::core::store_be16(b.data() + at, v);
}
void put32(std::span<std::byte> b, std::size_t at, std::uint32_t v) {
  assert(ij::core::range_within(at, 4, b.size()));
  ij::core::store_be32(b.data() + at, v);
}
void put_f32(std::span<std::byte> b, std::size_t at, double v) {
  put32(b, at, std::bit_cast<std::uint32_t>(core::to_f32(v)));
}

// ---------------------------------------------------------------------------------------------------------
// Names: UTF-16 code units in the record, UTF-8 in memory.

// Decodes UTF-16 units; every unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::span<const std::uint16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const char32_t u = units[k];
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units.size() && units[k + 1] >= 0xDC00 &&
        units[k + 1] <= 0xDFFF) {
      ij::core::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      ij::core::append_utf8(out, 0xFFFD);
    } else {
      ij::core::append_utf8(out, u);
    }
  }
  return out;
}

// Encodes UTF-8 text; each malformed sequence becomes one U+FFFD.
std::vector<std::uint16_t> utf8_to_utf16(std::string_view s) {
  const std::u32string points = *ij::core::decode_utf8(s, ij::core::Utf8Invalid::Replace);
  std::vector<std::uint16_t> out;
  out.reserve(points.size());
  for (const char32_t c : points) {
    if (c >= 0x10000) {
      out.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

std::string name_from_file_name(std::string_view file_name) {
  while (file_name.ends_with(".roi")) file_name.remove_suffix(4);
  return std::string(file_name);
}

// ---------------------------------------------------------------------------------------------------------
// Reading one record.

std::expected<RoiShape, IoError> read_composite(std::span<const std::byte> b, std::uint32_t length) {
  RoiShape::Compound out;
  std::vector<RoiPoint> current;
  const auto value = [&](std::uint64_t a) { return be_f32(b, header_size + 4 * a); };
  std::uint64_t a = 0;
  while (a < length) {
    const float command = value(a);
    if (command == path_move || command == path_line) {
      if (a + 3 > length) return std::unexpected(not_a_roi("truncated composite point"));
      const float x = value(a + 1), y = value(a + 2);
      if (!std::isfinite(x) || !std::isfinite(y))
        return std::unexpected(not_a_roi("non-finite composite point"));
      if (command == path_move && !current.empty())
        return std::unexpected(not_a_roi("unclosed composite contour"));
      if (command == path_line && current.empty())
        return std::unexpected(not_a_roi("composite path must start with Move"));
      current.push_back({double(x), double(y)});
      a += 3;
    } else if (command == path_close) {
      // Contours of one or two points enclose nothing and are dropped.
      if (current.size() > 2) out.contours.push_back(std::move(current));
      current = {};
      a += 1;
    } else if (command == path_quad || command == path_cubic) {
      return std::unexpected(IoError::message("curved ImageJ ShapeROI paths are not supported yet"));
    } else {
      return std::unexpected(not_a_roi("invalid composite path command"));
    }
  }
  if (!current.empty()) return std::unexpected(not_a_roi("unclosed composite contour"));
  return RoiShape{std::move(out)};
}

std::expected<std::vector<RoiPoint>, IoError> read_points(std::span<const std::byte> b, std::uint16_t version,
                                                          std::uint16_t options, double left, double top,
                                                          std::uint16_t n) {
  const bool subpixel = (options & subpixel_option) != 0 && version >= min_subpixel_version;
  // n is at most 65535, so these sizes cannot overflow.
  const std::uint64_t needed = header_size + (subpixel ? 12ull : 4ull) * n;
  if (needed > b.size()) return std::unexpected(IoError::truncated("ROI data"));
  std::vector<RoiPoint> pts(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (subpixel) {
      pts[i] = {double(be_f32(b, header_size + 4 * n + 4 * i)),
                double(be_f32(b, header_size + 8 * n + 4 * i))};
    } else {
      const auto dx = static_cast<std::int16_t>(load_be16(b, header_size + 2 * i));
      const auto dy = static_cast<std::int16_t>(load_be16(b, header_size + 2 * n + 2 * i));
      pts[i] = {left + dx, top + dy};
    }
  }
  return pts;
}

// Position and name from the second header, the slice field of the first header and the file name.
void read_position_and_name(std::span<const std::byte> b, std::uint16_t version, std::string_view file_name,
                            RoiRecord& record) {
  std::optional<std::string> name;
  const std::uint64_t h = load_be32(b, at_second_header);
  if (version >= min_second_header_version && h != 0 && h + second_header_size <= b.size()) {
    const std::uint32_t c = load_be32(b, h + at_channel2), z = load_be32(b, h + at_slice2),
                        t = load_be32(b, h + at_frame2);
    if (c != 0 || z != 0 || t != 0) {
      const auto zero_based = [](std::uint32_t v) -> std::uint64_t { return v == 0 ? 0 : v - 1; };
      record.position = core::PlanePosition{zero_based(c), zero_based(z), zero_based(t)};
    }
    const std::uint64_t offset = load_be32(b, h + at_name_offset), units = load_be32(b, h + at_name_length);
    if (offset != 0 && units != 0 && offset + 2 * units <= b.size()) {
      std::vector<std::uint16_t> u(units);
      for (std::uint64_t k = 0; k < units; ++k) u[k] = load_be16(b, offset + 2 * k);
      name = utf16_to_utf8(u);
    }
  }
  if (!record.position) {
    if (const std::uint32_t slice = load_be32(b, at_slice); slice != 0)
      record.position = core::PlanePosition{0, slice - 1, 0};
  }
  record.name = name ? std::move(*name) : name_from_file_name(file_name);
}

// ---------------------------------------------------------------------------------------------------------
// Writing one record.

std::int32_t saturate_i32(double v) { return core::saturate_cast<std::int32_t>(v); }

bool is_fractional(double v) { return !std::isfinite(v) || v != std::floor(v); }

const std::vector<RoiPoint>* point_list(const RoiShape& s) {
  if (const auto* p = std::get_if<RoiShape::Polygon>(&s.value)) return &p->points;
  if (const auto* p = std::get_if<RoiShape::Points>(&s.value)) return &p->points;
  return nullptr;
}

std::uint8_t type_code_of(const RoiShape& s) {
  return std::visit(
      [](const auto& v) -> std::uint8_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, RoiShape::Polygon>) return v.freehand ? type_freehand : type_polygon;
        if constexpr (std::is_same_v<V, RoiShape::Rect> || std::is_same_v<V, RoiShape::Compound>)
          return type_rect;
        if constexpr (std::is_same_v<V, RoiShape::Oval>) return type_oval;
        if constexpr (std::is_same_v<V, RoiShape::Line>) return type_line;
        if constexpr (std::is_same_v<V, RoiShape::Points>) return type_point;
      },
      s.value);
}

std::vector<float> composite_path(const RoiShape::Compound& c) {
  std::vector<float> path;
  for (const auto& contour : c.contours) {
    if (contour.empty()) continue;
    for (std::size_t k = 0; k < contour.size(); ++k) {
      path.push_back(k == 0 ? path_move : path_line);
      path.push_back(core::to_f32(contour[k].x));
      path.push_back(core::to_f32(contour[k].y));
    }
    path.push_back(path_close);
  }
  // An empty path would read back as a rectangle: store a closed move to the origin instead.
  if (path.empty()) path = {path_move, 0, 0, path_close};
  return path;
}

// ---------------------------------------------------------------------------------------------------------
// Files and the budgeted reader.

IoError collection_limit() {
  return IoError::context("ROI set", "ROI collection exceeds its count or aggregate memory limit");
}
IoError zip64_error() {
  return IoError::context("ROI", "Invalid ZIP64 footer or unsupported prepended ZIP64 archive");
}
IoError zip_error(std::string_view text) { return IoError::message(fmt::format("zip: {}", text)); }
IoError zip_error(zip_error_t* e) { return zip_error(zip_error_strerror(e)); }
IoError zip_error_code(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  IoError out = zip_error(&e);
  zip_error_fini(&e);
  return out;
}
IoError entry_too_large() { return encoded_input_too_large("ROI", max_roi_entry_bytes); }

// The archive file: opened once, read only by position, with the size it had when opened.
struct ArchiveFile {
  SharedFile file;
  std::uint64_t size_bytes;
  std::uint64_t size() const noexcept { return size_bytes; }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::byte> out) const {
    return file.read_at(offset, out);
  }
  std::expected<void, IoError> read_exact_at(std::uint64_t offset, std::span<std::byte> out) const {
    return file.read_exact_at(offset, out);
  }
};

// A reader with its own position over a shared file, charging every read against a remaining-byte budget
// that several readers may share. The ZIP reader gets its bytes only through here.
class BudgetedReader {
 public:
  BudgetedReader(const ArchiveFile& file, std::uint64_t& budget) : file_(file), budget_(budget) {}

  // Up to out.size() bytes; 0 at the end of the file. Fails once the budget is spent.
  std::expected<std::size_t, IoError> read(std::span<std::byte> out) {
    if (out.empty()) return 0;
    if (budget_ == 0) return std::unexpected(IoError::io("ROI ZIP metadata exceeds its read budget"));
    const std::uint64_t k = std::min<std::uint64_t>({out.size(), budget_, 2147483647});
    auto n = file_.read_at(position_, out.first(static_cast<std::size_t>(k)));
    if (!n) return n;
    position_ += *n;
    budget_ -= *n;
    return n;
  }
  void seek(std::uint64_t position) noexcept { position_ = position; }
  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t size() const noexcept { return file_.size(); }

 private:
  const ArchiveFile& file_;
  std::uint64_t& budget_;
  std::uint64_t position_ = 0;
};

// The libzip source over a budgeted reader. The reader's own failure is kept so that the archive error can
// show it instead of libzip's generic read error.
struct ZipSource {
  BudgetedReader reader;
  zip_error_t error;
  std::optional<IoError> failure;
};

zip_int64_t zip_source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto& src = *static_cast<ZipSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      src.reader.seek(0);
      return 0;
    case ZIP_SOURCE_READ: {
      auto n = src.reader.read(std::span(static_cast<std::byte*>(data), static_cast<std::size_t>(len)));
      if (!n) {
        src.failure = std::move(n).error();
        zip_error_set(&src.error, ZIP_ER_READ, EIO);
        return -1;
      }
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src.error);
      if (!st) return -1;
      zip_stat_init(st);
      st->size = src.reader.size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src.error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t pos =
          zip_source_seek_compute_offset(src.reader.position(), src.reader.size(), data, len, &src.error);
      if (pos < 0) return -1;
      src.reader.seek(static_cast<std::uint64_t>(pos));
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(src.reader.position());
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                            ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&src.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

bool has_signature(const std::byte* p, unsigned char a, unsigned char b) {
  return p[0] == std::byte{'P'} && p[1] == std::byte{'K'} && p[2] == std::byte{a} && p[3] == std::byte{b};
}

// Tests one ZIP64 locator found at `p` (followed by an end record): the ZIP64 end record it points to must
// sit directly before it and declare sizes within the limits.
std::expected<void, IoError> check_zip64_footer(const ArchiveFile& file, std::uint64_t p, std::uint64_t r) {
  if (r > p || p - r < 56) return std::unexpected(zip64_error());
  std::array<std::byte, 56> rec{};
  if (auto ok = file.read_exact_at(r, rec); !ok) return std::unexpected(std::move(ok).error());
  const std::uint64_t s = load_le64(rec.data() + 4);
  const auto end = ij::core::checked_add(r + 12, s);
  if (!has_signature(rec.data(), 6, 6) || s < 44 || !end || *end != p) return std::unexpected(zip64_error());
  if (load_le64(rec.data() + 24) > max_roi_set_entries || s > max_roi_set_zip64_record_bytes ||
      load_le64(rec.data() + 32) > max_roi_set_entries)
    return std::unexpected(collection_limit());
  return {};
}

// Tests every position of a window that has the 42 bytes of a locator and an end record after it.
std::expected<void, IoError> scan_window(const ArchiveFile& file, const std::byte* data, std::size_t held,
                                         std::uint64_t base) {
  constexpr std::size_t footer = 42;
  if (held < footer) return {};
  const std::byte* const last = data + (held - footer);  // the last position to test
  for (const std::byte* q = data; q <= last; ++q) {
    // Jump to the next 'P': most windows hold none of the signatures.
    q = static_cast<const std::byte*>(std::memchr(q, 'P', static_cast<std::size_t>(last - q) + 1));
    if (!q) break;
    if (!has_signature(q, 6, 7) || !has_signature(q + 20, 5, 6)) continue;
    const std::uint64_t p = base + static_cast<std::uint64_t>(q - data);
    if (p + footer + load_le16(q + 40) > file.size()) continue;
    if (auto ok = check_zip64_footer(file, p, load_le64(q + 8)); !ok) return ok;
  }
  return {};
}

// Scans the whole file once for ZIP64 locators followed by an end record, before the ZIP reader sees it.
std::expected<void, IoError> preflight_zip64(const ArchiveFile& file) {
  constexpr std::size_t window = 65536, carry = 41;  // a footer is 42 bytes
  std::vector<std::byte> buf(window);
  std::size_t held = 0;    // bytes in the window
  std::uint64_t base = 0;  // file offset of buf[0]
  std::uint64_t total = 0;
  for (;;) {
    auto n = file.read_at(base + held, std::span(buf).subspan(held));
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    total += *n;
    if (total > max_roi_set_file_bytes) return std::unexpected(collection_limit());
    held += *n;
    if (held < window) continue;  // fill the window before scanning it
    if (auto ok = scan_window(file, buf.data(), held, base); !ok) return ok;
    std::memmove(buf.data(), buf.data() + held - carry, carry);
    base += held - carry;
    held = carry;
  }
  // The last, partly filled window.
  return scan_window(file, buf.data(), held, base);
}

// What a kept record reserves, counted on capacities.
std::uint64_t record_charge(const RoiRecord& r) {
  std::uint64_t charge = 96 + r.name.capacity();
  if (const auto* pts = point_list(r.shape)) charge += 16 * pts->capacity();
  if (const auto* c = std::get_if<RoiShape::Compound>(&r.shape.value)) {
    charge += 24 * c->contours.capacity();
    for (const auto& contour : c->contours) charge += 16 * contour.capacity();
  }
  return charge;
}

struct ZipArchive {
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive) zip_discard(archive);
  }
};
struct ZipFile {
  zip_file_t* file = nullptr;
  ~ZipFile() {
    if (file) zip_fclose(file);
  }
};

// Reads one entry's data to its end (libzip inflates it and checks its CRC), taking at most one byte more
// than the entry limit so that an entry which inflates past it is recognised without reading it whole.
std::expected<std::vector<std::byte>, IoError> read_entry(zip_file_t* f, std::uint64_t declared) {
  constexpr std::uint64_t cap = max_roi_entry_bytes + 1;
  std::vector<std::byte> data;
  data.reserve(static_cast<std::size_t>(std::min(declared, cap)));
  std::array<std::byte, 65536> chunk{};
  while (data.size() < cap) {
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), cap - data.size());
    const zip_int64_t n = zip_fread(f, chunk.data(), want);
    if (n < 0) return std::unexpected(IoError::io(zip_file_strerror(f)));
    if (n == 0) break;
    // Grown by hand: the vector's own doubling would take 32 MiB to hold the one byte past the limit.
    const std::uint64_t needed = data.size() + static_cast<std::uint64_t>(n);
    if (needed > data.capacity())
      data.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max<std::uint64_t>(needed, 2 * data.capacity()), cap)));
    data.insert(data.end(), chunk.begin(), chunk.begin() + n);
  }
  if (data.size() > max_roi_entry_bytes) return std::unexpected(entry_too_large());
  return data;
}

std::string sanitized_entry_stem(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name)
    if (c != '/' && c != '\\' && c != '\0') out += c;
  // With the separators gone, "..", the one remaining way out of a folder, goes too.
  for (std::size_t at; (at = out.find("..")) != std::string::npos;) out.erase(at, 2);
  return out;
}

// The outline of the oval in the box (x, y, w, h) as a polygon fine enough that no pixel centre is on the
// other side of it than of the ellipse (a chord's sagitta r·(1 − cos(π/n)) under a twentieth of a pixel).
RoiShape oval_outline(double x, double y, double w, double h) {
  const double rx = std::max(w, 0.0) / 2.0, ry = std::max(h, 0.0) / 2.0;
  const double cx = x + rx, cy = y + ry;
  const double r = std::max({rx, ry, 1.0});
  const auto n =
      static_cast<std::size_t>(std::clamp(std::ceil(std::numbers::pi * std::sqrt(10.0 * r)), 16.0, 8192.0));
  RoiShape::Polygon polygon;
  polygon.points.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double angle = 2.0 * std::numbers::pi * double(k) / double(n);
    polygon.points.push_back({cx + rx * std::cos(angle), cy + ry * std::sin(angle)});
  }
  return RoiShape{std::move(polygon)};
}

}  // namespace

// -------------------------------------------------------------------------------------------------------------

std::expected<RoiRecord, IoError> read_roi(std::span<const std::byte> b, std::string_view file_name) {
  if (b.size() < header_size || std::memcmp(b.data(), "Iout", 4) != 0)
    return std::unexpected(not_a_roi("missing Iout header"));
  const std::uint16_t version = load_be16(b, at_version);
  const auto type = std::to_integer<std::uint8_t>(b[at_type]);
  const double top = static_cast<std::int16_t>(load_be16(b, at_top));
  const double left = static_cast<std::int16_t>(load_be16(b, at_left));
  const double bottom = static_cast<std::int16_t>(load_be16(b, at_bottom));
  const double right = static_cast<std::int16_t>(load_be16(b, at_right));
  const std::uint16_t n = load_be16(b, at_count);
  const std::uint16_t options = load_be16(b, at_options);
  const std::uint32_t path_length = load_be32(b, at_path_length);

  RoiRecord record;
  if (path_length != 0) {
    if (type != type_rect || (b.size() - header_size) / 4 < path_length)
      return std::unexpected(not_a_roi("invalid composite path length"));
    auto shape = read_composite(b, path_length);
    if (!shape) return std::unexpected(std::move(shape).error());
    record.shape = std::move(*shape);
  } else {
    const auto rect = [&] {
      // Width and height come from the signed edges, the corner is clamped to the plane.
      return core::SelRect{static_cast<std::uint64_t>(std::max(left, 0.0)),
                           static_cast<std::uint64_t>(std::max(top, 0.0)),
                           static_cast<std::uint64_t>(std::max(right - left, 0.0)),
                           static_cast<std::uint64_t>(std::max(bottom - top, 0.0))};
    };
    switch (type) {
      case type_rect:
        record.shape = RoiShape{RoiShape::Rect{rect()}};
        break;
      case type_oval:
        // An oval reaching past the top or left edge keeps its place and size as the polygon of its outline
        // (a region's corner lies inside the plane's coordinates, so clamping it would move the oval);
        // it is then measured over the part inside the image.
        if ((left < 0 || top < 0) && right > left && bottom > top)
          record.shape = oval_outline(left, top, right - left, bottom - top);
        else
          record.shape = RoiShape{RoiShape::Oval{rect()}};
        break;
      case type_line:
        record.shape = RoiShape{RoiShape::Line{double(be_f32(b, at_x1)), double(be_f32(b, at_y1)),
                                               double(be_f32(b, at_x2)), double(be_f32(b, at_y2))}};
        break;
      case type_polygon:
      case type_traced:
      case type_freehand:
      case type_point: {
        auto pts = read_points(b, version, options, left, top, n);
        if (!pts) return std::unexpected(std::move(pts).error());
        if (type == type_point)
          record.shape = RoiShape{RoiShape::Points{std::move(*pts)}};
        else
          record.shape = RoiShape{RoiShape::Polygon{std::move(*pts), type == type_freehand}};
        break;
      }
      case type_polyline:
      case type_freeline:
        return std::unexpected(IoError::message("polyline and freeline ROIs are not supported yet"));
      case type_angle:
        return std::unexpected(IoError::message("angle ROIs are not supported"));
      default:
        return std::unexpected(IoError::message(fmt::format("ROI type {} is not supported", type)));
    }
  }
  read_position_and_name(b, version, file_name, record);
  return record;
}

std::expected<std::vector<std::byte>, IoError> write_roi(const RoiRecord& record) {
  const RoiShape& shape = record.shape;
  const core::RoiBounds bounds = shape.bounds();
  const std::int32_t left = saturate_i32(std::floor(bounds.min_x));
  const std::int32_t top = saturate_i32(std::floor(bounds.min_y));
  const std::int32_t right = saturate_i32(std::ceil(bounds.max_x));
  const std::int32_t bottom = saturate_i32(std::ceil(bounds.max_y));

  const std::vector<RoiPoint>* pts = point_list(shape);
  const std::uint64_t n = pts ? pts->size() : 0;
  const auto offset_of = [](double v, std::int32_t origin) {
    return static_cast<std::int64_t>(saturate_i32(std::floor(v))) - origin;
  };
  // Absolute f32 values are stored when a coordinate is not whole, and when the shape spans more than the
  // signed 16-bit offsets can reach (they would read back wrapped).
  bool subpixel = false;
  if (pts)
    for (const RoiPoint& p : *pts)
      subpixel = subpixel || is_fractional(p.x) || is_fractional(p.y) || offset_of(p.x, left) > 32767 ||
                 offset_of(p.y, top) > 32767;

  std::vector<float> path;
  if (const auto* c = std::get_if<RoiShape::Compound>(&shape.value)) path = composite_path(*c);

  // Every field that must fit is tested, in the order of the header.
  const std::pair<std::string_view, std::int64_t> bounds_fields[] = {
      {"ROI top", top}, {"ROI left", left}, {"ROI bottom", bottom}, {"ROI right", right}};
  for (const auto& [label, value] : bounds_fields)
    if (value < std::numeric_limits<std::int16_t>::min() || value > std::numeric_limits<std::int16_t>::max())
      return std::unexpected(does_not_fit(label, value));
  if (n > 65535) return std::unexpected(does_not_fit("ROI coordinate count", static_cast<std::int64_t>(n)));

  const std::vector<std::uint16_t> name = utf8_to_utf16(record.name);
  const std::uint64_t d = 4 * n + (subpixel ? 8 * n : 0) + 4 * std::uint64_t{path.size()};
  const std::uint64_t h = header_size + d;
  const std::uint64_t size = h + second_header_size + 2 * std::uint64_t{name.size()};
  // Offsets and the path length are 32-bit fields.
  if (size > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(does_not_fit("ROI record size", static_cast<std::int64_t>(size)));

  std::vector<std::byte> out(size);
  std::span<std::byte> b(out);
  std::memcpy(out.data(), "Iout", 4);
  put16(b, at_version, written_version);
  b[at_type] = std::byte{type_code_of(shape)};
  put16(b, at_top, static_cast<std::uint16_t>(top));
  put16(b, at_left, static_cast<std::uint16_t>(left));
  put16(b, at_bottom, static_cast<std::uint16_t>(bottom));
  put16(b, at_right, static_cast<std::uint16_t>(right));
  put16(b, at_count, static_cast<std::uint16_t>(n));
  if (const auto* l = std::get_if<RoiShape::Line>(&shape.value)) {
    put_f32(b, at_x1, l->x1);
    put_f32(b, at_y1, l->y1);
    put_f32(b, at_x2, l->x2);
    put_f32(b, at_y2, l->y2);
  }
  put32(b, at_path_length, static_cast<std::uint32_t>(path.size()));
  if (subpixel) put16(b, at_options, subpixel_option);
  put32(b, at_second_header, static_cast<std::uint32_t>(h));
  for (std::size_t k = 0; k < path.size(); ++k)
    put32(b, header_size + 4 * k, std::bit_cast<std::uint32_t>(path[k]));
  for (std::size_t i = 0; i < n; ++i) {
    const RoiPoint& p = (*pts)[i];
    // The low 16 bits of the offset; a shape too wide for them also carries its absolute values.
    put16(b, header_size + 2 * i, static_cast<std::uint16_t>(offset_of(p.x, left) & 0xffff));
    put16(b, header_size + 2 * n + 2 * i, static_cast<std::uint16_t>(offset_of(p.y, top) & 0xffff));
    if (subpixel) {
      put_f32(b, header_size + 4 * n + 4 * i, p.x);
      put_f32(b, header_size + 8 * n + 4 * i, p.y);
    }
  }
  if (record.position) {
    // Indices past the 32-bit field are stored saturated rather than wrapped.
    const auto one_based = [](std::uint64_t v) {
      return static_cast<std::uint32_t>(
          std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max() - 1) + 1);
    };
    put32(b, h + at_channel2, one_based(record.position->c));
    put32(b, h + at_slice2, one_based(record.position->z));
    put32(b, h + at_frame2, one_based(record.position->t));
  }
  put32(b, h + at_name_offset, static_cast<std::uint32_t>(h + second_header_size));
  put32(b, h + at_name_length, static_cast<std::uint32_t>(name.size()));
  for (std::size_t k = 0; k < name.size(); ++k) put16(b, h + second_header_size + 2 * k, name[k]);
  return out;
}

std::expected<RoiSet, IoError> read_roi_set(const std::filesystem::path& path, RoiSetLimits& limits) {
  auto opened = SharedFile::open(path);
  if (!opened) return std::unexpected(std::move(opened).error());
  const auto size = opened->size();
  if (!size) return std::unexpected(size.error());
  if (*size > max_roi_set_file_bytes) return std::unexpected(collection_limit());
  // libzip takes an empty file for an archive without entries; a ROI set written by anyone has at least
  // its end record.
  if (*size == 0) return std::unexpected(IoError::message("the file is empty, not a ROI set"));
  const auto file = std::optional<ArchiveFile>(ArchiveFile{std::move(*opened), *size});
  if (auto ok = preflight_zip64(*file); !ok) return std::unexpected(std::move(ok).error());

  // The ZIP reader locates and reads the directory within a fixed budget; entry data is bounded below.
  std::uint64_t read_budget = max_roi_set_directory_read_bytes;
  ZipSource source{BudgetedReader(*file, read_budget), {}, std::nullopt};
  zip_error_init(&source.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(zip_source_callback, &source, &error);
  if (!src) {
    IoError e = zip_error(&error);
    zip_error_fini(&error);
    zip_error_fini(&source.error);
    return std::unexpected(std::move(e));
  }
  // The consistency checks read every local header at open time: libzip does not test a local header's
  // signature when it opens an entry, and the checks also refuse entries that overlap or whose local and
  // central headers disagree.
  ZipArchive za{zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error)};
  const auto finish = [&] {
    zip_error_fini(&error);
    zip_error_fini(&source.error);
  };
  if (!za.archive) {
    IoError e = source.failure ? zip_error(source.failure->text()) : zip_error(&error);
    zip_source_free(src);
    finish();
    return std::unexpected(std::move(e));
  }
  const zip_int64_t entries = zip_get_num_entries(za.archive, 0);
  if (entries < 0 || static_cast<std::uint64_t>(entries) > max_roi_set_entries) {
    finish();
    return std::unexpected(collection_limit());
  }
  read_budget = std::numeric_limits<std::uint64_t>::max();

  RoiSet set;
  const auto fail = [&](IoError e) -> std::expected<RoiSet, IoError> {
    finish();
    return std::unexpected(std::move(e));
  };
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.archive, index, 0, &st) != 0) return fail(zip_error(zip_get_error(za.archive)));
    // Stored and Deflate are the methods of ROI sets; libzip may know others, which are refused alike.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE)
      return fail(zip_error_code(ZIP_ER_COMPNOTSUPP));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      return fail(zip_error_code(ZIP_ER_NOPASSWD));
    const std::string_view name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    if (name.size() < 4 || !name.ends_with(".roi")) continue;
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    // An entry declaring more than a ROI may hold is skipped before libzip is asked to open it (which
    // fails on a size its archive cannot hold with "No such file").
    const std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (declared > max_roi_entry_bytes) {
      ++set.skipped;
      continue;
    }
    ZipFile entry{zip_fopen_index(za.archive, index, 0)};
    if (!entry.file) {
      if (source.failure) return fail(zip_error(source.failure->text()));
      return fail(zip_error(zip_get_error(za.archive)));
    }
    if (declared > limits.bytes) return fail(collection_limit());
    auto data = read_entry(entry.file, declared);
    if (!data) return fail(std::move(data).error());
    if (data->size() > limits.bytes) return fail(collection_limit());
    limits.bytes -= data->size();
    auto record = read_roi(*data, base);
    if (!record) {
      ++set.skipped;
      continue;
    }
    const std::uint64_t charge = record_charge(*record);
    if (charge > limits.memory || limits.count == 0) return fail(collection_limit());
    limits.memory -= charge;
    limits.count -= 1;
    set.records.push_back(std::move(*record));
  }
  finish();
  return set;
}

std::vector<std::string> roi_set_entry_names(std::span<const RoiRecord> records) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> given;
  // Per stem, the counter to try next: every lower one is given already, and names are never taken back,
  // so a search need not start again from 2 (which made many regions of one name quadratic).
  std::map<std::string, std::uint64_t, std::less<>> next_counter;
  for (const RoiRecord& r : records) {
    const std::string stem = sanitized_entry_stem(r.name);
    std::string name = fmt::format("{}.roi", stem);
    if (given.contains(name)) {
      std::uint64_t& counter = next_counter.try_emplace(stem, 2).first->second;
      do name = fmt::format("{}-{}.roi", stem, counter++);
      while (given.contains(name));
    }
    given.insert(name);
    names.push_back(std::move(name));
  }
  return names;
}

std::expected<std::vector<std::byte>, IoError> write_roi_set_archive(std::span<const RoiRecord> records) {
  // Every record is encoded first: an encoding failure leaves nothing half built.
  std::vector<std::vector<std::byte>> encoded;
  encoded.reserve(records.size());
  for (const RoiRecord& r : records) {
    auto bytes = write_roi(r);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    encoded.push_back(std::move(*bytes));
  }
  const std::vector<std::string> names = roi_set_entry_names(records);
  // The ZIP writer drops an archive without entries altogether; an empty set is the bare end record.
  if (records.empty()) {
    std::vector<std::byte> end_record(22);
    std::memcpy(end_record.data(), "PK\x05\x06", 4);
    return end_record;
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!out) {
    IoError e = zip_error(&error);
    zip_error_fini(&error);
    return std::unexpected(std::move(e));
  }
  // The buffer source outlives the archive so that its bytes can be read after the archive is closed.
  zip_source_keep(out);
  const auto fail = [&](IoError e) -> std::expected<std::vector<std::byte>, IoError> {
    zip_source_free(out);
    zip_error_fini(&error);
    return std::unexpected(std::move(e));
  };
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (!za) {
    zip_source_free(out);  // drops the reference the failed open did not take
    return fail(zip_error(&error));
  }
  for (std::size_t k = 0; k < encoded.size(); ++k) {
    zip_source_t* data = zip_source_buffer(za, encoded[k].data(), encoded[k].size(), 0);
    const zip_int64_t index = data ? zip_file_add(za, names[k].c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
    // Every entry carries the ZIP epoch (1980-01-01 00:00, DOS date 0x0021) and the mode of a regular
    // file 0644, so the same list always gives the same archive.
    const auto entry = static_cast<zip_uint64_t>(index);
    if (index < 0 || zip_set_file_compression(za, entry, ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(za, entry, 0x0000, 0x0021, 0) != 0 ||
        zip_file_set_external_attributes(za, entry, 0, ZIP_OPSYS_UNIX, zip_uint32_t(0100644) << 16) != 0) {
      if (data && index < 0) zip_source_free(data);
      IoError e = zip_error(zip_get_error(za));
      zip_discard(za);
      return fail(std::move(e));
    }
  }
  if (zip_close(za) != 0) {
    IoError e = zip_error(zip_get_error(za));
    zip_discard(za);
    return fail(std::move(e));
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return fail(zip_error(zip_source_error(out)));
  if (st.size > max_roi_set_file_bytes) return fail(collection_limit());
  std::vector<std::byte> bytes(static_cast<std::size_t>(st.size));
  if (zip_source_open(out) != 0) return fail(zip_error(zip_source_error(out)));
  const zip_int64_t n = zip_source_read(out, bytes.data(), bytes.size());
  zip_source_close(out);
  if (n < 0 || static_cast<std::uint64_t>(n) != bytes.size()) return fail(zip_error(zip_source_error(out)));
  zip_source_free(out);
  zip_error_fini(&error);
  return bytes;
}

std::expected<void, IoError> save_roi_set(const std::filesystem::path& destination,
                                          std::span<const RoiRecord> records) {
  const std::string extension = ij::core::ascii_lower(destination.extension().string());
  std::expected<std::vector<std::byte>, IoError> bytes;
  if (extension == ".roi") {
    if (records.empty()) return std::unexpected(IoError::message("no ROI to save"));
    bytes = write_roi(records.front());
  } else {
    bytes = write_roi_set_archive(records);
  }
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return write_bytes_atomically(destination, *bytes);
}

RoiSavePanel roi_save_panel(std::span<const RoiRecord> records) {
  if (records.size() == 1) return {fmt::format("{}.roi", records[0].name), {"roi", "zip"}, "ImageJ ROIs"};
  return {"RoiSet.zip", {"zip"}, "ImageJ ROIs"};
}

}  // namespace ij::io
