// NIfTI-1 export (the NIfTI-1 data format, nifti1.h): one ".nii" file, header at 0, samples at byte 352,
// optionally one gzip member (RFC 1952) over the whole file.

#include <zlib.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "ij-core/bytes.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/save.hpp"
#include "ij-io/save_volume.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::PixelType;

namespace {

// Planes are written as their stored bytes, which are the file's little-endian sample order.
static_assert(std::endian::native == std::endian::little, "NIfTI export writes host-order samples");

// Everything that can refuse the document (shape, dimension limit, spacing) is checked before the
// export is begun, and the header is built from the checked values. Header and planes then pass
// through one sink, which either buffers them or deflates them into a gzip member. The sink needs
// its calls in the order start, write, finish. The temporary file is published to the destination
// only after finish succeeds, and a failure at any step returns at once as an IoError.
constexpr std::size_t nifti_header_bytes = 348;
constexpr std::size_t nifti_data_offset = 352;
constexpr std::size_t raw_writer_bytes = 8 << 10;
constexpr std::size_t gzip_buffer_bytes = 32 << 10;
constexpr int gzip_level = 6;

struct NiftiEncoding {
  std::int16_t datatype;
  std::int16_t bitpix;
};

// Both numbers must describe the same pixel: U16 gives code 512 with 16 bits, Rgb gives 128 with
// 24 bits, three bytes together.
constexpr NiftiEncoding encoding_of(PixelType type) {
  switch (type) {
    case PixelType::U8: return {2, 8};
    case PixelType::U16: return {512, 16};
    case PixelType::F32: return {16, 32};
    case PixelType::Rgb: return {128, 24};
  }
  // A new PixelType needs its own case above; without one the header would say datatype 0 with 0
  // bits.
  return {0, 0};
}

struct NiftiSpacing {
  double x = 1.0, y = 1.0, z = 1.0;
  std::uint8_t xyzt_units = 0;  // 2: millimetres
};

// The comparison is case-sensitive after the trim: " pixel " matches, while "Pixel" goes on to
// export_unit as if it were a physical unit.
bool is_pixel_unit(std::string_view unit) {
  const std::string_view u = ij::core::trim_unicode_space(unit);
  return u.empty() || u == "pixel" || u == "pixels" || u == "unknown";
}

// Pixel units keep their numbers and only leave xyzt_units at 0; other units are converted by
// export_unit. The values are not range-checked here, since the caller passes each of them through
// positive_float32.
std::expected<NiftiSpacing, IoError> nifti_spacing(const ij::core::ImageDocument& document) {
  if (!document.calibration) return NiftiSpacing{};
  const ij::core::Calibration& cal = *document.calibration;
  if (is_pixel_unit(cal.unit)) return NiftiSpacing{cal.pixel_width, cal.pixel_height, cal.z_spacing, 0};
  auto mm = export_unit(cal);
  if (!mm) return std::unexpected(std::move(mm).error());
  return NiftiSpacing{mm->pixel_width, mm->pixel_height, mm->z_spacing, 2};
}

// The value as float32 when that is finite and above zero (a tiny value rounds to zero, a huge one
// overflows: both are refused).
std::optional<float> positive_float32(double v) {
  // The range test has to precede the cast, because converting a double beyond the float range is
  // undefined behaviour. NaN and infinities stop here too.
  if (!std::isfinite(v) || !(v > 0.0) || v > std::numeric_limits<float>::max()) return std::nullopt;
  const auto f = static_cast<float>(v);
  // Catches underflow: 1e-50 is above zero as a double but becomes 0.0f.
  if (!(f > 0.0f) || !std::isfinite(f)) return std::nullopt;
  return f;
}

std::array<std::byte, nifti_data_offset> build_header(std::uint64_t w, std::uint64_t h, std::uint64_t c,
                                                      std::uint64_t z, std::uint64_t t, PixelType type,
                                                      std::array<float, 3> pixdim, std::uint8_t units) {
  using ij::core::store_le16;
  using ij::core::store_le32;
  // Starts as all zeros, so each field not set below is zero. That includes the extension bytes
  // 348 to 351 and the qform and sform codes, which say that no affine is given.
  std::array<std::byte, nifti_data_offset> b{};
  auto at = [&](std::size_t offset) { return b.data() + offset; };
  auto f32 = [&](std::size_t offset, float v) { store_le32(at(offset), std::bit_cast<std::uint32_t>(v)); };
  // Keeps only the low 16 bits, so the caller must have limited the dimensions beforehand; a
  // larger size would be stored wrongly without an error.
  auto i16 = [&](std::size_t offset, std::uint64_t v) { store_le16(at(offset), static_cast<std::uint16_t>(v)); };
  store_le32(at(0), nifti_header_bytes);
  // The highest dimension above 1 sets the rank, and those below it count even at size 1: three
  // channels with one slice and one frame give rank 5 with z = t = 1.
  const std::uint64_t rank = c > 1 ? 5 : t > 1 ? 4 : z > 1 ? 3 : 2;
  i16(40, rank);
  i16(42, w);
  i16(44, h);
  i16(46, z);
  i16(48, t);
  i16(50, c);
  i16(52, 1);
  i16(54, 1);
  const NiftiEncoding e = encoding_of(type);
  i16(70, static_cast<std::uint16_t>(e.datatype));
  i16(72, static_cast<std::uint16_t>(e.bitpix));
  f32(76, 1.0f);
  f32(80, pixdim[0]);
  f32(84, pixdim[1]);
  f32(88, pixdim[2]);
  // Fills pixdim[4] to pixdim[7] at offsets 92, 96, 100 and 104, ending just before the data
  // offset field at 108.
  for (std::size_t k = 0; k < 4; ++k) f32(92 + 4 * k, 1.0f);
  f32(108, static_cast<float>(nifti_data_offset));
  // A slope of 1 with the intercept at 116 left zero means that stored values are the real values.
  f32(112, 1.0f);
  b[123] = std::byte{units};
  static constexpr std::string_view description =
      "Quellvista derived current grid; original patient affine not copied";
  // The field holds 80 bytes and the text has 67, so a zero still ends it. A text longer than 80
  // would run into the fields that follow.
  std::memcpy(at(148), description.data(), description.size());
  // The four bytes include the literal's closing zero; this magic says that header and samples
  // share one file.
  std::memcpy(at(344), "n+1", 4);
  return b;
}

// The byte sink of the samples: the temporary file directly, or one gzip member over it.
class NiftiSink {
 public:
  NiftiSink(int fd, bool gzip) : raw_(fd, raw_writer_bytes), fd_(fd), gzip_(gzip) {}
  // zlib's internal state points back at its z_stream, so a copied sink could not go on
  // compressing, and both destructors would end the same stream.
  NiftiSink(const NiftiSink&) = delete;
  NiftiSink& operator=(const NiftiSink&) = delete;
  ~NiftiSink() {
    if (stream_open_) deflateEnd(&stream_);
  }

