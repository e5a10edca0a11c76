// Windows icon files (ICONDIR / ICONDIRENTRY, as documented for the Win32 resource format). The largest
// entry is decoded: a PNG entry by the PNG reader, a DIB entry by the BMP reader after a file header is
// put in front of it and its doubled height (colour rows plus the AND mask) is halved. The AND mask is
// transparency only, which planes drop anyway.

#include <array>
#include <cstring>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/format/row.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/raster/detail.hpp"

namespace ij::io::raster {

namespace {

// Picks one image from an icon directory and delegates its decoding. read_info scans the entries,
// seeks to the chosen one and tells PNG from DIB by its first eight bytes; it then builds a second
// reader over that entry and a PNG or BMP decoder on top of it. Size and layout come from that
// inner decoder, not from the directory. read_pixels merely forwards to it, so read_info must have
// succeeded before.
constexpr std::uint64_t dir_bytes = 6;
constexpr std::uint64_t entry_bytes = 16;

using ij::core::load_le16;
using ij::core::load_le32;
using ij::core::store_le32;

IoError bad_ico(const char* what) { return IoError::image(std::string("invalid ICO file: ") + what); }

class IcoDecoder final : public RasterDecoder {
 public:
  IcoDecoder(ByteReader& reader, std::uint64_t limit) : reader_(reader), limit_(limit) {}

  std::expected<RasterInfo, IoError> read_info() override {
    std::array<std::uint8_t, dir_bytes> dir{};
    if (reader_.read(dir.data(), dir.size()) != dir.size()) return std::unexpected(short_read("directory"));
    // The second field is the resource type: 1 marks icons, so cursor files, which carry 2, are
    // refused.
    if (load_le16(dir.data()) != 0 || load_le16(dir.data() + 2) != 1)
      return std::unexpected(bad_ico("not an icon directory"));
    const std::uint64_t count = load_le16(dir.data() + 4);
    if (count == 0) return std::unexpected(bad_ico("the directory lists no image"));
    // Choose the entry with the most pixels, then the most bits per pixel.
    std::uint64_t best_area = 0, best_bits = 0, offset = 0, length = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::array<std::uint8_t, entry_bytes> e{};
      if (reader_.read(e.data(), e.size()) != e.size()) return std::unexpected(short_read("directory"));
      // A side is stored in one byte, where 0 stands for 256.
      const std::uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256, bits = load_le16(e.data() + 6);
      // Both comparisons are strict, so the earlier of two equal entries stays. A 32 × 32 entry of
      // 8 bits loses to a 32 × 32 one of 32 bits, which in turn beats a 16 × 16 one of 32 bits.
      if (i == 0 || w * h > best_area || (w * h == best_area && bits > best_bits)) {
        best_area = w * h;
        best_bits = bits;
        length = load_le32(e.data() + 8);
        offset = load_le32(e.data() + 12);
      }
    }
    const std::uint64_t file_length = reader_.length();
    // The eight-byte minimum lets the signature test below read its bytes from within the entry.
    if (!ij::core::range_within(offset, length, file_length) || length < 8)
      return std::unexpected(bad_ico("an image lies outside the file"));
    reader_.seek(offset);
    std::array<std::uint8_t, 8> head{};
    if (reader_.read(head.data(), head.size()) != head.size()) return std::unexpected(short_read("image"));
    constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(head.data(), png_signature, 8) == 0) {
      // Entry offsets count from the start of this reader, which may itself begin inside a larger
      // file, hence the added file_offset(). The new reader starts at the entry again, so the PNG
      // decoder sees the signature just consumed.
      inner_reader_ = std::make_unique<ByteReader>(reader_.file(), reader_.file_offset() + offset, length);
      inner_ = make_png_decoder(*inner_reader_, limit_);
      return inner_->read_info();
    }
    auto prefix = bmp_prefix(offset, length);
    if (!prefix) return std::unexpected(std::move(prefix).error());
    // Taken before the prefix is moved into the reader below.
    const std::uint64_t header_size = load_le32(prefix->data() + 14);
    // The prefix already contains the DIB header, so the file part starts after it and is shorter
    // by the same amount.
    inner_reader_ = std::make_unique<ByteReader>(reader_.file(), reader_.file_offset() + offset + header_size,
                                                 length - header_size, std::move(*prefix));
    inner_ = make_stb_decoder(StbFormat::Bmp, *inner_reader_, limit_);
    return inner_->read_info();
  }

