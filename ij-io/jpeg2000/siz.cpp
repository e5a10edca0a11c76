// The JPEG 2000 SIZ marker segment, ITU-T T.800 A.5.1 (Table A.9 for the fields, A.10 for Ssiz).

#include "ij-io/jpeg2000/siz.hpp"

#include <algorithm>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"

namespace ij::io {

namespace {

// SOC, SIZ marker, Lsiz and the fixed fields up to Csiz.
constexpr std::size_t fixed_bytes = 42;
constexpr std::size_t component_bytes = 3;

// Does no bounds check, so callers must first make sure that `at` lies inside `b`.
std::uint8_t siz_byte(std::span<const std::byte> b, std::size_t at) {
  return std::to_integer<std::uint8_t>(b[at]);
}

// Rounds up by adding one for a remainder: extent 1000, tile origin 0 and tile 256 give 3 + 1 = 4
// tiles. An extent equal to the tile origin gives 0, not an empty result.
std::optional<std::uint64_t> tiles_along(std::uint32_t extent, std::uint32_t image_origin,
                                         std::uint32_t tile_origin, std::uint32_t tile) {
  // Comparing with `extent` as well keeps the subtraction below from wrapping, since nothing here
  // requires the image origin to lie within the extent.
  if (tile == 0 || tile_origin > image_origin || tile_origin > extent) return std::nullopt;
  const std::uint64_t span = std::uint64_t{extent} - tile_origin;
  return span / tile + (span % tile != 0);
}

}  // namespace

std::optional<std::uint64_t> Jpeg2000Siz::tile_columns() const noexcept {
  return tiles_along(xsiz, xosiz, xtosiz, xtsiz);
}

std::optional<std::uint64_t> Jpeg2000Siz::tile_rows() const noexcept {
  return tiles_along(ysiz, yosiz, ytosiz, ytsiz);
}

std::optional<std::uint64_t> Jpeg2000Siz::tile_count() const noexcept {
  const auto columns = tile_columns(), rows = tile_rows();
  if (!columns || !rows) return std::nullopt;
  // Both counts are below 2^32, so their product fits in 64 bits; an empty result comes from a
  // refused axis.
  return ij::core::checked_mul(*columns, *rows);
}

bool Jpeg2000Siz::has_valid_tile_grid() const noexcept {
  // OpenJPEG keeps grid coordinates in signed 32-bit integers.
  constexpr std::uint32_t below = 1u << 31;
  if (xsiz >= below || ysiz >= below || xtsiz >= below || ytsiz >= below) return false;
  const auto tiles = tile_count();
  return tiles && *tiles <= max_jpeg2000_tiles;
}

std::expected<Jpeg2000Siz, Jpeg2000SizAbsence> read_jpeg2000_siz(std::span<const std::byte> c) {
  using ij::core::load_be16;
  using ij::core::load_be32;
  // The size test comes first so that the four byte reads stay in range; input under 4 bytes
  // therefore counts as `Missing`, not `Truncated`.
  if (c.size() < 4 || siz_byte(c, 0) != 0xFF || siz_byte(c, 1) != 0x4F || siz_byte(c, 2) != 0xFF ||
      siz_byte(c, 3) != 0x51)
    return std::unexpected(Jpeg2000SizAbsence::Missing);
  // From here on the fixed-offset loads are in range and the subtraction that sizes `held` cannot
  // wrap.
  if (c.size() < fixed_bytes) return std::unexpected(Jpeg2000SizAbsence::Truncated);
  Jpeg2000Siz siz{.lsiz = load_be16(c, 4),
                  .rsiz = load_be16(c, 6),
                  .xsiz = load_be32(c, 8),
                  .ysiz = load_be32(c, 12),
                  .xosiz = load_be32(c, 16),
                  .yosiz = load_be32(c, 20),
                  .xtsiz = load_be32(c, 24),
                  .ytsiz = load_be32(c, 28),
                  .xtosiz = load_be32(c, 32),
                  .ytosiz = load_be32(c, 36),
                  .csiz = load_be16(c, 40),
                  .components = {}};
  // The bytes present cap the declared count, which also bounds the reservation: 50 bytes with a
  // `csiz` of 3 hold (50 − 42) / 3 = 2 whole records. `lsiz` plays no part.
  const std::size_t held = std::min<std::size_t>(siz.csiz, (c.size() - fixed_bytes) / component_bytes);
  siz.components.reserve(held);
  for (std::size_t i = 0; i < held; ++i) {
    const std::size_t at = fixed_bytes + component_bytes * i;
    siz.components.push_back({.ssiz = siz_byte(c, at), .dx = siz_byte(c, at + 1), .dy = siz_byte(c, at + 2)});
  }
  return siz;
}

}  // namespace ij::io
