/*
 * Opens a Zarr array from parsed metadata and turns chunk grid positions into store keys, element
 * positions and bytes. Opening checks the ranks, builds the codec chain and computes the grid, so
 * the reads can index shape, chunk shape and grid with one dimension number. A read by position
 * checks the indices, forms the key, asks the store and, for the decoding calls, runs the codec
 * chain. A chunk that is not stored is reported apart from errors, and only decode_chunk turns it
 * into fill values.
 */
#include "ij-io/zarr/array.hpp"

#include <fmt/format.h>

#include "ij-io/limits.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {

Result<std::shared_ptr<const Array>> Array::open(ArrayMetadata metadata, std::shared_ptr<const Store> store,
                                                 const CodecRegistry& registry) {
  // The loop below and the later position arithmetic index both lists with the same d, so their
  // lengths must agree first.
  if (metadata.chunk_shape.size() != metadata.shape.size())
    return std::unexpected(
        Error(Error::Kind::InvalidMetadata, "the chunk shape's rank differs from the shape's"));
  // The constructor is private, which std::make_shared cannot reach. The object stays non-const
  // here so its members can be set, and becomes const on return.
  std::shared_ptr<Array> array(new Array());
  auto chain = CodecChain::create(metadata.codecs, metadata.chunk_representation(), registry);
  if (!chain) return std::unexpected(chain.error().with_context("codecs"));
  array->codecs_ = std::move(*chain);
  for (std::size_t d = 0; d < metadata.shape.size(); ++d) {
    // Tested before the division below, which would otherwise divide by zero.
    if (metadata.chunk_shape[d] == 0)
      return std::unexpected(Error(Error::Kind::InvalidMetadata, "the chunk shape has an extent of 0"));
    // Rounds up without adding to the shape first, so a huge extent cannot overflow. Shape 10 with
    // chunks of 4 gives 2 + 1 = 3, shape 8 gives 2 + 0 = 2, and an extent of 0 gives a grid of 0
    // that refuses every index.
    array->grid_shape_.push_back(metadata.shape[d] / metadata.chunk_shape[d] +
                                 (metadata.shape[d] % metadata.chunk_shape[d] != 0));
  }
  // Moved only now, because the chain and the grid loop above still read from metadata.
  array->metadata_ = std::move(metadata);
  array->store_ = std::move(store);
  return array;
}

Result<void> Array::check_chunk_indices(std::span<const std::uint64_t> indices) const {
  if (indices.size() != rank())
    return std::unexpected(
        Error(Error::Kind::InvalidArgument,
              fmt::format("chunk indices have {} dimensions, the array {}", indices.size(), rank())));
  for (std::size_t d = 0; d < indices.size(); ++d)
    if (indices[d] >= grid_shape_[d])
      return std::unexpected(Error(Error::Kind::InvalidArgument,
                                   fmt::format("chunk index {} of dimension {} is outside the grid of {}",
                                               indices[d], d, grid_shape_[d])));
  return {};
}

std::string Array::chunk_key(std::span<const std::uint64_t> indices) const {
  return metadata_.chunk_key_encoding.key(indices);
}

// Does no check of its own. For an index inside the grid the product stays below the shape: with
// shape 10 and chunks of 4, index 2 starts at 8.
std::vector<std::uint64_t> Array::chunk_origin(std::span<const std::uint64_t> indices) const {
  std::vector<std::uint64_t> origin(indices.size());
  for (std::size_t d = 0; d < indices.size(); ++d) origin[d] = indices[d] * metadata_.chunk_shape[d];
  return origin;
}

std::vector<std::uint64_t> Array::edge_extent(std::span<const std::uint64_t> indices) const {
  std::vector<std::uint64_t> extent(indices.size());
  for (std::size_t d = 0; d < indices.size(); ++d) {
    // Clamping the start makes an index just past the grid yield 0 instead of wrapping. With shape
    // 10 and chunks of 4, index 2 gives 10 - 8 = 2 and index 3 gives 10 - 10 = 0.
    const std::uint64_t start = std::min(indices[d] * metadata_.chunk_shape[d], metadata_.shape[d]);
    extent[d] = std::min(start + metadata_.chunk_shape[d], metadata_.shape[d]) - start;
  }
  return extent;
}