  [[nodiscard]] std::expected<void, IoError> start() {
    if (!gzip_) return {};
    // windowBits 15 + 16 asks zlib for a gzip wrapper; the member header carries no name and no time.
    if (deflateInit2(&stream_, gzip_level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return std::unexpected(IoError::io("gzip: could not start the compressor"));
    // Set only after a successful init, so the destructor never ends a stream that was not
    // started, yet frees it on an early error return.
    stream_open_ = true;
    out_.resize(gzip_buffer_bytes);
    return {};
  }

  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::byte> bytes) {
    if (!gzip_) return raw_.write(bytes);
    return deflate_some(bytes, Z_NO_FLUSH);
  }

  // Must be called once after the last write: raw mode still holds buffered bytes, and gzip mode
  // holds pending output and the member's trailer.
  [[nodiscard]] std::expected<void, IoError> finish() {
    if (!gzip_) return raw_.flush();
    return deflate_some({}, Z_FINISH);
  }

 private:
  std::expected<void, IoError> deflate_some(std::span<const std::byte> bytes, int flush) {
    // zlib counts in 32-bit units: larger pieces go in several calls.
    do {
      const std::size_t piece = std::min<std::size_t>(bytes.size(), 1u << 30);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
      stream_.avail_in = static_cast<uInt>(piece);
      // Only the last piece carries the caller's flush: 2.5 GiB goes as 1, 1 and 0.5 GiB, the
      // first two with Z_NO_FLUSH. An empty span still runs the loop once, which is how finish
      // gets its Z_FINISH through.
      const int mode = piece == bytes.size() ? flush : Z_NO_FLUSH;
      int rc = Z_OK;
      do {
        // A full output buffer may mean more is waiting, so deflate is called again until it
        // leaves room; by then the piece is used up. Finishing also waits for Z_STREAM_END.
        // Z_BUF_ERROR is no failure here: it only says that a repeated call had nothing to do.
        stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
        stream_.avail_out = static_cast<uInt>(out_.size());
        rc = deflate(&stream_, mode);
        if (rc == Z_STREAM_ERROR) return std::unexpected(IoError::io("gzip: compression failed"));
        const std::size_t produced = out_.size() - stream_.avail_out;
        if (auto r = write_all(fd_, std::span<const std::byte>(out_.data(), produced)); !r) return r;
      } while (stream_.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END));
      bytes = bytes.subspan(piece);
    } while (!bytes.empty());
    return {};
  }

