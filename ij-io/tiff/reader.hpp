#pragma once
// TIFF container reading (TIFF 6.0 sections 2 "TIFF Structure" and 8 "Baseline Field Reference Guide";
// BigTIFF as the 16-byte header with 64-bit offsets): the header in either byte order, the directory chain
// with its limits and loop check, a decoder positioned at any directory without walking the chain, the
// choice of pixel type, and the reading of one page. Uncompressed contiguous pages are read with positioned
// reads (large ones in pieces on the pool) and a parallel byte swap; every other page is decoded by libtiff
// over the same shared file. Palette pages of 8 or 16 bits are read as index planes and their colour map is
// offered as 256 colours.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/tiff/field_type.hpp"

namespace ij::io {

/// The decoding work that one open may spend on the pages it reads at once. Every strip, tile or direct
/// read takes its decoded bytes from it before it runs, so a small file whose pages all point at one
/// large compressed block, or whose tiles are far wider than its pages, stops at the budget instead of
/// inflating the block once per page. Shared by the threads of one read; any thread.
class TiffDecodeBudget {
 public:
  explicit TiffDecodeBudget(std::uint64_t budget_bytes) noexcept
      : limit_(budget_bytes), left_(budget_bytes) {}
  /// Takes `bytes` from what is left; fails with `tiff_decode_budget_exceeded` when fewer are left.
  [[nodiscard]] std::expected<void, IoError> take(std::uint64_t bytes);
  [[nodiscard]] std::uint64_t limit() const noexcept { return limit_; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> left_;
};

/// `Context` "TIFF" "Decoding the pages exceeds the {budget}-byte read budget; the file may be damaged".
[[nodiscard]] IoError tiff_decode_budget_exceeded(std::uint64_t budget_bytes);

/// The directories of one TIFF file. Built once per file by `read_tiff_directories`, then shared
/// immutably (`shared_ptr<const>`) by every lazy page of a document; the open file inside stays open as
/// long as the list lives.
struct TiffDirectoryList {
  SharedFile file;                         ///< every read is a positioned read on it
  std::vector<std::uint64_t> directories;  ///< file offsets of the directories, in chain order; at least one
  std::array<std::uint8_t, 16> header{};   ///< bytes 0-7, and 8-15 for BigTIFF (zero for classic TIFF)
  std::uint64_t header_length = 8;         ///< 8 for classic TIFF, 16 for BigTIFF
  /// The entry tables read while the chain was walked, so that a page needs no read of its directory
  /// again: directory i's entry count field and entries start at byte `table_at[i]` of `tables`, or
  /// `table_at[i]` is `no_table` where the table was not kept (larger than the walk reads at once, or past
  /// the bytes kept for one file). Empty when the chain was not followed.
  ij::core::Samples<std::uint8_t> tables;  // large ones in huge pages, as sample arrays
  std::vector<std::uint64_t> table_at;
  static constexpr std::uint64_t no_table = ~std::uint64_t{0};

