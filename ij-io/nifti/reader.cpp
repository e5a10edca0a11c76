/*
 * Loads NIfTI-1 and NIfTI-2 images into a document whose planes are read from disk on demand. The
 * loader settles which file holds the header and which the samples, parses the header, expands
 * gzip data into a temporary file and checks that the payload is complete. The resulting volume
 * object is shared by the plane sources of the document, which turn whole-plane and region
 * requests into one common plane read that addresses, fetches, byte-swaps and, where needed,
 * scales or widens the samples. Header validation has to come first, because the address
 * arithmetic of the plane read relies on dimensions and offsets already checked for overflow.
 */
#include "ij-io/nifti/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ij-core/ascii.hpp"
#include "ij-core/bytes.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {
namespace {

// A YZ column is read as spans of the slice while image rows are at most this far apart (a span then wastes
// less than a read per sample costs), each span at most this long.
constexpr std::uint64_t nifti_column_span_stride = 16 * 1024;
constexpr std::uint64_t nifti_column_span_bytes = 1024 * 1024;

using ij::core::ascii_lower;
using ij::core::Matrix4;
using ij::core::PixelType;
using ij::core::SliceAxis;

IoError nifti_error(std::string message) { return IoError::context("NIfTI", std::move(message)); }

// Non-owning view of the header that decodes fields at byte offsets in one fixed byte order.
// Offsets are not bounds-checked, so the caller must have compared the span with the full header
// size first, as parse_nifti_header does.
class HeaderBytes {
 public:
  HeaderBytes(std::span<const std::uint8_t> b, bool be) : b_(b), be_(be) {}
  [[nodiscard]] std::uint64_t u(std::size_t at, std::size_t width) const {
    // The loader's last argument asks for little-endian order, hence the negation.
    return ij::core::load_uint(b_.data() + at, width, !be_);
  }
  // Casting through the 16-bit signed type restores the sign: stored bytes FF FF load as 65535 and
  // come back as -1.
  [[nodiscard]] std::int64_t i16(std::size_t at) const { return static_cast<std::int16_t>(u(at, 2)); }
  [[nodiscard]] std::int64_t i32(std::size_t at) const { return static_cast<std::int32_t>(u(at, 4)); }
  [[nodiscard]] std::int64_t i64(std::size_t at) const { return static_cast<std::int64_t>(u(at, 8)); }
  // Reinterprets the bits as a float, then widens to double without rounding, so callers can treat
  // fields of both header versions as double.
  [[nodiscard]] double f32(std::size_t at) const {
    return std::bit_cast<float>(static_cast<std::uint32_t>(u(at, 4)));
  }
  [[nodiscard]] double f64(std::size_t at) const { return std::bit_cast<double>(u(at, 8)); }

 private:
  std::span<const std::uint8_t> b_;
  bool be_;
};

bool finite(double v) { return std::isfinite(v); }

// The size test comes first because the subtraction is unsigned and would wrap for a text shorter
// than the suffix.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

/// True when the file name's last extension is "gz" in any case.
bool has_gz_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name rather than an extension, so ".gz" alone does not count,
  // while "a.nii.GZ" does. The name ".." needs its own test since its last dot is at index 1.
  if (name == ".." || dot == std::string::npos || dot == 0) return false;
  return ascii_lower(name.substr(dot + 1)) == "gz";
}

std::string spatial_unit_text(std::int64_t units) {
  // The low three bits hold the spatial unit and the next three the temporal one. A field of 10 is
  // 2 + 8: masked with 7 it gives 2, "mm", and masked with 56 it gives 8, "s".
  switch (units & 7) {
    case 1:
      return "m";
    case 2:
      return "mm";
    case 3:
      return "\u00b5m";
    default:
      return "unknown";
  }
}

std::string temporal_unit_text(std::int64_t units) {
  // The mask leaves the code in place instead of shifting it down, which is why the cases are
  // multiples of 8.
  switch (units & 56) {
    case 8:
      return "s";
    case 16:
      return "ms";
    case 24:
      return "\u00b5s";
    case 32:
      return "Hz";
    case 40:
      return "ppm";
    case 48:
      return "rad/s";
    default:
      return "unknown";
  }
}

// One accepted datatype code with the sample kind it maps to and the bits per voxel the header
// must state for it.
struct KindRow {
  std::uint16_t datatype;
  NiftiSampleKind kind;
  std::int64_t bitpix;
};
// The import whitelist: a datatype without a row here is refused by parse_nifti_header. A new row
// also needs a case in the switches over NiftiSampleKind below.
constexpr KindRow kind_rows[] = {
    {2, NiftiSampleKind::U8, 8},       {4, NiftiSampleKind::I16, 16}, {16, NiftiSampleKind::F32, 32},
    {128, NiftiSampleKind::Rgb24, 24}, {256, NiftiSampleKind::I8, 8}, {512, NiftiSampleKind::U16, 16},
};

VolumeSampleType sample_type_of(NiftiSampleKind kind) {
  switch (kind) {
    case NiftiSampleKind::U8:
      return VolumeSampleType::U8;
    case NiftiSampleKind::I8:
      return VolumeSampleType::I8;
    case NiftiSampleKind::U16:
      return VolumeSampleType::U16;
    case NiftiSampleKind::I16:
      return VolumeSampleType::I16;
    // F32 lands here. Rgb24 would too, but the callers deal with RGB before asking for a sample
    // type.
    default:
      return VolumeSampleType::F32;
  }
}

// Bytes per pixel once decoded, as opposed to stored_bytes for the file. Scaled data becomes F32,
// and unscaled I8 and I16 are widened to float, so an I16 sample takes 2 bytes on disk and 4 in
// memory.
std::uint64_t decoded_bytes(NiftiSampleKind kind, bool scaled) {
  if (scaled) return 4;
  switch (kind) {
    case NiftiSampleKind::U8:
      return 1;
    case NiftiSampleKind::U16:
      return 2;
    case NiftiSampleKind::Rgb24:
      return 3;
    default:
      return 4;
  }
}

// Length of one column of the affine's upper 3x3 part, which is the voxel spacing along that image
// axis. A column (0, 3, 4) gives 5. Using hypot avoids overflow in the intermediate squares.
double column_length(const Matrix4& m, int col) {
  return std::hypot(std::hypot(m[0][col], m[1][col]), m[2][col]);
}

