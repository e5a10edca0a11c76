#pragma once
// Test helper shared by every ij-io test file: DEFLATE streams (RFC 1951) made with zlib, in the three
// wrappings the readers meet: raw (ZIP entries), zlib (RFC 1950: TIFF, Zarr "zlib") and gzip (RFC 1952:
// ".gz" files, Zarr "gzip").

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ij::io::testing {

enum class Wrapping { Raw, Zlib, Gzip };

/// `in` compressed in one stream at `level` (0 to 9).
inline std::vector<std::uint8_t> deflate_stream(std::span<const std::byte> in, Wrapping wrapping,
                                                int level = 6) {
  const int window_bits = wrapping == Wrapping::Raw ? -15 : wrapping == Wrapping::Zlib ? 15 : 15 + 16;
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::vector<std::uint8_t> deflate_stream(std::span<const std::uint8_t> in, Wrapping wrapping,
                                                int level = 6) {
  return deflate_stream(std::as_bytes(in), wrapping, level);
}

inline std::vector<std::uint8_t> deflate_stream(std::string_view in, Wrapping wrapping, int level = 6) {
  return deflate_stream(std::as_bytes(std::span(in.data(), in.size())), wrapping, level);
}

}  // namespace ij::io::testing
