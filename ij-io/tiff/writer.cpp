/*
 * Writes an image document as a little-endian classic TIFF: an 8-byte header, the first directory,
 * the pixels of all planes in one run, then one directory for each further plane. Metadata is
 * first turned into a page description, which becomes a list of entries sorted by tag, which is
 * then serialised to bytes. Each directory is measured before anything is written, because the
 * first one already holds the offset of the pixels and the link to the second. The measuring and
 * serialising code must therefore agree byte for byte. When the whole file would reach the classic
 * offset limit, only the first directory is written and the planes still follow it without gaps.
 */
#include "ij-io/tiff/writer.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ij-core/bytes.hpp"
#include "ij-core/doc.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/file/publication.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/tiff/tags.hpp"

namespace ij::io {

namespace fs = std::filesystem;
using ij::core::PixelType;

namespace {

constexpr std::size_t tiff_writer_bytes = 1 << 20;
// Pixel bytes handed to the file between two starts of write-back.
constexpr std::uint64_t write_behind_bytes = 32ull << 20;

// Appended little-endian like every other number here, so its bytes stand in the file as 73 74 75
// 6C.
constexpr std::uint32_t imagej_luts_type = 0x6C757473;  // "luts"

// Per pixel type: bits per sample, samples per pixel, sample format.
struct TiffPixelLayout {
  std::uint16_t bits_per_sample;
  std::uint16_t samples_per_pixel;
  std::uint16_t sample_format;
};
// Indexed by the numeric value of `PixelType`, so the rows must keep the order of that
// enumeration.
constexpr TiffPixelLayout pixel_layouts[] = {
    {8, 1, 1},   // U8
    {16, 1, 1},  // U16
    {32, 1, 3},  // F32: IEEE floating point
    {8, 3, 1},   // Rgb
};

using ij::core::append_le;

template <class T>
std::vector<std::uint8_t> le_bytes(T value) {
  std::vector<std::uint8_t> out;
  append_le(out, value);
  return out;
}

// Keeps the list in ascending tag order, as TIFF requires of a directory, so callers may insert in
// whatever order reads best. An equal tag is not replaced: the new entry would land in front of
// the old one, so each tag must be inserted once.
void insert_entry(std::vector<TiffWriterEntry>& entries, TiffWriterEntry entry) {
  auto at = std::lower_bound(entries.begin(), entries.end(), entry.tag,
                             [](const TiffWriterEntry& e, std::uint16_t tag) { return e.tag < tag; });
  entries.insert(at, std::move(entry));
}

// The unit as one description line can carry it: "µm" as "micron"; otherwise only printable ASCII, so a
// unit read from a hostile file cannot end the line early and add keys of its own.
std::string description_unit(const std::string& unit) {
  if (unit == "µm") return "micron";
  std::string out;
  for (char ch : unit) {
    const auto b = static_cast<unsigned char>(ch);
    // Control bytes and every byte of a multi-byte UTF-8 character are dropped: "nm\nmin=0"
    // becomes "nmmin=0", which stays one value on one line.
    if (b >= 0x20 && b < 0x7F) out.push_back(ch);
  }
  return out;
}

// Ångström has no ASCII spelling, and leaving its letter out would leave the sizes without a unit: the
// file gets them in nanometres instead (divided, not multiplied by 0.1, so that 1.5 Å is exactly 0.15 nm).
ExportMetadata with_ascii_unit(ExportMetadata metadata) {
  // The letter and the Ångström sign are separate code points, so both are compared. The
  // conversion has to come before the description and the resolution tags are built, since the
  // first carries the unit and the second the sizes.
  if (auto& k = metadata.calibration; k && (k->unit == "\u00c5" || k->unit == "\u212b")) {
    k->unit = "nm";
    k->pixel_width /= 10;
    k->pixel_height /= 10;
    k->z_spacing /= 10;
  }
  return metadata;
}

ExportDimensions dimensions_of(const ExportMetadata& metadata) {
  return metadata.dimensions.value_or(ExportDimensions{});
}

// Starts write-back of what the file holds from `from` up to `to` without waiting for it, so that the disk
// works while later planes are copied in and the one sync at the end finds little left to do. Only a hint:
// a system that refuses it costs nothing but the overlap.
void start_write_back(int fd, std::uint64_t from, std::uint64_t to) noexcept {
  (void)::sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from),
                          SYNC_FILE_RANGE_WRITE);
}

}  // namespace