/// The geometry rules: spacings, qform and sform checks, and the selection.
std::expected<void, IoError> derive_geometry(NiftiHeader& h, const HeaderBytes& f, bool v1) {
  auto& info = h.info;
  const std::uint64_t axis_len[3] = {h.width, h.height, h.slices};
  double d[3];
  for (int i = 0; i < 3; ++i) {
    d[i] = info.pixdim[i + 1];
    // Written as a negated conjunction so that NaN fails as well. An axis of length 1 has no
    // neighbouring voxels to space, so a bad value there is replaced by 1.0 instead of refusing
    // the file. The replacement lives in d, while info.pixdim keeps what the header said.
    if (!(finite(d[i]) && d[i] > 0)) {
      if (axis_len[i] > 1)
        return std::unexpected(nifti_error("active spatial pixel spacings must be positive and finite"));
      d[i] = 1.0;
    }
  }
  // Reads one geometry field from its version-specific place: a 32-bit float in version 1, a
  // 64-bit double in version 2.
  const auto real = [&](std::size_t v1_at, std::size_t v2_at) { return v1 ? f.f32(v1_at) : f.f64(v2_at); };
  if (info.qform_code >= 1) {
    const double b = real(256, 352), c = real(260, 360), dd = real(264, 368);
    const double ox = real(268, 376), oy = real(272, 384), oz = real(276, 392);
    const double qfac = info.pixdim[0];
    for (double v : {b, c, dd, ox, oy, oz, qfac})
      if (!finite(v)) return std::unexpected(nifti_error("qform quaternion/origin must be finite"));
    // The header stores three quaternion components; the fourth, a, follows from the unit length
    // of the whole. The norm is checked again because finite components can still overflow
    // together.
    double n = std::hypot(std::hypot(b, c), dd);
    if (!finite(n)) return std::unexpected(nifti_error("qform quaternion norm overflows"));
    double a = 0, qb = b, qc = c, qd = dd;
    // At or just above length 1 the square root below would be of a value near zero or negative,
    // giving noise or NaN. The vector part is then normalized and a stays 0, a half-turn: (0, 0,
    // 1) yields the rotation diag(-1, -1, 1).
    if (n > 0.9999999499999987) {
      qb /= n;
      qc /= n;
      qd /= n;
    } else {
      a = std::sqrt(1 - n * n);
    }
    // A negative qfac mirrors the third axis. Zero and positive values both leave it as it is.
    const double qz = qfac < 0 ? -d[2] : d[2];
    // Standard quaternion-to-rotation matrix with columns multiplied by the x, y and z spacings;
    // the last column is the origin offset.
    info.qform = {{{(a * a + qb * qb - qc * qc - qd * qd) * d[0], 2 * (qb * qc - a * qd) * d[1],
                    2 * (qb * qd + a * qc) * qz, ox},
                   {2 * (qb * qc + a * qd) * d[0], (a * a + qc * qc - qb * qb - qd * qd) * d[1],
                    2 * (qc * qd - a * qb) * qz, oy},
                   {2 * (qb * qd - a * qc) * d[0], 2 * (qc * qd + a * qb) * d[1],
                    (a * a + qd * qd - qb * qb - qc * qc) * qz, oz},
                   {0, 0, 0, 1}}};
    info.qform_present = true;
  }
  if (info.sform_code >= 1) {
    Matrix4 s{};
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 4; ++k) {
        // Rows are stored one after another with four values each. For r = 1, k = 2 the offset is
        // 280 + 16 + 8 = 304 in version 1 and 400 + 32 + 16 = 448 in version 2.
        const double v = v1 ? f.f32(280 + 16 * r + 4 * k) : f.f64(400 + 32 * r + 8 * k);
        if (!finite(v)) return std::unexpected(nifti_error("sform must be finite"));
        s[r][k] = v;
      }
    s[3] = {0, 0, 0, 1};
    // Determinant of the 3x3 part, expanded along the first row. Zero means the axes do not span
    // space, so voxels could not be told apart by position. The sign is irrelevant here, as
    // mirrored axes are legitimate.
    const double det = s[0][0] * (s[1][1] * s[2][2] - s[1][2] * s[2][1]) -
                       s[0][1] * (s[1][0] * s[2][2] - s[1][2] * s[2][0]) +
                       s[0][2] * (s[1][0] * s[2][1] - s[1][1] * s[2][0]);
    const double mag = std::fabs(det);
    if (mag == 0 || !finite(mag)) return std::unexpected(nifti_error("sform is singular or overflows"));
    info.sform = s;
    info.sform_present = true;
  }
  // The sform wins over the qform, and the bare spacings with a zero origin are the last resort.
  // Both matrices stay in info whichever is selected, and affine_source records the choice for
  // read_nifti.
  if (info.sform_present) {
    h.affine = info.sform;
    info.affine_source = ij::core::AffineSource::Sform;
  } else if (info.qform_present) {
    h.affine = info.qform;
    info.affine_source = ij::core::AffineSource::Qform;
  } else {
    h.affine = {{{d[0], 0, 0, 0}, {0, d[1], 0, 0}, {0, 0, d[2], 0}, {0, 0, 0, 1}}};
    info.affine_source = ij::core::AffineSource::Pixdim;
  }
  h.spatial_unit = spatial_unit_text(info.xyzt_units);
  h.temporal_unit = temporal_unit_text(info.xyzt_units);
  return {};
}

/// Reads until `out` is full or the stream ends; the count read.
std::expected<std::size_t, IoError> read_full(InflateReader& reader, std::span<std::byte> out) {
  // A single read may deliver less than requested, so this loops until the buffer is full. An
  // early end is not an error here; the caller has to compare the returned count with the size it
  // wanted.
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = reader.read(out.subspan(done));
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

}  // namespace

// Bytes per voxel as laid out in the file, the unit of the payload size and address calculations.
// It must agree with the bitpix column of kind_rows.
std::uint64_t stored_bytes(NiftiSampleKind kind) noexcept {
  switch (kind) {
    case NiftiSampleKind::U8:
    case NiftiSampleKind::I8:
      return 1;
    case NiftiSampleKind::U16:
    case NiftiSampleKind::I16:
      return 2;
    case NiftiSampleKind::F32:
      return 4;
    case NiftiSampleKind::Rgb24:
      return 3;
  }
  return 1;
}

std::expected<std::pair<std::uint64_t, bool>, IoError> nifti_header_size(
    std::span<const std::uint8_t, 4> first) {
  // The leading size field doubles as a byte-order probe. It is loaded as little-endian: bytes 5C
  // 01 00 00 give 348 directly, whereas a big-endian file has 00 00 01 5C, which loads as 348
  // byte-swapped. The second member of the result is true for big-endian.
  const std::uint32_t le = ij::core::load_le32(first.data());
  if (le == 348) return std::pair<std::uint64_t, bool>{348, false};
  if (le == 540) return std::pair<std::uint64_t, bool>{540, false};
  if (le == std::byteswap(std::uint32_t{348})) return std::pair<std::uint64_t, bool>{348, true};
  if (le == std::byteswap(std::uint32_t{540})) return std::pair<std::uint64_t, bool>{540, true};
  return std::unexpected(nifti_error("header size must be 348 (NIfTI-1) or 540 (NIfTI-2)"));
}

