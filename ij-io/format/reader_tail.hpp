#pragma once
// The common tail of every reader: once a reader has parsed, validated and described its planes, this turns
// them into a document. Planes are read at once when the decoded stack and the file both fit the eager
// budget (`max_eager_read_bytes`), and stay lazy otherwise; the stored Z stack is shaped into C×Z×T; the
// document gets the calibration, display ranges, LUTs and composite flag of the metadata.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/format/image_metadata.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// The planes a reader found, in stored order, before they are read.
struct ReaderPlanes {
  std::uint64_t count = 0;  ///< stored planes, at least 1
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  ij::core::PixelType pixel_type = ij::core::PixelType::U8;
  /// Bytes of the file (or files) the planes come from; a file past the eager budget opens lazily.
  std::uint64_t file_bytes = 0;
  /// The provider of stored plane `index` (< count). Immutable providers only; called for lazy stacks and
  /// for the default eager read.
  std::function<std::shared_ptr<const ij::core::PlaneProvider>(std::uint64_t index)> provider;
  /// Reads every stored plane at once for an eager open, in stored order. When empty, the providers are
  /// loaded in parallel (`load_planes_parallel`) and their failures come back as `Stack` errors.
  std::function<std::expected<std::vector<ij::core::SharedPlane>, IoError>()> read_all;
};

/// How the stored planes become C×Z×T.
struct ReaderShape {
  std::uint64_t channels = 1;
  std::uint64_t slices = 1;
  std::uint64_t frames = 1;
  /// The stored index of each plane in canonical order (c fastest, then z, then t), when the file stores
  /// them in another order or only some of them; empty when the stored order is canonical.
  std::vector<std::uint64_t> plane_order;
};

/// Sets the document's calibration from `m` (absent when m has none), the channel ranges when m has exactly
/// C of them, the LUTs when m has exactly C (else the default channel colours when C > 1), and the
/// composite flag from the mode.
void apply_tiff_metadata(const ImageJMetadata& m, ij::core::ImageDocument& document);

/// Builds the document of a reader's planes. Without `shape` the planes form a Z stack. With a canonical
/// `shape`, C·Z·T equal to the plane count and C or T above 1 reshape the stack; another product leaves a
/// Z stack. With a `plane_order`, the planes are selected in that order (left alone when that is the
/// identity on a single-channel, single-frame stack). Then `apply_tiff_metadata(metadata, ...)`.
/// Runs on the file-open worker. Errors: those of `read_all` or the providers, and `Stack` for the stack
/// builders' refusals (plane layouts that differ, indices outside the stored planes).
[[nodiscard]] std::expected<ij::core::ImageDocument, IoError> finish_reader(
    const ReaderPlanes& planes, const std::optional<ReaderShape>& shape, const ImageJMetadata& metadata,
    const std::filesystem::path& path);

/// Whether a stack of `decoded_bytes` from a file of `file_bytes` is read at open (the eager budget).
[[nodiscard]] bool fits_eager_budget(std::uint64_t decoded_bytes, std::uint64_t file_bytes) noexcept;

}  // namespace ij::io