// Builds the key=value lines, leaving out counts of 1. With 2 channels, 5 slices and 1 frame it
// gives images=10, channels=2, slices=5, hyperstack=true, a mode and loop=false. Pixel width and
// height are not here; they travel in the resolution tags.
std::string build_tiff_description(const ExportMetadata& metadata, PixelType type) {
  const ExportDimensions d = dimensions_of(metadata);
  // The counts come from a stack, whose plane count fits in 64 bits.
  const std::uint64_t images = d.channels * d.slices * d.frames;
  std::string text = "ImageJ=1.54f\n";
  if (images > 1) text += fmt::format("images={}\n", images);
  if (d.channels > 1) text += fmt::format("channels={}\n", d.channels);
  if (d.slices > 1) text += fmt::format("slices={}\n", d.slices);
  if (d.frames > 1) text += fmt::format("frames={}\n", d.frames);
  // A stack with slices only is not marked as a hyperstack.
  if (d.channels > 1 || d.frames > 1) text += "hyperstack=true\n";
  if (d.channels > 1)
    text += metadata.display_mode == DisplayMode::Composite ? "mode=composite\n" : "mode=color\n";
  if (metadata.calibration) {
    text += "unit=" + description_unit(metadata.calibration->unit) + "\n";
    if (d.slices > 1) text += "spacing=" + shortest_decimal(metadata.calibration->z_spacing) + "\n";
  }
  if (images > 1) text += "loop=false\n";
  // Only the first channel's range fits in these two keys; with two or more channels the full set
  // goes into the block from `build_imagej_metadata`.
  if (type != PixelType::Rgb && !metadata.display_ranges.empty()) {
    text += "min=" + shortest_decimal(metadata.display_ranges.front().first) + "\n";
    text += "max=" + shortest_decimal(metadata.display_ranges.front().second) + "\n";
  }
  return text;
}

// Returns one byte run plus the length of each piece in it: the header, then the ranges as a
// single piece, then one piece per lookup table. Two channels with both kinds give a header of 4 +
// 8 + 8 = 20 bytes and the counts 20, 32, 768, 768. The counts must add up to the size of the run,
// or a reader would split it in the wrong places.
ImageJMetadataBytes build_imagej_metadata(const ExportMetadata& metadata) {
  const std::uint64_t channels = dimensions_of(metadata).channels;
  // Ranges are written only when there is exactly one per channel; a partial set is left out.
  const bool ranges = channels >= 2 && metadata.display_ranges.size() == channels;
  // A single channel needs a table only if it is not named "Grays". With several channels all
  // tables are written, gray ones included, because the pieces are matched to channels by
  // position.
  const bool luts =
      metadata.luts.size() == channels &&
      (channels >= 2 || std::any_of(metadata.luts.begin(), metadata.luts.end(),
                                    [](const ij::core::Lut& lut) { return lut.name != "Grays"; }));
  ImageJMetadataBytes out;
  // An empty result makes `build_tiff_ifd_entries` omit both private tags.
  if (!ranges && !luts) return out;

  // Header: magic, then (type, block count) per kind of block.
  append_le(out.bytes, imagej_magic);
  if (ranges) {
    append_le(out.bytes, imagej_ranges_type);
    append_le(out.bytes, std::uint32_t{1});
  }
  if (luts) {
    append_le(out.bytes, imagej_luts_type);
    append_le(out.bytes, static_cast<std::uint32_t>(channels));
  }
  // Taken before any block is appended, so this first count covers the header alone.
  out.byte_counts.push_back(static_cast<std::uint32_t>(out.bytes.size()));
  if (ranges) {
    for (const auto& [lo, hi] : metadata.display_ranges) {
      // The limits are stored as the bit patterns of doubles, 8 bytes each, hence 16 bytes per
      // channel.
      append_le(out.bytes, std::bit_cast<std::uint64_t>(lo));
      append_le(out.bytes, std::bit_cast<std::uint64_t>(hi));
    }
    out.byte_counts.push_back(static_cast<std::uint32_t>(16 * channels));
  }
  if (luts) {
    for (const ij::core::Lut& lut : metadata.luts) {
      // Stored by component, 256 reds, then greens, then blues, not as triples.
      for (const auto& e : lut.entries) out.bytes.push_back(e.r);
      for (const auto& e : lut.entries) out.bytes.push_back(e.g);
      for (const auto& e : lut.entries) out.bytes.push_back(e.b);
      out.byte_counts.push_back(768);
    }
  }
  return out;
}

