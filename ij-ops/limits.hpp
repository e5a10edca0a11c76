#pragma once
// The working-memory limits of the processing library, in one place.

#include <cstdint>

namespace ij::ops {

/// One working buffer that an operation derives from a plane and its parameters (a padded plane, a
/// ball-position grid): the same 256 MiB budget as one decoded plane, so that a parameter alone (a radius)
/// can never make an operation allocate without bound.
inline constexpr std::uint64_t max_work_buffer_bytes = 256ull << 20;

/// The largest plane an operation may produce: 256 MiB of samples, as for imported planes.
inline constexpr std::uint64_t max_plane_bytes = 256ull << 20;

/// The most samples one line profile takes: 16 M, far past the diagonal of any plane. A line from
/// coordinates far outside every plane would otherwise ask for an unbounded sample list.
inline constexpr std::uint64_t max_line_profile_samples = std::uint64_t{1} << 24;

/// Z projection: the accumulator of one projected plane (8 bytes per value, 16 for the standard deviation)
/// and the whole result, for every method. The median's slices of one channel and frame, all held at once,
/// share the result's bound.
inline constexpr std::uint64_t max_projection_accumulator_bytes = 256ull << 20;
inline constexpr std::uint64_t max_projection_result_bytes = 1ull << 30;
inline constexpr std::uint64_t max_median_slices_bytes = 1ull << 30;

}  // namespace ij::ops
