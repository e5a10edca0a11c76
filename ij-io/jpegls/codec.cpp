#include "ij-io/jpegls/codec.hpp"

#include <charls/charls.h>
#include <fmt/format.h>

#include "ij-core/bytes.hpp"
#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;

constexpr std::uint8_t marker_sof55 = 0xF7;

using ij::core::load_be16;

struct DecoderDeleter {
  void operator()(charls_jpegls_decoder* d) const noexcept { charls_jpegls_decoder_destroy(d); }
};

IoError codec_error(charls_jpegls_errc code) { return IoError::jpeg_ls(charls_get_error_message(code)); }

// Whether the entropy-coded data of the first scan is followed by an end-of-image marker. The codec fails
// on a stream without one anyway, but when its bit reader runs off the end of the bytes (a truncated file)
// it can spend seconds counting zero bits before it does; with a marker in the buffer it stops there.
// Bit stuffing keeps FF D9 out of entropy-coded data, so the first one after the scan header ends the
// scan. A stream without a scan is left to the codec, which refuses it without decoding.
bool scan_is_terminated(std::span<const std::byte> bytes) {
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t i) { return std::to_integer<std::uint8_t>(bytes[i]); };
  std::size_t i = 0;
  while (i + 1 < n && !(at(i) == 0xFF && at(i + 1) == 0xD8)) ++i;
  if (i + 1 >= n) return true;
  i += 2;
  while (true) {
    while (i < n && at(i) != 0xFF) ++i;
    if (i + 1 >= n) return true;
    const std::uint8_t m = at(i + 1);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;
    } else if (m == 0xD9) {
      return true;  // an image without a scan
    } else if (m == 0xFF) {
      i += 1;
    } else {
      if (n - i < 4) return true;
      const std::size_t end = i + 2 + load_be16(bytes, i + 2);
      if (m != 0xDA) {
        i = end;
        continue;
      }
      for (std::size_t j = end; j + 1 < n; ++j)
        if (at(j) == 0xFF && at(j + 1) == 0xD9) return true;
      return false;
    }
  }
}

}  // namespace

std::optional<JlsFrameHeader> read_jls_frame_header(std::span<const std::byte> bytes) {
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t i) { return std::to_integer<std::uint8_t>(bytes[i]); };
  std::size_t i = 0;
  // Start of image: the first FF D8 anywhere, so that leading junk does not hide the stream.
  while (i + 1 < n && !(at(i) == 0xFF && at(i + 1) == 0xD8)) ++i;
  if (i + 1 >= n) return std::nullopt;
  i += 2;
  while (true) {
    while (i < n && at(i) != 0xFF) ++i;
    if (i + 1 >= n) return std::nullopt;
    const std::uint8_t m = at(i + 1);
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
      i += 2;  // markers that carry no length
    } else if (m == 0xD9 || m == 0xDA) {
      return std::nullopt;  // end of image, or a scan before any frame header
    } else if (m == marker_sof55) {
      if (n - i < 9) return std::nullopt;
      return JlsFrameHeader{
          .width = load_be16(bytes, i + 7), .height = load_be16(bytes, i + 5), .precision = at(i + 4)};
    } else if (m == 0xFF) {
      i += 1;  // fill byte: the second FF may start the marker
    } else {
      if (n - i < 4) return std::nullopt;
      i += 2 + load_be16(bytes, i + 2);
    }
  }
}

std::expected<PlaneBuffer, IoError> decode_jpeg_ls(std::span<const std::byte> bytes) {
  const auto header = read_jls_frame_header(bytes);
  if (!header) return std::unexpected(no_jpeg_ls_frame_header());
  const std::uint64_t width = header->width;
  const std::uint64_t height = header->height;
  if (width == 0 || height == 0) return std::unexpected(invalid_volume_dimensions());
  if (width * height > max_plane_bytes / 2)
    return std::unexpected(IoError::unsupported_pixel_format(fmt::format(
        "JPEG-LS frame {}×{} exceeds the {} MiB plane limit", width, height, max_plane_bytes >> 20)));

  if (!scan_is_terminated(bytes))
    return std::unexpected(codec_error(charls::jpegls_errc::source_buffer_too_small));

  std::unique_ptr<charls_jpegls_decoder, DecoderDeleter> decoder(charls_jpegls_decoder_create());
  if (!decoder) return std::unexpected(IoError::jpeg_ls("cannot create a decoder"));
  if (auto e = charls_jpegls_decoder_set_source_buffer(decoder.get(), bytes.data(), bytes.size());
      e != charls::jpegls_errc::success)
    return std::unexpected(codec_error(e));
  if (auto e = charls_jpegls_decoder_read_header(decoder.get()); e != charls::jpegls_errc::success)
    return std::unexpected(codec_error(e));
  charls_frame_info frame{};
  if (auto e = charls_jpegls_decoder_get_frame_info(decoder.get(), &frame); e != charls::jpegls_errc::success)
    return std::unexpected(codec_error(e));
  // The codec sizes its output from the frame it parsed; it must be the one our scan sized and checked,
  // with a single component, or the samples would not fill the plane exactly.
  if (frame.width != width || frame.height != height || frame.component_count != 1 ||
      frame.bits_per_sample != header->precision)
    return std::unexpected(IoError::dimension_mismatch());

  const PixelType type = header->precision > 8 ? PixelType::U16 : PixelType::U8;
  auto plane = PlaneBuffer::for_overwrite(type, width, height);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  std::size_t needed = 0;
  if (auto e = charls_jpegls_decoder_get_destination_size(decoder.get(), 0, &needed);
      e != charls::jpegls_errc::success)
    return std::unexpected(codec_error(e));
  const std::span<std::byte> out = plane->bytes();
  if (needed != out.size()) return std::unexpected(IoError::dimension_mismatch());
  // Samples of up to 8 bits arrive as bytes (the low byte of each sample), wider ones as native 16-bit.
  if (auto e = charls_jpegls_decoder_decode_to_buffer(decoder.get(), out.data(), out.size(), 0);
      e != charls::jpegls_errc::success)
    return std::unexpected(codec_error(e));
  return std::move(*plane);
}