void insert_long_entry(std::vector<TiffWriterEntry>& entries, std::uint16_t tag, std::uint32_t value) {
  insert_entry(entries, {tag, TiffFieldType::Long, 1, le_bytes(value)});
}

// Gives the colour map value for a single non-gray table on 8- or 16-bit gray data, and an empty
// vector otherwise. The size is 3 × 256 × 2 = 1536 bytes for `U8` and 3 × 65536 × 2 = 393216 for
// `U16`.
std::vector<std::uint8_t> build_tiff_color_map(const ExportMetadata& metadata, PixelType type) {
  if (metadata.luts.size() != 1 || metadata.luts[0].name == "Grays") return {};
  if (type != PixelType::U8 && type != PixelType::U16) return {};
  const ij::core::Lut& lut = metadata.luts[0];
  const unsigned shift = type == PixelType::U8 ? 0 : 8;
  const std::size_t n = std::size_t{1} << (type == PixelType::U8 ? 8 : 16);
  std::vector<std::uint8_t> out(3 * n * 2);
  const auto component = [&](std::size_t c, std::size_t k) -> std::uint16_t {
    // A 16-bit map repeats each table entry for 256 neighbouring indices: index 0x1234 takes entry
    // 0x12. The reader samples index i × 257, whose high byte is i, and so gets the same 256
    // colours back.
    const ij::core::Rgb8 e = lut.entries[k >> shift];
    const std::uint8_t v = c == 0 ? e.r : c == 1 ? e.g : e.b;
    // Multiplying by 257 repeats the byte, 0xAB to 0xABAB and 255 to 65535, so the high byte
    // restores the original component.
    return static_cast<std::uint16_t>(v * 257);
  };
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t k = 0; k < n; ++k) ij::core::store_le16(out.data() + 2 * (c * n + k), component(c, k));
  return out;
}

void insert_short_entry(std::vector<TiffWriterEntry>& entries, std::uint16_t tag, std::uint16_t value) {
  insert_entry(entries, {tag, TiffFieldType::Short, 1, le_bytes(value)});
}

// The numerator comes first. At 8 bytes the pair never fits inside the entry and is stored after
// the directory.
void insert_rational_entry(std::vector<TiffWriterEntry>& entries, std::uint16_t tag, std::uint32_t numerator,
                           std::uint32_t denominator) {
  std::vector<std::uint8_t> value = le_bytes(numerator);
  append_le(value, denominator);
  insert_entry(entries, {tag, TiffFieldType::Rational, 1, std::move(value)});
}

// Converts a pixel size into pixels per unit. A size of 0.5 gives x = 2, stored as
// 2000000/1000000; a size of 0.0001 gives 10000, stored as 10000000/1000, the smaller denominator
// leaving room for a large numerator in 32 bits.
TiffRational resolution_rational(double pixel_size) noexcept {
  // fmax, unlike a comparison, turns NaN into the smallest normal size as well.
  const double x = 1.0 / std::fmax(pixel_size, std::numeric_limits<double>::min());
  const std::uint32_t denominator = x > 1000.0 ? 1000 : 1000000;
  const TiffRational per_million{ij::core::saturate_round<std::uint32_t>(x * denominator), denominator};
  if (!(x < 1.0)) return per_million;
  // A pixel larger than one unit: millionths of a pixel per unit are too coarse (30000 nm read back as
  // 30303 nm, 3 mm in nm as no calibration at all), so the size itself becomes the denominator, scaled by
  // the largest power of ten up to a million that still fits.
  for (std::uint32_t scale = 1000000;; scale /= 10) {
    // For a size of 30000, scale 1000000 gives 3e10, which is too large; scale 100000 gives
    // 3000000000, which fits, so the result is 100000/3000000000.
    const double size = std::round(pixel_size * scale);
    if (size <= 4294967295.0) return {scale, static_cast<std::uint32_t>(size)};
    // Ends the loop before the scale could be divided down to 0. Sizes above 4294967295 get here
    // and fall back to the first fraction.
    if (scale == 1) return per_million;
  }
}

