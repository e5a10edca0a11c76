// JPEG (ITU-T T.81, JFIF and Adobe APP14) through libjpeg-turbo's streaming API, so a probe reads only the
// markers up to the first scan. Grey images stay grey; YCbCr and RGB arrive as RGB; CMYK and YCCK are
// turned into RGB (Adobe files store inverted CMYK). The encoder (at the end) writes baseline JFIF
// (Annex K tables) without chroma sub-sampling, at quality 95 for saved planes.

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <fmt/format.h>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <vector>

#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/raster/detail.hpp"
#include "ij-io/raster/jpeg_errors.hpp"

namespace ij::io::raster {

namespace {

struct JpegSource {
  jpeg_source_mgr manager;
  ByteReader* reader;
};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  const auto chunk = src->reader->next_chunk();
  // A stream that ends early is an error here, not a grey tail: a cut file must not pass as an image.
  if (chunk.empty()) ERREXIT(cinfo, src->reader->io_error() ? JERR_FILE_READ : JERR_INPUT_EOF);
  src->manager.next_input_byte = chunk.data();
  src->manager.bytes_in_buffer = chunk.size();
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  if (count <= 0) return;
  const auto n = static_cast<std::uint64_t>(count);
  if (n <= src->manager.bytes_in_buffer) {
    src->manager.next_input_byte += n;
    src->manager.bytes_in_buffer -= n;
    return;
  }
  src->reader->skip(n - src->manager.bytes_in_buffer);
  src->manager.bytes_in_buffer = 0;
}

class JpegDecoder final : public RasterDecoder {
 public:
  JpegDecoder(ByteReader& reader, std::uint64_t alloc_limit) : reader_(reader), limit_(alloc_limit) {}
  ~JpegDecoder() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }

  std::expected<RasterInfo, IoError> read_info() override {
    if (!read_header()) return std::unexpected(failure());
    return info_;
  }

  std::expected<void, IoError> read_pixels(std::span<std::uint8_t> out) override {
    const std::uint64_t row_bytes = info_.width * channels(info_.layout);
    if (out.size() != row_bytes * info_.height) return std::unexpected(IoError::dimension_mismatch());
    if (cmyk_) cmyk_row_.resize(info_.width * 4);
    if (!read_rows(out.data(), row_bytes)) return std::unexpected(failure());
    return {};
  }

 private:
  IoError failure() const {
    if (reader_.io_error()) return *reader_.io_error();
    return IoError::image(errors_.message);
  }

  // Only trivially destructible locals below: libjpeg leaves these frames by longjmp.
  bool read_header() {
    cinfo_.err = install_jpeg_errors(errors_);
    if (setjmp(errors_.jump)) return false;
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    limit_jpeg_scans(cinfo_, errors_);
    cinfo_.mem->max_memory_to_use = static_cast<long>(limit_);
    source_.reader = &reader_;
    source_.manager.init_source = init_source;
    source_.manager.fill_input_buffer = fill_input_buffer;
    source_.manager.skip_input_data = skip_input_data;
    source_.manager.resync_to_restart = jpeg_resync_to_restart;
    source_.manager.term_source = term_source;
    source_.manager.next_input_byte = nullptr;
    source_.manager.bytes_in_buffer = 0;
    cinfo_.src = &source_.manager;
    jpeg_read_header(&cinfo_, TRUE);
    switch (cinfo_.jpeg_color_space) {
      case JCS_GRAYSCALE:
        cinfo_.out_color_space = JCS_GRAYSCALE;
        info_.layout = Layout::L8;
        break;
      case JCS_CMYK:
      case JCS_YCCK:
        cinfo_.out_color_space = JCS_CMYK;
        cmyk_ = true;
        info_.layout = Layout::Rgb8;
        break;
      default:
        cinfo_.out_color_space = JCS_RGB;
        info_.layout = Layout::Rgb8;
        break;
    }
    info_.width = cinfo_.image_width;
    info_.height = cinfo_.image_height;
    return true;
  }

