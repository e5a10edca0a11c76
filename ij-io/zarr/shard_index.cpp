/*
 * Turns a sharding configuration into a fixed layout, and encoded index bytes into byte ranges of
 * inner chunks. `ShardLayout::create` checks the configuration once and fixes the encoded index
 * size, which `read_index` and `decode_index` then use to tell index bytes from chunk data.
 * Decoding does not look at the entries themselves: `chunk_range` checks an entry when it is asked
 * for, so a bad entry fails its own inner chunk and not the whole shard.
 */
#include "ij-io/zarr/shard_index.hpp"

#include <fmt/format.h>

#include <bit>
#include <nlohmann/json.hpp>

#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

constexpr std::uint64_t not_stored = ~std::uint64_t{0};

Error invalid(std::string_view what) { return detail::invalid_configuration("sharding_indexed", what); }
Error damaged(std::string_view what) { return detail::corrupt("shard index", what); }

}  // namespace

// `position` is not checked here and must be below the inner chunk count: position 3 reads entries
// 6 and 7.
Result<std::optional<ByteRange>> ShardIndex::chunk_range(std::uint64_t position) const {
  const std::uint64_t offset = entries_[2 * position], length = entries_[2 * position + 1];
  // Both words must be all ones to mean "not stored"; a lone all-ones offset is refused below as
  // damage.
  if (offset == not_stored && length == not_stored) return std::nullopt;
  const auto end_sum = ij::core::checked_add(offset, length);
  if (!end_sum)
    return std::unexpected(damaged(fmt::format("inner chunk {} has a byte range that overflows", position)));
  const std::uint64_t end = *end_sum;
  // With data range [0, 900), offset 880 and length 30 end at 910 and are refused, so a range can
  // never reach into an index at the end.
  if (offset == not_stored || length == 0 || length > max_zarr_stored_chunk_bytes || offset < data_start_ ||
      end > data_end_)
    return std::unexpected(
        damaged(fmt::format("inner chunk {} has the byte range [{}, {}) outside the shard data [{}, {})",
                            position, offset, end, data_start_, data_end_)));
  return ByteRange{offset, length};
}

Result<std::vector<std::uint64_t>> decode_index_entries(const CodecChain& index_codecs,
                                                        std::span<const std::uint8_t> bytes) {
  // The size follows from the chain's decoded shape, not from `bytes`, and is checked before the
  // allocation.
  const std::uint64_t size = index_codecs.decoded_representation().byte_count();
  if (size > max_zarr_shard_index_bytes)
    return std::unexpected(damaged(fmt::format("an index of {} bytes exceeds the 256 MiB limit", size)));
  std::vector<std::uint64_t> entries(size / 8);
  const std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(entries.data()), entries.size() * 8);
  if (auto r = index_codecs.decode(bytes, out); !r)
    return std::unexpected(r.error().with_context("shard index"));
  // The chain leaves little-endian bytes in the entries, so a big-endian host reorders each one in
  // place.
  if constexpr (std::endian::native == std::endian::big)
    for (auto& e : entries) e = detail::load_le<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(&e));
  return entries;
}

