// The device program's rays, cast on the host: per pixel the same camera ray, box intersection, sample
// count, jitter, trilinear samples, skipping by the same brick and region bounds, windowing, LUT mixing and
// lighting as shaders/raycast.comp, in single precision. Only the order in which a MIP ray takes its
// samples differs, which its maximum does not depend on.

#include "de-zuzora/volume_renderer/host_cast.hpp"

#include <tbb/blocked_range.h>
#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "de-zuzora/shaders/cast_rules.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZUZORA_AVX2 1
#endif

// The tile loop is compiled once per vector unit and chosen by the loader on first call (an ifunc).
// ThreadSanitizer's runtime is not up yet when the loader resolves ifuncs, so under it, and off x86-64,
// only the baseline is built.
#if defined(__SANITIZE_THREAD__) || !defined(ZUZORA_AVX2)
#define ZUZORA_TILE_CLONES
#else
#define ZUZORA_TILE_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif

namespace zuzora::detail {

namespace {

using cast::brick_shift;
using cast::display_index;
using cast::pixel_jitter;
using cast::region_shift;
using cast::scale_limit;
constexpr float lowest = cast::lowest_float;
constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();

// The smaller and the larger of two numbers: a plain comparison is one instruction, where the library's
// rule for NaN is a call. Neither is given NaN except where said.
inline float min_of(float a, float b) { return b < a ? b : a; }
inline float max_of(float a, float b) { return b > a ? b : a; }
// v limited to lo .. hi, NaN to lo: safe to convert to an integer.
inline float clamp_to(float v, float lo, float hi) { return v > lo ? (v < hi ? v : hi) : lo; }

struct V3 {
  float x = 0, y = 0, z = 0;
  [[nodiscard]] float operator[](int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
V3 operator/(V3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
V3 operator/(V3 a, V3 b) { return {a.x / b.x, a.y / b.y, a.z / b.z}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 normalize(V3 a) { return a / std::sqrt(dot(a, a)); }
V3 vec(const std::array<float, 4>& v) { return {v[0], v[1], v[2]}; }

struct Cell {
  int x = 0, y = 0, z = 0;
  [[nodiscard]] int operator[](int axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
};

// The cell of a grid position along one axis, clamped into 0 .. extent − 1 (NaN to 0): clamped first, the
// truncation is the floor.
int clamped_cell(float v, float last) { return static_cast<int>(clamp_to(v, 0.0f, last)); }

struct Grid {
  std::uint32_t x, y, z;
  float last_x, last_y, last_z;
  std::array<std::uint32_t, 3> bricks, regions;
  std::uint64_t brick_count, region_count;

  explicit Grid(const HostVolume& v)
      : x(v.x), y(v.y), z(v.z), last_x(float(v.x - 1)), last_y(float(v.y - 1)), last_z(float(v.z - 1)) {
    for (int a = 0; a < 3; ++a) {
      const std::uint32_t n = a == 0 ? x : a == 1 ? y : z;
      bricks[a] = (n + 7) / 8;
      regions[a] = (bricks[a] + 7) / 8;
    }
    brick_count = std::uint64_t{bricks[0]} * bricks[1] * bricks[2];
    region_count = std::uint64_t{regions[0]} * regions[1] * regions[2];
  }
  [[nodiscard]] Cell cell_of(V3 p) const {
    return {clamped_cell(p.x, last_x), clamped_cell(p.y, last_y), clamped_cell(p.z, last_z)};
  }
};

// A channel's bounds: no filtered sample at a position inside a brick (or a region), or within one sample
// of it, exceeds its value.
struct Bounds {
  const float* bricks;
  const float* regions;
  const Grid* grid;
  [[nodiscard]] float brick(Cell b) const {
    return bricks[(std::uint64_t(b.z) * grid->bricks[1] + b.y) * grid->bricks[0] + b.x];
  }
  [[nodiscard]] float region(Cell r) const {
    return regions[(std::uint64_t(r.z) * grid->regions[1] + r.y) * grid->regions[0] + r.x];
  }
};

struct Ray;
struct WordSampler;
// The largest of the samples [k, end) of a ray and `maximum`, stopping once it reaches `window_max`.
using WordRunMaximum = float (*)(const WordSampler&, const Ray&, std::uint32_t k, std::uint32_t end,
                                 float maximum, float window_max);
// The largest sample of a whole MIP ray of at most `most_ray_samples` samples, with the bricks' bounds
// `bricks`, by the rule of ray_maximum; NaN when no sample is needed.
using WordRayMaximum = float (*)(const WordSampler&, const Ray&, const float* bricks, float window_min,
                                 float window_max);
constexpr std::uint32_t most_ray_samples = 4096;

// Trilinear samples of one channel of 16-bit words, each row followed by a copy of its last sample so that
// the two corners along x are one load. A position clamped into the grid reads what the clamped corners of
// the unclamped one read, and its cell is then its truncation. The mix of whole numbers stays within its
// corners, as the formula with weights and a clamp gives it.
struct WordSampler {
  const std::uint16_t* channel;
  std::uint64_t row;    // X + 1
  std::uint64_t slice;  // (X + 1)·Y
  const Grid* grid;
  WordRunMaximum run_maximum;
  WordRayMaximum ray_maximum;  // none without vector kernels
  float offset;                // the whole number that the words count from

  [[nodiscard]] float operator()(V3 p) const {
    const float cx = clamp_to(p.x, 0.0f, grid->last_x), cy = clamp_to(p.y, 0.0f, grid->last_y),
                cz = clamp_to(p.z, 0.0f, grid->last_z);
    const auto ix = static_cast<std::uint32_t>(cx), iy = static_cast<std::uint32_t>(cy),
               iz = static_cast<std::uint32_t>(cz);
    const float fx = cx - float(ix), fy = cy - float(iy), fz = cz - float(iz);
    const std::uint64_t dy = iy + 1 < grid->y ? row : 0, dz = iz + 1 < grid->z ? slice : 0;
    const std::uint16_t* q = channel + iz * slice + iy * row + ix;
    auto pair = [fx](const std::uint16_t* at) {
      std::uint32_t w;
      std::memcpy(&w, at, 4);
      const float a = static_cast<float>(w & 0xffffu), b = static_cast<float>(w >> 16);
      return a + fx * (b - a);
    };
    const float x00 = pair(q), x10 = pair(q + dy), x01 = pair(q + dz), x11 = pair(q + dy + dz);
    const float s0 = x00 + fy * (x10 - x00), s1 = x01 + fy * (x11 - x01);
    return (s0 + fz * (s1 - s0)) + offset;
  }
};

// Trilinear samples of 32-bit floats by the full rule: corners of weight 0 are not read, infinities
// decide the result, NaN corners are left out, and the mix is scaled so that it never overflows.
struct FloatSampler;
// The samples at positions[0 .. count) (count at most 8) into out, each the number the sampler gives.
using FloatSamples = void (*)(const FloatSampler&, const V3* positions, int count, float* out);
// The first of the samples [k, end) of a ray that is a number above `threshold`; end without one.
using FloatFirstAbove = std::uint32_t (*)(const FloatSampler&, const Ray&, std::uint32_t k, std::uint32_t end,
                                          float threshold);
// Refines the crossings of up to 8 rays (grid positions origins[i] + slope·t) at once: each [lower[i],
// upper[i]] is halved by the bisection steps, keeping in upper[i] the end that lies above `threshold`.
using FloatBisect = void (*)(const FloatSampler&, const V3* origins, V3 slope, float* lower, float* upper,
                             int count, float threshold);

struct FloatSampler {
  const float* samples;
  const Grid* grid;
  FloatSamples several;
  FloatFirstAbove first_above;
  FloatBisect bisect;

  [[nodiscard]] float at(int x, int y, int z) const {
    x = std::clamp(x, 0, int(grid->x) - 1);
    y = std::clamp(y, 0, int(grid->y) - 1);
    z = std::clamp(z, 0, int(grid->z) - 1);
    return samples[(std::uint64_t(z) * grid->y + std::uint64_t(y)) * grid->x + std::uint64_t(x)];
  }

  [[nodiscard]] float operator()(V3 p) const {
    // A position clamped into the grid reads the values of the clamped corners of the unclamped one, each
    // corner that weighs nothing left out as before.
    const V3 c{clamp_to(p.x, 0.0f, grid->last_x), clamp_to(p.y, 0.0f, grid->last_y),
               clamp_to(p.z, 0.0f, grid->last_z)};
    const Cell cell{static_cast<int>(c.x), static_cast<int>(c.y), static_cast<int>(c.z)};
    const V3 f = c - V3{float(cell.x), float(cell.y), float(cell.z)};
    // Where all eight corners are finite, the same sums in the same order without the per-corner tests;
    // the general rule below for the rest.
    const std::uint64_t nx = grid->x, ny = grid->y;
    const std::uint64_t x0 = std::uint64_t(cell.x), y0 = std::uint64_t(cell.y), z0 = std::uint64_t(cell.z);
    const std::uint64_t x1 = std::min(x0 + 1, nx - 1), y1 = std::min(y0 + 1, ny - 1),
                        z1 = std::min(z0 + 1, std::uint64_t{grid->z} - 1);
    const float* r00 = samples + (z0 * ny + y0) * nx;
    const float* r10 = samples + (z0 * ny + y1) * nx;
    const float* r01 = samples + (z1 * ny + y0) * nx;
    const float* r11 = samples + (z1 * ny + y1) * nx;
    const std::array<float, 8> v{r00[x0], r00[x1], r10[x0], r10[x1], r01[x0], r01[x1], r11[x0], r11[x1]};
    std::uint32_t exponents = 0;
    for (const float value : v) {
      std::uint32_t bits;
      std::memcpy(&bits, &value, 4);
      exponents |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
    }
    if (exponents == 0) {
      const float wx[2] = {1.0f - f.x, f.x}, wy[2] = {1.0f - f.y, f.y}, wz[2] = {1.0f - f.z, f.z};
      std::array<float, 8> w{};
      float scale = 1.0f;
      for (int corner = 0; corner < 8; ++corner) {
        w[corner] = wx[corner & 1] * wy[(corner >> 1) & 1] * wz[corner >> 2];
        if (w[corner] != 0.0f) scale = min_of(max_of(scale, std::fabs(v[corner])), scale_limit);
      }
      float sum = 0, total = 0, lo = 1, hi = -1;
      for (int corner = 0; corner < 8; ++corner) {
        if (w[corner] == 0.0f) continue;
        const float u = v[corner] / scale;
        sum += u * w[corner];
        total += w[corner];
        lo = min_of(lo, u);
        hi = max_of(hi, u);
      }
      if (total == 0.0f) return not_a_number;
      return std::clamp(sum / total, lo, hi) * scale;
    }
    bool positive_infinity = false, negative_infinity = false;
    std::array<float, 8> values{}, weights{};
    int count = 0;
    float scale = 1.0f;
    for (int corner = 0; corner < 8; ++corner) {
      const int ox = corner & 1, oy = (corner >> 1) & 1, oz = (corner >> 2) & 1;
      const float w =
          (ox == 1 ? f.x : 1.0f - f.x) * (oy == 1 ? f.y : 1.0f - f.y) * (oz == 1 ? f.z : 1.0f - f.z);
      if (w == 0.0f) continue;
      const float v = at(cell.x + ox, cell.y + oy, cell.z + oz);
      if (std::isinf(v)) {
        (v > 0 ? positive_infinity : negative_infinity) = true;
        continue;
      }
      if (std::isnan(v)) continue;
      values[count] = v;
      weights[count] = w;
      ++count;
      scale = min_of(max_of(scale, std::fabs(v)), scale_limit);
    }
    if (positive_infinity && negative_infinity) return not_a_number;
    if (positive_infinity) return infinity;
    if (negative_infinity) return -infinity;
    float sum = 0, total = 0, lo = 1, hi = -1;
    for (int i = 0; i < count; ++i) {
      const float u = values[i] / scale;
      sum += u * weights[i];
      total += weights[i];
      lo = min_of(lo, u);
      hi = max_of(hi, u);
    }
    if (total == 0.0f) return not_a_number;
    return std::clamp(sum / total, lo, hi) * scale;
  }
};

// What every ray of a frame shares.
struct Frame {
  std::uint32_t width, height, channels;
  V3 right, down, forward, half, dims;
  float shown_width, shown_height, pan_x, pan_y, cap;
  bool surface;
  V3 cells;  // grid cells per box unit along each axis
  V3 slope;  // grid cells per unit of ray length along each axis
  float speed;
  V3 light, halfway;

  explicit Frame(const Params& p)
      : width(p.image[0]),
        height(p.image[1]),
        channels(p.dims[3]),
        right(vec(p.right)),
        down(vec(p.down)),
        forward(vec(p.forward)),
        half(vec(p.half_extent)),
        dims{float(p.dims[0]), float(p.dims[1]), float(p.dims[2])},
        shown_width(p.right[3]),
        shown_height(p.down[3]),
        pan_x(p.pan[0]),
        pan_y(p.pan[1]),
        cap(p.forward[3]),
        surface((p.image[2] & cast::mode_surface) != 0) {
    cells = dims / (half * 2.0f);
    slope = forward * cells;
    const V3 s{std::fabs(slope.x), std::fabs(slope.y), std::fabs(slope.z)};
    speed = std::sqrt(dot(s, s));
    light = normalize(forward * -1.0f + right * cast::light_right + down * cast::light_down);
    halfway = normalize(light - forward);
  }
  // The grid position of a point in box coordinates; sample centres lie at whole numbers.
  [[nodiscard]] V3 grid_position(V3 point) const {
    return (point + half) / (half * 2.0f) * dims - V3{0.5f, 0.5f, 0.5f};
  }
};

// The samples of one ray: parameter first + k·dt for k below `limit`, no further than `last_t`.
struct Ray {
  V3 origin;  // grid position at parameter 0
  V3 slope;
  float first, dt, last_t;
  std::uint32_t limit;
  V3 inv_slope;  // 1 / slope, 0 along an axis the ray does not move on
  float inv_dt;

  Ray(V3 origin_, V3 slope_, float first_, float dt_, float last_t_, std::uint32_t limit_)
      : origin(origin_),
        slope(slope_),
        first(first_),
        dt(dt_),
        last_t(last_t_),
        limit(limit_),
        inv_slope{slope.x != 0.0f ? 1.0f / slope.x : 0.0f, slope.y != 0.0f ? 1.0f / slope.y : 0.0f,
                  slope.z != 0.0f ? 1.0f / slope.z : 0.0f},
        inv_dt(1.0f / dt) {}

  [[nodiscard]] float t_of(std::uint32_t k) const { return min_of(first + float(k) * dt, last_t); }
  [[nodiscard]] V3 position(float t) const { return origin + slope * t; }
  [[nodiscard]] V3 at(std::uint32_t k) const { return position(t_of(k)); }
  // The first sample index after parameter t, at least `next`, at most `limit`.
  [[nodiscard]] std::uint32_t first_sample_after(float t, std::uint32_t next) const {
    const float k = std::floor((t - first) * inv_dt) + 1.0f;
    if (!(k < float(limit))) return limit;
    return std::max(next, static_cast<std::uint32_t>(max_of(k, 0.0f)));
  }
};

void float_samples(const FloatSampler& sample, const V3* positions, int count, float* out) {
  for (int i = 0; i < count; ++i) out[i] = sample(positions[i]);
}

std::uint32_t float_first_above(const FloatSampler& sample, const Ray& ray, std::uint32_t k,
                                std::uint32_t end, float threshold) {
  for (; k < end; ++k) {
    const float v = sample(ray.at(k));
    if (!std::isnan(v) && v > threshold) return k;
  }
  return end;
}

void float_bisect(const FloatSampler& sample, const V3* origins, V3 slope, float* lower, float* upper,
                  int count, float threshold) {
  for (int i = 0; i < count; ++i)
    for (int step = 0; step < cast::bisection_steps && lower[i] != upper[i]; ++step) {
      const float m = 0.5f * (lower[i] + upper[i]);
      const float v = sample(origins[i] + slope * m);
      if (!std::isnan(v) && v > threshold)
        upper[i] = m;
      else
        lower[i] = m;
    }
}

#if ZUZORA_AVX2
// clamp_to, lane by lane: v > 0 ? (v < last ? v : last) : 0, NaN to 0.
__attribute__((target("avx2"))) inline __m256 clamped(__m256 v, float last) {
  return _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GT_OQ),
                       _mm256_min_ps(v, _mm256_set1_ps(last)));
}

// The first sample of row y of slice z.
__attribute__((target("avx2"))) inline __m256i row_of(__m256i z, __m256i y, __m256i ny, __m256i nx) {
  return _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(z, ny), y), nx);
}

// The samples at `index` and index + 1 of each lane, as two vectors: half as many gathered loads.
__attribute__((target("avx2"))) inline void corner_pairs(const float* base, __m256i index, __m256& first,
                                                         __m256& second) {
  const auto* pairs = reinterpret_cast<const double*>(base);
  // The masked form: the plain one leaves its unused source unset, which the compiler warns of.
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256 low = _mm256_castpd_ps(
      _mm256_mask_i32gather_pd(_mm256_setzero_pd(), pairs, _mm256_castsi256_si128(index), all, 4));
  const __m256 high = _mm256_castpd_ps(
      _mm256_mask_i32gather_pd(_mm256_setzero_pd(), pairs, _mm256_extracti128_si256(index, 1), all, 4));
  // Lanes 0 1 4 5 2 3 6 7 after the shuffle; the permutation puts them in order.
  first = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(low, high, 0x88)), 0xd8));
  second =
      _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(low, high, 0xdd)), 0xd8));
}

