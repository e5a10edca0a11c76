// PNG (ISO/IEC 15948) through libpng. Palette images are expanded to RGB (RGBA with a tRNS chunk), grey
// images of 1, 2 and 4 bits to 8 bits; 16-bit samples are swapped to host order. The encoder (at the end)
// writes grey 8, grey 16 and truecolour 8 with the fast compression level and adaptive row filters.

#include <png.h>

#include <csetjmp>
#include <optional>

#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {

namespace {

// The one libpng error adapter of the decoder and the encoder. libpng reports failures by longjmp out of its
// error callback; the text is kept in `PngErrors`, which the codec object (or the caller of the function
// that calls setjmp) owns, never a frame that the jump skips, so the text survives the jump.
struct PngErrors {
  std::string message;
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  static_cast<PngErrors*>(png_get_error_ptr(png))->message = message ? message : "";
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

// Per-handle state for libpng's read callback, in the decoder object.
struct PngState {
  ByteReader* reader = nullptr;
  PngErrors errors;
};

// The ancillary chunks libpng knows, less tRNS (which gives palette images their alpha): nothing of them
// reaches the plane, and text and colour profiles are compressed, so they are skipped unread, never
// inflated or held. Unknown chunks are skipped by libpng's default.
constexpr png_byte ignored_chunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0"
    "sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
constexpr int ignored_chunk_count = sizeof ignored_chunks / 5;

void on_read(png_structp png, png_bytep data, std::size_t n) {
  auto* state = static_cast<PngState*>(png_get_io_ptr(png));
  if (state->reader->read(data, n) != n) png_error(png, "the file ends before the image data");
}

class PngDecoder final : public RasterDecoder {
 public:
  // The caller checks the decoded size against its allocation limit before it asks for pixels, and
  // libpng's own allocations beyond the row buffers are per chunk, capped below.
  explicit PngDecoder(ByteReader& reader) { state_.reader = &reader; }
  ~PngDecoder() override {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }

  std::expected<RasterInfo, IoError> read_info() override {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_.errors, on_error, on_warning);
    if (!png_) return std::unexpected(IoError::image("cannot create a PNG decoder"));
    info_ = png_create_info_struct(png_);
    if (!info_) return std::unexpected(IoError::image("cannot create a PNG decoder"));
    if (!read_header()) return std::unexpected(failure());
    return info_out_;
  }

  std::expected<void, IoError> read_pixels(std::span<std::uint8_t> out) override {
    // libpng sizes its row buffers when the transforms are applied, so that waits until the caller has
    // checked the decoded size against its limit.
    if (!start_rows()) return std::unexpected(failure());
    const std::uint64_t channels_after = png_get_channels(png_, info_);
    const std::uint64_t bits = png_get_bit_depth(png_, info_);
    if (rowbytes_ != info_out_.width * channels_after * (bits / 8) ||
        channels_after != channels(info_out_.layout) || bits / 8 != bytes_per_channel(info_out_.layout) ||
        out.size() != rowbytes_ * info_out_.height)
      return std::unexpected(IoError::dimension_mismatch());
    if (!read_rows(out.data())) return std::unexpected(failure());
    return {};
  }

 private:
  IoError failure() const {
    if (state_.reader->io_error()) return *state_.reader->io_error();
    return IoError::image(state_.errors.message.empty() ? std::string("PNG decoding failed")
                                                        : state_.errors.message);
  }

  // Only trivially destructible locals below: libpng leaves these frames by longjmp.
  bool read_header() {
    if (setjmp(png_jmpbuf(png_))) return false;
    png_set_read_fn(png_, &state_, on_read);
    // PNG's own 2^31 − 1 bound on width and height; the decoded size is bounded by the caller's limit.
    png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
    // One chunk's allocation stays at libpng's default cap: image data is streamed through zlib and the
    // length of an IDAT chunk is checked against the image's own size instead.
    png_set_chunk_malloc_max(png_, static_cast<png_alloc_size_t>(max_png_ancillary_chunk_bytes));
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, ignored_chunks, ignored_chunk_count);
    png_read_info(png_, info_);
    png_uint_32 width = 0, height = 0;
    int depth = 0, color = 0;
    png_get_IHDR(png_, info_, &width, &height, &depth, &color, nullptr, nullptr, nullptr);
    const bool wide = depth == 16;
    switch (color) {
      case PNG_COLOR_TYPE_PALETTE:
        png_set_palette_to_rgb(png_);
        if (png_get_valid(png_, info_, PNG_INFO_tRNS)) {
          png_set_tRNS_to_alpha(png_);
          info_out_.layout = Layout::Rgba8;
        } else {
          info_out_.layout = Layout::Rgb8;
        }
        break;
      case PNG_COLOR_TYPE_GRAY:
        if (depth < 8) png_set_expand_gray_1_2_4_to_8(png_);
        info_out_.layout = wide ? Layout::L16 : Layout::L8;
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        info_out_.layout = wide ? Layout::La16 : Layout::La8;
        break;
      case PNG_COLOR_TYPE_RGB:
        info_out_.layout = wide ? Layout::Rgb16 : Layout::Rgb8;
        break;
      default:
        info_out_.layout = wide ? Layout::Rgba16 : Layout::Rgba8;
        break;
    }
    if (wide) png_set_swap(png_);
    info_out_.width = width;
    info_out_.height = height;
    return true;
  }

