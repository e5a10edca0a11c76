#pragma once
// The NIfTI-1 exporter, called by the export dispatch (save/volume.hpp).

#include <expected>
#include <filesystem>

#include "ij-io/io_error.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {

/// NIfTI-1 single file: a 348-byte header, four zero extension bytes, then the samples (x fastest, then
/// y, z, t and the channel as fifth dimension); gzip-compressed at level 6 when the file name ends in
/// ".gz" (any case). No affine; pixdim in millimetres for physical units (xyzt_units 2), as they are for
/// pixel units or no calibration. Errors: `validate_volume_shape`'s; `UnsupportedPixelFormat` "NIfTI-1
/// dimensions must fit 32767; use Zarr for larger grids"; `export_unit`'s; `Message` "NIfTI-1 spacing
/// cannot be represented as float32"; those of the export protocol and plane loads.
[[nodiscard]] std::expected<void, IoError> write_nifti_volume(const std::filesystem::path& destination,
                                                              const ij::core::ImageDocument& document);

}  // namespace ij::io
