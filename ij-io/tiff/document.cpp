#include "ij-io/tiff/document.hpp"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "ij-core/bytes.hpp"
#include "ij-core/numeric.hpp"
#include "ij-core/utf8.hpp"
#include "ij-io/limits.hpp"
#include "ij-io/messages.hpp"
#include "ij-io/tiff/tags.hpp"
#include "ij-io/volume_data.hpp"

namespace ij::io {

using ij::core::Hyperstack;
using ij::core::ImageDocument;
using ij::core::Lut;
using ij::core::PixelType;
using ij::core::PlaneSlot;
using ij::core::SharedPlane;
using ij::core::SharedStack;
using ij::core::StackDims;

namespace {

// Bytes between the samples of two pages that a read of many pages takes along: room for a directory and
// its values beside every page, so that the read of a run's span stays within a few times its samples.
constexpr std::uint64_t max_read_gap_bytes = 4096;

// A tag that cannot be read counts as missing.
std::optional<double> first_real(const TiffDecoder& d, std::uint16_t tag) {
  auto v = d.real_values(tag);
  if (!v || !*v || (*v)->empty()) return std::nullopt;
  return (**v)[0];
}

std::string dimensions_not_read(std::string_view why) {
  return fmt::format("channels, slices and frames not read: {}", why);
}

// The description, or nothing. One that the file ends inside counts as missing, and when what is there
// would have said how the pages form channels, slices and frames, `notes` says that this was lost.
std::optional<std::string> description_of(const TiffDecoder& d, std::vector<std::string>& notes) {
  auto v = d.ascii(tag_image_description);
  if (v) return std::move(*v);
  const auto part = d.ascii_before_end(tag_image_description);
  if (!part || !*part) return std::nullopt;
  if ((*part)->starts_with("ImageJ="))
    notes.push_back(dimensions_not_read("the file ends inside its hyperstack description"));
  else if ((*part)->find("<OME") != std::string::npos)
    notes.push_back(dimensions_not_read("the file ends inside its OME-XML"));
  return std::nullopt;
}

// The hyperstack description and metadata tags, or the ResolutionUnit calibration without them.
ImageJMetadata first_directory_metadata(const TiffDecoder& d, const std::optional<std::string>& description,
                                        bool little_endian) {
  const auto xres = first_real(d, tag_x_resolution);
  const auto yres = first_real(d, tag_y_resolution);
  if (!description || !description->starts_with("ImageJ=")) {
    ImageJMetadata m;
    m.calibration = resolution_unit_calibration(first_real(d, tag_resolution_unit), xres, yres);
    return m;
  }
  ImageJMetadata m = parse_imagej_description(*description, xres, yres);
  auto counts = d.unsigned_values(tag_imagej_byte_counts);
  auto bytes = d.value_bytes(tag_imagej_metadata);
  if (counts && *counts && bytes && *bytes) {
    if (auto tags = parse_imagej_metadata(**counts, **bytes, little_endian)) {
      if (!tags->ranges.empty()) m.ranges = std::move(tags->ranges);
      m.luts = std::move(tags->luts);
    }
  }
  return m;
}

std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  // Only a valid UTF-8 name is compared with the names in OME-XML.
  std::string name = path.filename().string();
  if (!ij::core::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// A system error or short read while the directories are read says that it happened in the TIFF
// structure; the other errors of that phase already name TIFF.
IoError in_container(IoError e) {
  if (e.kind() != IoError::Kind::Io) return e;
  return std::move(e).within("TIFF");
}

// A page's failure names the page (0-based, as the lazy pages describe themselves).
IoError page_error(std::size_t index, IoError e) {
  return std::move(e).within(fmt::format("TIFF page {}", index));
}

// The list without its reduced-resolution pages after page 0 (NewSubfileType bit 0): thumbnails and pyramid
// levels that scanners and some writers keep in the main chain are other views of an image, not planes of
// the stack. A page whose tags cannot be read stays, and its read reports it.
std::shared_ptr<const TiffDirectoryList> without_reduced_pages(
    std::shared_ptr<const TiffDirectoryList> list) {
  const std::size_t n = list->directories.size();
  std::vector<char> reduced(n, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(1, n), [&](const tbb::blocked_range<std::size_t>& pages) {
    for (std::size_t i = pages.begin(); i != pages.end(); ++i)
      if (auto d = open_tiff_decoder_in(*list, i))  // `list` outlives every decoder of the scan
        if (auto type = d->first_unsigned(tag_new_subfile_type); type && *type && (**type & 1u))
          reduced[i] = 1;
  });
  if (std::find(reduced.begin(), reduced.end(), 1) == reduced.end()) return list;
  TiffDirectoryList own = *list;
  own.directories.clear();
  own.table_at.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (reduced[i]) continue;
    own.directories.push_back(list->directories[i]);
    if (i < list->table_at.size()) own.table_at.push_back(list->table_at[i]);
  }
  return std::make_shared<const TiffDirectoryList>(std::move(own));
}

}  // namespace

namespace {

// A lazy read of the file the document opened: the file is checked before the read, so that a rewritten
// file never gives its directories or pixels, and after it, so that a rewrite that raced the read never
// gives a plane that mixes the two versions (a write changes the file's time before its bytes).
template <class Read>
std::expected<SharedPlane, std::string> read_unchanged(const SharedFile& file, Read read) {
  if (auto same = file.check_unchanged(); !same) return std::unexpected(same.error().text());
  auto plane = read();
  if (auto same = file.check_unchanged(); !same) return std::unexpected(same.error().text());
  if (!plane) return std::unexpected(plane.error().text());
  return std::move(*plane).share();
}

}  // namespace

std::expected<SharedPlane, std::string> TiffPagePlane::load() const {
  return read_unchanged(list_->file, [&]() -> std::expected<ij::core::PlaneBuffer, IoError> {
    auto d = open_tiff_decoder_at(list_, index_);
    if (!d) return std::unexpected(std::move(d).error());
    return read_tiff_plane(*d, list_->is_little_endian());
  });
}

std::string TiffPagePlane::describe() const {
  return fmt::format("{} page {}", list_->file.path().string(), index_);
}

std::expected<SharedPlane, std::string> TiffOffsetPlane::load() const {
  return read_unchanged(request_.file, [&] { return read_tiff_strips(request_); });
}

std::string TiffOffsetPlane::describe() const {
  return fmt::format("{} @ byte {}", request_.path.string(), request_.offset);
}

std::expected<std::optional<ImageJContiguousLayout>, IoError> imagej_contiguous_layout(
    const TiffDecoder& first_directory, const std::optional<HyperstackDims>& dims, std::uint64_t width,
    std::uint64_t height, PixelType pixel_type) {
  using Answer = std::optional<ImageJContiguousLayout>;
  if (!dims) return Answer();
  auto info = tiff_page_info(first_directory);
  if (!info) return std::unexpected(std::move(info).error());
  if (!*info) return Answer();
  auto count = validate_plane_counts(dims->channels, dims->slices, dims->frames);
  if (!count) return std::unexpected(std::move(count).error());
  auto bytes = ij::core::checked_product({width, height, ij::core::bytes_per_pixel(pixel_type)});
  if (!bytes) return std::unexpected(invalid_tiff_plane_dimensions());
  return ImageJContiguousLayout{*count, (*info)->offset, *bytes};
}

std::expected<std::vector<SharedPlane>, IoError> read_tiff_planes_from(
    const std::shared_ptr<const TiffDirectoryList>& list, std::optional<TiffPageLayout> uniform,
    std::uint64_t budget_bytes) {
  const std::size_t n = list->directories.size();
  std::vector<SharedPlane> planes(n);
  // Only the lowest failing page's error is the answer. A page after the first failure known so far is not
  // read at all, since its result could not change it.
  std::mutex failure_mutex;  // guards `failure`; taken only to record a failure, never around a read
  std::optional<std::pair<std::size_t, IoError>> failure;
  std::atomic<std::size_t> first_failure{n};  // the page of `failure`, for the check without the lock
  TiffDecodeBudget budget(budget_bytes);
  auto fail = [&](std::size_t i, IoError e) {
    std::scoped_lock lock(failure_mutex);
    if (failure && failure->first < i) return;
    failure.emplace(i, std::move(e));
    first_failure.store(i);
  };
  const auto after_failure = [&](std::size_t i) { return i > first_failure.load(std::memory_order_relaxed); };
  // The directory of page i, refused when it cannot join the stack.
  auto decoder_at = [&](std::size_t i) -> std::optional<TiffDecoder> {
    auto d = open_tiff_decoder_in(*list, i);  // `list` outlives every decoder of this read
    if (!d) {
      fail(i, page_error(i, std::move(d).error()));
      return std::nullopt;
    }
    if (uniform)
      if (auto type = tiff_pixel_type(*d);
          type &&
          (d->width() != uniform->width || d->height() != uniform->height || *type != uniform->pixel_type)) {
        fail(i, IoError::stack(ij::core::StackError::mismatch(
                    i, ij::core::layout_text(uniform->width, uniform->height, uniform->pixel_type),
                    ij::core::layout_text(d->width(), d->height(), *type))));
        return std::nullopt;
      }
    return std::move(*d);
  };
  const bool little = list->is_little_endian();

  const auto plane_bytes = uniform
                               ? ij::core::checked_product({uniform->width, uniform->height,
                                                            ij::core::bytes_per_pixel(uniform->pixel_type)})
                               : std::nullopt;
  if (!plane_bytes || *plane_bytes == 0 || *plane_bytes > ij::core::PlaneRun::max_run_plane_bytes) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                      [&](const tbb::blocked_range<std::size_t>& pages) {
                        for (std::size_t i = pages.begin(); i != pages.end(); ++i) {
                          if (after_failure(i)) return;
                          auto d = decoder_at(i);
                          if (!d) return;
                          auto plane = read_tiff_plane(*d, little, &budget);
                          if (!plane) {
                            fail(i, page_error(i, std::move(plane).error()));
                            return;
                          }
                          planes[i] = std::move(*plane).share();
                        }
                      });
    if (failure) return std::unexpected(std::move(failure->second));
    return planes;
  }

  // Small pages of one layout go into runs of planes that share their storage (no allocation per page),
  // and pages stored one after another in the file are read with one read per run.
  const std::uint64_t bytes = *plane_bytes;
  const std::uint64_t per_run = ij::core::PlaneRun::planes_per_run(bytes);
  const std::uint64_t runs = (n + per_run - 1) / per_run;
  constexpr std::uint64_t decoded = ~std::uint64_t{0};
  const bool swap = little != (std::endian::native == std::endian::little);
  tbb::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, runs, 1), [&](const tbb::blocked_range<std::uint64_t>& rs) {
        for (std::uint64_t r = rs.begin(); r != rs.end(); ++r) {
          const std::uint64_t first = r * per_run, count = std::min<std::uint64_t>(per_run, n - first);
          if (after_failure(first)) return;
          auto run =
              ij::core::PlaneRun::for_overwrite(uniform->pixel_type, uniform->width, uniform->height, count);
          if (!run) return fail(first, IoError::stack(std::move(run).error()));
          // Each page's directory and checks, and the decoding of pages that need it, in parallel; pages
          // stored directly only say where their samples lie.
          std::vector<std::uint64_t> offsets(count, decoded);
          tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, count),
                            [&](const tbb::blocked_range<std::uint64_t>& ks) {
                              for (std::uint64_t k = ks.begin(); k != ks.end(); ++k) {
                                const std::uint64_t i = first + k;
                                if (after_failure(i)) return;
                                auto d = decoder_at(i);
                                if (!d) return;
                                auto placed = place_tiff_plane(*d, run->bytes(k), &budget);
                                if (!placed) return fail(i, page_error(i, std::move(placed).error()));
                                if (placed->direct_offset) offsets[k] = *placed->direct_offset;
                              }
                            });
          // Pages stored in order with at most `max_read_gap_bytes` between them (nothing, or a directory
          // beside every page) come in one read: straight into the run when they follow each other, else
          // through one buffer of their span.
          for (std::uint64_t k = 0; k < count;) {
            if (offsets[k] == decoded || offsets[k] > decoded - 1 - bytes) {
              if (offsets[k] != decoded) {  // past any file's end: the read below fails on its own
                auto got = list->file.read_exact_at(offsets[k], run->bytes(k), IoError::ShortRead::ImageData);
                if (!got) return fail(first + k, page_error(first + k, std::move(got).error()));
              }
              ++k;
              continue;
            }
            std::uint64_t end = k + 1, span_end = offsets[k] + bytes;
            bool adjacent = true;
            while (end < count && offsets[end] != decoded && offsets[end] >= span_end &&
                   offsets[end] - span_end <= max_read_gap_bytes && offsets[end] <= decoded - 1 - bytes) {
              adjacent = adjacent && offsets[end] == span_end;
              span_end = offsets[end] + bytes;
              ++end;
            }
            if (after_failure(first + k)) return;
            const std::span<std::byte> out = run->bytes(k, end - k);
            std::expected<std::size_t, IoError> got = 0;
            if (adjacent) {
              got = list->file.read_at(offsets[k], out);
            } else {
              // Each page's samples straight into its plane, the bytes between pages into scratch.
              std::array<std::byte, max_read_gap_bytes> between;
              std::vector<std::span<std::byte>> pieces;
              pieces.reserve(2 * (end - k));
              for (std::uint64_t j = k; j < end; ++j) {
                if (j > k) pieces.emplace_back(between.data(), offsets[j] - (offsets[j - 1] + bytes));
                pieces.push_back(run->bytes(j));
              }
              got = list->file.read_pieces_at(offsets[k], pieces);
            }
            if (!got) return fail(first + k, page_error(first + k, std::move(got).error()));
            for (std::uint64_t j = k; j < end; ++j) {
              const std::uint64_t at = adjacent ? (j - k) * bytes : offsets[j] - offsets[k];
              if (at + bytes > *got)
                return fail(first + j,
                            page_error(first + j, IoError::short_read(IoError::ShortRead::ImageData)));
            }
            if (swap && uniform->pixel_type == PixelType::U16) ij::core::byteswap_samples(out, 2);
            if (swap && uniform->pixel_type == PixelType::F32) ij::core::byteswap_samples(out, 4);
            k = end;
          }
          for (std::uint64_t k = 0; k < count; ++k) planes[first + k] = run->share(k);
        }
      });
  if (failure) return std::unexpected(std::move(failure->second));
  return planes;
}

