#pragma once
// Test helper: the requests made to the global allocator while tracking is on, recorded by the replaced
// allocation functions at the end of tests/roi/roi_test.cpp (a program has one set of them, and every test
// of the component's program sees it).

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ij::io::testing {

inline std::atomic<bool> track_allocations{false};
inline std::atomic<std::size_t> largest_allocation{0};  ///< the largest single request
inline std::atomic<std::uint64_t> allocation_count{0};  ///< requests of any size

}  // namespace ij::io::testing
