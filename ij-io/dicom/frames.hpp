#pragma once
// The pixels of an opened DICOM series (DICOM PS3.5 section 8 for native pixel data, Annex A.4 for
// encapsulated frames). A `DicomSeries` holds the ordered frame list of one series and a small cache of
// decoded compressed frames; every plane slot of the series' stack is a `DicomFrameSource` over it, and the
// series itself cuts the stack's XZ and YZ sections from one-row or one-column frame reads. Native frames
// are read row by row, only the requested rectangle; compressed frames are decoded whole once (RLE by the
// own decoder, JPEG, JPEG-LS and JPEG 2000 through GDCM) and then cropped from the cache. Decoding takes no
// lock: the cache mutex guards only its lookups and insertions.

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ij-core/buffer.hpp"
#include "ij-core/sel_rect.hpp"
#include "ij-core/stack.hpp"
#include "ij-io/dicom/file.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// A least-recently-used table from a frame position to its decoded plane, bounded by an entry count and by
/// the planes' total weight (width × height × bytes per pixel). Not thread-safe: the series guards it.
class DecodedFrameCache {
 public:
  DecodedFrameCache(std::uint64_t max_entries, std::uint64_t max_bytes) noexcept
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  /// The plane of position k, marked most recently used; null on a miss.
  [[nodiscard]] ij::core::SharedPlane find(std::uint64_t k);
  /// Stores `plane` under k (replacing an entry for k), first dropping least recently used entries while
  /// the table is full or the weight would exceed the limit. A plane heavier than the limit is not stored.
  void insert(std::uint64_t k, ij::core::SharedPlane plane);

  [[nodiscard]] std::uint64_t size() const noexcept { return map_.size(); }
  [[nodiscard]] std::uint64_t weight() const noexcept { return weight_; }

 private:
  struct Entry {
    std::uint64_t key;
    ij::core::SharedPlane plane;
  };
  void erase(std::list<Entry>::iterator it);

  std::uint64_t max_entries_, max_bytes_;
  std::uint64_t weight_ = 0;
  std::list<Entry> lru_;  ///< most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> map_;
};

/// What decoding needs of one frame of a series: 32 bytes, so that a million frames stay cheap.
struct DicomSeriesFrame {
  const DicomFileInfo* file = nullptr;  ///< held by the series
  std::uint64_t frame_index = 0;        ///< the frame's index within its file
  double rescale_slope = 1.0;
  double rescale_intercept = 0.0;
};

/// One opened series: the ordered frames (position k is plane z + Z·t of the stack), the grid, the float
/// output flag and the decoded-frame cache. Shared by the stack's frame sources and the stack itself, whose
/// section source it is. Every member but the cache is fixed at construction.
class DicomSeries final : public ij::core::VolumeSliceSource {
 public:
  /// `files` holds every file that a frame names.
  DicomSeries(std::vector<DicomSeriesFrame> frames, std::vector<std::shared_ptr<const DicomFileInfo>> files,
              std::uint64_t width, std::uint64_t height, std::uint64_t slices, std::uint64_t time_points,
              bool float_output);

  /// XY: `decode_dicom_frame` of plane (position, t). XZ and YZ: the section at row or column `position`,
  /// built from one-row (XZ) or one-column (YZ) region reads of each slice in the rectangle, bounded to
  /// 64 MiB before any read. Errors as display texts.
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> slice(
      ij::core::SliceAxis axis, std::uint64_t position, std::uint64_t c, std::uint64_t t,
      const ij::core::SelRect& rect) const override;

  [[nodiscard]] const std::vector<DicomSeriesFrame>& frames() const noexcept { return frames_; }
  [[nodiscard]] std::uint64_t width() const noexcept { return width_; }
  [[nodiscard]] std::uint64_t height() const noexcept { return height_; }
  [[nodiscard]] std::uint64_t channels() const noexcept { return 1; }
  [[nodiscard]] std::uint64_t slices() const noexcept { return slices_; }
  [[nodiscard]] std::uint64_t time_points() const noexcept { return time_points_; }
  [[nodiscard]] bool float_output() const noexcept { return float_output_; }
  /// The pixel type of every plane and section: RGB, 32-bit float (signed or rescaled), else 8- or 16-bit.
  [[nodiscard]] ij::core::PixelType pixel_type() const noexcept;

  /// The cached decoded plane of position k (marked most recently used), or null.
  [[nodiscard]] ij::core::SharedPlane cached_frame(std::uint64_t k) const;
  void cache_frame(std::uint64_t k, ij::core::SharedPlane plane) const;
  /// Entries and bytes held by the decoded-frame cache.
  [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> cache_usage() const;

 private:
  std::vector<DicomSeriesFrame> frames_;
  std::vector<std::shared_ptr<const DicomFileInfo>> files_;
  std::uint64_t width_, height_, slices_, time_points_;
  bool float_output_;
  mutable std::mutex cache_mutex_;  ///< guards cache_ only; never held while a frame is read or decoded
  mutable DecodedFrameCache cache_;
};

using SharedDicomSeries = std::shared_ptr<const DicomSeries>;

/// The lazy provider of plane k of a series.
class DicomFrameSource final : public ij::core::PlaneProvider {
 public:
  DicomFrameSource(SharedDicomSeries series, std::uint64_t index)
      : series_(std::move(series)), index_(index) {}
  [[nodiscard]] std::expected<ij::core::SharedPlane, std::string> load() const override;
  /// "DICOM source frame {index + 1}"
  [[nodiscard]] std::string describe() const override;
  [[nodiscard]] bool is_lazy() const override { return true; }
  [[nodiscard]] bool cacheable() const override { return true; }
  /// True for native pixel data, whose rectangles are read directly from the file.
  [[nodiscard]] bool supports_region_reads() const override;
  [[nodiscard]] ij::core::RegionRead load_region(const ij::core::SelRect& rect) const override;

 private:
  SharedDicomSeries series_;
  std::uint64_t index_;
};

/// The rectangle `rect` of frame position k of `series`, in the series' pixel type: native frames read only
/// the rectangle's rows; compressed frames are decoded whole (or taken from the cache) and cropped.
[[nodiscard]] std::expected<ij::core::SharedPlane, IoError> decode_dicom_frame(const DicomSeries& series,
                                                                               std::uint64_t k,
                                                                               const ij::core::SelRect& rect);

/// Converts the stored samples of w × h pixels into a plane. Colour: RGB (planar or interleaved input).
/// Gray: each sample (one byte, or a little-endian 16-bit word swapped first when `big_endian`) is shifted
/// right by HighBit − BitsStored + 1 and masked to BitsStored bits; with `float_output` it is sign-extended
/// when signed and rescaled (v × slope + intercept in double precision, rounded to float32, refusing results
/// float32 cannot hold), otherwise kept as an 8- or 16-bit value.
[[nodiscard]] std::expected<ij::core::PlaneBuffer, IoError> dicom_samples_to_plane(
    std::span<const std::uint8_t> bytes, const DicomSampleLayout& layout, bool big_endian, bool planar,
    double rescale_slope, double rescale_intercept, std::uint64_t w, std::uint64_t h, bool float_output);

}  // namespace ij::io
