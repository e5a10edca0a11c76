#pragma once
// Opening one Zarr array (Zarr v3 `zarr.json`; Zarr v2 `.zarray` with `.zattrs`) as a resolution level that
// the viewer can show: the metadata document is read within its bounds, handed to the array layer with a
// file store rooted at the array directory, and checked for what display needs (a lossless sample type, 2–5
// named axes, plane and channel limits, the chunk layout, NGFF scales). Also the child-path, document and
// codec-name operations the collection scan shares.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ij-io/io_error.hpp"
#include "ij-io/volume_data.hpp"
#include "ij-io/zarr/array.hpp"
#include "ij-io/zarr/ngff/coordinate_transformations.hpp"
#include "ij-io/zarr/store.hpp"

namespace ij::io {

/// One metadata file of an array, so that a later open can tell whether it changed. `length` and `hash`
/// mean something only when `present`; the hash is SipHash-1-3 (keys zero) over the length as 8
/// little-endian bytes followed by the file's bytes.
struct MetadataStamp {
  bool present = false;
  std::uint64_t length = 0;
  std::uint64_t hash = 0;
  std::filesystem::path path;
  friend bool operator==(const MetadataStamp&, const MetadataStamp&) = default;
};

/// One opened array (one resolution level). Immutable; its handles may be read from any thread.
struct ZarrArray {
  std::filesystem::path dir;
  std::string level_path;
  std::vector<std::string> axis_names;
  std::vector<std::uint64_t> shape;
  std::string data_type_name;
  std::vector<MetadataStamp> metadata_files;
  std::optional<CoordinateScales> scales;
  /// The metadata document when it names "vkt_zarr.jpeg", "vkt_zarr.jls16", "vkt_zarr.shift12jls" or
  /// "sharding_indexed" (the parsed document itself, shared).
  std::shared_ptr<const nlohmann::json> codec_metadata;
  std::shared_ptr<const zarr::Array> array;
  std::shared_ptr<const zarr::FileStore> store;
  std::size_t x_axis = 0;
  std::size_t y_axis = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 1;
  std::uint64_t depth = 1;
  std::uint64_t frames = 1;
  std::uint64_t budget = 0;
  bool rgb = false;
  VolumeSampleType sample_type = VolumeSampleType::U8;
};

/// The budget of an array opened by itself: 64 MiB.
inline constexpr std::uint64_t zarr_array_budget_bytes = 64ull << 20;

/// Opens the array at `base` (or at `base` joined with the `dataset` entry's "path"), for NGFF levels with
/// the image's first `multiscale` entry. Runs on the calling thread and reads only metadata files. Errors:
/// `IoError` with context "Zarr" and the texts of the checks in order, "Invalid or overflowing volume
/// dimensions" (plain), or the system's `Io` errors.
/// `document`, when given, is the array's metadata document as the caller already read and parsed it (its
/// stamp's path says which file): it is used instead of reading and parsing that file again. The array's
/// attributes and `codec_metadata` share the one parsed document, read here or given, with no copy.
struct MetadataDocument;
[[nodiscard]] std::expected<ZarrArray, IoError> read_zarr_metadata(
    const std::filesystem::path& base, const nlohmann::json* multiscale, const nlohmann::json* dataset,
    std::uint64_t budget, std::shared_ptr<const MetadataDocument> document = nullptr);

/// `base` joined with the relative `child` found in metadata, refusing empty, absolute and dotted paths
/// ("Zarr dataset paths must be relative child paths"), symbolic links on the way ("Zarr child paths must
/// not contain symlinks: {}") and anything that resolves outside `base` ("Zarr child path escapes its
/// containing group"). Returns the joined path, not its canonical form.
[[nodiscard]] std::expected<std::filesystem::path, IoError> resolve_child_path(
    const std::filesystem::path& base, std::string_view child);

struct MetadataDocument {
  nlohmann::json value;
  MetadataStamp stamp;
};

/// Reads and parses one metadata file: not a symbolic link ("Zarr metadata must not be a symlink: {}"), at
/// most 8 MiB ("Zarr metadata exceeds 8 MiB"), one JSON value nested at most 256 deep, followed only by
/// blanks, tabs and line breaks ("{path}: {reason}").
[[nodiscard]] std::expected<MetadataDocument, IoError> read_metadata_document(
    const std::filesystem::path& path);

/// The stamp of the metadata file at `path`, read as `read_metadata_document` reads it (no symbolic link,
/// at most 8 MiB; its errors) but not parsed: what telling a changed file needs.
[[nodiscard]] std::expected<MetadataStamp, IoError> read_metadata_stamp(const std::filesystem::path& path);

/// How many metadata documents `read_metadata_document` has parsed in this process, for the tests and
/// benchmarks that bound the work of an open.
[[nodiscard]] std::uint64_t zarr_metadata_documents_parsed() noexcept;

/// Whether a codec list of `document` names `codec` (an entry that is that string, or an object whose
/// "name" is it): the document's "codecs" (or `document` itself when it is a list), and within entries'
/// configurations their "codecs" and "index_codecs", at any depth. Attributes and other members are not
/// codec lists, so a value there never matches.
[[nodiscard]] bool metadata_names_codec(const nlohmann::json& document, std::string_view codec);

/// The shape entry of the first axis named exactly `letter`, or 1 when there is none.
[[nodiscard]] std::uint64_t axis_size(std::span<const std::string> axis_names,
                                      std::span<const std::uint64_t> shape, std::string_view letter);

/// The stamp of a file whose bytes are `bytes`.
[[nodiscard]] MetadataStamp metadata_stamp(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> bytes);

}  // namespace ij::io
