/*
 * Reads a 2-D image file in two ways: a probe that stops at the header, and a decode that yields
 * one plane. probe_image_2d and decode_image_2d first look for a format row by extension and let
 * it do the work. Otherwise the raster path opens a ByteReader, picks a codec row and drives the
 * decoder that row makes. Header data passes a size limit and then the layout mapping before pixel
 * memory is allocated, so read_info has to come before read_pixels.
 */
#include "ij-io/format/image.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "ij-io/format/raster_decoder.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/paths.hpp"

namespace ij::io {

namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;
using raster::ByteReader;
using raster::Layout;

IoError probe_refusal() {
  return IoError::unsupported_pixel_format("16-bit color components cannot be represented losslessly");
}
IoError decode_refusal() {
  return IoError::unsupported_pixel_format(
      "High-precision color components cannot be represented losslessly; use 8-bit RGB or separate grayscale "
      "channels");
}

IoError undetermined_format() { return IoError::image("The image format could not be determined"); }

// Pairs the stream with the row that will decode it. The codec is built on a reference to the
// reader, so this object must outlive the decoder; holding the reader by pointer keeps its address
// fixed while the struct is moved.
struct Opened {
  std::unique_ptr<ByteReader> reader;
  const format::FormatRow* row;
};

// Opens the codec stream over the whole file and picks the codec row: a signature in the first 16 bytes
// wins; without one, the extension decides when `use_hint` is set (the probe), else only for a row that has
// no signature (TGA), which nothing else could identify.
std::expected<Opened, IoError> open_stream(const SharedFile& file, const std::string& ext, bool use_hint) {
  auto size = file.size();
  if (!size) return std::unexpected(std::move(size).error());
  auto reader = std::make_unique<ByteReader>(file, 0, *size);
  std::array<std::uint8_t, 16> head{};
  const std::size_t n = reader->read(head.data(), head.size());
  // A failed read looks like a short file to the caller of read, so the stored error is checked
  // first; otherwise an I/O failure would be reported as an unknown format.
  if (reader->io_error()) return std::unexpected(*reader->io_error());
  // The codec has to see the signature bytes too, so the stream goes back to its start.
  reader->seek(0);
  // Only the n bytes really read are matched; for a 5-byte file the other 11 zeros in head take no
  // part.
  if (const auto* row = format::codec_row_for_signature(std::span(head.data(), n)))
    return Opened{std::move(reader), row};
  const auto* hinted = format::codec_row_for_extension(ext);
  if (use_hint) {
    if (hinted) return Opened{std::move(reader), hinted};
    if (!ext.empty())
      return std::unexpected(
          IoError::image(fmt::format("The file extension .{} was not recognized as an image format", ext)));
  } else if (hinted && !hinted->signature) {
    return Opened{std::move(reader), hinted};
  }
  return std::unexpected(undetermined_format());
}

// Grey and 8-bit colour layouts map to the type that remains once alpha is gone, for example La16
// to U16. The 16-bit and float colour layouts give nullopt, which the probe and the decode each
// turn into their own refusal.
std::optional<PixelType> probe_type(Layout l) {
  switch (l) {
    case Layout::L8:
    case Layout::La8:
      return PixelType::U8;
    case Layout::Rgb8:
    case Layout::Rgba8:
      return PixelType::Rgb;
    case Layout::L16:
    case Layout::La16:
      return PixelType::U16;
    default:
      return std::nullopt;
  }
}

// Keeps the first `keep` of every `stride` bytes: alpha dropped from grey + alpha and RGBA samples.
void drop_alpha(std::span<const std::uint8_t> in, std::span<std::byte> out, std::uint64_t width,
                std::uint64_t height, std::size_t keep, std::size_t stride) {
  // Each row writes its own part of out, so the tasks need no locking. With RGBA, width 100 and y
  // = 2, src starts at byte 800 and dst at byte 600.
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, height),
                    [&](const tbb::blocked_range<std::uint64_t>& rows) {
                      for (std::uint64_t y = rows.begin(); y != rows.end(); ++y) {
                        const std::uint8_t* src = in.data() + y * width * stride;
                        std::byte* dst = out.data() + y * width * keep;
                        for (std::uint64_t x = 0; x < width; ++x)
                          std::memcpy(dst + x * keep, src + x * stride, keep);
                      }
                    });
}

