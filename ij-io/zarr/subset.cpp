#include "ij-io/zarr/subset.hpp"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <memory>
#include <optional>
#include <utility>

#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr {
namespace {

Error bad_request(std::string text) { return {Error::Kind::InvalidArgument, std::move(text)}; }

// An arena of `concurrency` slots for the calling thread, made on its first use and kept: a fresh arena per
// retrieval costs more than reading a few cached chunks.
tbb::task_arena& limited_arena(int concurrency) {
  thread_local std::vector<std::pair<int, std::unique_ptr<tbb::task_arena>>> arenas;
  for (auto& [n, arena] : arenas)
    if (n == concurrency) return *arena;
  arenas.emplace_back(concurrency, std::make_unique<tbb::task_arena>(concurrency));
  return *arenas.back().second;
}

}  // namespace

std::vector<std::vector<std::uint64_t>> chunks_touched(const Array& array, std::span<const IndexRange> box) {
  const std::size_t rank = array.rank();
  std::vector<std::uint64_t> first(rank), last(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    if (box[d].stop <= box[d].start) return {};
    first[d] = box[d].start / array.chunk_shape()[d];
    last[d] = (box[d].stop - 1) / array.chunk_shape()[d];
  }
  std::vector<std::vector<std::uint64_t>> out;
  std::vector<std::uint64_t> position = first;
  while (true) {
    out.push_back(position);
    std::size_t d = rank;
    while (d > 0) {
      --d;
      if (++position[d] <= last[d]) break;
      position[d] = first[d];
      if (d == 0) return out;
    }
    if (rank == 0) return out;
  }
}