// The serialised size does not depend on `strip_offset`, which always takes one LONG, so the
// caller can pass 0 to measure and the real offset later. Directories after the first omit the
// description and the private metadata.
std::vector<TiffWriterEntry> build_tiff_ifd_entries(const TiffPageSpec& page, std::uint32_t strip_offset,
                                                    bool first_directory) {
  std::vector<TiffWriterEntry> entries;
  insert_long_entry(entries, tag_new_subfile_type, 0);
  insert_long_entry(entries, tag_image_width, page.width);
  insert_long_entry(entries, tag_image_length, page.height);
  {
    std::vector<std::uint8_t> bits;
    // One value per sample: gray needs 2 bytes and stays inside the entry, RGB needs 6 and is
    // stored after the directory.
    for (std::uint16_t i = 0; i < page.samples_per_pixel; ++i) append_le(bits, page.bits_per_sample);
    insert_entry(entries,
                 {tag_bits_per_sample, TiffFieldType::Short, page.samples_per_pixel, std::move(bits)});
  }
  insert_short_entry(entries, tag_compression, 1);
  // 2 is RGB, 3 is palette, and 1 is gray with zero as black.
  insert_short_entry(entries, tag_photometric, page.samples_per_pixel == 3 ? 2 : page.palette ? 3 : 1);
  // A palette page cannot be shown without its map, so each one carries it. On a gray page the map
  // is only extra information, and writing it once avoids repeating it for every plane.
  if (!page.color_map.empty() && (page.palette || first_directory))
    insert_entry(entries, {tag_color_map, TiffFieldType::Short,
                           static_cast<std::uint32_t>(page.color_map.size() / 2), page.color_map});
  if (first_directory) {
    std::vector<std::uint8_t> text(page.description.begin(), page.description.end());
    // The ASCII type counts its terminating zero byte, so it is added before the count is taken.
    text.push_back(0);
    const auto count = static_cast<std::uint32_t>(text.size());
    insert_entry(entries, {tag_image_description, TiffFieldType::Ascii, count, std::move(text)});
  }
  insert_long_entry(entries, tag_strip_offsets, strip_offset);
  insert_short_entry(entries, tag_samples_per_pixel, page.samples_per_pixel);
  // As many rows per strip as the page has makes the page a single strip, which is why one offset
  // and one byte count are enough.
  insert_long_entry(entries, tag_rows_per_strip, page.height);
  insert_long_entry(entries, tag_strip_byte_counts, page.strip_byte_count);
  if (page.calibration) {
    const TiffRational x = resolution_rational(page.calibration->pixel_width);
    const TiffRational y = resolution_rational(page.calibration->pixel_height);
    insert_rational_entry(entries, tag_x_resolution, x.numerator, x.denominator);
    insert_rational_entry(entries, tag_y_resolution, y.numerator, y.denominator);
    const std::string& unit = page.calibration->unit;
    // TIFF can name only centimetres (3) and inches (2); for other units the tag says 1, no
    // absolute unit, and the name is found in the description.
    insert_short_entry(entries, tag_resolution_unit, unit == "cm" ? 3 : unit == "inch" ? 2 : 1);
  }
  if (page.samples_per_pixel == 3) insert_short_entry(entries, tag_planar_configuration, 1);
  insert_short_entry(entries, tag_sample_format, page.sample_format);
  if (first_directory && !page.imagej.bytes.empty()) {
    std::vector<std::uint8_t> counts;
    for (std::uint32_t c : page.imagej.byte_counts) append_le(counts, c);
    insert_entry(entries, {tag_imagej_byte_counts, TiffFieldType::Long,
                           static_cast<std::uint32_t>(page.imagej.byte_counts.size()), std::move(counts)});
    insert_entry(entries, {tag_imagej_metadata, TiffFieldType::Byte,
                           static_cast<std::uint32_t>(page.imagej.bytes.size()), page.imagej.bytes});
  }
  return entries;
}

