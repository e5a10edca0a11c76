#pragma once
// Z projection: the slices of every channel and frame combined pixel by pixel into one plane.

#include <cstdint>
#include <expected>
#include <span>

#include "ij-core/stack.hpp"
#include "ij-ops/op_error.hpp"

namespace ij::ops {

enum class ZProjectMethod : std::uint8_t { Max = 0, Min = 1, Mean = 2, Sum = 3, StdDev = 4, Median = 5 };

/// The projection of `stack` along Z: C channels × 1 slice × T frames of the source's width and height, plane
/// (c, 0, t) combining planes (c, z, t). Max, Min and Mean keep the pixel type; Sum and StdDev (sample
/// standard deviation) give 32-bit float; Median gives 8-bit for 8-bit stacks and 32-bit float otherwise.
/// Float NaN is skipped by Max and Min and ranks above every number in the Median. RGB stacks are refused
/// for Sum, StdDev and Median; projections whose accumulator per plane exceeds 256 MiB, whose result exceeds
/// 1 GiB, or whose Median needs more than 1 GiB of slices at once are refused (`Unsupported`), all before
/// any plane is read. A plane that fails to load ends it with `OpError::Stack`. The source is only read.
[[nodiscard]] std::expected<core::SharedStack, OpError> z_project(const core::SharedStack& stack,
                                                                  ZProjectMethod method);

/// `z_project` holding at most `batch_bytes` of the source's slices at once (at least one slice); any budget
/// gives the same result. `z_project` holds up to the Median's 1 GiB.
[[nodiscard]] std::expected<core::SharedStack, OpError> z_project(const core::SharedStack& stack,
                                                                  ZProjectMethod method,
                                                                  std::uint64_t batch_bytes);

/// The median of `values` (reordered in place) under the IEEE 754 total order: the element of rank ⌊n/2⌋
/// for odd n, the mean of the two middle elements for even n. Precondition: `values` is not empty.
[[nodiscard]] double median_one(std::span<double> values) noexcept;

}  // namespace ij::ops
