#pragma once
// Where the encoded bytes of every frame of an encapsulated DICOM PixelData value lie (DICOM PS3.5 A.4):
// the Basic Offset Table, else the Extended Offset Table, and the fragment item headers. No fragment data
// is read.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ij-io/dicom/header.hpp"
#include "ij-io/file/shared_file.hpp"
#include "ij-io/io_error.hpp"

namespace ij::io {

/// One fragment of encoded pixel data.
struct DicomFragment {
  std::uint64_t offset = 0;  ///< file position of the first data byte, after the 8-byte item header
  std::uint64_t length = 0;  ///< 1 … 268,435,456 bytes
  friend bool operator==(const DicomFragment&, const DicomFragment&) = default;
};

/// The fragments of one frame, in order; their bytes concatenated are the frame's codestream.
using DicomFrameFragments = std::span<const DicomFragment>;

/// Every frame's fragments as one flat table: the fragments in file order, and each frame's first
/// fragment. A million fragments cost 20 bytes each, and no allocation per frame.
class DicomFrameTable {
 public:
  DicomFrameTable() = default;
  /// `first` holds one increasing index per frame, the first of them 0, each below `fragments.size()`.
  DicomFrameTable(std::vector<DicomFragment> fragments, std::vector<std::uint32_t> first)
      : fragments_(std::move(fragments)), first_(std::move(first)) {}

  [[nodiscard]] std::size_t size() const noexcept { return first_.size(); }
  [[nodiscard]] bool empty() const noexcept { return first_.empty(); }
  /// The fragments of frame i < size().
  [[nodiscard]] DicomFrameFragments operator[](std::size_t i) const noexcept {
    const std::size_t stop = i + 1 < first_.size() ? first_[i + 1] : fragments_.size();
    return DicomFrameFragments(fragments_).subspan(first_[i], stop - first_[i]);
  }
  [[nodiscard]] DicomFrameFragments front() const noexcept { return (*this)[0]; }
  [[nodiscard]] DicomFrameFragments back() const noexcept { return (*this)[size() - 1]; }
  /// All fragments, in file order.
  [[nodiscard]] std::span<const DicomFragment> fragments() const noexcept { return fragments_; }

  class Iterator {
   public:
    using value_type = DicomFrameFragments;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const DicomFrameTable* table, std::size_t i) : table_(table), i_(i) {}
    DicomFrameFragments operator*() const noexcept { return (*table_)[i_]; }
    Iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++i_;
      return before;
    }
    friend bool operator==(const Iterator&, const Iterator&) = default;

   private:
    const DicomFrameTable* table_ = nullptr;
    std::size_t i_ = 0;
  };
  [[nodiscard]] Iterator begin() const noexcept { return {this, 0}; }
  [[nodiscard]] Iterator end() const noexcept { return {this, size()}; }

  friend bool operator==(const DicomFrameTable&, const DicomFrameTable&) = default;

 private:
  std::vector<DicomFragment> fragments_;
  std::vector<std::uint32_t> first_;
};

/// One fragment list per frame, in frame order, for the encapsulated PixelData value starting at
/// `pixel_offset`. `number_of_frames` is 1 … 1,000,000; `data_set` supplies the Extended Offset Table.
/// Refusals are `Context` "DICOM", read failures `Io`. Positioned reads only; any thread.
[[nodiscard]] std::expected<DicomFrameTable, IoError> build_frame_table(const SharedFile& file,
                                                                        std::uint64_t pixel_offset,
                                                                        std::uint64_t number_of_frames,
                                                                        const DicomDataSet& data_set);

}  // namespace ij::io
