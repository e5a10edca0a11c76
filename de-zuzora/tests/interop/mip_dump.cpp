// Renders axis-aligned maximum-intensity projections of two-channel volumes and writes each volume and its
// frame as raw files, for a NumPy script to check against `max` along the same axis.
//
// Every volume repeats each sample three times along its projection axis, so that one ray sample at least
// lands on every run and the projection is the true maximum, not a blend of neighbouring slices; values
// are whole numbers (plus a quarter for the float kind) inside a window 255 wide, so that each maximum maps
// to its own grey level exactly.
//
// Usage: de-zuzora_mip_dump <output folder>. Writes manifest.txt with one line per frame:
// <name> <axis> <X> <Y> <Z> <width> <height> <window minimum>.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include "de-zuzora/tests/volume_fixture.hpp"
#include "de-zuzora/volume_renderer.hpp"

namespace {

using namespace zuzora;

bool write(const std::string& path, const void* data, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  testing::limit_cpu_device_threads();
  auto renderer = create_native_renderer();
  if (!renderer) {
    std::fprintf(stderr, "%s\n", renderer.error().message().c_str());
    return 1;
  }
  std::ofstream manifest(folder + "/manifest.txt");
  const int X = 30, Y = 24, Z = 18;
  std::mt19937 random(57);
  for (const char* kind : {"atlas", "float"}) {
    const float offset = std::string(kind) == "float" ? 0.25f : 0.0f;
    for (int axis = 0; axis < 3; ++axis) {
      VolumeInput input;
      input.x = X, input.y = Y, input.z = Z;
      std::vector<std::vector<float>> channels(2, std::vector<float>(X * Y * Z));
      for (auto& samples : channels)
        for (int z = 0; z < Z; ++z)
          for (int y = 0; y < Y; ++y)
            for (int x = 0; x < X; ++x) {
              // The run's first sample along the axis gives the value of all three.
              int at[3] = {x, y, z};
              at[axis] -= at[axis] % 3;
              const std::size_t first = (static_cast<std::size_t>(at[2]) * Y + at[1]) * X + at[0];
              const std::size_t here = (static_cast<std::size_t>(z) * Y + y) * X + x;
              samples[here] = first == here ? static_cast<float>(random() % 256) + offset : samples[first];
            }
      for (int c = 0; c < 2; ++c) {
        if (!write(folder + "/" + kind + "_" + std::to_string(axis) + "_" + std::to_string(c) + ".f32",
                   channels[c].data(), channels[c].size() * 4))
          return 1;
        input.channels.push_back(VolumeChannel{
            std::make_shared<const std::vector<float>>(channels[c]),
            c == 0 ? testing::ramp_lut(255, 0, 0) : testing::ramp_lut(0, 255, 0), offset, offset + 255.0f});
      }
      if (auto up = upload_volume_texture(*renderer, std::move(input)); !up) {
        std::fprintf(stderr, "%s\n", up.error().message().c_str());
        return 1;
      }
      // The view along the axis: x (yaw a quarter turn: right -z, down +y), y (pitch a quarter turn down:
      // right +x, down -z) or z (right +x, down +y).
      Camera camera;
      int width = X, height = Y;
      if (axis == 0) camera.yaw = std::numbers::pi_v<float> / 2, width = Z, height = Y;
      if (axis == 1) camera.pitch = -std::numbers::pi_v<float> / 2, width = X, height = Z;
      // Zoom so that the box's screen sides span the output exactly: one pixel per sample.
      const double largest = std::max({X, Y, Z});
      const double diagonal = std::sqrt(double(X) * X + double(Y) * Y + double(Z) * Z) / largest;
      const double aspect = double(width) / height;
      camera.zoom = static_cast<float>(std::max(1 / aspect, 1.0) * diagonal * 1.15 / (height / largest));
      for (RenderQuality quality : {RenderQuality{1}, full_quality}) {
        auto frame = render_volume_frame(*renderer, false, camera, width, height, quality);
        if (!frame) {
          std::fprintf(stderr, "%s\n", frame.error().message().c_str());
          return 1;
        }
        const std::string name =
            std::string(kind) + "_" + std::to_string(axis) + "_q" + std::to_string(quality);
        if (!write(folder + "/" + name + ".rgba", frame->rgba.data(), frame->rgba.size())) return 1;
        manifest << name << ' ' << kind << "_" << axis << ' ' << axis << ' ' << X << ' ' << Y << ' ' << Z
                 << ' ' << width << ' ' << height << ' ' << offset << '\n';
      }
    }
  }
  return manifest ? 0 : 1;
}