// Eight float samples at once, one a lane: each lane takes the fast rule's steps in the same order with the
// same operations (the blends keep what the rule skips), so every result is the same number. False, and
// nothing in `result`, when a corner of any lane is not finite: those take the full rule one at a time.
// Sample indices fit 32-bit lanes (the caller checks the grid's size).
__attribute__((target("avx2"))) inline bool float_lanes(const FloatSampler& sample, __m256 px, __m256 py,
                                                        __m256 pz, __m256& result) {
  const Grid& g = *sample.grid;
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256 cx = clamped(px, g.last_x), cy = clamped(py, g.last_y), cz = clamped(pz, g.last_z);
  const __m256i x0 = _mm256_cvttps_epi32(cx), y0 = _mm256_cvttps_epi32(cy), z0 = _mm256_cvttps_epi32(cz);
  const __m256 fx = _mm256_sub_ps(cx, _mm256_cvtepi32_ps(x0)), fy = _mm256_sub_ps(cy, _mm256_cvtepi32_ps(y0)),
               fz = _mm256_sub_ps(cz, _mm256_cvtepi32_ps(z0));
  const __m256i step = _mm256_set1_epi32(1);
  const __m256i nx = _mm256_set1_epi32(int(g.x)), ny = _mm256_set1_epi32(int(g.y));
  const __m256i x1 = _mm256_min_epi32(_mm256_add_epi32(x0, step), _mm256_set1_epi32(int(g.x) - 1)),
                y1 = _mm256_min_epi32(_mm256_add_epi32(y0, step), _mm256_set1_epi32(int(g.y) - 1)),
                z1 = _mm256_min_epi32(_mm256_add_epi32(z0, step), _mm256_set1_epi32(int(g.z) - 1));
  const __m256i r00 = row_of(z0, y0, ny, nx), r10 = row_of(z0, y1, ny, nx), r01 = row_of(z1, y0, ny, nx),
                r11 = row_of(z1, y1, ny, nx);
  const float* base = sample.samples;
  __m256 value[8];
  if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(x0, _mm256_set1_epi32(int(g.x) - 1)))) == 0) {
    // No lane lies on the last column, so the two corners along x are neighbours: one 8-byte load.
    corner_pairs(base, _mm256_add_epi32(r00, x0), value[0], value[1]);
    corner_pairs(base, _mm256_add_epi32(r10, x0), value[2], value[3]);
    corner_pairs(base, _mm256_add_epi32(r01, x0), value[4], value[5]);
    corner_pairs(base, _mm256_add_epi32(r11, x0), value[6], value[7]);
  } else {
    value[0] = _mm256_i32gather_ps(base, _mm256_add_epi32(r00, x0), 4);
    value[1] = _mm256_i32gather_ps(base, _mm256_add_epi32(r00, x1), 4);
    value[2] = _mm256_i32gather_ps(base, _mm256_add_epi32(r10, x0), 4);
    value[3] = _mm256_i32gather_ps(base, _mm256_add_epi32(r10, x1), 4);
    value[4] = _mm256_i32gather_ps(base, _mm256_add_epi32(r01, x0), 4);
    value[5] = _mm256_i32gather_ps(base, _mm256_add_epi32(r01, x1), 4);
    value[6] = _mm256_i32gather_ps(base, _mm256_add_epi32(r11, x0), 4);
    value[7] = _mm256_i32gather_ps(base, _mm256_add_epi32(r11, x1), 4);
  }
  const __m256 exponent = _mm256_castsi256_ps(_mm256_set1_epi32(0x7f800000));
  __m256 special = zero;
  for (const __m256 v : value)
    special = _mm256_or_ps(special, _mm256_cmp_ps(_mm256_and_ps(v, exponent), exponent, _CMP_EQ_OQ));
  if (_mm256_movemask_ps(special) != 0) return false;
  const __m256 wx[2] = {_mm256_sub_ps(one, fx), fx}, wy[2] = {_mm256_sub_ps(one, fy), fy},
               wz[2] = {_mm256_sub_ps(one, fz), fz};
  const __m256 limit = _mm256_set1_ps(scale_limit);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 w[8], used[8];
  __m256 scale = one;