  // Used in raw mode only. Gzip output goes straight to fd_, so the two paths never interleave
  // their bytes.
  BufferedWriter raw_;
  int fd_;
  bool gzip_;
  z_stream stream_{};
  bool stream_open_ = false;
  std::vector<std::byte> out_;
};

}  // namespace

std::expected<void, IoError> write_nifti_volume(const fs::path& destination,
                                                const ij::core::ImageDocument& document) {
  const ij::core::Hyperstack& stack = *document.stack;
  const std::uint64_t w = stack.width(), h = stack.height(), c = stack.channels(), z = stack.slices(),
                      t = stack.frames();
  const PixelType type = stack.pixel_type();
  if (auto r = validate_volume_shape({w, h, c, z, t}, ij::core::bytes_per_pixel(type)); !r)
    return std::unexpected(std::move(r).error());
  // Has to come before build_header, which narrows these sizes to 16 bits.
  for (std::uint64_t d : {w, h, z, t, c})
    if (d > max_nifti1_dimension)
      return std::unexpected(
          IoError::unsupported_pixel_format("NIfTI-1 dimensions must fit 32767; use Zarr for larger grids"));
  auto spacing = nifti_spacing(document);
  if (!spacing) return std::unexpected(std::move(spacing).error());
  std::array<float, 3> pixdim{};
  const std::array<double, 3> values{spacing->x, spacing->y, spacing->z};
  for (std::size_t k = 0; k < 3; ++k) {
    auto f = positive_float32(values[k]);
    if (!f) return std::unexpected(IoError::message("NIfTI-1 spacing cannot be represented as float32"));
    pixdim[k] = *f;
  }
  const auto header = build_header(w, h, c, z, t, type, pixdim, spacing->xyzt_units);

  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  NiftiSink sink(temp->fd(), lowercase_file_name(destination).ends_with(".gz"));
  if (auto r = sink.start(); !r) return r;
  if (auto r = sink.write(header); !r) return r;
  for (std::uint64_t ci = 0; ci < c; ++ci)
    for (std::uint64_t ti = 0; ti < t; ++ti)
      for (std::uint64_t zi = 0; zi < z; ++zi) {
        // The stack numbers planes with the channel fastest, while the file wants z fastest and
        // the channel last. With c = 2, z = 3, t = 1 the planes are written in the order 0, 2, 4,
        // 1, 3, 5.
        auto plane = stack.plane_at(ci + c * (zi + z * ti));
        if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
        if (auto r = sink.write((*plane)->bytes()); !r) return r;
      }
  if (auto r = sink.finish(); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

}  // namespace ij::io