// Counts 2 bytes for the entry count, 12 per entry, 4 for the link to the next directory, and each
// value over 4 bytes rounded up to even: a 7-byte text adds 8, a 4-byte value nothing. Any change
// here must be matched in `serialize_tiff_ifd`.
std::uint64_t tiff_ifd_size(const std::vector<TiffWriterEntry>& entries) {
  std::uint64_t size = 2 + 12 * std::uint64_t{entries.size()} + 4;
  for (const TiffWriterEntry& e : entries)
    if (e.value.size() > 4) size += e.value.size() + (e.value.size() & 1);
  return size;
}

std::vector<std::uint8_t> serialize_tiff_ifd(const std::vector<TiffWriterEntry>& entries,
                                             std::uint32_t own_offset, std::uint32_t next_directory_offset) {
  std::vector<std::uint8_t> out;
  out.reserve(tiff_ifd_size(entries));
  std::vector<std::uint8_t> values;
  // Values too long for their entry follow the link field, and entries refer to them by absolute
  // file offset, so the bytes are valid only at `own_offset`.
  const std::uint64_t value_area = std::uint64_t{own_offset} + 2 + 12 * std::uint64_t{entries.size()} + 4;
  append_le(out, static_cast<std::uint16_t>(entries.size()));
  for (const TiffWriterEntry& e : entries) {
    append_le(out, e.tag);
    append_le(out, static_cast<std::uint16_t>(e.type));
    append_le(out, e.count);
    if (e.value.size() <= 4) {
      // Short values sit at the start of the 4-byte field, with zeros filling the rest.
      for (std::size_t i = 0; i < 4; ++i) out.push_back(i < e.value.size() ? e.value[i] : 0);
    } else {
      // The offset must be computed before the value is appended, while `values.size()` is still
      // its start.
      append_le(out, static_cast<std::uint32_t>(value_area + values.size()));
      values.insert(values.end(), e.value.begin(), e.value.end());
      if (values.size() & 1) values.push_back(0);  // every value starts at an even offset
    }
  }
  append_le(out, next_directory_offset);
  out.insert(out.end(), values.begin(), values.end());
  return out;
}

// Tells whether the header, all directories and all pixels together stay below the classic offset
// limit. An overflow in any step counts as not fitting. Because the total is checked, every offset
// later cast to 32 bits for these directories is in range.
bool tiff_writes_later_directories(std::uint64_t planes, std::uint64_t plane_bytes,
                                   std::uint64_t first_directory_bytes,
                                   std::uint64_t later_directory_bytes) noexcept {
  // Also keeps `planes - 1` from wrapping around when there are no planes.
  if (planes < 2) return false;
  const auto later = ij::core::checked_mul(planes - 1, later_directory_bytes);
  const auto pixels = ij::core::checked_mul(planes, plane_bytes);
  const auto end = later && pixels ? ij::core::checked_add(*later, *pixels) : std::nullopt;
  const auto total = end ? ij::core::checked_add(*end, 8 + first_directory_bytes) : std::nullopt;
  return total && *total < max_classic_tiff_offset;
}