  std::expected<void, IoError> read_pixels(std::span<std::uint8_t> out) override {
    return inner_->read_pixels(out);
  }

 private:
  IoError short_read(const char* what) const {
    if (reader_.io_error()) return *reader_.io_error();
    return bad_ico((std::string("the file ends inside the ") + what).c_str());
  }

  // A BITMAPFILEHEADER and the entry's DIB header with the height of the colour rows alone.
  std::expected<std::vector<std::uint8_t>, IoError> bmp_prefix(std::uint64_t offset, std::uint64_t length) {
    std::array<std::uint8_t, 4> size_field{};
    reader_.seek(offset);
    if (reader_.read(size_field.data(), 4) != 4) return std::unexpected(short_read("image"));
    const std::uint64_t header_size = load_le32(size_field.data());
    // Keeps the header within the entry and its buffer bounded; 40 bytes is the smallest header
    // that has the fields read below.
    if (header_size < 40 || header_size > max_ico_dib_header_bytes || header_size > length)
      return std::unexpected(bad_ico("unsupported bitmap header"));
    std::vector<std::uint8_t> prefix(14 + header_size);
    reader_.seek(offset);
    if (reader_.read(prefix.data() + 14, header_size) != header_size)
      return std::unexpected(short_read("image"));
    std::uint8_t* dib = prefix.data() + 14;
    const auto height = static_cast<std::int32_t>(load_le32(dib + 8));
    // Negative heights, which mean top-down rows in a DIB, are refused here along with zero and
    // odd ones.
    if (height <= 0 || height % 2 != 0) return std::unexpected(bad_ico("the bitmap height is not doubled"));
    // A 32 × 32 icon states 64 rows; the BMP reader must see 32, or it would take the AND mask for
    // colour rows.
    store_le32(dib + 8, static_cast<std::uint32_t>(height / 2));
    const std::uint64_t bits = load_le16(dib + 14), compression = load_le32(dib + 16),
                        used = load_le32(dib + 32);
    // Up to 8 bits, a zero colour count means the full table of 2^bits entries; at higher depths
    // it means no table.
    const std::uint64_t palette = bits <= 8 ? (used ? used : (std::uint64_t{1} << bits)) : used;
    // With a 40-byte header, bit-field compression puts three 4-byte masks after the header;
    // longer headers include them.
    const std::uint64_t masks = (compression == 3 && header_size == 40) ? 12 : 0;
    // Counted from the start of the made-up file: a 4-bit image with a 40-byte header and 16
    // colours gives 14 + 40 + 64 = 118.
    const std::uint64_t data_offset = 14 + header_size + 4 * palette + masks;
    if (data_offset > 14 + length)
      return std::unexpected(bad_ico("the bitmap palette lies outside the image"));
    prefix[0] = 'B';
    prefix[1] = 'M';
    store_le32(prefix.data() + 2, static_cast<std::uint32_t>(14 + length));
    store_le32(prefix.data() + 10, static_cast<std::uint32_t>(data_offset));
    return prefix;
  }

  ByteReader& reader_;
  std::uint64_t limit_;
  // Declared before inner_, which refers to it, so that it is destroyed after it.
  std::unique_ptr<ByteReader> inner_reader_;
  std::unique_ptr<RasterDecoder> inner_;
};

}  // namespace

std::unique_ptr<RasterDecoder> make_ico_decoder(ByteReader& reader, std::uint64_t alloc_limit) {
  return std::make_unique<IcoDecoder>(reader, alloc_limit);
}

}  // namespace ij::io::raster

namespace ij::io::format {

namespace {
using namespace std::string_view_literals;
constexpr std::string_view ico_extensions[] = {"ico"};
// The sv literal carries its length, so the zero bytes count; a plain C string would end at the
// first one.
bool ico_signature(std::span<const std::uint8_t> head) { return starts_with(head, "\0\0\1\0"sv); }
}  // namespace

constinit const FormatRow ico_row{.name = "ICO",
                                  .extensions = ico_extensions,
                                  .signature = ico_signature,
                                  .codec = raster::make_ico_decoder};

}  // namespace ij::io::format
