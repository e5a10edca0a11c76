#pragma once
// The SIZ marker segment of a JPEG 2000 codestream (ITU-T T.800 A.5.1): the reference grid, the image and
// tile offsets, the tile size and one record per component. It follows the SOC marker at the start of
// every codestream, so its fields sit at fixed offsets. Read once here; the header checks, the decoder, the
// coding budget and the DICOM preflight judge the fields each by their own rules.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace ij::io {

/// One component record of SIZ (Ssiz, XRsiz, YRsiz).
struct Jpeg2000Component {
  std::uint8_t ssiz = 0;  ///< bit 7: signed samples; bits 0–6: bit depth − 1
  std::uint8_t dx = 0;    ///< XRsiz: horizontal sampling step on the reference grid (1 to 255; 0 is invalid)
  std::uint8_t dy = 0;    ///< YRsiz: vertical sampling step

  /// Bits per sample, 1 to 128 as stored (the standard allows 38).
  [[nodiscard]] unsigned precision() const noexcept { return (ssiz & 0x7Fu) + 1u; }
  [[nodiscard]] bool is_signed() const noexcept { return (ssiz & 0x80u) != 0; }
};

/// The SIZ segment as stored. Offsets are from the codestream's first byte: SOC (FF 4F) at 0, the SIZ
/// marker (FF 51) at 2, Lsiz at 4, then the fields below in order, each big-endian.
struct Jpeg2000Siz {
  std::uint16_t lsiz = 0;    ///< at 4: the segment's length without the marker, 38 + 3 × Csiz when sound
  std::uint16_t rsiz = 0;    ///< at 6: capabilities (profile)
  std::uint32_t xsiz = 0;    ///< at 8: width of the reference grid
  std::uint32_t ysiz = 0;    ///< at 12: height of the reference grid
  std::uint32_t xosiz = 0;   ///< at 16: horizontal offset of the image area on the grid
  std::uint32_t yosiz = 0;   ///< at 20: vertical offset of the image area
  std::uint32_t xtsiz = 0;   ///< at 24: tile width
  std::uint32_t ytsiz = 0;   ///< at 28: tile height
  std::uint32_t xtosiz = 0;  ///< at 32: horizontal offset of the first tile
  std::uint32_t ytosiz = 0;  ///< at 36: vertical offset of the first tile
  std::uint16_t csiz = 0;    ///< at 40: number of components
  /// From 42, three bytes each: the records of the components the bytes hold (all `csiz` of them when
  /// `has_all_components`, fewer for a header cut short).
  std::vector<Jpeg2000Component> components;

  /// Whether every component record declared by `csiz` was read.
  [[nodiscard]] bool has_all_components() const noexcept { return components.size() == csiz; }
  /// Whether the image area starts inside the reference grid (XOsiz ≤ Xsiz, YOsiz ≤ Ysiz); `width` and
  /// `height` need it.
  [[nodiscard]] bool has_valid_origin() const noexcept { return xosiz <= xsiz && yosiz <= ysiz; }
  /// Width and height of the image area, Xsiz − XOsiz and Ysiz − YOsiz. Precondition: `has_valid_origin`.
  [[nodiscard]] std::uint64_t width() const noexcept { return std::uint64_t{xsiz} - xosiz; }
  [[nodiscard]] std::uint64_t height() const noexcept { return std::uint64_t{ysiz} - yosiz; }
  /// Tile columns and rows, ⌈(Xsiz − XTOsiz) / XTsiz⌉ and ⌈(Ysiz − YTOsiz) / YTsiz⌉, or nothing when a tile
  /// size is zero or the first tile starts past the image area (XTOsiz > XOsiz, YTOsiz > YOsiz) or the grid.
  [[nodiscard]] std::optional<std::uint64_t> tile_columns() const noexcept;
  [[nodiscard]] std::optional<std::uint64_t> tile_rows() const noexcept;
  /// Columns × rows of the tile grid, or nothing as for `tile_columns`.
  [[nodiscard]] std::optional<std::uint64_t> tile_count() const noexcept;
  /// The tile grid that OpenJPEG is given: tiles of a nonzero size whose first one starts at or before the
  /// image area, every coordinate below 2^31 and at most `max_jpeg2000_tiles` tiles.
  [[nodiscard]] bool has_valid_tile_grid() const noexcept;
  /// Offset of the first byte after the segment (4 + Lsiz): where the next main-header segment starts.
  [[nodiscard]] std::size_t end_offset() const noexcept { return 4 + std::size_t{lsiz}; }
};

/// Why `read_jpeg2000_siz` found no segment.
enum class Jpeg2000SizAbsence : std::uint8_t {
  Missing,    ///< the bytes do not start with SOC and the SIZ marker
  Truncated,  ///< the markers are there, the 38 bytes of fixed fields are not
};

/// Reads SIZ from the start of a raw codestream: the fixed fields and as many component records as the
/// bytes hold (at most `csiz`). Judges no value. Pure; any thread.
[[nodiscard]] std::expected<Jpeg2000Siz, Jpeg2000SizAbsence> read_jpeg2000_siz(
    std::span<const std::byte> codestream);

}  // namespace ij::io
