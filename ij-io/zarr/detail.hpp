#pragma once
// Private helpers of the Zarr layer: little-endian loads and stores, and the factories of the built-in
// codecs, which the codec registry lists. Nothing outside ij-io/zarr includes this header.

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "ij-io/zarr/codec.hpp"

namespace ij::io::zarr::detail {

template <class T>
[[nodiscard]] inline T load_le(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <class T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

/// Reverses the byte order of every `element_size`-byte element of `bytes` in place (sizes 1, 2, 4, 8).
void swap_bytes_in_place(std::span<std::uint8_t> bytes, std::size_t element_size) noexcept;

// Codec factories. Each sits in its own codec_<name>.cpp and checks its configuration against the chunk
// representation it will decode to; the registry maps names to them.
Result<std::unique_ptr<const ArrayToArrayCodec>> make_transpose_codec(const nlohmann::json& configuration,
                                                                       const ChunkRepresentation& decoded);
Result<std::unique_ptr<const ArrayToBytesCodec>> make_bytes_codec(const nlohmann::json& configuration,
                                                                  const ChunkRepresentation& decoded,
                                                                  const CodecRegistry& registry);
Result<std::unique_ptr<const ArrayToBytesCodec>> make_sharding_codec(const nlohmann::json& configuration,
                                                                     const ChunkRepresentation& decoded,
                                                                     const CodecRegistry& registry);
Result<std::unique_ptr<const BytesToBytesCodec>> make_gzip_codec(const nlohmann::json& configuration);
Result<std::unique_ptr<const BytesToBytesCodec>> make_zlib_codec(const nlohmann::json& configuration);
Result<std::unique_ptr<const BytesToBytesCodec>> make_zstd_codec(const nlohmann::json& configuration);
Result<std::unique_ptr<const BytesToBytesCodec>> make_blosc_codec(const nlohmann::json& configuration);
Result<std::unique_ptr<const BytesToBytesCodec>> make_lz4_codec(const nlohmann::json& configuration);
Result<std::unique_ptr<const BytesToBytesCodec>> make_crc32c_codec(const nlohmann::json& configuration);

/// "{codec}: {what}" as an invalid-metadata error.
[[nodiscard]] Error invalid_configuration(std::string_view codec, std::string_view what);
/// "{codec}: {what}" as a corrupt-data error.
[[nodiscard]] Error corrupt(std::string_view codec, std::string_view what);

}  // namespace ij::io::zarr::detail

namespace ij::io::zarr::detail {

/// Copies the box of `extent` elements at `from` in a C-order array of shape `from_shape` to `to` in an array
/// of shape `to_shape`. Every box lies inside both arrays (the caller checked); `element_size` bytes each.
void copy_box(std::span<const std::uint8_t> from_bytes, std::span<const std::uint64_t> from_shape,
              std::span<const std::uint64_t> from, std::span<std::uint8_t> to_bytes,
              std::span<const std::uint64_t> to_shape, std::span<const std::uint64_t> to,
              std::span<const std::uint64_t> extent, std::size_t element_size) noexcept;

/// Fills `bytes` with copies of the one element `fill`.
void fill_elements(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> fill) noexcept;

/// A JSON list of non-negative integers that fit 64 bits, or none.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> unsigned_list(const nlohmann::json& value);

}  // namespace ij::io::zarr::detail
