#pragma once
// Publishing exported files. Every export writes its content into a new temporary file in the destination's
// folder, forces it to stable storage, and only then, under the lock of the process-wide registry of open
// sources, checks the destination again, gives an open image sequence that reads the destination a private
// copy of it, and renames the temporary file over the destination. A failed export therefore never
// replaces a file, never lands inside a Zarr store that an open document reads, and documents that read
// the old file lazily keep seeing the old content.
//
// Lifecycle of one file export: `begin_export` (destination check, temporary file) → the writer's own
// content through a `BufferedWriter` → `publish_temp_file` (sync, lock, final checks, rename, folder flush).
// A `TempFile` that is dropped before it was published unlinks itself. A folder export (a Zarr store) goes
// `check_export_destination` → `create_temp_store_beside` → its files → `publish_temp_store`, which never
// replaces anything at the destination; a `TempStore` dropped unpublished is removed with its contents.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/calibration.hpp"
#include "ij-core/lut.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/display_mode.hpp"
#include "ij-io/io_error.hpp"

namespace ij::core {
struct ImageDocument;
}

namespace ij::io {

class RegistryLock;
class SourceFileEntry;

/// An open read-write file created by `create_temp_file_beside`. Where the file system allows it the file
/// is created unnamed, so that a process killed while writing leaves nothing behind; it gets its name in
/// its folder only when it is published, closed or explicitly named (`give_name`). Dropping it closes the
/// file and unlinks its name, if it has one, unless the file was published (renamed) or kept. The file is
/// read-write for its owner only until it is published. Move-only; one thread at a time.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// The open descriptor (read-write), valid until the file is closed or dropped.
  [[nodiscard]] int fd() const noexcept { return fd_; }
  /// The absolute path of the file; empty while the file is unnamed.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// True once the file has a name in its folder.
  [[nodiscard]] bool is_named() const noexcept { return !path_.empty(); }
  /// Gives an unnamed file its name in its folder: the prefix, six random letters or digits and the suffix
  /// of its creation, drawn again while taken (as at creation). Nothing when it is named already. `Io`
  /// errors; the file stays unnamed then.
  [[nodiscard]] std::expected<void, IoError> give_name();
  /// Forces the file's data to stable storage (fsync, retried when interrupted). `Io` error on failure.
  [[nodiscard]] std::expected<void, IoError> sync();
  /// Gives the file the permission bits it takes when published over `destination` (see
  /// `publish_temp_file`); for a file that is kept beside `destination` instead of replacing it (the
  /// payload of a MetaImage header), called before its sync. `Io` error on failure.
  [[nodiscard]] std::expected<void, IoError> take_mode_for(const std::filesystem::path& destination);
  /// Gives an unnamed file its name (`give_name`), then closes the descriptor; the path stays and is still
  /// unlinked on drop. `Io` error when naming or close fails.
  [[nodiscard]] std::expected<void, IoError> close();
  /// Keeps the file on disk when dropped and returns its path (the caller now owns the file). An unnamed
  /// file has nothing to keep: name it first.
  std::filesystem::path keep() noexcept;

 private:
  friend std::expected<TempFile, IoError> create_temp_file_beside(const std::filesystem::path& folder,
                                                                  std::string_view prefix,
                                                                  std::string_view suffix);
  friend std::expected<void, IoError> publish_temp_file(TempFile temp,
                                                        const std::filesystem::path& destination);
  TempFile(int fd, std::filesystem::path path, std::filesystem::path folder, std::string_view prefix,
           std::string_view suffix, std::uint32_t new_file_mode)
      : fd_(fd),
        path_(std::move(path)),
        folder_(std::move(folder)),
        prefix_(prefix),
        suffix_(suffix),
        new_file_mode_(new_file_mode) {}
  // Closes the file and unlinks it unless kept; afterwards the object holds nothing to remove.
  void discard() noexcept;

  int fd_ = -1;
  std::filesystem::path path_;    ///< empty while unnamed
  std::filesystem::path folder_;  ///< absolute; where the name goes
  std::string prefix_, suffix_;
  std::uint32_t new_file_mode_ = 0600;  ///< permission bits a new file gets in `folder_`
  bool keep_ = false;
};

