// Writes a fixed set of Zarr stores with the project's exporter into the folder given as the only argument,
// for zarr_export_interop.py to read without the project's code. Beside each store "<name>.raw" holds the
// expected samples in array order (t, c, z, y, x; RGB split into its components), little-endian.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ij-core/doc.hpp"
#include "ij-io/zarr/writer.hpp"

namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

// The same plane index k that orders the stack goes into the samples, so planes differ from one
// another and a misplaced one shows up in the comparison.
ij::core::SharedPlane make_plane(PixelType type, std::uint64_t w, std::uint64_t h, std::uint64_t k) {
  auto plane = ij::core::PlaneBuffer::zeros(type, w, h).value();
  plane.visit([&](auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    auto s = array.samples();
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The integer formula steps by 257, which modulo 256 is a step of 1 for 8-bit samples and
      // changes both bytes of 16-bit ones. Float values are multiples of 0.25 and therefore exact:
      // sample 1 of plane 2 is 0.5 − 2.5 = −2.
      if constexpr (std::is_same_v<T, ij::core::Rgb8>)
        s[i] = {std::uint8_t((i * 3 + k) % 256), std::uint8_t((i * 5 + k) % 256),
                std::uint8_t((i * 11 + k) % 256)};
      else if constexpr (std::is_same_v<T, float>)
        s[i] = static_cast<float>(double(i) * 0.5 - double(k) * 1.25);
      else
        s[i] = static_cast<T>((i * 257 + k * 1000) % (sizeof(T) == 1 ? 256 : 65536));
    }
  });
  return std::move(plane).share();
}

bool write_case(const fs::path& folder, const std::string& name, PixelType type, std::uint64_t w,
                std::uint64_t h, std::uint64_t c, std::uint64_t z, std::uint64_t t, bool ome) {
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t k = 0; k < c * z * t; ++k)
    slots.push_back(ij::core::PlaneSlot::memory(make_plane(type, w, h, k)));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {w, h, c, z, t}, type).value();
  // The stack is passed without a move because the raw file is read back from it below.
  auto doc = ij::core::ImageDocument::from_stack(stack, std::nullopt).value();
  doc.name = name;
  doc.calibration = ij::core::Calibration{"µm", 0.5, 0.25, 2.0};
  // Each channel gets its own range and every second one is switched off: with three channels the
  // minima are 3, 4 and 5, and channel 1 is inactive.
  for (std::uint64_t i = 0; i < c; ++i) {
    doc.displays[i].min = 3.0 + double(i);
    doc.displays[i].max = 200.5 + double(i);
    doc.displays[i].active = i % 2 == 0;
  }
  // One name for two or three channels, so the list is shorter than the channel count.
  if (c > 1) doc.channel_names = std::vector<std::string>{"DAPI"};
  if (auto r = ij::io::write_zarr(folder / (name + ".zarr"), doc, ome); !r) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), r.error().text().c_str());
    return false;
  }
  // Reached only after a successful export, so a failed case leaves no newly written raw file.
  std::ofstream raw(folder / (name + ".raw"), std::ios::binary);
  // An RGB stack has one channel of packed pixels here, while the expected array has three, one
  // per component.
  const std::uint64_t channels = type == PixelType::Rgb ? 3 : c;
  // The nesting is the file's order. The component loop lies outside the slice loop, so an RGB
  // plane is visited three times and the red of all slices in a frame comes before any green.
  for (std::uint64_t ti = 0; ti < t; ++ti)
    for (std::uint64_t ci = 0; ci < channels; ++ci)
      for (std::uint64_t zi = 0; zi < z; ++zi) {
        const auto plane = stack->plane_at_czt(type == PixelType::Rgb ? 0 : ci, zi, ti).value();
        if (type == PixelType::Rgb) {
          for (const auto& p : plane->get_if<ij::core::Rgb8>()->samples())
            raw.put(char(ci == 0 ? p.r : ci == 1 ? p.g : p.b));
        } else {
          const auto bytes = plane->bytes();  // little-endian hosts only, which is what the tests run on
          raw.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
      }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  bool ok = true;
  // As `&=` evaluates its right side every time, later stores are written even after a failed one.
  ok &= write_case(folder, "u8", PixelType::U8, 300, 200, 1, 1, 1, true);
  // The one case with more than one channel, slice and frame at once: 2 × 3 × 2 = 12 planes, which
  // makes a mix-up of those axes visible.
  ok &= write_case(folder, "u16", PixelType::U16, 270, 300, 2, 3, 2, false);
  ok &= write_case(folder, "f32", PixelType::F32, 257, 129, 3, 2, 1, true);
  ok &= write_case(folder, "rgb", PixelType::Rgb, 100, 300, 1, 2, 2, false);
  return ok ? 0 : 1;
}
