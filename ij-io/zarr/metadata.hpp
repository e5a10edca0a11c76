#pragma once
// Array metadata of Zarr v3 (`zarr.json`, Zarr v3 core specification, "Array metadata") and Zarr v2
// (`.zarray`, Zarr v2 storage specification, "Metadata"), as one model. A v2 document's compressor, order
// and dtype byte order are expressed as a v3 codec list, so the same chain decodes both.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ij-io/zarr/codecs/codec.hpp"
#include "ij-io/zarr/dtype.hpp"
#include "ij-io/zarr/error.hpp"

namespace ij::io::zarr {

/// How chunk grid indices become store keys: v3 "default" ("c/1/2", or "c.1.2" with separator "."), and
/// v2 ("1.2", or "1/2" with separator "/").
struct ChunkKeyEncoding {
  enum class Kind : std::uint8_t { Default, V2 };
  Kind kind = Kind::Default;
  char separator = '/';

  /// The key of the chunk at grid `indices`, relative to the array's root.
  [[nodiscard]] std::string key(std::span<const std::uint64_t> indices) const;
};

struct ArrayMetadata {
  int zarr_format = 3;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint64_t> chunk_shape;  // every entry at least 1, same rank as `shape`
  DataType data_type;
  std::vector<std::uint8_t> fill_value;  // one element, little-endian
  ChunkKeyEncoding chunk_key_encoding;
  nlohmann::json codecs;  // a v3 codec list
  /// v3 "dimension_names" (a null entry stays empty); none when absent and for v2.
  std::optional<std::vector<std::optional<std::string>>> dimension_names;
  /// The "attributes" object, never null: shared with the parsed document when the parse was given its
  /// owner, so a document of megabytes of attributes is held once however many arrays describe it.
  std::shared_ptr<const nlohmann::json> attributes = empty_attributes();

  /// One shared empty object.
  [[nodiscard]] static const std::shared_ptr<const nlohmann::json>& empty_attributes();

  /// What one chunk decodes to.
  [[nodiscard]] ChunkRepresentation chunk_representation() const;
};

/// A v3 array document: "zarr_format" 3, "node_type" "array", "shape", "data_type", a "regular"
/// "chunk_grid", "chunk_key_encoding", "fill_value", "codecs"; optional "dimension_names", "attributes"
/// and an empty "storage_transformers". Other members must say "must_understand": false. `InvalidMetadata`
/// or `Unsupported` with a text that names the member. `owner`, when given, keeps `document` alive: the
/// attributes are then shared with it rather than copied.
[[nodiscard]] Result<ArrayMetadata> parse_v3_array_metadata(const nlohmann::json& document,
                                                            std::shared_ptr<const void> owner = nullptr);

/// A v2 array document: "zarr_format" 2, "shape", "chunks", "dtype", "compressor" (null or an object with
/// "id" zlib, gzip, zstd, blosc or lz4), "fill_value", "order" ("C" or "F"), "filters" (null or empty;
/// filters are refused), optional "dimension_separator" ("." or "/").
[[nodiscard]] Result<ArrayMetadata> parse_v2_array_metadata(const nlohmann::json& document);

}  // namespace ij::io::zarr
