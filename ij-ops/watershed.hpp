#pragma once
// The Euclidean distance map of a binary mask, and the separation of touching particles along the
// watershed lines of that map. Masks are bytes, width × height, row-major (pixel (x, y) at y × width + x);
// 0 is background and any other value foreground.

#include <cstdint>
#include <span>
#include <vector>

#include "ij-core/buffer.hpp"

namespace ij::ops {

/// The largest finite 32-bit float: the distance of every pixel of a mask without background.
inline constexpr float no_background_distance = 3.4028235e38f;

/// The exact one-dimensional squared distance transform (lower envelope of parabolas): out[q] is the
/// minimum over p of (q − p)² + f[p]. Precondition: out.size() == f.size().
void distance_transform_1d(std::span<const double> f, std::span<double> out);

/// The distance of every pixel to the nearest background pixel inside the plane, in pixels between
/// centres: 0 for background, `no_background_distance` everywhere when the mask has no background.
/// Exact (separable squared transform, then the square root). Rows run on the data-parallel pool; the
/// result does not depend on the split. Precondition: mask.size() == width × height. Any thread.
[[nodiscard]] core::Samples<float> euclidean_distance_map(std::span<const std::uint8_t> mask,
                                                          std::uint64_t width, std::uint64_t height);

/// The distance corrected for the shape of ridges: on a pixel that is a ridge or peak along some axis, the
/// least of its distance + 0.70710677 and, per such axis, the neighbours' ridge height plus the step.
[[nodiscard]] std::vector<float> watershed_height_map(std::span<const float> distance, std::uint64_t width,
                                                      std::uint64_t height);

/// The pixels whose distance is above 0 and at least that of each neighbour inside the plane, in
/// increasing index order.
[[nodiscard]] std::vector<std::uint64_t> find_distance_maxima(std::span<const float> distance,
                                                              std::uint64_t width, std::uint64_t height);

/// Cuts touching particles apart in place: one peak per particle core (maxima with a tolerance of half a
/// pixel), then a flood from the peaks in decreasing distance; pixels where two floods meet become 0.
/// Masks with fewer than two peaks are left unchanged. Precondition: mask.size() == width × height.
/// Runs on the calling thread; any thread, on different masks at once.
void watershed_split(std::span<std::uint8_t> mask, std::uint64_t width, std::uint64_t height);

}  // namespace ij::ops
