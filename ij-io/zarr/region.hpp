#pragma once
// Pixels of one Zarr resolution level: a rectangle of an XY plane or of an XZ or YZ section, for one
// channel and one frame, gathered through the chunk cache; the lazy plane provider of one XY plane; and the
// level's sections as its stack's slice source.

#include <cstdint>
#include <expected>
#include <string>

#include "ij-core/buffer.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/io_error.hpp"
#include "ij-io/zarr/level.hpp"

namespace ij::io {

/// The w × h pixels of `rect` (x, w along the horizontal axis, y, h along the vertical axis) of the
/// section through `position` on the fixed axis (XY: x, y, fixed z; XZ: x, z, fixed y; YZ: y, z, fixed x),
/// for `channel` (an index into the picked channels) and `frame`. Axes the level lacks count as size 1.
/// RGB levels give RGB planes; U8 8-bit, U16 16-bit, I8, I16 and F32 32-bit float planes. Errors: `Context`
/// "Zarr" "Zarr slice region is outside the source volume" (nothing read) or "Zarr {Xy|Xz|Yz} C{cc}
/// fixed{position} T{frame}: {reason}"; the conversion errors of the volume samples. Any thread.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> read_zarr_region(
    const ZarrLevelSource& level, ij::core::SliceAxis axis, std::uint64_t position, std::uint64_t channel,
    std::uint64_t frame, const ij::core::SelRect& rect);

/// The XY, XZ and YZ sections of a level, as its stack's slice source: `read_zarr_region` of the level, as
/// a shared plane or the error's display text. Holds the level alive. Any thread.
class ZarrSliceSource final : public ij::core::VolumeSliceSource {
 public:
  explicit ZarrSliceSource(SharedZarrLevel level) : level_(std::move(level)) {}

  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> slice(
      ij::core::SliceAxis axis, std::uint64_t position, std::uint64_t c, std::uint64_t t,
      const ij::core::SelRect& rect) const override;

 private:
  SharedZarrLevel level_;
};

/// The lazy provider of one XY plane of a level: channel `c` (an index into the picked channels), slice
/// `z`, frame `t`. Whole planes above 256 MiB at 4 bytes per pixel (3 for RGB) are refused; rectangles
/// are read through `read_zarr_region`.
class ZarrPlaneSource final : public ij::core::PlaneProvider {
 public:
  ZarrPlaneSource(SharedZarrLevel level, std::uint64_t c, std::uint64_t z, std::uint64_t t)
      : level_(std::move(level)), c_(c), z_(z), t_(t) {}

  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override;
  /// "Zarr C{c} Z{z} T{t}".
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return true; }
  [[nodiscard]] bool cacheable() const override { return true; }
  [[nodiscard]] ij::core::SharedPlane resident_plane() const override { return nullptr; }
  [[nodiscard]] bool supports_region_reads() const override { return true; }
  [[nodiscard]] ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override;

  /// The whole plane as a value, or the error.
  [[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> read_plane() const;

 private:
  SharedZarrLevel level_;
  std::uint64_t c_, z_, t_;
};

}  // namespace ij::io