/// A new temporary file in `folder` (made absolute against the current folder when relative), named ".tmp"
/// and six letters or digits drawn uniformly from the system's entropy source once it has a name,
/// read-write for the owner only. It is created unnamed (`O_TMPFILE`) where the file system allows it,
/// else created exclusively under such a name; taken names are retried, 65,536 attempts in all; then the
/// `Io` error "too many temporary files exist in {folder}". Any other failure is returned at once as `Io`.
/// Any thread.
[[nodiscard]] std::expected<TempFile, IoError> create_temp_file_beside(const std::filesystem::path& folder);

/// The same with the name `prefix`, six random letters or digits and `suffix` (for example a MetaImage
/// payload "scan.mhd.quellvista-" … ".raw"). The prefix and suffix must not contain a separator.
[[nodiscard]] std::expected<TempFile, IoError> create_temp_file_beside(const std::filesystem::path& folder,
                                                                       std::string_view prefix,
                                                                       std::string_view suffix);

/// A temporary folder (a store being built) owned by one export. Dropping it removes the folder with all
/// its contents unless it was published. Move-only; one thread at a time.
class TempStore {
 public:
  TempStore(TempStore&& other) noexcept;
  TempStore& operator=(TempStore&& other) noexcept;
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;
  ~TempStore();

  /// The absolute path of the folder.
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  friend std::expected<TempStore, IoError> create_temp_store_beside(const std::filesystem::path& folder);
  friend std::expected<void, IoError> publish_temp_store(TempStore store,
                                                         const std::filesystem::path& destination);
  explicit TempStore(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  // Removes the folder and everything in it (errors ignored) unless published.
  void discard() noexcept;

  std::filesystem::path path_;
  bool published_ = false;
};

/// A new, empty temporary folder in `folder` (made absolute against the current folder when relative),
/// named ".quellvista-zarr-" and six random letters or digits, created with permissions 0777 before the
/// process's file-creation mask. Taken names are retried as for `create_temp_file_beside` (65,536 attempts,
/// then "too many temporary files exist in {folder}"). `Io` errors. Any thread.
[[nodiscard]] std::expected<TempStore, IoError> create_temp_store_beside(const std::filesystem::path& folder);

/// Forces the data of the open file or folder `fd` to stable storage (fsync, retried when interrupted).
/// `Io` error on failure. Any thread.
[[nodiscard]] std::expected<void, IoError> sync_file(int fd);

/// The path that `destination` denotes on disk: the canonical parent folder joined with the file name; an
/// existing symbolic link is returned as itself (the link gets replaced, its target is untouched); any other
/// existing entry is canonicalised. Errors: `Message` "Choose an image destination" when the path has no
/// plain file name (empty, ".", "..", a root, a trailing separator); `Io` when the parent folder cannot be
/// canonicalised or the entry cannot be examined. Any thread.
[[nodiscard]] std::expected<std::filesystem::path, IoError> resolve_export_destination(
    const std::filesystem::path& destination);

/// `resolve_export_destination`, then, under the registry lock, the open Zarr store check on the result.
/// Any thread.
[[nodiscard]] std::expected<void, IoError> check_export_destination(const std::filesystem::path& destination);

/// Fails with the `Message` error "The destination is inside a Zarr store used by an open document; save
/// outside that store" when `resolved` lies inside (component by component) the root of a Zarr store that an
/// open document reads. Dead store handles are dropped first. The caller holds the registry lock.
[[nodiscard]] std::expected<void, IoError> ensure_outside_open_zarr_stores(
    const RegistryLock& lock, const std::filesystem::path& resolved);

/// Gives `entry` its private copy before an export replaces its file: nothing when it already has one;
/// otherwise the registered file must be unchanged (`open_checked_source`, else its "Source image changed
/// while open; ..." error) and is copied in 8 KiB blocks into a new temporary file of the system's temporary
/// folder, which the entry then owns. On failure the partial copy is deleted and the `Io` error returned.
/// The caller holds the registry lock (taken before the entry's own lock).
[[nodiscard]] std::expected<void, IoError> preserve_source_copy(const RegistryLock& lock,
                                                                SourceFileEntry& entry);

/// Writes everything handed to it to a file descriptor sequentially through a buffer of `capacity` bytes;
/// pieces at least as large as the buffer go to the file directly once the buffer is drained. A write
/// interrupted by a signal is retried; a write of 0 bytes or a system failure is an `Io` error, after which
/// the writer must not be used again. The owner must call `flush` before closing the file. One thread.
class BufferedWriter {
 public:
  /// `fd` must stay open for the writer's lifetime; `capacity` ≥ 1.
  BufferedWriter(int fd, std::size_t capacity);

  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::byte> bytes);
  [[nodiscard]] std::expected<void, IoError> write(std::span<const std::uint8_t> bytes) {
    return write(std::as_bytes(bytes));
  }
  /// Hands the buffered bytes to the file.
  [[nodiscard]] std::expected<void, IoError> flush();
  /// Bytes handed to the writer so far (buffered or written).
  [[nodiscard]] std::uint64_t position() const noexcept { return position_; }
  /// Bytes handed to the writer that are still in its buffer.
  [[nodiscard]] std::size_t buffered() const noexcept { return used_; }

