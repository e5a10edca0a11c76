/*
 * Casts parallel rays through a multi-channel sample volume and turns the results into RGBA bytes.
 * The RefCaster constructor derives the camera basis, the box and the step cap, which its const
 * methods then only read. For each pixel a ray is clipped to the box, then either each channel's
 * maximum is windowed and added up, or the nearest threshold crossing is found and lit. Both paths
 * read samples through grid(), filtered() and scalar(), in that order. The caster refers to the
 * volume, and the volume to its samples, without owning them, so both must outlive it.
 */
#pragma once
// A plain CPU ray caster in double precision, written from the renderer's formulas independently of its
// code: the camera basis, the box, the sampled traversal with its jitter, hand-made trilinear filtering,
// windowing and LUT mixing, and the lit surface search. Tests compare GPU frames with it; the benchmark
// times it.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zuzora::testing {

struct RefChannel {
  const std::vector<float>* samples = nullptr;
  // 256 entries of three bytes, R, G, B side by side: colour() reads entry i at 3 · i.
  std::array<std::uint8_t, 768> lut{};
  // A projection scales values by both ends; a surface uses window_min alone, as its threshold.
  double window_min = 0, window_max = 0;
  std::array<double, 3> surface{};  // surface colour R, G, B
};

struct RefVolume {
  std::vector<RefChannel> channels;
  int x = 0, y = 0, z = 0;
  std::array<double, 3> spacing{1, 1, 1};
};

// The quaternion is in x, y, z, w order and must not be zero, but need not have unit length. With
// has_orientation set, yaw and pitch are ignored.
struct RefView {
  bool has_orientation = false;
  std::array<double, 4> orientation{0, 0, 0, 1};
  double yaw = 0, pitch = 0, zoom = 1;
  std::array<double, 2> pan{0, 0};
};

