// Per-thread scratch buffers of the Zarr layer's decoding.

#include <deque>

#include "ij-core/buffer.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io::zarr::detail {
namespace {

using Buffer = ScratchLease::Buffer;

// Buffers larger than this are given back when their lease ends rather than kept by the thread.
constexpr std::size_t kept_bytes = std::size_t{64} << 20;

struct ThreadScratch {
  std::deque<Buffer> levels;  // a deque: taking a deeper level never moves the buffers of the others
  std::size_t depth = 0;
};

ThreadScratch& thread_scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

}  // namespace

ScratchLease::ScratchLease(std::size_t size) {
  auto& scratch = thread_scratch();
  level_ = scratch.depth;
  if (scratch.levels.size() <= level_) scratch.levels.emplace_back();
  Buffer& buffer = scratch.levels[level_];
  if (buffer.capacity() < size) {
    // Grown from empty, so the old bytes are not copied over.
    buffer.clear();
    buffer.shrink_to_fit();
  }
  if (buffer.size() < size) buffer.resize(size);
  ++scratch.depth;
  buffer_ = &buffer;
  size_ = size;
}

ScratchLease::~ScratchLease() {
  auto& scratch = thread_scratch();
  --scratch.depth;
  if (Buffer& buffer = scratch.levels[level_]; buffer.capacity() > kept_bytes) Buffer().swap(buffer);
}

}  // namespace ij::io::zarr::detail