std::expected<std::vector<SharedPlane>, ij::core::StackError> read_tiff_planes_parallel(
    const Hyperstack& stack) {
  return ij::core::load_planes_parallel(stack, 0, stack.plane_count());
}

std::expected<ImageDocument, IoError> read_tiff_document(const std::filesystem::path& path) {
  // Directories, byte order, first-directory metadata.
  auto file = SharedFile::open(path);
  if (!file) return std::unexpected(std::move(file).error());
  auto listed = read_tiff_directories(*file, true);
  if (!listed) return std::unexpected(in_container(std::move(listed).error()));
  auto list = std::make_shared<const TiffDirectoryList>(std::move(*listed));
  auto first = open_tiff_decoder_at(list, 0);
  if (!first) return std::unexpected(in_container(std::move(first).error()));
  auto little = tiff_is_little_endian(list->file);
  if (!little) return std::unexpected(std::move(little).error());

  std::vector<std::string> notes;
  const std::optional<std::string> description = description_of(*first, notes);
  ImageJMetadata meta = first_directory_metadata(*first, description, *little);
  std::optional<OmeLayout> ome;
  if (!meta.dims && description && description->find("<OME") != std::string::npos) {
    const auto name = utf8_file_name(path);
    ome = parse_ome_xml(*description, name ? std::optional<std::string_view>(*name) : std::nullopt);
  }

  // The first page decides the plane layout.
  const std::uint64_t width = first->width(), height = first->height();
  auto type = tiff_pixel_type(*first);
  if (!type) return std::unexpected(std::move(type).error());
  auto plane_bytes = ij::core::checked_product({width, height, ij::core::bytes_per_pixel(*type)});
  if (!plane_bytes || *plane_bytes == 0) return std::unexpected(invalid_tiff_plane_dimensions());
  if (*plane_bytes > max_plane_bytes) return std::unexpected(tiff_plane_too_large());

  auto layout = imagej_contiguous_layout(*first, meta.dims, width, height, *type);
  if (!layout) return std::unexpected(std::move(layout).error());
  if (meta.dims)
    if (auto ok = validate_plane_counts(meta.dims->channels, meta.dims->slices, meta.dims->frames); !ok)
      return std::unexpected(std::move(ok).error());
  const std::optional<std::vector<ij::core::Rgb8>> colour_map = [&] {
    auto map = tiff_color_map(*first);
    return map ? std::move(*map) : std::nullopt;
  }();

  // Pages after the last one the OME image names belong to the file's further images (series); they need
  // not match this one, so they are not part of its stack.
  if (ome && !ome->planes.empty()) {
    const std::uint64_t named = *std::max_element(ome->planes.begin(), ome->planes.end()) + 1;
    if (named < list->directories.size()) {
      TiffDirectoryList own = *list;
      own.directories.resize(named);
      if (own.table_at.size() > named) own.table_at.resize(named);
      list = std::make_shared<const TiffDirectoryList>(std::move(own));
    }
  }
  if (!ome && !meta.dims) list = without_reduced_pages(std::move(list));
  const std::uint64_t directories = list->directories.size();
  const bool contiguous = *layout && (*layout)->plane_count >= 2 && directories == 1;
  const std::uint64_t n = contiguous ? (*layout)->plane_count : directories;
  auto total = ij::core::checked_mul(n, *plane_bytes);
  if (!total) return std::unexpected(IoError::message("Decoded TIFF stack size overflows"));
  auto file_size = list->file.size();
  if (!file_size) return std::unexpected(std::move(file_size).error());

  // How the stored Z stack becomes C×Z×T: the OME plane map, or the description's dims.
  if (ome && std::any_of(ome->planes.begin(), ome->planes.end(), [&](std::uint64_t p) { return p >= n; }))
    ome.reset();
  if (!ome && !meta.dims && description && description->find("<OME") != std::string::npos)
    notes.push_back(dimensions_not_read("its OME-XML does not describe this file's pages"));
  std::optional<ReaderShape> shape;
  if (ome) shape = ReaderShape{ome->channels, ome->slices, ome->frames, ome->planes};
  if (meta.dims) {
    const auto declared = validate_plane_counts(meta.dims->channels, meta.dims->slices, meta.dims->frames);
    if (!declared) return std::unexpected(std::move(declared).error());
    if (*declared > n)
      return std::unexpected(IoError::unsupported_pixel_format(fmt::format(
          "ImageJ file declares {} images but has {} pages (contiguous >4GB ImageJ TIFFs are not supported)",
          *declared, n)));
    shape = ReaderShape{meta.dims->channels, meta.dims->slices, meta.dims->frames, {}};
  }

  ReaderPlanes planes;
  planes.count = n;
  planes.width = width;
  planes.height = height;
  planes.pixel_type = *type;
  planes.file_bytes = *file_size;
  if (contiguous) {
    const std::uint64_t first_offset = (*layout)->first_offset;
    auto end = ij::core::checked_add(first_offset, *total);
    if (!end || *end > *file_size)
      return std::unexpected(IoError::message("Truncated ImageJ contiguous TIFF stack"));
    planes.provider = [&, first_offset, bytes = *plane_bytes, little = *little](std::uint64_t i) {
      return std::make_shared<const TiffOffsetPlane>(
          RawPlaneRequest{path, list->file, first_offset + i * bytes, width, height, *type, little});
    };
  } else {
    planes.provider = [&](std::uint64_t i) { return std::make_shared<const TiffPagePlane>(list, i); };
    // Pages that cannot form one stack fail before they are decoded: a small file can point many
    // directories at one strip that inflates to a large plane.
    planes.read_all = [&] { return read_tiff_planes_from(list, TiffPageLayout{width, height, *type}); };
  }
  auto document = finish_reader(planes, shape, meta, path);
  if (!document) return std::unexpected(std::move(document).error());

  // A single-channel palette image shows through its colour map unless the metadata gave it a LUT.
  if (colour_map && document->displays.size() == 1 && meta.luts.size() != 1)
    if (auto lut = Lut::from_entries(*colour_map)) document->displays[0].lut = std::move(*lut);

  if (ome) {
    if (ome->calibration) document->calibration = ome->calibration;
    const std::uint64_t channels = document->displays.size();
    for (std::uint64_t c = 0; c < channels; ++c) {
      const OmeLayout::Colour colour = c < ome->colours.size() ? ome->colours[c] : OmeLayout::Colour{};
      document->displays[c].lut = colour.present  ? channel_color_lut(colour.r, colour.g, colour.b)
                                  : channels == 1 ? Lut::grays()
                                                  : Lut::for_channel(c);
    }
    document->composite = channels >= 2;
  }
  document->read_notes = std::move(notes);
  return std::move(*document);
}

}  // namespace ij::io
