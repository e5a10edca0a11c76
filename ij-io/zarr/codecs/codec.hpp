#pragma once
// Codec chains of the Zarr v3 core specification ("Codecs"): zero or more array-to-array codecs, one
// array-to-bytes codec, then zero or more bytes-to-bytes codecs. Zarr v2 compressors and byte order are
// expressed as the same chain, so one decoding path serves both versions.
//
// Lifecycle: a chain is built once per chunk representation (shape, data type, fill value) from the JSON
// "codecs" list through a `CodecRegistry`. Building resolves every default and checks every size against
// that representation, so decoding never meets an unchecked size. A built chain is immutable and may decode
// on many threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/zarr/dtype.hpp"
#include "ij-io/zarr/error.hpp"

namespace ij::io::zarr {

/// What a chunk decodes to: its full extent (every chunk of a regular grid has it, edge chunks included),
/// its data type and its fill value (one little-endian element). Elements are held in C order.
struct ChunkRepresentation {
  std::vector<std::uint64_t> shape;
  DataType data_type;
  std::vector<std::uint8_t> fill_value;

  /// Product of `shape` × element size; the chain checks it fits before it is built.
  [[nodiscard]] std::uint64_t byte_count() const noexcept;
};

/// Reorders or otherwise changes an array without leaving the array form.
class ArrayToArrayCodec {
 public:
  virtual ~ArrayToArrayCodec() = default;
  /// The representation this codec hands to the next codec when encoding.
  [[nodiscard]] virtual const ChunkRepresentation& encoded_representation() const noexcept = 0;
  /// The extent a part of the decoded array of `decoded_extent` has after this codec (a transpose permutes
  /// it). Fails when the rank differs.
  [[nodiscard]] virtual Result<std::vector<std::uint64_t>> encoded_extent(
      std::span<const std::uint64_t> decoded_extent) const = 0;
  /// Decodes: `encoded` holds the encoded representation, `decoded` receives the decoded one; both are
  /// exactly the representation's byte count.
  [[nodiscard]] virtual Result<void> decode(std::span<const std::uint8_t> encoded,
                                            std::span<std::uint8_t> decoded) const = 0;
};

/// Serialises an array into bytes.
class ArrayToBytesCodec {
 public:
  virtual ~ArrayToBytesCodec() = default;
  /// The encoded byte count when it does not depend on the values, else none.
  [[nodiscard]] virtual std::optional<std::uint64_t> encoded_size() const noexcept = 0;
  /// Decodes `encoded` into `decoded`, which is exactly the representation's byte count. Refuses input of
  /// another size than the representation allows.
  [[nodiscard]] virtual Result<void> decode(std::span<const std::uint8_t> encoded,
                                            std::span<std::uint8_t> decoded) const = 0;
  /// True when the encoded form is the decoded bytes up to byte order (the "bytes" codec), so a compressor
  /// may decode straight into the chunk and `decode_in_place` finishes it there.
  [[nodiscard]] virtual bool decodes_in_place() const noexcept { return false; }
  /// Finishes decoding of bytes already in `decoded` (exactly the representation's byte count).
  virtual void decode_in_place(std::span<std::uint8_t> /*decoded*/) const noexcept {}
};

/// Compresses or checks bytes.
class BytesToBytesCodec {
 public:
  virtual ~BytesToBytesCodec() = default;
  /// The encoded byte count for `decoded_size` input bytes when it depends on nothing else, else none.
  [[nodiscard]] virtual std::optional<std::uint64_t> encoded_size(
      std::uint64_t decoded_size) const noexcept = 0;
  /// Decodes `encoded`. The result holds at most `max_decoded_bytes` bytes; a stream that would produce
  /// more is refused as corrupt before more is allocated.
  [[nodiscard]] virtual Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> encoded,
                                                                 std::uint64_t max_decoded_bytes) const = 0;
  /// Decodes `encoded` straight into `out` when the stream declares exactly `out.size()` bytes, and returns
  /// true. Returns false, leaving the work to `decode` (whose errors then stand), when the stream declares
  /// another size or none; `out` may be partly written whenever this does not return true.
  [[nodiscard]] virtual Result<bool> decode_into(std::span<const std::uint8_t> /*encoded*/,
                                                 std::span<std::uint8_t> /*out*/) const {
    return false;
  }
};

