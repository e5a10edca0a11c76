#pragma once
// Shared by the Zarr tests: encoders for stored chunks (through the codec libraries themselves) and a
// writer of array folders from a metadata document and chunk files.

#include <blosc.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ij-io/tests/deflate.hpp"
#include "ij-io/tests/export_fixture.hpp"
#include "ij-io/zarr/codecs/crc32c.hpp"

namespace ij::io::testing {

using Bytes = std::vector<std::uint8_t>;

/// A Zarr "gzip" (`gzip` true) or "zlib" chunk of `in`.
inline Bytes deflate_bytes(const Bytes& in, bool gzip) {
  return deflate_stream(std::span(in), gzip ? Wrapping::Gzip : Wrapping::Zlib);
}

inline Bytes zstd_bytes(const Bytes& in) {
  Bytes out(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
  return out;
}

/// The codec steps as functions of one chunk, for tables of cases.
inline Bytes gzip(const Bytes& b) { return deflate_bytes(b, true); }
inline Bytes zstd(const Bytes& b) { return zstd_bytes(b); }

inline Bytes blosc_bytes(const Bytes& in, const char* compressor, int typesize, int shuffle = BLOSC_SHUFFLE) {
  Bytes out(in.size() + BLOSC_MAX_OVERHEAD);
  const int n = blosc_compress_ctx(5, shuffle, static_cast<std::size_t>(typesize), in.size(), in.data(),
                                   out.data(), out.size(), compressor, 0, 1);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

inline Bytes lz4_bytes(const Bytes& in) {
  Bytes out(4 + LZ4_compressBound(static_cast<int>(in.size())));
  const auto size = static_cast<std::uint32_t>(in.size());
  std::memcpy(out.data(), &size, 4);
  const int n =
      LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data() + 4),
                           static_cast<int>(in.size()), static_cast<int>(out.size() - 4));
  out.resize(4 + static_cast<std::size_t>(n));
  return out;
}

inline Bytes with_crc32c(Bytes in) {
  const std::uint32_t c = ij::io::zarr::crc32c(in);
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<std::uint8_t>(c >> (8 * i)));
  return in;
}

/// Little-endian bytes of `values`.
template <class T>
Bytes le_bytes(const std::vector<T>& values) {
  Bytes out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

inline void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, std::string(bytes.begin(), bytes.end()));
}

inline void write_json(const std::filesystem::path& path, const nlohmann::json& value) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, value.dump());
}

/// A v3 array document with a regular grid and default keys.
inline nlohmann::json v3_document(const std::vector<std::uint64_t>& shape,
                                  const std::vector<std::uint64_t>& chunks, const std::string& data_type,
                                  nlohmann::json codecs, nlohmann::json fill = 0) {
  return {{"zarr_format", 3},
          {"node_type", "array"},
          {"shape", shape},
          {"data_type", data_type},
          {"chunk_grid", {{"name", "regular"}, {"configuration", {{"chunk_shape", chunks}}}}},
          {"chunk_key_encoding", {{"name", "default"}, {"configuration", {{"separator", "/"}}}}},
          {"fill_value", fill},
          {"codecs", std::move(codecs)}};
}

}  // namespace ij::io::testing