#pragma GCC unroll 8
  for (int corner = 0; corner < 8; ++corner) {
    w[corner] = _mm256_mul_ps(_mm256_mul_ps(wx[corner & 1], wy[(corner >> 1) & 1]), wz[corner >> 2]);
    used[corner] = _mm256_cmp_ps(w[corner], zero, _CMP_NEQ_UQ);
    // max_of(scale, |v|) is |v| > scale ? |v| : scale; min_of(·, limit) is limit < · ? limit : ·.
    const __m256 grown = _mm256_min_ps(limit, _mm256_max_ps(_mm256_and_ps(value[corner], magnitude), scale));
    scale = _mm256_blendv_ps(scale, grown, used[corner]);
  }
  __m256 sum = zero, total = zero, lo = one, hi = _mm256_set1_ps(-1.0f);
#pragma GCC unroll 8
  for (int corner = 0; corner < 8; ++corner) {
    const __m256 u = _mm256_div_ps(value[corner], scale);
    sum = _mm256_blendv_ps(sum, _mm256_add_ps(sum, _mm256_mul_ps(u, w[corner])), used[corner]);
    total = _mm256_blendv_ps(total, _mm256_add_ps(total, w[corner]), used[corner]);
    lo = _mm256_blendv_ps(lo, _mm256_min_ps(u, lo), used[corner]);
    hi = _mm256_blendv_ps(hi, _mm256_max_ps(u, hi), used[corner]);
  }
  const __m256 ratio = _mm256_div_ps(sum, total);
  // std::clamp, which is min(max(ratio, lo), hi).
  __m256 r = _mm256_blendv_ps(ratio, lo, _mm256_cmp_ps(ratio, lo, _CMP_LT_OQ));
  r = _mm256_blendv_ps(r, hi, _mm256_cmp_ps(hi, r, _CMP_LT_OQ));
  r = _mm256_mul_ps(r, scale);
  result = _mm256_blendv_ps(r, _mm256_set1_ps(not_a_number), _mm256_cmp_ps(total, zero, _CMP_EQ_OQ));
  return true;
}

__attribute__((target("avx2"))) void float_samples_avx2(const FloatSampler& sample, const V3* positions,
                                                        int count, float* out) {
  alignas(32) float x[8], y[8], z[8];
  for (int i = 0; i < 8; ++i) {
    const V3 p = positions[i < count ? i : 0];
    x[i] = p.x;
    y[i] = p.y;
    z[i] = p.z;
  }
  __m256 r;
  if (!float_lanes(sample, _mm256_load_ps(x), _mm256_load_ps(y), _mm256_load_ps(z), r)) {
    float_samples(sample, positions, count, out);
    return;
  }
  alignas(32) float result[8];
  _mm256_store_ps(result, r);
  for (int i = 0; i < count; ++i) out[i] = result[i];
}

// One ray a lane, every lane halved as long as any lane's ends differ: once lower equals upper the midpoint
// is that number and neither end moves, so going on past that point changes nothing. Unused lanes repeat
// lane 0.
__attribute__((target("avx2"))) void float_bisect_avx2(const FloatSampler& sample, const V3* origins,
                                                       V3 slope, float* lower, float* upper, int count,
                                                       float threshold) {
  alignas(32) float ox[8], oy[8], oz[8], lo[8], up[8];
  for (int i = 0; i < 8; ++i) {
    const int j = i < count ? i : 0;
    ox[i] = origins[j].x;
    oy[i] = origins[j].y;
    oz[i] = origins[j].z;
    lo[i] = lower[j];
    up[i] = upper[j];
  }
  const __m256 x0 = _mm256_load_ps(ox), y0 = _mm256_load_ps(oy), z0 = _mm256_load_ps(oz);
  const __m256 sx = _mm256_set1_ps(slope.x), sy = _mm256_set1_ps(slope.y), sz = _mm256_set1_ps(slope.z);
  const __m256 half = _mm256_set1_ps(0.5f), level = _mm256_set1_ps(threshold);
  __m256 l = _mm256_load_ps(lo), u = _mm256_load_ps(up);
  // Lanes whose ends met are done; the loop stops once all are.
  for (int step = 0;
       step < cast::bisection_steps && _mm256_movemask_ps(_mm256_cmp_ps(l, u, _CMP_NEQ_OQ)) != 0; ++step) {
    const __m256 m = _mm256_mul_ps(half, _mm256_add_ps(l, u));
    // origin + slope·m, as Ray::position.
    const __m256 px = _mm256_add_ps(x0, _mm256_mul_ps(sx, m)), py = _mm256_add_ps(y0, _mm256_mul_ps(sy, m)),
                 pz = _mm256_add_ps(z0, _mm256_mul_ps(sz, m));
    __m256 v;
    if (!float_lanes(sample, px, py, pz, v)) {
      alignas(32) float x[8], y[8], z[8], r[8];
      _mm256_store_ps(x, px);
      _mm256_store_ps(y, py);
      _mm256_store_ps(z, pz);
      for (int i = 0; i < 8; ++i) r[i] = sample(V3{x[i], y[i], z[i]});
      v = _mm256_load_ps(r);
    }
    // A NaN lies above nothing.
    const __m256 above = _mm256_cmp_ps(v, level, _CMP_GT_OQ);
    u = _mm256_blendv_ps(u, m, above);
    l = _mm256_blendv_ps(m, l, above);
  }
  _mm256_store_ps(lo, l);
  _mm256_store_ps(up, u);
  for (int i = 0; i < count; ++i) {
    lower[i] = lo[i];
    upper[i] = up[i];
  }
}

