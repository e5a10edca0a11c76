/*
 * Turns a described collection and a choice of channels into image documents whose planes are read
 * on demand. check_zarr_open_plan runs first: it splits the flat selection into channel lists per
 * image, bounds the number of planes and confirms that the metadata files are as they were when
 * described. build_document then makes one stack per level from the same channel list, so a
 * position in that list, not the array's channel number, identifies a channel from there on. The
 * first error ends the call and no documents are returned.
 */
#include "ij-io/zarr/ngff/image_open.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "ij-core/numeric.hpp"
#include "ij-core/value_range.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/volume_data.hpp"
#include "ij-io/zarr/detail.hpp"
#include "ij-io/zarr/level.hpp"
#include "ij-io/zarr/region.hpp"

namespace ij::io {
namespace {

// The plane slots one image needs over all of its levels, at most the budget.
std::expected<void, IoError> check_plane_descriptors(const ZarrImageRef& image, std::uint64_t picked) {
  // The allowance is shared by all levels. For example, 2 channels, 50 slices and 100 frames take
  // 10000 slots for each level of that depth. Comparing before subtracting keeps the unsigned
  // remainder from wrapping.
  std::uint64_t left = max_zarr_plane_descriptors;
  for (const ZarrArray& level : image.levels) {
    const auto slot_product = ij::core::checked_product({picked, level.depth, level.frames});
    if (!slot_product) return std::unexpected(invalid_volume_dimensions());
    const std::uint64_t slots = *slot_product;
    if (slots > left)
      return std::unexpected(
          zarr_error("NGFF image exceeds one million plane descriptors across its resolution levels"));
    left -= slots;
  }
  return {};
}

}  // namespace

// Tells whether a file still matches its stamp. A file that was absent must still be absent, so
// one that has appeared since counts as a change. Failures of lstat other than ENOENT, and a file
// that can no longer be read, count as changes too.
bool zarr_metadata_unchanged(const MetadataStamp& stamp) {
  struct stat st {};
  if (::lstat(stamp.path.c_str(), &st) != 0) return errno == ENOENT && !stamp.present;
  if (!stamp.present) return false;
  // Only the bytes' length and hash tell a change: the file is not parsed again.
  auto now = read_metadata_stamp(stamp.path);
  return now && now->length == stamp.length && now->hash == stamp.hash;
}

// Returns one list per image, empty where nothing was picked, so that its indices match
// collection.images. The selection holds the channels of all images one after another: with images
// of 2 and 3 channels, entry 3 is channel 1 of the second image.
std::expected<std::vector<std::vector<std::uint64_t>>, IoError> check_zarr_open_plan(
    const ZarrCollection& collection, const std::vector<bool>& selected) {
  if (selected.size() != collection.channel_rows.size())
    return std::unexpected(zarr_error("Channel selection does not match the Zarr open plan"));
  if (std::find(selected.begin(), selected.end(), true) == selected.end())
    return std::unexpected(zarr_error("Select at least one Zarr channel"));

  std::vector<std::vector<std::uint64_t>> picked(collection.images.size());
  std::size_t row = 0;
  for (std::size_t i = 0; i < collection.images.size(); ++i) {
    const ZarrImageRef& image = collection.images[i];
    const std::uint64_t channels = image.levels.front().channels;
    // The rows were made from these images, so each image owns exactly its channel count of entries.
    for (std::uint64_t c = 0; c < channels && row < selected.size(); ++c, ++row)
      if (selected[row]) picked[i].push_back(c);
    // An image without picked channels is not opened, so neither its plane count nor its metadata
    // files are checked.
    if (picked[i].empty()) continue;
    if (auto r = check_plane_descriptors(image, picked[i].size()); !r)
      return std::unexpected(std::move(r).error());
    std::vector<const MetadataStamp*> stamps;
    for (const MetadataStamp& s : image.metadata_stamps) stamps.push_back(&s);
    for (const ZarrArray& level : image.levels)
      for (const MetadataStamp& s : level.metadata_files) stamps.push_back(&s);
    // A file the image and its level both list (an array at the image's own folder) is read once: equal
    // stamps get the same answer.
    for (std::size_t k = 0; k < stamps.size(); ++k) {
      const MetadataStamp* s = stamps[k];
      if (std::any_of(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(k),
                      [&](const MetadataStamp* earlier) { return *earlier == *s; }))
        continue;
      if (!zarr_metadata_unchanged(*s))
        return std::unexpected(zarr_error(fmt::format(
            "metadata changed or became unavailable; reopen the image to choose channels again: {}",
            s->path.string())));
    }
  }
  return picked;
}

namespace {

ij::core::PixelType level_pixel_type(const ZarrArray& level) {
  return level.rgb ? ij::core::PixelType::Rgb : plane_pixel_type(level.sample_type);
}

// One level's stack: a lazy plane per (c, z, t), channel fastest, reading through the level source.
std::expected<ij::core::SharedStack, IoError> level_stack(
    const ZarrArray& level, const std::shared_ptr<const ZarrLevelSource>& source, std::uint64_t channels) {
  // Slot (c, z, t) lands at c + channels × (z + depth × t); with 2 channels and 5 slices, c = 1, z
  // = 2, t = 1 is slot 15. The loop order must keep to this. The product in the reserve was
  // already bounded by check_plane_descriptors for the same number of channels.
  std::vector<ij::core::PlaneSlot> slots;
  slots.reserve(channels * level.depth * level.frames);
  for (std::uint64_t t = 0; t < level.frames; ++t)
    for (std::uint64_t z = 0; z < level.depth; ++z)
      for (std::uint64_t c = 0; c < channels; ++c)
        slots.push_back(ij::core::PlaneSlot::lazy(std::make_shared<const ZarrPlaneSource>(source, c, z, t)));
  auto stack = ij::core::Hyperstack::with_source(
      std::move(slots), {level.width, level.height, channels, level.depth, level.frames},
      level_pixel_type(level), std::make_shared<const ZarrSliceSource>(source));
  if (!stack) return std::unexpected(IoError::stack(std::move(stack).error()));
  return std::move(*stack);
}

// Without scales there is no calibration at all, rather than one of 1.0 pixel.
std::optional<ij::core::Calibration> calibration_of(const ZarrArray& level) {
  if (!level.scales) return std::nullopt;
  return ij::core::Calibration{level.scales->unit, level.scales->pixel_width, level.scales->pixel_height,
                               level.scales->z_spacing};
}

// Display ranges measured from the top-left 256 × 256 of the coarsest level, first slice and frame.
std::expected<void, IoError> derive_ranges(ij::core::ImageDocument& document,
                                           const ij::core::Hyperstack& coarsest) {
  // The rectangle is clipped to the plane, so a level smaller than 256 in either direction is
  // measured over its whole size there.
  const ij::core::SelRect rect{0, 0, std::min<std::uint64_t>(coarsest.width(), 256),
                               std::min<std::uint64_t>(coarsest.height(), 256)};
  for (std::uint64_t k = 0; k < document.displays.size(); ++k) {
    auto region = coarsest.plane_region_at_czt(k, 0, 0, rect);
    if (!region) return std::unexpected(IoError::stack(std::move(region).error()));
    auto& display = document.displays[k];
    const auto type = (*region)->pixel_type();
    if (type == ij::core::PixelType::U8 || type == ij::core::PixelType::Rgb) {
      display.min = 0.0;
      display.max = 255.0;
    } else {
      auto [lo, hi] = ij::core::min_max(**region);
      display.min = lo;
      // A region of one constant value would give an empty range; a constant 7 is shown from 7 to
      // 8 instead.
      display.max = hi > lo ? hi : lo + 1.0;
    }
  }
  return {};
}

// Builds the document of one image from its picked channels, which must not be empty. Every level
// is opened with the same list, so the stacks agree in their channels and a range measured on the
// last level applies to the first.
std::expected<ij::core::ImageDocument, IoError> build_document(const ZarrImageRef& image,
                                                               const std::vector<std::uint64_t>& picked) {
  std::optional<std::vector<std::string>> names;
  // A partial choice needs names even when the image has none: picking the last two of three
  // unnamed channels gives "C2" and "C3", which keeps their numbers in the file. When all are
  // picked and none is named, no names are stored.
  if (image.channel_names || picked.size() < image.levels.front().channels) {
    names.emplace();
    for (const std::uint64_t i : picked) names->push_back(zarr_channel_label(image, i));
  }
  std::vector<ij::core::ZarrPyramidLevel> levels;
  for (const ZarrArray& level : image.levels) {
    auto source = open_zarr_level(level, picked);
    if (!source) return std::unexpected(std::move(source).error());
    auto stack = level_stack(level, *source, picked.size());
    if (!stack) return std::unexpected(std::move(stack).error());
    levels.push_back({level.level_path, calibration_of(level), std::move(*stack)});
  }
  std::vector<ij::core::ChannelDisplay> displays;
  // Taken in the order of picked, the order in which the stacks hold their channels.
  for (const std::uint64_t i : picked) displays.push_back(image.channel_displays[i]);
  auto document = ij::core::ImageDocument::create(levels.front().stack, image.path, std::move(displays));
  if (!document) return std::unexpected(IoError::stack(std::move(document).error()));
  // Must come before the pyramid is built, because that moves levels away.
  if (image.derive_display_ranges)
    if (auto r = derive_ranges(*document, *levels.back().stack); !r)
      return std::unexpected(std::move(r).error());
  document->name = image.label;
  document->channel_names = std::move(names);
  document->calibration = calibration_of(image.levels.front());
  // A single level is already the document's own stack, so a pyramid is attached only from two
  // levels on. It includes the full-resolution level.
  if (levels.size() >= 2)
    document->pyramid =
        std::make_shared<const ij::core::ZarrPyramid>(ij::core::ZarrPyramid{image.path, std::move(levels)});
  return std::move(*document);
}

}  // namespace

// Opens the images with at least one selected channel, in collection order. The plan covers all of
// them before the first is built, so a stale file or an oversized image fails early. Errors from
// building are wrapped with the path of the image.
std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_image(
    ZarrCollection collection, const std::vector<bool>& selected) {
  auto plan = check_zarr_open_plan(collection, selected);
  if (!plan) return std::unexpected(std::move(plan).error());
  std::vector<ij::core::ImageDocument> documents;
  for (std::size_t i = 0; i < collection.images.size(); ++i) {
    if ((*plan)[i].empty()) continue;
    const ZarrImageRef& image = collection.images[i];
    auto document = build_document(image, (*plan)[i]);
    if (!document)
      return std::unexpected(zarr_error(fmt::format("{}: {}", image.path.string(), document.error().text())));
    documents.push_back(std::move(*document));
  }
  return documents;
}

// Opens everything found under the path by selecting each channel row. An empty collection result,
// which is not an error of the scan itself, becomes one here.
std::expected<std::vector<ij::core::ImageDocument>, IoError> open_zarr_path(
    const std::filesystem::path& path) {
  auto collection = open_zarr_collection(path);
  if (!collection) return std::unexpected(std::move(collection).error());
  if (!*collection) return std::unexpected(IoError::context("Zarr", "Path contains no Zarr stores"));
  const std::size_t entries = (*collection)->channel_rows.size();
  return open_zarr_image(std::move(**collection), std::vector<bool>(entries, true));
}

}  // namespace ij::io
