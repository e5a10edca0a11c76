// The Zarr row: a store folder, or a metadata file inside one, classified once by `classify_path`. A store
// may hold many images; each opens as a document of its own.

#include "ij-io/format/row.hpp"

#include "ij-io/format/classify.hpp"
#include "ij-io/zarr/ngff/collection.hpp"

namespace ij::io::format {

namespace {

bool claims_zarr(const ClassifiedPath& path) { return path.kind == PathKind::ZarrStore; }

}  // namespace

constinit const FormatRow zarr_row{
    .name = "Zarr",
    .open_all = open_zarr_path,
    .several_refusal = "This Zarr store contains multiple images; open it as separate tabs",
    .claims = claims_zarr,
    .planes_refusal = "Open Zarr datasets as separate tabs to preserve channels, time and resolution levels"};

}  // namespace ij::io::format
