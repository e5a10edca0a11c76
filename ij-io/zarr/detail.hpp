#pragma once
// Private helpers of the Zarr layer: the factories of the built-in codecs, which the codec registry lists,
// the byte and box helpers the codecs share, and the error factory of the Zarr modules. Nothing outside
// ij-io/zarr includes this header.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/bytes.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/zarr/codecs/codec.hpp"

namespace ij::io {

/// A failure of the Zarr layer above the array core: `Context` "Zarr" with `text` as the detail.
[[nodiscard]] inline IoError zarr_error(std::string text) {
  return IoError::context("Zarr", std::move(text));
}

}  // namespace ij::io

namespace ij::io::zarr::detail {

using ij::core::load_le;
using ij::core::store_le;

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
/// `streaming`: the destination is written with non-temporal stores, fenced before the return, for results
/// too large to stay in the cache.
void copy_box(std::span<const std::uint8_t> from_bytes, std::span<const std::uint64_t> from_shape,
              std::span<const std::uint64_t> from, std::span<std::uint8_t> to_bytes,
              std::span<const std::uint64_t> to_shape, std::span<const std::uint64_t> to,
              std::span<const std::uint64_t> extent, std::size_t element_size,
              bool streaming = false) noexcept;

/// Fills `bytes` with copies of the one element `fill`.
void fill_elements(std::span<std::uint8_t> bytes, std::span<const std::uint8_t> fill) noexcept;

/// A JSON list of non-negative integers that fit 64 bits, or none.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> unsigned_list(const nlohmann::json& value);

/// The member `key` of the JSON object `object`; none when `object` is no object or lacks it.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& object, const char* key);

}  // namespace ij::io::zarr::detail

namespace ij::io::zarr::detail {

/// A per-thread scratch buffer of `size` bytes, not zero-filled, reused by the next lease on the same thread
/// so a decoded chunk costs neither an allocation nor page faults. Leases nest (a shard's inner chunk is
/// decoded while the shard's own buffer is held): each nesting level has its own buffer. A lease is used
/// on the thread that took it and ends before the enclosing one.
class ScratchLease {
 public:
  using Buffer = ij::core::Samples<std::uint8_t>;  // the same type as the store's ByteBuffer

  explicit ScratchLease(std::size_t size);
  /// A lease whose buffer is sized by whoever fills it (a store read), through `buffer`.
  ScratchLease() : ScratchLease(0) {}
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  /// The `size` bytes asked for.
  [[nodiscard]] std::span<std::uint8_t> bytes() const noexcept { return {buffer_->data(), size_}; }
  /// The whole buffer of this nesting level, for a reader that resizes it (`bytes` keeps its first size).
  [[nodiscard]] Buffer& buffer() const noexcept { return *buffer_; }

 private:
  std::size_t level_;
  Buffer* buffer_;
  std::size_t size_;
};

}  // namespace ij::io::zarr::detail
