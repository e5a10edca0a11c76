/*
 * Builds image files in memory for tests and returns each as a byte vector, with a plain libjpeg
 * decoder to compare results against. The encoders share no state: each creates its library
 * object, feeds it the samples, finishes the stream and frees the object before returning. CharLS
 * and OpenJPEG results are checked with EXPECT, which records a failure and carries on, whereas a
 * libjpeg error ends the test program through the standard handler.
 */
#pragma once
// Fixture writers for the codec tests: files are made in the test with the same libraries the readers
// use (CharLS, OpenJPEG, libpng), byte helpers, and a scratch folder removed at the end.

#include <charls/charls.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <openjpeg.h>
#include <png.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ij-core/tests/temp_dir.hpp"

namespace ij::io::testing {

using Bytes = std::vector<std::uint8_t>;

// The span borrows the vector's memory, so it is valid only until the vector is resized or
// destroyed.
inline std::span<const std::byte> as_bytes(const Bytes& b) { return std::as_bytes(std::span(b)); }

// The casts keep the low 16 bits of `v` and drop the rest: 0x1234 is appended as 12 34.
inline void put_be16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put_be32(Bytes& b, std::uint32_t v) {
  put_be16(b, v >> 16);
  put_be16(b, v & 0xFFFF);
}
inline void put_le16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Low half first, each half low byte first: 0x12345678 is appended as 78 56 34 12.
inline void put_le32(Bytes& b, std::uint32_t v) {
  put_le16(b, v & 0xFFFF);
  put_le16(b, v >> 16);
}
// `more` must be a different vector from `b`, since insert may not take its range from the vector
// it changes.
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
inline void append_text(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }

// ---- JPEG ----------------------------------------------------------------------------------------

/// A JPEG of `components` samples per pixel in colour space `space`: baseline at quality 95 by default, or
/// written with the scan script `scans` (progressive when the script says so).
inline Bytes encode_jpeg(std::uint32_t w, std::uint32_t h, int components, J_COLOR_SPACE space,
                         const Bytes& samples, int quality = 95,
                         const std::vector<jpeg_scan_info>& scans = {}) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error handler has to be in place before the create call, which may already report through
  // it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Starting from a null pointer, libjpeg allocates and grows the buffer itself; `out` and `size`
  // hold the final values only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = space;
  // Needs the input colour space and component count set above, from which it picks the colour
  // space of the file. It resets quality and scan script, so both are set after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (!scans.empty()) {
    // libjpeg keeps this pointer and does not copy the array, so `scans` must live until
    // compression has finished.
    c.scan_info = scans.data();
    c.num_scans = static_cast<int>(scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are packed without padding: with w = 4 and 3 components, row 2 starts at byte 24. The
    // cast only satisfies the non-const parameter type; the samples are not written to.
    JSAMPROW row = const_cast<JSAMPROW>(samples.data() + y * w * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes bytes(out, out + size);
  // The buffer came from malloc inside libjpeg and destroying the compressor does not release it,
  // so it is freed here once copied.
  std::free(out);
  return bytes;
}

// What libjpeg itself decodes from the bytes, with its default settings (warnings ignored): the reference
// for our reader.
inline Bytes reference_jpeg_decode(const Bytes& file, J_COLOR_SPACE out_space) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), file.size());
  jpeg_read_header(&d, TRUE);
  // Must stand between reading the header, which sets a default here, and starting decompression,
  // which fixes the output layout from it.
  d.out_color_space = out_space;
  jpeg_start_decompress(&d);
  Bytes out(static_cast<std::size_t>(d.output_width) * d.output_height * d.output_components);
  // jpeg_read_scanlines advances output_scanline, so the loop has no counter of its own. All rows
  // must be read before jpeg_finish_decompress, which otherwise raises an error.
  while (d.output_scanline < d.output_height) {
    JSAMPROW row =
        out.data() + static_cast<std::size_t>(d.output_scanline) * d.output_width * d.output_components;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// ---- JPEG-LS -------------------------------------------------------------------------------------

/// A lossless JPEG-LS stream of one component (`bits` ≤ 8: one byte per sample, else native 16-bit).
inline Bytes encode_jls(const void* samples, std::size_t sample_bytes, std::uint32_t width,
                        std::uint32_t height, int bits, int components = 1) {
  charls_jpegls_encoder* enc = charls_jpegls_encoder_create();
  charls_frame_info frame{width, height, bits, components};
  EXPECT_EQ(charls_jpegls_encoder_set_frame_info(enc, &frame), charls::jpegls_errc::success);
  std::size_t capacity = 0;
  // The estimate depends on the frame info, so that is set first. It is only a capacity; the
  // vector is cut to the bytes really written at the end.
  EXPECT_EQ(charls_jpegls_encoder_get_estimated_destination_size(enc, &capacity),
            charls::jpegls_errc::success);
  Bytes out(capacity);
  EXPECT_EQ(charls_jpegls_encoder_set_destination_buffer(enc, out.data(), out.size()),
            charls::jpegls_errc::success);
  // Stride 0 lets CharLS work out the row length itself, which means rows without padding.
  EXPECT_EQ(charls_jpegls_encoder_encode_from_buffer(enc, samples, sample_bytes, 0),
            charls::jpegls_errc::success);
  std::size_t written = 0;
  EXPECT_EQ(charls_jpegls_encoder_get_bytes_written(enc, &written), charls::jpegls_errc::success);
  charls_jpegls_encoder_destroy(enc);
  out.resize(written);
  return out;
}

// ---- JPEG 2000 -----------------------------------------------------------------------------------

struct J2kComponent {
  std::vector<std::int32_t> samples;  // w/dx × h/dy values
  int precision = 8;
  bool is_signed = false;
  // Subsampling steps: in an 8×8 image, a component with dx = dy = 2 holds 4×4 = 16 samples.
  int dx = 1, dy = 1;
};

// Stands in for a seekable output file. After every callback `bytes` reaches at least to
// `position`, which is where the next write lands.
struct OutBuffer {
  Bytes bytes;
  std::uint64_t position = 0;
};

// Overwrites in place and grows only past the end: with 10 bytes held and position 4, writing 3
// replaces bytes 4 to 6 and the size stays 10.
inline OPJ_SIZE_T j2k_write(void* data, OPJ_SIZE_T n, void* user) {
  auto* o = static_cast<OutBuffer*>(user);
  if (o->bytes.size() < o->position + n) o->bytes.resize(o->position + n);
  std::memcpy(o->bytes.data() + o->position, data, n);
  o->position += n;
  return n;
}
inline OPJ_OFF_T j2k_skip(OPJ_OFF_T n, void* user) {
  auto* o = static_cast<OutBuffer*>(user);
  // A negative `n` also works, because unsigned addition wraps: position 10 and n = -4 give 6.
  // Skipping past the end fills the gap with zeros.
  o->position += static_cast<std::uint64_t>(n);
  if (o->bytes.size() < o->position) o->bytes.resize(o->position);
  return n;
}
// `to` counts from the start of the output. Going back keeps the bytes already written, so the
// encoder can fill in lengths it learns later.
inline OPJ_BOOL j2k_seek(OPJ_OFF_T to, void* user) {
  auto* o = static_cast<OutBuffer*>(user);
  o->position = static_cast<std::uint64_t>(to);
  if (o->bytes.size() < o->position) o->bytes.resize(o->position);
  return OPJ_TRUE;
}

/// A lossless (5/3 wavelet, one layer) JPEG 2000 file: a JP2 file when `jp2`, else a bare codestream.
inline Bytes encode_j2k(std::uint32_t width, std::uint32_t height, std::vector<J2kComponent> comps, bool jp2,
                        OPJ_COLOR_SPACE space = OPJ_CLRSPC_UNSPECIFIED, int tile = 0) {
  std::vector<opj_image_cmptparm_t> params(comps.size());
  for (std::size_t i = 0; i < comps.size(); ++i) {
    params[i] = {};
    params[i].dx = static_cast<OPJ_UINT32>(comps[i].dx);
    params[i].dy = static_cast<OPJ_UINT32>(comps[i].dy);
    params[i].w = width;
    params[i].h = height;
    params[i].prec = static_cast<OPJ_UINT32>(comps[i].precision);
    params[i].sgnd = comps[i].is_signed ? 1 : 0;
  }
  opj_image_t* image = opj_image_create(static_cast<OPJ_UINT32>(comps.size()), params.data(), space);
  // The image area on the reference grid is separate from the component sizes and has to be set by
  // hand.
  image->x0 = 0;
  image->y0 = 0;
  image->x1 = width;
  image->y1 = height;
  // Each component has room for width × height values here, so `samples` must not hold more than
  // that.
  for (std::size_t i = 0; i < comps.size(); ++i)
    std::copy(comps[i].samples.begin(), comps[i].samples.end(), image->comps[i].data);
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  // Rate 0 sets no size limit for the single layer, so nothing is cut away and the result stays
  // lossless.
  p.tcp_rates[0] = 0;
  p.cp_disto_alloc = 1;
  // Three resolutions mean two halvings: 32×32 is also stored as 16×16 and 8×8.
  p.numresolution = 3;
  // With tile 0 the whole image is one tile.
  if (tile) {
    p.tile_size_on = OPJ_TRUE;
    p.cp_tdx = tile;
    p.cp_tdy = tile;
  }
  opj_codec_t* codec = opj_create_compress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  EXPECT_TRUE(opj_setup_encoder(codec, &p, image));
  OutBuffer out;
  // OPJ_FALSE makes this an output stream. It gets no function to free `out`, which remains a
  // local and must outlive the stream.
  opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
  opj_stream_set_user_data(stream, &out, nullptr);
  opj_stream_set_write_function(stream, j2k_write);
  opj_stream_set_skip_function(stream, j2k_skip);
  opj_stream_set_seek_function(stream, j2k_seek);
  EXPECT_TRUE(opj_start_compress(codec, image, stream));
  EXPECT_TRUE(opj_encode(codec, stream));
  // The output is complete only after this call, which writes the end of the codestream and, for
  // JP2, settles the box length.
  EXPECT_TRUE(opj_end_compress(codec, stream));
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  return out.bytes;
}

// ---- PNG -----------------------------------------------------------------------------------------

/// A PNG of the given colour type and depth; `samples` hold rows top to bottom, 16-bit values big-endian
/// as PNG stores them. A palette (RGB triples) and tRNS alpha can be given for palette images.
inline Bytes encode_png(std::uint32_t width, std::uint32_t height, int color_type, int depth,
                        const Bytes& samples, const Bytes& palette = {}, const Bytes& trns = {},
                        bool interlaced = false) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over the file in pieces; each is appended to `out`, reached through the io
  // pointer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // PLTE and tRNS must be set before png_write_info, which writes the chunks that precede the
  // image data. Six palette bytes make two entries.
  if (!palette.empty()) {
    std::vector<png_color> colors(palette.size() / 3);
    for (std::size_t i = 0; i < colors.size(); ++i)
      colors[i] = {palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]};
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
  }
  // One alpha byte per palette entry, in order; entries beyond the end of `trns` stay opaque.
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  // Taking the row length from the total covers any depth and channel count: 24 bytes over 2 rows
  // give 12 each. `height` must not be 0 and rows must be equally long.
  const std::size_t row_bytes = samples.size() / height;
  const int passes = png_set_interlace_handling(png);
  // Adam7 takes 7 passes, otherwise there is 1. Every pass is given all full rows, and libpng
  // picks out the pixels that belong to it.
  for (int pass = 0; pass < passes; ++pass)
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, samples.data() + y * row_bytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace ij::io::testing