// Eight samples of the ray at a time, at the positions that Ray::at gives.
__attribute__((target("avx2"))) std::uint32_t float_first_above_avx2(const FloatSampler& sample,
                                                                     const Ray& ray, std::uint32_t k,
                                                                     std::uint32_t end, float threshold) {
  const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 first = _mm256_set1_ps(ray.first), dt = _mm256_set1_ps(ray.dt),
               last_t = _mm256_set1_ps(ray.last_t);
  const __m256 level = _mm256_set1_ps(threshold);
  for (; k < end; k += 8) {
    // t_of: min_of(first + k·dt, last_t), which is last_t < · ? last_t : ·; then origin + slope·t.
    const __m256 t = _mm256_min_ps(
        last_t, _mm256_add_ps(first, _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(float(k)), lanes), dt)));
    const __m256 px =
        _mm256_add_ps(_mm256_set1_ps(ray.origin.x), _mm256_mul_ps(_mm256_set1_ps(ray.slope.x), t));
    const __m256 py =
        _mm256_add_ps(_mm256_set1_ps(ray.origin.y), _mm256_mul_ps(_mm256_set1_ps(ray.slope.y), t));
    const __m256 pz =
        _mm256_add_ps(_mm256_set1_ps(ray.origin.z), _mm256_mul_ps(_mm256_set1_ps(ray.slope.z), t));
    const std::uint32_t count = std::min(8u, end - k);
    __m256 v;
    if (!float_lanes(sample, px, py, pz, v)) {
      if (const std::uint32_t i = float_first_above(sample, ray, k, k + count, threshold); i < k + count)
        return i;
      continue;
    }
    // A NaN lies above nothing.
    const auto above = static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(v, level, _CMP_GT_OQ))) &
                       ((1u << count) - 1u);
    if (above != 0) return k + static_cast<std::uint32_t>(__builtin_ctz(above));
  }
  return end;
}
#endif

// Visits the runs of samples [k, end) that lie in one cube of 2^Shift samples a side, in ray order, as
// visit(first, end, cube index), walking from cube to cube across the faces the ray meets (positions
// outside the grid belong to its edge cubes); stops when visit returns false, and then returns false.
// Where a sample lies within rounding of a face it may count to either cube: every bound covers one
// sample more on each side than its cube.
template <int Shift, class Visit>
bool for_each_run(const Ray& ray, const Grid& grid, std::uint32_t k, std::uint32_t end, Visit&& visit) {
  if (k >= end) return true;
  constexpr float side = float(1 << Shift);
  const Cell start = grid.cell_of(ray.at(k));
  std::array<int, 3> cube{start.x >> Shift, start.y >> Shift, start.z >> Shift};
  const std::array<int, 3> cubes{int((grid.x + (1u << Shift) - 1) >> Shift),
                                 int((grid.y + (1u << Shift) - 1) >> Shift),
                                 int((grid.z + (1u << Shift) - 1) >> Shift)};
  std::array<float, 3> exit{infinity, infinity, infinity}, delta{};
  std::array<int, 3> step{};
  for (int a = 0; a < 3; ++a) {
    const float s = ray.slope[a];
    if (s == 0.0f) continue;
    step[a] = s > 0.0f ? 1 : -1;
    delta[a] = side * std::fabs(ray.inv_slope[a]);
    if (cube[a] + step[a] >= 0 && cube[a] + step[a] < cubes[a])
      exit[a] = (side * float(s > 0.0f ? cube[a] + 1 : cube[a]) - ray.origin[a]) * ray.inv_slope[a];
  }
  // The first run holds sample k, whose cube this is.
  std::uint32_t least = k + 1;
  for (;;) {
    const int a = exit[0] <= exit[1] ? (exit[0] <= exit[2] ? 0 : 2) : (exit[1] <= exit[2] ? 1 : 2);
    const std::uint32_t next =
        exit[a] == infinity ? end : std::min(end, ray.first_sample_after(exit[a], least));
    if (next > k) {
      if (!visit(k, next, Cell{cube[0], cube[1], cube[2]})) return false;
      k = next;
    }
    if (k >= end) return true;
    least = k;
    cube[a] += step[a];
    exit[a] = cube[a] + step[a] >= 0 && cube[a] + step[a] < cubes[a] ? exit[a] + delta[a] : infinity;
  }
}

float word_run_maximum(const WordSampler& sample, const Ray& ray, std::uint32_t k, std::uint32_t end,
                       float maximum, float window_max) {
  for (; k < end && maximum < window_max; ++k) maximum = max_of(maximum, sample(ray.at(k)));
  return maximum;
}

#if ZUZORA_AVX2
// The two corners along x at the word pairs `index` (in words from `base`), mixed by fx.
__attribute__((target("avx2"))) inline __m256 mixed_pair(const int* base, __m256i index, __m256 fx) {
  const __m256i w = _mm256_i32gather_epi32(base, index, 2);
  const __m256 a = _mm256_cvtepi32_ps(_mm256_and_si256(w, _mm256_set1_epi32(0xffff)));
  const __m256 b = _mm256_cvtepi32_ps(_mm256_srli_epi32(w, 16));
  return _mm256_add_ps(a, _mm256_mul_ps(fx, _mm256_sub_ps(b, a)));
}

// Eight samples at a time: the same positions, clamps, corner pairs and mixes in the same order as one
// sample at a time, so the results are the same numbers. Lanes past the run's end read clamped positions
// inside the grid and are left out of the maximum.
__attribute__((target("avx2"))) float word_run_maximum_avx2(const WordSampler& sample, const Ray& ray,
                                                            std::uint32_t k, std::uint32_t end, float maximum,
                                                            float window_max) {
  const Grid& g = *sample.grid;
  const __m256 lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 zero = _mm256_setzero_ps();
  const __m256 last_x = _mm256_set1_ps(g.last_x), last_y = _mm256_set1_ps(g.last_y),
               last_z = _mm256_set1_ps(g.last_z);
  const __m256i y_count = _mm256_set1_epi32(int(g.y)), z_count = _mm256_set1_epi32(int(g.z));
  const __m256i row = _mm256_set1_epi32(int(sample.row)), slice = _mm256_set1_epi32(int(sample.slice));
  const __m256i one = _mm256_set1_epi32(1);
  const __m256 first = _mm256_set1_ps(ray.first), dt = _mm256_set1_ps(ray.dt),
               last_t = _mm256_set1_ps(ray.last_t);
  const __m256 ox = _mm256_set1_ps(ray.origin.x), oy = _mm256_set1_ps(ray.origin.y),
               oz = _mm256_set1_ps(ray.origin.z);
  const __m256 sx = _mm256_set1_ps(ray.slope.x), sy = _mm256_set1_ps(ray.slope.y),
               sz = _mm256_set1_ps(ray.slope.z);
  const __m256 window = _mm256_set1_ps(window_max);
  const __m256 offset = _mm256_set1_ps(sample.offset);
  // Word indices of a channel stay below 2^31 / 2 (at most 2^26 samples and a copy per row), so they and
  // their byte offsets fit the gather's 32-bit lanes.
  const auto* base = reinterpret_cast<const int*>(sample.channel);
  __m256 best = _mm256_set1_ps(maximum);
  for (; k < end && maximum < window_max; k += 8) {
    const __m256 kk = _mm256_add_ps(_mm256_set1_ps(float(k)), lanes);
    __m256 t = _mm256_add_ps(first, _mm256_mul_ps(kk, dt));
    t = _mm256_min_ps(t, last_t);
    // max(·, 0) first: it turns NaN into 0, so every lane's index lies inside the grid.
    const __m256 cx = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(ox, _mm256_mul_ps(sx, t)), zero), last_x);
    const __m256 cy = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(oy, _mm256_mul_ps(sy, t)), zero), last_y);
    const __m256 cz = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(oz, _mm256_mul_ps(sz, t)), zero), last_z);
    const __m256i ix = _mm256_cvttps_epi32(cx), iy = _mm256_cvttps_epi32(cy), iz = _mm256_cvttps_epi32(cz);
    const __m256 fx = _mm256_sub_ps(cx, _mm256_cvtepi32_ps(ix)),
                 fy = _mm256_sub_ps(cy, _mm256_cvtepi32_ps(iy)),
                 fz = _mm256_sub_ps(cz, _mm256_cvtepi32_ps(iz));
    const __m256i dy = _mm256_and_si256(_mm256_cmpgt_epi32(y_count, _mm256_add_epi32(iy, one)), row);
    const __m256i dz = _mm256_and_si256(_mm256_cmpgt_epi32(z_count, _mm256_add_epi32(iz, one)), slice);
    const __m256i at =
        _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(iz, slice), _mm256_mullo_epi32(iy, row)), ix);
    const __m256 x00 = mixed_pair(base, at, fx), x10 = mixed_pair(base, _mm256_add_epi32(at, dy), fx),
                 x01 = mixed_pair(base, _mm256_add_epi32(at, dz), fx),
                 x11 = mixed_pair(base, _mm256_add_epi32(_mm256_add_epi32(at, dy), dz), fx);
    const __m256 s0 = _mm256_add_ps(x00, _mm256_mul_ps(fy, _mm256_sub_ps(x10, x00)));
    const __m256 s1 = _mm256_add_ps(x01, _mm256_mul_ps(fy, _mm256_sub_ps(x11, x01)));
    const __m256 v = _mm256_add_ps(_mm256_add_ps(s0, _mm256_mul_ps(fz, _mm256_sub_ps(s1, s0))), offset);
    const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(end - k)), lane_index);
    best = _mm256_max_ps(best, _mm256_blendv_ps(best, v, _mm256_castsi256_ps(inside)));
    if (_mm256_movemask_ps(_mm256_cmp_ps(best, window, _CMP_GE_OQ)) != 0) break;
  }
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(best), _mm256_extractf128_ps(best, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// The samples of a MIP ray eight at a time, each eight with the largest bound of the bricks that hold its
// positions: first the eight under the highest bound, then every eight whose bound lies above the maximum
// so far. Samples, clamps and mixes are word_run_maximum_avx2's; which samples are taken follows
// ray_maximum's rule at the finer grain of eight samples (a sample's own brick bounds it), so the maximum,
// and its colour, are the same. The walk from brick to brick is not needed.
// What the lanes of one MIP ray's samples share.
struct WordRayLanes {
  __m256 lanes, zero, last_x, last_y, last_z, first, dt, last_t, ox, oy, oz, sx, sy, sz, offset;
  __m256i lane_index, y_count, z_count, row, slice, one;
  const int* base;
};

// The clamped grid positions of samples k .. k + 7, as word_run_maximum_avx2 takes them.
__attribute__((target("avx2"))) inline void lane_positions(const WordRayLanes& r, std::uint32_t k, __m256& cx,
                                                           __m256& cy, __m256& cz) {
  const __m256 kk = _mm256_add_ps(_mm256_set1_ps(float(k)), r.lanes);
  __m256 t = _mm256_add_ps(r.first, _mm256_mul_ps(kk, r.dt));
  t = _mm256_min_ps(t, r.last_t);
  cx = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(r.ox, _mm256_mul_ps(r.sx, t)), r.zero), r.last_x);
  cy = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(r.oy, _mm256_mul_ps(r.sy, t)), r.zero), r.last_y);
  cz = _mm256_min_ps(_mm256_max_ps(_mm256_add_ps(r.oz, _mm256_mul_ps(r.sz, t)), r.zero), r.last_z);
}