using V3 = std::array<double, 3>;
inline V3 operator+(V3 a, V3 b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
inline V3 operator-(V3 a, V3 b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
inline V3 operator*(V3 a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }
inline double dot(V3 a, V3 b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline V3 normalize(V3 a) { return a * (1.0 / std::sqrt(dot(a, a))); }

struct RefCaster {
  const RefVolume& vol;
  int width, height;
  bool surface;
  bool full;
  V3 right{}, down{}, forward{}, half{};
  double shown_w = 0, shown_h = 0, cap = 0;
  std::array<double, 2> pan{};

  RefCaster(const RefVolume& v, const RefView& view, int w, int h, bool surface_mode, bool full_quality)
      : vol(v), width(w), height(h), surface(surface_mode), full(full_quality) {
    std::array<double, 4> q = view.orientation;
    if (!view.has_orientation) {
      const double p = view.pitch, f = view.yaw;
      q = {-std::sin(p / 2) * std::cos(f / 2), -std::cos(p / 2) * std::sin(f / 2),
           std::sin(p / 2) * std::sin(f / 2), std::cos(p / 2) * std::cos(f / 2)};
    }
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const double x = q[0] / n, y = q[1] / n, z = q[2] / n, ww = q[3] / n;
    // The basis is the three rows of the rotation matrix. A yaw of π/2 gives q = (0, -0.707, 0,
    // 0.707), hence right = -z, down = +y, forward = +x.
    right = {1 - 2 * (y * y + z * z), 2 * (x * y - ww * z), 2 * (x * z + ww * y)};
    down = {2 * (x * y + ww * z), 1 - 2 * (x * x + z * z), 2 * (y * z - ww * x)};
    forward = {2 * (x * z - ww * y), 2 * (y * z + ww * x), 1 - 2 * (x * x + y * y)};
    const V3 e{v.spacing[0] * v.x, v.spacing[1] * v.y, v.spacing[2] * v.z};
    const double m = std::max({e[0], e[1], e[2]});
    // The longest side becomes 1, centred on the origin: 30 × 24 × 18 samples at unit spacing give
    // half = (0.5, 0.4, 0.3).
    half = e * (0.5 / m);
    const double zoom = std::min(100.0, std::max(0.01, view.zoom));
    const double a = static_cast<double>(w) / h;
    const double g = std::sqrt(dot(e, e)) / m;
    // At zoom 1 the shorter output side spans 1.15 box diagonals, so the volume fits at every
    // angle.
    shown_h = std::max(1 / a, 1.0) * g * 1.15 / zoom;
    shown_w = a * shown_h;
    // No ray crosses more than x + y + z samples, so at full quality the cap never coarsens the
    // step.
    cap = full ? v.x + v.y + v.z + 3 : 256;
    pan = view.pan;
  }

  double scalar(int c, int x, int y, int z) const {
    x = std::clamp(x, 0, vol.x - 1);
    y = std::clamp(y, 0, vol.y - 1);
    z = std::clamp(z, 0, vol.z - 1);
    return (*vol.channels[c].samples)[(static_cast<std::size_t>(z) * vol.y + y) * vol.x + x];
  }

  // Sample centres lie on whole numbers, so the faces of an axis with 24 samples map to -0.5 and
  // 23.5.
  V3 grid(V3 p) const {
    return {(p[0] + half[0]) / (2 * half[0]) * vol.x - 0.5, (p[1] + half[1]) / (2 * half[1]) * vol.y - 0.5,
            (p[2] + half[2]) / (2 * half[2]) * vol.z - 0.5};
  }

  // NaN corners drop out and the remaining weights are rescaled: 10 at weight 0.25 beside NaN at
  // 0.75 gives 2.5 / 0.25 = 10. An infinity wins over finite corners, and opposite infinities give
  // NaN.
  double filtered(int c, V3 pos) const {
    const V3 base{std::floor(pos[0]), std::floor(pos[1]), std::floor(pos[2])};
    const V3 f = pos - base;
    bool pinf = false, ninf = false;
    double sum = 0, total = 0;
    bool any = false;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (int corner = 0; corner < 8; ++corner) {
      const int ox = corner & 1, oy = (corner >> 1) & 1, oz = (corner >> 2) & 1;
      const double w = (ox ? f[0] : 1 - f[0]) * (oy ? f[1] : 1 - f[1]) * (oz ? f[2] : 1 - f[2]);
      // A corner without weight must not let its NaN or infinity decide the result.
      if (w == 0) continue;
      const double v = scalar(c, static_cast<int>(base[0]) + ox, static_cast<int>(base[1]) + oy,
                              static_cast<int>(base[2]) + oz);
      if (std::isinf(v)) {
        (v > 0 ? pinf : ninf) = true;
        continue;
      }
      if (std::isnan(v)) continue;
      sum += v * w;
      total += w;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      any = true;
    }
    if (pinf && ninf) return std::nan("");
    if (pinf) return std::numeric_limits<double>::infinity();
    if (ninf) return -std::numeric_limits<double>::infinity();
    if (!any || total == 0) return std::nan("");
    return std::clamp(sum / total, lo, hi);
  }

  // The upper end is tested first, so in an empty window a value that reaches it gives 255.
  // Fractions blend neighbouring entries: 10 in the window 0 .. 20 gives 127.5, half each of
  // entries 127 and 128.
  V3 colour(int c, double value) const {
    const RefChannel& ch = vol.channels[c];
    double i;
    if (std::isnan(value))
      i = 0;
    else if (value >= ch.window_max)
      i = 255;
    else if (value <= ch.window_min || ch.window_max <= ch.window_min)
      i = 0;
    else
      i = std::clamp((value - ch.window_min) / (ch.window_max - ch.window_min) * 255, 0.0, 255.0);
    const int l = static_cast<int>(std::floor(i));
    const int u = std::min(l + 1, 255);
    const double t = i - l;
    V3 out;
    for (int k = 0; k < 3; ++k) out[k] = ch.lut[3 * l + k] * (1 - t) + ch.lut[3 * u + k] * t;
    return out;
  }

  // The constants and shifts must stay equal to those of pixel_jitter in cast_rules.h, or
  // projection samples fall elsewhere. The 24 bits kept fit a float exactly, so both precisions
  // agree.
  static double jitter(std::uint32_t x, std::uint32_t y) {
    std::uint32_t h = (x * 0x8da6b343u) ^ (y * 0xd8163841u);
    h = (h ^ (h >> 16)) * 0x7feb352du;
    h = (h ^ (h >> 15)) * 0x846ca68bu;
    return static_cast<double>((h ^ (h >> 16)) >> 8) / 16777216.0;
  }

  // `pos` is in grid coordinates. Each difference is scaled by its axis's sample density, so that
  // uneven spacing does not tilt the normal; the sign flip points it towards lower values.
  V3 normal_at(int c, V3 pos) const {
    const V3 k{vol.x / (2 * half[0]), vol.y / (2 * half[1]), vol.z / (2 * half[2])};
    const double km = std::max({k[0], k[1], k[2]});
    V3 g{};
    for (int a = 0; a < 3; ++a) {
      V3 step{};
      step[a] = 1;
      double before = filtered(c, pos - step), after = filtered(c, pos + step);
      if (!std::isfinite(before) || !std::isfinite(after)) before = after = 0;
      g[a] = (after - before) * (k[a] / km);
    }
    // A flat neighbourhood has no direction to normalize, so the normal faces the viewer.
    if (dot(g, g) < 1e-20) return forward * -1.0;
    return normalize(g) * -1.0;
  }

  V3 boundary_normal(V3 p) const {
    int axis = 0;
    double best = std::abs(std::abs(p[0]) - half[0]);
    for (int a = 1; a < 3; ++a) {
      const double gap = std::abs(std::abs(p[a]) - half[a]);
      if (gap < best) {
        best = gap;
        axis = a;
      }
    }
    V3 n{};
    n[axis] = p[axis] >= 0 ? 1 : -1;
    return n;
  }

  /// The colour of pixel (x, y), components before clamping and rounding; `missed` when the ray misses.
  V3 pixel(int px, int py, bool* missed = nullptr) const {
    const double ux = (px + 0.5) / width - 0.5 - pan[0];
    const double uy = (py + 0.5) / height - 0.5 - pan[1];
    // All rays run along `forward`; only their origins differ. Starting 2 units back lies outside
    // the box, whose half diagonal is at most 0.87.
    const V3 o = right * (ux * shown_w) + down * (uy * shown_h) - forward * 2.0;
    const V3 d = forward;
    double enter = -1e20, exit = 1e20;
    for (int a = 0; a < 3; ++a) {
      // A ray parallel to a face pair cannot be divided by d[a]. Outside the pair it misses, and
      // enter = exit = 1 stays a miss because later axes can only raise enter and lower exit.
      if (std::abs(d[a]) < 1e-8) {
        if (std::abs(o[a]) > half[a]) enter = exit = 1;
        continue;
      }
      const double t0 = (-half[a] - o[a]) / d[a], t1 = (half[a] - o[a]) / d[a];
      enter = std::max(enter, std::min(t0, t1));
      exit = std::min(exit, std::max(t0, t1));
    }
    enter = std::max(enter, 0.0);
    if (missed) *missed = enter >= exit;
    if (enter >= exit) return {0, 0, 0};
    const V3 s{d[0] / (2 * half[0]) * vol.x, d[1] / (2 * half[1]) * vol.y, d[2] / (2 * half[2]) * vol.z};
    // Steps are at most one sample long unless the cap cuts their number: a straight path through
    // 24 samples takes 24.
    const int n = static_cast<int>(std::clamp(std::ceil((exit - enter) * std::sqrt(dot(s, s))), 1.0, cap));
    const double dt = (exit - enter) / n;
    const int channels = static_cast<int>(vol.channels.size());
    if (!surface) {
      const double start = enter + jitter(px, py) * dt;
      V3 sum{};
      for (int c = 0; c < channels; ++c) {
        double maximum = std::nan("");
        for (int k = 0; k < n; ++k) {
          const double v = filtered(c, grid(o + d * (start + k * dt)));
          if (std::isnan(v)) continue;
          maximum = std::isnan(maximum) ? v : std::max(maximum, v);
          // Larger values would also map to entry 255, so stopping here leaves the colour
          // unchanged.
          if (maximum >= vol.channels[c].window_max) break;
        }
        sum = sum + colour(c, maximum);
      }
      return sum;
    }
    double previous = enter;
    for (int k = 0; k <= n; ++k) {
      const double t = std::min(enter + k * dt, exit);
      int hit = -1;
      double best = 0;
      for (int c = 0; c < channels; ++c) {
        const double lo = vol.channels[c].window_min;
        const double v = filtered(c, grid(o + d * t));
        if (std::isnan(v) || !(v > lo)) continue;
        // `upper` stays above the threshold while eight halvings narrow the step to 1/256. At k =
        // 0 both ends equal enter, so the hit stays on the face.
        double lower = previous, upper = t;
        for (int i = 0; i < 8; ++i) {
          const double m = 0.5 * (lower + upper);
          const double vm = filtered(c, grid(o + d * m));
          (!std::isnan(vm) && vm > lo ? upper : lower) = m;
        }
        // Channels crossing within the same step compete by refined depth; on a tie the lower
        // index wins.
        if (hit < 0 || upper < best) {
          hit = c;
          best = upper;
        }
      }
      if (hit >= 0) {
        const V3 point = o + d * best;
        // Samples are repeated beyond the box, so a gradient on the entry face would not show the
        // cut; the face's own normal is used.
        const V3 normal = best <= enter + 1e-6 ? boundary_normal(point) : normal_at(hit, grid(point));
        const V3 light = normalize(forward * -1.0 + right * 0.4 - down * 0.6);
        const V3 halfway = normalize(light - forward);
        const double diffuse = std::max(dot(normal, light), 0.0);
        const double specular = std::pow(std::max(dot(normal, halfway), 0.0), 24.0);
        return vol.channels[hit].surface * (0.18 + 0.72 * diffuse) + V3{1, 1, 1} * (25.5 * specular);
      }
      previous = t;
    }
    return {0, 0, 0};
  }

  static std::uint8_t to_byte(double v) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
  }

  /// Rows [row_begin, row_end) of the RGBA frame.
  void render_rows(int row_begin, int row_end, std::uint8_t* rgba) const {
    // `rgba` points to the start of the whole frame, not to row_begin, so separate row ranges can
    // fill one buffer.
    for (int py = row_begin; py < row_end; ++py)
      for (int px = 0; px < width; ++px) {
        const V3 c = pixel(px, py);
        std::uint8_t* out = rgba + (static_cast<std::size_t>(py) * width + px) * 4;
        out[0] = to_byte(c[0]);
        out[1] = to_byte(c[1]);
        out[2] = to_byte(c[2]);
        out[3] = 255;
      }
  }

  [[nodiscard]] std::vector<std::uint8_t> render() const {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
    render_rows(0, height, rgba.data());
    return rgba;
  }
};

}  // namespace zuzora::testing
