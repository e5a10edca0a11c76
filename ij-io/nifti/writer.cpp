// NIfTI-1 export (the NIfTI-1 data format, nifti1.h): one ".nii" file, header at 0, samples at byte 352,
// optionally one gzip member (RFC 1952) over the whole file.

#include "ij-io/nifti/writer.hpp"

#include <tbb/parallel_for.h>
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
#include "ij-io/file/publication.hpp"
#include "ij-io/format/export.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::PixelType;

namespace {

// Planes are written as their stored bytes, which are the file's little-endian sample order.
static_assert(std::endian::native == std::endian::little, "NIfTI export writes host-order samples");

constexpr std::size_t nifti_header_bytes = 348;
constexpr std::size_t nifti_data_offset = 352;
constexpr std::size_t raw_writer_bytes = 8 << 10;
constexpr int gzip_level = 6;

struct NiftiEncoding {
  std::int16_t datatype;
  std::int16_t bitpix;
};

constexpr NiftiEncoding encoding_of(PixelType type) {
  switch (type) {
    case PixelType::U8:
      return {2, 8};
    case PixelType::U16:
      return {512, 16};
    case PixelType::F32:
      return {16, 32};
    case PixelType::Rgb:
      return {128, 24};
  }
  return {0, 0};
}

struct NiftiSpacing {
  double x = 1.0, y = 1.0, z = 1.0;
  std::uint8_t xyzt_units = 0;  // 2: millimetres
};

bool is_pixel_unit(std::string_view unit) {
  const std::string_view u = ij::core::trim_unicode_space(unit);
  return u.empty() || u == "pixel" || u == "pixels" || u == "unknown";
}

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
  if (!std::isfinite(v) || !(v > 0.0) || v > std::numeric_limits<float>::max()) return std::nullopt;
  const auto f = static_cast<float>(v);
  if (!(f > 0.0f) || !std::isfinite(f)) return std::nullopt;
  return f;
}

std::array<std::byte, nifti_data_offset> build_header(std::uint64_t w, std::uint64_t h, std::uint64_t c,
                                                      std::uint64_t z, std::uint64_t t, PixelType type,
                                                      std::array<float, 3> pixdim, std::uint8_t units) {
  using ij::core::store_le16;
  using ij::core::store_le32;
  std::array<std::byte, nifti_data_offset> b{};
  auto at = [&](std::size_t offset) { return b.data() + offset; };
  auto f32 = [&](std::size_t offset, float v) { store_le32(at(offset), std::bit_cast<std::uint32_t>(v)); };
  auto i16 = [&](std::size_t offset, std::uint64_t v) {
    store_le16(at(offset), static_cast<std::uint16_t>(v));
  };
  store_le32(at(0), nifti_header_bytes);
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
  for (std::size_t k = 0; k < 4; ++k) f32(92 + 4 * k, 1.0f);
  f32(108, static_cast<float>(nifti_data_offset));
  f32(112, 1.0f);
  b[123] = std::byte{units};
  static constexpr std::string_view description =
      "Quellvista derived current grid; original patient affine not copied";
  std::memcpy(at(148), description.data(), description.size());
  std::memcpy(at(344), "n+1", 4);
  return b;
}

// One gzip member compressed in parallel blocks: the input is cut into 1 MiB blocks, each block is raw
// deflate at level 6 primed with the 32 KiB of input before it and ended on a byte boundary (a sync flush;
// the last block finishes the stream), so the blocks concatenate into one valid deflate stream. Batches of
// blocks are compressed on the pool and written in order; the CRC-32 of the member is the blocks' CRCs
// combined. The bytes depend only on the input, not on the number of threads.
class ParallelGzip {
 public:
  explicit ParallelGzip(int fd) : fd_(fd) {}