class CodecRegistry;

/// A built codec chain for one chunk representation.
class CodecChain {
 public:
  /// Builds the chain that `codecs` (a JSON list of {"name", "configuration"} objects, or bare name strings)
  /// describes for chunks of `decoded`. Fails with `InvalidMetadata` for a malformed list or configuration,
  /// `Unsupported` for a codec the registry does not know.
  [[nodiscard]] static Result<std::shared_ptr<const CodecChain>> create(const nlohmann::json& codecs,
                                                                        const ChunkRepresentation& decoded,
                                                                        const CodecRegistry& registry);

  [[nodiscard]] const ChunkRepresentation& decoded_representation() const noexcept { return decoded_; }
  [[nodiscard]] std::span<const std::unique_ptr<const ArrayToArrayCodec>> array_to_array() const noexcept {
    return array_to_array_;
  }
  /// The encoded byte count of every chunk when it is fixed (no compression), else none. This is what a
  /// shard index chain must have.
  [[nodiscard]] std::optional<std::uint64_t> encoded_size() const noexcept;
  /// Decodes one stored chunk into `decoded` (exactly `decoded_representation().byte_count()` bytes).
  [[nodiscard]] Result<void> decode(std::span<const std::uint8_t> stored,
                                    std::span<std::uint8_t> decoded) const;
  /// Convenience form that allocates the decoded bytes.
  [[nodiscard]] Result<std::vector<std::uint8_t>> decode(std::span<const std::uint8_t> stored) const;

 private:
  CodecChain() = default;

  ChunkRepresentation decoded_;
  std::vector<std::unique_ptr<const ArrayToArrayCodec>> array_to_array_;
  std::unique_ptr<const ArrayToBytesCodec> array_to_bytes_;
  std::vector<std::unique_ptr<const BytesToBytesCodec>> bytes_to_bytes_;
};

/// Maps codec names to factories. `builtin()` knows "transpose", "bytes", "sharding_indexed", "gzip",
/// "zstd", "blosc", "crc32c" and the Zarr v2 compressors ("numcodecs.zlib", "numcodecs.lz4"); other
/// codec families are added to a copy with `with_*`. Immutable once built; any thread.
class CodecRegistry {
 public:
  using ArrayToArrayFactory = std::function<Result<std::unique_ptr<const ArrayToArrayCodec>>(
      const nlohmann::json& configuration, const ChunkRepresentation& decoded)>;
  using ArrayToBytesFactory = std::function<Result<std::unique_ptr<const ArrayToBytesCodec>>(
      const nlohmann::json& configuration, const ChunkRepresentation& decoded,
      const CodecRegistry& registry)>;
  using BytesToBytesFactory =
      std::function<Result<std::unique_ptr<const BytesToBytesCodec>>(const nlohmann::json& configuration)>;

  /// The process-wide registry of the built-in codecs.
  [[nodiscard]] static const CodecRegistry& builtin();

  [[nodiscard]] CodecRegistry with_array_to_array(std::string name, ArrayToArrayFactory factory) const;
  [[nodiscard]] CodecRegistry with_array_to_bytes(std::string name, ArrayToBytesFactory factory) const;
  [[nodiscard]] CodecRegistry with_bytes_to_bytes(std::string name, BytesToBytesFactory factory) const;

  [[nodiscard]] const ArrayToArrayFactory* array_to_array(std::string_view name) const noexcept;
  [[nodiscard]] const ArrayToBytesFactory* array_to_bytes(std::string_view name) const noexcept;
  [[nodiscard]] const BytesToBytesFactory* bytes_to_bytes(std::string_view name) const noexcept;

 private:
  std::vector<std::pair<std::string, ArrayToArrayFactory>> array_to_array_;
  std::vector<std::pair<std::string, ArrayToBytesFactory>> array_to_bytes_;
  std::vector<std::pair<std::string, BytesToBytesFactory>> bytes_to_bytes_;
};

}  // namespace ij::io::zarr
