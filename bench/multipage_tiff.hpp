#pragma once
// An uncompressed 16-bit multi-page TIFF written to /tmp for benchmarks (by default 1 GiB: 128 pages of
// 2048 × 2048; any page count and size), one strip each, sample i of page p holding i + p (mod 2^16),
// removed when the object goes. With 8 bits per sample, sample i of page p holds a hash of i and p
// (mod 2^8), which smoothing filters cannot pass through unchanged. A 16-bit file may take its samples from
// a filler of its own, and may be written at a given path and kept there (for a peer to read the same file).

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace bench {

constexpr std::uint32_t width = 2048, height = 2048;
constexpr std::uint64_t page_bytes = std::uint64_t{width} * height * 2;
constexpr std::uint64_t pages = (1ull << 30) / page_bytes;  // 128 pages of 8 MiB

inline void put(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Little-endian classic TIFF: per page its samples, then its directory (one strip, uncompressed).
struct MultipageTiff {
  /// Fills the samples of one 16-bit page, row after row.
  using PageFill = std::function<void(std::uint64_t page, std::span<std::uint16_t> samples)>;

  std::filesystem::path path;
  std::vector<std::uint64_t> data_offsets;
  bool keep = false;

  explicit MultipageTiff(std::uint64_t page_count = pages, std::uint32_t page_width = width,
                         std::uint32_t page_height = height, std::uint32_t bits = 16, PageFill fill = {},
                         const std::filesystem::path& keep_at = {}) {
    const std::uint64_t bytes = std::uint64_t{page_width} * page_height * (bits / 8);
    char name[] = "/tmp/qv-bench-tiff-XXXXXX.tif";
    int fd = -1;
    if (keep_at.empty()) {
      fd = ::mkstemps(name, 4);
      path = name;
    } else {
      path = keep_at;
      keep = true;
      fd = ::open(keep_at.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    }
    std::vector<std::uint8_t> header;
    put(header, 0x4949, 2), put(header, 42, 2), put(header, 0, 4);
    std::uint64_t at = 8, next_field = 4;
    std::vector<std::uint16_t> samples(bits == 8 ? 0 : bytes / 2);
    std::vector<std::uint8_t> bytes8(bits == 8 ? bytes : 0);
    for (std::uint64_t p = 0; p < page_count; ++p) {
      data_offsets.push_back(at);
      if (bits == 8) {
        for (std::size_t i = 0; i < bytes8.size(); ++i)
          bytes8[i] = static_cast<std::uint8_t>(((i + p) * 2654435761u) >> 13);
        (void)!::pwrite(fd, bytes8.data(), bytes, static_cast<off_t>(at));
      } else if (fill) {
        fill(p, samples);
        (void)!::pwrite(fd, samples.data(), bytes, static_cast<off_t>(at));
      } else {
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i + p);
        (void)!::pwrite(fd, samples.data(), bytes, static_cast<off_t>(at));
      }
      at += bytes;
      std::vector<std::uint8_t> ifd;
      const std::uint64_t entries[][3] = {
          {256, 4, page_width}, {257, 4, page_height}, {258, 3, bits},
          {259, 3, 1},          {262, 3, 1},           {273, 4, data_offsets.back()},
          {277, 3, 1},          {278, 4, page_height}, {279, 4, bytes}};
      put(ifd, std::size(entries), 2);
      for (const auto& e : entries) {
        put(ifd, e[0], 2), put(ifd, e[1], 2), put(ifd, 1, 4);
        put(ifd, e[2], e[1] == 3 ? 2 : 4);
        if (e[1] == 3) put(ifd, 0, 2);
      }
      put(ifd, 0, 4);
      std::uint8_t off[4];
      for (int i = 0; i < 4; ++i) off[i] = static_cast<std::uint8_t>(at >> (8 * i));
      if (p == 0)
        std::memcpy(header.data() + 4, off, 4);
      else
        (void)!::pwrite(fd, off, 4, static_cast<off_t>(next_field));
      (void)!::pwrite(fd, ifd.data(), ifd.size(), static_cast<off_t>(at));
      next_field = at + ifd.size() - 4;
      at += ifd.size();
    }
    (void)!::pwrite(fd, header.data(), header.size(), 0);
    // On disk before any timing, so that no benchmark runs beside the write-back of the file.
    ::fsync(fd);
    ::close(fd);
  }
  ~MultipageTiff() {
    if (!keep) std::filesystem::remove(path);
  }
};

}  // namespace bench