  [[nodiscard]] std::expected<void, IoError> start() {
    // No name, no time, extra flags 0 (level 6), operating system 3 (Unix): what zlib writes.
    static constexpr std::array<std::uint8_t, 10> header{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
    pending_.reserve(batch_bytes);
    return write_all(fd_, std::as_bytes(std::span(header)));
  }

  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), batch_bytes - pending_.size());
      pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
      bytes = bytes.subspan(take);
      if (pending_.size() == batch_bytes)
        if (auto r = compress_batch(false); !r) return r;
    }
    return {};
  }

  [[nodiscard]] std::expected<void, IoError> finish() {
    if (auto r = compress_batch(true); !r) return r;
    std::array<std::byte, 8> trailer{};
    ij::core::store_le32(trailer.data(), static_cast<std::uint32_t>(crc_));
    ij::core::store_le32(trailer.data() + 4, static_cast<std::uint32_t>(total_));  // ISIZE: length mod 2^32
    return write_all(fd_, trailer);
  }

 private:
  static constexpr std::size_t block_bytes = 1 << 20;
  static constexpr std::size_t batch_blocks = 16;
  static constexpr std::size_t batch_bytes = block_bytes * batch_blocks;
  static constexpr std::size_t window_bytes = 32 << 10;

  struct Block {
    std::vector<Bytef> out;
    uLong crc = 0;
    bool failed = false;
  };

  // Compresses `input` primed with `dictionary` into `b`; the stream's last block finishes it.
  static void compress_block(std::span<const std::byte> input, std::span<const std::byte> dictionary,
                             bool last, Block& b) {
    z_stream z{};
    if (deflateInit2(&z, gzip_level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      b.failed = true;
      return;
    }
    if (!dictionary.empty() && deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                    static_cast<uInt>(dictionary.size())) != Z_OK)
      b.failed = true;
    // Room for the worst case plus the flush marker; grown should zlib still need more.
    b.out.resize(deflateBound(&z, input.size()) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t produced = 0;
    while (!b.failed) {
      z.next_out = b.out.data() + produced;
      z.avail_out = static_cast<uInt>(b.out.size() - produced);
      const int rc = deflate(&z, flush);
      produced = b.out.size() - z.avail_out;
      if (rc == Z_STREAM_ERROR) b.failed = true;
      const bool done = last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out != 0;
      if (done) break;
      if (z.avail_out == 0)
        b.out.resize(b.out.size() * 2);
      else if (rc == Z_BUF_ERROR)
        b.failed = true;  // no progress possible
    }
    deflateEnd(&z);
    b.out.resize(produced);
    b.crc = crc32_z(crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(input.data()), input.size());
  }

  std::expected<void, IoError> compress_batch(bool last) {
    const std::size_t n = std::max<std::size_t>(1, (pending_.size() + block_bytes - 1) / block_bytes);
    std::vector<Block> blocks(n);
    const std::span<const std::byte> all(pending_);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) {
      const std::size_t at = i * block_bytes;
      const auto input =
          all.subspan(std::min(at, all.size()), std::min(block_bytes, all.size() - std::min(at, all.size())));
      // Every block but a batch's last is whole, so the window before block i > 0 lies inside block i − 1.
      const auto dictionary =
          i == 0 ? std::span<const std::byte>(window_) : all.subspan(at - window_bytes, window_bytes);
      compress_block(input, dictionary, last && i + 1 == n, blocks[i]);
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (blocks[i].failed) return std::unexpected(IoError::io("gzip: compression failed"));
      if (auto r = write_all(fd_, std::as_bytes(std::span(blocks[i].out))); !r) return r;
      const std::size_t length =
          std::min(block_bytes, pending_.size() - std::min(i * block_bytes, pending_.size()));
      crc_ = crc32_combine(crc_, blocks[i].crc, static_cast<z_off_t>(length));
    }
    total_ += pending_.size();
    if (pending_.size() >= window_bytes) window_.assign(pending_.end() - window_bytes, pending_.end());
    pending_.clear();
    return {};
  }

  int fd_;
  std::vector<std::byte> pending_;
  std::vector<std::byte> window_;  ///< the last 32 KiB of input before `pending_`
  uLong crc_ = crc32(0, nullptr, 0);
  std::uint64_t total_ = 0;
};

// The byte sink of the samples: the temporary file directly, or one gzip member over it.
class NiftiSink {
 public:
  NiftiSink(int fd, bool gzip) : raw_(fd, raw_writer_bytes), gzip_(gzip), gz_(fd) {}

  [[nodiscard]] std::expected<void, IoError> start() {
    return gzip_ ? gz_.start() : std::expected<void, IoError>{};
  }
  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::byte> bytes) {
    return gzip_ ? gz_.write(bytes) : raw_.write(bytes);
  }
  [[nodiscard]] std::expected<void, IoError> finish() { return gzip_ ? gz_.finish() : raw_.flush(); }

 private:
  BufferedWriter raw_;
  bool gzip_;
  ParallelGzip gz_;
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
        auto plane = stack.plane_at(ci + c * (zi + z * ti));
        if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
        if (auto r = sink.write((*plane)->bytes()); !r) return r;
      }
  if (auto r = sink.finish(); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

}  // namespace ij::io