  bool read_rows(std::uint8_t* out, std::uint64_t row_bytes) {
    if (setjmp(errors_.jump)) return false;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_width != info_.width || cinfo_.output_height != info_.height ||
        cinfo_.output_components != (cmyk_ ? 4 : static_cast<int>(channels(info_.layout))))
      ERREXIT(&cinfo_, JERR_CONVERSION_NOTIMPL);
    const bool inverted = cinfo_.saw_Adobe_marker;
    while (cinfo_.output_scanline < cinfo_.output_height) {
      std::uint8_t* row = out + static_cast<std::uint64_t>(cinfo_.output_scanline) * row_bytes;
      JSAMPROW target = cmyk_ ? cmyk_row_.data() : row;
      if (jpeg_read_scanlines(&cinfo_, &target, 1) != 1) ERREXIT(&cinfo_, JERR_INPUT_EOF);
      if (!cmyk_) continue;
      for (std::uint64_t x = 0; x < info_.width; ++x) {
        const unsigned c = cmyk_row_[4 * x], m = cmyk_row_[4 * x + 1], y = cmyk_row_[4 * x + 2],
                       k = cmyk_row_[4 * x + 3];
        const auto ink = [&](unsigned v) {
          return static_cast<std::uint8_t>(inverted ? (v * k + 127) / 255
                                                    : ((255 - v) * (255 - k) + 127) / 255);
        };
        row[3 * x] = ink(c);
        row[3 * x + 1] = ink(m);
        row[3 * x + 2] = ink(y);
      }
    }
    jpeg_abort_decompress(&cinfo_);
    return true;
  }

  ByteReader& reader_;
  std::uint64_t limit_;
  jpeg_decompress_struct cinfo_{};
  JpegErrors errors_{};
  JpegSource source_{};
  bool created_ = false;
  bool cmyk_ = false;
  std::vector<std::uint8_t> cmyk_row_;
  RasterInfo info_;
};

}  // namespace

std::unique_ptr<RasterDecoder> make_jpeg_decoder(ByteReader& reader, std::uint64_t alloc_limit) {
  return std::make_unique<JpegDecoder>(reader, alloc_limit);
}

namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;

// ---- Encoder ----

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
  JpegErrors error{};
  unsigned char* output = nullptr;
  unsigned long size = 0;
};

// Baseline JFIF at `quality` with every component sampled 1 × 1 and the standard Huffman tables, set
// through libjpeg itself so that nothing outside this code (such as the tuning variables of the environment
// that the TurboJPEG wrapper reads) changes the file. Only plain data is alive across setjmp; `file` gets
// the encoded bytes, `failure` the message.
bool run_jpeg(JpegState& state, const PlaneBuffer& plane, int quality, std::vector<std::uint8_t>& file,
              std::string& failure) {
  const bool rgb = plane.pixel_type() == PixelType::Rgb;
  const auto width = static_cast<JDIMENSION>(plane.width());
  const auto height = static_cast<JDIMENSION>(plane.height());
  const std::size_t row_bytes = std::size_t{width} * (rgb ? 3 : 1);
  auto* pixels = reinterpret_cast<JSAMPLE*>(const_cast<std::byte*>(plane.bytes().data()));
  jpeg_compress_struct& info = state.info;
  JpegErrors& error = state.error;
  unsigned char*& output = state.output;
  unsigned long& size = state.size;
  info.err = install_jpeg_errors(error);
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
  // Quality 95 scales the Annex K tables by (q × 10 + 50) / 100, quality 85 by (200 − 2q) / 100; forced to
  // baseline (1 to 255).
  jpeg_set_quality(&info, quality, TRUE);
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

std::expected<void, IoError> encode_jpeg(BufferedWriter& writer, const PlaneBuffer& plane,
                                         const std::filesystem::path&) {
  return encode_jpeg_at_quality(writer, plane, 95);
}

}  // namespace

std::expected<void, IoError> encode_jpeg_at_quality(BufferedWriter& writer, const PlaneBuffer& plane,
                                                    int quality) {
  const PixelType type = plane.pixel_type();
  if (type != PixelType::U8 && type != PixelType::Rgb) return std::unexpected(plane_needs_conversion("JPEG"));
  // libjpeg refuses sides above its own maximum with a longjmp; refusing first keeps the sentence ours.
  if (plane.width() > max_jpeg_side || plane.height() > max_jpeg_side)
    return std::unexpected(IoError::image(fmt::format("JPEG sides are limited to {} pixels, found {}×{}",
                                                      max_jpeg_side, plane.width(), plane.height())));
  std::vector<std::uint8_t> file;
  std::string failure;
  JpegState state;
  if (!run_jpeg(state, plane, quality, file, failure)) return std::unexpected(IoError::image(failure));
  frame_header_before_tables(file);
  return writer.write(std::span<const std::uint8_t>(file));
}

}  // namespace ij::io::raster

namespace ij::io::format {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view jpeg_extensions[] = {"jpg", "jpeg", "jpe", "jfif"};
bool jpeg_signature(std::span<const std::uint8_t> head) { return starts_with(head, "\xff\xd8\xff"sv); }
}  // namespace

constinit const FormatRow jpeg_row{.name = "JPEG",
                                   .extensions = jpeg_extensions,
                                   .signature = jpeg_signature,
                                   .codec = raster::make_jpeg_decoder,
                                   .save_format = SinglePlaneFormat::Jpeg,
                                   .encode = raster::encode_jpeg};

}  // namespace ij::io::format
