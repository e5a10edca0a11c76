// The rules that the device program (raycast.comp, GLSL) and the host caster (host_cast.cpp, C++) must
// share to cast the same rays: read by both compilers, so written in the words both languages know.
#ifndef ZUZORA_CAST_RULES_H
#define ZUZORA_CAST_RULES_H

#ifdef __cplusplus
#include <algorithm>
#include <cmath>
#include <cstdint>
#define ZUZORA_CONST inline constexpr
#define ZUZORA_FN inline
namespace zuzora::cast {
using uint = std::uint32_t;
using std::clamp;
using std::isnan;
#else
#define ZUZORA_CONST const
#define ZUZORA_FN
#endif

// Mode bits of image.z: a lit surface instead of a projection; exact trilinear samples everywhere.
ZUZORA_CONST uint mode_surface = 1u;
ZUZORA_CONST uint mode_full_quality = 4u;

// 2^120: divisions by huge window widths and sample magnitudes go through it, so that no reciprocal is
// flushed to zero.
ZUZORA_CONST float scale_limit = 1.329227995784916e36f;
// The lowest finite float, where a running maximum starts.
ZUZORA_CONST float lowest_float = -3.402823466e38f;

// Bricks of 8 samples a side, each bounded by its largest sample; regions of 8 bricks a side.
ZUZORA_CONST int brick_shift = 3;
ZUZORA_CONST int region_shift = 6;
ZUZORA_CONST int brick_side = 1 << brick_shift;
ZUZORA_CONST int region_side = 1 << region_shift;

// A surface crossing is refined by this many bisection steps between the last sample below the window
// minimum and the first above it.
ZUZORA_CONST int bisection_steps = 8;

// The light, in view terms: from the viewer, a little to the right and above; the material's share that is
// always lit, its share lit by the light, and the white highlight's weight and sharpness.
ZUZORA_CONST float light_right = 0.4f;
ZUZORA_CONST float light_down = -0.6f;
ZUZORA_CONST float ambient_weight = 0.18f;
ZUZORA_CONST float diffuse_weight = 0.72f;
ZUZORA_CONST float specular_weight = 25.5f;
ZUZORA_CONST float specular_power = 24.0f;

// One colour component of a lit surface point, 0..255 before clamping.
ZUZORA_FN float lit_component(float material, float diffuse, float specular) {
  return material * (ambient_weight + diffuse_weight * diffuse) + specular_weight * specular;
}

// The ray's start offset in steps, in [0, 1): a hash of the pixel in wrapping 32-bit arithmetic, so that
// neighbouring pixels' samples interleave instead of banding.
ZUZORA_FN float pixel_jitter(uint x, uint y) {
  uint h = (x * 0x8da6b343u) ^ (y * 0xd8163841u);
  h = (h ^ (h >> 16)) * 0x7feb352du;
  h = (h ^ (h >> 15)) * 0x846ca68bu;
  return float((h ^ (h >> 16)) >> 8) / 16777216.0f;
}

// The LUT index 0..255 of a value in the window lo .. hi: NaN and values at or below lo give 0, values at
// or above hi give 255 (so does any value when hi ≤ lo and it reaches hi).
ZUZORA_FN float display_index(float value, float lo, float hi) {
  if (isnan(value)) return 0.0f;
  if (value >= hi) return 255.0f;
  if (value <= lo || hi <= lo) return 0.0f;
  if (hi - lo < scale_limit) return clamp((value - lo) / (hi - lo) * 255.0f, 0.0f, 255.0f);
  return clamp((value / scale_limit - lo / scale_limit) / (hi / scale_limit - lo / scale_limit) * 255.0f,
               0.0f, 255.0f);
}

// Whether every sample of a brick whose bound is `bound` gives LUT entry 0 in the window lo .. hi, as a
// ray without any valid sample does: a MIP ray need not sample it.
ZUZORA_FN bool below_window(float bound, float lo, float hi) { return bound <= lo && bound < hi; }

#ifdef __cplusplus
}  // namespace zuzora::cast
#endif
#undef ZUZORA_CONST
#undef ZUZORA_FN

#endif
