#pragma once
// The one entry through which the application writes a whole document: `save_volume` checks the
// destination's name against the chosen format, checks the destination itself, and calls one writer. Every
// writer builds its file beside the destination and publishes it by the protocol of file/publication.hpp, so
// a failed export leaves the destination as it was.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "ij-io/io_error.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {

/// The export formats by their one-byte codes.
enum class SaveFormat : std::uint8_t {
  Tiff = 0,
  Png = 1,
  Jpeg = 2,
  JpegLs = 3,
  Jpeg2000 = 4,
  Zarr = 5,
  OmeZarr = 6,
  Dicom = 7,
  Mha = 8,
  MhdRaw = 9,
  Nifti = 10,
};

/// What a successful `save_volume` wrote, for the caller's saved state.
struct SaveOutcome {
  bool wrote_tiff = false;    ///< code 0
  bool single_plane = false;  ///< codes 1 to 4: only the current plane was written
  bool wrote_jpeg = false;    ///< code 2
  friend bool operator==(const SaveOutcome&, const SaveOutcome&) = default;
};

/// Writes `document` to `destination` in `format`. The destination's name must suit the format
/// (case-insensitive extension; ".nii" or ".nii.gz" for NIfTI), else the `Message` "Choose a .{ext}
/// destination for {name}"; then `check_export_destination`; then the format's writer. Codes 1 to 4 write
/// the plane at the document's current channel, slice and frame only (a position outside the stack is the
/// stack's position error). The document is never changed. Errors: those above and each writer's. Runs on
/// the caller's (save) thread.
[[nodiscard]] std::expected<SaveOutcome, IoError> save_volume(const std::filesystem::path& destination,
                                                              const ij::core::ImageDocument& document,
                                                              SaveFormat format);

}  // namespace ij::io
