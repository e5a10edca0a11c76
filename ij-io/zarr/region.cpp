#include "ij-io/zarr/region.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ij-core/numeric.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/zarr/array_metadata.hpp"
#include "ij-io/zarr/chunk_cache.hpp"
#include "ij-io/zarr/detail.hpp"

namespace ij::io {
namespace {

using ij::core::SliceAxis;

struct AxisRoles {
  std::string_view horizontal, vertical, fixed, name;
};

AxisRoles roles(SliceAxis axis) {
  switch (axis) {
    case SliceAxis::XZ:
      return {"x", "z", "y", "Xz"};
    case SliceAxis::YZ:
      return {"y", "z", "x", "Yz"};
    case SliceAxis::XY:
      break;
  }
  return {"x", "y", "z", "Xy"};
}

IoError outside() { return zarr_error("Zarr slice region is outside the source volume"); }

zarr::DataType element_type(VolumeSampleType type) {
  switch (type) {
    case VolumeSampleType::U8:
      return zarr::DataType(zarr::DataTypeId::UInt8);
    case VolumeSampleType::I8:
      return zarr::DataType(zarr::DataTypeId::Int8);
    case VolumeSampleType::U16:
      return zarr::DataType(zarr::DataTypeId::UInt16);
    case VolumeSampleType::I16:
      return zarr::DataType(zarr::DataTypeId::Int16);
    case VolumeSampleType::F32:
      break;
  }
  return zarr::DataType(zarr::DataTypeId::Float32);
}

// Sample k of output pixel (i, j) is subset element j·sv + i·sh + k·sc; one typed loop per sample size.
template <class T>
void gather(const std::uint8_t* from, std::uint8_t* to, std::uint64_t w, std::uint64_t h, std::uint64_t e,
            std::uint64_t sh, std::uint64_t sv, std::uint64_t sc) {
  for (std::uint64_t j = 0; j < h; ++j)
    for (std::uint64_t i = 0; i < w; ++i)
      for (std::uint64_t k = 0; k < e; ++k) {
        T v;
        std::memcpy(&v, from + (j * sv + i * sh + k * sc) * sizeof(T), sizeof(T));
        std::memcpy(to, &v, sizeof(T));
        to += sizeof(T);
      }
}

// Regions of at least this many chunks list the folders of their chunks once instead of looking each one up.
constexpr std::uint64_t min_listed_chunks = 256;

// Which of the chunks a box touches (in C order of the grid) are known not to be stored, from one listing
// of each folder that holds their keys. A folder holding many more names than the box has chunks is not
// listed (its chunks are looked up one by one), so listing costs at most a few names per chunk. All false
// when the store cannot list; the store's error when a listing fails.
zarr::Result<std::vector<bool>> chunks_not_stored(const zarr::Array& key_array,
                                                  const std::vector<std::vector<std::uint64_t>>& chunks) {
  std::vector<bool> missing;
  std::size_t names_left = 4 * chunks.size();
  struct Folder {
    bool listed = false;
    std::unordered_set<std::string> names;
  };
  std::unordered_map<std::string, Folder> folders;
  std::vector<std::pair<const Folder*, std::string>> placed;
  placed.reserve(chunks.size());
  for (const auto& indices : chunks) {
    std::string key = key_array.chunk_key(indices);
    const std::size_t slash = key.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : key.substr(0, slash);
    std::string name = slash == std::string::npos ? std::move(key) : key.substr(slash + 1);
    auto [it, added] = folders.try_emplace(std::move(folder));
    if (added && names_left > 0) {
      auto names = key_array.store()->list(it->first, names_left);
      if (!names) return std::unexpected(std::move(names).error());
      if (*names) {
        names_left -= (*names)->size();
        it->second.listed = true;
        it->second.names.insert(std::make_move_iterator((*names)->begin()),
                                std::make_move_iterator((*names)->end()));
      }
    }
    placed.emplace_back(&it->second, std::move(name));
  }
  missing.resize(chunks.size());
  for (std::size_t i = 0; i < placed.size(); ++i)
    missing[i] = placed[i].first->listed && !placed[i].first->names.contains(placed[i].second);
  return missing;
}

}  // namespace

std::expected<ij::core::PlaneBuffer, IoError> read_zarr_region(const ZarrLevelSource& level, SliceAxis axis,
                                                               std::uint64_t position, std::uint64_t channel,
                                                               std::uint64_t frame,
                                                               const ij::core::SelRect& rect) {
  const AxisRoles r = roles(axis);
  const auto size = [&](std::string_view letter) { return axis_size(level.axis_names, level.shape, letter); };
  const auto x_end = ij::core::checked_add(rect.x, rect.w), y_end = ij::core::checked_add(rect.y, rect.h);
  if (rect.w == 0 || rect.h == 0 || position >= size(r.fixed) || !x_end || *x_end > size(r.horizontal) ||
      !y_end || *y_end > size(r.vertical) || channel >= level.channel_coordinates.size() ||
      frame >= size("t"))
    return std::unexpected(outside());
  const std::uint64_t cc = level.channel_coordinates[channel];

  const std::size_t rank = level.shape.size();
  std::vector<zarr::IndexRange> box(rank);
  for (std::size_t d = 0; d < rank; ++d) {
    const std::string& name = level.axis_names[d];
    if (name == r.horizontal)
      box[d] = {rect.x, *x_end};
    else if (name == r.vertical)
      box[d] = {rect.y, *y_end};
    else if (name == r.fixed)
      box[d] = {position, position + 1};
    else if (name == "t")
      box[d] = {frame, frame + 1};
    else if (name == "c" && !level.rgb)
      box[d] = {cc, cc + 1};
    else
      box[d] = {0, level.shape[d]};
  }

  // Row-major element strides of the subset; an axis the array lacks has stride 0.
  std::uint64_t sh = 0, sv = 0, sc = 0, elements = 1;
  for (std::size_t d = rank; d-- > 0;) {
    const std::string& name = level.axis_names[d];
    if (name == r.horizontal) sh = elements;
    if (name == r.vertical) sv = elements;
    if (name == "c") sc = elements;
    elements *= box[d].stop - box[d].start;
  }
  const std::uint64_t e = level.rgb ? 3 : 1;
  const std::uint64_t sample = volume_sample_bytes(level.sample_type);
  const std::uint64_t w = rect.w, h = rect.h;

  // Every chunk costs a cache lookup and a store look-up even when nothing is stored: a box over more chunks
  // than the cache holds is refused before any of them is asked for.
  std::uint64_t chunks = 1;
  for (std::size_t d = 0; d < rank; ++d) {
    const std::uint64_t extent = level.array->chunk_shape()[d];
    const std::uint64_t across = (box[d].stop - 1) / extent - box[d].start / extent + 1;
    const auto more = ij::core::checked_mul(chunks, across);
    if (more) chunks = *more;
    if (!more || chunks > max_zarr_region_chunks)
      return std::unexpected(zarr_error(fmt::format(
          "Zarr {} C{} fixed{} T{}: the region touches more than 65,536 chunks; read a smaller region or "
          "rechunk the dataset",
          r.name, cc, position, frame)));
  }

  const auto failed = [&](const zarr::Error& error) {
    return IoError::context(
        "Zarr", fmt::format("Zarr {} C{} fixed{} T{}: {}", r.name, cc, position, frame, error.text()));
  };

  // Chunks that are not stored are found by range: a region of many chunks lists their folders once, and
  // each chunk missing from them is the fill value without a look-up of its own. Inner chunks of shards
  // are found missing by their shard's index instead.
  const zarr::Array* key_array = level.array.get();
  if (const auto* program = std::get_if<ZarrChunkSource::Program>(&level.chunk_source.kind))
    key_array = program->shard_reader ? nullptr : program->read_array.get();
  std::vector<std::uint64_t> first(rank), across(rank);
  std::vector<bool> missing;
  zarr::SharedChunk fill;
  if (key_array && chunks >= min_listed_chunks) {
    const auto touched = zarr::chunks_touched(*level.array, box);
    auto found = chunks_not_stored(*key_array, touched);
    if (!found) return std::unexpected(failed(found.error()));
    missing = std::move(*found);
    if (std::find(missing.begin(), missing.end(), true) != missing.end()) fill = level.array->fill_chunk();
    for (std::size_t d = 0; d < rank; ++d) {
      const std::uint64_t extent = level.array->chunk_shape()[d];
      first[d] = box[d].start / extent;
      across[d] = (box[d].stop - 1) / extent - first[d] + 1;
    }
  }

  // The chunks decode on every core of the pool: the decode permits of the cache bound how many run at once.
  const zarr::SubsetOptions options{};
  // A chunk that the folder listing found unstored is the fill chunk, whichever way it is fetched.
  const auto unstored = [&](std::span<const std::uint64_t> indices) {
    if (!fill) return false;
    std::uint64_t position = 0;
    for (std::size_t d = 0; d < rank; ++d) position = position * across[d] + (indices[d] - first[d]);
    return static_cast<bool>(missing[position]);
  };
  const zarr::ChunkFetch fetch =
      [&](std::span<const std::uint64_t> indices) -> zarr::Result<zarr::SharedChunk> {
    if (unstored(indices)) return fill;
    return fetch_cached_chunk(level, indices, options);
  };
  const zarr::ChunkFetchUnlessBusy fetch_unless_busy =
      [&](std::span<const std::uint64_t> indices) -> std::optional<zarr::Result<zarr::SharedChunk>> {
    if (unstored(indices)) return fill;
    return fetch_cached_chunk_unless_busy(level, indices, options);
  };
  const zarr::ChunkFetchUnlessBusy fetch_if_cached =
      [&](std::span<const std::uint64_t> indices) -> std::optional<zarr::Result<zarr::SharedChunk>> {
    if (unstored(indices)) return fill;
    auto chunk = find_cached_chunk(level, indices);
    if (!chunk) return std::nullopt;
    return std::move(*chunk);
  };

  // The usual read of a grey level: the subset already is the plane, row by row. When the plane keeps the
  // samples as they are stored (8-bit, 16-bit, float), the chunks are copied straight into it.
  const bool in_order = e == 1 && sh == 1 && (sv == w || h == 1) && elements == w * h;
  const bool same_samples = level.sample_type == VolumeSampleType::U8 ||
                            level.sample_type == VolumeSampleType::U16 ||
                            level.sample_type == VolumeSampleType::F32;
  if (in_order && same_samples && std::endian::native == std::endian::little) {
    auto plane = ij::core::PlaneBuffer::for_overwrite(plane_pixel_type(level.sample_type), w, h);
    if (!plane) return std::unexpected(IoError::stack(std::move(plane).error()));
    const auto bytes = plane->bytes();
    if (auto read = zarr::retrieve_subset_into(*level.array, element_type(level.sample_type), box,
                                               {reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()},
                                               fetch, options, fetch_unless_busy, fetch_if_cached);
        !read)
      return std::unexpected(failed(read.error()));
    return std::move(*plane);
  }

  auto subset = zarr::retrieve_subset(*level.array, element_type(level.sample_type), box, fetch, options,
                                      fetch_unless_busy, fetch_if_cached);
  if (!subset) return std::unexpected(failed(subset.error()));
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* samples = subset->data();
  if (!in_order || level.rgb) {
    bytes.resize(w * h * e * sample);
    switch (sample) {
      case 1:
        gather<std::uint8_t>(samples, bytes.data(), w, h, e, sh, sv, level.rgb ? sc : 0);
        break;
      case 2:
        gather<std::uint16_t>(samples, bytes.data(), w, h, e, sh, sv, 0);
        break;
      default:
        gather<std::uint32_t>(samples, bytes.data(), w, h, e, sh, sv, 0);
        break;
    }
    samples = bytes.data();
  }
  if (level.rgb) return rgb_plane_from_bytes(w, h, std::move(bytes));
  return plane_from_interleaved_samples(level.sample_type, w, h,
                                        std::as_bytes(std::span(samples, w * h * sample)), false, 1, 0);
}

std::expected<ij::core::SharedPlane, std::string> ZarrSliceSource::slice(
    SliceAxis axis, std::uint64_t position, std::uint64_t c, std::uint64_t t,
    const ij::core::SelRect& rect) const {
  auto plane = read_zarr_region(*level_, axis, position, c, t, rect);
  if (!plane) return std::unexpected(plane.error().text());
  return std::make_shared<const ij::core::PlaneBuffer>(std::move(*plane));
}

std::expected<ij::core::PlaneBuffer, IoError> ZarrPlaneSource::read_plane() const {
  const std::uint64_t w = level_->shape[level_->x_axis], h = level_->shape[level_->y_axis];
  const std::uint64_t b = level_->rgb ? 3 : 4;
  const auto product = ij::core::checked_product({w, h, b});
  if (w == 0 || h == 0 || !product) return std::unexpected(invalid_volume_dimensions());
  const std::uint64_t bytes = *product;
  if (bytes > max_zarr_full_plane_bytes)
    return std::unexpected(
        zarr_error("Full-resolution plane exceeds the 256 MiB operation limit; bounded viewport tiles remain "
                   "available"));
  return read_zarr_region(*level_, ij::core::SliceAxis::XY, z_, c_, t_, {0, 0, w, h});
}

std::expected<ij::core::SharedPlane, std::string> ZarrPlaneSource::load() const {
  auto plane = read_plane();
  if (!plane) return std::unexpected(plane.error().text());
  return std::make_shared<const ij::core::PlaneBuffer>(std::move(*plane));
}

std::string ZarrPlaneSource::describe() const { return fmt::format("Zarr C{} Z{} T{}", c_, z_, t_); }

ij::core::RegionRead ZarrPlaneSource::load_region(const ij::core::SelRect& rect) const {
  auto plane = read_zarr_region(*level_, ij::core::SliceAxis::XY, z_, c_, t_, rect);
  if (!plane) return std::expected<ij::core::SharedPlane, std::string>(std::unexpected(plane.error().text()));
  return std::expected<ij::core::SharedPlane, std::string>(
      std::make_shared<const ij::core::PlaneBuffer>(std::move(*plane)));
}

}  // namespace ij::io