  /// True when bytes 0-1 are "II".
  [[nodiscard]] bool is_little_endian() const noexcept { return header[0] == 0x49; }
  [[nodiscard]] bool is_big_tiff() const noexcept { return header_length == 16; }
};

/// Lists the directories: validates the header, then walks the chain (or, with `follow_chain` false, only
/// validates the first directory). At most 1,000,000 directories and 8 MiB of entries per directory.
/// Errors: `Context` "TIFF" with "Invalid byte order", "Invalid TIFF header", "TIFF has no image
/// directories", "Excessive or cyclic TIFF directory chain", "TIFF directory exceeds the 8 MiB metadata
/// limit"; `Truncated` "TIFF directory"; `Io` for short reads and system errors. Any thread.
[[nodiscard]] std::expected<TiffDirectoryList, IoError> read_tiff_directories(SharedFile file,
                                                                              bool follow_chain);

/// True when bytes 0-1 of the file are "II"; `Io` when they cannot be read.
[[nodiscard]] std::expected<bool, IoError> tiff_is_little_endian(const SharedFile& file);

/// The value of one directory entry as it is stored.
struct TiffEntry {
  std::uint16_t tag = 0;
  TiffFieldType type{};
  std::uint64_t count = 0;
  std::array<std::uint8_t, 8> field{};  ///< the value-or-offset field as stored (4 or 8 bytes used)
};

/// The values of an integer tag, held inline when there are at most 8 (all the tags of a plain page).
class TiffValues {
 public:
  [[nodiscard]] std::span<const std::uint64_t> values() const noexcept {
    return heap_.empty() ? std::span<const std::uint64_t>(inline_.data(), count_) : std::span(heap_);
  }
  [[nodiscard]] std::size_t size() const noexcept { return values().size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::uint64_t operator[](std::size_t i) const noexcept { return values()[i]; }

 private:
  friend class TiffDecoder;
  std::array<std::uint64_t, 8> inline_{};
  std::size_t count_ = 0;
  std::vector<std::uint64_t> heap_;
};

/// One page: the tags of one directory, and libtiff for the pages that need decoding. Made by
/// `open_tiff_decoder_at`; used by one thread at a time; dropped after the page is read.
class TiffDecoder {
 public:
  TiffDecoder(TiffDecoder&&) noexcept;
  TiffDecoder& operator=(TiffDecoder&&) noexcept;
  ~TiffDecoder();

  /// The list this page belongs to and its index in it.
  [[nodiscard]] const TiffDirectoryList& list() const noexcept { return *list_; }
  [[nodiscard]] std::uint64_t directory_index() const noexcept { return index_; }
  /// ImageWidth and ImageLength (tags 256, 257).
  [[nodiscard]] std::uint64_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint64_t height() const noexcept { return height_; }

  /// True when the directory has the tag.
  [[nodiscard]] bool has_tag(std::uint16_t tag) const noexcept { return find(tag) != nullptr; }
  /// The values of an integer-typed tag (BYTE, SHORT, LONG, LONG8, IFD, IFD8 and their signed forms;
  /// negative values are refused), or nothing when absent. `Tiff` when the tag has another type, its value
  /// exceeds 8 MiB or lies outside the file; `Io` on read errors.
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint64_t>>, IoError> unsigned_values(
      std::uint16_t tag) const;
  /// The same values without allocating for up to 8 of them.
  [[nodiscard]] std::expected<std::optional<TiffValues>, IoError> small_unsigned_values(
      std::uint16_t tag) const;
  /// The first value of an integer-typed tag, or nothing when it is absent or has no values: the checks
  /// and errors of `unsigned_values`, without allocating for values stored inside the entry.
  [[nodiscard]] std::expected<std::optional<std::uint64_t>, IoError> first_unsigned(std::uint16_t tag) const;
  /// The values of a numeric tag as doubles (integers, RATIONAL, SRATIONAL, FLOAT, DOUBLE). Same errors.
  [[nodiscard]] std::expected<std::optional<std::vector<double>>, IoError> real_values(
      std::uint16_t tag) const;
  /// The text of an ASCII tag up to its first zero byte, or nothing when absent or of another type.
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> ascii(std::uint16_t tag) const;
  /// The part of an ASCII tag's text that the file holds, up to its first zero byte: all of it, or what
  /// lies before the end of a file cut short inside it; nothing when absent or of another type. Says what
  /// a cut file lost. The errors of `value_bytes` but for the short read.
  [[nodiscard]] std::expected<std::optional<std::string>, IoError> ascii_before_end(std::uint16_t tag) const;
  /// The raw value bytes of a tag as stored (file byte order), or nothing when absent. Same errors.
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, IoError> value_bytes(
      std::uint16_t tag) const;

  /// The libtiff handle of the decoding code, opened on first use (`Tiff` errors); private to
  /// tiff/reader.cpp.
  struct Libtiff;

