// Writes a fixed set of files with the project's exporters into the folder given as the only argument, for
// check_exports.py to open with outside readers. Sample values follow formulas that the script repeats.
#include <cstdio>
#include <filesystem>

#include "ij-core/doc.hpp"
#include "ij-core/lut.hpp"
#include "ij-io/save/plane.hpp"
#include "ij-io/tiff/writer.hpp"

namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

// Sample i (row-major) of plane k, by type.
double gray_value(PixelType type, std::uint64_t k, std::uint64_t i) {
  // The remainders keep each value within its integer type, so the later cast loses nothing: U8
  // with i = 40 and k = 1 gives 293 % 256 = 37. F32 yields halves and negative numbers, as with i
  // = 3 and k = 2, which gives -0.5. Rgb returns 0 only to complete the switch, since make_plane
  // computes its components itself.
  switch (type) {
    case PixelType::U8:
      return double((i * 7 + k * 13) % 256);
    case PixelType::U16:
      return double((i * 257 + k * 1000) % 65536);
    case PixelType::F32:
      return double(i) * 0.5 - double(k);
    case PixelType::Rgb:
      return 0;
  }
  return 0;
}

// Starts from a zeroed buffer, fills it through visit, which hands over the array in its concrete
// sample type, and then gives the buffer up to become a shared plane.
ij::core::SharedPlane make_plane(PixelType type, std::uint64_t w, std::uint64_t h, std::uint64_t k) {
  auto plane = ij::core::PlaneBuffer::zeros(type, w, h).value();
  plane.visit([&](auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    auto s = array.samples();
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The choice must be made at compile time, because the lambda is instantiated for each
      // sample type and a double cannot be cast to Rgb8. The factors differ per component so that
      // swapped colours are noticed: pixel 10 of plane 1 is 31, 51, 111.
      if constexpr (std::is_same_v<T, ij::core::Rgb8>)
        s[i] = {std::uint8_t((i * 3 + k) % 256), std::uint8_t((i * 5 + k) % 256),
                std::uint8_t((i * 11 + k) % 256)};
      else
        s[i] = static_cast<T>(gray_value(type, k, i));
    }
  });
  return std::move(plane).share();
}

// Smooth content, for the lossy JPEG check.
ij::core::SharedPlane smooth_plane(PixelType type, std::uint64_t w, std::uint64_t h) {
  auto plane = ij::core::PlaneBuffer::zeros(type, w, h).value();
  plane.visit([&](auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) {
        // The ramp must stay within 255, or the cast wraps and puts a hard edge into the picture.
        // At the 32 x 24 used below the largest value is 31 * 4 + 23 * 2 = 170.
        const auto v = static_cast<std::uint8_t>(x * 4 + y * 2);
        // Sample types other than Rgb8 and 8-bit match neither branch and stay zero.
        if constexpr (std::is_same_v<T, ij::core::Rgb8>)
          array.at(x, y) = {v, static_cast<std::uint8_t>(255 - v), static_cast<std::uint8_t>(y * 6)};
        else if constexpr (std::is_same_v<T, std::uint8_t>)
          array.at(x, y) = v;
      }
  });
  return std::move(plane).share();
}

ij::core::ImageDocument make_document(PixelType type, std::uint64_t w, std::uint64_t h, std::uint64_t c,
                                      std::uint64_t z, std::uint64_t t) {
  // One plane per channel, slice and frame, numbered in stack order, so 2 x 3 x 2 gives planes 0
  // to 11. The plane number enters the sample values, which lets a reader tell the planes apart.
  std::vector<ij::core::PlaneSlot> slots;
  for (std::uint64_t k = 0; k < c * z * t; ++k)
    slots.push_back(ij::core::PlaneSlot::memory(make_plane(type, w, h, k)));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {w, h, c, z, t}, type).value();
  return ij::core::ImageDocument::from_stack(stack, std::nullopt).value();
}

