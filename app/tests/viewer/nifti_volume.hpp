#pragma once
// A small single-file NIfTI-1 volume of 16-bit voxels with spacings (0.5, 0.5, 2) mm, written from bytes
// for the plane viewer's tests.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace app::testing {

/// Writes a W × H × Z volume whose voxel (x, y, z) is `voxel(x, y, z)` to `path`, and returns the path.
inline std::filesystem::path write_nifti_volume(
    const std::filesystem::path& path, std::uint64_t w, std::uint64_t h, std::uint64_t z,
    const std::function<std::uint16_t(std::uint64_t, std::uint64_t, std::uint64_t)>& voxel) {
  std::vector<std::uint8_t> header(352, 0);
  const auto put16 = [&](std::size_t at, std::int16_t v) { std::memcpy(header.data() + at, &v, 2); };
  const auto putf = [&](std::size_t at, float v) { std::memcpy(header.data() + at, &v, 4); };
  const std::int32_t size = 348;
  std::memcpy(header.data(), &size, 4);
  const std::int16_t dim[8] = {3, std::int16_t(w), std::int16_t(h), std::int16_t(z), 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) put16(40 + 2 * i, dim[i]);
  put16(70, 512);  // unsigned 16-bit
  put16(72, 16);
  const float pixdim[4] = {1.0F, 0.5F, 0.5F, 2.0F};
  for (int i = 0; i < 4; ++i) putf(76 + 4 * i, pixdim[i]);
  putf(108, 352);
  header[123] = 2;  // millimetres
  std::memcpy(header.data() + 344, "n+1\0", 4);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), 352);
  for (std::uint64_t k = 0; k < z; ++k)
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint16_t v = voxel(x, y, k);
        out.write(reinterpret_cast<const char*>(&v), 2);
      }
  return path;
}

}  // namespace app::testing
