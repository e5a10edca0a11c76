/*
 * Checks a channel selection against the Zarr images before they are opened, and splits it into
 * channel numbers per image. Each image with a selected channel must fit the plane budget, and its
 * metadata files must still match the stamps taken earlier. Images without a selected channel skip
 * both checks and keep an empty entry, so the result stays aligned with the image list.
 */
#include "ij-io/zarr/image_open.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"

namespace ij::io {
namespace {

IoError zarr_error(std::string text) { return IoError::context("Zarr", std::move(text)); }

// The plane slots one image needs over all of its levels, at most the budget.
std::expected<void, IoError> check_plane_descriptors(const ZarrImageRef& image, std::uint64_t picked) {
  // Each level's slots are subtracted from what is left, so no running total can overflow. Three
  // channels, depth 100 and 10 frames take 3000 slots.
  std::uint64_t left = max_zarr_plane_descriptors;
  for (const ZarrArray& level : image.levels) {
    std::uint64_t slots = 0;
    if (__builtin_mul_overflow(picked, level.depth, &slots) || __builtin_mul_overflow(slots, level.frames, &slots))
      return std::unexpected(invalid_volume_dimensions());
    if (slots > left)
      return std::unexpected(
          zarr_error("NGFF image exceeds one million plane descriptors across its resolution levels"));
    left -= slots;
  }
  return {};
}

}  // namespace

// A file that was absent must still be absent; another `lstat` error counts as a change. A present
// file is read again and compared by length and hash, not by its times.
bool zarr_metadata_unchanged(const MetadataStamp& stamp) {
  struct stat st {};
  if (::lstat(stamp.path.c_str(), &st) != 0) return errno == ENOENT && !stamp.present;
  if (!stamp.present) return false;
  auto now = read_metadata_document(stamp.path);
  return now && now->stamp.length == stamp.length && now->stamp.hash == stamp.hash;
}

std::expected<std::vector<std::vector<std::uint64_t>>, IoError> check_zarr_open_plan(
    const ZarrCollection& collection, const std::vector<bool>& selected) {
  if (selected.size() != collection.channel_rows.size())
    return std::unexpected(zarr_error("Channel selection does not match the Zarr open plan"));
  if (std::find(selected.begin(), selected.end(), true) == selected.end())
    return std::unexpected(zarr_error("Select at least one Zarr channel"));

  std::vector<std::vector<std::uint64_t>> picked(collection.images.size());
  // `row` runs on across images: with 2 and 3 channels, the selection 0,1,1,0,1 gives {1} and
  // {0,2}.
  std::size_t row = 0;
  for (std::size_t i = 0; i < collection.images.size(); ++i) {
    const ZarrImageRef& image = collection.images[i];
    const std::uint64_t channels = image.levels.front().channels;
    // The rows were made from these images, so each image owns exactly its channel count of entries.
    for (std::uint64_t c = 0; c < channels && row < selected.size(); ++c, ++row)
      if (selected[row]) picked[i].push_back(c);
    if (picked[i].empty()) continue;
    if (auto r = check_plane_descriptors(image, picked[i].size()); !r) return std::unexpected(std::move(r).error());
    std::vector<const MetadataStamp*> stamps;
    for (const MetadataStamp& s : image.metadata_stamps) stamps.push_back(&s);
    for (const ZarrArray& level : image.levels)
      for (const MetadataStamp& s : level.metadata_files) stamps.push_back(&s);
    for (const MetadataStamp* s : stamps)
      if (!zarr_metadata_unchanged(*s))
        return std::unexpected(zarr_error(fmt::format(
            "metadata changed or became unavailable; reopen the image to choose channels again: {}", s->path.string())));
  }
  return picked;
}

}  // namespace ij::io
