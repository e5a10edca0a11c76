#pragma once
// The MetaImage exporter, called by the export dispatch (save/volume.hpp).

#include <expected>
#include <filesystem>

#include "ij-io/io_error.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {

/// MetaImage volume: the header lines followed by the payload (`detached_payload` false, ".mha") or the
/// header alone naming a payload file "{name}.quellvista-XXXXXX.raw" beside it (true, ".mhd"). Channels
/// are interleaved per pixel, frames are the fourth dimension. Re-exporting over a header that named such
/// a payload of ours in the same folder removes that old payload once the new header is in place.
/// Errors: `UnsupportedPixelFormat` "MetaImage RGB requires one color channel; use TIFF for multichannel
/// RGB"; `validate_volume_shape`'s; `Message` "Interleaved MetaImage plane exceeds 256 MiB"; `Message` for
/// planes the MetaImage reader would refuse and for ".mhd" names it cannot follow; `export_unit`'s;
/// `Message` "MHD file names must not contain line breaks"; the sidecar-name error; those of the export
/// protocol and plane loads.
[[nodiscard]] std::expected<void, IoError> write_metaimage_volume(const std::filesystem::path& destination,
                                                                  const ij::core::ImageDocument& document,
                                                                  bool detached_payload);

}  // namespace ij::io
