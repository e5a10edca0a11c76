/*
 * Builds error values whose wording is shared, and picks the kind of each: a plain message, a
 * message under a context label, or an unsupported pixel format. Limits in the texts come from the
 * constants in limits.hpp, so changing a constant changes the text with it.
 */
#include "ij-io/messages.hpp"

#include <fmt/format.h>

#include "ij-io/limits.hpp"

namespace ij::io {

IoError invalid_tiff_plane_dimensions() { return IoError::message("Invalid TIFF plane dimensions"); }

IoError tiff_plane_too_large() {
  // A limit, not a pixel format: the text alone, without the pixel-format kind's "unsupported pixel format:
  // ".
  return IoError::message(
      fmt::format("A decoded TIFF XY plane exceeds the {} MiB import limit", max_plane_bytes >> 20));
}

// The shift by 20 turns bytes back into whole MiB: 8ull << 20 prints as 8. A limit that is not a
// multiple of 1 MiB would be rounded down in the text.
IoError tiff_metadata_too_large() {
  return IoError::context("TIFF", fmt::format("TIFF directory exceeds the {} MiB metadata limit",
                                              max_tiff_entry_table_bytes >> 20));
}

IoError invalid_volume_dimensions() { return IoError::message("Invalid or overflowing volume dimensions"); }

IoError volume_plane_too_large() {
  return IoError::message(fmt::format("An XY plane exceeds the {} MiB import limit", max_plane_bytes >> 20));
}

IoError no_jpeg_ls_frame_header() {
  return IoError::unsupported_pixel_format("no JPEG-LS SOF55 header found");
}

IoError encoded_input_too_large(std::string_view label, std::uint64_t limit_bytes) {
  return IoError::context(label, fmt::format("Encoded input exceeds the {}-byte import limit", limit_bytes));
}

// ---- Single-plane writers ----

IoError plane_needs_conversion(std::string_view format) {
  return IoError::unsupported_pixel_format(
      fmt::format("{} cannot save these pixels without conversion; convert explicitly or use TIFF, Zarr, "
                  "MetaImage or NIfTI",
                  format));
}

}  // namespace ij::io
