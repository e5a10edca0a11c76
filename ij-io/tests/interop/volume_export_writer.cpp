// Writes a fixed set of volume exports (NIfTI, DICOM) with save_volume into the folder given as the only
// argument, for check_volume_exports.py to open with nibabel, pydicom and dcmdump. Sample values follow
// formulas that the script repeats.
#include <cstdio>
#include <filesystem>
#include <string>

#include "ij-core/doc.hpp"
#include "ij-io/save/volume.hpp"

namespace {

namespace fs = std::filesystem;
using ij::core::PixelType;

// Sample i (row-major) of plane k; `whole` keeps float samples whole numbers (for DICOM).
ij::core::SharedPlane make_plane(PixelType type, std::uint64_t w, std::uint64_t h, std::uint64_t k,
                                 bool whole) {
  auto plane = ij::core::PlaneBuffer::zeros(type, w, h).value();
  // The element type is known only inside the visitor, so the formula is picked there at compile
  // time.
  plane.visit([&](auto& array) {
    using T = typename std::decay_t<decltype(array)>::value_type;
    auto s = array.samples();
    for (std::size_t i = 0; i < s.size(); ++i) {
      // The three colour components use different factors, so swapped components show: sample 1 of
      // plane 0 is (3, 5, 11). For float, sample 3 of plane 1 is 0 when `whole` is set and 0.5
      // otherwise.
      if constexpr (std::is_same_v<T, ij::core::Rgb8>)
        s[i] = {std::uint8_t((i * 3 + k) % 256), std::uint8_t((i * 5 + k) % 256),
                std::uint8_t((i * 11 + k) % 256)};
      else if constexpr (std::is_same_v<T, std::uint8_t>)
        s[i] = std::uint8_t((i * 7 + k * 13) % 256);
      else if constexpr (std::is_same_v<T, std::uint16_t>)
        s[i] = std::uint16_t((i * 257 + k * 1000) % 65536);
      else
        s[i] = whole ? float(double(i) - 3.0 * double(k)) : float(double(i) * 0.5 - double(k));
    }
  });
  // Sharing comes last, once the samples are filled in through the mutable buffer.
  return std::move(plane).share();
}

bool write(const fs::path& path, ij::io::SaveFormat format, PixelType type, std::uint64_t c, std::uint64_t z,
           std::uint64_t t, std::optional<ij::core::Calibration> calibration) {
  const std::uint64_t w = 5, h = 4;
  std::vector<ij::core::PlaneSlot> slots;
  // k runs over the planes of the whole stack, so the sample formulas change with channel, slice
  // and frame alike, and a plane stored in the wrong place can be told by its values.
  for (std::uint64_t k = 0; k < c * z * t; ++k)
    slots.push_back(
        ij::core::PlaneSlot::memory(make_plane(type, w, h, k, format == ij::io::SaveFormat::Dicom)));
  auto stack = ij::core::Hyperstack::create(std::move(slots), {w, h, c, z, t}, type).value();
  auto doc = ij::core::ImageDocument::from_stack(std::move(stack), std::nullopt).value();
  doc.calibration = std::move(calibration);
  // A failed save is reported on stderr and returned as false; it does not end the program.
  auto r = ij::io::save_volume(path, doc, format);
  if (!r) std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().text().c_str());
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  using F = ij::io::SaveFormat;
  // Width and height differ here, so an exporter that swapped them would be noticed.
  const ij::core::Calibration mm{"mm", 0.5, 0.25, 2};
  const ij::core::Calibration um{"µm", 0.5, 0.5, 2};
  bool ok = true;
  // `&=` does not short-circuit: a failed case leaves `ok` false, but the remaining files are
  // still written and one run reports each failure.
  ok &= write(dir / "n8.nii", F::Nifti, PixelType::U8, 1, 3, 2, mm);
  ok &= write(dir / "n16.nii.gz", F::Nifti, PixelType::U16, 2, 2, 1, std::nullopt);
  ok &= write(dir / "nf.nii", F::Nifti, PixelType::F32, 1, 2, 1, um);
  // The unit "pixel" comes with spacings other than 1, unlike the physical units and the missing
  // calibration of the other cases.
  ok &= write(dir / "nrgb.nii", F::Nifti, PixelType::Rgb, 1, 2, 1, ij::core::Calibration{"pixel", 2, 3, 4});
  // The DICOM cases keep to one channel and vary slices, frames and pixel type, down to the single
  // plane of d1.dcm.
  ok &= write(dir / "d8.dcm", F::Dicom, PixelType::U8, 1, 2, 2, um);
  ok &= write(dir / "d16.dcm", F::Dicom, PixelType::U16, 1, 3, 1, std::nullopt);
  ok &= write(dir / "df.dcm", F::Dicom, PixelType::F32, 1, 2, 1, mm);
  ok &= write(dir / "drgb.dcm", F::Dicom, PixelType::Rgb, 1, 2, 1, std::nullopt);
  ok &= write(dir / "d1.dcm", F::Dicom, PixelType::U8, 1, 1, 1, std::nullopt);
  return ok ? 0 : 1;
}