 private:
  int fd_;
  std::vector<std::byte> buffer_;
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
};

/// Writes all of `bytes` at the file's current offset (retrying interrupted and short writes); `Io` error
/// on failure or on a write of 0 bytes.
[[nodiscard]] std::expected<void, IoError> write_all(int fd, std::span<const std::byte> bytes);

/// `check_export_destination`, then `create_temp_file_beside` on the destination's parent folder (an empty
/// parent is "."): the first two steps of every export. Any thread.
[[nodiscard]] std::expected<TempFile, IoError> begin_export(const std::filesystem::path& destination);

/// Publishes a completely written temporary file over `destination`: gives it the mode of the file it
/// replaces (its permission bits, without set-user-ID, set-group-ID and sticky bits) or, for a new file,
/// the mode a new file gets in that folder (0666 minus the file-creation mask), forces it to stable
/// storage, takes the registry lock, resolves the destination again and checks it against the open Zarr
/// stores, gives an open source file at the destination its private copy, names an unnamed file beside
/// the destination, renames it to `destination` exactly as given, releases the lock, closes the file and
/// forces the folder to stable storage. On any failure before the rename the temporary file is removed and
/// the destination is untouched. A failure of the last steps (close, folder flush) is returned as an `Io`
/// error although the new content is in place. The caller has flushed its own buffered writer. Any
/// thread; the lock is held only for the checks, the naming and the rename.
[[nodiscard]] std::expected<void, IoError> publish_temp_file(TempFile temp,
                                                             const std::filesystem::path& destination);

/// The earlier name of `publish_temp_file`.
[[nodiscard]] inline std::expected<void, IoError> publish_export(TempFile temp,
                                                                 const std::filesystem::path& destination) {
  return publish_temp_file(std::move(temp), destination);
}

/// Publishes a completely written temporary store folder as `destination`, which must not exist: under the
/// registry lock the destination is resolved again and checked against the open Zarr stores, an open
/// source file at it gets its private copy, and the folder is renamed to `destination` exactly as given
/// without replacing anything (`renameat2` with `RENAME_NOREPLACE`), so a file or folder that appeared there
/// meanwhile, even an empty one, is kept and the export fails with the `Message` "Zarr destination appeared
/// while saving; choose a new folder". Then the parent folder is forced to stable storage (its failure is
/// returned although the store is in place). The files inside the store are the writer's to sync. On any
/// failure before the rename the store folder is removed with all its contents. Any thread.
[[nodiscard]] std::expected<void, IoError> publish_temp_store(TempStore store,
                                                              const std::filesystem::path& destination);

/// The `Message` "Zarr destination appeared while saving; choose a new folder".
[[nodiscard]] IoError store_destination_appeared_error();

/// Publishes `bytes` as the whole content of `destination` by the protocol above. Errors: those of
/// `check_export_destination`, `create_temp_file_beside` and `publish_export`; write failures as `Io`.
/// Any thread.
[[nodiscard]] std::expected<void, IoError> write_bytes_atomically(const std::filesystem::path& destination,
                                                                  std::span<const std::byte> bytes);

/// Writes the samples of one plane in row-major order, little-endian (RGB as R, G, B). `Io` errors.
[[nodiscard]] std::expected<void, IoError> write_plane_samples(BufferedWriter& writer,
                                                               const ij::core::PlaneBuffer& plane);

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
