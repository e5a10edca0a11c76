/*
 * Finds the width, height and pixel type of an image file without asking a codec for pixels, and
 * decodes raster files into a plane. The probe branches on the extension: TIFF, JPEG-LS and JPEG
 * 2000 have their own header readers, and the rest go through open_stream, which settles the
 * format, and make_decoder, which builds the codec. Decoding takes the same two steps with its own
 * memory limit, then reads the header before the pixels. Both sides map the codec's layout through
 * probe_type, so they agree on the pixel type. The byte reader belongs to the Opened value, which
 * must outlive the decoder built on it.
 */
#include "ij-io/raster.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include "ij-core/bytes.hpp"
#include "ij-io/jls.hpp"
#include "ij-io/jpeg2000.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/paths.hpp"
#include "ij-io/raster/detail.hpp"
#include "ij-io/tif.hpp"

namespace ij::io {

namespace {

using ij::core::PixelType;
using ij::core::PlaneBuffer;
using raster::ByteReader;
using raster::Format;
using raster::Layout;

// This and decode_refusal answer the same case, a layout that probe_type cannot map, but in
// different words for the probe and the decoder.
IoError probe_refusal() {
  return IoError::unsupported_pixel_format("16-bit color components cannot be represented losslessly");
}
IoError decode_refusal() {
  return IoError::unsupported_pixel_format(
      "High-precision color components cannot be represented losslessly; use 8-bit RGB or separate grayscale "
      "channels");
}

// Signatures, from the formats' own documents: PNG (ISO 15948 §5.2), JPEG (SOI then a marker), GIF 87a/89a,
// BMP "BM", ICO (reserved 0, type 1), DDS "DDS ", Radiance "#?", OpenEXR magic 20000630, Netpbm "P1".."P7".
std::optional<Format> format_from_signature(std::span<const std::uint8_t> b) {
  // The length is tested first, so input shorter than a signature is a mismatch and not a read
  // past its end.
  const auto starts = [&](std::initializer_list<std::uint8_t> sig) {
    return b.size() >= sig.size() && std::equal(sig.begin(), sig.end(), b.begin());
  };
  const auto starts_text = [&](std::string_view sig) {
    return b.size() >= sig.size() && std::memcmp(b.data(), sig.data(), sig.size()) == 0;
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return Format::Png;
  if (starts({0xFF, 0xD8, 0xFF})) return Format::Jpeg;
  if (starts_text("GIF87a") || starts_text("GIF89a")) return Format::Gif;
  // Two letters are the whole test, so any file that begins with them is taken as BMP whatever its
  // extension says.
  if (starts_text("BM")) return Format::Bmp;
  if (starts({0x00, 0x00, 0x01, 0x00})) return Format::Ico;
  if (starts_text("DDS ")) return Format::Dds;
  if (starts_text("#?RADIANCE") || starts_text("#?RGBE")) return Format::Hdr;
  if (starts({0x76, 0x2F, 0x31, 0x01})) return Format::OpenExr;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::Pnm;
  return std::nullopt;
}

// Expects the form lowercase_extension returns: lower case, no dot. An empty extension matches no
// entry.
std::optional<Format> format_from_extension(std::string_view ext) {
  struct Entry {
    std::string_view extension;
    Format format;
  };
  static constexpr Entry table[] = {
      {"png", Format::Png},   {"jpg", Format::Jpeg}, {"jpeg", Format::Jpeg},   {"jpe", Format::Jpeg},
      {"jfif", Format::Jpeg}, {"gif", Format::Gif},  {"bmp", Format::Bmp},     {"ico", Format::Ico},
      {"tga", Format::Tga},   {"icb", Format::Tga},  {"vda", Format::Tga},     {"vst", Format::Tga},
      {"dds", Format::Dds},   {"hdr", Format::Hdr},  {"exr", Format::OpenExr}, {"pbm", Format::Pnm},
      {"pgm", Format::Pnm},   {"ppm", Format::Pnm},  {"pnm", Format::Pnm},     {"pam", Format::Pnm},
  };
  for (const Entry& e : table)
    if (e.extension == ext) return e.format;
  return std::nullopt;
}

// Width, height and pixel type of the first directory, read without following the chain.
std::expected<ImageProbe, IoError> probe_tiff(const std::filesystem::path& path) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  auto list = read_tiff_directories(std::move(*file), /*follow_chain=*/false);
  if (!list) return std::unexpected(std::move(list).error());
  // The open file has moved into the list and the list now moves into shared ownership, so neither
  // *file nor *list may be used after this.
  auto decoder = open_tiff_decoder_at(std::make_shared<const TiffDirectoryList>(std::move(*list)), 0);
  if (!decoder) return std::unexpected(std::move(decoder).error());
  auto type = tiff_pixel_type(*decoder);
  if (!type) return std::unexpected(std::move(type).error());
  return ImageProbe{decoder->width(), decoder->height(), *type};
}

IoError undetermined_format() { return IoError::image("The image format could not be determined"); }

// The reader sits on the heap so that its address stays the same when this value is moved out of
// open_stream; decoders are given a reference to it.
struct Opened {
  std::unique_ptr<ByteReader> reader;
  Format format;
};

// Opens the codec stream over the whole file and picks the format: a signature in the first 16 bytes wins;
// without one, the extension decides when `use_hint` is set (the probe); TGA alone has no signature, so
// with `tga_by_extension` (the decoder) a TGA extension is still accepted when nothing else matched.
std::expected<Opened, IoError> open_stream(const SharedFile& file, const std::string& ext, bool use_hint,
                                           bool tga_by_extension) {
  auto size = file.size();
  if (!size) return std::unexpected(std::move(size).error());
  auto reader = std::make_unique<ByteReader>(file, 0, *size);
  std::array<std::uint8_t, 16> head{};
  const std::size_t n = reader->read(head.data(), head.size());
  // A short read alone is no error, since small files are allowed; only the reader's recorded
  // error tells a failed read from the end of the file.
  if (reader->io_error()) return std::unexpected(*reader->io_error());
  // Rewinds so that the codec sees the stream from its first byte, signature included.
  reader->seek(0);
  // Only the n bytes read are offered. With all 16, the zero fill of head could complete a
  // signature: a file of just 00 00 01 would pass as ICO.
  if (auto f = format_from_signature(std::span(head.data(), n))) return Opened{std::move(reader), *f};
  const auto hinted = format_from_extension(ext);
  if (use_hint) {
    // The probe trusts the extension here, while the decoder does not: a "x.png" without a known
    // signature reaches the PNG codec when probed, but is refused as undetermined when decoded.
    if (hinted) return Opened{std::move(reader), *hinted};
    if (!ext.empty())
      return std::unexpected(
          IoError::image(fmt::format("The file extension .{} was not recognized as an image format", ext)));
  } else if (tga_by_extension && hinted == Format::Tga) {
    return Opened{std::move(reader), Format::Tga};
  }
  // Reached in the probe only with an empty extension, and in the decoder when there is neither a
  // signature nor a TGA extension.
  return std::unexpected(undetermined_format());
}

// Gives the type of the plane after alpha is removed, so La8 maps to U8 and Rgba8 to Rgb. A layout
// not listed gives nothing, which the callers turn into a refusal; adding one here makes both the
// probe and the decoder accept it.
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
  // Rows can run in parallel without locks because each writes its own slice of out. For RGBA of
  // width 10 (stride 4, keep 3), row 2 is read from byte 80 and written from byte 60.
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
  // The decoded size is checked against the limit before any memory is reserved for the plane.
  auto bytes = raster::decoded_bytes(*info, limit);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  // The layout is settled by the header, so a refusal costs no pixel decoding.
  const auto type = probe_type(info->layout);
  if (!type) return std::unexpected(decode_refusal());
  auto plane = PlaneBuffer::for_overwrite(*type, info->width, info->height);
  if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
  const std::span<std::byte> out = plane->bytes();
  // Bytes per pixel as the codec delivers them, against keep, the bytes the plane stores. L16 has
  // 2 and 2 and goes straight in; La16 has 4 and 2 and needs the detour through samples.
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
  // Both sides must describe the same number of pixels, as drop_alpha indexes without bounds
  // checks. Cross-multiplying avoids a division: 100 RGBA pixels give 300 * 4 = 400 * 3.
  if (out.size() * stride != samples.size() * keep) return std::unexpected(IoError::dimension_mismatch());
  drop_alpha(samples, out, info->width, info->height, keep, stride);
  return std::move(*plane);
}

std::expected<ImageProbe, IoError> probe_raster(const std::filesystem::path& path, const std::string& ext) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  auto opened = open_stream(*file, ext, /*use_hint=*/true, /*tga_by_extension=*/true);
  if (!opened) return std::unexpected(std::move(opened).error());
  // The decoder is declared after opened and so destroyed before the reader it was given.
  auto decoder = raster::make_decoder(opened->format, *opened->reader, max_raster_probe_alloc_bytes);
  auto info = decoder->read_info();
  if (!info) return std::unexpected(std::move(info).error());
  // No pixels are decoded here, yet an image whose decoded size breaks the probe's limit already
  // fails at this point.
  auto bytes = raster::decoded_bytes(*info, max_raster_probe_alloc_bytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  const auto type = probe_type(info->layout);
  if (!type) return std::unexpected(probe_refusal());
  return ImageProbe{info->width, info->height, *type};
}

std::expected<ImageProbe, IoError> probe_jls(const std::filesystem::path& path) {
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  std::vector<std::byte> head(max_jls_probe_bytes);
  auto n = file->read_at(0, head);
  if (!n) return std::unexpected(std::move(n).error());
  // The file may be shorter than the buffer, so only the bytes read are searched. A frame header
  // beyond max_jls_probe_bytes is reported as absent.
  const auto header = read_jls_frame_header(std::span(head).first(*n));
  if (!header) return std::unexpected(no_jpeg_ls_frame_header());
  // Samples of up to 8 bits fit U8; from 9 bits on, for example 12, they need U16.
  return ImageProbe{header->width, header->height, header->precision >= 9 ? PixelType::U16 : PixelType::U8};
}

// Accepts a bare codestream or a JP2 file. For JP2 it walks the top-level boxes to the one holding
// the codestream, and in both cases it parses only the codestream's beginning.
std::expected<ImageProbe, IoError> probe_jpeg2000(const std::filesystem::path& path) {
  constexpr std::string_view context = "JPEG2000";
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  auto size = file->size();
  if (!size) return std::unexpected(std::move(size).error());
  if (*size > max_encoded_input_bytes)
    return std::unexpected(IoError::context(context, "Encoded input exceeds 512 MiB"));
  const auto read = [&](std::uint64_t offset,
                        std::size_t n) -> std::expected<std::vector<std::byte>, IoError> {
    std::vector<std::byte> bytes(n);
    auto got = file->read_at(offset, bytes);
    if (!got) return std::unexpected(std::move(got).error());
    // Near the end of the file the result is shorter than asked for, so callers must check its
    // size before indexing.
    bytes.resize(*got);
    return bytes;
  };
  auto head = read(0, 12);
  if (!head) return std::unexpected(std::move(head).error());
  const auto at = [](std::span<const std::byte> b, std::size_t i) {
    return std::to_integer<std::uint8_t>(b[i]);
  };
  // These defaults describe a bare codestream, which starts with FF 4F and fills the whole file;
  // the box walk replaces them for JP2.
  std::uint64_t start = 0;
  std::uint64_t length = *size;
  if (!(head->size() >= 2 && at(*head, 0) == 0xFF && at(*head, 1) == 0x4F)) {
    constexpr std::uint8_t signature[12] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50,
                                            0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
    if (head->size() < 12 || std::memcmp(head->data(), signature, 12) != 0)
      return std::unexpected(IoError::context(context, "Invalid JP2 signature"));
    // Only box headers are read: the walk costs one small read per box, whatever the file's size.
    std::uint64_t offset = 12;
    bool found = false;
    // The box limit bounds the number of reads for a file made of very many tiny boxes.
    for (std::uint64_t boxes = 0; offset < *size && boxes < max_jp2_probe_boxes; ++boxes) {
      // Sixteen bytes cover both header forms: 4 bytes of length and 4 of type, and optionally a
      // 64-bit length after them.
      auto box_head = read(offset, 16);
      if (!box_head) return std::unexpected(std::move(box_head).error());
      const auto bad_length = [&] { return IoError::context(context, "Invalid JP2 box length"); };
      if (box_head->size() < 8) return std::unexpected(bad_length());
      const std::span<const std::byte> box(*box_head);
      // The length counts the header too. The value 1 means that the real length is the 64-bit
      // number at byte 8, and 0 means that the box runs to the end of the file.
      std::uint64_t box_length = ij::core::load_be32(box, 0);
      std::uint64_t header = 8;
      if (box_length == 1) {
        if (box_head->size() < 16) return std::unexpected(bad_length());
        box_length = ij::core::load_be64(box, 8);
        header = 16;
      } else if (box_length == 0) {
        box_length = *size - offset;
      }
      // A length below the header size would make the walk stall or land inside the header.
      // Comparing with the bytes left, instead of adding to offset, cannot overflow, and it keeps
      // offset from passing the file size.
      if (box_length < header || box_length > *size - offset) return std::unexpected(bad_length());
      if (std::memcmp(box_head->data() + 4, "jp2c", 4) == 0) {
        // Skips the box header. With a "jp2c" box of length 0 at offset 85 of a 1085-byte file,
        // box_length is 1000, start 93 and length 992.
        start = offset + header;
        length = box_length - header;
        found = true;
        break;
      }
      offset += box_length;
    }
    if (!found)
      return std::unexpected(IoError::context(context, "Missing codestream or JP2 exceeds 1024 boxes"));
  }
  // The cap keeps this buffer small for large images; the header has to lie within the bytes read.
  auto codestream =
      read(start, static_cast<std::size_t>(std::min(length, max_jpeg2000_probe_codestream_bytes)));
  if (!codestream) return std::unexpected(std::move(codestream).error());
  auto header = read_jpeg2000_header(*codestream);
  if (!header) return std::unexpected(std::move(header).error());
  return ImageProbe{header->width, header->height, header->pixel_type};
}

}  // namespace

