#pragma once
// JPEG 2000 single-plane reading: JP2 files (ISO 15444-1 Annex I boxes) and bare codestreams (Annex A,
// the SIZ marker segment). The header checks are our own and run before OpenJPEG sees the data, so
// oversized images, absurd tile grids and layouts that a plane cannot hold are refused without
// allocating; the pixels are decoded by OpenJPEG from memory. The lossless encoder of the single-plane
// writer sits beside the decoder, behind the format's row.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "ij-core/buffer.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/jpeg2000/siz.hpp"

namespace ij::io {

/// What a JPEG 2000 file will decode to.
struct Jpeg2000Header {
  std::uint64_t width = 0;   ///< Xsiz − XOsiz
  std::uint64_t height = 0;  ///< Ysiz − YOsiz
  ij::core::PixelType pixel_type = ij::core::PixelType::U8;
  friend bool operator==(const Jpeg2000Header&, const Jpeg2000Header&) = default;
};

/// One JP2 box: where its content starts, where the box ends (both offsets into the bytes) and its type.
struct Jp2Box {
  std::uint64_t content_start = 0;
  std::uint64_t box_end = 0;
  std::array<char, 4> type{};
};

/// Validates the header of a JP2 file or a codestream and tells the plane it will give: one signed
/// component → 32-bit float, one unsigned component of 9 to 16 bits → 16-bit, of 1 to 8 bits → 8-bit,
/// three unsigned components of at most 8 bits → RGB. Every refusal is `Context` "JPEG2000" (a zero or
/// overflowing size is the `Message` "Invalid or overflowing volume dimensions"). Pure; any thread.
[[nodiscard]] std::expected<Jpeg2000Header, IoError> read_jpeg2000_header(std::span<const std::byte> bytes);

/// Whether OpenJPEG's bookkeeping for raw codestream `codestream` (the parameters of every tile, its
/// precincts, code blocks and packets, from SIZ and the COD, COC and POC segments of the main and tile-part
/// headers held in the bytes) stays within the 256 MiB decode budget. False as well when SIZ is truncated
/// or its tile grid is one `read_jpeg2000_header` refuses. Pure; any thread.
[[nodiscard]] bool jpeg2000_coding_within_budget(std::span<const std::byte> codestream);

/// The same for a codestream whose SIZ the caller has read already (`read_jpeg2000_siz` of its start).
[[nodiscard]] bool jpeg2000_coding_within_budget(std::span<const std::byte> codestream,
                                                 const Jpeg2000Siz& siz);

/// The box that starts at `offset`. `Context` "JPEG2000": "Truncated JP2 box", "Truncated extended JP2
/// box", "Invalid JP2 box length" (shorter than its header, or past the end of `bytes`). A length of 0
/// runs to the end of `bytes`.
[[nodiscard]] std::expected<Jp2Box, IoError> read_jp2_box(std::span<const std::byte> bytes,
                                                          std::uint64_t offset);

/// The same box read from `head`, the bytes of the file from `offset` on (the first 16 suffice), where the
/// box may run to `end` at most: the walk of a file that is not held in memory. The same refusals.
[[nodiscard]] std::expected<Jp2Box, IoError> read_jp2_box(std::span<const std::byte> head,
                                                          std::uint64_t offset, std::uint64_t end);

/// One plane from a JP2 file or codestream, after `read_jpeg2000_header`; OpenJPEG failures and layouts
/// that the decoded image turns out to have (sub-sampled, other colour spaces) are `Context` "JPEG2000";
/// `DimensionMismatch` when the samples do not fill the plane. Any thread.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> decode_jpeg2000(std::span<const std::byte> bytes);

/// Reads the whole file (at most 536,870,912 bytes, else `Context` "JPEG2000") and decodes it with
/// `decode_jpeg2000`. Open and read failures are `Io`.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> read_jpeg2000_file(
    const std::filesystem::path& path);

}  // namespace ij::io