namespace {

// The box's byte count after its checks.
Result<std::uint64_t> checked_subset_bytes(const Array& array, DataType expected,
                                           std::span<const IndexRange> box) {
  if (array.data_type() != expected)
    return std::unexpected(
        bad_request(fmt::format("data type is {}, not {}", array.data_type().name(), expected.name())));
  const std::size_t rank = array.rank();
  if (box.size() != rank)
    return std::unexpected(
        bad_request(fmt::format("the box has {} dimensions, the array {}", box.size(), rank)));
  std::vector<std::uint64_t> extent(rank);
  std::uint64_t bytes = expected.size();
  for (std::size_t d = 0; d < rank; ++d) {
    if (box[d].start >= box[d].stop || box[d].stop > array.shape()[d])
      return std::unexpected(
          bad_request(fmt::format("range [{}, {}) of dimension {} is empty or outside the extent {}",
                                  box[d].start, box[d].stop, d, array.shape()[d])));
    extent[d] = box[d].stop - box[d].start;
    const auto more = ij::core::checked_mul(bytes, extent[d]);
    if (more) bytes = *more;
    if (!more || bytes > max_zarr_stored_chunk_bytes)
      return std::unexpected(bad_request("the box holds more than 512 MiB"));
  }

  std::uint64_t chunk_count = 1;
  for (std::size_t d = 0; d < rank; ++d) {
    const std::uint64_t across =
        (box[d].stop - 1) / array.chunk_shape()[d] - box[d].start / array.chunk_shape()[d] + 1;
    const auto more = ij::core::checked_mul(chunk_count, across);
    if (more) chunk_count = *more;
    if (!more || chunk_count > max_zarr_subset_chunks)
      return std::unexpected(bad_request("the box touches more than 1,048,576 chunks"));
  }
  return bytes;
}

// Fills `out` with the box, which `checked_subset_bytes` passed and whose byte count `out` has.
Result<void> fill_checked_subset(const Array& array, DataType expected, std::span<const IndexRange> box,
                                 std::span<std::uint8_t> out, const ChunkFetch& fetch, SubsetOptions options,
                                 const ChunkFetchUnlessBusy& fetch_unless_busy,
                                 const ChunkFetchUnlessBusy& fetch_if_cached) {
  const std::size_t rank = array.rank();
  std::vector<std::uint64_t> extent(rank);
  for (std::size_t d = 0; d < rank; ++d) extent[d] = box[d].stop - box[d].start;
  const auto chunks = chunks_touched(array, box);
  std::vector<std::optional<Error>> errors(chunks.size());
  const std::size_t element = expected.size();
  const std::uint64_t chunk_bytes = array.chunk_byte_count();
  const auto chunk_shape = array.chunk_shape();

  // A result larger than this is written past the cache: it will not be read again before most of it has
  // been written, and reading it in first would double the memory traffic of copying chunks into it.
  constexpr std::size_t streaming_bytes = std::size_t{64} << 20;
  const bool streaming = out.size() >= streaming_bytes;

  // Byte strides of the result, for chunks decoded straight into it.
  std::vector<std::uint64_t> out_stride(rank);
  for (std::size_t d = rank, s = element; d-- > 0;) {
    out_stride[d] = s;
    s *= extent[d];
  }

  // The ways a chunk is asked for, in the order of the passes over the chunks: those already cached, then
  // those no other thread is decoding, then the rest, waiting for them.
  enum class Pass { cached, unless_busy, wait };

  // Copies chunk i into the result, or records its error; false, with nothing done, when the pass leaves
  // the chunk for a later one (it is not cached, or another thread is decoding it).
  auto one_chunk = [&](std::size_t i, Pass pass) {
    const auto& indices = chunks[i];
    // The part of the box inside this chunk, in chunk and in box coordinates.
    std::vector<std::uint64_t> from(rank), to(rank), part(rank);
    for (std::size_t d = 0; d < rank; ++d) {
      const std::uint64_t origin = indices[d] * chunk_shape[d];
      const std::uint64_t lo = std::max(origin, box[d].start);
      const std::uint64_t hi = std::min(origin + chunk_shape[d], box[d].stop);
      from[d] = lo - origin;
      to[d] = lo - box[d].start;
      part[d] = hi - lo;
    }
    if (!fetch) {
      if (chunk_bytes > max_zarr_stored_chunk_bytes) {
        // Refused before any buffer is taken; decode_chunk_into gives the read error or the size refusal.
        errors[i] = array.decode_chunk_into(indices, {}).error();
        return true;
      }
      // A whole chunk whose part of the result is one run (leading extents of 1, then whole rows of the
      // result) is decoded in place; any other into scratch, then copied.
      bool contiguous = true;
      std::size_t d = 0;
      while (d < rank && part[d] == 1) ++d;
      for (std::size_t k = 0; k < rank; ++k)
        contiguous = contiguous && part[k] == chunk_shape[k] && (k <= d || part[k] == extent[k]);
      std::optional<detail::ScratchLease> scratch;
      std::span<std::uint8_t> target;
      if (contiguous) {
        std::uint64_t offset = 0;
        for (std::size_t k = 0; k < rank; ++k) offset += to[k] * out_stride[k];
        target = std::span<std::uint8_t>(out).subspan(offset, chunk_bytes);
      } else {
        scratch.emplace(chunk_bytes);
        target = scratch->bytes();
      }
      auto stored = array.decode_chunk_into(indices, target);
      if (!stored) {
        errors[i] = std::move(stored).error();
        return true;
      }
      if (!*stored) detail::fill_elements(target, array.metadata().fill_value);
      if (!contiguous) detail::copy_box(target, chunk_shape, from, out, extent, to, part, element, streaming);
      return true;
    }
    std::optional<Result<SharedChunk>> fetched;
    if (pass == Pass::wait) {
      fetched = fetch(indices);
    } else {
      fetched = pass == Pass::cached ? fetch_if_cached(indices) : fetch_unless_busy(indices);
      if (!fetched) return false;
    }
    auto& chunk = *fetched;
    if (!chunk) {
      errors[i] = std::move(chunk).error();
      return true;
    }
    if (!*chunk || (*chunk)->bytes.size() != chunk_bytes) {
      errors[i] =
          Error(Error::Kind::Corrupt,
                fmt::format("chunk {}: decoded to {} bytes where its shape needs {}",
                            array.chunk_key(indices), *chunk ? (*chunk)->bytes.size() : 0, chunk_bytes));
      return true;
    }
    detail::copy_box((*chunk)->bytes, chunk_shape, from, out, extent, to, part, element, streaming);
    return true;
  };

  // A reader first takes every chunk it can have from the cache, then those no other thread is decoding,
  // and then the ones passed over, by when they are mostly cached. Readers of the same chunks in the same
  // order then decode different chunks side by side instead of queueing behind one. And a reader touches
  // every cached chunk it needs before its first decode evicts any: readers that scan the same chunks one
  // after another through a cache that holds barely all of them (a slab of chunks under a whole load of
  // planes) would otherwise evict the chunks the next ones need next, and decode most of them again.
  std::vector<Pass> passes;
  if (fetch_if_cached) passes.push_back(Pass::cached);
  if (fetch_unless_busy) passes.push_back(Pass::unless_busy);
  passes.push_back(Pass::wait);
  auto run = [&] {
    std::vector<std::size_t> left(chunks.size());
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = i;
    std::vector<std::uint8_t> passed(chunks.size(), 0);
    for (const Pass pass : passes) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, left.size(), 1),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          for (std::size_t k = r.begin(); k != r.end(); ++k)
                            passed[left[k]] = one_chunk(left[k], pass) ? 0 : 1;
                        });
      std::erase_if(left, [&](std::size_t i) { return !passed[i]; });
      if (left.empty()) break;
    }
  };
  if (chunks.size() == 1) {
    for (const Pass pass : passes)
      if (one_chunk(0, pass)) break;
  } else if (options.concurrency > 0) {
    limited_arena(options.concurrency).execute(run);
  } else {
    run();
  }

  for (auto& e : errors)
    if (e) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace

Result<SubsetBytes> retrieve_subset(const Array& array, DataType expected, std::span<const IndexRange> box,
                                    const ChunkFetch& fetch, SubsetOptions options,
                                    const ChunkFetchUnlessBusy& fetch_unless_busy,
                                    const ChunkFetchUnlessBusy& fetch_if_cached) {
  auto bytes = checked_subset_bytes(array, expected, box);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  SubsetBytes out(*bytes);
  if (auto r =
          fill_checked_subset(array, expected, box, out, fetch, options, fetch_unless_busy, fetch_if_cached);
      !r)
    return std::unexpected(std::move(r).error());
  return out;
}

Result<void> retrieve_subset_into(const Array& array, DataType expected, std::span<const IndexRange> box,
                                  std::span<std::uint8_t> out, const ChunkFetch& fetch, SubsetOptions options,
                                  const ChunkFetchUnlessBusy& fetch_unless_busy,
                                  const ChunkFetchUnlessBusy& fetch_if_cached) {
  auto bytes = checked_subset_bytes(array, expected, box);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (*bytes != out.size())
    return std::unexpected(
        bad_request(fmt::format("the box holds {} bytes, the destination {}", *bytes, out.size())));
  return fill_checked_subset(array, expected, box, out, fetch, options, fetch_unless_busy, fetch_if_cached);
}

}  // namespace ij::io::zarr
