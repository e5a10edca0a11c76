#pragma once
// A TIFF file as a document: its directories and first-page metadata decide the stack's shape (hyperstack
// description, OME-XML, or a plain stack of pages); files up to 1 GiB are read at once, larger ones of more
// than one plane get lazy page providers that read a plane when it is first asked for.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ij-core/doc.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/format/reader_tail.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/tiff/ome.hpp"
#include "ij-io/tiff/reader.hpp"

namespace ij::io {

/// One page of a TIFF, read on demand: a decoder at its directory (one header and one directory read),
/// then the page. Immutable; `load` may run on any thread at once for different pages.
class TiffPagePlane final : public ij::core::PlaneProvider {
 public:
  TiffPagePlane(std::shared_ptr<const TiffDirectoryList> list, std::uint64_t index)
      : list_(std::move(list)), index_(index) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override;
  /// "{path} page {index}" with the 0-based directory index.
  [[nodiscard]] std::string describe() const override;

 private:
  std::shared_ptr<const TiffDirectoryList> list_;
  std::uint64_t index_;
};

/// One plane of a contiguous ImageJ stack, read directly at its byte offset. Immutable; any thread.
class TiffOffsetPlane final : public ij::core::PlaneProvider {
 public:
  explicit TiffOffsetPlane(RawPlaneRequest request) : request_(std::move(request)) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override;
  /// "{path} @ byte {offset}".
  [[nodiscard]] std::string describe() const override;

 private:
  RawPlaneRequest request_;
};

/// Planes stored one after the other from the first strip of a single directory.
struct ImageJContiguousLayout {
  std::uint64_t plane_count = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t plane_bytes = 0;
  friend bool operator==(const ImageJContiguousLayout&, const ImageJContiguousLayout&) = default;
};

/// The contiguous layout when the description has dims and directory 0 is stored directly: (C·Z·T, the
/// first strip's offset, the plane size). Errors of `tiff_page_info` and `validate_plane_counts`.
[[nodiscard]] std::expected<std::optional<ImageJContiguousLayout>, IoError> imagej_contiguous_layout(
    const TiffDecoder& first_directory, const std::optional<HyperstackDims>& dims, std::uint64_t width,
    std::uint64_t height, ij::core::PixelType pixel_type);

/// The width, height and pixel type that every page of a stack must share.
struct TiffPageLayout {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  ij::core::PixelType pixel_type = ij::core::PixelType::U8;
};

/// Every page of the file as a plane, in chain order. The pages are read in parallel, each with its own
/// decoder; when pages fail, the error of the first failing page in chain order is returned, prefixed
/// "TIFF page {index}: " (0-based), and no page after a known failure is read. With `uniform`, a page of
/// another layout fails with the stack's plane mismatch error (kind `Stack`) before it is decoded, so
/// pages that could never form one stack take no memory. All pages together may decode at most
/// `budget_bytes` (strips and tiles as decoded, not only the planes kept); past it the read fails with
/// `tiff_decode_budget_exceeded`. Small pages of the `uniform` layout go into runs of planes that share
/// their storage (`PlaneRun`), so a file of many small pages costs no allocation per page, and pages whose
/// samples follow each other in the file are read with one read per run.
[[nodiscard]] std::expected<std::vector<ij::core::SharedPlane>, IoError> read_tiff_planes_from(
    const std::shared_ptr<const TiffDirectoryList>& list,
    std::optional<TiffPageLayout> uniform = std::nullopt, std::uint64_t budget_bytes = max_eager_read_bytes);

/// Every plane of a lazy stack in index order, loaded in parallel (`load_planes_parallel`); the first error
/// recorded is the result.
[[nodiscard]] std::expected<std::vector<ij::core::SharedPlane>, ij::core::StackError>
read_tiff_planes_parallel(const ij::core::Hyperstack& stack);

/// Opens a TIFF file as a document, shaped by its hyperstack description or OME-XML. Runs on the file-open
/// worker. Errors: `Io`; those of the directory chain and of the first page's pixel type and size;
/// `validate_plane_counts` messages for declared dims; `Message` "Truncated ImageJ contiguous TIFF stack"
/// and "Decoded TIFF stack size overflows"; `UnsupportedPixelFormat` "ImageJ file declares {} images but has
/// {} pages (contiguous >4GB ImageJ TIFFs are not supported)"; `Stack` for pages of different layouts read
/// at once and for the stack builders' errors. Metadata problems never fail the read.
[[nodiscard]] std::expected<ij::core::ImageDocument, IoError> read_tiff_document(
    const std::filesystem::path& path);

}  // namespace ij::io
