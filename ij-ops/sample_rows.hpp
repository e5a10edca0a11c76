#pragma once
// Rows of integer samples to and from 32-bit float working rows, a vector register per step on the widest
// vector unit the processor has. The filters and the float-channel operations convert through these, so a
// row costs a few instructions per register of pixels instead of one scalar conversion per pixel.

#include <cstdint>

namespace ij::ops {

/// dst[i] = src[i] as float (exact), for i in [0, n).
void widen_row(const std::uint8_t* src, float* dst, std::uint64_t n) noexcept;
void widen_row(const std::uint16_t* src, float* dst, std::uint64_t n) noexcept;

/// dst[i] = src[i] clamped to 0..max of the type (NaN giving 0) and rounded to the nearest integer, halves
/// away from zero. For every float this is also clamp(v + 0.5, 0, max) truncated, the float-channel merge.
void round_row(const float* src, std::uint8_t* dst, std::uint64_t n) noexcept;
void round_row(const float* src, std::uint16_t* dst, std::uint64_t n) noexcept;

/// dst[i] = floor(src[i]) clamped to 0..max of the type, NaN giving 0.
void floor_row(const float* src, std::uint8_t* dst, std::uint64_t n) noexcept;
void floor_row(const float* src, std::uint16_t* dst, std::uint64_t n) noexcept;

}  // namespace ij::ops
