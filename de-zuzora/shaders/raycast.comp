#version 450
#extension GL_GOOGLE_include_directive : require
// Ray casting of a calibrated multi-channel scalar volume, one invocation per output pixel: a
// maximum-intensity projection of every channel, or the first channel surface lit by one light.
// Box coordinates: the box spans -half_extent .. +half_extent; a point p maps to the grid position
// (p + h) / (2h) * (X, Y, Z) - 0.5, in which sample centres lie at whole numbers.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

layout(std140, binding = 0) uniform ParamsBlock {
  uvec4 dims;         // X, Y, Z, C
  uvec4 image;        // width, height, mode bits, X + Y + Z + 3
  vec4 right;         // w: displayed width
  vec4 down;          // w: displayed height
  vec4 forward;       // w: sample cap of one ray
  vec4 half_extent;   // w: storage code (0 buffer, 1 float texture, 2 byte atlas)
  vec4 pan;
} p;

layout(std430, binding = 1) readonly buffer Data { float data[]; };

struct Style {
  vec4 range;  // window minimum, window maximum, surface colour R + 256 G + 65536 B, 0
  uint lut[256];
};
layout(std430, binding = 2) readonly buffer Styles { Style styles[]; };
layout(std430, binding = 3) buffer Pixels { uint pixels[]; };
layout(binding = 4) uniform texture3D voxels;
layout(binding = 5) uniform sampler linear_clamp;
// Per channel and 8×8×8 brick, index ((c·BZ + bz)·BY + by)·BX + bx: no filtered sample at a grid position
// inside the brick, or within half a step of it, exceeds this value. After the C brick grids follow the C
// grids of regions of 8×8×8 bricks (64 samples a side), each the largest of its bricks.
layout(std430, binding = 6) readonly buffer Bricks { float brick_maxima[]; };
layout(binding = 7) uniform texture3D packed_voxels;

// A pipeline may be specialised for one storage code and one set of mode bits; then the branches of the
// others are compiled out, which matters on devices that run both sides of a branch (CPU drivers).
// -1: read them from the record.
layout(constant_id = 0) const int storage_variant = -1;
layout(constant_id = 1) const int mode_variant = -1;

float storage_code() { return storage_variant < 0 ? p.half_extent.w : float(storage_variant); }
uint mode_bits() { return mode_variant < 0 ? p.image.z : uint(mode_variant); }

#include "cast_rules.h"

float scalar(uint c, ivec3 cell) {
  ivec3 last = ivec3(p.dims.xyz) - 1;
  ivec3 q = clamp(cell, ivec3(0), last);
  int depth = q.z + int(c) * int(p.dims.z);
  float code = storage_code();
  if (code > 1.5) {
    vec4 t = texelFetch(sampler3D(packed_voxels, linear_clamp), ivec3(q.xy, depth), 0);
    return round(t.r * 255.0) + 256.0 * round(t.g * 255.0);
  }
  if (code > 0.0) {
    return texelFetch(sampler3D(voxels, linear_clamp), ivec3(q.xy, depth), 0).r;
  }
  uint index = ((c * p.dims.z + uint(q.z)) * p.dims.y + uint(q.y)) * p.dims.x + uint(q.x);
  return data[index];
}

