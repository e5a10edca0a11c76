// Opens a NIfTI or MetaImage file and writes what the reader made of it for the interop scripts: a text
// report (shape, pixel type, calibration, affine) and every plane in stack order as little-endian samples;
// with a fourth argument it also exports the document as MetaImage there.
// Usage: volume_read_check FILE REPORT SAMPLES [EXPORT.mha]
#include <cstdio>
#include <fstream>
#include <string>

#include "ij-io/metaimage/reader.hpp"
#include "ij-io/metaimage/writer.hpp"
#include "ij-io/nifti/reader.hpp"
#include "ij-io/nifti/writer.hpp"
#include "ij-io/save/volume.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string path = argv[1];
  const bool meta = path.ends_with(".mha") || path.ends_with(".mhd");
  auto doc = meta ? ij::io::read_metaimage(path) : ij::io::read_nifti(path);
  std::ofstream report(argv[2]);
  if (!doc) {
    report << "error " << doc.error().text() << "\n";
    return 0;
  }
  const auto& dims = doc->stack->dims();
  report << "dims " << dims.width << " " << dims.height << " " << dims.channels << " " << dims.slices << " "
         << dims.frames << "\n";
  report << "type " << static_cast<int>(doc->stack->pixel_type()) << "\n";
  if (doc->calibration) {
    char line[256];
    std::snprintf(line, sizeof line, "calibration %s %.17g %.17g %.17g\n", doc->calibration->unit.c_str(),
                  doc->calibration->pixel_width, doc->calibration->pixel_height, doc->calibration->z_spacing);
    report << line;
  }
  if (doc->source_info && doc->source_info->affine) {
    report << "affine";
    for (const auto& row : doc->source_info->affine->matrix)
      for (double v : row) {
        char number[64];
        std::snprintf(number, sizeof number, " %.17g", v);
        report << number;
      }
    report << "\n";
  }
  if (doc->source_info && doc->source_info->time_axis)
    report << "time " << doc->source_info->time_axis->unit << " " << doc->source_info->time_axis->spacing
           << "\n";
  std::ofstream samples(argv[3], std::ios::binary);
  const std::uint64_t count = dims.channels * dims.slices * dims.frames;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto plane = doc->stack->plane_at(i);
    if (!plane) {
      report << "error plane " << i << " " << plane.error().message() << "\n";
      return 0;
    }
    const auto bytes = (*plane)->bytes();
    samples.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  if (argc == 5)
    if (auto written = ij::io::write_metaimage_volume(argv[4], *doc, false); !written)
      report << "error export " << written.error().text() << "\n";
  report << "status ok\n";
  return 0;
}