namespace raster {

// The reader is taken by reference and stays the caller's, who must keep it alive while the
// decoder is in use.
std::unique_ptr<RasterDecoder> make_decoder(Format format, ByteReader& reader, std::uint64_t alloc_limit) {
  switch (format) {
    case Format::Png:
      return make_png_decoder(reader, alloc_limit);
    case Format::Jpeg:
      return make_jpeg_decoder(reader, alloc_limit);
    case Format::Gif:
      return make_gif_decoder(reader, alloc_limit);
    case Format::Ico:
      return make_ico_decoder(reader, alloc_limit);
    case Format::Dds:
      return make_dds_decoder(reader, alloc_limit);
    case Format::OpenExr:
      return make_exr_decoder(reader, alloc_limit);
    case Format::Pnm:
      return make_pnm_decoder(reader, alloc_limit);
    // These three formats share one decoder, which is therefore told which of them to expect.
    case Format::Bmp:
    case Format::Tga:
    case Format::Hdr:
      return make_stb_decoder(format, reader, alloc_limit);
  }
  // Catches a value that no case matched, so that every path returns a decoder.
  return make_stb_decoder(format, reader, alloc_limit);
}

}  // namespace raster

// The three special families are chosen by extension alone, before any content is read. TIFF data
// named "scan.png" therefore goes to probe_raster, which knows no TIFF signature and picks PNG
// from the extension.
std::expected<ImageProbe, IoError> probe_image_2d(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path);
  if (ext == "tif" || ext == "tiff") return probe_tiff(path);
  if (ext == "jls") return probe_jls(path);
  if (ext == "jp2" || ext == "j2k" || ext == "jpc") return probe_jpeg2000(path);
  return probe_raster(path, ext);
}

std::expected<PlaneBuffer, IoError> decode_raster_plane(const SharedFile& file) {
  auto opened = open_stream(file, lowercase_extension(file.path()), /*use_hint=*/false, /*tga_by_extension=*/true);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto decoder = raster::make_decoder(opened->format, *opened->reader, max_raster_decode_alloc_bytes);
  // The limit is given twice: to the codec when it is made, and here for the check of the decoded
  // size.
  return decode_to_plane(*decoder, max_raster_decode_alloc_bytes);
}

}  // namespace ij::io
