#pragma once
// Files for the open-dispatch, folder and selection tests, built from bytes: small PNGs, a minimal NIfTI-1
// volume, a MetaImage header with its payload, a file carrying the DICOM signature, Zarr store markers.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ij-core/tests/temp_dir.hpp"
#include "ij-io/tests/codec_fixtures.hpp"

namespace ij::io::testing {

/// An 8-bit grey PNG whose pixels are all `value`; 16-bit when `depth` is 16.
inline Bytes gray_png(std::uint32_t width, std::uint32_t height, std::uint8_t value = 7, int depth = 8) {
  return encode_png(width, height, PNG_COLOR_TYPE_GRAY, depth, Bytes(width * height * (depth / 8), value));
}

/// A NIfTI-1 single file (.nii) of w × h × d 8-bit samples, or, with `pair`, the 348-byte header of a
/// .hdr/.img pair (the samples then go into the .img file).
inline Bytes nifti1(std::int16_t w, std::int16_t h, std::int16_t d, bool pair = false) {
  Bytes b(pair ? 348 : 352, 0);
  const auto put16 = [&](std::size_t at, std::int16_t v) { std::memcpy(b.data() + at, &v, 2); };
  const auto put32 = [&](std::size_t at, auto v) { std::memcpy(b.data() + at, &v, 4); };
  put32(0, std::int32_t{348});
  const std::int16_t dim[8] = {3, w, h, d, 1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) put16(40 + 2 * i, dim[i]);
  put16(70, 2);
  put16(72, 8);
  for (int i = 0; i < 4; ++i) put32(76 + 4 * i, 1.0f);
  put32(108, pair ? 0.0f : 352.0f);
  b[123] = 2;
  std::memcpy(b.data() + 344, pair ? "ni1\0" : "n+1\0", 4);
  if (!pair) b.insert(b.end(), static_cast<std::size_t>(w * h * d), 3);
  return b;
}

/// A MetaImage header naming `payload`, for w × h × d 8-bit samples.
inline std::string metaimage_header(int w, int h, int d, const std::string& payload) {
  return "ObjectType = Image\nNDims = 3\nDimSize = " + std::to_string(w) + " " + std::to_string(h) + " " +
         std::to_string(d) + "\nElementType = MET_UCHAR\nElementDataFile = " + payload + "\n";
}

/// 132 bytes with "DICM" at offset 128 (no DICOM content beyond the signature).
inline Bytes dicom_signature() {
  Bytes b(132, 0);
  std::memcpy(b.data() + 128, "DICM", 4);
  return b;
}

inline void make_folder(const std::filesystem::path& p) { std::filesystem::create_directories(p); }

}  // namespace ij::io::testing
