// Imports a selection of DICOM files as series and writes what the import made of them for the interop
// script: a text report per document (name, shape, pixel type, display, calibration, affine, time axis,
// source values) and, into OUT_PREFIX{n}.bin, every plane in stack order followed by the XZ section at the
// middle row and the YZ section at the middle column of frame 0, as little-endian samples.
// Usage: dicom_series_check REPORT OUT_PREFIX FILE...
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ij-io/dicom/series.hpp"

namespace {

std::string number(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// Keeps an absent value apart from a stored 0, which prints as "0".
template <class T>
std::string optional_number(const std::optional<T>& v) {
  return v ? number(*v) : "none";
}

// Appends one plane's bytes with no length or separator, so a reader has to work out offsets from
// the dims and type lines. If the plane could not be produced, nothing is added to the samples,
// the reason goes to the report, and false tells the caller to stop.
bool write_plane(std::ofstream& out, std::ofstream& report, const auto& plane, const char* what) {
  if (!plane) {
    report << "error " << what << " " << plane.error().message() << "\n";
    return false;
  }
  const auto bytes = (*plane)->bytes();
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return true;
}

}  // namespace

// At least one input file is required, hence four arguments. An import that fails as a whole is
// reported in the text and still exits with 0.
int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::vector<std::filesystem::path> paths(argv + 3, argv + argc);
  auto documents = ij::io::import_dicom_series(paths);
  std::ofstream report(argv[1]);
  if (!documents) {
    report << "error " << documents.error().text() << "\n";
    return 0;
  }
  report << "documents " << documents->size() << "\n";
  for (std::size_t n = 0; n < documents->size(); ++n) {
    const auto& doc = (*documents)[n];
    const auto& dims = doc.stack->dims();
    report << "document " << n << "\n";
    report << "name " << doc.name.value_or("none") << "\n";
    // Only the file name is written, so the report does not depend on the folder the files were
    // in.
    report << "path " << (doc.path ? doc.path->filename().string() : "none") << "\n";
    report << "dims " << dims.width << " " << dims.height << " " << dims.channels << " " << dims.slices << " "
           << dims.frames << "\n";
    // The pixel type is written as the enum's number, so reordering the enum changes the report.
    report << "type " << static_cast<int>(doc.stack->pixel_type()) << "\n";
    report << "display " << doc.displays.front().lut.name << " " << number(doc.displays.front().min) << " "
           << number(doc.displays.front().max) << "\n";
    // Calibration, affine and time axis have no line at all when absent, unlike name and modality,
    // which say "none".
    if (doc.calibration)
      report << "calibration " << doc.calibration->unit << " " << number(doc.calibration->pixel_width) << " "
             << number(doc.calibration->pixel_height) << " " << number(doc.calibration->z_spacing) << "\n";
    // Each imported document must carry source information of the DICOM kind; std::get throws for
    // another kind.
    const auto& source = *doc.source_info;
    const auto& dicom = std::get<ij::core::DicomSourceInfo>(source.kind);
    report << "rescale " << optional_number(dicom.rescale_slope) << " "
           << optional_number(dicom.rescale_intercept) << "\n";
    report << "modality " << dicom.modality.value_or("none") << "\n";
    // The matrix is flattened row by row onto one line, after its unit and the number of its
    // convention.
    if (source.affine) {
      report << "affine " << source.affine->unit << " " << static_cast<int>(source.affine->convention);
      for (const auto& row : source.affine->matrix)
        for (double v : row) report << " " << number(v);
      report << "\n";
    }
    if (source.time_axis)
      report << "time " << source.time_axis->unit << " " << number(source.time_axis->spacing) << " "
             << number(source.time_axis->offset) << "\n";
    std::ofstream samples(std::string(argv[2]) + std::to_string(n) + ".bin", std::ios::binary);
    bool ok = true;
    // Stops at the first plane that fails, and the sections below are then skipped too. For 4 x 3
    // pixels of 16 bits in 2 slices the whole file is 48 bytes of planes, 16 of XZ and 12 of YZ.
    for (std::uint64_t i = 0; ok && i < doc.stack->plane_count(); ++i)
      ok = write_plane(samples, report, doc.stack->plane_at(i), "plane");
    if (ok)
      ok = write_plane(samples, report,
                       doc.stack->orthogonal_slice(ij::core::SliceAxis::XZ, dims.height / 2, 0, 0,
                                                   {0, 0, dims.width, dims.slices}),
                       "xz");
    if (ok)
      ok = write_plane(samples, report,
                       doc.stack->orthogonal_slice(ij::core::SliceAxis::YZ, dims.width / 2, 0, 0,
                                                   {0, 0, dims.height, dims.slices}),
                       "yz");
    // Written only when all planes and both sections went out, so this line marks the samples file
    // as complete. A failure does not keep the next document from being written.
    if (ok) report << "status ok\n";
  }
  return 0;
}