// The samples k .. k + 7, as word_run_maximum_avx2 takes them.
__attribute__((target("avx2"))) inline __m256 lane_samples(const WordRayLanes& r, std::uint32_t k) {
  __m256 cx, cy, cz;
  lane_positions(r, k, cx, cy, cz);
  const __m256i ix = _mm256_cvttps_epi32(cx), iy = _mm256_cvttps_epi32(cy), iz = _mm256_cvttps_epi32(cz);
  const __m256 fx = _mm256_sub_ps(cx, _mm256_cvtepi32_ps(ix)), fy = _mm256_sub_ps(cy, _mm256_cvtepi32_ps(iy)),
               fz = _mm256_sub_ps(cz, _mm256_cvtepi32_ps(iz));
  const __m256i dy = _mm256_and_si256(_mm256_cmpgt_epi32(r.y_count, _mm256_add_epi32(iy, r.one)), r.row);
  const __m256i dz = _mm256_and_si256(_mm256_cmpgt_epi32(r.z_count, _mm256_add_epi32(iz, r.one)), r.slice);
  const __m256i at =
      _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(iz, r.slice), _mm256_mullo_epi32(iy, r.row)), ix);
  const __m256 x00 = mixed_pair(r.base, at, fx), x10 = mixed_pair(r.base, _mm256_add_epi32(at, dy), fx),
               x01 = mixed_pair(r.base, _mm256_add_epi32(at, dz), fx),
               x11 = mixed_pair(r.base, _mm256_add_epi32(_mm256_add_epi32(at, dy), dz), fx);
  const __m256 s0 = _mm256_add_ps(x00, _mm256_mul_ps(fy, _mm256_sub_ps(x10, x00)));
  const __m256 s1 = _mm256_add_ps(x01, _mm256_mul_ps(fy, _mm256_sub_ps(x11, x01)));
  return _mm256_add_ps(_mm256_add_ps(s0, _mm256_mul_ps(fz, _mm256_sub_ps(s1, s0))), r.offset);
}

// The largest of the eight lanes.
__attribute__((target("avx2"))) inline float lane_maximum(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// The samples of a MIP ray eight at a time, each eight with the largest bound of the bricks that hold its
// positions: first the eight under the highest bound, then every eight whose bound lies above the maximum
// so far. Samples, clamps and mixes are word_run_maximum_avx2's; which samples are taken follows
// ray_maximum's rule at the finer grain of eight samples (a sample's own brick bounds it), so the maximum,
// and its colour, are the same; no walk from brick to brick is needed.
__attribute__((target("avx2"))) float word_ray_maximum_avx2(const WordSampler& sample, const Ray& ray,
                                                            const float* bricks, float window_min,
                                                            float window_max) {
  const Grid& g = *sample.grid;
  const std::uint32_t n = ray.limit;
  const std::uint32_t chunks = (n + 7) / 8;
  WordRayLanes r;
  r.lanes = _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7);
  r.zero = _mm256_setzero_ps();
  r.last_x = _mm256_set1_ps(g.last_x);
  r.last_y = _mm256_set1_ps(g.last_y);
  r.last_z = _mm256_set1_ps(g.last_z);
  r.first = _mm256_set1_ps(ray.first);
  r.dt = _mm256_set1_ps(ray.dt);
  r.last_t = _mm256_set1_ps(ray.last_t);
  r.ox = _mm256_set1_ps(ray.origin.x);
  r.oy = _mm256_set1_ps(ray.origin.y);
  r.oz = _mm256_set1_ps(ray.origin.z);
  r.sx = _mm256_set1_ps(ray.slope.x);
  r.sy = _mm256_set1_ps(ray.slope.y);
  r.sz = _mm256_set1_ps(ray.slope.z);
  r.offset = _mm256_set1_ps(sample.offset);
  r.lane_index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  r.y_count = _mm256_set1_epi32(int(g.y));
  r.z_count = _mm256_set1_epi32(int(g.z));
  r.row = _mm256_set1_epi32(int(sample.row));
  r.slice = _mm256_set1_epi32(int(sample.slice));
  r.one = _mm256_set1_epi32(1);
  r.base = reinterpret_cast<const int*>(sample.channel);
  const __m256i bricks_x = _mm256_set1_epi32(int(g.bricks[0])),
                bricks_y = _mm256_set1_epi32(int(g.bricks[1]));
  const __m256 lo = _mm256_set1_ps(window_min), hi = _mm256_set1_ps(window_max);
  const __m256 none = _mm256_set1_ps(-infinity);
  // Per eight samples, the largest bound of their bricks that do not lie wholly below the window (−∞ when
  // all do).
  alignas(32) float bound[most_ray_samples / 8];
  float highest = -infinity;
  std::uint32_t seed = chunks;
  for (std::uint32_t c = 0; c < chunks; ++c) {
    __m256 cx, cy, cz;
    lane_positions(r, c * 8, cx, cy, cz);
    const __m256i bx = _mm256_srli_epi32(_mm256_cvttps_epi32(cx), brick_shift),
                  by = _mm256_srli_epi32(_mm256_cvttps_epi32(cy), brick_shift),
                  bz = _mm256_srli_epi32(_mm256_cvttps_epi32(cz), brick_shift);
    const __m256i brick = _mm256_add_epi32(
        _mm256_mullo_epi32(_mm256_add_epi32(_mm256_mullo_epi32(bz, bricks_y), by), bricks_x), bx);
    const __m256 inside =
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(int(n - c * 8)), r.lane_index));
    __m256 b = _mm256_mask_i32gather_ps(none, bricks, brick, inside, 4);
    // cast::below_window: bound <= lo && bound < hi.
    const __m256 below = _mm256_and_ps(_mm256_cmp_ps(b, lo, _CMP_LE_OQ), _mm256_cmp_ps(b, hi, _CMP_LT_OQ));
    b = _mm256_blendv_ps(b, none, below);
    bound[c] = lane_maximum(b);
    if (bound[c] > highest) {
      highest = bound[c];
      seed = c;
    }
  }
  float maximum = lowest;
  bool found = false;
  for (std::uint32_t i = 0; i <= chunks && !(found && maximum >= window_max); ++i) {
    // The seed first, then the others in order.
    const std::uint32_t c = i == 0 ? seed : i - 1;
    if (c >= chunks || (i > 0 && c == seed)) continue;
    if (bound[c] == -infinity || (found && bound[c] <= maximum)) continue;
    const __m256 v = lane_samples(r, c * 8);
    const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(n - c * 8)), r.lane_index);
    const __m256 best = _mm256_set1_ps(maximum);
    maximum = lane_maximum(_mm256_max_ps(best, _mm256_blendv_ps(best, v, _mm256_castsi256_ps(inside))));
    found = true;
  }
  return found ? maximum : not_a_number;
}
#endif

// The samples [k, end) of a ray taken into the running maximum; `found` once a valid one was seen.
void take_run(const WordSampler& sample, const Ray& ray, std::uint32_t k, std::uint32_t end, float& maximum,
              bool& found, float window_max) {
  if (k >= end) return;
  maximum = sample.run_maximum(sample, ray, k, end, maximum, window_max);
  found = true;
}

void take_run(const FloatSampler& sample, const Ray& ray, std::uint32_t k, std::uint32_t end, float& maximum,
              bool& found, float window_max) {
  for (; k < end && !(found && maximum >= window_max); ++k) {
    const float v = sample(ray.at(k));
    if (std::isnan(v)) continue;
    maximum = found ? max_of(maximum, v) : v;
    found = true;
  }
}

V3 unpack_rgb(std::uint32_t word) {
  return {float(word & 0xffu), float((word >> 8) & 0xffu), float((word >> 16) & 0xffu)};
}

V3 filtered_color(const Style& style, float value) {
  const float i = display_index(value, style.range[0], style.range[1]);
  const float lower = std::floor(i);
  const auto l = static_cast<std::uint32_t>(lower);
  const std::uint32_t u = std::min(l + 1u, 255u);
  const float t = i - lower;
  return unpack_rgb(style.lut[l]) * (1.0f - t) + unpack_rgb(style.lut[u]) * t;
}

bool usable(float v) { return std::isfinite(v); }

