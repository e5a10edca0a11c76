#pragma once
// Test helpers: TIFF files built byte by byte (classic or BigTIFF, either byte order, strips or tiles),
// written to a private temporary folder.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ij-core/tests/temp_dir.hpp"

namespace ij::io::testing {

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// Serialises numbers in one byte order.
struct ByteWriter {
  bool little = true;
  std::vector<std::uint8_t> bytes;

  void put(std::uint64_t v, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
      const unsigned shift = little ? 8 * i : 8 * (size - 1 - i);
      bytes.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }
  void put_at(std::size_t at, std::uint64_t v, unsigned size) {
    for (unsigned i = 0; i < size; ++i) {
      const unsigned shift = little ? 8 * i : 8 * (size - 1 - i);
      bytes[at + i] = static_cast<std::uint8_t>(v >> shift);
    }
  }
};

/// Sample values as bytes in the given byte order.
template <class T>
std::vector<std::uint8_t> encode_samples(const std::vector<T>& samples, bool little) {
  std::vector<std::uint8_t> out(samples.size() * sizeof(T));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &samples[i], sizeof(T));
    if (little != (std::endian::native == std::endian::little)) std::reverse(b, b + sizeof(T));
    std::memcpy(out.data() + i * sizeof(T), b, sizeof(T));
  }
  return out;
}

/// One tag: integer values of a type (3 SHORT, 4 LONG, 16 LONG8...), or raw bytes for any type.
struct Tag {
  std::uint16_t tag = 0;
  std::uint16_t type = 3;
  std::vector<std::uint64_t> values;
  std::vector<std::uint8_t> raw;  ///< used instead of `values` when not empty (count = raw size / type size)
};

/// One page: its tags and its data blocks (strips, or tiles when `tile_width` is set). The offsets and
/// byte counts of the blocks are filled in by the builder.
struct Page {
  std::uint64_t width = 1, height = 1;
  std::vector<std::uint64_t> bits{8};
  std::uint64_t photometric = 1;
  std::uint64_t samples_per_pixel = 1;
  std::vector<std::uint64_t> sample_format;  ///< left out when empty
  std::uint64_t compression = 1;
  std::uint64_t rows_per_strip = 0;  ///< 0: left out
  std::uint64_t tile_width = 0, tile_height = 0;
  std::uint64_t planar = 0;  ///< 0: left out
  std::vector<std::vector<std::uint8_t>> blocks;
  std::uint64_t gap_between_blocks = 0;  ///< bytes of padding between consecutive blocks
  std::vector<Tag> extra;
};

inline unsigned type_size(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7:
      return 1;
    case 3:
    case 8:
      return 2;
    case 4:
    case 9:
    case 11:
    case 13:
      return 4;
    default:
      return 8;
  }
}

/// Builds a whole file: header, then per page its blocks, its out-of-line values and its directory; with
/// `blocks_first`, every page's blocks come first, then the values and directories (as tifffile writes).
/// `last_next` overrides the last directory's next offset (for cycles); `next_of` is filled with the
/// offsets of the directories.
struct TiffBuilder {
  bool little = true;
  bool big = false;
  std::vector<Page> pages;
  std::optional<std::uint64_t> last_next;
  std::vector<std::uint64_t> directory_offsets;
  bool blocks_first = false;

  std::vector<std::uint8_t> build() {
    ByteWriter w{little, {}};
    w.put(little ? 0x4949 : 0x4D4D, 2);
    if (big) {
      w.put(43, 2);
      w.put(8, 2);
      w.put(0, 2);
      w.put(0, 8);
    } else {
      w.put(42, 2);
      w.put(0, 4);
    }
    std::size_t previous_next_field = big ? 8 : 4;
    const unsigned offset_size = big ? 8 : 4;
    directory_offsets.clear();
    std::vector<std::vector<std::uint64_t>> block_offsets;
    const auto put_blocks = [&](const Page& p) {
      block_offsets.emplace_back();
      for (const auto& b : p.blocks) {
        block_offsets.back().push_back(w.bytes.size());
        w.bytes.insert(w.bytes.end(), b.begin(), b.end());
        w.bytes.insert(w.bytes.end(), p.gap_between_blocks, 0);
      }
    };
    if (blocks_first)
      for (const Page& p : pages) put_blocks(p);
    for (std::size_t page = 0; page < pages.size(); ++page) {
      const Page& p = pages[page];
      if (!blocks_first) put_blocks(p);
      const std::vector<std::uint64_t>& offsets = block_offsets[page];
      std::vector<std::uint64_t> counts;
      for (const auto& b : p.blocks) counts.push_back(b.size());
      std::vector<Tag> tags = {{256, 4, {p.width}},       {257, 4, {p.height}},
                               {258, 3, p.bits},          {259, 3, {p.compression}},
                               {262, 3, {p.photometric}}, {277, 3, {p.samples_per_pixel}}};
      const std::uint16_t block_type = big ? 16 : 4;
      if (p.tile_width) {
        tags.push_back({322, 4, {p.tile_width}});
        tags.push_back({323, 4, {p.tile_height}});
        tags.push_back({324, block_type, offsets});
        tags.push_back({325, 4, counts});
      } else {
        tags.push_back({273, block_type, offsets});
        tags.push_back({279, 4, counts});
        if (p.rows_per_strip) tags.push_back({278, 4, {p.rows_per_strip}});
      }
      if (p.planar) tags.push_back({284, 3, {p.planar}});
      if (!p.sample_format.empty()) tags.push_back({339, 3, p.sample_format});
      for (const Tag& t : p.extra) tags.push_back(t);
      std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.tag < b.tag; });

      // Out-of-line values first, then the directory pointing at them.
      std::vector<std::vector<std::uint8_t>> values;
      for (const Tag& t : tags) {
        ByteWriter v{little, {}};
        if (!t.raw.empty()) v.bytes = t.raw;
        for (std::uint64_t x : t.values) v.put(x, type_size(t.type));
        values.push_back(v.bytes);
      }
      std::vector<std::uint64_t> value_at(tags.size(), 0);
      for (std::size_t i = 0; i < tags.size(); ++i)
        if (values[i].size() > offset_size) {
          if (w.bytes.size() % 2) w.bytes.push_back(0);
          value_at[i] = w.bytes.size();
          w.bytes.insert(w.bytes.end(), values[i].begin(), values[i].end());
        }
      if (w.bytes.size() % 2) w.bytes.push_back(0);
      const std::uint64_t ifd = w.bytes.size();
      directory_offsets.push_back(ifd);
      w.put_at(previous_next_field, ifd, offset_size);
      w.put(tags.size(), big ? 8 : 2);
      for (std::size_t i = 0; i < tags.size(); ++i) {
        const Tag& t = tags[i];
        w.put(t.tag, 2);
        w.put(t.type, 2);
        w.put(values[i].size() / type_size(t.type), big ? 8 : 4);
        if (values[i].size() > offset_size) {
          w.put(value_at[i], offset_size);
        } else {
          std::vector<std::uint8_t> field = values[i];
          field.resize(offset_size, 0);
          w.bytes.insert(w.bytes.end(), field.begin(), field.end());
        }
      }
      previous_next_field = w.bytes.size();
      w.put(0, offset_size);
    }
    if (last_next) w.put_at(previous_next_field, *last_next, offset_size);
    return w.bytes;
  }
};

}  // namespace ij::io::testing