std::expected<PlaneBuffer, IoError> decode_to_plane(raster::RasterDecoder& decoder, std::uint64_t limit) {
  auto info = decoder.read_info();
  if (!info) return std::unexpected(std::move(info).error());
  auto bytes = raster::decoded_bytes(*info, limit);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The layout is settled by the header, so a refusal costs no pixel decoding.
  const auto type = probe_type(info->layout);
  if (!type) return std::unexpected(decode_refusal());
  auto plane = PlaneBuffer::for_overwrite(*type, info->width, info->height);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  const std::span<std::byte> out = plane->bytes();
  // stride is what the codec delivers per pixel and keep what the plane stores: La16 gives 4 and
  // 2, L16 gives 2 and 2.
  const std::size_t stride = raster::channels(info->layout) * raster::bytes_per_channel(info->layout);
  const std::size_t keep = ij::core::bytes_per_pixel(*type);
  if (stride == keep) {
    // Grey and RGB layouts are decoded straight into the plane.
    if (out.size() != *bytes) return std::unexpected(IoError::dimension_mismatch());
    auto r = decoder.read_pixels(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    if (!r) return std::unexpected(std::move(r).error());
    return std::move(*plane);
  }
  // Left unset: the codec writes every sample (GIF clears its screen itself).
  ij::core::Samples<std::uint8_t> samples(*bytes);
  auto r = decoder.read_pixels(samples);
  if (!r) return std::unexpected(std::move(r).error());
  // Both sides equal pixels × keep × stride when the sizes agree; a 10×10 La8 image compares 100 ×
  // 2 with 200 × 1. drop_alpha indexes by width and height without bounds checks, so a mismatch
  // must stop here.
  if (out.size() * stride != samples.size() * keep) return std::unexpected(IoError::dimension_mismatch());
  drop_alpha(samples, out, info->width, info->height, keep, stride);
  return std::move(*plane);
}

std::expected<ImageProbe, IoError> probe_raster(const SharedFile& file, const std::string& ext) {
  auto opened = open_stream(file, ext, /*use_hint=*/true);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto decoder = opened->row->codec(*opened->reader, max_raster_probe_alloc_bytes);
  auto info = decoder->read_info();
  if (!info) return std::unexpected(std::move(info).error());
  auto bytes = raster::decoded_bytes(*info, max_raster_probe_alloc_bytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  const auto type = probe_type(info->layout);
  if (!type) return std::unexpected(probe_refusal());
  return ImageProbe{info->width, info->height, *type};
}

}  // namespace

std::expected<ImageProbe, IoError> probe_image_2d(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  // A row found by extension wins before any signature is looked at here; the remaining extensions
  // go through the codecs.
  if (const auto* row = format::file_row_for_extension(ext)) return row->probe(*file);
  return probe_raster(*file, ext);
}

std::expected<PlaneBuffer, IoError> decode_raster_plane(const SharedFile& file) {
  auto opened = open_stream(file, lowercase_extension(file.path()), /*use_hint=*/false);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto decoder = opened->row->codec(*opened->reader, max_raster_decode_alloc_bytes);
  return decode_to_plane(*decoder, max_raster_decode_alloc_bytes);
}

std::expected<PlaneBuffer, IoError> decode_image_2d(const SharedFile& file,
                                                    const std::filesystem::path& path) {
  if (const auto* row = format::file_row_for_extension(lowercase_extension(path))) return row->decode(file);
  return decode_raster_plane(file);
}

}  // namespace ij::io