// The bricks a MIP ray passes through, found once for all its channels: run i holds the samples
// [end[i − 1], end[i]) (from 0) and lies in brick brick[i], index (bz·BY + by)·BX + bx.
struct BrickRuns {
  std::vector<std::uint32_t> end, brick;
  std::uint32_t count = 0;

  explicit BrickRuns(const Grid& grid) {
    // A walk steps one brick along one axis at a time, never back.
    const std::size_t most = std::size_t{grid.bricks[0]} + grid.bricks[1] + grid.bricks[2];
    end.resize(most);
    brick.resize(most);
  }
  void collect(const Ray& ray, const Grid& grid) {
    count = 0;
    for_each_run<brick_shift>(ray, grid, 0, ray.limit, [&](std::uint32_t, std::uint32_t next, Cell b) {
      end[count] = next;
      brick[count] =
          (std::uint32_t(b.z) * grid.bricks[1] + std::uint32_t(b.y)) * grid.bricks[0] + std::uint32_t(b.x);
      ++count;
      return true;
    });
  }
  [[nodiscard]] std::uint32_t start(std::uint32_t i) const { return i == 0 ? 0 : end[i - 1]; }
};

// The largest sample of one channel along a MIP ray. The colour depends only on the largest sample, so
// the samples may be taken in any order: those of the brick with the highest bound first, then every
// brick whose bound lies above the maximum so far. Stops once the maximum reaches the window maximum,
// where every LUT gives its last entry; bricks that lie wholly below the window give its first entry
// whatever their samples, as no sample at all does, and are not sampled. NaN when no sample is valid.
template <class Sampler>
float ray_maximum(const Ray& ray, const Sampler& sample, const float* bricks, const BrickRuns& runs,
                  float window_min, float window_max) {
  float maximum = lowest;
  bool found = false;
  const auto reached = [&] { return found && maximum >= window_max; };
  const auto take = [&](std::uint32_t k, std::uint32_t end) {
    take_run(sample, ray, k, end, maximum, found, window_max);
  };
  const auto needless = [&](float bound) {
    return (found && bound <= maximum) || cast::below_window(bound, window_min, window_max);
  };
  float best = -infinity;
  std::uint32_t seed = runs.count;
  for (std::uint32_t i = 0; i < runs.count; ++i)
    if (const float b = bricks[runs.brick[i]]; b > best) {
      best = b;
      seed = i;
    }
  if (seed < runs.count && !needless(best)) take(runs.start(seed), runs.end[seed]);
  // Neighbouring runs that need sampling are taken as one: in a dense volume almost every brick does, and
  // a run of a brick holds only a few samples. A brick that the maximum reached inside such a span would
  // have let the ray pass holds nothing above that maximum, so the result is the same.
  for (std::uint32_t i = 0; i < runs.count && !reached();) {
    if (i == seed || needless(bricks[runs.brick[i]])) {
      ++i;
      continue;
    }
    std::uint32_t last = i + 1;
    while (last < runs.count && last != seed && !needless(bricks[runs.brick[last]])) ++last;
    take(runs.start(i), runs.end[last - 1]);
    i = last;
  }
  return found ? maximum : not_a_number;
}

// One channel's sampler, of whichever kind the volume holds.
struct ChannelSource {
  WordSampler words;
  FloatSampler floats;
  bool use_words;
  Bounds bounds;
  const Style* style;
};

template <class F>
decltype(auto) with_sampler(const ChannelSource& c, F&& f) {
  return c.use_words ? f(c.words) : f(c.floats);
}

float sample_channel(const ChannelSource& c, V3 p) { return c.use_words ? c.words(p) : c.floats(p); }

bool above_window(const ChannelSource& c, V3 p) {
  const float v = sample_channel(c, p);
  return !std::isnan(v) && v > c.style->range[0];
}

// The six positions a normal is taken from: one grid step before and after `position` along x, y, z.
std::array<V3, 6> normal_probes(V3 position) {
  std::array<V3, 6> around{};
  for (int axis = 0; axis < 3; ++axis) {
    V3 step{};
    (axis == 0 ? step.x : axis == 1 ? step.y : step.z) = 1.0f;
    around[2 * axis] = position - step;
    around[2 * axis + 1] = position + step;
  }
  return around;
}

// The normal from the samples at the six probes, in their order.
V3 normal_from(const Frame& frame, const float* taken) {
  const float kmax = max_of(frame.cells.x, max_of(frame.cells.y, frame.cells.z));
  std::array<float, 3> before{}, after{};
  float value_scale = 1.0f;
  for (int axis = 0; axis < 3; ++axis) {
    float b = taken[2 * axis];
    float a = taken[2 * axis + 1];
    if (!usable(a) || !usable(b)) a = b = 0.0f;
    before[axis] = b;
    after[axis] = a;
    value_scale = max_of(value_scale, max_of(std::fabs(a), std::fabs(b)));
  }
  const V3 g =
      (V3{after[0], after[1], after[2]} / value_scale - V3{before[0], before[1], before[2]} / value_scale) *
      (frame.cells / kmax);
  if (dot(g, g) < 1e-20f) return frame.forward * -1.0f;
  return normalize(g) * -1.0f;
}

V3 filtered_normal(const Frame& frame, const ChannelSource& c, V3 position) {
  // The six samples are independent, so a float channel takes them together.
  const std::array<V3, 6> around = normal_probes(position);
  std::array<float, 6> taken;
  if (c.use_words)
    for (int i = 0; i < 6; ++i) taken[i] = c.words(around[i]);
  else
    c.floats.several(c.floats, around.data(), 6, taken.data());
  return normal_from(frame, taken.data());
}

V3 boundary_normal(const Frame& frame, V3 point) {
  const V3 gap{std::fabs(std::fabs(point.x) - frame.half.x), std::fabs(std::fabs(point.y) - frame.half.y),
               std::fabs(std::fabs(point.z) - frame.half.z)};
  int axis = 0;
  if (gap.y < gap[axis]) axis = 1;
  if (gap.z < gap[axis]) axis = 2;
  V3 n{};
  (axis == 0 ? n.x : axis == 1 ? n.y : n.z) = point[axis] >= 0.0f ? 1.0f : -1.0f;
  return n;
}

// Where a surface ray first meets a channel above its window minimum: the sample t that did and the one
// before it (enter when the first did), to refine between.
struct SurfaceCrossing {
  bool crossed = false;
  float previous = 0.0f, t = 0.0f;
};

// Samples k = first .. n at parameters min(enter + k·dt, exit) up to the first that lies above a window
// minimum; runs in which no channel's bound lies above its window minimum hold none. A caller that starts
// past 0 knows that sample 0 lies above none.
SurfaceCrossing surface_crossing(const Ray& ray, const Grid& grid, std::span<const ChannelSource> channels,
                                 float enter, std::uint32_t first = 0) {
  float previous = enter, t = enter;
  bool crossed = false;
  const auto empty_run = [&](auto bound_of) {
    for (const ChannelSource& c : channels)
      if (!(bound_of(c) <= c.style->range[0])) return false;
    return true;
  };
  // A single float channel samples eight steps at a time, so the runs of neighbouring bricks that need
  // sampling wait in [pending, pending_end) until they fill whole vectors or a brick without a surface
  // follows. The samples are the same; only when they are taken changes.
  const bool batched = channels.size() == 1 && !channels[0].use_words;
  std::uint32_t pending = 0, pending_end = 0;
  // Samples the pending steps up to `until`; true when one of them crossed.
  const auto take_pending = [&](std::uint32_t until) {
    if (pending >= until) return false;
    const ChannelSource& c = channels[0];
    const std::uint32_t i = c.floats.first_above(c.floats, ray, pending, until, c.style->range[0]);
    if (i > pending) previous = ray.t_of(i - 1);
    pending = until;
    if (i == until) return false;
    t = ray.t_of(i);
    crossed = true;
    return true;
  };
  for_each_run<region_shift>(ray, grid, first, ray.limit, [&](std::uint32_t k, std::uint32_t end, Cell r) {
    if (empty_run([&](const ChannelSource& c) { return c.bounds.region(r); })) {
      if (take_pending(pending_end)) return false;
      previous = ray.t_of(end - 1);
      return true;
    }
    return for_each_run<brick_shift>(ray, grid, k, end, [&](std::uint32_t b0, std::uint32_t b1, Cell b) {
      if (empty_run([&](const ChannelSource& c) { return c.bounds.brick(b); })) {
        if (take_pending(pending_end)) return false;
        previous = ray.t_of(b1 - 1);
        return true;
      }
      if (batched) {
        if (pending_end != b0) {
          if (take_pending(pending_end)) return false;
          pending = b0;
        }
        // A ray that starts inside the surface crosses at its first sample: one sample, not eight.
        if (b0 == 0 && pending == 0 && above_window(channels[0], ray.at(0))) {
          t = ray.t_of(0);
          crossed = true;
          return false;
        }
        if (b0 == 0 && pending == 0) {
          previous = ray.t_of(0);
          pending = 1;
        }
        pending_end = b1;
        return !take_pending(pending + (pending_end - pending) / 8 * 8);
      }
      for (std::uint32_t i = b0; i < b1; ++i) {
        t = ray.t_of(i);
        const V3 p = ray.position(t);
        for (const ChannelSource& c : channels)
          if (above_window(c, p)) {
            crossed = true;
            return false;
          }
        previous = t;
      }
      return true;
    });
  });
  if (!crossed && batched) take_pending(pending_end);
  return {crossed, previous, t};
}