// Everything goes to a temporary file that is published by the last statement, so an error on the
// way returns without publishing a partial image.
std::expected<void, IoError> write_tiff_hyperstack(const fs::path& destination,
                                                   const ij::core::ImageDocument& document) {
  auto temp = begin_export(destination);
  if (!temp) return std::unexpected(std::move(temp).error());
  const ExportMetadata metadata = with_ascii_unit(ExportMetadata::from_document(document));
  const ij::core::Hyperstack& stack = *document.stack;
  if (stack.width() > max_classic_tiff_offset || stack.height() > max_classic_tiff_offset)
    return std::unexpected(IoError::dimension_mismatch());

  const PixelType type = stack.pixel_type();
  const TiffPixelLayout layout = pixel_layouts[static_cast<std::size_t>(type)];
  const std::uint64_t n = stack.plane_count();
  const auto plane_bytes = ij::core::checked_product({stack.width(), stack.height(), bytes_per_pixel(type)});
  if (!plane_bytes) return std::unexpected(IoError::dimension_mismatch());
  const std::uint64_t p = *plane_bytes;

  TiffPageSpec page;
  page.width = static_cast<std::uint32_t>(stack.width());
  page.height = static_cast<std::uint32_t>(stack.height());
  page.bits_per_sample = layout.bits_per_sample;
  page.samples_per_pixel = layout.samples_per_pixel;
  page.description = build_tiff_description(metadata, type);
  // Clamped so that the cast cannot wrap for a plane beyond the limit.
  page.strip_byte_count = static_cast<std::uint32_t>(std::min(p, max_classic_tiff_offset));
  page.calibration = metadata.calibration;
  page.sample_format = layout.sample_format;
  page.imagej = build_imagej_metadata(metadata);
  page.color_map = build_tiff_color_map(metadata, type);
  // Only 8-bit data becomes a palette page; 16-bit data stays gray and keeps its map as an extra
  // tag.
  page.palette = type == PixelType::U8 && !page.color_map.empty();

  // Sizes first, so that every offset is known before the first byte is written.
  const std::uint64_t s0 = tiff_ifd_size(build_tiff_ifd_entries(page, 0, true));
  const std::uint64_t a = 8 + s0;
  if (a >= max_classic_tiff_offset) return std::unexpected(IoError::dimension_mismatch());
  const std::uint64_t s1 = tiff_ifd_size(build_tiff_ifd_entries(page, 0, false));
  const bool later_directories = tiff_writes_later_directories(n, p, s0, s1);
  // `n * p` is evaluated only after `tiff_writes_later_directories` has checked the same product
  // for overflow.
  const std::uint64_t pixels_end = a + (later_directories ? n * p : 0);

  BufferedWriter writer(temp->fd(), tiff_writer_bytes);
  {
    std::vector<std::uint8_t> head = {0x49, 0x49};
    append_le(head, std::uint16_t{42});
    append_le(head, std::uint32_t{8});
    // The link names the first byte after the pixels, or is 0 to end the chain at this directory.
    const auto dir0 = serialize_tiff_ifd(build_tiff_ifd_entries(page, static_cast<std::uint32_t>(a), true), 8,
                                         later_directories ? static_cast<std::uint32_t>(pixels_end) : 0);
    head.insert(head.end(), dir0.begin(), dir0.end());
    if (auto r = writer.write(std::span<const std::uint8_t>(head)); !r) return r;
  }
  std::uint64_t written_back = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    auto plane = stack.plane_at(k);
    if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
    if (auto r = write_plane_samples(writer, *plane); !r) return r;
    // Planes of a buffer's size or more reach the file at once; smaller ones once the buffer fills.
    if (const std::uint64_t handed = writer.position() - writer.buffered();
        handed - written_back >= write_behind_bytes) {
      // Covers only bytes that have left the writer's buffer, since the kernel knows nothing of
      // the rest.
      start_write_back(temp->fd(), written_back, handed);
      written_back = handed;
    }
  }
  // With a = 1000, p = 500 and n = 3, the pixels end at 2500, planes 1 and 2 start at 1500 and
  // 2000, and their directories lie at 2500 and 2500 + `s1`. The step is constant because these
  // directories differ only in fixed-size fields.
  if (later_directories) {
    std::uint64_t offset = pixels_end;
    for (std::uint64_t k = 1; k < n; ++k) {
      const auto entries = build_tiff_ifd_entries(page, static_cast<std::uint32_t>(a + k * p), false);
      const std::uint64_t next = k + 1 < n ? offset + s1 : 0;
      const auto dir =
          serialize_tiff_ifd(entries, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(next));
      if (auto r = writer.write(std::span<const std::uint8_t>(dir)); !r) return r;
      offset += s1;
    }
  }
  // The tail of the file may still be in the buffer, so this has to succeed before the file is
  // published.
  if (auto r = writer.flush(); !r) return r;
  return publish_temp_file(std::move(*temp), destination);
}

}  // namespace ij::io
