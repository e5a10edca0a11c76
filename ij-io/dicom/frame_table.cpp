// DICOM PS3.5 A.4: encapsulated pixel data as a Basic Offset Table item, fragment items and a sequence
// delimiter; PS3.3 C.7.6.3 for the Extended Offset Table.

#include "ij-io/dicom/frame_table.hpp"

#include <algorithm>
#include <array>

#include "ij-core/bytes.hpp"
#include "ij-io/dicom/detail.hpp"
#include "ij-io/limits.hpp"

namespace ij::io {

namespace {


struct Item {
  std::uint16_t group, element;
  std::uint32_t length;
};

std::expected<Item, IoError> read_item(const SharedFile& file, std::uint64_t at) {
  std::array<std::byte, 8> b{};
  if (auto r = file.read_exact_at(at, b); !r) return std::unexpected(std::move(r).error());
  return Item{ij::core::load_le16(b.data()), ij::core::load_le16(b.data() + 2),
              ij::core::load_le32(b.data() + 4)};
}

IoError too_large_frame() { return dicom_error("A compressed DICOM frame exceeds the 256 MiB encoded limit"); }

bool fits_frame(std::span<const DicomFragment> fragments) {
  std::uint64_t total = 0;
  for (const auto& f : fragments)
    if (__builtin_add_overflow(total, f.length, &total)) return false;
  return total <= max_dicom_fragment_bytes;
}

}  // namespace

std::expected<std::vector<DicomFrameFragments>, IoError> build_frame_table(const SharedFile& file,
                                                                           std::uint64_t pixel_offset,
                                                                           std::uint64_t number_of_frames,
                                                                           const DicomDataSet& data_set) {
  auto bot = read_item(file, pixel_offset);
  if (!bot) return std::unexpected(std::move(bot).error());
  if (bot->group != 0xFFFE || bot->element != 0xE000)
    return std::unexpected(dicom_error("DICOM encapsulated PixelData has no Basic Offset Table"));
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
    auto extended =
        dicom_uint64_list(data_set, DicomTag{0x7FE0, 0x0001}, "Invalid DICOM Extended Offset Table");
    if (!extended) return std::unexpected(std::move(extended).error());
    if (*extended) offsets = std::move(**extended);
  }
  auto file_size = file.size();
  if (!file_size) return std::unexpected(std::move(file_size).error());

  // Fragments with their item offsets (from the first fragment's item tag).
  const std::uint64_t first_item = pixel_offset + 8 + bot->length;
  std::vector<DicomFragment> fragments;
  std::vector<std::uint64_t> item_offsets;
  std::uint64_t at = first_item;
  for (;;) {
    auto item = read_item(file, at);
    if (!item) return std::unexpected(std::move(item).error());
    if (item->group == 0xFFFE && item->element == 0xE000) {
      std::uint64_t end = 0;
      if (item->length < 1 || item->length > max_dicom_fragment_bytes ||
          __builtin_add_overflow(at + 8, std::uint64_t{item->length}, &end) || end > *file_size ||
          fragments.size() >= max_dicom_fragments)
        return std::unexpected(dicom_error("Invalid or oversized DICOM compressed fragment"));
      item_offsets.push_back(at - first_item);
      fragments.push_back({at + 8, item->length});
      at = end;
      continue;
    }
    if (item->group == 0xFFFE && item->element == 0xE0DD) {
      if (item->length != 0) return std::unexpected(dicom_error("Invalid DICOM PixelData delimiter"));
      break;
    }
    return std::unexpected(dicom_error("Invalid DICOM compressed fragment tag"));
  }
  if (fragments.empty()) return std::unexpected(dicom_error("DICOM compressed PixelData is empty"));

  std::vector<DicomFrameFragments> frames;
  if (!offsets.empty()) {
    if (offsets.size() != number_of_frames || offsets.front() != 0 ||
        std::adjacent_find(offsets.begin(), offsets.end(), std::greater_equal<>()) != offsets.end())
      return std::unexpected(dicom_error("DICOM frame offset table does not match NumberOfFrames"));
    std::vector<std::size_t> first(offsets.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      const auto it = std::lower_bound(item_offsets.begin(), item_offsets.end(), offsets[i]);
      if (it == item_offsets.end() || *it != offsets[i])
        return std::unexpected(dicom_error("DICOM frame offset does not point to a fragment"));
      first[i] = static_cast<std::size_t>(it - item_offsets.begin());
    }
    frames.reserve(offsets.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      const std::size_t stop = i + 1 < first.size() ? first[i + 1] : fragments.size();
      DicomFrameFragments frame(fragments.begin() + static_cast<std::ptrdiff_t>(first[i]),
                                fragments.begin() + static_cast<std::ptrdiff_t>(stop));
      if (!fits_frame(frame)) return std::unexpected(too_large_frame());
      frames.push_back(std::move(frame));
    }
    return frames;
  }
  if (number_of_frames == 1) {
    if (!fits_frame(fragments)) return std::unexpected(too_large_frame());
    frames.push_back(std::move(fragments));
    return frames;
  }
  if (number_of_frames == fragments.size()) {
    frames.reserve(fragments.size());
    for (const auto& f : fragments) frames.push_back({f});
    return frames;
  }
  return std::unexpected(
      dicom_error("Multiframe compressed DICOM without frame offset tables requires one fragment per frame"));
}

}  // namespace ij::io
