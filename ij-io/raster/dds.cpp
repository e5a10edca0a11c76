// DirectDraw Surface files (the DDS_HEADER and DDS_PIXELFORMAT structures of the Direct3D documentation).
// The top mip level is read: DXT1, DXT3 and DXT5 blocks through libsquish, and uncompressed 8-bit-per-
// channel layouts (RGB, RGBA with byte-aligned masks in either order, 8-bit luminance). DX10 headers and
// other FourCCs are refused.

#include <fmt/format.h>
#include <squish.h>

#include <array>
#include <cstring>
#include <string>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {

namespace {

// Decodes the first surface stored after a fixed 128-byte header. read_info validates the header
// and settles how pixels are stored: block_bytes_ and squish_flags_ for compressed blocks, or
// pixel_bytes_ and order_ for plain bytes. read_pixels relies on that state, so it must follow a
// successful read_info; it loads the data in one piece, then expands blocks or reorders bytes. The
// reader has to start at position 0, since the header is read from the current position while the
// pixels are sought at byte 128.
constexpr std::uint64_t header_bytes = 128;  // "DDS " and the 124-byte DDS_HEADER

// Offsets into the 128 bytes, from the start of the file.
struct DdsOffsets {
  static constexpr std::size_t size = 4;        // dwSize, 124
  static constexpr std::size_t height = 12;     // dwHeight
  static constexpr std::size_t width = 16;      // dwWidth
  static constexpr std::size_t pf_size = 76;    // ddspf.dwSize, 32
  static constexpr std::size_t pf_flags = 80;   // ddspf.dwFlags
  static constexpr std::size_t pf_fourcc = 84;  // ddspf.dwFourCC
  static constexpr std::size_t pf_bits = 88;    // ddspf.dwRGBBitCount
  static constexpr std::size_t pf_masks = 92;   // R, G, B, A bit masks
};
constexpr std::uint32_t flag_alpha_pixels = 0x1;
constexpr std::uint32_t flag_fourcc = 0x4;
constexpr std::uint32_t flag_rgb = 0x40;
constexpr std::uint32_t flag_luminance = 0x20000;

using ij::core::load_le32;

// The byte of a pixel that a mask selects, when it selects exactly one whole byte.
std::optional<std::size_t> mask_byte(std::uint32_t mask, std::size_t pixel_bytes) {
  // With three-byte pixels 0x00FF0000 gives 2, while a 5-6-5 mask such as 0xF800 matches no byte
  // and gives nullopt. A mask beyond the pixel is refused as well, which keeps the copy in
  // read_pixels inside each pixel. Callers pass at most 4 bytes, so the shift stays at 24 or
  // below.
  for (std::size_t i = 0; i < pixel_bytes; ++i)
    if (mask == (0xFFu << (8 * i))) return i;
  return std::nullopt;
}

class DdsDecoder final : public RasterDecoder {
 public:
  explicit DdsDecoder(ByteReader& reader) : reader_(reader) {}

