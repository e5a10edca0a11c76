// The NIfTI row: files are claimed by their name forms (".nii", ".hdr", ".img", each optionally ".gz"),
// which no extension list can say, and open as documents with their orientation.

#include "ij-io/format/row.hpp"

#include "ij-io/format/classify.hpp"
#include "ij-io/nifti/reader.hpp"
#include "ij-io/paths.hpp"

namespace ij::io::format {

namespace {

bool claims_nifti(const ClassifiedPath& path) { return is_nifti_path(path.path); }

}  // namespace

constinit const FormatRow nifti_row{
    .name = "NIfTI",
    .open = read_nifti,
    .claims = claims_nifti,
    .planes_refusal =
        "Open NIfTI volumes as separate tabs to preserve channels, time, calibration and source "
        "orientation"};

}  // namespace ij::io::format
