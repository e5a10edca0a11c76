#pragma once
// Test volumes and LUTs for the renderer's tests, its peer tool and its benchmark.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "de-zuzora/tests/reference_raycast.hpp"
#include "de-zuzora/volume_renderer.hpp"

namespace zuzora::testing {

/// lavapipe runs on as many threads as there are cores unless told otherwise; tests share the machine.
inline void limit_cpu_device_threads() { ::setenv("LP_NUM_THREADS", "2", 0); }

/// A ramp from black to (r, g, b) at entry 255.
inline std::array<std::uint8_t, 768> ramp_lut(int r, int g, int b) {
  std::array<std::uint8_t, 768> lut{};
  for (int i = 0; i < 256; ++i) {
    lut[3 * i] = static_cast<std::uint8_t>(r * i / 255);
    lut[3 * i + 1] = static_cast<std::uint8_t>(g * i / 255);
    lut[3 * i + 2] = static_cast<std::uint8_t>(b * i / 255);
  }
  return lut;
}

/// A smooth channel: a sum of Gaussian blobs whose centres depend on the channel, scaled to 0..peak.
inline std::vector<float> blob_channel(int x, int y, int z, int channel, double peak, bool whole_numbers) {
  std::vector<float> samples(static_cast<std::size_t>(x) * y * z);
  const std::array<std::array<double, 4>, 3> blobs{{{0.35 + 0.1 * channel, 0.4, 0.5, 0.18},
                                                    {0.65, 0.6 - 0.1 * channel, 0.35, 0.14},
                                                    {0.5, 0.5, 0.7 - 0.15 * channel, 0.1}}};
  for (int k = 0; k < z; ++k)
    for (int j = 0; j < y; ++j)
      for (int i = 0; i < x; ++i) {
        double v = 0;
        for (const auto& b : blobs) {
          const double dx = (i + 0.5) / x - b[0], dy = (j + 0.5) / y - b[1], dz = (k + 0.5) / z - b[2];
          v += std::exp(-(dx * dx + dy * dy + dz * dz) / (2 * b[3] * b[3]));
        }
        v = peak * v / 1.6;
        samples[(static_cast<std::size_t>(k) * y + j) * x + i] =
            whole_numbers ? static_cast<float>(std::round(v)) : static_cast<float>(v + 0.37);
      }
  return samples;
}

/// A volume handed to the renderer and the same data for the CPU reference.
struct TestVolume {
  std::vector<std::shared_ptr<std::vector<float>>> samples;
  std::vector<std::array<std::uint8_t, 768>> luts;
  std::vector<std::array<float, 2>> windows;
  std::vector<std::array<double, 3>> surfaces;
  int x = 0, y = 0, z = 0;
  std::array<float, 3> spacing{1, 1, 1};

  [[nodiscard]] VolumeInput input() const {
    VolumeInput in;
    in.x = static_cast<std::uint64_t>(x);
    in.y = static_cast<std::uint64_t>(y);
    in.z = static_cast<std::uint64_t>(z);
    in.spacing = spacing;
    for (std::size_t c = 0; c < samples.size(); ++c)
      in.channels.push_back(VolumeChannel{samples[c], luts[c], windows[c][0], windows[c][1]});
    return in;
  }

  [[nodiscard]] RefVolume reference() const {
    RefVolume r;
    r.x = x;
    r.y = y;
    r.z = z;
    r.spacing = {spacing[0], spacing[1], spacing[2]};
    for (std::size_t c = 0; c < samples.size(); ++c)
      r.channels.push_back(RefChannel{samples[c].get(), luts[c], windows[c][0], windows[c][1], surfaces[c]});
    return r;
  }
};

/// Three channels (red, green, blue ramps) of smooth blobs.
inline TestVolume blob_volume(int x, int y, int z, std::array<float, 3> spacing, bool whole_numbers,
                              double peak = 1000) {
  TestVolume v;
  v.x = x;
  v.y = y;
  v.z = z;
  v.spacing = spacing;
  const std::array<std::array<int, 3>, 3> hues{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}};
  const std::array<std::array<float, 2>, 3> windows{{{50, 900}, {0, 700}, {100, 1200}}};
  for (int c = 0; c < 3; ++c) {
    v.samples.push_back(std::make_shared<std::vector<float>>(blob_channel(x, y, z, c, peak, whole_numbers)));
    v.luts.push_back(ramp_lut(hues[c][0], hues[c][1], hues[c][2]));
    v.windows.push_back(
        {static_cast<float>(windows[c][0] * peak / 1000), static_cast<float>(windows[c][1] * peak / 1000)});
    v.surfaces.push_back({double(hues[c][0]), double(hues[c][1]), double(hues[c][2])});
  }
  return v;
}

inline RefView reference_view(const Camera& camera) {
  RefView v;
  v.has_orientation = camera.orientation.has_value();
  if (camera.orientation)
    for (int i = 0; i < 4; ++i) v.orientation[i] = (*camera.orientation)[i];
  v.yaw = camera.yaw;
  v.pitch = camera.pitch;
  v.zoom = camera.zoom;
  v.pan = {camera.pan[0], camera.pan[1]};
  return v;
}

}  // namespace zuzora::testing