// Decodes and validates a header held in memory, touching no file. Byte order and version are
// settled first because later field offsets depend on them; then come dimensions, sample kind,
// scaling, size checks and data offset, and finally the geometry. The span may be longer than the
// header, but a shorter one is refused.
std::expected<NiftiHeader, IoError> parse_nifti_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4)
    return std::unexpected(
        nifti_error("truncated header: " + IoError::short_read(IoError::ShortRead::Header).text()));
  auto size = nifti_header_size(bytes.first<4>());
  if (!size) return std::unexpected(std::move(size).error());
  if (bytes.size() < size->first)
    return std::unexpected(
        nifti_error("truncated header: " + IoError::short_read(IoError::ShortRead::Header).text()));
  NiftiHeader h;
  h.header_bytes = size->first;
  h.big_endian = size->second;
  const bool v1 = h.header_bytes == 348;
  h.version = v1 ? 1 : 2;
  const HeaderBytes f(bytes, h.big_endian);

  // Magic.
  const auto magic = [&](std::string_view text) {
    // The length comes from the view, not from a terminator, because the expected text contains
    // NUL bytes. Version 1 compares 4 bytes at offset 344, version 2 compares 8 bytes at offset 4.
    return std::memcmp(bytes.data() + (v1 ? 344 : 4), text.data(), text.size()) == 0;
  };
  using namespace std::string_view_literals;
  if (v1 ? magic("n+1\0"sv) : magic("n+2\0\r\n\x1a\n"sv))
    h.single_file = true;
  else if (v1 ? magic("ni1\0"sv) : magic("ni2\0\r\n\x1a\n"sv))
    h.single_file = false;
  else
    return std::unexpected(nifti_error("invalid magic; Analyze 7.5 headers are not NIfTI"));

  // Dimensions.
  std::int64_t dim[8];
  // Version 1 has eight 16-bit values from offset 40, version 2 eight 64-bit values from offset
  // 16. Entry 0 is the number of dimensions in use.
  for (int i = 0; i < 8; ++i) dim[i] = v1 ? f.i16(40 + 2 * i) : f.i64(16 + 8 * i);
  // Must precede the loops below, which use dim[0] as an upper index into an array of 8.
  if (dim[0] < 1 || dim[0] > 7)
    return std::unexpected(nifti_error("dimension count must be between 1 and 7"));
  // Entries past dim[0] are left unchecked, since they carry no meaning and may hold leftovers.
  for (int i = 1; i <= dim[0]; ++i)
    if (dim[i] < 1) return std::unexpected(nifti_error("active dimensions must be positive"));
  for (int i = 6; i <= dim[0]; ++i)
    if (dim[i] != 1)
      return std::unexpected(
          nifti_error("non-singleton dimensions 6/7 are unsupported; they cannot be silently flattened"));
  h.dim0 = dim[0];
  // Unused dimensions count as 1. A header with dim = {3, 64, 64, 30, 0, ...} gives 64 x 64 x 30
  // with one frame and one channel, whatever the trailing entries say.
  const auto active = [&](int i) { return i <= dim[0] ? static_cast<std::uint64_t>(dim[i]) : 1u; };
  h.width = active(1);
  h.height = active(2);
  h.slices = active(3);
  h.frames = active(4);
  h.channels = active(5);

  // Sample kind.
  h.datatype = static_cast<std::uint16_t>(f.u(v1 ? 70 : 12, 2));
  const auto row = std::ranges::find(kind_rows, h.datatype, &KindRow::datatype);
  if (row == std::end(kind_rows))
    return std::unexpected(IoError::unsupported_pixel_format(
        "NIfTI datatype " + std::to_string(h.datatype) +
        " cannot be imported without numeric loss; supported types are U8, I8, U16, I16, F32 and RGB24"));
  h.kind = row->kind;
  // The sizes used from here on derive from the datatype, so a header that states a different
  // voxel width leaves the layout ambiguous and is refused.
  if (f.i16(v1 ? 72 : 14) != row->bitpix)
    return std::unexpected(nifti_error("bitpix disagrees with datatype"));

  auto& info = h.info;
  info.version = static_cast<std::uint8_t>(h.version);
  info.datatype = h.datatype;
  // Entry 0 is not a spacing but the sign factor of the qform; entries 1 to 3 are the spatial
  // steps and entry 4 the time step.
  for (int i = 0; i < 8; ++i) info.pixdim[i] = v1 ? f.f32(76 + 4 * i) : f.f64(104 + 8 * i);
  info.scl_slope = v1 ? f.f32(112) : f.f64(176);
  info.scl_inter = v1 ? f.f32(116) : f.f64(184);

  // Intensity scaling.
  const double slope = info.scl_slope, inter = info.scl_inter;
  // A slope of 0 or NaN means no scaling, and the intercept is then ignored as well: slope 0 with
  // intercept 5 leaves the samples untouched. RGB data is exempt. An infinite slope does count as
  // active and is refused below.
  if (!std::isnan(slope) && slope != 0 && h.kind != NiftiSampleKind::Rgb24) {
    if (!finite(slope) || !finite(inter))
      return std::unexpected(nifti_error("active intensity slope/intercept must be finite"));
    // Identity scaling is dropped on purpose. Recording it would turn the planes into F32 and lose
    // the direct read path and the integer pixel type.
    if (!(slope == 1 && inter == 0)) h.scaling = std::pair{slope, inter};
  }
  const bool scaled = h.scaling.has_value();

  if (auto shape = validate_volume_shape({h.width, h.height, h.channels, h.slices, h.frames},
                                         decoded_bytes(h.kind, scaled));
      !shape)
    return std::unexpected(std::move(shape).error());
  // Checks the total element product twice, in stored and in decoded bytes, as either can be the
  // larger: RGB and F32 match, but I16 doubles in memory. Later multiplications of these
  // dimensions depend on this.
  for (std::uint64_t per : {stored_bytes(h.kind), decoded_bytes(h.kind, scaled)})
    if (auto n = checked_element_count({h.width, h.height, h.slices, h.frames, h.channels, per}); !n)
      return std::unexpected(std::move(n).error());

  // vox_offset.
  if (v1) {
    // Version 1 keeps the offset as a float, so fractions, NaN and huge values are possible. The
    // bound is 2 to the power 64, and it has to be tested before the cast because converting an
    // out-of-range double to an integer is undefined.
    const double v = f.f32(108);
    if (!finite(v) || v < 0 || v >= 18446744073709551616.0 || v != std::floor(v))
      return std::unexpected(nifti_error("vox_offset must be a nonnegative integer"));
    h.vox_offset = static_cast<std::uint64_t>(v);
  } else {
    const std::int64_t v = f.i64(168);
    if (v < 0) return std::unexpected(nifti_error("vox_offset must be nonnegative"));
    h.vox_offset = static_cast<std::uint64_t>(v);
  }
  // In a single file the samples come after the header and the four extension bytes that follow
  // it, so the minimum is 352 for version 1 and 544 for version 2. In a paired image file the
  // offset may be 0.
  if (h.single_file && h.vox_offset < h.header_bytes + 4)
    return std::unexpected(
        nifti_error("single-file vox_offset must be at least " + std::to_string(h.header_bytes + 4)));
  if (h.vox_offset > max_nifti_prefix_bytes)
    return std::unexpected(nifti_error("vox_offset exceeds the 64 MiB header/prefix limit"));

  info.qform_code = static_cast<std::int32_t>(v1 ? f.i16(252) : f.i32(344));
  info.sform_code = static_cast<std::int32_t>(v1 ? f.i16(254) : f.i32(348));
  if (info.qform_code < 0 || info.sform_code < 0)
    return std::unexpected(nifti_error("negative qform/sform code"));
  // One unsigned byte in version 1, a 32-bit integer in version 2. The unit helpers mask out the
  // bits they need.
  info.xyzt_units = static_cast<std::int32_t>(v1 ? f.u(123, 1) : f.i32(500));
  h.cal_max = v1 ? f.f32(124) : f.f64(192);
  h.cal_min = v1 ? f.f32(128) : f.f64(200);
  h.toffset = v1 ? f.f32(136) : f.f64(216);
  info.intent_code = static_cast<std::int32_t>(v1 ? f.i16(68) : f.i32(504));
  info.intent_p1 = v1 ? f.f32(56) : f.f64(80);
  info.intent_p2 = v1 ? f.f32(60) : f.f64(88);
  info.intent_p3 = v1 ? f.f32(64) : f.f64(96);
  const char* name = reinterpret_cast<const char*>(bytes.data() + (v1 ? 328 : 508));
  // The field has 16 bytes and need not be terminated when it is full, so the search for the end
  // stops there.
  const std::string_view raw_name(name, strnlen(name, 16));
  const std::string lossy = ij::core::utf8_lossy(raw_name);
  const std::string_view trimmed = ij::core::trim_unicode_space(lossy);
  // Only trailing spacing is removed.
  const std::size_t keep = static_cast<std::size_t>(trimmed.data() + trimmed.size() - lossy.data());
  info.intent_name = lossy.substr(0, keep);

  // Runs last because it needs the dimensions, spacings, transform codes and unit field filled in
  // above.
  if (auto g = derive_geometry(h, f, v1); !g) return std::unexpected(std::move(g).error());
  return h;
}

// ---- Volume and plane reads --------------------------------------------------------------------------

NiftiVolume::NiftiVolume(const NiftiHeader& header, SharedFile data_file, std::filesystem::path opened_path)
    : scaling(header.scaling),
      width(header.width),
      height(header.height),
      channels(header.channels),
      slices(header.slices),
      frames(header.frames),
      vox_offset(header.vox_offset),
      kind(header.kind),
      big_endian(header.big_endian),
      cal_min(header.cal_min),
      cal_max(header.cal_max),
      data(std::move(data_file)),
      path(std::move(opened_path)) {}

// Has to match what read_nifti_plane produces, since the direct path allocates its buffer with
// this type and the document is built with it. Scaling is tested first because it makes the result
// F32 regardless of the stored kind.
PixelType NiftiVolume::pixel_type() const noexcept {
  if (scaling) return PixelType::F32;
  if (kind == NiftiSampleKind::Rgb24) return PixelType::Rgb;
  return plane_pixel_type(sample_type_of(kind));
}

