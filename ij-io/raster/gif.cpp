// GIF 87a/89a through giflib. The first image of the file is drawn onto the logical screen, whose size
// is the image's size; pixels outside the frame and transparent pixels stay (0, 0, 0) with alpha 0.

#include <gif_lib.h>

#include <algorithm>
#include <vector>

#include "ij-io/format/row.hpp"
#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {

namespace {

// Draws the first frame of a GIF onto an RGBA canvas of the logical screen's size. read_info opens
// the stream and reports the screen size; read_pixels then walks the records, remembers the
// transparent index from a graphics control extension, and hands over to draw_frame at the first
// image. All of them share the giflib handle, whose position in the stream only moves forward, so
// read_info must succeed first and read_pixels can serve one call per decoder. giflib pulls its
// bytes through this callback, where a short count signals the end or a failure.
int on_read(GifFileType* gif, GifByteType* out, int n) {
  auto* reader = static_cast<ByteReader*>(gif->UserData);
  return static_cast<int>(reader->read(out, static_cast<std::size_t>(n)));
}

class GifDecoder final : public RasterDecoder {
 public:
  explicit GifDecoder(ByteReader& reader) : reader_(reader) {}
  ~GifDecoder() override {
    // The handle is null when read_info was not called or the open failed, and there is then
    // nothing to close.
    if (gif_) DGifCloseFile(gif_, nullptr);
  }

  std::expected<RasterInfo, IoError> read_info() override {
    int error = 0;
    // The reader travels as giflib's user data, so it must outlive the handle. Opening already
    // reads the signature and the screen descriptor.
    gif_ = DGifOpen(&reader_, on_read, &error);
    if (!gif_) return std::unexpected(failure(error));
    return RasterInfo{static_cast<std::uint64_t>(std::max(gif_->SWidth, 0)),
                      static_cast<std::uint64_t>(std::max(gif_->SHeight, 0)), Layout::Rgba8};
  }

  std::expected<void, IoError> read_pixels(std::span<std::uint8_t> out) override {
    const std::uint64_t width = static_cast<std::uint64_t>(gif_->SWidth);
    const std::uint64_t height = static_cast<std::uint64_t>(gif_->SHeight);
    // draw_frame writes by computed offsets without further checks on the buffer, so the size must
    // match exactly.
    if (out.size() != width * height * 4) return std::unexpected(IoError::dimension_mismatch());
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    // This value is -1, which no 8-bit index equals, so a frame without a control extension is
    // drawn opaque.
    int transparent = NO_TRANSPARENT_COLOR;
    while (true) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_, &record) == GIF_ERROR) return std::unexpected(failure(gif_->Error));
      if (record == TERMINATE_RECORD_TYPE)
        return std::unexpected(IoError::image("the GIF file holds no image"));
      if (record == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return std::unexpected(failure(gif_->Error));
        // giflib puts the length of the block in its first byte and the data after it. If several
        // control extensions precede the image, the last valid one counts.
        if (code == GRAPHICS_EXT_FUNC_CODE && block) {
          GraphicsControlBlock gcb{};
          if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
        }
        // The remaining sub-blocks must be consumed up to the null terminator, or the next record
        // type would be read from the middle of the extension.
        while (block) {
          if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return std::unexpected(failure(gif_->Error));
        }
        continue;
      }
      if (record != IMAGE_DESC_RECORD_TYPE) continue;
      if (DGifGetImageDesc(gif_) == GIF_ERROR) return std::unexpected(failure(gif_->Error));
      return draw_frame(out, width, height, transparent);
    }
  }

 private:
  IoError failure(int code) const {
    // A read failure reaches giflib only as a short count, so the reader's own error is reported
    // first, as the more exact cause.
    if (reader_.io_error()) return *reader_.io_error();
    const char* text = GifErrorString(code);
    return IoError::image(text ? text : "GIF decoding failed");
  }

  std::expected<void, IoError> draw_frame(std::span<std::uint8_t> out, std::uint64_t width,
                                          std::uint64_t height, int transparent) {
    const GifImageDesc& frame = gif_->Image;
    // A frame's local colour table replaces the global one.
    const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif_->SColorMap;
    if (!map) return std::unexpected(IoError::image("the GIF image has no color table"));
    if (frame.Width <= 0 || frame.Height <= 0)
      return std::unexpected(IoError::image("the GIF image has no pixels"));
    const auto frame_width = static_cast<std::uint64_t>(frame.Width);
    const auto frame_height = static_cast<std::uint64_t>(frame.Height);
    // One row of indices at a time: a frame larger than the screen costs no more than its width.
    std::vector<GifPixelType> row(frame_width);
    // Interlaced frames arrive in four passes: rows 0, 8, ...; 4, 12, ...; 2, 6, ...; 1, 3, ...
    constexpr std::uint64_t starts[] = {0, 4, 2, 1};
    // For 10 rows the passes visit 0, 8; then 4; then 2, 6; then 1, 3, 5, 7, 9, so each row comes
    // up once.
    constexpr std::uint64_t steps[] = {8, 8, 4, 2};
    const int passes = frame.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const std::uint64_t start = frame.Interlace ? starts[pass] : 0;
      const std::uint64_t step = frame.Interlace ? steps[pass] : 1;
      for (std::uint64_t fy = start; fy < frame_height; fy += step) {
        // The line is decoded even when it falls below the screen: rows arrive in stream order,
        // and a later interlace pass returns to rows that are visible.
        if (DGifGetLine(gif_, row.data(), frame.Width) == GIF_ERROR)
          return std::unexpected(failure(gif_->Error));
        const std::uint64_t y = static_cast<std::uint64_t>(std::max(frame.Top, 0)) + fy;
        if (y >= height) continue;
        for (std::uint64_t fx = 0; fx < frame_width; ++fx) {
          const std::uint64_t x = static_cast<std::uint64_t>(std::max(frame.Left, 0)) + fx;
          // x only grows, so the rest of the row is outside too. On a screen 100 wide, a frame 20
          // wide at Left 90 shows its first 10 columns.
          if (x >= width) break;
          const int index = row[fx];
          if (index == transparent) continue;
          std::uint8_t* px = out.data() + 4 * (y * width + x);
          // An index beyond the table keeps the black of the initial fill but still becomes opaque
          // below.
          if (index < map->ColorCount) {
            px[0] = map->Colors[index].Red;
            px[1] = map->Colors[index].Green;
            px[2] = map->Colors[index].Blue;
          }
          px[3] = 255;
        }
      }
    }
    return {};
  }

  ByteReader& reader_;
  GifFileType* gif_ = nullptr;
};

}  // namespace

std::unique_ptr<RasterDecoder> make_gif_decoder(ByteReader& reader, std::uint64_t) {
  // giflib allocates only the colour tables and the LZW state; the screen is sized by the caller's check.
  return std::make_unique<GifDecoder>(reader);
}

}  // namespace ij::io::raster

namespace ij::io::format {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view gif_extensions[] = {"gif"};
bool gif_signature(std::span<const std::uint8_t> head) {
  return starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv);
}
}  // namespace

// constinit makes the row a compile-time constant, usable during the start-up of other static
// objects.
constinit const FormatRow gif_row{.name = "GIF",
                                  .extensions = gif_extensions,
                                  .signature = gif_signature,
                                  .codec = raster::make_gif_decoder};

}  // namespace ij::io::format
