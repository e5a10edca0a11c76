#pragma once
// What every exporter shares besides the file protocol of file/publication.hpp: the raw sample writers of
// the formats that store planes as they are, the metadata taken from a document, millimetre spacing for
// the formats that need physical units, and the decimal text of numbers in text headers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/calibration.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/display_mode.hpp"
#include "ij-io/file/buffered_writer.hpp"
#include "ij-io/io_error.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {

/// Writes the samples of one plane in row-major order, little-endian (RGB as R, G, B). `Io` errors.
[[nodiscard]] std::expected<void, IoError> write_plane_samples(BufferedWriter& writer,
                                                               const ij::core::PlaneBuffer& plane);

/// The same for a shared plane: where the plane's memory already holds the file's byte sequence, it is
/// handed to the writer by reference (`BufferedWriter::write_shared`), so the samples are not copied.
[[nodiscard]] std::expected<void, IoError> write_plane_samples(BufferedWriter& writer,
                                                               const ij::core::SharedPlane& plane);

/// Writes the samples of every plane of `stack` with z fastest, then t; with several channels the samples of
/// one pixel are interleaved in channel order (c0(x0), c1(x0), c0(x1), ...). Goes through an 8 KiB buffered
/// writer at the file's current offset, flushed at the end. Nothing is written when Z or T is 0. Errors:
/// `DimensionMismatch` for RGB planes with several channels (before anything is written), a plane's load
/// error as `Stack`, `Io` for write failures.
[[nodiscard]] std::expected<void, IoError> write_raw_planes(int fd, const ij::core::Hyperstack& stack);

/// `write_raw_planes` of the document's stack.
[[nodiscard]] std::expected<void, IoError> write_raw_planes(int fd, const ij::core::ImageDocument& document);

/// Publishes `header` followed by the document's raw planes (`write_raw_planes`) as `destination`. Errors:
/// those of `write_bytes_atomically` and `write_raw_planes`. Any thread.
[[nodiscard]] std::expected<void, IoError> write_header_and_planes_atomically(
    const std::filesystem::path& destination, std::span<const std::byte> header,
    const ij::core::ImageDocument& document);

/// Channels, slices and frames of an exported image.
struct ExportDimensions {
  std::uint64_t channels = 1;
  std::uint64_t slices = 1;
  std::uint64_t frames = 1;
  friend bool operator==(const ExportDimensions&, const ExportDimensions&) = default;
};

/// What every exporter takes from a document.
struct ExportMetadata {
  /// C, Z, T; always present when taken from a document.
  std::optional<ExportDimensions> dimensions;
  /// (min, max) of each channel display, in channel order.
  std::vector<std::pair<double, double>> display_ranges;
  /// The LUT of each channel display, in channel order.
  std::vector<ij::core::Lut> luts;
  std::optional<ij::core::Calibration> calibration;
  /// `Unspecified` with fewer than two channels, else `Composite` or `NotComposite` by the document's flag.
  DisplayMode display_mode = DisplayMode::Unspecified;

  /// The record of `document`. Cannot fail.
  [[nodiscard]] static ExportMetadata from_document(const ij::core::ImageDocument& document);
};

/// Pixel width, pixel height and z spacing in millimetres.
struct MillimetreSpacing {
  double pixel_width;
  double pixel_height;
  double z_spacing;
};

/// The calibration converted to millimetres for formats that need physical units. The unit is normalised
/// first and must be one of m, meter, cm, centimeter, mm, millimeter, µm, micrometer, nm, nanometer.
/// Errors: `UnsupportedPixelFormat` "This format requires physical calibration units (m, cm, mm, µm or nm);
/// use TIFF or Zarr for pixel units" for an empty unit, "pixel" or "pixels"; `UnsupportedPixelFormat`
/// "Cannot represent calibration unit {unit}" for any other unit; `Message` "Calibration spacing must be
/// finite and positive" when a converted value is not finite or not above 0.
[[nodiscard]] std::expected<MillimetreSpacing, IoError> export_unit(const ij::core::Calibration& calibration);

/// The shortest decimal text that reads back to the same double, never with an exponent, whole values
/// without a fraction (255.0 as "255", 0.0005 as "0.0005"); NaN and the infinities as "NaN", "Infinity"
/// and "-Infinity", the way Java and Python read them back.
[[nodiscard]] std::string shortest_decimal(double v);

/// True when `text` holds a carriage return or a line feed.
[[nodiscard]] bool contains_line_break(std::string_view text) noexcept;

/// The `Message` error "RAW sidecar filename must be UTF-8".
[[nodiscard]] IoError raw_sidecar_name_error();

}  // namespace ij::io