Result<ShardLayout> ShardLayout::create(const nlohmann::json& configuration, const ChunkRepresentation& shard,
                                        const CodecRegistry& registry) {
  ShardLayout layout;
  // `configuration` must be a JSON object, as `value` throws on other types.
  const auto inner = detail::unsigned_list(configuration.value("chunk_shape", nlohmann::json()));
  if (!inner) return std::unexpected(invalid("chunk_shape is not a list of non-negative integers"));
  if (inner->size() != shard.shape.size())
    return std::unexpected(invalid(
        fmt::format("chunk_shape has {} dimensions, the shard {}", inner->size(), shard.shape.size())));
  layout.inner_chunk_shape_ = *inner;
  layout.chunk_count_ = 1;
  for (std::size_t d = 0; d < inner->size(); ++d) {
    const std::uint64_t s = shard.shape[d], i = (*inner)[d];
    // The zero test on `i` comes first because `s % i` is undefined for zero.
    if (i == 0 || s == 0 || s % i != 0)
      return std::unexpected(invalid(fmt::format("chunk_shape {} does not divide the shard shape",
                                                 configuration["chunk_shape"].dump())));
    layout.chunks_per_shard_.push_back(s / i);
    // The limit is applied after each dimension, so the running product stays small. A 64 × 64
    // shard of 16 × 32 chunks gives 4 × 2 = 8 chunks and index shape 4, 2, 2.
    const auto count = ij::core::checked_mul(layout.chunk_count_, s / i);
    if (count) layout.chunk_count_ = *count;
    if (!count || layout.chunk_count_ > max_zarr_shard_chunks)
      return std::unexpected(Error(Error::Kind::Unsupported,
                                   "sharding_indexed: a shard holds more than one million inner chunks"));
  }
  layout.index_shape_ = layout.chunks_per_shard_;
  layout.index_shape_.push_back(2);

  // The fill value of eight 0xff bytes equals `not_stored`.
  ChunkRepresentation index{layout.index_shape_, DataType(DataTypeId::UInt64),
                            std::vector<std::uint8_t>(8, 0xff)};
  auto chain = CodecChain::create(configuration.value("index_codecs", nlohmann::json()), index, registry);
  if (!chain) return std::unexpected(chain.error().with_context("sharding_indexed index_codecs"));
  // The size must be known beforehand, since the index is located by its length alone.
  const auto size = (*chain)->encoded_size();
  if (!size || *size > max_zarr_shard_index_bytes)
    return std::unexpected(invalid("index_codecs must give a fixed index size of at most 256 MiB"));
  layout.index_codecs_ = std::move(*chain);
  layout.index_size_ = *size;

  const auto location = configuration.value("index_location", nlohmann::json("end"));
  if (location == "start")
    layout.index_location_ = IndexLocation::Start;
  else if (location == "end")
    layout.index_location_ = IndexLocation::End;
  else
    return std::unexpected(
        invalid(fmt::format("index_location {} is not \"start\" or \"end\"", location.dump())));
  return layout;
}

// Grid indices count across the whole array, so the remainder gives the place within the shard.
// With 4 × 2 chunks per shard, indices (5, 3) become (1, 1), position 1 · 2 + 1 = 3.
std::uint64_t ShardLayout::position_in_shard(std::span<const std::uint64_t> indices) const noexcept {
  std::uint64_t p = 0;
  for (std::size_t d = 0; d < chunks_per_shard_.size() && d < indices.size(); ++d)
    p = p * chunks_per_shard_[d] + indices[d] % chunks_per_shard_[d];
  return p;
}

Result<ShardIndex> ShardLayout::decode_index(std::span<const std::uint8_t> index_bytes,
                                             std::uint64_t shard_size) const {
  // Keeps `shard_size - index_size_` below from wrapping around.
  if (shard_size < index_size_)
    return std::unexpected(damaged(
        fmt::format("the shard holds {} bytes, fewer than its {}-byte index", shard_size, index_size_)));
  auto entries = decode_index_entries(*index_codecs_, index_bytes);
  if (!entries) return std::unexpected(std::move(entries).error());
  if (index_location_ == IndexLocation::Start)
    return ShardIndex(std::move(*entries), index_size_, shard_size);
  return ShardIndex(std::move(*entries), 0, shard_size - index_size_);
}

Result<ShardIndex> ShardLayout::read_index(std::span<const std::uint8_t> shard) const {
  // Checked before the split because `first` and `last` are undefined for a count beyond the span;
  // the same check in `decode_index` would come too late.
  if (shard.size() < index_size_)
    return std::unexpected(damaged(
        fmt::format("the shard holds {} bytes, fewer than its {}-byte index", shard.size(), index_size_)));
  const auto bytes =
      index_location_ == IndexLocation::Start ? shard.first(index_size_) : shard.last(index_size_);
  return decode_index(bytes, shard.size());
}

}  // namespace ij::io::zarr
