#pragma once
// Intensity processes on whole planes: type conversion, burning a display range into the pixel values,
// and threshold masks. Each is one pass over the typed pixels into a new plane of the input's width and
// height, runs on the data-parallel pool, never fails, and gives the same pixels however the work is split.
// Bounds are values on the source pixel scale (a display range or a threshold setting).

#include "ij-core/buffer.hpp"

namespace ij::ops {

/// To 8-bit through the display range min..max: integer types scale by 256 / (range + 1) (16-bit bounds
/// truncated first), float by 255 / (max − min), rounded half up, clamped to 0..255, NaN giving 0; RGB
/// becomes ⌊(R + G + B) / 3⌋ whatever the range.
[[nodiscard]] core::PlaneBuffer convert_to_u8(const core::PlaneBuffer& plane, double min, double max);

/// To 16-bit: 8-bit and 16-bit values unchanged; float values round((v − min) · 65535 / max(max − min, 2^-52))
/// halves away from zero, clamped to 0..65535, NaN giving 0; RGB trunc((R + G + B) / 3).
[[nodiscard]] core::PlaneBuffer convert_to_u16(const core::PlaneBuffer& plane, double min, double max);

/// To 32-bit float: integer values exactly, float copied, RGB (R + G + B) / 3 in double precision.
[[nodiscard]] core::PlaneBuffer convert_to_f32(const core::PlaneBuffer& plane);

/// The display range min..max burnt into the values, keeping the type: with r = max(max − min, smallest
/// normal double), 8-bit clamp(⌊(v − min) · 256 / r⌋, 0, 255), 16-bit clamp(⌊(v − min) · 65536 / r⌋, 0,
/// 65535), RGB each component by the 8-bit rule, float an unchanged copy.
[[nodiscard]] core::PlaneBuffer apply_display_range(const core::PlaneBuffer& plane, double min, double max);

/// An 8-bit mask: 255 where lo ≤ x ≤ hi (x the value, or (R + G + B) / 3 for RGB), else 0; NaN gives 0.
[[nodiscard]] core::PlaneBuffer threshold_plane(const core::PlaneBuffer& plane, double lo, double hi);

}  // namespace ij::ops
