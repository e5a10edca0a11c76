#pragma once
// The chunked parallel loop of the whole-plane kernels (rendering, conversions, minimum and maximum).

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>

namespace ij::core {

// Runs body(first, last) over [0, count) in chunks of `chunk` on the pool; the split never shows in the
// result because each pixel is independent.
template <class Body>
inline void for_chunks(std::size_t count, std::size_t chunk, const Body& body) {
  if (count == 0) return;
  const std::size_t chunks = (count + chunk - 1) / chunk;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t k = r.begin(); k != r.end(); ++k)
                        body(k * chunk, std::min(count, (k + 1) * chunk));
                    });
}

}  // namespace ij::core
