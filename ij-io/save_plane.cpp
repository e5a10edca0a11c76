// Encoders follow PNG (ISO/IEC 15948), JPEG baseline with JFIF (ISO/IEC 10918-1 Annex K tables), JPEG-LS
// (ISO/IEC 14495-1) and JPEG 2000 Part 1 (ISO/IEC 15444-1, JP2 container of Annex I).
#include "ij-io/save_plane.hpp"

#include <charls/charls_jpegls_encoder.h>
#include <fmt/format.h>
#include <openjpeg.h>
#include <png.h>
// clang-format off
#include <cstdio>  // libjpeg's header needs FILE first
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ij-io/messages.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/save.hpp"
#include "ij-io/volume_data.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/raster/jpeg_errors.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::PixelArray;
using ij::core::PixelType;
using ij::core::PlaneBuffer;
using ij::core::Rgb8;

namespace {

constexpr std::size_t plane_writer_bytes = 8 << 10;
constexpr std::string_view jpeg2000_context = "JPEG2000";

std::string_view format_name(SinglePlaneFormat format) {
  switch (format) {
    case SinglePlaneFormat::Png:
      return "PNG";
    case SinglePlaneFormat::Jpeg:
      return "JPEG";
    case SinglePlaneFormat::JpegLs:
      return "JPEG-LS";
    case SinglePlaneFormat::Jpeg2000:
      return "JPEG2000";
  }
  return "?";
}

IoError needs_conversion(SinglePlaneFormat format) {
  return IoError::unsupported_pixel_format(
      fmt::format("{} cannot save these pixels without conversion; convert explicitly or use TIFF, Zarr, "
                  "MetaImage or NIfTI",
                  format_name(format)));
}

IoError jpeg2000_error(std::string_view message) {
  return IoError::context(jpeg2000_context, std::string(message));
}

// ---- PNG ----

// libpng reports failures by longjmp out of its callbacks; the state that must survive the jump lives here,
// outside the frames that are skipped, and holds nothing with a destructor that the jump could bypass.
struct PngSink {
  BufferedWriter* writer;
  std::optional<IoError>* write_error;  // set by the write callback before it makes libpng fail
  char message[256];
};

// False after a write failure, recorded in the sink; every temporary is gone when this returns.
bool png_write_piece(PngSink& sink, png_bytep data, png_size_t length) {
  auto r = sink.writer->write(std::span<const std::uint8_t>(data, length));
  if (r) return true;
  *sink.write_error = std::move(r).error();
  return false;
}

void png_write_callback(png_structp png, png_bytep data, png_size_t length) {
  if (!png_write_piece(*static_cast<PngSink*>(png_get_io_ptr(png)), data, length))
    png_error(png, "write failed");
}

void png_flush_callback(png_structp) {}

[[noreturn]] void png_error_callback(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", message ? message : "PNG encoder failed");
  png_longjmp(png, 1);
}

void png_warning_callback(png_structp, png_const_charp) {}

// The rows handed to libpng: the plane itself for 8-bit and RGB, big-endian copies for 16-bit.
struct PngRows {
  std::vector<png_bytep> pointers;
  std::vector<std::uint8_t> swapped;
};

// Runs the encoder. Returns false after a libpng failure (the message is in the sink). Only plain data is
// alive across setjmp.
bool run_png(PngSink& sink, const PngRows& rows, std::uint32_t width, std::uint32_t height, int bit_depth,
             int color_type) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_error_callback, png_warning_callback);
  if (!png) {
    std::snprintf(sink.message, sizeof sink.message, "cannot create PNG encoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.message, sizeof sink.message, "cannot create PNG encoder");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_write_callback, png_flush_callback);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.pointers.data()));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::expected<void, IoError> encode_png(BufferedWriter& writer, const PlaneBuffer& plane) {
  const auto width = static_cast<std::uint32_t>(plane.width());
  const auto height = static_cast<std::uint32_t>(plane.height());
  int bit_depth = 8, color_type = PNG_COLOR_TYPE_GRAY;
  PngRows rows;
  rows.pointers.resize(height);
  auto* base = reinterpret_cast<png_bytep>(const_cast<std::byte*>(plane.bytes().data()));
  std::size_t row_bytes = width;
  switch (plane.pixel_type()) {
    case PixelType::U8:
      break;
    case PixelType::Rgb:
      color_type = PNG_COLOR_TYPE_RGB;
      row_bytes = std::size_t{width} * 3;
      break;
    case PixelType::U16: {
      // PNG stores 16-bit samples most significant byte first.
      bit_depth = 16;
      row_bytes = std::size_t{width} * 2;
      const auto samples = plane.get_if<std::uint16_t>()->samples();
      rows.swapped.resize(samples.size() * 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        rows.swapped[2 * i] = static_cast<std::uint8_t>(samples[i] >> 8);
        rows.swapped[2 * i + 1] = static_cast<std::uint8_t>(samples[i] & 0xff);
      }
      base = rows.swapped.data();
      break;
    }
    case PixelType::F32:
      return std::unexpected(needs_conversion(SinglePlaneFormat::Png));
  }
  for (std::uint32_t y = 0; y < height; ++y) rows.pointers[y] = base + std::size_t{y} * row_bytes;

  std::optional<IoError> write_error;
  PngSink sink{&writer, &write_error, {}};
  if (!run_png(sink, rows, width, height, bit_depth, color_type)) {
    if (write_error) return std::unexpected(std::move(*write_error));
    return std::unexpected(IoError::image(sink.message));
  }
  return {};
}

// ---- JPEG ----

// libjpeg places the quantisation tables before the frame header; the file form here has the frame header
// first, right after the JFIF segment. Moves the frame header segment in front of the first table segment
// (both lie between the start of image and the scan; the bytes of every segment stay as they are).
void frame_header_before_tables(std::span<std::uint8_t> file) {
  std::size_t first_table = 0, frame = 0, frame_end = 0;
  std::size_t at = 2;
  while (at + 4 <= file.size() && file[at] == 0xFF) {
    const std::uint8_t marker = file[at + 1];
    if (marker == 0xDA) break;  // the scan: no segment headers after it
    const std::size_t end = at + 2 + (std::size_t{file[at + 2]} << 8 | file[at + 3]);
    if (end > file.size()) return;
    if (marker == 0xDB && first_table == 0) first_table = at;
    if (marker == 0xC0) {
      frame = at;
      frame_end = end;
      break;
    }
    at = end;
  }
  if (first_table != 0 && frame > first_table)
    std::rotate(file.begin() + static_cast<std::ptrdiff_t>(first_table),
                file.begin() + static_cast<std::ptrdiff_t>(frame),
                file.begin() + static_cast<std::ptrdiff_t>(frame_end));
}

// Everything the encoder changes between setjmp and a jump: owned by the caller of `run_jpeg`, so that none
// of it is a local of the function that called setjmp.
struct JpegState {
  jpeg_compress_struct info{};
  raster::JpegErrors error{};
  unsigned char* output = nullptr;
  unsigned long size = 0;
};

// Baseline JFIF at quality 95 with every component sampled 1 × 1 and the standard Huffman tables, set
// through libjpeg itself so that nothing outside this code (such as the tuning variables of the environment
// that the TurboJPEG wrapper reads) changes the file. Only plain data is alive across setjmp; `file` gets
// the encoded bytes, `failure` the message.
bool run_jpeg(JpegState& state, const PlaneBuffer& plane, std::vector<std::uint8_t>& file,
              std::string& failure) {
  const bool rgb = plane.pixel_type() == PixelType::Rgb;
  const auto width = static_cast<JDIMENSION>(plane.width());
  const auto height = static_cast<JDIMENSION>(plane.height());
  const std::size_t row_bytes = std::size_t{width} * (rgb ? 3 : 1);
  auto* pixels = reinterpret_cast<JSAMPLE*>(const_cast<std::byte*>(plane.bytes().data()));
  jpeg_compress_struct& info = state.info;
  raster::JpegErrors& error = state.error;
  unsigned char*& output = state.output;
  unsigned long& size = state.size;
  info.err = raster::install_jpeg_errors(error);
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(output);
    failure = error.message;
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &output, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = rgb ? 3 : 1;
  info.in_color_space = rgb ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  // Quality 95 scales the Annex K tables by (q × 10 + 50) / 100, forced to baseline (1 to 255).
  jpeg_set_quality(&info, 95, TRUE);
  info.dct_method = JDCT_ISLOW;
  info.optimize_coding = FALSE;
  for (int c = 0; c < info.num_components; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = pixels + std::size_t{info.next_scanline} * row_bytes;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  file.assign(output, output + size);
  std::free(output);
  output = nullptr;
  return true;
}

std::expected<void, IoError> encode_jpeg(BufferedWriter& writer, const PlaneBuffer& plane) {
  const PixelType type = plane.pixel_type();
  if (type != PixelType::U8 && type != PixelType::Rgb)
    return std::unexpected(needs_conversion(SinglePlaneFormat::Jpeg));
  if (plane.width() > max_codec_side || plane.height() > max_codec_side)
    return std::unexpected(IoError::image(fmt::format("JPEG sides are limited to {} pixels, found {}×{}",
                                                      max_codec_side, plane.width(), plane.height())));
  std::vector<std::uint8_t> file;
  std::string failure;
  JpegState state;
  if (!run_jpeg(state, plane, file, failure)) return std::unexpected(IoError::image(failure));
  frame_header_before_tables(file);
  return writer.write(std::span<const std::uint8_t>(file));
}

// ---- JPEG-LS ----

std::expected<void, IoError> encode_jpeg_ls(BufferedWriter& writer, const PlaneBuffer& plane) {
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

// ---- JPEG 2000 ----

// The in-memory file OpenJPEG writes, seeks and skips in; it never grows past the output cap.
struct Jpeg2000Output {
  std::vector<std::uint8_t> bytes;
  std::uint64_t position = 0;
};

OPJ_SIZE_T jpeg2000_write(void* data, OPJ_SIZE_T length, void* user) {
  auto* out = static_cast<Jpeg2000Output*>(user);
  if (length > max_jpeg2000_output_bytes || out->position > max_jpeg2000_output_bytes - length)
    return static_cast<OPJ_SIZE_T>(-1);
  const std::uint64_t end = out->position + length;
  // A write after a seek past the end fills the gap with zero bytes.
  if (end > out->bytes.size()) out->bytes.resize(end, 0);
  std::memcpy(out->bytes.data() + out->position, data, length);
  out->position = end;
  return length;
}

OPJ_OFF_T jpeg2000_skip(OPJ_OFF_T count, void* user) {
  auto* out = static_cast<Jpeg2000Output*>(user);
  if (count < 0) {
    if (static_cast<std::uint64_t>(-count) > out->position) return -1;
    out->position -= static_cast<std::uint64_t>(-count);
    return count;
  }
  const auto forward = static_cast<std::uint64_t>(count);
  if (forward > max_jpeg2000_output_bytes || out->position > max_jpeg2000_output_bytes - forward) return -1;
  out->position += forward;
  return count;
}

OPJ_BOOL jpeg2000_seek(OPJ_OFF_T target, void* user) {
  auto* out = static_cast<Jpeg2000Output*>(user);
  if (target < 0 || static_cast<std::uint64_t>(target) > max_jpeg2000_output_bytes) return OPJ_FALSE;
  out->position = static_cast<std::uint64_t>(target);
  return OPJ_TRUE;
}

// OpenJPEG's messages are not shown to the user; the fixed texts below are.
void jpeg2000_quiet(const char*, void*) {}

struct Jpeg2000Handles {
  opj_image_t* image = nullptr;
  opj_codec_t* codec = nullptr;
  opj_stream_t* stream = nullptr;
  ~Jpeg2000Handles() {
    if (stream) opj_stream_destroy(stream);
    if (codec) opj_destroy_codec(codec);
    if (image) opj_image_destroy(image);
  }
};

/// ⌊log2(n)⌋ + 1 for n ≥ 1.
std::uint32_t bit_width_of(std::uint64_t n) { return static_cast<std::uint32_t>(std::bit_width(n)); }

template <class T>
void fill_components(opj_image_t& image, const PixelArray<T>& array) {
  const auto samples = array.samples();
  if constexpr (std::is_same_v<T, Rgb8>) {
    OPJ_INT32* r = image.comps[0].data;
    OPJ_INT32* g = image.comps[1].data;
    OPJ_INT32* b = image.comps[2].data;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      r[i] = samples[i].r;
      g[i] = samples[i].g;
      b[i] = samples[i].b;
    }
  } else {
    OPJ_INT32* out = image.comps[0].data;
    for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<OPJ_INT32>(samples[i]);
  }
}

std::expected<void, IoError> encode_jpeg2000(BufferedWriter& writer, const PlaneBuffer& plane,
                                             const fs::path& container_path) {
  const PixelType type = plane.pixel_type();
  if (type == PixelType::F32)
    return std::unexpected(
        jpeg2000_error("JPEG2000 saves unsigned 8/16-bit gray or RGB8; use TIFF for float"));
  const std::uint64_t width = plane.width(), height = plane.height();
  const std::uint32_t components = type == PixelType::Rgb ? 3 : 1;
  const auto samples = ij::core::checked_product({width, height, components});
  if (width == 0 || height == 0 || !samples || *samples >= (std::uint64_t{1} << 62))
    return std::unexpected(invalid_volume_dimensions());
  if (*samples > max_jpeg2000_samples)
    return std::unexpected(jpeg2000_error("Native encoder component buffers exceed 256 MiB"));

  const std::uint32_t precision = type == PixelType::U16 ? 16 : 8;
  opj_image_cmptparm_t parameters[3] = {};
  for (std::uint32_t i = 0; i < components; ++i) {
    parameters[i].dx = 1;
    parameters[i].dy = 1;
    parameters[i].w = static_cast<OPJ_UINT32>(width);
    parameters[i].h = static_cast<OPJ_UINT32>(height);
    parameters[i].x0 = 0;
    parameters[i].y0 = 0;
    parameters[i].prec = precision;
    parameters[i].sgnd = 0;
  }
  Jpeg2000Handles h;
  h.image = opj_image_create(components, parameters, components == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!h.image) return std::unexpected(jpeg2000_error("Cannot allocate encoder image"));
  h.image->x0 = 0;
  h.image->y0 = 0;
  h.image->x1 = static_cast<OPJ_UINT32>(width);
  h.image->y1 = static_cast<OPJ_UINT32>(height);
  for (std::uint32_t i = 0; i < components; ++i)
    if (!h.image->comps[i].data) return std::unexpected(jpeg2000_error("Cannot allocate encoder samples"));
  plane.visit([&](const auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    if constexpr (!std::is_same_v<T, float>) fill_components(*h.image, array);
  });

  opj_cparameters_t encoder{};
  opj_set_default_encoder_parameters(&encoder);
  encoder.tcp_numlayers = 1;
  encoder.tcp_rates[0] = 0;  // lossless
  encoder.cp_disto_alloc = 1;
  encoder.irreversible = 0;  // the reversible 5/3 wavelet
  encoder.numresolution = static_cast<int>(std::min<std::uint32_t>(bit_width_of(std::min(width, height)), 6));

  const bool jp2 = lowercase_extension(container_path) == "jp2";
  h.codec = opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  Jpeg2000Output output;
  h.stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  if (!h.codec || !h.stream) return std::unexpected(jpeg2000_error("Cannot create encoder"));
  opj_set_error_handler(h.codec, jpeg2000_quiet, nullptr);
  opj_set_warning_handler(h.codec, jpeg2000_quiet, nullptr);
  opj_set_info_handler(h.codec, jpeg2000_quiet, nullptr);
  opj_stream_set_user_data(h.stream, &output, nullptr);
  opj_stream_set_write_function(h.stream, jpeg2000_write);
  opj_stream_set_skip_function(h.stream, jpeg2000_skip);
  opj_stream_set_seek_function(h.stream, jpeg2000_seek);

  if (!opj_setup_encoder(h.codec, &encoder, h.image) || !opj_start_compress(h.codec, h.image, h.stream) ||
      !opj_encode(h.codec, h.stream) || !opj_end_compress(h.codec, h.stream))
    return std::unexpected(jpeg2000_error("Lossless encoding failed"));
  return writer.write(std::span<const std::uint8_t>(output.bytes));
}

std::expected<void, IoError> encode(BufferedWriter& writer, const PlaneBuffer& plane,
                                    SinglePlaneFormat format, const fs::path& container_path) {
  switch (format) {
    case SinglePlaneFormat::Png:
      return encode_png(writer, plane);
    case SinglePlaneFormat::Jpeg:
      return encode_jpeg(writer, plane);
    case SinglePlaneFormat::JpegLs:
      return encode_jpeg_ls(writer, plane);
    case SinglePlaneFormat::Jpeg2000:
      return encode_jpeg2000(writer, plane, container_path);
  }
  return std::unexpected(
      IoError::message(fmt::format("Unknown single-plane format {}", static_cast<int>(format))));
}

}  // namespace

std::vector<std::uint8_t> collect_plane_bytes(const PixelArray<std::uint8_t>& plane) {
  const auto s = plane.samples();
  return {s.begin(), s.end()};
}

std::vector<std::uint16_t> collect_plane_samples(const PixelArray<std::uint16_t>& plane) {
  const auto s = plane.samples();
  return {s.begin(), s.end()};
}

std::expected<void, IoError> save_single_plane(const fs::path& destination,
                                               const ij::core::SharedPlane& plane, SinglePlaneFormat format,
                                               const fs::path& container_path) {
  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  if (plane->width() >> 32 != 0 || plane->height() >> 32 != 0)
    return std::unexpected(IoError::dimension_mismatch());
  BufferedWriter writer(temp->fd(), plane_writer_bytes);
  if (auto r = encode(writer, *plane, format, container_path); !r) return r;
  if (auto r = writer.flush(); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

}  // namespace ij::io
