// DICOM PS3.5 A.4: encapsulated pixel data as a Basic Offset Table item, fragment items and a sequence
// delimiter; PS3.3 C.7.6.3 for the Extended Offset Table.

#include "ij-io/dicom/frame_table.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-io/dicom/detail.hpp"
#include "ij-io/limits.hpp"

namespace ij::io {

namespace {

// The decoded 8-byte header that stands before the offset table, each fragment and the closing
// delimiter. The length counts only the bytes after the header.
struct Item {
  std::uint16_t group, element;
  std::uint32_t length;
};

// Needs eight readable bytes at b. The bytes FE FF 00 E0 10 00 00 00 give group 0xFFFE, element
// 0xE000 and length 16.
Item item_at(const std::byte* b) {
  return Item{ij::core::load_le16(b), ij::core::load_le16(b + 2), ij::core::load_le32(b + 4)};
}

std::expected<Item, IoError> read_item(const SharedFile& file, std::uint64_t at) {
  std::array<std::byte, 8> b{};
  if (auto r = file.read_exact_at(at, b); !r) return std::unexpected(std::move(r).error());
  return item_at(b.data());
}

// Item headers read through a window of the file, so that a walk over many small fragments costs one read
// per 64 KiB rather than one per fragment. A header the window cannot hold (at the end of the file) is
// read on its own, which reports the short read.
class ItemWindow {
 public:
  ItemWindow(const SharedFile& file, std::uint64_t file_size) : file_(file), file_size_(file_size) {}

  std::expected<Item, IoError> at(std::uint64_t position) {
    // The whole 8-byte header must lie inside the window. With start_ 1000 and filled_ 65536,
    // position 66530 gives 65538 and forces a refill, although its first bytes are held. filled_
    // starts at 0, so the first call refills too.
    if (position < start_ || position - start_ + 8 > filled_) {
      // A position at or past the end counts as nothing left; the plain subtraction would wrap to
      // a huge value.
      const std::uint64_t left = position < file_size_ ? file_size_ - position : 0;
      if (left < 8) return read_item(file_, position);
      const std::uint64_t want = std::min<std::uint64_t>(left, bytes_.size());
      if (auto r = file_.read_exact_at(position, std::span(bytes_.data(), want)); !r)
        return std::unexpected(std::move(r).error());
      start_ = position;
      filled_ = want;
    }
    return item_at(bytes_.data() + (position - start_));
  }