namespace {

std::expected<PlaneBuffer, IoError> decode_jpeg_ls_file(const SharedFile& file) {
  auto bytes = file.read_bounded(max_encoded_input_bytes, "JPEG-LS");
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return decode_jpeg_ls(std::as_bytes(std::span(*bytes)));
}

}  // namespace

std::expected<PlaneBuffer, IoError> read_jpeg_ls_file(const std::filesystem::path& path) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  return decode_jpeg_ls_file(*file);
}

}  // namespace ij::io

// ---- The format row: probe, decode and the lossless encoder ----

namespace ij::io::format {

namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;

// The frame header within the first 65,536 bytes.
std::expected<ImageProbe, IoError> probe_jpeg_ls(const SharedFile& file) {
  std::vector<std::byte> head(max_jls_probe_bytes);
  auto n = file.read_at(0, head);
  if (!n) return std::unexpected(std::move(n).error());
  const auto header = read_jls_frame_header(std::span(head).first(*n));
  if (!header) return std::unexpected(no_jpeg_ls_frame_header());
  return ImageProbe{header->width, header->height, header->precision >= 9 ? PixelType::U16 : PixelType::U8};
}

std::expected<void, IoError> encode_jpeg_ls(BufferedWriter& writer, const PlaneBuffer& plane,
                                            const std::filesystem::path&) {
  if (auto r = validate_volume_shape({plane.width(), plane.height(), 1, 1, 1}, 2); !r)
    return std::unexpected(std::move(r).error());
  const PixelType type = plane.pixel_type();
  if (type != PixelType::U8 && type != PixelType::U16)
    return std::unexpected(IoError::unsupported_pixel_format(
        "JPEG-LS saves unsigned 8/16-bit grayscale; use TIFF for float or RGB"));
  if (plane.width() > max_codec_side || plane.height() > max_codec_side)
    return std::unexpected(IoError::jpeg_ls(fmt::format("JPEG-LS sides are limited to {} pixels, found {}×{}",
                                                        max_codec_side, plane.width(), plane.height())));
  struct Encoder {
    charls_jpegls_encoder* handle = charls_jpegls_encoder_create();
    ~Encoder() { charls_jpegls_encoder_destroy(handle); }
  } encoder;
  if (!encoder.handle) return std::unexpected(IoError::jpeg_ls("cannot create JPEG-LS encoder"));
  const int bits = type == PixelType::U8 ? 8 : 16;
  const charls_frame_info frame{static_cast<std::uint32_t>(plane.width()),
                                static_cast<std::uint32_t>(plane.height()), bits, 1};
  auto fail = [](charls_jpegls_errc e) {
    return std::unexpected(IoError::jpeg_ls(charls_get_error_message(e)));
  };
  if (auto e = charls_jpegls_encoder_set_frame_info(encoder.handle, &frame); static_cast<int>(e) != 0)
    return fail(e);
  if (auto e = charls_jpegls_encoder_set_near_lossless(encoder.handle, 0); static_cast<int>(e) != 0)
    return fail(e);
  // No preset coding parameters are set: the codec's defaults for the stated bit depth are MAXVAL
  // 2^bits − 1 and RESET 64.
  std::size_t estimate = 0;
  if (auto e = charls_jpegls_encoder_get_estimated_destination_size(encoder.handle, &estimate);
      static_cast<int>(e) != 0)
    return fail(e);
  std::vector<std::uint8_t> output(estimate);
  if (auto e = charls_jpegls_encoder_set_destination_buffer(encoder.handle, output.data(), output.size());
      static_cast<int>(e) != 0)
    return fail(e);
  // 8-bit samples go to the codec one byte each, 16-bit ones as host-order 16-bit values.
  const auto source = plane.bytes();
  if (auto e = charls_jpegls_encoder_encode_from_buffer(encoder.handle, source.data(), source.size(), 0);
      static_cast<int>(e) != 0)
    return fail(e);
  std::size_t written = 0;
  if (auto e = charls_jpegls_encoder_get_bytes_written(encoder.handle, &written); static_cast<int>(e) != 0)
    return fail(e);
  return writer.write(std::span<const std::uint8_t>(output.data(), written));
}

constexpr std::string_view jpeg_ls_extensions[] = {"jls"};

}  // namespace

constinit const FormatRow jpeg_ls_row{.name = "JPEG-LS",
                                      .extensions = jpeg_ls_extensions,
                                      .probe = probe_jpeg_ls,
                                      .decode = decode_jpeg_ls_file,
                                      .save_format = SinglePlaneFormat::JpegLs,
                                      .encode = encode_jpeg_ls};

}  // namespace ij::io::format