// Prints a failure and returns it as a bool instead of stopping, so main can go on with the
// remaining files.
bool report(const char* what, const std::expected<void, ij::io::IoError>& r) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
  return bool(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  // Each result is joined with &=, which does not short-circuit: one failed export still lets the
  // later ones run, and the exit code tells whether all succeeded.
  bool ok = true;

  ok &= report("u8",
               ij::io::write_tiff_hyperstack(out / "u8.tif", make_document(PixelType::U8, 7, 5, 1, 1, 1)));

  // The two channels get different tables and display ranges, and the three spacings differ, so a
  // mixed-up channel or axis cannot go unnoticed.
  auto u16 = make_document(PixelType::U16, 6, 4, 2, 3, 2);
  u16.calibration = ij::core::Calibration{"µm", 0.5, 0.25, 2.5};
  u16.displays[0].lut = ij::core::Lut::from_color("Red", ij::core::lut_mask_red);
  u16.displays[1].lut = ij::core::Lut::from_color("Green", ij::core::lut_mask_green);
  u16.displays[0].min = 10;
  u16.displays[0].max = 5000;
  u16.displays[1].min = 20;
  u16.displays[1].max = 60000;
  ok &= report("u16", ij::io::write_tiff_hyperstack(out / "u16_hyper.tif", u16));

  // Plane 3 starts at -3, so the float stack also covers negative samples.
  auto f32 = make_document(PixelType::F32, 5, 3, 1, 4, 1);
  f32.calibration = ij::core::Calibration{"mm", 0.125, 0.125, 0.75};
  ok &= report("f32", ij::io::write_tiff_hyperstack(out / "f32_stack.tif", f32));

  auto rgb = make_document(PixelType::Rgb, 4, 3, 1, 2, 1);
  ok &= report("rgb", ij::io::write_tiff_hyperstack(out / "rgb_stack.tif", rgb));

  auto fire = make_document(PixelType::U8, 3, 3, 1, 1, 1);
  // The lookup is dereferenced without a test, so the name must be one that by_name knows.
  fire.displays[0].lut = *ij::core::Lut::by_name("Fire");
  ok &= report("fire", ij::io::write_tiff_hyperstack(out / "u8_fire.tif", fire));

  // Four frames and a single slice show whether the two axes are kept apart, and composite is
  // switched off to cover the other display mode.
  auto frames = make_document(PixelType::U8, 3, 2, 3, 1, 4);
  frames.composite = false;
  ok &= report("frames", ij::io::write_tiff_hyperstack(out / "u8_ct.tif", frames));

  auto angstrom = make_document(PixelType::U16, 4, 3, 1, 2, 1);
  // The unit is a non-ASCII letter, here the single code point for A with a ring.
  angstrom.calibration = ij::core::Calibration{"\u00c5", 1.5, 2.5, 3.0};
  ok &= report("angstrom", ij::io::write_tiff_hyperstack(out / "u16_angstrom.tif", angstrom));

  using ij::io::SinglePlaneFormat;
  struct Plane {
    const char* name;
    ij::core::SharedPlane plane;
    SinglePlaneFormat format;
  };
  // The JPEG entries use the smooth planes because lossy coding would change the wrapping patterns
  // too much to compare. rgb.jpc and rgb.jp2 have the same pixels and the same format value, so
  // only the path can make their files differ.
  const Plane planes[] = {
      {"u8.png", make_plane(PixelType::U8, 9, 7, 0), SinglePlaneFormat::Png},
      {"u16.png", make_plane(PixelType::U16, 9, 7, 0), SinglePlaneFormat::Png},
      {"rgb.png", make_plane(PixelType::Rgb, 9, 7, 0), SinglePlaneFormat::Png},
      {"gray.jpg", smooth_plane(PixelType::U8, 32, 24), SinglePlaneFormat::Jpeg},
      {"rgb.jpeg", smooth_plane(PixelType::Rgb, 32, 24), SinglePlaneFormat::Jpeg},
      {"u8.j2k", make_plane(PixelType::U8, 33, 20, 0), SinglePlaneFormat::Jpeg2000},
      {"u16.jp2", make_plane(PixelType::U16, 40, 36, 0), SinglePlaneFormat::Jpeg2000},
      {"rgb.jpc", make_plane(PixelType::Rgb, 17, 64, 0), SinglePlaneFormat::Jpeg2000},
      {"rgb.jp2", make_plane(PixelType::Rgb, 17, 64, 0), SinglePlaneFormat::Jpeg2000},
  };
  for (const Plane& p : planes)
    ok &= report(p.name, ij::io::save_single_plane(out / p.name, p.plane, p.format, out / p.name));
  return ok ? 0 : 1;
}