  bool start_rows() {
    if (setjmp(png_jmpbuf(png_))) return false;
    passes_ = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    rowbytes_ = png_get_rowbytes(png_, info_);
    return true;
  }

  bool read_rows(std::uint8_t* out) {
    if (setjmp(png_jmpbuf(png_))) return false;
    // Row by row, pass by pass: interlaced images are combined in place, with no table of row pointers.
    for (int pass = 0; pass < passes_; ++pass)
      for (std::uint64_t y = 0; y < info_out_.height; ++y) png_read_row(png_, out + y * rowbytes_, nullptr);
    return true;
  }

  PngState state_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  RasterInfo info_out_;
  std::uint64_t rowbytes_ = 0;
  int passes_ = 1;
};

}  // namespace

std::unique_ptr<RasterDecoder> make_png_decoder(ByteReader& reader, std::uint64_t) {
  return std::make_unique<PngDecoder>(reader);
}

namespace {

// ---- Encoder ----

// The state that must survive libpng's jump: owned by the caller of `run_png`.
struct PngSink {
  BufferedWriter* writer;
  std::optional<IoError>* write_error;  // set by the write callback before it makes libpng fail
  PngErrors errors;
};

// False after a write failure, recorded in the sink; every temporary is gone when this returns.
bool png_write_piece(PngSink& sink, png_bytep data, png_size_t length) {
  auto r = sink.writer->write(std::span<const std::uint8_t>(data, length));
  if (r) return true;
  *sink.write_error = std::move(r).error();
  return false;
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  if (!png_write_piece(*static_cast<PngSink*>(png_get_io_ptr(png)), data, length))
    png_error(png, "write failed");
}

void on_flush(png_structp) {}

// The rows handed to libpng: the plane itself for 8-bit and RGB, big-endian copies for 16-bit.
struct PngRows {
  std::vector<png_bytep> pointers;
  std::vector<std::uint8_t> swapped;
};

// Runs the encoder. Returns false after a libpng failure (the message is in the sink). Only plain data is
// alive across setjmp.
bool run_png(PngSink& sink, const PngRows& rows, std::uint32_t width, std::uint32_t height, int bit_depth,
             int color_type) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink.errors, on_error, on_warning);
  if (!png) {
    sink.errors.message = "cannot create PNG encoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    sink.errors.message = "cannot create PNG encoder";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, on_write, on_flush);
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

std::expected<void, IoError> encode_png(BufferedWriter& writer, const ij::core::PlaneBuffer& plane,
                                        const std::filesystem::path&) {
  using ij::core::PixelType;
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
      return std::unexpected(plane_needs_conversion("PNG"));
  }
  for (std::uint32_t y = 0; y < height; ++y) rows.pointers[y] = base + std::size_t{y} * row_bytes;

  std::optional<IoError> write_error;
  PngSink sink{&writer, &write_error, {}};
  if (!run_png(sink, rows, width, height, bit_depth, color_type)) {
    if (write_error) return std::unexpected(std::move(*write_error));
    return std::unexpected(IoError::image(sink.errors.message));
  }
  return {};
}

}  // namespace

}  // namespace ij::io::raster

namespace ij::io::format {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view png_extensions[] = {"png"};
bool png_signature(std::span<const std::uint8_t> head) { return starts_with(head, "\x89PNG\r\n\x1a\n"sv); }
}  // namespace

constinit const FormatRow png_row{.name = "PNG",
                                  .extensions = png_extensions,
                                  .signature = png_signature,
                                  .codec = raster::make_png_decoder,
                                  .save_format = SinglePlaneFormat::Png,
                                  .encode = raster::encode_png};

}  // namespace ij::io::format