  std::expected<RasterInfo, IoError> read_info() override {
    std::array<std::uint8_t, header_bytes> h{};
    if (reader_.read(h.data(), h.size()) != h.size()) return std::unexpected(truncated());
    // The field offsets apply to structures of exactly these sizes, so both are checked before the
    // other fields are used.
    if (std::memcmp(h.data(), "DDS ", 4) != 0 || load_le32(&h[DdsOffsets::size]) != 124 ||
        load_le32(&h[DdsOffsets::pf_size]) != 32)
      return std::unexpected(IoError::image("invalid DDS header"));
    info_.width = load_le32(&h[DdsOffsets::width]);
    info_.height = load_le32(&h[DdsOffsets::height]);
    const std::uint32_t flags = load_le32(&h[DdsOffsets::pf_flags]);
    // A FourCC takes precedence: the bit count and masks are then not consulted.
    if (flags & flag_fourcc) {
      const std::string fourcc(reinterpret_cast<const char*>(&h[DdsOffsets::pf_fourcc]), 4);
      if (fourcc == "DXT1") {
        squish_flags_ = squish::kDxt1;
        block_bytes_ = 8;
      } else if (fourcc == "DXT3") {
        squish_flags_ = squish::kDxt3;
        block_bytes_ = 16;
      } else if (fourcc == "DXT5") {
        squish_flags_ = squish::kDxt5;
        block_bytes_ = 16;
      } else {
        // The {:?} form quotes and escapes the four bytes, which come from the file and may be
        // unprintable.
        return std::unexpected(IoError::image(fmt::format("unsupported DDS compression {:?}", fourcc)));
      }
      // libsquish expands all three block formats to RGBA, so the layout does not depend on the
      // format.
      info_.layout = Layout::Rgba8;
      return info_;
    }
    const std::uint32_t bits = load_le32(&h[DdsOffsets::pf_bits]);
    // Leaves pixels of 1 to 4 whole bytes, the range that mask_byte needs.
    if (bits % 8 != 0 || bits == 0 || bits > 32) return std::unexpected(unsupported_layout());
    pixel_bytes_ = bits / 8;
    const std::uint8_t* m = &h[DdsOffsets::pf_masks];
    if (flags & flag_luminance) {
      const auto l = mask_byte(load_le32(m), pixel_bytes_);
      if (!l) return std::unexpected(unsupported_layout());
      order_ = {*l, 0, 0, 0};
      info_.layout = (flags & flag_alpha_pixels) ? Layout::La8 : Layout::L8;
      if (flags & flag_alpha_pixels) {
        const auto a = mask_byte(load_le32(m + 12), pixel_bytes_);
        if (!a) return std::unexpected(unsupported_layout());
        order_[1] = *a;
      }
      return info_;
    }
    if (!(flags & flag_rgb)) return std::unexpected(unsupported_layout());
    const auto r = mask_byte(load_le32(m), pixel_bytes_), g = mask_byte(load_le32(m + 4), pixel_bytes_),
               b = mask_byte(load_le32(m + 8), pixel_bytes_);
    if (!r || !g || !b) return std::unexpected(unsupported_layout());
    // order_[c] is the source byte of output channel c. Masks 0xFF0000, 0xFF00 and 0xFF (blue
    // stored first) give {2, 1, 0}. In a 32-bit pixel without the alpha flag the fourth byte is
    // skipped, as three channels are copied.
    order_ = {*r, *g, *b, 0};
    info_.layout = Layout::Rgb8;
    if (flags & flag_alpha_pixels) {
      const auto a = mask_byte(load_le32(m + 12), pixel_bytes_);
      if (!a) return std::unexpected(unsupported_layout());
      order_[3] = *a;
      info_.layout = Layout::Rgba8;
    }
    return info_;
  }

  std::expected<void, IoError> read_pixels(std::span<std::uint8_t> out) override {
    // Blocks cover 4 × 4 pixels and partial ones are stored whole: a 10 × 6 DXT1 image has 3 × 2
    // blocks of 8 bytes, 48 in all.
    const std::uint64_t w = info_.width, h = info_.height;
    // The caller has bounded width × height × 4 by its limit, so these products cannot overflow.
    const std::uint64_t data_bytes =
        block_bytes_ ? ((w + 3) / 4) * ((h + 3) / 4) * block_bytes_ : w * h * pixel_bytes_;
    // Tested before the allocation, so a header claiming more data than the file holds costs no
    // memory.
    if (!ij::core::range_within(header_bytes, data_bytes, reader_.length()))
      return std::unexpected(truncated());
    std::vector<std::uint8_t> data(data_bytes);
    reader_.seek(header_bytes);
    if (reader_.read(data.data(), data.size()) != data.size()) return std::unexpected(truncated());
    if (block_bytes_) {
      squish::DecompressImage(out.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4),
                              data.data(), squish_flags_);
      return {};
    }
    const std::size_t n = channels(info_.layout);
    for (std::uint64_t i = 0; i < w * h; ++i)
      for (std::size_t c = 0; c < n; ++c) out[i * n + c] = data[i * pixel_bytes_ + order_[c]];
    return {};
  }

 private:
  IoError truncated() const {
    if (reader_.io_error()) return *reader_.io_error();
    return IoError::image("the DDS file ends before its pixel data");
  }
  static IoError unsupported_layout() { return IoError::image("unsupported DDS pixel format"); }

  ByteReader& reader_;
  RasterInfo info_;
  int squish_flags_ = 0;
  // Zero means uncompressed; read_pixels chooses its path by this value.
  std::uint64_t block_bytes_ = 0;
  std::uint64_t pixel_bytes_ = 0;
  std::array<std::size_t, 4> order_{};
};

}  // namespace

std::unique_ptr<RasterDecoder> make_dds_decoder(ByteReader& reader, std::uint64_t) {
  return std::make_unique<DdsDecoder>(reader);
}

}  // namespace ij::io::raster

namespace ij::io::format {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view dds_extensions[] = {"dds"};
bool dds_signature(std::span<const std::uint8_t> head) { return starts_with(head, "DDS "sv); }
}  // namespace

constinit const FormatRow dds_row{.name = "DDS",
                                  .extensions = dds_extensions,
                                  .signature = dds_signature,
                                  .codec = raster::make_dds_decoder};

}  // namespace ij::io::format
