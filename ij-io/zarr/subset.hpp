#pragma once
// Typed subset retrieval: the elements of a box of an array, gathered from every chunk the box touches.
// Chunks come from a fetch function, so a cache can stand between the array and its decoding; the default
// fetch decodes through the array itself. Chunks are fetched and copied in parallel on the data-parallel
// pool; the result and the error reported do not depend on how the work is split.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-io/zarr/array.hpp"

namespace ij::io::zarr {

/// One dimension of a box: [start, stop).
struct IndexRange {
  std::uint64_t start = 0;
  std::uint64_t stop = 0;
};

/// The elements of a subset. Not zero-filled when allocated: every byte is written by the chunk it lies in.
using SubsetBytes = ByteBuffer;

/// Returns the decoded chunk at grid `indices` (the full chunk extent, as `Array::decode_chunk` does).
/// Called from several threads at once.
using ChunkFetch = std::function<Result<SharedChunk>(std::span<const std::uint64_t> indices)>;

/// As `ChunkFetch`, but none when the chunk cannot be had without waiting for another thread (it is being
/// decoded there); the retrieval takes its other chunks first and asks for this one again through the
/// `ChunkFetch`.
using ChunkFetchUnlessBusy =
    std::function<std::optional<Result<SharedChunk>>(std::span<const std::uint64_t> indices)>;

struct SubsetOptions {
  /// Most chunks fetched at once; 0 lets the pool decide.
  int concurrency = 0;
};

/// The chunk grid indices a box touches, in C order of the grid.
[[nodiscard]] std::vector<std::vector<std::uint64_t>> chunks_touched(const Array& array,
                                                                     std::span<const IndexRange> box);

/// The elements of `box` (one range per dimension, each within the shape and not empty) in C order of the
/// box, little-endian. `InvalidArgument` when the array's data type is not `expected` ("data type is uint16,
/// not float32"), for a box of another rank, an empty or out-of-range range, more than 512 MiB of output or
/// more than 1,048,576 chunks; otherwise the first error, in grid order, of a chunk fetch, or `Corrupt` when
/// a fetched chunk has another size than the chunk shape needs. An empty `fetch` decodes as
/// `array.decode_chunk` does, but straight into the result where a chunk's part of it is contiguous, else
/// into a per-thread scratch buffer. With `fetch_unless_busy` as well, each chunk is asked for through it
/// first, and the chunks it leaves are fetched with `fetch` after the others of the same piece of work.
/// With `fetch_if_cached` (none when the chunk is not cached; it never decodes), every chunk is asked for
/// through it before any other fetch, and only the chunks it leaves go on to the others.
[[nodiscard]] Result<SubsetBytes> retrieve_subset(const Array& array, DataType expected,
                                                  std::span<const IndexRange> box,
                                                  const ChunkFetch& fetch = {}, SubsetOptions options = {},
                                                  const ChunkFetchUnlessBusy& fetch_unless_busy = {},
                                                  const ChunkFetchUnlessBusy& fetch_if_cached = {});

/// `retrieve_subset` into `out`, which must hold exactly the box's bytes (`InvalidArgument` otherwise, after
/// the checks above): a caller that has its destination already (a plane) spares the copy out of a subset.
/// On an error `out` holds some chunks' elements and not others.
[[nodiscard]] Result<void> retrieve_subset_into(const Array& array, DataType expected,
                                                std::span<const IndexRange> box, std::span<std::uint8_t> out,
                                                const ChunkFetch& fetch = {}, SubsetOptions options = {},
                                                const ChunkFetchUnlessBusy& fetch_unless_busy = {},
                                                const ChunkFetchUnlessBusy& fetch_if_cached = {});

}  // namespace ij::io::zarr