// The lit colour of a surface point of channel c with the given normal.
V3 lit_colour(const Frame& frame, const ChannelSource& c, V3 normal) {
  const float diffuse = max_of(dot(normal, frame.light), 0.0f);
  const float specular = std::pow(max_of(dot(normal, frame.halfway), 0.0f), cast::specular_power);
  const V3 material = unpack_rgb(static_cast<std::uint32_t>(c.style->range[2]));
  return {cast::lit_component(material.x, diffuse, specular),
          cast::lit_component(material.y, diffuse, specular),
          cast::lit_component(material.z, diffuse, specular)};
}

// The first channel surface along the ray, lit; black without one.
V3 surface_colour(const Frame& frame, const Ray& ray, const Grid& grid,
                  std::span<const ChannelSource> channels, V3 o, float enter) {
  const SurfaceCrossing crossing = surface_crossing(ray, grid, channels, enter);
  if (!crossing.crossed) return {};
  const float previous = crossing.previous, t = crossing.t;
  bool hit = false;
  float best = 0.0f;
  const ChannelSource* best_channel = nullptr;
  for (const ChannelSource& c : channels) {
    // A single channel crossed at t.
    if (channels.size() > 1 && !above_window(c, ray.position(t))) continue;
    float lower = previous, upper = t;
    // A ray that starts inside the surface has nothing to refine: every midpoint would be t itself.
    if (c.use_words) {
      for (int i = 0; i < cast::bisection_steps && lower != upper; ++i) {
        const float m = 0.5f * (lower + upper);
        if (above_window(c, ray.position(m)))
          upper = m;
        else
          lower = m;
      }
    } else {
      // Up to three halvings at a time: every midpoint that they may take, sampled together, then the
      // path that the samples choose. Once lower equals upper every midpoint is that number and neither
      // moves, so going on past that point changes nothing.
      for (int left = cast::bisection_steps; left > 0 && lower != upper;) {
        const int depth = std::min(left, 3);
        // Left unset: every node that is read is written first.
        std::array<float, 8> low, high, middle;
        std::array<V3, 7> at{};
        std::array<float, 7> taken;
        low[1] = lower;
        high[1] = upper;
        const int nodes = (1 << depth) - 1;
        for (int node = 1; node <= nodes; ++node) {
          middle[node] = 0.5f * (low[node] + high[node]);
          at[node - 1] = ray.position(middle[node]);
          if (2 * node + 1 <= nodes) {
            low[2 * node] = low[node];
            high[2 * node] = middle[node];
            low[2 * node + 1] = middle[node];
            high[2 * node + 1] = high[node];
          }
        }
        c.floats.several(c.floats, at.data(), nodes, taken.data());
        for (int level = 0, node = 1; level < depth; ++level) {
          const float v = taken[node - 1];
          if (!std::isnan(v) && v > c.style->range[0]) {
            upper = middle[node];
            node = 2 * node;
          } else {
            lower = middle[node];
            node = 2 * node + 1;
          }
        }
        left -= depth;
      }
    }
    if (!hit || upper < best) {
      hit = true;
      best = upper;
      best_channel = &c;
    }
  }
  const V3 point = o + frame.forward * best;
  const V3 normal = best <= enter + 1e-6f ? boundary_normal(frame, point)
                                          : filtered_normal(frame, *best_channel, frame.grid_position(point));
  return lit_colour(frame, *best_channel, normal);
}

std::uint32_t pack(V3 colour) {
  auto unorm = [](float v) {
    const float unit = std::clamp(std::clamp(v, 0.0f, 255.0f) / 255.0f, 0.0f, 1.0f);
    return static_cast<std::uint32_t>(std::nearbyint(unit * 255.0f));
  };
  return unorm(colour.x) | unorm(colour.y) << 8 | unorm(colour.z) << 16 | 0xff000000u;
}

// The camera ray of a pixel inside the box: its origin in box units and on the grid, where it enters and
// leaves the box, and its steps.
struct PixelRay {
  V3 o, origin;
  float enter = 0.0f, exit = 0.0f, dt = 0.0f;
  std::uint32_t steps = 0;
};

// False when the ray of pixel (x, y) misses the box, whose pixel is then opaque black.
bool pixel_ray(const Frame& frame, std::uint32_t x, std::uint32_t y, PixelRay& ray) {
  const float u = (float(x) + 0.5f) / float(frame.width) - 0.5f - frame.pan_x;
  const float v = (float(y) + 0.5f) / float(frame.height) - 0.5f - frame.pan_y;
  const V3 o =
      frame.right * (u * frame.shown_width) + frame.down * (v * frame.shown_height) - frame.forward * 2.0f;
  const V3 d = frame.forward;
  float enter = -1e20f, exit = 1e20f;
  for (int axis = 0; axis < 3; ++axis) {
    const float h = frame.half[axis];
    if (std::fabs(d[axis]) < 1e-8f) {
      if (std::fabs(o[axis]) > h) return false;
      continue;
    }
    const float a = (-h - o[axis]) / d[axis], b = (h - o[axis]) / d[axis];
    enter = max_of(enter, min_of(a, b));
    exit = min_of(exit, max_of(a, b));
  }
  enter = max_of(enter, 0.0f);
  if (!(enter < exit)) return false;
  const float n = std::clamp(std::ceil((exit - enter) * frame.speed), 1.0f, frame.cap);
  ray.o = o;
  ray.origin = frame.grid_position(o);
  ray.enter = enter;
  ray.exit = exit;
  ray.dt = (exit - enter) / n;
  ray.steps = static_cast<std::uint32_t>(n);
  return true;
}

constexpr std::uint32_t opaque_black = 0xff000000u;

std::uint32_t cast_pixel(const Frame& frame, const Grid& grid, std::span<const ChannelSource> channels,
                         BrickRuns& runs, std::uint32_t x, std::uint32_t y) {
  PixelRay r;
  if (!pixel_ray(frame, x, y, r)) return opaque_black;
  if (frame.surface) {
    const Ray ray{r.origin, frame.slope, r.enter, r.dt, r.exit, r.steps + 1};
    return pack(surface_colour(frame, ray, grid, channels, r.o, r.enter));
  }
  const Ray ray{r.origin, frame.slope, r.enter + pixel_jitter(x, y) * r.dt, r.dt, infinity, r.steps};
  // Channels of words with the vector kernel take their rays whole; the others share one walk.
  bool walked = false;
  V3 colour{};
  for (const ChannelSource& c : channels) {
    if (c.use_words && c.words.ray_maximum && ray.limit <= most_ray_samples) {
      colour = colour + filtered_color(*c.style, c.words.ray_maximum(c.words, ray, c.bounds.bricks,
                                                                     c.style->range[0], c.style->range[1]));
      continue;
    }
    if (!walked) runs.collect(ray, grid);
    walked = true;
    const float maximum = with_sampler(c, [&](const auto& s) {
      return ray_maximum(ray, s, c.bounds.bricks, runs, c.style->range[0], c.style->range[1]);
    });
    colour = colour + filtered_color(*c.style, maximum);
  }
  return pack(colour);
}

// A surface ray of a single float channel that crossed, waiting to be refined and lit with its neighbours.
struct Crossing {
  std::uint32_t x;
  V3 o, origin;
  float enter, lower, upper;
};

// Refines, lights and writes up to 8 crossings of row y together: their bisections one ray a lane, then
// the probes of their normals eight at a time. Each ray's numbers are those that it takes alone.
void shade_crossings(const Frame& frame, const ChannelSource& c, const Crossing* batch, int count,
                     std::uint32_t y, std::uint8_t* pixels) {
  std::array<V3, 8> origins{};
  std::array<float, 8> lower{}, upper{};
  for (int i = 0; i < count; ++i) {
    origins[i] = batch[i].origin;
    lower[i] = batch[i].lower;
    upper[i] = batch[i].upper;
  }
  c.floats.bisect(c.floats, origins.data(), frame.slope, lower.data(), upper.data(), count,
                  c.style->range[0]);
  std::array<V3, 8> normals{};
  std::array<V3, 48> probes{};
  std::array<float, 48> taken;
  std::array<int, 8> probing{};
  int probed = 0;
  for (int i = 0; i < count; ++i) {
    const float best = upper[i];
    const V3 point = batch[i].o + frame.forward * best;
    if (best <= batch[i].enter + 1e-6f) {
      normals[i] = boundary_normal(frame, point);
      continue;
    }
    const std::array<V3, 6> around = normal_probes(frame.grid_position(point));
    std::copy(around.begin(), around.end(), probes.begin() + 6 * probed);
    probing[probed++] = i;
  }
  for (int k = 0; k < 6 * probed; k += 8)
    c.floats.several(c.floats, probes.data() + k, std::min(8, 6 * probed - k), taken.data() + k);
  for (int j = 0; j < probed; ++j) normals[probing[j]] = normal_from(frame, taken.data() + 6 * j);
  for (int i = 0; i < count; ++i) {
    const std::uint32_t word = pack(lit_colour(frame, c, normals[i]));
    std::memcpy(pixels + (std::uint64_t{y} * frame.width + batch[i].x) * 4, &word, 4);
  }
}