std::expected<ij::core::SharedPlane, std::string> NiftiVolume::slice(SliceAxis axis, std::uint64_t position,
                                                                     std::uint64_t c, std::uint64_t t,
                                                                     const ij::core::SelRect& rect) const {
  // Adapts the reader to the interface of the core library: errors become plain text and the plane
  // becomes shared and immutable.
  auto plane = read_nifti_plane(*this, axis, position, c, t, rect);
  if (!plane) return std::unexpected(plane.error().text());
  return std::make_shared<const ij::core::PlaneBuffer>(std::move(*plane));
}

std::expected<ij::core::SharedPlane, std::string> NiftiPlaneSource::load() const {
  // A full load is the region read with a rectangle covering the whole XY plane, so both requests
  // follow the same code.
  return volume_->slice(SliceAxis::XY, z_, c_, t_, {0, 0, volume_->width, volume_->height});
}

std::string NiftiPlaneSource::describe() const {
  return volume_->path.string() + " C" + std::to_string(c_) + " Z" + std::to_string(z_) + " T" +
         std::to_string(t_);
}

ij::core::RegionRead NiftiPlaneSource::load_region(const ij::core::SelRect& rect) const {
  // Passes the rectangle on, so that a small region costs a read of its own rows rather than of
  // the whole plane.
  return volume_->slice(SliceAxis::XY, z_, c_, t_, rect);
}

namespace {

// Applies value * slope + intercept to count samples, computing in double and storing as float.
// The decode callable hides sample width, sign and byte order. With slope 0.5 and intercept -10, a
// stored 100 becomes 40. On failure out is partly written, so the caller discards the plane.
template <typename Decode>
std::expected<void, IoError> scale_into(const std::byte* raw, std::uint64_t count, std::uint64_t size,
                                        float* out, double slope, double inter, Decode decode) {
  for (std::uint64_t k = 0; k < count; ++k) {
    const double s = decode(raw + k * size);
    // NaN and infinities already present in the file are passed through unscaled; the range check
    // below is for finite samples that leave the float range.
    if (!std::isfinite(s)) {
      out[k] = static_cast<float>(s);
      continue;
    }
    const double v = s * slope + inter;
    const float r = static_cast<float>(v);
    // Catches results that float cannot hold. A sample of 1e38 with slope 10 overflows, and 1e-30
    // with slope 1e-30 gives 1e-60, which would turn into 0. A true zero result, where v itself is
    // 0, is accepted.
    if (!std::isfinite(v) || !std::isfinite(r) || (r == 0.0f && v != 0.0))
      return std::unexpected(nifti_error(
          "scaled finite samples overflow or underflow F32; this intensity scaling is unsupported without "
          "numeric loss"));
    out[k] = r;
  }
  return {};
}

// `count` samples of `size` bytes, `stride` bytes apart from `from`, packed into `to`; one typed loop per
// sample size.
template <std::size_t Size>
void gather_samples(const std::byte* from, std::uint64_t stride, std::uint64_t count, std::byte* to) {
  // With the size fixed at compile time, memcpy can become a plain load and store, and it places
  // no alignment demand on the file bytes.
  for (std::uint64_t k = 0; k < count; ++k) std::memcpy(to + k * Size, from + k * stride, Size);
}

// Turns the runtime sample size into a compile-time one. The cases cover what stored_bytes
// returns; the default loop gives the same result for other sizes, just without the fixed-size
// copy.
void gather_column(const std::byte* from, std::uint64_t stride, std::uint64_t size, std::uint64_t count,
                   std::byte* to) {
  switch (size) {
    case 1:
      return gather_samples<1>(from, stride, count, to);
    case 2:
      return gather_samples<2>(from, stride, count, to);
    case 3:
      return gather_samples<3>(from, stride, count, to);
    case 4:
      return gather_samples<4>(from, stride, count, to);
    default:
      for (std::uint64_t k = 0; k < count; ++k) std::memcpy(to + k * size, from + k * stride, size);
  }
}

// Rows (or, with `column_samples`, columns of samples `stride` apart) copied out of a file's mapping: plain
// data, so that the copy can run under the mapping's bus-error guard.
struct MappedRows {
  const std::byte* from;
  // Byte distance between the starts of consecutive rows in the mapping. For XZ and YZ planes this
  // is a whole slice, as each output row comes from the next slice.
  std::uint64_t from_step;
  std::byte* to;
  std::uint64_t to_step;
  std::uint64_t rows;
  std::uint64_t row_bytes;  // whole rows when `column_samples` is 0
  // Used in column mode: byte distance between neighbouring samples of the column, which is one
  // image row.
  std::uint64_t stride = 0;
  std::uint64_t size = 0;
  // Doubles as the mode switch. Zero copies row_bytes contiguous bytes per row, a nonzero value
  // gathers that many single samples.
  std::uint64_t column_samples = 0;
};

// Callback for SharedFile::copy_from_mapping, which hands the context back untyped. The pointer
// must refer to a live MappedRows, and the compiler cannot check that.
void copy_mapped_rows(void* context) {
  const MappedRows& m = *static_cast<const MappedRows*>(context);
  for (std::uint64_t row = 0; row < m.rows; ++row) {
    if (m.column_samples)
      gather_column(m.from + row * m.from_step, m.stride, m.size, m.column_samples, m.to + row * m.to_step);
    else
      std::memcpy(m.to + row * m.to_step, m.from + row * m.from_step, m.row_bytes);
  }
}

}  // namespace

