// The "sharding_indexed" codec (Zarr v3 sharding codec): a shard holds inner chunks, each encoded with the
// inner codecs, and an index of (offset, byte count) pairs, one per inner chunk in C order, encoded with
// the index codecs, at the start or the end of the shard. (2^64 − 1, 2^64 − 1) marks an inner chunk that
// is not stored. This codec decodes whole shards; shard_index.hpp reads single inner chunks.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "ij-io/limits.hpp"
#include "ij-io/zarr/detail.hpp"
#include "ij-io/zarr/shard_index.hpp"

namespace ij::io::zarr {
namespace {

class ShardingCodec final : public ArrayToBytesCodec {
 public:
  ShardingCodec(ShardLayout layout, std::shared_ptr<const CodecChain> inner, ChunkRepresentation shard)
      : layout_(std::move(layout)), inner_(std::move(inner)), shard_(std::move(shard)) {}

  std::optional<std::uint64_t> encoded_size() const noexcept override { return std::nullopt; }

  Result<void> decode(std::span<const std::uint8_t> encoded, std::span<std::uint8_t> decoded) const override {
    // Large shards are read one inner chunk at a time through their index, never whole.
    if (shard_.byte_count() > max_zarr_decoded_chunk_bytes)
      return std::unexpected(
          Error(Error::Kind::Unsupported,
                fmt::format("sharding_indexed: a shard of {} bytes is too large to decode whole",
                            shard_.byte_count())));
    auto index = layout_.read_index(encoded);
    if (!index) return std::unexpected(std::move(index).error());
    const auto& inner_shape = inner_->decoded_representation().shape;
    const std::size_t rank = inner_shape.size();
    const std::size_t element = shard_.data_type.size();
    const detail::ScratchLease lease(inner_->decoded_representation().byte_count());
    const std::span<std::uint8_t> chunk = lease.bytes();
    std::vector<std::uint64_t> position(rank, 0), origin(rank, 0), zero(rank, 0);
    const std::uint64_t count = layout_.chunk_count();
    for (std::uint64_t p = 0; p < count; ++p) {
      for (std::size_t d = 0; d < rank; ++d) origin[d] = position[d] * inner_shape[d];
      auto range = index->chunk_range(p);
      if (!range) return std::unexpected(std::move(range).error());
      if (!*range) {
        detail::fill_elements(chunk, shard_.fill_value);
      } else {
        const auto bytes = encoded.subspan((*range)->offset, (*range)->length);
        if (auto r = inner_->decode(bytes, chunk); !r)
          return std::unexpected(r.error().with_context(fmt::format("inner chunk {}", p)));
      }
      detail::copy_box(chunk, inner_shape, zero, decoded, shard_.shape, origin, inner_shape, element);
      for (std::size_t d = rank; d-- > 0;) {
        if (++position[d] < layout_.chunks_per_shard()[d]) break;
        position[d] = 0;
      }
    }
    return {};
  }

 private:
  ShardLayout layout_;
  std::shared_ptr<const CodecChain> inner_;
  ChunkRepresentation shard_;
};

bool names_sharding(const nlohmann::json& codecs) {
  if (!codecs.is_array()) return false;
  for (const auto& c : codecs)
    if ((c.is_object() && c.value("name", nlohmann::json()) == "sharding_indexed") || c == "sharding_indexed")
      return true;
  return false;
}

}  // namespace

namespace detail {

Result<std::unique_ptr<const ArrayToBytesCodec>> make_sharding_codec(const nlohmann::json& configuration,
                                                                     const ChunkRepresentation& decoded,
                                                                     const CodecRegistry& registry) {
  if (names_sharding(configuration.value("codecs", nlohmann::json())))
    return std::unexpected(
        Error(Error::Kind::Unsupported, "sharding_indexed: nested sharding is not supported"));
  auto layout = ShardLayout::create(configuration, decoded, registry);
  if (!layout) return std::unexpected(std::move(layout).error());
  ChunkRepresentation inner{layout->inner_chunk_shape(), decoded.data_type, decoded.fill_value};
  auto chain = CodecChain::create(configuration.value("codecs", nlohmann::json()), inner, registry);
  if (!chain) return std::unexpected(chain.error().with_context("sharding_indexed codecs"));
  return std::make_unique<ShardingCodec>(std::move(*layout), std::move(*chain), decoded);
}

}  // namespace detail
}  // namespace ij::io::zarr
