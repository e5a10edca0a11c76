#pragma once
// Small image files and a temporary folder for the open tests, written byte by byte.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace app::testing {

namespace fs = std::filesystem;

/// A fresh folder under /tmp, removed with its contents at the end of the scope.
struct TempFolder {
  fs::path path;
  TempFolder() {
    char pattern[] = "/tmp/qv-open-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

/// A raw 8-bit PGM of `w` × `h` pixels, every pixel `value`.
inline void write_pgm(const fs::path& path, int w, int h, unsigned char value) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << w << ' ' << h << "\n255\n";
  out << std::string(std::size_t(w * h), char(value));
}

/// A 24-bit BMP of `w` × `h` pixels, every pixel gray `value` (folders list BMP among their images).
inline void write_bmp(const fs::path& path, int w, int h, unsigned char value) {
  const int row = (w * 3 + 3) / 4 * 4;
  const int size = 54 + row * h;
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  std::string out = "BM";
  le(out, std::uint32_t(size), 4);
  le(out, 0, 4);
  le(out, 54, 4);
  le(out, 40, 4);
  le(out, std::uint32_t(w), 4);
  le(out, std::uint32_t(h), 4);
  le(out, 1, 2);
  le(out, 24, 2);
  le(out, 0, 4);
  le(out, std::uint32_t(row * h), 4);
  le(out, 2835, 4);
  le(out, 2835, 4);
  le(out, 0, 4);
  le(out, 0, 4);
  for (int y = 0; y < h; ++y) {
    std::string line(std::size_t(row), '\0');
    for (int x = 0; x < w * 3; ++x) line[std::size_t(x)] = char(value);
    out += line;
  }
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace app::testing