 private:
  friend struct TiffPageReading;  // the page reading of tiff/reader.cpp
  [[nodiscard]] std::expected<Libtiff*, IoError> libtiff();
  friend std::expected<TiffDecoder, IoError> open_tiff_decoder_at(std::shared_ptr<const TiffDirectoryList>,
                                                                  std::uint64_t);
  friend std::expected<TiffDecoder, IoError> open_tiff_decoder_in(const TiffDirectoryList&, std::uint64_t);
  TiffDecoder(const TiffDirectoryList& list, std::shared_ptr<const TiffDirectoryList> owner,
              std::uint64_t index);
  [[nodiscard]] static std::expected<TiffDecoder, IoError> open(
      const TiffDirectoryList& list, std::shared_ptr<const TiffDirectoryList> owner, std::uint64_t index);
  [[nodiscard]] const TiffEntry* find(std::uint16_t tag) const noexcept;
  // `value_bytes`; with `up_to_file_end`, a value that the file ends inside is what lies before the end.
  [[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, IoError> stored_value(
      std::uint16_t tag, bool up_to_file_end) const;

  const TiffDirectoryList* list_ = nullptr;
  std::shared_ptr<const TiffDirectoryList> owner_;  ///< empty when the caller keeps the list alive
  std::uint64_t index_ = 0;
  std::uint64_t width_ = 0;
  std::uint64_t height_ = 0;
  // The entries sorted by tag: inline for directories of up to `inline_entries` entries (every page of
  // the usual writers), so that a page's decoder takes no memory of its own.
  static constexpr std::size_t inline_entries = 24;
  [[nodiscard]] std::span<const TiffEntry> entries() const noexcept {
    return more_entries_.empty() ? std::span<const TiffEntry>(inline_entries_.data(), entry_count_)
                                 : std::span<const TiffEntry>(more_entries_);
  }
  [[nodiscard]] std::span<TiffEntry> entries() noexcept {
    return more_entries_.empty() ? std::span<TiffEntry>(inline_entries_.data(), entry_count_)
                                 : std::span<TiffEntry>(more_entries_);
  }
  // Decodes `e.count` integer values from `data` into `out`; `Tiff` for negative signed values.
  [[nodiscard]] std::expected<void, IoError> decode_unsigned(const TiffEntry& e, const std::uint8_t* data,
                                                             std::uint64_t* out) const;
  // The stored bytes of the values of `e`: its own field when they fit there, else read into `room`.
  [[nodiscard]] std::expected<const std::uint8_t*, IoError> integer_data(
      const TiffEntry& e, std::vector<std::uint8_t>& room) const;
  std::array<TiffEntry, inline_entries> inline_entries_{};
  std::size_t entry_count_ = 0;
  std::vector<TiffEntry> more_entries_;
  std::unique_ptr<Libtiff> libtiff_;
};

/// A decoder at directory `index` of the list: one read of that directory's entry table, no chain walk.
/// `DimensionMismatch` when the index is not below the directory count or a classic directory offset does
/// not fit in 32 bits; `Tiff` when ImageWidth or ImageLength is missing or malformed; `Io` on read errors.
[[nodiscard]] std::expected<TiffDecoder, IoError> open_tiff_decoder_at(
    std::shared_ptr<const TiffDirectoryList> list, std::uint64_t index);

/// `open_tiff_decoder_at` for a caller that keeps `list` alive as long as the decoder: the decoder takes no
/// share of it, so that the threads of a read of many pages do not meet on the list's count at every page.
[[nodiscard]] std::expected<TiffDecoder, IoError> open_tiff_decoder_in(const TiffDirectoryList& list,
                                                                       std::uint64_t index);

/// The pixel type the page becomes: gray unsigned 8/16 → `U8`/`U16`, gray signed 8/16 and float 32 →
/// `F32`, RGB and RGBA 8 → `Rgb`, palette 8/16 → `U8`/`U16` index planes. `UnsupportedPixelFormat` with
/// "Empty TIFF SampleFormat", "Mixed TIFF sample formats", the lossless refusal for 32-bit integers and
/// 64-bit samples, or "TIFF color type {}" (e.g. "Gray(12)", "CMYK(8)"); `Tiff` for photometric and
/// sample-count combinations that are not images of these kinds.
[[nodiscard]] std::expected<ij::core::PixelType, IoError> tiff_pixel_type(const TiffDecoder& decoder);

/// Where the page is stored as one uncompressed run of samples that can be read directly.
struct TiffPageInfo {
  std::uint64_t offset = 0;  ///< the first strip's file offset
  ij::core::PixelType pixel_type = ij::core::PixelType::U8;
};

/// The direct layout of the page, or nothing when the page is compressed, tiled, planar-separate, has a
/// predictor, non-contiguous strips or samples that need converting. Errors of `tiff_pixel_type`, and
/// `Tiff`/`Io` for unreadable tags.
[[nodiscard]] std::expected<std::optional<TiffPageInfo>, IoError> tiff_page_info(const TiffDecoder& decoder);

/// A plane stored as width × height samples from one byte offset.
struct RawPlaneRequest {
  std::filesystem::path path;  ///< for messages
  SharedFile file;
  std::uint64_t offset = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  ij::core::PixelType pixel_type = ij::core::PixelType::U8;
  bool little_endian = true;
};

/// Positioned reads of width × height × bytes per pixel bytes, with the byte-order conversion: one read for
/// a plane of up to 4 MiB, pieces of 4 MiB read and converted on the data-parallel pool for a larger one.
/// `Message` "Invalid TIFF plane dimensions" / `Message` "A decoded TIFF XY plane exceeds
/// the 256 MiB import limit" before anything is allocated; `Io` for a short read (the first piece's error).
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> read_tiff_strips(const RawPlaneRequest& request);

/// The page as a plane: the direct read when `tiff_page_info` allows it, else libtiff decodes all strips or
/// tiles (compression, predictor and planar configuration undone). Scratch for a strip or tile holds only
/// the rows of it that lie inside the page. With a `budget`, every read first takes its decoded bytes from
/// it. Errors: those of `tiff_pixel_type`, the plane-size texts above, `DimensionMismatch` for a decoded
/// size that does not match, `Tiff` for decoder errors (with libtiff's own text) and its limits,
/// `tiff_decode_budget_exceeded`, `Io`. The decoder is used by the calling thread only.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> read_tiff_plane(
    TiffDecoder& decoder, bool little_endian, TiffDecodeBudget* budget = nullptr);

/// Where `place_tiff_plane` left a page: decoded into the bytes given, or stored directly from `offset`.
struct TiffPagePlacement {
  std::optional<std::uint64_t> direct_offset;  ///< the page's samples, as the file stores them, start here
};

/// `read_tiff_plane` into bytes the caller holds (a plane of a `PlaneRun`), exactly the page's width ×
/// height samples of its pixel type: a page that needs decoding is decoded into `out`; a page stored as one
/// uncompressed run is left unread and its offset returned, so that adjacent pages can be read with one
/// read (and swapped when the file's byte order is not the host's). The budget is charged as by
/// `read_tiff_plane`. Its errors, and `DimensionMismatch` when `out` has another size.
[[nodiscard]] std::expected<TiffPagePlacement, IoError> place_tiff_plane(TiffDecoder& decoder,
                                                                         std::span<std::byte> out,
                                                                         TiffDecodeBudget* budget = nullptr);

/// The colour map (tag 320) of a palette or min-is-black page as 256 colours, the high byte of each 16-bit
/// component: entry i of an 8-bit map, or entry i × 257 of a 16-bit map (the index that a display range over
/// the full 16-bit scale maps to display index i). Nothing for other pages, other sample sizes, or a colour
/// map of the wrong length. `Tiff`/`Io` when the tag cannot be read.
[[nodiscard]] std::expected<std::optional<std::vector<ij::core::Rgb8>>, IoError> tiff_color_map(
    const TiffDecoder& decoder);

}  // namespace ij::io