Result<std::optional<std::vector<std::uint8_t>>> Array::read_stored_chunk(
    std::span<const std::uint64_t> indices) const {
  if (auto r = check_chunk_indices(indices); !r) return std::unexpected(std::move(r).error());
  return store_->read(chunk_key(indices));
}

Result<bool> Array::read_stored_chunk_into(std::span<const std::uint64_t> indices, ByteBuffer& buffer) const {
  if (auto r = check_chunk_indices(indices); !r) return std::unexpected(std::move(r).error());
  return store_->read_into(chunk_key(indices), buffer);
}

Result<SharedChunk> Array::decode_chunk_bytes(std::span<const std::uint8_t> stored) const {
  const std::uint64_t n = chunk_byte_count();
  // Refused before the allocation below. The message carries no chunk key, since only bytes are
  // known here.
  if (n > max_zarr_stored_chunk_bytes)
    return std::unexpected(Error(Error::Kind::Unsupported,
                                 fmt::format("a decoded chunk of {} bytes exceeds the 512 MiB limit", n)));
  auto chunk = std::make_shared<DecodedChunk>();
  chunk->bytes.resize(n);
  if (auto r = codecs_->decode(stored, chunk->bytes); !r) return std::unexpected(std::move(r).error());
  return chunk;
}

SharedChunk Array::fill_chunk() const {
  auto chunk = std::make_shared<DecodedChunk>();
  chunk->bytes.resize(chunk_byte_count());
  // Sizing the buffer does not zero it, so the fill has to write every element.
  detail::fill_elements(chunk->bytes, metadata_.fill_value);
  return chunk;
}

Result<SharedChunk> Array::decode_chunk(std::span<const std::uint64_t> indices) const {
  if (auto r = check_chunk_indices(indices); !r) return std::unexpected(std::move(r).error());
  const std::uint64_t n = chunk_byte_count();
  // A chunk too large to hold fails in decode_chunk_into before it is written.
  if (n > max_zarr_stored_chunk_bytes) return std::unexpected(decode_chunk_into(indices, {}).error());
  auto chunk = std::make_shared<DecodedChunk>();
  chunk->bytes.resize(n);
  auto stored = decode_chunk_into(indices, chunk->bytes);
  if (!stored) return std::unexpected(std::move(stored).error());
  // False means decode_chunk_into left the new buffer unwritten, so its contents are indeterminate
  // until filled here.
  if (!*stored) detail::fill_elements(chunk->bytes, metadata_.fill_value);
  return chunk;
}

Result<bool> Array::decode_chunk_into(std::span<const std::uint64_t> indices,
                                      std::span<std::uint8_t> out) const {
  if (auto r = check_chunk_indices(indices); !r) return std::unexpected(std::move(r).error());
  // The stored bytes go into this thread's next scratch buffer, kept from chunk to chunk.
  const detail::ScratchLease stored;
  auto found = store_->read_into(chunk_key(indices), stored.buffer());
  // A lambda, so the text is formatted only when an error needs it.
  const auto context = [&] { return fmt::format("chunk {}", chunk_key(indices)); };
  if (!found) return std::unexpected(found.error().with_context(context()));
  const std::uint64_t n = chunk_byte_count();
  // Must stay ahead of the return for a chunk that is not stored. decode_chunk passes an empty
  // span for oversized chunks and takes the error without testing for one, so every path has to
  // fail when n is over the limit.
  if (n > max_zarr_stored_chunk_bytes)
    return std::unexpected(
        Error(Error::Kind::Unsupported,
              fmt::format("{}: a decoded chunk of {} bytes exceeds the 512 MiB limit", context(), n)));
  if (!*found) return false;
  if (auto r = codecs_->decode(stored.buffer(), out); !r)
    return std::unexpected(r.error().with_context(context()));
  return true;
}

}  // namespace ij::io::zarr
