// The MetaImage row: ".mhd" headers with a separate payload and ".mha" files with the payload inside. A
// ".raw" payload reaches this row through its header (`find_raw_header`).

#include "ij-io/format/row.hpp"

#include <array>

#include "ij-io/metaimage/reader.hpp"

namespace ij::io::format {

namespace {

constexpr std::array<std::string_view, 2> metaimage_extensions = {"mhd", "mha"};

}  // namespace

constinit const FormatRow metaimage_row{
    .name = "MetaImage",
    .extensions = metaimage_extensions,
    .open = read_metaimage,
    .planes_refusal = "Open MetaImage volumes as separate tabs to preserve channels, time and calibration"};

}  // namespace ij::io::format