// Reads one rectangle of a plane across the chosen axis. For XY the rectangle spans x and y at z =
// position, for XZ it spans x and z at y = position, and for YZ it spans y and z at x = position.
// The caller keeps position, c, t and the rectangle inside the volume. The stored bytes are
// fetched first, then the file is checked for changes, then the samples are converted.
std::expected<ij::core::PlaneBuffer, IoError> read_nifti_plane(const NiftiVolume& v, SliceAxis axis,
                                                               std::uint64_t position, std::uint64_t c,
                                                               std::uint64_t t,
                                                               const ij::core::SelRect& rect) {
  // Empty rectangles are refused here, which also keeps the rect.w - 1 and rect.h - 1 terms
  // further down from wrapping.
  auto pixels = ij::core::checked_mul(rect.w, rect.h);
  if (rect.w == 0 || rect.h == 0 || !pixels) return std::unexpected(invalid_volume_dimensions());
  const std::uint64_t out_bytes = v.scaling ? 4 : decoded_bytes(v.kind, false);
  auto decoded = ij::core::checked_mul(*pixels, out_bytes);
  if (!decoded || *decoded > max_plane_bytes)
    return std::unexpected(nifti_error("decoded plane exceeds the 256 MiB import limit"));
  const std::uint64_t size = stored_bytes(v.kind);
  // Unscaled U8, U16, F32 and RGB planes hold the stored bytes as they are (up to byte order), so the samples
  // are read straight into the plane: one buffer, never zero-filled, no copy. The others (signed types become
  // float, scaled data) are read into a scratch buffer first, at most 256 MiB as stored samples are never
  // wider than decoded ones.
  const bool direct = !v.scaling && v.kind != NiftiSampleKind::I8 && v.kind != NiftiSampleKind::I16;
  std::optional<ij::core::PlaneBuffer> direct_plane;
  std::unique_ptr<std::byte[]> scratch;
  std::span<std::byte> raw;
  if (direct) {
    auto plane = ij::core::PlaneBuffer::for_overwrite(v.pixel_type(), rect.w, rect.h);
    if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
    direct_plane = std::move(*plane);
    // The view is taken after the plane has moved into its final variable, so it refers to the
    // storage that is returned at the end.
    raw = direct_plane->bytes();
  } else {
    scratch = std::make_unique_for_overwrite<std::byte[]>(*pixels * size);
    raw = std::span(scratch.get(), *pixels * size);
  }
  // The volume's extent was checked when it was opened, so these addresses cannot overflow.
  const auto address = [&](std::uint64_t x, std::uint64_t y, std::uint64_t z) {
    return v.vox_offset + size * (x + v.width * (y + v.height * (z + v.slices * (t + v.frames * c))));
  };
  const std::uint64_t row_bytes = rect.w * size;
  // Checked before and after the reads: a plane never mixes two versions of a file rewritten in place.
  if (auto r = v.data.check_unchanged(); !r) return std::unexpected(std::move(r).error());
  switch (axis) {
    case SliceAxis::XY:
      // Full-width rows lie back to back in the file, so the whole rectangle is one read. A
      // narrower rectangle has gaps between its rows and is read row by row.
      if (rect.w == v.width) {
        if (auto r = v.data.read_exact_at(address(0, rect.y, position), raw, IoError::ShortRead::ImageData);
            !r)
          return std::unexpected(std::move(r).error());
      } else {
        for (std::uint64_t row = 0; row < rect.h; ++row)
          if (auto r = v.data.read_exact_at(address(rect.x, rect.y + row, position),
                                            raw.subspan(row * row_bytes, row_bytes),
                                            IoError::ShortRead::ImageData);
              !r)
            return std::unexpected(std::move(r).error());
      }
      break;
    case SliceAxis::XZ:
      // One short row per slice: copied out of the file's mapping, one system call fewer per row.
      if (auto map = v.data.mapped();
          map && address(rect.x + rect.w - 1, position, rect.y + rect.h - 1) + size <= map->size()) {
        // Consecutive output rows are one slice apart in the file and packed without gaps in the
        // output. The condition above has already compared the end of the last row with the
        // mapping's size.
        MappedRows rows{map->data() + address(rect.x, position, rect.y),
                        size * v.width * v.height,
                        raw.data(),
                        row_bytes,
                        rect.h,
                        row_bytes};
        // A failed copy is returned as an error and does not fall back to the positioned reads
        // below, which serve files that are unmapped or whose mapping is too short.
        if (auto r = ij::io::SharedFile::copy_from_mapping(copy_mapped_rows, &rows); !r)
          return std::unexpected(std::move(r).error());
        break;
      }
      for (std::uint64_t row = 0; row < rect.h; ++row)
        if (auto r =
                v.data.read_exact_at(address(rect.x, position, rect.y + row),
                                     raw.subspan(row * row_bytes, row_bytes), IoError::ShortRead::ImageData);
            !r)
          return std::unexpected(std::move(r).error());
      break;
    case SliceAxis::YZ: {
      // End of the payload over the complete volume. Both ways of reading a column compare against
      // it, the mapped one once and the positioned one per slice.
      auto payload = checked_element_count({v.width, v.height, v.slices, v.frames, v.channels, size});
      if (!payload) return std::unexpected(std::move(payload).error());
      auto end = ij::core::checked_add(v.vox_offset, *payload);
      if (!end) return std::unexpected(invalid_volume_dimensions());
      // A column of a slice: rect.w samples one image row apart. Close rows are read as one span per slice
      // and picked out of it; far-apart rows (a wide image) sample by sample. Slices are independent and
      // read on the pool; the first failing slice decides the error whatever the split.
      const std::uint64_t stride = v.width * size;
      // From the file's mapping the column is picked sample by sample, touching one cache line per row
      // instead of copying whole rows; positioned reads remain for a file that does not map.
      if (auto map = v.data.mapped(); map && *end <= map->size()) {
        const std::byte* base = map->data();
        // Workers just raise this flag. Relaxed order is enough, because parallel_for returns
        // after its tasks have finished and the flag is read after that.
        std::atomic<bool> cut_short{false};
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, rect.h, 8),
                          [&](const tbb::blocked_range<std::uint64_t>& rows) {
                            // Describes the slices of this chunk, one output row per slice. The
                            // row byte count is 0 because the nonzero last field selects column
                            // mode. Chunks write to disjoint parts of raw, so no locking is
                            // needed.
                            MappedRows column{base + address(position, rect.x, rect.y + rows.begin()),
                                              size * v.width * v.height,
                                              raw.data() + rows.begin() * rect.w * size,
                                              rect.w * size,
                                              rows.size(),
                                              0,
                                              stride,
                                              size,
                                              rect.w};
                            if (!ij::io::SharedFile::copy_from_mapping(copy_mapped_rows, &column))
                              cut_short.store(true, std::memory_order_relaxed);
                          });
        if (cut_short.load()) return std::unexpected(source_file_changed());
        break;
      }
      // The limit is in bytes per image row: 16-bit samples use spans up to a width of 8192 (16384
      // bytes) and single reads from 8193 on.
      const bool spans = stride <= nifti_column_span_stride;
      // One entry per slice, each written by the task for that slice alone, so tasks need no lock.
      // Scanning the entries in order afterwards makes the reported error independent of
      // scheduling.
      std::vector<std::optional<IoError>> failures(rect.h);
      tbb::parallel_for(std::uint64_t{0}, rect.h, [&](std::uint64_t row) {
        std::byte* out = raw.data() + row * rect.w * size;
        const std::uint64_t first = address(position, rect.x, rect.y + row);
        // One past the last byte this column needs, which is why equality with the payload end is
        // accepted.
        const std::uint64_t last = address(position, rect.x + rect.w - 1, rect.y + row) + size;
        if (last > *end) {
          failures[row] = nifti_error("column read exceeded payload");
          return;
        }
        if (!spans) {
          for (std::uint64_t col = 0; col < rect.w; ++col)
            if (auto r = v.data.read_exact_at(first + col * stride, std::span(out + col * size, size),
                                              IoError::ShortRead::ImageData);
                !r) {
              failures[row] = std::move(r).error();
              return;
            }
          return;
        }
        // Spans of at most `nifti_column_span_bytes`, each holding whole samples.
        const std::uint64_t per_span = std::max<std::uint64_t>(1, nifti_column_span_bytes / stride);
        // One buffer per pool thread, kept: fresh pages for every slice would cost more than the reads.
        thread_local std::vector<std::byte> span;
        // The extra sample covers the final one of a span, whose bytes come on top of the strides
        // before it. The buffer grows on a thread's first use and keeps its size afterwards.
        if (span.size() < nifti_column_span_bytes + size) span.resize(nifti_column_span_bytes + size);
        for (std::uint64_t col = 0; col < rect.w; col += per_span) {
          const std::uint64_t count = std::min(per_span, rect.w - col);
          // The last sample adds its own size, not a full stride. For 1024 samples of 2 bytes at
          // stride 1024 this is 1023 * 1024 + 2 = 1047554. A full stride would run past the
          // payload end for the last image row when position is above 0.
          const std::uint64_t bytes = (count - 1) * stride + size;
          if (auto r = v.data.read_exact_at(first + col * stride, std::span(span).first(bytes),
                                            IoError::ShortRead::ImageData);
              !r) {
            failures[row] = std::move(r).error();
            return;
          }
          for (std::uint64_t k = 0; k < count; ++k)
            std::memcpy(out + (col + k) * size, span.data() + k * stride, size);
        }
      });
      for (auto& failure : failures)
        if (failure) return std::unexpected(std::move(*failure));
      break;
    }
  }
  if (auto r = v.data.check_unchanged(); !r) return std::unexpected(std::move(r).error());
  if (direct) {
    // Swapping is for 2-byte and 4-byte samples. U8 has one byte, and RGB is three single-byte
    // components whose order does not depend on endianness.
    if (v.big_endian && (size == 2 || size == 4)) ij::core::byteswap_samples(raw, size);
    return std::move(*direct_plane);
  }
  if (v.scaling) {
    auto plane = ij::core::PlaneBuffer::for_overwrite(PixelType::F32, rect.w, rect.h);
    if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
    // The plane was allocated as F32 with one float per pixel, which is exactly the count
    // scale_into writes.
    float* out = reinterpret_cast<float*>(plane->bytes().data());
    const auto [slope, inter] = *v.scaling;
    using namespace ij::core;
    const bool be = v.big_endian;
    // Starts out as success, so the RGB case can leave the switch without assigning it.
    std::expected<void, IoError> r;
    switch (v.kind) {
      case NiftiSampleKind::U8:
        r = scale_into(raw.data(), *pixels, 1, out, slope, inter,
                       [](const std::byte* p) { return double(std::to_integer<std::uint8_t>(*p)); });
        break;
      case NiftiSampleKind::I8:
        r = scale_into(raw.data(), *pixels, 1, out, slope, inter, [](const std::byte* p) {
          // Going through the signed 8-bit type restores the sign before widening: byte FF becomes
          // -1, not 255.
          return double(static_cast<std::int8_t>(std::to_integer<std::uint8_t>(*p)));
        });
        break;
      case NiftiSampleKind::U16:
        r = scale_into(raw.data(), *pixels, 2, out, slope, inter,
                       [be](const std::byte* p) { return double(be ? load_be16(p) : load_le16(p)); });
        break;
      case NiftiSampleKind::I16:
        r = scale_into(raw.data(), *pixels, 2, out, slope, inter, [be](const std::byte* p) {
          // The byte order is resolved on the unsigned value first, and the sign is applied to the
          // result.
          return double(static_cast<std::int16_t>(be ? load_be16(p) : load_le16(p)));
        });
        break;
      case NiftiSampleKind::F32:
        r = scale_into(raw.data(), *pixels, 4, out, slope, inter, [be](const std::byte* p) {
          // The loaded integer holds the bits of a float, so it is reinterpreted; a numeric
          // conversion would give a wrong value.
          return double(std::bit_cast<float>(be ? load_be32(p) : load_le32(p)));
        });
        break;
      case NiftiSampleKind::Rgb24:
        break;  // never scaled
    }
    if (!r) return std::unexpected(std::move(r).error());
    return std::move(*plane);
  }
  // What gets this far is unscaled I8 and I16, as the direct and the scaled cases have returned
  // above. The conversion also takes care of byte order.
  return plane_from_interleaved_samples(sample_type_of(v.kind), rect.w, rect.h, raw, v.big_endian, 1, 0);
}

