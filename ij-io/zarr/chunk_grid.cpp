/*
 * Decides from the metadata JSON alone whether an array's chunks are small enough to decode.
 * `read_chunk_grid` picks the shape that is decoded in one piece and passes it to
 * `validate_chunk_shape`; for a sharded array it also divides the shard shape by the inner one
 * through `shard_chunk_counts` and limits the product. The first failed check ends the work, so
 * the order of the checks determines which error is reported.
 */
#include "ij-io/zarr/chunk_grid.hpp"

#include <nlohmann/json.hpp>

#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/volume_data.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io {
namespace {

// Accepts signed storage too, as long as the value is not negative; a floating-point 4.0 is
// refused.
bool is_unsigned_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Member lookups that give null for anything missing on the way.
const nlohmann::json& member(const nlohmann::json& v, const char* name) {
  // Static because it is returned by reference. Null is not an object, so a chain of lookups goes
  // on giving null after the first missing member.
  static const nlohmann::json null;
  if (!v.is_object()) return null;
  const auto it = v.find(name);
  return it == v.end() ? null : *it;
}

}  // namespace

std::expected<void, IoError> validate_chunk_shape(const nlohmann::json& shape,
                                                  std::uint64_t bytes_per_sample) {
  if (!shape.is_array()) return std::unexpected(zarr_error("Only regular Zarr chunk grids are supported"));
  std::vector<std::uint64_t> dims;
  for (const auto& e : shape) {
    if (!is_unsigned_integer(e)) return std::unexpected(zarr_error("Invalid Zarr chunk shape"));
    dims.push_back(e.get<std::uint64_t>());
  }
  auto count = checked_element_count(dims);
  if (!count) return std::unexpected(std::move(count).error());
  // The product is checked for overflow so that a huge shape cannot wrap to a small size and pass.
  // A shape of {512, 512, 64} with 2-byte samples is 32 MiB and passes; {1024, 1024, 256} is 512
  // MiB and fails.
  const auto bytes = ij::core::checked_mul(*count, bytes_per_sample);
  if (!bytes || *bytes > max_zarr_decoded_chunk_bytes)
    return std::unexpected(zarr_error("Decoded Zarr chunks exceed 256 MiB; rechunk the dataset"));
  return {};
}

std::expected<std::vector<std::uint64_t>, IoError> shard_chunk_counts(const nlohmann::json& shard,
                                                                      const nlohmann::json& inner) {
  std::vector<std::uint64_t> counts;
  // Stops at the shorter list, so the caller has to compare the ranks itself.
  for (std::size_t i = 0; i < shard.size() && i < inner.size(); ++i) {
    const auto& s = shard[i];
    const auto& c = inner[i];
    // The zero tests come before the remainder, which would otherwise divide by zero.
    if (!is_unsigned_integer(s) || !is_unsigned_integer(c) || s.get<std::uint64_t>() == 0 ||
        c.get<std::uint64_t>() == 0 || s.get<std::uint64_t>() % c.get<std::uint64_t>() != 0)
      return std::unexpected(zarr_error("Invalid shard shape"));
    // A shard of {1024, 1024} with inner chunks of {256, 128} gives {4, 8}, that is 32 inner
    // chunks.
    counts.push_back(s.get<std::uint64_t>() / c.get<std::uint64_t>());
  }
  return counts;
}

std::expected<void, IoError> read_chunk_grid(const nlohmann::json& document, std::uint64_t bytes_per_sample) {
  // A document with "chunks" is judged by that list alone; its other members are not looked at.
  if (document.is_object() && document.contains("chunks"))
    return validate_chunk_shape(document["chunks"], bytes_per_sample);
  const auto& outer = member(member(member(document, "chunk_grid"), "configuration"), "chunk_shape");
  const auto& codecs = member(document, "codecs");
  if (codecs.is_array()) {
    for (const auto& codec : codecs) {
      if (member(codec, "name") != "sharding_indexed") continue;
      const auto& inner = member(member(codec, "configuration"), "chunk_shape");
      // Only the inner shape has to meet the byte limit; the shard itself may be larger, bounded
      // by its number of inner chunks.
      if (auto r = validate_chunk_shape(inner, bytes_per_sample); !r) return r;
      if (!outer.is_array()) return std::unexpected(zarr_error("Missing shard shape"));
      // Needed before the division, which would silently ignore the extra dimensions of the longer
      // list.
      if (outer.size() != inner.size()) return std::unexpected(zarr_error("Invalid shard rank"));
      auto counts = shard_chunk_counts(outer, inner);
      if (!counts) return std::unexpected(std::move(counts).error());
      auto total = checked_element_count(*counts);
      if (!total) return std::unexpected(std::move(total).error());
      if (*total > max_zarr_shard_chunks)
        return std::unexpected(zarr_error("Shard index exceeds one million chunks"));
      // The list must hold the sharding codec alone, so a codec before it is refused just like one
      // after it.
      if (codecs.size() != 1)
        return std::unexpected(
            zarr_error("Outer shard codec chains are not supported; use compression inside each shard"));
      return {};
    }
  }
  // Without sharding the grid's own chunk is the piece decoded at once. A missing shape arrives
  // here as null and is refused as not being a list.
  return validate_chunk_shape(outer, bytes_per_sample);
}

}  // namespace ij::io
