// The DICOM row: files named ".dcm" or ".dicom", or any file with the signature "DICM" at offset 128
// (DICOM PS3.10 section 7.1), open as a series of their own frames.

#include "ij-io/format/row.hpp"

#include <array>

#include "ij-io/dicom/series.hpp"
#include "ij-io/format/classify.hpp"

namespace ij::io::format {

namespace {

constexpr std::array<std::string_view, 2> dicom_extensions = {"dcm", "dicom"};

bool claims_dicom(const ClassifiedPath& path) { return path.dicom_magic; }

}  // namespace

constinit const FormatRow dicom_row{
    .name = "DICOM",
    .extensions = dicom_extensions,
    .open = open_dicom_file,
    .claims = claims_dicom,
    .planes_refusal = "Open DICOM files as a series to preserve spatial order, time and calibration"};

}  // namespace ij::io::format
