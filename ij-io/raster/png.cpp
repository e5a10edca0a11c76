// PNG (ISO/IEC 15948) through libpng. Palette images are expanded to RGB (RGBA with a tRNS chunk), grey
// images of 1, 2 and 4 bits to 8 bits; 16-bit samples are swapped to host order.

#include <png.h>

#include <csetjmp>

#include "ij-io/limits.hpp"
#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {

namespace {

// Per-handle state for libpng's callbacks. It lives in the decoder object, never in a frame that a
// longjmp skips, so the error text survives the jump.
struct PngState {
  ByteReader* reader = nullptr;
  std::string error;
};

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  static_cast<PngState*>(png_get_error_ptr(png))->error = message;
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

// The ancillary chunks libpng knows, less tRNS (which gives palette images their alpha): nothing of them
// reaches the plane, and text and colour profiles are compressed, so they are skipped unread, never
// inflated or held. Unknown chunks are skipped by libpng's default.
constexpr png_byte ignored_chunks[] = "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0sBIT\0"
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
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state_, on_error, on_warning);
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
    return IoError::image(state_.error.empty() ? std::string("PNG decoding failed") : state_.error);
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

}  // namespace ij::io::raster