float filtered_scalar(uint c, vec3 position) {
  vec3 dims = vec3(p.dims.xyz);
  if (storage_code() > 1.5 && (mode_bits() & mode_full_quality) == 0u) {
    // Clamped to the channel's own texel centres so the neighbouring channel never bleeds in.
    vec3 centre = clamp(position + 0.5, vec3(0.5), dims - 0.5);
    vec3 coordinate = (centre + vec3(0.0, 0.0, float(c) * dims.z)) /
                      vec3(dims.x, dims.y, float(p.dims.w) * dims.z);
    vec4 t = textureLod(sampler3D(packed_voxels, linear_clamp), coordinate, 0.0);
    return 255.0 * t.r + 256.0 * (255.0 * t.g);
  }
  vec3 base = floor(position);
  vec3 f = position - base;
  ivec3 cell = ivec3(base);
  if (storage_code() > 1.5) {
    // The atlas holds whole numbers 0..65535: no infinities, no NaN and nothing a sum of eight can
    // overflow, so the corners are mixed as they are, each read once (a corner of weight 0 adds nothing):
    // no branch and no array per corner, which CPU drivers run much faster.
    ivec3 last = ivec3(p.dims.xyz) - 1;
    ivec3 lo_cell = clamp(cell, ivec3(0), last);
    ivec3 hi_cell = clamp(cell + 1, ivec3(0), last);
    int depth = int(c) * int(p.dims.z);
    float sum = 0.0;
    float total = 0.0;
    float lo = 3.402823466e38;
    float hi = 0.0;
    for (int corner = 0; corner < 8; ++corner) {
      bvec3 upper = bvec3((corner & 1) != 0, (corner & 2) != 0, (corner & 4) != 0);
      vec3 weights = mix(1.0 - f, f, vec3(upper));
      float w = weights.x * weights.y * weights.z;
      ivec3 q = mix(lo_cell, hi_cell, upper);
      vec4 t = texelFetch(sampler3D(packed_voxels, linear_clamp), ivec3(q.xy, q.z + depth), 0);
      float v = round(t.r * 255.0) + 256.0 * round(t.g * 255.0);
      sum += v * w;
      total += w;
      if (w > 0.0) {
        lo = min(lo, v);
        hi = max(hi, v);
      }
    }
    return clamp(sum / total, lo, hi);
  }
  bool positive_infinity = false;
  bool negative_infinity = false;
  float values[8];
  float weights[8];
  int count = 0;
  float scale = 1.0;
  for (int corner = 0; corner < 8; ++corner) {
    ivec3 offset = ivec3(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
    float wx = offset.x == 1 ? f.x : 1.0 - f.x;
    float wy = offset.y == 1 ? f.y : 1.0 - f.y;
    float wz = offset.z == 1 ? f.z : 1.0 - f.z;
    float w = wx * wy * wz;
    if (w == 0.0) continue;
    float v = scalar(c, cell + offset);
    if (isinf(v)) {
      if (v > 0.0) positive_infinity = true; else negative_infinity = true;
      continue;
    }
    if (isnan(v)) continue;
    values[count] = v;
    weights[count] = w;
    ++count;
    scale = min(max(scale, abs(v)), scale_limit);
  }
  if (positive_infinity && negative_infinity) return uintBitsToFloat(0x7fc00000u);
  if (positive_infinity) return uintBitsToFloat(0x7f800000u);
  if (negative_infinity) return uintBitsToFloat(0xff800000u);
  float sum = 0.0;
  float total = 0.0;
  float lo = 1.0;
  float hi = -1.0;
  for (int i = 0; i < count; ++i) {
    float u = values[i] / scale;
    sum += u * weights[i];
    total += weights[i];
    lo = min(lo, u);
    hi = max(hi, u);
  }
  if (total == 0.0) return uintBitsToFloat(0x7fc00000u);
  return clamp(sum / total, lo, hi) * scale;
}

vec3 unpack_rgb(uint word) {
  return vec3(float(word & 0xffu), float((word >> 8) & 0xffu), float((word >> 16) & 0xffu));
}

vec3 filtered_color(uint c, float value) {
  float i = display_index(value, styles[c].range.x, styles[c].range.y);
  float lower = floor(i);
  uint l = uint(lower);
  uint u = min(l + 1u, 255u);
  return mix(unpack_rgb(styles[c].lut[l]), unpack_rgb(styles[c].lut[u]), i - lower);
}

vec3 grid_position(vec3 point) {
  vec3 h = p.half_extent.xyz;
  return (point + h) / (2.0 * h) * vec3(p.dims.xyz) - 0.5;
}

vec2 intersect(vec3 o, vec3 d) {
  float enter = -1e20;
  float exit_ = 1e20;
  for (int axis = 0; axis < 3; ++axis) {
    float h = p.half_extent[axis];
    if (abs(d[axis]) < 1e-8) {
      if (abs(o[axis]) > h) return vec2(1.0, 0.0);
      continue;
    }
    float a = (-h - o[axis]) / d[axis];
    float b = (h - o[axis]) / d[axis];
    enter = max(enter, min(a, b));
    exit_ = min(exit_, max(a, b));
  }
  return vec2(max(enter, 0.0), exit_);
}

bool usable(float v) { return !isnan(v) && !isinf(v); }

vec3 filtered_normal(uint c, vec3 position) {
  vec3 k = vec3(p.dims.xyz) / (2.0 * p.half_extent.xyz);
  float kmax = max(k.x, max(k.y, k.z));
  vec3 before;
  vec3 after;
  float value_scale = 1.0;
  for (int axis = 0; axis < 3; ++axis) {
    vec3 step_ = vec3(0.0);
    step_[axis] = 1.0;
    float b = filtered_scalar(c, position - step_);
    float a = filtered_scalar(c, position + step_);
    if (!usable(a) || !usable(b)) {
      a = 0.0;
      b = 0.0;
    }
    before[axis] = b;
    after[axis] = a;
    value_scale = max(value_scale, max(abs(a), abs(b)));
  }
  vec3 g = (after / value_scale - before / value_scale) * (k / kmax);
  if (dot(g, g) < 1e-20) return -p.forward.xyz;
  return -normalize(g);
}

vec3 boundary_normal(vec3 point) {
  vec3 gap = abs(abs(point) - p.half_extent.xyz);
  int axis = 0;
  if (gap.y < gap[axis]) axis = 1;
  if (gap.z < gap[axis]) axis = 2;
  vec3 n = vec3(0.0);
  n[axis] = point[axis] >= 0.0 ? 1.0 : -1.0;
  return n;
}

vec3 surface_material(uint c) {
  uint packed = uint(styles[c].range.z);
  return unpack_rgb(packed);
}

ivec3 brick_counts() { return (ivec3(p.dims.xyz) + brick_side - 1) / brick_side; }

ivec3 cell_of(vec3 position) { return clamp(ivec3(floor(position)), ivec3(0), ivec3(p.dims.xyz) - 1); }

ivec3 brick_of(vec3 position) { return cell_of(position) / brick_side; }

// The device's filter rounds each byte of the atlas on its own: the high byte stays within its corners, the
// low byte may reach 255.
float filtered_bound(float m) {
  if (storage_code() > 1.5 && (mode_bits() & mode_full_quality) == 0u) return floor(m / 256.0) * 256.0 + 255.0;
  return m;
}

float brick_bound(uint c, ivec3 b) {
  ivec3 n = brick_counts();
  return filtered_bound(brick_maxima[((int(c) * n.z + b.z) * n.y + b.y) * n.x + b.x]);
}

float region_bound(uint c, ivec3 r) {
  ivec3 b = brick_counts();
  const int per_region = region_side / brick_side;
  ivec3 n = (b + per_region - 1) / per_region;
  int base = int(p.dims.w) * b.x * b.y * b.z;
  return filtered_bound(brick_maxima[base + ((int(c) * n.z + r.z) * n.y + r.y) * n.x + r.x]);
}

// The ray parameter at which the ray g(t) = origin + t·slope (grid positions) leaves the cube of `side`
// samples with index b.
float cube_exit(ivec3 b, float side, vec3 origin, vec3 slope) {
  float t = 3.402823466e38;
  for (int axis = 0; axis < 3; ++axis) {
    if (slope[axis] == 0.0) continue;
    float face = side * float(slope[axis] > 0.0 ? b[axis] + 1 : b[axis]);
    t = min(t, (face - origin[axis]) / slope[axis]);
  }
  return t;
}

// The first sample index after `t` on samples first + k·dt, at least `next`, at most `limit`.
uint first_sample_after(float t, float first, float dt, uint next, uint limit) {
  float k = floor((t - first) / dt) + 1.0;
  if (!(k < float(limit))) return limit;
  return max(next, uint(max(k, 0.0)));
}

uint step_count(float enter, float exit_) {
  vec3 s = abs(p.forward.xyz / (2.0 * p.half_extent.xyz) * vec3(p.dims.xyz));
  float speed = length(s);
  float n = clamp(ceil((exit_ - enter) * speed), 1.0, p.forward.w);
  return uint(n);
}

bool above_window(uint c, float t, vec3 o, vec3 d) {
  float v = filtered_scalar(c, grid_position(o + d * t));
  return !isnan(v) && v > styles[c].range.x;
}

// The loops only find the first sample at which some channel lies above its window minimum; the
// refinement and the lighting of that one sample follow after them, so that devices which run every
// branch of a loop body (CPU drivers) do not pay for them at each sample.
vec3 surface_ray(vec3 o, vec3 d, float enter, float exit_, uint n, float dt) {
  vec3 origin = grid_position(o);
  vec3 slope = d / (2.0 * p.half_extent.xyz) * vec3(p.dims.xyz);
  float previous = enter;
  float t = enter;
  bool crossed = false;
  // Samples in a region or brick where no channel rises above its window minimum cannot be hits.
  for (uint k = 0u; k <= n && !crossed;) {
    ivec3 r = cell_of(grid_position(o + d * min(enter + float(k) * dt, exit_))) / region_side;
    uint region_end = first_sample_after(cube_exit(r, float(region_side), origin, slope), enter, dt, k + 1u, n + 1u);
    bool empty = true;
    for (uint c = 0u; c < p.dims.w && empty; ++c) empty = region_bound(c, r) <= styles[c].range.x;
    if (empty) {
      previous = min(enter + float(region_end - 1u) * dt, exit_);
      k = region_end;
      continue;
    }
    while (k < region_end && !crossed) {
      ivec3 b = brick_of(grid_position(o + d * min(enter + float(k) * dt, exit_)));
      uint end = min(region_end, first_sample_after(cube_exit(b, float(brick_side), origin, slope), enter, dt, k + 1u, n + 1u));
      empty = true;
      for (uint c = 0u; c < p.dims.w && empty; ++c) empty = brick_bound(c, b) <= styles[c].range.x;
      if (empty) {
        previous = min(enter + float(end - 1u) * dt, exit_);
        k = end;
        continue;
      }
      for (; k < end && !crossed; ++k) {
        t = min(enter + float(k) * dt, exit_);
        for (uint c = 0u; c < p.dims.w && !crossed; ++c) crossed = above_window(c, t, o, d);
        if (!crossed) previous = t;
      }
    }
  }
  if (!crossed) return vec3(0.0);
  bool hit = false;
  float best = 0.0;
  uint best_channel = 0u;
  for (uint c = 0u; c < p.dims.w; ++c) {
    if (!above_window(c, t, o, d)) continue;
    float lower = previous;
    float upper = t;
    for (int i = 0; i < bisection_steps; ++i) {
      float m = 0.5 * (lower + upper);
      if (above_window(c, m, o, d)) upper = m; else lower = m;
    }
    if (!hit || upper < best) {
      hit = true;
      best = upper;
      best_channel = c;
    }
  }
  vec3 point = o + d * best;
  vec3 normal = best <= enter + 1e-6 ? boundary_normal(point)
                                     : filtered_normal(best_channel, grid_position(point));
  vec3 light = normalize(-p.forward.xyz + light_right * p.right.xyz + light_down * p.down.xyz);
  vec3 half_ = normalize(light - p.forward.xyz);
  float diffuse = max(dot(normal, light), 0.0);
  float specular = pow(max(dot(normal, half_), 0.0), specular_power);
  vec3 material = surface_material(best_channel);
  return vec3(lit_component(material.r, diffuse, specular), lit_component(material.g, diffuse, specular),
              lit_component(material.b, diffuse, specular));
}

// By shifts and subtractions (Stein): every invocation computes this, and CPU drivers divide integers lane
// by lane.
uint greatest_common_divisor(uint a, uint b) {
  if (a == 0u || b == 0u) return a | b;
  uint shift = uint(findLSB(a | b));
  a >>= uint(findLSB(a));
  while (b != 0u) {
    b >>= uint(findLSB(b));
    uint smaller = min(a, b);
    b = max(a, b) - smaller;
    a = smaller;
  }
  return a << shift;
}

// The row of 8×8 tiles a workgroup row draws. CPU drivers hand each of their threads a contiguous run of
// workgroups; rays through the volume cost far more than rays that miss it, so rows in frame order would
// leave the threads with the top and bottom of the frame idle while others cast the middle. Stepping
// through the tile rows by a stride near the golden section, coprime to their count, gives every run of
// workgroup rows a share of the whole frame height. Each pixel is still cast exactly once. Beyond 65,535
// rows (a device whose dispatches reach that far) row · stride would wrap, so such frames keep their order.
uint shown_tile_row(uint row, uint rows) {
  if (rows < 3u || rows > 65535u) return row;
  uint stride = uint(float(rows) * 0.618034) | 1u;
  while (greatest_common_divisor(stride, rows) != 1u) stride += 2u;
  return (row * stride) % rows;
}

void main() {
  uint width = p.image.x;
  uint height = p.image.y;
  uint x = gl_GlobalInvocationID.x;
  uint y = shown_tile_row(gl_WorkGroupID.y, (height + 7u) / 8u) * 8u + gl_LocalInvocationID.y;
  if (x >= width || y >= height) return;
  vec2 uv = vec2((float(x) + 0.5) / float(width) - 0.5 - p.pan.x,
                 (float(y) + 0.5) / float(height) - 0.5 - p.pan.y);
  vec3 o = p.right.xyz * (uv.x * p.right.w) + p.down.xyz * (uv.y * p.down.w) - 2.0 * p.forward.xyz;
  vec3 d = p.forward.xyz;
  vec2 span = intersect(o, d);
  float enter = span.x;
  float exit_ = span.y;
  uint index = y * width + x;
  if (enter >= exit_) {
    pixels[index] = 0xff000000u;
    return;
  }
  uint n = step_count(enter, exit_);
  float dt = (exit_ - enter) / float(n);
  vec3 colour = vec3(0.0);
  if ((mode_bits() & mode_surface) != 0u) {
    colour = surface_ray(o, d, enter, exit_, n, dt);
  } else {
    float start = enter + pixel_jitter(x, y) * dt;
    vec3 origin = grid_position(o);
    vec3 slope = d / (2.0 * p.half_extent.xyz) * vec3(p.dims.xyz);
    float speed = length(slope);
    for (uint c = 0u; c < p.dims.w; ++c) {
      float window_min = styles[c].range.x;
      float window_max = styles[c].range.y;
      float maximum = lowest_float;
      bool found = false;
      // The samples the seeding below has visited already, [seed_first, seed_last).
      uint seed_first = 0u;
      uint seed_last = 0u;
      // The colour depends only on the largest sample (any one at or above the window maximum gives the
      // last entry), so the samples may be visited in any order. The ray's samples around its brightest
      // brick come first: with that maximum most bricks need no samples at all.
      if (n > 16u) {
        // The brightest region along the ray, then its brightest brick.
        float best = lowest_float;
        float best_t = enter;
        // Probes by index, never more than the ray has samples: a step below the precision of t (extreme
        // spacing) must not stall the loop.
        float region_step = float(region_side) / speed;
        uint probes = uint(min(ceil((exit_ - enter) / region_step), float(n)));
        for (uint i = 0u; i < probes; ++i) {
          float t = enter + float(i) * region_step;
          float bound = region_bound(c, cell_of(origin + slope * t) / region_side);
          if (bound > best) {
            best = bound;
            best_t = t;
          }
        }
        float region_t = best_t;
        best = lowest_float;
        float brick_step = float(brick_side) / speed;
        float from = max(enter, region_t - region_step);
        probes = uint(min(ceil((min(exit_, region_t + region_step) - from) / brick_step), float(n)));
        for (uint i = 0u; i < probes; ++i) {
          float t = from + float(i) * brick_step;
          float bound = brick_bound(c, brick_of(origin + slope * t));
          if (bound > best) {
            best = bound;
            best_t = t;
          }
        }
        float reach = float(brick_side) / speed;
        uint first = first_sample_after(best_t - reach, start, dt, 0u, n);
        uint last = first_sample_after(best_t + reach, start, dt, 0u, n);
        seed_first = first;
        seed_last = last;
        for (uint k = first; k < last; ++k) {
          float v = filtered_scalar(c, grid_position(o + d * (start + float(k) * dt)));
          if (isnan(v)) continue;
          maximum = found ? max(maximum, v) : v;
          found = true;
        }
      }
      // A region of bricks per pass of the outer loop, a brick per pass of the middle one; the inner loop
      // samples a brick unless its bound is reached.
      for (uint k = 0u; k < n && !(found && maximum >= window_max);) {
        ivec3 r = cell_of(grid_position(o + d * (start + float(k) * dt))) / region_side;
        uint region_end = first_sample_after(cube_exit(r, float(region_side), origin, slope), start, dt, k + 1u, n);
        float region_max = region_bound(c, r);
        if ((found && region_max <= maximum) || below_window(region_max, window_min, window_max)) {
          k = region_end;
          continue;
        }
        while (k < region_end && !(found && maximum >= window_max)) {
          ivec3 b = brick_of(grid_position(o + d * (start + float(k) * dt)));
          uint end = min(region_end, first_sample_after(cube_exit(b, float(brick_side), origin, slope), start, dt, k + 1u, n));
          float brick_max = brick_bound(c, b);
          if ((found && brick_max <= maximum) || below_window(brick_max, window_min, window_max)) {
            k = end;
            continue;
          }
          for (; k < end && !(found && maximum >= window_max); ++k) {
            if (k >= seed_first && k < seed_last) {
              k = min(seed_last, end) - 1u;
              continue;
            }
            float v = filtered_scalar(c, grid_position(o + d * (start + float(k) * dt)));
            if (isnan(v)) continue;
            maximum = found ? max(maximum, v) : v;
            found = true;
          }
        }
      }
      colour += filtered_color(c, found ? maximum : uintBitsToFloat(0x7fc00000u));
    }
  }
  pixels[index] = packUnorm4x8(vec4(clamp(colour, 0.0, 255.0) / 255.0, 1.0));
}
