#pragma once
// Writing a whole document as a new Zarr v3 store (Zarr v3 core specification: group and array metadata,
// regular chunk grid, "default" chunk keys with "/", the "bytes" and "gzip" codecs) with OME-NGFF
// multiscale and "omero" metadata in the group attributes (OME-NGFF 0.5 under "ome" for the OME layout; the
// same objects directly in the attributes for the plain layout). One five-dimensional array "0" (t, c, z, y,
// x); RGB documents become three uint8 channels.
//
// The store is built in a temporary folder beside the destination, every file forced to stable storage, and
// only then moved onto the destination, which must not exist. Chunks are cut, compressed and written on the
// data-parallel pool; every chunk is its own file and is compressed on its own, so the store is byte for
// byte the same for any number of threads.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-io/io_error.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {

/// Insertion-ordered JSON: every object is written with its members in the order they were added.
using OrderedJson = nlohmann::ordered_json;

/// What a document becomes in a store, worked out before anything is written.
struct ZarrExportLayout {
  /// [T, C′, Z, H, W]; C′ is 3 for RGB.
  std::vector<std::uint64_t> shape;
  /// [1, 1, 1, min(H, 256), min(W, 256)].
  std::vector<std::uint64_t> chunk_shape;
  /// "uint8" (8-bit and RGB), "uint16" or "float32".
  std::string data_type;
  bool rgb = false;
  /// z spacing, pixel height, pixel width: the millimetre values for a physical unit, the calibration's own
  /// numbers for pixel units, 1.0 without calibration.
  double z_spacing = 1.0, pixel_height = 1.0, pixel_width = 1.0;
  /// The space axes carry "unit": "millimeter".
  bool physical = false;

  [[nodiscard]] std::uint64_t frames() const noexcept { return shape[0]; }
  [[nodiscard]] std::uint64_t channels() const noexcept { return shape[1]; }
  [[nodiscard]] std::uint64_t slices() const noexcept { return shape[2]; }
  [[nodiscard]] std::uint64_t height() const noexcept { return shape[3]; }
  [[nodiscard]] std::uint64_t width() const noexcept { return shape[4]; }
  [[nodiscard]] std::uint64_t chunk_height() const noexcept { return chunk_shape[3]; }
  [[nodiscard]] std::uint64_t chunk_width() const noexcept { return chunk_shape[4]; }
  /// Chunk rows and columns of one plane.
  [[nodiscard]] std::uint64_t chunk_rows() const noexcept;
  [[nodiscard]] std::uint64_t chunk_columns() const noexcept;
  /// Bytes of one chunk: chunk height × chunk width × bytes per sample.
  [[nodiscard]] std::uint64_t chunk_bytes() const noexcept;
};

/// The layout of `document`. Errors, in this order: an RGB stack with C ≠ 1, `UnsupportedPixelFormat` "Zarr
/// RGB export requires one color channel; use TIFF for multichannel RGB"; more than 256 channels (C′) or
/// C′ × Z × T above 1,000,000, `Message` texts saying so (the program's own Zarr reader refuses such
/// stores); a calibration unit that `export_unit` refuses, its error; a spacing that is not finite and
/// above 0, `Message` "Zarr spacing must be finite and positive". Reads no pixels. Any thread.
[[nodiscard]] std::expected<ZarrExportLayout, IoError> zarr_export_layout(
    const ij::core::ImageDocument& document);

/// A JSON array of the unsigned values.
[[nodiscard]] OrderedJson json_shape(std::span<const std::uint64_t> values);

/// The "omero" channel objects of the document ("label", "active", "color", "window"), one per channel of
/// the layout.
[[nodiscard]] OrderedJson json_channel_list(const ij::core::ImageDocument& document,
                                            const ZarrExportLayout& layout);

/// The group document of the store's "zarr.json": NGFF "multiscales" and "omero" under "ome" with
/// "version" "0.5" when `ome`, directly in the attributes otherwise.
[[nodiscard]] OrderedJson zarr_group_document(const ij::core::ImageDocument& document,
                                              const ZarrExportLayout& layout, bool ome);

/// The array document of "0/zarr.json".
[[nodiscard]] OrderedJson zarr_array_document(const ZarrExportLayout& layout);

/// Creates (or truncates) the file `path` with permissions 0666 before the file-creation mask, writes the
/// compact text of `document` and one line feed and forces it to stable storage. A document that cannot
/// be written as JSON (text that is not UTF-8) is a `Message` error with the JSON writer's description;
/// file failures are `Io` errors.
[[nodiscard]] std::expected<void, IoError> write_json_file(const std::filesystem::path& path,
                                                           const OrderedJson& document);

/// The store key of a chunk: "0/c/{t}/{c}/{z}/{i}/{j}", i the chunk row, j the chunk column.
[[nodiscard]] std::string chunk_path(std::uint64_t t, std::uint64_t c, std::uint64_t z, std::uint64_t i,
                                     std::uint64_t j);

/// Copies the `w` × `h` rectangle at (`x`, `y`) of `plane` into `chunk`, a chunk of `chunk_width` samples per
/// row and at least `h` rows, row by row, samples little-endian; the rest of `chunk` is left alone.
/// For RGB planes only `component` (0 red, 1 green, 2 blue) is copied, one byte per pixel. The caller has
/// checked the rectangle against the plane and `chunk`'s size.
void chunk_region_bytes(const ij::core::PlaneBuffer& plane, std::uint64_t x, std::uint64_t y, std::uint64_t w,
                        std::uint64_t h, std::uint64_t chunk_width, unsigned component,
                        std::span<std::byte> chunk);

/// Compresses `bytes` as one gzip stream (RFC 1952) at deflate level 1 into `out` (replacing its content):
/// the same bytes on every run and thread. `Io` error when the compressor fails.
[[nodiscard]] std::expected<void, IoError> gzip_chunk(std::span<const std::byte> bytes,
                                                      std::vector<std::byte>& out);

/// Writes the whole store of `document` with `layout` into the existing empty folder `folder`: "zarr.json",
/// "0/zarr.json" and every chunk, each file and folder forced to stable storage. Chunks are read, compressed
/// and written on the data-parallel pool, a bounded number at a time; the first failure in chunk order is
/// returned and what was written stays for the caller to remove. Errors as `write_zarr` after its layout.
[[nodiscard]] std::expected<void, IoError> write_zarr_store_folder(const std::filesystem::path& folder,
                                                                   const ij::core::ImageDocument& document,
                                                                   const ZarrExportLayout& layout, bool ome);

/// Writes `document` as a new store at `destination` (which must not exist: not a file, a folder or even a
/// dangling link), the OME layout when `ome` (format code 6), the plain layout otherwise (code 5). Errors:
/// `Message` "Choose a new Zarr destination folder; existing stores are kept intact"; those of
/// `zarr_export_layout`; plane read errors (`Stack`; `DimensionMismatch` when an RGB document yields a
/// plane of another type); `Io` errors of folders, files, compression and sync; the errors of the
/// publication, among them "Zarr destination appeared while saving; choose a new folder". On any failure
/// after the temporary folder exists it is removed with its contents and the destination does not exist.
/// Runs on the calling thread (the save thread) and the data-parallel pool; takes no lock until the
/// publication.
[[nodiscard]] std::expected<void, IoError> write_zarr(const std::filesystem::path& destination,
                                                      const ij::core::ImageDocument& document, bool ome);

}  // namespace ij::io
