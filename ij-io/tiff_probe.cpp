/*
 * Finds the size and pixel type of a TIFF's first directory by letting libtiff parse it through
 * callbacks over a SharedFile. One TiffSource on the stack links both sides: the read and seek
 * callbacks move its position, the error callback stores text in it, and the probe turns that text
 * into an IoError. The tags are then mapped in two steps, first to a colour name and then, with
 * sample format and bit depth, to a pixel type or a refusal.
 */
#include "ij-io/tiff_probe.hpp"

#include <fmt/format.h>
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include "ij-io/limits.hpp"
#include "ij-io/shared_file.hpp"

namespace ij::io {

namespace {

using ij::core::PixelType;

// libtiff's view of the shared file: positioned reads from a seek position of its own.
struct TiffSource {
  const SharedFile* file = nullptr;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  // Holds the first message that libtiff reports; empty means that none has come yet.
  std::string error;
};

// Advances by the bytes actually read, so after a short read the next one continues right behind
// them; a failed read returns -1 and leaves the position unchanged.
tmsize_t on_read(thandle_t h, void* out, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  auto got =
      s->file->read_at(s->position, std::span(static_cast<std::byte*>(out), static_cast<std::size_t>(n)));
  if (!got) return -1;
  s->position += *got;
  return static_cast<tmsize_t>(*got);
}
tmsize_t on_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t on_seek(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  const std::uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : s->size;
  // Unsigned wrap-around makes backward seeks work: from position 100, an offset of -8 arrives as
  // 2^64 - 8 and gives 92.
  s->position = base + offset;
  return s->position;
}
// Closes nothing, because the SharedFile in probe_tiff owns the file.
int on_close(thandle_t) { return 0; }
toff_t on_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
int on_map(thandle_t, void**, toff_t*) { return 0; }
void on_unmap(thandle_t, void*, toff_t) {}

// Returning 1 marks the message as handled, which keeps libtiff from calling its global handler
// too.
int on_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    s->error = text;
  }
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
  void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const noexcept { TIFFOpenOptionsFree(o); }
};

// A 32-bit float is exact for all integers only up to 2^24: 16,777,217 would become 16,777,216.
IoError lossless_refusal() {
  return IoError::unsupported_pixel_format(
      "32-bit integer and 64-bit TIFF samples cannot be represented losslessly; convert explicitly to a "
      "supported pixel type");
}

}  // namespace

std::expected<TiffProbe, IoError> probe_tiff(const std::filesystem::path& path) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  auto size = file->size();
  if (!size) return std::unexpected(std::move(size).error());
  // Must outlive the TIFF handle, whose callbacks use its address; being declared earlier, it is
  // destroyed later.
  TiffSource source{.file = &*file, .position = 0, .size = *size, .error = {}};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_error, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_warning, &source);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(max_plane_bytes));
  // "m": no memory mapping, reads stay positioned. Opening reads the header and the first directory only.
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt(path.c_str(), "rm", &source, on_read, on_write,
                                                           on_seek, on_close, on_size, on_map, on_unmap,
                                                           options.get()));
  const auto tiff_error = [&] {
    return IoError::tiff(source.error.empty() ? "cannot read the TIFF header" : source.error);
  };
  if (!tiff) return std::unexpected(tiff_error());
  std::uint32_t width = 0, height = 0;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
    return std::unexpected(IoError::tiff("the first directory has no image width or length"));
  // TIFFGetField is variadic, so the compiler cannot check these types: the four tags need 16-bit
  // targets, width and height 32-bit ones. Photometric has no libtiff default, hence the explicit
  // fallback to 1, min-is-black.
  std::uint16_t photometric = 1, samples = 1, bits = 1, format = 1;
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  if (!TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric)) photometric = 1;
  // libtiff keeps one SampleFormat value for all samples, so mixed lists cannot reach us here.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &format);

  const char* color = nullptr;
  if ((photometric == 0 || photometric == 1) && samples == 1)
    color = "Gray";
  else if (photometric == 2 && samples == 3)
    color = "RGB";
  else if (photometric == 2 && samples == 4)
    color = "RGBA";
  else if (photometric == 5 && samples == 4)
    color = "CMYK";
  else if (photometric == 6 && samples == 3)
    color = "YCbCr";
  if (!color)
    return std::unexpected(IoError::tiff(fmt::format(
        "unsupported color type: photometric interpretation {} with {} samples", photometric, samples)));
  const std::string_view c = color;
  PixelType type = PixelType::U8;
  // The order matters: 32-bit float is accepted before the test for 32 or 64 bits, which then
  // catches integers and doubles.
  if (c == "Gray") {
    if (format == SAMPLEFORMAT_UINT && bits == 8)
      type = PixelType::U8;
    else if (format == SAMPLEFORMAT_UINT && bits == 16)
      type = PixelType::U16;
    else if (format == SAMPLEFORMAT_INT && (bits == 8 || bits == 16))
      type = PixelType::F32;
    else if (format == SAMPLEFORMAT_IEEEFP && bits == 32)
      type = PixelType::F32;
    else if (bits == 32 || bits == 64)
      return std::unexpected(lossless_refusal());
    else
      return std::unexpected(
          IoError::unsupported_pixel_format(fmt::format("TIFF color type {}({})", c, bits)));
  } else if ((c == "RGB" || c == "RGBA") && format == SAMPLEFORMAT_UINT && bits == 8) {
    type = PixelType::Rgb;
  } else {
    // CMYK and YCbCr have a name but no pixel type, so they end here, as does 16-bit RGB with
    // "RGB(16)".
    return std::unexpected(IoError::unsupported_pixel_format(fmt::format("TIFF color type {}({})", c, bits)));
  }
  return TiffProbe{width, height, type};
}

}  // namespace ij::io