// The surface of a single float channel, eight neighbouring pixels at a time: the first samples of their
// rays together (a ray that starts inside the surface needs no walk), the walks of the others pixel by
// pixel, then the refinement and lighting of every eight crossings together.
void cast_float_surface(const Frame& frame, const Grid& grid, std::span<const ChannelSource> channels,
                        std::uint32_t y, std::uint32_t column_begin, std::uint32_t column_end,
                        std::uint8_t* pixels) {
  const ChannelSource& c = channels[0];
  const float threshold = c.style->range[0];
  std::array<Crossing, 8> batch;
  int count = 0;
  const auto cross = [&](const Crossing& crossing) {
    batch[count++] = crossing;
    if (count == 8) {
      shade_crossings(frame, c, batch.data(), count, y, pixels);
      count = 0;
    }
  };
  for (std::uint32_t x0 = column_begin; x0 < column_end; x0 += 8) {
    const int lanes = static_cast<int>(std::min(8u, column_end - x0));
    std::array<PixelRay, 8> rays;
    std::array<bool, 8> inside{};
    // Sample 0 of each ray whose brick may hold a surface there; the other rays' lie below the minimum.
    std::array<V3, 8> first{};
    std::array<int, 8> tested{};
    std::array<float, 8> taken;
    int tests = 0;
    for (int i = 0; i < lanes; ++i) {
      inside[i] = pixel_ray(frame, x0 + i, y, rays[i]);
      if (!inside[i]) continue;
      const V3 at =
          Ray{rays[i].origin, frame.slope, rays[i].enter, rays[i].dt, rays[i].exit, rays[i].steps + 1}.at(0);
      const Cell cell = grid.cell_of(at);
      if (c.bounds.brick(Cell{cell.x >> brick_shift, cell.y >> brick_shift, cell.z >> brick_shift}) <=
          threshold)
        continue;
      first[tests] = at;
      tested[tests++] = i;
    }
    if (tests > 0) c.floats.several(c.floats, first.data(), tests, taken.data());
    std::array<bool, 8> starts_inside{};
    for (int j = 0; j < tests; ++j) starts_inside[tested[j]] = !std::isnan(taken[j]) && taken[j] > threshold;
    for (int i = 0; i < lanes; ++i) {
      const std::uint32_t x = x0 + i;
      if (inside[i]) {
        const PixelRay& r = rays[i];
        if (starts_inside[i]) {
          cross(Crossing{x, r.o, r.origin, r.enter, r.enter, r.enter});
          continue;
        }
        const Ray ray{r.origin, frame.slope, r.enter, r.dt, r.exit, r.steps + 1};
        if (const SurfaceCrossing s = surface_crossing(ray, grid, channels, r.enter, 1); s.crossed) {
          cross(Crossing{x, r.o, r.origin, r.enter, s.previous, s.t});
          continue;
        }
      }
      std::memcpy(pixels + (std::uint64_t{y} * frame.width + x) * 4, &opaque_black, 4);
    }
  }
  if (count > 0) shade_crossings(frame, c, batch.data(), count, y, pixels);
}

// One tile of the frame. Everything it calls is compiled into it, once per instruction set, so that the
// processor's own rounding and conversions serve the whole ray.
__attribute__((flatten)) ZUZORA_TILE_CLONES void cast_tile(const Frame& frame, const Grid& grid,
                                                           std::span<const ChannelSource> channels,
                                                           BrickRuns& runs, std::uint32_t row_begin,
                                                           std::uint32_t row_end, std::uint32_t column_begin,
                                                           std::uint32_t column_end, std::uint8_t* pixels) {
  if (frame.surface && channels.size() == 1 && !channels[0].use_words) {
    for (std::uint32_t y = row_begin; y < row_end; ++y)
      cast_float_surface(frame, grid, channels, y, column_begin, column_end, pixels);
    return;
  }
  for (std::uint32_t y = row_begin; y < row_end; ++y)
    for (std::uint32_t x = column_begin; x < column_end; ++x) {
      const std::uint32_t word = cast_pixel(frame, grid, channels, runs, x, y);
      std::memcpy(pixels + (std::uint64_t{y} * frame.width + x) * 4, &word, 4);
    }
}

}  // namespace

namespace {

bool processor_has_avx2() noexcept {
#if ZUZORA_AVX2
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

std::atomic<bool>& vector_kernels() noexcept {
  static std::atomic<bool> on{processor_has_avx2()};
  return on;
}

}  // namespace

void set_host_vector_kernels(bool on) noexcept {
  vector_kernels().store(on && processor_has_avx2(), std::memory_order_relaxed);
}
bool host_vector_kernels() noexcept { return vector_kernels().load(std::memory_order_relaxed); }

std::optional<std::vector<float>> whole_number_offsets(const std::vector<VolumeChannel>& channels) {
  struct Span {
    float lo = infinity, hi = -infinity;
    bool whole = true;
  };
  constexpr float largest_exact = 16777216.0f;  // 2^24
  std::atomic<bool> stop{false};
  std::vector<float> offsets(channels.size());
  for (std::size_t c = 0; c < channels.size() && !stop.load(std::memory_order_relaxed); ++c) {
    const SharedSamples& samples = channels[c].samples;
    const Span span = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, samples.size(), 65'536), Span{},
        [&](const tbb::blocked_range<std::size_t>& r, Span s) {
          if (!s.whole || stop.load(std::memory_order_relaxed)) return Span{0, 0, false};
          float lo = s.lo, hi = s.hi;
          bool bad = false;
          for (std::size_t i = r.begin(); i < r.end(); ++i) {
            const float v = samples[i];
            // NaN and the infinities fail the first test.
            bad |= !(std::fabs(v) <= largest_exact) || v != std::trunc(v);
            lo = min_of(lo, v);
            hi = max_of(hi, v);
          }
          if (bad || hi - lo > 65535.0f) {
            stop.store(true, std::memory_order_relaxed);
            return Span{0, 0, false};
          }
          return Span{lo, hi, true};
        },
        [](Span a, Span b) {
          if (!a.whole || !b.whole) return Span{0, 0, false};
          return Span{min_of(a.lo, b.lo), max_of(a.hi, b.hi), true};
        });
    if (!span.whole || !(span.hi - span.lo <= 65535.0f)) return std::nullopt;
    offsets[c] = span.lo;
  }
  if (stop.load()) return std::nullopt;
  return offsets;
}

WordStore padded_words(const std::vector<VolumeChannel>& channels, std::span<const float> offsets,
                       std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  const std::uint64_t row = std::uint64_t{x} + 1;
  const std::uint64_t rows = std::uint64_t{y} * z;
  WordStore words(channels.size() * rows * row);
  tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, channels.size() * rows, 256),
                    [&](const tbb::blocked_range<std::uint64_t>& r) {
                      for (std::uint64_t i = r.begin(); i < r.end(); ++i) {
                        const float* source = channels[i / rows].samples.data() + (i % rows) * x;
                        const float offset = offsets[i / rows];
                        std::uint16_t* out = words.data() + i * row;
                        for (std::uint32_t k = 0; k < x; ++k)
                          out[k] = static_cast<std::uint16_t>(std::clamp(source[k] - offset, 0.0f, 65535.0f));
                        out[x] = out[x - 1];
                      }
                    });
  return words;
}

void host_cast_rows(const HostVolume& volume, std::span<const Style> styles, const Params& params,
                    std::uint32_t first_row, std::uint32_t rows, std::uint8_t* pixels) {
  const Frame frame(params);
  const Grid grid(volume);
  std::vector<ChannelSource> channels(volume.c);
  const std::uint64_t row = std::uint64_t{volume.x} + 1;
  const std::uint64_t voxels = std::uint64_t{volume.x} * volume.y * volume.z;
  for (std::uint32_t c = 0; c < volume.c; ++c) {
    ChannelSource& s = channels[c];
    // Words counted from an offset serve projections only: a surface's crossing and normal follow the
    // exact rule's rounding, which the words' mix of corners does not reproduce where the volume is flat.
    s.use_words = volume.words_chosen && (volume.floats.empty() || !frame.surface);
    if (s.use_words) {
      s.words = WordSampler{volume.words.data() + c * (voxels / volume.x) * row,
                            row,
                            row * volume.y,
                            &grid,
                            word_run_maximum,
                            nullptr,
                            volume.word_offsets[c]};
#if ZUZORA_AVX2
      if (host_vector_kernels()) {
        s.words.run_maximum = word_run_maximum_avx2;
        s.words.ray_maximum = word_ray_maximum_avx2;
      }
#endif
    } else {
      s.floats = FloatSampler{volume.floats[c].data(), &grid, float_samples, float_first_above, float_bisect};
#if ZUZORA_AVX2
      // The vector kernels index samples in 32-bit lanes.
      if (host_vector_kernels() && voxels < (std::uint64_t{1} << 31)) {
        s.floats.several = float_samples_avx2;
        s.floats.first_above = float_first_above_avx2;
        s.floats.bisect = float_bisect_avx2;
      }
#endif
    }
    s.bounds = Bounds{volume.bounds.data() + c * grid.brick_count,
                      volume.bounds.data() + volume.c * grid.brick_count + c * grid.region_count, &grid};
    s.style = &styles[c];
  }
  tbb::parallel_for(tbb::blocked_range2d<std::uint32_t>(first_row, first_row + rows, 4, 0, frame.width, 32),
                    [&](const tbb::blocked_range2d<std::uint32_t>& r) {
                      BrickRuns runs(grid);
                      cast_tile(frame, grid, channels, runs, r.rows().begin(), r.rows().end(),
                                r.cols().begin(), r.cols().end(), pixels);
                    });
}

}  // namespace zuzora::detail