 private:
  // Held by reference, so the file must outlive the window.
  const SharedFile& file_;
  std::uint64_t file_size_;
  std::vector<std::byte> bytes_ = std::vector<std::byte>(64 << 10);
  std::uint64_t start_ = 0, filled_ = 0;
};

IoError too_large_frame() {
  return dicom_error("A compressed DICOM frame exceeds the 256 MiB encoded limit");
}

// Sums the lengths of one frame's fragments against the same bound that a single fragment has, so
// splitting a frame gains it no room. An overflowing sum counts as too large.
bool fits_frame(std::span<const DicomFragment> fragments) {
  std::optional<std::uint64_t> total = 0;
  for (const auto& f : fragments)
    if (!(total = ij::core::checked_add(*total, f.length))) return false;
  return *total <= max_dicom_fragment_bytes;
}

}  // namespace

// Works in three steps: take the frame offsets from one of the two tables, walk the fragment items
// up to the delimiter, then give each frame the index of its first fragment. Without offsets, only
// one frame in total or one fragment per frame can be assigned.
std::expected<DicomFrameTable, IoError> build_frame_table(const SharedFile& file, std::uint64_t pixel_offset,
                                                          std::uint64_t number_of_frames,
                                                          const DicomDataSet& data_set) {
  auto bot = read_item(file, pixel_offset);
  if (!bot) return std::unexpected(std::move(bot).error());
  if (bot->group != 0xFFFE || bot->element != 0xE000)
    return std::unexpected(dicom_error("DICOM encapsulated PixelData has no Basic Offset Table"));
  // Entries are 32 bits wide, hence the multiple of four. The upper bound is tested before the
  // length is used to size a buffer.
  if (bot->length % 4 != 0 || bot->length > max_dicom_offset_table_bytes)
    return std::unexpected(dicom_error("Invalid DICOM Basic Offset Table length"));
  std::vector<std::uint64_t> offsets;
  if (bot->length > 0) {
    std::vector<std::byte> table(bot->length);
    if (auto r = file.read_exact_at(pixel_offset + 8, table); !r)
      return std::unexpected(std::move(r).error());
    offsets.resize(bot->length / 4);
    for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = ij::core::load_le32(table.data() + 4 * i);
  } else {
    // An empty basic table is legal, and only then is the extended one consulted. When that is
    // absent as well, offsets stays empty and the fragment count decides below.
    auto extended =
        dicom_uint64_list(data_set, DicomTag{0x7FE0, 0x0001}, "Invalid DICOM Extended Offset Table");
    if (!extended) return std::unexpected(std::move(extended).error());
    if (*extended) offsets = std::move(**extended);
  }
  auto file_size = file.size();
  if (!file_size) return std::unexpected(std::move(file_size).error());

  // Fragments in file order; a fragment's item offset is its data position less the item header and
  // `first_item`.
  const std::uint64_t first_item = pixel_offset + 8 + bot->length;
  std::vector<DicomFragment> fragments;
  ItemWindow window(file, *file_size);
  std::uint64_t at = first_item;
  for (;;) {
    auto item = window.at(at);
    if (!item) return std::unexpected(std::move(item).error());
    if (item->group == 0xFFFE && item->element == 0xE000) {
      // The end of the data becomes the position of the next item header. Every accepted fragment
      // moves the walk on by at least nine bytes, so the loop ends at a delimiter or with an
      // error.
      const auto end = ij::core::checked_add(at + 8, std::uint64_t{item->length});
      if (item->length < 1 || item->length > max_dicom_fragment_bytes || !end || *end > *file_size ||
          fragments.size() >= max_dicom_fragments)
        return std::unexpected(dicom_error("Invalid or oversized DICOM compressed fragment"));
      fragments.push_back({at + 8, item->length});
      at = *end;
      continue;
    }
    if (item->group == 0xFFFE && item->element == 0xE0DD) {
      if (item->length != 0) return std::unexpected(dicom_error("Invalid DICOM PixelData delimiter"));
      break;
    }
    return std::unexpected(dicom_error("Invalid DICOM compressed fragment tag"));
  }
  if (fragments.empty()) return std::unexpected(dicom_error("DICOM compressed PixelData is empty"));
  fragments.shrink_to_fit();
  static_assert(max_dicom_fragments <= std::numeric_limits<std::uint32_t>::max());
  // Offsets in the tables count from the first fragment's item header. With first_item 1016, the
  // first fragment's data lies at 1024 and gives 0; if it is 100 bytes long, the next data lies at
  // 1132 and gives 108.
  const auto item_offset = [&](const DicomFragment& f) { return f.offset - 8 - first_item; };

  std::vector<std::uint32_t> first;
  if (!offsets.empty()) {
    // One offset per frame, starting at 0 and strictly increasing: adjacent_find with
    // greater_equal finds a repeated or falling pair. This ensures that no frame is empty and that
    // no leading fragment is left without a frame.
    if (offsets.size() != number_of_frames || offsets.front() != 0 ||
        std::adjacent_find(offsets.begin(), offsets.end(), std::greater_equal<>()) != offsets.end())
      return std::unexpected(dicom_error("DICOM frame offset table does not match NumberOfFrames"));
    first.resize(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      // The binary search relies on the fragments being in file order. It yields the first item at
      // or after the offset, so equality must still be tested to refuse an offset that points into
      // the middle of a fragment.
      const auto it = std::ranges::lower_bound(fragments, offsets[i], {}, item_offset);
      if (it == fragments.end() || item_offset(*it) != offsets[i])
        return std::unexpected(dicom_error("DICOM frame offset does not point to a fragment"));
      first[i] = static_cast<std::uint32_t>(it - fragments.begin());
    }
    // Swapping with an empty vector releases the memory, which clear() would not have to do.
    std::vector<std::uint64_t>().swap(offsets);
    DicomFrameTable table(std::move(fragments), std::move(first));
    for (const DicomFrameFragments frame : table)
      if (!fits_frame(frame)) return std::unexpected(too_large_frame());
    return table;
  }
  if (number_of_frames == 1) {
    if (!fits_frame(fragments)) return std::unexpected(too_large_frame());
    return DicomFrameTable(std::move(fragments), {0});
  }
  // Fragment i is frame i. No size test is needed here, since the walk has already held each
  // fragment to the limit.
  if (number_of_frames == fragments.size()) {
    first.resize(fragments.size());
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint32_t>(i);
    return DicomFrameTable(std::move(fragments), std::move(first));
  }
  return std::unexpected(
      dicom_error("Multiframe compressed DICOM without frame offset tables requires one fragment per frame"));
}

}  // namespace ij::io