// ---- Files ---------------------------------------------------------------------------------------------

std::expected<std::filesystem::path, IoError> find_nifti_partner(const std::filesystem::path& path,
                                                                 std::string_view wanted) {
  const std::string name = path.filename().string();
  if (!ij::core::is_valid_utf8(name))
    return std::unexpected(nifti_error("paired NIfTI filename is not valid UTF-8"));
  std::string rest = name;
  std::optional<std::string> gz;
  // Peels off the compression suffix but keeps its spelling, so the partner is first sought with
  // the same one. "SCAN.HDR.gz" leaves "SCAN.HDR", then stem "SCAN" and extension "HDR".
  if (has_gz_extension(path)) {
    const auto dot = rest.rfind('.');
    gz = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  const auto dot = rest.rfind('.');
  // Reached for a name such as "scan.gz", where nothing but the stem is left after the suffix is
  // removed.
  if (dot == std::string::npos) return std::unexpected(nifti_error("missing NIfTI extension"));
  const std::string stem = rest.substr(0, dot);
  const std::string given = rest.substr(dot + 1);
  // An all-capitals extension suggests a partner in capitals. The emptiness test is needed because
  // all_of is true for an empty string.
  const bool upper =
      !given.empty() && std::ranges::all_of(given, [](char ch) { return ch >= 'A' && ch <= 'Z'; });
  const std::string lower = ascii_lower(wanted);
  std::string cased = lower;
  if (upper)
    for (char& ch : cased)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  // Ordered by preference, the first existing file winning: the same compression as the given file
  // comes first, then the other form, then other spellings. For "SCAN.HDR.gz" and "img" that is
  // IMG.gz, IMG, img.gz, img. Repeated entries cost one more lookup and change nothing.
  std::vector<std::string> candidates;
  if (!gz)
    candidates = {cased, cased + ".gz", lower, lower + ".gz", cased + ".GZ", lower + ".GZ"};
  else
    candidates = {cased + "." + *gz, cased, lower + "." + *gz, lower, cased + ".gz", lower + ".gz"};
  for (const std::string& ext : candidates) {
    const auto candidate = path.parent_path() / (stem + "." + ext);
    std::error_code ec;
    // The overload with an error code does not throw on a file system error, so a name that cannot
    // be examined counts as absent and the search goes on.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::unexpected(
      nifti_error("missing paired ." + std::string(wanted) + " file beside " + path.string()));
}

// Writes prefix and then the rest of the stream to a temporary file and returns it opened for
// reading. The prefix holds bytes already taken from the stream, such as the header, so offsets in
// the temporary file equal those in the uncompressed original. The end argument is the data offset
// plus the payload size, the least the file must contain.
std::expected<SharedFile, IoError> expand_gzip_payload(InflateReader& stream,
                                                       std::span<const std::uint8_t> prefix,
                                                       std::uint64_t end) {
  if (end > max_temp_payload_bytes)
    return std::unexpected(
        nifti_error("gzip-expanded volume exceeds the 16 GiB temporary disk limit; decompress it outside "
                    "Quellvista first"));
  auto payload = TempPayload::create();
  if (!payload) return std::unexpected(std::move(payload).error());
  if (auto w = payload->write(std::as_bytes(prefix)); !w) return std::unexpected(std::move(w).error());
  // Some trailing data after the payload is tolerated up to cap. The sum cannot overflow, since
  // end was limited above.
  const std::uint64_t cap = std::min(end + max_gzip_trailing_bytes, max_temp_payload_bytes);
  // Allows one byte more than cap, so that an overlong stream shows itself without being expanded
  // in full. With end at 1,000,000, a 64 KiB allowance and a 348-byte prefix, cap is 1,065,536 and
  // limit is 1,065,189. The alternative value 1 avoids unsigned wrap when the prefix alone exceeds
  // cap.
  const std::uint64_t limit = cap >= prefix.size() ? cap - prefix.size() + 1 : 1;
  // Two buffers: while one is written to the temporary file by a writer thread of its own, the stream
  // inflates into the other, so the file's copy into the page cache hides behind the decoding (a pool task
  // could be run by the waiting decoder itself). Each buffer is filled whole before it is written, so the
  // file takes a few large writes. The bytes and their order are those of a plain loop.
  constexpr std::size_t piece = 2 << 20;
  std::array<std::unique_ptr<std::byte[]>, 2> buffers{std::make_unique_for_overwrite<std::byte[]>(piece),
                                                      std::make_unique_for_overwrite<std::byte[]>(piece)};
  std::thread writer;
  // Joining does two jobs: it frees the buffer being written and makes the result in written
  // visible to this thread. A running thread must also be joined before another is assigned to the
  // same variable.
  const auto wait_for_writer = [&writer] {
    if (writer.joinable()) writer.join();
  };
  std::expected<void, IoError> written;
  std::uint64_t copied = 0;
  std::expected<void, IoError> failure;
  bool ended = false;
  // The index flips between 0 and 1. By the time a buffer is filled again, its write has finished,
  // because the writer was joined before the other buffer was handed over.
  for (int next = 0; copied < limit && !ended; next ^= 1) {
    const std::span<std::byte> buffer(buffers[next].get(), piece);
    const std::uint64_t want = std::min<std::uint64_t>(piece, limit - copied);
    std::size_t filled = 0;
    while (filled < want) {
      auto n = stream.read(buffer.subspan(filled, want - filled));
      if (!n) {
        // A stream that stops early ends here (the sizes below decide); any other failure ends the expansion.
        if (!stream.truncated_stream()) failure = std::unexpected(std::move(n).error());
        ended = true;
        break;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    // A decoding error stops before the current buffer is written. Bytes gathered before a mere
    // end of stream are still written, as filled is then nonzero.
    if (!failure || filled == 0) break;
    wait_for_writer();
    // Meaningful just after the join: this is the outcome of the previous buffer's write, and
    // there is no point in decoding more once it has failed.
    if (!written) break;
    // The span is captured by value, as filled changes in the next round. The payload and the
    // result are captured by reference and outlive the thread, which is joined before the function
    // goes on.
    writer = std::thread([&payload, &written, out = buffer.first(filled)] { written = payload->write(out); });
    copied += filled;
  }
  // The last write may still be running here. It has to end before its result is read and before
  // the buffers are released.
  wait_for_writer();
  if (!failure) return std::unexpected(std::move(failure).error());
  if (!written) return std::unexpected(std::move(written).error());
  // Sizes between end and cap are accepted, so padding after the samples does no harm. A stream
  // that broke off early is judged here too: it fails if the payload is incomplete.
  const std::uint64_t total = prefix.size() + copied;
  if (total > cap)
    return std::unexpected(
        nifti_error("gzip expansion exceeds the declared payload plus 64 KiB trailing allowance"));
  if (total < end) return std::unexpected(nifti_error("truncated gzip pixel payload"));
  return payload->reopen_for_reading();
}

namespace {

// Picks an initial display range per channel. A valid calibration range in the header wins for
// single-channel data other than RGB. Otherwise the range of the sample type is the starting
// point, and for planes decoded to float it is replaced by the extremes found in a few small
// windows.
std::expected<std::vector<ij::core::ChannelDisplay>, IoError> display_ranges(const NiftiVolume& v) {
  std::vector<ij::core::ChannelDisplay> displays;
  const bool scaled = v.scaling.has_value();
  for (std::uint64_t c = 0; c < v.channels; ++c) {
    ij::core::ChannelDisplay d{ij::core::Lut::grays(), 0.0, 1.0, true};
    // The strict comparison sends the common case of both values being 0 to the computed range.
    if (v.channels == 1 && v.kind != NiftiSampleKind::Rgb24 && finite(v.cal_min) && finite(v.cal_max) &&
        v.cal_min < v.cal_max) {
      d.min = v.cal_min;
      d.max = v.cal_max;
      displays.push_back(std::move(d));
      continue;
    }
    double lo = 0, hi = 1;
    switch (v.kind) {
      case NiftiSampleKind::U8:
      case NiftiSampleKind::Rgb24:
        lo = 0, hi = 255;
        break;
      case NiftiSampleKind::I8:
        lo = -128, hi = 127;
        break;
      case NiftiSampleKind::U16:
        lo = 0, hi = 65535;
        break;
      case NiftiSampleKind::I16:
        lo = -32768, hi = 32767;
        break;
      case NiftiSampleKind::F32:
        lo = 0, hi = 1;
        break;
    }
    if (scaled) {
      const auto [slope, inter] = *v.scaling;
      // A negative slope reverses the ends, so they are sorted below: U8 with slope -2 and
      // intercept 10 maps 0 and 255 to 10 and -500, giving the range -500 to 10.
      double a = lo * slope + inter, b = hi * slope + inter;
      if (!finite(a) || !finite(b)) a = 0, b = 1;
      lo = std::min(a, b);
      hi = std::max(a, b);
    }
    // Exactly the cases that read_nifti_plane returns as F32, which the float access below depends
    // on.
    if (scaled || v.kind == NiftiSampleKind::I8 || v.kind == NiftiSampleKind::I16 ||
        v.kind == NiftiSampleKind::F32) {
      // Start positions of 16-pixel windows along one axis: beginning, middle and end. A length of
      // 100 gives 0, 42 and 84. At 17 the middle would be 1 / 2 = 0 and repeat the first window,
      // hence the separate case.
      const auto edges = [](std::uint64_t n) -> std::vector<std::uint64_t> {
        if (n <= 16) return {0};
        if (n == 17) return {0, 1};
        return {0, (n - 16) / 2, n - 16};
      };
      double mn = std::numeric_limits<double>::infinity(), mx = -mn;
      bool any = false;
      // Reads up to nine windows from the middle slice of the first frame, so opening a large
      // volume does not require reading it whole. A read failure here fails the opening of the
      // file.
      for (std::uint64_t top : edges(v.height))
        for (std::uint64_t left : edges(v.width)) {
          auto w = read_nifti_plane(
              v, SliceAxis::XY, v.slices / 2, c, 0,
              {left, top, std::min<std::uint64_t>(v.width, 16), std::min<std::uint64_t>(v.height, 16)});
          if (!w) return std::unexpected(std::move(w).error());
          const float* p = reinterpret_cast<const float*>(w->bytes().data());
          const std::size_t n = w->bytes().size() / 4;
          for (std::size_t i = 0; i < n; ++i)
            if (std::isfinite(p[i])) {
              mn = std::min<double>(mn, p[i]);
              mx = std::max<double>(mx, p[i]);
              any = true;
            }
        }
      // If no window holds a finite value, the range derived from the sample type stays in force.
      if (any) {
        if (mx > mn) {
          lo = mn;
          hi = mx;
        } else {
          // A constant sample set needs an artificial width, or minimum and maximum would
          // coincide. The step is a millionth of the value but at least 1: a constant 5 gives 5 to
          // 6, and 3,000,000 gives 3,000,000 to 3,000,003.
          const double m = std::max(std::fabs(mn) * 1e-6, 1.0);
          // Close to the largest float the range is extended downwards instead, so that its upper
          // end remains representable.
          if (mn + m <= 3.4028234663852886e38)
            lo = mn, hi = mn + m;
          else
            lo = mn - m, hi = mn;
        }
      }
    }
    d.min = lo;
    d.max = hi;
    displays.push_back(std::move(d));
  }
  return displays;
}

}  // namespace

// Opens a NIfTI image from a single file or from either half of a header/image pair, plain or
// gzip-compressed. The steps depend on one another: find and open the header, parse it, compute
// the payload end, obtain a seekable data file, verify its length, and then build the volume,
// display ranges and document.
std::expected<ij::core::ImageDocument, IoError> read_nifti(const std::filesystem::path& path) {
  const std::string lower = ascii_lower(path.filename().string());
  const bool valid_name = ij::core::is_valid_utf8(path.filename().string());
  std::filesystem::path header_path = path;
  std::optional<std::filesystem::path> image_path;
  bool paired_by_name = false;
  // The user picked the sample file of a pair, so the header has to be found beside it. Names that
  // are not valid UTF-8 skip the pairing and are handled as single files.
  if (valid_name && (ends_with(lower, ".img") || ends_with(lower, ".img.gz"))) {
    auto partner = find_nifti_partner(path, "hdr");
    if (!partner) return std::unexpected(std::move(partner).error());
    header_path = *partner;
    image_path = path;
    paired_by_name = true;
  } else if (valid_name && (ends_with(lower, ".hdr") || ends_with(lower, ".hdr.gz"))) {
    paired_by_name = true;
  }

  // The partner of the file the user chose is a name beside it, and opens only when no link leads it out
  // of that folder: a pair must not read another file the user can read as its header or pixels.
  auto header_file = image_path
                         ? SharedFile::open_inside(path.parent_path(), header_path.filename(), "NIfTI header")
                         : SharedFile::open(header_path);
  if (!header_file) return std::unexpected(std::move(header_file).error());
  const bool header_gz = has_gz_extension(header_path);
  // Kept beyond header parsing: for a compressed single file the same stream goes on delivering
  // the samples right after the header.
  std::optional<InflateReader> gz;
  if (header_gz) {
    auto reader = InflateReader::create(*header_file, 0, InflateReader::Format::Gzip);
    if (!reader) return std::unexpected(std::move(reader).error());
    gz.emplace(std::move(*reader));
  }
  // Sized for the larger of the two headers and cut down once the real size is known.
  std::vector<std::uint8_t> header(540);
  // For a plain file the start offset is used, but a gzip stream continues from wherever it
  // stands. Calls must therefore follow one another without gaps, as 0 to 4 and then 4 to the
  // header size do.
  const auto read_header = [&](std::uint64_t from, std::uint64_t to) -> std::expected<void, IoError> {
    auto out = std::as_writable_bytes(std::span(header).subspan(from, to - from));
    if (gz) {
      auto n = read_full(*gz, out);
      if (!n) return std::unexpected(nifti_error("truncated header: " + n.error().text()));
      if (*n < out.size())
        return std::unexpected(
            nifti_error("truncated header: " + IoError::short_read(IoError::ShortRead::Header).text()));
      return {};
    }
    if (auto r = header_file->read_exact_at(from, out, IoError::ShortRead::Header); !r)
      return std::unexpected(nifti_error("truncated header: " + r.error().text()));
    return {};
  };
  if (auto r = read_header(0, 4); !r) return std::unexpected(std::move(r).error());
  auto size = nifti_header_size(std::span<const std::uint8_t, 4>(header.data(), 4));
  if (!size) return std::unexpected(std::move(size).error());
  // Keeps the four bytes already read. The vector must end up holding exactly the bytes taken from
  // the stream, because it later serves as the prefix for the expansion.
  header.resize(size->first);
  if (auto r = read_header(4, size->first); !r) return std::unexpected(std::move(r).error());
  auto parsed = parse_nifti_header(header);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  NiftiHeader& h = *parsed;

  if (!h.single_file && header_gz) {
    std::uint64_t total = header.size();
    // Drains the rest of a compressed header file into a throwaway buffer, which exposes corrupt
    // data and limits the expanded size. A stream that merely stops early is tolerated, as the
    // header itself has been read in full.
    std::vector<std::byte> sink(64 * 1024);
    for (;;) {
      auto n = gz->read(sink);
      if (!n) {
        if (gz->truncated_stream()) break;
        return std::unexpected(std::move(n).error());
      }
      if (*n == 0) break;
      total += *n;
      if (total > max_nifti_prefix_bytes)
        return std::unexpected(nifti_error("gzip header exceeds the 64 MiB limit"));
    }
  }
  // The two flags must differ. Equal values mean either a single-file magic under a .hdr or .img
  // name, or a paired magic in a file not named as one of a pair.
  if (h.single_file == paired_by_name)
    return std::unexpected(
        nifti_error("magic does not match single-file (.nii) or paired (.hdr/.img) layout"));

  // Uses the stored sample size, as this measures bytes in the file and not decoded pixels.
  auto payload =
      checked_element_count({h.width, h.height, h.slices, h.frames, h.channels, stored_bytes(h.kind)});
  if (!payload) return std::unexpected(std::move(payload).error());
  auto end = ij::core::checked_add(h.vox_offset, *payload);
  if (!end) return std::unexpected(nifti_error("payload offset overflows"));

  std::optional<SharedFile> data;
  if (!h.single_file) {
    // Still empty when the user chose the header, so the image file is looked up now. If the image
    // was chosen, it was set at the start.
    if (!image_path) {
      auto partner = find_nifti_partner(header_path, "img");
      if (!partner) return std::unexpected(std::move(partner).error());
      image_path = *partner;
    }
    // The file the user named is opened as it is, while a partner found by name goes through the
    // folder check.
    auto image = image_path == path ? SharedFile::open(*image_path)
                                    : SharedFile::open_inside(path.parent_path(), image_path->filename(),
                                                              "NIfTI image file");
    if (!image) return std::unexpected(std::move(image).error());
    if (has_gz_extension(*image_path)) {
      auto reader = InflateReader::create(*image, 0, InflateReader::Format::Gzip);
      if (!reader) return std::unexpected(std::move(reader).error());
      // The prefix is empty because nothing has been read from this stream, and the offset of a
      // paired file counts from the start of the image file.
      auto expanded = expand_gzip_payload(*reader, {}, *end);
      if (!expanded) return std::unexpected(std::move(expanded).error());
      data = std::move(*expanded);
    } else {
      data = std::move(*image);
    }
  } else if (header_gz) {
    // The header bytes are already consumed, so they are written back in front. Without them the
    // data offset would point too far into the samples.
    auto expanded = expand_gzip_payload(*gz, header, *end);
    if (!expanded) return std::unexpected(std::move(expanded).error());
    data = std::move(*expanded);
  } else {
    // An uncompressed single file needs no second opening; its header file also supplies the
    // samples.
    data = *header_file;
  }
  gz.reset();
  auto length = data->size();
  if (!length) return std::unexpected(std::move(length).error());
  // The guarantee behind later plane reads: the file reaches the end of the payload. Bytes beyond
  // that are ignored.
  if (*length < *end)
    return std::unexpected(nifti_error("truncated pixel payload: need " + std::to_string(*end) +
                                       " bytes, found " + std::to_string(*length)));

  // Spacing is taken from the selected affine, not from pixdim, so calibration and orientation
  // agree even if an sform states other voxel sizes.
  const double dx = column_length(h.affine, 0), dy = column_length(h.affine, 1),
               dz = column_length(h.affine, 2);
  for (double s : {dx, dy, dz})
    if (!(finite(s) && s > 0))
      return std::unexpected(nifti_error("selected affine has invalid voxel spacing"));

  // The plane sources created below share this object, so the data file stays available as long as
  // a plane or the stack refers to it. The local data handle is moved from and must not be used
  // afterwards.
  auto volume = std::make_shared<const NiftiVolume>(h, std::move(*data), path);
  auto displays = display_ranges(*volume);
  if (!displays) return std::unexpected(std::move(displays).error());
  std::vector<ij::core::PlaneSlot> slots;
  slots.reserve(h.channels * h.slices * h.frames);
  // Slots run with the channel fastest, then slice, then frame, unlike the file, where the channel
  // is slowest. With 2 channels and 30 slices, c = 1, z = 3, t = 2 is slot 1 + 2 * (3 + 30 * 2) =
  // 127.
  for (std::uint64_t t = 0; t < h.frames; ++t)
    for (std::uint64_t z = 0; z < h.slices; ++z)
      for (std::uint64_t c = 0; c < h.channels; ++c)
        slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<const NiftiPlaneSource>(volume, c, z, t)));
  auto stack = ij::core::Hyperstack::with_source(
      std::move(slots), {h.width, h.height, h.channels, h.slices, h.frames}, volume->pixel_type(), volume);
  if (!stack) return std::unexpected(IoError::stack(std::move(stack).error()));
  auto document = ij::core::ImageDocument::create(std::move(*stack), path, std::move(*displays));
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  document->calibration = ij::core::Calibration{h.spatial_unit, dx, dy, dz};
  ij::core::SourceInfo source;
  source.kind = std::make_shared<const ij::core::NiftiHeaderInfo>(h.info);
  // Spacings alone say nothing about patient orientation, so the convention stays unknown in that
  // case. A qform or sform maps to the RAS axes defined by NIfTI.
  source.affine = ij::core::SourceAffine{h.spatial_unit, h.affine,
                                         h.info.affine_source == ij::core::AffineSource::Pixdim
                                             ? ij::core::AxisConvention::Unknown
                                             : ij::core::AxisConvention::Ras};
  // A time axis is recorded when the step is positive and the start offset is finite; otherwise
  // the field keeps its default.
  if (finite(h.info.pixdim[4]) && h.info.pixdim[4] > 0 && finite(h.toffset))
    source.time_axis = ij::core::SourceTimeAxis{h.temporal_unit, h.info.pixdim[4], h.toffset};
  source.grid = {h.width, h.height, h.channels, h.slices, h.frames};
  document->source_info = std::make_shared<const ij::core::SourceInfo>(std::move(source));
  document->composite = false;
  return std::move(*document);
}

}  // namespace ij::io
